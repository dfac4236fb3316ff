/*
 * Exercises unify_expected's choice among the broadcast, prefix, rank-zero and plain rules, the
 * shape and dimension helpers behind them, and the error each failure reports. Small builders make
 * terms; busy_state gives a state with history in every field, and expect_same_state compares two
 * states field by field, so the failure table can show that a rejected call rolls every trial
 * back. check runs unify_expected in an empty environment, so normalising uses only the
 * substitution and evaluation. The tests rely on fresh ids counting up from 0 across unknowns and
 * literal types, as the rank-zero number test asserts.
 */
#include <gtest/gtest.h>
#include "core/test_support.h"

#include "core/error.h"
#include "core/unify.h"

namespace ormik::core {
namespace {

Expr q(uint64_t id) { return mk::unknown(id); }
Expr v(const char* name) { return mk::var(name); }
Expr n(int64_t value) { return mk::int_(value); }
Expr f32() { return mk::float_t(32); }
Expr i64() { return mk::int_t(64); }
Expr tensor(Expr elem, std::initializer_list<int64_t> dims) { return mk::tensor_t(std::move(elem), mk::shape(dims)); }
Expr tensor_over(Expr elem, Expr shape) { return mk::tensor_t(std::move(elem), std::move(shape)); }

// A state with some history in every field, so that a trial that leaks
// into any of them shows.
ElabState busy_state(size_t unknowns) {
  // With busy_state(2), ?0 and ?1 stay free, ?2 is a literal type and ?3 is solved to an 8-bit
  // int, so table cases may bind only ?0 and ?1.
  ElabState s = elab_state_new();
  for (size_t i = 0; i < unknowns; ++i) state_fresh_var(s, mk::u());
  const uint64_t lit = state_fresh_literal_type(s, LiteralInfo{true, std::nullopt, 7, 0});
  const uint64_t solved = state_fresh_var(s, mk::u());
  s.subst.insert(solved, mk::int_t(8));
  s.pending.push_back(PendingConstraint{PendingConstraint::DeferredEq{mk::call("__add__", {q(lit), n(1)}), v("k")}});
  s.broadcast_dims.insert(v("b"));
  s.flexible_literals = true;
  return s;
}

bool same_pair(const Expr& a1, const Expr& a2, const Expr& b1, const Expr& b2) {
  return expr_eq(a1, b1) && expr_eq(a2, b2);
}

// Every field of the two states, contents included.
void expect_same_state(const ElabState& got, const ElabState& want) {
  // Pending constraints are compared in order and by alternative; only Append and DeferredEq are
  // looked into.
  ASSERT_EQ(got.pending.size(), want.pending.size());
  for (size_t i = 0; i < got.pending.size(); ++i) {
    const PendingConstraint& a = got.pending[i];
    const PendingConstraint& b = want.pending[i];
    ASSERT_EQ(a.v.index(), b.v.index());
    if (const auto* x = std::get_if<PendingConstraint::Append>(&a.v)) {
      const auto& y = std::get<PendingConstraint::Append>(b.v);
      EXPECT_TRUE(same_pair(x->left, x->right, y.left, y.right));
    } else {
      const auto& x2 = std::get<PendingConstraint::DeferredEq>(a.v);
      const auto& y2 = std::get<PendingConstraint::DeferredEq>(b.v);
      EXPECT_TRUE(same_pair(x2.left, x2.right, y2.left, y2.right));
    }
  }
  ASSERT_EQ(got.var_types.size(), want.var_types.size());
  for (size_t i = 0; i < got.var_types.size(); ++i) EXPECT_TRUE(expr_eq(got.var_types[i], want.var_types[i]));
  ASSERT_EQ(got.subst.size(), want.subst.size());
  // Equal sizes plus every key of want found in got proves both substitutions have the same keys,
  // whatever order for_each visits them in.
  want.subst.for_each([&](uint64_t id, const Expr& term) {
    const Expr* other = got.subst.find(id);
    ASSERT_NE(other, nullptr) << "?" << id;
    EXPECT_TRUE(expr_eq(*other, term)) << "?" << id;
  });
  ASSERT_EQ(got.broadcast_dims.size(), want.broadcast_dims.size());
  // The two sets are walked in step, which relies on both ordering their elements alike; the size
  // check keeps b from running past its end.
  for (auto a = got.broadcast_dims.begin(), b = want.broadcast_dims.begin(); a != got.broadcast_dims.end(); ++a, ++b)
    EXPECT_TRUE(expr_eq(*a, *b));
  ASSERT_EQ(got.literal_types.size(), want.literal_types.size());
  // Literal types are matched by id, and only their is_integer and int_value fields are compared.
  for (uint64_t id : literal_ids_in_order(got)) {
    const LiteralInfo* b = want.literal_types.find(id);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(got.literal_types.find(id)->is_integer, b->is_integer);
    EXPECT_EQ(got.literal_types.find(id)->int_value, b->int_value);
  }
  EXPECT_EQ(got.flexible_literals, want.flexible_literals);
  EXPECT_EQ(got.in_tensor_shape, want.in_tensor_shape);
}

// rank is taken by value, so the reference parameter of unify_expected gets a local copy and the
// case's own rank is never changed.
Result<void> check(const Expr& expected, uint64_t rank, const Expr& found, ElabState& s) {
  return unify_expected(expected, rank, found, env_new(), s);
}

TEST(ExpectedRules, TableOfAcceptedCalls) {
  // ?0 and ?1 are free to be solved; `want` lists what they become.
  struct Case {
    const char* what;
    Expr expected;
    uint64_t rank;
    Expr found;
    std::vector<std::pair<uint64_t, Expr>> want;
  };
  // Worked trace of the prefix case: found shape [3, 4] is not longer than the kAnyRank word, so
  // the prefix rule runs; ?0 unifies with Tensor[f32][u], unify_shapes pairs 3 with 3 and leaves
  // [4] for u, so ?0 becomes Tensor[f32][[4]]. In the rank-0 case 2 > 0 picks the broadcast rule,
  // which unifies ?0 with the element type f32 alone.
  const Case cases[] = {
      {"same type: plain rule", tensor_over(f32(), mk::list({v("n")})), kAnyRank,
       tensor_over(f32(), mk::list({v("n")})), {}},
      {"prefix: open element absorbs trailing dims", tensor_over(q(0), mk::shape({3})), kAnyRank,
       tensor(f32(), {3, 4}), {{0, tensor(f32(), {4})}}},
      {"broadcast: leading dims dropped", tensor(f32(), {4}), 1, tensor(f32(), {2, 4}), {}},
      {"unknown expected, any rank: plain", q(0), kAnyRank, tensor(f32(), {3}), {{0, tensor(f32(), {3})}}},
      {"unknown expected, rank 0: element only", q(0), 0, tensor(f32(), {2, 3}), {{0, f32()}}},
      {"scalar against rank-0 tensor", f32(), kAnyRank, tensor(f32(), {}), {}},
      {"unknown against rank-0 tensor: element", q(0), kAnyRank, tensor(f32(), {}), {{0, f32()}}},
      // A shape holding a dimension is never empty, though its length is open.
      {"unknown against a tensor of open rank 1 or more: plain", q(0), kAnyRank,
       tensor_over(f32(), mk::call("append", {mk::shape({3}), q(1)})),
       {{0, tensor_over(f32(), mk::call("append", {mk::shape({3}), q(1)}))}}},
      {"unknown found shape, any rank: prefix fails, plain binds", tensor(f32(), {3}), kAnyRank,
       tensor_over(f32(), q(1)), {{1, mk::shape({3})}}},
      {"open shape expected, scalar found: the shape is empty", tensor_over(f32(), q(1)), 1, f32(),
       {{1, mk::shape({})}}},
      {"types are evaluated first", tensor_over(f32(), mk::list({mk::call("__add__", {n(1), n(2)})})), kAnyRank,
       tensor(f32(), {3}), {}},
  };
  // Each case starts from its own busy state; only the unknowns listed in want are checked, by
  // zonking them, and in_tensor_shape must be reset afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElabState s = busy_state(2);
    Result<void> r = check(c.expected, c.rank, c.found, s);
    ASSERT_TRUE(r) << message(r.error());
    for (const auto& [id, term] : c.want) expect_expr(zonk_expr(q(id), s.subst), term);
    EXPECT_FALSE(s.in_tensor_shape);
  }
}

TEST(ExpectedRules, ANumberWhereTheShapeIsLeftOpenIsOfRankZero) {
  // ?0 is a number's type, ?1 the type parameter that number was bound to
  // (as by the operands of 2.0 * 3.0), ?2 an unknown no number names.
  struct Case {
    const char* what;
    Expr expected;
    Expr found;
    uint64_t solved;
    Expr want;
  };
  const Case cases[] = {
      {"a number's own type", tensor_over(f32(), mk::todo()), q(0), 0, f32()},
      {"the type a number was bound to", tensor_over(f32(), mk::todo()), q(1), 1, f32()},
      {"an open element type", tensor_over(q(2), mk::todo()), q(0), 0, q(2)},
      // A shape unknown may still be fixed by another argument.
      {"a shape unknown waits", tensor_over(f32(), q(3)), q(0), 0, tensor_over(f32(), q(3))},
      {"an unknown that is not a number's", tensor_over(f32(), mk::todo()), q(2), 2,
       tensor_over(f32(), mk::todo())},
  };
  // ?0 is a float literal's type, ?1 and ?2 are free, ?3 is a shape unknown of type [i64]; for the
  // bound-to case ?0 is solved to ?1, so found ?1 is recognised through resolve_solved rather than
  // by its own id.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElabState s = elab_state_new();
    s.flexible_literals = true;
    ASSERT_EQ(state_fresh_literal_type(s, LiteralInfo{false, std::nullopt, 0, 2.0}), 0u);
    ASSERT_EQ(state_fresh_var(s, mk::u()), 1u);
    if (c.solved == 1) s.subst.insert(0, q(1));
    ASSERT_EQ(state_fresh_var(s, mk::u()), 2u);
    ASSERT_EQ(state_fresh_var(s, mk::list({i64()})), 3u);
    // The found type is never a tensor here, so the rank word cannot change the rule chosen; each
    // rank runs on a copy so the three runs do not see each other's bindings.
    for (uint64_t rank : {uint64_t{0}, uint64_t{1}, kAnyRank}) {
      ElabState t = s;
      Result<void> r = check(c.expected, rank, c.found, t);
      ASSERT_TRUE(r) << message(r.error());
      expect_expr(zonk_expr(q(c.solved), t.subst), c.want);
    }
  }
}

