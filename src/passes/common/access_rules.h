// The handlers of `__slice__`, `__tuple_get__` and `__getattr__`, written
// once over the pass:
//
//   a : i64   b : i64                  t : (T0, ..., Tk)   i => literal j <= k
//   ---------------------------        --------------------------------------
//   __slice__(a, b) : (i64, i64)        __tuple_get__(t, i) : Tj
//
//   r : {..., name: T, ...}             r : Tensor[{..., name: T, ...}][s]
//   -----------------------------       ------------------------------------
//   __getattr__(r, "name") : T          __getattr__(r, "name") : Tensor[T][s]
//
// A missing stop arrives as a `Todo` bound and is accepted as it stands.
// instantiate_helpers checks a slice bound more loosely (no unification;
// integer tensors pass), since the program was checked before it.
#pragma once

#include <type_traits>

#include "core/unify.h"
#include "passes/common/handler_util.h"
#include "passes/common/index.h"

namespace ormik::passes {

// The type of every `__slice__`: a pair of i64, whatever the bounds' own types are.
inline Expr slice_pair_type() { return mk::tuple_t({i64_type(), i64_type()}); }

// One bound of `__slice__`: nothing in type_checker, else its (type, term).
template <class P>
Result<typename P::Out> check_slice_bound(const Expr& bound, const Scope& scope, const Env& env,
                                          const P& pass, typename P::State& state) {
  using Out = typename P::Out;
  if (core::is<Expr::Todo>(bound)) return pass_out<P>(i64_type(), [] { return mk::todo(); });
  ElabState& elab = elab_of(state);
  TRY_ASSIGN(Out out, core::elaborator_infer(bound, scope, env, pass, state));
  // instantiate_helpers only inspects the evaluated type and never unifies. An Unknown type or an
  // integer tensor passes: Tensor[i64][[3]] is accepted, while Tensor[f32][[3]] fails on its
  // element type.
  if constexpr (std::is_same_v<P, InstantiateHelpers>) {
    TRY_ASSIGN(Expr t, core::valof_expr(out.type, env));
    if (const auto* tensor = core::as<Expr::TensorT>(t)) {
      TRY_ASSIGN(Expr e, core::valof_expr(*tensor->elem, env));
      if (!core::is<Expr::Unknown>(e) && !is_i64(e)) {
        return invalid_arguments(
            format("tensor index slice bounds must be integer values, found tensor element `{}`", e));
      }
    } else if (!core::is<Expr::Unknown>(t) && !is_i64(t)) {
      return invalid_arguments(format("tensor index slice bounds must be integer values, found `{}`", t));
    }
    return out;
  } else {
    // Other passes zonk and evaluate the type first, so a solved variable that stands for a tensor
    // type is caught by the tensor test below.
    TRY_ASSIGN(Expr t, zonk_valof(type_of(out), elab, env));
    if (core::is<Expr::TensorT>(t)) {
      return invalid_arguments(format("tensor index slice bound must be an int64 scalar, found `{}`", t));
    }
    uint64_t any = core::kAnyRank;
    // Tensors are excluded just above, so this unifies a scalar with i64. For example, an f32
    // bound fails as `i64` != `f32`.
    TRY(core::unify_expected(i64_type(), any, type_of(out), env, elab));
    // Only term-building passes keep the zonked, evaluated type in their output, where the handler
    // reads it as the bound's argument type.
    if constexpr (P::kBuildsTerms) {
      TRY_ASSIGN(Expr t2, zonk_valof(out.type, elab, env));
      out.type = std::move(t2);
    }
    return out;
  }
}

template <class P>
Result<HandlerOutput<P>> handle_slice_rule(const ExprList& args, const Scope& scope, const Env& env,
                                           const P& pass, typename P::State& state) {
  using Out = typename P::Out;
  // A step arrives as a third argument and is reported before the count check, so three arguments
  // report the step rather than the count.
  if (args.size() == 3) return invalid_arguments("tensor index slice steps are not supported");
  if (args.size() != 2) return wrong_argument_count("__slice__", 2, args.size());
  TRY_ASSIGN(Out start, check_slice_bound(args[0], scope, env, pass, state));
  TRY_ASSIGN(Out stop, check_slice_bound(args[1], scope, env, pass, state));
  // Passes that build no terms report i64 for both argument types, whatever the bounds inferred
  // to.
  if constexpr (!P::kBuildsTerms) {
    return HandlerOutput<P>{{i64_type(), i64_type()}, {}, slice_pair_type()};
  } else {
    return HandlerOutput<P>{{start.type, stop.type},
                            {},
                            TypedTerm{slice_pair_type(),
                                      mk::call("__slice__", mk::terms(std::move(start.term), std::move(stop.term)))}};
  }
}

template <class P>
Result<HandlerOutput<P>> handle_tuple_get_rule(const ExprList& args, const Scope& scope, const Env& env,
                                               const P& pass, typename P::State& state) {
  using Out = typename P::Out;
  if (args.size() != 2) return wrong_argument_count("__tuple_get__", 2, args.size());
  ElabState& elab = elab_of(state);
  TRY_ASSIGN(Out recv, core::elaborator_infer(args[0], scope, env, pass, state));
  // The receiver's type is zonked with the solutions known before the index is checked.
  Expr rz = core::zonk_expr(type_of(recv), elab.subst);
  TRY_ASSIGN(Out index, check_any_rank(i64_type(), args[1], scope, env, pass, state));
  // The tuple index is read from the source argument args[1], not from its elaborated term. So a
  // negated literal or a variable index is rejected even though it checks as i64.
  TRY_ASSIGN(Expr elem, elaborate_tuple_get(rz, args[1], env));
  ExprList arg_types{type_of(recv), type_of(index)};
  return handler_output<P>(std::move(arg_types), std::move(elem), [&] {
    return mk::call("__tuple_get__", mk::terms(take_term<P>(recv), take_term<P>(index)));
  });
}

template <class P>
Result<HandlerOutput<P>> handle_getattr_rule(const ExprList& args, const Scope& scope, const Env& env,
                                             const P& pass, typename P::State& state) {
  using Out = typename P::Out;
  if (args.size() != 2) return wrong_argument_count("__getattr__", 2, args.size());
  ElabState& elab = elab_of(state);
  TRY_ASSIGN(Out recv, core::elaborator_infer(args[0], scope, env, pass, state));
  TRY_ASSIGN(Out name, check_any_rank(mk::string_t(), args[1], scope, env, pass, state));
  Expr rz = core::zonk_expr(type_of(recv), elab.subst);
  // Term-building passes hand elaborate_getattr the elaborated name term; the other passes use the
  // source argument args[1].
  const Expr* name_term = &args[1];
  if constexpr (P::kBuildsTerms) name_term = &name.term;
  TRY_ASSIGN(Expr field, elaborate_getattr(rz, *name_term, env));
  ExprList arg_types{type_of(recv), type_of(name)};
  return handler_output<P>(std::move(arg_types), std::move(field), [&] {
    return mk::call("__getattr__", mk::terms(take_term<P>(recv), take_term<P>(name)));
  });
}

}  // namespace ormik::passes
