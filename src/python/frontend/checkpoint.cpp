/*
 * Starts a checkpoint timer only when SHOW_CHECKPOINTS is on, and turns a stage's elapsed time
 * into its report line, or nothing for a stage under 0.1 s.
 */
#include "python/frontend/checkpoint.h"

#include <cstdio>

#include "platform/base/env_flag.h"
#include "platform/base/format.h"

namespace ormik::frontend {

CheckpointTimer checkpoint_start() {
  if (!env_flag_enabled("SHOW_CHECKPOINTS")) return std::nullopt;
  return CheckpointClock::now();
}

std::optional<std::string> checkpoint_line(std::string_view op, std::string_view label,
                                           std::chrono::nanoseconds elapsed) {
  long long total = elapsed.count();
  long long secs = total / 1'000'000'000;
  long long nanos = total % 1'000'000'000;
  // Whole seconds let a long stage through whatever its remainder, and a negative time never
  // prints; 153'201'000 ns gives 153.201 ms.
  if (total < 0 || (secs == 0 && nanos < 100'000'000)) return std::nullopt;
  double ms = (static_cast<double>(secs) + static_cast<double>(nanos) / 1e9) * 1000.0;
  char digits[64];
  std::snprintf(digits, sizeof digits, "%.3f", ms);
  return format("[ormik checkpoints] `{}` {}: {} ms\n", op, label, digits);
}

}  // namespace ormik::frontend
