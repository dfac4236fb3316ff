#include "platform/base/text.h"

#include <cstdio>

namespace ormik {

size_t utf8_prefix_length(std::string_view s, size_t pos, bool& complete) {
  complete = false;
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    complete = true;
    return 1;
  }
  size_t n;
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
    return 0;
  }
  size_t len = 1;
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
    if (!complete) return false;
    i += len;
  }
  return true;
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool read_file(const std::string& name, std::string& out) {
  if (name.empty() || name.find('\0') != std::string::npos) return false;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  char buf[16384];
  bool ok = true;
  for (;;) {
    size_t got = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, got);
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

bool nth_line(std::string_view text, uint64_t number, std::string_view& line) {
  // Lines end as Python counts them: at "\n", "\r\n" or a lone "\r".
  size_t pos = 0;
  for (uint64_t i = 1; pos < text.size(); ++i) {
    const size_t eol = text.find_first_of("\r\n", pos);
    const size_t end = eol == std::string_view::npos ? text.size() : eol;
    if (i == number) {
      line = text.substr(pos, end - pos);
      return true;
    }
    if (eol == std::string_view::npos) break;
    pos = eol + (text[eol] == '\r' && eol + 1 < text.size() && text[eol + 1] == '\n' ? 2 : 1);
  }
  return false;
}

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

uint64_t chars_starting_before(std::string_view line, uint64_t byte) {
  uint64_t chars = 0;
  for (size_t i = 0; i < line.size() && i < byte; ++i) {
    if (!is_continuation_byte(line[i])) ++chars;
  }
  return chars;
}

uint64_t count_chars(std::string_view line) { return chars_starting_before(line, line.size()); }

}  // namespace ormik
