/*
 * Checks `unify_exprs` and its helpers against an `ElabState` whose unknowns are numbered from 0
 * by `state_with`. Each test builds terms with the short builders below, unifies them, then
 * inspects the state's substitution, pending constraints, variable types and tensor-shape flag, or
 * the kind and message of the error returned. Solutions are read back through `expect_solved` or
 * by zonking, because a recorded solution may point at further unknowns. Later tests compare
 * reading through the substitution against zonking first, both on chosen cases and on random
 * pairs.
 */
#include "core/unify.h"
#include "core/test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "core/error.h"
#include "platform/base/test_thread.h"

namespace ormik::core {
namespace {

// `q(id)` refers to the unknown with that index, so it is only meaningful once `state_with` has
// created that many.
Expr q(uint64_t id) { return mk::unknown(id); }
Expr v(const char* name) { return mk::var(name); }
Expr n(int64_t value) { return mk::int_(value); }
Expr i32() { return mk::int_t(32); }
Expr f32() { return mk::float_t(32); }
Expr tensor(Expr elem, ExprList dims) { return mk::tensor_t(std::move(elem), mk::list(std::move(dims))); }

// Each `state_fresh_var` call creates the next unknown with type `mk::u()`. The tests assume ids
// are handed out in order, so `state_with(3)` makes `?0`, `?1` and `?2` valid.
ElabState state_with(size_t count) {
  ElabState s = elab_state_new();
  for (size_t i = 0; i < count; ++i) state_fresh_var(s, mk::u());
  return s;
}

// Fails with NotEqual holding exactly these two terms.
void expect_not_equal(const Result<void>& r, const Expr& left, const Expr& right) {
  // A failed ASSERT here returns only from this helper; the calling test goes on to its next step.
  ASSERT_FALSE(r);
  const auto* ne = as<CoreError::NotEqual>(r.error());
  ASSERT_NE(ne, nullptr) << message(r.error());
  expect_expr(ne->left, left);
  expect_expr(ne->right, right);
}

TEST(UnifyUnknown, BindsEitherSide) {
  // Both orders are run so that binding does not depend on which side holds the unknown.
  for (bool unknown_left : {true, false}) {
    ElabState s = state_with(1);
    ASSERT_TRUE(unknown_left ? unify_exprs(q(0), i32(), s) : unify_exprs(i32(), q(0), s));
    expect_solved(s, 0, i32());
  }
  // Through a chain, the solution recorded is zonked.
  ElabState s = state_with(3);
  // With `?1` already solved to f32, the solution for `?0` has f32 in place of `?1`, while the
  // unsolved `?2` stays as it is.
  s.subst.insert(1, f32());
  ASSERT_TRUE(unify_exprs(mk::list_t(q(0)), mk::list_t(mk::tuple_t({q(1), q(2)})), s));
  expect_solved(s, 0, mk::tuple_t({f32(), q(2)}));
}

TEST(UnifyUnknown, OccursCheckReportsTheCycle) {
  ElabState s = state_with(2);
  // `?1 := [?0]`, so `(?1,)` zonks to `([?0],)`, which contains `?0`; the message shows that
  // zonked form.
  s.subst.insert(1, mk::list({q(0)}));
  Result<void> r = unify_exprs(q(0), mk::tuple({q(1)}), s);
  ASSERT_FALSE(r);
  ASSERT_NE(as<CoreError::CircularReference>(r.error()), nullptr);
  EXPECT_EQ(message(r.error()), "circular reference: unknown `?0` occurs in `([?0],)`");
  // Only the pre-inserted solution remains: a failed occurs check records nothing.
  EXPECT_EQ(s.subst.size(), 1u);
}

TEST(UnifyUnknown, BroadcastAndLiteralUnknownsPointToTheOtherSide) {
  // ?1 is a literal's type and ?3 a broadcast dimension: met as the term,
  // each is bound to the plain unknown instead, so it keeps its defaulting.
  ElabState s = state_with(1);
  // After `state_with(1)` this literal type is `?1`, and the two calls below make `?2` and `?3`.
  state_fresh_literal_type(s, LiteralInfo{true, std::nullopt, 3, 0});
  state_fresh_var(s, mk::u());
  state_fresh_var(s, mk::u());
  s.broadcast_dims.insert(q(3));
  // The literal unknown `?1` is on the right here, yet it is `?1` that gets bound, to `?0`, and
  // not the other way round.
  ASSERT_TRUE(unify_exprs(q(0), q(1), s));
  ASSERT_TRUE(unify_exprs(mk::list({q(2)}), mk::list({q(3)}), s));
  expect_solved(s, 1, q(0));
  expect_solved(s, 3, q(2));
  // Exactly two bindings: `?0` and `?2` stay unsolved.
  EXPECT_EQ(s.subst.size(), 2u);
}

TEST(UnifyShapes, RightHandZeroOrOneMatchesAnyDimension) {
  struct Case {
    const char* what;
    ExprList left;
    ExprList right;
  };
  // In each case a right-hand 0 or 1, or an equal literal, is accepted, and nothing is solved.
  const Case ok[] = {
      {"right 1", {v("n"), n(4)}, {v("n"), n(1)}},
      {"right 0", {n(7)}, {n(0)}},
      {"both literals", {n(1)}, {n(1)}},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.what);
    ElabState s = state_with(0);
    ASSERT_TRUE(unify_exprs(tensor(f32(), c.left), tensor(f32(), c.right), s));
    EXPECT_TRUE(s.subst.empty());
    // The shape flag is cleared again once the tensor comparison finishes.
    EXPECT_FALSE(s.in_tensor_shape);
  }

