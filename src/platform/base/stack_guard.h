// A guard against running out of C stack in recursive walkers.
//
// Walkers over user terms recurse along the term, so their depth is the
// user's to choose. Instead of counting steps against a fixed limit (which
// is too strict on a large stack and too lax on a small one, and differs
// between Debug and Release frames), a walker asks at each level how much
// of the current thread's stack is left and refuses the term once less than
// a safety margin remains. The margin covers everything a walker may still
// do below its last check: formatting an error, a non-recursive helper, a
// sanitizer's larger frames.
//
//   if (stack_is_low()) return <the walker's error>(kNestedTooDeeply);
//
// The bounds are read once per thread (pthread_getattr_np on Linux,
// pthread_get_stackaddr_np on macOS) and cached; a check is then a compare
// against the frame address. Code running on a stack that is not the
// thread's own (a coroutine, a signal stack) is never refused, and neither
// is code on a platform whose bounds cannot be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ormik {

// The text of the error a walker gives when it refuses a term.
inline constexpr std::string_view kNestedTooDeeply = "term is nested too deeply";

// What must remain for a walker to go one level deeper. Sanitizers enlarge
// frames severalfold, so their builds keep more in reserve. On a stack
// smaller than twice the margin, half the stack is kept instead, so that
// shallow work still runs there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kStackSafetyMargin = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr size_t kStackSafetyMargin = 1024 * 1024;
#else
inline constexpr size_t kStackSafetyMargin = 256 * 1024;
#endif
#else
inline constexpr size_t kStackSafetyMargin = 256 * 1024;
#endif

// The current thread's stack: addresses in [low, high), growing downwards.
// Both are 0 when the platform cannot tell.
struct StackBounds {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

// Reads the bounds afresh (not cached); for tests and diagnostics.
StackBounds current_thread_stack_bounds() noexcept;

// True when less than the safety margin remains below the caller's frame on
// the current thread's stack.
bool stack_is_low() noexcept;

// Bytes of the current thread's stack left below the caller's frame, or
// SIZE_MAX when the caller is not on the thread's own stack or its bounds are
// unknown.
size_t stack_remaining() noexcept;

}  // namespace ormik
