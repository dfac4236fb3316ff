/*
 * Infers the body with the mapper, solves pending constraints, writes the counter back, then
 * substitutes solutions into the term.
 */
#include "passes/mapper/runner.h"

#include "core/shape_eq.h"

namespace ormik::passes {

Result<Expr> run_mapper_pass(const Expr& term, const Scope& scope, const Env& env, uint64_t& counter) {
  MapperState state{core::elab_state_new(), counter};
  TRY_ASSIGN(TypedTerm out, core::elaborator_infer(term, scope, env, Mapper{}, state));
  // A failure here returns before `counter` is written back.
  TRY(core::solve_pending(state.elab));
  counter = state.map_arg_counter;
  core::zonk_in_place(out.term, state.elab.subst);
  return std::move(out.term);
}

}  // namespace ormik::passes
