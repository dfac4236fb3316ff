// The mapper pass's `map` handler.
#include "passes/common/map_rule.h"
#include "passes/primitives.h"

namespace ormik::passes {

// Hands the whole application to the common `map` rule with the mapper pass and its state; this
// handler adds nothing.
Result<HandlerOutput<Mapper>> mapper_handle_map(const ExprList& args, const Scope& scope, const Env& env,
                                                const Mapper& pass, MapperState& state) {
  return handle_map_rule(args, scope, env, pass, state);
}

}  // namespace ormik::passes
