// The mapper pass's reducers: sum, max, min and avg share one rule.
#include "passes/common/reducer_rule.h"
#include "passes/primitives.h"

namespace ormik::passes {

// `name` is the only thing that tells sum, max, min and avg apart here; the common rule gets it
// with the pass and state unchanged.
Result<HandlerOutput<Mapper>> mapper_handle_reducer(std::string_view name, const ExprList& args, const Scope& scope,
                                                const Env& env, const Mapper& pass, MapperState& state) {
  return handle_reducer_rule(name, args, scope, env, pass, state);
}

// Each named reducer handler below only fixes the reducer's name and forwards.
Result<HandlerOutput<Mapper>> mapper_handle_sum(const ExprList& args, const Scope& scope, const Env& env,
                                            const Mapper& pass, MapperState& state) {
  return mapper_handle_reducer("sum", args, scope, env, pass, state);
}

Result<HandlerOutput<Mapper>> mapper_handle_max(const ExprList& args, const Scope& scope, const Env& env,
                                            const Mapper& pass, MapperState& state) {
  return mapper_handle_reducer("max", args, scope, env, pass, state);
}

Result<HandlerOutput<Mapper>> mapper_handle_min(const ExprList& args, const Scope& scope, const Env& env,
                                            const Mapper& pass, MapperState& state) {
  return mapper_handle_reducer("min", args, scope, env, pass, state);
}

Result<HandlerOutput<Mapper>> mapper_handle_avg(const ExprList& args, const Scope& scope, const Env& env,
                                            const Mapper& pass, MapperState& state) {
  return mapper_handle_reducer("avg", args, scope, env, pass, state);
}

// Exposes the common reduce-dimension normalization to mapper code; a fresh `Mapper` is built for
// the call, since this entry takes no pass.
Result<uint64_t> mapper_normalize_reduce_dim(std::string_view name, const Expr& dim, uint64_t rank,
                                            const Env& env, const Scope& scope, MapperState& state) {
  return normalize_reduce_dim(name, dim, rank, env, scope, Mapper{}, state);
}

// `dims` is taken by value and moved on, so a caller passing a temporary pays no copy.
ExprList mapper_keep_unreduced_dims(ExprList dims, const std::vector<bool>& reduced) {
  return keep_unreduced_dims(std::move(dims), reduced);
}

}  // namespace ormik::passes
