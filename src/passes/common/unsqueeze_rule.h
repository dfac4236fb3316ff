// unsqueeze(x, d) inserts a dimension of size 1 at position d (-1: after
// the last), and turns a scalar into a tensor of shape [1]:
//
//   x : Tensor[e][[d0, ..., dk]]   -1 <= d <= k+1      x : t (not a tensor)   d in {-1, 0}
//   ----------------------------------------------     ----------------------------------
//   unsqueeze(x, d) : Tensor[e][[d0, ..., 1, ...]]      unsqueeze(x, d) : Tensor[t][[1]]
//
// d must evaluate to a literal; the passes differ in which term they
// evaluate. x's type is read with solved unknowns substituted, so an x whose
// type was an unknown since solved to a tensor has that tensor's rank.
#pragma once

#include <type_traits>

#include "passes/common/handler_util.h"

namespace ormik::passes {

// The result type for x of evaluated type `t`. `args`, when given, are the
// application's arguments as written, which a refusal of one names.
inline Result<Expr> unsqueeze_evaluated_type(Expr t, int64_t d, const ExprList* args = nullptr) {
  auto* tensor = core::as<Expr::TensorT>(t);
  if (tensor && !core::is<Expr::List>(*tensor->shape)) {
    return argument_refused(
        args, 0, invalid_arguments(format("unsqueeze requires an inferable tensor shape, found `{}`", *tensor->shape)));
  }
  const uint64_t rank = tensor ? core::as<Expr::List>(*tensor->shape)->elems.size() : 0;
  if (d < -1) {
    return argument_refused(
        args, 1, invalid_arguments(format("unsqueeze dimensions must be `-1` or non-negative, found `{}`", d)));
  }
  if (d >= 0 && static_cast<uint64_t>(d) > rank) {
    return argument_refused(
        args, 1, invalid_arguments(format("unsqueeze dimension `{}` is out of bounds for rank `{}`", d, rank)));
  }
  const uint64_t pos = d == -1 ? rank : static_cast<uint64_t>(d);
  if (!tensor) return mk::tensor_t(std::move(t), mk::list({mk::int_(1)}));
  auto& dims = *core::as<Expr::List>(*tensor->shape);
  dims.elems.insert(dims.elems.begin() + static_cast<ptrdiff_t>(pos), mk::int_(1));
  // A new tensor type, made of the old parts: it has no location.
  tensor->loc = std::nullopt;
  return t;
}

// The result type for x of type `x_type` (solved unknowns substituted).
inline Result<Expr> unsqueeze_type(const Expr& x_type, int64_t d, const Env& env, const ExprList* args = nullptr) {
  TRY_ASSIGN(Expr t, core::valof_expr(x_type, env));
  return unsqueeze_evaluated_type(std::move(t), d, args);
}

template <class P>
Result<HandlerOutput<P>> handle_unsqueeze_rule(const ExprList& args, const Scope& scope, const Env& env,
                                               const P& pass, typename P::State& state) {
  using Out = typename P::Out;
  if (args.size() != 2) return wrong_argument_count("unsqueeze", 2, args.size());
  ElabState& elab = elab_of(state);
  TRY_ASSIGN(Out x, core::elaborator_infer(args[0], scope, env, pass, state));
  TRY_ASSIGN(Out d, check_any_rank(i64_type(), args[1], scope, env, pass, state));
  Expr value = Expr::U{};
  if constexpr (std::is_same_v<P, TypeChecker>) {
    TRY_ASSIGN(value, zonk_valof(args[1], elab, env));
  } else if constexpr (std::is_same_v<P, AddCasts>) {
    TRY_ASSIGN(value, core::valof_expr(args[1], env));
  } else {
    if constexpr (std::is_same_v<P, Mapper>) {
      TRY_ASSIGN(Expr dt, zonk_valof(d.type, elab, env));
      if (!core::is<Expr::IntT>(dt)) {
        return invalid_arguments(format("unsqueeze dimension must be an integer, found `{}`", d.term));
      }
    }
    TRY_ASSIGN(value, zonk_valof(d.term, elab, env));
  }
  const auto* lit = core::as<Expr::Int>(value);
  if (!lit) {
    return argument_refused(args[1],
                            invalid_arguments(format("unsqueeze dimensions must be literal integers, found `{}`", value)));
  }
  TRY_ASSIGN(Expr type, unsqueeze_type(core::zonk_expr(type_of(x), elab.subst), lit->value, env, &args));
  ExprList arg_types{type_of(x), P::kBuildsTerms ? Expr(type_of(d)) : i64_type()};
  return handler_output<P>(std::move(arg_types), std::move(type), [&] {
    return mk::call("unsqueeze", mk::terms(take_term<P>(x), take_term<P>(d)));
  });
}

// shuffle keeps its argument's type, which must be a tensor.
inline Result<HandlerOutput<TypeChecker>> handle_shuffle_rule(const ExprList& args, const Scope& scope,
                                                             const Env& env, const TypeChecker& pass,
                                                             ElabState& state) {
  if (args.size() != 1) return wrong_argument_count("shuffle", 1, args.size());
  TRY_ASSIGN(Expr x, core::elaborator_infer(args[0], scope, env, pass, state));
  TRY_ASSIGN(Expr t, zonk_valof(x, state, env));
  if (!core::is<Expr::TensorT>(t)) {
    return argument_refused(args[0], invalid_arguments(format("`shuffle` expects a tensor, found `{}`", t)));
  }
  return HandlerOutput<TypeChecker>{{std::move(x)}, {}, std::move(t)};
}

}  // namespace ormik::passes
