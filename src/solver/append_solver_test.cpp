#include "solver/append_solver.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <utility>
#include <vector>

namespace ormik::solver {
namespace {

using core::CoreError;
using core::ElabState;
using core::Expr;
namespace mk = core::mk;

using Constraints = std::vector<std::pair<Expr, Expr>>;

Expr u(uint64_t id) { return mk::unknown(id); }
Expr ints(std::initializer_list<int64_t> xs) { return mk::shape(xs); }
Expr append(Expr a, Expr b) { return mk::call("append", {std::move(a), std::move(b)}); }

// A state whose unknowns 0..count-1 exist (type U).
ElabState state_with_unknowns(uint64_t count) {
  ElabState st = core::elab_state_new();
  for (uint64_t i = 0; i < count; ++i) core::state_fresh_var(st, mk::u());
  return st;
}

std::string solution(const ElabState& st, uint64_t id) {
  const Expr* e = st.subst.find(id);
  return e ? core::fmt_expr(*e) : "<unsolved>";
}

std::string message(const CoreError& e) {
  std::string out;
  core::fmt_core_error(out, e);
  return out;
}

// The unknown id inside a one-unknown term such as `[?k]`.
uint64_t only_unknown(const Expr& e) {
  std::set<uint64_t> ids;
  collect_unknown_ids(e, ids);
  EXPECT_EQ(ids.size(), 1u) << core::fmt_expr(e);
  return ids.empty() ? 0 : *ids.begin();
}

TEST(AppendSolver, NoConstraintsDoNothing) {
  ElabState st = state_with_unknowns(1000);
  const uint64_t before = logic_var_counter_value();
  auto res = solve_append_constraints(st, {});
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(res->empty());
  EXPECT_EQ(logic_var_counter_value(), before);
}

TEST(AppendSolver, TheFirstAnswerIsWritten) {
  struct Case {
    const char* what;
    Expr left;
    Expr right;
    std::vector<std::pair<uint64_t, std::string>> solutions;
  };
  std::vector<Case> cases;
  cases.push_back({"the empty prefix comes first", append(u(1), u(2)), ints({3, 4}), {{1, "[]"}, {2, "[3, 4]"}}});
  cases.push_back({"known prefix", append(ints({1, 2}), u(2)), ints({1, 2, 5}), {{2, "[5]"}}});
  cases.push_back({"nested appends", append(append(u(1), ints({2})), u(3)), ints({1, 2, 3}),
                   {{1, "[1]"}, {3, "[3]"}}});
  cases.push_back({"append below another application is structural", mk::call("f", {append(u(1), u(2))}),
                   mk::call("f", {append(ints({1}), ints({2}))}), {{1, "[1]"}, {2, "[2]"}}});
  cases.push_back({"three-argument append is structural", mk::call("append", {u(1), u(2), u(3)}),
                   mk::call("append", {ints({}), ints({4}), mk::string("s")}),
                   {{1, "[]"}, {2, "[4]"}, {3, "\"s\""}}});
  for (const Case& c : cases) {
    ElabState st = state_with_unknowns(10);
    auto res = solve_append_constraints(st, {{c.left, c.right}});
    ASSERT_TRUE(res.has_value()) << c.what << ": " << message(res.error());
    EXPECT_TRUE(res->empty()) << c.what;
    for (const auto& [id, text] : c.solutions) EXPECT_EQ(solution(st, id), text) << c.what << " ?" << id;
    EXPECT_EQ(st.var_types.size(), 10u) << c.what;  // no fresh id survived
  }
}

TEST(AppendSolver, FreshVariablesKeptByAnAnswerBecomeUnknownsOfTheState) {
  // append(?1, [5]) = [?7, 5]: ?7 is bound to the fresh head variable.
  {
    ElabState st = state_with_unknowns(8);
    auto res = solve_append_constraints(st, {{append(u(1), ints({5})), mk::list({u(7), mk::int_(5)})}});
    ASSERT_TRUE(res.has_value()) << message(res.error());
    ASSERT_NE(st.subst.find(7), nullptr);
    const uint64_t head = only_unknown(*st.subst.find(7));
    EXPECT_EQ(head, 8u);  // the state's next unknown, with a type
    ASSERT_EQ(st.var_types.size(), 9u);
    EXPECT_TRUE(core::expr_eq(st.var_types[8], mk::u()));
    EXPECT_EQ(solution(st, 1), "[?8]");
  }
  // append([1], ?2) = ?3: ?2 is the fresh rest, ?3 holds 1 and that rest.
  {
    ElabState st = state_with_unknowns(4);
    auto res = solve_append_constraints(st, {{append(ints({1}), u(2)), u(3)}});
    ASSERT_TRUE(res.has_value()) << message(res.error());
    EXPECT_EQ(solution(st, 2), "?4");
    EXPECT_EQ(solution(st, 3), "[1, ?4]");
    EXPECT_EQ(st.var_types.size(), 5u);
  }
}

TEST(AppendSolver, RaisesTheCounterAboveEveryUnknownItKnowsOf) {
  // Unknowns come from the constraints, the types of the state and the
  // solutions, which zonking brings into the search.
  ElabState st = state_with_unknowns(40);
  st.subst.insert(5, mk::list({mk::call("f", {u(90)})}));
  st.subst.insert(70, ints({1}));
  auto res = solve_append_constraints(st, {{append(u(5), u(2)), mk::list({mk::call("f", {u(3)}), mk::int_(2)})}});
  ASSERT_TRUE(res.has_value()) << message(res.error());
  EXPECT_GE(logic_var_counter_value(), 91u);
  EXPECT_EQ(solution(st, 3), "?90");
  EXPECT_EQ(solution(st, 2), "[2]");

  ElabState big = state_with_unknowns(1);
  auto r2 = solve_append_constraints(big, {{append(u(0), u(5000)), ints({})}});
  ASSERT_TRUE(r2.has_value());
  EXPECT_GE(logic_var_counter_value(), 5001u);
}

TEST(AppendSolver, WithoutAnAnswerOpenConstraintsStayPending) {
  // Every answer of the first fails the second.
  ElabState st = state_with_unknowns(3);
  auto res = solve_append_constraints(st, {{append(u(1), u(2)), ints({3})}, {u(1), ints({4})}});
  ASSERT_TRUE(res.has_value()) << message(res.error());
  ASSERT_EQ(res->size(), 2u);
  const auto* first = std::get_if<core::PendingConstraint::Append>(&(*res)[0].v);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(core::fmt_expr(first->left), "append(?1, ?2)");
  EXPECT_EQ(st.subst.size(), 0u);

  // append(?1, [1]) = ?1 searches forever: the step budget ends it, and
  // the constraint waits without an error.
  ElabState loop = state_with_unknowns(2);
  auto r2 = solve_append_constraints(loop, {{append(u(1), ints({1})), u(1)}});
  ASSERT_TRUE(r2.has_value()) << message(r2.error());
  EXPECT_EQ(r2->size(), 1u);
  EXPECT_EQ(loop.subst.size(), 0u);
}

// Runs `f` on a thread with a small stack, as a host application's worker
// threads may have.
template <class F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(AppendSolver, ADeepFruitlessSearchNeedsLittleStack) {
  // The search behind the step budget descends thousands of levels; the
  // streams it builds must not be forced by recursion that deep.
  bool pending = false;
  on_small_stack([&pending] {
    ElabState st = state_with_unknowns(2);
    auto res = solve_append_constraints(st, {{append(u(1), ints({1, 2})), u(1)}});
    pending = res.has_value() && res->size() == 1;
  });
  EXPECT_TRUE(pending);
}

TEST(AppendSolver, AClosedConstraintFailsOnlyWhenItFailsAlone) {
  ElabState st = state_with_unknowns(3);
  auto res = solve_append_constraints(st, {{append(ints({1}), ints({2})), ints({3})}});
  ASSERT_FALSE(res.has_value());
  ASSERT_NE(core::as<CoreError::UnableToSolve>(res.error()), nullptr);
  EXPECT_EQ(message(res.error()), "unable to solve: `append([1], [2])` == `[3]`");

  // The joint search fails because of the first two; the third holds.
  const Constraints joint = {{append(u(1), u(2)), ints({3})},
                             {u(1), ints({4})},
                             {append(ints({1}), ints({2})), ints({1, 2})}};
  ElabState st2 = state_with_unknowns(3);
  auto ok = solve_append_constraints(st2, joint);
  ASSERT_TRUE(ok.has_value()) << message(ok.error());
  EXPECT_EQ(ok->size(), 2u);

  // A closed constraint that is false on its own is still reported, and
  // the constraints after it are not looked at.
  Constraints with_false = joint;
  with_false.insert(with_false.begin() + 2, {append(ints({1}), ints({2})), ints({2, 1})});
  ElabState st3 = state_with_unknowns(3);
  auto bad = solve_append_constraints(st3, with_false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(message(bad.error()), "unable to solve: `append([1], [2])` == `[2, 1]`");
}

TEST(AppendSolver, UnsupportedTermsAreRejectedBeforeAnythingIsWritten) {
  struct Case {
    Expr left;
    Expr right;
    const char* kind;
  };
  std::vector<Case> cases;
  cases.push_back({append(u(1), u(2)), mk::list({mk::float_(1.5)}), "Float"});
  cases.push_back({mk::tuple({u(1)}), ints({}), "Tuple"});
  cases.push_back({append(u(1), mk::list({mk::float_(1.0), mk::tuple({})})), ints({}), "Tuple"});  // last first
  for (const Case& c : cases) {
    ElabState st = state_with_unknowns(3);
    auto res = solve_append_constraints(st, {{c.left, c.right}});
    ASSERT_FALSE(res.has_value()) << c.kind;
    const auto* err = core::as<CoreError::UnsupportedCoreExpression>(res.error());
    ASSERT_NE(err, nullptr) << c.kind;
    EXPECT_EQ(err->component, "mk");
    EXPECT_EQ(err->kind, c.kind);
    EXPECT_EQ(st.subst.size(), 0u);
  }
}

TEST(AppendSolver, AnswersInterleaveInTheRelationsOrder) {
  // append(?x, ?y, [1, 2]) has three answers, found with the shortest
  // prefix first; stream_take hands them back last found first.
  const uint64_t x = fresh_logic_var();
  const uint64_t y = fresh_logic_var();
  auto list12 = logic_term_from_expr(ints({1, 2}));
  ASSERT_TRUE(list12.has_value());
  GoalRef g = append_goal(LogicTerm{LogicTerm::Var{x}}, LogicTerm{LogicTerm::Var{y}}, *list12);
  std::vector<LogicSubst> answers = stream_take(5, g->apply(LogicSubst{}));
  ASSERT_EQ(answers.size(), 3u);
  std::vector<std::string> shown;
  for (const LogicSubst& s : answers) {
    shown.push_back(core::fmt_expr(logic_term_to_expr(logic_reify(LogicTerm{LogicTerm::Var{x}}, s))) + " " +
                    core::fmt_expr(logic_term_to_expr(logic_reify(LogicTerm{LogicTerm::Var{y}}, s))));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"[1, 2] []", "[1] [2]", "[] [1, 2]"}));
  EXPECT_TRUE(stream_take(0, g->apply(LogicSubst{})).empty());
}

TEST(AppendSolver, UnificationBindsLeftVariablesAndChecksOccurrence) {
  const LogicTerm a{LogicTerm::Var{1}};
  const LogicTerm b{LogicTerm::Var{2}};
  auto joined = logic_unify(a, b, LogicSubst{});
  ASSERT_TRUE(joined.has_value());
  ASSERT_NE(joined->find(1), nullptr);
  EXPECT_TRUE(logic_term_eq(*joined->find(1), b));
  EXPECT_EQ(joined->find(2), nullptr);

  auto list_of_a = logic_term_from_expr(mk::list({u(1)}));
  ASSERT_TRUE(list_of_a.has_value());
  EXPECT_FALSE(logic_unify(a, *list_of_a, LogicSubst{}).has_value());  // ?1 = [?1]
  auto app2 = logic_term_from_expr(mk::call("f", {u(1), u(2)}));
  auto app1 = logic_term_from_expr(mk::call("f", {u(1)}));
  EXPECT_FALSE(logic_unify(*app1, *app2, LogicSubst{}).has_value());
}

}  // namespace
}  // namespace ormik::solver
