// Solves equations between shapes joined by `append` with a bounded
// relational search, writing the first answer's solutions into the state.
#pragma once

#include <utility>
#include <vector>

#include "core/error.h"
#include "core/state.h"

namespace ormik::solver {

// Each constraint is (left, right). Returns the constraints that stay
// pending (as `Append`), or UnableToSolve for a closed one that fails.
core::Result<core::PendingList> solve_append_constraints(
    core::ElabState& state, const std::vector<std::pair<core::Expr, core::Expr>>& constraints);

}  // namespace ormik::solver
