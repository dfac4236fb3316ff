// The instantiate_helpers pass's own `__ormik_vjp__` handler, which names
// the differentiated function's primal; its `adapt` handler is in
// primitives/adapt.cpp.
#include "passes/primitives.h"

#include "core/subst.h"
#include "passes/instantiate_helpers/vjp_primal.h"

namespace ormik::passes {

Result<VjpPrimal> instantiate_helpers_make_vjp_primal(const core::LamData& lambda, const TypedTerm& point,
                                                      const Expr& result, const Scope& scope, const Env& env,
                                                      InstantiationState& state) {
  if (lambda.params.size() != 1) {
    return CoreError(CoreError::LambdaArityMismatch{
        format("`__ormik_vjp__` lambda expected 1 parameter, got {}", lambda.params.size())});
  }
  const std::string& param = lambda.params[0];
  Scope local_scope = scope;
  Env local_env = env;
  std::vector<core::ExplicitParam> params;
  VjpPrimal primal;
  // Values the lambda reads are captured; functions, types and helper
  // definitions are reached by name from the primal's body instead.
  core::FreeNames free = core::expr_free_names(*lambda.body);
  free.erase(param);
  for (const std::string& name : free) {
    const Expr* type = scope.find(name);
    if (!type || core::is<Expr::Pi>(*type) || core::is<Expr::U>(*type)) continue;
    if (state.definitions.find(name) != state.definitions.end()) continue;
    params.push_back(mk::explicit_(name, *type, mapping_rank(*type)));
    primal.args.push_back(mk::var(name));
    local_scope.insert(name, *type);
    core::env_bind(local_env, name, mk::var(name));
  }
  params.push_back(mk::explicit_(param, point.type, mapping_rank(point.type)));
  primal.args.push_back(point.term);
  local_scope.insert(param, point.type);
  core::env_bind(local_env, param, mk::var(param));

  primal.name = format("{}__{}", format("{}__vjp_primal", state.definition_name), state.counter);
  primal.result = result;
  ++state.counter;
  std::vector<std::string> names;
  names.reserve(params.size());
  for (const core::ExplicitParam& p : params) names.push_back(p.name);
  HelperInstance instance{
      core::LamData{std::move(names), *lambda.body, lambda.loc},
      core::PiData{{}, std::move(params), result, std::nullopt},
      std::move(local_scope),
      std::move(local_env),
      state.definitions,
  };
  state.instances.insert_or_assign(primal.name, std::move(instance));
  return primal;
}

Result<VjpPrimal> instantiate_helpers_vjp_primal_call(const Expr& function, const TypedTerm& point,
                                                      const Scope& scope, const Env& env,
                                                      InstantiationState& state) {
  // The function is applied to a placeholder of the point's type, which
  // the call then replaces by the point: the point's term is elaborated
  // already (a helper call in it names an instance that the scope does not
  // know), and a literal point would otherwise be baked into the instance,
  // leaving the call with nothing to differentiate at.
  Scope local_scope = scope;
  Env local_env = env;
  const Expr placeholder = mk::var("__ormik_vjp_point");
  local_scope.insert("__ormik_vjp_point", point.type);
  core::env_bind(local_env, "__ormik_vjp_point", placeholder);
  TRY_ASSIGN(HandlerOutput<InstantiateHelpers> applied,
             core::elaborator_elaborate_app(function, {placeholder}, local_scope, local_env, InstantiateHelpers{},
                                            state));
  auto* app = core::as<Expr::App>(applied.typed.term);
  const auto* callee = app ? core::as<Expr::Var>(*app->head) : nullptr;
  if (!callee) return invalid_arguments("`__ormik_vjp__` expects a named unary function");
  if (app->args.empty()) return wrong_argument_count("__ormik_vjp__ primal", 1, 0);
  for (Expr& arg : app->args) {
    if (const auto* v = core::as<Expr::Var>(arg); v && v->name == "__ormik_vjp_point") arg = point.term;
  }
  return VjpPrimal{callee->name, std::move(app->args), std::move(applied.typed.type)};
}

// The source form only. f becomes a named primal: a lambda is lifted into
// a helper instance of its own, a named function is instantiated for x.
Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_vjp(const ExprList& args, const Scope& scope,
                                                                         const Env& env,
                                                                         const InstantiateHelpers& pass,
                                                                         InstantiationState& state) {
  if (args.size() != 3) return wrong_argument_count("__ormik_vjp__", 3, args.size());
  TRY_ASSIGN(TypedTerm point, core::elaborator_infer(args[1], scope, env, pass, state));
  TypedTerm fn{Expr::U{}, Expr::U{}};
  Expr result = Expr::U{};
  Result<VjpPrimal> primal = CoreError(CoreError::LambdaNeedsAnnotation{});
  if (const auto* lambda = core::as<Expr::Lam>(args[0])) {
    Expr open_result = mk::unknown(core::state_fresh_var(state.elab, mk::u()));
    const Expr fn_type = mk::pi({}, {vjp_point_param(point.type)}, std::move(open_result));
    TRY_ASSIGN(fn, check_any_rank(fn_type, args[0], scope, env, pass, state));
    const auto* pi = core::as<Expr::Pi>(fn.type);
    if (!pi) return vjp_not_a_function(fn.type);
    TRY_ASSIGN(result, zonk_valof(*pi->result, state.elab, env));
    primal = instantiate_helpers_make_vjp_primal(*lambda, point, result, scope, env, state);
  } else {
    // A named function's result comes from its application to the point,
    // as the type checker typed it: type parameters are instantiated, and a
    // point with more leading dimensions than the function takes is mapped.
    TRY_ASSIGN(fn, core::elaborator_infer(args[0], scope, env, pass, state));
    primal = instantiate_helpers_vjp_primal_call(fn.term, point, scope, env, state);
    if (!primal) return std::move(primal).error();
    TRY_ASSIGN(result, zonk_valof(primal->result, state.elab, env));
    // A built-in (`exp`, say) is no function of the generated program: it is
    // wrapped in a primal of its own that applies it to the point.
    if (!scope.find(primal->name) && builtin_signature_type(primal->name)) {
      const Expr wrapped = mk::lam({"x"}, mk::app(fn.term, {mk::var("x")}));
      primal = instantiate_helpers_make_vjp_primal(*core::as<Expr::Lam>(wrapped), point, result, scope, env, state);
    }
  }
  if (!primal) return std::move(primal).error();
  TRY_ASSIGN(TypedTerm cotangent, check_any_rank(result, args[2], scope, env, pass, state));

  ExprList term_args;
  term_args.reserve(primal->args.size() + 2);
  term_args.push_back(mk::var(std::move(primal->name)));
  for (Expr& a : primal->args) term_args.push_back(std::move(a));
  term_args.push_back(std::move(cotangent.term));
  ExprList arg_types;
  arg_types.reserve(3);
  arg_types.push_back(std::move(fn.type));
  arg_types.push_back(point.type);
  arg_types.push_back(std::move(cotangent.type));
  return HandlerOutput<InstantiateHelpers>{
      std::move(arg_types), {}, TypedTerm{std::move(point.type), mk::call("__ormik_vjp__", std::move(term_args))}};
}

}  // namespace ormik::passes
