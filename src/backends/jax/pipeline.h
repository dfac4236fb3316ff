// The program compiler: one call shape of an op becomes a generated JAX
// module and the list of its runtime parameters.
//
// `compile_jax_program` keeps the call's constant arguments in the program
// and turns every other argument into a parameter "main__arg__{i}" of an
// entry "main" that applies the op. The constants are what generated code
// can hold as literals (`is_constant_literal`: numbers, strings, scalar
// types and containers of them); a string or a type passed at run time
// would reach `jax.jit` as an argument, which takes arrays only. Tensors,
// tensor literals, slices and containers holding any of them are runtime
// parameters, i is the argument's position among all arguments. A tuple,
// list or record that holds both a string or type and a runtime value is
// taken apart: the call gets it as a literal container whose constant parts
// stay in the program and whose every other leaf is a parameter
// "main__arg__{i}_{k}" of its own, fetched at run time along its path into
// the argument. The entry's body goes through the
// per-definition pipeline (`run_jax_pipeline`): initial inference, casts,
// mapping, the tensor rewriter and helper instantiation; every helper that
// instantiation makes goes through the same pipeline in turn and is lowered
// to A-normal form as soon as its own run is done. The functions end up in
// post-order of the helper tree, siblings by name, "main" last; then random
// keys are threaded and the module's source is generated.
//
// One counter, from 0, numbers the mapper's "map_arg__{}" parameters and
// the instantiated helpers of every definition of one compilation, so no
// generated name repeats within a program.
//
// Stage errors carry the stage's tag ("!!jax initial infer", "!!mapper",
// "!!jax rewriter", "!!instantiation"; casts none); a helper's error keeps
// the tag of its own failing stage. A-normal form and key threading errors
// carry none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "backends/jax/anf/anf.h"
#include "backends/jax/codegen/module.h"
#include "core/elaborator/pass.h"
#include "core/expr.h"
#include "core/opdef.h"
#include "core/pyerr.h"
#include "passes/instantiate_helpers/runner.h"
#include "platform/base/stage_profile.h"

namespace ormik::backends::jax {

// One step into a call argument: a tuple or list position, or a record
// field.
using ArgPathStep = std::variant<size_t, std::string>;

// A parameter of the entry function that takes a value at run time: its
// inferred core type, the position of the call argument that supplies it
// and, for a leaf taken out of that argument, the way to it (empty: the
// whole argument).
struct RuntimeParam {
  core::Expr ty;
  size_t position = 0;
  std::vector<ArgPathStep> path;
};

// What compiling one call shape yields; the program cache keeps it.
struct CompiledJaxProgram {
  JaxModule module;
  // In call-argument order.
  std::vector<RuntimeParam> runtime_params;
};

// The stages of the per-definition pipeline; tests put a failing one in.
struct JaxPipelineStages {
  core::Result<core::Expr> (*infer)(const core::Expr& term, const TypeMap& types, const Env& env);
  core::Result<core::Expr> (*add_casts)(const core::Expr& type, const core::Expr& term, const TypeMap& types,
                                        const Env& env);
  core::Result<core::Expr> (*mapper)(const core::Expr& term, const TypeMap& types, const Env& env,
                                     uint64_t& counter);
  core::Result<core::Expr> (*rewrite)(const core::Expr& body, const core::Expr& expected, const TypeMap& types,
                                      const Env& env, const passes::Definitions& definitions);
  core::Result<passes::InstantiatedBody> (*instantiate)(const core::Expr& term, const TypeMap& types,
                                                        const Env& env, const passes::Definitions& definitions,
                                                        const std::string& name, uint64_t& counter,
                                                        const core::Expr* expected);
};
const JaxPipelineStages& jax_pipeline_stages();

// What one compilation shares across every pipeline run, the recursive
// ones included.
struct JaxCompilation {
  // Grows only: each helper once lowered, finally "main".
  std::vector<AnfFunction> functions;
  // Grows only; never reset within one compilation.
  uint64_t counter = 0;
  const JaxPipelineStages* stages = &jax_pipeline_stages();
  // Times every stage of every definition when its switch is on.
  StageProfile profile;
};

struct PipelineOutput {
  core::Expr term;
  // The given scope and environment extended by this definition's helpers.
  TypeMap types;
  Env env;
};

// Runs the definition `name` (body `term`, of type `expected`) through the
// pipeline under `types` and `env`, which it does not change.
core::Result<PipelineOutput> run_jax_pipeline(const core::Expr& term, const core::Expr& expected,
                                              const TypeMap& types, const Env& env,
                                              const passes::Definitions& definitions, std::string_view name,
                                              JaxCompilation& compilation);

// A compiled call before its source is generated.
struct ProgramFunctions {
  // Post-order of the helper tree, "main" last; keys threaded.
  std::vector<AnfFunction> functions;
  core::Expr result_type;
  std::vector<RuntimeParam> runtime_params;
  bool returns_rng_pair = false;
};

// Steps up to key threading of compiling a call of `def` with `args` (in
// parameter order, in-memory tensors included); the core error otherwise.
// `profile` times the stages (off unless given).
core::Result<ProgramFunctions> compile_program_functions(const frontend::OpDefPtr& def, const core::ExprList& args,
                                                         const JaxPipelineStages& stages = jax_pipeline_stages(),
                                                         StageProfile profile = {});

// Compiles a call of `def` with `args`. A core error comes back as a
// TypeError carrying its rendered text; an error of source generation as it
// is.
core::PyResult<CompiledJaxProgram> compile_jax_program(const frontend::OpDefPtr& def, const core::ExprList& args);

}  // namespace ormik::backends::jax
