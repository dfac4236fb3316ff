#include "binding/pyerr.h"

#include "binding/python.h"

namespace ormik::binding {

void raise_pyerr(const PyErr& err) noexcept {
  PyObject* type = err.type == PyErrType::NotImplementedError ? PyExc_NotImplementedError : PyExc_TypeError;
  PyObject* text = PyUnicode_FromStringAndSize(err.message.data(), static_cast<Py_ssize_t>(err.message.size()));
  if (!text) return;  // the failed conversion left its own error set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace ormik::binding
