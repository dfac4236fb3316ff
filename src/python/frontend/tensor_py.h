// `Tensor`: the module's array value, a wrapped array object of another
// library (a NumPy or JAX array, any DLPack producer) with its shape and
// element type; and the conversion of any Python value into one.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "python/binding/ref.h"

namespace ormik::frontend {

// The payload of a `Tensor`.
struct TensorData {
  std::vector<int64_t> shape;
  binding::Ref value;  // the wrapped array
  binding::Ref dtype;  // the array's own `dtype`, or a DLPack type name
};

struct DlpackMetadata {
  std::vector<int64_t> shape;
  binding::Ref dtype;  // its str() names the element type
};

// The shape and element type of a DLPack producer: its `shape` and `dtype`
// attributes when both read and the shape is a sequence of integers,
// otherwise what its `__dlpack__()` capsule describes. `out` stays empty
// when the value has no readable `__dlpack__`. Failures that only mean "not
// this road" are dropped, but never a non-`Exception` (a Ctrl-C) or a
// `MemoryError`. False with the error set.
bool read_dlpack_metadata(PyObject* value, std::optional<DlpackMetadata>& out);

// A DLPack producer as it is, anything else through `numpy.array`. False
// with the error set.
bool tensor_data_from_py(PyObject* value, TensorData& out);

// Whether `obj` is a `Tensor` (or of a subclass).
bool is_tensor_instance(PyObject* obj) noexcept;
// The payload of a `Tensor`, borrowed from it; null (no error) otherwise.
const TensorData* tensor_data_of(PyObject* obj) noexcept;

// A new `Tensor` holding `data`; null with the error set.
PyObject* new_tensor_object(TensorData data);
// `Tensor(obj)`; null with the error set.
PyObject* new_tensor_from_value(PyObject* obj);
// The wrapped array of a `Tensor`, or of `obj` converted; a new reference,
// null with the error set.
PyObject* tensor_value_of(PyObject* obj);

// The built-ins that `Tensor`'s operators and methods call, in the
// registry's order; each row with a `Tensor` position must be among them.
std::vector<std::string_view> builtins_called_by_tensor();

}  // namespace ormik::frontend
