#include "binding/pyerr.h"

#include "binding/python.h"

namespace ormik::binding {

PyErr pyerr_from_message(std::string message) {
  return {PyErrType::TypeError, std::string(core::strip_error_prefix(message))};
}

PyErr pyerr_from_str(std::string_view message) {
  return {PyErrType::TypeError, std::string(core::strip_error_prefix(message))};
}

PyErr pyerr_not_implemented(std::string message) {
  return {PyErrType::NotImplementedError, std::string(core::strip_error_prefix(message))};
}

PyErr core_error_to_pyerr(const core::CoreError& error) {
  return pyerr_from_message(core::display_core_error(error));
}

void raise_pyerr(const PyErr& err) noexcept {
  PyObject* type = err.type == PyErrType::NotImplementedError ? PyExc_NotImplementedError : PyExc_TypeError;
  PyObject* text = PyUnicode_FromStringAndSize(err.message.data(), static_cast<Py_ssize_t>(err.message.size()));
  if (!text) return;  // the failed conversion left its own error set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

}  // namespace ormik::binding
