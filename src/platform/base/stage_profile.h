// The time each stage of a compilation takes, for finding the stage that
// grows with a program's size. On when the switch named at its making is
// on; then every stage writes "[ORMIK_STAGE_PROFILE]\t{definition}\t{stage}\t{µs}\n"
// to standard error, in whole microseconds. Off, it reads no clock and
// writes nothing, so the compile path keeps it at no cost.
#pragma once

#include <chrono>
#include <string_view>

namespace ormik {

class StageProfile {
 public:
  using Clock = std::chrono::steady_clock;

  StageProfile() = default;
  // Reads the switch `name` (env_flag_enabled) once.
  static StageProfile from_env(const char* name);

  bool on() const { return on_; }
  // Now, or nothing worth reading when off.
  Clock::time_point start() const { return on_ ? Clock::now() : Clock::time_point{}; }
  // The line for `stage` of `definition`, timed from `started`.
  void report(std::string_view definition, std::string_view stage, Clock::time_point started) const;

 private:
  bool on_ = false;
};

// The switch of the JAX back end's stages.
inline constexpr const char* kJaxStageProfileSwitch = "ORMIK_JAX_PROFILE_STAGES";

}  // namespace ormik
