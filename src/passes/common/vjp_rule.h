// The typing rule of `__ormik_vjp__`, the vector-Jacobian product: the
// pull-back of a cotangent through a function at a point, shaped like the
// point.
//
//   x : X     f <= (capture__0: C0, ..., x: X) -> ?Y     ct <= R
//   ----------------------------------------------------------------
//   __ormik_vjp__(f, c0, ..., x, ct) : X
//
// Two forms reach the passes: the source form (f, x, ct), and the captured
// form that helper instantiation writes, where f names a helper (the primal)
// taking the captured values c0, ... before the point. The type checker and
// add_casts accept both (three or more arguments); the mapper and
// instantiate_helpers see only the source form and have rules of their own
// in their pass's files.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/unify.h"
#include "passes/common/handler_util.h"
#include "passes/common/map_app_result.h"

namespace ormik::passes {

// One captured value's parameter: "capture__{i}", typed by the value's
// inferred type, at that type's mapping rank.
inline core::ExplicitParam vjp_capture_param(size_t i, const Expr& type) {
  return mk::explicit_(format("capture__{}", i), type, mapping_rank(type));
}

// The point's parameter "x" of every function type built for f.
inline core::ExplicitParam vjp_point_param(const Expr& point_type) {
  return mk::explicit_("x", point_type, mapping_rank(point_type));
}

[[gnu::cold]] inline CoreError vjp_not_a_function(const Expr& checked) {
  return CoreError::UnexpectedExpression{checked, "`__ormik_vjp__` function", "Pi"};
}

enum class VjpOpenness { Closed, OnlyLiterals, Other };

// What is still open in a point's type: nothing, only literals' types, or
// some other unknown (a `jaxlib` result's, say).
inline VjpOpenness vjp_literal_openness(const Expr& type, const ElabState& elab) {
  if (const auto* open = core::as<Expr::Unknown>(type)) {
    return elab.literal_types.contains(open->id) ? VjpOpenness::OnlyLiterals : VjpOpenness::Other;
  }
  VjpOpenness worst = VjpOpenness::Closed;
  core::any_child(type, [&](const Expr& child) {
    worst = std::max(worst, vjp_literal_openness(child, elab));
    return worst == VjpOpenness::Other;
  });
  return worst;
}

std::vector<core::ExplicitParam> type_checker_vjp_capture_params(const ExprList& types);
std::vector<core::ExplicitParam> add_casts_vjp_capture_params(const std::vector<TypedTerm>& values);

// The rule of the type checker and add_casts. Everything between the first
// and the last two arguments is a captured value.
template <class P>
Result<HandlerOutput<P>> handle_vjp_rule(const ExprList& args, const Scope& scope, const Env& env,
                                         const P& pass, typename P::State& state) {
  static_assert(std::is_same_v<P, TypeChecker> || std::is_same_v<P, AddCasts>);
  using Out = typename P::Out;
  const size_t n = args.size();
  if (n < 3) return wrong_argument_count("__ormik_vjp__", 3, n);
  ElabState& elab = elab_of(state);
  const Expr& f = args[0];
  const Expr& x = args[n - 2];
  const Expr& ct = args[n - 1];

  // The type checker's outputs are types: a list of terms.
  std::conditional_t<std::is_same_v<Out, Expr>, ExprList, std::vector<Out>> captured;
  captured.reserve(n - 3);
  for (size_t i = 1; i + 2 < n; ++i) {
    TRY_ASSIGN(Out c, core::elaborator_infer(args[i], scope, env, pass, state));
    captured.push_back(std::move(c));
  }
  TRY_ASSIGN(Out point, core::elaborator_infer(x, scope, env, pass, state));
  const Expr& point_type = type_of(point);

  std::optional<Out> fn;
  Expr result = Expr::U{};
  if (core::is<Expr::Lam>(f)) {
    std::vector<core::ExplicitParam> params;
    if constexpr (P::kBuildsTerms) {
      params = add_casts_vjp_capture_params(captured);
    } else {
      params = type_checker_vjp_capture_params(captured);
    }
    params.push_back(vjp_point_param(point_type));
    Expr open_result = mk::unknown(core::state_fresh_var(elab, mk::u()));
    const Expr fn_type = mk::pi({}, std::move(params), std::move(open_result));
    TRY_ASSIGN(fn, check_any_rank(fn_type, f, scope, env, pass, state));
    const auto* pi = core::as<Expr::Pi>(type_of(*fn));
    if (!pi) return vjp_not_a_function(type_of(*fn));
    TRY_ASSIGN(result, zonk_valof(*pi->result, elab, env));
  } else {
    TRY_ASSIGN(fn, core::elaborator_infer(f, scope, env, pass, state));
    // f applied to the captured values and the point, as written; only the
    // call's type is kept.
    ExprList call_args(args.begin() + 1, args.end() - 1);
    TRY_ASSIGN(HandlerOutput<P> call, core::elaborator_elaborate_app(f, call_args, scope, env, pass, state));
    // The call typed the point as written once more. A literal point (2, or
    // (2, 3), where f takes floats) has the type the call gave it, and so
    // has the result: left open, it would default apart from what f is
    // applied to.
    if (call.arg_types.size() == call_args.size() &&
        vjp_literal_openness(core::zonk_expr(point_type, elab.subst), elab) == VjpOpenness::OnlyLiterals) {
      TRY(core::unify_exprs(point_type, call.arg_types.back(), elab));
    }
    result = std::move(core::out_type(call.typed));
  }
  TRY_ASSIGN(Out cotangent, check_any_rank(result, ct, scope, env, pass, state));

  ExprList arg_types;
  arg_types.reserve(n);
  arg_types.push_back(type_of(*fn));
  for (const Out& c : captured) arg_types.push_back(type_of(c));
  arg_types.push_back(point_type);
  arg_types.push_back(type_of(cotangent));
  Expr type = point_type;
  return handler_output<P>(std::move(arg_types), std::move(type), [&] {
    ExprList term_args;
    if constexpr (P::kBuildsTerms) {
      term_args.reserve(n);
      term_args.push_back(std::move(fn->term));
      for (Out& c : captured) term_args.push_back(std::move(c.term));
      term_args.push_back(std::move(point.term));
      term_args.push_back(std::move(cotangent.term));
    }
    return mk::call("__ormik_vjp__", std::move(term_args));
  });
}

}  // namespace ormik::passes
