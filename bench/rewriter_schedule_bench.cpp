// The tensor rewriter's rule schedule on two e-graphs:
//   - a convolution loop (bias plus a sum over input channels of windowed
//     products, the window taken through a helper definition), which the
//     schedule turns into a fused convolution;
//   - one term of many independent sums of products, elaborated to just
//     under the node limit, so that the first productive iteration ends the
//     run at the node limit.
// For each: the time to elaborate the term, the time of the schedule (best
// of several runs, each on a freshly elaborated e-graph), how it stopped and
// the e-graph's size before and after. The node limit is meant to be met in
// well under 50 ms, so that it, not the 100 ms clock, decides.
//
//   rewriter_schedule_bench [repeats]     (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "backends/jax/rewriter/elaborate.h"
#include "backends/jax/rewriter/rules.h"
#include "backends/jax/rewriter/schedule.h"

namespace {

using namespace ormik;
using namespace ormik::backends::jax::rewriter;
using core::Expr;
namespace mk = core::mk;

Expr v(const std::string& name) { return mk::var(name); }
Expr i(int64_t value) { return mk::int_(value); }
Expr f32(std::initializer_list<int64_t> dims) { return mk::tensor_t(mk::float_t(32), mk::shape(dims)); }
template <class... A>
Expr call(const std::string& name, A... args) {
  core::ExprList list;
  (list.push_back(std::move(args)), ...);
  return mk::call(name, std::move(list));
}
Expr lam(std::vector<std::string> params, Expr body) { return mk::lam(std::move(params), std::move(body)); }

struct Program {
  core::Scope types;
  std::shared_ptr<RwDefinitions> definitions = std::make_shared<RwDefinitions>();
  Expr term = mk::todo();
  Expr type = mk::todo();
};

// map(\ko bo. sum(map(\ic kc. map(\r. map(\c. sum(win(ic, r, c) * kc, -2, -1),
//   seq(0, 6, 2)), seq(0, 6, 2)), x, ko), -3) + bo, k, b)
// with win(ic, r, c) the 3x3 window at (r, c) of ic padded by one zero.
Program convolution() {
  Program p;
  p.types.insert("x", f32({8, 5, 5}));
  p.types.insert("k", f32({16, 8, 3, 3}));
  p.types.insert("b", f32({16}));
  const Expr zero = mk::float_(0.0);
  Expr rows = call("map",
                   lam({"row"}, call("concat", call("concat", call("replicate", i(1), zero), v("row")),
                                     call("replicate", i(1), zero))),
                   v("ic"));
  auto zero_rows = [&] { return call("replicate", i(1), call("replicate", i(7), zero)); };
  Expr padded = call("concat", call("concat", zero_rows(), std::move(rows)), zero_rows());
  std::vector<core::IndexSelector> sel;
  sel.push_back(mk::slice(mk::bound(v("r")), mk::bound(call("__add__", v("r"), i(3)))));
  sel.push_back(mk::slice(mk::bound(v("c")), mk::bound(call("__add__", v("c"), i(3)))));
  Expr window = mk::index(std::move(padded), std::move(sel));
  const Expr signature = mk::pi({}, {mk::explicit_("ic", f32({5, 5}), 2), mk::explicit_("r", mk::int_t(64), 0),
                                     mk::explicit_("c", mk::int_t(64), 0)},
                                f32({3, 3}));
  (*p.definitions)["win"] = std::make_shared<frontend::OpDef>(
      frontend::OpDef{"win", core::LamData{{"ic", "r", "c"}, std::move(window), std::nullopt},
                      core::clone_pi_data(*core::as<Expr::Pi>(signature)), core::env_new(), {}, {}, {}});
  p.types.insert("win", signature);

  Expr product = call("sum", call("__mul__", call("win", v("ic"), v("r"), v("c")), v("kc")), i(-2), i(-1));
  Expr cols = call("map", lam({"c"}, std::move(product)), call("seq", i(0), i(6), i(2)));
  Expr each_row = call("map", lam({"r"}, std::move(cols)), call("seq", i(0), i(6), i(2)));
  Expr channels = call("sum", call("map", lam({"ic", "kc"}, std::move(each_row)), v("x"), v("ko")), i(-3));
  p.term = call("map", lam({"ko", "bo"}, call("__add__", std::move(channels), v("bo"))), v("k"), v("b"));
  p.type = f32({16, 3, 3});
  return p;
}

// (sum(a0 * b0, 0, 1), ..., sum(a(n-1) * b(n-1), 0, 1))
Program many_loops(int n) {
  Program p;
  core::ExprList sums;
  for (int k = 0; k < n; ++k) {
    const std::string a = "a" + std::to_string(k);
    const std::string b = "b" + std::to_string(k);
    p.types.insert(a, f32({2, 3}));
    p.types.insert(b, f32({2, 3}));
    sums.push_back(call("sum", call("__mul__", v(a), v(b)), i(0), i(1)));
  }
  p.term = mk::tuple(std::move(sums));
  return p;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run_case(const char* label, const Program& p, const RwRuleGroups& groups, const RwRuleSet& rules, int repeats) {
  double best_elab = 1e30;
  double best_run = 1e30;
  size_t before = 0;
  size_t after = 0;
  RwRunResult last;
  for (int k = 0; k < repeats; ++k) {
    RwElabContext ctx = rw_elab_context_new(p.types, core::env_new(), p.definitions);
    const auto t0 = std::chrono::steady_clock::now();
    auto root = rw_elaborate_candidate(ctx, p.term, core::is<Expr::Todo>(p.type) ? nullptr : &p.type);
    ctx.egraph.rebuild();
    best_elab = std::min(best_elab, seconds_since(t0));
    if (!root) {
      std::fprintf(stderr, "%s: elaboration stopped\n", label);
      std::exit(1);
    }
    before = ctx.egraph.node_count();
    const auto t1 = std::chrono::steady_clock::now();
    last = rw_run_rule_schedule(ctx.egraph, *root, rules, groups);
    best_run = std::min(best_run, seconds_since(t1));
    after = ctx.egraph.node_count();
  }
  std::printf("%-28s elaborate %7.2f ms   schedule %7.2f ms   stop=%-10s applications=%-5zu nodes %zu -> %zu\n", label,
              best_elab * 1e3, best_run * 1e3, std::string(rw_run_stop_name(last.stop)).c_str(), last.applications,
              before, after);
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 5;
  if (argc > 1) repeats = std::max(1, std::atoi(argv[1]));
  auto rules = rw_rule_set();
  if (!rules) {
    std::fprintf(stderr, "%s\n", rules.error().message.c_str());
    return 1;
  }
  run_case("convolution loop", convolution(), {true, true, false, true}, **rules, repeats);

  // Calibrate one loop's nodes, then fill the e-graph to just under the limit.
  auto nodes_for = [](int n) {
    const Program p = many_loops(n);
    RwElabContext ctx = rw_elab_context_new(p.types, core::env_new(), p.definitions);
    (void)rw_elaborate_candidate(ctx, p.term, nullptr);
    ctx.egraph.rebuild();
    return ctx.egraph.node_count();
  };
  const size_t base = nodes_for(100);
  const size_t per_loop = (nodes_for(200) - base) / 100;
  const int n = static_cast<int>(100 + (kRwNodeLimit - 50 - base) / per_loop);
  const std::string label = std::to_string(n) + " loops to the limit";
  run_case(label.c_str(), many_loops(n), {true, false, false, false}, **rules, repeats);
  return 0;
}