// Found [2, 1] against [4] at rank 1: length 2 > 1 picks broadcasting, and pairing from the back
// meets 4 with the literal 1, so 4 is recorded as the broadcast dimension and [2] is left to the
// passes. No unknown is involved, so nothing is bound.
TEST(ExpectedRules, BroadcastRecordsDimensionsMatchedAgainstOne) {
  ElabState s = elab_state_new();
  ASSERT_TRUE(check(tensor(f32(), {4}), 1, tensor(f32(), {2, 1}), s));
  ASSERT_EQ(s.broadcast_dims.size(), 1u);
  expect_expr(*s.broadcast_dims.begin(), n(4));
  EXPECT_TRUE(s.subst.empty());
}

// A found shape that is not a list broadcasts only at rank 0; broadcast_shapes then makes ?1 of
// type [i64] for the leading part and defers append(?1, [3]) = ?0.
TEST(ExpectedRules, BroadcastOfAnOpenShapeLeavesAnAppendConstraint) {
  // Found shape of unknown length at rank 0: the expected shape must be a
  // suffix of it, which the append solver settles later.
  ElabState s = elab_state_new();
  const uint64_t shape = state_fresh_var(s, mk::u());
  ASSERT_TRUE(check(tensor(f32(), {3}), 0, tensor_over(f32(), q(shape)), s));
  ASSERT_EQ(s.pending.size(), 1u);
  const auto& c = std::get<PendingConstraint::Append>(s.pending[0].v);
  expect_expr(c.left, mk::call("append", {q(1), mk::shape({3})}));
  expect_expr(c.right, q(shape));
  expect_expr(s.var_types[1], mk::list({i64()}));
}

