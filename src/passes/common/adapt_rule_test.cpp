#include "passes/common/adapt_rule.h"

#include "passes/pass_test_support.h"
#include "passes/instantiate_helpers/primitives/adapt.h"
#include "passes/primitives.h"

namespace ormik::passes {
namespace {

using namespace testing;

Expr adapt(ExprList args) { return mk::call("adapt", std::move(args)); }
Expr fn(std::vector<core::ExplicitParam> params, Expr result) { return mk::pi({}, std::move(params), std::move(result)); }

Scope adapt_scope() {
  const Expr params = mk::record_t({{"w", tensor(f32(), {3})}, {"b", tensor(f32(), {2})}});
  return scope_of({
      {"p", params},
      {"g", params},
      {"a", i64()},
      {"s", f32()},
      {"m", tensor(f32(), {2, 3})},
      {"v3", tensor(f32(), {3})},
      {"t", mk::tuple_t({f32(), f32()})},
      {"u", mk::tuple_t({f32(), f32()})},
      {"p32", tensor(f32(), {3})},
      {"p64", tensor(f64(), {3})},
      // update(x: f32 {0}, d: f32 {0}) -> f32, and its one-parameter cousin.
      {"update", fn({mk::explicit_("x", f32(), 0), mk::explicit_("d", f32(), 0)}, f32())},
      {"step", fn({mk::explicit_("x", f32(), 0)}, f32())},
      // A parameter that takes a whole vector, beside a scalar.
      {"scale", fn({mk::explicit_("x", tensor(f32(), {3}), 1), mk::explicit_("k", f32(), 0)}, tensor(f32(), {3}))},
      {"pair", fn({mk::explicit_("x", mk::tuple_t({f32(), f32()}), 0)}, f32())},
      // A tensor of records, whose fields the walk reaches.
      {"rs", tensor(mk::record_t({{"a", f32()}, {"b", f32()}}), {4, 2})},
      // id[T: U](x: T) -> T
      {"id", mk::pi({mk::implicit("T", mk::u())}, {mk::explicit_("x", v("T"), 0)}, v("T"))},
  });
}

TEST(AdaptRule, TypesAndErrorsAgreeAcrossPasses) {
  struct Case {
    Expr term;
    const char* want;
  };
  const Case cases[] = {
      {adapt({v("update"), v("p"), v("g")}), "{w: Tensor[f32][[3]], b: Tensor[f32][[2]]}"},
      {adapt({v("step"), v("m")}), "Tensor[f32][[2, 3]]"},
      {adapt({v("update")}), "`adapt` expects 2 arguments, but got 1"},
      {adapt({}), "`adapt` expects 2 arguments, but got 0"},
      {adapt({v("a"), v("p")}), "invalid arguments: `adapt` first argument must be a function, found `i64`"},
      // The trees are elaborated before the helper.
      {adapt({v("no_helper"), v("no_tree")}), "free variable `no_tree`"},
      {adapt({v("no_helper"), v("p")}), "free variable `no_helper`"},
      {adapt({v("step"), v("p"), v("g")}), "`adapt helper` expects 1 arguments, but got 2"},
      // A record beside a tensor is one leaf, which a scalar parameter refuses.
      {adapt({v("update"), v("p"), v("v3")}), "`f32` != `{w: Tensor[f32][[3]], b: Tensor[f32][[2]]}`"},
      // Each application instantiates T afresh.
      {mk::tuple({adapt({v("id"), v("p32")}), adapt({v("id"), v("p64")})}),
       "Tuple(Tensor[f32][[3]], Tensor[f64][[3]])"},
      {adapt({v("step"), v("t")}), "`f32` != `Tuple(f32, f32)`"},
  };
  const Scope scope = adapt_scope();
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.term));
    EXPECT_EQ(infer_everywhere(c.term, scope), c.want);
  }
}

