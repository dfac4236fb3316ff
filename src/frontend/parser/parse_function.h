// Reading a decorated Python function into a checked definition. The
// interpreter is reached only here (and in the adapter); the lowering it
// drives is Python-free.
#pragma once

#include "binding/python.h"
#include "core/pyerr.h"
#include "frontend/opdef.h"

namespace ormik::frontend {

// The function's definition, lowered but not type-checked: its source read
// through `inspect` and `textwrap`, parsed, the top-level definition named
// by `__name__` found and lowered. Our own errors are TypeErrors; errors of
// the Python calls made on the way come back unchanged. Needs the GIL.
core::PyResult<OpDef> parse_op_function(PyObject* function);

// What `op` does at decoration: `parse_op_function`, the refusal of syntax
// the core cannot express, then the body checked against the signature.
core::PyResult<OpDef> decorate_function(PyObject* function);

}  // namespace ormik::frontend
