/*
 * Types the `__concat_dim__` primitive. Both operands must be tensors with literal shape lists of
 * the same rank, and the dimension must evaluate to a non-negative integer literal below that
 * rank. Element types are unified, every other dimension pair is equated with solve_shape_eq, and
 * the chosen dimension becomes the evaluated call named by concat_add_name() on the two sizes.
 */
#include "passes/common/concat.h"

#include "core/shape_eq.h"
#include "core/unify.h"

namespace ormik::passes {

using core::as;

// The dimension is evaluated first, so a name bound to a literal is accepted; anything that does
// not reduce to an Int, such as an unknown, is rejected.
Result<uint64_t> concat_dim_literal(const Expr& dim, const Env& env) {
  TRY_ASSIGN(Expr v, core::valof_expr(dim, env));
  const auto* lit = as<Expr::Int>(v);
  if (!lit) return invalid_arguments(format("`__concat_dim__` requires a literal integer dimension, found `{}`", v));
  if (lit->value < 0) {
    return invalid_arguments(format("`__concat_dim__` dimensions must be non-negative, found `{}`", lit->value));
  }
  return static_cast<uint64_t>(lit->value);
}

CoreError concat_elem_mismatch_error(CoreError cause, const Expr& left_elem, const Expr& right_elem) {
  return CoreError::ExpectedGot{std::move(cause), left_elem, right_elem};
}

Result<Expr> infer_concat_dim(const Expr& left, const Expr& right, const Expr& dim, const Env& env,
                              ElabState& state) {
  TRY_ASSIGN(Expr l, zonk_valof(left, state, env));
  TRY_ASSIGN(Expr r, zonk_valof(right, state, env));
  const auto* lt = as<Expr::TensorT>(l);
  if (!lt) return invalid_arguments(format("`__concat_dim__` expects tensor operands, found `{}`", l));
  const auto* rt = as<Expr::TensorT>(r);
  if (!rt) return invalid_arguments(format("`__concat_dim__` expects tensor operands, found `{}`", r));
  const auto* ls = as<Expr::List>(*lt->shape);
  if (!ls) return invalid_arguments(format("`__concat_dim__` requires inferable tensor shapes, found `{}`", *lt->shape));
  const auto* rs = as<Expr::List>(*rt->shape);
  if (!rs) return invalid_arguments(format("`__concat_dim__` requires inferable tensor shapes, found `{}`", *rt->shape));
  const uint64_t rank = ls->elems.size();
  if (rs->elems.size() != rank) {
    return invalid_arguments(format("`__concat_dim__` requires tensors with the same rank, found `{}` and `{}`", rank,
                                    rs->elems.size()));
  }
  // Read after the rank check, so the out-of-bounds message can name the rank; with rank 2, a
  // dimension of 2 is refused.
  TRY_ASSIGN(uint64_t d, concat_dim_literal(dim, env));
  if (d >= rank) {
    return invalid_arguments(format("`__concat_dim__` dimension `{}` is out of bounds for rank `{}`", d, rank));
  }
  // The left element type is reported as the expected one and the right as the one found.
  if (Result<void> same = core::unify_exprs(*lt->elem, *rt->elem, state); !same) {
    return concat_elem_mismatch_error(std::move(same).error(), *lt->elem, *rt->elem);
  }
  // Dimensions other than `d` keep the left operand's expressions; e.g. [2, 3] and [2, 4] along 1
  // give [2, add(3, 4) evaluated].
  ExprList out = ls->elems;
  for (uint64_t i = 0; i < rank; ++i) {
    if (i != d) {
      TRY(core::solve_shape_eq(state, ls->elems[i], rs->elems[i]));
    } else {
      TRY_ASSIGN(out[i], core::valof_expr(mk::call(std::string(concat_add_name()), {ls->elems[i], rs->elems[i]}), env));
    }
  }
  // The result takes the left element type and the left shape list's location.
  return mk::tensor_t(*lt->elem, Expr(Expr::List{std::move(out), ls->loc}));
}

}  // namespace ormik::passes
