// Helper instantiation of `adapt`: a helper named by a definition is
// replaced by its instance for the leaf types.
#pragma once

#include "core/elaborator/pass.h"

namespace ormik::passes {

// The helper term the rebuilt `adapt` applies. When argument 0 as written
// names one of the state's definitions, the helper is instantiated for
// placeholder arguments "__adapt_leaf_{}" typed by `leaf_types` (in copies
// of the scope and environment; the instance is recorded in the state) and
// the instance's `Var` is returned; otherwise a copy of `helper`, the helper
// as elaborated.
Result<Expr> instantiate_helpers_adapt_leaf_helper(const ExprList& args, const Expr& helper,
                                                   const ExprList& leaf_types, const Scope& scope,
                                                   const Env& env, InstantiationState& state);

}  // namespace ormik::passes
