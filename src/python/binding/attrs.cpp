#include "python/binding/attrs.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace ormik::binding {

namespace {

// A missing attribute read through PyObject_GetAttr first builds its
// AttributeError, message and all, only for us to clear it: on a hot path
// that error costs more than the read. CPython 3.13 added
// PyObject_GetOptionalAttr, which reports the miss without making the error
// where the type's lookup allows; the module is built for 3.11, so the
// function is taken from the running interpreter when it has one. Older
// interpreters get the same answer from `getattr(o, name, missing)`, one
// builtin call dearer.
using GetOptionalAttr = int (*)(PyObject*, PyObject*, PyObject**);

GetOptionalAttr optional_attr_reader() {
  static const GetOptionalAttr fn = []() -> GetOptionalAttr {
#if defined(_WIN32)
    return nullptr;
#else
    if (Py_Version < 0x030D0000) return nullptr;
    return reinterpret_cast<GetOptionalAttr>(dlsym(RTLD_DEFAULT, "PyObject_GetOptionalAttr"));
#endif
  }();
  return fn;
}

// `getattr` of the builtins and an object no attribute can hold, kept for
// the process.
struct OptionalRead {
  PyObject* getattr = nullptr;
  PyObject* missing = nullptr;
};

const OptionalRead* optional_read() {
  static const OptionalRead read = [] {
    OptionalRead r;
    PyObject* builtins = interpreter_builtins();
    PyObject* getattr = builtins ? PyDict_GetItemString(builtins, "getattr") : nullptr;  // borrowed
    PyObject* missing = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (getattr && missing) {
      Py_INCREF(getattr);
      r.getattr = getattr;
      r.missing = missing;
    } else {
      Py_XDECREF(missing);
      PyErr_Clear();
    }
    return r;
  }();
  return read.getattr ? &read : nullptr;
}

// `o.name` (new reference), empty with no error when it is missing, or
// empty with the error set.
Ref read_optional(PyObject* o, PyObject* name) {
  if (GetOptionalAttr fn = optional_attr_reader()) {
    PyObject* v = nullptr;
    fn(o, name, &v);
    return Ref::steal(v);
  }
  if (const OptionalRead* r = optional_read()) {
    Ref v = Ref::steal(PyObject_CallFunctionObjArgs(r->getattr, o, name, r->missing, nullptr));
    if (v.get() == r->missing) return {};
    return v;
  }
  Ref v = Ref::steal(PyObject_GetAttr(o, name));
  if (!v && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
  return v;
}

PyResult<Ref> attr_result(Ref r, bool may_be_missing) {
  if (!r) {
    if (!may_be_missing || !PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_pyerr();
    PyErr_Clear();
  }
  return r;
}

Ref read(PyObject* o, AttrName& name) {
  PyObject* key = name.get();
  return Ref::steal(key ? PyObject_GetAttr(o, key) : nullptr);
}

}  // namespace

PyObject* interpreter_builtins() {
  PyObject* module = PyImport_AddModule("builtins");  // borrowed
  return module ? PyModule_GetDict(module) : nullptr;
}

PyResult<Ref> get_attr(PyObject* o, const char* name) {
  return attr_result(Ref::steal(PyObject_GetAttrString(o, name)), false);
}
PyResult<Ref> get_attr(PyObject* o, AttrName& name) { return attr_result(read(o, name), false); }

PyResult<Ref> get_attr_if_present(PyObject* o, const char* name) {
  return attr_result(Ref::steal(PyObject_GetAttrString(o, name)), true);
}
PyResult<Ref> get_attr_if_present(PyObject* o, AttrName& name) {
  PyObject* key = name.get();
  if (!key) return fetch_pyerr();
  Ref v = read_optional(o, key);
  if (!v && PyErr_Occurred()) return fetch_pyerr();
  return v;
}

PyObject* read_attr(PyObject* o, AttrName& name) { return read(o, name).release(); }

bool read_attr_if_present(PyObject* o, AttrName& name, Ref& out) {
  out.reset();
  PyObject* key = name.get();
  if (!key) return false;
  out = read_optional(o, key);
  return out || !PyErr_Occurred();
}

PyResult<DictItems> DictItems::of(PyObject* dict) {
  // `dict.items`, kept for the life of the process.
  static PyObject* items_method = nullptr;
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
    if (PyErr_Occurred()) return fetch_pyerr();
    return false;
  }
  if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
    return pyerr_from_str("dict.items() produced an entry that is not a pair");
  }
  key = Ref::borrow(PyTuple_GetItem(item.get(), 0));
  value = Ref::borrow(PyTuple_GetItem(item.get(), 1));
  return true;
}

}  // namespace ormik::binding
