// Growth benchmark for the shape prover: false equations between a sum of
// n symbols and the same sum plus 1, which commutativity and associativity
// grow until the node limit ends the run. Reports how the run stopped, the
// e-graph's size, the time to the stop (best of several runs) and e-nodes
// made per second. The prover's limits are meant to be decided by the node
// count, never by its 5 s clock: the time to the node limit should stay far
// below it (tens of milliseconds).
//
// Two true equations follow: n + 0 = n as the e-graph runs it (it stops
// once the roots meet) and the same run continued to its limits.
//
// Last, `prove_shape_eq` as callers meet it, normal forms first: the false
// n + 0 = n + 1 (which the rules alone give up on only at the node limit),
// and identities the rules cannot prove, such as convolution output sizes.
//
//   shape_prover_bench [repeats]     (default 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/expr.h"
#include "solver/shape_prover.h"

namespace {

using namespace ormik;
namespace mk = core::mk;

core::Expr add(core::Expr a, core::Expr b) { return mk::call("__add__", {std::move(a), std::move(b)}); }

core::Expr sum_of_symbols(int count) {
  core::Expr acc = mk::var("s0");
  for (int i = 1; i < count; ++i) acc = add(std::move(acc), mk::var("s" + std::to_string(i)));
  return acc;
}

void run_case(const char* label, const core::Expr& lhs, const core::Expr& rhs, bool stop_when_proven, int repeats) {
  double best = 1e30;
  solver::ShapeProof last;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto proof = solver::prove_shape_eq_traced(lhs, rhs, solver::shape_prover_run_options(), stop_when_proven);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!proof) {
      std::fprintf(stderr, "%s: %s\n", label, core::display_core_error(proof.error()).c_str());
      std::exit(1);
    }
    best = std::min(best, s);
    last = std::move(*proof);
  }
  std::printf("%-24s proven=%-5s stop=%-13s iterations=%-3zu nodes=%-6zu classes=%-6zu time=%8.2fms  %9.0f nodes/s\n",
              label, last.proven ? "true" : "false", std::string(egraph::stop_reason_name(last.report.stop)).c_str(),
              last.report.iterations.size(), last.nodes, last.classes, best * 1e3,
              best > 0 ? static_cast<double>(last.nodes) / best : 0.0);
}

core::Expr sub(core::Expr a, core::Expr b) { return mk::call("__sub__", {std::move(a), std::move(b)}); }
core::Expr mul(core::Expr a, core::Expr b) { return mk::call("__mul__", {std::move(a), std::move(b)}); }

void run_prover(const char* label, const core::Expr& lhs, const core::Expr& rhs, int repeats) {
  double best = 1e30;
  bool proven = false;
  for (int i = 0; i < repeats; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = solver::prove_shape_eq(lhs, rhs);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", label, core::display_core_error(r.error()).c_str());
      std::exit(1);
    }
    proven = *r;
    best = std::min(best, s);
  }
  std::printf("%-40s proven=%-5s time=%10.4fms\n", label, proven ? "true" : "false", best * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 5;
  if (argc > 1) repeats = std::max(1, std::atoi(argv[1]));
  for (int n : {8, 10, 12, 16, 24}) {
    std::string label = "sum of " + std::to_string(n) + " vs +1";
    run_case(label.c_str(), sum_of_symbols(n), add(sum_of_symbols(n), mk::int_(1)), true, repeats);
  }
  const core::Expr n0 = add(mk::var("n"), mk::int_(0));
  run_case("n + 0 = n", n0, mk::var("n"), true, repeats);
  run_case("n + 0 = n, to the limit", n0, mk::var("n"), false, repeats);
  run_case("n + 0 = n + 1", n0, add(mk::var("n"), mk::int_(1)), true, repeats);

  std::printf("\nprove_shape_eq (normal forms first):\n");
  const core::Expr n = mk::var("n");
  const core::Expr h = mk::var("h");
  run_prover("n + 0 = n + 1", n0, add(n, mk::int_(1)), repeats);
  run_prover("n + 0 = n", n0, n, repeats);
  run_prover("h - 3 + 1 = h - 2", add(sub(h, mk::int_(3)), mk::int_(1)), sub(h, mk::int_(2)), repeats);
  run_prover("(n + 1) * 2 = 2 * n + 2", mul(add(n, mk::int_(1)), mk::int_(2)),
             add(mul(mk::int_(2), n), mk::int_(2)), repeats);
  run_prover("sum of 24 vs +1", sum_of_symbols(24), add(sum_of_symbols(24), mk::int_(1)), repeats);
  run_prover("(n + 2) / 2 = n / 2 + 1 (rules)",
             mk::call("__truediv__", {add(n, mk::int_(2)), mk::int_(2)}),
             add(mk::call("__truediv__", {n, mk::int_(2)}), mk::int_(1)), repeats);
  return 0;
}
