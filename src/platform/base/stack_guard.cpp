/*
 * Caches each thread's stack bounds on its first check. It answers whether the caller's frame lies
 * within the safety margin of the stack's low end, and how many bytes lie below that frame. Bounds
 * come from per-platform pthread calls; when they cannot be read, limit stays 0 and no check
 * refuses.
 */
#include "platform/base/stack_guard.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace ormik {
namespace {

// Cached per thread on first use. `low == 0` means not yet read; bounds that
// cannot be read leave `limit` at 0, which refuses nothing.
struct ThreadStack {
  uintptr_t low = 0;
  uintptr_t high = 0;
  uintptr_t limit = 0;  // refuse below this address (and at or above `low`)
  // This is set even when the bounds are unreadable, so the pthread calls run at most once per
  // thread.
  bool read = false;
};

thread_local ThreadStack t_stack;

[[gnu::always_inline]] inline uintptr_t frame_address() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

[[gnu::noinline, gnu::cold]] const ThreadStack& read_thread_stack() {
  ThreadStack& s = t_stack;
  StackBounds b = current_thread_stack_bounds();
  s.read = true;
  if (b.low == 0 || b.high <= b.low) return s;
  s.low = b.low;
  s.high = b.high;
  const size_t size = b.high - b.low;
  // For example, in a build whose margin is 256 KiB, a 256 KiB stack keeps only 128 KiB, so
  // shallow work can still run on it.
  const size_t margin = std::min(kStackSafetyMargin, size / 2);
  s.limit = b.low + margin;
  return s;
}

inline const ThreadStack& thread_stack() {
  const ThreadStack& s = t_stack;
  return s.read ? s : read_thread_stack();
}

}  // namespace

StackBounds current_thread_stack_bounds() noexcept {
  StackBounds out;
#if defined(__APPLE__)
  pthread_t self = pthread_self();
  auto high = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));
  size_t size = pthread_get_stacksize_np(self);
  // pthread_get_stackaddr_np gives the high end, and size < high keeps high - size from wrapping.
  if (high != 0 && size != 0 && size < high) {
    out.high = high;
    out.low = high - size;
  }
#elif defined(__linux__) || defined(__FreeBSD__)
  pthread_attr_t attr;
#if defined(__linux__)
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return out;
#else
  if (pthread_attr_init(&attr) != 0) return out;
  if (pthread_attr_get_np(pthread_self(), &attr) != 0) {
    pthread_attr_destroy(&attr);
    return out;
  }
#endif
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr && size != 0) {
    out.low = reinterpret_cast<uintptr_t>(addr);
    out.high = out.low + size;
  }
  pthread_attr_destroy(&attr);
#endif
  return out;
}

bool stack_is_low() noexcept {
  const ThreadStack& s = thread_stack();
  const uintptr_t sp = frame_address();
  // sp >= low rules out frames on another stack below this one; a frame above high is never below
  // limit.
  return sp < s.limit && sp >= s.low;
}

size_t stack_remaining() noexcept {
  const ThreadStack& s = thread_stack();
  const uintptr_t sp = frame_address();
  if (s.limit == 0 || sp < s.low || sp >= s.high) return SIZE_MAX;
  return sp - s.low;
}

}  // namespace ormik
