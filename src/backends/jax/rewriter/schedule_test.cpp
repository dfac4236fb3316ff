/*
 * Tests the schedule under a frozen clock, so the time limit never fires. Two stub appliers stand
 * in for real rules: Grow merges a fresh node into each match, so every iteration is productive,
 * while Recorder logs the rule names it is applied for and merges nothing. The tests cover the
 * order of checks in `rw_iteration_stop`, the four-iteration cap per stage, how the dot-general
 * range follows the root's shape, the order of the window rules, and a node limit that ends a run
 * after one iteration.
 */
#include "backends/jax/rewriter/schedule.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "backends/jax/rewriter/appliers.h"
#include "backends/jax/rewriter/rules.h"
#include "backends/jax/rewriter/test_support.h"

namespace ormik::backends::jax::rewriter {
namespace {

using namespace rw_test;
using std::chrono::nanoseconds;

// Always zero, so the elapsed time never reaches `kRwTimeLimit`; only applications, the goal and
// the node limit decide a stop.
const egraph::Clock kFrozen = [] { return nanoseconds(0); };

// Built once on first use and held by the static pointer; dereferencing the Expected assumes the
// build succeeded.
const RwRuleSet& rules() {
  static const std::shared_ptr<const RwRuleSet> set = *rw_rule_set();
  return *set;
}

// Unites the matched class with a node never seen before: productive at
// every application.
class Grow final : public RwApplier {
 public:
  // `count_` is mutable because `apply_one` is const. Each call interns a new symbol ("grown 0",
  // "grown 1", ...), so the added node starts its own class and the union always merges.
  void apply_one(RwEGraph& g, Id eclass, const Subst&, Symbol, std::vector<Id>& changed) const override {
    const Id fresh = g.add(RwNode::symbol(RwKind::Op, Symbol::intern("grown " + std::to_string(count_++))));
    // Only a union that merged is pushed, which is what the run counts as an application.
    if (g.unite(eclass, fresh)) changed.push_back(g.find(eclass));
  }
  // Reads no variables, so it can sit behind any pattern.
  std::vector<Var> vars() const override { return {}; }

 private:
  mutable size_t count_ = 0;
};

// Records the rules it is applied for; changes nothing.
class Recorder final : public RwApplier {
 public:
  explicit Recorder(std::vector<std::string>& log) : log_(log) {}
  void apply_one(RwEGraph& g, Id eclass, const Subst&, Symbol rule, std::vector<Id>& changed) const override {
    log_.push_back(rule.string());
    // A union of a class with itself merges nothing and is not counted.
    if (g.unite(eclass, eclass)) changed.push_back(eclass);
  }
  std::vector<Var> vars() const override { return {}; }

