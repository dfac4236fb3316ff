// Proves two closed dimension terms equal under integer arithmetic, by
// equality saturation on an e-graph with constant folding. Answers true
// (proven) or false (disproven, or not proven within the limits); never
// binds anything.
#pragma once

#include "core/error.h"
#include "core/expr.h"

namespace ormik::solver {

// Both sides must be zonked and hold no unknown the caller still wants to
// solve. Fails only on terms the prover does not understand.
core::Result<bool> prove_shape_eq(const core::Expr& lhs, const core::Expr& rhs);

}  // namespace ormik::solver
