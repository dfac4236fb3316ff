// jaxlib(target, args...) calls the JAX function whose dotted name is the
// compile-time string `target`. The passes only require the target to be a
// string literal once evaluated, elaborate the other arguments, and give
// the application a fresh unknown type that its context decides. The mapper
// never maps it.
#pragma once

#include <vector>

#include "passes/common/handler_util.h"

namespace ormik::passes {

template <class P>
struct JaxlibElaboration {
  std::vector<typename P::Out> rest;
  ExprList arg_types;
  Expr result_type;
  typename P::Out target;
};

// The target as written must evaluate to a String literal.
Result<void> check_jaxlib_target(const Expr& target, const Env& env, const ElabState& state);

template <class P>
Result<JaxlibElaboration<P>> elaborate_jaxlib(const ExprList& args, const Scope& scope, const Env& env,
                                              const P& pass, typename P::State& state) {
  using Out = typename P::Out;
  if (args.empty()) return invalid_arguments("`jaxlib` expects at least a target name");
  TRY_ASSIGN(Out target, check_any_rank(mk::string_t(), args[0], scope, env, pass, state));
  if (Result<void> checked = check_jaxlib_target(args[0], env, elab_of(state)); !checked) {
    return argument_refused(args[0], std::move(checked).error());
  }
  ExprList arg_types{type_of(target)};
  std::vector<Out> rest;
  rest.reserve(args.size() - 1);
  for (size_t i = 1; i < args.size(); ++i) {
    TRY_ASSIGN(Out out, core::elaborator_infer(args[i], scope, env, pass, state));
    arg_types.push_back(type_of(out));
    rest.push_back(std::move(out));
  }
  Expr result = mk::unknown(core::state_fresh_var(elab_of(state), mk::u()));
  return JaxlibElaboration<P>{std::move(rest), std::move(arg_types), std::move(result), std::move(target)};
}

// (type, term, arg_types) of the rebuilt application, the source's argument
// order kept.
template <class P>
HandlerOutput<P> rebuild_jaxlib_app(JaxlibElaboration<P> e) {
  ExprList term_args;
  term_args.reserve(e.rest.size() + 1);
  term_args.push_back(std::move(e.target.term));
  for (TypedTerm& r : e.rest) term_args.push_back(std::move(r.term));
  return HandlerOutput<P>{std::move(e.arg_types), {},
                          TypedTerm{std::move(e.result_type), mk::call("jaxlib", std::move(term_args))}};
}

template <class P>
Result<HandlerOutput<P>> handle_jaxlib_rule(const ExprList& args, const Scope& scope, const Env& env,
                                            const P& pass, typename P::State& state) {
  TRY_ASSIGN(JaxlibElaboration<P> e, elaborate_jaxlib(args, scope, env, pass, state));
  if constexpr (P::kBuildsTerms) {
    return rebuild_jaxlib_app<P>(std::move(e));
  } else {
    return HandlerOutput<P>{std::move(e.arg_types), {}, std::move(e.result_type)};
  }
}

}  // namespace ormik::passes
