/*
 * Writes text and numbers into a growing string, and reads and writes doubles. Where the C++
 * library can, it uses to_chars; otherwise it uses snprintf and strtod_l under a fixed "C" locale.
 * shortest_digits splits a double into its shortest round-trip digits and a decimal exponent. The
 * printf path finds the same digits by raising the precision until strtod_l reads the text back
 * unchanged, and format_double_by_printf builds fixed and scientific text from them and keeps the
 * shorter. format_literal does the placeholder scanning for the header's format objects.
 */
#include "platform/base/format.h"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__) || defined(__FreeBSD__)
#include <xlocale.h>
#endif

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ormik {

void format_value(std::string& out, std::string_view s) { out.append(s.data(), s.size()); }

void format_value(std::string& out, bool b) { out.append(b ? "true" : "false"); }

void format_value(std::string& out, long long v) {
  // 24 bytes hold any 64-bit integer in decimal with its sign, so to_chars always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void format_value(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Apple's libc++ has std::to_chars for a double only from macOS 13.3 on.
#if defined(_LIBCPP_AVAILABILITY_HAS_TO_CHARS_FLOATING_POINT) && !_LIBCPP_AVAILABILITY_HAS_TO_CHARS_FLOATING_POINT
#define ORMIK_TO_CHARS_DOUBLE 0
#else
#define ORMIK_TO_CHARS_DOUBLE 1
#endif

namespace {

locale_t c_locale() {
  // Made once and shared by every call, so '.' stays the decimal point whatever the process locale
  // is.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

void format_value(std::string& out, double v) {
#if ORMIK_TO_CHARS_DOUBLE
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
#else
  detail::format_double_by_printf(out, v);
#endif
}

DecimalDigits shortest_digits(double v) {
  DecimalDigits d;
  d.negative = std::signbit(v);
  double a = std::fabs(v);
  // Zero of either sign becomes the single digit 0 with exponent 1.
  if (a == 0) {
    d.digits.assign(1, '0');
    d.exponent = 1;
    return d;
  }
#if !ORMIK_TO_CHARS_DOUBLE
  return detail::shortest_digits_by_printf(v);
#else
  // Scientific form of the shortest representation: "d.ddde[+-]x".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (s[i] != '.') d.digits.push_back(s[i]);
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  std::string_view exp_text = s.substr(e + 1);
  bool exp_negative = !exp_text.empty() && exp_text[0] == '-';
  if (!exp_text.empty() && (exp_text[0] == '-' || exp_text[0] == '+')) exp_text.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  if (exp_negative) exp10 = -exp10;
  // The header puts the point before the first digit, so 1.5e+02 for 150 gives digits 15 and
  // exponent 3, that is 0.15 * 10^3.
  d.exponent = exp10 + 1;
  return d;
#endif
}

namespace detail {

DecimalDigits shortest_digits_by_printf(double v) {
  DecimalDigits d;
  d.negative = std::signbit(v);
  const double a = std::fabs(v);
  // Infinity and NaN also give 0 with exponent 1.
  if (a == 0 || !std::isfinite(a)) {
    d.digits.assign(1, '0');
    d.exponent = 1;
    return d;
  }
  // The fewest significant digits that read back as `a`; printf rounds to
  // the nearest, and 17 always do.
  for (int precision = 0;; ++precision) {
    char buf[48];
    // Precision p prints p+1 significant digits. For 123, p = 0 gives 1e+02 and p = 1 gives
    // 1.2e+02, which read back wrong; p = 2 gives 1.23e+02, which reads back as 123.
    const int n = std::snprintf(buf, sizeof buf, "%.*e", precision, a);
    const std::string_view s(buf, n > 0 ? static_cast<size_t>(n) : 0);
    const size_t e = s.find('e');
    // Without an 'e' the text is unusable, so the loop stops and falls through to 0 with exponent
    // 1.
    if (e == std::string_view::npos) break;
    std::string digits;
    for (size_t i = 0; i < e; ++i) {
      if (s[i] >= '0' && s[i] <= '9') digits.push_back(s[i]);  // whatever the locale's point
    }
    const int exp10 = std::atoi(buf + e + 1);
    // The text is rebuilt with '.', so the read-back check does not depend on the locale's point.
    std::string text = digits;
    text.insert(1, ".");
    text += 'e';
    text += std::to_string(exp10);
    // Precision 16 is the 17-digit case, so the loop ends there at the latest. Below it, the text
    // must read back under the C locale to exactly a.
    if (precision >= 16 || strtod_l(text.c_str(), nullptr, c_locale()) == a) {
      while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
      d.digits = std::move(digits);
      d.exponent = exp10 + 1;
      return d;
    }
  }
  d.digits.assign(1, '0');
  d.exponent = 1;
  return d;
}

void format_double_by_printf(std::string& out, double v) {
  if (std::isnan(v)) {
    // The sign of a NaN is written too.
    out.append(std::signbit(v) ? "-nan" : "nan");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  // As std::to_chars: the shorter of the fixed and the scientific form, fixed
  // on a tie.
  const DecimalDigits d = shortest_digits_by_printf(v);
  const size_t len = d.digits.size();
  // x is the exponent of the scientific form, one less than the header's exponent.
  const int x = d.exponent - 1;
  std::string sci = d.digits.substr(0, 1);
  if (len > 1) sci.append(".").append(d.digits, 1);
  sci.append(x < 0 ? "e-" : "e+");
  // Exponents below 10 in magnitude get a leading zero, as in e+05 or e-07.
  if (x > -10 && x < 10) sci.push_back('0');
  sci.append(std::to_string(x < 0 ? -x : x));
  std::string fixed;
  // A value under 1 gets zeros after the point: digits 123 with exponent -2 give 0.00123.
  if (d.exponent <= 0) {
    fixed.append("0.").append(static_cast<size_t>(-d.exponent), '0').append(d.digits);
  } else if (static_cast<size_t>(d.exponent) >= len) {
    // A whole number is written with all its digits, not the shortest ones.
    char buf[320];
    const int n = std::snprintf(buf, sizeof buf, "%.0f", std::fabs(v));
    fixed.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  } else {
    // When the point falls inside the digits, digits 15 with exponent 1 give 1.5.
    fixed.append(d.digits, 0, static_cast<size_t>(d.exponent)).append(".").append(d.digits, static_cast<size_t>(d.exponent));
  }
  if (d.negative) out.push_back('-');
  // Scientific wins only when strictly shorter. For 100.0, sci is 1e+02 and fixed is 100, so 100
  // is written.
  out.append(sci.size() < fixed.size() ? sci : fixed);
}

std::from_chars_result read_double_c_locale(const char* first, const char* last, double& value) {
  const char* p = first;
  // A leading minus is skipped for the start check only; strtod still reads it.
  if (p != last && *p == '-') ++p;
  // No blanks, no '+', and no hex: from_chars reads "0x1p3" as the 0 before it.
  const bool starts_well =
      p != last && ((*p >= '0' && *p <= '9') || *p == '.' || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'));
  if (!starts_well) return {first, std::errc::invalid_argument};
  std::string text(first, last);  // strtod wants a terminator
  // Cutting the copy after the 0 makes strtod read just the 0, so "-0x10" yields -0 with two
  // characters used.
  if (*p == '0' && p + 1 != last && (p[1] == 'x' || p[1] == 'X')) text.resize(static_cast<size_t>(p + 1 - first));
  // The process's locale may write the decimal point as a comma.
  if (c_locale() == static_cast<locale_t>(0)) return {first, std::errc::not_enough_memory};
  char* end = nullptr;
  // errno is saved and restored, so the caller sees it unchanged while this call's ERANGE is still
  // caught.
  const int saved_errno = errno;
  errno = 0;
  const double v = strtod_l(text.c_str(), &end, c_locale());
  const bool out_of_range = errno == ERANGE;
  errno = saved_errno;
  if (end == text.c_str()) return {first, std::errc::invalid_argument};
  // The copy and the caller's range both start at first, so the consumed length maps straight
  // back.
  const char* ptr = first + (end - text.c_str());
  // As from_chars: overflow, or underflow to zero, leaves `value` alone.
  if (out_of_range && (std::isinf(v) || v == 0)) return {ptr, std::errc::result_out_of_range};
  value = v;
  return {ptr, std::errc()};
}

size_t format_literal(std::string& out, std::string_view fmt, size_t pos) {
  // Writes each character up to an unescaped "{}"; a lone '{' or '}' is written as itself.
  while (pos < fmt.size()) {
    char c = fmt[pos];
    if (c == '{') {
      if (pos + 1 < fmt.size() && fmt[pos + 1] == '{') {
        out.push_back('{');
        pos += 2;
        continue;
      }
      // Returns the index just past the placeholder, where the caller writes the next argument.
      if (pos + 1 < fmt.size() && fmt[pos + 1] == '}') return pos + 2;
    } else if (c == '}' && pos + 1 < fmt.size() && fmt[pos + 1] == '}') {
      out.push_back('}');
      pos += 2;
      continue;
    }
    out.push_back(c);
    ++pos;
  }
  // npos tells format_rest the text is done, so any extra arguments are not written.
  return std::string_view::npos;
}
}  // namespace detail

}  // namespace ormik
