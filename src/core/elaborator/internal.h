// What the elaborator's own files share: the per-pass hooks, the depth
// guard and type normalisation. Not for use outside src/core/elaborator and
// the pass instances built from it.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "core/elaborator/elaborator.h"
#include "core/elaborator/pass.h"
#include "core/unify.h"
#include "core/valof/valof.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"

namespace ormik::core {
// The one pass the rules name: type elaboration builds nothing in it.
using passes::TypeChecker;
}  // namespace ormik::core

namespace ormik::core::elab_detail {

template <class P>
using Out = typename P::Out;
template <class P>
using State = typename P::State;
template <class P>
using TypeOut = typename P::TypeOut;

// ---------------------------------------------------------------------------
// Nesting depth. Elaboration recurses along the term, and every level costs
// stack in infer, check and the application step (and in evaluation and
// unification below them); once the thread's stack runs low the term is
// refused (stack_is_low, NestedTooDeeply) instead of risking the stack. Let
// chains do not count: they are elaborated in a loop.

// The refusal of a term nested too deeply for the stack that is left.
template <class P>
[[gnu::cold, gnu::noinline]] Result<Out<P>> too_deep() {
  return nested_too_deeply();
}

// ---------------------------------------------------------------------------
// Frames on the recursive path are kept small: a Result is as large as a
// CoreError (a few hundred bytes) and a TRY_ASSIGN temporary lives to the end
// of its scope, so code on that path takes results into scoped blocks or
// passes failures up as a pointer (null: success).
using Failure = std::unique_ptr<CoreError>;

[[gnu::cold, gnu::noinline]] inline Failure failure(CoreError e) {
  return std::make_unique<CoreError>(std::move(e));
}

// A placeholder to assign a result to (U needs no allocation).
template <class P>
Out<P> blank_out() {
  if constexpr (P::kBuildsTerms) {
    return TypedTerm{Expr::U{}, Expr::U{}};
  } else {
    return Expr::U{};
  }
}

// ---------------------------------------------------------------------------
// Whether applications report their own failures at the argument concerned
// (ElabState::locate_application_failures), set for one scope.
class LocateApplicationFailures {
 public:
  LocateApplicationFailures(ElabState& state, bool on) noexcept
      : state_(state), was_(state.locate_application_failures) {
    state.locate_application_failures = on;
  }
  ~LocateApplicationFailures() { state_.locate_application_failures = was_; }
  LocateApplicationFailures(const LocateApplicationFailures&) = delete;
  LocateApplicationFailures& operator=(const LocateApplicationFailures&) = delete;

 private:
  ElabState& state_;
  bool was_;
};

// ---------------------------------------------------------------------------
// The found type with solved unknowns substituted and evaluated. A settled
// type is its own normal form and is kept as it is.
inline Result<Expr> normalise_type(Expr type, const Subst& subst, const Env& env) {
  if (is_settled_type(type) || is_normalised(type, subst, env)) return type;
  Expr zonked = zonk_expr(type, subst);
  if (is_evaluated(zonked, env)) return zonked;
  return valof_expr(zonked, env);
}

// `type` evaluated under `env`; a copy when evaluation would change nothing.
inline Result<Expr> evaluated(const Expr& type, const Env& env) {
  if (is_evaluated(type, env)) return type;
  return valof_expr(type, env);
}

// ---------------------------------------------------------------------------
// For callers that only need to know that a term is a type: the errors and
// the effects on the state of elaborator_elaborate_type, without the
// elaborated type, which a term-building pass would build and drop at every
// parameter of every call.
template <class P>
Result<void> check_built_type(const Expr& term, const Scope& scope, const Env& env, const P& pass,
                              State<P>& state);

template <class P>
Result<void> check_type(const Expr& term, const Scope& scope, const Env& env, const P& pass,
                        State<P>& state) {
  if constexpr (P::kBuildsTerms) {
    return check_built_type(term, scope, env, pass, state);
  } else {
    TRY(elaborator_elaborate_type(term, scope, env, pass, state));
    return {};
  }
}

// ---------------------------------------------------------------------------
// Per-pass hooks

// The output term of a numeric literal: itself, or its cast in add_casts.
template <class P, class Lit>
Expr literal_output(const Lit& literal, const Expr& type) {
  if constexpr (P::kCastsLiterals) {
    if constexpr (std::is_same_v<Lit, Expr::Int>) {
      return add_casts_cast_int_literal(literal, type);
    } else {
      return add_casts_cast_float_literal(literal, type);
    }
  } else {
    return Expr(literal);
  }
}

}  // namespace ormik::core::elab_detail
