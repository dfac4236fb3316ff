/*
 * Sends a stage's checkpoint line to sys.stderr; any C++ exception while building or writing it is
 * swallowed and true is returned.
 */
#include "python/frontend/checkpoint_py.h"

#include "python/binding/error.h"

namespace ormik::frontend {

bool report_checkpoint(std::string_view op, std::string_view label, CheckpointClock::duration elapsed) noexcept {
  try {
    if (auto line = checkpoint_line(op, label, elapsed)) return binding::write_stderr_line_keeping_interrupts(*line);
  } catch (...) {
    // A checkpoint never fails a call.
  }
  return true;
}

}  // namespace ormik::frontend
