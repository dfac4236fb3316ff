// Time per call of `type_check_infer` on the call term of an op call: the
// op's name applied to its converted arguments. Every call of a compiled op
// runs this, so it is the elaborator's hot path.
//
//   type_check_bench [iterations] [case]
//
// Prints, per case, the median and the best of several rounds in ns/call and
// the heap allocations per call. `case` keeps only the cases whose name
// contains it. The machines are shared and timings noisy; instructions per
// call are steadier: bench/type_check_callgrind.sh counts them.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/elaborator/pass.h"
#include "passes/type_checker/entry.h"

// Every allocation of the process is counted: the count per call is the
// difference over the timed loop.
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace ormik::core;

Expr f32() { return mk::float_t(32); }
Expr tensor(std::initializer_list<int64_t> dims) { return mk::tensor_t(f32(), mk::shape(dims)); }
Expr tensor_n(Expr leading, int64_t last) {
  return mk::tensor_t(f32(), mk::list({std::move(leading), mk::int_(last)}));
}

struct Case {
  const char* name;
  Expr term;
  Scope scope;
  const char* expected;
};

std::vector<Case> cases() {
  std::vector<Case> out;

  // f : (x: Tensor[f32][[3, 4]] {2}, y: Tensor[f32][[3, 4]] {2}) -> Tensor[f32][[3, 4]]
  Expr f = mk::pi({}, {mk::explicit_("x", tensor({3, 4}), 2), mk::explicit_("y", tensor({3, 4}), 2)},
                  tensor({3, 4}));
  {
    Scope scope;
    scope.insert("f", f);
    scope.insert("a", tensor({3, 4}));
    scope.insert("b", tensor({3, 4}));
    out.push_back({"f(a, b), literal shapes", mk::call("f", {mk::var("a"), mk::var("b")}), scope,
                   "Tensor[f32][[3, 4]]"});
  }
  {
    // As the call path builds it: the arguments are in-memory tensors.
    Scope scope;
    scope.insert("f", f);
    Expr a = mk::in_memory_tensor(make_tensor_handle(nullptr), tensor({3, 4}));
    Expr b = mk::in_memory_tensor(make_tensor_handle(nullptr), tensor({3, 4}));
    out.push_back({"f(<tensor>, <tensor>)", mk::call("f", {std::move(a), std::move(b)}), scope,
                   "Tensor[f32][[3, 4]]"});
  }
  {
    // g : [n: i64] (x: Tensor[f32][[n, 4]] {2}, y: Tensor[f32][[n, 4]] {2}) -> Tensor[f32][[n, 4]]
    // applied to a : Tensor[f32][[5, 3, 4]] (mapped over 5) and b : Tensor[f32][[3, 4]].
    Expr g = mk::pi({mk::implicit("n", mk::int_t(64))},
                    {mk::explicit_("x", tensor_n(mk::var("n"), 4), 2),
                     mk::explicit_("y", tensor_n(mk::var("n"), 4), 2)},
                    tensor_n(mk::var("n"), 4));
    Scope scope;
    scope.insert("g", g);
    scope.insert("a", tensor({5, 3, 4}));
    scope.insert("b", tensor({3, 4}));
    out.push_back({"g(a, b), implicit n, mapped leading dim", mk::call("g", {mk::var("a"), mk::var("b")}),
                   scope, "Tensor[f32][[5, 3, 4]]"});
  }
  {
    // Shape primitives as the built-in ops and Tensor methods call them: an
    // in-memory tensor and literal dimensions, shapes or axes.
    auto arg = [](std::initializer_list<int64_t> dims) {
      return mk::in_memory_tensor(make_tensor_handle(nullptr), tensor(dims));
    };
    const Scope none;
    out.push_back({"sum(<tensor>, 0)", mk::call("sum", {arg({2, 3}), mk::int_(0)}), none, "Tensor[f32][[3]]"});
    out.push_back({"sum(<tensor>)", mk::call("sum", {arg({2, 3})}), none, "f32"});
    out.push_back({"reshape(<tensor>, [3, 2])", mk::call("reshape", {arg({2, 3}), mk::shape({3, 2})}), none,
                   "Tensor[f32][[3, 2]]"});
    out.push_back({"reshape(<tensor>, [6])", mk::call("reshape", {arg({2, 3}), mk::shape({6})}), none,
                   "Tensor[f32][[6]]"});
    out.push_back({"permute(<tensor>, 1, 0)", mk::call("permute", {arg({2, 3}), mk::int_(1), mk::int_(0)}), none,
                   "Tensor[f32][[3, 2]]"});
    out.push_back({"unsqueeze(<tensor>, 0)", mk::call("unsqueeze", {arg({2, 3}), mk::int_(0)}), none,
                   "Tensor[f32][[1, 2, 3]]"});
    out.push_back({"concat(<tensor>, <tensor>)", mk::call("concat", {arg({3}), arg({4})}), none,
                   "Tensor[f32][[7]]"});
    // A call of the built-in op or Tensor method checks under a scope that
    // holds the op's own signature.
    Scope concat_op;
    concat_op.insert("concat", *ormik::passes::builtin_signature_type("concat"));
    out.push_back({"concat(<tensor>, <tensor>), op in scope", mk::call("concat", {arg({3}), arg({4})}), concat_op,
                   "Tensor[f32][[7]]"});
  }
  return out;
}

