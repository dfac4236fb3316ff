// Text helpers shared by everything that reads source files and places
// carets: strict UTF-8 validation, whole-file reads, line lookup, and the
// conversion of byte offsets within a line to character counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ormik {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view s);

// The bytes at `pos` (within `s`) that belong to one character: its whole
// length when it is well formed (`complete`), else the length of its longest
// well-formed prefix, 0 when the byte there starts no character.
size_t utf8_prefix_length(std::string_view s, size_t pos, bool& complete);

bool is_continuation_byte(char c);

// Whole file as bytes (appended to `out`); false when it cannot be opened or
// read.
bool read_file(const std::string& name, std::string& out);

// Removes a leading UTF-8 byte-order mark, as Python does when it reads a
// source file.
void drop_byte_order_mark(std::string& text);

// A Python source file's bytes turned into the UTF-8 text Python reads from
// them: after a byte-order mark, or without a coding declaration on one of
// the first two lines, the bytes must be valid UTF-8; a declared Latin-1 or
// cp1252 file is converted. False for text that is not valid in its
// encoding, and for other declared encodings unless the text is ASCII.
bool decode_python_source(std::string& text);

// The line starting at `pos` without its ending; `pos` moves past the
// ending (to the text's end after the last line). Lines end at "\n", "\r\n"
// or a lone "\r", as Python counts them.
std::string_view next_line(std::string_view text, size_t& pos);

// Line `number` (from 1) without its ending, or false past the last line.
// Lines end at "\n", "\r\n" or a lone "\r", as Python counts them; a final
// line without an ending counts, and a trailing ending does not start an
// empty line.
bool nth_line(std::string_view text, uint64_t number, std::string_view& line);

// Characters that lie wholly before byte offset `byte` of the line: a start
// column inside a multi-byte character falls back to that character.
uint64_t chars_before(std::string_view line, uint64_t byte);

// Characters that begin before byte offset `byte`: an end column inside a
// multi-byte character takes in the whole character.
uint64_t chars_starting_before(std::string_view line, uint64_t byte);

uint64_t count_chars(std::string_view line);

}  // namespace ormik
