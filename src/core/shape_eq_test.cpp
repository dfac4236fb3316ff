/*
 * Tests for the shape-equation solver and the end-of-run pending loop, built on small term
 * builders over a fresh ElabState. Each test seeds the state's substitution, pending list,
 * broadcast dimensions or literal records, calls one entry point, and then checks which unknowns
 * got bound, what is still pending and which error text comes back. The cases are grouped by
 * behaviour: equations solved at once, equations deferred, rechecks over several passes, the
 * defaulting loop, waiting `append` equations, and the defaulting of literal types.
 */
#include "core/shape_eq.h"
#include "core/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

#include "core/error.h"

namespace ormik::core {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// q(id) is the unknown with that id and n(v) an integer literal; add, sub and mul build the
// two-argument dunder applications that the linear solvers look for.
Expr q(uint64_t id) { return mk::unknown(id); }
Expr n(int64_t v) { return mk::int_(v); }
Expr add(Expr a, Expr b) { return mk::call("__add__", {std::move(a), std::move(b)}); }
Expr sub(Expr a, Expr b) { return mk::call("__sub__", {std::move(a), std::move(b)}); }
Expr mul(Expr a, Expr b) { return mk::call("__mul__", {std::move(a), std::move(b)}); }

// A state with `count` unknowns of type i64.
ElabState state_with(size_t count) {
  ElabState s = elab_state_new();
  // Ids are handed out in order, so the unknowns are q(0) through q(count - 1), and any later
  // fresh unknown or literal record takes the next id.
  for (size_t i = 0; i < count; ++i) state_fresh_var(s, mk::int_t(64));
  return s;
}

// std::get throws std::bad_variant_access if the constraint at i is an Append, which fails the
// test.
const PendingConstraint::DeferredEq& deferred_at(const ElabState& s, size_t i) {
  return std::get<PendingConstraint::DeferredEq>(s.pending[i].v);
}

TEST(ShapeEqLinear, SolvesEveryOperandPositionWithWrapping) {
  struct Case {
    const char* what;
    Expr left;
    Expr right;
    int64_t x;
  };
  // Each x follows its branch of solve_linear_eq: x + k gives b - k, x - k gives b + k, k - x
  // gives k - b, and a product gives b / k. With wrapping, x + 1 == min gives min - 1, which wraps
  // to max, and min - x == 1 gives min - 1 = max; a factor of -1 gives 0 - b.
  const Case cases[] = {
      {"x + k", add(q(0), n(3)), n(10), 7},
      {"k + x", add(n(3), q(0)), n(10), 7},
      {"x - k", sub(q(0), n(3)), n(10), 13},
      {"k - x", sub(n(3), q(0)), n(10), -7},
      {"x * k", mul(q(0), n(4)), n(12), 3},
      {"k * x", mul(n(4), q(0)), n(12), 3},
      {"negative factor", mul(q(0), n(-3)), n(9), -3},
      {"literal on the left", n(10), add(q(0), n(3)), 7},
      {"x + 1 == min wraps", add(q(0), n(1)), n(kMin), kMax},
      {"x - 1 == max wraps", sub(q(0), n(1)), n(kMax), kMin},
      {"k - x wraps", sub(n(kMin), q(0)), n(1), kMax},
      {"x * -1 == 5", mul(q(0), n(-1)), n(5), -5},
      // No mathematical solution, but min * -1 wraps to min.
      {"x * -1 == min", mul(n(-1), q(0)), n(kMin), kMin},
      {"x * min == min", mul(q(0), n(kMin)), n(kMin), 1},
  };
  // Each case runs on a fresh one-unknown state and must be solved directly, with nothing pending
  // afterwards.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElabState s = state_with(1);
    ASSERT_TRUE(solve_shape_eq(s, c.left, c.right));
    expect_solved(s, 0, n(c.x));
    EXPECT_TRUE(s.pending.empty());
  }
}

