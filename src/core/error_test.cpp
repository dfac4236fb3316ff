/*
 * Checks CoreError end to end through the functions declared in core/error.h: the message of each
 * kind, how display prepares an error by dropping wrappers and keeping the innermost term-pointing
 * kind, and the order in which the first source location is found. It also checks that copying,
 * dropping and formatting chains tens of thousands deep neither recurse on a small stack nor lose
 * levels. A fixture writes real source files into a per-process temporary directory so
 * fmt_source_snippet can be checked on line endings, byte order marks, multi-byte text and
 * unreadable files. The last test pins which leading prefixes strip_error_prefix removes.
 */
#include "core/error.h"
#include "core/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "platform/base/format.h"
#include "platform/base/test_thread.h"

namespace ormik::core {
namespace {

namespace fs = std::filesystem;

// Builds a location from line:col_start to line_end:col_end. The arrow prints a one-line span as
// file:line:col_start-col_end and a multi-line one as file:line:col_start-line_end:col_end, so
// span(f, 1, 5, 2, 17) gives f:1:5-2:17.
SourceLoc span(std::string_view file, uint64_t line, uint64_t col_start, uint64_t line_end,
               uint64_t col_end) {
  return SourceLoc{line, col_start, {line, line_end}, {col_start, col_end}, Symbol::intern(file)};
}
SourceLoc on_line(std::string_view file, uint64_t line, uint64_t col_start, uint64_t col_end) {
  return span(file, line, col_start, line, col_end);
}
// A location in a file that does not exist: snippets reduce to the arrow line.
SourceLoc nowhere(uint64_t line) { return on_line("no/such/file.py", line, 1, 2); }

// Boxes an error as the cause or inner error of a wrapping kind. not_equal is the leaf under most
// chains here, and its text is `x` != `y`.
ErrorBox box(CoreError e) { return ErrorBox(std::move(e)); }
CoreError not_equal() { return CoreError::NotEqual{mk::var("x"), mk::var("y")}; }

TEST(CoreErrorMessages, EveryKind) {
  const Expr x = mk::var("x");
  const Expr i32 = mk::int_t(32);
  struct Case {
    CoreError error;
    std::string text;
  };
  // Each wrapper's text is followed by its cause: CannotApply and CannotHaveType put it on a new
  // line, ExpectedGot after "; caused by", and Context after its message and a colon. Located adds
  // nothing of its own. UnableToSolve and UnableToSolveShape read the same, and the unknown of
  // CircularReference prints as ?7.
  const Case cases[] = {
      {CoreError::FreeVariable{"zz"}, "free variable `zz`"},
      {CoreError::LambdaNeedsAnnotation{}, "lambda needs a type annotation"},
      {CoreError::HasNoType{x}, "`x` does not have a type"},
      {CoreError::WrongArgumentCount{2, 3, mk::var("f")}, "`f` expects 2 arguments, but got 3"},
      {CoreError::NotAFunction{x}, "`x` is not a function"},
      {CoreError::CannotApply{box(not_equal()), mk::var("f"), x},
       "cannot apply `f` to `x`:\n`x` != `y`"},
      {CoreError::CannotHaveType{box(not_equal()), i32, x}, "`x` cannot have the type `i32`:\n`x` != `y`"},
      {CoreError::SuffixLongerThanFull{4, 2},
       "suffix shape is longer than full shape: suffix_len=4, full_len=2"},
      {CoreError::PrefixLongerThanFull{5, 1},
       "prefix shape is longer than full shape: prefix_len=5, full_len=1"},
      {not_equal(), "`x` != `y`"},
      {CoreError::ExpectedGot{box(not_equal()), i32, x}, "expected `i32`, got `x`; caused by `x` != `y`"},
      {CoreError::CircularReference{7, x}, "circular reference: unknown `?7` occurs in `x`"},
      {CoreError::UnexpectedExpression{x, "shape", "a list"},
       "unexpected expression in shape: expected a list, got `x`"},
      {CoreError::InputRankTooLow{x, "sum"}, "`sum` input must be a tensor of rank 1 or above, got `x`"},
      {CoreError::CannotInferInputShape{x, "reshape"}, "cannot infer `reshape` input shape from `x`"},
      {CoreError::NonIntegerDimensions{x, "iota"}, "`iota` dimensions must be integers, got `x`"},
      {CoreError::UnableToSolve{x, i32}, "unable to solve: `x` == `i32`"},
      {CoreError::UnableToSolveShape{x, i32}, "unable to solve: `x` == `i32`"},
      {CoreError::LambdaArityMismatch{"2 vs 3"}, "mismatched lambda arity: 2 vs 3"},
      {CoreError::UnsupportedCoreExpression{"prover", "Lam"}, "unsupported core expression for prover: Lam"},
      {CoreError::UnsupportedExpression{"shape", "dict"}, "unsupported shape expression: dict"},
      {CoreError::TypeMismatch{x, i32}, "`x` cannot have the type`i32`"},
      {CoreError::InvalidArguments{"bad"}, "invalid arguments: bad"},
      {CoreError::Located{box(not_equal()), x, i32}, "`x` != `y`"},
      {CoreError::Context{box(not_equal()), "!!mapper"}, "!!mapper: `x` != `y`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // message keeps every wrapper's text, as the Context case shows; display_core_error, checked
    // next, does not.
    EXPECT_EQ(message(c.error), c.text);
  }
}

TEST(CoreErrorMessages, DisplayPreparesFirst) {
  // display_core_error and format, which reaches it through format_value, prepare the error first,
  // so the Context tag that message shows is gone.
  const CoreError tagged = core_error_context(not_equal(), "!!mapper");
  EXPECT_EQ(message(tagged), "!!mapper: `x` != `y`");
  EXPECT_EQ(display_core_error(tagged), "`x` != `y`");
  std::string via_format = format("{}", tagged);
  EXPECT_EQ(via_format, "`x` != `y`");

  // ExpectedGot over Located over NotEqual: both wrappers are dropped for display, leaving only
  // the leaf.
  const CoreError wrapped =
      CoreError::ExpectedGot{box(CoreError::Located{box(not_equal()), std::nullopt, std::nullopt}),
                             mk::int_t(32), mk::var("a")};
  EXPECT_EQ(message(wrapped), "expected `i32`, got `a`; caused by `x` != `y`");
  EXPECT_EQ(display_core_error(wrapped), "`x` != `y`");
}

TEST(CoreErrorMessages, LetChainsArePeeledForShowing) {
  // a = 1; b = 2; z  -- shown and located as `z`.
  const Expr arg = mk::let({"a"}, mk::int_(1), mk::let({"b"}, mk::int_(2), mk::var("z", nowhere(3))),
                           nowhere(1));
  const CoreError apply = CoreError::CannotApply{box(not_equal()), mk::var("f"), arg};
  EXPECT_EQ(message(apply),
            "cannot apply `f` to `z`:\n`x` != `y`\n  --> no/such/file.py:3:1-2");
  const CoreError have = CoreError::CannotHaveType{box(not_equal()), mk::int_t(8), arg};
  EXPECT_EQ(message(have), "`z` cannot have the type `i8`:\n`x` != `y`\n  --> no/such/file.py:3:1-2");
  // The stored term is untouched.
  EXPECT_TRUE(is<Expr::Let>(as<CoreError::CannotApply>(apply)->arg));
  ASSERT_NE(error_first_loc(apply), nullptr);
  EXPECT_EQ(error_first_loc(apply)->line, 3u);
}

TEST(CoreErrorMessages, NestedSnippetsFollowTheirOwnMessages) {
  // Outer snippet comes after the inner error's whole message and snippet.
  const CoreError inner =
      CoreError::CannotHaveType{box(not_equal()), mk::int_t(32), mk::var("b", nowhere(2))};
  // Each snippet follows the whole message of its own level, so the inner error's line-2 arrow
  // comes before the outer application's line-1 arrow.
  const CoreError outer = CoreError::CannotApply{box(inner), mk::var("f"), mk::var("a", nowhere(1))};
  EXPECT_EQ(message(outer),
            "cannot apply `f` to `a`:\n"
            "`b` cannot have the type `i32`:\n"
            "`x` != `y`\n  --> no/such/file.py:2:1-2\n  --> no/such/file.py:1:1-2");
}

TEST(CoreErrorMessages, DeepChainsCopyAndDropOnASmallStack) {
  // 256 << 10 is a 256 KiB stack, far too small for 30000 recursive frames, so any copy or drop
  // that recursed along the chain would overflow here.
  run_with_stack(256 << 10, [] {
    CoreError e = not_equal();
    // Even steps wrap in CannotApply and odd steps in Context, so both cause-holding layouts
    // alternate through the 30000 levels.
    for (int i = 0; i < 30000; ++i) {
      e = i % 2 ? core_error_context(std::move(e), "c")
                : CoreError(CoreError::CannotApply{ErrorBox(std::move(e)), mk::var("f"), mk::var("a")});
    }
    // Copy construction, and then copy assignment over an existing error, must each rebuild every
    // level.
    CoreError copy = e;
    CoreError assigned = not_equal();
    assigned = copy;
    size_t depth = 0;
    const CoreError* cur = &assigned;
    // core_error_cause yields null at a kind with no cause, so the walk stops at the NotEqual leaf
    // after counting one step per wrapping level.
    while (const CoreError* next = core_error_cause(*cur)) {
      cur = next;
      ++depth;
    }
    EXPECT_EQ(depth, 30000u);
    EXPECT_TRUE(as<CoreError::NotEqual>(*cur));
    // Assigns a level of e's own chain to e. operator= copies the source into a temporary before
    // replacing v, so the old chain is dropped only after the source has been read.
    e = *core_error_cause(e);  // from inside the chain itself
  });
}

TEST(CoreErrorMessages, DeepChainsDoNotExhaustTheStack) {
  CoreError e = not_equal();
  // Runs on the default stack with 20000 Context levels and checks formatting, display and
  // location search rather than copying.
  for (int i = 0; i < 20000; ++i) e = core_error_context(std::move(e), "c");
  std::string text = message(e);
  // Each Context level adds its message "c" plus ": ", three characters, so the text is 20000 * 3
  // = 60000 characters before the leaf's own text.
  EXPECT_EQ(text.size(), 20000u * 3 + std::string("`x` != `y`").size());
  EXPECT_EQ(display_core_error(e), "`x` != `y`");
  // No term in the chain has a location, so the search through all 20000 levels ends with null.
  EXPECT_EQ(error_first_loc(e), nullptr);
}

// ---------------------------------------------------------------------------

TEST(CoreErrorReport, WrappersAreDroppedAndInnermostPointingErrorWins) {
  // CannotApply over wrappers over CannotHaveType: only the latter remains.
  const CoreError chain = CoreError::Context{
      box(CoreError::CannotApply{
          box(CoreError::Located{
              box(CoreError::CannotHaveType{
                  box(CoreError::ExpectedGot{box(not_equal()), mk::int_t(8), mk::int_t(16)}),
                  mk::int_t(32), mk::var("t")}),
              std::nullopt, mk::var("q")}),
          mk::var("f"), mk::var("a")}),
      "!!jax rewriter"};
  // Working from the outside in, Context and Located are dropped, and the outer CannotApply gives
  // way to the CannotHaveType it encloses. That error's ExpectedGot cause is dropped too, leaving
  // NotEqual directly under it.
  const CoreError prepared = prepare_error_for_report(chain);
  const auto* have = as<CoreError::CannotHaveType>(prepared);
  ASSERT_NE(have, nullptr);
  EXPECT_TRUE(expr_eq(have->term, mk::var("t")));
  ASSERT_TRUE(have->cause);
  EXPECT_NE(as<CoreError::NotEqual>(*have->cause), nullptr);
  // display_core_error shows the same prepared error. Preparation works on a copy, so the Context
  // around chain is still there.
  EXPECT_EQ(display_core_error(chain), "`t` cannot have the type `i32`:\n`x` != `y`");
  // The argument is left as it was.
  EXPECT_NE(as<CoreError::Context>(chain), nullptr);
}

TEST(CoreErrorReport, PointingErrorKeepsItsKindWithAPreparedCause) {
  const CoreError e = CoreError::CannotApply{
      box(CoreError::Context{box(not_equal()), "!!mapper"}), mk::var("f"), mk::var("a")};
  // With no pointing error below it, the CannotApply stays and keeps func and arg, while the
  // Context in its cause is dropped.
  const CoreError prepared = prepare_error_for_report(e);
  const auto* apply = as<CoreError::CannotApply>(prepared);
  ASSERT_NE(apply, nullptr);
  EXPECT_TRUE(expr_eq(apply->func, mk::var("f")));
  EXPECT_TRUE(expr_eq(apply->arg, mk::var("a")));
  ASSERT_TRUE(apply->cause);
  EXPECT_NE(as<CoreError::NotEqual>(*apply->cause), nullptr);
}

// The elaborator prepares the error it is handed at every level on the way
// out, moving its parts; that must report exactly what preparing a copy does.
TEST(CoreErrorReport, PreparingAGivenAwayErrorReportsTheSame) {
  const CoreError cases[] = {
      not_equal(),
      CoreError::Located{box(CoreError::Context{box(not_equal()), "!!mapper"}), mk::var("e", nowhere(3)), std::nullopt},
      CoreError::CannotApply{box(CoreError::Context{box(not_equal()), "!!mapper"}), mk::var("f"), mk::var("a")},
      CoreError::CannotApply{
          box(CoreError::Located{
              box(CoreError::CannotHaveType{box(CoreError::ExpectedGot{box(not_equal()), mk::int_t(8), mk::int_t(16)}),
                                            mk::int_t(32), mk::let({"n"}, mk::int_(1), mk::var("t", nowhere(2)))}),
              std::nullopt, mk::var("q")}),
          mk::var("f"), mk::var("a")},
      CoreError::CannotHaveType{box(CoreError::CannotApply{box(CoreError::FreeVariable{"z"}), mk::var("g"), mk::var("b")}),
                                mk::int_t(64), mk::var("u")},
  };
  for (const CoreError& e : cases) {
    const CoreError copied = prepare_error_for_report(e);
    // CoreError(e) makes a temporary so the rvalue overload runs and may move parts. Kind, message
    // and first line must match the copying overload, including for the let in the fourth case.
    const CoreError moved = prepare_error_for_report(CoreError(e));
    EXPECT_EQ(moved.v.index(), copied.v.index());
    EXPECT_EQ(message(moved), message(copied));
    EXPECT_EQ(error_first_loc(moved) ? error_first_loc(moved)->line : 0,
              error_first_loc(copied) ? error_first_loc(copied)->line : 0);
  }
}

TEST(CoreErrorReport, FirstLocationOrder) {
  const char* f = "f.py";
  auto v = [&](const char* name, uint64_t line) { return mk::var(name, on_line(f, line, 1, 2)); };
  const Expr bare = mk::var("n");
  struct Case {
    const char* what;
    CoreError error;
    uint64_t line;  // 0: no location
  };
  const Case cases[] = {
      {"no terms", CoreError::FreeVariable{"x"}, 0},
      {"left before right", CoreError::NotEqual{v("a", 1), v("b", 2)}, 1},
      {"right when left has none", CoreError::UnableToSolveShape{bare, v("b", 2)}, 2},
      {"term then ty", CoreError::TypeMismatch{bare, v("t", 3)}, 3},
      {"callee", CoreError::WrongArgumentCount{1, 2, v("f", 4)}, 4},
      {"got", CoreError::UnexpectedExpression{v("g", 5), "c", "e"}, 5},
      {"peeled arg before cause",
       CoreError::CannotApply{box(CoreError::HasNoType{v("h", 7)}), bare,
                              mk::let({"a"}, bare, v("z", 6), on_line(f, 9, 1, 2))},
       6},
      {"cause when arg has none",
       CoreError::CannotHaveType{box(CoreError::HasNoType{v("h", 7)}), v("ty", 8), bare}, 7},
      {"got, expected, then cause",
       CoreError::ExpectedGot{box(CoreError::HasNoType{v("h", 7)}), v("e", 2), bare}, 2},
      {"inner before own term",
       CoreError::Located{box(CoreError::NotAFunction{v("n", 5)}), v("e", 1), v("t", 2)}, 5},
      {"term before expr", CoreError::Located{box(CoreError::FreeVariable{"x"}), v("e", 1), v("t", 2)},
       2},
      {"expr when no term",
       CoreError::Located{box(CoreError::FreeVariable{"x"}), v("e", 1), std::nullopt}, 1},
      {"innermost located falls back first",
       CoreError::Located{box(CoreError::Context{
                              box(CoreError::Located{box(CoreError::FreeVariable{"x"}), std::nullopt,
                                                     v("t", 3)}),
                              "tag"}),
                          std::nullopt, v("t", 4)},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const SourceLoc* loc = error_first_loc(c.error);
    if (c.line == 0) {
      EXPECT_EQ(loc, nullptr);
    } else {
      ASSERT_NE(loc, nullptr);
      EXPECT_EQ(loc->line, c.line);
    }
  }
}

TEST(CoreErrorReport, AttachWrapsOnlyWhenSomethingIsLocated) {
  // Nothing located anywhere: the prepared error alone.
  const Expr e = mk::var("e");
  const Expr t = mk::var("t");
  // Neither term nor the FreeVariable has a location, so no Located is added. Preparation drops
  // the Context, leaving FreeVariable bare.
  CoreError plain = attach_error_exprs(core_error_context(CoreError::FreeVariable{"x"}, "tag"), &e, &t);
  EXPECT_NE(as<CoreError::FreeVariable>(plain), nullptr);

  // A located term: wrapped, with the prepared error inside and the terms kept.
  const Expr located_term = mk::var("t", nowhere(4));
  // Only term is located here; expr stays empty in the wrapper because a null expr pointer is
  // passed.
  CoreError wrapped =
      attach_error_exprs(core_error_context(CoreError::FreeVariable{"x"}, "tag"), nullptr, &located_term);
  const auto* located = as<CoreError::Located>(wrapped);
  ASSERT_NE(located, nullptr);
  ASSERT_TRUE(located->inner);
  EXPECT_NE(as<CoreError::FreeVariable>(*located->inner), nullptr);
  EXPECT_FALSE(located->expr.has_value());
  ASSERT_TRUE(located->term.has_value());
  EXPECT_EQ(error_first_loc(wrapped)->line, 4u);

  // The error's own location suffices.
  CoreError own = attach_error_exprs(CoreError::HasNoType{mk::var("h", nowhere(2))}, nullptr, nullptr);
  ASSERT_NE(as<CoreError::Located>(own), nullptr);
  EXPECT_EQ(message(own), "`h` does not have a type");
}

TEST(CoreErrorReport, TodoPlaceholdersKeepLocations) {
  std::vector<std::pair<std::string, Expr>> fields;
  fields.emplace_back("a", mk::var("m", nowhere(5)));
  fields.emplace_back("b", mk::unknown(3));
  auto out = fields_to_todo_placeholders(std::move(fields));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, "a");
  ASSERT_TRUE(is<Expr::Todo>(out[0].second));
  ASSERT_NE(expr_loc(out[0].second), nullptr);
  EXPECT_EQ(expr_loc(out[0].second)->line, 5u);
  EXPECT_EQ(out[1].first, "b");
  ASSERT_TRUE(is<Expr::Todo>(out[1].second));
  EXPECT_EQ(expr_loc(out[1].second), nullptr);
}

// ---------------------------------------------------------------------------

class CoreErrorSnippet : public ::testing::Test {
 protected:
  // Files are written once for the suite into a directory named after the process id. The
  // error_code overloads keep a failing temp-directory or create call from throwing here.
  static void SetUpTestSuite() {
    std::error_code ec;
    dir_ = new fs::path(fs::temp_directory_path(ec) /
                        ("ormik-error-test-" + std::to_string(::getpid())));
    fs::create_directories(*dir_, ec);
    write("src.py", "def f(x):\n    return x + y\nh\xc3\xa9llo = w\xc3\xb6rld\nlast");
    write("crlf.py", "a = 1\r\nbb = 22\r\n");
    write("bom.py", "\xEF\xBB\xBF" "a = b\nc\n");
    write("cr.py", "# one\r# two\r\nx = y\rlast\r");
    write("bad.py", "ok\n\xff\xfe\n");
    std::string ten;
    for (int i = 1; i <= 10; ++i) ten += "line" + std::to_string(i) + "\n";
    write("ten.py", ten);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(*dir_, ec);
    delete dir_;
  }
  static void write(const std::string& name, const std::string& text) {
    // Binary mode writes the CR bytes as given, so the line-ending cases read exactly these bytes.
    std::ofstream(*dir_ / name, std::ios::binary) << text;
  }
  static std::string path(const std::string& name) { return (*dir_ / name).string(); }

  // Puts the location on a variable because fmt_source_snippet takes a term, not a location.
  static std::string snippet(const SourceLoc& loc) {
    std::string out;
    fmt_source_snippet(out, mk::var("v", loc));
    return out;
  }

  static fs::path* dir_;
};
fs::path* CoreErrorSnippet::dir_ = nullptr;

TEST_F(CoreErrorSnippet, CaretsUnderTheSpan) {
  const std::string src = path("src.py");
  struct Case {
    const char* what;
    SourceLoc loc;
    std::string arrow;  // location text after "\n  --> "
    std::string body;   // the two source lines after it
  };
  // The marker line's bar sits under the source line's bar. Carets run from the start column to
  // the end column but stop at the line's end, and a start equal to the end still draws one. A
  // start past the end puts one caret just after the last character: "def f(x):" is 9 characters,
  // so columns 20-25 give one caret at column 10. A multi-line span shows only its first line,
  // marked to its end.
  const Case cases[] = {
      {"one-line span", on_line(src, 2, 16, 17), src + ":2:16-17",
       "\n  2 |     return x + y\n    |                ^"},
      {"start equals end", on_line(src, 2, 5, 5), src + ":2:5-5",
       "\n  2 |     return x + y\n    |     ^"},
      {"span past the line's end", on_line(src, 1, 5, 40), src + ":1:5-40",
       "\n  1 | def f(x):\n    |     ^^^^^"},
      {"start past the line's end", on_line(src, 1, 20, 25), src + ":1:20-25",
       "\n  1 | def f(x):\n    |          ^"},
      {"several lines", span(src, 1, 5, 2, 17), src + ":1:5-2:17",
       "\n  1 | def f(x):\n    |     ^^^^^"},
      // Byte columns 10-16 are `wörld`; the marker counts characters.
      {"multi-byte line", on_line(src, 3, 10, 16), src + ":3:10-16",
       "\n  3 | h\xc3\xa9llo = w\xc3\xb6rld\n    |         ^^^^^"},
      // Column 12 is the second byte of the 'ö': the whole character is marked.
      {"column inside a character", on_line(src, 3, 12, 12), src + ":3:12-12",
       "\n  3 | h\xc3\xa9llo = w\xc3\xb6rld\n    |          ^"},
      {"last line without newline", on_line(src, 4, 1, 5), src + ":4:1-5",
       "\n  4 | last\n    | ^^^^"},
      {"column 0", on_line(src, 4, 0, 0), src + ":4:0-0", "\n  4 | last\n    | ^"},
      // A span from column 0 keeps its length: three columns, three carets.
      {"start column 0", on_line(src, 4, 0, 3), src + ":4:0-3", "\n  4 | last\n    | ^^^"},
      {"bars line up", on_line(path("ten.py"), 10, 1, 5), path("ten.py") + ":10:1-5",
       "\n  10 | line10\n     | ^^^^"},
  };
  // Column 0 marks the first character, and a 0-3 span still gets three carets, as if counted from
  // 1 to 3. In the ten.py case the line number has two digits, so both bars move one space right.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(snippet(c.loc), "\n  --> " + c.arrow + c.body);
  }
}

TEST_F(CoreErrorSnippet, CrlfEndingsAreNotPartOfTheLine) {
  const std::string crlf = path("crlf.py");
  EXPECT_EQ(snippet(on_line(crlf, 2, 6, 8)), "\n  --> " + crlf + ":2:6-8\n  2 | bb = 22\n    |      ^^");
  EXPECT_EQ(snippet(span(crlf, 1, 1, 2, 3)), "\n  --> " + crlf + ":1:1-2:3\n  1 | a = 1\n    | ^^^^^");
  // A final "\r\n" starts no third line.
  EXPECT_EQ(snippet(on_line(crlf, 3, 1, 2)), "\n  --> " + crlf + ":3:1-2");
}

TEST_F(CoreErrorSnippet, ALoneCarriageReturnEndsALine) {
  // Python numbers the lines so, a stray "\r" in a comment included.
  const std::string cr = path("cr.py");
  EXPECT_EQ(snippet(on_line(cr, 3, 5, 6)), "\n  --> " + cr + ":3:5-6\n  3 | x = y\n    |     ^");
  EXPECT_EQ(snippet(on_line(cr, 4, 1, 5)), "\n  --> " + cr + ":4:1-5\n  4 | last\n    | ^^^^");
  EXPECT_EQ(snippet(on_line(cr, 5, 1, 2)), "\n  --> " + cr + ":5:1-2");
}

TEST_F(CoreErrorSnippet, ByteOrderMarkIsNotPartOfTheFirstLine) {
  const std::string bom = path("bom.py");
  // The byte order mark is skipped before columns are counted, so column 5 is still `b`.
  EXPECT_EQ(snippet(on_line(bom, 1, 5, 6)), "\n  --> " + bom + ":1:5-6\n  1 | a = b\n    |     ^");
}

TEST_F(CoreErrorSnippet, UnreadableSourceGivesOnlyTheArrowLine) {
  const std::string src = path("src.py");
  struct Case {
    const char* what;
    SourceLoc loc;
    std::string text;
  };
  const Case cases[] = {
      {"missing file", on_line(path("missing.py"), 1, 1, 2), "\n  --> " + path("missing.py") + ":1:1-2"},
      {"not UTF-8", on_line(path("bad.py"), 1, 1, 2), "\n  --> " + path("bad.py") + ":1:1-2"},
      {"a directory", on_line(dir_->string(), 1, 1, 2), "\n  --> " + dir_->string() + ":1:1-2"},
      {"empty name", on_line("", 1, 1, 2), "\n  --> :1:1-2"},
      {"line 0", on_line(src, 0, 1, 2), "\n  --> " + src + ":0:1-2"},
      {"line past the end", on_line(src, 5, 1, 2), "\n  --> " + src + ":5:1-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(snippet(c.loc), c.text);
  }
  std::string out;
  // A term with no location produces no text at all, not even the arrow.
  fmt_source_snippet(out, mk::var("unlocated"));
  EXPECT_EQ(out, "");
}

TEST_F(CoreErrorSnippet, RelativeNamesAreReadFromTheCurrentDirectory) {
  std::error_code ec;
  // The name is relative to the current directory, so the snippet is found only if the file is
  // opened relative to it. An empty result would mean no relative path could be formed, which the
  // ASSERT rules out.
  const std::string rel = fs::relative(path("src.py"), fs::current_path(ec), ec).string();
  ASSERT_FALSE(rel.empty());
  EXPECT_EQ(snippet(on_line(rel, 4, 1, 5)), "\n  --> " + rel + ":4:1-5\n  4 | last\n    | ^^^^");
}

// ---------------------------------------------------------------------------

TEST(CoreErrorPrefix, OneLeadingExceptionClassIsStripped) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Only a case-sensitive class name at the very start, followed by a colon and a space, is
  // removed, and only once. "TypeError:x" and "TypeError:" lack the space and stay, "RuntimeError:
  // " leaves an empty string, and a second prefix survives.
  const Case cases[] = {
      {"TypeError: bad value", "bad value"},
      {"ValueError: bad value", "bad value"},
      {"NameError: n", "n"},
      {"NotImplementedError: later", "later"},
      {"TypeError: NameError: x", "NameError: x"},
      {"typeerror: x", "typeerror: x"},
      {"TypeError:x", "TypeError:x"},
      {"RuntimeError: ", ""},
      {"TypeError:", "TypeError:"},
      {"short", "short"},
      {"", ""},
      {"a TypeError: x", "a TypeError: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(strip_error_prefix(c.in), c.out);
  }
}

}  // namespace
}  // namespace ormik::core
