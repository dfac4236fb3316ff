// Small pieces every primitive handler uses: what a pass's elaboration
// yields, the argument-count error, normalised types and the output record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/elaborator/pass.h"
#include "core/error.h"
#include "core/state.h"
#include "core/valof/valof.h"
#include "platform/base/format.h"

namespace ormik::passes {

using core::CoreError;
namespace mk = core::mk;

inline Expr i64_type() { return mk::int_t(64); }

inline bool is_i64(const Expr& type) {
  const auto* t = core::as<Expr::IntT>(type);
  return t && t->bits == 64;
}

// `name` applied to `count` arguments where `expected` are taken.
[[gnu::cold]] inline CoreError wrong_argument_count(std::string_view name, uint64_t expected,
                                                    uint64_t count) {
  return CoreError::WrongArgumentCount{expected, count, mk::var(std::string(name))};
}

[[gnu::cold]] inline CoreError invalid_arguments(std::string detail) {
  return CoreError::InvalidArguments{std::move(detail)};
}

// A refusal that concerns one argument, `arg` as the application wrote it:
// inside a let's value, the report of the application names that argument
// and marks it. A refusal left untagged is reported at the application as a
// whole.
[[gnu::cold]] inline CoreError argument_refused(const Expr& arg, CoreError e) {
  if (core::is_nested_too_deeply(e)) return e;
  return CoreError::Located{core::ErrorBox(std::move(e)), std::nullopt, arg};
}
// The same for argument `i` of `args`, when the caller gave them.
[[gnu::cold]] inline CoreError argument_refused(const ExprList* args, size_t i, CoreError e) {
  if (!args || i >= args->size()) return e;
  return argument_refused((*args)[i], std::move(e));
}

// `e` with solved unknowns substituted, then evaluated under `env`.
inline Result<Expr> zonk_valof(const Expr& e, const ElabState& state, const Env& env) {
  if (core::is_settled_type(e)) return e;
  return core::valof_expr(core::zonk_expr(e, state.subst), env);
}

// The type half and the term half of a pass's elaboration result.
inline const Expr& type_of(const Expr& type) { return type; }
inline const Expr& type_of(const TypedTerm& t) { return t.type; }
template <class P>
Expr take_term(typename P::Out& out) {
  if constexpr (P::kBuildsTerms) {
    return std::move(out.term);
  } else {
    return Expr::U{};
  }
}

// A handler's output: the type alone in type_checker, else (type, term),
// where `make_term` is only called in passes that build terms.
template <class P, class MakeTerm>
HandlerOutput<P> handler_output(ExprList arg_types, Expr type, MakeTerm&& make_term) {
  if constexpr (P::kBuildsTerms) {
    return HandlerOutput<P>{std::move(arg_types), {}, TypedTerm{std::move(type), make_term()}};
  } else {
    return HandlerOutput<P>{std::move(arg_types), {}, std::move(type)};
  }
}

// The pass's elaboration result from a type and a term.
template <class P, class MakeTerm>
typename P::Out pass_out(Expr type, MakeTerm&& make_term) {
  if constexpr (P::kBuildsTerms) {
    return TypedTerm{std::move(type), make_term()};
  } else {
    return type;
  }
}

// Checks `term` against `expected` at any rank.
template <class P>
Result<typename P::Out> check_any_rank(const Expr& expected, const Expr& term, const Scope& scope,
                                       const Env& env, const P& pass, typename P::State& state) {
  return core::elaborator_check(expected, core::kAnyRank, term, scope, env, pass, state);
}

}  // namespace ormik::passes
