// The type_checker pass's primitive table and the handlers that have no file of
// their own.
#include "passes/primitives.h"

#include "passes/common/access_rules.h"
#include "passes/common/jaxlib.h"
#include "passes/common/shape_ops.h"
#include "passes/common/unsqueeze_rule.h"
#include "passes/common/map_rule.h"
#include "passes/common/vjp_rule.h"

namespace ormik::passes {

namespace {
template <PrimitiveName Name>
constexpr PrimitiveHandler<TypeChecker> pending = unsupported_primitive_handler<TypeChecker, Name>;
}  // namespace

PrimitiveTable<TypeChecker> build_type_checker_primitives() {
  return {
      {"map", type_checker_handle_map},
      {"adapt", type_checker_handle_adapt},
      {"__ormik_vjp__", type_checker_handle_vjp},
      {"sum", type_checker_handle_sum},
      {"max", type_checker_handle_max},
      {"min", type_checker_handle_min},
      {"avg", type_checker_handle_avg},
      {"unsqueeze", type_checker_handle_unsqueeze},
      {"reshape", type_checker_handle_reshape},
      {"permute", type_checker_handle_permute},
      {"jaxlib", type_checker_handle_jaxlib},
      {"shuffle", type_checker_handle_shuffle},
      {"__slice__", type_checker_handle_slice},
      {"__tuple_get__", type_checker_handle_tuple_get},
      {"__getattr__", type_checker_handle_getattr},
  };
}

const PrimitiveTable<TypeChecker>& type_checker_primitives() {
  static const PrimitiveTable<TypeChecker> table = build_type_checker_primitives();
  return table;
}

Result<HandlerOutput<TypeChecker>> type_checker_handle_slice(const ExprList& args, const Scope& scope, const Env& env,
    const TypeChecker& pass, ElabState& state) {
  return handle_slice_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<TypeChecker>> type_checker_handle_getattr(const ExprList& args, const Scope& scope, const Env& env,
    const TypeChecker& pass, ElabState& state) {
  return handle_getattr_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<TypeChecker>> type_checker_handle_tuple_get(const ExprList& args, const Scope& scope, const Env& env,
    const TypeChecker& pass, ElabState& state) {
  return handle_tuple_get_rule(args, scope, env, pass, state);
}

Result<void> type_checker_check_slice_bound(const Expr& bound, const Scope& scope, const Env& env,
    ElabState& state) {
  TRY(check_slice_bound(bound, scope, env, TypeChecker{}, state));
  return {};
}

std::vector<core::ExplicitParam> type_checker_vjp_capture_params(const ExprList& types) {
  std::vector<core::ExplicitParam> params;
  params.reserve(types.size() + 1);
  for (size_t i = 0; i < types.size(); ++i) params.push_back(vjp_capture_param(i, types[i]));
  return params;
}

Result<HandlerOutput<TypeChecker>> type_checker_handle_vjp(const ExprList& args, const Scope& scope,
                                                           const Env& env, const TypeChecker& pass,
                                                           ElabState& state) {
  return handle_vjp_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<TypeChecker>> type_checker_handle_reshape(const ExprList& args, const Scope& scope, const Env& env,
                                           const TypeChecker& pass, ElabState& state) {
  return handle_reshape_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<TypeChecker>> type_checker_handle_permute(const ExprList& args, const Scope& scope, const Env& env,
                                           const TypeChecker& pass, ElabState& state) {
  return handle_permute_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<TypeChecker>> type_checker_handle_jaxlib(const ExprList& args, const Scope& scope, const Env& env,
                                           const TypeChecker& pass, ElabState& state) {
  return handle_jaxlib_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<TypeChecker>> type_checker_handle_shuffle(const ExprList& args, const Scope& scope, const Env& env,
                                           const TypeChecker& pass, ElabState& state) {
  return handle_shuffle_rule(args, scope, env, pass, state);
}

}  // namespace ormik::passes
