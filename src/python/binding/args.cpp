/*
 * Binds a call's positional tuple and keyword dict into a caller-provided array ordered by
 * parameter, raising TypeError with CPython's wording on any mismatch. Positional values fill the
 * first slots, then each keyword is matched by name to a slot that is still empty, and finally
 * every required slot still null is reported together in one message.
 */
#include "python/binding/args.h"

#include <string>

#include "python/binding/ref.h"

namespace ormik::binding {

namespace {

std::string quoted_list(const char* const* names, const size_t* which, size_t n) {
  // 'a' / 'a' and 'b' / 'a', 'b', and 'c', as CPython lists missing names.
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    // The separator depends on the count: with n=2 it is always " and ", while with n=3 it is ", "
    // before 'b' and ", and " before 'c'.
    if (i > 0) out += n == 2 ? " and " : (i + 1 == n ? ", and " : ", ");
    out += '\'';
    out += names[which[i]];
    out += '\'';
  }
  return out;
}

// For example, count=3, required=1, given=4 gives "op() takes from 1 to 3 positional arguments but
// 4 were given".
void too_many(const char* fn, size_t count, size_t required, size_t given) {
  std::string takes = required == count
                          ? std::to_string(count)
                          : "from " + std::to_string(required) + " to " + std::to_string(count);
  const char* plural = (required == count && count == 1) ? "" : "s";
  PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zu %s given", fn,
               takes.c_str(), plural, given, given == 1 ? "was" : "were");
}

}  // namespace

namespace detail {

bool bind_args(const char* fn, const char* const* names, size_t count, size_t required,
               PyObject* args, PyObject* kwargs, PyObject** out) {
  // A null tuple counts as no positional arguments; a non-tuple makes PyTuple_Size return -1 with
  // its error already set.
  Py_ssize_t npos = args ? PyTuple_Size(args) : 0;
  if (npos < 0) return false;
  size_t given = static_cast<size_t>(npos);
  if (given > count) {
    too_many(fn, count, required, given);
    return false;
  }
  // These are borrowed references, and unfilled slots start null so the keyword pass and the
  // missing check can tell which are open.
  for (size_t i = 0; i < count; ++i) out[i] = i < given ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      size_t i = 0;
      while (i < count && (!PyUnicode_Check(key) || PyUnicode_CompareWithASCIIString(key, names[i]) != 0)) ++i;
      if (i == count) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fn, key);
        return false;
      }
      if (out[i]) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fn, names[i]);
        return false;
      }
      out[i] = value;
    }
  }
  size_t missing[16];
  size_t nmissing = 0;
  // Only the leading `required` slots are checked, so optional ones may stay null.
  for (size_t i = 0; i < required && i < 16; ++i)
    if (!out[i]) missing[nmissing++] = i;
  if (nmissing > 0) {
    std::string list = quoted_list(names, missing, nmissing);
    PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", fn, nmissing,
                 nmissing == 1 ? "" : "s", list.c_str());
    return false;
  }
  return true;
}

}  // namespace detail

bool bind_no_args(const char* fn, PyObject* args, PyObject* kwargs) {
  // With count 0, any positional argument fails as "takes 0 positional arguments" and any keyword
  // as unexpected; `names` and `out` are never read.
  return detail::bind_args(fn, nullptr, 0, 0, args, kwargs, nullptr);
}

}  // namespace ormik::binding
