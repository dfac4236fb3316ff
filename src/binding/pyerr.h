// Raising the core's Python error values. The values and their makers live
// in the core library (core/pyerr.h); only raising needs the interpreter.
#pragma once

#include "core/pyerr.h"

namespace ormik::binding {

using core::core_error_to_pyerr;
using core::PyErr;
using core::pyerr_from_message;
using core::pyerr_from_str;
using core::pyerr_not_implemented;
using core::PyErrType;
using core::PyResult;

// Sets the interpreter's error indicator: `type(message)`. Needs the GIL.
void raise_pyerr(const PyErr& err) noexcept;

}  // namespace ormik::binding
