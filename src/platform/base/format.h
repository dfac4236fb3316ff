// A small replacement for std::format, which g++ 12 lacks.
//
//   format("`{}` expects {} arguments", callee, n)
//
// Each "{}" takes the next argument; "{{" and "}}" write a brace. An argument
// is written by an overload of `format_value(std::string&, const T&)` found by
// argument-dependent lookup, so any type of the system can join by declaring
// one beside itself. Extra or missing arguments are a programming error:
// missing ones print nothing, extra ones are ignored.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace ormik {

void format_value(std::string& out, std::string_view s);
inline void format_value(std::string& out, const std::string& s) { out.append(s); }
inline void format_value(std::string& out, const char* s) { out.append(s); }
inline void format_value(std::string& out, char c) { out.push_back(c); }
void format_value(std::string& out, bool b);
void format_value(std::string& out, long long v);
void format_value(std::string& out, unsigned long long v);
inline void format_value(std::string& out, int v) { format_value(out, static_cast<long long>(v)); }
inline void format_value(std::string& out, long v) { format_value(out, static_cast<long long>(v)); }
inline void format_value(std::string& out, unsigned v) { format_value(out, static_cast<unsigned long long>(v)); }
inline void format_value(std::string& out, unsigned long v) {
  format_value(out, static_cast<unsigned long long>(v));
}
// Shortest decimal text that reads back as the same double ("1.5", "1e+16").
void format_value(std::string& out, double v);

namespace detail {
// Writes the literal text of `fmt` up to the next "{}", unescaping braces;
// returns the position after that placeholder, or npos at the end.
size_t format_literal(std::string& out, std::string_view fmt, size_t pos);

inline void format_rest(std::string& out, std::string_view fmt, size_t pos) {
  while (pos != std::string_view::npos) pos = format_literal(out, fmt, pos);
}

template <class T, class... Rest>
void format_rest(std::string& out, std::string_view fmt, size_t pos, const T& v, const Rest&... rest) {
  pos = format_literal(out, fmt, pos);
  if (pos == std::string_view::npos) return;
  format_value(out, v);
  format_rest(out, fmt, pos, rest...);
}

struct FormatTo {
  template <class... Args>
  void operator()(std::string& out, std::string_view fmt, const Args&... args) const {
    format_rest(out, fmt, 0, args...);
  }
};

struct Format {
  template <class... Args>
  std::string operator()(std::string_view fmt, const Args&... args) const {
    std::string out;
    format_rest(out, fmt, 0, args...);
    return out;
  }
};
}  // namespace detail

// Objects, not function templates: a call whose arguments come from namespace
// std would otherwise also find std::format by argument-dependent lookup
// wherever the C++ library declares it, and be ambiguous or pick it.
inline constexpr detail::FormatTo format_to{};
inline constexpr detail::Format format{};

// Shortest round-trip digits of a finite double, split for callers that lay
// out floats in their own notation: `digits` has no point and no sign,
// `exponent` places the point so the value is 0.d1d2... * 10^exponent.
struct DecimalDigits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
DecimalDigits shortest_digits(double v);

namespace detail {
// The same by printf and strtod, where the C++ library cannot write a double.
DecimalDigits shortest_digits_by_printf(double v);
void format_double_by_printf(std::string& out, double v);

// strtod under the "C" locale, held to the forms std::from_chars reads.
std::from_chars_result read_double_c_locale(const char* first, const char* last, double& value);
}  // namespace detail

// std::from_chars for a double, which some C++ libraries (libc++ before 20,
// Apple's) lack.
inline std::from_chars_result read_double(const char* first, const char* last, double& value) {
#if defined(__cpp_lib_to_chars)
  return std::from_chars(first, last, value);
#else
  return detail::read_double_c_locale(first, last, value);
#endif
}

}  // namespace ormik
