/*
 * Validates UTF-8 strictly, reads whole files, turns a Python source file's bytes into the UTF-8
 * text Python reads from them, and converts byte offsets within a line to character counts.
 * `utf8_prefix_length` decodes one character and `is_valid_utf8` loops over it.
 * `decode_python_source` drops a byte-order mark or finds a coding declaration
 * (`declared_source_encoding`, walking lines with `next_line`), classifies the name with
 * `encoding_named`, then validates or converts the bytes. The offset helpers count every byte that
 * is not a continuation byte and do not validate.
 */
#include "platform/base/text.h"

#include <cstdio>
#include <initializer_list>

#include "platform/pretty/unicode.h"

namespace ormik {

// `pos` must be below `s.size()`, since `s[pos]` is read unchecked; `complete` is false on every
// path except a whole character.
size_t utf8_prefix_length(std::string_view s, size_t pos, bool& complete) {
  complete = false;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    complete = true;
    return 1;
  }
  size_t n;
  // Narrowing only the second byte's range rejects overlong forms (E0, F0), surrogates (ED) and
  // code points past U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes 0x80..0xC1 and 0xF5..0xFF start no character, so the length is 0.
    return 0;
  }
  size_t len = 1;
  // A truncated tail stops at the end of `s`: "\xE2\x82" at the end gives n = 3, len = 2, complete
  // false.
  for (; len < n && pos + len < s.size(); ++len) {
    const auto c = static_cast<unsigned char>(s[pos + len]);
    if (c < (len == 1 ? lo : 0x80) || c > (len == 1 ? hi : 0xBF)) break;
  }
  complete = len == n;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    bool complete = false;
    const size_t len = utf8_prefix_length(s, i, complete);
    // Returning here also covers a length of 0, which would otherwise leave `i` where it is
    // forever.
    if (!complete) return false;
    i += len;
  }
  return true;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Appends to `out` without clearing it; on a read error the bytes read so far stay in `out`.
bool read_file(const std::string& name, std::string& out) {
  // A name holding a NUL would be cut short by `c_str()` and open a different file.
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  char buf[16384];
  bool ok = true;
  for (;;) {
    size_t got = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, got);
    // A short read means end of file or an error, and `ferror` tells which.
    if (got < sizeof buf) {
      ok = !std::ferror(f);
      break;
    }
  }
  std::fclose(f);
  return ok;
}

void drop_byte_order_mark(std::string& text) {
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
}

namespace {

enum class SourceEncoding { Utf8, Latin1, Cp1252, Other };

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (s == n) return true;
  }
  return false;
}

// A prefix counts only when '_' follows it: "utf_8_x" matches "utf_8", "utf_80" does not.
bool named_or_prefix(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (s == n || (s.size() > n.size() && s.substr(0, n.size()) == n && s[n.size()] == '_')) return true;
  }
  return false;
}

// Names compared as Python's codec registry compares them: lower case, with
// each run of characters other than letters, digits and '.' read as one '_'.
SourceEncoding encoding_named(std::string_view name) {
  // Leading and trailing separators are dropped: "-ISO-8859-1 " becomes "iso_8859_1".
  std::string n;
  bool gap = false;
  for (char c : name) {
    if (is_ascii_alnum(c) || c == '.') {
      if (gap && !n.empty()) n += '_';
      n += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      gap = false;
    } else {
      gap = true;
    }
  }
  // The tokenizer takes "utf-8-..." and "latin-1-..." for the plain names.
  if (named_or_prefix(n, {"utf_8"}) || one_of(n, {"utf8", "u8", "utf", "cp65001"})) return SourceEncoding::Utf8;
  if (named_or_prefix(n, {"latin_1", "iso_8859_1", "iso_latin_1"}) ||
      one_of(n, {"latin1", "latin", "l1", "iso8859_1", "iso8859", "8859", "cp819", "ibm819", "iso_ir_100",
                 "csisolatin1", "iso_8859_1_1987"})) {
    return SourceEncoding::Latin1;
  }
  if (one_of(n, {"cp1252", "windows_1252", "1252"})) return SourceEncoding::Cp1252;
  return SourceEncoding::Other;
}

