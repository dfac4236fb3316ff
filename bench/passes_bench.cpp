// Time of the three term-building pass runners over one definition, beside
// `type_check_infer` of the same body in the same run (the first-call
// pipeline runs all four per definition).
//
//   passes_bench [iterations]
//
// Two bodies: a small op (a record field, a subscript, a comprehension and a
// helper call; about 20 nodes) and a generated definition of about 300
// nodes (a chain of lets over the same forms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/elaborator/entry.h"
#include "passes/add_casts/runner.h"
#include "passes/instantiate_helpers/runner.h"
#include "passes/mapper/runner.h"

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

double time_ns(long iterations, const std::function<void()>& f) {
  std::vector<double> rounds;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) f();
    rounds.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
                     static_cast<double>(iterations));
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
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
  const double check = time_ns(iterations, [&] {
    if (!core::type_check_infer(body, scope, env)) std::abort();
  });
  const double runners = time_ns(iterations, [&] {
    uint64_t counter = 0;
    auto casts = passes::run_add_casts_pass(*type, body, scope, env);
    if (!casts) std::abort();
    auto mapped = passes::run_mapper_pass(*casts, scope, env, counter);
    if (!mapped) std::abort();
    auto inst = passes::run_instantiate_helpers_pass(*mapped, scope, env, defs, "main", counter);
    if (!inst) std::abort();
  });
  std::printf("%-34s type_check_infer %9.1f us   three runners %9.1f us   ratio %5.2f\n", name, check / 1000,
              runners / 1000, runners / check);
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 2000;
  run("small op (~20 nodes)", small_body(), iterations);
  run("generated definition (~300 nodes)", large_body(22), std::max(1L, iterations / 10));
  return 0;
}