TEST(AdaptRule, LambdaHelperOnlyInTheTypeChecker) {
  const core::SourceLoc at{4, 9, {4, 4}, {9, 20}, Symbol{}};
  const Expr lambda = mk::lam({"a", "b"}, v("a"), at);

  // The type the type checker checks a lambda helper against.
  ElabState fresh;
  const Expr built = adapt_lambda_helper_type(*as<Expr::Lam>(lambda), fresh);
  EXPECT_EQ(show(built), "(x0: ?0, x1: ?1) -> ?2");
  const auto* pi = as<Expr::Pi>(built);
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(pi->explicit_params[0].rank, 0u);
  EXPECT_EQ(pi->explicit_params[1].rank, 0u);
  ASSERT_TRUE(pi->loc);
  EXPECT_EQ(pi->loc->line, 4u);
  ASSERT_EQ(fresh.var_types.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(core::is<Expr::U>(fresh.var_types[i]));

  // Over two records of tensors the parameters take the merged leaf types,
  // and the result has the first record's structure.
  const Scope scope = adapt_scope();
  ElabState state;
  auto out = type_checker_handle_adapt({lambda, v("p"), v("g")}, scope, core::env_new(), TypeChecker{}, state);
  ASSERT_TRUE(out) << show(out.error());
  EXPECT_EQ(show(core::zonk_expr(out->arg_types[0], state.subst)), "(a: f32, b: f32) -> f32");
  EXPECT_EQ(show(out->typed), "{w: Tensor[f32][[3]], b: Tensor[f32][[2]]}");
  ASSERT_EQ(out->arg_types.size(), 3u);
  EXPECT_EQ(show(out->arg_types[1]), show(*scope.find("p")));

  const Expr term = adapt({lambda, v("p"), v("g")});
  EXPECT_EQ(infer_in<AddCasts>(term, scope).type(), "lambda needs a type annotation");
  EXPECT_EQ(infer_in<Mapper>(term, scope).type(), "lambda needs a type annotation");
  EXPECT_EQ(infer_in<InstantiateHelpers>(term, scope).type(), "lambda needs a type annotation");
}

TEST(AdaptRule, AddCastsRebuildsTheApplication) {
  auto run = infer_in<AddCasts>(adapt({v("update"), v("p"), v("g")}), adapt_scope());
  EXPECT_EQ(run.term(), "adapt(update, p, g)");
}

TEST(AdaptRule, MapperExpandsEveryAdapt) {
  struct Case {
    Expr term;
    const char* want;
    uint64_t counter_after;
  };
  const Case cases[] = {
      // A record of tensors: each field read and mapped.
      {adapt({v("step"), v("p")}),
       "{\n  w = map(\\(map_arg__0,) => step(map_arg__0), p.w),\n  b = map(\\(map_arg__1,) => step(map_arg__1), p.b)\n}",
       2},
      // A rank-2 leaf under a scalar parameter: two levels of map.
      {adapt({v("step"), v("m")}), "map(\\(map_arg__0,) => map(\\(map_arg__1,) => step(map_arg__1), map_arg__0), m)", 2},
      // A leaf within the parameter's rank: a plain call.
      {adapt({v("scale"), v("v3"), v("s")}), "scale(v3, s)", 0},
      {adapt({v("step"), v("s")}), "step(s)", 0},
      // Two tuples are read element by element; one tuple is a leaf.
      {adapt({v("update"), v("t"), v("u")}), "(update(t[0], u[0]), update(t[1], u[1]))", 0},
      {adapt({v("pair"), v("t")}), "pair(t)", 0},
      // A tensor of records is mapped down to its records, whose fields are
      // then expanded.
      {adapt({v("update"), v("rs"), v("rs")}),
       "map(\n"
       "  \\(map_arg__0, map_arg__1) => map(\n"
       "    \\(map_arg__2, map_arg__3) => {\n"
       "      a = update(map_arg__2.a, map_arg__3.a),\n"
       "      b = update(map_arg__2.b, map_arg__3.b)\n"
       "    },\n"
       "    map_arg__0,\n"
       "    map_arg__1\n"
       "  ),\n"
       "  rs,\n"
       "  rs\n"
       ")",
       4},
  };
  const Scope scope = adapt_scope();
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.term));
    auto run = infer_in<Mapper>(c.term, scope);
    EXPECT_EQ(run.term(), c.want);
    EXPECT_EQ(run.state.map_arg_counter, c.counter_after);
  }
}

TEST(AdaptRule, InstantiationReplacesANamedHelperByItsInstance) {
  // update as a helper definition: instantiated for the leaf types.
  const auto update = make_definition("update", {mk::explicit_("x", f32(), 0), mk::explicit_("d", f32(), 0)}, f32(),
                                      mk::call("__sub__", {v("x"), v("d")}));
  Scope scope = adapt_scope();
  scope.insert("update", definition_type(*update));
  InstantiationState state = instantiation_state({{"update", update}}, 4);
  auto out = core::elaborator_infer(adapt({v("update"), v("p"), v("g")}), scope, core::env_new(),
                                    InstantiateHelpers{}, state);
  ASSERT_TRUE(out) << show(out.error());
  EXPECT_EQ(show(out->term), "adapt(main__update__4, p, g)");
  EXPECT_EQ(show(out->type), "{w: Tensor[f32][[3]], b: Tensor[f32][[2]]}");
  ASSERT_EQ(state.instances.size(), 1u);
  const HelperInstance& inst = state.instances.at("main__update__4");
  EXPECT_EQ(show(Expr(Expr::Pi{core::clone_pi_data(inst.signature)})), "(x: f32, d: f32) -> f32");
  EXPECT_EQ(show(*inst.body.body), "x - d");
  EXPECT_EQ(state.counter, 5u);

  // A primitive name and a local function stay as elaborated, and make no
  // instance.
  for (const char* helper : {"larger", "update2"}) {
    Scope with_local = scope;
    with_local.insert("update2", *scope.find("update"));
    InstantiationState kept = instantiation_state({{"update", update}});
    auto same = core::elaborator_infer(adapt({v(helper), v("p"), v("g")}), with_local, core::env_new(),
                                       InstantiateHelpers{}, kept);
    ASSERT_TRUE(same) << show(same.error());
    EXPECT_EQ(show(same->term), std::string("adapt(") + helper + ", p, g)");
    EXPECT_TRUE(kept.instances.empty());
  }

  // Any other helper term is kept as it is.
  const Expr lambda = mk::lam({"a"}, v("a"));
  InstantiationState other = instantiation_state({{"update", update}});
  auto copied = instantiate_helpers_adapt_leaf_helper({lambda, v("p")}, lambda, {f32()}, scope, core::env_new(), other);
  ASSERT_TRUE(copied) << show(copied.error());
  expect_expr(*copied, lambda);
  EXPECT_TRUE(other.instances.empty());
}

}  // namespace
}  // namespace ormik::passes
