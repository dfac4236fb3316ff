// The mapper pass's primitive table. Handlers whose rules are not written yet
// are placeholders that refuse every application.
#include "passes/primitives.h"

#include "passes/common/access_rules.h"
#include "passes/common/map_rule.h"

namespace ormik::passes {

namespace {
template <PrimitiveName Name>
constexpr PrimitiveHandler<Mapper> pending = unsupported_primitive_handler<Mapper, Name>;
}  // namespace

PrimitiveTable<Mapper> build_mapper_primitives() {
  return {
      {"map", mapper_handle_map},
      {"sum", pending<"sum">},
      {"max", pending<"max">},
      {"min", pending<"min">},
      {"avg", pending<"avg">},
      {"unsqueeze", pending<"unsqueeze">},
      {"reshape", pending<"reshape">},
      {"permute", pending<"permute">},
      {"jaxlib", pending<"jaxlib">},
      {"__slice__", mapper_handle_slice},
      {"__getattr__", mapper_handle_getattr},
      {"concat", pending<"concat">},
      {"__concat_dim__", pending<"__concat_dim__">},
      {"__ormik_vjp__", pending<"__ormik_vjp__">},
      {"adapt", pending<"adapt">},
  };
}

const PrimitiveTable<Mapper>& mapper_primitives() {
  static const PrimitiveTable<Mapper> table = build_mapper_primitives();
  return table;
}

Result<HandlerOutput<Mapper>> mapper_handle_slice(const ExprList& args, const Scope& scope, const Env& env,
    const Mapper& pass, MapperState& state) {
  return handle_slice_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<Mapper>> mapper_handle_getattr(const ExprList& args, const Scope& scope, const Env& env,
    const Mapper& pass, MapperState& state) {
  return handle_getattr_rule(args, scope, env, pass, state);
}

Result<TypedTerm> mapper_check_slice_bound(const Expr& bound, const Scope& scope, const Env& env,
    MapperState& state) {
  return check_slice_bound(bound, scope, env, Mapper{}, state);
}

}  // namespace ormik::passes
