/*
 * Turns one call of an op into functions in A-normal form and then into a generated JAX module.
 * compile_program_functions binds the op in a fresh scope, sorts each argument into one of three
 * kinds: a constant kept in the call, a container split into literal parts and parameter leaves,
 * or a whole runtime parameter. It then type-checks the call once and runs it as "main" through
 * run_jax_pipeline. run_jax_pipeline applies the stages of compilation.stages in a fixed order and
 * recurses into every helper that instantiation makes. All runs share one JaxCompilation, so they
 * draw from one counter and append to one function list. compile_jax_program adds the profile
 * switch, source assembly and conversion of core errors to Python errors.
 */
#include "backends/jax/pipeline.h"

#include <chrono>
#include <utility>

#include "backends/jax/anf/lower.h"
#include "backends/jax/dump.h"
#include "backends/jax/rewriter/driver.h"
#include "backends/jax/sps.h"
#include "passes/add_casts/runner.h"
#include "passes/mapper/runner.h"
#include "passes/type_checker/entry.h"
#include "platform/base/env_flag.h"
#include "platform/base/format.h"
#include "platform/base/stderr_writer.h"

namespace ormik::backends::jax {

using core::Expr;
using core::ExprList;
using core::Result;
namespace mk = core::mk;

namespace {

// A rewrite may inline a helper's body, which never went through add_casts:
// its literals (`a * 2.0` over f32) are cast here as the caller's own were.
// A rewritten body that cannot be cast stays unrewritten.
Result<Expr> rewrite_stage(const Expr& body, const Expr& expected, const TypeMap& types, const Env& env,
                           const passes::Definitions& definitions) {
  TRY_ASSIGN(Expr rewritten, rewriter::rewriter_rewrite_function(body, expected, types, env, definitions));
  // An unchanged body means nothing was rewritten, so the cast pass is skipped and the rewriter's
  // output is returned as it is.
  if (core::expr_eq(rewritten, body)) return rewritten;
  Result<Expr> casted = passes::run_add_casts_pass(expected, rewritten, types, env);
  // The cast error is dropped rather than returned: a fresh copy of the pre-rewrite body goes on,
  // so a bad rewrite costs only the optimisation and never the compile.
  if (!casted) return core::clone_expr(body);
  return casted;
}

// Field order follows JaxPipelineStages: infer, add_casts, mapper, rewrite, instantiate. A
// compilation points at this table unless its stages are replaced.
const JaxPipelineStages kStages{
    core::type_check_infer, passes::run_add_casts_pass, passes::run_mapper_pass, rewrite_stage,
    passes::run_instantiate_helpers_pass,
};

// Stores a helper's or op's signature as a Pi type, the form TypeMap holds for a callable name.
Expr pi_of(const core::PiData& signature) { return Expr(Expr::Pi{core::clone_pi_data(signature)}); }

void report_rewriter_time(std::string_view name, std::chrono::steady_clock::duration elapsed) {
  // The flag is read on every call, separately from the stage profile switch.
  if (!env_flag_enabled("ORMIK_JAX_PROFILE_REWRITER")) return;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  // A negative count is clamped to 0 before the unsigned cast so it cannot wrap; -3 prints as 0.
  // The line is the tag, the name and the microseconds, separated by tabs.
  write_stderr(format("[ORMIK_REWRITER_PROFILE]\t{}\t{}\n", name, static_cast<uint64_t>(micros < 0 ? 0 : micros)));
}

}  // namespace

const JaxPipelineStages& jax_pipeline_stages() { return kStages; }

Result<PipelineOutput> run_jax_pipeline(const Expr& term, const Expr& expected, const TypeMap& types, const Env& env,
                                        const passes::Definitions& definitions, std::string_view name,
                                        JaxCompilation& compilation) {
  const JaxPipelineStages& stages = *compilation.stages;
  const StageProfile& profile = compilation.profile;
  // Copies, so the caller's scope is left alone; only these copies gain the helpers bound below.
  TypeMap working_types = types;
  Env working_env = env;

  // Only rejects ill-typed definitions before any pass runs.
  auto started = profile.start();
  // The inferred type is discarded; only a failure matters here.
  if (auto inferred = stages.infer(term, working_types, working_env); !inferred)
    return core::core_error_context(std::move(inferred).error(), "!!jax initial infer");
  profile.report(name, "initial infer", started);

  started = profile.start();
  // No context tag is added on this path, so a cast failure surfaces with its own text only.
  TRY_ASSIGN(Expr casted, stages.add_casts(expected, term, working_types, working_env));
  profile.report(name, "casts", started);

  started = profile.start();
  // The mapper numbers its generated parameters from the shared counter, which the instantiation
  // step below also advances.
  auto mapped = stages.mapper(casted, working_types, working_env, compilation.counter);
  if (!mapped) return core::core_error_context(std::move(mapped).error(), "!!mapper");
  profile.report(name, "mapper", started);

  // One start time feeds both the rewriter-only profile line and the general stage report.
  const auto rewrite_started = std::chrono::steady_clock::now();
  auto rewritten = stages.rewrite(*mapped, expected, working_types, working_env, definitions);
  if (!rewritten) return core::core_error_context(std::move(rewritten).error(), "!!jax rewriter");
  report_rewriter_time(name, std::chrono::steady_clock::now() - rewrite_started);
  profile.report(name, "rewriter", rewrite_started);
  // Given the mapper's output and the rewriter's output together, so both the before and after
  // forms of the rewrite are available.
  dump_rewriter_core(name, *mapped, *rewritten);

  started = profile.start();
  // `expected` is passed by address, and the shared counter numbers the helpers this step creates.
  auto instantiated = stages.instantiate(*rewritten, working_types, working_env, definitions, std::string(name),
                                         compilation.counter, &expected);
  if (!instantiated) return core::core_error_context(std::move(instantiated).error(), "!!instantiation");
  profile.report(name, "instantiation", started);

  // Each helper is compiled in its own scope and sees none of its siblings;
  // this definition sees a helper once it is lowered.
  for (auto& [helper_name, helper] : instantiated->instances) {
    TRY_ASSIGN(PipelineOutput body,
               run_jax_pipeline(*helper.body.body, *helper.signature.result, helper.types, helper.env,
                                helper.captured, helper_name, compilation));
    // Keeps the helper's parameters and location and swaps in the body that came out of its
    // pipeline run.
    core::LamData lambda{helper.body.params, std::move(body.term), helper.body.loc};
    started = profile.start();
    TRY_ASSIGN(AnfFunction function, anf_lower_function_for_pipeline(helper_name, lambda, helper.signature,
                                                                     body.types, body.env));
    profile.report(helper_name, "anf", started);
    compilation.functions.push_back(std::move(function));
    core::env_bind(working_env, helper_name, mk::var(helper_name));
    working_types.insert(helper_name, pi_of(helper.signature));
  }
  return PipelineOutput{std::move(instantiated->term), std::move(working_types), std::move(working_env)};
}

// Whether a container argument holds a leaf that generated code keeps as a
// literal: a string or a type, which JAX cannot take as an argument, or a
// number, which fills a tensor's shape where the call gives it a tensor type
// (passed as it is, it would reach the program as a 0-d array).
bool holds_literal_leaf(const Expr& arg) {
  // Iterative depth-first walk over pointers into `arg`. The first literal found ends it. Any
  // other kind, a tensor for one, is neither a literal nor descended into: [tensor, "a"] gives
  // true, (tensor, tensor) gives false.
  std::vector<const Expr*> todo{&arg};
  while (!todo.empty()) {
    const Expr& e = *todo.back();
    todo.pop_back();
    switch (core::kind_of(e)) {
      case core::ExprKind::Int:
      case core::ExprKind::Float:
      case core::ExprKind::String:
      case core::ExprKind::StringT:
      case core::ExprKind::IntT:
      case core::ExprKind::FloatT:
      case core::ExprKind::Bool: return true;
      case core::ExprKind::Tuple:
        for (const Expr& x : core::as<Expr::Tuple>(e)->elems) todo.push_back(&x);
        break;
      case core::ExprKind::List:
        for (const Expr& x : core::as<Expr::List>(e)->elems) todo.push_back(&x);
        break;
      case core::ExprKind::Record:
        for (const auto& field : core::as<Expr::Record>(e)->fields) todo.push_back(&field.second);
        break;
      default: break;
    }
  }
  return false;
}

struct ArgLeaf {
  std::string name;
  Expr term;
  std::vector<ArgPathStep> path;
};

// `arg` (call argument `i`) as a literal container: constant parts kept,
// every other leaf a new variable, collected in `leaves` with its path.
Expr split_arg(const Expr& arg, size_t i, std::string_view op_name, std::vector<ArgPathStep>& path,
               std::vector<ArgLeaf>& leaves) {
  // A wholly constant sub-part is copied intact and yields no leaf.
  if (core::is_constant_literal(arg)) return core::clone_expr(arg);
  // The shared `path` gets the index pushed before each recursion and popped after, so it always
  // names the route from the argument's root to the node being split.
  auto items = [&](const ExprList& elems) {
    ExprList out;
    out.reserve(elems.size());
    for (size_t k = 0; k < elems.size(); ++k) {
      path.emplace_back(k);
      out.push_back(split_arg(elems[k], i, op_name, path, leaves));
      path.pop_back();
    }
    return out;
  };
  switch (core::kind_of(arg)) {
    case core::ExprKind::Tuple: return mk::tuple(items(core::as<Expr::Tuple>(arg)->elems));
    case core::ExprKind::List: return mk::list(items(core::as<Expr::List>(arg)->elems));
    case core::ExprKind::Record: {
      core::RecordFields fields;
      for (const auto& [name, value] : core::as<Expr::Record>(arg)->fields) {
        path.emplace_back(name);
        fields.emplace_back(name, split_arg(value, i, op_name, path, leaves));
        path.pop_back();
      }
      return mk::record(std::move(fields));
    }
    default: {
      // k is the count of leaves found so far, so leaves are numbered in discovery order. For
      // argument 2 = (tensor, "s", tensor), "s" stays and the leaves are main__arg__2_0 at path
      // [0] and main__arg__2_1 at path [2].
      std::string name = format("main__arg__{}_{}", i, leaves.size());
      // Appending "_" keeps a leaf from shadowing the op when the two names coincide.
      if (name == op_name) name += "_";
      leaves.push_back(ArgLeaf{name, core::clone_expr(arg), path});
      return mk::var(std::move(name));
    }
  }
}

Result<ProgramFunctions> compile_program_functions(const frontend::OpDefPtr& def, const ExprList& args,
                                                   const JaxPipelineStages& stages, StageProfile profile) {
  TypeMap types;
  Env env = core::env_new();
  // The op is bound to itself and typed by its signature, so the call built below resolves.
  core::env_bind(env, def->name, mk::var(def->name));
  types.insert(def->name, pi_of(def->signature));

  ProgramFunctions program{{}, mk::u(), {}, false};
  ExprList call_args;
  call_args.reserve(args.size());
  ExprList runtime_args;
  std::vector<std::string> entry_params;
  std::vector<size_t> positions;
  std::vector<std::vector<ArgPathStep>> paths;
  // runtime_args, entry_params, positions and paths grow in step, so index k refers to the same
  // parameter in each.
  for (size_t i = 0; i < args.size(); ++i) {
    // A fully constant argument goes into the call as a copy and adds no parameter.
    if (core::is_constant_literal(args[i])) {
      call_args.push_back(core::clone_expr(args[i]));
      continue;
    }
    if (holds_literal_leaf(args[i])) {
      std::vector<ArgPathStep> path;
      std::vector<ArgLeaf> leaves;
      call_args.push_back(split_arg(args[i], i, def->name, path, leaves));
      for (ArgLeaf& leaf : leaves) {
        core::env_bind(env, leaf.name, mk::var(leaf.name));
        runtime_args.push_back(std::move(leaf.term));
        entry_params.push_back(std::move(leaf.name));
        positions.push_back(i);
        paths.push_back(std::move(leaf.path));
      }
      continue;
    }
    std::string name = format("main__arg__{}", i);
    // An op spelled like this name would be hidden by it inside the entry.
    if (name == def->name) name += "_";
    core::env_bind(env, name, mk::var(name));
    call_args.push_back(mk::var(name));
    runtime_args.push_back(core::clone_expr(args[i]));
    entry_params.push_back(std::move(name));
    positions.push_back(i);
    // An empty path means the parameter is the whole argument.
    paths.emplace_back();
  }

  // One check for the arguments and the call: a literal inside an argument
  // takes the type the call gives it.
  auto started = profile.start();
  Expr call = mk::app(mk::var(def->name), std::move(call_args));
  // typed.args[k] is the type of entry_params[k], and typed.call is the call's result type.
  TRY_ASSIGN(core::CallTypes typed, core::type_check_infer_call(runtime_args, entry_params, call, types, env));
  profile.report("main", "call infer", started);
  core::PiData entry_signature{{}, {}, mk::u(), std::nullopt};
  for (size_t k = 0; k < entry_params.size(); ++k) {
    // The type is copied into the scope and the RuntimeParam before it is moved into the
    // signature, so that move must come last.
    Expr& ty = typed.args[k];
    types.insert(entry_params[k], core::clone_expr(ty));
    program.runtime_params.push_back(RuntimeParam{core::clone_expr(ty), positions[k], std::move(paths[k])});
    entry_signature.explicit_params.push_back(mk::explicit_(entry_params[k], std::move(ty)));
  }
  program.result_type = std::move(typed.call);
  entry_signature.result = core::clone_expr(program.result_type);

  // Only the op itself is a top-level definition; the helpers it reaches come through
  // instantiation.
  const passes::Definitions definitions{{def->name, def}};
  // A fresh compilation, so the counter starts at 0 and the function list is empty for each
  // program.
  JaxCompilation compilation;
  compilation.stages = &stages;
  compilation.profile = profile;
  TRY_ASSIGN(PipelineOutput body,
             run_jax_pipeline(call, program.result_type, types, env, definitions, "main", compilation));
  core::LamData entry{std::move(entry_params), std::move(body.term), std::nullopt};
  started = profile.start();
  TRY_ASSIGN(AnfFunction main, anf_lower_entry_function("main", entry, entry_signature, body.types, body.env));
  profile.report("main", "anf", started);
  // "main" is appended after every helper that the pipeline run above lowered, so it is last.
  compilation.functions.push_back(std::move(main));

  started = profile.start();
  // Key threading works across all the functions and reports whether "main" returns a key pair.
  TRY_ASSIGN(program.returns_rng_pair, run_jax_sps(compilation.functions, "main"));
  profile.report("main", "keys", started);
  program.functions = std::move(compilation.functions);
  return program;
}

core::PyResult<CompiledJaxProgram> compile_jax_program(const frontend::OpDefPtr& def, const ExprList& args) {
  // The switch is read once per compile.
  const StageProfile profile = StageProfile::from_env(kJaxStageProfileSwitch);
  auto compiled = compile_program_functions(def, args, jax_pipeline_stages(), profile);
  // The core error becomes a Python error here; a module assembly error below comes back
  // unchanged.
  if (!compiled) return core::core_error_to_pyerr(compiled.error());
  ProgramFunctions& program = *compiled;
  const auto started = profile.start();
  // Functions and result type are moved into the module, so `program` keeps only its runtime
  // parameters afterwards.
  TRY_ASSIGN(JaxModule module, assemble_jax_module("main", std::move(program.functions),
                                                   std::move(program.result_type), program.returns_rng_pair));
  profile.report("main", "codegen", started);
  return CompiledJaxProgram{std::move(module), std::move(program.runtime_params)};
}

}  // namespace ormik::backends::jax
