// The argument binder of the module's methods and functions: binds a call's
// positional tuple and keyword dict to named parameters the way a Python
// function would, with CPython's own messages:
//
//   op() missing 1 required positional argument: 'obj'
//   op() takes 1 positional argument but 2 were given
//   op() got an unexpected keyword argument 'x'
//   op() got multiple values for argument 'obj'
#pragma once

#include <array>
#include <cstddef>

#include "python/binding/python.h"

namespace ormik::binding {

namespace detail {
bool bind_args(const char* fn, const char* const* names, size_t count, size_t required,
               PyObject* args, PyObject* kwargs, PyObject** out);
}

// The parameters of one function: `fn` as messages name it ("op", or
// "__dlpack__"), the parameter names, and how many of them are required (the
// rest are optional and bind to null when not given).
template <size_t N>
struct Params {
  const char* fn;
  std::array<const char*, N> names;
  size_t required = N;

  // Fills `out` with borrowed references (null for an absent optional one).
  // False with the TypeError set.
  bool bind(PyObject* args, PyObject* kwargs, std::array<PyObject*, N>& out) const {
    return detail::bind_args(fn, names.data(), N, required, args, kwargs, out.data());
  }
};

// Refuses every argument; for parameterless constructors.
bool bind_no_args(const char* fn, PyObject* args, PyObject* kwargs);

}  // namespace ormik::binding
