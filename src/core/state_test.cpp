/*
 * Tests the elaboration state: how fresh unknown ids are handed out with their literal records,
 * zonking, the occurs check, trying changes and keeping or dropping them, and mapping the terms
 * held in errors through the substitution. Zonking is checked case by case across every kind of
 * term, and also when the stack runs low, where it must agree with the recursive walk. A trial is
 * tried two ways: by copying the state and committing with state_replace, or in place with
 * StateTrial, which undoes its changes unless commit() is called. expect_same_state and
 * change_everything pair up, the second touching every field the first compares.
 */
#include "core/state.h"
#include "core/test_support.h"

#include <gtest/gtest.h>

#include "platform/base/test_thread.h"

#include "core/error.h"

namespace ormik::core {
namespace {

// Only the line is read back by the tests, to check that a location survives a copy.
SourceLoc at_line(uint64_t line) { return SourceLoc{line, 1, {line, line}, {1, 2}, Symbol::intern("f.py")}; }

Expr v(const char* name) { return mk::var(name); }
// An unknown by id; the tests solve ids through a Subst and read them back through zonk_expr or
// occurs_check.
Expr q(uint64_t id) { return mk::unknown(id); }
Expr i32() { return mk::int_t(32); }

// Pairs are inserted in the order given, and the ids need not be contiguous.
Subst subst_of(std::initializer_list<std::pair<uint64_t, Expr>> entries) {
  Subst s;
  for (const auto& [id, term] : entries) s.insert(id, term);
  return s;
}

// Unknowns and literal types share one id counter, and var_types grows by one for each id handed
// out.
TEST(StateFresh, IdsAreDenseAndLiteralsRecorded) {
  ElabState state = elab_state_new();
  EXPECT_EQ(state_fresh_var(state, i32()), 0u);
  EXPECT_EQ(state_fresh_var(state, mk::float_t(32)), 1u);
  // A stale record under the next id is replaced.
  state.literal_types.insert(2, LiteralInfo{false, std::nullopt, 0, 9.5});
  // The literal takes the next id, 2, and its record replaces the stale one, so literal_types
  // still holds a single entry.
  EXPECT_EQ(state_fresh_literal_type(state, LiteralInfo{true, at_line(4), 7, 0}), 2u);
  ASSERT_EQ(state.var_types.size(), 3u);
  // A literal's own slot in var_types holds U rather than a concrete type.
  EXPECT_TRUE(is<Expr::U>(state.var_types[2]));
  expect_expr(state.var_types[1], mk::float_t(32));
  ASSERT_EQ(state.literal_types.size(), 1u);
  const LiteralInfo& info = state.literal_types.at(2);
  EXPECT_TRUE(info.is_integer);
  EXPECT_EQ(info.int_value, 7);
  EXPECT_EQ(info.loc->line, 4u);
}

TEST(StateZonk, FollowsChainsAtEveryDepth) {
  // Solutions chain: ?3 goes to ?5, which goes to i32, and ?7's solution itself holds ?3. Id 4 is
  // left unsolved.
  const Subst subst = subst_of({{3, q(5)}, {5, i32()}, {7, mk::list({q(3)})}});
  struct Case {
    const char* what;
    Expr term;
    Expr want;
  };
  const Case cases[] = {
      {"chain", q(3), i32()},
      {"inside a list", mk::list({q(3)}), mk::list({i32()})},
      {"solution holding unknowns", q(7), mk::list({i32()})},
      {"unsolved", q(4), q(4)},
      {"pi parameter types and result",
       mk::pi({mk::implicit("k", q(3))}, {mk::explicit_("x", q(5), 2)}, mk::tensor_t(q(3), v("k"))),
       mk::pi({mk::implicit("k", i32())}, {mk::explicit_("x", i32(), 2)}, mk::tensor_t(i32(), v("k")))},
      {"let value and body", mk::let({"a"}, q(3), mk::tuple({v("a"), q(5)})),
       mk::let({"a"}, i32(), mk::tuple({v("a"), i32()}))},
      // No renaming under binders: the solution goes in as it stands.
      {"lambda body", mk::lam({"x"}, mk::app(v("f"), {q(3)})), mk::lam({"x"}, mk::app(v("f"), {i32()}))},
      {"selectors",
       mk::index(q(3), {mk::at(q(5)), mk::slice(mk::default_start(), mk::bound(q(3))), mk::take(q(5)), mk::all()}),
       mk::index(i32(), {mk::at(i32()), mk::slice(mk::default_start(), mk::bound(i32())), mk::take(i32()), mk::all()})},
      {"records, if, list types", mk::if_(q(3), mk::record_t({{"a", mk::list_t(q(5))}}), mk::tuple_t({q(3)})),
       mk::if_(i32(), mk::record_t({{"a", mk::list_t(i32())}}), mk::tuple_t({i32()}))},
  };
  // SCOPED_TRACE puts the case's name on any failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_expr(zonk_expr(c.term, subst), c.want);
  }
}

TEST(StateZonk, CopiesLeavesWithLocationsAndHandles) {
  const Subst subst = subst_of({{0, i32()}});
  for (const Expr& leaf : {mk::var("x", at_line(2)), mk::int_(4, at_line(2)), mk::float_t(16, true, at_line(2))}) {
    Expr z = zonk_expr(leaf, subst);
    expect_expr(z, leaf);
    ASSERT_NE(expr_loc(z), nullptr);
    EXPECT_EQ(expr_loc(z)->line, 2u);
  }
  // The handle is compared as a value, so a null one is enough.
  TensorHandle handle = make_tensor_handle(nullptr);
  // Only the tensor's type holds an unknown; the handle and the location must be carried over as
  // they are.
  Expr t = zonk_expr(mk::in_memory_tensor(handle, mk::tensor_t(q(0), mk::shape({2})), at_line(3)), subst);
  const auto* n = as<Expr::InMemoryTensor>(t);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->handle, handle);
  EXPECT_EQ(n->loc->line, 3u);
  expect_expr(*n->ty, mk::tensor_t(i32(), mk::shape({2})));
  // The input is not changed.
  const Expr input = mk::list({q(0)});
  (void)zonk_expr(input, subst);
  expect_expr(input, mk::list({q(0)}));
}

