// Switches read from environment variables. A switch is on only for the
// exact texts "1", "on", "ON", "yes", "YES", "true" and "TRUE"; any other
// text, and an unset variable, mean off.
#pragma once

#include <optional>
#include <string_view>

namespace ormik {

bool flag_text_enabled(std::optional<std::string_view> value);
// Reads the variable anew on each call.
bool env_flag_enabled(const char* name);

}  // namespace ormik
