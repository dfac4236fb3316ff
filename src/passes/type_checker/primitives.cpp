// The type_checker pass's own part of its primitive handlers.
#include "passes/primitives.h"

#include "passes/common/adapt_rule.h"

namespace ormik::passes {

// Types an `adapt` application by the shared adapt_typing_rule and repackages what the rule gives
// as this pass's handler output.
Result<HandlerOutput<TypeChecker>> type_checker_handle_adapt(const ExprList& args, const Scope& scope,
                                                             const Env& env, const TypeChecker& pass,
                                                             ElabState& state) {
  TRY_ASSIGN(AdaptTyping t, adapt_typing_rule(args, scope, env, pass, state));
  // The rule's argument types and the application's type are moved out, and the middle field is
  // left empty.
  return HandlerOutput<TypeChecker>{std::move(t.arg_types), {}, std::move(t.type)};
}

std::vector<core::ExplicitParam> type_checker_vjp_capture_params(const ExprList& types) {
  std::vector<core::ExplicitParam> params;
  params.reserve(types.size() + 1);
  // Pairs each index i with types[i], so an empty list gives no parameters.
  for (size_t i = 0; i < types.size(); ++i) params.push_back(vjp_capture_param(i, types[i]));
  return params;
}

}  // namespace ormik::passes
