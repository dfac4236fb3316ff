/*
 * Checks the term against the type at any rank with literals left flexible. It then solves pending
 * constraints and defaults literal types before zonking the solutions into the term and dropping
 * needless casts.
 */
#include "passes/add_casts/runner.h"

#include "core/shape_eq.h"
#include "passes/add_casts/simplify_casts.h"

namespace ormik::passes {

Result<Expr> run_add_casts_pass(const Expr& type, const Expr& term, const Scope& scope, const Env& env) {
  ElabState state = core::elab_state_new();
  state.flexible_literals = true;
  uint64_t any = core::kAnyRank;
  TRY_ASSIGN(TypedTerm checked, core::elaborator_check(type, any, term, scope, env, AddCasts{}, state));
  TRY(core::solve_pending(state));
  TRY(core::default_literal_types(state));
  core::zonk_in_place(checked.term, state.subst);
  return simplify_casts(std::move(checked.term));
}

}  // namespace ormik::passes
