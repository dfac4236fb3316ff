/*
 * Tests the parsers and readers behind the JAX cache and dump settings: the seconds and bytes
 * parsers with their exact error texts, the on/off switch texts, and read_jax_cache_config with
 * prepare_jax_cache_dir against real environment variables and temporary folders. Tests that touch
 * the cache variables use JaxCacheConfigTest, which saves and unsets each variable, records the
 * working directory and makes a fresh root folder, then restores the variables and directory and
 * deletes the root afterwards. The last tests check lossy_text's replacement of invalid UTF-8 and
 * read_jax_dump_config, whose test unsets its own variables at the end.
 */
#include "backends/jax/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "platform/base/env_flag.h"
#include "platform/fs/fs.h"

namespace ormik::backends::jax {
namespace {

// The variable names are passed to the parsers, which put them at the start of every error message
// checked below.
constexpr const char* kTime = "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS";
constexpr const char* kSize = "ORMIK_JAX_CACHE_MIN_ENTRY_SIZE_BYTES";

TEST(JaxCacheEnv, MinCompileTime) {
  // value is compared only for accepted texts, and error is the whole expected message, so any
  // change of wording in the parser must be matched here.
  struct Case {
    const char* text;
    double value;        // when accepted
    const char* error;   // null: accepted
  };
  // Accepted forms include a sign, a missing digit on either side of the point and an exponent.
  // 1e-400 underflows to zero and is accepted, while 1e400 overflows to infinity and is refused as
  // non-finite, like inf and NaN. A leading space is a syntax error, not trimmed.
  const Case cases[] = {
      {"0", 0.0, nullptr},
      {"-0", -0.0, nullptr},
      {"1e3", 1000.0, nullptr},
      {"+2.5", 2.5, nullptr},
      {".5", 0.5, nullptr},
      {"5.", 5.0, nullptr},
      {"1E-2", 0.01, nullptr},
      {"1e-400", 0.0, nullptr},
      {"inf",
       0,
       "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS must be a non-negative finite number of seconds, found `inf`"},
      {"-Infinity", 0,
       "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS must be a non-negative finite number of seconds, found `-Infinity`"},
      {"NaN", 0,
       "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS must be a non-negative finite number of seconds, found `NaN`"},
      {"1e400", 0,
       "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS must be a non-negative finite number of seconds, found `1e400`"},
      {"-1", 0, "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS must be a non-negative finite number of seconds, found `-1`"},
      {"abc", 0,
       "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS must be a floating-point number of seconds, found `abc`: invalid "
       "float literal"},
      {" 1", 0,
       "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS must be a floating-point number of seconds, found ` 1`: invalid "
       "float literal"},
  };
  for (const Case& c : cases) {
    auto r = parse_min_compile_time_secs(kTime, c.text);
    if (c.error) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error);
      // Both the syntax errors and the range errors carry TypeError.
      EXPECT_EQ(r.error().type, core::PyErrType::TypeError);
    } else {
      // gtest evaluates the streamed r.error() only when the assertion fails, so an accepted case
      // never reads the error.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.value) << c.text;
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared separately: "-0" must
      // come back as a negative zero.
      EXPECT_EQ(std::signbit(*r), std::signbit(c.value)) << c.text;
    }
  }
  // These must fail, with no message checked: a point with no digits, an exponent without a
  // mantissa or without digits, two points or two signs, a digit separator, hexadecimal, an
  // unfinished infinity, a NaN payload and a trailing space.
  for (const char* bad : {".", "e5", "1e", "1e+", "1.2.3", "--1", "1_0", "0x10", "in", "nan(1)", "1 "}) {
    EXPECT_FALSE(parse_min_compile_time_secs(kTime, bad)) << bad;
  }
}

