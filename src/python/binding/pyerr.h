// Raising the core's Python error values, and fetching the interpreter's
// own exceptions into them. The values and their makers live in the core
// library (core/pyerr.h); only what touches the interpreter is here.
#pragma once

#include <string>

#include "core/pyerr.h"
#include "python/binding/error.h"
#include "python/binding/python.h"

namespace ormik::binding {

using core::core_error_to_pyerr;
using core::PyErr;
using core::pyerr_from_message;
using core::pyerr_from_str;
using core::pyerr_not_implemented;
using core::PyErrType;
using core::PyResult;

// Sets the interpreter's error indicator: `type(message)`, or a fetched
// exception restored exactly as it was raised. Needs the GIL.
void raise_pyerr(const PyErr& err) noexcept;

// Takes the pending exception (normalised, with its traceback) into a value,
// clearing the indicator. With none pending, a TypeError saying so.
PyErr fetch_pyerr();

// The exception object of a fetched error (borrowed), or null.
PyObject* pyerr_value(const PyErr& err);

// Whether the error is a fetched exception of `type` or a subclass.
bool pyerr_matches(const PyErr& err, PyObject* type);

// Whether the error may be dropped or re-raised as another exception: our
// own messages but internal errors, and fetched `Exception`s other than
// `MemoryError`.
bool pyerr_is_droppable(const PyErr& err);

// The error as "{type name}: {str(value)}" (`render_error`).
std::string pyerr_text(const PyErr& err);

// The text the error shows inside another message: `str()` of the
// exception value (our own message as it is), else `pyerr_text`.
std::string pyerr_str(const PyErr& err);

}  // namespace ormik::binding