TEST(ShapeEqLinear, DefersWhatItCannotSolveWithZonkedSides) {
  struct Case {
    const char* what;
    Expr left;
    Expr right;
  };
  // Each case fails all four direct attempts while keeping an unknown, so it is deferred as
  // written: 4 does not divide 10; a zero factor is refused; two unknowns, or a nested product,
  // are not op(x, k); truediv is not Add, Sub or Mul; m is no literal; three arguments fail the
  // size check; and the last case fails the occurs check.
  const Case cases[] = {
      {"not divisible", mul(q(0), n(4)), n(10)},
      {"zero factor", mul(q(0), n(0)), n(0)},
      {"two unknowns", add(q(0), q(1)), n(5)},
      {"nested", add(mul(q(0), n(2)), n(1)), n(7)},
      {"division is not linear here", mk::call("__truediv__", {q(0), n(2)}), n(3)},
      {"other side not a literal", add(q(0), n(1)), mk::var("m")},
      {"three arguments", mk::call("__add__", {q(0), n(1), n(2)}), n(5)},
      {"unknown would occur in its solution", q(0), add(q(0), n(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two unknowns are allocated for the case that uses ?1; the empty substitution shows that no
    // attempt left a partial binding behind.
    ElabState s = state_with(2);
    ASSERT_TRUE(solve_shape_eq(s, c.left, c.right));
    EXPECT_TRUE(s.subst.empty());
    ASSERT_EQ(s.pending.size(), 1u);
    expect_expr(deferred_at(s, 0).left, c.left);
    expect_expr(deferred_at(s, 0).right, c.right);
  }

  // The deferred sides are stored zonked.
  ElabState s = state_with(3);
  // ?1 already stands for ?2, so the deferred left side is stored with ?2 in place of ?1.
  s.subst.insert(1, q(2));
  ASSERT_TRUE(solve_shape_eq(s, add(q(0), q(1)), n(5)));
  ASSERT_EQ(s.pending.size(), 1u);
  expect_expr(deferred_at(s, 0).left, add(q(0), q(2)));
}

TEST(ShapeEq, BindsUnknownsAndSkipsEqualSides) {
  const Expr dim = add(mk::var("n"), n(1));
  // The unknown is bound to the whole term on either side, through the first or the second
  // assign_unknown attempt.
  for (bool unknown_left : {true, false}) {
    ElabState s = state_with(1);
    ASSERT_TRUE(unknown_left ? solve_shape_eq(s, q(0), dim) : solve_shape_eq(s, dim, q(0)));
    expect_solved(s, 0, dim);
  }

  // Equal once zonked: nothing recorded, nothing pending.
  ElabState s = state_with(2);
  // With ?0 = 4 both sides zonk to 4 + ?1, so expr_eq returns early and the substitution keeps
  // only its one binding.
  s.subst.insert(0, n(4));
  ASSERT_TRUE(solve_shape_eq(s, add(q(0), q(1)), add(n(4), q(1))));
  EXPECT_EQ(s.subst.size(), 1u);
  EXPECT_TRUE(s.pending.empty());
}

TEST(ShapeEq, ClosedEquationsGoToTheProver) {
  ElabState s = state_with(0);
  // No unknowns and not equal as written, so prove_closed decides: 2 + 3 == 5 is proven and
  // nothing is recorded.
  ASSERT_TRUE(solve_shape_eq(s, add(n(2), n(3)), n(5)));
  EXPECT_TRUE(s.pending.empty());

  Result<void> r = solve_shape_eq(s, add(n(2), n(3)), n(6));
  ASSERT_FALSE(r);
  ASSERT_NE(as<CoreError::UnableToSolveShape>(r.error()), nullptr);
  // The disproven sides appear in the message exactly as they were handed to the prover, without
  // folding.
  EXPECT_EQ(message(r.error()), "unable to solve: `" + fmt_expr(add(n(2), n(3))) + "` == `6`");
}

TEST(ShapeEqAssign, RefusesCyclesAndRepeats) {
  ElabState s = state_with(2);
  // Only the first argument is taken as the unknown, so a literal there is refused even when the
  // second argument is an unknown.
  EXPECT_FALSE(assign_unknown(n(3), q(0), s));
  // ?0 occurs inside [?0], so the binding would be cyclic and is refused.
  EXPECT_FALSE(assign_unknown(q(0), mk::list({q(0)}), s));
  EXPECT_TRUE(assign_unknown(q(0), n(3), s));
  // The same solution again is no new binding.
  EXPECT_FALSE(assign_unknown(q(0), n(3), s));
  expect_solved(s, 0, n(3));
}

TEST(ShapeEqHasUnknowns, SearchesEveryChildButNotTheSubstitution) {
  // has_unknowns takes no substitution, so an unknown counts whether or not it is bound; the true
  // cases hide one at different depths: a slice bound inside an index, a pi's result type, a
  // record field.
  EXPECT_FALSE(has_unknowns(mk::tensor_t(mk::float_t(32), mk::shape({2, 3}))));
  EXPECT_TRUE(has_unknowns(mk::index(mk::var("t"), {mk::slice(mk::default_start(), mk::bound(q(4)))})));
  EXPECT_TRUE(has_unknowns(mk::pi({}, {mk::explicit_("x", mk::int_t(64))}, mk::list_t(q(0)))));
  EXPECT_TRUE(has_unknowns(mk::record({{"a", n(1)}, {"b", q(2)}})));
}

TEST(PendingRecheck, RepeatsPassesWhileTheyBindSomething) {
  // x + y == 5 waits for y, which the second equation solves; another pass
  // then solves x.
  ElabState s = state_with(2);
  // First pass: x + y == 5 has two unknowns and stays undecided while y == 2 binds y, which counts
  // as progress; the second pass zonks the first equation to x + 2 == 5, and solve_linear_eq gives
  // 3.
  Result<PendingList> kept = recheck_deferred_eqs(s, {{add(q(0), q(1)), n(5)}, {q(1), n(2)}});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  expect_solved(s, 0, n(3));
  expect_solved(s, 1, n(2));

  // Nothing to bind: the equation comes back zonked.
  ElabState t = state_with(3);
  // ?2 is already 7, so the returned equation carries 7 on its right; there is no progress, so the
  // loop stops after one pass.
  t.subst.insert(2, n(7));
  kept = recheck_deferred_eqs(t, {{add(q(0), q(1)), q(2)}});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  const auto& eq = std::get<PendingConstraint::DeferredEq>((*kept)[0].v);
  expect_expr(eq.left, add(q(0), q(1)));
  expect_expr(eq.right, n(7));
}

TEST(PendingRecheck, FailsOnADisprovenClosedEquation) {
  ElabState s = state_with(1);
  // ?0 == 2 binds first, so the second equation zonks to the closed 2 + 1 == 4, and the prover's
  // refusal is returned at once as the error.
  Result<PendingList> kept = recheck_deferred_eqs(s, {{q(0), n(2)}, {add(q(0), n(1)), n(4)}});
  ASSERT_FALSE(kept);
  EXPECT_EQ(message(kept.error()), "unable to solve: `" + fmt_expr(add(n(2), n(1))) + "` == `4`");
}

// A product with a literal factor that cannot reach the literal on the other
// side has no integer solution: the pending loop refuses it rather than drop it.
TEST(PendingRecheck, FailsOnAProductNoIntegerSolves) {
  struct Case {
    const char* what;
    Expr left;
    Expr right;
  };
  // None of these can be solved directly, and the linear-form solver finds no integer: 2 does not
  // divide 5, -4 does not divide 10, and in x * 0 == 3 and x - x == 1 the unknown cancels while
  // the constant remains, which solve_linear_form reports as Impossible.
  const Case cases[] = {
      {"x * 2 == 5", mul(q(0), n(2)), n(5)},
      {"5 == 2 * x", n(5), mul(n(2), q(0))},
      {"x * 0 == 3", mul(q(0), n(0)), n(3)},
      {"x * -4 == 10", mul(q(0), n(-4)), n(10)},
      {"2 * x + 1 == 6", add(mul(n(2), q(0)), n(1)), n(6)},
      {"x + x == 5", add(q(0), q(0)), n(5)},
      {"x - x == 1", sub(q(0), q(0)), n(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElabState s = state_with(1);
    Result<PendingList> kept = recheck_deferred_eqs(s, {{c.left, c.right}});
    ASSERT_FALSE(kept);
    // The error names the sides as given, because nothing got bound before the verdict.
    EXPECT_EQ(message(kept.error()), "unable to solve: `" + fmt_expr(c.left) + "` == `" + fmt_expr(c.right) + "`");
  }

  // Still open: a zero factor against zero, and a side that is no literal yet.
  ElabState s = state_with(2);
  // 0 * x == 0 cancels with a zero constant, so it holds for any x and stays Undecided; 2 * x == m
  // has an integer answer only for even m, so it waits.
  Result<PendingList> kept = recheck_deferred_eqs(s, {{mul(q(0), n(0)), n(0)}, {mul(q(0), n(2)), mk::var("m")}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 2u);
}

// An equation that holds one unknown linearly, however it is nested, is
// solved once the other unknowns are: left pending, it would leave that
// unknown open after the run.
TEST(PendingRecheck, SolvesAnEquationLinearInItsOneUnknown) {
  struct Case {
    const char* what;
    Expr left;
    Expr right;
    int64_t solution;
  };
  // The worked solutions: 2x + 1 == 7 gives 3; x + x == 6 gives 3; 3 == 3(x - 1) gives 2; 10 - 2x
  // == 4 + x becomes 6 == 3x, giving 2; and -(x + 4) == x becomes -4 == 2x, giving -2.
  const Case cases[] = {
      {"2 * x + 1 == 7", add(mul(n(2), q(0)), n(1)), n(7), 3},
      {"x + x == 6", add(q(0), q(0)), n(6), 3},
      {"3 == (x - 1) * 3", n(3), mul(sub(q(0), n(1)), n(3)), 2},
      {"10 - 2 * x == 4 + x", sub(n(10), mul(n(2), q(0))), add(n(4), q(0)), 2},
      {"-(x + 4) == x", mk::call("__neg__", {add(q(0), n(4))}), q(0), -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElabState s = state_with(1);
    Result<PendingList> kept = recheck_deferred_eqs(s, {{c.left, c.right}});
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty());
    expect_solved(s, 0, n(c.solution));
  }

  // Once y is solved, x + 2 * y == 9 is linear in x: another pass solves it.
  ElabState s = state_with(2);
  // First pass: the first equation still has two unknowns, while y + y == 4 gives y = 2; the next
  // pass zonks x + 2 * 2 == 9, which the linear form solves as 5.
  Result<PendingList> kept =
      recheck_deferred_eqs(s, {{add(q(0), mul(n(2), q(1))), n(9)}, {add(q(1), q(1)), n(4)}});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->empty());
  expect_solved(s, 0, n(5));
  expect_solved(s, 1, n(2));

  // Still open: a square, two unknowns, a symbol, unknowns that cancel, and
  // a solution beyond 64 bits.
  ElabState t = state_with(2);
  // The last equation is x + 0 + min == 0, whose solution -min lies just beyond int64, so
  // solve_linear_form leaves it Undecided instead of wrapping, and no pass binds anything.
  kept = recheck_deferred_eqs(t, {{mul(q(0), q(0)), n(9)},
                                  {add(q(0), q(1)), n(5)},
                                  {add(mul(n(2), q(0)), n(1)), mk::var("m")},
                                  {sub(q(0), q(0)), n(0)},
                                  {add(add(q(0), n(0)), n(kMin)), n(0)}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 5u);
  EXPECT_TRUE(t.subst.empty());
}

// An unknown that an equation holds linearly beside the caller's own sizes
// (a helper's n + 1 given an argument of size m) is solved as a term over
// them, so that what else is said of it is checked; one no integer gives
// fails.
TEST(PendingRecheck, SolvesAnUnknownInTermsOfOtherSizes) {
  const Expr m = mk::var("m");
  const Expr k = mk::var("k");
  struct Case {
    const char* what;
    Expr left;
    Expr right;
    Expr solution;
  };
  // Each expected term is the solution written over m and k: x + 1 == m gives m - 1, 2 * x == 2m +
  // 4 gives m + 2, and -x == m * m gives 0 - m * m.
  const Case cases[] = {
      {"x + 1 == m", add(q(0), n(1)), m, sub(m, n(1))},
      {"2 - x == m", sub(n(2), q(0)), m, sub(n(2), m)},
      {"2 * x == 2 * m + 4", mul(n(2), q(0)), add(mul(n(2), m), n(4)), add(m, n(2))},
      {"x - m == k", sub(q(0), m), k, add(m, k)},
      {"-x == m * m", mk::call("__neg__", {q(0)}), mul(m, m), sub(n(0), mul(m, m))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElabState s = state_with(1);
    Result<PendingList> kept = recheck_deferred_eqs(s, {{c.left, c.right}});
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->empty());
    expect_solved(s, 0, c.solution);
  }

  // Solved, x then decides a second equation about it.
  ElabState s = state_with(1);
  // x becomes m - 1, so the second equation zonks to (m - 1) + m == 2 * m, which is closed in
  // unknowns, and the prover rejects it.
  Result<PendingList> kept = recheck_deferred_eqs(s, {{add(q(0), n(1)), m}, {add(q(0), m), mul(n(2), m)}});
  ASSERT_FALSE(kept);
  EXPECT_EQ(message(kept.error()), "unable to solve: `(m - 1) + m` == `2 * m`");

  ElabState odd = state_with(1);
  // 2x == 2m + 1 has no integer solution for any m, so the symbolic solver returns Impossible, and
  // the message shows the unsolved sides.
  kept = recheck_deferred_eqs(odd, {{mul(n(2), q(0)), add(mul(n(2), m), n(1))}});
  ASSERT_FALSE(kept);
  EXPECT_EQ(message(kept.error()), "unable to solve: `2 * ?0` == `(2 * m) + 1`");

  // Still open: a solution only some m allow, two unknowns, and a square.
  ElabState t = state_with(2);
  kept = recheck_deferred_eqs(t, {{mul(n(2), q(0)), m}, {add(q(0), q(1)), m}, {mul(q(0), q(0)), m}});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 3u);
  EXPECT_TRUE(t.subst.empty());
}

TEST(PendingLoop, DefaultsBroadcastDimensionsUntilNothingMoves) {
  // ?0 is a broadcast dimension; ?0 * ?1 == 6 becomes linear only once ?0
  // defaults to 1, which needs the second round.
  ElabState s = state_with(3);
  // n is no unknown and ?2 resolves to 5, so only ?0 is open; round one defaults it to 1, and
  // round two solves 1 * ?1 == 6 directly, giving 6. That round defaults nothing, so the loop
  // returns.
  s.broadcast_dims.insert(q(0));
  s.broadcast_dims.insert(mk::var("n"));
  s.broadcast_dims.insert(q(2));
  s.subst.insert(2, n(5));
  s.pending.push_back(PendingConstraint{PendingConstraint::DeferredEq{mul(q(0), q(1)), n(6)}});
  ASSERT_TRUE(solve_pending(s));
  expect_solved(s, 0, n(1));
  expect_solved(s, 1, n(6));
  expect_solved(s, 2, n(5));
  EXPECT_TRUE(s.pending.empty());
  // The set of broadcast dimensions is only read by the loop, never emptied.
  EXPECT_EQ(s.broadcast_dims.size(), 3u);
}

TEST(PendingLoop, LeavesUndecidedWorkPendingAndFailuresUntouched) {
  ElabState s = state_with(2);
  s.pending.push_back(PendingConstraint{PendingConstraint::DeferredEq{add(q(0), q(1)), n(5)}});
  // With no broadcast dimensions nothing is defaulted, so the loop stops after one round with the
  // equation still pending.
  ASSERT_TRUE(solve_pending(s));
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_TRUE(s.subst.empty());

  ElabState f = state_with(0);
  f.pending.push_back(PendingConstraint{PendingConstraint::DeferredEq{add(n(2), n(3)), n(6)}});
  Result<void> r = solve_pending(f);
  ASSERT_FALSE(r);
  ASSERT_NE(as<CoreError::UnableToSolveShape>(r.error()), nullptr);
  // The error comes out of recheck_deferred_eqs before state.pending is reassigned, so the failed
  // constraint is still listed.
  EXPECT_EQ(f.pending.size(), 1u);
}

TEST(PendingLoop, AppendsAreSolvedAndWhatRemainsKeepsAppendsFirst) {
  auto append = [](Expr a, Expr b) { return mk::call("append", {std::move(a), std::move(b)}); };
  auto deferred = [](Expr a, Expr b) {
    return PendingConstraint{PendingConstraint::DeferredEq{std::move(a), std::move(b)}};
  };
  auto appended = [](Expr a, Expr b) {
    return PendingConstraint{PendingConstraint::Append{std::move(a), std::move(b)}};
  };

  ElabState s = state_with(4);
  s.pending.push_back(deferred(add(q(0), q(1)), n(5)));
  s.pending.push_back(appended(append(q(2), mk::shape({3})), mk::shape({2, 3})));
  // The append search binds ?2 to [2]; the deferred x + y == 5 is left as the one pending
  // constraint.
  ASSERT_TRUE(solve_pending(s));
  expect_expr(zonk_expr(q(2), s.subst), mk::shape({2}));
  ASSERT_EQ(s.pending.size(), 1u);

  // No answer satisfies both appends: they stay, ahead of the deferred
  // equation that was pushed before them.
  ElabState t = state_with(4);
  t.pending.push_back(deferred(add(q(0), q(1)), n(5)));
  t.pending.push_back(appended(append(q(2), q(3)), mk::shape({3})));
  t.pending.push_back(appended(q(2), mk::shape({4})));
  // solve_pending rebuilds the pending list as the append solver's leftovers followed by the
  // still-deferred equations, so appends come first whatever the push order. The appends hold no
  // arithmetic, so the retry over arithmetic changes nothing.
  ASSERT_TRUE(solve_pending(t));
  ASSERT_EQ(t.pending.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<PendingConstraint::Append>(t.pending[0].v));
  EXPECT_TRUE(std::holds_alternative<PendingConstraint::Append>(t.pending[1].v));
  EXPECT_TRUE(std::holds_alternative<PendingConstraint::DeferredEq>(t.pending[2].v));
}

// The search compares dimensions as written, so `?0 + 1` never meets a 4 in
// it; such a dimension still gets its value, and its equation is solved.
TEST(PendingLoop, AppendsOverArithmeticDimensionsAreSolved) {
  auto append = [](Expr a, Expr b) { return mk::call("append", {std::move(a), std::move(b)}); };
  struct Case {
    const char* what;
    Expr left;
    Expr right;
    std::vector<std::pair<uint64_t, Expr>> want;
    const char* error;  // nullptr: no error
  };
  // "a leading sum": the first search fails on [?0 + 1]; the retry replaces it with a fresh
  // unknown, binds that to 4 and ?1 to [5], and the deferred ?0 + 1 == 4 gives 3. In the failing
  // successor case, both ?0 and the fresh unknown become 3, so the prover meets 3 + 1 == 3.
  const std::vector<Case> cases = {
      {"a leading sum", append(mk::list({add(q(0), n(1))}), q(1)), mk::shape({4, 5}), {{0, n(3)}, {1, mk::shape({5})}},
       nullptr},
      {"a trailing product after a segment of open length", append(q(1), mk::list({mul(n(2), q(0))})),
       mk::shape({3, 8}), {{0, n(4)}, {1, mk::shape({3})}}, nullptr},
      {"a dimension and its successor", append(mk::list({q(0)}), mk::list({add(q(0), n(1))})), mk::shape({3, 4}),
       {{0, n(3)}}, nullptr},
      {"no integer solves the product", append(mk::list({mul(n(2), q(0))}), q(1)), mk::shape({5}), {},
       "unable to solve: `2 * ?0` == `5`"},
      {"the successor does not fit", append(mk::list({q(0)}), mk::list({add(q(0), n(1))})), mk::shape({3, 3}), {},
       "unable to solve: `3 + 1` == `3`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElabState s = state_with(2);
    s.pending.push_back(PendingConstraint{PendingConstraint::Append{c.left, c.right}});
    Result<void> r = solve_pending(s);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(message(r.error()), c.error);
      continue;
    }
    ASSERT_TRUE(r) << message(r.error());
    EXPECT_TRUE(s.pending.empty());
    for (const auto& [id, term] : c.want) expect_expr(zonk_expr(q(id), s.subst), term);
  }

  // Without an answer either way the equation waits as it was.
  ElabState s = state_with(2);
  const Expr open = append(mk::list({add(q(0), n(1))}), q(1));
  // Neither search answers against [], so the trial is never committed; the fresh unknown from the
  // split is discarded with it, leaving var_types at 2.
  s.pending.push_back(PendingConstraint{PendingConstraint::Append{open, mk::shape({})}});
  ASSERT_TRUE(solve_pending(s));
  EXPECT_EQ(s.var_types.size(), 2u);
  ASSERT_EQ(s.pending.size(), 1u);
  expect_expr(std::get<PendingConstraint::Append>(s.pending[0].v).left, open);
}

// What the waiting appends of a finished check come to: an error when no
// values of their unknowns satisfy them (open arithmetic taken as free),
// nothing when some may.
TEST(PendingLoop, UnsatisfiableAppendsLeftWaitingAreRefused) {
  auto append = [](Expr a, Expr b) { return mk::call("append", {std::move(a), std::move(b)}); };
  auto waiting = [](ElabState& s, Expr a, Expr b) {
    s.pending.push_back(PendingConstraint{PendingConstraint::Append{std::move(a), std::move(b)}});
  };
  struct Case {
    const char* what;
    std::function<void(ElabState&)> set_up;
    const char* error;  // nullptr: no error
  };
  // In the second case the second equation forces ?0 = [4], after which no split of [3] works;
  // each equation alone is satisfiable, so the first is named. In the third case append([2], ?0)
  // fails by itself and is named even though it comes second.
  const std::vector<Case> cases = {
      {"a leading 3 against a 4", [&](ElabState& s) { waiting(s, append(mk::shape({3}), q(0)), mk::shape({4, 5})); },
       "unable to solve: `append([3], ?0)` == `[4, 5]`"},
      {"every split of the two fails the second",
       [&](ElabState& s) {
         waiting(s, append(q(0), q(1)), mk::shape({3}));
         waiting(s, q(0), mk::shape({4}));
       },
       "unable to solve: `append(?0, ?1)` == `[3]`"},
      {"the one that fails alone is named",
       [&](ElabState& s) {
         waiting(s, append(q(0), mk::shape({3})), mk::shape({3}));
         waiting(s, append(mk::shape({2}), q(0)), mk::shape({3}));
       },
       "unable to solve: `append([2], ?0)` == `[3]`"},
      {"a function of n is matched as written",
       [&](ElabState& s) {
         waiting(s, append(q(0), mk::list({mk::call("larger", {q(2), n(2)})})), mk::shape({3, 4}));
       },
       "unable to solve: `append(?0, [larger(?2, 2)])` == `[3, 4]`"},
      {"closed arithmetic is folded first",
       [&](ElabState& s) {
         waiting(s, append(mk::list({add(q(2), n(1))}), q(0)), mk::shape({4, 5}));
         s.subst.insert(2, n(2));
       },
       "unable to solve: `append([3], ?0)` == `[4, 5]`"},
      {"a satisfiable one stays", [&](ElabState& s) { waiting(s, append(mk::shape({3}), q(0)), mk::shape({3, 5})); },
       nullptr},
      {"open arithmetic that may fit stays",
       [&](ElabState& s) { waiting(s, append(mk::list({add(q(2), n(1))}), q(0)), mk::shape({4, 5})); }, nullptr},
      {"open arithmetic that no split reaches",
       [&](ElabState& s) { waiting(s, append(q(0), mk::list({q(2), add(q(2), n(1))})), mk::shape({3})); },
       "unable to solve: `append(?0, [?2, ?2 + 1])` == `[3]`"},
      {"a search cut by its budget is not judged",
       [&](ElabState& s) { waiting(s, append(q(0), mk::shape({1})), q(0)); }, nullptr},
  };
  for (const Case& c : cases) {
    // Split dimensions take fresh ids in a scratch copy of the state, so the state under test
    // gains no unknowns from the search.
    ElabState s = state_with(3);
    c.set_up(s);
    // Called directly, without solve_pending, on appends seeded as waiting.
    Result<void> r = refuse_unsatisfiable_appends(s);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what << ": " << message(r.error());
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(message(r.error()), c.error) << c.what;
  }
}

// The fields go in order: integer flag, optional location, integer value, float value; the value
// that is not used is left at zero.
LiteralInfo int_literal(int64_t v) { return LiteralInfo{true, std::nullopt, v, 0}; }
LiteralInfo float_literal(double v) { return LiteralInfo{false, std::nullopt, 0, v}; }

TEST(PendingLiterals, JudgesEachSolvedType) {
  const Expr f32 = mk::float_t(32);
  const Expr i32 = mk::int_t(32);
  struct Case {
    const char* what;
    Expr type;
    bool int_ok;
    bool float_ok;
  };
  // A float type or a type variable accepts both kinds of literal, while an integer type, or a
  // tensor of one, accepts only integers; a tensor whose element is a variable is accepted even
  // with an open shape.
  const Case cases[] = {
      {"type variable", mk::var("T"), true, true},
      {"integer type", i32, true, false},
      {"float type", f32, true, true},
      {"todo", mk::todo(), true, true},
      {"tensor of ints", mk::tensor_t(i32, mk::shape({2})), true, false},
      {"tensor of floats", mk::tensor_t(f32, mk::shape({2})), true, true},
      {"tensor of a variable", mk::tensor_t(mk::var("T"), q(9)), true, true},
      {"tensor of bools", mk::tensor_t(mk::bool_t(), mk::shape({2})), false, false},
      {"bool", mk::bool_t(), false, false},
      {"string", mk::string_t(), false, false},
  };
  for (const Case& c : cases) {
    for (bool integer : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (integer ? " / int" : " / float"));
      ElabState s = elab_state_new();
      const uint64_t id = state_fresh_literal_type(s, integer ? int_literal(2) : float_literal(2.5));
      s.subst.insert(id, c.type);
      const bool want = integer ? c.int_ok : c.float_ok;
      Result<void> r = default_literal_types(s);
      // On acceptance the literal records are cleared; a mismatch returns before the clear, so the
      // records stay.
      EXPECT_EQ(bool(r), want);
      EXPECT_EQ(s.literal_types.empty(), want);
      if (!want) {
        ASSERT_NE(as<CoreError::TypeMismatch>(r.error()), nullptr);
      }
    }
  }
}

TEST(PendingLiterals, MismatchShowsTheLiteralWithItsLocation) {
  ElabState s = elab_state_new();
  SourceLoc loc{3, 5, {3, 3}, {5, 8}, Symbol::intern("f.py")};
  const uint64_t id = state_fresh_literal_type(s, LiteralInfo{false, loc, 0, 1.5});
  const uint64_t via = state_fresh_var(s, mk::u());
  // The literal's type reaches i32 through ?via, which resolve_solved follows before the
  // judgement.
  s.subst.insert(id, q(via));
  s.subst.insert(via, mk::int_t(32));
  Result<void> r = default_literal_types(s);
  ASSERT_FALSE(r);
  // Found after the check, it shows its own place (the file does not read).
  EXPECT_EQ(message(r.error()), "`1.5` cannot have the type`i32`\n  --> f.py:3:5-8");
  const auto* mismatch = as<CoreError::TypeMismatch>(r.error());
  ASSERT_NE(expr_loc(mismatch->term), nullptr);
  EXPECT_EQ(expr_loc(mismatch->term)->line, 3u);
  // The error returned before the records were cleared, so the one record remains.
  EXPECT_EQ(s.literal_types.size(), 1u);
}

TEST(PendingLiterals, GroupsSharingAnOpenTypeDefaultTogether) {
  ElabState s = elab_state_new();
  // Group ?2: two integers -> i64. Group ?5: an integer and a float -> f64.
  const uint64_t a = state_fresh_literal_type(s, int_literal(1));
  const uint64_t b = state_fresh_literal_type(s, int_literal(2));
  const uint64_t g1 = state_fresh_var(s, mk::u());
  const uint64_t c = state_fresh_literal_type(s, int_literal(3));
  const uint64_t d = state_fresh_literal_type(s, float_literal(0.5));
  const uint64_t g2 = state_fresh_var(s, mk::u());
  // alone is never bound, so its type resolves to its own unknown, which forms a group of one
  // float and defaults to f64.
  const uint64_t alone = state_fresh_literal_type(s, float_literal(4.0));
  s.subst.insert(a, q(g1));
  s.subst.insert(b, q(g1));
  s.subst.insert(c, q(g2));
  s.subst.insert(d, q(g2));
  ASSERT_TRUE(default_literal_types(s));
  expect_expr(zonk_expr(q(a), s.subst), mk::int_t(64));
  expect_expr(zonk_expr(q(b), s.subst), mk::int_t(64));
  expect_expr(zonk_expr(q(c), s.subst), mk::float_t(64));
  expect_expr(zonk_expr(q(d), s.subst), mk::float_t(64));
  expect_expr(zonk_expr(q(alone), s.subst), mk::float_t(64));
  EXPECT_TRUE(s.literal_types.empty());
}

// Two branches that each pass a literal to an argument of open type leave
// one literal typed as a rank-0 tensor over the other's open type; that
// element defaults with its group instead of refusing a well-typed term.
TEST(PendingLiterals, AnOpenTensorElementDefaultsWithItsGroup) {
  ElabState s = elab_state_new();
  const uint64_t first = state_fresh_literal_type(s, float_literal(0.0));
  const uint64_t second = state_fresh_literal_type(s, int_literal(1));
  // The float literal's type is a rank-0 tensor over the integer literal's open type, so both join
  // that type's group; the group is not all-integer, so the shared type becomes f64.
  s.subst.insert(first, mk::tensor_t(q(second), mk::list({})));
  ASSERT_TRUE(default_literal_types(s));
  expect_expr(zonk_expr(q(first), s.subst), mk::tensor_t(mk::float_t(64), mk::list({})));
  expect_expr(zonk_expr(q(second), s.subst), mk::float_t(64));

  ElabState ints = elab_state_new();
  const uint64_t a = state_fresh_literal_type(ints, int_literal(2));
  const uint64_t b = state_fresh_literal_type(ints, int_literal(7));
  // Both members of the group are integers, so the shared element type defaults to i64.
  ints.subst.insert(a, mk::tensor_t(q(b), mk::list({})));
  ASSERT_TRUE(default_literal_types(ints));
  expect_expr(zonk_expr(q(b), ints.subst), mk::int_t(64));
}

// A number given where a tensor of open shape is expected is that tensor
// at rank 0; a shape something else fixed is kept.
TEST(PendingLiterals, AnOpenTensorShapeOfALiteralIsEmpty) {
  ElabState s = state_with(3);
  const uint64_t open = state_fresh_literal_type(s, float_literal(2.0));
  const uint64_t fixed = state_fresh_literal_type(s, int_literal(1));
  s.subst.insert(open, mk::tensor_t(mk::float_t(64), q(0)));
  // fixed's element ?1 is open and defaults to i64 in its own integer group; its shape ?2 resolves
  // to [3], which has no open part, so only open's shape ?0 becomes [].
  s.subst.insert(fixed, mk::tensor_t(q(1), q(2)));
  s.subst.insert(2, mk::shape({3}));
  ASSERT_TRUE(default_literal_types(s));
  expect_expr(zonk_expr(q(open), s.subst), mk::tensor_t(mk::float_t(64), mk::list({})));
  expect_expr(zonk_expr(q(fixed), s.subst), mk::tensor_t(mk::int_t(64), mk::shape({3})));
}

}  // namespace
}  // namespace ormik::core