  ElabState s = state_with(0);
  // The wildcard works in one direction only: a 1 on the left against 4 on the right fails, and
  // the error names the two dimensions.
  expect_not_equal(unify_exprs(tensor(f32(), {v("n"), n(1)}), tensor(f32(), {v("n"), n(4)}), s), n(1), n(4));
  EXPECT_FALSE(s.in_tensor_shape);
  // -1 is no wildcard, and outside shapes neither is 1.
  expect_not_equal(unify_exprs(tensor(f32(), {n(4)}), tensor(f32(), {n(-1)}), s), n(4), n(-1));
  expect_not_equal(unify_exprs(n(4), n(1), s), n(4), n(1));
  // The element types are compared outside the shape.
  expect_not_equal(unify_exprs(mk::tensor_t(n(4), mk::shape({})), mk::tensor_t(n(1), mk::shape({})), s), n(4), n(1));

  // Unknowns are still bound, on either side.
  ElabState t = state_with(2);
  // An unknown dimension is bound to the concrete value, here `?0 := 5`.
  ASSERT_TRUE(unify_exprs(tensor(f32(), {q(0), n(3)}), tensor(f32(), {n(5), n(3)}), t));
  // A right-hand 1 meeting an unknown still binds it to 1 instead of being skipped as a wildcard.
  ASSERT_TRUE(unify_exprs(tensor(f32(), {q(1)}), tensor(f32(), {n(1)}), t));
  expect_solved(t, 0, n(5));
  expect_solved(t, 1, n(1));
}

TEST(UnifyShapes, FlagIsRestoredOnEveryPath) {
  // All four combinations of the flag's prior value and the outcome are tried.
  for (bool before : {false, true}) {
    for (bool succeed : {false, true}) {
      ElabState s = state_with(0);
      s.in_tensor_shape = before;
      // This tensor becomes the element type of the outer one, so when the inner dimension is 3,
      // the failure (2 against 3) happens inside the nested shape.
      Expr right = tensor(f32(), {succeed ? n(2) : n(3)});
      // A nested tensor type: the flag must survive the inner restore too.
      Result<void> r = unify_exprs(mk::tuple({tensor(tensor(f32(), {n(2)}), {n(2)})}),
                                   mk::tuple({tensor(right, {n(2)})}), s);
      EXPECT_EQ(bool(r), succeed);
      EXPECT_EQ(s.in_tensor_shape, before);
    }
  }
}

TEST(UnifyBinders, BoundVariablesMeetByPosition) {
  struct Case {
    const char* what;
    Expr left;
    Expr right;
    bool ok;
  };
  const Case cases[] = {
      {"identity", mk::lam({"x"}, v("x")), mk::lam({"y"}, v("y")), true},
      {"outer against inner", mk::lam({"x"}, mk::lam({"y"}, v("x"))), mk::lam({"a"}, mk::lam({"b"}, v("b"))), false},
      {"same free name", v("n"), v("n"), true},
      {"free names differ", v("n"), v("m"), false},
      {"bound against free", mk::lam({"x"}, v("x")), mk::lam({"y"}, v("z")), false},
      {"qualifier ignored", mk::qvar("n", "mod"), v("n"), true},
      {"arity differs", mk::lam({"x"}, n(1)), mk::lam({"x", "y"}, n(1)), false},
      {"let bodies by position", mk::let({"a"}, n(1), v("a")), mk::let({"b"}, n(1), v("b")), true},
      {"let name counts differ", mk::let({"a"}, v("t"), n(0)), mk::let({"a", "b"}, v("t"), n(0)), false},
      {"pi telescope", mk::pi({}, {mk::explicit_("x", i32())}, mk::call("B", {v("x")})),
       mk::pi({}, {mk::explicit_("y", i32(), 2)}, mk::call("B", {v("y")})), true},
      {"pi explicit counts differ", mk::pi({}, {mk::explicit_("x", i32())}, i32()), mk::pi({}, {}, i32()), false},
      // An inner binder shadows an outer one of the same name.
      {"shadowed, inner", mk::lam({"x"}, mk::lam({"x"}, v("x"))), mk::lam({"a"}, mk::lam({"b"}, v("b"))), true},
      {"shadowed, outer", mk::lam({"x"}, mk::lam({"x"}, v("x"))), mk::lam({"a"}, mk::lam({"b"}, v("a"))), false},
      // Alike in print, but bound on one side and free on the other.
      {"bound x against free x", mk::lam({"x"}, v("x")), mk::lam({"y"}, v("x")), false},
      {"free x under different binders", mk::lam({"a"}, v("x")), mk::lam({"b"}, v("x")), true},
  };
  // Only the outcome and, on failure, the error kind are checked here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElabState s = state_with(0);
    Result<void> r = unify_exprs(c.left, c.right, s);
    EXPECT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_NE(as<CoreError::NotEqual>(r.error()), nullptr);
    }
  }

  // Let values are compared before the name counts.
  ElabState s = state_with(0);
  expect_not_equal(unify_exprs(mk::let({"a"}, n(1), n(0)), mk::let({"a", "b"}, n(2), n(0)), s), n(1), n(2));
}

