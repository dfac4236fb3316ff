// The instantiate_helpers pass's `adapt` handler. In the pipeline the mapper
// has already expanded every `adapt`; this one serves terms that did not
// pass the mapper.
#include "passes/instantiate_helpers/primitives/adapt.h"

#include <string>
#include <utility>

#include "passes/common/adapt_rule.h"
#include "passes/primitives.h"

namespace ormik::passes {

// The instance is made by elaborating an ordinary application of the helper, not by building it
// here, so it gets the same naming, baking and mapping as any other helper call; only the callee's
// name is kept, and the placeholder arguments are dropped.
Result<Expr> instantiate_helpers_adapt_leaf_helper(const ExprList& args, const Expr& helper,
                                                   const ExprList& leaf_types, const Scope& scope,
                                                   const Env& env, InstantiationState& state) {
  // Only a helper written as a bare variable naming a definition is instantiated; an empty
  // argument list, a lambda or any other name keeps the elaborated `helper` as it is.
  const auto* named = args.empty() ? nullptr : core::as<Expr::Var>(args[0]);
  if (!named || state.definitions.find(named->name) == state.definitions.end()) return helper;

  // The helper applied to one placeholder per leaf type, so that the
  // ordinary application step makes the instance.
  Scope local_scope = scope;
  Env local_env = env;
  ExprList placeholders;
  placeholders.reserve(leaf_types.size());
  // One placeholder per leaf type, named by its index: two leaf types give `__adapt_leaf_0` and
  // `__adapt_leaf_1`, each bound to itself and typed in the local scope only.
  for (size_t i = 0; i < leaf_types.size(); ++i) {
    std::string name = format("__adapt_leaf_{}", i);
    local_scope.insert(name, leaf_types[i]);
    core::env_bind(local_env, name, mk::var(name));
    placeholders.push_back(mk::var(std::move(name)));
  }
  // A fresh `InstantiateHelpers` tag is passed, and `state` is shared, so the instance this
  // application makes is recorded there for the caller.
  TRY_ASSIGN(HandlerOutput<InstantiateHelpers> applied,
             core::elaborator_elaborate_app(args[0], placeholders, local_scope, local_env, InstantiateHelpers{},
                                            state));
  // If the application did not come back as a call of a named callee, there is no instance to
  // refer to, and the `adapt` is rejected.
  const auto* app = core::as<Expr::App>(applied.typed.term);
  if (!app) {
    return invalid_arguments(
        format("`adapt` helper `{}` did not instantiate to a helper application", named->name));
  }
  const auto* callee = core::as<Expr::Var>(*app->head);
  if (!callee) {
    return invalid_arguments(format("`adapt` helper `{}` instantiated to a non-named callee", named->name));
  }
  return mk::var(callee->name);
}

// The typing rule types the arguments first; its leaf types are what the helper is then
// instantiated for.
Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_adapt(const ExprList& args,
                                                                           const Scope& scope, const Env& env,
                                                                           const InstantiateHelpers& pass,
                                                                           InstantiationState& state) {
  TRY_ASSIGN(AdaptTyping t, adapt_typing_rule(args, scope, env, pass, state));
  ExprList term_args;
  // One slot for the helper, then one for each tree term, in the rule's order.
  term_args.reserve(t.tree_terms.size() + 1);
  TRY_ASSIGN(Expr helper,
             instantiate_helpers_adapt_leaf_helper(args, t.helper_term, t.leaf_types, scope, env, state));
  term_args.push_back(std::move(helper));
  for (Expr& a : t.tree_terms) term_args.push_back(std::move(a));
  // The argument types and the result type are the rule's own; only the helper term in the rebuilt
  // call may differ from the elaborated one.
  return HandlerOutput<InstantiateHelpers>{
      std::move(t.arg_types), {}, TypedTerm{std::move(t.type), mk::call("adapt", std::move(term_args))}};
}

}  // namespace ormik::passes