// Where the stack runs low, zonking goes on without recursion and gives
// what the recursive walk gives, for shallow terms and far deeper ones.
TEST(StateZonk, TheWalkWithoutRecursionAgrees) {
  // Unknowns 0, 1 and 3 are solved and 2 is not, so ?3 zonks through ?0 and ?1 to [f(?2), 3].
  Subst s;
  s.insert(0, mk::list({mk::unknown(1), mk::int_(3)}));
  s.insert(1, mk::call("f", {mk::unknown(2)}));
  s.insert(3, mk::unknown(0));
  Expr deep = mk::unknown(3);
  // Each pass wraps the term in a lambda around a two-element list, so after 10000 passes the term
  // nests about 20000 levels deep.
  for (int i = 0; i < 10000; ++i) {
    ExprList elems;  // an initializer list would copy the term
    elems.push_back(std::move(deep));
    elems.push_back(mk::unknown(1));
    deep = mk::lam({"x"}, mk::list(std::move(elems)));
  }
  const ExprList terms = {mk::tuple({mk::unknown(3), mk::unknown(2)}),
                                   mk::let({"a"}, mk::unknown(0), mk::var("a")), deep};
  ExprList want;
  // The reference results are computed before the stack is limited.
  for (const Expr& t : terms) want.push_back(zonk_expr(t, s));
  expect_expr(want[0], mk::tuple({mk::list({mk::call("f", {mk::unknown(2)}), mk::int_(3)}), mk::unknown(2)}));
  // 256 << 10 is 262144 bytes. Every term must zonk to the same result it gave above, and i names
  // the failing term.
  run_with_stack(256 << 10, [&] {
    at_stack_limit([&] {
      for (size_t i = 0; i < terms.size(); ++i) EXPECT_TRUE(expr_eq(zonk_expr(terms[i], s), want[i])) << i;
    });
  });
}

