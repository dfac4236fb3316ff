// Process-wide locks for code that runs under an interpreter lock.
//
// A thread that blocks on a mutex while holding the interpreter lock can
// deadlock with the holder, which may need the interpreter lock to finish.
// `acquire_releasing_gil` therefore never blocks: it tries the lock, and while
// another thread holds it, lets go of the interpreter lock, yields once,
// takes the interpreter lock back and tries again. Letting go and taking
// back are two hooks, installed by the binding layer when the library
// loads; without hooks (plain C++ use) the loop only yields.
//
// A lock is poisoned when its guard is dropped while an exception unwinds
// the holder: the data it guards may be half-updated, so every later take
// fails with the lock's fixed message. The flag is never cleared.
//
// A lock knows the thread that holds it. A holder that runs interpreter code
// (an import, say) can re-enter through a finalizer and ask for the lock it
// holds; waiting for itself would never end, so such callers take it with
// `acquire_releasing_gil_unless_held`.
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>

namespace ormik::sync {

struct GilHooks {
  void* (*release)() = nullptr;       // lets go; returns what `retake` needs
  void (*retake)(void* state) = nullptr;
};

// The hooks every `acquire_releasing_gil` without explicit hooks uses.
void set_gil_hooks(GilHooks hooks);
GilHooks gil_hooks();

class ProcessLockGuard;

// What a take of a lock found.
enum class TakeOutcome { taken, poisoned, reentered };

// A tag of the calling thread, unique among live threads.
const void* this_thread_tag() noexcept;

class ProcessLock {
 public:
  explicit constexpr ProcessLock(std::string_view poisoned_message) : message_(poisoned_message) {}
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;

  std::string_view poisoned_message() const { return message_; }
  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Only the holder writes its own tag, so the answer is exact for the caller.
  bool held_by_this_thread() const { return owner_.load(std::memory_order_relaxed) == this_thread_tag(); }

  // For the child of a fork, where the forking thread is the only one left:
  // a lock that another thread held stays taken for good, and every waiter
  // would spin forever. Frees it; a lock of the calling thread is kept.
  void forget_vanished_holder() noexcept;

 private:
  friend class ProcessLockGuard;
  friend std::optional<ProcessLockGuard> acquire_releasing_gil(ProcessLock&, const GilHooks&);
  friend std::optional<ProcessLockGuard> acquire_releasing_gil(ProcessLock&);
  friend std::optional<ProcessLockGuard> acquire_releasing_gil_unless_held(ProcessLock&, TakeOutcome&);
  friend std::optional<ProcessLockGuard> acquire_blocking(ProcessLock&);
  friend TakeOutcome take_releasing_gil_unless_held(ProcessLock&);
  template <class F>
  friend TakeOutcome run_locked_releasing_gil(ProcessLock&, F&&) noexcept;

  // The lock is its holder's tag: one exchange takes it and records who
  // holds it, and one store gives it back. Nobody ever sleeps on it (every
  // waiter yields and tries again), so no operating-system mutex is needed.
  bool try_take(const void* tag) noexcept {
    const void* free = nullptr;
    return owner_.compare_exchange_strong(free, tag, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void give_back() noexcept { owner_.store(nullptr, std::memory_order_release); }

  std::atomic<const void*> owner_{nullptr};
  std::atomic<bool> poisoned_{false};
  std::string_view message_;
};

// Holds a taken lock; unlocks when dropped, poisoning the lock first when an
// exception that began after the take is unwinding.
class ProcessLockGuard {
 public:
  ProcessLockGuard(ProcessLockGuard&& other) noexcept
      : lock_(std::exchange(other.lock_, nullptr)), uncaught_(other.uncaught_) {}
  ProcessLockGuard& operator=(ProcessLockGuard&&) = delete;
  ProcessLockGuard(const ProcessLockGuard&) = delete;
  ~ProcessLockGuard() { release(); }

  // Unlocks now (the guard is then empty).
  void release() noexcept {
    if (!lock_) return;
    if (std::uncaught_exceptions() > uncaught_) lock_->poisoned_.store(true, std::memory_order_release);
    std::exchange(lock_, nullptr)->give_back();
  }

 private:
  friend std::optional<ProcessLockGuard> acquire_releasing_gil(ProcessLock&, const GilHooks&);
  friend std::optional<ProcessLockGuard> acquire_releasing_gil(ProcessLock&);
  friend std::optional<ProcessLockGuard> acquire_releasing_gil_unless_held(ProcessLock&, TakeOutcome&);
  friend std::optional<ProcessLockGuard> acquire_blocking(ProcessLock&);
  // For a lock the calling thread has just taken.
  explicit ProcessLockGuard(ProcessLock& lock) noexcept : lock_(&lock), uncaught_(std::uncaught_exceptions()) {}

  ProcessLock* lock_;
  int uncaught_;
};

// Takes `lock` as described above; none when the lock is poisoned (it is
// then left unlocked). Call with the interpreter lock held.
std::optional<ProcessLockGuard> acquire_releasing_gil(ProcessLock& lock, const GilHooks& hooks);
std::optional<ProcessLockGuard> acquire_releasing_gil(ProcessLock& lock);
// The same, except that a lock the calling thread holds already is not
// waited for: none, with `outcome` saying why when the take failed.
std::optional<ProcessLockGuard> acquire_releasing_gil_unless_held(ProcessLock& lock, TakeOutcome& outcome);
// Takes `lock` as acquire_releasing_gil_unless_held does, but without a
// guard: after `taken` the caller holds it and gives it back itself.
TakeOutcome take_releasing_gil_unless_held(ProcessLock& lock);

// Runs `section`, which cannot throw, holding `lock` taken as
// acquire_releasing_gil_unless_held takes it; the section is skipped unless
// the take succeeds. Nothing can unwind the section, so no guard has to watch
// for an exception to poison the lock: the cheap way to hold a lock for one
// lookup.
template <class F>
TakeOutcome run_locked_releasing_gil(ProcessLock& lock, F&& section) noexcept {
  static_assert(noexcept(section()), "a section run without a guard must not throw");
  const TakeOutcome outcome = take_releasing_gil_unless_held(lock);
  if (outcome != TakeOutcome::taken) return outcome;
  section();
  lock.give_back();
  return outcome;
}

// Waits for the lock without letting go of anything; for locks held only
// for a few steps that run no interpreter code. None when poisoned.
std::optional<ProcessLockGuard> acquire_blocking(ProcessLock& lock);

}  // namespace ormik::sync
