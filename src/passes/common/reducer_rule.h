// The typing rule of the reducers sum, max, min and avg, shared by the four
// passes' handlers (the reducer's name only shows in messages and terms):
//
//   x : Tensor[e][[d0, ..., dk]]    each dim evaluates to a literal in -k-1..k
//   -----------------------------------------------------------------------
//   r(x, dims...) : Tensor[e][kept]   (e when every dimension is reduced)
//
// With no dimension all are reduced. A dimension named twice is reduced
// once. The passes differ in when the dimensions are checked against i64
// (type_checker: each inside its normalisation; the others: all before
// any), in which term a dimension's value is read from, in `arg_types` and
// in the rebuilt term: the mapper writes each reduced dimension once,
// counted from the end (`sum(x, 1, 1)` on rank 3 becomes `sum(x, -2)`),
// which is what the lowering hands to JAX as its axes.
#pragma once

#include <cstddef>
#include <string_view>
#include <type_traits>
#include <vector>

#include "passes/common/handler_util.h"

namespace ormik::passes {

// Where dimension `value` (as written) lands on a tensor of `rank`.
inline Result<uint64_t> reduce_dim_index(int64_t value, uint64_t rank) {
  uint64_t n = static_cast<uint64_t>(value);
  if (value < 0) {
    const uint64_t back = uint64_t{0} - static_cast<uint64_t>(value);
    n = back <= rank ? rank - back : rank;
  }
  if (n >= rank) {
    return invalid_arguments(format("dimension `{}` is out of bounds for rank `{}`", value, rank));
  }
  return n;
}

// One dimension's index: `dim` is what the pass evaluates for its value.
template <class P>
Result<uint64_t> normalize_reduce_dim(std::string_view name, const Expr& dim, uint64_t rank, const Env& env,
                                      const Scope& scope, const P& pass, typename P::State& state) {
  Expr value = Expr::U{};
  if constexpr (std::is_same_v<P, TypeChecker>) {
    TRY(check_any_rank(i64_type(), dim, scope, env, pass, state));
    TRY_ASSIGN(value, core::valof_expr(core::zonk_expr(dim, elab_of(state).subst), env));
  } else {
    TRY_ASSIGN(value, core::valof_expr(dim, env));
  }
  const auto* lit = core::as<Expr::Int>(value);
  if (!lit) return CoreError(CoreError::NonIntegerDimensions{std::move(value), std::string(name)});
  return reduce_dim_index(lit->value, rank);
}

// The shape's elements whose flag is clear, in order.
inline ExprList keep_unreduced_dims(ExprList dims, const std::vector<bool>& reduced) {
  size_t out = 0;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (reduced[i]) continue;
    // A self-move would empty a symbolic dimension's name.
    if (out != i) dims[out] = std::move(dims[i]);
    ++out;
  }
  dims.erase(dims.begin() + static_cast<ptrdiff_t>(out), dims.end());
  return dims;
}

template <class P>
Result<HandlerOutput<P>> handle_reducer_rule(std::string_view name, const ExprList& args, const Scope& scope,
                                             const Env& env, const P& pass, typename P::State& state) {
  using Out = typename P::Out;
  if (args.empty()) return wrong_argument_count(name, 1, 0);
  ElabState& elab = elab_of(state);
  TRY_ASSIGN(Out x, core::elaborator_infer(args[0], scope, env, pass, state));
  TRY_ASSIGN(Expr t, zonk_valof(type_of(x), elab, env));
  const auto* tensor = core::as<Expr::TensorT>(t);
  if (!tensor) return argument_refused(args[0], CoreError::InputRankTooLow{std::move(t), std::string(name)});
  TRY_ASSIGN(Expr s, core::valof_expr(*tensor->shape, env));
  auto* dims = core::as<Expr::List>(s);
  if (!dims) return argument_refused(args[0], CoreError::CannotInferInputShape{*tensor->shape, std::string(name)});
  const uint64_t rank = dims->elems.size();
  if (rank == 0) return argument_refused(args[0], CoreError::InputRankTooLow{t, std::string(name)});

  const size_t count = args.size() - 1;
  std::vector<Out> checked;
  if constexpr (P::kBuildsTerms) {
    checked.reserve(count);
    for (size_t i = 1; i < args.size(); ++i) {
      TRY_ASSIGN(Out d, check_any_rank(i64_type(), args[i], scope, env, pass, state));
      checked.push_back(std::move(d));
    }
  }
  std::vector<bool> reduced(rank, count == 0);
  // Each reduced dimension once, in the order of its first mention.
  std::vector<uint64_t> mentioned;
  for (size_t i = 0; i < count; ++i) {
    const Expr* dim = &args[i + 1];
    if constexpr (std::is_same_v<P, Mapper> || std::is_same_v<P, InstantiateHelpers>) dim = &checked[i].term;
    Result<uint64_t> index = normalize_reduce_dim(name, *dim, rank, env, scope, pass, state);
    if (!index) return argument_refused(args[i + 1], std::move(index).error());
    const uint64_t n = *index;
    if (!reduced[n]) mentioned.push_back(n);
    reduced[n] = true;
  }
  ExprList kept = keep_unreduced_dims(std::move(dims->elems), reduced);
  Expr type = kept.empty() ? *tensor->elem : mk::tensor_t(*tensor->elem, mk::list(std::move(kept)));

  ExprList arg_types;
  arg_types.reserve(args.size());
  arg_types.push_back(type_of(x));
  for (size_t i = 0; i < count; ++i) arg_types.push_back(i64_type());
  return handler_output<P>(std::move(arg_types), std::move(type), [&] {
    ExprList term_args;
    term_args.push_back(take_term<P>(x));
    if constexpr (std::is_same_v<P, Mapper>) {
      for (uint64_t n : mentioned) {
        term_args.push_back(mk::int_(static_cast<int64_t>(n) - static_cast<int64_t>(rank)));
      }
    } else {
      for (Out& d : checked) term_args.push_back(take_term<P>(d));
    }
    return mk::call(std::string(name), std::move(term_args));
  });
}

// A reducer's name as a template argument.
template <size_t N>
struct ReducerName {
  char text[N];
  constexpr ReducerName(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// The handler of one reducer: the shared rule with the reducer's name bound,
// so that it fits a primitive table.
template <ReducerName Name, class P>
Result<HandlerOutput<P>> handle_reducer(const ExprList& args, const Scope& scope, const Env& env, const P& pass,
                                        typename P::State& state) {
  return handle_reducer_rule(Name.view(), args, scope, env, pass, state);
}

}  // namespace ormik::passes
