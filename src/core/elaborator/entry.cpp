/*
 * Runs the type checker pass on its own. Each entry point starts from a fresh state with flexible
 * literals and elaborates once. It then solves pending constraints and defaults literal types.
 * Every error is mapped through map_error_exprs with that state, so solved unknowns show in the
 * report.
 */
#include "core/elaborator/entry.h"

#include "core/shape_eq.h"
#include "passes/pass.h"

namespace ormik::core {

using passes::TypeChecker;

namespace {

ElabState flexible_state() {
  ElabState state = elab_state_new();
  // Numeric literals then get literal unknowns that the context can fix, instead of 64-bit types
  // at once.
  state.flexible_literals = true;
  return state;
}

// Solves what elaboration left and fixes the open literal types; literal
// defaulting does not run when solving fails.
Result<void> settle(ElabState& state) {
  TRY(solve_pending(state));
  return default_literal_types(state);
}

}  // namespace

Result<void> type_check_against(const Expr& expected, const Expr& term, const Scope& scope,
                                const Env& env) {
  ElabState state = flexible_state();
  uint64_t any = kAnyRank;
  Result<Expr> checked = elaborator_check(expected, any, term, scope, env, TypeChecker{}, state);
  if (!checked) return map_error_exprs(checked.error(), state);
  Result<void> settled = settle(state);
  if (!settled) return map_error_exprs(settled.error(), state);
  return {};
}

Result<Expr> type_check_infer(const Expr& term, const Scope& scope, const Env& env) {
  ElabState state = flexible_state();
  Result<Expr> type = elaborator_infer(term, scope, env, TypeChecker{}, state);
  if (!type) return map_error_exprs(type.error(), state);
  Result<void> settled = settle(state);
  if (!settled) return map_error_exprs(settled.error(), state);
  // A settled type needs no substitution. Anything else gets the solved unknowns zonked in.
  if (is_settled_type(*type)) return type;
  return zonk_expr(*type, state.subst);
}

}  // namespace ormik::core
