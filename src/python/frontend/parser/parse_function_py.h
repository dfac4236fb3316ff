// Reading a decorated Python function into a checked definition. The
// interpreter is reached only here (and in the adapter); the lowering it
// drives is Python-free.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/opdef.h"
#include "core/pyerr.h"
#include "python/binding/python.h"

namespace ormik::frontend {

// Whether reading a function refuses the first construct of its body that
// the core does not express (as decoration does), or keeps it as a `Todo`.
enum class UnsupportedSyntax { Refuse, Keep };

// The function's definition, lowered but not type-checked: its source read
// through `inspect` and `textwrap`, parsed, the top-level definition named
// by `__name__` found and lowered. Our own errors are TypeErrors; errors of
// the Python calls made on the way come back unchanged. Needs the GIL.
core::PyResult<OpDef> parse_op_function(PyObject* function,
                                        UnsupportedSyntax unsupported = UnsupportedSyntax::Refuse);

// Source lines read by `inspect` and the line (from 1) they start at.
struct SourceLines {
  std::string text;
  uint64_t first_line = 0;
};

// The source of a decorated function or class read from its first
// decorator's `@`, for when `inspect` began it at the line `first_line` of
// that decorator's expression, below the `@` (Python 3.13): such text does
// not parse, or holds no definition. The block is read by `inspect` from
// the file lines it already has. None when no `@` stands to be put back or
// the lines cannot be read; an error only for exceptions that must not be
// dropped.
core::PyResult<std::optional<SourceLines>> source_from_decorator(PyObject* inspect, PyObject* object,
                                                                 uint64_t first_line);

// What `op` does at decoration: `parse_op_function`, refusing syntax the
// core cannot express, then the body checked against the signature.
core::PyResult<OpDef> decorate_function(PyObject* function);

}  // namespace ormik::frontend