TEST(JaxCacheEnv, MinEntrySize) {
  // Twenty nines exceed INT64_MAX, which has nineteen digits, so they overflow with or without a
  // sign.
  const std::string nines(20, '9');
  struct Case {
    std::string text;
    int64_t value;
    std::string why;  // empty: accepted
  };
  // Syntax and overflow errors share this prefix and differ only in the parser's reason after the
  // quoted text.
  const std::string prefix = "ORMIK_JAX_CACHE_MIN_ENTRY_SIZE_BYTES must be an integer number of bytes, found `";
  // -1 is the one negative value accepted. -2 and INT64_MIN parse as integers and are refused by
  // range, while INT64_MAX + 1 overflows the parse itself. A lone sign or a leading space is
  // reported as an invalid digit.
  const Case cases[] = {
      {"-1", -1, ""},
      {"+0", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-2", 0, "ORMIK_JAX_CACHE_MIN_ENTRY_SIZE_BYTES must be -1 or a non-negative number of bytes, found `-2`"},
      {"-9223372036854775808", 0,
       "ORMIK_JAX_CACHE_MIN_ENTRY_SIZE_BYTES must be -1 or a non-negative number of bytes, found "
       "`-9223372036854775808`"},
      {"1.5", 0, prefix + "1.5`: invalid digit found in string"},
      {"-", 0, prefix + "-`: invalid digit found in string"},
      {"+", 0, prefix + "+`: invalid digit found in string"},
      {" 1", 0, prefix + " 1`: invalid digit found in string"},
      {nines, 0, prefix + nines + "`: number too large to fit in target type"},
      {"+" + nines, 0, prefix + "+" + nines + "`: number too large to fit in target type"},
      {"-" + nines, 0, prefix + "-" + nines + "`: number too small to fit in target type"},
      {"9223372036854775808", 0, prefix + "9223372036854775808`: number too large to fit in target type"},
      // Left to right: the overflow comes before the bad character.
      {nines + "x", 0, prefix + nines + "x`: number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto r = parse_min_entry_size_bytes(kSize, c.text);
    // An empty why marks an accepted case; unlike the seconds test, no error type is checked here.
    if (!c.why.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.why);
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.value);
    }
  }
}

TEST(JaxCacheEnv, SwitchTexts) {
  // Only these exact spellings turn a switch on: all lowercase or all uppercase.
  for (const char* on : {"1", "on", "ON", "yes", "YES", "true", "TRUE"}) EXPECT_TRUE(flag_text_enabled(on)) << on;
  // Mixed case such as "On" or "True", surrounding spaces, "0" and the empty text all read as off.
  for (const char* off : {"On", "True", " 1", "0", "", "yes "}) EXPECT_FALSE(flag_text_enabled(off)) << off;
  // An absent value is off.
  EXPECT_FALSE(flag_text_enabled(std::nullopt));
  ::unsetenv("ORMIK_TEST_SWITCH");
  // env_flag_enabled reads the process environment, so the variable is unset before and after use
  // to keep it from leaking into other tests.
  EXPECT_FALSE(env_flag_enabled("ORMIK_TEST_SWITCH"));
  ::setenv("ORMIK_TEST_SWITCH", "YES", 1);
  EXPECT_TRUE(env_flag_enabled("ORMIK_TEST_SWITCH"));
  ::unsetenv("ORMIK_TEST_SWITCH");
}

// Sets the cache variables for one test and restores the process after it.
class JaxCacheConfigTest : public ::testing::Test {
 protected:
  // TMPDIR is saved too because one test points it at the root folder. The names are string
  // literals, so the pointers kept in saved_ stay valid.
  static constexpr const char* kVars[] = {"ORMIK_JAX_CACHE_DIR", kTime, kSize, "ORMIK_JAX_CACHE_ENABLE_XLA_CACHES",
                                          "TMPDIR"};
  void SetUp() override {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      // An unset variable is recorded as nullopt, so TearDown can tell unset from empty and put
      // back exactly what was there.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(v);
    }
    auto cwd = fs::current_dir();
    ASSERT_TRUE(cwd);
    cwd_ = *cwd;
    std::string tmpl = fs::temp_dir() + "/ormik-config-test-XXXXXX";
    // mkdtemp replaces the X's in place and creates the folder with mode 0700, so tmpl then holds
    // the real path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // Returning to the saved directory comes first, because tests chdir into root_ or into a
    // folder they removed, and root_ is deleted at the end.
    EXPECT_EQ(::chdir(cwd_.c_str()), 0);
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name, value->c_str(), 1);
      else
        ::unsetenv(name);
    }
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  std::string cwd_;
  std::string root_;
};

