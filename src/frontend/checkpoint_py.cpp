#include "frontend/checkpoint_py.h"

#include "binding/error.h"

namespace ormik::frontend {

void report_checkpoint(std::string_view op, std::string_view label, CheckpointClock::duration elapsed) noexcept {
  try {
    if (auto line = checkpoint_line(op, label, elapsed)) binding::write_stderr_line(*line);
  } catch (...) {
    // A checkpoint never fails a call.
  }
}

}  // namespace ormik::frontend
