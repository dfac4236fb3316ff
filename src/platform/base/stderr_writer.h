// Lines for standard error from code that must not include the interpreter's
// API. Inside the module the binding layer installs its writer to
// `sys.stderr` when the library loads (so the lines follow any redirection
// of `sys.stderr`, and callers must hold the interpreter lock); without one,
// lines go straight to the process's standard error.
#pragma once

#include <string_view>

namespace ormik {

using StderrWriter = void (*)(std::string_view line);

// Installs `writer` (null restores the direct write); returns the previous one.
StderrWriter set_stderr_writer(StderrWriter writer);
// Writes `line` as it is (include its line feed); never fails.
void write_stderr(std::string_view line);

}  // namespace ormik
