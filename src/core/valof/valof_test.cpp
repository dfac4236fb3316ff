/*
 * Tests valof_expr and the built-in value functions by feeding small terms and environments and
 * comparing against expected terms with expr_eq. Most tests are tables of cases run under
 * SCOPED_TRACE. Others check the locations results keep, which errors are raised and what they
 * carry, that the caller's Env is left as it was, floor division on signed limits, and the
 * contents and identity of the built-in table.
 */
#include "core/valof/valof.h"

#include <gtest/gtest.h>

#include <limits>

namespace ormik::core {
namespace {

// kMin and kMax feed the wrap-around and division-limit cases below.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A location whose line is the argument. The checks below read only line.
SourceLoc at_line(uint64_t line) { return SourceLoc{line, 1, {line, line}, {1, 2}, Symbol::intern("f.py")}; }

Expr v(const char* name) { return mk::var(name); }
Expr i(int64_t value) { return mk::int_(value); }
// A float32 tensor type with the given shape.
Expr f32(Expr shape) { return mk::tensor_t(mk::float_t(32), std::move(shape)); }

// Builds an environment by binding each name in order, starting from env_new.
Env binding(std::initializer_list<std::pair<const char*, Expr>> entries) {
  Env env = env_new();
  for (const auto& [name, term] : entries) env_bind(env, name, term);
  return env;
}

void expect_value(const Result<Expr>& got, const Expr& want) {
  // ASSERT leaves only this helper on failure and prints the error. The comparison then shows both
  // terms.
  ASSERT_TRUE(got.has_value()) << display_core_error(got.error());
  EXPECT_TRUE(expr_eq(*got, want)) << "got  " << fmt_expr(*got) << "\nwant " << fmt_expr(want);
}

// On a missing or different error this returns a static placeholder, so callers can still read
// callee. The failure has already been recorded by EXPECT_NE.
const CoreError::WrongArgumentCount& expect_arity_error(const Result<Expr>& got, uint64_t expected,
                                                        uint64_t count) {
  EXPECT_FALSE(got.has_value());
  const auto* e = got.has_value() ? nullptr : as<CoreError::WrongArgumentCount>(got.error());
  EXPECT_NE(e, nullptr);
  static const CoreError::WrongArgumentCount none{0, 0, mk::todo()};
  if (!e) return none;
  EXPECT_EQ(e->expected, expected);
  EXPECT_EQ(e->got, count);
  return *e;
}

struct Case {
  const char* what;
  Expr term;
  Env env;
  Expr want;
};

TEST(ValofExpr, Table) {
  const Expr tuple12 = mk::tuple({i(1), i(2)});
  // Cases to note: "let indexes a non-tuple" expects make_index_at terms for each name. In the
  // capture cases, y is free in what replaces x, so binder y becomes y0. It becomes y1 when y0
  // already occurs free in the body. In "pi parameter renamed", q binding to m puts m in scope, so
  // m becomes m0 and the shape follows. "pi types evaluated" folds k + 0 to k.
  const Case cases[] = {
      {"bound term is not evaluated again", v("x"), binding({{"x", mk::call("f", {v("y")})}, {"y", i(1)}}),
       mk::call("f", {v("y")})},
      {"let is inlined and arithmetic folds", mk::let({"x"}, i(2), mk::call("__add__", {v("x"), i(3)})), env_new(),
       i(5)},
      {"let destructures a tuple", mk::let({"a", "b"}, tuple12, mk::tuple({v("b"), v("a")})), env_new(),
       mk::tuple({i(2), i(1)})},
      {"let indexes a non-tuple", mk::let({"a", "b"}, v("t"), mk::tuple({v("b"), v("a")})), env_new(),
       mk::tuple({make_index_at(v("t"), 1), make_index_at(v("t"), 0)})},
      {"let with no names over an empty tuple", mk::let({}, mk::tuple({}), i(9)), env_new(), i(9)},
      {"let chain sees earlier names", mk::let({"a"}, i(2), mk::let({"b"}, mk::call("__mul__", {v("a"), i(3)}), v("b"))),
       env_new(), i(6)},
      {"beta reduction", mk::app(mk::lam({"x"}, v("x")), {i(7)}), env_new(), i(7)},
      {"argument's free name is not captured", mk::app(mk::lam({"x"}, mk::lam({"y"}, v("x"))), {v("y")}), env_new(),
       mk::lam({"y0"}, v("y"))},
      {"bound term's free name is not captured", mk::lam({"y"}, v("x")), binding({{"x", v("y")}}),
       mk::lam({"y0"}, v("y"))},
      {"made-up name free in the scope is skipped", mk::lam({"y"}, mk::app(v("y0"), {v("x")})),
       binding({{"x", v("y")}}), mk::lam({"y1"}, mk::app(v("y0"), {v("y")}))},
      {"pi parameter renamed", mk::pi({}, {mk::explicit_("m", mk::int_t(64))}, f32(mk::list({v("m")}))),
       binding({{"q", v("m")}}), mk::pi({}, {mk::explicit_("m0", mk::int_t(64))}, f32(mk::list({v("m0")})))},
      {"pi types evaluated", mk::pi({mk::implicit("k", mk::int_t(64))}, {mk::explicit_("v", f32(mk::list({mk::call("__add__", {v("k"), i(0)})})))}, mk::u()),
       env_new(), mk::pi({mk::implicit("k", mk::int_t(64))}, {mk::explicit_("v", f32(mk::list({v("k")})))}, mk::u())},
      {"unknown function stays applied", mk::call("g", {i(1)}, at_line(2)), env_new(), mk::call("g", {i(1)})},
      {"application of an application of a variable", mk::app(mk::call("g", {i(1)}), {i(2)}), env_new(),
       mk::app(mk::call("g", {i(1)}), {i(2)})},
      {"qualifier is ignored for built-ins", mk::app(mk::qvar("__add__", "ops"), {i(1), i(2)}), env_new(), i(3)},
      {"tensor of tensors flattens", mk::tensor_t(f32(mk::shape({3})), mk::shape({2})), env_new(),
       f32(mk::shape({2, 3}))},
      {"tensor of tensors with an open shape", mk::tensor_t(f32(mk::shape({3})), v("n")), env_new(),
       f32(mk::call("append", {v("n"), mk::shape({3})}))},
      {"rank 0 tensor is its element", mk::tensor_t(mk::int_t(64), mk::list({})), env_new(), mk::int_t(64)},
      {"nested rank 0 tensors", mk::tensor_t(mk::tensor_t(mk::int_t(8), mk::list({})), mk::list({})), env_new(),
       mk::int_t(8)},
      {"if on 0 takes else", mk::if_(i(0), v("a"), v("b")), binding({{"b", i(4)}}), i(4)},
      {"if on non-zero takes then", mk::if_(i(5), v("a"), v("b")), env_new(), v("a")},
      {"if on a variable stays", mk::if_(v("c"), i(1), i(2)), env_new(), mk::if_(v("c"), i(1), i(2))},
      {"selectors and containers", mk::index(v("t"), {mk::at(v("n")), mk::slice(mk::bound(v("n")), mk::default_stop()), mk::take(mk::list({v("n")}))}),
       binding({{"n", i(1)}}),
       mk::index(v("t"), {mk::at(i(1)), mk::slice(mk::bound(i(1)), mk::default_stop()), mk::take(mk::list({i(1)}))})},
      {"records and list types", mk::record_t({{"a", mk::list_t(v("n"))}}), binding({{"n", mk::u()}}),
       mk::record_t({{"a", mk::list_t(mk::u())}})},
  };
  // SCOPED_TRACE tags any failure with the case's description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_value(valof_expr(c.term, c.env), c.want);
  }
}

TEST(ValofExpr, LocationsOfResults) {
  // A folded let has no location of its own.
  Result<Expr> folded = valof_expr(mk::let({"x"}, i(2), mk::call("__add__", {v("x"), i(3)}), at_line(1)), env_new());
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(expr_loc(*folded), nullptr);
  // Lookup does not touch the bound term's location, nor give it the variable's.
  Result<Expr> looked_up = valof_expr(mk::var("x", at_line(4)), binding({{"x", i(1)}}));
  EXPECT_EQ(expr_loc(*looked_up), nullptr);
  // Rebuilt nodes keep theirs.
  Result<Expr> list = valof_expr(mk::list({v("x")}, at_line(6)), binding({{"x", i(1)}}));
  EXPECT_EQ(expr_loc(*list)->line, 6u);
}

TEST(ValofExpr, Errors) {
  const Expr three = mk::tuple({i(1), i(2), i(3)});
  const Result<Expr> let3 = valof_expr(mk::let({"a", "b"}, three, v("a")), env_new());
  // Two names over a three-element tuple: expected is 3, got is 2, and the callee is the tuple.
  const auto& bad_let = expect_arity_error(let3, 3, 2);
  EXPECT_TRUE(expr_eq(bad_let.callee, three));
  // Zero names over a one-element tuple: expected 1, got 0.
  expect_arity_error(valof_expr(mk::let({}, mk::tuple({i(1)}), i(0)), env_new()), 1, 0);

  const Expr id = mk::lam({"x"}, v("x"), at_line(3));
  const Result<Expr> app2 = valof_expr(mk::app(id, {i(7), i(8)}), env_new());
  const auto& bad_app = expect_arity_error(app2, 1, 2);
  EXPECT_TRUE(expr_eq(bad_app.callee, id));
  // The callee is the lambda as written, so its line-3 location survives into the error.
  EXPECT_EQ(expr_loc(bad_app.callee)->line, 3u);

  Result<Expr> not_fn = valof_expr(mk::app(i(3), {i(1)}), env_new());
  ASSERT_FALSE(not_fn.has_value());
  ASSERT_NE(as<CoreError::NotAFunction>(not_fn.error()), nullptr);
  EXPECT_TRUE(expr_eq(as<CoreError::NotAFunction>(not_fn.error())->expr, i(3)));
  // The inner 3() fails first, since the head is evaluated before the arguments. This test reads
  // error() without checking has_value first.
  Result<Expr> app_of_lit = valof_expr(mk::app(mk::app(i(3), {}), {i(1)}), env_new());
  EXPECT_NE(as<CoreError::NotAFunction>(app_of_lit.error()), nullptr);

  // Errors surface from places whose value is never used.
  const Expr div0 = mk::call("__truediv__", {i(1), i(0)});
  // The condition 1 selects 2, but valof_if evaluates the else branch too, so the division by zero
  // fails the whole term.
  EXPECT_FALSE(valof_expr(mk::if_(i(1), i(2), div0), env_new()).has_value());
  EXPECT_FALSE(valof_expr(mk::let({"unused"}, div0, i(2)), env_new()).has_value());
  // The lambda's body is evaluated when the lambda is, with no call needed.
  EXPECT_FALSE(valof_expr(mk::lam({"x"}, div0), env_new()).has_value());
}

TEST(ValofExpr, EnvironmentUnchanged) {
  Env env = binding({{"x", v("y")}});
  // The renaming of y to y0 happens in copies, so both the bindings and the used names of env are
  // compared before and after.
  const size_t used = env.used_names.size();
  expect_value(valof_expr(mk::let({"z"}, i(1), mk::lam({"y"}, v("x"))), env), mk::lam({"y0"}, v("y")));
  EXPECT_EQ(env.bindings.size(), 1u);
  EXPECT_EQ(env.used_names.size(), used);
}

// ---------------------------------------------------------------------------
// Built-in value functions

TEST(ValofBuiltins, Folding) {
  const Expr n = v("n");
  const Expr m = v("m");
  // Wrap examples: kMax * 2 is 2^64 - 2 modulo 2^64, which is -2. kMin * -1 stays kMin. A float 0
  // folds nothing, since only Int literals are matched. A variable divided by 0 stays, because the
  // error needs both operands to be literals. The last case evaluates a = 3 into 3 * (3 + 1) = 12.
  const Case cases[] = {
      {"add literals", mk::call("__add__", {i(2), i(3)}), env_new(), i(5)},
      {"add 0 on the left", mk::call("__add__", {i(0), n}), env_new(), n},
      {"add 0 on the right", mk::call("__add__", {n, i(0)}), env_new(), n},
      {"add 1 stays", mk::call("__add__", {n, i(1)}), env_new(), mk::call("__add__", {n, i(1)})},
      {"add wraps", mk::call("__add__", {i(kMax), i(1)}), env_new(), i(kMin)},
      {"sub literals", mk::call("__sub__", {i(2), i(5)}), env_new(), i(-3)},
      {"sub wraps", mk::call("__sub__", {i(kMin), i(1)}), env_new(), i(kMax)},
      {"sub undoes add (right)", mk::call("__sub__", {mk::call("__add__", {n, i(1)}), i(1)}), env_new(), n},
      {"sub undoes add (left)", mk::call("__sub__", {mk::call("__add__", {n, m}), n}), env_new(), m},
      {"sub from 0 stays", mk::call("__sub__", {i(0), n}), env_new(), mk::call("__sub__", {i(0), n})},
      {"sub 0", mk::call("__sub__", {n, i(0)}), env_new(), n},
      {"mul literals", mk::call("__mul__", {i(3), i(4)}), env_new(), i(12)},
      {"mul wraps", mk::call("__mul__", {i(kMax), i(2)}), env_new(), i(-2)},
      {"mul wraps at the minimum", mk::call("__mul__", {i(kMin), i(-1)}), env_new(), i(kMin)},
      {"mul by 0", mk::call("__mul__", {i(0), n}), env_new(), i(0)},
      {"mul by 0 on the right", mk::call("__mul__", {n, i(0)}), env_new(), i(0)},
      {"mul by 1", mk::call("__mul__", {i(1), n}), env_new(), n},
      {"float 0 is not an identity", mk::call("__mul__", {mk::float_(0.0), n}), env_new(),
       mk::call("__mul__", {mk::float_(0.0), n})},
      {"div of minimum by 1", mk::call("__truediv__", {i(kMin), i(1)}), env_new(), i(kMin)},
      {"0 divided", mk::call("__truediv__", {i(0), n}), env_new(), i(0)},
      {"div by 1", mk::call("__truediv__", {n, i(1)}), env_new(), n},
      {"div of a variable by 0 stays", mk::call("__truediv__", {n, i(0)}), env_new(),
       mk::call("__truediv__", {n, i(0)})},
      {"neg", mk::call("__neg__", {i(5)}), env_new(), i(-5)},
      {"neg wraps", mk::call("__neg__", {i(kMin)}), env_new(), i(kMin)},
      {"neg of a variable stays", mk::call("__neg__", {n}), env_new(), mk::call("__neg__", {n})},
      {"pos", mk::call("__pos__", {mk::string("s")}), env_new(), mk::string("s")},
      {"append lists", mk::call("append", {mk::shape({2}), mk::shape({3, 4})}), env_new(), mk::shape({2, 3, 4})},
      {"append to empty", mk::call("append", {mk::list({}), v("s")}), env_new(), v("s")},
      {"append empty", mk::call("append", {v("s"), mk::list({})}), env_new(), v("s")},
      {"append stays", mk::call("append", {v("s"), mk::shape({1})}), env_new(),
       mk::call("append", {v("s"), mk::shape({1})})},
      {"shape arithmetic through a binding", mk::call("__mul__", {v("a"), mk::call("__add__", {v("a"), i(1)})}),
       binding({{"a", i(3)}}), i(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_value(valof_expr(c.term, c.env), c.want);
  }
}

TEST(ValofBuiltins, ResultLocations) {
  // Computed integers carry none; returned arguments keep their own.
  Result<Expr> sum = valof_expr(mk::call("__add__", {i(2), mk::int_(3, at_line(1))}, at_line(2)), env_new());
  // The folded 5 is a fresh literal, so neither the operand's nor the call's location carries
  // over.
  EXPECT_EQ(expr_loc(*sum), nullptr);
  Result<Expr> same = valof_expr(mk::call("__add__", {i(0), mk::var("n", at_line(5))}), env_new());
  EXPECT_EQ(expr_loc(*same)->line, 5u);
  Result<Expr> stays = valof_expr(mk::call("__add__", {v("n"), i(1)}, at_line(2)), env_new());
  // An unfolded built-in is rebuilt by name without the call's location.
  EXPECT_EQ(expr_loc(*stays), nullptr);
  Result<Expr> joined = valof_expr(mk::call("append", {mk::list({i(1)}, at_line(3)), mk::shape({2})}), env_new());
  EXPECT_EQ(expr_loc(*joined), nullptr);
}

// Integer division floors, as the generated code and Python do, so a
// literal operand gives one answer at compile time and at run time.
TEST(ValofBuiltins, DivisionFloors) {
  struct Case {
    int64_t a, b, want;
  };
  // Floor differs from truncation when the signs differ and there is a remainder. -7 / 2 is -3.5,
  // which floors to -4, and kMax / kMin is just above -1, which floors to -1. The kMin cases
  // divide exactly, so the C++ expressions give the expected values.
  const Case cases[] = {
      {7, 2, 3},     {-7, 2, -4},   {7, -2, -4},  {-7, -2, 3},        {6, 3, 2},
      {-6, 3, -2},   {0, -5, 0},    {1, 2, 0},    {-1, 2, -1},        {kMin, 2, kMin / 2},
      {kMin, -2, -(kMin / 2)},      {kMax, -1, -kMax},  {kMin + 1, kMax, -1}, {kMax, kMin, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " / " << c.b);
    expect_value(valof_expr(mk::call("__truediv__", {i(c.a), i(c.b)}), env_new()), i(c.want));
  }
}

// Another argument count than a built-in's arity is an error that names the
// built-in, not an application left standing to fail later elsewhere.
TEST(ValofBuiltins, WrongArgumentCount) {
  struct Case {
    Expr term;
    const char* message;
  };
  // Each message counts the arguments actually passed. The callee is the built-in's variable,
  // checked by the is<Expr::Var> test below.
  const Case cases[] = {
      {mk::call("__add__", {i(1)}), "`__add__` expects 2 arguments, but got 1"},
      {mk::call("__sub__", {i(1), i(2), i(3)}), "`__sub__` expects 2 arguments, but got 3"},
      {mk::call("__mul__", {}), "`__mul__` expects 2 arguments, but got 0"},
      {mk::call("__truediv__", {i(1), i(0), i(2)}), "`__truediv__` expects 2 arguments, but got 3"},
      {mk::call("__neg__", {i(1), i(2)}), "`__neg__` expects 1 arguments, but got 2"},
      {mk::call("__pos__", {}), "`__pos__` expects 1 arguments, but got 0"},
      {mk::call("append", {mk::list({})}), "`append` expects 2 arguments, but got 1"},
      // Reached through evaluation of a type as well.
      {f32(mk::call("append", {mk::shape({2})})), "`append` expects 2 arguments, but got 1"},
  };
  for (const Case& c : cases) {
    Result<Expr> r = valof_expr(c.term, env_new());
    ASSERT_FALSE(r.has_value()) << c.message;
    const auto* e = as<CoreError::WrongArgumentCount>(r.error());
    ASSERT_NE(e, nullptr) << c.message;
    EXPECT_TRUE(is<Expr::Var>(e->callee));
    EXPECT_EQ(display_core_error(r.error()), c.message);
  }
}

TEST(ValofBuiltins, DivisionErrors) {
  struct Case {
    int64_t a, b;
    const char* message;
  };
  const Case cases[] = {
      {1, 0, "invalid arguments: integer division by zero in `1 / 0`"},
      {kMin, -1, "invalid arguments: integer division overflow in `-9223372036854775808 / -1`"},
  };
  for (const Case& c : cases) {
    Result<Expr> r = valof_expr(mk::call("__truediv__", {i(c.a), i(c.b)}), env_new());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(as<CoreError::InvalidArguments>(r.error()), nullptr);
    EXPECT_EQ(display_core_error(r.error()), c.message);
  }
}

TEST(ValofBuiltins, Table) {
  const ValofBuiltinTable& table = valof_builtins();
  // The second call returns the same object, because the table is built once in a function-local
  // static.
  EXPECT_EQ(&table, &valof_builtins());
  std::vector<std::string> names;
  for (const auto& entry : table) names.push_back(entry.first);
  // std::map keeps names sorted, so the order is alphabetical with the underscored names first,
  // seven entries in all.
  EXPECT_EQ(names, (std::vector<std::string>{"__add__", "__mul__", "__neg__", "__pos__", "__sub__",
                                             "__truediv__", "append"}));
}

}  // namespace
}  // namespace ormik::core
