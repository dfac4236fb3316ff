/*
 * Turns an environment variable's text into an on or off switch by exact match against a fixed
 * list of spellings.
 */
#include "platform/base/env_flag.h"

#include <array>
#include <cstdlib>

namespace ormik {

bool flag_text_enabled(std::optional<std::string_view> value) {
  static constexpr std::array<std::string_view, 7> kOn = {"1", "on", "ON", "yes", "YES", "true", "TRUE"};
  if (!value) return false;
  for (std::string_view on : kOn)
    if (*value == on) return true;
  return false;
}

bool env_flag_enabled(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable becomes nullopt, which reads as off.
  return flag_text_enabled(value ? std::optional<std::string_view>(value) : std::nullopt);
}

}  // namespace ormik
