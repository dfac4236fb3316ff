// Shape equations: solved at once when an unknown can be bound or a linear
// equation in one unknown solved, deferred while unknowns remain, proved on
// an e-graph when closed; and the loop that settles every pending constraint
// at the end of an elaboration run.
#pragma once

#include <utility>
#include <vector>

#include "core/error.h"
#include "core/state.h"

namespace ormik::core {

Result<void> solve_shape_eq(ElabState& state, const Expr& left, const Expr& right);
bool assign_unknown(const Expr& a, const Expr& b, ElabState& state);
bool solve_linear_eq(const Expr& app, const Expr& other, ElabState& state);
bool has_unknowns(const Expr& e);
Result<PendingList> recheck_deferred_eqs(ElabState& state,
                                         const std::vector<std::pair<Expr, Expr>>& eqs);
Result<void> solve_pending(ElabState& state);
// After `solve_pending`: UnableToSolve for the first waiting `append`
// equation when the waiting ones have no answer for any values of their
// unknowns, even with each open arithmetic dimension taken as free.
Result<void> refuse_unsatisfiable_appends(ElabState& state);
Result<void> default_literal_types(ElabState& state);

}  // namespace ormik::core
