// How deeply nested a term the core takes on the stack it runs on: the
// largest nesting each walker accepts before refusing with "term is nested
// too deeply" (found by doubling, then bisection), and the time taken at
// that depth. Depth follows the thread's stack and the build's frame sizes.
//
//   nesting_depth_bench [stack KiB, default: the main thread's stack]
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "core/valof/valof.h"
#include "passes/type_checker/entry.h"
#include "solver/shape_prover.h"

namespace {

using namespace ormik::core;

// __neg__(__neg__(... x ...)), n levels.
Expr negations(size_t n) {
  Expr e = mk::var("x");
  for (size_t i = 0; i < n; ++i) {
    ExprList args;
    args.push_back(std::move(e));
    e = mk::call("__neg__", std::move(args));
  }
  return e;
}

// x + 1 + 1 + ... under a division, which leaves it to the prover's rules.
Expr sum_over_division(size_t n) {
  Expr e = mk::var("x");
  for (size_t i = 0; i < n; ++i) {
    ExprList args;
    args.push_back(std::move(e));
    args.push_back(mk::int_(1));
    e = mk::call("__add__", std::move(args));
  }
  ExprList args;
  args.push_back(std::move(e));
  args.push_back(mk::int_(2));
  return mk::call("__truediv__", std::move(args));
}

struct Walker {
  const char* name;
  std::function<Expr(size_t)> build;
  std::function<bool(const Expr&)> accepts;  // false: refused as too deep
};

// The largest n the walker accepts, up to `cap`.
size_t deepest(const Walker& w, size_t cap) {
  size_t lo = 0, hi = 1;
  while (hi <= cap && w.accepts(w.build(hi))) {
    lo = hi;
    hi *= 2;
  }
  if (hi > cap) return lo;
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (w.accepts(w.build(mid)) ? lo : hi) = mid;
  }
  return lo;
}

void report() {
  Scope scope;
  scope.insert("x", mk::int_t(64));
  const Walker walkers[] = {
      {"type check (nested __neg__)", negations,
       [&](const Expr& t) {
         auto r = type_check_infer(t, scope, env_new());
         return r || !is_nested_too_deeply(r.error());
       }},
      {"evaluation (nested __neg__)", negations,
       [](const Expr& t) {
         auto r = valof_expr(t, env_new());
         return r || !is_nested_too_deeply(r.error());
       }},
      {"shape prover (sum under a division)", sum_over_division,
       [](const Expr& t) {
         auto r = ormik::solver::prove_shape_eq(t, mk::var("y"));
         return r || !is_nested_too_deeply(r.error());
       }},
  };
  for (const Walker& w : walkers) {
    const size_t n = deepest(w, size_t{1} << 22);
    const Expr term = w.build(n);
    const auto start = std::chrono::steady_clock::now();
    (void)w.accepts(term);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-40s %9zu levels  %8.1f ms\n", w.name, n, ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("main thread\n");
    report();
    return 0;
  }
  const size_t kib = std::strtoull(argv[1], nullptr, 10);
  std::printf("thread with a %zu KiB stack\n", kib);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kib << 10);
  pthread_t t;
  pthread_create(
      &t, &attr,
      [](void*) -> void* {
        report();
        return nullptr;
      },
      nullptr);
  pthread_join(t, nullptr);
  return 0;
}
