#include "platform/base/stack_guard.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>

namespace ormik {
namespace {

// Recurses with a sizeable frame until the guard refuses, and reports the
// depth reached and the stack left at the refusal.
struct Probe {
  size_t depth = 0;
  size_t left_at_refusal = 0;
};

[[gnu::noinline]] void dive(Probe& p, size_t level) {
  volatile char frame[512];
  std::memset(const_cast<char*>(frame), static_cast<int>(level), sizeof frame);
  if (stack_is_low()) {
    p.depth = level;
    p.left_at_refusal = stack_remaining();
    return;
  }
  dive(p, level + 1);
  frame[0] = frame[1];  // keeps the call from becoming a tail call
}

struct ThreadResult {
  StackBounds bounds;
  uintptr_t frame = 0;
  Probe probe;
};

void* run_probe(void* arg) {
  auto* r = static_cast<ThreadResult*>(arg);
  r->bounds = current_thread_stack_bounds();
  r->frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  dive(r->probe, 0);
  return nullptr;
}

ThreadResult on_thread_with_stack(size_t stack_size) {
  ThreadResult r;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  EXPECT_EQ(pthread_attr_setstacksize(&attr, stack_size), 0);
  pthread_t t;
  EXPECT_EQ(pthread_create(&t, &attr, run_probe, &r), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  return r;
}

TEST(StackGuard, BoundsHoldTheCallersFrame) {
  StackBounds b = current_thread_stack_bounds();
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  ASSERT_NE(b.low, 0u);
  EXPECT_LT(b.low, here);
  EXPECT_LT(here, b.high);
  EXPECT_FALSE(stack_is_low());
  EXPECT_GT(stack_remaining(), kStackSafetyMargin);
}

// A thread's own stack size decides how deep a walker may go, and the guard
// refuses with the margin (or half a small stack) still left.
TEST(StackGuard, RefusesWithTheMarginLeftOnStacksOfAnySize) {
  for (size_t size : {size_t{512} << 10, size_t{2} << 20, size_t{8} << 20}) {
    SCOPED_TRACE(size);
    ThreadResult r = on_thread_with_stack(size);
    ASSERT_NE(r.bounds.low, 0u);
    EXPECT_GE(r.bounds.high - r.bounds.low, size);
    EXPECT_LT(r.bounds.low, r.frame);
    EXPECT_LT(r.frame, r.bounds.high);
    const size_t margin = std::min(kStackSafetyMargin, (r.bounds.high - r.bounds.low) / 2);
    EXPECT_LT(r.probe.left_at_refusal, margin);
    EXPECT_GT(r.probe.left_at_refusal, margin - 4096);
    // Most of the stack above the margin was usable.
    EXPECT_GT(r.probe.depth * 512, (size - margin) / 2);
  }
}

TEST(StackGuard, DeeperStacksAllowDeeperRecursion) {
  ThreadResult small = on_thread_with_stack(size_t{1} << 20);
  ThreadResult large = on_thread_with_stack(size_t{16} << 20);
  EXPECT_GT(large.probe.depth, 4 * small.probe.depth);
}

}  // namespace
}  // namespace ormik
