// The guard every slot, method and the module's execution step run behind.
//
// No C++ exception may cross into the interpreter: `std::bad_alloc` becomes
// `MemoryError`, any other exception the internal-error class. A body that
// reports failure without setting a Python error has broken the module's
// contract; that too becomes an internal error rather than the interpreter's
// "error return without exception set".
//
// Every entry also marks the thread as holding the interpreter lock, so that
// tensor handles dropped in it release their references at once, and
// releases those that handles dropped elsewhere queued.
//
// `entry_fn<f>()` is the C function pointer to hand to a slot table, and
// `method_fn<f>()` the one for a method table:
//
//   {Py_tp_repr, entry_fn<tensor_repr>()}
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "python/binding/error.h"
#include "python/binding/interpreter_lock.h"

namespace ormik::binding {

template <class R>
constexpr R failure_value() {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    return static_cast<R>(-1);
  }
}

namespace detail {
void raise_escaped_exception() noexcept;  // inside a catch block only
void raise_missing_error() noexcept;
}  // namespace detail

// Runs `body` (returning R), converting escaping exceptions into the Python
// error they stand for and returning R's failure value then.
// `CheckMissing` is off only for slots whose failure value may mean "done"
// (an iterator's next).
template <class R, bool CheckMissing = true, class F>
R guarded(F&& body) noexcept {
  HoldingInterpreterLock held;
  try {
    R r = body();
    if (CheckMissing && r == failure_value<R>() && !PyErr_Occurred()) detail::raise_missing_error();
    return r;
  } catch (...) {
    detail::raise_escaped_exception();
    return failure_value<R>();
  }
}

// For deallocation and other bodies that cannot report a failure: an escaped
// exception goes to the unraisable hook.
template <class F>
void guarded_void(F&& body) noexcept {
  HoldingInterpreterLock held;
  try {
    body();
  } catch (...) {
    FetchedError outer = fetch_error();
    detail::raise_escaped_exception();
    PyErr_WriteUnraisable(nullptr);
    if (outer) restore_error(std::move(outer));
  }
}

template <auto F, bool CheckMissing>
struct Entry;

template <class R, class... A, R (*F)(A...), bool CheckMissing>
struct Entry<F, CheckMissing> {
  static R call(A... a) noexcept {
    if constexpr (std::is_void_v<R>) {
      guarded_void([&] { F(a...); });
    } else {
      return guarded<R, CheckMissing>([&] { return F(a...); });
    }
  }
};

// The guarded C entry for `F`, as a slot table's `void*`.
template <auto F, bool CheckMissing = true>
void* entry_fn() {
  return reinterpret_cast<void*>(&Entry<F, CheckMissing>::call);
}
// The same, typed for a method table's `PyCFunction`.
template <auto F>
PyCFunction method_fn() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Entry<F, true>::call));
}

}  // namespace ormik::binding
