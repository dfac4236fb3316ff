// The key under which a compiled program is kept: the called definition and
// the call's argument terms, with every in-memory tensor counted as its type,
// so that calls that differ only in tensor data share a program while each
// distinct constant (a number, a string, a scalar type) compiles once.
//
// The key holds the op's shared, immutable definition rather than a copy:
// two definitions are the same key part when they are one object, or else
// when they are equal field by field (name; lambda parameters, body and
// location; signature and its location; environment and typing scope;
// captured definitions; bound arguments). Terms compare through `expr_cmp`
// and `expr_eq`, which ignore locations inside terms; only the locations of
// the lambda and the signature themselves take part.
//
// A lookup copies nothing: an `OpCallProbe` borrows the definition and the
// unerased argument terms and is hashed and compared as if it were erased.
// The erased copy is made only when a key is stored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/expr.h"
#include "core/opdef.h"

namespace ormik::backends::jax {

// ---------------------------------------------------------------------------
// Definitions as key parts.

// A total order over definitions, field by field; `opdef_key_eq` agrees
// with it.
core::Ordering opdef_key_cmp(const frontend::OpDef& a, const frontend::OpDef& b);
bool opdef_key_eq(const frontend::OpDef& a, const frontend::OpDef& b);
// Equal definitions hash equally. Costs a walk over the definition: callers
// compute it once per definition object.
uint64_t opdef_key_hash(const frontend::OpDef& def);

// ---------------------------------------------------------------------------
// Terms as key parts: an in-memory tensor counts as its type.

// Equal for a term and its erased copy.
uint64_t erased_expr_hash(const core::Expr& e);
// Whether `term` erased would equal `erased`, which holds no in-memory
// tensor. Tensors sit in argument terms only where conversion puts them
// (at the top, inside lists, tuples, tensors, records and applications);
// one found anywhere else makes the answer false, which costs a second
// compilation of an equal key, never a wrong program.
bool erased_expr_eq(const core::Expr& term, const core::Expr& erased);

// ---------------------------------------------------------------------------

// The argument terms of a call, borrowed from whatever holds them.
struct ArgTermsView {
  const void* base = nullptr;
  size_t count = 0;
  const core::Expr& (*at)(const void* base, size_t i) = nullptr;

  const core::Expr& operator[](size_t i) const { return at(base, i); }
  size_t size() const { return count; }
};

// A view of the member `Term` of each element of an array of `T`.
template <class T, core::Expr T::*Term>
ArgTermsView arg_terms_view(const T* items, size_t count) {
  return {items, count, [](const void* base, size_t i) -> const core::Expr& {
            return static_cast<const T*>(base)[i].*Term;
          }};
}
inline ArgTermsView arg_terms_view(const core::ExprList& terms) {
  return {terms.data(), terms.size(),
          [](const void* base, size_t i) -> const core::Expr& { return static_cast<const core::Expr*>(base)[i]; }};
}

// A call being looked up.
struct OpCallProbe {
  const frontend::OpDefPtr* def;
  ArgTermsView args;
  uint64_t hash;
};
// `def_hash` is `opdef_key_hash(**def)`.
OpCallProbe make_op_call_probe(const frontend::OpDefPtr& def, uint64_t def_hash, ArgTermsView args);

struct OpCallKey {
  frontend::OpDefPtr def;
  // Copies of the argument terms, erased.
  core::ExprList args;
  uint64_t hash = 0;
};

// The key to store for `probe`: the definition shared, the terms copied and
// erased.
OpCallKey make_op_call_key(const OpCallProbe& probe);

// Whether `probe` is a call under `key`.
bool op_call_key_matches(const OpCallKey& key, const OpCallProbe& probe);

// The order of stored keys: definition, then the terms element by element,
// the shorter list first. `op_call_key_eq` agrees with it.
core::Ordering op_call_key_cmp(const OpCallKey& a, const OpCallKey& b);
bool op_call_key_eq(const OpCallKey& a, const OpCallKey& b);

}  // namespace ormik::backends::jax
