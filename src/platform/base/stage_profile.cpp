/*
 * Builds a profile whose on-state is read once from an environment switch. When it is on, each
 * report writes one tab-separated timing line through write_stderr.
 */
#include "platform/base/stage_profile.h"

#include "platform/base/env_flag.h"
#include "platform/base/format.h"
#include "platform/base/stderr_writer.h"

namespace ormik {

StageProfile StageProfile::from_env(const char* name) {
  StageProfile profile;
  profile.on_ = env_flag_enabled(name);
  return profile;
}

void StageProfile::report(std::string_view definition, std::string_view stage, Clock::time_point started) const {
  if (!on_) return;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
  // A negative duration prints as 0, so the field stays an unsigned count.
  write_stderr(
      format("[ORMIK_STAGE_PROFILE]\t{}\t{}\t{}\n", definition, stage, static_cast<uint64_t>(micros < 0 ? 0 : micros)));
}

}  // namespace ormik
