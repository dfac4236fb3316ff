/*
 * Tests for the source text helpers, using literal texts and files written to a temporary folder.
 * They cover line tables, the two indentation measures and how they differ, the decorator line
 * search, byte-range spans, matching a function's lines inside a file, character offsets, and the
 * rules for reading a file, including a FIFO that must not block.
 */
#include "frontend/parser/source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/fs/temp_folder_testing.h"

namespace ormik::frontend {
namespace {

TEST(SourceText, LineStartsAndIndentation) {
  EXPECT_EQ(line_starts(""), (std::vector<uint32_t>{0}));
  EXPECT_EQ(line_starts("ab\ncd\n"), (std::vector<uint32_t>{0, 3, 6}));
  EXPECT_EQ(line_starts("a\rb\r\nc\r"), (std::vector<uint32_t>{0, 2, 5, 7}));
  // Blank lines do not count; tabs count as one character.
  EXPECT_EQ(common_indent("    a\n\n  \t\n      b\r\n"), 4u);
  // A tab counts as one character, fewer than the two blanks on the other line.
  EXPECT_EQ(common_indent("\tx\n  y\n"), 1u);
  EXPECT_EQ(common_indent("  \n\n"), 0u);
}

TEST(SourceText, RemovedIndentIsWhatDedentTookFromTheFirstLine) {
  EXPECT_EQ(removed_indent("    def f():\n        pass\n", "def f():\n    pass\n"), 4u);
  // A tab then blanks on one line, blanks on another: the common prefix is
  // the tab alone, though common_indent counts more.
  const std::string mixed = "\t    def f():\n\t        pass\n";
  // The common prefix of the two lines is the tab alone, so the dedent removed 1 character from
  // the first line.
  EXPECT_EQ(removed_indent(mixed, "    def f():\n        pass\n"), 1u);
  EXPECT_EQ(common_indent(mixed), 5u);
  // The two blank lines are skipped, so the counts come from "  x" and "x".
  EXPECT_EQ(removed_indent("\n\n  x\n", "\n\nx\n"), 2u);
  EXPECT_EQ(removed_indent("", ""), 0u);
}

TEST(SourceText, DecoratorLineAboveAnExpressionOnItsOwnLine) {
  using Lines = std::vector<std::string>;
  const Lines split = {"x = 1\n", "@(\n", "  # why\n", "\n", "  ( \\\n", "    op)\n", ")\n", "def f(): pass\n"};
  // Going up from "    op)", the lines holding "( \", a blank, and a comment are passed over, and
  // "@(" at index 1 is found.
  EXPECT_EQ(decorator_line_above(split, 5), std::optional<size_t>(1));
  EXPECT_EQ(decorator_line_above(Lines{"@(\n", "op)\n"}, 1), std::optional<size_t>(0));
  // A line that already starts the decorator, code in between, or no `@`
  // above: nothing to add.
  EXPECT_EQ(decorator_line_above(Lines{"@op\n", "def f(): pass\n"}, 0), std::nullopt);
  // "y = (" is code, so the `@a` above it is not reached.
  EXPECT_EQ(decorator_line_above(Lines{"@a\n", "y = (\n", "  op)\n"}, 2), std::nullopt);
  EXPECT_EQ(decorator_line_above(Lines{"(\n", "op)\n"}, 1), std::nullopt);
  // A start index past the last line gives none.
  EXPECT_EQ(decorator_line_above(Lines{"@(\n"}, 3), std::nullopt);
}

TEST(SourceText, SpanFromRange) {
  LoweringContext ctx;
  ctx.source = "@deco\ndef m(x):\n    return x + 1\n";
  ctx.line_starts = line_starts(ctx.source);
  ctx.first_line = 10;
  ctx.indent = 4;
  ctx.file = Symbol::intern("f.py");
  // "x + 1" on the third line: bytes 27..32.
  core::SourceLoc loc = span_from_range(ctx, 27, 32);
  EXPECT_EQ(loc.file.str(), "f.py");
  EXPECT_EQ(loc.line, 12u);
  EXPECT_EQ(loc.column, 16u);
  EXPECT_EQ(loc.lines, (std::pair<uint64_t, uint64_t>{12, 12}));
  EXPECT_EQ(loc.columns, (std::pair<uint64_t, uint64_t>{16, 21}));
  // A range that ends just after a newline ends on the next line, at the
  // first column of the file's indented text.
  loc = span_from_range(ctx, 0, 6);
  EXPECT_EQ(loc.lines, (std::pair<uint64_t, uint64_t>{10, 11}));
  // The start gets column 0 + 4 + 1 = 5. The exclusive end at 6 is the next line's start, so its
  // column is 5 as well.
  EXPECT_EQ(loc.columns, (std::pair<uint64_t, uint64_t>{5, 5}));
}

TEST(SourceText, HoldsLinesAt) {
  // The file mixes "\r\n", a lone "\r" and "\n", and its last line "z" has no ending.
  const std::string file = "a\r\ndef f():\r  pass\nz";
  EXPECT_TRUE(holds_lines_at(file, "def f():\n  pass\n", 2));
  EXPECT_TRUE(holds_lines_at(file, "z\n", 4));
  EXPECT_TRUE(holds_lines_at(file, "a\n", 1));
  EXPECT_FALSE(holds_lines_at(file, "def f():\n  pass\n", 1));
  EXPECT_FALSE(holds_lines_at(file, "def f():\n  pass\n", 3));
  EXPECT_FALSE(holds_lines_at(file, "def f():\n  return\n", 2));
  // `lines` goes on past the end of the file.
  EXPECT_FALSE(holds_lines_at(file, "z\nmore\n", 4));
  // The file has only 4 lines.
  EXPECT_FALSE(holds_lines_at(file, "z\n", 5));
  EXPECT_FALSE(holds_lines_at(file, "a\n", 0));
}

TEST(SourceText, ByteOffsetOfCharacter) {
  EXPECT_EQ(byte_offset_of_char("aé€b", 0), 0u);
  // "é" takes two bytes, so character 2 starts at byte 3.
  EXPECT_EQ(byte_offset_of_char("aé€b", 2), 3u);
  // "€" takes three bytes, so "b" is at byte 6.
  EXPECT_EQ(byte_offset_of_char("aé€b", 3), 6u);
  // A count past the end clamps to the line's 7 bytes.
  EXPECT_EQ(byte_offset_of_char("aé€b", 9), 7u);
}

class SourceFiles : public ::testing::Test {
 protected:
  std::string path(const char* name) { return dir_ / name; }
  std::string write(const char* name, const std::string& bytes) {
    std::string p = path(name);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  fs::TempFolder dir_{"ormik-source-test"};
};

TEST_F(SourceFiles, ReadsStrictUtf8WithoutItsByteOrderMark) {
  EXPECT_EQ(read_source_file(write("plain.py", "x = 1\n")), std::optional<std::string>("x = 1\n"));
  // The leading byte-order mark is removed from the text.
  EXPECT_EQ(read_source_file(write("bom.py", "\xEF\xBB\xBFx = 1\n")), std::optional<std::string>("x = 1\n"));
  // Bytes that fail the UTF-8 check give none.
  EXPECT_EQ(read_source_file(write("latin1.py", "x = '\xE9'\n")), std::nullopt);
  EXPECT_EQ(read_source_file(write("surrogate.py", "x = '\xED\xA0\x80'\n")), std::nullopt);
  EXPECT_EQ(read_source_file(path("missing.py")), std::nullopt);
  EXPECT_EQ(read_source_file(""), std::nullopt);
  // A directory opens, but it is not a regular file.
  EXPECT_EQ(read_source_file(dir_.path()), std::nullopt);
}

TEST_F(SourceFiles, AFifoIsNotReadAndDoesNotBlock) {
  std::string p = path("fifo.py");
  ::unlink(p.c_str());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  // Opening for reading without blocking succeeds even with no writer, and the fstat check then
  // rejects the FIFO, so the call returns at once.
  EXPECT_EQ(read_source_file(p), std::nullopt);
  ::unlink(p.c_str());
}

}  // namespace
}  // namespace ormik::frontend
