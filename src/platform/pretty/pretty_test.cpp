#include "platform/pretty/pretty.h"

#include <gtest/gtest.h>

#include "platform/pretty/unicode.h"

namespace ormik::pretty {
namespace {

// group("[" + group(nest(2, soft + items joined by "," + line)) + soft + "]")
Doc bracketed(Arena& a, std::initializer_list<std::string_view> items) {
  Doc body = empty();
  bool first = true;
  for (std::string_view s : items) {
    body = first ? text(a, s) : concat(a, {body, text_ref(a, ","), line(), text(a, s)});
    first = false;
  }
  Doc inner = group(a, nest(a, 2, concat(a, soft_line(), body)));
  return group(a, concat(a, {text_ref(a, "["), inner, soft_line(), text_ref(a, "]")}));
}

TEST(PrettyLayout, GroupFitsExactlyAtTheWidthAndBreaksOneColumnShort) {
  Arena a;
  Doc d = group(a, concat(a, {text(a, "aaa"), line(), text(a, "bbb")}));
  EXPECT_EQ(render(a, d, 7), "aaa bbb");
  EXPECT_EQ(render(a, d, 6), "aaa\nbbb");
}

TEST(PrettyLayout, TextAfterAGroupUpToTheNextBreakCountsTowardsItsFit) {
  Arena a;
  Doc g = group(a, concat(a, {text(a, "ab"), line(), text(a, "cd")}));
  // "ab cd" is 5 columns, but ")!" follows before the next break.
  Doc d = concat(a, {g, text(a, ")!"), line(), text(a, "zzzzzzzzzz")});
  EXPECT_EQ(render(a, d, 7), "ab cd)!\nzzzzzzzzzz");
  EXPECT_EQ(render(a, d, 6), "ab\ncd)!\nzzzzzzzzzz");
}

TEST(PrettyLayout, TopLevelStartsInBreakingMode) {
  Arena a;
  Doc d = concat(a, {text(a, "a"), line(), text(a, "b"), soft_line(), text(a, "c")});
  EXPECT_EQ(render(a, d, 80), "a\nb\nc");
}

TEST(PrettyLayout, FlatLinesAndSoftLines) {
  Arena a;
  Doc d = group(a, concat(a, {text(a, "a"), line(), text(a, "b"), soft_line(), text(a, "c")}));
  EXPECT_EQ(render(a, d, 80), "a bc");
}

TEST(PrettyLayout, NestIndentsOnlyTheBreaksInsideIt) {
  Arena a;
  Doc inner = nest(a, 2, concat(a, {text(a, "head"), hard_line(), text(a, "x"),
                                    nest(a, 2, concat(a, hard_line(), text(a, "y")))}));
  Doc d = concat(a, {inner, hard_line(), text(a, "tail")});
  EXPECT_EQ(render(a, d, 80), "head\n  x\n    y\ntail");
}

TEST(PrettyLayout, HardLineKeepsEveryEnclosingGroupBroken) {
  Arena a;
  Doc d = group(a, concat(a, {text(a, "a"), line(), group(a, concat(a, {text(a, "b"), hard_line(), text(a, "c")})),
                              line(), text(a, "d")}));
  for (size_t width : {size_t{1000}, size_t{kNeverFlat}, SIZE_MAX}) EXPECT_EQ(render(a, d, width), "a\nb\nc\nd");
}

TEST(PrettyLayout, DelimitedListKeepsItemsOnTheBracketLineOrGoesOnePerLine) {
  Arena a;
  Doc d = bracketed(a, {"aaaa", "bbbb", "cccc"});
  EXPECT_EQ(render(a, d, 20), "[aaaa, bbbb, cccc]");
  // The whole list needs 18 columns; the items alone after "[" need 17.
  EXPECT_EQ(render(a, d, 17), "[aaaa, bbbb, cccc\n]");
  EXPECT_EQ(render(a, d, 16), "[\n  aaaa,\n  bbbb,\n  cccc\n]");
}

TEST(PrettyLayout, WidthZeroBreaksEveryGroupWithALine) {
  Arena a;
  Doc d = group(a, concat(a, {text(a, "a"), line(), text(a, "b")}));
  EXPECT_EQ(render(a, d, 0), "a\nb");
}

TEST(PrettyLayout, GroupAndNestShortcuts) {
  Arena a;
  Doc t = text(a, "x");
  EXPECT_EQ(group(a, t).id, t.id);
  EXPECT_EQ(group(a, empty()).id, empty().id);
  Doc g = group(a, concat(a, t, line()));
  EXPECT_EQ(group(a, g).id, g.id);
  EXPECT_EQ(nest(a, 2, empty()).id, empty().id);
  EXPECT_EQ(concat(a, empty(), t).id, t.id);
}

TEST(PrettyLayout, ArenaResetKeepsBreaksUsable) {
  Arena a;
  render(a, group(a, concat(a, text(a, "old"), line())), 10);
  arena_reset(a);
  Doc d = group(a, concat(a, {text(a, "new"), line(), text(a, "doc")}));
  EXPECT_EQ(render(a, d, 7), "new doc");
  EXPECT_EQ(render(a, d, 6), "new\ndoc");
}

TEST(PrettyWidth, DisplayColumns) {
  struct Case {
    std::string_view text;
    size_t width;
  };
  const Case cases[] = {
      {"abc", 3},
      {"日本語", 6},                 // CJK ideographs: 2 each
      {"ｱ", 1},                      // halfwidth katakana
      {"ＡＢ", 4},                   // fullwidth Latin
      {"한국", 4},                   // hangul syllables
      {"e\u0301", 1},               // combining acute accent
      {"a\u200Bb", 2},              // zero-width space
      {"\U0001F600", 2},            // emoji
      {"\U00020000", 2},            // CJK extension B
      {"\xff", 1},                   // stray byte: one replacement character
  };
  for (const Case& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(PrettyWidth, WideAndCombiningCharactersDecideAFit) {
  Arena a;
  // 3 ideographs are 9 bytes but 6 columns: "日本語 x" is 8 columns.
  Doc wide = group(a, concat(a, {text(a, "日本語"), line(), text(a, "x")}));
  EXPECT_EQ(render(a, wide, 8), "日本語 x");
  EXPECT_EQ(render(a, wide, 7), "日本語\nx");
  // Four letters each with a combining mark: 4 columns.
  Doc marks = group(a, concat(a, {text(a, "a\u0300e\u0301i\u0302o\u0303"), line(), text(a, "y")}));
  EXPECT_EQ(render(a, marks, 6), "a\u0300e\u0301i\u0302o\u0303 y");
  EXPECT_EQ(render(a, marks, 5), "a\u0300e\u0301i\u0302o\u0303\ny");
}

TEST(PrettyUnicode, Classes) {
  EXPECT_TRUE(is_combining(0x0301));
  EXPECT_TRUE(is_combining(0xFE0F));
  EXPECT_FALSE(is_combining('a'));
  EXPECT_FALSE(is_combining(0x4E00));
  EXPECT_TRUE(is_printable(' '));
  EXPECT_TRUE(is_printable(0x00E9));
  EXPECT_TRUE(is_printable(0x4E00));
  for (char32_t c : {char32_t{0x00}, char32_t{0x1B}, char32_t{0x7F}, char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x200B}, char32_t{0x2028}, char32_t{0xE000}, char32_t{0xFFFF},
                     char32_t{0x10FFFF}}) {
    EXPECT_FALSE(is_printable(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

// The classes follow the generated tables (Unicode 15.1), beyond the Basic
// Multilingual Plane and for unassigned code points too.
TEST(PrettyUnicode, ClassesFollowTheCharacterDatabase) {
  struct Case {
    char32_t c;
    bool combining;
    bool printable;
    int width;
  };
  const Case cases[] = {
      {0x1D167, true, true, 0},    // musical symbol combining tremolo-1 (Mn)
      {0xE0100, true, true, 0},    // variation selector-17 (Mn)
      {0x1E8D0, true, true, 0},    // Mende Kikakui combining number (Mn)
      {0x11F00, true, true, 0},    // Kawi sign candrabindu (Mn, Unicode 15.0)
      {0x200C, true, false, 0},    // zero width non-joiner: a grapheme extender, not shown raw
      {0x0903, false, true, 1},    // Devanagari sign visarga: a spacing mark
      {0x0378, false, false, 1},   // unassigned
      {0x2FFFF, false, false, 1},  // noncharacter
      {0xE0001, false, false, 0},  // language tag (Cf)
      {0x0600, false, false, 0},   // Arabic number sign (Cf)
      {0x2028, false, false, 0},   // line separator
      {0x3000, false, false, 2},   // ideographic space: fullwidth, a separator
      {0x1F600, false, true, 2},   // emoji (wide)
      {0x1F3FB, false, true, 2},   // emoji modifier: wide, not an extender
      {0x31350, false, true, 2},   // CJK extension H (Unicode 15.0)
      {0xFF61, false, true, 1},    // halfwidth ideographic full stop
      {0x1160, false, true, 0},    // Hangul jungseong filler: drawn inside the syllable
      {0x00AD, false, false, 1},   // soft hyphen: shown as a hyphen at a break
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<uint32_t>(c.c));
    EXPECT_EQ(is_combining(c.c), c.combining);
    EXPECT_EQ(is_printable(c.c), c.printable);
    EXPECT_EQ(code_point_width(c.c), c.width);
  }
}

TEST(PrettyUnicode, DecodeRejectsMalformedSequencesOneByteAtATime) {
  struct Case {
    std::string_view bytes;
    std::u32string code_points;
  };
  const Case cases[] = {
      {"a\xc3\xa9", U"a\u00e9"},
      {"\xf0\x9f\x98\x80", U"\U0001F600"},
      {"\xc0\xaf", U"\uFFFD\uFFFD"},          // overlong
      {"\xed\xa0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
      {"\xe6\x97", U"\uFFFD\uFFFD"},          // truncated
  };
  for (const Case& c : cases) {
    std::u32string got;
    for (size_t pos = 0; pos < c.bytes.size();) got.push_back(decode_utf8(c.bytes, pos));
    EXPECT_EQ(got, c.code_points);
  }
  std::string out;
  append_utf8(out, 0x1F600);
  append_utf8(out, 0xD800);
  EXPECT_EQ(out, "\xf0\x9f\x98\x80\xef\xbf\xbd");
}

TEST(PrettyUnicode, ValidUtf8) {
  for (std::string_view ok : {"", "abc", "a\xc3\xa9", "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(is_valid_utf8(ok)) << ok;
  }
  for (std::string_view bad : {"\xff", "a\xc0\xaf", "\xed\xa0\x80", "\xe6\x97", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

}  // namespace
}  // namespace ormik::pretty
