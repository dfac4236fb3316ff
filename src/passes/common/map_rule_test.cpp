#include "passes/common/map_rule.h"

#include "passes/pass_test_support.h"

namespace ormik::passes {
namespace {

using namespace testing;

Expr map(ExprList args) { return mk::call("map", std::move(args)); }
Expr lam(std::vector<std::string> params, Expr body) { return mk::lam(std::move(params), std::move(body)); }

Scope map_scope() {
  return scope_of({
      {"xn", tensor(f32(), {v("n"), int_(3)})},
      {"x1", tensor(f32(), {1, 3})},
      {"x13", tensor(f32(), {1, 3})},
      {"y2", tensor(f32(), {2, 3})},
      {"y3", tensor(f32(), {3, 3})},
      {"x0", tensor(f32(), {0, 3})},
      {"v5", tensor(f32(), {5})},
      {"e", tensor(f32(), {})},
      {"s", mk::list_t(i64())},
      {"xs", mk::tensor_t(f32(), v("s"))},
      {"n", i64()},
      {"m", i64()},
      {"xm", tensor(f32(), {v("m"), int_(3)})},
      {"g", mk::pi({}, {mk::explicit_("a", tensor(f32(), {3}))}, f32())},
      // Generic named functions: over the element, and over a size.
      {"ident", mk::pi({mk::implicit("T", mk::u())}, {mk::explicit_("a", v("T"), 0)}, v("T"))},
      {"total", mk::pi({mk::implicit("k", i64())}, {mk::explicit_("a", tensor(f32(), {v("k")}), 1)}, f32())},
      {"c", f32()},
      {"x8", tensor(f32(), {8})},
      {"iv", tensor(i64(), {4})},
  });
}

TEST(MapRule, TypesAndMessages) {
  const Expr first = lam({"a", "b"}, v("a"));
  const Expr second = lam({"a", "b"}, v("b"));
  struct Case {
    Expr term;
    const char* want;
  };
  const Case cases[] = {
      // The leading dimension that does not broadcast is D, whichever side.
      {map({first, v("xn"), v("x1")}), "Tensor[f32][[n, 3]]"},
      {map({first, v("x1"), v("xn")}), "Tensor[f32][[n, 3]]"},
      {map({first, v("x1"), v("x13")}), "Tensor[f32][[1, 3]]"},
      {map({first, v("x0"), v("xn")}), "Tensor[f32][[n, 3]]"},
      // Two different dimensions without unknowns cannot be proven equal.
      {map({second, v("xn"), v("xm")}), "unable to solve: `n` == `m`"},
      {map({first, v("y2"), v("y3")}), "unable to solve: `2` == `3`"},
      // The slice of a rank-1 tensor is its element.
      {map({lam({"a"}, v("a")), v("v5")}), "Tensor[f32][[5]]"},
      {map({lam({"a"}, mk::call("__add__", {v("a"), v("c")})), v("v5")}), "Tensor[f32][[5]]"},
      {map({lam({}, v("c"))}), "Tensor[f32][[?0]]"},
      {map({}), "`map` expects 1 arguments, but got 0"},
      // A window at the parameter, x8[i + 1 : i + 3]: its extent names `i`,
      // which the map's type cannot, but is 2 at every step.
      {map({lam({"i"}, mk::index(v("x8"), {mk::slice(mk::bound(mk::call("__add__", {v("i"), int_(1)})),
                                                      mk::bound(mk::call("__add__", {v("i"), int_(3)})))})),
            v("iv")}),
       "Tensor[f32][[4, 2]]"},
  };
  Scope scope = map_scope();
  for (const Case& c : cases) EXPECT_EQ(infer_everywhere(c.term, scope), c.want) << show(c.term);
}

// What the passes word and accept differently.
TEST(MapRule, PassDifferences) {
  Scope scope = map_scope();
  struct Case {
    Expr term;
    const char* type_checker;
    const char* add_casts;
    const char* mapper;
    const char* instantiate_helpers;
  };
  const Case cases[] = {
      {map({lam({"a"}, v("a")), v("c")}),
       "unexpected expression in type checker map argument type: expected Tensor, got `f32`",
       "unexpected expression in add_casts map argument type: expected Tensor, got `f32`",
       "unexpected expression in mapper map argument type: expected Tensor, got `f32`",
       "unexpected expression in instantiate map argument type: expected Tensor, got `f32`"},
      {map({lam({"a"}, v("a")), v("xs")}),
       "unexpected expression in type checker map argument shape: expected List, got `s`",
       "unexpected expression in add_casts map argument shape: expected List, got `s`",
       "unexpected expression in mapper map argument shape: expected List, got `s`",
       "unexpected expression in instantiate map argument shape: expected List, got `s`"},
      // A named function passes the type check and no later pass.
      {map({v("g"), v("xn")}), "Tensor[f32][[n]]", "invalid arguments: `map` expects a lambda function, found `g`",
       "invalid arguments: `map` expects a lambda function, found `g`",
       "invalid arguments: `map` expects a lambda function, found `g`"},
      // A generic one too: its implicit parameters are instantiated for the
      // slices, so its result at this use is free of them.
      {map({v("ident"), v("xn")}), "Tensor[f32][[n, 3]]",
       "invalid arguments: `map` expects a lambda function, found `ident`",
       "invalid arguments: `map` expects a lambda function, found `ident`",
       "invalid arguments: `map` expects a lambda function, found `ident`"},
      {map({v("ident"), v("v5")}), "Tensor[f32][[5]]",
       "invalid arguments: `map` expects a lambda function, found `ident`",
       "invalid arguments: `map` expects a lambda function, found `ident`",
       "invalid arguments: `map` expects a lambda function, found `ident`"},
      {map({v("total"), v("xn")}), "Tensor[f32][[n]]",
       "invalid arguments: `map` expects a lambda function, found `total`",
       "invalid arguments: `map` expects a lambda function, found `total`",
       "invalid arguments: `map` expects a lambda function, found `total`"},
      // The compiling passes pair the lambda's parameters with the slices only
      // as far as both go.
      {map({lam({"a", "b"}, v("a")), v("v5"), v("v5"), v("v5")}),
       "mismatched lambda arity: expected 3 explicit parameters, got 2", "Tensor[f32][[5]]", "Tensor[f32][[5]]",
       "Tensor[f32][[5]]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(infer_in<TypeChecker>(c.term, scope).type(), c.type_checker);
    EXPECT_EQ(infer_in<AddCasts>(c.term, scope).type(), c.add_casts);
    EXPECT_EQ(infer_in<Mapper>(c.term, scope).type(), c.mapper);
    EXPECT_EQ(infer_in<InstantiateHelpers>(c.term, scope).type(), c.instantiate_helpers);
  }
}

TEST(MapRule, UnknownsTermsAndParameterTypes) {
  Scope scope = map_scope();
  // One new unknown per call (R), two with no mapped argument (D, then R).
  auto one = infer_in<TypeChecker>(map({lam({"a"}, v("a")), v("v5")}), scope);
  ASSERT_TRUE(one.out);
  EXPECT_EQ(one.state.var_types.size(), 1u);
  auto two = infer_in<TypeChecker>(map({lam({}, v("c"))}), scope);
  ASSERT_TRUE(two.out);
  ASSERT_EQ(two.state.var_types.size(), 2u);
  EXPECT_EQ(show(two.state.var_types[0]), "i64");
  EXPECT_EQ(show(two.state.var_types[1]), "U");

  // The rebuilt term maps the checked lambda over the elaborated arguments.
  const Expr term = map({lam({"a", "b"}, v("a")), v("xn"), v("x1")});
  EXPECT_EQ(infer_in<Mapper>(term, scope).term(), "map(\\(a, b) => a, xn, x1)");
  ElabState casts = core::elab_state_new();
  casts.flexible_literals = true;
  auto cast = core::elaborator_infer(map({lam({"a"}, mk::call("__mul__", {v("a"), mk::float_(2.5)})), v("v5")}),
                                     scope, core::env_new(), AddCasts{}, casts);
  ASSERT_TRUE(cast);
  EXPECT_EQ(show(core::zonk_expr(cast->term, casts.subst)), "map(\\(a,) => a * cast(2.5, f32), v5)");

  // The type checker names the function type's parameters by position and
  // takes any rank; the other passes use the lambda's names and the slices' ranks.
  auto tc = core::elaborator_elaborate_app(v("map"), {v("g"), v("xn")}, scope, core::env_new(), TypeChecker{},
                                           one.state);
  ASSERT_TRUE(tc);
  EXPECT_EQ(show(tc->arg_types[0]), "(a: Tensor[f32][[3]]) -> f32");
  MapperState ms;
  auto mp = core::elaborator_elaborate_app(v("map"), {lam({"row"}, v("row")), v("xn")}, scope, core::env_new(),
                                           Mapper{}, ms);
  ASSERT_TRUE(mp);
  ASSERT_EQ(mp->arg_types.size(), 1u);
  const auto* pi = core::as<Expr::Lam>(core::as<Expr::App>(mp->typed.term)->args[0]);
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(pi->params[0], "row");
}

}  // namespace
}  // namespace ormik::passes
