// Bounding walks over nested Python values by the interpreter's own limit.
#pragma once

#include "python/binding/python.h"

namespace ormik::binding {

// Entered for one level of a walk over nested Python values: past the
// interpreter's recursion limit it raises RecursionError instead of letting
// the walk overflow the C stack.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) : entered_(Py_EnterRecursiveCall(where) == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  // False when the limit was reached (RecursionError set).
  explicit operator bool() const { return entered_; }

 private:
  bool entered_;
};

}  // namespace ormik::binding
