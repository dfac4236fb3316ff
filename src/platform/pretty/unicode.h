// Just enough Unicode for laying text out in a terminal and for quoting it:
// UTF-8 decoding, display columns, and the classes of characters that must
// not be shown raw. The classes are range tables generated from the Unicode
// character database by gen_unicode_tables.py (its output names the
// Unicode version).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ormik::pretty {

// Decodes the code point at `pos` and moves `pos` past it. A malformed or
// truncated sequence yields U+FFFD and consumes one byte, so every input
// decodes to something.
char32_t decode_utf8(std::string_view s, size_t& pos);

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Appends the UTF-8 encoding of `c` (U+FFFD for surrogates and values past
// U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Combining marks and other grapheme extenders: they attach to the character
// before them and take no column of their own.
bool is_combining(char32_t c);

// Characters that show nothing sensible on their own: controls, format
// characters, separators other than the ASCII space, surrogates, private use
// and unassigned code points.
bool is_printable(char32_t c);

// Columns a code point takes: 2 for East Asian wide and fullwidth
// characters, 0 for combining marks, zero-width and control characters,
// 1 for everything else.
int code_point_width(char32_t c);

// Sum of the code points' columns.
size_t display_width(std::string_view utf8);

}  // namespace ormik::pretty
