/*
 * Reads JAX settings from the environment. read_jax_cache_config reads all four cache variables
 * through read_jax_cache_env, then picks a folder and parses the two minimums with hand-written
 * checks. prepare_jax_cache_dir is meant to run on the result to create that folder privately. The
 * dump settings are read once per process into a static. lossy_text turns path bytes into UTF-8
 * for both paths and messages.
 */
#include "backends/jax/config.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/base/env_flag.h"
#include "platform/base/format.h"
#include "platform/base/text.h"
#include "platform/fs/fs.h"
#include "platform/pretty/unicode.h"

namespace ormik::backends::jax {

using core::pyerr_from_message;

// Valid input comes back unchanged. Otherwise it decodes character by character and re-encodes,
// with U+FFFD in place of bad bytes.
std::string lossy_text(std::string_view bytes) {
  if (pretty::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  for (size_t pos = 0; pos < bytes.size();) {
    size_t start = pos;
    char32_t c = pretty::decode_utf8(bytes, pos);
    if (c == 0xFFFD && pos - start == 1) {
      // A cut character is one invalid sequence, shown as one U+FFFD.
      bool complete = false;
      // The max with 1 makes the loop always advance, even when no prefix length is found.
      pos = start + std::max<size_t>(1, utf8_prefix_length(bytes, start, complete));
    }
    pretty::append_utf8(out, c);
  }
  return out;
}

PyResult<std::optional<std::string>> read_jax_cache_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value is treated like an unset one.
  if (!value || !*value) return std::optional<std::string>();
  std::string_view text(value);
  if (!pretty::is_valid_utf8(text))
    return pyerr_from_message(format("{} must contain valid Unicode to configure the JAX cache", name));
  return std::optional<std::string>(std::string(text));
}

namespace {

// Folds ASCII case only, so "INF" and "Infinity" match and non-ASCII bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal float syntax: [sign] (digits [. digits*] | . digits) [(e|E)
// [sign] digits], or [sign] inf|infinity|nan in any case.
std::optional<double> parse_decimal_float(std::string_view text) {
  // The sign is removed first, so "-inf" works and the sign is applied at the end. "nan" ignores
  // the sign and always returns a positive quiet NaN.
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (ascii_iequals(t, "inf") || ascii_iequals(t, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (ascii_iequals(t, "nan")) return std::numeric_limits<double>::quiet_NaN();

  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++int_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && is_digit(t[i])) ++i, ++frac_digits;
  }
  // This rejects "", "." and "e5", while "5." and ".5" pass.
  if (int_digits + frac_digits == 0) return std::nullopt;
  size_t mantissa_end = i;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exp_digits;
    // An exponent marker needs digits, so "1e" and "1e+" fail.
    if (exp_digits == 0) return std::nullopt;
  }
  // Blanks and trailing characters fail here, before read_double sees the text.
  if (i != t.size()) return std::nullopt;

