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

#include <optional>
#include <utility>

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

// The error of a take that did not succeed (see lock_releasing_gil).
core::PyErr lock_take_error(const ProcessLock& lock, sync::TakeOutcome outcome);

// For a section that cannot throw (a lookup): runs it holding `lock`, taken
// as lock_releasing_gil takes it, or gives that take's error without running
// it.
template <class F>
std::optional<core::PyErr> run_locked(ProcessLock& lock, F&& section) {
  const sync::TakeOutcome outcome = sync::run_locked_releasing_gil(lock, std::forward<F>(section));
  if (outcome == sync::TakeOutcome::taken) return std::nullopt;
  return lock_take_error(lock, outcome);
}

}  // namespace ormik::backends::jax
