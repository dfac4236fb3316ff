// concat and __concat_dim__, the primitives that join two tensors:
//
//   x : Tensor[T][append([N], R)]   y : Tensor[T][append([M], R)]
//   -------------------------------------------------------------
//   concat(x, y) : Tensor[T][append([N + M], R)]
//
//   x : Tensor[e][[.., a, ..]]   y : Tensor[e][[.., b, ..]]   (same rank, equal elsewhere)
//   -------------------------------------------------------------------------------------
//   __concat_dim__(x, y, d) : Tensor[e][[.., a + b, ..]]      (a, b at the literal d)
//
// Only the mapper and instantiate_helpers have these entries; before them
// concat is typed by its signature.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "passes/common/handler_util.h"
#include "passes/common/index.h"

namespace ormik::passes {

Result<Expr> infer_concat_dim(const Expr& left, const Expr& right, const Expr& dim, const Env& env,
                              ElabState& state);
Result<uint64_t> concat_dim_literal(const Expr& dim, const Env& env);
CoreError concat_elem_mismatch_error(CoreError cause, const Expr& left_elem, const Expr& right_elem);
inline std::string_view concat_add_name() { return "__add__"; }

template <class P>
Result<HandlerOutput<P>> handle_concat_rule(const ExprList& args, const Scope& scope, const Env& env,
                                            const P& pass, typename P::State& state) {
  if (args.size() != 2) return wrong_argument_count("concat", 2, args.size());
  ElabState& elab = elab_of(state);
  const Expr t = mk::unknown(core::state_fresh_var(elab, mk::u()));
  const Expr n = mk::unknown(core::state_fresh_var(elab, i64_type()));
  const Expr m = mk::unknown(core::state_fresh_var(elab, i64_type()));
  const Expr r = mk::unknown(core::state_fresh_var(elab, mk::list_t(i64_type())));
  auto shaped = [&](Expr lead) { return mk::tensor_t(t, mk::call("append", mk::terms(mk::list(mk::terms(std::move(lead))), r))); };
  TRY_ASSIGN(TypedTerm x, check_any_rank(shaped(n), args[0], scope, env, pass, state));
  TRY_ASSIGN(TypedTerm y, check_any_rank(shaped(m), args[1], scope, env, pass, state));
  Expr type = shaped(mk::call(std::string(concat_add_name()), {n, m}));
  // Left waiting, the operands' shape equations kept every use of the result
  // that reads its dimensions (a sum, a reshape, a mapped product) from
  // compiling.
  TRY(settle_tensor_shape(type, elab, env));
  return HandlerOutput<P>{{x.type, y.type},
                          {},
                          TypedTerm{std::move(type), mk::call("concat", mk::terms(std::move(x.term), std::move(y.term)))}};
}

template <class P>
Result<HandlerOutput<P>> handle_concat_dim_rule(const ExprList& args, const Scope& scope, const Env& env,
                                                const P& pass, typename P::State& state) {
  if (args.size() != 3) return wrong_argument_count("__concat_dim__", 3, args.size());
  TRY_ASSIGN(TypedTerm x, core::elaborator_infer(args[0], scope, env, pass, state));
  TRY_ASSIGN(TypedTerm y, core::elaborator_infer(args[1], scope, env, pass, state));
  TRY_ASSIGN(TypedTerm d, check_any_rank(i64_type(), args[2], scope, env, pass, state));
  const Expr& dim = std::is_same_v<P, Mapper> ? args[2] : d.term;
  TRY_ASSIGN(Expr type, infer_concat_dim(x.type, y.type, dim, env, elab_of(state)));
  return HandlerOutput<P>{
      {x.type, y.type, d.type},
      {},
      TypedTerm{std::move(type),
                mk::call("__concat_dim__", mk::terms(std::move(x.term), std::move(y.term), std::move(d.term)))}};
}

}  // namespace ormik::passes
