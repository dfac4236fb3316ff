// Reading attributes: names for hot paths, made and interned once per
// process (never released), so a lookup neither builds a string nor hashes
// it again; and probes that tell a missing attribute from a failing one.
//
//   Ref lower = Ref::steal(get_attr(f, ORMIK_INTERNED("lower")));
//
// The expression is null with the error set when the string cannot be made;
// `get_attr` then fails with that error.
#pragma once

#include <atomic>

#include "binding/ref.h"

namespace ormik::binding {

// The interned `text`, made on first use and kept in `cell`.
inline PyObject* interned(std::atomic<PyObject*>& cell, const char* text) {
  PyObject* name = cell.load(std::memory_order_acquire);
  if (name) return name;
  name = PyUnicode_InternFromString(text);
  if (!name) return nullptr;
  PyObject* expected = nullptr;
  if (!cell.compare_exchange_strong(expected, name, std::memory_order_acq_rel)) {
    Py_DECREF(name);
    return expected;
  }
  return name;
}

// `obj.name` (a new reference); null with the error set, also when `name`
// is null because it could not be made.
inline PyObject* get_attr(PyObject* obj, PyObject* name) { return name ? PyObject_GetAttr(obj, name) : nullptr; }

// Reads `obj.name` into `out`: empty when the attribute is missing (the
// AttributeError is cleared); false with the error set for any other
// failure. Not PyObject_HasAttr, which swallows every error.
inline bool probe_attr(PyObject* obj, PyObject* name, Ref& out) {
  out = Ref::steal(get_attr(obj, name));
  if (out) return true;
  if (!name || !PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return true;
}

// Bounds the depth of a walk over nested Python values: past the
// interpreter's recursion limit it raises RecursionError instead of
// overflowing the C stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  // False when the limit was reached (RecursionError set).
  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace ormik::binding

#define ORMIK_INTERNED(text)                              \
  ([]() -> PyObject* {                                    \
    static std::atomic<PyObject*> ormik_interned_cell{};  \
    return ::ormik::binding::interned(ormik_interned_cell, text); \
  }())
