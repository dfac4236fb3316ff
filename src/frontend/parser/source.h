// Source text and locations: line tables, the indentation a dedent removed,
// and the SourceLoc of a byte range of the parsed text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expr.h"
#include "frontend/parser/lowering_context.h"

namespace ormik::frontend {

// Offset 0, then the offset just after every line ending ("\n", "\r\n" or a
// lone "\r").
std::vector<uint32_t> line_starts(std::string_view text);

// The smallest count of leading blanks and tabs over the non-blank lines
// (characters; 0 when every line is blank).
uint64_t common_indent(std::string_view text);

// Characters a dedent removed from the first non-blank line: `dedented` is
// `original` with a common whitespace prefix taken off every non-blank line.
// This, not `common_indent`, is what shifts columns back to the file's when
// leading tabs and blanks are mixed.
uint64_t removed_indent(std::string_view original, std::string_view dedented);

// The indentation that line `line` (from 0) of the context's source lost.
uint64_t removed_from_line(const LoweringContext& ctx, size_t line);

// The location of bytes [start, end) of the context's source: lines counted
// from the context's first line, columns in bytes shifted by its indent.
core::SourceLoc span_from_range(const LoweringContext& ctx, uint32_t start, uint32_t end);
inline core::SourceLoc span_from_range(const LoweringContext& ctx, syntax::Range r) {
  return span_from_range(ctx, r.start, r.end);
}

// Byte offset within `line` of its character number `chars` (clamped to the
// line's end).
uint32_t byte_offset_of_char(std::string_view line, uint64_t chars);

// Whether `text` holds `lines` (the lines of a source as `inspect` gives
// them) from its line `first` (counted from 1) on. Line endings are not
// compared: "\n", "\r\n" and a lone "\r" each end a line.
bool holds_lines_at(std::string_view text, std::string_view lines, uint64_t first);

// Python 3.13's `inspect` starts a decorated definition at the line where
// its first decorator's expression begins, below the `@` when that
// expression stands on a line of its own (`@(`, then `op`, then `)`), and
// text that starts there does not parse. Given the lines of the file and
// the index of that line, the index of the `@` line above it, when only
// blank lines, comments, opening parentheses and backslashes stand
// between; none otherwise, and none when the line itself starts with `@`.
std::optional<size_t> decorator_line_above(const std::vector<std::string>& lines, size_t first);

// A source file as text: a regular file (so a FIFO never blocks), valid
// UTF-8, a leading byte-order mark removed. None when any of that fails.
std::optional<std::string> read_source_file(const std::string& path);

}  // namespace ormik::frontend