// Each case copies its busy state before the call, then compares it after, so any binding, pending
// constraint, broadcast dimension or flag made by a failed trial would show.
TEST(ExpectedFailures, StateIsUntouchedAndErrorsAreReportedAsTheRuleSays) {
  struct Case {
    const char* what;
    Expr expected;
    uint64_t rank;
    Expr found;
    const char* error;  // message, with the expected and found types as printed
  };
  const Case cases[] = {
      // The broadcast rule's own errors come unwrapped.
      {"suffix longer than full", tensor(f32(), {3, 4, 5}), 1, tensor(f32(), {4, 5}),
       "suffix shape is longer than full shape: suffix_len=1, full_len=0"},
      {"broadcast element mismatch", tensor(i64(), {4}), 1, tensor(f32(), {2, 4}), "`f32` != `i64`"},
      // The prefix rule got as far as solving ?0 and making a shape unknown
      // before 3 met 4; the plain rule then fails too.
      {"prefix fails late, plain fails", tensor_over(q(0), mk::shape({3})), kAnyRank, tensor(f32(), {4, 5}),
       "expected `Tensor[?0][[3]]`, got `Tensor[f32][[4, 5]]`; caused by `[3]` != `[4, 5]`"},
      // The prefix rule solved the found shape to [] before the element
      // types disagreed.
      {"scalar expected, other element", i64(), kAnyRank, tensor_over(f32(), q(1)),
       "expected `i64`, got `Tensor[f32][?1]`; caused by `i64` != `Tensor[f32][?1]`"},
      {"open shape expected, other scalar", tensor_over(i64(), q(1)), 1, f32(),
       "expected `Tensor[i64][?1]`, got `f32`; caused by `Tensor[i64][?1]` != `f32`"},
      {"a type parameter's shape is not open", tensor_over(f32(), v("s")), 1, f32(),
       "expected `Tensor[f32][s]`, got `f32`; caused by `Tensor[f32][s]` != `f32`"},
      {"plain mismatch", mk::list_t(i64()), kAnyRank, mk::list_t(f32()),
       "expected `List(i64)`, got `List(f32)`; caused by `i64` != `f32`"},
  };
  // The length error reports what is left, not the full lengths: [3, 4, 5] against [4, 5] pairs 5
  // and 4, then finds one suffix dimension with nothing left of the full shape, giving
  // suffix_len=1 and full_len=0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElabState s = busy_state(2);
    const ElabState before = s;
    Result<void> r = check(c.expected, c.rank, c.found, s);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), c.error);
    expect_same_state(s, before);
  }
}

