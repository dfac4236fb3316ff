// Attribute reads and dict walks as the frontend needs them.
//
// An attribute that may be missing counts as missing only on AttributeError,
// the one error cleared; every other error is kept (PyObject_HasAttr would
// swallow a Ctrl-C). A dict is walked through the base `dict.items` view,
// holding a reference to each key and value: Python code run meanwhile
// cannot invalidate the walk, and a change of the dict's size or keys
// raises the interpreter's own RuntimeError.
#pragma once

#include "binding/pyerr.h"
#include "binding/ref.h"

namespace ormik::binding {

PyResult<Ref> get_attr(PyObject* o, const char* name);
// The attribute, or an empty Ref when it is missing.
PyResult<Ref> get_attr_if_present(PyObject* o, const char* name);

class DictItems {
 public:
  // Starts a walk over `dict` (a dict or a subclass, whose own `items` is
  // not consulted).
  static PyResult<DictItems> of(PyObject* dict);
  // The next entry, or false at the end.
  PyResult<bool> next(Ref& key, Ref& value);

 private:
  explicit DictItems(Ref iter) : iter_(std::move(iter)) {}
  Ref iter_;
};

}  // namespace ormik::binding
