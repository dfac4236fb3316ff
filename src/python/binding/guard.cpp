/*
 * Turns the C++ exception being handled into a Python error, and reports entry points that failed
 * without setting one.
 */
#include "python/binding/guard.h"

#include <string>

namespace ormik::binding::detail {

void raise_escaped_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    std::string message;
    // Building the message may itself throw; the plain fallback text is then used.
    try {
      message = std::string("internal error: ") + e.what();
    } catch (...) {
    }
    raise_internal_error(message.empty() ? "internal error" : message);
  } catch (...) {
    raise_internal_error("internal error: unknown C++ exception");
  }
}

void raise_missing_error() noexcept {
  raise_internal_error("internal error: an entry point failed without setting an error");
}

}  // namespace ormik::binding::detail
