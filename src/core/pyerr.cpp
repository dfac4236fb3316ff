/*
 * Builds PyErr values. Messages become TypeError or NotImplementedError with one exception-class
 * prefix removed; internal errors keep their text as given, and core errors go through their
 * display text.
 */
#include "core/pyerr.h"

namespace ormik::core {

PyErr pyerr_from_message(std::string message) {
  std::string_view kept = strip_error_prefix(message);
  // kept views the message, so only its size is used; erasing the leading difference keeps that
  // tail without a copy.
  if (kept.size() != message.size()) message.erase(0, message.size() - kept.size());
  return {PyErrType::TypeError, std::move(message), {}};
}

PyErr pyerr_from_str(std::string_view message) {
  return {PyErrType::TypeError, std::string(strip_error_prefix(message)), {}};
}

PyErr pyerr_not_implemented(std::string message) {
  PyErr e = pyerr_from_message(std::move(message));
  e.type = PyErrType::NotImplementedError;
  return e;
}

PyErr pyerr_internal(std::string message) { return {PyErrType::Internal, std::move(message), {}}; }

PyErr core_error_to_pyerr(const CoreError& error) {
  return pyerr_from_message(display_core_error(error));
}

}  // namespace ormik::core
