#include "platform/sync/process_lock.h"

#include <memory>
#include <thread>

namespace ormik::sync {

namespace {
std::atomic<void* (*)()> g_release{nullptr};
std::atomic<void (*)(void*)> g_retake{nullptr};
}  // namespace

const void* this_thread_tag() noexcept {
  thread_local const char tag = 0;
  return &tag;
}

void set_gil_hooks(GilHooks hooks) {
  g_retake.store(hooks.retake, std::memory_order_release);
  g_release.store(hooks.release, std::memory_order_release);
}

GilHooks gil_hooks() {
  return {g_release.load(std::memory_order_acquire), g_retake.load(std::memory_order_acquire)};
}

void ProcessLock::forget_vanished_holder() noexcept {
  const void* owner = owner_.load(std::memory_order_relaxed);
  if (!owner || owner == this_thread_tag()) return;
  owner_.store(nullptr, std::memory_order_relaxed);
  // The copied mutex is locked with no thread left to unlock it.
  std::construct_at(&mutex_);
}

std::optional<ProcessLockGuard> acquire_releasing_gil(ProcessLock& lock, const GilHooks& hooks) {
  while (!lock.mutex_.try_lock()) {
    void* state = hooks.release ? hooks.release() : nullptr;
    std::this_thread::yield();
    if (hooks.retake) hooks.retake(state);
  }
  if (lock.poisoned()) {
    lock.mutex_.unlock();
    return std::nullopt;
  }
  return ProcessLockGuard(lock);
}

std::optional<ProcessLockGuard> acquire_releasing_gil(ProcessLock& lock) {
  // The uncontended take reads no hooks.
  if (lock.mutex_.try_lock()) {
    if (lock.poisoned()) {
      lock.mutex_.unlock();
      return std::nullopt;
    }
    return ProcessLockGuard(lock);
  }
  return acquire_releasing_gil(lock, gil_hooks());
}

std::optional<ProcessLockGuard> acquire_blocking(ProcessLock& lock) {
  lock.mutex_.lock();
  if (lock.poisoned()) {
    lock.mutex_.unlock();
    return std::nullopt;
  }
  return ProcessLockGuard(lock);
}

}  // namespace ormik::sync