TEST(StateOccurs, FollowsSolutions) {
  // ?5's solution holds ?3, so ?3 occurs wherever ?5 sits. ?6 is solved to a type with no
  // unknowns.
  const Subst subst = subst_of({{5, mk::list({q(3)})}, {6, i32()}});
  EXPECT_TRUE(occurs_check(3, mk::tuple({v("x"), q(5)}), subst));
  EXPECT_TRUE(occurs_check(3, q(3), subst));
  EXPECT_FALSE(occurs_check(3, q(6), subst));
  EXPECT_FALSE(occurs_check(3, mk::tensor_t(i32(), mk::shape({2, 3})), subst));
  // Id 4 appears nowhere, even with both copies of ?5 read through.
  EXPECT_FALSE(occurs_check(4, mk::tuple({q(5), q(5)}), subst));
  // Every place a term can sit.
  EXPECT_TRUE(occurs_check(3, mk::pi({}, {mk::explicit_("n", q(5))}, mk::u()), subst));
  EXPECT_TRUE(occurs_check(3, mk::index(v("t"), {mk::all(), mk::slice(mk::default_start(), mk::bound(q(5)))}), subst));
  EXPECT_TRUE(occurs_check(3, mk::record({{"a", q(5)}}), subst));
  EXPECT_TRUE(occurs_check(3, mk::lam({"x"}, q(5)), subst));
  // The tensor has no handle here; only its type holds an unknown.
  EXPECT_TRUE(occurs_check(3, mk::in_memory_tensor(nullptr, q(5)), subst));
}

TEST(StateOccurs, SharedSolutionsAreSearchedOnce) {
  // ?k = (?k-1, ?k-1): the zonked term doubles at each step, the search must not.
  Subst subst;
  // Each ?k holds ?k-1 twice, so ?64 zonked in full would have 2^64 leaves.
  for (uint64_t k = 1; k <= 64; ++k) subst.insert(k, mk::tuple({q(k - 1), q(k - 1)}));
  // ?0 is reached at the bottom of the chain.
  EXPECT_TRUE(occurs_check(0, q(64), subst));
  // Id 100 never appears, so the whole chain must be searched; this finishes only if each of the
  // 65 ids is visited once.
  EXPECT_FALSE(occurs_check(100, q(64), subst));
}

// Field-by-field equality of the parts a trial may touch.
void expect_same_state(const ElabState& a, const ElabState& b) {
  EXPECT_EQ(a.pending.size(), b.pending.size());
  EXPECT_EQ(a.subst.size(), b.subst.size());
  // With the sizes equal, finding each of a's entries in b with an equal term shows that the two
  // substitutions hold the same pairs.
  a.subst.for_each([&](uint64_t id, const Expr& term) {
    const Expr* other = b.subst.find(id);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(expr_eq(term, *other));
  });
  ASSERT_EQ(a.var_types.size(), b.var_types.size());
  for (size_t k = 0; k < a.var_types.size(); ++k) EXPECT_TRUE(expr_eq(a.var_types[k], b.var_types[k]));
  EXPECT_EQ(a.broadcast_dims.size(), b.broadcast_dims.size());
  EXPECT_EQ(a.literal_types.size(), b.literal_types.size());
  EXPECT_EQ(a.flexible_literals, b.flexible_literals);
  EXPECT_EQ(a.in_tensor_shape, b.in_tensor_shape);
}

void change_everything(ElabState& s) {
  // The new id is solved to ?0 and ?0 to 3, so zonking the new id gives 3.
  const uint64_t id = state_fresh_var(s, mk::u());
  s.subst.insert(0, mk::int_(3));
  s.subst.insert(id, q(0));
  s.pending.push_back(PendingConstraint{PendingConstraint::Append{v("a"), v("b")}});
  s.broadcast_dims.insert(v("d"));
  state_fresh_literal_type(s, LiteralInfo{});
  // Flipped rather than set, so it differs from the start whatever the start was.
  s.flexible_literals = !s.flexible_literals;
  s.in_tensor_shape = true;
}

TEST(StateTrial, FailedAttemptLeavesStateUntouched) {
  ElabState state = elab_state_new();
  state_fresh_var(state, mk::u());
  state_fresh_var(state, mk::u());
  state.subst.insert(1, i32());
  state.pending.push_back(PendingConstraint{PendingConstraint::DeferredEq{q(0), i32()}});
  // The snapshot to compare against after the trial.
  const ElabState before = state;
  {
    // The trial works on a copy that goes out of scope without being committed.
    ElabState trial = state;
    change_everything(trial);
  }
  expect_same_state(state, before);
  // Beyond the size checks in expect_same_state, subst and pending must pass identical() against
  // the snapshot.
  EXPECT_TRUE(state.subst.identical(before.subst));
  EXPECT_TRUE(state.pending.identical(before.pending));
  // Id 0 was solved only in the copy.
  EXPECT_EQ(state.subst.find(0), nullptr);
}

