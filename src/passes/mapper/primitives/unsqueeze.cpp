// The mapper pass's `unsqueeze` handler.
#include "passes/common/unsqueeze_rule.h"
#include "passes/primitives.h"

namespace ormik::passes {

// Forwards the whole application to the common unsqueeze rule with this pass and state.
Result<HandlerOutput<Mapper>> mapper_handle_unsqueeze(const ExprList& args, const Scope& scope, const Env& env,
                                                  const Mapper& pass, MapperState& state) {
  return handle_unsqueeze_rule(args, scope, env, pass, state);
}

// The unsqueezed type of `x_type` at `d`, through the common rule, needing no pass state.
Result<Expr> mapper_unsqueeze_type(const Expr& x_type, int64_t d, const Env& env) {
  return unsqueeze_type(x_type, d, env);
}

}  // namespace ormik::passes
