// Which threads hold the interpreter lock, as tensor handles need to know.
//
// A term's tensor handle releases its Python reference at once only on a
// thread that holds the interpreter lock (core/expr.h); elsewhere the
// reference is queued. The limited API has no way to ask whether the lock
// is held, so the binding layer keeps its own per-thread count: every entry
// from Python (binding/guard.h) holds the lock for its whole run (the waits
// for the system's own locks that let it go drop no handles meanwhile).
// Each time an entry begins, the references queued meanwhile are released.
#pragma once

namespace ormik::binding {

// For the run of an entry from Python: the thread holds the lock. Releases
// what was queued before the entry's body runs.
class HoldingInterpreterLock {
 public:
  HoldingInterpreterLock() noexcept;
  ~HoldingInterpreterLock();
  HoldingInterpreterLock(const HoldingInterpreterLock&) = delete;
  HoldingInterpreterLock& operator=(const HoldingInterpreterLock&) = delete;
};

// Installs the release of tensor handles' references; the module's
// execution step calls it.
void install_tensor_release() noexcept;

}  // namespace ormik::binding