 private:
  std::vector<std::string>& log_;
};

// Pairs a pattern text with any applier, so stub appliers can stand behind patterns shaped like
// the real rules.
RwRewrite rewrite(const std::string& name, std::string_view pattern, std::shared_ptr<const RwApplier> applier) {
  return *egraph::make_rewrite<RwLang, RwAnalysis>(name, *egraph::parse_pattern<RwLang>(pattern), std::move(applier));
}

// sum(a * b, 0, 1) over two matrices of one type: the product rule fires.
struct ProductFixture {
  // Two matrices of one type, the case in which the product rule fires on the sum.
  Program program = Program().local("a", f32({2, 3})).local("b", f32({2, 3}));
  Expr term = call("sum", mul(v("a"), v("b")), i(0), i(1));
  Expr type = mk::float_t(32);
  RwElabContext ctx = program.context();
  // Elaborated against a 32-bit float type; the root is the class of the sum.
  Id root = elaborate(ctx, term, &type);
};

TEST(RwSchedule, StopsAfterAnIteration) {
  struct Case {
    size_t applications;
    bool fused;
    size_t nodes;
    nanoseconds elapsed;
    RwRunStop stop;
    bool reads_clock;
  };
  // Case three has no applications yet 50000 nodes and 200 ms, and still gives `NoStop` without
  // reading the clock; case four shows the goal winning over both limits.
  const std::vector<Case> cases = {
      {1, false, 20000, nanoseconds(0), RwRunStop::NoStop, true},
      {1, false, 20001, nanoseconds(0), RwRunStop::NodeLimit, false},
      {0, false, 50000, nanoseconds(200'000'000), RwRunStop::NoStop, false},
      {1, true, 30000, nanoseconds(200'000'000), RwRunStop::Goal, false},
      {1, false, 100, nanoseconds(100'000'000), RwRunStop::TimeLimit, true},
      {1, false, 100, nanoseconds(99'999'999), RwRunStop::NoStop, true},
  };
  for (const Case& c : cases) {
    bool read = false;
    const RwRunStop stop = rw_iteration_stop(c.applications, c.fused, c.nodes, [&] {
      read = true;
      return c.elapsed;
    });
    EXPECT_EQ(stop, c.stop) << rw_run_stop_name(stop) << " for " << c.nodes << " nodes";
    EXPECT_EQ(read, c.reads_clock) << rw_run_stop_name(c.stop);
  }
}

TEST(RwSchedule, StagesRunAtMostFourIterations) {
  ProductFixture f;
  const RwRewrite grow = rewrite("grow", "(sum ?a ?b)", std::make_shared<Grow>());
  const RwRewrite* list[] = {&grow};
  // Grow matches the root sum once per iteration: four iterations give four applications and
  // `IterationLimit`.
  const RwRunResult rounds = rw_run_rules_rounds(f.ctx.egraph, f.root, list, nanoseconds(0), kFrozen);
  EXPECT_EQ(rounds.applications, 4u);
  EXPECT_EQ(rounds.stop, RwRunStop::IterationLimit);

  // The schedule itself never reports the iteration limit...
  RwRuleSet endless;
  endless.reduce_window.push_back(grow);
  ProductFixture g;
  // Only the window stage runs; it hits its iteration limit, yet the schedule reports `NoStop`.
  EXPECT_EQ(rw_run_rule_schedule(g.ctx.egraph, g.root, endless, {false, false, true, false}, kFrozen).stop,
            RwRunStop::NoStop);
  // ...and a structural stage that never settles hands over to the dot stage.
  RwRuleSet staged = rules();
  staged.structural = {grow};
  ProductFixture h;
  // The structural stage applies Grow four times; the dot stage's product rule then fuses the root
  // in one application: five in all, ending at the goal.
  const RwRunResult r = rw_run_rule_schedule(h.ctx.egraph, h.root, staged, {true, true, false, false}, kFrozen);
  EXPECT_EQ(r.applications, 5u);
  EXPECT_EQ(r.stop, RwRunStop::Goal);
  EXPECT_TRUE(rw_class_has_fused_op(h.ctx.egraph, h.ctx.egraph.find(h.root)));

  ProductFixture none;
  // No group selected: no stage runs, so nothing is applied.
  const RwRunResult nothing = rw_run_rule_schedule(none.ctx.egraph, none.root, rules(), {}, kFrozen);
  EXPECT_EQ(nothing.applications, 0u);
  EXPECT_EQ(nothing.stop, RwRunStop::NoStop);
}

TEST(RwSchedule, DotRulesFollowTheRootsShape) {
  Program p;
  p.local("v", f32({3})).local("M", f32({2, 3})).local("A", f32({2, 3})).local("B", f32({2, 3}));
  p.local("a", f32({2, 3})).local("b", f32({2, 3}));
  const Expr matrix_vector =
      call("sum", map(lam({"row"}, map(lam({"x", "k"}, mul(v("x"), v("k"))), v("v"), v("row"))), v("M")), i(-1));
  const Expr pairwise =
      call("sum", map(lam({"lr", "rr"}, map(lam({"li", "ri"}, mul(v("li"), v("ri"))), v("lr"), v("rr"))), v("A"), v("B")),
           i(0), i(1));
  const Expr product = call("sum", mul(v("a"), v("b")), i(0), i(1));
  const Expr plain = add(v("a"), v("b"));
  RwElabContext ctx = p.context();
  using Range = std::pair<size_t, size_t>;
  EXPECT_EQ(rw_choose_dot_general_rules(ctx.egraph, elaborate(ctx, matrix_vector), 9), (Range{0, 4}));
  EXPECT_EQ(rw_choose_dot_general_rules(ctx.egraph, elaborate(ctx, pairwise), 9), (Range{4, 8}));
  const Id prod = elaborate(ctx, product);
  EXPECT_EQ(rw_choose_dot_general_rules(ctx.egraph, prod, 9), (Range{8, 9}));
  const Id sum_root = elaborate(ctx, plain);
  EXPECT_EQ(rw_choose_dot_general_rules(ctx.egraph, sum_root, 9), (Range{0, 9}));
  // The choice reads the root as it is now.
  ctx.egraph.unite(sum_root, prod);
  ctx.egraph.rebuild();
  EXPECT_EQ(rw_choose_dot_general_rules(ctx.egraph, ctx.egraph.find(sum_root), 9), (Range{8, 9}));
}

TEST(RwSchedule, WindowRulesRunTogetherAverageFirst) {
  std::vector<std::string> log;
  RwRuleSet recording;
  auto recorder = std::make_shared<Recorder>(log);
  // All three patterns match the same sum, and the log shows the average rule ahead of both conv
  // rules within one iteration.
  recording.reduce_window.push_back(rewrite("average", "(sum ?a ?b)", recorder));
  recording.conv.push_back(rewrite("conv", "(sum ?a ?b)", recorder));
  recording.conv.push_back(rewrite("conv swapped", "(sum ?a ?b)", recorder));
  ProductFixture f;
  // Recorder merges nothing, so the first iteration applies nothing and the stage ends after it.
  const RwRunResult r = rw_run_rule_schedule(f.ctx.egraph, f.root, recording, {false, false, true, true}, kFrozen);
  // One iteration, in which nothing merged.
  EXPECT_EQ(log, (std::vector<std::string>{"average", "conv", "conv swapped"}));
  EXPECT_EQ(r.applications, 0u);
  EXPECT_EQ(r.stop, RwRunStop::NoStop);
}

TEST(RwSchedule, ManyLoopsStopAtTheNodeLimitAfterOneIteration) {
  // A tuple of n independent sums of products.
  auto loops = [](int n, Program& p) {
    core::ExprList sums;
    for (int k = 0; k < n; ++k) {
      const std::string a = "a" + std::to_string(k);
      const std::string b = "b" + std::to_string(k);
      p.local(a, f32({2, 3})).local(b, f32({2, 3}));
      sums.push_back(call("sum", mul(v(a), v(b)), i(0), i(1)));
    }
    return mk::tuple(std::move(sums));
  };
  auto nodes_for = [&](int n) {
    Program p;
    const Expr term = loops(n, p);
    RwElabContext ctx = p.context();
    elaborate(ctx, term);
    return ctx.egraph.node_count();
  };
  // Calibrate the size of one loop, then fill the e-graph to just under the limit.
  const size_t base = nodes_for(100);
  // The difference between 200 and 100 loops, divided by 100, gives the nodes each loop adds;
  // `base` also covers nodes the loops share.
  const size_t per_loop = (nodes_for(200) - base) / 100;
  // Aims at about 50 nodes under the limit; the division rounds down, so the count lands at or a
  // little under that.
  const int n = static_cast<int>(100 + (kRwNodeLimit - 50 - base) / per_loop);
  Program p;
  const Expr term = loops(n, p);
  RwElabContext ctx = p.context();
  const Id root = elaborate(ctx, term);
  ASSERT_LE(ctx.egraph.node_count(), kRwNodeLimit);
  ASSERT_GT(ctx.egraph.node_count(), kRwNodeLimit - 100);
  // Only the structural group runs; its first iteration applies once per loop, n in all, which
  // pushes the graph past the node limit.
  const RwRunResult r = rw_run_rule_schedule(ctx.egraph, root, rules(), {true, false, false, false}, kFrozen);
  EXPECT_EQ(r.stop, RwRunStop::NodeLimit);
  EXPECT_EQ(r.applications, static_cast<size_t>(n));
  // One iteration at most about doubles the graph, so it stays under twice the limit.
  EXPECT_LT(ctx.egraph.node_count(), 2 * kRwNodeLimit);
}

}  // namespace
}  // namespace ormik::backends::jax::rewriter
