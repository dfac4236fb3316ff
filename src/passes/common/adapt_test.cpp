/*
 * Tests the structure walk of `adapt` by running both entry points on the same tree types and
 * comparing the leaf types, the result structure and the error text. Every case gets a fresh
 * ElabState and a helper signature of a chosen arity whose result is the variable R, so each leaf
 * of a walked structure prints as R. The lowering's walk is held to the same expectations, except
 * where only the helper's arity check fails. Further tests check which solutions stay in the state
 * after a success or a failure, the depth-first order of leaves, and a record of 5000 fields.
 */
#include "passes/common/adapt.h"

#include <optional>

#include "passes/pass_test_support.h"

namespace ormik::passes {
namespace {

using namespace testing;
using core::message;

// A helper signature of `arity` parameters returning `R`.
core::PiData helper(size_t arity) {
  // Parameter names and types are filler; the walk reads only how many there are and the result
  // type.
  std::vector<core::ExplicitParam> params;
  for (size_t i = 0; i < arity; ++i) params.push_back(mk::explicit_("p" + std::to_string(i), mk::u(), 0));
  // Returning the variable R makes every leaf of a walked structure show as `R`, so the structure
  // can be read straight from the printed result type.
  return core::PiData{{}, std::move(params), v("R"), std::nullopt};
}

// A rank-0 tensor has an empty shape list and prints as `Tensor[f64][[]]`; the merge cases below
// use it beside a plain f64.
Expr scalar_tensor(Expr elem) { return mk::tensor_t(std::move(elem), mk::list({})); }
// Ids come from state_fresh_var on the same state, so q(n) is the unknown that call just made.
Expr q(uint64_t id) { return mk::unknown(id); }

// Equal sizes plus every solved id of `a` found in `b` with the same term make the two
// substitutions equal, so a failed walk can be shown to have left no trial solution behind.
void expect_same_state(const ElabState& a, const ElabState& b) {
  EXPECT_EQ(a.pending.size(), b.pending.size());
  EXPECT_EQ(a.subst.size(), b.subst.size());
  a.subst.for_each([&](uint64_t id, const Expr& term) {
    const Expr* other = b.subst.find(id);
    ASSERT_NE(other, nullptr) << "?" << id;
    expect_expr(term, *other);
  });
  ASSERT_EQ(a.var_types.size(), b.var_types.size());
  for (size_t k = 0; k < a.var_types.size(); ++k) expect_expr(a.var_types[k], b.var_types[k]);
  EXPECT_EQ(a.in_tensor_shape, b.in_tensor_shape);
}

// An empty list gives an empty string; otherwise the printed types are joined with " | " in
// argument order.
std::string leaves(const ExprList& types) {
  std::string out;
  for (const Expr& t : types) out += (out.empty() ? "" : " | ") + show(t);
  return out;
}

// The error's kind and its own message, which prints every field (the
// displayed text of ExpectedGot would show only the cause).
std::string kind_and_fields(const CoreError& e) {
  // The names are picked by the variant's index, so this table must list CoreError's alternatives
  // in exactly their declared order; adding or moving an alternative without updating it mislabels
  // every later kind.
  static const char* const kinds[] = {"FreeVariable", "LambdaNeedsAnnotation", "HasNoType",
                                      "WrongArgumentCount", "NotAFunction", "CannotApply",
                                      "CannotHaveType", "SuffixLongerThanFull", "PrefixLongerThanFull",
                                      "NotEqual", "ExpectedGot", "CircularReference",
                                      "UnexpectedExpression", "InputRankTooLow", "CannotInferInputShape",
                                      "NonIntegerDimensions", "UnableToSolve", "UnableToSolveShape",
                                      "LambdaArityMismatch", "UnsupportedCoreExpression",
                                      "UnsupportedExpression", "TypeMismatch", "InvalidArguments",
                                      "Located", "Context"};
  return std::string(kinds[e.v.index()]) + ": " + message(e);
}

TEST(AdaptWalk, StructureLeavesAndErrors) {
  struct Case {
    const char* name;
    ExprList trees;
    size_t arity;
    // "leaf types => result type", or "Kind: message".
    const char* want;
  };
  // Used for three cases: a record beside a scalar, and a record whose field count differs.
  const Expr xy = mk::record_t({{"x", f64()}, {"y", i64()}});
  const Case cases[] = {
      {"one tuple is one leaf", {mk::tuple_t({f64(), i64()})}, 1, "Tuple(f64, i64) => R"},
      {"one empty tuple too", {mk::tuple_t({})}, 1, "Tuple() => R"},
      {"tuple beside a non-tuple is a leaf", {mk::tuple_t({f64(), f64()}), f64()}, 2,
       "Tuple(f64, f64) | f64 => R"},
      {"tuples of 2 and 3",
       {mk::tuple_t({f64(), f64()}), mk::tuple_t({f64(), f64(), f64()})},
       2,
       "NotEqual: `Tuple(f64, f64)` != `Tuple(f64, f64, f64)`"},
      {"tuples walked element by element",
       {mk::tuple_t({f64(), tensor(f64(), {2})}), mk::tuple_t({f64(), tensor(f64(), {2})})},
       2,
       "f64 | f64 => Tuple(R, Tensor[R][[2]])"},
      {"empty tuples of two trees", {mk::tuple_t({}), mk::tuple_t({})}, 2,
       "InvalidArguments: invalid arguments: `adapt` tuple arguments must have at least one element"},
      {"records match by name, first order kept",
       {mk::record_t({{"x", f64()}, {"y", f64()}}), mk::record_t({{"y", f32()}, {"x", f32()}})},
       2,
       "f64 | f32 => {x: R, y: R}"},
      {"a missing field",
       {mk::record_t({{"x", f64()}, {"y", f64()}}), mk::record_t({{"x", f64()}, {"z", f64()}})},
       2,
       "InvalidArguments: invalid arguments: `adapt` record field mismatch: missing `y`"},
      {"record beside a non-record is a leaf", {xy, f64()}, 2, "{x: f64, y: i64} | f64 => R"},
      {"field counts differ",
       {xy, mk::record_t({{"x", f64()}})},
       2,
       "NotEqual: `{x: f64, y: i64}` != `{x: f64}`"},
      {"field counts are checked before any field is walked",
       {mk::record_t({{"a", tensor(f64(), {3})}, {"b", f64()}}),
        mk::record_t({{"a", tensor(f64(), {4})}, {"b", f64()}, {"c", f64()}})},
       2,
       "NotEqual: `{a: Tensor[f64][[3]], b: f64}` != `{a: Tensor[f64][[4]], b: f64, c: f64}`"},
      {"an empty record", {mk::record_t({})}, 1,
       "InvalidArguments: invalid arguments: `adapt` record arguments must have at least one field"},
      {"a tensor's leaf is its element type", {tensor(f64(), {3})}, 1, "f64 => Tensor[R][[3]]"},
      {"shapes that do not unify",
       {tensor(f64(), {3}), tensor(f64(), {4})},
       2,
       "ExpectedGot: expected `Tensor[f64][[3]]`, got `Tensor[f64][[4]]`; caused by `3` != `4`"},
      {"helper arity differs from the tree count",
       {f64(), f64(), f64()},
       2,
       "WrongArgumentCount: `adapt helper` expects 2 arguments, but got 3"},
      {"leaves of one tree that do not merge",
       {mk::record_t({{"a", i64()}, {"b", f64()}})},
       1,
       "ExpectedGot: expected `i64`, got `f64`; caused by `i64` != `f64`"},
      {"a rank-0 tensor merges with its element type",
       {mk::record_t({{"a", scalar_tensor(f64())}, {"b", f64()}}), mk::record_t({{"a", f64()}, {"b", f64()}})},
       2,
       "Tensor[f64][[]] | f64 => {a: R, b: R}"},
      {"in either order",
       {mk::record_t({{"a", f64()}, {"b", scalar_tensor(f64())}}), mk::record_t({{"a", f64()}, {"b", f64()}})},
       2,
       "Tensor[f64][[]] | f64 => {a: R, b: R}"},
      {"no tree at all", {}, 1, "WrongArgumentCount: `adapt` expects 2 arguments, but got 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ElabState state;
    // The handlers' walk, the only one that checks the helper's arity against the number of trees.
    auto walked = adapt_walk_arguments(helper(c.arity), c.trees, state);
    const std::string got =
        walked ? leaves(walked->leaf_types) + " => " + show(walked->result_type) : kind_and_fields(walked.error());
    EXPECT_EQ(got, c.want);

    // The lowering's walk decides alike and differs only in never checking
    // the helper's arity.
    ElabState lowering_state;
    auto lowered = adapt_walk_for_lowering(c.trees, lowering_state);
    if (walked) {
      ASSERT_TRUE(lowered) << show(lowered.error());
      EXPECT_EQ(leaves(*lowered), leaves(walked->leaf_types));
    } else if (as<CoreError::WrongArgumentCount>(walked.error()) && !c.trees.empty()) {
      ASSERT_TRUE(lowered) << show(lowered.error());
      EXPECT_EQ(leaves(*lowered), "f64 | f64 | f64");
    } else {
      ASSERT_FALSE(lowered);
      EXPECT_EQ(kind_and_fields(lowered.error()), c.want);
    }
  }
}

TEST(AdaptWalk, ShapeUnificationsCommit) {
  // [n] against [3] solves n.
  ElabState state;
  // A fresh unknown typed i64 serves as a dimension; its id is what q(n) refers to.
  const uint64_t n = core::state_fresh_var(state, i64());
  auto walked = adapt_walk_arguments(helper(2), {tensor(f64(), {q(n)}), tensor(f64(), {3})}, state);
  ASSERT_TRUE(walked) << show(walked.error());
  core::expect_solved(state, n, int_(3));
  // The walk leaves the in-tensor-shape flag cleared once the shape unification is done.
  EXPECT_FALSE(state.in_tensor_shape);

  // A third tree that is no tensor makes the position a leaf; the first two
  // trees' shapes stay unified.
  ElabState three;
  const uint64_t m = core::state_fresh_var(three, i64());
  auto leaf = adapt_walk_arguments(helper(3), {tensor(f64(), {q(m)}), tensor(f64(), {3}), f64()}, three);
  ASSERT_TRUE(leaf) << show(leaf.error());
  // Leaf types are reported as found, not substituted: the first still shows ?0 although the state
  // has solved it to 3.
  EXPECT_EQ(leaves(leaf->leaf_types), "Tensor[f64][[?0]] | Tensor[f64][[3]] | f64");
  EXPECT_EQ(show(leaf->result_type), "R");
  core::expect_solved(three, m, int_(3));

  // A literal 1 on the right matches any dimension inside a shape.
  ElabState broadcast;
  EXPECT_TRUE(adapt_walk_arguments(helper(2), {tensor(f64(), {5}), tensor(f64(), {1})}, broadcast));
}

TEST(AdaptWalk, FailedStepsLeaveTheStateAsItWas) {
  // The shape unification solves ?0 := 3 before 4 meets 5.
  ElabState state;
  // The first fresh unknown has id 0, which is why q(0) names it below.
  core::state_fresh_var(state, i64());
  const ElabState before = state;
  // The trial copy holding ?0 := 3 is dropped when 4 meets 5, so the state must equal the
  // snapshot.
  auto shapes = adapt_walk_for_lowering({tensor(f64(), {q(0), int_(4)}), tensor(f64(), {3, 5})}, state);
  ASSERT_FALSE(shapes);
  EXPECT_TRUE(as<CoreError::ExpectedGot>(shapes.error()));
  expect_same_state(state, before);

  // The merge step solves ?0 := f64 before i64 meets f64.
  ElabState merge;
  // Typed U this time, since ?0 stands for an element type, not a dimension.
  core::state_fresh_var(merge, mk::u());
  const ElabState merge_before = merge;
  // With one tree the two tuples are that tree's leaves, merged into one type; the merge solves ?0
  // against f64 before its second element fails.
  auto merged = adapt_walk_for_lowering(
      {mk::record_t({{"a", mk::tuple_t({q(0), i64()})}, {"b", mk::tuple_t({f64(), f64()})}})}, merge);
  ASSERT_FALSE(merged);
  EXPECT_EQ(kind_and_fields(merged.error()),
            "ExpectedGot: expected `Tuple(?0, i64)`, got `Tuple(f64, f64)`; caused by `i64` != `f64`");
  expect_same_state(merge, merge_before);

  // Steps that succeeded before a failure stay committed.
  ElabState partial;
  const uint64_t n = core::state_fresh_var(partial, i64());
  // Field `a` unifies [n] with [3] and commits; field `b` then fails on 2 against 4, and the
  // earlier solution is kept.
  auto later = adapt_walk_for_lowering({mk::record_t({{"a", tensor(f64(), {q(n)})}, {"b", tensor(f64(), {2})}}),
                                        mk::record_t({{"a", tensor(f64(), {3})}, {"b", tensor(f64(), {4})}})},
                                       partial);
  ASSERT_FALSE(later);
  core::expect_solved(partial, n, int_(3));
}

TEST(AdaptWalk, LeavesAreCollectedDepthFirst) {
  // A record of a tuple and a tensor of records, beside its twin.
  const Expr tree = mk::record_t({
      {"t", mk::tuple_t({i64(), mk::int_t(32)})},
      {"s", tensor(mk::record_t({{"u", mk::int_t(8)}, {"w", mk::int_t(16)}}), {2})},
  });
  ElabState state;
  // One tree's leaves do not merge: the first failure shows the first two
  // leaves, the tuple at t and then u inside s.
  auto walked = adapt_walk_arguments(helper(1), {tree}, state);
  ASSERT_FALSE(walked);
  EXPECT_EQ(kind_and_fields(walked.error()),
            "ExpectedGot: expected `Tuple(i64, i32)`, got `i8`; caused by `Tuple(i64, i32)` != `i8`");

  // The fields come in the other order, and inside `s` so do `w` and `u`; matching is by name, so
  // the walk still succeeds.
  const Expr twin = mk::record_t({
      {"s", tensor(mk::record_t({{"w", f64()}, {"u", f64()}}), {2})},
      {"t", mk::tuple_t({f64(), f64()})},
  });
  const Expr uniform = mk::record_t({
      {"t", mk::tuple_t({f64(), f64()})},
      {"s", tensor(mk::record_t({{"u", f64()}, {"w", f64()}}), {2})},
  });
  ElabState two;
  auto both = adapt_walk_arguments(helper(2), {uniform, twin}, two);
  ASSERT_TRUE(both) << show(both.error());
  // The result follows the first tree's field order, not the twin's.
  EXPECT_EQ(show(both->result_type), "{t: Tuple(R, R), s: Tensor[{u: R, w: R}][[2]]}");
}

TEST(AdaptWalk, ThousandsOfLeaves) {
  core::RecordFields fields;
  // 5000 fields matched by name across two trees; each tree's 5000 f32 leaves merge into a single
  // f32.
  for (int i = 0; i < 5000; ++i) fields.emplace_back("w" + std::to_string(i), tensor(f32(), {4}));
  const Expr tree = mk::record_t(std::move(fields));
  ElabState state;
  auto walked = adapt_walk_arguments(helper(2), {tree, tree}, state);
  ASSERT_TRUE(walked) << show(walked.error());
  EXPECT_EQ(leaves(walked->leaf_types), "f32 | f32");
  EXPECT_EQ(as<Expr::RecordT>(walked->result_type)->fields.size(), 5000u);
}

}  // namespace
}  // namespace ormik::passes
