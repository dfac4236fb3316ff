// Python values as core terms: the arguments of every `OP` call, the values
// of captured names and of imported module attributes.
//
// The first of the two readers of a call's arguments: this one says what a
// value is, as a term, for decoration and the call's type check; the other,
// python/jax/convert_py.h, turns the checked arguments into what the
// generated JAX function takes, as their types ask.
//
//   int, float, str            Int, Float, String (bool is refused)
//   int, float, bool, str      IntT 64, FloatT 64, Bool, StringT (the types)
//   a dtype object             its element type
//   list, tuple                List, Tuple of the converted elements
//   dict                       Record of its entries (string keys)
//   slice                      __slice__(start, stop[, step])
//   Tensor, DLPack producer    InMemoryTensor
//   instance of a class with annotated fields   Record of those fields
//
// Nesting is bounded (the interpreter's recursion limit, and at most
// `kMaxValueNesting` levels), so a self-containing list is a RecursionError,
// never a stack overflow. Errors of the Python calls made on the way come
// back unchanged.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/expr.h"
#include "core/pyerr.h"
#include "python/binding/python.h"

namespace ormik::frontend {

inline constexpr int kMaxValueNesting = 1000;

core::PyResult<core::Expr> convert_python_value(PyObject* value);

// The element type a dtype object names through its string form. Results
// are kept by object (holding a reference), since `str()` of a dtype runs
// Python code.
core::PyResult<core::Expr> tensor_dtype_from_python(PyObject* dtype);

core::PyResult<core::Expr> convert_python_slice(PyObject* slice);

// The annotated field names of the object's class, when the object has a
// `__dict__` and its type a non-empty `__annotations__` dict.
core::PyResult<std::optional<std::vector<std::string>>> record_class_annotations(PyObject* value);

// (name, the converted attribute), or "record value is missing field ...".
core::PyResult<std::pair<std::string, core::Expr>> record_field_from_python(PyObject* value, const std::string& name);

}  // namespace ormik::frontend
