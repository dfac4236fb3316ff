// Writing checkpoint lines to `sys.stderr`.
#pragma once

#include "python/frontend/checkpoint.h"

namespace ormik::frontend {

// Prints the checkpoint line of a stage of at least 0.1 s. A failing write
// fails nothing, except that a Ctrl-C or a lack of memory while writing is
// the user's, not the line's: false then, with it set, to end the call.
[[nodiscard]] bool report_checkpoint(std::string_view op, std::string_view label,
                                     CheckpointClock::duration elapsed) noexcept;

}  // namespace ormik::frontend
