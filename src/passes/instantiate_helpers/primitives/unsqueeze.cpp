// The instantiate_helpers pass's `unsqueeze` handler.
#include "passes/common/unsqueeze_rule.h"
#include "passes/primitives.h"

namespace ormik::passes {

// Forwards unchanged to the shared unsqueeze rule, so this pass types and rebuilds `unsqueeze`
// exactly as that rule does.
Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_unsqueeze(const ExprList& args, const Scope& scope, const Env& env,
                                                  const InstantiateHelpers& pass, InstantiationState& state) {
  return handle_unsqueeze_rule(args, scope, env, pass, state);
}

}  // namespace ormik::passes
