/*
 * Decodes UTF-8 one code point at a time and measures text in display columns by checking code
 * points against range tables. decode_utf8 is the single decoder: is_valid_utf8 and display_width
 * both walk a string by calling it, and a malformed sequence always costs one byte and yields
 * U+FFFD. The class queries answer low code points inline and fall back to in_table binary
 * searches only above them.
 */
#include "platform/pretty/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace ormik::pretty {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

template <size_t N>
bool in_table(const Range (&table)[N], char32_t c) {
  if (c < table[0].first || c > table[N - 1].last) return false;
  // upper_bound finds the first range starting after c, so only the range before it can hold c,
  // which needs the table sorted by first with no overlaps: with ranges [0x300,0x36F] and
  // [0x483,0x489], c = 0x400 lands on the second, and 0x400 > 0x36F gives false.
  const Range* it = std::upper_bound(std::begin(table), std::end(table), c,
                                     [](char32_t x, const Range& r) { return x < r.first; });
  return it != std::begin(table) && c <= (it - 1)->last;
}

// kCombining, kZeroWidth, kWide and kNonPrintable, generated from the
// Unicode character database (see gen_unicode_tables.py for each class).
#include "platform/pretty/unicode_tables.inc"

}  // namespace

// Requires pos < s.size(). Example: C0 AF builds 0x2F, below the two-byte minimum 0x80, so it
// yields U+FFFD and advances one byte; AF then matches no lead pattern and yields a second U+FFFD.
char32_t decode_utf8(std::string_view s, size_t& pos) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  size_t n;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + n > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (size_t i = 1; i < n; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF (lead bytes F5 to F7 reach them) and surrogates:
  // ED A0 80 builds 0xD800.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += n;
  return c;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    size_t start = pos;
    // A malformed sequence decodes to U+FFFD from one byte; a real U+FFFD
    // takes three.
    if (decode_utf8(s, pos) == 0xFFFD && pos - start == 1) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_combining(char32_t c) { return c >= 0x300 && in_table(kCombining, c); }

bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c < 0xA0) return true;
  return !in_table(kNonPrintable, c);
}

// Example: U+0007 gives 0, 'a' 1, U+0085 0 and U+00E9 1 without a search; above U+02FF the
// combining and zero-width tables are checked before the wide one.
int code_point_width(char32_t c) {
  if (c < 0x7F) return c < 0x20 ? 0 : 1;
  if (c <= 0x9F) return 0;
  if (c < 0x300) return 1;
  if (in_table(kCombining, c) || in_table(kZeroWidth, c)) return 0;
  return in_table(kWide, c) ? 2 : 1;
}

size_t display_width(std::string_view utf8) {
  size_t width = 0;
  size_t pos = 0;
  while (pos < utf8.size()) {
    unsigned char b = static_cast<unsigned char>(utf8[pos]);
    if (b >= 0x20 && b < 0x7F) {  // the common case: printable ASCII
      ++width;
      ++pos;
      continue;
    }
    // Every other byte goes through the decoder, so a multi-byte character counts once: three
    // ideographs in nine bytes give 6.
    width += static_cast<size_t>(code_point_width(decode_utf8(utf8, pos)));
  }
  return width;
}

}  // namespace ormik::pretty
