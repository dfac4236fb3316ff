// The instantiate_helpers pass's primitive table. Handlers whose rules are not written yet are placeholders that
// refuse every application.
#include "passes/primitives.h"

#include "passes/common/access_rules.h"
#include "passes/common/map_rule.h"


namespace ormik::passes {

namespace {
template <PrimitiveName Name>
constexpr PrimitiveHandler<InstantiateHelpers> pending =
    unsupported_primitive_handler<InstantiateHelpers, Name>;
}  // namespace

PrimitiveTable<InstantiateHelpers> build_instantiate_helpers_primitives() {
  return {
      {"sum", pending<"sum">},
      {"max", pending<"max">},
      {"min", pending<"min">},
      {"avg", pending<"avg">},
      {"map", instantiate_helpers_handle_map},
      {"unsqueeze", pending<"unsqueeze">},
      {"reshape", pending<"reshape">},
      {"permute", pending<"permute">},
      {"jaxlib", pending<"jaxlib">},
      {"__slice__", instantiate_helpers_handle_slice},
      {"__tuple_get__", instantiate_helpers_handle_tuple_get},
      {"__getattr__", instantiate_helpers_handle_getattr},
      {"concat", pending<"concat">},
      {"__concat_dim__", pending<"__concat_dim__">},
      {"__ormik_vjp__", pending<"__ormik_vjp__">},
      {"adapt", pending<"adapt">},
  };
}

const PrimitiveTable<InstantiateHelpers>& instantiate_helpers_primitives() {
  static const PrimitiveTable<InstantiateHelpers> table = build_instantiate_helpers_primitives();
  return table;
}

Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_map(const ExprList& args, const Scope& scope, const Env& env,
    const InstantiateHelpers& pass, InstantiationState& state) {
  return handle_map_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_slice(const ExprList& args, const Scope& scope, const Env& env,
    const InstantiateHelpers& pass, InstantiationState& state) {
  return handle_slice_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_getattr(const ExprList& args, const Scope& scope, const Env& env,
    const InstantiateHelpers& pass, InstantiationState& state) {
  return handle_getattr_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_tuple_get(const ExprList& args, const Scope& scope, const Env& env,
    const InstantiateHelpers& pass, InstantiationState& state) {
  return handle_tuple_get_rule(args, scope, env, pass, state);
}

Result<TypedTerm> instantiate_helpers_check_slice_bound(const Expr& bound, const Scope& scope, const Env& env,
    InstantiationState& state) {
  return check_slice_bound(bound, scope, env, InstantiateHelpers{}, state);
}

}  // namespace ormik::passes
