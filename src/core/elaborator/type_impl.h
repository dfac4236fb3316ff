// Type elaboration: a term that stands where a type is required.
//
// Type formers are taken apart and each part, evaluated first, elaborated in
// turn; a Pi is a telescope whose parameters get fresh names that are in
// scope for the later parameters and the result; any other term must check
// against U. The term itself is not evaluated here: callers pass evaluated
// terms.
#pragma once

#include "core/elaborator/internal.h"

namespace ormik::core {
namespace {

using elab_detail::State;
using elab_detail::TypeOut;

// Evaluates a part of a type and elaborates it.
template <class P>
Result<TypeOut<P>> elaborate_part(const Expr& part, const Scope& scope, const Env& env,
                                  const P& pass, State<P>& state) {
  TRY_ASSIGN(Expr value, valof_expr(part, env));
  return elaborator_elaborate_type(value, scope, env, pass, state);
}

bool is_i64(const Expr* type) {
  const auto* t = type ? as<Expr::IntT>(*type) : nullptr;
  return t && t->bits == 64;
}

// A shape list whose dimensions are integer literals, or unknowns and
// variables already typed i64: the shapes of nearly every call. With
// `unevaluated`, the list is as written and its variables must also be
// unbound there (so that the list is its own value).
const Expr::List* plain_dims(const Expr& shape, const Scope& scope, const ElabState& state,
                             const Env* unevaluated) {
  const auto* dims = as<Expr::List>(shape);
  if (!dims) return nullptr;
  for (const Expr& d : dims->elems) {
    if (is<Expr::Int>(d)) continue;
    if (const auto* u = as<Expr::Unknown>(d)) {
      if (u->id < state.var_types.size() && is_i64(&state.var_types[u->id])) continue;
      return nullptr;
    }
    if (const auto* v = as<Expr::Var>(d)) {
      if (unevaluated && env_lookup(*unevaluated, v->name)) return nullptr;
      if (is_i64(lookup_var_type(v->name, scope))) continue;
      return nullptr;
    }
    return nullptr;
  }
  return dims;
}

// Checking such a list against List[i64] cannot fail, and what it leaves in
// the state is known: the list's element unknown, then one literal unknown
// per integer literal when literals are flexible, all of them solved to i64.
// The type checker, which runs on every call of an op, records that directly
// instead of going through inference and unification for each dimension.
// (Chains of solved unknowns come out shorter; substitution sees no
// difference.) The literal unknowns get no literal record: an integer
// literal solved to i64 is one that defaulting accepts as it is, and a
// solution is never replaced.
void enter_plain_dims(const Expr::List& dims, ElabState& state) {
  const Expr i64 = mk::int_t(64);
  const uint64_t elem = state_fresh_var(state, mk::u());
  if (state.flexible_literals) {
    for (const Expr& d : dims.elems) {
      if (is<Expr::Int>(d)) state.subst.insert(state_fresh_var(state, mk::u()), i64);
    }
  }
  state.subst.insert(elem, i64);
}

// Tensor[e][s]: e a type, s <= ListT[i64].
template <class P>
[[gnu::noinline]] Result<TypeOut<P>> elaborate_tensor_type(const Expr::TensorT& t,
                                                           const Scope& scope, const Env& env,
                                                           const P& pass, State<P>& state) {
  TRY_ASSIGN(auto elem, elaborate_part(*t.elem, scope, env, pass, state));
  if constexpr (std::is_same_v<P, TypeChecker>) {
    if (const Expr::List* dims = plain_dims(*t.shape, scope, state, &env)) {
      enter_plain_dims(*dims, state);
      return Unit{};
    }
  }
  TRY_ASSIGN(Expr shape, valof_expr(*t.shape, env));
  if constexpr (std::is_same_v<P, TypeChecker>) {
    if (const Expr::List* dims = plain_dims(shape, scope, state, nullptr)) {
      enter_plain_dims(*dims, state);
      return Unit{};
    }
  }
  TRY_ASSIGN(auto checked, elaborator_check(mk::list_t(mk::int_t(64)), kAnyRank, shape, scope, env, pass, state));
  if constexpr (P::kBuildsTerms) {
    return ok_tensor_type(std::move(elem), std::move(checked.term));
  } else {
    return Unit{};
  }
}

template <class P>
[[gnu::noinline]] Result<TypeOut<P>> elaborate_list_type(const Expr::ListT& t, const Scope& scope,
                                                         const Env& env, const P& pass,
                                                         State<P>& state) {
  TRY_ASSIGN(auto elem, elaborate_part(*t.elem, scope, env, pass, state));
  if constexpr (P::kBuildsTerms) {
    return mk::list_t(std::move(elem));
  } else {
    return Unit{};
  }
}

template <class P>
[[gnu::noinline]] Result<TypeOut<P>> elaborate_record_type(const Expr::RecordT& t,
                                                           const Scope& scope, const Env& env,
                                                           const P& pass, State<P>& state) {
  RecordFields fields;
  for (const auto& [name, type] : t.fields) {
    TRY_ASSIGN(auto out, elaborate_part(type, scope, env, pass, state));
    if constexpr (P::kBuildsTerms) fields.emplace_back(name, std::move(out));
  }
  if constexpr (P::kBuildsTerms) {
    return mk::record_t(std::move(fields));
  } else {
    return Unit{};
  }
}

template <class P>
[[gnu::noinline]] Result<TypeOut<P>> elaborate_tuple_type(const Expr::TupleT& t, const Scope& scope,
                                                          const Env& env, const P& pass,
                                                          State<P>& state) {
  ExprList elems;
  for (const Expr& type : t.elems) {
    TRY_ASSIGN(auto out, elaborate_part(type, scope, env, pass, state));
    if constexpr (P::kBuildsTerms) elems.push_back(std::move(out));
  }
  if constexpr (P::kBuildsTerms) {
    return ok_tuple_type(std::move(elems));
  } else {
    return Unit{};
  }
}

// One parameter of a telescope: its type evaluated under the step
// environment (earlier parameters bound to their fresh variables) and
// elaborated; then a fresh name for it, typed by the evaluated type in the
// step scope. fresh_name also binds the parameter's name to the fresh one.
template <class P>
Result<std::pair<std::string, TypeOut<P>>> elaborate_param(const std::string& name, const Expr& type,
                                                           Scope& scope, Env& env, const P& pass,
                                                           State<P>& state) {
  TRY_ASSIGN(Expr value, valof_expr(type, env));
  TRY_ASSIGN(auto out, elaborator_elaborate_type(value, scope, env, pass, state));
  std::string fresh = fresh_name(env, name);
  scope.insert(fresh, std::move(value));
  return std::pair<std::string, TypeOut<P>>{std::move(fresh), std::move(out)};
}

// elaborate_param over the whole telescope, implicit parameters first, then
// the result.
template <class P>
[[gnu::noinline]] Result<TypeOut<P>> elaborate_pi_type(const Expr::Pi& pi, const Scope& scope,
                                                       const Env& env, const P& pass,
                                                       State<P>& state) {
  Scope step_scope = scope;
  Env step_env = env;
  std::vector<ImplicitParam> implicit_params;
  std::vector<ExplicitParam> explicit_params;
  for (const ImplicitParam& p : pi.implicit_params) {
    TRY_ASSIGN(auto param, elaborate_param(p.name, *p.ty, step_scope, step_env, pass, state));
    if constexpr (P::kBuildsTerms) {
      implicit_params.push_back(ImplicitParam{std::move(param.first), ExprBox(std::move(param.second))});
    }
  }
  for (const ExplicitParam& p : pi.explicit_params) {
    TRY_ASSIGN(auto param, elaborate_param(p.name, *p.ty, step_scope, step_env, pass, state));
    if constexpr (P::kBuildsTerms) {
      explicit_params.push_back(
          ExplicitParam{std::move(param.first), ExprBox(std::move(param.second)), p.rank});
    }
  }
  TRY_ASSIGN(auto result, elaborate_part(*pi.result, step_scope, step_env, pass, state));
  if constexpr (P::kBuildsTerms) {
    return ok_pi_type(std::move(implicit_params), std::move(explicit_params), std::move(result));
  } else {
    return Unit{};
  }
}

// Any other term is a type when it checks against U.
template <class P>
[[gnu::noinline]] Result<TypeOut<P>> elaborate_as_type(const Expr& term, const Scope& scope,
                                                       const Env& env, const P& pass,
                                                       State<P>& state) {
  TRY_ASSIGN(auto checked, elaborator_check(mk::u(), kAnyRank, term, scope, env, pass, state));
  if constexpr (P::kBuildsTerms) {
    return std::move(checked.term);
  } else {
    return Unit{};
  }
}

// elaborate_tensor_type without building the type: the plain-dimension
// path serves every pass, since nothing needs the shape's elaborated term.
template <class P>
[[gnu::noinline]] Result<void> check_tensor_type(const Expr::TensorT& t, const Scope& scope, const Env& env,
                                                 const P& pass, State<P>& state) {
  {
    TRY_ASSIGN(Expr elem, valof_expr(*t.elem, env));
    TRY(elab_detail::check_type(elem, scope, env, pass, state));
  }
  ElabState& elab = elab_of(state);
  if (const Expr::List* dims = plain_dims(*t.shape, scope, elab, &env)) {
    enter_plain_dims(*dims, elab);
    return {};
  }
  TRY_ASSIGN(Expr shape, valof_expr(*t.shape, env));
  if (const Expr::List* dims = plain_dims(shape, scope, elab, nullptr)) {
    enter_plain_dims(*dims, elab);
    return {};
  }
  TRY(elaborator_check(mk::list_t(mk::int_t(64)), kAnyRank, shape, scope, env, pass, state));
  return {};
}

}  // namespace

namespace elab_detail {

template <class P>
Result<void> check_built_type(const Expr& term, const Scope& scope, const Env& env, const P& pass,
                              State<P>& state) {
  if (const auto* t = as<Expr::TensorT>(term)) {
    if (stack_is_low()) [[unlikely]] return nested_too_deeply();
    return check_tensor_type(*t, scope, env, pass, state);
  }
  TRY(elaborator_elaborate_type(term, scope, env, pass, state));
  return {};
}

}  // namespace elab_detail

template <class P>
Result<typename P::TypeOut> elaborator_elaborate_type(const Expr& term, const Scope& scope,
                                                      const Env& env, const P& pass,
                                                      typename P::State& state) {
  if (stack_is_low()) [[unlikely]] return nested_too_deeply();
  switch (kind_of(term)) {
    case ExprKind::U:
    case ExprKind::Bool:
    case ExprKind::StringT:
    case ExprKind::IntT:
    case ExprKind::FloatT:
      if constexpr (P::kBuildsTerms) {
        return term;
      } else {
        return Unit{};
      }
    case ExprKind::ListT:
      return elaborate_list_type(*as<Expr::ListT>(term), scope, env, pass, state);
    case ExprKind::TensorT:
      return elaborate_tensor_type(*as<Expr::TensorT>(term), scope, env, pass, state);
    case ExprKind::RecordT:
      return elaborate_record_type(*as<Expr::RecordT>(term), scope, env, pass, state);
    case ExprKind::TupleT:
      return elaborate_tuple_type(*as<Expr::TupleT>(term), scope, env, pass, state);
    case ExprKind::Pi:
      return elaborate_pi_type(*as<Expr::Pi>(term), scope, env, pass, state);
    default:
      return elaborate_as_type(term, scope, env, pass, state);
  }
}

}  // namespace ormik::core
