// Time to bring a definition into A-normal form and print its JAX module:
// the last two steps of compiling a call, run once per call shape. XLA takes
// roughly 50 to 100 ms to compile such a program; the whole first-call
// pipeline must stay well under half of that.
//
//   anf_codegen_bench [rounds [case]]
//
// `case` (chain300, chain600, chain1200, nested100, nested400) runs that
// case alone, e.g. under callgrind.
// Cases: a chain of 300 let-bound statements (the shape of straight-line
// user code), and one expression nested 100 (and 400) levels deep, where
// every application is typed on its whole subterm. Prints the median and
// the best round in ms, for lowering, for source generation and for both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/jax/anf/lower.h"
#include "backends/jax/codegen/module.h"

namespace {

using namespace ormik;
using namespace ormik::backends::jax;
namespace mk = core::mk;

using Clock = std::chrono::steady_clock;

core::Expr vector_type() { return mk::tensor_t(mk::float_t(32), mk::list({mk::int_(3)})); }

// let x1 = x0 + 1.0 in let x2 = x1 * x0 in ... in x{n}
core::Expr let_chain(int n) {
  auto name = [](int i) { return "x" + std::to_string(i); };
  core::Expr body = mk::var(name(n));
  for (int i = n; i >= 1; --i) {
    core::Expr value = (i % 2) ? mk::call("__add__", {mk::var(name(i - 1)), mk::float_(1.0)})
                               : mk::call("__mul__", {mk::var(name(i - 1)), mk::var("x0")});
    body = mk::let({name(i)}, std::move(value), std::move(body));
  }
  return body;
}

// ((x0 + 1.0) * x0 + 1.0) * x0 ..., `depth` applications deep.
core::Expr nested(int depth) {
  core::Expr e = mk::var("x0");
  for (int i = 0; i < depth; ++i) {
    e = (i % 2) ? mk::call("__mul__", {std::move(e), mk::var("x0")})
                : mk::call("__add__", {std::move(e), mk::float_(1.0)});
  }
  return e;
}

struct Sample {
  double lower_ms;
  double source_ms;
};

Sample run_once(const core::Expr& body) {
  const core::Expr lam = mk::lam({"x0"}, core::clone_expr(body));
  const core::Expr sig = mk::pi({}, {mk::explicit_("x0", vector_type())}, vector_type());
  const auto t0 = Clock::now();
  Result<AnfFunction> fn = anf_lower_entry_function("main", *as<core::Expr::Lam>(lam), *as<core::Expr::Pi>(sig),
                                                     TypeMap{}, core::env_new());
  const auto t1 = Clock::now();
  if (!fn) {
    std::fprintf(stderr, "lowering failed: %s\n", core::display_core_error(fn.error()).c_str());
    std::exit(1);
  }
  std::vector<AnfFunction> functions;
  functions.push_back(std::move(fn).value());
  core::PyResult<JaxModule> module = assemble_jax_module("main", std::move(functions), vector_type(), false);
  const auto t2 = Clock::now();
  if (!module) {
    std::fprintf(stderr, "source generation failed: %s\n", module.error().message.c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(),
          std::chrono::duration<double, std::milli>(t2 - t1).count()};
}

void report(const char* name, const core::Expr& body, int rounds) {
  run_once(body);  // warm the process-wide tables
  std::vector<double> lower, source, total;
  for (int i = 0; i < rounds; ++i) {
    const Sample s = run_once(body);
    lower.push_back(s.lower_ms);
    source.push_back(s.source_ms);
    total.push_back(s.lower_ms + s.source_ms);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  std::printf("%-34s lower %8.3f ms (best %8.3f)   source %7.3f ms (best %7.3f)   total %8.3f ms\n", name,
              median(lower), best(lower), median(source), best(source), median(total));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  const std::string only = argc > 2 ? argv[2] : "";
  struct Case {
    const char* key;
    const char* title;
    core::Expr body;
    int rounds;
  };
  Case cases[] = {
      {"chain300", "let chain, 300 statements", let_chain(300), rounds},
      {"chain600", "let chain, 600 statements", let_chain(600), rounds},
      {"chain1200", "let chain, 1200 statements", let_chain(1200), std::max(1, rounds / 3)},
      {"nested100", "nested expression, 100 deep", nested(100), rounds},
      {"nested400", "nested expression, 400 deep", nested(400), std::max(1, rounds / 7)},
  };
  for (const Case& c : cases) {
    if (only.empty() || only == c.key) report(c.title, c.body, c.rounds);
  }
  return 0;
}
