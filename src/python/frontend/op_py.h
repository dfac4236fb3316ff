// `OP`, the class of compiled ops: each instance holds one definition,
// never changed, and the identifier of the thread that made it. Instances
// come from `op`, from the module's built-ins and from `Model`; Python code
// cannot create one.
#pragma once

#include <string_view>

#include "core/opdef.h"
#include "python/binding/python.h"

namespace ormik::frontend {

// The `OP` type object (borrowed; made on first use). Null with an internal
// error set when it cannot be made.
PyTypeObject* op_type_object() noexcept;

// A new `OP` holding `def`, bound to the calling thread. Null with the
// error set.
PyObject* new_op_object(OpDefPtr def) noexcept;

// A new `OP` for a generated training program, whose calls refuse an
// `int` batch_size below 1 before anything compiles. Null with the error set.
PyObject* new_learn_op_object(OpDefPtr def) noexcept;

// The definition of `obj` when it is an `OP` (or of a subclass); null
// otherwise, with no error set. Borrowed from `obj`.
const OpDefPtr* downcast_op(PyObject* obj) noexcept;

// The work of `op(obj)`: reads, lowers and checks the function, then wraps
// its definition. A new reference, or null with the error set.
PyObject* make_op_from_function(PyObject* obj);

// A new `OP` for the built-in `name`; an unknown name is an internal error.
PyObject* new_builtin_op(std::string_view name);

// The module function `op`, ready to be added to the module.
PyObject* new_op_function(PyObject* module);

}  // namespace ormik::frontend
