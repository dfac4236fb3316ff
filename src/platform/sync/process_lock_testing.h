// For tests of code guarded by a process lock: a failure inside the
// critical section, as an escaping exception would cause one.
#pragma once

#include <stdexcept>

#include "platform/sync/process_lock.h"

namespace ormik::sync {

// Takes `lock`, throws while holding it and catches outside, which leaves
// the lock poisoned. Returns whether the lock could be taken at all.
inline bool poison_by_unwinding(ProcessLock& lock) {
  try {
    auto guard = acquire_releasing_gil(lock, GilHooks{});
    if (!guard) return false;
    throw std::runtime_error("failure inside a critical section");
  } catch (const std::runtime_error&) {
  }
  return true;
}

}  // namespace ormik::sync
