/*
 * Checks `prove_shape_eq` and the pieces it is built from. Small helpers build core expressions
 * whose operators are calls named `__add__`, `__sub__`, `__mul__`, `__truediv__` and `__neg__`.
 * `proves` turns any error into a failed expectation. The tests cover table-driven verdicts and
 * traced runs checked against the runner's limits, using a clock that never advances. They also
 * cover agreement with the polynomial normal forms, error texts and deep nesting on small stacks.
 * The remaining tests check token parsing, node ordering, lowering order, merging of analysis data
 * and checked folding. The only shared state is the global invariant-check switch, which is set
 * before any test runs.
 */
#include "solver/shape_prover.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "platform/base/test_thread.h"
#include "platform/egraph/runner.h"
#include "solver/polynomial.h"

namespace ormik::solver {
namespace {

using core::CoreError;
using core::Expr;
namespace mk = core::mk;
using egraph::Id;

// Overflow edges: for example kMax * 2 wraps to -2 and -kMin wraps to kMin, so those wrapped
// values are the baits below.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Every rebuild in these tests verifies the e-graph's invariants, the
// analysis data included.
const bool kChecksOn = [] {
  // The lambda runs during static initialization of this file, so checks are on before any test
  // body. The bool itself is never read.
  egraph::set_invariant_checks(true);
  return true;
}();

Expr v(const char* name) { return mk::var(name); }
Expr n(int64_t value) { return mk::int_(value); }
Expr add(Expr a, Expr b) { return mk::call("__add__", {std::move(a), std::move(b)}); }
Expr sub(Expr a, Expr b) { return mk::call("__sub__", {std::move(a), std::move(b)}); }
Expr mul(Expr a, Expr b) { return mk::call("__mul__", {std::move(a), std::move(b)}); }
// The call is named like true division, yet the cases below expect floored integer division, for
// example -7 / 2 = -4.
Expr div(Expr a, Expr b) { return mk::call("__truediv__", {std::move(a), std::move(b)}); }
Expr neg(Expr a) { return mk::call("__neg__", {std::move(a)}); }

// s0 + s1 + ... + s(count-1), left-nested.
Expr sum_of_symbols(int count) {
  // For count 3 this gives (s0 + s1) + s2. The names are distinct, so no two summands are equal
  // and the rules can only regroup them.
  Expr acc = v("s0");
  for (int i = 1; i < count; ++i) acc = add(std::move(acc), mk::var("s" + std::to_string(i)));
  return acc;
}

bool proves(const Expr& l, const Expr& r) {
  // On an error, the expectation records the formatted error and the helper returns false. An
  // error therefore fails the test even where the case expects false.
  auto res = prove_shape_eq(l, r);
  EXPECT_TRUE(res.has_value()) << (res ? "" : display_core_error(res.error()));
  return res.has_value() && *res;
}

TEST(ShapeProver, AnswersEquationsUnderIntegerArithmetic) {
  struct Case {
    const char* what;
    Expr lhs;
    Expr rhs;
    // False covers both a disproof and a run that stops at a limit without meeting the roots.
    bool proven;
  };
  std::vector<Case> cases;
  cases.push_back({"n + 0 = n", add(v("n"), n(0)), v("n"), true});
  cases.push_back({"n = n + 0", v("n"), add(v("n"), n(0)), true});
  cases.push_back({"7 / 2 floors to 3", div(n(7), n(2)), n(3), true});
  // Floors as evaluation and the generated code do.
  cases.push_back({"-7 / 2 floors to -4", div(n(-7), n(2)), n(-4), true});
  // Floored, -3.5 is -4. -3 is the truncated answer, which the prover must not reach.
  cases.push_back({"-7 / 2 is not -3", div(n(-7), n(2)), n(-3), false});
  // (2^63 - 1) * 2 is 2^64 - 2, which wraps to -2. With checked folding the product gets no
  // constant, so it never meets -2.
  cases.push_back({"overflowing product has no constant", mul(n(kMax), n(2)), n(-2), false});
  cases.push_back({"largest product folds", mul(n(kMax), n(1)), n(kMax), true});
  cases.push_back({"neg folds", neg(n(4)), n(-4), true});
  // -kMin is 2^63, outside int64, so the class stays without a constant and does not meet kMin.
  cases.push_back({"neg of the smallest integer has no constant", neg(n(kMin)), n(kMin), false});
  cases.push_back({"pos is opaque", mk::call("__pos__", {v("n")}), v("n"), false});
  cases.push_back({"mul commutes", mul(v("a"), v("b")), mul(v("b"), v("a")), true});
  cases.push_back({"sub cancels", sub(add(v("a"), v("b")), v("b")), v("a"), true});
  cases.push_back({"sum regroups", add(add(v("a"), v("b")), v("c")), add(v("c"), add(v("b"), v("a"))), true});
  cases.push_back({"doubling", add(v("a"), v("a")), mul(v("a"), n(2)), true});
  cases.push_back({"same call is shared", mk::call("f", {v("a")}), mk::call("f", {v("a")}), true});
  cases.push_back({"different calls", mk::call("f", {v("a")}), mk::call("g", {v("a")}), false});
  // f() lowers to an Application with no children, while f lowers to a Symbol. Nodes of different
  // variants never match.
  cases.push_back({"call without arguments is not the symbol", mk::call("f", {}), v("f"), false});
  cases.push_back({"three arguments are shared", mk::call("f", {v("a"), v("b"), add(v("c"), n(0))}),
                   mk::call("f", {v("a"), v("b"), v("c")}), true});
  cases.push_back({"three arguments differ", mk::call("f", {v("a"), v("b"), v("c")}),
                   mk::call("f", {v("a"), v("b"), v("d")}), false});
  cases.push_back({"n + 1 is not n + 2", add(v("n"), n(1)), add(v("n"), n(2)), false});
  cases.push_back({"unknowns are leaves", add(mk::unknown(3), n(0)), mk::unknown(3), true});
  // (-1 + 2) / 2 is 0, never 1. "div-add-same" runs only where flooring and
  // truncating agree: a dividend known non-negative, a positive divisor.
  cases.push_back({"(-1 + 2) / 2 = 0", div(add(n(-1), n(2)), n(2)), n(0), true});
  // Folding gives -1 + 2 = 1 and 1 / 2 floors to 0, so the class holds 0. Reaching 1 as well would
  // mean a conflict.
  cases.push_back({"(-1 + 2) / 2 = 1 is false", div(add(n(-1), n(2)), n(2)), n(1), false});
  // A plain variable passes the rule's guard here, while -n and n - 1 below do not, so those two
  // stay unproven.
  cases.push_back({"(n + 2) / 2 = n / 2 + 1 for a size n", div(add(v("n"), n(2)), n(2)),
                   add(div(v("n"), n(2)), n(1)), true});
  cases.push_back({"(-n + 2) / 2 = -n / 2 + 1 is not tried", div(add(neg(v("n")), n(2)), n(2)),
                   add(div(neg(v("n")), n(2)), n(1)), false});
  cases.push_back({"(n - 1 + 2) / 2 = (n - 1) / 2 + 1 is not tried", div(add(sub(v("n"), n(1)), n(2)), n(2)),
                   add(div(sub(v("n"), n(1)), n(2)), n(1)), false});
  // m may be 0, and n / 0 has no value, so no rewrite divides through by m.
  cases.push_back({"a divisor that may be 0 blocks the rule", div(add(v("n"), v("m")), v("m")),
                   add(div(v("n"), v("m")), n(1)), false});
  cases.push_back({"n / 0 is not 0", div(v("n"), n(0)), n(0), false});
  // The rules keep regrouping eight distinct summands, and the graph grows until a limit stops the
  // run; the sides never meet.
  cases.push_back({"a long false sum stops at the node limit", sum_of_symbols(8), add(sum_of_symbols(8), n(1)), false});
  // The case's text names the failing row.
  for (const Case& c : cases) EXPECT_EQ(proves(c.lhs, c.rhs), c.proven) << c.what;
}

TEST(ShapeProver, FoldingAloneProvesClosedSumsBeforeAnyRule) {
  // Adding 2 + 3 folds to 5 as the nodes enter the graph. The two roots share a class before the
  // first iteration, so no iteration is recorded.
  auto proof = prove_shape_eq_traced(add(n(2), n(3)), n(5), shape_prover_run_options());
  ASSERT_TRUE(proof.has_value());
  EXPECT_TRUE(proof->proven);
  EXPECT_EQ(proof->report.stop, egraph::StopReason::GoalReached);
  EXPECT_TRUE(proof->report.iterations.empty());
}

TEST(ShapeProver, StopsOnceTheRootsMeetAndHoldsTheNodeLimitDuringApplication) {
  // One iteration applying the identity for + 0 merges n + 0 with n, and the run stops there.
  auto quick = prove_shape_eq_traced(add(v("n"), n(0)), v("n"), shape_prover_run_options());
  ASSERT_TRUE(quick.has_value());
  EXPECT_TRUE(quick->proven);
  EXPECT_EQ(quick->report.stop, egraph::StopReason::GoalReached);
  EXPECT_EQ(quick->report.iterations.size(), 1u);

  // Continued past the proof, the run ends at a limit; the answer stays.
  auto full = prove_shape_eq_traced(add(v("n"), n(0)), v("n"), shape_prover_run_options(), false);
  // The proof is still reported, but the stop reason is whichever limit ended the longer run.
  ASSERT_TRUE(full.has_value());
  EXPECT_TRUE(full->proven);
  EXPECT_NE(full->report.stop, egraph::StopReason::GoalReached);

  // Limits are asked between slices of one rule's application, so the
  // e-graph ends near the limit rather than thousands of nodes past it. The
  // clock stands still, so a slow (sanitized) build cannot stop it first.
  egraph::RunOptions still = shape_prover_run_options();
  // A clock that always reads 0 never passes the 5-second limit, so only the node limit can stop
  // the run.
  still.clock = [] { return std::chrono::nanoseconds(0); };
  auto big = prove_shape_eq_traced(sum_of_symbols(12), add(sum_of_symbols(12), n(1)), still);
  ASSERT_TRUE(big.has_value());
  EXPECT_FALSE(big->proven);
  EXPECT_EQ(big->report.stop, egraph::StopReason::NodeLimit);
  // The 10200 ceiling allows at most 200 nodes past the 10000-node limit.
  EXPECT_LT(big->nodes, 10200u);
}

// The node limit counts live nodes, not hash-cons keys that name absorbed
// classes, so a run that stops for the limit holds that many nodes (it
// once stopped at 7,879 of 10,000).
TEST(ShapeProver, TheNodeLimitCountsLiveNodes) {
  // Eight and twelve summands both grow past the limit, so the bound is checked on two different
  // growth curves.
  for (int symbols : {8, 12}) {
    SCOPED_TRACE(testing::Message() << symbols << " symbols");
    // A clock that stands still: the node limit, not the time a slow
    // (sanitized) build takes, is what stops the run.
    egraph::RunOptions options = shape_prover_run_options();
    options.clock = [] { return std::chrono::nanoseconds(0); };
    auto proof = prove_shape_eq_traced(sum_of_symbols(symbols), add(sum_of_symbols(symbols), n(1)), options);
    ASSERT_TRUE(proof.has_value());
    EXPECT_EQ(proof->report.stop, egraph::StopReason::NodeLimit);
    // The two bounds pin the count to (10000, 10200): the limit was reached, and overshoot stayed
    // within one slice.
    EXPECT_GT(proof->nodes, 10000u);
    EXPECT_LT(proof->nodes, 10200u);
  }
}

// Sums, differences and products are decided by their normal forms, at
// once: identities the rules miss are proven, and false equations no longer
// grow the e-graph to its limit first.
TEST(ShapeProver, PolynomialEquationsAreDecidedByNormalForm) {
  // Each row is checked twice: `decide_by_normal_form` must return the expected verdict, and
  // `prove_shape_eq` must agree.
  struct Case {
    const char* what;
    Expr lhs;
    Expr rhs;
    bool equal;
  };
  std::vector<Case> cases;
  // True, and beyond the rules.
  cases.push_back({"h - 3 + 1 = h - 2", add(sub(v("h"), n(3)), n(1)), sub(v("h"), n(2)), true});
  // (n + 1) * 2 expands to 2n + 2, which is the right side term for term.
  cases.push_back({"(n + 1) * 2 = 2 * n + 2", mul(add(v("n"), n(1)), n(2)), add(mul(n(2), v("n")), n(2)), true});
  cases.push_back({"convolution: h + 2p - k + 1 = h - (k - 1) + p * 2",
                   add(sub(add(v("h"), mul(n(2), v("p"))), v("k")), n(1)),
                   add(sub(v("h"), sub(v("k"), n(1))), mul(v("p"), n(2))), true});
  // (h - 1) * s - 2p + k expands to hs - s - 2p + k. The right side, hs - s - (p + p) + k, has the
  // same monomials.
  cases.push_back({"transposed convolution: (h - 1) * s - 2p + k", add(sub(mul(sub(v("h"), n(1)), v("s")), mul(n(2), v("p"))), v("k")),
                   add(sub(sub(mul(v("h"), v("s")), v("s")), add(v("p"), v("p"))), v("k")), true});
  // The cross terms ab and -ab cancel when the product is expanded.
  cases.push_back({"(a + b) * (a - b) = a * a - b * b", mul(add(v("a"), v("b")), sub(v("a"), v("b"))),
                   sub(mul(v("a"), v("a")), mul(v("b"), v("b"))), true});
  cases.push_back({"-(a - b) = b - a", neg(sub(v("a"), v("b"))), sub(v("b"), v("a")), true});
  cases.push_back({"n + 0 = n", add(v("n"), n(0)), v("n"), true});
  cases.push_back({"2 + 3 = 5", add(n(2), n(3)), n(5), true});
  cases.push_back({"unknowns are atoms", add(mk::unknown(3), mk::unknown(4)), add(mk::unknown(4), mk::unknown(3)), true});
  // The qualified variable compares equal to the plain n, so the sum matches 1 + n.
  cases.push_back({"a qualifier plays no part", add(mk::qvar("n", "m"), n(1)), add(n(1), v("n")), true});
  // False, at once.
  cases.push_back({"n + 0 = n + 1", add(v("n"), n(0)), add(v("n"), n(1)), false});
  // After normalizing, the sides differ only by the constant 1, so the answer is false without
  // running the rules.
  cases.push_back({"sum of 12 = sum of 12 + 1", sum_of_symbols(12), add(sum_of_symbols(12), n(1)), false});
  cases.push_back({"a * b = a + b", mul(v("a"), v("b")), add(v("a"), v("b")), false});
  cases.push_back({"n = m", v("n"), v("m"), false});
  cases.push_back({"?3 = ?4", mk::unknown(3), mk::unknown(4), false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide_by_normal_form(c.lhs, c.rhs), std::optional<bool>(c.equal));
    EXPECT_EQ(proves(c.lhs, c.rhs), c.equal);
  }
}

// Where division, other heads or other argument counts leave atoms that do
// not cancel, and on overflow, normal forms give no verdict: the rules
// decide as before.
TEST(ShapeProver, EverythingElseGoesToTheRules) {
  // Here `decide_by_normal_form` must return no verdict, and the proof falls to the e-graph.
  struct Case {
    const char* what;
    Expr lhs;
    Expr rhs;
    bool proven;
  };
  std::vector<Case> cases;
  cases.push_back({"(n + 2) / 2 = n / 2 + 1", div(add(v("n"), n(2)), n(2)), add(div(v("n"), n(2)), n(1)), true});
  cases.push_back({"n / 1 = n", div(v("n"), n(1)), v("n"), true});
  cases.push_back({"n / 2 = n", div(v("n"), n(2)), v("n"), false});
  // The sum inside f is not an atom that cancels, so the rules must show the two arguments equal.
  cases.push_back({"f(n + 1) = f(1 + n)", mk::call("f", {add(v("n"), n(1))}), mk::call("f", {add(n(1), v("n"))}), true});
  cases.push_back({"f(a) = f(b)", mk::call("f", {v("a")}), mk::call("f", {v("b")}), false});
  // Regrouping inside an atom keeps each constant's sign.
  cases.push_back({"f(n - 1 + 3) = f(n + 3 - 1)", mk::call("f", {add(sub(v("n"), n(1)), n(3))}),
                   mk::call("f", {sub(add(v("n"), n(3)), n(1))}), true});
  // n - 1 + 3 is n + 2 and n + 1 - 3 is n - 2, so the arguments differ.
  cases.push_back({"f(n - 1 + 3) = f(n + 1 - 3)", mk::call("f", {add(sub(v("n"), n(1)), n(3))}),
                   mk::call("f", {sub(add(v("n"), n(1)), n(3))}), false});
  cases.push_back({"pos is opaque", mk::call("__pos__", {v("n")}), v("n"), false});
  // Only two-argument additions count as sums, so this call is an opaque head.
  cases.push_back({"three-argument add", mk::call("__add__", {v("a"), v("b"), v("c")}), v("a"), false});
  cases.push_back({"overflowing product", mul(n(kMax), n(2)), n(-2), false});
  // kMax + 1 overflows, so the normal form gives nothing. The rules cancel + 1 - 1 first and leave
  // kMax.
  cases.push_back({"overflow cancelled by the rules", sub(add(n(kMax), n(1)), n(1)), n(kMax), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decide_by_normal_form(c.lhs, c.rhs), std::nullopt);
    EXPECT_EQ(proves(c.lhs, c.rhs), c.proven);
  }
  // Expanding products of sums is capped: (a + b) times twelve sums of two
  // has 8192 monomials.
  Expr big = add(v("a"), v("b"));
  // Each factor doubles the count: 2 * 2^12 = 8192 monomials, beyond the cap, so no verdict is
  // given.
  for (int i = 0; i < 12; ++i) big = mul(big, add(mk::var("x" + std::to_string(i)), n(1)));
  EXPECT_EQ(decide_by_normal_form(big, v("a")), std::nullopt);
}

// A named application or a subscript is one atom of the normal form, so a
// window at a run-time start has its width for extent.
TEST(ShapeProver, OtherTermsAreAtomsThatCanCancel) {
  // s[0] and max(s) are atoms: equal atoms cancel, while distinct ones stay as symbols.
  const Expr s0 = mk::index(v("s"), {mk::at(n(0))});
  const Expr top = mk::call("max", {v("s")});
  EXPECT_EQ(decide_by_normal_form(sub(add(s0, n(3)), add(s0, n(1))), n(2)), std::optional<bool>(true));
  EXPECT_EQ(decide_by_normal_form(add(sub(top, n(1)), n(3)), add(top, n(2))), std::optional<bool>(true));
  EXPECT_TRUE(proves(sub(add(s0, n(3)), add(s0, n(1))), n(2)));
  // Here max(s) cancels out, leaving the constant 2 and no unknown part.
  const std::optional<LinearForm> form = linear_form(sub(add(top, n(3)), add(top, n(1))), n(0));
  ASSERT_TRUE(form.has_value());
  EXPECT_FALSE(form->unknown.has_value());
  EXPECT_EQ(form->c, 2);
  // Sides that differ by a number differ; an atom left over decides nothing.
  EXPECT_EQ(decide_by_normal_form(sub(add(s0, n(3)), add(s0, n(1))), n(3)), std::optional<bool>(false));
  // s[0] does not cancel against anything, so no linear form exists.
  EXPECT_FALSE(linear_form(add(s0, n(1)), n(0)).has_value());
  EXPECT_EQ(decide_by_normal_form(add(s0, n(1)), n(2)), std::nullopt);
  // Subscripts at other positions are other atoms: s[1] - s[0] is no number.
  const Expr s1 = mk::index(v("s"), {mk::at(n(1))});
  // s[1] - s[0] leaves two different atoms, so no verdict is given.
  EXPECT_EQ(decide_by_normal_form(sub(add(s1, n(3)), add(s0, n(1))), n(2)), std::nullopt);
}

TEST(ShapeProver, RejectsUnsupportedTermsLeftFirst) {
  auto lam = mk::lam({"x"}, v("x"));
  struct Case {
    const char* what;
    Expr lhs;
    Expr rhs;
    std::string message;
  };
  std::vector<Case> cases;
  // Each message names the first unsupported variant: left before right, head before arguments.
  cases.push_back({"float on the left", mk::float_(1.5), v("n"), "unsupported core expression for shape_prover: Float"});
  cases.push_back({"list on the right", v("n"), mk::list({n(1)}), "unsupported core expression for shape_prover: List"});
  cases.push_back({"left before right", lam, mk::float_(1.0), "unsupported core expression for shape_prover: Lam"});
  cases.push_back({"inside an argument", mk::call("f", {v("a"), mk::u()}), n(1), "unsupported core expression for shape_prover: U"});
  cases.push_back({"head before arguments", mk::app(mk::tuple({}), {mk::float_(1.0)}), n(1),
                   "unsupported core expression for shape_prover: Tuple"});
  // A head that converts but is not a Var fails later, with its own message.
  cases.push_back({"head is an Int", mk::app(n(1), {v("a")}), n(1), "unsupported shape_prover expression: App(rator!=Var)"});
  cases.push_back({"head is an App", mk::app(mk::call("f", {}), {v("a")}), n(1),
                   "unsupported shape_prover expression: App(rator!=Var)"});
  cases.push_back({"head is an Unknown, nested", add(mk::app(mk::unknown(0), {}), n(1)), n(1),
                   "unsupported shape_prover expression: App(rator!=Var)"});
  // Conversion of both sides comes before lowering either.
  cases.push_back({"conversion errors win", mk::app(n(1), {v("a")}), mk::string("s"),
                   "unsupported core expression for shape_prover: String"});
  // Only the left side's head is bad, but the String on the right fails conversion, and both sides
  // convert before either is lowered.
  for (const Case& c : cases) {
    auto res = prove_shape_eq(c.lhs, c.rhs);
    ASSERT_FALSE(res.has_value()) << c.what;
    std::string text;
    core::fmt_core_error(text, res.error());
    EXPECT_EQ(text, c.message) << c.what;
  }
  // Besides the text, this checks the kind of the error in the result.
  auto err = prove_shape_eq(mk::app(n(1), {}), n(1));
  ASSERT_FALSE(err.has_value());
  EXPECT_NE(core::as<CoreError::UnsupportedExpression>(err.error()), nullptr);
}

// A sum nested deeper than the stack allows, under a division that leaves
// it to the rules, is refused, on a small stack too, and the terms built on
// the way are dropped without recursion.
TEST(ShapeProver, DeepSumsAreRefusedCleanly) {
  Expr deep = v("n");
  for (int i = 0; i < 100000; ++i) {
    // Moving the growing term into the list keeps each step O(1). Copying would make building the
    // chain quadratic.
    core::ExprList args;  // an initializer list would copy the term
    args.push_back(std::move(deep));
    args.push_back(n(1));
    deep = mk::call("__add__", std::move(args));
  }
  core::ExprList halved;
  halved.push_back(std::move(deep));
  halved.push_back(n(2));
  // Division keeps the normal form from deciding, so the 100000-deep sum reaches the e-graph path.
  deep = mk::call("__truediv__", std::move(halved));
  // 512 KiB and 8 MiB stacks: the refusal must not depend on how much stack is available.
  for (size_t stack : {size_t{512} << 10, size_t{8} << 20}) {
    SCOPED_TRACE(stack);
    run_with_stack(stack, [&] {
      auto r = prove_shape_eq(deep, v("m"));
      ASSERT_FALSE(r.has_value());
      // The nesting error comes back as a value, and the thread survives to drop the term.
      EXPECT_TRUE(core::is_nested_too_deeply(r.error()));
    });
  }
}

TEST(ShapeProver, PatternTokensParseIntoNodes) {
  // With no children, the token alone picks the variant.
  auto kind = [](std::string_view tok) { return std::string(shape_lang_kind_name(shape_lang_from_op(tok, {}))); };
  struct Case {
    std::string_view token;
    const char* kind;
    std::string shown;
  };
  for (const Case& c : std::vector<Case>{
           {"0", "Num", "0"},
           {"+7", "Num", "7"},
           {"-5", "Num", "-5"},
           {"9223372036854775807", "Num", "9223372036854775807"},
           {"-9223372036854775808", "Num", "-9223372036854775808"},
           {"9223372036854775808", "Unknown", "9223372036854775808"},
           {"+18446744073709551615", "Unknown", "18446744073709551615"},
           {"18446744073709551616", "Symbol", "18446744073709551616"},
           {"-9223372036854775809", "Symbol", "-9223372036854775809"},
           {"-", "Symbol", "-"},
           {"+", "Symbol", "+"},
           {"1e3", "Symbol", "1e3"},
           {"n", "Symbol", "n"},
       }) {
    // For example, "9223372036854775808" is kMax + 1: too big for int64 but valid as uint64, so it
    // becomes Unknown. "18446744073709551616" is 2^64, which fits neither type, so it becomes
    // Symbol. A leading + is dropped in display.
    EXPECT_EQ(kind(c.token), c.kind) << c.token;
    EXPECT_EQ(ShapeLang::display(shape_lang_from_op(c.token, {})), c.shown) << c.token;
  }
  // With a child, even a numeric token becomes an Application whose operator text is that token.
  ShapeLang app = shape_lang_from_op("5", {Id{0}});
  EXPECT_EQ(shape_lang_kind_name(app), "Application");
  EXPECT_EQ(ShapeLang::display(app), "5");
}

TEST(ShapeProver, NodesAreOrderedByVariantThenPayload) {
  auto num = [](int64_t x) { return ShapeLang{ShapeLang::Num{x}}; };
  auto unk = [](uint64_t x) { return ShapeLang{ShapeLang::Unknown{x}}; };
  auto sym = [](const char* s) { return ShapeLang{ShapeLang::Symbol{Symbol::intern(s)}}; };
  auto app = [](const char* op, std::vector<Id> kids) { return ShapeLang{ShapeLang::Application{Symbol::intern(op), std::move(kids)}}; };
  // Each row is strictly below the next.
  const std::vector<ShapeLang> ascending = {
      num(kMin), num(-1), num(0), unk(0), unk(UINT64_MAX), sym("order_first"), sym("a_later_symbol"),
      app("__add__", {}), app("__add__", {Id{0}}), app("__add__", {Id{0}, Id{1}}), app("__add__", {Id{1}}),
      app("__add__x", {}), app("\xff", {}),
  };
  // The rows show variant order first (Num < Unknown < Symbol < Application). Among Applications
  // the operator comes next, with a prefix ordered before its extension, then the child ids
  // compared lexicographically, so {} < {0} < {0, 1} < {1}.
  for (size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_EQ(ShapeLang::compare(ascending[i], ascending[i + 1]), std::strong_ordering::less) << i;
    EXPECT_EQ(ShapeLang::compare(ascending[i + 1], ascending[i]), std::strong_ordering::greater) << i;
    EXPECT_FALSE(ascending[i] == ascending[i + 1]);
  }
  // `matches` ignores the child ids but needs the same operator and the same number of children.
  EXPECT_TRUE(ShapeLang::matches(app("f", {Id{0}, Id{1}}), app("f", {Id{2}, Id{3}})));
  EXPECT_FALSE(ShapeLang::matches(app("f", {Id{0}}), app("f", {Id{0}, Id{1}})));
  EXPECT_FALSE(ShapeLang::matches(app("f", {Id{0}}), app("g", {Id{0}})));
  EXPECT_FALSE(ShapeLang::matches(num(1), num(2)));
  EXPECT_FALSE(ShapeLang::matches(num(1), unk(1)));
  // Equal nodes must hash alike for the hash-cons to find them.
  EXPECT_EQ(ShapeLang::hash(app("f", {Id{4}})), ShapeLang::hash(app("f", {Id{4}})));
}

TEST(ShapeProver, LoweringAppendsChildrenBeforeParents) {
  // The lowering of (a * 2) + ?9 is checked below.
  auto term = shape_term_from_expr(add(mul(v("a"), n(2)), mk::unknown(9)));
  ASSERT_TRUE(term.has_value());
  auto list = shape_term_to_rec_expr(*term);
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> shown;
  for (const ShapeLang& node : *list) {
    std::string s = ShapeLang::display(node);
    for (Id c : ShapeLang::children(node)) s += " #" + std::to_string(c.value);
    shown.push_back(s);
  }
  // Post-order: a is 0 and 2 is 1, then the product refers to #0 and #1. Unknown 9 is 3, and the
  // sum refers to #2 and #3, so every child index is below its parent's.
  EXPECT_EQ(shown, (std::vector<std::string>{"a", "2", "__mul__ #0 #1", "9", "__add__ #2 #3"}));
}

TEST(ShapeProver, MergingConstantsKeepsConflicts) {
  using D = ShapeConstData;
  const D none{};
  // Both carry `nonneg` because their constants are non-negative.
  const D one{1, false, true};
  const D two{2, false, true};
  const D clash{std::nullopt, true, true};
  struct Case {
    const char* what;
    D kept;
    D absorbed;
    D joined;
    bool kept_changed;
    bool absorbed_changed;
  };
  // Each flag reports whether that side's data differs from the join. For example, with none and c
  // the kept side changes to c, while the absorbed side already equals the join.
  for (const Case& c : std::vector<Case>{
           {"none, none", none, none, none, false, false},
           {"none, c", none, one, one, true, false},
           {"c, none", one, none, one, false, true},
           {"c, c", one, one, one, false, false},
           {"c, d", one, two, clash, true, true},
           {"conflict absorbs", clash, one, clash, false, true},
           {"non-negative spreads", D{std::nullopt, false, true}, none, D{std::nullopt, false, true}, false, true},
       }) {
    D kept = c.kept;
    egraph::MergeResult r = shape_const_merge(kept, c.absorbed);
    EXPECT_EQ(kept, c.joined) << c.what;
    EXPECT_EQ(r.kept_changed, c.kept_changed) << c.what;
    EXPECT_EQ(r.absorbed_changed, c.absorbed_changed) << c.what;
  }
}

TEST(ShapeProver, FoldingIsCheckedAndClassesGetTheirNumber) {
  struct Case {
    ShapeArith op;
    int64_t a;
    int64_t b;
    std::optional<int64_t> folded;
  };
  // Worked edges: kMax + kMin = -1, and -1 - kMin = kMax. 2^32 * 2^31 = 2^63 overflows, while
  // -(2^31) * 2^32 = -2^63 = kMin fits. kMin / -1 overflows. 7 / -2 = -3.5, which floors to -4.
  for (const Case& c : std::vector<Case>{
           {ShapeArith::Add, kMax, 1, std::nullopt},
           {ShapeArith::Add, kMin, -1, std::nullopt},
           {ShapeArith::Add, kMax, kMin, -1},
           {ShapeArith::Sub, kMin, 1, std::nullopt},
           {ShapeArith::Sub, 0, kMin, std::nullopt},
           {ShapeArith::Sub, -1, kMin, kMax},
           {ShapeArith::Mul, kMin, -1, std::nullopt},
           {ShapeArith::Mul, 1LL << 32, 1LL << 31, std::nullopt},
           {ShapeArith::Mul, -(1LL << 31), 1LL << 32, kMin},
           {ShapeArith::Div, 7, 0, std::nullopt},
           {ShapeArith::Div, kMin, -1, std::nullopt},
           {ShapeArith::Div, -7, 2, -4},
           {ShapeArith::Div, 7, -2, -4},
           {ShapeArith::Div, -7, -2, 3},
       }) {
    // Each case gets a fresh graph, so the classes hold only the two numbers.
    ShapeEGraph g;
    Id a = g.add(ShapeLang{ShapeLang::Num{c.a}});
    Id b = g.add(ShapeLang{ShapeLang::Num{c.b}});
    EXPECT_EQ(shape_const_fold_binary(g, a, b, c.op), c.folded) << static_cast<int>(c.op) << " " << c.a << " " << c.b;
  }

  ShapeEGraph g;
  Id a = g.add(ShapeLang{ShapeLang::Num{7}});
  Id zero = g.add(ShapeLang{ShapeLang::Num{0}});
  Id by_zero = g.add(ShapeLang{ShapeLang::Application{Symbol::intern("__truediv__"), {a, zero}}});
  Id sum = g.add(ShapeLang{ShapeLang::Application{Symbol::intern("__add__"), {a, a}}});
  // Analysis data and `modify` settle on rebuild, so the checks come after it.
  g.rebuild();
  // Division by 0 has no value, so the class stays without a constant.
  EXPECT_EQ(g.data(by_zero).constant, std::nullopt);
  EXPECT_EQ(g.data(sum).constant, 14);
  // `modify` puts Num(14) into the class of 7 + 7, so looking up that node finds the canonical id
  // of the sum.
  EXPECT_EQ(g.lookup(ShapeLang{ShapeLang::Num{14}}), g.find(sum));
}

}  // namespace
}  // namespace ormik::solver
