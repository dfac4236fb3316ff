// Element types named by the string form of a dtype object: NumPy's and
// JAX's names ("float32"), PyTorch's ("torch.float32"), and DLPack's.
#pragma once

#include <optional>
#include <string_view>

#include "core/expr.h"

namespace ormik::frontend {

// Bool, IntT or FloatT for a known name; none for every other name
// (unsigned, complex and 8-bit float types among them).
std::optional<core::Expr> element_type_of_dtype_name(std::string_view name);

}  // namespace ormik::frontend
