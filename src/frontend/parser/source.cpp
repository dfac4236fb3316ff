/*
 * Maps the Python text being lowered back to places in its file. Line start tables and the
 * per-line indentation a dedent removed turn a byte range into a SourceLoc with file lines and
 * 1-based columns. Smaller helpers convert character counts to byte offsets, check that a file
 * still holds the lines reported for a function, and find a decorator's `@` line above a split
 * expression. read_source_file loads a regular file and passes it through decode_python_source.
 */
#include "frontend/parser/source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/base/text.h"

namespace ormik::frontend {

std::vector<uint32_t> line_starts(std::string_view text) {
  std::vector<uint32_t> starts{0};
  // A lone "\r" ends a line for Python's parser too.
  for (size_t i = 0; i < text.size(); ++i) {
    // "a\rb\r\nc\r" gives {0, 2, 5, 7}: the lone "\r" at 1 and the "\n" at 4 start lines; the "\r"
    // at 3 does not, because a "\n" follows it.
    const bool lone_cr = text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n');
    if (text[i] == '\n' || lone_cr) starts.push_back(static_cast<uint32_t>(i + 1));
  }
  return starts;
}

namespace {

bool is_blank_line(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
  });
}

// Calls f(line) for each line of `text`, split at "\n" with a "\r" before it
// belonging to the ending.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  size_t pos = 0;
  // `<=` still visits an empty text once, and after a final "\n" it yields one last empty line; f
  // returning false stops the walk.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // Only the "\r" of a "\r\n" is dropped; unlike line_starts, a lone "\r" stays inside the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

}  // namespace

uint64_t common_indent(std::string_view text) {
  std::optional<uint64_t> best;
  for_each_line(text, [&](std::string_view line) {
    if (is_blank_line(line)) return true;
    uint64_t n = 0;
    // Each tab counts as one, the same as a blank.
    for (size_t i = 0; i < line.size() && (line[i] == ' ' || line[i] == '\t'); ++i) ++n;
    if (!best || n < *best) best = n;
    return true;
  });
  return best.value_or(0);
}

// The first pass finds the index of the first non-blank original line, and the second reads the
// dedented line at that same index. This relies on the dedent keeping the count of lines. For
// example, "    def f():" against "def f():" gives 12 - 8 = 4.
uint64_t removed_indent(std::string_view original, std::string_view dedented) {
  std::optional<size_t> index;
  size_t i = 0;
  std::string_view first;
  for_each_line(original, [&](std::string_view line) {
    if (!is_blank_line(line)) {
      index = i;
      first = line;
      return false;
    }
    ++i;
    return true;
  });
  if (!index) return 0;
  size_t j = 0;
  uint64_t removed = 0;
  for_each_line(dedented, [&](std::string_view line) {
    if (j++ != *index) return true;
    // Only leading whitespace is removed, so bytes and characters agree.
    if (line.size() <= first.size()) removed = first.size() - line.size();
    return false;
  });
  return removed;
}

uint64_t removed_from_line(const LoweringContext& ctx, size_t line) {
  // Lines flagged in untrimmed_lines kept their indentation; any other line, including one beyond
  // the table, lost ctx.indent.
  const bool kept = line < ctx.untrimmed_lines.size() && ctx.untrimmed_lines[line];
  return kept ? 0 : ctx.indent;
}

core::SourceLoc span_from_range(const LoweringContext& ctx, uint32_t start, uint32_t end) {
  const auto& starts = ctx.line_starts;
  // The last line start not greater than the offset.
  auto line_of = [&](uint32_t offset) -> size_t {
    auto it = std::upper_bound(starts.begin(), starts.end(), offset);
    return it == starts.begin() ? 0 : static_cast<size_t>(it - starts.begin()) - 1;
  };
  auto column = [&](uint32_t offset, size_t line) -> uint64_t {
    uint64_t within = starts.empty() || offset < starts[line] ? 0 : offset - starts[line];
    return removed_from_line(ctx, line) + within + 1;
  };
  const size_t i = line_of(start);
  // `end` is exclusive, so a range that ends right after a newline is placed on the next line.
  const size_t j = line_of(end);
  core::SourceLoc loc;
  loc.line = i + ctx.first_line;
  loc.column = column(start, i);
  loc.lines = {i + ctx.first_line, j + ctx.first_line};
  loc.columns = {loc.column, column(end, j)};
  loc.file = ctx.file;
  return loc;
}

uint32_t byte_offset_of_char(std::string_view line, uint64_t chars) {
  uint64_t seen = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // Continuation bytes are skipped, so each character is counted once, at its lead byte; a count
    // past the end gives the line's length.
    if (is_continuation_byte(line[i])) continue;
    if (seen == chars) return static_cast<uint32_t>(i);
    ++seen;
  }
  return static_cast<uint32_t>(line.size());
}

bool holds_lines_at(std::string_view text, std::string_view lines, uint64_t first) {
  // `first` counts from 1, so 0 can name no line.
  if (first == 0) return false;
  size_t at = 0;
  // Skips first - 1 lines; a text that ends before line `first` fails.
  for (uint64_t i = 1; i < first; ++i) {
    if (at >= text.size()) return false;
    next_line(text, at);
  }
  size_t pos = 0;
  // Every line of `lines` must match the next line of `text`, and running out of `text` first
  // fails.
  while (pos < lines.size()) {
    if (at >= text.size()) return false;
    if (next_line(lines, pos) != next_line(text, at)) return false;
  }
  return true;
}

std::optional<size_t> decorator_line_above(const std::vector<std::string>& lines, size_t first) {
  auto content = [](std::string_view line) {
    const size_t at = line.find_first_not_of(" \t\f\r\n");
    return at == std::string_view::npos ? std::string_view() : line.substr(at);
  };
  // A start line that already begins with `@` is its own decorator line, so nothing lies above it.
  if (first >= lines.size() || content(lines[first]).substr(0, 1) == "@") return std::nullopt;
  // `i-- > 0` walks upward to index 0 without wrapping the unsigned index.
  for (size_t i = first; i-- > 0;) {
    std::string_view line = content(lines[i]);
    if (line.substr(0, 1) == "@") return i;
    // Such a line holds no string, so a `#` starts a comment.
    line = line.substr(0, line.find('#'));
    // Anything besides whitespace, `(` and `\` before a comment is code between the two lines,
    // which ends the search.
    if (line.find_first_not_of(" \t\f\r\n(\\") != std::string_view::npos) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_source_file(const std::string& path) {
  // An embedded NUL would cut the path that c_str() hands to open.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  // Opened without blocking and checked before reading: a FIFO or a device
  // named as a source file must not stall decoration.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // A directory, FIFO or device fails S_ISREG and is closed unread.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0) {
      // A read cut short by a signal is retried; any other error gives none.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  // decode_python_source checks the bytes in place and, as the tests show, drops a leading
  // byte-order mark; a failure gives none.
  if (!decode_python_source(text)) return std::nullopt;
  return text;
}

}  // namespace ormik::frontend
