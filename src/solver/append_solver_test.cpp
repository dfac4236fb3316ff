#include "solver/append_solver.h"

#include "core/unify.h"
#include "core/valof/valof.h"
#include "platform/base/test_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ormik::solver {
namespace {

using core::CoreError;
using core::ElabState;
using core::Expr;
using core::as;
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

// Zonking the state's solutions terminates: no unknown reaches itself
// through them. A depth-first search with colours, on its own stack.
void expect_zonk_terminates(const ElabState& st) {
  enum Colour : uint8_t { White, Grey, Black };
  std::map<uint64_t, Colour> colour;
  st.subst.for_each([&](uint64_t root, const Expr&) {
    if (colour[root] != White) return;
    // (id, entered): an id is grey from its entry until its exit.
    std::vector<std::pair<uint64_t, bool>> todo{{root, false}};
    while (!todo.empty()) {
      auto [id, exiting] = todo.back();
      todo.pop_back();
      if (exiting) {
        colour[id] = Black;
        continue;
      }
      if (colour[id] == Grey) {
        ADD_FAILURE() << "?" << id << " reaches itself through its solution";
        return;
      }
      if (colour[id] == Black) continue;
      colour[id] = Grey;
      todo.push_back({id, true});
      if (const Expr* e = st.subst.find(id)) {
        std::set<uint64_t> ids;
        collect_unknown_ids(*e, ids);
        for (uint64_t next : ids) {
          if (colour[next] == Grey) {
            ADD_FAILURE() << "?" << next << " reaches itself through its solution";
            return;
          }
          if (colour[next] == White) todo.push_back({next, false});
        }
      }
    }
  });
}

// Fresh variables an answer keeps become new unknowns of the state, each
// typed by a new type unknown (a dimension must be able to become i64, a
// list rest a list), numbered above every id in use, even one that has no
// type entry; an open rest is written as an append to it.
TEST(AppendSolver, FreshVariablesKeptByAnAnswerBecomeUnknownsOfTheState) {
  struct Case {
    const char* what;
    uint64_t typed;  // unknowns 0..typed-1 have a type entry
    Expr left;
    Expr right;
    std::vector<std::pair<uint64_t, std::string>> solutions;
    uint64_t table_size;
  };
  std::vector<Case> cases;
  cases.push_back({"the head of ?7 is fresh", 8, append(u(1), ints({5})), mk::list({u(7), mk::int_(5)}),
                   {{7, "?9"}, {1, "[?9]"}}, 10});
  // ?8 has no type entry: the new unknowns pad the table past it rather
  // than take its id (which gave ?8 := ?8 and a zonk that never ended).
  cases.push_back({"fresh ids pass an untyped unknown", 8, append(u(1), ints({5})), mk::list({u(8), mk::int_(5)}),
                   {{8, "?10"}, {1, "[?10]"}}, 11});
  cases.push_back({"an open rest", 4, append(ints({1}), u(2)), u(3), {{2, "?5"}, {3, "append([1], ?5)"}}, 6});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ElabState st = state_with_unknowns(c.typed);
    auto res = solve_append_constraints(st, {{c.left, c.right}});
    ASSERT_TRUE(res.has_value()) << message(res.error());
    for (const auto& [id, text] : c.solutions) EXPECT_EQ(solution(st, id), text) << "?" << id;
    ASSERT_EQ(st.var_types.size(), c.table_size);
    // The last unknown is the kept one, typed by the one before it.
    EXPECT_EQ(core::fmt_expr(st.var_types[c.table_size - 1]), "?" + std::to_string(c.table_size - 2));
    EXPECT_EQ(core::fmt_expr(st.var_types[c.table_size - 2]), "U");
    expect_zonk_terminates(st);
  }
}

// Once the open rest is known, the whole list follows from the solution.
TEST(AppendSolver, AnOpenRestSolvedLaterCompletesTheList) {
  ElabState st = state_with_unknowns(4);
  auto res = solve_append_constraints(st, {{append(ints({1}), u(2)), u(3)}});
  ASSERT_TRUE(res.has_value()) << message(res.error());
  const uint64_t rest = only_unknown(*st.subst.find(2));
  st.subst.insert(rest, ints({4, 5}));
  auto value = core::valof_expr(core::zonk_expr(u(3), st.subst), core::env_new());
  ASSERT_TRUE(value.has_value()) << message(value.error());
  EXPECT_EQ(core::fmt_expr(*value), "[1, 4, 5]");
  // The kept unknown's type is open: a dimension may become i64.
  ElabState dims = state_with_unknowns(8);
  ASSERT_TRUE(solve_append_constraints(dims, {{append(u(1), ints({5})), mk::list({u(7), mk::int_(5)})}}).has_value());
  const uint64_t head = only_unknown(*dims.subst.find(7));
  EXPECT_TRUE(core::unify_exprs(dims.var_types[head], mk::int_t(64), dims).has_value());
}

