// The type_checker pass's `unsqueeze` handler.
#include "passes/common/unsqueeze_rule.h"
#include "passes/primitives.h"

namespace ormik::passes {

Result<HandlerOutput<TypeChecker>> type_checker_handle_unsqueeze(const ExprList& args, const Scope& scope, const Env& env,
                                                  const TypeChecker& pass, ElabState& state) {
  // Forwards every argument unchanged to the shared rule, whose result already has this handler's
  // return type and is returned as is.
  return handle_unsqueeze_rule(args, scope, env, pass, state);
}

}  // namespace ormik::passes
