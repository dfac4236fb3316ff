/*
 * Tests the formatting and reading helpers. It checks that calls with std types do not bind to
 * std::format, and that the printf-based double writer and digit splitter agree with the library's
 * on chosen and random values. It also checks that both double readers match a table of from_chars
 * results and ignore a decimal-comma locale.
 */
#include "platform/base/format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>
#if __has_include(<format>)
#include <format>  // declares std::format, which must not capture our calls
#endif

namespace ormik {
namespace {

TEST(Format, ArgumentsFromNamespaceStdStayOurs) {
  const std::string s = "x";
  const std::string_view v = "y";
  const size_t n = 3;
  // std::string, std::string_view and size_t all bring namespace std into lookup, yet the call
  // must still reach this format.
  EXPECT_EQ(format("{}-{}-{}", s, v, n), "x-y-3");
}

// The writer used where the C++ library cannot write a double agrees with
// the library's, digit for digit.
TEST(FormatDouble, PrintfWriterMatchesTheLibrary) {
  // Hand-picked values cover zero's sign, the switch between fixed and scientific, the smallest
  // subnormal and normal, the largest double, infinities and NaN. They also include values that
  // are inexact in binary, such as 0.1 + 0.2.
  std::vector<double> values = {0.0, -0.0, 1.0, -1.5, 0.1, 1.0 / 3, 100.0, 1e15, 1e16, 123456789012345680.0,
                                1e-4, 1e-5, 0.000123, 5e-324, 2.2250738585072014e-308,
                                std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                                9007199254740993.0, 0.3, 2.5, 1e21, 1e22, 1e23, 4.35, 0.1 + 0.2};
  // A fixed seed, so every run sees the same sequence.
  uint64_t bits = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < 2000; ++i) {  // random bit patterns cover every exponent
    // Shifts and xors scramble the bits into the next pattern.
    bits ^= bits << 13, bits ^= bits >> 7, bits ^= bits << 17;
    double v;
    // memcpy reinterprets the 64 bits as a double without breaking aliasing rules; some patterns
    // are NaN or infinite.
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
  }
  for (double v : values) {
    std::string want, got;
    format_value(want, v);
    detail::format_double_by_printf(got, v);
    EXPECT_EQ(got, want) << want;
    // Digits and exponent are only compared for finite values.
    if (!std::isfinite(v)) continue;
    const DecimalDigits a = shortest_digits(v), b = detail::shortest_digits_by_printf(v);
    EXPECT_EQ(b.digits, a.digits) << want;
    EXPECT_EQ(b.exponent, a.exponent) << want;
    EXPECT_EQ(b.negative, a.negative) << want;
  }
}

// One reader case. used is checked on success and on a range error; on invalid_argument, ptr must
// stay at the start.
struct ReadCase {
  const char* text;
  std::errc ec;
  size_t used;  // characters consumed
  double value; // when ec is success; otherwise `value` must stay as it was
};

// Rows follow from_chars: "1e" reads just the 1 and "0x10" only the 0, while out-of-range texts
// still consume their whole length.
const ReadCase kReadCases[] = {
    {"1.5", std::errc(), 3, 1.5},
    {"-0.25", std::errc(), 5, -0.25},
    {".5", std::errc(), 2, 0.5},
    {"5.", std::errc(), 2, 5.0},
    {"1e3", std::errc(), 3, 1000.0},
    {"2.5E-3", std::errc(), 6, 0.0025},
    {"1.5abc", std::errc(), 3, 1.5},
    {"1e", std::errc(), 1, 1.0},
    {"0x10", std::errc(), 1, 0.0},
    {"-0x10", std::errc(), 2, -0.0},
    {"4.9e-324", std::errc(), 8, 4.9e-324},
    {"inf", std::errc(), 3, std::numeric_limits<double>::infinity()},
    {"-Infinity", std::errc(), 9, -std::numeric_limits<double>::infinity()},
    {"1e400", std::errc::result_out_of_range, 5, 0},
    {"-1e400", std::errc::result_out_of_range, 6, 0},
    {"1e-400", std::errc::result_out_of_range, 6, 0},
    {"", std::errc::invalid_argument, 0, 0},
    {"+1", std::errc::invalid_argument, 0, 0},
    {" 1", std::errc::invalid_argument, 0, 0},
    {"-", std::errc::invalid_argument, 0, 0},
    {".", std::errc::invalid_argument, 0, 0},
    {"e5", std::errc::invalid_argument, 0, 0},
    {"abc", std::errc::invalid_argument, 0, 0},
};

// Both the library's reader and the one used where the library has none.
void expect_reads(std::from_chars_result (*read)(const char*, const char*, double&)) {
  for (const ReadCase& c : kReadCases) {
    const std::string_view t = c.text;
    // 7.0 is a sentinel that every failed read must leave in place.
    double value = 7.0;
    const std::from_chars_result r = read(t.data(), t.data() + t.size(), value);
    EXPECT_EQ(r.ec, c.ec) << c.text;
    if (c.ec == std::errc::invalid_argument) {
      EXPECT_EQ(r.ptr, t.data()) << c.text;
    } else {
      EXPECT_EQ(static_cast<size_t>(r.ptr - t.data()), c.used) << c.text;
    }
    const double want = c.ec == std::errc() ? c.value : 7.0;
    EXPECT_EQ(value, want) << c.text;
    // signbit tells -0.0 from 0.0, which == cannot.
    EXPECT_EQ(std::signbit(value), std::signbit(want)) << c.text;
  }
  // NaN compares unequal to itself, so it is checked apart from the table.
  double nan = 0;
  const std::string_view t = "nan";
  EXPECT_EQ(read(t.data(), t.data() + t.size(), nan).ec, std::errc());
  EXPECT_TRUE(std::isnan(nan));
}

TEST(ReadDouble, ReadsWhatFromCharsReads) {
  // The second call runs the fallback reader even where the library has from_chars.
  expect_reads(read_double);
  expect_reads(detail::read_double_c_locale);
}

TEST(ReadDouble, IgnoresTheProcessLocale) {
  // Saves the numeric locale so it can be put back after the read.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  bool comma = false;
  // Tries locales that write a decimal comma; their names differ between systems.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
    if (std::setlocale(LC_NUMERIC, name)) {
      comma = true;
      break;
    }
  }
  // Skipped where no such locale is installed.
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma";
  double value = 0;
  const std::string_view t = "1.5";
  const std::from_chars_result r = detail::read_double_c_locale(t.data(), t.data() + t.size(), value);
  // Restored before the expectations, so later tests run under the saved locale.
  std::setlocale(LC_NUMERIC, saved.c_str());
  // All of "1.5" must be read despite the comma locale.
  EXPECT_EQ(r.ptr, t.data() + t.size());
  EXPECT_EQ(value, 1.5);
}

}  // namespace
}  // namespace ormik
