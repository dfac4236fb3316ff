/*
 * Tests for the scope helpers, built from core expressions made with `mk` and locations made with
 * `at`. They cover which names a definition leaves free, and where the first located free use sits
 * in search order. They also cover how a location becomes a source line with carets, either from
 * the file or from the function's own text, and which dtype names give an element type. Last, they
 * cover how attribute chains rooted at unbound names reach a resolver and get replaced.
 */
#include "frontend/parser/scope.h"

#include <gtest/gtest.h>

#include "core/test_support.h"
#include "frontend/parser/dtype.h"
#include "frontend/parser/lower.h"

namespace ormik::frontend {
namespace {

using core::Expr;
using core::expect_expr;
namespace mk = core::mk;

// A location one character wide, columns col to col + 1, in the file "scope.py", so that the tests
// can tell uses apart by line alone.
core::Loc at(uint64_t line, uint64_t col) {
  core::SourceLoc l;
  l.line = line;
  l.column = col;
  l.lines = {line, line};
  l.columns = {col, col + 1};
  l.file = Symbol::intern("scope.py");
  return l;
}

// Attribute access is the `__getattr__` call form; the strings expected below show fmt_expr prints
// it as `recv.attr`.
Expr getattr(Expr receiver, const char* attr, core::Loc loc = std::nullopt) {
  return mk::call("__getattr__", exprs(std::move(receiver), mk::string(attr)), std::move(loc));
}

TEST(FreeNames, ParametersBindLaterTypesTheBodyAndTheResult) {
  // [n: Todo] (x: Tensor[f64][[n, N]], y: T) -> Tensor[f64][[n]], body g(x, y)
  core::PiData sig{{mk::implicit("n", mk::todo())},
                   {mk::explicit_("x", mk::tensor_t(mk::float_t(64), mk::list(exprs(mk::var("n"), mk::var("N"))))),
                    mk::explicit_("y", mk::var("T"))},
                   mk::tensor_t(mk::float_t(64), mk::list(exprs(mk::var("n")))),
                   std::nullopt};
  // `n` in x's type is bound by the implicit parameter, and `x` and `y` in the body by the
  // explicit ones, so only N, T and g stay free.
  EXPECT_EQ(definition_free_names(sig, mk::call("g", exprs(mk::var("x"), mk::var("y")))),
            (core::FreeNames{"N", "T", "g"}));
  // A name used in its own parameter's type stays free.
  core::PiData own{{}, {mk::explicit_("x", mk::list(exprs(mk::var("x"))))}, mk::int_t(64), std::nullopt};
  EXPECT_EQ(definition_free_names(own, mk::var("x")), (core::FreeNames{"x"}));
}

TEST(FreeNames, TheFirstLocatedFreeUseInSearchOrder) {
  core::PiData sig{{mk::implicit("n", mk::var("K", at(1, 2)))},
                   {mk::explicit_("x", mk::list(exprs(mk::var("K", at(2, 3)), mk::var("M", at(2, 9)))))},
                   mk::list(exprs(mk::var("M", at(3, 4)))),
                   std::nullopt};
  // let K = 1 in (\(M) => M)(K): both uses in the body are bound or unlocated.
  core::LamData body{{"x"},
                     mk::let({"K"}, mk::int_(1),
                             mk::app(mk::lam({"M"}, mk::var("M", at(4, 1))), exprs(mk::var("K", at(4, 8))))),
                     std::nullopt};
  // The result type comes before the parameter types, explicit before
  // implicit.
  EXPECT_EQ(free_name_location(sig, body, "M")->line, 3u);
  EXPECT_EQ(free_name_location(sig, body, "K")->line, 2u);
  // No use of `x` appears in the signature or the body, so there is no location.
  EXPECT_FALSE(free_name_location(sig, body, "x"));
  EXPECT_FALSE(free_name_location(sig, body, "Z"));
  // In a let, the value is searched with the outer scope.
  Expr let = mk::let({"a"}, mk::var("a", at(5, 5)), mk::var("a", at(6, 6)));
  EXPECT_EQ(expr_free_var_location(let, "a", {})->line, 5u);
  // With `a` already bound from outside, the value's use is bound too.
  EXPECT_FALSE(expr_free_var_location(let, "a", {"a"}));
}

TEST(SourceSnippets, CaretsCountCharactersOfTheLine) {
  core::SourceLoc loc;
  loc.line = 1;
  // "é" is two bytes: the name `np` spans byte columns 11..13, characters
  // 10..12.
  loc.columns = {11, 13};
  // Columns count from 1, so character column 10 gives 9 spaces before the carets, and the two
  // carets cover the range's 2 characters.
  EXPECT_EQ(snippet_text("x = \"é\", np", loc), "x = \"é\", np\n         ^^");
  loc.columns = {3, 3};
  // An empty range at column 3 still draws a single caret after 2 spaces.
  EXPECT_EQ(snippet_text("abc", loc), "abc\n  ^");
  loc.columns = {0, 0};
  // Column 0 gets no spaces, the same as column 1.
  EXPECT_EQ(snippet_text("abc", loc), "abc\n^");
}

TEST(SourceSnippets, FallBackToTheFunctionsOwnSource) {
  LoweringContext ctx;
  ctx.file = Symbol::intern("<no such file>");
  ctx.source = "def f(x):\n    return np\n";
  ctx.first_line = 7;
  ctx.indent = 4;
  core::SourceLoc loc;
  loc.line = 8;
  loc.columns = {16, 18};
  EXPECT_EQ(source_line_snippet(ctx, loc), std::optional<std::string>("        return np\n               ^^"));
  loc.line = 6;
  EXPECT_EQ(source_line_snippet(ctx, loc), std::nullopt);
  loc.line = 20;
  EXPECT_EQ(source_line_snippet(ctx, loc), std::nullopt);
  // A place in another file (a record class's) never shows the function's.
  loc.line = 8;
  loc.file = Symbol::intern("<another file>");
  EXPECT_EQ(source_line_snippet(ctx, loc), std::nullopt);
}

TEST(DtypeNames, PlainAndTorchNames) {
  struct Row {
    const char* name;
    std::optional<Expr> elem;
  };
  // Plain, `bool_` and `torch.` names map to an element type, and bfloat16 is float_t(16, true);
  // unsigned, complex and fp8 names, a wrong case, and the empty string give none.
  const Row rows[] = {
      {"bool", mk::bool_t()},           {"bool_", mk::bool_t()},          {"torch.bool", mk::bool_t()},
      {"int8", mk::int_t(8)},           {"torch.int64", mk::int_t(64)},   {"float16", mk::float_t(16)},
      {"torch.float32", mk::float_t(32)}, {"float64", mk::float_t(64)},  {"bfloat16", mk::float_t(16, true)},
      {"torch.bfloat16", mk::float_t(16, true)},
      {"uint8", std::nullopt},          {"complex64", std::nullopt},      {"torch.bool_", std::nullopt},
      {"float8_e4m3fn", std::nullopt},  {"Float32", std::nullopt},        {"", std::nullopt},
  };
  for (const Row& r : rows) {
    std::optional<Expr> got = element_type_of_dtype_name(r.name);
    // ASSERT stops before `*r.elem` is read when presence differs, and the row's name labels the
    // failure.
    ASSERT_EQ(got.has_value(), r.elem.has_value()) << r.name;
    if (got) expect_expr(*got, *r.elem);
  }
}

TEST(ModuleAttrs, TheResolverSeesOnlyUnboundAttributeChains) {
  std::vector<std::string> asked;
  // Records each chain it is asked about, follows receivers down to the root, and replaces the
  // chain with 1.5 only when that root is `m` and `m` is not bound.
  AttrResolver resolve = [&](const Expr& app, const BoundNames& bound) -> core::PyResult<std::optional<Expr>> {
    asked.push_back(core::fmt_expr(app));
    const Expr* root = getattr_receiver(app);
    while (const Expr* inner = getattr_receiver(*root)) root = inner;
    const auto* v = core::as<Expr::Var>(*root);
    if (v && v->name == "m" && !bound.count("m")) return std::optional<Expr>(mk::float_(1.5));
    return std::optional<Expr>();
  };
  // (m.a.b, x.shape, let m = 1 in m.c, \(m) => m.d, m.e)
  Expr e = mk::tuple(exprs(getattr(getattr(mk::var("m"), "a"), "b"), getattr(mk::var("x"), "shape"),
                           mk::let({"m"}, mk::int_(1), getattr(mk::var("m"), "c")),
                           mk::lam({"m"}, getattr(mk::var("m"), "d")), getattr(mk::var("m"), "e")));
  // {"x"} is the starting bound set, so `x.shape` reaches the resolver with x bound and comes back
  // unchanged.
  ASSERT_TRUE(replace_module_attrs(e, {"x"}, resolve));
  const auto& elems = core::as<Expr::Tuple>(e)->elems;
  expect_expr(elems[0], mk::float_(1.5));
  expect_expr(elems[1], getattr(mk::var("x"), "shape"));
  // The let binds `m` for its body, so the resolver sees `m` bound and returns nothing.
  expect_expr(elems[2], mk::let({"m"}, mk::int_(1), getattr(mk::var("m"), "c")));
  expect_expr(elems[3], mk::lam({"m"}, getattr(mk::var("m"), "d")));
  expect_expr(elems[4], mk::float_(1.5));
  // A replaced chain is not entered; the bound set reaches the resolver.
  EXPECT_EQ(asked, (std::vector<std::string>{"m.a.b", "x.shape", "m.c", "m.d", "m.e"}));

  // A Pi starts from its own parameters: `m` outside does not bind inside.
  core::PiData sig{{}, {mk::explicit_("m", mk::int_t(64))}, getattr(mk::var("m"), "f"), std::nullopt};
  // The explicit parameter `m` binds the result type's `m`, so `m.f` is kept.
  ASSERT_TRUE(replace_module_attrs_in_params(sig, resolve));
  EXPECT_EQ(core::fmt_expr(*sig.result), "m.f");

  AttrResolver failing = [](const Expr&, const BoundNames&) -> core::PyResult<std::optional<Expr>> {
    return core::pyerr_from_str("no");
  };
  Expr f = getattr(mk::var("m"), "a");
  // The resolver's error comes back as the call's own error, with its message unchanged.
  auto r = replace_module_attrs(f, {}, failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no");
}

}  // namespace
}  // namespace ormik::frontend
