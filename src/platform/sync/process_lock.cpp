/*
 * Implements the lock takes: each spins on ProcessLock::try_take with the calling thread's tag,
 * yielding between tries, and checks the poison flag only once the lock is held. The
 * interpreter-lock hooks sit in two process-wide atomics read through gil_hooks, and the releasing
 * variants call them around each yield.
 */
#include "platform/sync/process_lock.h"

#include <memory>
#include <thread>

namespace ormik::sync {

namespace {
std::atomic<void* (*)()> g_release{nullptr};
std::atomic<void (*)(void*)> g_retake{nullptr};
}  // namespace

// The address of a thread_local differs between threads alive at the same time, which makes it
// usable as the lock's owner value.
const void* this_thread_tag() noexcept {
  thread_local const char tag = 0;
  return &tag;
}

void set_gil_hooks(GilHooks hooks) {
  // Retake is stored before release, and gil_hooks loads release first, so a reader that sees the
  // new release also sees the retake stored with it or a later one.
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
}

namespace {

// Once the lock is taken: refuses it when poisoned.
std::optional<ProcessLockGuard> checked(ProcessLock& lock, std::optional<ProcessLockGuard> guard) {
  if (lock.poisoned()) return std::nullopt;  // dropping the guard gives the lock back
  return guard;
}

void wait_releasing_gil(const GilHooks& hooks) {
  // The state from release is handed to retake unchanged; with no release hook retake receives
  // null.
  void* state = hooks.release ? hooks.release() : nullptr;
  std::this_thread::yield();
  if (hooks.retake) hooks.retake(state);
}

}  // namespace

std::optional<ProcessLockGuard> acquire_releasing_gil(ProcessLock& lock, const GilHooks& hooks) {
  const void* tag = this_thread_tag();
  while (!lock.try_take(tag)) wait_releasing_gil(hooks);
  return checked(lock, ProcessLockGuard(lock));
}

std::optional<ProcessLockGuard> acquire_releasing_gil(ProcessLock& lock) {
  // The uncontended take reads no hooks.
  if (lock.try_take(this_thread_tag())) return checked(lock, ProcessLockGuard(lock));
  return acquire_releasing_gil(lock, gil_hooks());
}

TakeOutcome take_releasing_gil_unless_held(ProcessLock& lock) {
  const void* tag = this_thread_tag();
  // A failed take by the thread that already holds the lock returns reentered without touching it,
  // since waiting for itself would spin forever.
  if (!lock.try_take(tag)) {
    // Only this thread writes its own tag there.
    if (lock.owner_.load(std::memory_order_relaxed) == tag) return TakeOutcome::reentered;
    const GilHooks hooks = gil_hooks();
    while (!lock.try_take(tag)) wait_releasing_gil(hooks);
  }
  // The poison check follows the take, so a refused caller hands the lock straight back and never
  // leaves holding it.
  if (lock.poisoned()) {
    lock.give_back();
    return TakeOutcome::poisoned;
  }
  return TakeOutcome::taken;
}

std::optional<ProcessLockGuard> acquire_releasing_gil_unless_held(ProcessLock& lock, TakeOutcome& outcome) {
  outcome = take_releasing_gil_unless_held(lock);
  if (outcome != TakeOutcome::taken) return std::nullopt;
  return ProcessLockGuard(lock);
}

std::optional<ProcessLockGuard> acquire_blocking(ProcessLock& lock) {
  const void* tag = this_thread_tag();
  while (!lock.try_take(tag)) std::this_thread::yield();
  return checked(lock, ProcessLockGuard(lock));
}

}  // namespace ormik::sync