TEST(UnifyBinders, SolutionsTakeTheUnknownSidesBinderNames) {
  // \x. ?0 against \y. y: ?0 stands under x, so it becomes x, not y.
  ElabState s = state_with(2);
  ASSERT_TRUE(unify_exprs(mk::lam({"x"}, q(0)), mk::lam({"y"}, v("y")), s));
  expect_solved(s, 0, v("x"));
  // The unknown on the right: the left's names are renamed to the right's;
  // a binder inside the term shadows the renaming.
  ASSERT_TRUE(unify_exprs(mk::lam({"a"}, mk::tuple({v("a"), mk::lam({"a"}, v("a")), v("free")})),
                          mk::lam({"b"}, q(1)), s));
  expect_solved(s, 1, mk::tuple({v("b"), mk::lam({"a"}, v("a")), v("free")}));
}

// `x` is pushed twice; the later pair `x -> c` is the one expected in the result.
TEST(UnifyRenameVars, LatestPairWinsAndBindersShadow) {
  RenameList renames;
  renames.push_back({"x", "a"});
  renames.push_back({"y", "b"});
  renames.push_back({"x", "c"});
  // Each entry exercises one scoping rule: a lambda's own binder, a let value (renamed) against
  // its body (under the binder, not renamed), a pi telescope where the implicit `y` is in scope
  // for the explicit parameter's type and both names are bound in the body, and slice bounds.
  const Expr term = mk::tuple({
      v("x"),
      v("y"),
      mk::lam({"y"}, v("y")),
      mk::let({"x"}, v("x"), v("x")),
      mk::pi({mk::implicit("y", v("y"))}, {mk::explicit_("x", v("x"))}, mk::tuple({v("x"), v("y")})),
      mk::index(v("x"), {mk::slice(mk::bound(v("y")), mk::default_stop())}),
  });
  const Expr want = mk::tuple({
      v("c"),
      v("b"),
      mk::lam({"y"}, v("y")),
      mk::let({"x"}, v("c"), v("x")),
      mk::pi({mk::implicit("y", v("b"))}, {mk::explicit_("x", v("c"))}, mk::tuple({v("x"), v("y")})),
      mk::index(v("c"), {mk::slice(mk::bound(v("b")), mk::default_stop())}),
  });
  expect_expr(rename_vars(term, renames), want);
  // Where the stack runs low the renaming goes on without recursion.
  run_with_stack(256 << 10, [&] { at_stack_limit([&] { expect_expr(rename_vars(term, renames), want); }); });
}

