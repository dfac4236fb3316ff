/*
 * Computes the result types of reshape and permute from an input tensor type and their arguments,
 * plus helpers over lists of dimension expressions. Both rules first read the input through
 * tensor_input, which zonks and evaluates it and requires the shape to evaluate to a literal list.
 * reshape_shape reduces both shapes to factor lists, cancels the factors they share, refuses
 * negative literal extents, and then either compares literal products or hands the leftover counts
 * to the shape-equation solver, which may solve an unknown or record a pending equation in
 * `state`. permute_shape checks that the axes are distinct in-range literals and reorders the
 * dimensions by them.
 */
#include "passes/common/shape_ops.h"

#include <algorithm>
#include <vector>

#include "core/shape_eq.h"

namespace ormik::passes {

using core::as;

// Symbolic dimensions are kept as written. Examples: [2, 1, n] gives [2, n]; [n, 1, 0, m] gives
// [0] because the count is zero whatever follows; [1] gives [], whose count is the 1 of
// shape_element_count.
ExprList reshape_count_factors(const ExprList& dims) {
  ExprList out;
  for (const Expr& d : dims) {
    if (const auto* lit = as<Expr::Int>(d)) {
      if (lit->value == 1) continue;
      if (lit->value == 0) return ExprList{mk::int_(0)};
    }
    out.push_back(d);
  }
  return out;
}

// With an empty `rest`, `first` comes back unchanged. Example: first = 2 and rest = [3, n] give (2
// * 3) * n, which shows as `2 * 3 * n` in messages.
Expr fold_mul_dims(Expr first, const ExprList& rest) {
  for (const Expr& d : rest) first = mk::call("__mul__", mk::terms(std::move(first), d));
  return first;
}

// The empty list gives 1, so a rank-0 shape, or a factor list that cancelled away, counts one
// element.
Expr shape_element_count(const ExprList& dims) {
  if (dims.empty()) return mk::int_(1);
  return fold_mul_dims(dims[0], ExprList(dims.begin() + 1, dims.end()));
}

namespace {

// The input's evaluated tensor type and its dimensions, or the rule's
// refusal in the words of `prim`.
struct Input {
  Expr elem;
  // Always an Expr::List once tensor_input succeeds, which lets callers cast it without a check.
  Expr shape;  // a List
};

// `input` is a type, not a term. Both the element and the shape are zonked through `state.subst`
// and evaluated in `env` before any test.
Result<Input> tensor_input(std::string_view prim, const Expr& input, const Env& env, const ElabState& state) {
  TRY_ASSIGN(Expr t, zonk_valof(input, state, env));
  const auto* tensor = as<Expr::TensorT>(t);
  if (!tensor) {
    // Evaluation turns a tensor of rank 0 into its element; such an input
    // has the empty shape.
    const Expr zonked = core::zonk_expr(input, state.subst);
    // The written type is checked too, because its shape may evaluate to []. In that case the
    // evaluated scalar `t` becomes the element.
    if (const auto* written = as<Expr::TensorT>(zonked)) {
      TRY_ASSIGN(Expr shape, core::valof_expr(*written->shape, env));
      const auto* dims = as<Expr::List>(shape);
      if (dims && dims->elems.empty()) return Input{std::move(t), std::move(shape)};
    }
    return invalid_arguments(format("`{}` expects a tensor input, got `{}`", prim, t));
  }
  TRY_ASSIGN(Expr elem, zonk_valof(*tensor->elem, state, env));
  TRY_ASSIGN(Expr shape, zonk_valof(*tensor->shape, state, env));
  // A shape that stays a variable or an unknown (`s`, `?0`) is refused, and the message quotes the
  // shape as written.
  if (!as<Expr::List>(shape)) {
    return invalid_arguments(format("`{}` requires an inferable input shape, found `{}`", prim, *tensor->shape));
  }
  return Input{std::move(elem), std::move(shape)};
}

}  // namespace

// Returns nullopt as soon as a factor is not an integer literal or the running product overflows,
// so the caller falls back to the solver. An empty list gives 1.
std::optional<int64_t> literal_product(const ExprList& factors) {
  int64_t product = 1;
  for (const Expr& f : factors) {
    const auto* lit = as<Expr::Int>(f);
    if (!lit || __builtin_mul_overflow(product, lit->value, &product)) return std::nullopt;
  }
  return product;
}

bool has_negative_extent(const core::ExprList& dims) {
  return std::any_of(dims.begin(), dims.end(), [](const Expr& d) {
    const auto* lit = as<Expr::Int>(d);
    return lit && lit->value < 0;
  });
}

Result<Expr> reshape_shape(const Expr& input, const Expr& shape, const Env& env, ElabState& state,
                           const ExprList* args) {
  // A failure reading the input is charged to argument 0. A shape that is not a list is charged to
  // argument 1.
  Result<Input> read = tensor_input("reshape", input, env, state);
  if (!read) return argument_refused(args, 0, std::move(read).error());
  Input in = std::move(read).value();
  TRY_ASSIGN(Expr n, zonk_valof(shape, state, env));
  const auto* target = as<Expr::List>(n);
  if (!target) {
    return argument_refused(args, 1,
                            invalid_arguments(format("`reshape` shape must be a list of dimensions, found `{}`", n)));
  }
  ExprList f1 = reshape_count_factors(as<Expr::List>(in.shape)->elems);
  ExprList f2 = reshape_count_factors(target->elems);
  // Cancel shared factors; after a removal the factor that moved into place
  // i is tried next.
  size_t i = 0;
  // Each factor of f1 is searched for in f2 by structural equality. On a match both are erased and
  // i does not advance. Trace [n, m] against [m, n]: n matches f2[1], leaving [m] and [m]; then m
  // matches, leaving both empty.
  while (i < f1.size() && !f2.empty()) {
    size_t j = 0;
    while (j < f2.size() && !core::expr_eq(f2[j], f1[i])) ++j;
    if (j < f2.size()) {
      f1.erase(f1.begin() + static_cast<ptrdiff_t>(i));
      f2.erase(f2.begin() + static_cast<ptrdiff_t>(j));
    } else {
      ++i;
    }
  }
  // No array has a negative extent: such a target is refused even where the
  // counts multiply out (-2 * -3 is 6), or JAX would refuse it at the call.
  if (has_negative_extent(target->elems)) {
    // Everything cancelled, so the leftovers would both count 1 and the message uses the whole
    // counts instead. Example: [0, 5] against [-1, 0] collapses to [0] and [0], and the refusal
    // reads `0 * 5` == `-1 * 0`.
    if (f1.empty() && f2.empty()) {
      return CoreError(CoreError::UnableToSolveShape{shape_element_count(as<Expr::List>(in.shape)->elems),
                                                     shape_element_count(target->elems)});
    }
    return CoreError(CoreError::UnableToSolveShape{shape_element_count(f1), shape_element_count(f2)});
  }
  // Empty leftovers mean the counts are equal by cancellation alone. An example is [2, 3] reshaped
  // to [3, 2], which needs no solver call.
  if (!f1.empty() || !f2.empty()) {
    // Counts of literals that multiply to the same number need no prover;
    // anything else (and a refusal, whose message shows both counts) does.
    const auto p1 = literal_product(f1);
    const auto p2 = literal_product(f2);
    // Example: [2, 3] against [6] gives 6 == 6, which is accepted. [4] against [2, 3] gives 4 and
    // 6, so the solver is asked and refuses. Overflowing literals give nullopt and also go to the
    // solver.
    if (!(p1 && p2 && *p1 == *p2)) {
      TRY(core::solve_shape_eq(state, shape_element_count(f1), shape_element_count(f2)));
    }
  }
  // The result carries the shape argument as evaluated, not the cancelled factors.
  return mk::tensor_t(std::move(in.elem), std::move(n));
}

Result<Expr> permute_shape(const Expr& input, const ExprList& axes, const Env& env, ElabState& state,
                           const ExprList* args) {
  Result<Input> read = tensor_input("permute", input, env, state);
  if (!read) return argument_refused(args, 0, std::move(read).error());
  Input in = std::move(read).value();
  const auto& dims = *as<Expr::List>(in.shape);
  const uint64_t rank = dims.elems.size();
  // An axis count that differs from the rank is not charged to any single argument.
  if (axes.size() != rank) return invalid_arguments(format("`permute` expects {} axes, got {}", rank, axes.size()));
  std::vector<bool> named(rank, false);
  ExprList out;
  out.reserve(rank);
  // Each axis is tested in this order: it must be a literal, non-negative, below the rank, and not
  // yet named. The first failing axis is reported at argument index i + 1. For example, (2, -1) on
  // rank 2 reports 2 as out of bounds before -1 is looked at.
  for (size_t i = 0; i < axes.size(); ++i) {
    auto refused = [&](std::string detail) { return argument_refused(args, i + 1, invalid_arguments(std::move(detail))); };
    TRY_ASSIGN(Expr v, zonk_valof(axes[i], state, env));
    const auto* lit = as<Expr::Int>(v);
    if (!lit) return refused(format("`permute` axes must be literal integers, found `{}`", v));
    if (lit->value < 0) return refused(format("`permute` axes must be non-negative, found `{}`", lit->value));
    const uint64_t a = static_cast<uint64_t>(lit->value);
    if (a >= rank) return refused(format("`permute` axis `{}` is out of bounds for rank `{}`", lit->value, rank));
    if (named[a]) return refused(format("`permute` axes must form a permutation, found duplicate `{}`", lit->value));
    named[a] = true;
    out.push_back(dims.elems[a]);
  }
  // Rank 0 (no axes) gives back the bare element, matching how a rank-0 tensor evaluates.
  // Otherwise the new list keeps the location of the input's list.
  if (rank == 0) return in.elem;
  return mk::tensor_t(std::move(in.elem), Expr(Expr::List{std::move(out), dims.loc}));
}

}  // namespace ormik::passes
