// Ref: one owned reference to a Python object. Making one says where the
// reference comes from: `steal` takes over a new reference (the result of a
// C API call that returns one), `borrow` takes a reference of its own.
// Dropping a Ref needs the interpreter lock.
#pragma once

#include <utility>

#include "python/binding/python.h"

namespace ormik::binding {

class Ref {
 public:
  Ref() noexcept = default;
  static Ref steal(PyObject* o) noexcept { return Ref(o); }
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(const Ref& other) noexcept : obj_(other.obj_) { Py_XINCREF(obj_); }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~Ref() { Py_XDECREF(obj_); }

  PyObject* get() const noexcept { return obj_; }
  explicit operator bool() const noexcept { return obj_ != nullptr; }
  // Hands the reference to the caller (for a C API slot that returns one).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  // A new reference for the caller; the Ref keeps its own.
  [[nodiscard]] PyObject* new_ref() const noexcept {
    Py_XINCREF(obj_);
    return obj_;
  }
  void reset() noexcept { Py_CLEAR(obj_); }

 private:
  explicit Ref(PyObject* o) noexcept : obj_(o) {}
  PyObject* obj_ = nullptr;
};

}  // namespace ormik::binding
