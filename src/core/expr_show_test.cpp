/*
 * Tests the term printer through `render_expr`, `fmt_expr` and `append_quoted`. Most tests build
 * terms with the `mk` constructors and list each term beside the exact text it must render to, at
 * 80 columns unless a width is given. The helpers `v`, `i32`, `f32` and `add` shorten the
 * commonest terms. The tests cover atoms, float and string literals, collections, binders,
 * operator parentheses, special forms of calls, narrow and wide layouts, wide characters, and
 * terms deep enough to need the loop over let chains.
 */
#include "core/expr_show.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/base/format.h"

namespace ormik::core {
namespace {

// Helpers for the commonest terms.
Expr v(const char* name) { return mk::var(name); }
Expr i32() { return mk::int_t(32); }
Expr f32() { return mk::float_t(32); }
// Moves its operands: an initializer list would copy them, deeply.
Expr add(Expr a, Expr b) {
  ExprList args;
  args.push_back(std::move(a));
  args.push_back(std::move(b));
  return mk::call("__add__", std::move(args));
}

// The expected text is a view of a string literal, so the cases can be brace-initialised inline.
struct Case {
  Expr e;
  std::string_view text;
};

// `EXPECT_EQ` does not stop at a failure, so every failing case in a table is reported.
void expect_all(const std::vector<Case>& cases, size_t width = 80) {
  for (const Case& c : cases) EXPECT_EQ(render_expr(c.e, width), c.text);
}

// A qualified variable shows only its name. The minimum `int64_t` checks that the conversion
// buffer is large enough.
TEST(ExprShow, Atoms) {
  expect_all({
      {mk::unknown(12), "?12"},
      {mk::int_t(64), "i64"},
      {mk::float_t(16, true), "bf16"},
      {mk::float_t(16), "f16"},
      {mk::u(), "U"},
      {mk::bool_t(), "Bool"},
      {mk::string_t(), "String"},
      {mk::todo(), "Todo"},
      {mk::qvar("x", "np"), "x"},
      {mk::int_(-5), "-5"},
      {mk::int_(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
  });
}

// The boundary pairs are 1e16 against 9999999999999998.0 at the top, and 0.0001 against 1e-5 at
// the bottom. 5e-324 is the smallest positive subnormal double.
TEST(ExprShow, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  expect_all({
      {mk::float_(3.0), "3.0"},
      {mk::float_(2.5), "2.5"},
      {mk::float_(100.0), "100.0"},
      {mk::float_(0.1), "0.1"},
      {mk::float_(1e16), "1e16"},
      {mk::float_(1.5e16), "1.5e16"},
      {mk::float_(9999999999999998.0), "9999999999999998.0"},
      {mk::float_(0.00001), "1e-5"},
      {mk::float_(-1.5e-7), "-1.5e-7"},
      {mk::float_(0.0001), "0.0001"},
      {mk::float_(123456.75), "123456.75"},
      {mk::float_(1e100), "1e100"},
      {mk::float_(5e-324), "5e-324"},
      {mk::float_(std::nan("")), "NaN"},
      {mk::float_(inf), "inf"},
      {mk::float_(-inf), "-inf"},
      {mk::float_(0.0), "0.0"},
      {mk::float_(-0.0), "-0.0"},
  });
}

// A single quote needs no escape. The invalid byte "\xff" is expected to come out as U+FFFD.
TEST(ExprShow, Strings) {
  expect_all({
      {mk::string("a\"b"), R"("a\"b")"},
      {mk::string("a\\b"), R"("a\\b")"},
      {mk::string(std::string("\n\r\t\0", 4)), R"("\n\r\t\0")"},
      {mk::string("it's"), R"("it's")"},
      {mk::string("\x01\x7f"), R"("\u{1}\u{7f}")"},
      {mk::string("e\u0301"), R"("e\u{301}")"},
      {mk::string("a\u200bb"), R"("a\u{200b}b")"},
      {mk::string("日本 é"), "\"日本 é\""},
      {mk::string("\xff"), "\"\uFFFD\""},
  });
}

// In-memory tensors print only their type, so a null handle is enough here.
TEST(ExprShow, Collections) {
  expect_all({
      {mk::tuple({v("a")}), "(a,)"},
      {mk::tuple({}), "()"},
      {mk::tuple({v("a"), v("b")}), "(a, b)"},
      {mk::tuple_t({}), "Tuple()"},
      {mk::tuple_t({i32(), f32()}), "Tuple(i32, f32)"},
      {mk::tensor({}), "Tensor([])"},
      {mk::tensor({mk::int_(1), mk::int_(2)}), "Tensor([1, 2])"},
      {mk::list({}), "[]"},
      {mk::shape({2, 3}), "[2, 3]"},
      {mk::list_t(i32()), "List(i32)"},
      {mk::record({}), "{}"},
      {mk::record_t({}), "{}"},
      {mk::record_t({{"a", i32()}, {"b", f32()}}), "{a: i32, b: f32}"},
      {mk::record({{"a", mk::int_(1)}, {"b", mk::int_(2)}}), "{a = 1, b = 2}"},
      {mk::tensor_t(f32(), mk::shape({2, 3})), "Tensor[f32][[2, 3]]"},
      {mk::if_(v("c"), v("a"), v("b")), "(a if c else b)"},
      {mk::in_memory_tensor(make_tensor_handle(nullptr), mk::tensor_t(f32(), mk::shape({2}))),
       "InMemoryTensor[Tensor[f32][[2]]]"},
  });
}

// Default starts and stops print as empty bounds.
TEST(ExprShow, Indexing) {
  using namespace mk;
  expect_all({
      {index(v("x"), {all(), at(int_(1)), slice(bound(int_(1)), default_stop()), take(v("i"))}),
       "x[:, 1, 1:, take(i)]"},
      {index(v("x"), {slice(default_start(), bound(int_(3))), slice(bound(int_(1)), bound(int_(3)))}),
       "x[:3, 1:3]"},
      {index(v("x"), {}), "x[]"},
  });
}

// Let bodies of lambdas move to indented lines, and a let used as a value is fenced in
// parentheses.
TEST(ExprShow, BindersAndFunctionTypes) {
  using namespace mk;
  Expr vec_n = tensor_t(f32(), list({v("n")}));
  expect_all({
      {lam({"x"}, v("x")), "\\(x,) => x"},
      {lam({}, int_(1)), "\\() => 1"},
      {lam({"x", "y"}, add(v("x"), v("y"))), "\\(x, y) => x + y"},
      {pi({}, {explicit_("x", i32())}, i32()), "(x: i32) -> i32"},
      {pi({}, {}, i32()), "[] => i32"},
      {pi({implicit("n", int_t(64))}, {explicit_("x", vec_n, 1)}, vec_n),
       "[n: i64] (x: Tensor[f32][[n]]) -> Tensor[f32][[n]]"},
      {pi({implicit("n", int_t(64))}, {}, i32()), "[n: i64] -> i32"},
      {let({"x"}, int_(1), v("x")), "x = 1\nx"},
      {let({"a", "b"}, v("t"), v("a")), "(a, b) = t\na"},
      {let({}, v("t"), int_(0)), "() = t\n0"},
      {let({"x"}, let({"y"}, int_(1), v("y")), v("x")), "x = (\n  y = 1\n  y\n)\nx"},
      {lam({"x"}, let({"y"}, call("f", {v("x")}), v("y"))), "\\(x,) =>\n  y = f(x)\n  y"},
      {lam({"x"}, let({"a"}, v("x"), let({"b"}, v("a"), v("b")))), "\\(x,) =>\n  a = x\n  b = a\n  b"},
  });
}

// There are no precedence levels, so any infix operand is parenthesised even where precedence
// would not need it. The names `__matmul__` and `__neg__` are expected to stay in call form.
TEST(ExprShow, InfixOperatorsAndTheirParentheses) {
  using namespace mk;
  expect_all({
      {add(v("a"), v("b")), "a + b"},
      {add(add(v("a"), v("b")), v("c")), "(a + b) + c"},
      {call("__mul__", {v("a"), add(v("b"), v("c"))}), "a * (b + c)"},
      {call("__add__", {v("a"), v("b"), v("c")}), "__add__(a, b, c)"},
      {add(call("__add__", {v("a")}), v("b")), "(__add__(a)) + b"},
      {add(if_(v("c"), v("a"), v("b")), v("x")), "((a if c else b)) + x"},
      {add(lam({"x"}, v("x")), v("y")), "(\\(x,) => x) + y"},
      {add(pi({}, {}, i32()), v("y")), "([] => i32) + y"},
      {add(call("f", {v("a")}), call("sum", {v("x"), tuple({int_(0)})})), "f(a) + x.sum(0)"},
      {call("__eq__", {v("a"), v("b")}), "a == b"},
      {call("__ne__", {v("a"), v("b")}), "a != b"},
      {call("__le__", {v("a"), v("b")}), "a <= b"},
      {call("__ge__", {v("a"), v("b")}), "a >= b"},
      {call("__lt__", {v("a"), v("b")}), "a < b"},
      {call("__gt__", {v("a"), v("b")}), "a > b"},
      {call("__truediv__", {v("a"), v("b")}), "a / b"},
      {call("__sub__", {v("a"), v("b")}), "a - b"},
      {call("__mod__", {v("a"), v("b")}), "a % b"},
      {call("__pow__", {v("a"), v("b")}), "a ** b"},
      {call("__matmul__", {v("a"), v("b")}), "__matmul__(a, b)"},
      {call("__neg__", {v("a")}), "__neg__(a)"},
      {app(qvar("__add__", "operator"), {v("a"), v("b")}), "a + b"},
  });
}

// Each special form is shown next to an input that is expected to fall back to the plain call.
TEST(ExprShow, SpecialFormsOfApplications) {
  using namespace mk;
  expect_all({
      {call("sum", {v("x"), tuple({int_(0), int_(1)})}), "x.sum(0, 1)"},
      {call("max", {v("x"), tuple({})}), "x.max()"},
      {call("sum", {v("x"), int_(0)}), "sum(x, 0)"},
      {call("reshape", {v("x"), shape({2, 3})}), "x.reshape([2, 3])"},
      {call("exp", {v("x")}), "exp(x)"},
      {call("permute", {v("x"), int_(1), int_(0)}), "x.permute(1, 0)"},
      {call("__abs__", {v("x")}), "__abs__(x)"},
      {call("__abs__", {v("x"), v("y")}), "x.abs(y)"},
      {call("reduce", {v("f"), v("init"), v("xs")}), "reduce(xs, f, init)"},
      {call("reduce", {v("f"), v("xs")}), "reduce(f, xs)"},
      {call("__getattr__", {v("x"), string("shape")}), "x.shape"},
      {call("__getattr__", {v("x"), int_(3)}), "__getattr__(x, 3)"},
      {call("__getslice__", {v("x"), tuple({int_(1), todo()})}), "x[1:]"},
      {call("__getslice__", {v("x"), tuple({todo(), int_(3)})}), "x[:3]"},
      {call("__getslice__", {v("x"), tuple({int_(1)})}), "__getslice__(x, (1,))"},
      {call("__slice__", {int_(1), int_(3)}), "1:3"},
      {call("__slice__", {todo(), int_(3)}), ":3"},
      {call("f", {}), "f()"},
      {call("f", {v("a"), v("b")}), "f(a, b)"},
  });
}

// What is indexed, called or given a method or attribute after it is
// parenthesised when it would otherwise lose the suffix to an operator:
// (x + y)[0] is not x + y[0]. So is a negative base of `**`.
TEST(ExprShow, SuffixesKeepTheirReceiver) {
  using namespace mk;
  // A let receiver keeps its hard line inside the parentheses: "(a = 1\na).abs(y)".
  expect_all({
      {app(lam({"x"}, v("x")), {int_(1)}), "(\\(x,) => x)(1)"},
      {call("sum", {add(v("a"), v("b")), tuple({int_(0)})}), "(a + b).sum(0)"},
      {index(add(v("x"), v("y")), {at(int_(0))}), "(x + y)[0]"},
      {index(call("__mul__", {v("x"), v("y")}), {slice(bound(int_(0)), bound(int_(2)))}), "(x * y)[0:2]"},
      {call("reshape", {call("__mul__", {v("x"), v("y")}), shape({12})}), "(x * y).reshape([12])"},
      {call("__getattr__", {add(v("x"), v("y")), string("shape")}), "(x + y).shape"},
      {call("__getslice__", {add(v("x"), v("y")), tuple({int_(1), todo()})}), "(x + y)[1:]"},
      {call("__abs__", {let({"a"}, int_(1), v("a")), v("y")}), "(a = 1\na).abs(y)"},
      {index(int_(-2), {all()}), "(-2)[:]"},
      {call("__pow__", {float_(-3.0), v("x")}), "(-3.0) ** x"},
      {call("__pow__", {int_(-1), int_(-2)}), "(-1) ** -2"},
      {call("__pow__", {float_(-0.0), v("x")}), "(-0.0) ** x"},
      {call("__mul__", {int_(-1), v("x")}), "-1 * x"},
      // Left bare: what already reads as one term.
      {index(call("f", {v("x")}), {at(int_(0))}), "f(x)[0]"},
      {index(index(v("x"), {at(int_(0))}), {at(int_(1))}), "x[0][1]"},
      {index(if_(v("c"), v("a"), v("b")), {at(int_(0))}), "(a if c else b)[0]"},
      {call("sum", {call("__neg__", {v("x")}), tuple({})}), "__neg__(x).sum()"},
      {call("__pow__", {v("x"), int_(-2)}), "x ** -2"},
  });
}

TEST(ExprShow, NarrowLayouts) {
  using namespace mk;
  Expr list3 = list({v("aaaa"), v("bbbb"), v("cccc")});
  // The flat text is exactly 18 columns. At 17 only the outer group breaks, and at 16 the inner
  // items group breaks as well.
  EXPECT_EQ(render_expr(list3, 18), "[aaaa, bbbb, cccc]");
  EXPECT_EQ(render_expr(list3, 17), "[aaaa, bbbb, cccc\n]");
  EXPECT_EQ(render_expr(list3, 16), "[\n  aaaa,\n  bbbb,\n  cccc\n]");

  Expr vec_n = tensor_t(f32(), list({v("n")}));
  Expr telescope = pi({implicit("n", int_t(64))}, {explicit_("x", vec_n), explicit_("y", vec_n)}, vec_n);
  // The flat form is longer than 45 columns, so the outer group breaks. The parameter list is 42
  // columns and stays on one line.
  EXPECT_EQ(render_expr(telescope, 45),
            "[n: i64]\n(x: Tensor[f32][[n]], y: Tensor[f32][[n]])\n-> Tensor[f32][[n]]");

  // Zero counts as one column: every group holding a line breaks.
  Expr call1 = call("f", {v("x")});
  EXPECT_EQ(render_expr(call1, 0), "f(\n  x\n)");
  EXPECT_EQ(render_expr(call1, 0), render_expr(call1, 1));
  // The infix form holds no line, so nothing can break, even at width 0.
  EXPECT_EQ(render_expr(add(v("a"), v("b")), 0), "a + b");

  // Widths beyond the cap count as the cap.
  Expr wide = list({var(std::string(9000, 'a')), var(std::string(1500, 'b'))});
  // The flat list is 10504 columns, more than the 10000-column cap, so it breaks at both widths.
  EXPECT_NE(render_expr(wide, 20000).find('\n'), std::string::npos);
  EXPECT_EQ(render_expr(wide, 20000), render_expr(wide, 10000));
}

TEST(ExprShow, WideCharactersDecideAFit) {
  // ["日本語", "x"] takes 15 columns but 21 bytes.
  Expr e = mk::list({mk::string("日本語"), mk::string("x")});
  // Each of the three characters takes two columns, so 15 fits exactly. At 14 only the closing
  // bracket moves.
  EXPECT_EQ(render_expr(e, 15), "[\"日本語\", \"x\"]");
  EXPECT_EQ(render_expr(e, 14), "[\"日本語\", \"x\"\n]");
}

TEST(ExprShow, LetChainUnderNestedLambdas) {
  using namespace mk;
  Expr body = let({"y"}, call("g", {v("x")}), lam({"z"}, let({"w"}, add(v("y"), v("z")), v("w"))));
  // Each lambda whose body is a let adds two more columns of indent, so the inner chain sits at
  // four spaces.
  EXPECT_EQ(render_expr(lam({"x"}, std::move(body)), 80),
            "\\(x,) =>\n  y = g(x)\n  \\(z,) =>\n    w = y + z\n    w");
}

TEST(ExprShow, DisplayOperationsUseWidthEighty) {
  ExprList items;
  // Thirty four-digit items take 180 columns flat: too wide for 80 but not for 1000.
  for (int i = 0; i < 30; ++i) items.push_back(mk::int_(1000 + i));
  Expr e = mk::list(std::move(items));
  EXPECT_EQ(fmt_expr(e), render_expr(e, 80));
  EXPECT_NE(fmt_expr(e), render_expr(e, 1000));
  std::string out = "t: ";
  // The appending overload keeps what `out` already held.
  fmt_expr(out, mk::int_t(8));
  EXPECT_EQ(out, "t: i8");
  EXPECT_EQ(format("{} vs {}", mk::u(), mk::bool_t()), "U vs Bool");
}

TEST(ExprShow, DeepTermsRender) {
  Expr sum = mk::var("x");
  for (int i = 0; i < 5000; ++i) sum = add(std::move(sum), mk::int_(1));
  std::string text = fmt_expr(sum);
  // Each level adds "(" and " + 1)", six characters. The outermost level has no parentheses, so
  // the length is 1 + 6·5000 − 2.
  EXPECT_EQ(text.size(), 6u * 5000 - 1);
  EXPECT_EQ(text.substr(text.size() - 8), "+ 1) + 1");

  Expr chain = mk::var("x0");
  for (int i = 20000; i > 0; --i) chain = mk::let({format("x{}", i)}, mk::int_(i), std::move(chain));
  std::string lets = fmt_expr(chain);
  // Every binding ends with a hard line, so 20000 bindings give 20000 newlines. Printing this
  // chain relies on the loop in `show_let`.
  EXPECT_EQ(std::count(lets.begin(), lets.end(), '\n'), 20000);
  EXPECT_EQ(lets.substr(0, 13), "x1 = 1\nx2 = 2");
}

TEST(ExprShow, LiteralTextHelpers) {
  std::string s;
  // With `escape_combining` false the combining mark's bytes pass through unchanged, while the tab
  // is still escaped.
  append_quoted(s, "e\u0301\t", /*escape_combining=*/false);
  EXPECT_EQ(s, "\"e\u0301\\t\"");
}

}  // namespace
}  // namespace ormik::core
