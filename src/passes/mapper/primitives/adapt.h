// The mapper's expansion of `adapt`: no `adapt` application is left after
// the mapper pass.
#pragma once

#include "core/elaborator/pass.h"

namespace ormik::passes {

// The expansion at one position, whose type in the application's type is
// `position` (R at the top), with the trees' terms and types there (a1, ...,
// ak and N1, ..., Nk at the top): records become records of the expansions
// of their fields read with `__getattr__`, tuples (of two or more trees)
// tuples of their elements read by index, and every other position an
// application of `helper` to the leaf terms, with extra leading tensor
// dimensions mapped over explicitly (fresh "map_arg__{}" parameters from the
// state's counter).
Result<Expr> mapper_adapt_walk(const core::PiData& signature, const Expr& position, const ExprList& terms,
                               const ExprList& types, const Expr& helper, MapperState& state);

}  // namespace ormik::passes