TEST(UnifyPi, ImplicitParametersOfOneSideAreInstantiated) {
  // {n: i64} (x: Tensor[f32][[n]]) -> Tensor[f32][[n]]  against
  // (x: Tensor[f32][[3]]) -> ?0: n becomes a fresh unknown, solved to 3.
  const Expr generic = mk::pi({mk::implicit("n", mk::int_t(64))}, {mk::explicit_("x", tensor(f32(), {v("n")}))},
                              tensor(f32(), {v("n")}));
  const Expr concrete = mk::pi({}, {mk::explicit_("x", tensor(f32(), {n(3)}))}, q(0));
  for (bool generic_left : {true, false}) {
    SCOPED_TRACE(generic_left ? "generic left" : "generic right");
    ElabState s = state_with(1);
    ASSERT_TRUE(generic_left ? unify_exprs(generic, concrete, s) : unify_exprs(concrete, generic, s));
    // `?0` plus one fresh unknown for `n`, whose type is taken from the implicit's annotation,
    // i64.
    ASSERT_EQ(s.var_types.size(), 2u);
    expect_expr(s.var_types[1], mk::int_t(64));
    // Read through zonking, because `?0` may be solved to a term that still refers to the fresh
    // unknown.
    expect_expr(zonk_expr(q(0), s.subst), tensor(f32(), {n(3)}));
  }
}

TEST(UnifyPi, InstantiationReachesIntoSolvedUnknowns) {
  // The parameter type is ?0, solved to a type that names n: the fresh
  // unknown for n must replace it there too.
  ElabState s = state_with(1);
  s.subst.insert(0, tensor(f32(), {v("n")}));
  const Expr generic = mk::pi({mk::implicit("n", mk::int_t(64))}, {mk::explicit_("x", q(0))}, i32());
  const Expr concrete = mk::pi({}, {mk::explicit_("x", tensor(f32(), {n(3)}))}, i32());
  ASSERT_TRUE(unify_exprs(generic, concrete, s));
  // The fresh unknown for `n` is `?1`, since `state_with(1)` created only `?0`.
  expect_solved(s, 1, n(3));
}

// When both sides have implicit parameters neither is instantiated, so `n` and `m` meet as
// distinct names.
TEST(UnifyPi, ImplicitParametersOfBothSidesAreNotBound) {
  ElabState s = state_with(0);
  const Expr left = mk::pi({mk::implicit("n", mk::int_t(64))}, {mk::explicit_("x", tensor(f32(), {v("n")}))}, i32());
  const Expr right = mk::pi({mk::implicit("m", mk::int_t(64))}, {mk::explicit_("x", tensor(f32(), {v("m")}))}, i32());
  expect_not_equal(unify_exprs(left, right, s), v("n"), v("m"));

  const Expr two = mk::pi({mk::implicit("a", i32()), mk::implicit("b", i32())}, {}, i32());
  const Expr one = mk::pi({mk::implicit("a", i32())}, {}, i32());
  // Different implicit counts fail on the whole pi types, and no fresh unknown is created.
  expect_not_equal(unify_exprs(two, one, s), two, one);
  EXPECT_TRUE(s.var_types.empty());
}