TEST(StateTrial, CommitMakesTheCopysChangesVisible) {
  ElabState state = elab_state_new();
  state_fresh_var(state, mk::u());
  ElabState trial = state;
  change_everything(trial);
  // Taken before the move, since trial is moved from on the next line.
  const ElabState expected = trial;
  state_replace(state, std::move(trial));
  expect_same_state(state, expected);
  // The state held one unknown, so change_everything's fresh id is 1, and ?1 zonks through ?0 to
  // 3.
  expect_expr(zonk_expr(q(1), state.subst), mk::int_(3));
}

// The same protocol in place: an uncommitted trial puts back everything it
// changed, including a solution it replaced and literal records; a committed
// one keeps it all; nested trials undo only their own part.
TEST(StateTrial, InPlaceTrialsUndoExactlyTheirOwnChanges) {
  ElabState state = elab_state_new();
  state_fresh_var(state, mk::u());
  state_fresh_var(state, mk::u());
  state.subst.insert(1, i32());
  state.pending.push_back(PendingConstraint{PendingConstraint::DeferredEq{q(0), i32()}});
  // A literal record under id 2, whose value 5 must come back after the undone trial.
  state_fresh_literal_type(state, LiteralInfo{true, std::nullopt, 5, 0});
  const ElabState before = state;

  {
    // No commit() is called, so leaving the scope puts back every change made since this line.
    StateTrial trial(state);
    change_everything(state);
    // The undo must restore the earlier solution, i32, not merely drop the entry.
    state.subst.insert(1, mk::int_t(8));           // replaces a solution made before the trial
    // 1u << 20 is 1048576, an id far past any handed out.
    state.subst.insert(1u << 20, mk::int_(1));     // an id far beyond the table
  }
  expect_same_state(state, before);
  expect_expr(*state.subst.find(1), i32());
  EXPECT_EQ(state.subst.find(0), nullptr);
  EXPECT_EQ(state.subst.find(1u << 20), nullptr);
  EXPECT_TRUE(state.pending.identical(before.pending));
  EXPECT_EQ(state.literal_types.at(2).int_value, 5);

  {
    // The outer trial sees the first inner trial's committed changes and loses the second one's.
    StateTrial outer(state);
    state.subst.insert(0, mk::int_(3));
    {
      StateTrial inner(state);
      change_everything(state);
      // Committed inner changes stay only as long as the outer trial does; outer's commit below
      // keeps them.
      inner.commit();
    }
    {
      // Not committed: its Bool unknown and the dimension "e" are undone.
      StateTrial inner(state);
      state_fresh_var(state, mk::bool_t());
      state.broadcast_dims.insert(v("e"));
    }
    // Two more entries than before: change_everything's fresh unknown and its literal type. The
    // Bool unknown is gone.
    EXPECT_EQ(state.var_types.size(), before.var_types.size() + 2);
    EXPECT_EQ(state.broadcast_dims.size(), 1u);
    outer.commit();
  }
  expect_expr(*state.subst.find(0), mk::int_(3));
  EXPECT_EQ(state.var_types.size(), before.var_types.size() + 2);
  EXPECT_TRUE(state.broadcast_dims.contains(v("d")));
  // The record made before the trials plus the one change_everything added.
  EXPECT_EQ(state.literal_types.size(), 2u);
  EXPECT_TRUE(state.in_tensor_shape);
}

// ---------------------------------------------------------------------------
// Errors

