// The process-wide locks of the JAX back end, taken without blocking the
// interpreter (see platform/sync/process_lock.h).
//
// Rules every holder keeps:
// - a cache lock is held for one lookup or one insert: no interpreter code
//   runs inside (keys are C++ texts, and an object that lost an insert race
//   is dropped after the guard, since its finalizer could re-enter);
// - the set-up lock may be held while the import lock is taken, never the
//   reverse; no two cache locks (callable, JIT, executable, program) are held
//   at once, and none together with the set-up lock.
#pragma once

#include "core/pyerr.h"
#include "platform/sync/process_lock.h"

namespace ormik::backends::jax {

using sync::ProcessLock;
using sync::ProcessLockGuard;

// Takes `lock`, letting go of the interpreter lock while it is busy; a
// poisoned lock fails with TypeError carrying its message, and a lock this
// thread already holds (re-entered from a finalizer, say) with TypeError
// "{lock} is already held by this thread" instead of waiting forever.
core::PyResult<ProcessLockGuard> lock_releasing_gil(ProcessLock& lock);

}  // namespace ormik::backends::jax
