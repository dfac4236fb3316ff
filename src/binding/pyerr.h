// Python error values. An error made by the system keeps its exception type
// and message unconverted until it is handed to the interpreter, so making
// and dropping one never touches Python.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "platform/base/expected.h"

namespace ormik::binding {

enum class PyErrType { TypeError, NotImplementedError };

struct PyErr {
  PyErrType type;
  std::string message;
};

template <class T>
using PyResult = Expected<T, PyErr>;

// TypeError with one leading exception-class prefix removed.
PyErr pyerr_from_message(std::string message);
PyErr pyerr_from_str(std::string_view message);
// NotImplementedError with one leading exception-class prefix removed.
PyErr pyerr_not_implemented(std::string message);
// The prepared error's text, raised as TypeError.
PyErr core_error_to_pyerr(const core::CoreError& error);

template <class T>
PyResult<T> core_error_to_pyerr(core::Result<T>&& r) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(r).value();
    }
  }
  return core_error_to_pyerr(r.error());
}

// Sets the interpreter's error indicator: `type(message)`. Needs the GIL.
void raise_pyerr(const PyErr& err) noexcept;

}  // namespace ormik::binding
