// Indexing a `Tensor` compiles a small program of its own: a one-parameter
// op "__tensor_index__" whose body indexes its parameter "x" with the
// selectors of the subscript. It goes through the ordinary call path, so it
// is checked, lowered and cached like any other call. The index values are
// part of the body: each distinct key compiles once per receiver type.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/expr.h"
#include "core/opdef.h"

namespace ormik::frontend {

inline constexpr const char* kTensorIndexOpName = "__tensor_index__";
inline constexpr const char* kTensorIndexParam = "x";

// The rank of the definition's one binder, from the receiver's type: the
// length of a literal shape list, 1 for a tensor of any other shape, 0 for
// anything else.
uint64_t tensor_index_binder_rank(const core::Expr& receiver_type);

// The type of `receiver` (a converted term), which the definition's
// parameter takes.
core::Result<core::Expr> tensor_index_receiver_type(const core::Expr& receiver);

// The indexing definition for a receiver of `receiver_type` under
// `selectors`. The index term is type-checked here, so a key out of bounds
// fails before anything compiles.
core::Result<OpDef> make_tensor_index_definition(core::Expr receiver_type,
                                                 std::vector<core::IndexSelector> selectors);

// The indexing definitions made last. One key on tensors of one type makes
// the same definition every time, so a repeated subscript can take the one
// made before, and the call path then knows the call by its definition.
// A fixed number are kept; the oldest goes first.
class RecentTensorIndexDefinitions {
 public:
  struct Entry {
    OpDefPtr def;
    uint64_t hash = 0;  // the caller's hash of `def`
  };

  // The entry whose definition takes `receiver_type` and indexes it with
  // `selectors`, or null.
  const Entry* find(const core::Expr& receiver_type, const std::vector<core::IndexSelector>& selectors) const;
  const Entry& remember(Entry entry);

  static constexpr size_t kSize = 8;

 private:
  std::array<Entry, kSize> entries_;
  size_t next_ = 0;
};

}  // namespace ormik::frontend
