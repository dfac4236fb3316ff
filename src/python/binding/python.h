// The one include of the interpreter's API: the stable ABI of CPython 3.11.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
// `#` formats (`s#`, `y#`) are not used: built with 3.13's headers, the
// module calls the entries that 3.11 and 3.12 keep for old callers, which
// refuse them with a SystemError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