TEST_F(JaxCacheConfigTest, DefaultsAndEmptyValuesCountAsUnset) {
  // Working inside root_ makes the default cache folder land in the temporary tree.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  ::setenv(kTime, "", 1);
  ::setenv(kSize, "", 1);
  // Empty time and size values read as unset: the time becomes 0.0 and the size stays absent.
  auto config = read_jax_cache_config();
  ASSERT_TRUE(config) << config.error().message;
  auto cwd = fs::current_dir();
  EXPECT_EQ(config->cache_dir, *cwd + "/__pycache__/ormik-jax");
  EXPECT_FALSE(config->cache_dir_configured);
  EXPECT_EQ(config->min_compile_time_secs, 0.0);
  EXPECT_FALSE(config->min_entry_size_bytes);
  EXPECT_FALSE(config->enable_xla_caches);

  // prepare_jax_cache_dir creates __pycache__/ormik-jax, checked through root_ and expected to end
  // with mode 0700.
  ASSERT_TRUE(prepare_jax_cache_dir(*config));
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/__pycache__/ormik-jax").c_str(), &st), 0);
  // Masking with 07777 keeps the setuid, setgid and sticky bits, so those must be clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(JaxCacheConfigTest, GivenValuesAreKeptAsWritten) {
  ::setenv("ORMIK_JAX_CACHE_DIR", "rel//dir/", 1);
  ::setenv(kTime, "1e3", 1);
  ::setenv(kSize, "-1", 1);
  ::setenv("ORMIK_JAX_CACHE_ENABLE_XLA_CACHES", "all", 1);
  auto config = read_jax_cache_config();
  ASSERT_TRUE(config);
  // Given values are not normalised: the doubled and trailing slashes of the relative folder stay,
  // and the XLA-caches value is kept as its raw text rather than read as a switch.
  EXPECT_EQ(config->cache_dir, "rel//dir/");
  EXPECT_TRUE(config->cache_dir_configured);
  EXPECT_EQ(config->min_compile_time_secs, 1000.0);
  EXPECT_EQ(config->min_entry_size_bytes, -1);
  EXPECT_EQ(config->enable_xla_caches, "all");
}

TEST_F(JaxCacheConfigTest, TheFirstBadVariableDecides) {
  ::setenv(kTime, "abc", 1);
  ::setenv("ORMIK_JAX_CACHE_ENABLE_XLA_CACHES", "\xff", 1);
  // With both variables bad, the XLA-caches error is the one reported; once that variable is unset
  // the time error shows, and a valid time then lets the read succeed.
  auto config = read_jax_cache_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message,
            "ORMIK_JAX_CACHE_ENABLE_XLA_CACHES must contain valid Unicode to configure the JAX cache");
  ::unsetenv("ORMIK_JAX_CACHE_ENABLE_XLA_CACHES");
  config = read_jax_cache_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message,
            "ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS must be a floating-point number of seconds, found `abc`: "
            "invalid float literal");
  ::setenv(kTime, "2", 1);
  EXPECT_TRUE(read_jax_cache_config());
}

