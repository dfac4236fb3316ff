#include "platform/base/format.h"

#include <locale.h>
#include <stdlib.h>
#if defined(__APPLE__) || defined(__FreeBSD__)
#include <xlocale.h>
#endif

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>

namespace ormik {

void format_value(std::string& out, std::string_view s) { out.append(s.data(), s.size()); }

void format_value(std::string& out, bool b) { out.append(b ? "true" : "false"); }

void format_value(std::string& out, long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void format_value(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void format_value(std::string& out, double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

DecimalDigits shortest_digits(double v) {
  DecimalDigits d;
  d.negative = std::signbit(v);
  double a = std::fabs(v);
  if (a == 0) {
    d.digits.assign(1, '0');
    d.exponent = 1;
    return d;
  }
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
  d.exponent = exp10 + 1;
  return d;
}

namespace detail {

std::from_chars_result read_double_c_locale(const char* first, const char* last, double& value) {
  const char* p = first;
  if (p != last && *p == '-') ++p;
  // No blanks, no '+', and no hex: from_chars reads "0x1p3" as the 0 before it.
  const bool starts_well =
      p != last && ((*p >= '0' && *p <= '9') || *p == '.' || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'));
  if (!starts_well) return {first, std::errc::invalid_argument};
  std::string text(first, last);  // strtod wants a terminator
  if (*p == '0' && p + 1 != last && (p[1] == 'x' || p[1] == 'X')) text.resize(static_cast<size_t>(p + 1 - first));
  // The process's locale may write the decimal point as a comma.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return {first, std::errc::not_enough_memory};
  char* end = nullptr;
  const int saved_errno = errno;
  errno = 0;
  const double v = strtod_l(text.c_str(), &end, c_locale);
  const bool out_of_range = errno == ERANGE;
  errno = saved_errno;
  if (end == text.c_str()) return {first, std::errc::invalid_argument};
  const char* ptr = first + (end - text.c_str());
  // As from_chars: overflow, or underflow to zero, leaves `value` alone.
  if (out_of_range && (std::isinf(v) || v == 0)) return {ptr, std::errc::result_out_of_range};
  value = v;
  return {ptr, std::errc()};
}

size_t format_literal(std::string& out, std::string_view fmt, size_t pos) {
  while (pos < fmt.size()) {
    char c = fmt[pos];
    if (c == '{') {
      if (pos + 1 < fmt.size() && fmt[pos + 1] == '{') {
        out.push_back('{');
        pos += 2;
        continue;
      }
      if (pos + 1 < fmt.size() && fmt[pos + 1] == '}') return pos + 2;
    } else if (c == '}' && pos + 1 < fmt.size() && fmt[pos + 1] == '}') {
      out.push_back('}');
      pos += 2;
      continue;
    }
    out.push_back(c);
    ++pos;
  }
  return std::string_view::npos;
}
}  // namespace detail

}  // namespace ormik
