/*
 * Tests extraction for the jax rewriter. They check the cost function by node kind and how its
 * sums saturate, and that the engine refuses classes with no finite cost. They check the node
 * bound on terms grown by shared classes, and that the fused product beats the loop once the rules
 * have run. They also convert hand-built flat terms into core terms, types and float atoms.
 * Hand-built terms are appended through `Flat`, so children always precede parents; `convert`
 * reads them from the last node, and `detail` and `shown` reduce each result to text the cases
 * compare.
 */
#include "backends/jax/rewriter/extract.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backends/jax/rewriter/rules.h"
#include "backends/jax/rewriter/schedule.h"
#include "backends/jax/rewriter/test_support.h"

namespace ormik::backends::jax::rewriter {
namespace {

using namespace rw_test;
using egraph::Cost;
using egraph::kMaxCost;

// A flat term written by hand: each node's children are indices of earlier
// nodes.
struct Flat {
  RwFlatTerm nodes;
  uint32_t add(RwNode n) {
    nodes.push_back(std::move(n));
    // The index is the slot just filled, so the first node is 0 and each later node can name only
    // smaller indices as children.
    return static_cast<uint32_t>(nodes.size() - 1);
  }
  uint32_t sym(RwKind kind, const std::string& text) { return add(RwNode::symbol(kind, Symbol::intern(text))); }
  uint32_t node(RwKind kind, std::initializer_list<uint32_t> kids) {
    std::vector<Id> ids;
    // A child `Id` here is a position in `nodes`, not an e-graph class.
    for (uint32_t k : kids) ids.push_back(Id{k});
    return add(RwNode(kind, std::span<const Id>(ids)));
  }
  uint32_t integer(int64_t v) { return add(RwNode::int_literal(v)); }
};

// The root (the last node) converted.
core::Result<Expr> convert(const Flat& f) {
  // Each conversion gets its own naming state, so generated names count from 0 and the term's free
  // names are known before any binder is named.
  RwExtractNaming naming = rw_extract_naming(f.nodes);
  // Conversion starts at the last node, the root, with no binders in scope.
  return rw_extract_expr(f.nodes, static_cast<uint32_t>(f.nodes.size() - 1), RwBinderScope{}, naming);
}

std::string detail(const core::CoreError& e) {
  // Only an unsupported-expression error from "jax-rewriter" yields its detail; any other error
  // becomes a placeholder that no case expects, so the comparison fails.
  const auto* u = core::as<core::CoreError::UnsupportedExpression>(e);
  return u && u->component == "jax-rewriter" ? u->detail : "<not a rewriter error>";
}

// The "error: " prefix matches the form of the `want` strings below.
std::string shown(const core::Result<Expr>& r) { return r ? core::fmt_expr(*r) : "error: " + detail(r.error()); }

TEST(RwExtract, CostsByKind) {
  // Children cost 4 and 5, which sum to 9. So a sum costs 20+9=29, a mul 3+9=12, an index 25+9=34,
  // a map 50+9=59 and a tuple 1+9=10. The fused node stays 0, and `seq` stays at the matching-only
  // cost whatever its children.
  const Cost two[] = {4, 5};
  const std::vector<std::pair<RwNode, Cost>> cases = {
      {RwNode(RwKind::Sum, {Id{0}, Id{1}}), 29},
      {RwNode(RwKind::Mul, {Id{0}, Id{1}}), 12},
      {RwNode(RwKind::TensorIndex, {Id{0}, Id{1}}), 34},
      {RwNode(RwKind::Map, {Id{0}, Id{1}}), 59},
      {RwNode(RwKind::Tuple, {Id{0}, Id{1}}), 10},
      {RwNode(RwKind::DotGeneral, {Id{0}, Id{1}}), 0},
      {RwNode(RwKind::Seq, {Id{0}, Id{1}}), kRwMatchingOnlyCost},
  };
  for (const auto& [node, cost] : cases) EXPECT_EQ(rw_cost(node, two), cost) << rw_lang_debug(node);
  // A literal has no children, so it costs only its own 1.
  EXPECT_EQ(rw_cost(RwNode::int_literal(3), {}), 1u);
  // Sums saturate: five matching-only children price a node out entirely.
  const std::vector<Cost> four(4, kRwMatchingOnlyCost);
  const std::vector<Cost> five(5, kRwMatchingOnlyCost);
  // Four matching-only children plus the tuple's 1 come to 4·(2^62−1)+1 = 2^64−3, which still fits
  // in 64 bits. A fifth child would overflow, so the sum stops at `kMaxCost` instead of wrapping
  // to a small cost.
  EXPECT_LT(rw_cost(RwNode(RwKind::Tuple, {}), four), kMaxCost);
  EXPECT_EQ(rw_cost(RwNode(RwKind::Tuple, {}), five), kMaxCost);
}

TEST(RwExtract, ANodeOverFiveMatchingOnlyClassesHasNoCost) {
  RwEGraph g;
  std::vector<Id> seqs;
  // Each `seq` gets a different first literal, so the five nodes stay five separate classes
  // instead of merging.
  for (int k = 0; k < 5; ++k) {
    seqs.push_back(g.add(RwNode(RwKind::Seq, {g.add(RwNode::int_literal(k)), g.add(RwNode::int_literal(9)),
                                              g.add(RwNode::int_literal(1))})));
  }
  const Id five = g.add(RwNode(RwKind::Tuple, std::span<const Id>(seqs)));
  // The four-tuple shares the first four `seq` classes with the five-tuple.
  const Id four = g.add(RwNode(RwKind::Tuple, std::span<const Id>(seqs).first(4)));
  g.rebuild();
  const RwCostFunction cost;
  const egraph::Extractor<RwLang, RwAnalysis> ex(g, cost);
  EXPECT_FALSE(ex.best_cost(five).has_value());
  ASSERT_TRUE(ex.best_cost(four).has_value());
  EXPECT_GT(*ex.best_cost(four), kRwMatchingOnlyCost);
  // The five-tuple fails in the engine, which finds no finite-cost term. The four-tuple gets a
  // cost and a term, but conversion then refuses its `seq` children.
  EXPECT_NE(detail(rw_extract_best(g, five).error()).find("no finite-cost term"), std::string::npos);
  EXPECT_EQ(detail(rw_extract_best(g, four).error()), "matching-only semantic nodes cannot be extracted");
}

TEST(RwExtract, SharedClassesMayNotGrowTheTermPastTheBound) {
  // x0 = a, xk = x(k-1) + x(k-1): the tree of x20 has 2^21 - 1 nodes.
  RwEGraph g;
  std::vector<Id> x{g.add(RwNode::symbol(RwKind::FreeVar, Symbol::intern("a")))};
  // Each `Add` uses the previous class twice. The e-graph holds 21 classes while the converted
  // tree doubles at every step.
  for (int k = 1; k <= 20; ++k) x.push_back(g.add(RwNode(RwKind::Add, {x.back(), x.back()})));
  g.rebuild();
  EXPECT_EQ(detail(rw_extract_best(g, x[20]).error()), "extracted term has more than 80000 nodes");
  // x2 converts into 7 nodes (four `a` leaves and three additions). A bound of 7 accepts it and a
  // bound of 6 refuses it, so a term may reach the bound exactly.
  EXPECT_EQ(shown(rw_extract_best(g, x[2], 7)), "(a + a) + (a + a)");
  EXPECT_EQ(detail(rw_extract_best(g, x[2], 6).error()), "extracted term has more than 6 nodes");
}

TEST(RwExtract, TheFusedNodeBeatsTheLoop) {
  Program p = Program().local("a", f32({2, 3})).local("b", f32({2, 3}));
  const Expr term = call("sum", mul(v("a"), v("b")), i(0), i(1));
  const Expr type = mk::float_t(32);
  RwElabContext ctx = p.context();
  const Id root = elaborate(ctx, term, &type);
  // Before the rules run the loop is all there is.
  EXPECT_EQ(shown(rw_extract_best(ctx.egraph, root)), "sum(a * b, 0, 1)");
  const RwRuleSet& rules = **rw_rule_set();
  // Only the first of the four rule groups is enabled. That is enough to add the fused node to the
  // root's class, where its cost of 0 beats the loop.
  rw_run_rule_schedule(ctx.egraph, root, rules, RwRuleGroups{true, false, false, false});
  // Both operands contract axes 0 and 1, with no batch axes. The last argument is the elaborated
  // result type `f32`.
  EXPECT_EQ(shown(rw_extract_best(ctx.egraph, root)), "__jax_dot_general(a, b, [0, 1], [0, 1], [], [], f32)");
}

TEST(RwExtract, Conversion) {
  struct Case {
    std::string name;
    Flat flat;
    std::string want;  // the term's text, or "error: " and the detail
  };
  std::vector<Case> cases;
  {
    Flat f;
    const uint32_t x0 = f.sym(RwKind::Binder, "x#0");
    const uint32_t x1 = f.sym(RwKind::Binder, "x#1");
    // The body names the inner binder first, so the output shows which binder each variable was
    // resolved to.
    const uint32_t body = f.node(RwKind::Tuple, {f.node(RwKind::BoundVar, {x1}), f.node(RwKind::BoundVar, {x0})});
    f.node(RwKind::Lam, {x0, f.node(RwKind::Lam, {x1, body})});
    // The outer binder keeps its base name `x`. The inner one would shadow it, so it takes the
    // prefix and counter 0.
    cases.push_back({"nested binders of one name", f, "\\(x,) => \\(__rw_arg0,) => (__rw_arg0, x)"});
  }
  {
    Flat f;
    const uint32_t value = f.sym(RwKind::FreeVar, "t");
    const uint32_t a0 = f.sym(RwKind::Binder, "a#3");
    const uint32_t a1 = f.sym(RwKind::Binder, "a#4");
    const uint32_t body = f.node(RwKind::Add, {f.node(RwKind::BoundVar, {a0}), f.node(RwKind::BoundVar, {a1})});
    // A let's children are the value, then its binders, with the body last. `a#3` takes `a`; `a#4`
    // would repeat a name of the same node, so it becomes `__rw_let0`.
    f.node(RwKind::Let, {value, a0, a1, body});
    cases.push_back({"two names of one base", f, "(a, __rw_let0) = t\na + __rw_let0"});
  }
  {
    Flat f;
    const uint32_t x0 = f.sym(RwKind::Binder, "x#0");
    // The free name `x` is reserved, so the binder cannot take it even though nothing encloses it.
    f.node(RwKind::Lam, {x0, f.node(RwKind::Tuple, {f.sym(RwKind::FreeVar, "x"), f.node(RwKind::BoundVar, {x0})})});
    cases.push_back({"a binder never captures a free name", f, "\\(__rw_arg0,) => (x, __rw_arg0)"});
  }
  {
    Flat f;
    const uint32_t x0 = f.sym(RwKind::Binder, "x#0");
    // With no enclosing lambda or let, the scope is empty and the bound variable cannot be
    // resolved.
    f.node(RwKind::BoundVar, {x0});
    cases.push_back({"a binder out of scope", f, "error: unbound binder token 0"});
  }
  {
    Flat f;
    // `Op` symbols come back as plain names, both as the call's head and as an argument.
    f.node(RwKind::App, {f.sym(RwKind::Op, "f"), f.integer(1), f.sym(RwKind::Op, "Todo")});
    cases.push_back({"op heads and Todo", f, "f(1, Todo)"});
  }
  {
    Flat f;
    f.sym(RwKind::FreeVar, "q::x");
    cases.push_back({"a qualified free name", f, "q::x"});
  }
  {
    Flat f;
    f.sym(RwKind::Float, "1.5x");
    // The two float failures give different details: characters left over after a number, versus
    // no number read at all.
    cases.push_back({"a float atom that is no number", f, "error: invalid float atom `1.5x`: unexpected characters after the number"});
  }
  {
    Flat f;
    f.sym(RwKind::Float, "abc");
    cases.push_back({"a float atom of letters", f, "error: invalid float atom `abc`: Invalid argument"});
  }
  {
    Flat f;
    const uint32_t e = f.sym(RwKind::FreeVar, "e");
    // Each entry of the axes node becomes an extra argument of the reducer call.
    f.node(RwKind::Sum, {e, f.node(RwKind::Axes, {f.integer(0), f.integer(1)})});
    cases.push_back({"a sum over two axes", f, "sum(e, 0, 1)"});
  }
  {
    Flat f;
    const uint32_t e = f.sym(RwKind::FreeVar, "e");
    f.node(RwKind::Sum, {e, f.node(RwKind::List, {f.integer(0)})});
    // A reducer's second child must be an `Axes` node; a `List` is refused by its kind.
    cases.push_back({"reducer axes that are no axes node", f, "error: expected axes node, found `list`"});
  }
  {
    Flat f;
    const uint32_t a = f.sym(RwKind::FreeVar, "a");
    const uint32_t axes = f.node(RwKind::Axes, {});
    f.node(RwKind::DotGeneral, {a, a, axes, axes, axes, axes});
    // The seven children are two operands, four axes lists and the result type.
    cases.push_back({"a dot_general of six children", f, "error: dot_general expects 7 children, got 6"});
  }
  {
    Flat f;
    const uint32_t a = f.sym(RwKind::FreeVar, "a");
    const uint32_t zero = f.integer(0);
    const uint32_t one = f.node(RwKind::Axes, {f.integer(1)});
    const uint32_t none = f.node(RwKind::Axes, {});
    const uint32_t shape = f.node(RwKind::Shape, {f.integer(2)});
    const uint32_t type = f.node(RwKind::TensorT, {f.sym(RwKind::FloatT, "bf16"), shape});
    const uint32_t b = f.sym(RwKind::FreeVar, "b");
    // Operands keep their given order, even `b` before `a`. Each axes node prints as a list, and
    // the type node becomes a core tensor type.
    f.node(RwKind::DotGeneral, {b, a, one, f.node(RwKind::Axes, {zero}), none, none, type});
    cases.push_back({"a dot_general", f, "__jax_dot_general(b, a, [1], [0], [], [], Tensor[bf16][[2]])"});
  }
  {
    Flat f;
    const uint32_t a = f.sym(RwKind::FreeVar, "a");
    f.node(RwKind::ReduceWindowAvg, {a, a, a, f.node(RwKind::IntT, {})});
    cases.push_back({"a reduce_window_avg of four children", f, "error: reduce_window_avg expects 5 children, got 4"});
  }
  {
    Flat f;
    f.node(RwKind::Let, {f.sym(RwKind::FreeVar, "v")});
    cases.push_back({"a let of one child", f, "error: let node missing body"});
  }
  {
    Flat f;
    f.node(RwKind::Let, {});
    cases.push_back({"a let of no child", f, "error: empty let node"});
  }
  {
    Flat f;
    const uint32_t x = f.sym(RwKind::FreeVar, "x");
    f.node(RwKind::Seq, {x, x, x});
    cases.push_back({"a matching-only node", f, "error: semantic rewrite node `seq` is not directly extractable"});
  }
  {
    Flat f;
    f.sym(RwKind::FloatT, "f32");
    cases.push_back({"a type as a value", f, "error: cannot extract rewriter node `f32`"});
  }
  {
    Flat f;
    f.sym(RwKind::Binder, "x#0");
    cases.push_back({"a binder as a value", f, "error: binder token cannot be extracted as a value"});
  }
  {
    Flat f;
    const uint32_t p = f.sym(RwKind::FreeVar, "p");
    const uint32_t r = f.sym(RwKind::FreeVar, "r");
    // `index_all` prints as ":". A slice whose start is `default_start` prints as ":r", and
    // `index_at` applied to 2 prints as a plain 2.
    const uint32_t slice = f.node(RwKind::IndexSlice, {f.sym(RwKind::Op, "default_start"), r});
    const uint32_t at = f.node(RwKind::App, {f.sym(RwKind::Op, "index_at"), f.integer(2)});
    f.node(RwKind::TensorIndex, {p, f.sym(RwKind::Op, "index_all"), slice, at});
    cases.push_back({"selectors", f, "p[:, :r, 2]"});
  }
  {
    Flat f;
    const uint32_t p = f.sym(RwKind::FreeVar, "p");
    f.node(RwKind::TensorIndex, {p, f.node(RwKind::App, {f.sym(RwKind::Op, "index_sideways"), p})});
    cases.push_back({"an unknown selector", f, "error: unknown index selector op `index_sideways`"});
  }
  {
    Flat f;
    // A field's first child is its name as a string atom, and its second is its value.
    const uint32_t field = f.node(RwKind::Field, {f.sym(RwKind::String, "w"), f.integer(1)});
    f.node(RwKind::Record, {field});
    cases.push_back({"a record", f, "{w = 1}"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(convert(c.flat)), c.want);
  }
}

// Each value goes through `rw_float_text` and back, including signed zero, both infinities and
// NaN.
TEST(RwExtract, FloatAtomsRoundTrip) {
  for (double value : {1.0, 0.5, 1e16, 1e20, 1.5e-7, 1e-5, 0.0001, -2.25, -0.0, std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    Flat f;
    f.sym(RwKind::Float, rw_float_text(value));
    SCOPED_TRACE(rw_float_text(value));
    const core::Result<Expr> back = convert(f);
    ASSERT_TRUE(back.has_value()) << detail(back.error());
    // `memcmp` compares bits, so it catches -0.0 coming back as 0.0, which `==` would accept. NaN
    // never equals itself, so it is checked with `isnan` instead.
    const double got = core::as<Expr::Float>(*back)->value;
    if (std::isnan(value)) {
      EXPECT_TRUE(std::isnan(got));
    } else {
      EXPECT_EQ(std::memcmp(&got, &value, sizeof got), 0);
    }
  }
}

TEST(RwExtract, Types) {
  struct Case {
    std::string symbol;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bf16", "bf16"},
      {"f32", "f32"},
      {"f+64", "f64"},
      {"bf", "error: invalid bfloat type `bf`: no digits"},
      {"f256", "error: invalid float type `f256`: number too large for 8 bits"},
      {"f3x", "error: invalid float type `f3x`: invalid digit"},
      {"x16", "error: invalid float type atom `x16`"},
  };
  for (const Case& c : cases) {
    Flat f;
    f.sym(RwKind::FloatT, c.symbol);
    EXPECT_EQ(shown(rw_extract_type(f.nodes, 0)), c.want) << c.symbol;
  }
  Flat f;
  const uint32_t n = f.sym(RwKind::FreeVar, "n");
  // Node indices here are n=0, the int type=1, the opaque shape=2 and the tensor type=3, which is
  // why index 3 is converted.
  f.node(RwKind::TensorT, {f.add(RwNode::int_type(32)), f.node(RwKind::OpaqueShape, {n})});
  EXPECT_EQ(shown(rw_extract_type(f.nodes, 3)), "Tensor[i32][n]");
  Flat bad;
  // A tensor type's second child must be a shape node; a bare integer is refused.
  bad.node(RwKind::TensorT, {bad.add(RwNode::int_type(8)), bad.integer(3)});
  EXPECT_EQ(shown(rw_extract_type(bad.nodes, 2)), "error: expected shape node, found `3`");
  Flat pi;
  pi.node(RwKind::Pi, {pi.add(RwNode(RwKind::BoolT))});
  EXPECT_EQ(shown(rw_extract_type(pi.nodes, 1)), "error: cannot extract type node `Pi`");
}

TEST(RwExtract, DeepTermsAreRefused) {
  Flat f;
  uint32_t e = f.sym(RwKind::FreeVar, "x");
  // 3000 nested tuples exceed the depth that conversion allows, so it refuses the term.
  for (int k = 0; k < 3000; ++k) e = f.node(RwKind::Tuple, {e});
  EXPECT_EQ(shown(convert(f)), "error: term is nested too deeply");
}

}  // namespace
}  // namespace ormik::backends::jax::rewriter
