#include "python/binding/pyerr.h"

namespace ormik::core {

// A fetched exception, held by the core through an opaque handle.
struct FetchedException {
  binding::FetchedError error;
};

}  // namespace ormik::core

namespace ormik::binding {

namespace {

// The handle's deleter: a value may be dropped anywhere, so the lock is
// taken; once the interpreter is gone the references are leaked.
void release_fetched(core::FetchedException* f) noexcept {
  if (Py_IsInitialized()) {
    PyGILState_STATE gil = PyGILState_Ensure();
    delete f;
    PyGILState_Release(gil);
  } else {
    static_cast<void>(f->error.type.release());
    static_cast<void>(f->error.value.release());
    static_cast<void>(f->error.traceback.release());
    delete f;
  }
}

const FetchedError* fetched_of(const PyErr& err) {
  return err.type == PyErrType::Fetched && err.fetched ? &err.fetched->error : nullptr;
}

}  // namespace

void raise_pyerr(const PyErr& err) noexcept {
  if (err.type == PyErrType::Fetched) {
    const FetchedError* f = fetched_of(err);
    if (!f || !*f) {
      raise_internal_error("a fetched exception was lost");
      return;
    }
    // The handle may be shared: the interpreter gets references of its own.
    restore_error(FetchedError{f->type, f->value, f->traceback});
    return;
  }
  if (err.type == PyErrType::Internal) {
    raise_internal_error(err.message);
    return;
  }
  PyObject* type = err.type == PyErrType::NotImplementedError ? PyExc_NotImplementedError : PyExc_TypeError;
  PyObject* text = PyUnicode_FromStringAndSize(err.message.data(), static_cast<Py_ssize_t>(err.message.size()));
  if (!text) return;  // the failed conversion left its own error set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

PyErr fetch_pyerr() {
  FetchedError f = fetch_error();
  if (!f) return pyerr_from_str("an operation failed without setting an exception");
  PyErr err{PyErrType::Fetched, {}, {}};
  err.fetched = core::FetchedExceptionHandle(new core::FetchedException{std::move(f)}, release_fetched);
  return err;
}

PyObject* pyerr_value(const PyErr& err) {
  const FetchedError* f = fetched_of(err);
  return f ? f->value.get() : nullptr;
}

bool pyerr_matches(const PyErr& err, PyObject* type) {
  const FetchedError* f = fetched_of(err);
  return f && *f && PyErr_GivenExceptionMatches(f->type.get(), type);
}

bool pyerr_is_droppable(const PyErr& err) {
  if (err.type == PyErrType::Internal) return false;
  if (err.type != PyErrType::Fetched) return true;
  return pyerr_matches(err, PyExc_Exception) && !pyerr_matches(err, PyExc_MemoryError);
}

std::string pyerr_text(const PyErr& err) {
  if (const FetchedError* f = fetched_of(err)) return render_error(*f);
  if (err.type == PyErrType::Internal) return "InternalError: " + err.message;
  return (err.type == PyErrType::NotImplementedError ? "NotImplementedError: " : "TypeError: ") + err.message;
}

std::string pyerr_str(const PyErr& err) {
  const FetchedError* f = fetched_of(err);
  if (!f) return err.message;
  std::string text;
  if (f->value && str_of(f->value.get(), text)) return text;
  PyErr_Clear();
  return render_error(*f);
}

}  // namespace ormik::binding