TEST(UnifyRecords, FieldsMeetByPosition) {
  ElabState s = state_with(1);
  const Expr ab = mk::record_t({{"a", i32()}, {"b", f32()}});
  const Expr ba = mk::record_t({{"b", f32()}, {"a", i32()}});
  // Swapped field order fails, and the error names the whole records, not a field.
  expect_not_equal(unify_exprs(ab, ba, s), ab, ba);
  // Names alone tell these apart.
  const Expr xy = mk::record_t({{"x", i32()}, {"y", i32()}});
  const Expr yx = mk::record_t({{"y", i32()}, {"x", i32()}});
  expect_not_equal(unify_exprs(xy, yx, s), xy, yx);
  const Expr short_rec = mk::record_t({{"a", i32()}});
  expect_not_equal(unify_exprs(ab, short_rec, s), ab, short_rec);
  // Record values with matching field names unify field by field, binding `?0`.
  ASSERT_TRUE(unify_exprs(mk::record({{"a", q(0)}}), mk::record({{"a", n(2)}}), s));
  expect_solved(s, 0, n(2));
  // The same with a solved unknown to read through.
  const Expr solved = mk::record({{"x", q(0)}, {"y", n(2)}});
  const Expr swapped = mk::record({{"y", n(2)}, {"x", n(2)}});
  // `?0` is now 2, so both records hold the value 2 in every field; only the order of names
  // differs, and that is enough to fail.
  EXPECT_FALSE(unify_exprs(solved, swapped, s));
  // A record value and a record type never meet.
  EXPECT_FALSE(unify_exprs(mk::record({{"a", n(2)}}), mk::record_t({{"a", n(2)}}), s));
}

TEST(UnifyConstraints, AppendAndArithmeticGoToTheirSolvers) {
  // append on either side becomes a constraint, even against an unknown.
  const Expr app = mk::call("append", {q(0), mk::shape({3})});
  for (bool app_left : {true, false}) {
    ElabState s = state_with(2);
    ASSERT_TRUE(app_left ? unify_exprs(app, q(1), s) : unify_exprs(q(1), app, s));
    // No binding is made; the pending Append keeps the two sides in the order they were given.
    EXPECT_TRUE(s.subst.empty());
    ASSERT_EQ(s.pending.size(), 1u);
    const auto& c = std::get<PendingConstraint::Append>(s.pending[0].v);
    expect_expr(c.left, app_left ? app : q(1));
    expect_expr(c.right, app_left ? q(1) : app);
  }

  // Arithmetic goes to the shape-equation solver, before an unknown is bound.
  ElabState s = state_with(2);
  // `?0 + 1 = 5` is solved to `?0 := 4`.
  ASSERT_TRUE(unify_exprs(mk::call("__add__", {q(0), n(1)}), n(5), s));
  expect_solved(s, 0, n(4));
  ASSERT_TRUE(unify_exprs(q(1), mk::call("__sub__", {v("n"), n(1)}), s));
  // With a free `n` there is no number to compute, and `?1` ends up equal to the whole expression.
  expect_solved(s, 1, mk::call("__sub__", {v("n"), n(1)}));
  // Even with a 1 on the right inside a shape, the arithmetic left side yields UnableToSolveShape
  // rather than being accepted as a wildcard match.
  Result<void> r = unify_exprs(tensor(f32(), {mk::call("__add__", {n(2), n(2)})}), tensor(f32(), {n(1)}), s);
  ASSERT_FALSE(r);
  EXPECT_NE(as<CoreError::UnableToSolveShape>(r.error()), nullptr);

  // __pow__ is no arithmetic for the solver: heads and arguments unify.
  expect_not_equal(unify_exprs(mk::call("__pow__", {n(2)}), mk::call("__pow__", {n(3)}), s), n(2), n(3));
  const Expr f1 = mk::call("f", {n(1)});
  const Expr f2 = mk::call("f", {n(1), n(2)});
  // Calls with different argument counts fail on the whole calls.
  expect_not_equal(unify_exprs(f1, f2, s), f1, f2);
}

TEST(UnifyConstraints, ArithmeticHeadsAreKnownByName) {
  for (const char* name : {"__add__", "__sub__", "__mul__", "__truediv__", "__neg__", "__pos__"})
    EXPECT_TRUE(is_arith_dunder_ref(v(name))) << name;
  for (const char* name : {"__pow__", "append", "add"}) EXPECT_FALSE(is_arith_dunder_ref(v(name))) << name;
  // A qualified reference counts by its name alone.
  EXPECT_TRUE(is_arith_dunder_ref(mk::qvar("__mul__", "jnp")));
  // A string literal with the same text is not a reference and does not count.
  EXPECT_FALSE(is_arith_dunder_ref(mk::string("__add__")));
}

