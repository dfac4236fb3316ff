// The instantiate_helpers pass's reducers: sum, max, min and avg share one rule.
#include "passes/common/reducer_rule.h"
#include "passes/primitives.h"

namespace ormik::passes {

// All four reducers share one rule; `name` alone selects which reducer it types, and the pass tag
// and state are passed through unchanged.
Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_reducer(std::string_view name, const ExprList& args, const Scope& scope,
                                                const Env& env, const InstantiateHelpers& pass, InstantiationState& state) {
  return handle_reducer_rule(name, args, scope, env, pass, state);
}

// Each reducer handler only supplies its own name to the shared path above.
Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_sum(const ExprList& args, const Scope& scope, const Env& env,
                                            const InstantiateHelpers& pass, InstantiationState& state) {
  return instantiate_helpers_handle_reducer("sum", args, scope, env, pass, state);
}

Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_max(const ExprList& args, const Scope& scope, const Env& env,
                                            const InstantiateHelpers& pass, InstantiationState& state) {
  return instantiate_helpers_handle_reducer("max", args, scope, env, pass, state);
}

Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_min(const ExprList& args, const Scope& scope, const Env& env,
                                            const InstantiateHelpers& pass, InstantiationState& state) {
  return instantiate_helpers_handle_reducer("min", args, scope, env, pass, state);
}

Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_avg(const ExprList& args, const Scope& scope, const Env& env,
                                            const InstantiateHelpers& pass, InstantiationState& state) {
  return instantiate_helpers_handle_reducer("avg", args, scope, env, pass, state);
}

// No pass object reaches this function, so a fresh `InstantiateHelpers` tag is made to select this
// pass's instance of the shared dimension normalisation.
Result<uint64_t> instantiate_helpers_normalize_reduce_dim(std::string_view name, const Expr& dim, uint64_t rank,
                                            const Env& env, const Scope& scope, InstantiationState& state) {
  return normalize_reduce_dim(name, dim, rank, env, scope, InstantiateHelpers{}, state);
}

// `dims` is taken by value and moved into the shared rule, so a caller that passes a temporary
// avoids a copy.
ExprList instantiate_helpers_keep_unreduced_dims(ExprList dims, const std::vector<bool>& reduced) {
  return keep_unreduced_dims(std::move(dims), reduced);
}

}  // namespace ormik::passes
