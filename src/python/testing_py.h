// Entries for the tests only (built when ORMIK_TEST_BUILD is defined): they
// expose the frontend's intermediate results, and what `Tensor` calls, to
// Python, outside `__all__`.
#pragma once

#include "python/binding/python.h"

namespace ormik::frontend {

// Adds the entries that testing_py.cpp lists to the module; -1 with an
// exception set on failure.
int add_test_entries(PyObject* module);

}  // namespace ormik::frontend
