/*
 * Tests the fusion appliers end to end: each case declares typed locals in a Program, elaborates a
 * loop term into a fresh e-graph, runs the scheduled rule groups or the structural rules, then
 * looks in the root's canonical class for the fused node. Accepted cases compare the node's
 * children with the canonical classes of free variables, integer literals and the expected type,
 * then check that a second run adds no node. Refused cases check that no fused node appeared; the
 * dot cases also require zero applications, and the window and convolution cases that the matched
 * loop structure is still there. rw_node_is_zero is checked directly on single nodes.
 */
#include "backends/jax/rewriter/appliers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backends/jax/rewriter/rules.h"
#include "backends/jax/rewriter/schedule.h"
#include "backends/jax/rewriter/test_support.h"

namespace ormik::backends::jax::rewriter {
namespace {

using namespace rw_test;
using Axes = std::vector<int64_t>;

// Builds the rule set once and keeps it for the whole test binary, so pointers taken into it, as
// run_structural does, stay valid across tests.
const RwRuleSet& rules() {
  static const std::shared_ptr<const RwRuleSet> set = *rw_rule_set();
  return *set;
}

// Four rule-group switches: the dot tests enable only the first group, the window tests the second
// and third, and the convolution tests the first, second and fourth, so a convolution also leans
// on the first group, as the test that drops it shows.
constexpr RwRuleGroups kDot{true, false, false, false};
constexpr RwRuleGroups kWindow{false, true, true, false};
constexpr RwRuleGroups kConv{true, true, false, true};

// Runs the enabled groups from root with a clock that always reads zero nanoseconds.
RwRunResult run(RwElabContext& ctx, Id root, RwRuleGroups groups) {
  return rw_run_rule_schedule(ctx.egraph, root, rules(), groups, [] { return std::chrono::nanoseconds(0); });
}

// A missing name fails the current test but returns a default Id, so the caller's comparisons
// still run.
Id free_var(const RwElabContext& ctx, const std::string& name) {
  auto id = ctx.egraph.lookup(RwNode::symbol(RwKind::FreeVar, Symbol::intern(name)));
  EXPECT_TRUE(id.has_value()) << name;
  return id ? *id : Id{};
}

// Adding a literal that already exists returns its class, so this both finds and creates; find
// makes the Id canonical so it compares equal to children read after merges.
Id int_class(RwElabContext& ctx, int64_t value) { return ctx.egraph.find(ctx.egraph.add(RwNode::int_literal(value))); }

// Makes a name of the term a constant, as if it had been written so.
void set_constant(RwElabContext& ctx, const std::string& name, int64_t value) {
  // rebuild must follow unite so the merged class's constant fact and congruences are current
  // before any rule reads them.
  ctx.egraph.unite(free_var(ctx, name), int_class(ctx, value));
  ctx.egraph.rebuild();
}

// Null when the class has no axes fact.
const Axes* axes_of(const RwElabContext& ctx, Id c) { return ctx.egraph.data(c).axes.get(); }

// ---------------------------------------------------------------------------
// Dot products

struct DotCase {
  std::string name;
  // Program locals with their types, declared in this order.
  std::vector<std::pair<std::string, Expr>> locals;
  // Built inside the loop, so each case elaborates its own term.
  std::function<Expr()> term;
  // The type the term is elaborated at, which is also the type an accepted node must carry.
  Expr expected;
  // The operands and contracting axes of the node the root gets; none: no node.
  std::optional<std::tuple<std::string, std::string, Axes, Axes>> node;
};

// The vector comes first in the inner map, so an accepted node has it as lhs. With v f32[3] and M
// f32[2, 3], each row gives three products, the map gives [2, 3], and summing axis -1 gives [2]:
// the vector's axis 0 contracted with M's axis 1.
Expr matrix_vector_loop(std::vector<int64_t> axes, Expr vector = v("v")) {
  Expr loop = map(lam({"row"}, map(lam({"x", "k"}, mul(v("x"), v("k"))), std::move(vector), v("row"))), v("M"));
  core::ExprList args;
  args.push_back(std::move(loop));
  for (int64_t a : axes) args.push_back(i(a));
  return mk::call("sum", std::move(args));
}

// Row-by-row elementwise products of A and B, summed over a0 and a1; with both axes of f32[2, 3]
// operands summed, the result is a scalar.
Expr pairwise_loop(int64_t a0, int64_t a1) {
  return call("sum", map(lam({"lr", "rr"}, map(lam({"li", "ri"}, mul(v("li"), v("ri"))), v("lr"), v("rr"))), v("A"), v("B")),
              i(a0), i(a1));
}

// Sums the elementwise product a * b over axes 0 and 1.
Expr product_loop() { return call("sum", mul(v("a"), v("b")), i(0), i(1)); }

// Each case either yields one DotGeneral with the listed operands and contracting axes, or yields
// none with no rule application at all.
TEST(RwAppliers, DotGeneralOnlyWhereTheContractionIsTheLoop) {
  // A tensor type whose shape is the variable n, so its rank is unknown.
  const Expr open = mk::tensor_t(mk::float_t(32), v("n"));
  // The written axis 1 is refused even though it is the last axis of the rank-2 loop result, while
  // pairwise over [1, 0] is accepted and its axes are reported in the order [0, 1].
  const std::vector<DotCase> cases = {
      {"matrix-vector over the last axis",
       {{"v", f32({3})}, {"M", f32({2, 3})}},
       [] { return matrix_vector_loop({-1}); },
       f32({2}),
       std::make_tuple("v", "M", Axes{0}, Axes{1})},
      {"matrix-vector over axis 1", {{"v", f32({3})}, {"M", f32({2, 3})}}, [] { return matrix_vector_loop({1}); }, f32({2}),
       std::nullopt},
      {"matrix-vector of ranks 2 and 3",
       {{"v", f32({2, 3})}, {"M", f32({4, 2, 3})}},
       [] { return matrix_vector_loop({-1}); },
       f32({4, 2}),
       std::nullopt},
      // A map pairs a slice of extent 1 with every slice of the other side.
      {"matrix-vector broadcasting the vector",
       {{"v", f32({1})}, {"M", f32({2, 3})}},
       [] { return matrix_vector_loop({-1}); },
       f32({2}),
       std::nullopt},
      // The loop draws a vector per row; one product would share one draw.
      {"matrix-vector drawing the vector in the loop",
       {{"M", f32({2, 3})}},
       [] { return matrix_vector_loop({-1}, call("rand", mk::list({i(3)}), mk::float_(0.0), mk::float_(1.0))); },
       f32({2}),
       std::nullopt},
      {"matrix-vector broadcasting the matrix's rows",
       {{"v", f32({3})}, {"M", f32({2, 1})}},
       [] { return matrix_vector_loop({-1}); },
       f32({2}),
       std::nullopt},
      {"pairwise over [1, 0]",
       {{"A", f32({2, 3})}, {"B", f32({2, 3})}},
       [] { return pairwise_loop(1, 0); },
       mk::float_t(32),
       std::make_tuple("A", "B", Axes{0, 1}, Axes{0, 1})},
      {"pairwise with a rank-3 operand",
       {{"A", f32({2, 3, 4})}, {"B", f32({2, 3, 4})}},
       [] { return pairwise_loop(0, 1); },
       f32({4}),
       std::nullopt},
      {"pairwise broadcasting a row",
       {{"A", f32({1, 3})}, {"B", f32({2, 3})}},
       [] { return pairwise_loop(0, 1); },
       mk::float_t(32),
       std::nullopt},
      {"pairwise broadcasting a column",
       {{"A", f32({2, 3})}, {"B", f32({2, 1})}},
       [] { return pairwise_loop(0, 1); },
       mk::float_t(32),
       std::nullopt},
      {"pairwise with no rank", {{"A", open}, {"B", f32({2, 3})}}, [] { return pairwise_loop(0, 1); }, mk::float_t(32),
       std::nullopt},
      {"product of one type",
       {{"a", f32({2, 3})}, {"b", f32({2, 3})}},
       product_loop,
       mk::float_t(32),
       std::make_tuple("a", "b", Axes{0, 1}, Axes{0, 1})},
      {"product with no rank", {{"a", open}, {"b", f32({2, 3})}}, product_loop, mk::float_t(32), std::nullopt},
      // A list literal is one axis whose value is not a constant.
      {"product over a list of axes",
       {{"a", open}, {"b", open}},
       [] { return call("sum", mul(v("a"), v("b")), mk::list({i(0), i(1)})); },
       mk::float_t(32),
       std::nullopt},
      {"product of rank 3", {{"a", f32({2, 3, 4})}, {"b", f32({2, 3, 4})}}, product_loop, f32({4}), std::nullopt},
      {"product broadcasting a dimension",
       {{"a", f32({2, 3})}, {"b", f32({1, 3})}},
       product_loop,
       mk::float_t(32),
       std::nullopt},
  };
  for (const DotCase& c : cases) {
    SCOPED_TRACE(c.name);
    Program p;
    for (const auto& [name, type] : c.locals) p.local(name, type);
    const Expr term = c.term();
    RwElabContext ctx = p.context();
    // Elaborating at the expected type gives the root's class the type fact the appliers require.
    const Id root = elaborate(ctx, term, &c.expected);
    const RwRunResult r = run(ctx, root, kDot);
    // The applier unites its node with the matched class rather than replacing anything, so the
    // node is looked for among the root class's nodes.
    const RwNode* dot = find_node(ctx.egraph, ctx.egraph.find(root), RwKind::DotGeneral);
    if (!c.node) {
      EXPECT_EQ(dot, nullptr);
      // Zero applications means a refusal added nothing anywhere, not only in the root's class.
      EXPECT_EQ(r.applications, 0u);
      continue;
    }
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(r.stop, RwRunStop::Goal);
    const auto& [lhs, rhs, lc, rc] = *c.node;
    // Children are lhs, rhs, the lhs and rhs contracting axes, two empty batch-axis lists, and the
    // result type class.
    ASSERT_EQ(dot->child_count(), 7u);
    EXPECT_EQ(dot->children()[0], free_var(ctx, lhs));
    EXPECT_EQ(dot->children()[1], free_var(ctx, rhs));
    EXPECT_EQ(*axes_of(ctx, dot->children()[2]), lc);
    EXPECT_EQ(*axes_of(ctx, dot->children()[3]), rc);
    EXPECT_EQ(*axes_of(ctx, dot->children()[4]), Axes{});
    EXPECT_EQ(*axes_of(ctx, dot->children()[5]), Axes{});
    EXPECT_EQ(dot->children()[6], type_class(ctx, c.expected));
    // Adding the node leaves the root's type fact equal to the expected type.
    EXPECT_EQ(*ctx.egraph.data(ctx.egraph.find(root)).ty.get(), type_class(ctx, c.expected));
    // Run again: the class already holds the node.
    const size_t nodes = ctx.egraph.node_count();
    EXPECT_EQ(run(ctx, root, kDot).applications, 0u);
    EXPECT_EQ(ctx.egraph.node_count(), nodes);
  }
}

TEST(RwAppliers, DotGeneralNeedsAValueWithAType) {
  Program p;
  p.local("a", f32({2, 3})).local("b", f32({2, 3}));
  // One sum at two types: its class keeps no type.
  const Expr twice = mk::tuple({product_loop(), product_loop()});
  const Expr two_types = mk::tuple_t({mk::float_t(32), mk::float_t(64)});
  const Expr once = product_loop();
  const Expr f32_scalar = mk::float_t(32);
  RwElabContext ctx = p.context();
  const Id tuple = elaborate(ctx, twice, &two_types);
  // The tuple's first child is the one class both copies of the sum share.
  const Id sum = find_node(ctx.egraph, tuple, RwKind::Tuple)->children()[0];
  EXPECT_EQ(ctx.egraph.data(sum).ty.get(), nullptr);
  EXPECT_EQ(run(ctx, sum, kDot).applications, 0u);

  RwElabContext ctx2 = p.context();
  const Id root = elaborate(ctx2, once, &f32_scalar);
  // Uniting the scalar sum's class with a type class gives it a Conflict sort, which the applier
  // must refuse.
  ctx2.egraph.unite(root, type_class(ctx2, mk::int_t(32)));
  ctx2.egraph.rebuild();
  EXPECT_EQ(ctx2.egraph.data(root).sort, RwSort::Conflict);
  EXPECT_EQ(run(ctx2, root, kDot).applications, 0u);
}

TEST(RwAppliers, ASecondMatchInOneClassAddsNothing) {
  Program p;
  p.local("a", f32({2, 3})).local("b", f32({2, 3})).local("c", f32({2, 3})).local("d", f32({2, 3}));
  const Expr first = product_loop();
  const Expr second = call("sum", mul(v("c"), v("d")), i(0), i(1));
  const Expr type = mk::float_t(32);
  RwElabContext ctx = p.context();
  const Id root = elaborate(ctx, first, &type);
  // Two different sums in one class, so the sum pattern matches twice there.
  ctx.egraph.unite(root, elaborate(ctx, second, &type));
  ctx.egraph.rebuild();
  EXPECT_EQ(matches_in(ctx.egraph, ctx.egraph.find(root), "(sum (* ?l ?r) ?axes)"), 2u);
  // Only one match adds a node; the other finds a dot_general already in the class and adds
  // nothing.
  EXPECT_EQ(run(ctx, root, kDot).applications, 1u);
  EXPECT_EQ(matches_in(ctx.egraph, ctx.egraph.find(root), "(dot_general ?l ?r ?lc ?rc ?lb ?rb ?t)"), 1u);
}

// ---------------------------------------------------------------------------
// Zeros

TEST(RwAppliers, ZeroTests) {
  RwEGraph g;
  auto float_node = [](const char* text) { return RwNode::symbol(RwKind::Float, Symbol::intern(text)); };
  // Op symbols used as the heads of App nodes.
  const Id cast = g.add(RwNode::symbol(RwKind::Op, Symbol::intern("cast")));
  const Id other = g.add(RwNode::symbol(RwKind::Op, Symbol::intern("exp")));
  const Id zero = g.add(RwNode::int_literal(0));
  const Id one = g.add(RwNode::int_literal(1));
  const Id f32_type = g.add(RwNode::symbol(RwKind::FloatT, Symbol::intern("f32")));
  // A class that is a cast of itself ends the search rather than looping.
  const Id loop = g.add(RwNode(RwKind::App, {cast, one, f32_type}));
  // After this merge the class of 1 also holds cast(1), so a search that follows casts through
  // classes meets the same class again.
  g.unite(loop, one);
  g.rebuild();
  // Float literals are judged by their text: any spelling of zero counts, while a tiny nonzero,
  // NaN or zero followed by other characters does not; an App counts only when its head is cast
  // and its operand is zero.
  const std::vector<std::pair<RwNode, bool>> cases = {
      {RwNode::int_literal(0), true},
      {RwNode::int_literal(1), false},
      {float_node("0.0"), true},
      {float_node("-0.0"), true},
      {float_node("0"), true},
      {float_node("1e-300"), false},
      {float_node("NaN"), false},
      {float_node("0.0abc"), false},
      {RwNode(RwKind::App, {cast, zero, f32_type}), true},
      {RwNode(RwKind::App, {cast, one, f32_type}), false},
      {RwNode(RwKind::App, {other, zero}), false},
      {RwNode(RwKind::App, {cast}), false},
  };
  for (const auto& [node, zero_expected] : cases) {
    EXPECT_EQ(rw_node_is_zero(g, node), zero_expected) << rw_lang_debug(node);
  }
}

// ---------------------------------------------------------------------------
// Matching-only nodes

RwRunResult run_structural(RwElabContext& ctx, Id root) {
  // Pointers into the cached rule set stay valid because rules() keeps it alive.
  std::vector<const RwRewrite*> list;
  for (const RwRewrite& r : rules().structural) list.push_back(&r);
  return rw_run_rules_rounds(ctx.egraph, root, list, std::chrono::nanoseconds(0),
                             [] { return std::chrono::nanoseconds(0); });
}

TEST(RwAppliers, AffineSequencesBecomeSeq) {
  // (11 - 2) / 3 = 3 elements, so the sequence is 2, 5, 8.
  auto count = [] { return div(sub(i(11), i(2)), i(3)); };
  // Every operand order of the addition and the multiplication must fuse.
  const core::ExprList orders = {
      add(mul(call("iota", count()), i(3)), i(2)),
      add(mul(i(3), call("iota", count())), i(2)),
      add(i(2), mul(call("iota", count()), i(3))),
      add(i(2), mul(i(3), call("iota", count()))),
  };
  for (const Expr& term : orders) {
    SCOPED_TRACE(core::fmt_expr(term));
    RwElabContext ctx = Program().context();
    const Id root = elaborate(ctx, term);
    // Each order is fused by exactly one application.
    EXPECT_EQ(run_structural(ctx, root).applications, 1u);
    const RwNode* seq = find_node(ctx.egraph, ctx.egraph.find(root), RwKind::Seq);
    ASSERT_NE(seq, nullptr);
    // Seq keeps start 2, stop 11 and stride 3 as written; the count 3 is not stored.
    EXPECT_EQ(seq->children()[0], int_class(ctx, 2));
    EXPECT_EQ(seq->children()[1], int_class(ctx, 11));
    EXPECT_EQ(seq->children()[2], int_class(ctx, 3));
    // Facts merged onto the Seq's operand classes must not leave the start class with a
    // conflicting type.
    EXPECT_FALSE(ctx.egraph.data(seq->children()[0]).ty.is_conflicting());
  }
}

TEST(RwAppliers, PaddingAndWindows) {
  Program p;
  // x is 5x5; r and c are integers with unknown values, used as window origins.
  p.local("x", f32({5, 5})).local("r", mk::int_t(64)).local("c", mk::int_t(64));
  const Expr zero = mk::float_(0.0);
  const Expr cast_zero = call("cast", i(0), mk::float_t(32));
  struct Case {
    std::string name;
    Expr term;
    bool pads;
  };
  // zero_padded(x, 1, 2, 9) puts one zero row above and below and two zero columns on each side,
  // giving rows of width 5 + 2 * 2 = 9, the shape the written-out case spells; its zero rows of
  // widths 7 and 99 are accepted too, so row width is not compared.
  const std::vector<Case> pads = {
      {"zeros", zero_padded(v("x"), 1, 2, 9), true},
      {"a cast zero", zero_padded(v("x"), i(1), i(2), 9, {zero, cast_zero, zero, zero}), true},
      {"a one among the zeros", zero_padded(v("x"), i(1), i(2), 9, {zero, zero, mk::float_(1.0), zero}), false},
      {"zero rows of any width",
       call("concat",
            call("concat", call("replicate", i(1), call("replicate", i(7), zero)),
                 map(lam({"row"}, call("concat", call("concat", call("replicate", i(2), zero), v("row")),
                                        call("replicate", i(2), zero))),
                     v("x"))),
            call("replicate", i(1), call("replicate", i(99), zero))),
       true},
      {"a row function of two parameters",
       call("concat",
            call("concat", call("replicate", i(1), zero),
                 map(lam({"row", "extra"}, call("concat", call("concat", call("replicate", i(2), zero), v("row")),
                                                 call("replicate", i(2), zero))),
                     v("x"))),
            call("replicate", i(1), zero)),
       false},
  };
  for (const Case& c : pads) {
    SCOPED_TRACE(c.name);
    RwElabContext ctx = p.context();
    const Id root = elaborate(ctx, c.term);
    run_structural(ctx, root);
    const RwNode* pad = find_node(ctx.egraph, ctx.egraph.find(root), RwKind::Pad2d);
    // Fails fast when a Pad2d's presence differs from the case's expectation, then checks padding
    // of 1 row and 2 columns.
    ASSERT_EQ(pad != nullptr, c.pads);
    if (!pad) continue;
    EXPECT_EQ(pad->children()[0], free_var(ctx, "x"));
    EXPECT_EQ(pad->children()[1], int_class(ctx, 1));
    EXPECT_EQ(pad->children()[2], int_class(ctx, 2));
  }

  // The four ways of writing the slice ends give one window.
  for (bool row_first : {true, false}) {
    for (bool col_first : {true, false}) {
      // Slice ends are written as r + 3 and c + 4 in both operand orders; each must yield height 3
      // and width 4.
      const Expr term = window(zero_padded(v("x"), 1, 2, 9), v("r"), row_first ? add(v("r"), i(3)) : add(i(3), v("r")),
                               v("c"), col_first ? add(v("c"), i(4)) : add(i(4), v("c")));
      SCOPED_TRACE(core::fmt_expr(term));
      RwElabContext ctx = p.context();
      const Id root = elaborate(ctx, term);
      // One application makes the Pad2d and a second makes the Window2d over it.
      EXPECT_EQ(run_structural(ctx, root).applications, 2u);
      const RwNode* w = find_node(ctx.egraph, ctx.egraph.find(root), RwKind::Window2d);
      ASSERT_NE(w, nullptr);
      // Window2d children: input, row origin, column origin, height, width, row padding, column
      // padding.
      const std::vector<Id> want = {free_var(ctx, "x"), free_var(ctx, "r"), free_var(ctx, "c"), int_class(ctx, 3),
                                    int_class(ctx, 4), int_class(ctx, 1), int_class(ctx, 2)};
      EXPECT_EQ(std::vector<Id>(w->children().begin(), w->children().end()), want);
    }
  }
}

// ---------------------------------------------------------------------------
// Window averages

struct AvgLoop {
  int64_t size = 5;    // the input is size x size
  int64_t pad = 1;
  Expr window = i(3);  // window height and width
  Expr stride = i(2);
  // Rows run over seq(row_start, stop, stride), columns over seq(0, stop - row_start, stride).
  int64_t row_start = 0;
  // With the defaults each sequence has (6 - 0) / 2 = 3 elements, 0, 2, 4, matching JAX's (5 + 2 *
  // 1 - 3) / 2 + 1 = 3 windows per axis.
  int64_t stop = 6;
  Expr pad_count = i(1);  // what the padding is written with
  // The output's rows and columns, 3x3 with the defaults.
  std::vector<int64_t> out = {3, 3};
  // Element type of both p and the output.
  Expr elem = mk::float_t(32);
  Expr input = v("p");  // what is padded, inside the loop
};

// map over rows r and columns c of avg(padded(p)[r : r + window, c : c + window], -2, -1)
Expr avg_loop(const AvgLoop& l) {
  const Expr zero = mk::float_(0.0);
  // Pads pad_count rows and columns on each side; width size + 2 * pad, which is 7 with the
  // defaults.
  Expr padded = zero_padded(l.input, l.pad_count, l.pad_count, l.size + 2 * l.pad, {zero, zero, zero, zero});
  Expr body = call("avg", window(std::move(padded), v("r"), add(v("r"), l.window), v("c"), add(v("c"), l.window)),
                   i(-2), i(-1));
  // Columns always start at 0 and span the same length as the rows.
  Expr cols = map(lam({"c"}, std::move(body)), call("seq", i(0), i(l.stop - l.row_start), l.stride));
  return map(lam({"r"}, std::move(cols)), call("seq", i(l.row_start), i(l.stop), l.stride));
}

// h, s and q are integers with unknown values unless a case sets them through set_constant; the
// cases use them as window size, stride and padding.
Program avg_program(int64_t size, const Expr& elem = mk::float_t(32)) {
  Program p;
  p.local("p", mk::tensor_t(elem, mk::shape({size, size}))).local("h", mk::int_t(64)).local("s", mk::int_t(64)).local("q", mk::int_t(64));
  return p;
}

TEST(RwAppliers, WindowAverageBecomesReduceWindowAvg) {
  const AvgLoop l;
  const Program p = avg_program(l.size);
  const Expr term = avg_loop(l);
  const Expr out = f32({3, 3});
  RwElabContext ctx = p.context();
  const Id root = elaborate(ctx, term, &out);
  const RwRunResult r = run(ctx, root, kWindow);
  EXPECT_EQ(r.stop, RwRunStop::Goal);
  const RwNode* avg = find_node(ctx.egraph, ctx.egraph.find(root), RwKind::ReduceWindowAvg);
  ASSERT_NE(avg, nullptr);
  ASSERT_EQ(avg->child_count(), 5u);
  EXPECT_EQ(avg->children()[0], free_var(ctx, "p"));
  // Window dimensions, strides and paddings are lists that repeat one class, so rows and columns
  // share each value.
  EXPECT_EQ(matches_in(ctx.egraph, avg->children()[1], "(list ?h ?h)"), 1u);
  EXPECT_EQ(matches_in(ctx.egraph, avg->children()[2], "(list ?s ?s)"), 1u);
  EXPECT_EQ(matches_in(ctx.egraph, avg->children()[3], "(list (list ?p ?p) (list ?p ?p))"), 1u);
  const RwNode* dims = find_node(ctx.egraph, avg->children()[1], RwKind::List);
  // The defaults give window 3, stride 2 and padding 1.
  EXPECT_EQ(dims->children()[0], int_class(ctx, 3));
  const RwNode* strides = find_node(ctx.egraph, avg->children()[2], RwKind::List);
  EXPECT_EQ(strides->children()[0], int_class(ctx, 2));
  const RwNode* pads = find_node(ctx.egraph, avg->children()[3], RwKind::List);
  EXPECT_EQ(find_node(ctx.egraph, pads->children()[0], RwKind::List)->children()[0], int_class(ctx, 1));
  EXPECT_EQ(avg->children()[4], type_class(ctx, out));
  // A finished e-graph gives a second run nothing to do.
  const size_t nodes = ctx.egraph.node_count();
  EXPECT_EQ(run(ctx, root, kWindow).applications, 0u);
  EXPECT_EQ(ctx.egraph.node_count(), nodes);
}

TEST(RwAppliers, WindowAverageRefusals) {
  struct Case {
    std::string name;
    AvgLoop loop;
    std::function<void(RwElabContext&)> then;
  };
  auto with = [](auto change) {
    AvgLoop l;
    change(l);
    return l;
  };
  // Each case changes one default, so the loop still matches but the average must be refused: rows
  // from 2 to 8 do not start at 0, stop 2 gives 2 / 2 = 1 window against the typed 3, and a window
  // of 8 exceeds the padded width 7.
  const std::vector<Case> cases = {
      {"rows from 1", with([](AvgLoop& l) { l.row_start = 2; l.stop = 8; }), nullptr},
      // Padded height 9, window 3, stride 2: the loop visits 3 rows, JAX 4.
      {"a loop shorter than the windows", with([](AvgLoop& l) { l.size = 7; l.stop = 7; }), nullptr},
      // Typed with JAX's 3 rows and columns, the loop visits 1 of each.
      {"a loop typed with more windows than it visits", with([](AvgLoop& l) { l.stop = 2; }), nullptr},
      {"stride 0", with([](AvgLoop& l) { l.stride = v("s"); }),
       [](RwElabContext& ctx) { set_constant(ctx, "s", 0); }},
      {"a window larger than the padded input",
       with([](AvgLoop& l) { l.window = i(8); l.stride = i(1); l.stop = 1; l.out = {1, 1}; }), nullptr},
      {"negative padding", with([](AvgLoop& l) { l.pad_count = v("q"); }),
       [](RwElabContext& ctx) { set_constant(ctx, "q", -1); }},
      {"a window of unknown size", with([](AvgLoop& l) { l.window = v("h"); }), nullptr},
      // An integer average keeps its element type; the fused one divides in floats.
      {"integer elements", with([](AvgLoop& l) { l.elem = mk::int_t(64); }), nullptr},
      // Each window pads a new draw; one fused average would share one.
      {"an input drawn in the loop",
       with([](AvgLoop& l) { l.input = call("rand", mk::list({i(5), i(5)}), mk::float_(0.0), mk::float_(1.0)); }),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt per case because size and element type change p's type.
    const Program p = avg_program(c.loop.size, c.loop.elem);
    const Expr term = avg_loop(c.loop);
    const Expr out = mk::tensor_t(c.loop.elem, mk::shape({c.loop.out[0], c.loop.out[1]}));
    RwElabContext ctx = p.context();
    const Id root = elaborate(ctx, term, &out);
    // Constants are set after elaboration, so the names already exist as free variables to unite.
    if (c.then) c.then(ctx);
    run(ctx, root, kWindow);
    // The rule matched: the windows are there, only the average is refused.
    EXPECT_EQ(matches_in(ctx.egraph, ctx.egraph.find(root),
                         "(map (lam ?r (map (lam ?c (avg (window2d ?i (bound ?r) (bound ?c) ?h ?w ?p0 ?p1) ?a)) ?cs)) ?rs)"),
              1u);
    EXPECT_FALSE(holds(ctx.egraph, ctx.egraph.find(root), RwKind::ReduceWindowAvg));
  }
}

// ---------------------------------------------------------------------------
// Convolutions

struct ConvLoop {
  std::vector<int64_t> kernel = {4, 2, 3, 3};  // O, C, kh, kw
  std::vector<int64_t> bias = {4};
  // Side of the square windows win returns; it need not match the kernel's last two dimensions,
  // which one refusal relies on.
  int64_t window = 3;
  // Axis the sum over input channels runs on; -3 is the channel axis of the [2, 3, 3] stack of
  // per-channel results.
  int64_t channel_axis = -3;
  // The inner product: a sum of products, or a written dot with these axes.
  std::optional<Axes> dot_axes;
  // Whether the bias is the left operand of the addition.
  bool swapped = false;
  int64_t stop = 6;  // rows and columns are seq(0, stop, 2)
  // Output channels, rows, columns.
  std::vector<int64_t> out = {4, 3, 3};
  Expr input = v("x");  // the input channels, inside the loop over output channels
};

// map over output channels (ko, bo) of bo + sum over input channels (ic, kc)
// of, for every row r and column c, the product of the window of ic at
// (r, c) with kc. The window comes from a definition `win`.
Expr conv_loop(const ConvLoop& l) {
  Expr product = mk::todo();
  // A written dot contracts the window and kc over dot_axes on both sides, with no batch axes, at
  // f32 scalar type.
  if (l.dot_axes) {
    auto axes = [&] {
      core::ExprList xs;
      for (int64_t a : *l.dot_axes) xs.push_back(i(a));
      return mk::list(std::move(xs));
    };
    product = call("__jax_dot_general", call("win", v("ic"), v("r"), v("c")), v("kc"), axes(), axes(), mk::list({}),
                   mk::list({}), mk::float_t(32));
  } else {
    // Otherwise the inner product sums the elementwise product over the last two axes.
    product = call("sum", mul(call("win", v("ic"), v("r"), v("c")), v("kc")), i(-2), i(-1));
  }
  Expr cols = map(lam({"c"}, std::move(product)), call("seq", i(0), i(l.stop), i(2)));
  Expr rows = map(lam({"r"}, std::move(cols)), call("seq", i(0), i(l.stop), i(2)));
  // Pairs each input channel with the matching slice of ko, then sums the [2, 3, 3] stack over
  // channel_axis.
  Expr channels = call("sum", map(lam({"ic", "kc"}, std::move(rows)), l.input, v("ko")), i(l.channel_axis));
  Expr body = l.swapped ? add(v("bo"), std::move(channels)) : add(std::move(channels), v("bo"));
  // Walks kernel and bias together, one output channel per step.
  return map(lam({"ko", "bo"}, std::move(body)), v("k"), v("b"));
}

Program conv_program(const ConvLoop& l) {
  Program p;
  auto tensor = [](const std::vector<int64_t>& dims) {
    core::ExprList xs;
    for (int64_t d : dims) xs.push_back(i(d));
    return mk::tensor_t(mk::float_t(32), mk::list(std::move(xs)));
  };
  // x holds 2 input channels of 5x5.
  p.local("x", f32({2, 5, 5})).local("k", tensor(l.kernel)).local("b", tensor(l.bias));
  // win(ic, r, c) = padded(ic)[r : r + window, c : c + window]
  const int64_t w = l.window;
  // win pads a channel by 1 on each side to 7x7 and slices a window-by-window square at (r, c).
  p.define("win", {"ic", "r", "c"},
           window(zero_padded(v("ic"), 1, 1, 7), v("r"), add(v("r"), i(w)), v("c"), add(v("c"), i(w))),
           mk::pi({}, {mk::explicit_("ic", f32({5, 5}), 2), mk::explicit_("r", mk::int_t(64), 0),
                       mk::explicit_("c", mk::int_t(64), 0)},
                  f32({w, w})));
  return p;
}

TEST(RwAppliers, ConvolutionBecomesConvGeneralDilated) {
  for (bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "bias first" : "bias last");
    ConvLoop l;
    l.swapped = swapped;
    const Program p = conv_program(l);
    const Expr term = conv_loop(l);
    const Expr out = f32({4, 3, 3});
    // Without the dot-general rules the inner products are no dot_general.
    RwElabContext before = p.context();
    const Id r0 = elaborate(before, term, &out);
    // kConv's groups without the first.
    run(before, r0, RwRuleGroups{false, true, false, true});
    EXPECT_FALSE(holds(before.egraph, before.egraph.find(r0), RwKind::ConvGeneralDilated));

    RwElabContext ctx = p.context();
    const Id root = elaborate(ctx, term, &out);
    const RwRunResult r = run(ctx, root, kConv);
    EXPECT_EQ(r.stop, RwRunStop::Goal);
    const RwNode* conv = find_node(ctx.egraph, ctx.egraph.find(root), RwKind::ConvGeneralDilated);
    ASSERT_NE(conv, nullptr);
    // Input, kernel, bias, strides 2 and 2, paddings 1 and 1, then the output type; either bias
    // order must give the same node.
    const std::vector<Id> want = {free_var(ctx, "x"), free_var(ctx, "k"), free_var(ctx, "b"), int_class(ctx, 2),
                                  int_class(ctx, 2),  int_class(ctx, 1),  int_class(ctx, 1),  type_class(ctx, out)};
    EXPECT_EQ(std::vector<Id>(conv->children().begin(), conv->children().end()), want);
    const size_t nodes = ctx.egraph.node_count();
    EXPECT_EQ(run(ctx, root, kConv).applications, 0u);
    EXPECT_EQ(ctx.egraph.node_count(), nodes);
  }
}

TEST(RwAppliers, ConvolutionRefusals) {
  struct Case {
    std::string name;
    ConvLoop loop;
  };
  auto with = [](auto change) {
    ConvLoop l;
    change(l);
    return l;
  };
  // Padded channels are 7x7: 3x3 windows at stride 2 give (7 - 3) / 2 + 1 = 3 per axis, the length
  // of seq(0, 6, 2), while a 1x1 kernel gives (7 - 1) / 2 + 1 = 4, the length of seq(0, 8, 2).
  const std::vector<Case> cases = {
      {"a sum over channel axis 1", with([](ConvLoop& l) { l.channel_axis = 1; })},
      // Four rows and columns are what a 1x1 kernel gives; only the window
      // size tells the loop apart.
      {"a 1x1 kernel against 3x3 windows",
       with([](ConvLoop& l) { l.kernel = {4, 2, 1, 1}; l.dot_axes = Axes{0, 1}; l.stop = 8; l.out = {4, 4, 4}; })},
      {"a bias per output position", with([](ConvLoop& l) { l.bias = {4, 3, 3}; })},
      {"a loop typed with more windows than it visits", with([](ConvLoop& l) { l.stop = 2; })},
      {"inner products over one axis", with([](ConvLoop& l) { l.dot_axes = Axes{0}; })},
      // Each output channel convolves a new draw; one convolution would share one.
      {"an input drawn per output channel",
       with([](ConvLoop& l) {
         // Casts each bound of the draw to f32.
         auto f32_literal = [](double x) { return call("cast", mk::float_(x), mk::float_t(32)); };
         l.input = call("rand", mk::list({i(2), i(5), i(5)}), f32_literal(0.0), f32_literal(1.0));
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Program p = conv_program(c.loop);
    const Expr term = conv_loop(c.loop);
    const Expr out = mk::tensor_t(mk::float_t(32), mk::shape({c.loop.out[0], c.loop.out[1], c.loop.out[2]}));
    RwElabContext ctx = p.context();
    const Id root = elaborate(ctx, term, &out);
    run(ctx, root, kConv);
    // The outer map over kernel and bias still matches at the root; only the fused node is
    // refused.
    EXPECT_EQ(matches_in(ctx.egraph, ctx.egraph.find(root), "(map (lam ?ko ?bo ?body) ?k ?b)"), 1u);
    EXPECT_FALSE(holds(ctx.egraph, ctx.egraph.find(root), RwKind::ConvGeneralDilated));
  }
  // The written dot over whole windows is accepted where the kernel fits.
  ConvLoop fits;
  // A written dot over both window axes with the default 3x3 kernel, so window and kernel sizes
  // agree.
  fits.dot_axes = Axes{0, 1};
  const Program p = conv_program(fits);
  const Expr term = conv_loop(fits);
  const Expr out = f32({4, 3, 3});
  RwElabContext ctx = p.context();
  const Id root = elaborate(ctx, term, &out);
  run(ctx, root, kConv);
  EXPECT_TRUE(holds(ctx.egraph, ctx.egraph.find(root), RwKind::ConvGeneralDilated));
}

}  // namespace
}  // namespace ormik::backends::jax::rewriter
