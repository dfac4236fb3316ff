// The typing rule of `adapt`, shared by the four passes' handlers.
//
//   ai : Ti     f : [x1: s1, ...] (p1: t1, ..., pk: tk) -> r
//   walk(T1, ..., Tk) = leaves L1, ..., Lk and structure S
//   ti[x := ?] accepts Li
//   ----------------------------------------------------------
//   adapt(f, a1, ..., ak) : S with r[x := ?] at every leaf
//
// The trees are elaborated first, then the helper, so an error inside a
// tree is reported before one in the helper. Every application instantiates
// the helper's implicit parameters afresh. The type checker alone can type
// a lambda helper (its parameters become open unknowns that the leaf types
// then solve); the other passes infer the helper, so a lambda fails there
// with "lambda needs a type annotation". What each pass returns besides the
// type is its own (src/passes/<pass>/...).
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/unify.h"
#include "passes/common/adapt.h"
#include "passes/common/handler_util.h"

namespace ormik::passes {

// What the shared steps leave for a pass to build its result from.
struct AdaptTyping {
  // F_raw, then T1, ..., Tk, as elaborated (not substituted).
  ExprList arg_types;
  // N1, ..., Nk: the trees' types zonked and evaluated.
  ExprList tree_types;
  // f and a1, ..., ak, in the passes that build terms.
  Expr helper_term = Expr::U{};
  ExprList tree_terms;
  // The helper's signature for this application: implicit parameters
  // replaced by fresh unknowns, parameter and result types evaluated.
  core::PiData signature{{}, {}, Expr(Expr::U{}), std::nullopt};
  ExprList leaf_types;
  // The application's type, zonked and evaluated.
  Expr type = Expr::U{};
};

// The type checker's Pi for a lambda helper of n parameters: parameters
// "x0", "x1", ... of rank 0, each typed by a fresh unknown, and a fresh
// unknown result, at the lambda's location.
inline Expr adapt_lambda_helper_type(const Expr::Lam& lam, ElabState& state) {
  std::vector<core::ExplicitParam> params;
  params.reserve(lam.params.size());
  for (size_t i = 0; i < lam.params.size(); ++i) {
    params.push_back(mk::explicit_(format("x{}", i), mk::unknown(core::state_fresh_var(state, mk::u())), 0));
  }
  Expr result = mk::unknown(core::state_fresh_var(state, mk::u()));
  return mk::pi({}, std::move(params), std::move(result), lam.loc);
}

// The helper's signature for one application. `env` is copied, so the
// implicit parameters' unknowns are bound for these types only.
inline Result<core::PiData> adapt_instantiate_signature(const Expr& f, const Env& env, ElabState& state) {
  const auto* pi = core::as<Expr::Pi>(f);
  if (!pi) return invalid_arguments(format("`adapt` first argument must be a function, found `{}`", f));
  Env local = env;
  for (const core::ImplicitParam& p : pi->implicit_params) {
    TRY_ASSIGN(Expr type, core::valof_expr(*p.ty, local));
    core::env_bind(local, p.name, mk::unknown(core::state_fresh_var(state, std::move(type))));
  }
  std::vector<core::ExplicitParam> params;
  params.reserve(pi->explicit_params.size());
  for (const core::ExplicitParam& p : pi->explicit_params) {
    TRY_ASSIGN(Expr type, core::valof_expr(*p.ty, local));
    params.push_back(mk::explicit_(p.name, std::move(type), p.rank));
  }
  TRY_ASSIGN(Expr result, core::valof_expr(*pi->result, local));
  return core::PiData{{}, std::move(params), std::move(result), pi->loc};
}

template <class P>
Result<AdaptTyping> adapt_typing_rule(const ExprList& args, const Scope& scope, const Env& env,
                                      const P& pass, typename P::State& state) {
  using Out = typename P::Out;
  if (args.size() < 2) return wrong_argument_count("adapt", 2, args.size());
  ElabState& elab = elab_of(state);
  AdaptTyping t;
  const size_t k = args.size() - 1;
  t.arg_types.reserve(k + 1);
  t.arg_types.emplace_back(Expr::U{});  // F_raw, once the helper is elaborated
  t.tree_types.reserve(k);
  if constexpr (P::kBuildsTerms) t.tree_terms.reserve(k);
  for (size_t i = 1; i < args.size(); ++i) {
    TRY_ASSIGN(Out out, core::elaborator_infer(args[i], scope, env, pass, state));
    TRY_ASSIGN(Expr n, zonk_valof(type_of(out), elab, env));
    t.tree_types.push_back(std::move(n));
    if constexpr (P::kBuildsTerms) {
      t.arg_types.push_back(std::move(out.type));
      t.tree_terms.push_back(std::move(out.term));
    } else {
      t.arg_types.push_back(std::move(out));
    }
  }

  const Expr& helper = args[0];
  Result<Out> helper_out = CoreError(CoreError::LambdaNeedsAnnotation{});
  if constexpr (std::is_same_v<P, TypeChecker>) {
    if (const auto* lam = core::as<Expr::Lam>(helper)) {
      helper_out = check_any_rank(adapt_lambda_helper_type(*lam, elab), helper, scope, env, pass, state);
    } else {
      helper_out = core::elaborator_infer(helper, scope, env, pass, state);
    }
  } else {
    helper_out = core::elaborator_infer(helper, scope, env, pass, state);
  }
  if (!helper_out) return std::move(helper_out).error();
  if constexpr (P::kBuildsTerms) {
    t.arg_types[0] = std::move(helper_out->type);
    t.helper_term = std::move(helper_out->term);
  } else {
    t.arg_types[0] = std::move(*helper_out);
  }

  TRY_ASSIGN(Expr f, zonk_valof(t.arg_types[0], elab, env));
  TRY_ASSIGN(t.signature, adapt_instantiate_signature(f, env, elab));
  TRY_ASSIGN(AdaptWalkResult walked, adapt_walk_arguments(t.signature, t.tree_types, elab));
  for (size_t i = 0; i < t.signature.explicit_params.size() && i < walked.leaf_types.size(); ++i) {
    uint64_t any = core::kAnyRank;
    TRY(core::unify_expected(*t.signature.explicit_params[i].ty, any, walked.leaf_types[i], env, elab));
  }
  t.leaf_types = std::move(walked.leaf_types);
  TRY_ASSIGN(t.type, zonk_valof(walked.result_type, elab, env));
  return t;
}

}  // namespace ormik::passes
