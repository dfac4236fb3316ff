// Python error values, as the core makes them. An error keeps its exception
// type and message unconverted until the binding layer hands it to the
// interpreter, so making and dropping one never touches Python.
//
// A third form carries an exception that a Python call raised, fetched from
// the interpreter so that it can travel through the core as a value and be
// raised again exactly as it was. The core only holds it: the handle is
// opaque here and is made and released by the binding layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/error.h"
#include "platform/base/expected.h"

namespace ormik::core {

// Internal: a broken invariant of the module, raised as its internal-error
// class (which `except Exception` does not catch).
enum class PyErrType { TypeError, NotImplementedError, Fetched, Internal };

// The fetched exception (type, value, traceback); defined by the binding
// layer, whose deleter releases the references.
struct FetchedException;
using FetchedExceptionHandle = std::shared_ptr<FetchedException>;

struct PyErr {
  PyErrType type;
  // The message of TypeError, NotImplementedError and Internal; empty when
  // fetched.
  std::string message;
  // Set exactly when `type` is Fetched.
  FetchedExceptionHandle fetched;
};

template <class T>
using PyResult = Expected<T, PyErr>;

// TypeError with one leading exception-class prefix removed.
PyErr pyerr_from_message(std::string message);
PyErr pyerr_from_str(std::string_view message);
// NotImplementedError with one leading exception-class prefix removed.
PyErr pyerr_not_implemented(std::string message);
// An internal error with this message.
PyErr pyerr_internal(std::string message);
// The prepared error's text, raised as TypeError.
PyErr core_error_to_pyerr(const CoreError& error);

template <class T>
PyResult<T> core_error_to_pyerr(Result<T>&& r) {
  if (r) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(r).value();
    }
  }
  return core_error_to_pyerr(r.error());
}

}  // namespace ormik::core
