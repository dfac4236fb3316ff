// The mapper pass's own `__ormik_vjp__` handler; its `adapt` handler is in
// primitives/adapt.cpp.
#include "passes/primitives.h"

#include "passes/type_checker/entry.h"

namespace ormik::passes {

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

}  // namespace ormik::passes