// Long lists: walked, compared, shared and dropped in loops, so a known
// prefix costs time and memory linear in its length.
TEST(AppendSolver, LongListsSolveInLinearTimeOnASmallStack) {
  auto range = [](int64_t from, int64_t to) {
    core::ExprList xs;
    for (int64_t i = from; i < to; ++i) xs.push_back(mk::int_(i));
    return mk::list(std::move(xs));
  };
  run_with_stack(512 << 10, [&] {
    // Lists of 100,000 elements split and matched.
    ElabState st = state_with_unknowns(3);
    auto split = solve_append_constraints(st, {{append(u(1), u(2)), range(0, 100000)}});
    ASSERT_TRUE(split.has_value()) << message(split.error());
    EXPECT_EQ(solution(st, 1), "[]");
    EXPECT_EQ(as<Expr::List>(*st.subst.find(2))->elems.size(), 100000u);
    ElabState rest = state_with_unknowns(3);
    auto tail = solve_append_constraints(rest, {{append(ints({0}), u(2)), range(0, 100000)}});
    ASSERT_TRUE(tail.has_value()) << message(tail.error());
    EXPECT_TRUE(core::expr_eq(*rest.subst.find(2), range(1, 100000)));

    // A known prefix of 10,000 elements and an open rest: more than the
    // step budget walks, so the constraint waits; a prefix within the
    // budget is solved.
    ElabState open = state_with_unknowns(3);
    auto res = solve_append_constraints(open, {{append(range(0, 10000), u(2)), u(1)}});
    ASSERT_TRUE(res.has_value()) << message(res.error());
    EXPECT_EQ(res->size(), 1u);
    auto shorter = solve_append_constraints(open, {{append(range(0, 1000), u(2)), u(1)}});
    ASSERT_TRUE(shorter.has_value()) << message(shorter.error());
    const auto* whole = as<Expr::App>(*open.subst.find(1));
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(as<Expr::List>(whole->args[0])->elems.size(), 1000u);
    expect_zonk_terminates(open);
  });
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
  auto show = [](uint64_t var, const LogicSubst& s) -> std::string {
    auto value = logic_reify(LogicTerm{LogicTerm::Var{var}}, s);
    if (!value) return "<error>";
    auto term = logic_term_to_expr(*value);
    return term ? core::fmt_expr(*term) : "<error>";
  };
  std::vector<std::string> shown;
  for (const LogicSubst& s : answers) shown.push_back(show(x, s) + " " + show(y, s));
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

// Terms go back into core terms, and are reified, by recursion into heads
// and arguments: where the stack runs low both refuse cleanly.
TEST(AppendSolver, TermsTooDeepForTheStackAreRefused) {
  auto term = logic_term_from_expr(mk::call("f", {u(1), mk::shape({2, 3})}));
  ASSERT_TRUE(term.has_value());
  run_with_stack(256 << 10, [&] {
    at_stack_limit([&] {
      auto back = logic_term_to_expr(*term);
      ASSERT_FALSE(back.has_value());
      EXPECT_TRUE(core::is_nested_too_deeply(back.error()));
      auto elems = logic_terms_to_exprs(*term);
      ASSERT_FALSE(elems.has_value());
      EXPECT_TRUE(core::is_nested_too_deeply(elems.error()));
      auto reified = logic_reify(*term, LogicSubst{});
      ASSERT_FALSE(reified.has_value());
      EXPECT_TRUE(core::is_nested_too_deeply(reified.error()));
    });
  });
}

// Bindings compose terms deeper than any one of them, and list heads nest as
// deep as lists run long: equality, the occurs check and unification follow
// them with work lists, on a small stack too.
TEST(AppendSolver, DeepTermsAreComparedSearchedAndUnifiedOnASmallStack) {
  constexpr uint64_t kDepth = 100000;
  auto ref = [](LogicTerm t) { return std::make_shared<const LogicTerm>(std::move(t)); };
  auto var = [](uint64_t id) { return LogicTerm{LogicTerm::Var{id}}; };
  // [[...[leaf]...]], kDepth lists deep.
  auto nested = [&](LogicTerm leaf) {
    LogicTerm t = std::move(leaf);
    for (uint64_t i = 0; i < kDepth; ++i) t = LogicTerm{LogicTerm::Cons{ref(std::move(t)), ref(LogicTerm{LogicTerm::Nil{}})}};
    return t;
  };
  // ?k := f(?k+1) from ?0 to ?kDepth, and again from ?(kDepth+1) to ?(2 kDepth+1).
  LogicSubst chains;
  for (uint64_t k = 0; k < 2 * kDepth + 1; ++k) {
    if (k == kDepth) continue;
    chains.insert(k, LogicTerm{LogicTerm::App{ref(LogicTerm{LogicTerm::Sym{"f"}}), {var(k + 1)}}});
  }
  run_with_stack(256 << 10, [&] {
    const LogicTerm a = nested(var(1));
    const LogicTerm b = nested(LogicTerm{LogicTerm::Int{5}});
    EXPECT_TRUE(logic_term_eq(a, nested(var(1))));
    EXPECT_FALSE(logic_term_eq(a, b));
    EXPECT_TRUE(logic_occurs(1, a, LogicSubst{}));
    EXPECT_FALSE(logic_occurs(2, a, LogicSubst{}));
    auto unified = logic_unify(a, b, LogicSubst{});
    ASSERT_TRUE(unified.has_value());
    ASSERT_NE(unified->find(1), nullptr);
    EXPECT_TRUE(logic_term_eq(*unified->find(1), LogicTerm{LogicTerm::Int{5}}));

    EXPECT_TRUE(logic_occurs(kDepth, var(0), chains));
    EXPECT_FALSE(logic_occurs(3 * kDepth, var(0), chains));
    EXPECT_FALSE(logic_unify(var(kDepth), var(0), chains).has_value());  // ?kDepth = f(f(...?kDepth))
    auto joined = logic_unify(var(0), var(kDepth + 1), chains);
    ASSERT_TRUE(joined.has_value());
    ASSERT_NE(joined->find(kDepth), nullptr);
    EXPECT_TRUE(logic_term_eq(*joined->find(kDepth), var(2 * kDepth + 1)));
  });
}

}  // namespace
}  // namespace ormik::solver
