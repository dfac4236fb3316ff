/*
 * Checks that a profile made with its switch unset writes nothing and reads no clock. A profile
 * made with the switch set writes one line: the expected prefix, digits, then a newline, even
 * after the switch is unset again.
 */
#include "platform/base/stage_profile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/base/stderr_writer.h"

namespace ormik {
namespace {

std::string g_written;
void capture(std::string_view line) { g_written += line; }

TEST(StageProfile, WritesOneLinePerStageOnlyWhenOn) {
  const char* name = "ORMIK_TEST_STAGE_SWITCH_7C21";
  // Output is captured through the writer hook, and the earlier writer is restored at the end.
  const StderrWriter previous = set_stderr_writer(capture);
  g_written.clear();

  unsetenv(name);
  const StageProfile off = StageProfile::from_env(name);
  EXPECT_FALSE(off.on());
  EXPECT_EQ(off.start(), StageProfile::Clock::time_point{});
  off.report("main", "anf", off.start());
  EXPECT_EQ(g_written, "");

  setenv(name, "1", 1);
  const StageProfile on = StageProfile::from_env(name);
  unsetenv(name);  // read once, when made
  on.report("main__f__0", "mapper", on.start());
  const std::string prefix = "[ORMIK_STAGE_PROFILE]\tmain__f__0\tmapper\t";
  ASSERT_EQ(g_written.rfind(prefix, 0), 0u) << g_written;
  EXPECT_EQ(g_written.back(), '\n');
  const std::string micros = g_written.substr(prefix.size(), g_written.size() - prefix.size() - 1);
  EXPECT_FALSE(micros.empty());
  EXPECT_EQ(micros.find_first_not_of("0123456789"), std::string::npos) << micros;

  set_stderr_writer(previous);
}

}  // namespace
}  // namespace ormik
