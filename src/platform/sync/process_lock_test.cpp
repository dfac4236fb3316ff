/*
 * Exercises the locks across threads and a fork: contention with counting hooks, poisoning by an
 * unwinding holder, ownership queries, guard moves, run_locked_releasing_gil outcomes and freeing
 * locks in a forked child. Threads hand off through atomic flags spun on with yield, so no test
 * sleeps.
 */
#include "platform/sync/process_lock.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "platform/sync/process_lock_testing.h"

namespace ormik::sync {
namespace {

// Counting hooks: one static pair per test is enough, the tests run in turn.
std::atomic<int> g_released{0};
std::atomic<int> g_retaken{0};
// Returns the counter's address so count_retake can check that the state from release reaches
// retake unchanged.
void* count_release() {
  g_released.fetch_add(1);
  return &g_released;
}
void count_retake(void* state) {
  EXPECT_EQ(state, &g_released);
  g_retaken.fetch_add(1);
}

TEST(ProcessLock, AWaiterLetsGoOfTheInterpreterLockUntilTheHolderIsDone) {
  ProcessLock lock("test lock is poisoned");
  g_released = 0;
  g_retaken = 0;
  std::atomic<bool> holding{false};
  std::atomic<bool> waiter_done{false};
  std::thread holder([&] {
    // The holder passes empty hooks, so only the waiter's spins touch the counters.
    auto guard = acquire_releasing_gil(lock, GilHooks{});
    ASSERT_TRUE(guard);
    holding = true;
    // Hold until the waiter has spun at least a few times.
    while (g_released.load() < 3) std::this_thread::yield();
    EXPECT_FALSE(waiter_done.load());
  });
  while (!holding) std::this_thread::yield();
  {
    auto guard = acquire_releasing_gil(lock, GilHooks{count_release, count_retake});
    ASSERT_TRUE(guard);
    waiter_done = true;
  }
  holder.join();
  // Each failed try by the waiter releases and retakes once, so at least three spins happened and
  // both counts match.
  EXPECT_GE(g_released.load(), 3);
  EXPECT_EQ(g_released.load(), g_retaken.load());
}

TEST(ProcessLock, AnUncontendedTakeNeverTouchesTheHooks) {
  ProcessLock lock("test lock is poisoned");
  g_released = 0;
  // Each guard is dropped at the end of its full expression, so every take here finds the lock
  // free.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(acquire_releasing_gil(lock, GilHooks{count_release, count_retake}));
  EXPECT_EQ(g_released.load(), 0);
}

TEST(ProcessLock, AnExceptionInsideTheSectionPoisonsEveryLaterTake) {
  ProcessLock lock("JAX callable cache lock is poisoned");
  // A normal drop, and a drop while an exception that began before the take
  // unwinds, leave the lock healthy.
  { auto guard = acquire_releasing_gil(lock); }
  try {
    throw std::logic_error("outer");
  } catch (const std::logic_error&) {
    auto guard = acquire_releasing_gil(lock);
    ASSERT_TRUE(guard);
  }
  EXPECT_FALSE(lock.poisoned());

  ASSERT_TRUE(poison_by_unwinding(lock));
  EXPECT_TRUE(lock.poisoned());
  // Both entry points take the lock, see the flag and drop it, so repeated refusals never leave it
  // held.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(acquire_releasing_gil(lock));
    EXPECT_FALSE(acquire_blocking(lock));
  }
  EXPECT_EQ(lock.poisoned_message(), "JAX callable cache lock is poisoned");
  // A refused take leaves the mutex free for the next one to be refused too.
  std::thread other([&] { EXPECT_FALSE(acquire_releasing_gil(lock)); });
  other.join();
}

TEST(ProcessLock, KnowsWhetherTheCallingThreadHoldsIt) {
  ProcessLock lock("m");
  EXPECT_FALSE(lock.held_by_this_thread());
  {
    auto guard = acquire_releasing_gil(lock);
    ASSERT_TRUE(guard);
    EXPECT_TRUE(lock.held_by_this_thread());
    std::thread other([&] { EXPECT_FALSE(lock.held_by_this_thread()); });
    other.join();
    // The move keeps the owner as this thread's tag, since the lock records the holding thread,
    // not the guard.
    ProcessLockGuard moved = std::move(*guard);
    EXPECT_TRUE(lock.held_by_this_thread());
  }
  EXPECT_FALSE(lock.held_by_this_thread());
  { auto guard = acquire_blocking(lock); EXPECT_TRUE(lock.held_by_this_thread()); }
  EXPECT_FALSE(lock.held_by_this_thread());
}

TEST(ProcessLock, ASectionRunsUnderTheLockOnlyWhenItCanBeTaken) {
  ProcessLock lock("m");
  int runs = 0;
  auto section = [&]() noexcept {
    ++runs;
    EXPECT_TRUE(lock.held_by_this_thread());
  };
  EXPECT_EQ(run_locked_releasing_gil(lock, section), TakeOutcome::taken);
  EXPECT_FALSE(lock.held_by_this_thread());
  {
    auto guard = acquire_releasing_gil(lock);
    // The section is skipped while this thread holds the lock; runs stays 1 through this and the
    // poisoned call.
    EXPECT_EQ(run_locked_releasing_gil(lock, section), TakeOutcome::reentered);
  }
  ASSERT_TRUE(poison_by_unwinding(lock));
  EXPECT_EQ(run_locked_releasing_gil(lock, section), TakeOutcome::poisoned);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(lock.held_by_this_thread());
}

TEST(ProcessLock, GuardsMoveAndReleaseEarly) {
  ProcessLock lock("m");
  auto a = acquire_releasing_gil(lock);
  ASSERT_TRUE(a);
  ProcessLockGuard b = std::move(*a);
  a.reset();  // the moved-from guard unlocks nothing
  b.release();
  // This take spins forever if the moved-from guard or the early release left the lock taken.
  std::thread other([&] { EXPECT_TRUE(acquire_blocking(lock)); });
  other.join();
  EXPECT_FALSE(lock.poisoned());
}

TEST(ProcessLock, AForkedChildFreesTheLocksOfThreadsItDoesNotHave) {
  ProcessLock theirs("their lock is poisoned");
  ProcessLock mine("my lock is poisoned");
  std::atomic<bool> holding{false};
  std::atomic<bool> done{false};
  std::thread holder([&] {
    auto guard = acquire_releasing_gil(theirs, GilHooks{});
    holding = true;
    while (!done) std::this_thread::yield();
  });
  while (!holding) std::this_thread::yield();
  auto my_guard = acquire_releasing_gil(mine, GilHooks{});
  // Forks while the holder thread owns theirs and this thread owns mine; the child has only the
  // forking thread.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(10);  // a lock left taken would spin until then
    theirs.forget_vanished_holder();
    mine.forget_vanished_holder();
    // The child expects theirs to be takeable again and mine to still read as its own, and leaves
    // with _exit so no static destructors or atexit handlers run in the copy.
    bool ok = acquire_releasing_gil(theirs, GilHooks{}).has_value() && mine.held_by_this_thread();
    ::_exit(ok ? 0 : 1);
  }
  // The holder lets go only after the fork, so the child inherits theirs as taken.
  done = true;
  holder.join();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by the alarm has not exited normally, so WIFEXITED fails the check just as a
  // nonzero exit status does.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace ormik::sync