// The encoding a comment line declares: the name after the first "coding:"
// or "coding=" that is followed by one. Empty for none.
std::string_view declared_encoding(std::string_view line) {
  // Only a line whose first non-blank character is '#' can declare an encoding.
  const size_t hash = line.find_first_not_of(" \t\f");
  if (hash == std::string_view::npos || line[hash] != '#') return {};
  // Searching on from `at + 1` lets "# coding is: coding: latin1" skip the first "coding", which
  // has no ':' or '=' after it, and take the second.
  for (size_t at = line.find("coding", hash); at != std::string_view::npos; at = line.find("coding", at + 1)) {
    size_t i = at + 6;
    if (i >= line.size() || (line[i] != ':' && line[i] != '=')) continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t end = i;
    while (end < line.size() && (is_ascii_alnum(line[end]) || line[end] == '-' || line[end] == '_' || line[end] == '.')) {
      ++end;
    }
    // An empty name here lets the search go on to a later "coding".
    if (end > i) return line.substr(i, end - i);
  }
  return {};
}

// Python looks for the declaration on the first line, and on the second
// only when the first holds nothing but a comment.
std::string_view declared_source_encoding(std::string_view text) {
  size_t pos = 0;
  std::string_view first = next_line(text, pos);
  if (std::string_view name = declared_encoding(first); !name.empty()) return name;
  const size_t lead = first.find_first_not_of(" \t\f");
  // Stops when there is no second line or the first holds code; a blank first line still lets the
  // second be read.
  if (pos == text.size() || (lead != std::string_view::npos && first[lead] != '#')) return {};
  return declared_encoding(next_line(text, pos));
}

// cp1252 at 0x80..0x9F (0 where it has no character); above, it is Latin-1.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

bool decode_single_byte(std::string& text, SourceEncoding encoding) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    uint32_t cp = b;
    if (encoding == SourceEncoding::Cp1252 && b >= 0x80 && b < 0xA0) {
      cp = kCp1252High[b - 0x80];
      // A zero entry rejects the whole text, and `text` stays unchanged because `out` is dropped.
      if (cp == 0) return false;
    }
    // Each byte is its own code point re-encoded: Latin-1 0xE9 becomes U+00E9, that is C3 A9.
    pretty::append_utf8(out, cp);
  }
  text = std::move(out);
  return true;
}

}  // namespace

bool decode_python_source(std::string& text) {
  // A byte-order mark overrides any declaration: the rest must be UTF-8.
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    drop_byte_order_mark(text);
    return is_valid_utf8(text);
  }
  const std::string_view name = declared_source_encoding(text);
  const SourceEncoding encoding = name.empty() ? SourceEncoding::Utf8 : encoding_named(name);
  switch (encoding) {
    case SourceEncoding::Utf8:
      return is_valid_utf8(text);
    case SourceEncoding::Latin1:
    case SourceEncoding::Cp1252:
      return decode_single_byte(text, encoding);
    // The text is left as it is; only pure ASCII passes.
    case SourceEncoding::Other:
      // Every encoding Python accepts for source reads ASCII as ASCII.
      for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
      }
      return true;
  }
  return false;
}

std::string_view next_line(std::string_view text, size_t& pos) {
  const size_t eol = text.find_first_of("\r\n", pos);
  const size_t end = eol == std::string_view::npos ? text.size() : eol;
  std::string_view line = text.substr(pos, end - pos);
  if (eol == std::string_view::npos) {
    pos = text.size();
  } else {
    // "\r\n" is one ending: in "a\r\nb" the ending is at 1 and `pos` moves to 3; a "\r" at the
    // very end advances by 1.
    pos = eol + (text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n' ? 2 : 1);
  }
  return line;
}

// Number 0 never matches and empty text has no lines, so both give false.
bool nth_line(std::string_view text, uint64_t number, std::string_view& line) {
  size_t pos = 0;
  for (uint64_t i = 1; pos < text.size(); ++i) {
    std::string_view current = next_line(text, pos);
    if (i == number) {
      line = current;
      return true;
    }
  }
  return false;
}

// For "é" (C3 A9), byte 1 falls inside the character and gives 0; byte 2 gives 1.
uint64_t chars_before(std::string_view line, uint64_t byte) {
  uint64_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if (is_continuation_byte(line[i])) continue;
    size_t next = i + 1;
    while (next < line.size() && is_continuation_byte(line[next])) ++next;
    if (next > byte) break;
    ++chars;
  }
  return chars;
}

// For "é", byte 1 gives 1, since the character starts at byte 0.
uint64_t chars_starting_before(std::string_view line, uint64_t byte) {
  uint64_t chars = 0;
  for (size_t i = 0; i < line.size() && i < byte; ++i) {
    if (!is_continuation_byte(line[i])) ++chars;
  }
  return chars;
}

uint64_t count_chars(std::string_view line) { return chars_starting_before(line, line.size()); }

}  // namespace ormik
