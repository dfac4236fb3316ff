// Conversion between an op call's Python values and what the generated JAX
// function takes and returns.
//
// The second of the two readers of a call's arguments: the first,
// python/frontend/parser/values_py.h, reads each value as a term for the
// type check; this one takes the values the check accepted and makes of
// each what its checked type asks JAX for, and reads the results back.
//
// Before a run, each runtime argument becomes what its core type asks for:
// tensors and scalars become JAX arrays of the type's dtype (placed on the
// first device when that is not the CPU), lists and tuples are rebuilt item
// by item, records become dicts of their fields; values of any other type
// pass unchanged. A NumPy array on a CPU-only JAX stays a NumPy array, a
// copy of its own in the type's dtype, which the compiled executable's call
// imports (the run imports it itself for a call of the plain function).
// After the run, a record result becomes a dict, or an instance of the
// class of an example argument; any other result is returned as JAX
// produced it.
//
// Everything here needs the interpreter lock. Failures return null or false
// with the Python error set: our own messages are TypeErrors, errors of the
// Python calls made travel unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "backends/jax/pipeline.h"
#include "core/expr.h"
#include "python/binding/ref.h"

namespace ormik::backends::jax {

// One bound argument of an op call, in parameter order.
struct BoundArg {
  core::Expr term;        // the argument as a core term
  binding::Ref object;    // the Python value it came from; empty for a default
};

// The runtime arguments, converted, in runtime-parameter order; stops at
// the first error.
bool call_convert_runtime_args(const std::vector<RuntimeParam>& params, const std::vector<BoundArg>& args,
                               std::vector<binding::Ref>& out);

// Where a runtime value came from, when it came from its whole argument
// alone: the argument itself (a JAX array of the parameter's dtype), or a
// copy of it (a NumPy array of the parameter's dtype). What conversion makes
// of an argument depends only on its kind of array, shape and dtype, so the
// arguments of a later call that match these in every respect convert the
// same way.
enum class ValueSource : uint8_t { Argument, HostCopy };

// The source of each of `values`, converted for `params` from `args`; none
// when some value came otherwise. False with the Python error set.
bool runtime_value_sources(const std::vector<RuntimeParam>& params, const std::vector<BoundArg>& args,
                           const std::vector<binding::Ref>& values, std::optional<std::vector<ValueSource>>& out);

// The runtime values of `args` by their sources. False with the Python
// error set.
bool runtime_values_from_sources(const std::vector<RuntimeParam>& params, const std::vector<ValueSource>& sources,
                                 const std::vector<BoundArg>& args, std::vector<binding::Ref>& out);

// `value` converted for a parameter of type `ty`.
binding::Ref call_marshal_arg(PyObject* value, const core::Expr& ty);

// The array-like object inside `value`: a Tensor's wrapped array, the
// result of `to_tensor()`, or the value itself.
binding::Ref call_tensor_arg_value(PyObject* value);

// The `jax.numpy` dtype of a scalar or tensor type. False with the error
// set; true with `out` empty for any other type.
bool call_jnp_dtype(const core::Expr& ty, binding::Ref& out);

// `value` as a JAX array of `dtype` (when given) on the target device; a
// NumPy array on a CPU-only JAX as its own copy in that dtype.
binding::Ref call_tensor_to_jax_array(PyObject* value, PyObject* dtype);

// A record field of `obj`: a dict's item or an attribute.
binding::Ref call_get_record_field(PyObject* obj, std::string_view name);

// The value handed back to the caller for a result of type `ty`. `example`
// (may be null) is an argument whose class the record comes back as.
binding::Ref call_unmarshal_result(PyObject* result, const core::Expr& ty, PyObject* example);

}  // namespace ormik::backends::jax
