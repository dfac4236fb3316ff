// Removes the casts that add_casts puts on numeric literals wherever the
// cast changes nothing: `cast`(integer literal, i64) and `cast`(float
// literal, f64) become the literal, with its own location. Bottom-up, over
// every part of the term, types included; never fails.
#pragma once

#include "core/expr.h"

namespace ormik::passes {

core::Expr simplify_casts(core::Expr term);
core::IndexSelector simplify_casts_in_selector(core::IndexSelector selector);

}  // namespace ormik::passes
