/*
 * Checks that only the listed spellings switch on, and that the variable is read anew on each call
 * rather than cached.
 */
#include "platform/base/env_flag.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ormik {
namespace {

TEST(EnvFlag, OnlyTheExactTextsSwitchOn) {
  for (const char* on : {"1", "on", "ON", "yes", "YES", "true", "TRUE"}) EXPECT_TRUE(flag_text_enabled(on)) << on;
  // Case variants and surrounding blanks stay off, because matching is exact.
  for (const char* off : {"True", "On", "Yes", " 1", "1 ", "0", "", "off", "2"})
    EXPECT_FALSE(flag_text_enabled(off)) << '"' << off << '"';
  EXPECT_FALSE(flag_text_enabled(std::nullopt));
}

TEST(EnvFlag, ReadsTheVariableOnEveryCall) {
  const char* name = "ORMIK_TEST_SWITCH_3F9A";
  unsetenv(name);
  EXPECT_FALSE(env_flag_enabled(name));
  setenv(name, "TRUE", 1);
  EXPECT_TRUE(env_flag_enabled(name));
  // A later change of value must show in the next call.
  setenv(name, "True", 1);
  EXPECT_FALSE(env_flag_enabled(name));
  unsetenv(name);
}

}  // namespace
}  // namespace ormik
