// Indexing a `Tensor` compiles a small program of its own: a one-parameter
// op "__tensor_index__" whose body indexes its parameter "x" with the
// selectors of the subscript. It goes through the ordinary call path, so it
// is checked, lowered and cached like any other call. The index values are
// part of the body: each distinct key compiles once per receiver type.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/expr.h"
#include "frontend/opdef.h"

namespace ormik::frontend {

inline constexpr const char* kTensorIndexOpName = "__tensor_index__";
inline constexpr const char* kTensorIndexParam = "x";

// The rank of the definition's one binder, from the receiver's type: the
// length of a literal shape list, 1 for a tensor of any other shape, 0 for
// anything else.
uint64_t tensor_index_binder_rank(const core::Expr& receiver_type);

// The indexing definition for `receiver` (a converted term; only its type
// is kept) under `selectors`. The receiver and then the index term are
// type-checked here, so a key out of bounds fails before anything compiles.
core::Result<OpDef> make_tensor_index_definition(const core::Expr& receiver,
                                                 std::vector<core::IndexSelector> selectors);

}  // namespace ormik::frontend
