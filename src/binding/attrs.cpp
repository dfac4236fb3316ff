/*
 * Implements the reads declared in attrs.h. Each `get_attr` variant makes a new reference through
 * the interpreter and passes it to attr_result, which decides between a value, a missing attribute
 * and an error. DictItems::of calls the base `dict.items` on the object and keeps an iterator over
 * the view it returns. Each call to next then takes one pair from that iterator.
 */
#include "binding/attrs.h"

namespace ormik::binding {

namespace {

// A non-empty `r` passes through. An empty one is success only when `may_be_missing` holds and the
// pending error is AttributeError, which is cleared so the caller sees an empty Ref.
PyResult<Ref> attr_result(Ref r, bool may_be_missing) {
  if (!r) {
    if (!may_be_missing || !PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_pyerr();
    PyErr_Clear();
  }
  return r;
}

// When `name.get()` yields null, the object is never read and the result is an empty Ref, handled
// like any failed read.
Ref read(PyObject* o, AttrName& name) {
  PyObject* key = name.get();
  return Ref::steal(key ? PyObject_GetAttr(o, key) : nullptr);
}

}  // namespace

PyResult<Ref> get_attr(PyObject* o, const char* name) {
  return attr_result(Ref::steal(PyObject_GetAttrString(o, name)), false);
}
PyResult<Ref> get_attr(PyObject* o, AttrName& name) { return attr_result(read(o, name), false); }

PyResult<Ref> get_attr_if_present(PyObject* o, const char* name) {
  return attr_result(Ref::steal(PyObject_GetAttrString(o, name)), true);
}
PyResult<Ref> get_attr_if_present(PyObject* o, AttrName& name) { return attr_result(read(o, name), true); }

PyObject* read_attr(PyObject* o, AttrName& name) { return read(o, name).release(); }

bool read_attr_if_present(PyObject* o, AttrName& name, Ref& out) {
  out = read(o, name);
  if (out) return true;
  // A null key is a failure before the pending error is inspected, so it is never mistaken for a
  // missing attribute and cleared.
  if (!name.get() || !PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();
  return true;
}

PyResult<DictItems> DictItems::of(PyObject* dict) {
  // `dict.items`, kept for the life of the process.
  static PyObject* items_method = nullptr;
  // A failed lookup leaves the static null, so the next call tries again.
  if (!items_method) {
    items_method = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), "items");
    if (!items_method) return fetch_pyerr();
  }
  Ref view = Ref::steal(PyObject_CallFunctionObjArgs(items_method, dict, nullptr));
  if (!view) return fetch_pyerr();
  Ref iter = Ref::steal(PyObject_GetIter(view.get()));
  if (!iter) return fetch_pyerr();
  return DictItems(std::move(iter));
}

PyResult<bool> DictItems::next(Ref& key, Ref& value) {
  Ref item = Ref::steal(PyIter_Next(iter_.get()));
  if (!item) {
    // PyIter_Next returns null both at the end and on error; only the pending error tells them
    // apart.
    if (PyErr_Occurred()) return fetch_pyerr();
    return false;
  }
  // This check keeps the reads at indices 0 and 1 in range.
  if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
    return pyerr_from_str("dict.items() produced an entry that is not a pair");
  }
  key = Ref::borrow(PyTuple_GetItem(item.get(), 0));
  value = Ref::borrow(PyTuple_GetItem(item.get(), 1));
  return true;
}

}  // namespace ormik::binding
