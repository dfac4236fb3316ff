// The typing rule of `map`, shared by the four passes' handlers.
//
//   xi : Tensor[e][[di, ri...]]     f <= (p1: Tensor[e][[r1...]], ...) -> R
//   -------------------------------------------------------------------------
//   map(f, x1, ..., xn) : R with D in front
//
// D is the first leading dimension that is not the literal 0 or 1 (those
// broadcast), every other such dimension being equated with it; with no
// mapped argument D is a fresh integer unknown. R is a fresh unknown the
// function's check solves. What the passes differ in (the words of two
// messages, which functions they accept, the function type's parameter names
// and rank words, and the rebuilt term) is fixed by the pass type.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "core/shape_eq.h"
#include "core/subst.h"
#include "passes/common/handler_util.h"
#include "passes/common/index.h"
#include "passes/common/map_app_result.h"
#include "solver/polynomial.h"

namespace ormik::passes {

template <class P>
constexpr std::string_view map_context_prefix() {
  if constexpr (std::is_same_v<P, TypeChecker>) {
    return "type checker";
  } else if constexpr (std::is_same_v<P, AddCasts>) {
    return "add_casts";
  } else if constexpr (std::is_same_v<P, Mapper>) {
    return "mapper";
  } else {
    return "instantiate";
  }
}

// The slice type of a mapped argument whose evaluated type is `tensor` over
// the literal list `dims` (at least one element).
inline Expr map_slice_type(const Expr::TensorT& tensor, const Expr::List& dims) {
  if (dims.elems.size() == 1) return *tensor.elem;
  ExprList rest(dims.elems.begin() + 1, dims.elems.end());
  return mk::tensor_t(*tensor.elem, Expr(Expr::List{std::move(rest), dims.loc}));
}

// A size of the function's result that names one of its own parameters,
// such as the extent (i + 3) - (i + 1) of a window x[i + 1 : i + 3], would
// name it outside its scope in the map's type: where the parameter cancels,
// the size is the constant it always is.
inline void fold_parameter_sizes(Expr& type, const std::vector<std::string>& params) {
  if (auto* tuple = core::as<Expr::TupleT>(type)) {
    for (Expr& e : tuple->elems) fold_parameter_sizes(e, params);
    return;
  }
  if (auto* record = core::as<Expr::RecordT>(type)) {
    for (auto& field : record->fields) fold_parameter_sizes(field.second, params);
    return;
  }
  auto* tensor = core::as<Expr::TensorT>(type);
  if (!tensor) return;
  fold_parameter_sizes(*tensor->elem, params);
  auto* dims = core::as<Expr::List>(*tensor->shape);
  if (!dims) return;
  for (Expr& d : dims->elems) {
    if (!core::is<Expr::App>(d)) continue;
    const core::FreeNames names = core::expr_free_names(d);
    bool names_param = false;
    for (const std::string& p : params) names_param = names_param || names.contains(p);
    if (!names_param) continue;
    const std::optional<solver::LinearForm> form = solver::linear_form(d, mk::int_(0));
    if (form && !form->unknown && form->c >= 0) d = mk::int_(form->c);
  }
}

template <class P>
Result<HandlerOutput<P>> handle_map_rule(const ExprList& args, const Scope& scope, const Env& env,
                                         const P& pass, typename P::State& state) {
  using Out = typename P::Out;
  if (args.empty()) return wrong_argument_count("map", 1, 0);
  ElabState& elab = elab_of(state);
  const size_t n = args.size() - 1;
  ExprList leading;
  ExprList slices;
  ExprList arg_types;
  ExprList mapped;  // the arguments' output terms
  leading.reserve(n);
  slices.reserve(n);
  arg_types.reserve(n + 1);
  if constexpr (P::kBuildsTerms) mapped.reserve(n);
  if constexpr (!P::kBuildsTerms) arg_types.emplace_back(Expr::U{});  // the function's, filled in below
  for (size_t i = 1; i < args.size(); ++i) {
    TRY_ASSIGN(Out out, core::elaborator_infer(args[i], scope, env, pass, state));
    TRY_ASSIGN(Expr t, zonk_valof(type_of(out), elab, env));
    const auto* tensor = core::as<Expr::TensorT>(t);
    if (!tensor) {
      return argument_refused(args[i], CoreError::UnexpectedExpression{
                                           t, format("{} map argument type", map_context_prefix<P>()), "Tensor"});
    }
    TRY_ASSIGN(Expr s, core::valof_expr(*tensor->shape, env));
    const auto* dims = core::as<Expr::List>(s);
    if (!dims) {
      return argument_refused(args[i], CoreError::UnexpectedExpression{
                                           s, format("{} map argument shape", map_context_prefix<P>()), "List"});
    }
    if (dims->elems.empty()) {
      return argument_refused(args[i], invalid_arguments("map argument tensor shape must have at least one dimension"));
    }
    leading.push_back(dims->elems[0]);
    slices.push_back(map_slice_type(*tensor, *dims));
    if constexpr (P::kBuildsTerms) {
      arg_types.push_back(std::move(out.type));
      mapped.push_back(std::move(out.term));
    } else {
      arg_types.push_back(std::move(out));
    }
  }

  // The mapped dimension.
  Expr d = Expr::U{};
  if (n == 0) {
    d = mk::unknown(core::state_fresh_var(elab, i64_type()));
  } else {
    const Expr* chosen = nullptr;
    for (const Expr& dim : leading) {
      Result<Expr> v = zonk_valof(dim, elab, env);
      const auto* lit = v ? core::as<Expr::Int>(*v) : nullptr;
      if (lit && static_cast<uint64_t>(lit->value) < 2) continue;
      if (!chosen) {
        chosen = &dim;
      } else {
        TRY(core::solve_shape_eq(elab, *chosen, dim));
      }
    }
    d = chosen ? *chosen : leading[0];
  }
  const Expr result = mk::unknown(core::state_fresh_var(elab, mk::u()));

  const Expr& f = args[0];
  const Expr::Lam* lam = core::as<Expr::Lam>(f);
  if constexpr (P::kBuildsTerms) {
    if (!lam) return invalid_arguments(format("`map` expects a lambda function, found `{}`", f));
  }
  std::vector<core::ExplicitParam> params;
  const size_t count = P::kBuildsTerms ? std::min(n, lam->params.size()) : n;
  params.reserve(count);
  size_t next_name = 0;
  for (size_t i = 0; i < count; ++i) {
    if constexpr (P::kBuildsTerms) {
      const uint64_t rank = mapping_rank(slices[i]);
      params.push_back(mk::explicit_(lam->params[i], std::move(slices[i]), rank));
    } else {
      // Checking the function binds these names to its own parameters, so
      // one the function could mention from outside would be captured.
      std::string name = format("x__{}", next_name++);
      while (scope.contains(name) || core::env_lookup(env, name)) name = format("x__{}", next_name++);
      params.push_back(mk::explicit_(std::move(name), std::move(slices[i]), core::kAnyRank));
    }
  }
  const Expr fn_type = mk::pi({}, std::move(params), result);
  Result<Out> fn = check_any_rank(fn_type, f, scope, env, pass, state);
  // The function is checked against the type the mapped arguments give it:
  // a mismatch is the function's or theirs alike, so unless it points
  // inside the function, it is the application's (argument_refused).
  if (!fn && !core::points_at_a_term(fn.error())) return core::prepare_error_for_report(std::move(fn).error());
  TRY_ASSIGN(Out checked, std::move(fn));
  const auto* pi = core::as<Expr::Pi>(type_of(checked));
  if (!pi) return CoreError(CoreError::UnexpectedExpression{type_of(checked), "`map` function", "Pi"});
  // A generic named function keeps its implicit parameters in its checked
  // type, so its result would name them outside their binder; unification
  // replaced them by unknowns and solved R through them, so R is the result
  // at this use.
  Expr body_type = pi->implicit_params.empty() ? *pi->result : core::zonk_expr(result, elab.subst);
  if (lam) fold_parameter_sizes(body_type, lam->params);
  Expr type = prepend_tensor_dims(std::move(body_type), {std::move(d)});
  if constexpr (!P::kBuildsTerms) {
    arg_types[0] = type_of(checked);
    return HandlerOutput<P>{std::move(arg_types), {}, std::move(type)};
  } else {
    ExprList term_args;
    term_args.reserve(n + 1);
    term_args.push_back(std::move(checked.term));
    for (Expr& m : mapped) term_args.push_back(std::move(m));
    return HandlerOutput<P>{std::move(arg_types), {},
                            TypedTerm{std::move(type), mk::call("map", std::move(term_args))}};
  }
}

}  // namespace ormik::passes