// The error path: a type error under `depth` nested applications, as the
// check reports it. Every level passes the error on and attaches its term,
// so this is quadratic if any level copies more than it keeps.
void run_error_path(int depth) {
  Scope scope;
  scope.insert("f", mk::pi({}, {mk::explicit_("x", mk::int_t(64), 0)}, mk::int_t(64)));
  Expr term = mk::string("s");
  for (int i = 0; i < depth; ++i) term = mk::call("f", {std::move(term)});
  double best = 1e30;
  std::string message;
  for (int round = 0; round < 5; ++round) {
    const auto start = std::chrono::steady_clock::now();
    auto r = type_check_infer(term, scope, env_new());
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (r) std::abort();
    message = display_core_error(r.error());
  }
  std::printf("error under %d nested applications: best %8.2f ms  (%s)\n", depth, best, message.c_str());
}

// The timed loop, kept out of line so that a profiler can count just it
// (bench/type_check_callgrind.sh).
[[gnu::noinline]] void run_calls(const Case& c, const Env& env, long iterations) {
  for (long i = 0; i < iterations; ++i) {
    auto t = type_check_infer(c.term, c.scope, env);
    if (!t) std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
  const char* only = argc > 2 ? argv[2] : "";
  const Env env = env_new();
  for (Case& c : cases()) {
    if (!std::strstr(c.name, only)) continue;
    auto r = type_check_infer(c.term, c.scope, env);
    if (!r || fmt_expr(*r) != c.expected) {
      std::fprintf(stderr, "%s: unexpected result %s\n", c.name,
                   r ? fmt_expr(*r).c_str() : display_core_error(r.error()).c_str());
      return 1;
    }
    const uint64_t allocs_before = allocations.load();
    run_calls(c, env, iterations);
    const double allocs_per_call =
        static_cast<double>(allocations.load() - allocs_before) / static_cast<double>(iterations);
    std::vector<double> rounds;
    for (int round = 0; round < 7; ++round) {
      const auto start = std::chrono::steady_clock::now();
      run_calls(c, env, iterations);
      const auto end = std::chrono::steady_clock::now();
      rounds.push_back(std::chrono::duration<double, std::nano>(end - start).count() /
                       static_cast<double>(iterations));
    }
    std::sort(rounds.begin(), rounds.end());
    std::printf("%-42s median %8.0f ns/call   best %8.0f ns/call   %5.1f allocations/call\n", c.name,
                rounds[rounds.size() / 2], rounds.front(), allocs_per_call);
  }
  if (*only) return 0;
  for (int depth : {100, 990}) run_error_path(depth);
  return 0;
}
