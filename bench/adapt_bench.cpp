// `adapt` over a parameter record, against the record the mapper writes for
// it, measured in the same run:
//   - type_check_infer of adapt(update, p, g) over records of 8 and of 200
//     tensor fields, and of its written-out record (each field a mapped
//     update of p.w_i and g.w_i);
//   - the mapper's expansion alone (mapper_adapt_walk) and the mapper run.
//
//   adapt_bench [iterations of the 8-field case]
//
// Prints the median and the best of several rounds per case.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "passes/common/adapt_rule.h"
#include "passes/mapper/primitives/adapt.h"
#include "passes/mapper/runner.h"
#include "passes/type_checker/entry.h"

namespace {

using namespace ormik;
using namespace ormik::core;
using passes::AdaptTyping;
using passes::MapperState;

struct Fixture {
  Scope scope;
  Expr adapt = Expr::U{};
  Expr written = Expr::U{};
};

// Builds a record type with `fields` entries named w0, w1, …, each a float32 tensor of shape [4,
// 3] (8 fields gives w0..w7). It binds both p and g to that record type and binds `update` as a
// two-float function. It then runs the mapper once on adapt(update, p, g) to get the written-out
// record, and exits the process if the mapper fails.
Fixture make_fixture(int fields) {
  RecordFields record;
  for (int i = 0; i < fields; ++i) {
    record.emplace_back("w" + std::to_string(i), mk::tensor_t(mk::float_t(32), mk::shape({4, 3})));
  }
  Fixture fx;
  const Expr params = mk::record_t(std::move(record));
  fx.scope.insert("p", params);
  fx.scope.insert("g", params);
  fx.scope.insert("update", mk::pi({}, {mk::explicit_("x", mk::float_t(32), 0), mk::explicit_("d", mk::float_t(32), 0)},
                                   mk::float_t(32)));
  fx.adapt = mk::call("adapt", {mk::var("update"), mk::var("p"), mk::var("g")});
  // The mapper takes its counter by reference. Each mapper run here and in the timed loop starts
  // from its own zero counter, so every run begins alike.
  uint64_t counter = 0;
  auto written = passes::run_mapper_pass(fx.adapt, fx.scope, env_new(), counter);
  if (!written) {
    std::fprintf(stderr, "mapper: %s\n", display_core_error(written.error()).c_str());
    std::exit(1);
  }
  fx.written = std::move(written).value();
  return fx;
}

// Runs 7 rounds of `iterations` calls each and turns each round into nanoseconds per call. After
// sorting, index 3 of the 7 rounds is the median and the front is the best, returned as {median,
// best}.
template <class F>
std::pair<double, double> time_ns(long iterations, F&& f) {
  std::vector<double> rounds;
  for (int round = 0; round < 7; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) f();
    const auto end = std::chrono::steady_clock::now();
    rounds.push_back(std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(iterations));
  }
  std::sort(rounds.begin(), rounds.end());
  return {rounds[rounds.size() / 2], rounds.front()};
}

void report(const char* name, std::pair<double, double> t) {
  std::printf("%-52s median %10.0f ns   best %10.0f ns\n", name, t.first, t.second);
}

}  // namespace

int main(int argc, char** argv) {
  // This count applies to the 8-field case. The 200-field case runs proportionally fewer
  // iterations.
  const long iterations = argc > 1 ? std::atol(argv[1]) : 20000;
  const Env env = env_new();
  double adapt_median[2] = {0, 0};
  int slot = 0;
  for (int fields : {8, 200}) {
    const Fixture fx = make_fixture(fields);
    // Scales the call count down in proportion to the number of fields, so both cases do similar
    // total field work. With the default 20000, 8 fields gives 20000 calls and 200 fields gives
    // 800. The max with 1 keeps at least one call, e.g. 10 iterations gives 80/200 = 0, raised to
    // 1.
    const long n = std::max(1L, iterations * 8 / fields);
    auto a = type_check_infer(fx.adapt, fx.scope, env);
    auto w = type_check_infer(fx.written, fx.scope, env);
    // Before any timing, both terms must type-check and print to the same type text. Otherwise the
    // comparison would measure terms that mean different things.
    if (!a || !w || fmt_expr(*a) != fmt_expr(*w)) {
      std::fprintf(stderr, "%d fields: the two terms disagree\n", fields);
      return 1;
    }
    const auto t_adapt = time_ns(n, [&] {
      if (!type_check_infer(fx.adapt, fx.scope, env)) std::abort();
    });
    const auto t_written = time_ns(n, [&] {
      if (!type_check_infer(fx.written, fx.scope, env)) std::abort();
    });
    // The expansion alone, from the handler's typing.
    MapperState typed_state;
    // Types the call once, outside the timing, using the arguments of the fixture's adapt
    // application. The walk below reuses these results with a fresh MapperState per call, so only
    // the expansion is measured.
    auto typing = passes::adapt_typing_rule(as<Expr::App>(fx.adapt)->args, fx.scope, env, passes::Mapper{}, typed_state);
    if (!typing) std::abort();
    const auto t_walk = time_ns(n, [&] {
      MapperState s;
      if (!passes::mapper_adapt_walk(typing->signature, typing->type, typing->tree_terms, typing->tree_types,
                                     typing->helper_term, s)) {
        std::abort();
      }
    });
    const auto t_mapper = time_ns(n, [&] {
      uint64_t counter = 0;
      if (!passes::run_mapper_pass(fx.adapt, fx.scope, env, counter)) std::abort();
    });
    std::printf("%d tensor fields\n", fields);
    report("  type_check_infer adapt(update, p, g)", t_adapt);
    report("  type_check_infer of the written-out record", t_written);
    report("  mapper_adapt_walk (the expansion alone)", t_walk);
    report("  run_mapper_pass adapt(update, p, g)", t_mapper);
    std::printf("  adapt / written-out: %.2fx\n", t_adapt.first / t_written.first);
    // Slot 0 receives the 8-field median and slot 1 the 200-field median. The loop order {8, 200}
    // fixes this, and the final ratio relies on it.
    adapt_median[slot++] = t_adapt.first;
  }
  std::printf("200 fields / 8 fields (adapt): %.1fx\n", adapt_median[1] / adapt_median[0]);
  return 0;
}
