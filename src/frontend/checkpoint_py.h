// Writing checkpoint lines to `sys.stderr`.
#pragma once

#include "frontend/checkpoint.h"

namespace ormik::frontend {

// Prints the checkpoint line of a stage of at least 0.1 s; nothing fails.
void report_checkpoint(std::string_view op, std::string_view label, CheckpointClock::duration elapsed) noexcept;

}  // namespace ormik::frontend
