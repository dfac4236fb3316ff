/*
 * Builds the Python error for a failed take of a ProcessLock and takes a lock through
 * sync::acquire_releasing_gil_unless_held. A re-entry by the holding thread gets a message derived
 * from the lock's poisoned message; any other failure reports the poisoned message as it stands.
 */
#include "backends/jax/locks.h"

namespace ormik::backends::jax {

namespace {

// "X lock is already held by this thread", from "X lock is poisoned".
std::string reentered_message(std::string_view poisoned) {
  // E.g. "X lock is poisoned" becomes "X lock is already held by this thread"; a message without
  // the suffix keeps its whole text before the added words.
  constexpr std::string_view kPoisoned = " is poisoned";
  std::string_view name = poisoned;
  if (name.ends_with(kPoisoned)) name.remove_suffix(kPoisoned.size());
  return std::string(name) + " is already held by this thread";
}

}  // namespace

core::PyErr lock_take_error(const ProcessLock& lock, sync::TakeOutcome outcome) {
  if (outcome == sync::TakeOutcome::reentered)
    return core::pyerr_from_message(reentered_message(lock.poisoned_message()));
  return core::pyerr_from_str(lock.poisoned_message());
}

core::PyResult<ProcessLockGuard> lock_releasing_gil(ProcessLock& lock) {
  sync::TakeOutcome outcome;
  // outcome is read only when no guard came back.
  auto guard = sync::acquire_releasing_gil_unless_held(lock, outcome);
  if (!guard) return lock_take_error(lock, outcome);
  return std::move(*guard);
}

}  // namespace ormik::backends::jax
