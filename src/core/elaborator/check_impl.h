// Checking: a term against an expected type. Three rules, chosen by the node
// kinds as given (the expected type is not substituted or evaluated first):
// a lambda against a Pi, a placeholder against anything, and inference
// followed by expected-type unification for every other term.
#pragma once

#include "core/elaborator/internal.h"

namespace ormik::core {
namespace {

using elab_detail::Out;
using elab_detail::State;
using elab_detail::too_deep;

using elab_detail::Failure;
using elab_detail::failure;

// What the lambda rule builds before it checks the body: the scope and
// environment copies with the parameters entered, the parameters of the new
// Pi, and the result type the body is checked against.
struct LambdaFrame {
  Scope scope;
  Env env;
  std::vector<ImplicitParam> implicit_params;
  std::vector<ExplicitParam> explicit_params;
  Expr result = Expr::U{};
};

// The Pi's parameter types evaluated under the frame's environment, with
// implicit parameters renamed fresh and explicit ones renamed to the
// lambda's own names, so that later types and the result mention those.
template <class P>
[[gnu::noinline]] Failure open_lambda(const Expr::Pi& pi, const Expr::Lam& lam, const P& pass,
                                      State<P>& state, LambdaFrame& frame) {
  frame.implicit_params.reserve(pi.implicit_params.size());
  for (const ImplicitParam& p : pi.implicit_params) {
    Result<Expr> type = valof_expr(*p.ty, frame.env);
    if (!type) return failure(std::move(type).error());
    Result<void> checked = elab_detail::check_type(*type, frame.scope, frame.env, pass, state);
    if (!checked) return failure(std::move(checked).error());
    // fresh_name binds the fresh name to itself and the old name to it.
    std::string fresh = fresh_name(frame.env, p.name);
    frame.scope.insert(fresh, *type);
    frame.implicit_params.push_back(ImplicitParam{std::move(fresh), ExprBox(std::move(type).value())});
  }
  frame.explicit_params.reserve(pi.explicit_params.size());
  for (size_t i = 0; i < pi.explicit_params.size(); ++i) {
    const ExplicitParam& p = pi.explicit_params[i];
    const std::string& x = lam.params[i];
    Result<Expr> type = valof_expr(*p.ty, frame.env);
    if (!type) return failure(std::move(type).error());
    Result<void> checked = elab_detail::check_type(*type, frame.scope, frame.env, pass, state);
    if (!checked) return failure(std::move(checked).error());
    frame.scope.insert(x, *type);
    env_bind(frame.env, x, mk::var(x));
    if (p.name != x) env_bind(frame.env, p.name, mk::var(x));
    frame.explicit_params.push_back(ExplicitParam{x, ExprBox(std::move(type).value()), p.rank});
  }
  Result<Expr> result = valof_expr(*pi.result, frame.env);
  if (!result) return failure(std::move(result).error());
  frame.result = std::move(result).value();
  return nullptr;
}

template <class P>
[[gnu::cold, gnu::noinline]] Result<Out<P>> arity_mismatch(size_t expected, size_t got) {
  return CoreError(CoreError::LambdaArityMismatch{
      format("expected {} explicit parameter{}, got {}", expected, expected == 1 ? "" : "s", got)});
}

template <class P>
[[gnu::cold, gnu::noinline]] void body_cannot_have_type(Result<Out<P>>& body, const Expr& result,
                                                        const Expr& term) {
  // As for arguments (app.cpp): a failure pointing at a term is reported
  // as it is, so it is not wrapped.
  if (is_nested_too_deeply(body.error()) || points_at_a_term(body.error())) return;
  body = cannot_have_type_error(result, term, std::move(body).error());
}

// The checked lambda's type and term, from the body's.
template <class P>
[[gnu::noinline]] void close_lambda(Result<Out<P>>& body, const Expr::Lam& lam, LambdaFrame& frame) {
  Out<P>& b = *body;
  Expr type = mk::pi(std::move(frame.implicit_params), std::move(frame.explicit_params),
                     std::move(out_type(b)));
  if constexpr (P::kBuildsTerms) {
    b = TypedTerm{std::move(type), ok_lam_term(lam.params, std::move(b.term))};
  } else {
    b = std::move(type);
  }
}

//   [n: t] (p: s {q}) -> R  against  \x. body
//   -------------------------------------------------
//   \x. body : [n': t'] (x: s' {q}) -> B   where body <= R' : B
// with n' fresh, x the lambda's own name, and t', s', R' evaluated with the
// Pi's parameters renamed to those names.
template <class P>
[[gnu::noinline]] Result<Out<P>> check_lambda(const Expr::Pi& pi, const Expr::Lam& lam,
                                              const Scope& scope, const Env& env, const P& pass,
                                              State<P>& state) {
  if (lam.params.size() != pi.explicit_params.size()) {
    return arity_mismatch<P>(pi.explicit_params.size(), lam.params.size());
  }
  LambdaFrame frame{scope, env, {}, {}};
  if (Failure f = open_lambda(pi, lam, pass, state, frame)) return std::move(*f);
  // A failure in the body is reported at the body (its last expression, the
  // lets peeled); the lets locate the failures of their values.
  Result<Out<P>> body = [&] {
    elab_detail::LocateApplicationFailures locate(elab_of(state), false);
    return elaborator_check(frame.result, kAnyRank, *lam.body, frame.scope, frame.env, pass, state);
  }();
  if (!body) {
    body_cannot_have_type<P>(body, frame.result, *lam.body);
  } else {
    close_lambda<P>(body, lam, frame);
  }
  return body;
}

// A placeholder has any well-formed type, exactly as given.
template <class P>
[[gnu::noinline]] Result<Out<P>> check_todo(const Expr& expected, const Scope& scope,
                                            const Env& env, const P& pass, State<P>& state) {
  TRY(elab_detail::check_type(expected, scope, env, pass, state));
  if constexpr (P::kBuildsTerms) {
    return TypedTerm{expected, mk::todo()};
  } else {
    return expected;
  }
}

// The found type accepted where `expected` is wanted, then normalised.
template <class P>
[[gnu::noinline]] void accept_found(const Expr& expected, uint64_t rank, Result<Out<P>>& found,
                                    const Env& env, ElabState& elab) {
  Result<void> unified = unify_expected(expected, rank, out_type(*found), env, elab);
  if (!unified) {
    found = std::move(unified).error();
    return;
  }
  Result<Expr> normal = elab_detail::normalise_type(std::move(out_type(*found)), elab.subst, env);
  if (!normal) {
    found = std::move(normal).error();
    return;
  }
  out_type(*found) = std::move(normal).value();
}

// t => F, F accepted where X is expected (rank word r); the result is F with
// its solved unknowns substituted and evaluated, not X: it keeps the leading
// dimensions beyond r that the application step maps over.
template <class P>
[[gnu::noinline]] Result<Out<P>> check_by_inference(const Expr& expected, uint64_t rank,
                                                    const Expr& term, const Scope& scope,
                                                    const Env& env, const P& pass,
                                                    State<P>& state) {
  Result<Out<P>> found = elaborator_infer(term, scope, env, pass, state);
  if (found) accept_found<P>(expected, rank, found, env, elab_of(state));
  return found;
}

template <class P>
Result<Out<P>> check_inner(const Expr& expected, uint64_t rank, const Expr& term, const Scope& scope,
                           const Env& env, const P& pass, State<P>& state) {
  if (stack_is_low()) return too_deep<P>();
  const auto* pi = as<Expr::Pi>(expected);
  const auto* lam = as<Expr::Lam>(term);
  if (pi && lam) return check_lambda(*pi, *lam, scope, env, pass, state);
  if (is<Expr::Todo>(term)) return check_todo(expected, scope, env, pass, state);
  return check_by_inference(expected, rank, term, scope, env, pass, state);
}

template <class P>
[[gnu::cold, gnu::noinline]] void attach_check_error(Result<Out<P>>& r, const Expr& term) {
  if (is_nested_too_deeply(r.error())) return;
  r = attach_error_exprs(std::move(r).error(), &term, &term);
}

}  // namespace

template <class P>
Result<typename P::Out> elaborator_check(const Expr& expected, uint64_t rank, const Expr& term,
                                         const Scope& scope, const Env& env, const P& pass,
                                         typename P::State& state) {
  Result<Out<P>> r = check_inner(expected, rank, term, scope, env, pass, state);
  if (!r) [[unlikely]] attach_check_error<P>(r, term);
  return r;
}

}  // namespace ormik::core
