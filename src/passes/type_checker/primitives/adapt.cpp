// The type_checker pass's `adapt` handler: the application's type alone.
#include "passes/common/adapt_rule.h"
#include "passes/primitives.h"

namespace ormik::passes {

// Types an `adapt` application only through the shared adapt_typing_rule.
Result<HandlerOutput<TypeChecker>> type_checker_handle_adapt(const ExprList& args, const Scope& scope,
                                                             const Env& env, const TypeChecker& pass,
                                                             ElabState& state) {
  TRY_ASSIGN(AdaptTyping t, adapt_typing_rule(args, scope, env, pass, state));
  // Only the rule's argument types and the application's type are moved into the output, and its
  // middle field stays empty.
  return HandlerOutput<TypeChecker>{std::move(t.arg_types), {}, std::move(t.type)};
}

}  // namespace ormik::passes
