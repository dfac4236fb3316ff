// The type checker's answer for a call of a shape primitive (a reducer,
// reshape, permute or unsqueeze) or of concat on arguments of settled types,
// with integer literals as dimensions, axes and shapes, when the check would
// accept it: found without elaborating, for the calls of built-in ops and
// Tensor methods on concrete tensors (type_check_infer). None for any other
// call, and for every call the check refuses, so that its errors come from
// the check itself.
#pragma once

#include <optional>

#include "core/elaborator/elaborator.h"

namespace ormik::passes {

std::optional<core::Expr> settled_shape_call_type(const core::Expr& term, const core::Scope& scope);

}  // namespace ormik::passes