TEST(UnifySelectors, KindsAndBoundsMustAgree) {
  ElabState s = state_with(1);
  // Matching selector kinds unify their contents, binding `?0 := 2`.
  ASSERT_TRUE(unify_exprs(mk::index(v("t"), {mk::at(q(0)), mk::all()}),
                          mk::index(v("t"), {mk::at(n(2)), mk::all()}), s));
  expect_solved(s, 0, n(2));

  expect_not_equal(unify_exprs(mk::index(v("t"), {mk::all()}), mk::index(v("t"), {mk::take(v("i"))}), s),
                   mk::index(mk::todo(), {mk::all()}), mk::index(mk::todo(), {mk::take(v("i"))}));

  // `?0` is 2 by now, so the message shows the bound as `Expr(2)`; a bound mismatch is
  // InvalidArguments, not NotEqual.
  Result<void> r = unify_exprs(mk::index(v("t"), {mk::slice(mk::default_start(), mk::default_stop())}),
                               mk::index(v("t"), {mk::slice(mk::bound(q(0)), mk::default_stop())}), s);
  ASSERT_FALSE(r);
  ASSERT_NE(as<CoreError::InvalidArguments>(r.error()), nullptr);
  EXPECT_EQ(message(r.error()), "invalid arguments: tensor_index bound mismatch: `DefaultStart` != `Expr(2)`");
  EXPECT_EQ(fmt_slice_bound(mk::default_stop()), "DefaultStop");
}

TEST(UnifyFallback, TodoMatchesAnythingOtherKindsDoNot) {
  ElabState s = state_with(0);
  EXPECT_TRUE(unify_exprs(mk::todo(), mk::tensor_t(f32(), v("s")), s));
  EXPECT_TRUE(unify_exprs(mk::list({n(1)}), mk::todo(), s));
  EXPECT_TRUE(unify_exprs(mk::bool_t(), mk::bool_t(), s));
  expect_not_equal(unify_exprs(i32(), f32(), s), i32(), f32());
  expect_not_equal(unify_exprs(mk::u(), mk::bool_t(), s), mk::u(), mk::bool_t());
  expect_not_equal(unify_exprs(mk::string("a"), mk::string("b"), s), mk::string("a"), mk::string("b"));
  // None of these comparisons binds anything.
  EXPECT_TRUE(s.subst.empty());
}

TEST(UnifyFailure, KeepsWhatItSolvedBeforeTheFailure) {
  ElabState s = state_with(1);
  // `?0 := i32` is recorded before the mismatch 1 against 2 and is kept after the failure.
  expect_not_equal(unify_exprs(mk::tuple({q(0), n(1)}), mk::tuple({i32(), n(2)}), s), n(1), n(2));
  expect_solved(s, 0, i32());
}

// A solved unknown can bring a name under a binder: the short-cut by
// structural equality must see the names of the zonked pair.
TEST(UnifyBinders, NamesBehindSolvedUnknownsCount) {
  // \x. ?3 with ?3 := g(?4), ?4 := x is \x. g(x); against \y. g(x) the x
  // on the left is bound and the one on the right free.
  ElabState s = state_with(5);
  s.subst.insert(3, mk::call("g", {q(4)}));
  s.subst.insert(4, v("x"));
  const Expr left = mk::lam({"x"}, q(3));
  const Expr right = mk::lam({"y"}, mk::call("g", {v("x")}));
  Result<void> r = unify_exprs(left, right, s);
  ASSERT_FALSE(r);
  // Both names print as `x`, one bound and one free, so the message reads alike on both sides.
  EXPECT_EQ(message(r.error()), "`x` != `x`");
  // A fresh state with no solutions, fed the pre-zonked left side, must fail the same way.
  ElabState z = state_with(5);
  Result<void> zonked = unify_exprs(zonk_expr(left, s.subst), right, z);
  ASSERT_FALSE(zonked);
  EXPECT_EQ(message(zonked.error()), message(r.error()));
}

