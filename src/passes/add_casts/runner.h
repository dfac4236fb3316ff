#pragma once

#include "core/elaborator/pass.h"

namespace ormik::passes {

// The definition's body rebuilt by add_casts and checked against `type`:
// numeric literals whose types were open are defaulted, and casts that
// change nothing are removed. Errors come back unchanged.
Result<Expr> run_add_casts_pass(const Expr& type, const Expr& term, const Scope& scope, const Env& env);

}  // namespace ormik::passes
