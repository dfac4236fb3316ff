// Stage timings of an op call, shown on standard error when SHOW_CHECKPOINTS
// is on. The call path starts a timer when a call begins; the stages report
// their elapsed time, and only those of at least 0.1 s print a line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ormik::frontend {

using CheckpointClock = std::chrono::steady_clock;
// Present when SHOW_CHECKPOINTS was on when the call began.
using CheckpointTimer = std::optional<CheckpointClock::time_point>;

// Reads SHOW_CHECKPOINTS anew on every call.
CheckpointTimer checkpoint_start();

// "[ormik checkpoints] `{op}` {label}: {ms} ms\n" for a stage of at least
// 0.1 s; nothing for a shorter one.
std::optional<std::string> checkpoint_line(std::string_view op, std::string_view label,
                                           std::chrono::nanoseconds elapsed);

}  // namespace ormik::frontend