TEST(StateMapErrorExprs, ZonksEveryTermButHasNoType) {
  ElabState state = elab_state_new();
  state.subst.insert(0, i32());
  // open holds ?0, solved to i32 above, so mapping should turn open into closed.
  const Expr open = mk::list({q(0)});
  const Expr closed = mk::list({i32()});

  struct Case {
    CoreError error;
    // Gives pointers to the fields of the error's variant that hold terms, so the same fields can
    // be read in the mapped error and in the input.
    std::vector<const Expr*> (*terms)(const CoreError&);
  };
  using E = CoreError;
  const Case cases[] = {
      {E::WrongArgumentCount{1, 2, open}, [](const E& e) { return std::vector<const Expr*>{&as<E::WrongArgumentCount>(e)->callee}; }},
      {E::NotAFunction{open}, [](const E& e) { return std::vector<const Expr*>{&as<E::NotAFunction>(e)->expr}; }},
      {E::NotEqual{open, open}, [](const E& e) {
         return std::vector<const Expr*>{&as<E::NotEqual>(e)->left, &as<E::NotEqual>(e)->right};
       }},
      {E::CircularReference{0, open}, [](const E& e) { return std::vector<const Expr*>{&as<E::CircularReference>(e)->expr}; }},
      {E::UnexpectedExpression{open, "c", "x"}, [](const E& e) { return std::vector<const Expr*>{&as<E::UnexpectedExpression>(e)->got}; }},
      {E::InputRankTooLow{open, "sum"}, [](const E& e) { return std::vector<const Expr*>{&as<E::InputRankTooLow>(e)->expr}; }},
      {E::CannotInferInputShape{open, "sum"}, [](const E& e) { return std::vector<const Expr*>{&as<E::CannotInferInputShape>(e)->expr}; }},
      {E::NonIntegerDimensions{open, "sum"}, [](const E& e) { return std::vector<const Expr*>{&as<E::NonIntegerDimensions>(e)->expr}; }},
      {E::UnableToSolve{open, open}, [](const E& e) {
         return std::vector<const Expr*>{&as<E::UnableToSolve>(e)->left, &as<E::UnableToSolve>(e)->right};
       }},
      {E::UnableToSolveShape{open, open}, [](const E& e) {
         return std::vector<const Expr*>{&as<E::UnableToSolveShape>(e)->left, &as<E::UnableToSolveShape>(e)->right};
       }},
      {E::TypeMismatch{open, open}, [](const E& e) {
         return std::vector<const Expr*>{&as<E::TypeMismatch>(e)->term, &as<E::TypeMismatch>(e)->ty};
       }},
  };
  for (const Case& c : cases) {
    CoreError mapped = map_error_exprs(c.error, state);
    // Mapping keeps the variant.
    EXPECT_EQ(mapped.v.index(), c.error.v.index());
    for (const Expr* t : c.terms(mapped)) expect_expr(*t, closed);
    // The original is untouched.
    for (const Expr* t : c.terms(c.error)) expect_expr(*t, open);
  }

  // A HasNoType term comes back as it was, not zonked.
  CoreError no_type = map_error_exprs(E::HasNoType{open}, state);
  expect_expr(as<E::HasNoType>(no_type)->expr, open);
  // FreeVariable holds no term; its name is carried over.
  CoreError free = map_error_exprs(E::FreeVariable{"zz"}, state);
  EXPECT_EQ(as<E::FreeVariable>(free)->name, "zz");
}

TEST(StateMapErrorExprs, MapsThroughCausesAndWrappers) {
  ElabState state = elab_state_new();
  state.subst.insert(0, i32());
  using E = CoreError;
  // Six errors nest through causes and wrappers, every term ?0. Mapping must reach each level,
  // down to the innermost HasNoType.
  E chain = E::Context{
      ErrorBox(E::Located{ErrorBox(E::CannotApply{
                              ErrorBox(E::ExpectedGot{
                                  ErrorBox(E::CannotHaveType{ErrorBox(E::HasNoType{q(0)}), q(0), q(0)}), q(0), q(0)}),
                              q(0), q(0)}),
                          std::nullopt, q(0)}),
      "!!stage"};
  E mapped = map_error_exprs(chain, state);

  const auto* ctx = as<E::Context>(mapped);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->message, "!!stage");
  const auto* located = as<E::Located>(*ctx->inner);
  ASSERT_NE(located, nullptr);
  // An absent expr stays absent after mapping.
  EXPECT_FALSE(located->expr.has_value());
  expect_expr(*located->term, i32());
  const auto* apply = as<E::CannotApply>(*located->inner);
  ASSERT_NE(apply, nullptr);
  expect_expr(apply->func, i32());
  expect_expr(apply->arg, i32());
  const auto* expected_got = as<E::ExpectedGot>(*apply->cause);
  ASSERT_NE(expected_got, nullptr);
  expect_expr(expected_got->expected, i32());
  expect_expr(expected_got->got, i32());
  const auto* have_type = as<E::CannotHaveType>(*expected_got->cause);
  ASSERT_NE(have_type, nullptr);
  expect_expr(have_type->ty, i32());
  expect_expr(have_type->term, i32());
  const auto* no_type = as<E::HasNoType>(*have_type->cause);
  ASSERT_NE(no_type, nullptr);
  // At the bottom of the chain, HasNoType still keeps its term unzonked.
  expect_expr(no_type->expr, q(0));
}

}  // namespace
}  // namespace ormik::core