// A failed call leaves the state as it was, so the second check on the same state starts clean;
// the first fails as the prefix rule empties the shape but i64 meets f32, and the plain rule's
// mismatch is wrapped in ExpectedGot.
TEST(ExpectedFailures, ScalarExpectedRejectsAnotherElementType) {
  // A found tensor of rank 0 stands where a scalar is expected only when its
  // element type is that scalar.
  ElabState s = elab_state_new();
  Result<void> r = check(i64(), kAnyRank, tensor(f32(), {}), s);
  ASSERT_FALSE(r);
  EXPECT_NE(as<CoreError::ExpectedGot>(r.error()), nullptr);
  EXPECT_TRUE(check(i64(), kAnyRank, tensor(i64(), {}), s));
}

// ?t is solved to i32 before the call, so the error shows List(i32) rather than List(?t): both
// types are normalised before any rule runs.
TEST(ExpectedFailures, PlainRuleReportsNormalisedTypes) {
  ElabState s = elab_state_new();
  const uint64_t t = state_fresh_var(s, mk::u());
  s.subst.insert(t, mk::int_t(32));
  Result<void> r = check(mk::list_t(q(t)), kAnyRank, mk::list_t(f32()), s);
  ASSERT_FALSE(r);
  const auto* eg = as<CoreError::ExpectedGot>(r.error());
  ASSERT_NE(eg, nullptr);
  expect_expr(eg->expected, mk::list_t(mk::int_t(32)));
  expect_expr(eg->got, mk::list_t(f32()));
  EXPECT_NE(as<CoreError::NotEqual>(*eg->cause), nullptr);
}

// The broadcast rule is chosen exactly when the found length 2 exceeds the rank word, so ranks 0
// and 1 succeed and rank 2 and kAnyRank fall to rules that fail here.
TEST(ExpectedRank, RuleFollowsShapeLengthAndRankWord) {
  // Found Tensor[f32][[2, 3]] against expected Tensor[f32][[3]]: the prefix
  // rule cannot take it (f32 is no tensor) and the plain rule fails, so it
  // succeeds exactly when the broadcast rule is chosen.
  struct Case {
    uint64_t rank;
    bool broadcast;
  };
  for (const Case c : {Case{0, true}, Case{1, true}, Case{2, false}, Case{kAnyRank, false}}) {
    SCOPED_TRACE(c.rank);
    ElabState s = elab_state_new();
    EXPECT_EQ(bool(check(tensor(f32(), {3}), c.rank, tensor(f32(), {2, 3}), s)), c.broadcast);
  }
}

