// Time per warm lookup of the program cache, the part of every op call that
// decides which compiled program runs: hashing the call's argument terms and
// finding the stored key (the definition by identity, the terms compared as
// if their in-memory tensors were their types). The call shape is that of
// the quick-start example: three in-memory tensors.
//
//   call_key_bench [iterations]
//
// Prints the median and best of several rounds in ns/lookup, with and
// without other programs of the same op in the cache.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "backends/jax/call_key.h"
#include "backends/jax/pipeline.h"
#include "backends/jax/program_cache.h"

namespace {

using namespace ormik;
using namespace ormik::backends::jax;
using core::Expr;
using core::ExprList;
namespace mk = core::mk;

Expr f64(std::initializer_list<int64_t> dims) { return mk::tensor_t(mk::float_t(64), mk::shape(dims)); }

// affine[n](x: Tensor[f64][[n, 3]], w: Tensor[f64][[3, 2]], b: Tensor[f64][[2]]) -> Tensor[f64][[n, 2]]
frontend::OpDefPtr affine() {
  auto n_by = [](int64_t d) { return mk::tensor_t(mk::float_t(64), mk::list({mk::var("n"), mk::int_(d)})); };
  frontend::OpDef def{
      "affine",
      core::LamData{{"x", "w", "b"},
                    mk::call("__add__", {mk::call("__matmul__", {mk::var("x"), mk::var("w")}), mk::var("b")}),
                    {}},
      core::PiData{{}, {}, n_by(2), {}},
      core::env_new(),
      {},
      {},
      {}};
  def.signature.implicit_params.push_back(mk::implicit("n", mk::int_t(64)));
  def.signature.explicit_params = {mk::explicit_("x", n_by(3)), mk::explicit_("w", f64({3, 2})),
                                   mk::explicit_("b", f64({2}))};
  return std::make_shared<const frontend::OpDef>(std::move(def));
}

ExprList call_args(int64_t n, void* object) {
  auto tensor = [object](Expr ty) { return mk::in_memory_tensor(core::make_tensor_handle(object), std::move(ty)); };
  return {tensor(f64({n, 3})), tensor(f64({3, 2})), tensor(f64({2}))};
}

CompiledProgramPtr program() {
  return std::make_shared<const CompiledJaxProgram>(
      CompiledJaxProgram{JaxModule("main", "", f64({1, 2}), false), {}});
}

double time_lookups(ProgramCache& cache, const frontend::OpDefPtr& def, uint64_t def_hash, const ExprList& args,
                    long iterations) {
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < iterations; ++i) {
    const OpCallProbe probe = make_op_call_probe(def, def_hash, arg_terms_view(args));
    auto found = cache.lookup(probe);
    if (!found || !*found) std::abort();
  }
  std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / static_cast<double>(iterations);
}

void run(const char* label, ProgramCache& cache, const frontend::OpDefPtr& def, uint64_t def_hash,
         const ExprList& args, long iterations) {
  std::vector<double> rounds;
  for (int r = 0; r < 9; ++r) rounds.push_back(time_lookups(cache, def, def_hash, args, iterations));
  std::sort(rounds.begin(), rounds.end());
  std::printf("%-44s median %8.1f ns   best %8.1f ns\n", label, rounds[rounds.size() / 2], rounds.front());
}

}  // namespace

int main(int argc, char** argv) {
  const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
  core::set_tensor_release_hook([](void*) {}, [] { return true; });
  int object = 0;
  const frontend::OpDefPtr def = affine();
  const uint64_t def_hash = opdef_key_hash(*def);
  const ExprList args = call_args(4, &object);

  ProgramCache cache;
  auto stored = cache.insert(make_op_call_key(make_op_call_probe(def, def_hash, arg_terms_view(args))), program());
  if (!stored) return 1;
  run("lookup, one program in the cache", cache, def, def_hash, args, iterations);

  for (int64_t n = 5; n < 69; ++n) {
    const ExprList other = call_args(n, &object);
    auto more = cache.insert(make_op_call_key(make_op_call_probe(def, def_hash, arg_terms_view(other))), program());
    if (!more) return 1;
  }
  run("lookup, 65 programs of the op in the cache", cache, def, def_hash, args, iterations);

  // A second OP object of an equal definition: compared by value once.
  const frontend::OpDefPtr twin = affine();
  run("lookup through an equal definition object", cache, twin, def_hash, args, iterations);
  return 0;
}
