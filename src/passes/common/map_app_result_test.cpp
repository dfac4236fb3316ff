/*
 * Checks the mapped-application helpers against their rendered output: the rank `mapping_rank`
 * reads from a type, the nested `map` terms the two builders write, and the widened result type
 * `compute_map_app_result` computes. Terms are printed with `render_expr` at width 1000 so each
 * fits on one line. The counter passed to the builders is checked after each call, since callers
 * share it across applications. Result cases each get a fresh `ElabState` because broadcasting and
 * unification write into it.
 */
#include "passes/common/map_app_result.h"

#include <gtest/gtest.h>

namespace ormik::passes {
namespace {

using core::Expr;
using core::ExprList;
using core::kAnyRank;
namespace mk = core::mk;

Expr f32() { return mk::float_t(32); }
// Builds a tensor over a literal shape list, the form whose length `mapping_rank` counts;
// `mk::tensor_t` called directly gives a shape that is not a list.
Expr tensor(Expr elem, ExprList dims) { return mk::tensor_t(std::move(elem), mk::list(std::move(dims))); }
Expr v(const char* name) { return mk::var(name); }

TEST(MapAppRank, ReadsTheTypeAsItStands) {
  EXPECT_EQ(mapping_rank(tensor(f32(), {v("a"), v("b"), v("c")})), 3u);
  EXPECT_EQ(mapping_rank(tensor(f32(), {})), 0u);
  // A shape held by a variable is not a literal list, so the tensor brings rank 1.
  EXPECT_EQ(mapping_rank(mk::tensor_t(f32(), v("s"))), 1u);
  // The unknown shape is not zonked or evaluated, so it also counts as 1.
  EXPECT_EQ(mapping_rank(mk::tensor_t(f32(), mk::unknown(4))), 1u);
  EXPECT_EQ(mapping_rank(mk::bool_t()), 0u);
  // An unknown standing for the whole type is not a tensor type, so it brings 0.
  EXPECT_EQ(mapping_rank(mk::unknown(0)), 0u);
  // A tensor of tensors brings the dimensions of every level.
  EXPECT_EQ(mapping_rank(tensor(tensor(f32(), {v("c")}), {v("a"), v("b")})), 3u);
  // The inner level's shape `s` is not a literal list and adds nothing, so only the outer `[a]`
  // counts.
  EXPECT_EQ(mapping_rank(tensor(mk::tensor_t(f32(), v("s")), {v("a")})), 1u);
}

TEST(MapAppBuild, PeelsTheGreatestExcessFirst) {
  // f with ranks 1 and 1 over A (rank 3) and B (rank 2).
  uint64_t counter = 0;
  // A has an excess of 2 and B an excess of 1. The outer level maps only A as `map_arg__0`. The
  // inner level maps that slice (excess now 1) together with B, using names 1 and 2, so three
  // names are drawn.
  Expr t = build_mapped_application(v("f"), {{3, v("A")}, {2, v("B")}}, {1, 1}, counter);
  EXPECT_EQ(core::render_expr(t, 1000),
            "map(\\(map_arg__0,) => map(\\(map_arg__1, map_arg__2) => f(map_arg__1, map_arg__2), map_arg__0, B), A)");
  EXPECT_EQ(counter, 3u);
}

TEST(MapAppBuild, Cases) {
  struct Case {
    const char* what;
    std::vector<RankedArg> args;
    std::vector<uint64_t> ranks;
    const char* printed;
    uint64_t counter_after;
  };
  // The counter starts at 5, so each printed name and `counter_after` show names continuing from
  // the caller's counter; "no excess" leaves it at 5.
  const Case cases[] = {
      {"no excess", {{1, v("a")}, {0, v("s")}}, {1, 0}, "f(a, s)", 5},
      {"any rank never maps", {{4, v("a")}}, {kAnyRank}, "f(a)", 5},
      {"equal excess maps both per level",
       {{2, v("a")}, {2, v("b")}},
       {1, 1},
       "map(\\(map_arg__5, map_arg__6) => f(map_arg__5, map_arg__6), a, b)",
       7},
      {"scalar stays innermost",
       {{0, v("s")}, {3, v("a")}},
       {0, 1},
       "map(\\(map_arg__5,) => map(\\(map_arg__6,) => f(s, map_arg__6), map_arg__5), a)",
       7},
      {"arguments beyond the ranks pass through", {{1, v("a")}, {3, v("b")}}, {0}, "map(\\(map_arg__5,) => f(map_arg__5, b), a)", 6},
      // An argument left out of a level moves into its lambda, evaluated per
      // slice; one that may draw is bound outside, all draws in written order.
      {"a pure unmapped argument moves inside",
       {{2, v("a")}, {1, mk::call("exp", {v("b")})}},
       {0, 0},
       "map(\\(map_arg__5,) => map(\\(map_arg__6, map_arg__7) => f(map_arg__6, map_arg__7), map_arg__5, exp(b)), a)",
       8},
      {"an unmapped draw is bound outside",
       {{2, v("a")}, {1, mk::call("rand", {v("s")})}},
       {0, 0},
       "map_arg__6 = rand(s)\n"
       "map(\\(map_arg__5,) => map(\\(map_arg__7, map_arg__8) => f(map_arg__7, map_arg__8), map_arg__5, map_arg__6), a)",
       9},
      {"so is a call of an op, after a mapped draw",
       {{2, mk::call("randn", {v("s")})}, {1, mk::call("g", {v("b")})}},
       {0, 0},
       "map_arg__5 = randn(s)\nmap_arg__7 = g(b)\n"
       "map(\\(map_arg__6,) => map(\\(map_arg__8, map_arg__9) => f(map_arg__8, map_arg__9), map_arg__6, map_arg__7), map_arg__5)",
       10},
      // Fresh names skip what the level's lambda and lets read: a program's
      // own map_arg__5 became the slice.
      {"a name the lambda reads is not captured",
       {{2, v("a")}, {0, v("map_arg__5")}},
       {1, 0},
       "map(\\(map_arg__6,) => f(map_arg__6, map_arg__5), a)",
       7},
      {"nor one a drawn let scopes over",
       {{1, mk::call("rand", {v("s")})}, {1, v("map_arg__5")}},
       {1, 0},
       "map_arg__6 = rand(s)\n"
       "map(\\(map_arg__7,) => f(map_arg__6, map_arg__7), map_arg__5)",
       8},
  };
  for (const Case& c : cases) {
    // Each case restarts at 5 so that its names are independent of the other cases.
    uint64_t counter = 5;
    Expr t = build_mapped_application(v("f"), c.args, c.ranks, counter);
    EXPECT_EQ(core::render_expr(t, 1000), c.printed) << c.what;
    EXPECT_EQ(counter, c.counter_after) << c.what;
  }
}

// x has rank word 0 and brings 2, so it has two levels; y brings exactly its rank word 1 and is
// never mapped.
TEST(MapAppBuild, ScopedRenamesMappedParametersInTheBody) {
  uint64_t counter = 0;
  Expr body = mk::call("g", {v("x"), v("y")});
  Expr t = build_mapped_application_scoped(body, {{"x", 0, 2}, {"y", 1, 1}}, counter);
  // Inside the body, x becomes `map_arg__1`, the name of the innermost level it reaches, while the
  // outer level maps over the original `x`.
  EXPECT_EQ(core::render_expr(t, 1000), "map(\\(map_arg__0,) => map(\\(map_arg__1,) => g(map_arg__1, y), map_arg__0), x)");
  EXPECT_EQ(counter, 2u);
  // With the any-rank word, x has no excess, so the body comes back unchanged.
  EXPECT_EQ(core::fmt_expr(build_mapped_application_scoped(body, {{"x", kAnyRank, 5}}, counter)), "g(x, y)");
  counter = 0;
  // The body already reads `map_arg__0`, so the first fresh name skips to `map_arg__1`.
  Expr reads = mk::call("g", {v("x"), v("map_arg__0")});
  EXPECT_EQ(core::render_expr(build_mapped_application_scoped(reads, {{"x", 0, 1}}, counter), 1000),
            "map(\\(map_arg__1,) => g(map_arg__1, map_arg__0), x)");
}

struct ResultCase {
  const char* what;
  ExprList arg_types;
  std::vector<uint64_t> ranks;
  Expr result;
  const char* printed;
};

// At rank 1, `[n, m, k]` brings the prefix `[n, m]` and `[m, k]` brings `[m]`. They pair at the
// inner end (m with m), and the longest prefix, `[n, m]`, goes in front of `f32`.
TEST(MapAppResult, WidensByTheLongestPrefix) {
  const ResultCase cases[] = {
      {"example: [n, m] and [m] line up at their inner end",
       {tensor(f32(), {v("n"), v("m"), v("k")}), tensor(f32(), {v("m"), v("k")})},
       {1, 1},
       f32(),
       "Tensor[f32][[n, m]]"},
      {"prefix before a literal result shape",
       {tensor(f32(), {mk::int_(2), mk::int_(5)})},
       {1},
       tensor(f32(), {mk::int_(7)}),
       "Tensor[f32][[2, 7]]"},
      {"result shape not a literal: append",
       {tensor(f32(), {v("n"), v("k")})},
       {1},
       mk::tensor_t(f32(), v("s")),
       "Tensor[f32][append([n], s)]"},
      {"any rank never maps", {tensor(f32(), {v("n"), v("k")})}, {kAnyRank}, f32(), "f32"},
      {"fewer dimensions than the rank", {tensor(f32(), {v("k")})}, {2}, f32(), "f32"},
      {"shape not a literal gives no prefix", {mk::tensor_t(f32(), v("s"))}, {1}, f32(), "f32"},
      {"shape not a literal at rank 0 is mapped whole", {mk::tensor_t(f32(), v("s")), f32()}, {0, 0}, f32(),
       "Tensor[f32][s]"},
      {"an append at rank 0 is not mapped whole",
       {mk::tensor_t(f32(), mk::call("append", {mk::list({mk::int_(2)}), v("s")}))},
       {0},
       f32(),
       "f32"},
      {"a broadcast 1 gives way to the dimension it stands for",
       {tensor(f32(), {mk::int_(1), v("n"), v("k")}), tensor(f32(), {v("m"), v("n"), v("k")})},
       {1, 1},
       f32(),
       "Tensor[f32][[m, n]]"},
      {"position by position from the inner end",
       {tensor(f32(), {v("a"), mk::int_(1), v("k")}), tensor(f32(), {v("b"), v("k")})},
       {1, 1},
       f32(),
       "Tensor[f32][[a, b]]"},
      {"all broadcasting: the first that reaches the position",
       {tensor(f32(), {mk::int_(1), v("k")}), tensor(f32(), {mk::int_(0), v("k")})},
       {1, 1},
       f32(),
       "Tensor[f32][[1]]"},
  };
  for (const ResultCase& c : cases) {
    // Broadcasting and unification write into the state, so each case starts from a new one.
    core::ElabState state = core::elab_state_new();
    auto r = compute_map_app_result(c.arg_types, c.ranks, c.result, state, core::env_new());
    ASSERT_TRUE(r) << c.what << ": " << core::display_core_error(r.error());
    EXPECT_EQ(core::fmt_expr(*r), c.printed) << c.what;
  }
}

TEST(MapAppResult, BroadcastsPrefixesThroughTheState) {
  // [1, n] against [m, n]: 1 broadcasts against m (recorded), n unifies.
  core::ElabState state = core::elab_state_new();
  ExprList types = {tensor(f32(), {mk::int_(1), v("n"), v("k")}), tensor(f32(), {v("m"), v("n"), v("k")})};
  ASSERT_TRUE(compute_map_app_result(types, {1, 1}, f32(), state, core::env_new()));
  // Only `m`, the dimension that 1 broadcast against, is recorded; `n` against `n` unifies and
  // records nothing.
  EXPECT_EQ(state.broadcast_dims.size(), 1u);
  EXPECT_TRUE(state.broadcast_dims.count(v("m")));

  // Unknown dimensions of a later, longer prefix are solved by the pairing.
  state = core::elab_state_new();
  // This creates the integer unknown that `mk::unknown(0)` refers to.
  core::state_fresh_var(state, mk::int_t(64));
  types = {tensor(f32(), {mk::unknown(0), v("k")}), tensor(f32(), {v("b"), mk::int_(3), v("k")})};
  // The prefix `[?0]` pairs at the inner end with 3, so `?0` is solved to 3, and `b` from the
  // longer prefix leads.
  auto r = compute_map_app_result(types, {1, 1}, f32(), state, core::env_new());
  ASSERT_TRUE(r);
  EXPECT_EQ(core::fmt_expr(*r), "Tensor[f32][[b, 3]]");
  EXPECT_EQ(core::fmt_expr(core::zonk_expr(mk::unknown(0), state.subst)), "3");

  // Mismatched prefixes fail with the unifier's error.
  state = core::elab_state_new();
  types = {tensor(f32(), {mk::int_(2), v("k")}), tensor(f32(), {mk::int_(3), v("k")})};
  // Neither 2 nor 3 is 0 or 1, so the two cannot broadcast and unification fails.
  EXPECT_FALSE(compute_map_app_result(types, {1, 1}, f32(), state, core::env_new()));
}

TEST(MapAppResult, ShapesHeldByNamesAtRankZeroAreOneShape) {
  // An open shape is solved to the other; two rigid names differ.
  core::ElabState state = core::elab_state_new();
  // Unknown 0 is a shape: a list of 64-bit integers.
  core::state_fresh_var(state, mk::list({mk::int_t(64)}));
  ExprList types = {mk::tensor_t(f32(), mk::unknown(0)), mk::tensor_t(f32(), v("s"))};
  auto r = compute_map_app_result(types, {0, 0}, f32(), state, core::env_new());
  ASSERT_TRUE(r);
  EXPECT_EQ(core::fmt_expr(*r), "Tensor[f32][s]");
  EXPECT_EQ(core::fmt_expr(core::zonk_expr(mk::unknown(0), state.subst)), "s");

  state = core::elab_state_new();
  types = {mk::tensor_t(f32(), v("s")), mk::tensor_t(f32(), v("t"))};
  r = compute_map_app_result(types, {0, 0}, f32(), state, core::env_new());
  ASSERT_FALSE(r);
  EXPECT_EQ(core::display_core_error(r.error()), "`s` != `t`");

  // Beside literal mapped dimensions a name cannot stand for the broadcast
  // of both; an argument of rank 1 or more is not mapped whole and counts not.
  state = core::elab_state_new();
  // At rank 0 both whole shapes are prefixes, so `s` must equal `[2, 3]`.
  types = {mk::tensor_t(f32(), v("s")), tensor(f32(), {mk::int_(2), mk::int_(3)})};
  r = compute_map_app_result(types, {0, 0}, f32(), state, core::env_new());
  ASSERT_FALSE(r);
  EXPECT_EQ(core::display_core_error(r.error()), "`s` != `[2, 3]`");
  // The state is not reset here; the `append` shape fails against `[2, 3]` in the same way.
  types[0] = mk::tensor_t(f32(), mk::call("append", {mk::list({mk::int_(2)}), v("s")}));
  r = compute_map_app_result(types, {0, 0}, f32(), state, core::env_new());
  ASSERT_FALSE(r);
  EXPECT_EQ(core::display_core_error(r.error()), "`append([2], s)` != `[2, 3]`");
  state = core::elab_state_new();
  // At rank 1 the `append` shape brings no prefix, and `[2, 3]` brings `[2]`, so the result is
  // `[2]` with no conflict.
  r = compute_map_app_result(types, {1, 1}, f32(), state, core::env_new());
  ASSERT_TRUE(r);
  EXPECT_EQ(core::fmt_expr(*r), "Tensor[f32][[2]]");
}

TEST(MapAppResult, AFailureNamesTheArgumentWhoseDimensionsFail) {
  struct Case {
    const char* what;
    ExprList arg_types;
    std::vector<uint64_t> ranks;
    size_t failing;
    const char* message;
  };
  // Builds a tensor whose shape `mk::shape` makes from integer literals.
  auto ints = [](std::initializer_list<int64_t> dims) { return mk::tensor_t(f32(), mk::shape(dims)); };
  const Case cases[] = {
      {"the later prefix", {ints({2, 4}), ints({3})}, {0, 0}, 1, "`3` != `4`"},
      {"the later prefix, longer", {ints({3}), ints({2, 4})}, {0, 0}, 1, "`3` != `4`"},
      {"after one that fits", {ints({2, 4}), ints({4}), ints({3})}, {0, 0, 0}, 2, "`3` != `4`"},
      {"two names for one shape", {mk::tensor_t(f32(), v("s")), mk::tensor_t(f32(), v("t"))}, {0, 0}, 1,
       "`s` != `t`"},
      {"a name beside literal dimensions", {mk::tensor_t(f32(), v("s")), ints({2, 3})}, {0, 0}, 0,
       "`s` != `[2, 3]`"},
  };
  for (const Case& c : cases) {
    core::ElabState state = core::elab_state_new();
    // The index starts at SIZE_MAX, the value for no argument in particular, so each case shows
    // that an index was written.
    size_t failing = SIZE_MAX;
    auto r = compute_map_app_result(c.arg_types, c.ranks, f32(), state, core::env_new(), &failing);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(core::display_core_error(r.error()), c.message) << c.what;
    EXPECT_EQ(failing, c.failing) << c.what;
  }
}

TEST(MapAppResult, NoArgumentsKeepsTheResultUnevaluated) {
  core::ElabState state = core::elab_state_new();
  core::Env env = core::env_new();
  core::env_bind(env, "n", mk::int_(3));
  Expr result = mk::tensor_t(f32(), mk::list({v("n")}));
  auto r = compute_map_app_result({}, {}, result, state, env);
  ASSERT_TRUE(r);
  // With no arguments, the result is returned as given, so `n` is not replaced by its bound value.
  EXPECT_EQ(core::fmt_expr(*r), "Tensor[f32][[n]]");
  // With an argument the type is evaluated.
  r = compute_map_app_result({mk::bool_t()}, {0}, result, state, env);
  ASSERT_TRUE(r);
  EXPECT_EQ(core::fmt_expr(*r), "Tensor[f32][[3]]");
}

}  // namespace
}  // namespace ormik::passes
