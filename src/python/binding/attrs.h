// Attribute reads and dict walks as the frontend needs them.
//
// An attribute that may be missing counts as missing only on AttributeError,
// the one error cleared; every other error is kept (PyObject_HasAttr would
// swallow a Ctrl-C). A dict is walked through the base `dict.items` view,
// holding a reference to each key and value: Python code run meanwhile
// cannot invalidate the walk, and a change of the dict's size or keys
// raises the interpreter's own RuntimeError.
#pragma once

#include "python/binding/pyerr.h"
#include "python/binding/ref.h"

namespace ormik::binding {

// An attribute name interned on first use and kept for the process's life,
// for reads on hot paths (a read by C string makes and hashes a new str).
class AttrName {
 public:
  explicit constexpr AttrName(const char* text) : text_(text) {}
  // The interned str (borrowed), or null with the error set.
  PyObject* get() {
    if (!name_) name_ = PyUnicode_InternFromString(text_);
    return name_;
  }
  const char* text() const { return text_; }

 private:
  const char* text_;
  PyObject* name_ = nullptr;
};

PyResult<Ref> get_attr(PyObject* o, const char* name);
PyResult<Ref> get_attr(PyObject* o, AttrName& name);
// The attribute, or an empty Ref when it is missing.
PyResult<Ref> get_attr_if_present(PyObject* o, const char* name);
PyResult<Ref> get_attr_if_present(PyObject* o, AttrName& name);

// The same reads for code that reports failure through the interpreter's
// error indicator. `read_attr`: a new reference, or null with the error set.
// `read_attr_if_present`: `out` empty when the attribute is missing; false
// with the error set on any other failure.
PyObject* read_attr(PyObject* o, AttrName& name);
bool read_attr_if_present(PyObject* o, AttrName& name, Ref& out);

// The namespace of the `builtins` module (borrowed), or null with an error
// set. The interpreter's own, not the calling frame's: what is kept for the
// process must not depend on code run by `exec` with builtins of its own.
PyObject* interpreter_builtins();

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