// When both sides are literals the first is tested first: 1 is a broadcast literal, so the other
// side 0 is recorded and returned. For m against 1 the literal is on the right, so m is recorded
// and returned.
TEST(ExpectedShapes, DimensionBroadcast) {
  ElabState s = elab_state_new();
  // Both literal: b is recorded and returned.
  Result<Expr> d = unify_dim_broadcast(n(1), n(0), s);
  ASSERT_TRUE(d);
  expect_expr(*d, n(0));
  d = unify_dim_broadcast(v("m"), n(1), s);
  ASSERT_TRUE(d);
  expect_expr(*d, v("m"));
  ASSERT_EQ(s.broadcast_dims.size(), 2u);
  EXPECT_EQ(s.broadcast_dims.count(n(0)), 1u);
  EXPECT_EQ(s.broadcast_dims.count(v("m")), 1u);

  // -1 is no broadcast literal: it unifies.
  const uint64_t u = state_fresh_var(s, i64());
  ASSERT_TRUE(unify_dim_broadcast(n(-1), q(u), s));
  expect_expr(*s.subst.find(u), n(-1));
  d = unify_dim_broadcast(v("a"), v("b"), s);
  ASSERT_FALSE(d);
  EXPECT_EQ(message(d.error()), "`a` != `b`");
}

// The pairwise helpers open no trial of their own: ?a stays bound to x after the length error, and
// the error's prefix_len=2 counts the prefix dimensions still unmatched.
TEST(ExpectedShapes, PairwiseWalksAndTheirLengthErrors) {
  ElabState s = elab_state_new();
  const uint64_t a = state_fresh_var(s, i64());
  Result<ExprList> rest = unify_dims_pairwise({q(a), v("b"), v("c")}, {v("x")}, s);
  ASSERT_FALSE(rest);
  EXPECT_EQ(message(rest.error()), "prefix shape is longer than full shape: prefix_len=2, full_len=0");
  expect_expr(*s.subst.find(a), v("x"));

  // Pairing from the front leaves the full shape's dimensions after the prefix, here y and z.
  rest = unify_dims_pairwise({n(2)}, {n(2), v("y"), v("z")}, s);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 2u);
  expect_expr((*rest)[0], v("y"));

  // Pairing from the back meets 1 with 7, recording 7, then y with y, and returns the leading [x];
  // against [y] the second pair finds the full shape used up with one suffix dimension left.
  rest = broadcast_dims_pairwise({v("y"), n(1)}, {v("x"), v("y"), n(7)}, s);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  expect_expr((*rest)[0], v("x"));
  rest = broadcast_dims_pairwise({v("w"), v("y")}, {v("y")}, s);
  ASSERT_FALSE(rest);
  EXPECT_EQ(message(rest.error()), "suffix shape is longer than full shape: suffix_len=1, full_len=0");
}

// Literal shapes split directly; a suffix that is not a list gets a fresh prefix unknown, here ?1
// since u is ?0, and a deferred append(?1, ?0) = [2, 4].
TEST(ExpectedShapes, SplittingShapesIntoPrefixAndSuffix) {
  ElabState s = elab_state_new();
  Result<Expr> prefix = broadcast_shapes(mk::shape({4}), mk::shape({2, 4}), s);
  ASSERT_TRUE(prefix);
  expect_expr(*prefix, mk::shape({2}));

  const uint64_t u = state_fresh_var(s, mk::u());
  prefix = broadcast_shapes(q(u), mk::shape({2, 4}), s);
  ASSERT_TRUE(prefix);
  expect_expr(*prefix, q(1));
  ASSERT_EQ(s.pending.size(), 1u);
  const auto& c = std::get<PendingConstraint::Append>(s.pending[0].v);
  expect_expr(c.left, mk::call("append", {q(1), q(u)}));
  expect_expr(c.right, mk::shape({2, 4}));

  // unify_shapes: literal prefix and full leave the suffix the rest.
  const uint64_t suffix = state_fresh_var(s, mk::u());
  // Both literal lists: 2 pairs with 2 and the suffix unknown is solved to the rest, [5, 6].
  ASSERT_TRUE(unify_shapes(mk::shape({2}), q(suffix), mk::shape({2, 5, 6}), s));
  expect_expr(*s.subst.find(suffix), mk::shape({5, 6}));
  // Otherwise full must equal prefix appended with suffix.
  ASSERT_TRUE(unify_shapes(v("p"), mk::shape({3}), mk::shape({1, 3}), s));
  ASSERT_EQ(s.pending.size(), 2u);
  const auto& c2 = std::get<PendingConstraint::Append>(s.pending[1].v);
  expect_expr(c2.left, mk::call("append", {v("p"), mk::shape({3})}));
  expect_expr(c2.right, mk::shape({1, 3}));
}

}  // namespace
}  // namespace ormik::core
