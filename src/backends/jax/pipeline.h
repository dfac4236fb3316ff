// What compiling one call shape yields for the runtime.
#pragma once

#include <cstddef>

#include "core/expr.h"

namespace ormik::backends::jax {

// A parameter of the entry function that takes a value at run time: its
// inferred core type and the position of the call argument that supplies it.
struct RuntimeParam {
  core::Expr ty;
  size_t position = 0;
};

}  // namespace ormik::backends::jax
