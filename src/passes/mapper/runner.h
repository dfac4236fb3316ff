#pragma once

#include <cstdint>

#include "core/elaborator/pass.h"

namespace ormik::passes {

// The definition's body rebuilt by the mapper: implicit mapping written out
// as `map`, tuple subscripts as `__tuple_get__`, reduced dimensions counted
// from the end. Fresh "map_arg__{}" names are drawn from `counter`, the
// compilation's one counter, which is written back only on success.
Result<Expr> run_mapper_pass(const Expr& term, const Scope& scope, const Env& env, uint64_t& counter);

}  // namespace ormik::passes