// Unifying through the substitution answers as unifying the zonked pair
// does: the same outcome, the same error, the same solutions.
TEST(UnifyBinders, ReadThroughAgreesWithZonkFirstOnRandomPairs) {
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(20240611);
  constexpr uint64_t kUnknowns = 6;
  // `pick(n)` returns a value in 0 to n-1.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Unknowns above `min_unknown` only, so that solutions never form a cycle.
  std::function<Expr(int, uint64_t)> term = [&](int depth, uint64_t min_unknown) -> Expr {
    const char* names[] = {"x", "y", "g"};
    // At depth 0 only leaves are drawn (names, unknowns, 0 or 1); deeper levels can also draw
    // lambdas, calls of `g` and pairs.
    const int leaf = depth == 0 ? pick(3) : pick(6);
    switch (leaf) {
      case 0: return v(names[pick(3)]);
      case 1: {
        // No unknown is left above the bound, so the literal 1 stands in its place.
        if (min_unknown >= kUnknowns) return n(1);
        // For example, with `min_unknown` 4 this yields `?4` or `?5`.
        return q(min_unknown + static_cast<uint64_t>(pick(static_cast<int>(kUnknowns - min_unknown))));
      }
      case 2: return n(pick(2));
      case 3: return mk::lam({names[pick(2)]}, term(depth - 1, min_unknown));
      case 4: return mk::call("g", {term(depth - 1, min_unknown)});
      default: return mk::tuple({term(depth - 1, min_unknown), term(depth - 1, min_unknown)});
    }
  };
  for (int round = 0; round < 3000; ++round) {
    ElabState read = state_with(kUnknowns);
    for (uint64_t id = 0; id < kUnknowns; ++id) {
      // Each `?id` is solved, with about even odds, only by terms using unknowns above `id`, so
      // every chain of solutions ends.
      if (pick(2)) read.subst.insert(id, term(2, id + 1));
    }
    // Copied before unifying, so both runs start from the same solutions.
    ElabState first = read;
    const Expr l = term(3, 0);
    const Expr r = term(3, 0);
    Result<void> a = unify_exprs(l, r, read);
    Result<void> b = unify_exprs(zonk_expr(l, first.subst), zonk_expr(r, first.subst), first);
    const std::string what = fmt_expr(zonk_expr(l, first.subst)) + " vs " + fmt_expr(zonk_expr(r, first.subst));
    ASSERT_EQ(bool(a), bool(b)) << what;
    if (!a) {
      // On failure only the outcome and message are compared, not the partial solutions.
      ASSERT_EQ(message(a.error()), message(b.error())) << what;
      continue;
    }
    for (uint64_t id = 0; id < kUnknowns; ++id) {
      // On success every unknown, solved or not, must zonk to the same term in both states.
      ASSERT_TRUE(expr_eq(zonk_expr(q(id), read.subst), zonk_expr(q(id), first.subst))) << what << ", ?" << id;
    }
  }
}

TEST(UnifyZonkedEquality, AgreesWithEqualityOfZonkedTerms) {
  Subst subst;
  // `?0` zonks to `[4]`, so `[?0]` equals `[[4]]` and differs from `[[5]]`.
  subst.insert(0, mk::list({q(1)}));
  subst.insert(1, n(4));
  const Expr terms[] = {
      q(0),
      mk::list({mk::list({n(4)})}),
      mk::list({q(0)}),
      mk::list({mk::list({n(5)})}),
      mk::index(v("t"), {mk::slice(mk::bound(q(1)), mk::default_stop())}),
      mk::index(v("t"), {mk::slice(mk::bound(n(4)), mk::default_stop())}),
      mk::index(v("t"), {mk::slice(mk::bound(n(0)), mk::bound(q(1)))}),
      mk::index(v("t"), {mk::slice(mk::bound(n(0)), mk::bound(n(5)))}),
      mk::index(v("t"), {mk::at(q(1))}),
      mk::index(v("t"), {mk::at(n(5))}),
      mk::let({"a"}, q(1), v("a")),
      mk::let({"b"}, n(4), v("a")),
      mk::pi({}, {mk::explicit_("x", q(1), 1)}, q(0)),
      mk::pi({}, {mk::explicit_("x", n(4), 2)}, mk::list({n(4)})),
      mk::pi({}, {mk::explicit_("x", n(4), 1)}, mk::list({n(4)})),
      q(2),
  };
  // All 16 × 16 = 256 ordered pairs are checked, including each term against itself.
  auto check_all = [&] {
    for (const Expr& a : terms)
      for (const Expr& b : terms)
        EXPECT_EQ(expr_eq_zonked(a, b, subst), expr_eq(zonk_expr(a, subst), zonk_expr(b, subst)))
            << fmt_expr(a) << " vs " << fmt_expr(b);
  };
  check_all();
  // And where the stack runs low, without recursion.
  run_with_stack(256 << 10, [&] { at_stack_limit(check_all); });
}

}  // namespace
}  // namespace ormik::core
