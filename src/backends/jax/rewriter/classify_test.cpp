/*
 * Tests classification and the candidate test on small programs with two helpers, one of them
 * self-recursive. A table checks the groups and candidate answers for many term shapes, each case
 * with its own fresh state. Further tests cover helper scans and their memo, how budgets cut the
 * scans short, and the result-name checks.
 */
#include "backends/jax/rewriter/classify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "backends/jax/rewriter/driver.h"
#include "backends/jax/rewriter/test_support.h"

namespace ormik::backends::jax::rewriter {
namespace {

using namespace rw_test;

// Maps groups to the names the table uses; any combination other than the four constants reads as
// other.
std::string groups_name(const std::optional<RwRuleGroups>& g) {
  if (!g) return "none";
  if (*g == kRwDotGroups) return "dot";
  if (*g == kRwWindowGroups) return "window";
  if (*g == kRwConvGroups) return "conv";
  if (*g == kRwAllGroups) return "all";
  return "other";
}

// Indexes receiver with one slice selector bounded by from and to, the shape that sets has_slice.
Expr slice_rows(Expr receiver, Expr from, Expr to) {
  std::vector<core::IndexSelector> sel;
  sel.push_back(mk::slice(mk::bound(std::move(from)), mk::bound(std::move(to))));
  return mk::index(std::move(receiver), std::move(sel));
}

Expr sum_of_product() { return call("sum", mul(v("x"), v("y"))); }

// Definitions: `dot(x, y) = sum(x * y)`, `rec(x) = rec(x) + sum(x * x)`.
Program helpers() {
  Program p;
  const Expr sig = mk::pi({}, {mk::explicit_("x", f32({2, 3}), 2), mk::explicit_("y", f32({2, 3}), 2)}, mk::float_t(32));
  p.define("dot", {"x", "y"}, sum_of_product(), sig);
  p.define("rec", {"x"}, add(call("rec", v("x")), call("sum", mul(v("x"), v("x")))),
           mk::pi({}, {mk::explicit_("x", f32({2, 3}), 2)}, mk::float_t(32)));
  return p;
}

// Built from the program's definitions, so its definition positions include dot and rec.
RewriterState state_of(const Program& p) { return rewriter_state_new(p.types, p.env, *p.definitions); }

TEST(RwClassify, GroupsAndCandidates) {
  struct Case {
    std::string name;
    Expr term;
    std::string groups;
    bool candidate;
  };
  // rows(b) is a map of a lambda over r whose body is b, and window() is p[r : r + 3]; together
  // they build the sliced map bodies the map rules look for.
  const auto rows = [](Expr body) { return map(lam({"r"}, std::move(body)), v("rows")); };
  const auto window = [] { return slice_rows(v("p"), v("r"), add(v("r"), i(3))); };
  std::vector<Case> cases;
  cases.push_back({"sum of a product", sum_of_product(), "dot", true});
  cases.push_back({"sum of a tensor", call("sum", v("x")), "none", false});
  // A qualified head: m.sum is not sum, so nothing is found.
  cases.push_back({"a qualified sum", mk::app(mk::qvar("sum", "m"), core::ExprList{mul(v("x"), v("y"))}), "none", false});
  cases.push_back({"windowed averages", rows(call("avg", window())), "window", true});
  cases.push_back({"windowed sums of products", rows(call("sum", mul(window(), v("k")))), "conv", true});
  cases.push_back({"windowed sums", rows(call("sum", window())), "window", true});
  // The map's first argument is a name, not a lambda, so neither classification nor the scans look
  // inside.
  cases.push_back({"map over a name", map(v("f"), v("rows")), "none", false});
  cases.push_back({"a sum of products added", add(v("a"), sum_of_product()), "dot", true});
  cases.push_back({"a sum of products subtracted", sub(sum_of_product(), v("a")), "dot", true});
  cases.push_back({"a helper summing products", call("dot", v("a"), v("b")), "dot", true});
  // The operand holds a dot product through the helper but no product of its own, so
  // classification gives none; the inner helper call still classifies as dot, making the term a
  // candidate.
  cases.push_back({"a sum over a helper call", call("sum", call("dot", v("a"), v("b"))), "none", true});
  cases.push_back({"a self-recursive helper", call("rec", v("a")), "dot", true});
  // The value's dot-product flag is not carried through the let, yet the value itself is a
  // candidate below it.
  cases.push_back({"a let whose result is its value", mk::let({"y"}, sum_of_product(), v("y")), "none", true});
  // Conditions are not scanned for flags, but the candidate test visits them.
  cases.push_back({"a candidate only in a condition", mk::if_(sum_of_product(), v("a"), v("b")), "none", true});
  // The bound average reaches the let's flags because y is returned from the else branch.
  cases.push_back({"a windowed average bound and returned",
                   mk::let({"y"}, rows(call("avg", window())), mk::if_(v("c"), v("z"), v("y"))), "window", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Program p = helpers();
    RewriterState state = state_of(p);
    EXPECT_EQ(groups_name(rewriter_classify(state, c.term)), c.groups);
    EXPECT_EQ(rewriter_has_candidate(state, c.term, kRwCandidateBudget), c.candidate);
  }
}

TEST(RwClassify, HelperCallsThroughTheirBodies) {
  const Program p = helpers();
  RewriterState state = state_of(p);
  const Expr in_sum = call("dot", v("a"), v("b"));
  // Inside an operand the call counts as a dot product; as a term it wants
  // nothing of its own.
  EXPECT_TRUE(rewriter_scan_operand_flags(state, in_sum, kRwClassifyBudget, {}).has_dot_general);
  EXPECT_EQ(rewriter_scan_term_flags(state, in_sum, kRwClassifyBudget, {}), RwTermFlags{});
  // dot's body sum(x * y) wants only a dot product; this result is stored under dot's position.
  EXPECT_EQ(rewriter_scan_helper(state, "dot", kRwClassifyBudget, {}), (RwTermFlags{true, false, false, false}));
  // A recursive helper is scanned once; its inner call adds nothing.
  EXPECT_EQ(rewriter_scan_helper(state, "rec", kRwClassifyBudget, {}), (RwTermFlags{true, false, false, false}));
  // Only dot and rec are stored; the inner rec call, met on the open path, stores nothing.
  EXPECT_EQ(state.helper_scan_memo.size(), 2u);
  EXPECT_EQ(rewriter_scan_helper(state, "missing", kRwClassifyBudget, {}), RwTermFlags{});
  // A path that holds the helper already stops there, and fills no term memo.
  RewriterState fresh = state_of(p);
  const RwHelperPath on_rec{fresh.definition_positions.at("rec")};
  // rec is already on the path, so its call contributes nothing, and a nonempty path keeps the
  // term memo unfilled.
  EXPECT_EQ(rewriter_scan_term_flags(fresh, call("rec", v("a")), kRwClassifyBudget, on_rec), RwTermFlags{});
  EXPECT_TRUE(fresh.term_scan_memo.empty());
}

TEST(RwClassify, BudgetsBoundTheScans) {
  const Program p = helpers();
  RewriterState state = state_of(p);
  const Expr term = sum_of_product();
  // A budget of 0 answers yes before classifying, so the classify memo stays empty.
  EXPECT_TRUE(rewriter_has_candidate(state, v("x"), 0));
  EXPECT_TRUE(state.classify_memo.empty());
  EXPECT_EQ(rewriter_scan_operand_flags(state, term, 0, {}), RwOperandFlags{});
  // The product sits one level below the sum: a budget of 1 does not reach it.
  EXPECT_FALSE(rewriter_scan_term_flags(state, term, 1, {}).wants_dot_general);
  // Budget 2 leaves 1 for the operand scan, enough to see the mul node itself but not its
  // children.
  EXPECT_TRUE(rewriter_scan_term_flags(state, term, 2, {}).wants_dot_general);

  // Sixty-five levels of lets above the product: classification no longer
  // sees it, the candidate test still does.
  Expr deep = add(v("a"), sum_of_product());
  // The outermost let is scanned at 64 and each body one lower, so the innermost let is met at 0
  // and the add below it is never scanned.
  for (int k = 0; k < 65; ++k) deep = mk::let({"z" + std::to_string(k)}, v("a"), std::move(deep));
  EXPECT_EQ(groups_name(rewriter_classify(state, deep)), "none");
  EXPECT_TRUE(rewriter_has_candidate(state, deep, kRwCandidateBudget));
}

TEST(RwClassify, ResultNames) {
  // The result is a or b depending on c; c is only the condition.
  const Expr chain = mk::let({"a"}, v("x"), mk::let({"b"}, v("y"), mk::if_(v("c"), v("a"), v("b"))));
  EXPECT_TRUE(rewriter_result_is_var(chain, "a"));
  EXPECT_TRUE(rewriter_result_is_var(chain, "b"));
  EXPECT_FALSE(rewriter_result_is_var(chain, "c"));
  // A qualified name never matches the bare name.
  EXPECT_FALSE(rewriter_result_is_var(mk::qvar("a", "q"), "a"));
  EXPECT_TRUE(rewriter_is_bare_name(v("map"), "map"));
  EXPECT_FALSE(rewriter_is_bare_name(mk::qvar("map", "m"), "map"));
}

}  // namespace
}  // namespace ormik::backends::jax::rewriter
