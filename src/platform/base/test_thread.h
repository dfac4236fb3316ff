// Runs a test body on a thread of its own with a given stack size, to show
// that code keeps within a small stack (not part of the library).
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

#include "platform/base/stack_guard.h"

namespace ormik {

inline void run_with_stack(size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Descends with a sizeable frame until the stack runs low, then runs `f`:
// what a walker does there is what it does on a term too deep to recurse on.
[[gnu::noinline]] inline void at_stack_limit(const std::function<void()>& f, int level = 0) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(level);
  if (stack_is_low()) {
    f();
    return;
  }
  at_stack_limit(f, level + 1);
  frame[1] = frame[0];
}

}  // namespace ormik
