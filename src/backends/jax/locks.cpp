#include "backends/jax/locks.h"

namespace ormik::backends::jax {

core::PyResult<ProcessLockGuard> lock_releasing_gil(ProcessLock& lock) {
  auto guard = sync::acquire_releasing_gil(lock);
  if (!guard) return core::pyerr_from_str(lock.poisoned_message());
  return std::move(*guard);
}

}  // namespace ormik::backends::jax