  double value = 0;
  auto [ptr, ec] = read_double(t.data(), t.data() + t.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Past the double range: a nonzero mantissa with a large exponent
    // overflows to infinity, anything else underflows to zero. Decide by
    // the position of the first nonzero digit.
    std::string_view m = t.substr(0, mantissa_end);
    // Examples: "123.4" gives lead 3, "0.001" gives -2, and an all-zero mantissa leaves `nonzero`
    // false.
    long long lead = 0;  // decimal exponent of the first nonzero digit
    bool seen_point = false, nonzero = false;
    for (char c : m) {
      if (c == '.') {
        seen_point = true;
        continue;
      }
      if (!nonzero && c != '0') nonzero = true;
      if (!seen_point && nonzero) ++lead;
      if (seen_point && !nonzero) --lead;
    }
    long long exp = 0;
    if (mantissa_end < t.size()) {
      std::string_view e = t.substr(mantissa_end + 1);
      bool eneg = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
      // The exponent is capped at 1e9 so that long exponent strings cannot overflow `exp`.
      for (char c : e) exp = std::min<long long>(exp * 10 + (c - '0'), 1'000'000'000LL);
      if (eneg) exp = -exp;
    }
    // Only out-of-range results reach here: "1e400" gives lead 1 + 400 > 0, so infinity, and
    // "1e-400" gives 1 − 400, so 0.
    value = nonzero && lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != t.data() + t.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

// "inf" and "nan" parse, then fail the finiteness check and get the second message.
PyResult<double> parse_min_compile_time_secs(std::string_view name, std::string_view text) {
  std::optional<double> v = parse_decimal_float(text);
  if (!v)
    return pyerr_from_message(format("{} must be a floating-point number of seconds, found `{}`: {}", name, text,
                                     "invalid float literal"));
  if (!std::isfinite(*v) || *v < 0)
    return pyerr_from_message(format("{} must be a non-negative finite number of seconds, found `{}`", name, text));
  return *v;
}

// Parses by hand, so that the reason text matches the one checked first.
PyResult<int64_t> parse_min_entry_size_bytes(std::string_view name, std::string_view text) {
  auto fail = [&](std::string_view why) {
    return pyerr_from_message(format("{} must be an integer number of bytes, found `{}`: {}", name, text, why));
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail("invalid digit found in string");
  // Left to right, as the standard parser does: the first bad character or
  // the first overflow decides the message.
  int64_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return fail("invalid digit found in string");
    int d = c - '0';
    if (negative) {
      // The value is built downward, so "-9223372036854775808" fits, while the positive side stops
      // at 9223372036854775807.
      if (value < (std::numeric_limits<int64_t>::min() + d) / 10) return fail("number too small to fit in target type");
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return fail("number too large to fit in target type");
      value = value * 10 + d;
    }
  }
  // The full range is parsed first, so "-2" gets this message rather than a parse error. "+5" is
  // accepted.
  if (value < -1)
    return pyerr_from_message(format("{} must be -1 or a non-negative number of bytes, found `{}`", name, text));
  return value;
}

PyResult<JaxCacheConfig> read_jax_cache_config() {
  // All four variables are read before any is parsed, so a non-UTF-8 value in any of them fails
  // first, in this order.
  TRY_ASSIGN(auto dir, read_jax_cache_env("ORMIK_JAX_CACHE_DIR"));
  TRY_ASSIGN(auto min_time, read_jax_cache_env("ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS"));
  TRY_ASSIGN(auto min_size, read_jax_cache_env("ORMIK_JAX_CACHE_MIN_ENTRY_SIZE_BYTES"));
  TRY_ASSIGN(auto xla, read_jax_cache_env("ORMIK_JAX_CACHE_ENABLE_XLA_CACHES"));

  JaxCacheConfig config;
  if (dir) {
    config.cache_dir = std::move(*dir);
    config.cache_dir_configured = true;
  } else if (auto cwd = fs::current_dir()) {
    config.cache_dir = lossy_text(fs::join_path(fs::join_path(*cwd, "__pycache__"), "ormik-jax"));
  } else {
    // A shared folder in the temporary directory could be planted by another
    // user; this one is the user's own.
    config.cache_dir = lossy_text(
        fs::join_path(fs::temp_dir(), format("ormik-cache-{}", static_cast<unsigned long long>(::geteuid()))));
    // This flag becomes ensure_private_dir's reset_mode.
    config.cache_dir_per_user = true;
  }
  TRY_ASSIGN(config.min_compile_time_secs,
             parse_min_compile_time_secs("ORMIK_JAX_CACHE_MIN_COMPILE_TIME_SECS", min_time ? *min_time : "0"));
  if (min_size) {
    TRY_ASSIGN(config.min_entry_size_bytes,
               parse_min_entry_size_bytes("ORMIK_JAX_CACHE_MIN_ENTRY_SIZE_BYTES", *min_size));
  }
  config.enable_xla_caches = std::move(xla);
  return config;
}

PyResult<void> prepare_jax_cache_dir(const JaxCacheConfig& config) {
  // Links the user owns are allowed only for a folder named by the variable.
  auto fd = fs::ensure_private_dir(config.cache_dir, {.user_link_allowed = config.cache_dir_configured,
                                                      .reset_mode = config.cache_dir_per_user});
  if (!fd)
    return pyerr_from_message(
        format("failed to create JAX persistent cache dir `{}`: {}", lossy_text(config.cache_dir), fd.error()));
  return {};
}

JaxDumpConfig read_jax_dump_config() {
  JaxDumpConfig config;
  const char* dir = std::getenv("ORMIK_JAX_DUMP_DIR");
  // Unlike the cache variables, an empty value counts as set here. The two flags are read only
  // when a folder is given.
  if (!dir) return config;
  config.dir = std::string(dir);
  config.dump_ir = env_flag_enabled("ORMIK_JAX_DUMP_IR");
  config.dump_rewriter = env_flag_enabled("ORMIK_JAX_DUMP_REWRITER");
  return config;
}

const JaxDumpConfig& jax_dump_config() {
  // A function-local static is initialised once, even across threads, so later changes to the
  // environment are ignored.
  static const JaxDumpConfig config = read_jax_dump_config();
  return config;
}

}  // namespace ormik::backends::jax
