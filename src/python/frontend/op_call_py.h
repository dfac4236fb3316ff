// Calling an op: the one road from Python values to a result computed by
// JAX, taken by `OP.__call__` and by every road that runs a built-in op.
#pragma once

#include <cstdint>

#include "core/opdef.h"
#include "python/binding/python.h"

namespace ormik::frontend {

// Binds `args` (a tuple) and `kwargs` (a dict, or null) to the parameters
// of `def`, converts them into core terms, type-checks the call, finds or
// compiles its program and runs it. `def_hash` is `opdef_key_hash(*def)`,
// which callers compute once per definition. A new reference, or null with
// the error set.
//
// Errors of binding, conversion and the type check are raised as they are;
// every later error (program cache, compilation, JAX set-up, argument
// conversion, the run, result conversion) keeps its type and gets
// "\n\n[Ormik Internal Bug]" appended to its message.
PyObject* call_op_from_python(const OpDefPtr& def, uint64_t def_hash, PyObject* args, PyObject* kwargs);

}  // namespace ormik::frontend
