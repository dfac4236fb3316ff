// The mapper pass's primitive table and the handlers that have no file of
// their own.
#include "passes/primitives.h"

#include "passes/common/access_rules.h"
#include "passes/common/concat.h"
#include "passes/common/jaxlib.h"
#include "passes/common/map_rule.h"
#include "passes/common/shape_ops.h"
#include "passes/common/vjp_rule.h"

#include "passes/type_checker/entry.h"

namespace ormik::passes {

namespace {
template <PrimitiveName Name>
constexpr PrimitiveHandler<Mapper> pending = unsupported_primitive_handler<Mapper, Name>;
}  // namespace

PrimitiveTable<Mapper> build_mapper_primitives() {
  return {
      {"map", mapper_handle_map},
      {"sum", mapper_handle_sum},
      {"max", mapper_handle_max},
      {"min", mapper_handle_min},
      {"avg", mapper_handle_avg},
      {"unsqueeze", mapper_handle_unsqueeze},
      {"reshape", mapper_handle_reshape},
      {"permute", mapper_handle_permute},
      {"jaxlib", mapper_handle_jaxlib},
      {"__slice__", mapper_handle_slice},
      {"__getattr__", mapper_handle_getattr},
      {"concat", mapper_handle_concat},
      {"__concat_dim__", mapper_handle_concat_dim},
      {"__ormik_vjp__", mapper_handle_vjp},
      {"adapt", mapper_handle_adapt},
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

// f is checked in a state of its own and kept as written: it is rebuilt
// only when its primal goes through the pipeline as a definition.
Result<HandlerOutput<Mapper>> mapper_handle_vjp(const ExprList& args, const Scope& scope, const Env& env,
                                                const Mapper& pass, MapperState& state) {
  if (args.size() != 3) return wrong_argument_count("__ormik_vjp__", 3, args.size());
  TRY_ASSIGN(TypedTerm point, core::elaborator_infer(args[1], scope, env, pass, state));
  TRY_ASSIGN(TypedTerm cotangent, core::elaborator_infer(args[2], scope, env, pass, state));
  TRY_ASSIGN(Expr result, zonk_valof(cotangent.type, state.elab, env));
  // The fresh state knows none of this pass's unknowns: hand it their
  // solutions.
  Expr fn_type = mk::pi({}, {vjp_point_param(core::zonk_expr(point.type, state.elab.subst))}, std::move(result));
  if (core::is<Expr::Lam>(args[0])) {
    TRY(core::type_check_against(fn_type, args[0], scope, env));
  } else {
    // A named function is checked through an application to the point, as
    // the type checker has typed it: a function with type parameters is
    // instantiated there, and a point with more leading dimensions than the
    // function takes is mapped.
    const Expr applied = mk::lam({"__ormik_vjp_point"}, mk::app(args[0], {mk::var("__ormik_vjp_point")}));
    TRY(core::type_check_against(fn_type, applied, scope, env));
  }
  ExprList arg_types;
  arg_types.reserve(3);
  arg_types.push_back(std::move(fn_type));
  arg_types.push_back(point.type);
  arg_types.push_back(std::move(cotangent.type));
  Expr term = mk::call("__ormik_vjp__", mk::terms(args[0], std::move(point.term), std::move(cotangent.term)));
  return HandlerOutput<Mapper>{std::move(arg_types), {}, TypedTerm{std::move(point.type), std::move(term)}};
}

Result<HandlerOutput<Mapper>> mapper_handle_reshape(const ExprList& args, const Scope& scope, const Env& env,
                                           const Mapper& pass, MapperState& state) {
  return handle_reshape_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<Mapper>> mapper_handle_permute(const ExprList& args, const Scope& scope, const Env& env,
                                           const Mapper& pass, MapperState& state) {
  return handle_permute_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<Mapper>> mapper_handle_jaxlib(const ExprList& args, const Scope& scope, const Env& env,
                                           const Mapper& pass, MapperState& state) {
  return handle_jaxlib_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<Mapper>> mapper_handle_concat(const ExprList& args, const Scope& scope, const Env& env,
                                           const Mapper& pass, MapperState& state) {
  return handle_concat_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<Mapper>> mapper_handle_concat_dim(const ExprList& args, const Scope& scope, const Env& env,
                                           const Mapper& pass, MapperState& state) {
  return handle_concat_dim_rule(args, scope, env, pass, state);
}

}  // namespace ormik::passes
