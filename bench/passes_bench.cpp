// Time of the three term-building pass runners over one definition, beside
// `type_check_infer` of the same body in the same run (the first-call
// pipeline runs all four per definition).
//
//   passes_bench [iterations] [case]
//
// Bodies: a small op (a record field, a subscript, a comprehension and a
// helper call; about 20 nodes) and generated definitions of about 300, 600
// and 1,200 nodes (a chain of lets over the same forms), so that work
// growing faster than the term shows in the ratio. A `case` (a prefix of the
// printed name) runs that one alone, for profilers (callgrind's
// --toggle-collect can name `type_check_infer` and each `run_*_pass`).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "passes/add_casts/runner.h"
#include "passes/instantiate_helpers/runner.h"
#include "passes/mapper/runner.h"
#include "passes/type_checker/entry.h"

namespace {

using namespace ormik;
using core::Expr;
namespace mk = core::mk;

Expr f32() { return mk::float_t(32); }
Expr tensor(std::initializer_list<int64_t> dims) { return mk::tensor_t(f32(), mk::shape(dims)); }

frontend::OpDefPtr helper() {
  return std::make_shared<const frontend::OpDef>(frontend::OpDef{
      "norm",
      core::LamData{{"v", "eps"}, mk::call("__add__", {mk::index(mk::var("v"), {mk::at(mk::int_(0))}), mk::var("eps")}),
                    std::nullopt},
      core::PiData{{}, {mk::explicit_("v", tensor({3}), 1), mk::explicit_("eps", f32(), 0)}, f32(), std::nullopt},
      core::env_new(),
      core::Scope{},
      {},
      {},
  });
}

// map(\row => norm(row, 0.5), p.w[1:]) with p.w : Tensor[f32][[4, 3]].
Expr small_step(Expr source) {
  return mk::call("map", {mk::lam({"row"}, mk::call("norm", {mk::var("row"), mk::float_(0.5)})),
                          mk::index(std::move(source), {mk::slice(mk::bound(mk::int_(1)), mk::default_stop())})});
}

Expr small_body() { return small_step(mk::call("__getattr__", {mk::var("p"), mk::string("w")})); }

// A let chain: each statement reads the field, slices, maps and adds.
Expr large_body(int statements) {
  Expr body = mk::var("acc0");
  for (int i = statements; i-- > 0;) {
    Expr value = mk::call("__add__", {mk::var(i == 0 ? "seed" : "acc" + std::to_string(i - 1)),
                                      small_step(mk::call("__getattr__", {mk::var("p"), mk::string("w")}))});
    body = mk::let({"acc" + std::to_string(i)}, std::move(value), std::move(body));
  }
  return body;
}

size_t node_count(const Expr& e) {
  size_t n = 1;
  core::for_each_child(e, [&](const Expr& child) { n += node_count(child); });
  return n;
}

// Nanoseconds per call of `f` over one round of `iterations` calls.
double time_round(long iterations, const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
         static_cast<double>(iterations);
}

double median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs[xs.size() / 2];
}

struct Timings {
  double check, casts, mapper, instantiate;
};

// The check and each runner (over the previous runner's output, made once
// beforehand), timed in 5 rounds whose parts alternate, so that a change in
// the machine's load between them hits all four alike; medians per part.
__attribute__((noinline)) Timings time_all(long iterations, const Expr& type, const Expr& body,
                                           const core::Scope& scope, const core::Env& env,
                                           const passes::Definitions& defs) {
  uint64_t counter = 0;
  auto casts = passes::run_add_casts_pass(type, body, scope, env);
  if (!casts) std::abort();
  auto mapped = passes::run_mapper_pass(*casts, scope, env, counter);
  if (!mapped) std::abort();
  const std::function<void()> parts[] = {
      [&] {
        if (!core::type_check_infer(body, scope, env)) std::abort();
      },
      [&] {
        if (!passes::run_add_casts_pass(type, body, scope, env)) std::abort();
      },
      [&] {
        uint64_t c = 0;
        if (!passes::run_mapper_pass(*casts, scope, env, c)) std::abort();
      },
      [&] {
        uint64_t c = counter;
        if (!passes::run_instantiate_helpers_pass(*mapped, scope, env, defs, "main", c)) std::abort();
      },
  };
  std::vector<double> rounds[4];
  for (int round = 0; round < 5; ++round)
    for (int part = 0; part < 4; ++part) rounds[part].push_back(time_round(iterations, parts[part]));
  return Timings{median(rounds[0]), median(rounds[1]), median(rounds[2]), median(rounds[3])};
}

void run(const char* name, const Expr& body, long iterations) {
  const frontend::OpDefPtr norm = helper();
  passes::Definitions defs{{"norm", norm}};
  core::Scope scope;
  scope.insert("p", mk::record_t({{"w", tensor({4, 3})}}));
  scope.insert("seed", tensor({3}));
  scope.insert("norm", Expr(Expr::Pi{core::clone_pi_data(norm->signature)}));
  const core::Env env = core::env_new();
  auto type = core::type_check_infer(body, scope, env);
  if (!type) {
    std::fprintf(stderr, "%s: %s\n", name, core::display_core_error(type.error()).c_str());
    std::exit(1);
  }
  const Timings t = time_all(iterations, *type, body, scope, env, defs);
  const double check = t.check;
  const double total = t.casts + t.mapper + t.instantiate;
  std::printf("%-20s %5zu nodes  check %9.1f us  runners %9.1f us (%.1f + %.1f + %.1f)  ratio %5.2f\n", name,
              node_count(body), check / 1000, total / 1000, t.casts / 1000, t.mapper / 1000,
              t.instantiate / 1000, total / check);
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 2000;
  const std::string only = argc > 2 ? argv[2] : "";
  const auto wanted = [&](const char* name) { return std::string(name).rfind(only, 0) == 0; };
  if (wanted("small op")) run("small op", small_body(), iterations);
  const struct {
    const char* name;
    int statements;
    long divisor;
  } generated[] = {{"generated 300", 18, 10}, {"generated 600", 35, 20}, {"generated 1200", 70, 40}};
  for (const auto& g : generated) {
    if (wanted(g.name)) run(g.name, large_body(g.statements), std::max(1L, iterations / g.divisor));
  }
  return 0;
}
