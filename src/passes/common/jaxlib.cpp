/*
 * Refuses a `jaxlib` target that is not a String literal once its solved unknowns are substituted
 * and it is evaluated.
 */
#include "passes/common/jaxlib.h"

namespace ormik::passes {

Result<void> check_jaxlib_target(const Expr& target, const Env& env, const ElabState& state) {
  TRY_ASSIGN(Expr v, core::valof_expr(core::zonk_expr(target, state.subst), env));
  if (!core::is<Expr::String>(v)) {
    return invalid_arguments(format("`jaxlib` target must be a compile-time string, found `{}`", v));
  }
  return {};
}

}  // namespace ormik::passes
