// Growth benchmark for the e-graph engine: sums and products of n symbols
// under commutativity and associativity, the rules that make e-graphs
// explode. Reports the runner's stop reason, iterations, final size and
// time, then the time to extract the root's best term.
//
//   egraph_bench [max_nodes]     (default 10000, the shape prover's limit)
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "platform/base/format.h"
#include "platform/egraph/egraph.h"
#include "platform/egraph/extract.h"
#include "platform/egraph/pattern.h"
#include "platform/egraph/rewrite.h"
#include "platform/egraph/runner.h"

namespace {

using namespace ormik;
using namespace ormik::egraph;

// Leaves are symbols; every other node is an operator applied to children.
struct BNode {
  Symbol op;
  std::vector<Id> kids;
  friend bool operator==(const BNode&, const BNode&) = default;
};

struct BLang {
  using Node = BNode;
  static std::span<const Id> children(const Node& n) { return n.kids; }
  static std::span<Id> children_mut(Node& n) { return n.kids; }
  static bool matches(const Node& a, const Node& b) { return a.op == b.op && a.kids.size() == b.kids.size(); }
  static std::strong_ordering compare(const Node& a, const Node& b) {
    if (auto c = a.op.id() <=> b.op.id(); c != 0) return c;
    return a.kids <=> b.kids;
  }
  static size_t hash(const Node& n) {
    size_t h = n.op.id();
    for (Id c : n.kids) h = h * 1000003u + c.value;
    return h;
  }
  static Expected<Node, OpParseError> from_op(std::string_view op, std::vector<Id> kids) {
    return Node{Symbol::intern(op), std::move(kids)};
  }
  static std::string display(const Node& n) { return n.op.string(); }
};

using G = EGraph<BLang>;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void run_case(const char* op, int n, size_t max_nodes, const std::vector<Rewrite<BLang, NoAnalysis>>& rules) {
  G g;
  Id acc = g.add(BNode{Symbol::intern("v0"), {}});
  for (int i = 1; i < n; ++i) {
    Id leaf = g.add(BNode{Symbol::intern(format("v{}", i)), {}});
    acc = g.add(BNode{Symbol::intern(op), {acc, leaf}});
  }
  RunOptions opts;
  opts.limits.nodes = max_nodes;
  opts.limits.time = std::chrono::seconds(60);
  auto t0 = std::chrono::steady_clock::now();
  RunReport r = run_rewrites(g, std::span<const Rewrite<BLang, NoAnalysis>>(rules), opts);
  double run_s = seconds_since(t0);
  auto t1 = std::chrono::steady_clock::now();
  Extractor<BLang, NoAnalysis> ex(g, AstSize<BLang>());
  auto best = ex.extract(acc);
  double extract_s = seconds_since(t1);
  std::printf("%-2s n=%-3d stop=%-15s iterations=%-3zu nodes=%-7zu classes=%-7zu run=%.4fs extract=%.4fs best=%llu\n",
              op, n, std::string(stop_reason_name(r.stop)).c_str(), r.iterations.size(), g.node_count(),
              g.class_count(), run_s, extract_s, best ? static_cast<unsigned long long>(best->cost) : 0ULL);
}

// Extraction over a chain whose class ids run top-down (the root's class
// first), as unions leave them: placeholder classes are made first and each
// is then united with the node that takes it one level down.
void run_top_down_chain(int depth) {
  G g;
  const Id never = g.add(BNode{Symbol::intern("never"), {}});
  std::vector<Id> levels;
  levels.reserve(depth);
  for (int i = 0; i < depth; ++i) {
    const Id tag = g.add(BNode{Symbol::intern(format("t{}", i)), {}});
    levels.push_back(g.add(BNode{Symbol::intern("q"), {never, tag}}));
  }
  const Id bottom = g.add(BNode{Symbol::intern("x"), {}});
  for (int i = 0; i < depth; ++i) {
    const Id below = i + 1 < depth ? levels[i + 1] : bottom;
    g.unite(levels[i], g.add(BNode{Symbol::intern("f"), {below}}));
  }
  g.rebuild();
  // The placeholders have no price, so every level takes its f node.
  struct ChainCost final : CostFunction<BLang> {
    Cost cost(const BNode& n, std::span<const Cost> kids) const override {
      if (n.op.str() == "never") return kMaxCost;
      Cost c = 1;
      for (Cost k : kids) c = saturating_add(c, k);
      return c;
    }
  };
  double best = 1e30;
  size_t size = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    Extractor<BLang, NoAnalysis> ex(g, ChainCost());
    auto term = ex.extract(levels[0]);
    best = std::min(best, seconds_since(t0));
    size = term ? term->term.size() : 0;
  }
  std::printf("top-down chain: depth=%d nodes=%zu classes=%zu extracted=%zu extract=%.2fms\n", depth,
              g.node_count(), g.class_count(), size, best * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  size_t max_nodes = 10000;
  if (argc > 1) max_nodes = std::strtoull(argv[1], nullptr, 10);
  std::vector<Rewrite<BLang, NoAnalysis>> rules;
  for (auto [name, lhs, rhs] : {std::tuple{"add-comm", "(+ ?a ?b)", "(+ ?b ?a)"},
                                std::tuple{"add-assoc", "(+ ?a (+ ?b ?c))", "(+ (+ ?a ?b) ?c)"},
                                std::tuple{"mul-comm", "(* ?a ?b)", "(* ?b ?a)"},
                                std::tuple{"mul-assoc", "(* ?a (* ?b ?c))", "(* (* ?a ?b) ?c)"}}) {
    auto rw = make_rewrite<BLang, NoAnalysis>(name, lhs, rhs);
    if (!rw) {
      std::fprintf(stderr, "%s\n", rw.error().message.c_str());
      return 1;
    }
    rules.push_back(std::move(*rw));
  }
  for (int n : {3, 4, 5, 6, 8, 12, 16, 32}) run_case("+", n, max_nodes, rules);
  for (int n : {6, 16}) run_case("*", n, max_nodes, rules);
  run_top_down_chain(20000);
  return 0;
}
