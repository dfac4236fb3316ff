// The primal of `__ormik_vjp__`: before code generation the differentiated
// function must be a named helper, whose parameters are the values the
// function captured, then the point. The rebuilt application is
// `__ormik_vjp__`(primal, captured values..., x, ct).
#pragma once

#include <string>

#include "core/elaborator/pass.h"

namespace ormik::passes {

struct VjpPrimal {
  std::string name;
  // The primal's call arguments: the captured values, then the point.
  ExprList args;
  // The type of the primal's call at the point.
  Expr result = Expr::U{};
};

// A primal made from a one-parameter lambda: it captures the lambda's free
// names that the scope types by anything but a function or a type and that
// name no definition (in byte order), then takes the point (of `point`'s
// type) under the lambda's parameter name; its result type is `result`.
// Named "{definition}__vjp_primal__{counter}", recorded in the state's
// instances; the counter is raised.
Result<VjpPrimal> instantiate_helpers_make_vjp_primal(const core::LamData& lambda, const TypedTerm& point,
                                                      const Expr& result, const Scope& scope, const Env& env,
                                                      InstantiationState& state);

// The primal of a named unary function: its instance for this call site, and
// the instance call's arguments. A literal point stays an argument of the
// call rather than being baked into the instance: the product needs a point.
Result<VjpPrimal> instantiate_helpers_vjp_primal_call(const Expr& function, const TypedTerm& point,
                                                      const Scope& scope, const Env& env,
                                                      InstantiationState& state);

}  // namespace ormik::passes