TEST_F(JaxCacheConfigTest, WithoutACurrentDirectoryTheUsersOwnFolderInTmp) {
  ::setenv("TMPDIR", root_.c_str(), 1);
  std::string gone = root_ + "/gone";
  // Entering a folder and then removing it leaves the process without a usable current directory,
  // which forces the fallback under TMPDIR.
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::chdir(gone.c_str()), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  auto config = read_jax_cache_config();
  ASSERT_TRUE(config);
  // The fallback name ends in the effective user id, e.g. ormik-cache-1000 for euid 1000.
  std::string expected = root_ + "/ormik-cache-" + std::to_string(::geteuid());
  EXPECT_EQ(config->cache_dir, expected);
  EXPECT_TRUE(config->cache_dir_per_user);

  // An existing one of the user's with loose permissions is tightened.
  ASSERT_EQ(::mkdir(expected.c_str(), 0700), 0);
  // chmod follows mkdir because the umask may strip bits from mkdir's mode; the folder must really
  // be 0777 before prepare_jax_cache_dir brings it back to 0700.
  ASSERT_EQ(::chmod(expected.c_str(), 0777), 0);
  ASSERT_TRUE(prepare_jax_cache_dir(*config));
  struct stat st {};
  ASSERT_EQ(::stat(expected.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(JaxCacheConfigTest, AnUnsafeFolderIsRefusedWithItsReason) {
  std::string link = root_ + "/link";
  // A link in the place of the cache folder is refused with "is a symbolic link", here while
  // cache_dir_configured is still false.
  ASSERT_EQ(::symlink("/", link.c_str()), 0);
  JaxCacheConfig config;
  config.cache_dir = link;
  auto r = prepare_jax_cache_dir(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to create JAX persistent cache dir `" + link + "`: is a symbolic link");

  std::string open = root_ + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // chmod again overrides the umask. Unlike the per-user folder above, which was tightened, this
  // configured folder writable by others is refused.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  config.cache_dir = open;
  config.cache_dir_configured = true;
  r = prepare_jax_cache_dir(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "failed to create JAX persistent cache dir `" + open + "`: is writable by other users");
}

// One U+FFFD for each maximal invalid sequence, as a path shown with
// undecodable bytes replaced reads everywhere else.
TEST(JaxLossyText, ReplacesEachInvalidSequenceOnce) {
  // R is the expected text for one replacement.
  const std::string R = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain/\xC3\xA9", "plain/\xC3\xA9"},
      {"bad-\xFF", "bad-" + R},
      {"cut-\xE2\x82", "cut-" + R},                  // a three-byte character missing its last byte
      {"cut-\xF0\x9F\x98-x", "cut-" + R + "-x"},      // a four-byte one missing its last byte
      {"\xE2\x82\xE2\x82\xAC", R + "\xE2\x82\xAC"},  // a cut one before a whole one
      {"\xE0\x80\x80", R + R + R},                 // overlong: no byte starts a longer prefix
      {"\xED\xA0\x80", R + R + R},                 // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},        // past U+10FFFF
      {"\x80\xBF", R + R},                          // lone continuation bytes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_text(in), out) << in;
}

TEST(JaxDumpConfigRead, AnEmptyFolderIsSet) {
  ::unsetenv("ORMIK_JAX_DUMP_DIR");
  ::setenv("ORMIK_JAX_DUMP_IR", "1", 1);
  // dump_ir reads false while no folder is set, even though ORMIK_JAX_DUMP_IR is 1.
  EXPECT_FALSE(read_jax_dump_config().dir);
  EXPECT_FALSE(read_jax_dump_config().dump_ir);
  ::setenv("ORMIK_JAX_DUMP_DIR", "", 1);
  // An empty folder value still counts as set: dir holds "" and the IR switch takes effect.
  EXPECT_EQ(read_jax_dump_config().dir, "");
  EXPECT_TRUE(read_jax_dump_config().dump_ir);
  ::setenv("ORMIK_JAX_DUMP_DIR", "/some/where", 1);
  ::setenv("ORMIK_JAX_DUMP_REWRITER", "True", 1);
  JaxDumpConfig c = read_jax_dump_config();
  EXPECT_EQ(c.dir, "/some/where");
  EXPECT_TRUE(c.dump_ir);
  // "True" is not one of the accepted switch spellings, so rewriter dumps stay off.
  EXPECT_FALSE(c.dump_rewriter);
  // These variables are unset by hand because this test has no fixture to restore them.
  for (const char* v : {"ORMIK_JAX_DUMP_DIR", "ORMIK_JAX_DUMP_IR", "ORMIK_JAX_DUMP_REWRITER"}) ::unsetenv(v);
}

}  // namespace
}  // namespace ormik::backends::jax
