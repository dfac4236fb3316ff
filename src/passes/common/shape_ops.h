// The shape rules of reshape and permute, shared by the four passes.
//
//   x : Tensor[e][s]     count(s) == count(n)          x : Tensor[e][[d0, ..., dk]]
//   -------------------------------------------        ---------------------------------------
//   reshape(x, n) : Tensor[e][n]                       permute(x, a0, ..., ak) : Tensor[e][[d_a0, ...]]
//
// reshape cancels the factors both shapes share (a 1 counts for nothing, a
// 0 makes the whole count 0) and proves what remains equal; the result shape
// is the shape argument as evaluated. permute's axes are literals that form
// a permutation of the dimensions.
#pragma once

#include <optional>
#include <type_traits>

#include "passes/common/handler_util.h"

namespace ormik::passes {

// The result type of reshape(x, shape), x of `input` type. `args`, when
// given, are the application's arguments as written, which a refusal of one
// of them names (argument_refused); likewise for permute.
Result<Expr> reshape_shape(const Expr& input, const Expr& shape, const Env& env, ElabState& state,
                           const ExprList* args = nullptr);

// Whether a dimension is a negative literal: no array has such an extent.
bool has_negative_extent(const core::ExprList& dims);

// The result type of permute(x, axes...).
Result<Expr> permute_shape(const Expr& input, const ExprList& axes, const Env& env, ElabState& state,
                           const ExprList* args = nullptr);
// The factors of an element count: 1s dropped, a 0 collapsing the list to [0].
ExprList reshape_count_factors(const ExprList& dims);
// The product of the dimensions: 1 for none.
Expr shape_element_count(const ExprList& dims);
// `first` * rest[0] * rest[1] ..., folded to the left.
Expr fold_mul_dims(Expr first, const ExprList& rest);
// The product of literal factors, when every factor is one and the product
// does not overflow.
std::optional<int64_t> literal_product(const ExprList& factors);

template <class P>
Result<HandlerOutput<P>> handle_reshape_rule(const ExprList& args, const Scope& scope, const Env& env,
                                             const P& pass, typename P::State& state) {
  using Out = typename P::Out;
  if (args.size() != 2) return wrong_argument_count("reshape", 2, args.size());
  TRY_ASSIGN(Out x, core::elaborator_infer(args[0], scope, env, pass, state));
  TRY_ASSIGN(Out shape, check_any_rank(mk::list_t(i64_type()), args[1], scope, env, pass, state));
  const Expr* written = &args[1];
  if constexpr (std::is_same_v<P, Mapper> || std::is_same_v<P, InstantiateHelpers>) written = &shape.term;
  TRY_ASSIGN(Expr type, reshape_shape(type_of(x), *written, env, elab_of(state), &args));
  ExprList arg_types{type_of(x), type_of(shape)};
  return handler_output<P>(std::move(arg_types), std::move(type), [&] {
    return mk::call("reshape", mk::terms(take_term<P>(x), take_term<P>(shape)));
  });
}

template <class P>
Result<HandlerOutput<P>> handle_permute_rule(const ExprList& args, const Scope& scope, const Env& env,
                                             const P& pass, typename P::State& state) {
  using Out = typename P::Out;
  if (args.empty()) return wrong_argument_count("permute", 1, 0);
  TRY_ASSIGN(Out x, core::elaborator_infer(args[0], scope, env, pass, state));
  std::vector<Out> axes;
  axes.reserve(args.size() - 1);
  for (size_t i = 1; i < args.size(); ++i) {
    TRY_ASSIGN(Out axis, check_any_rank(i64_type(), args[i], scope, env, pass, state));
    axes.push_back(std::move(axis));
  }
  ExprList handed;
  handed.reserve(axes.size());
  for (size_t i = 0; i < axes.size(); ++i) {
    if constexpr (std::is_same_v<P, Mapper> || std::is_same_v<P, InstantiateHelpers>) {
      handed.push_back(axes[i].term);
    } else {
      handed.push_back(args[i + 1]);
    }
  }
  TRY_ASSIGN(Expr type, permute_shape(type_of(x), handed, env, elab_of(state), &args));
  ExprList arg_types{type_of(x)};
  for (const Out& a : axes) arg_types.push_back(type_of(a));
  return handler_output<P>(std::move(arg_types), std::move(type), [&] {
    ExprList term_args{take_term<P>(x)};
    for (Out& a : axes) term_args.push_back(take_term<P>(a));
    return mk::call("permute", std::move(term_args));
  });
}

}  // namespace ormik::passes
