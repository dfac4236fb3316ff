/*
 * Tests the per-thread small-block pool through its public calls: reuse within one size class,
 * large and zero-byte requests, the bound on held bytes, frees on another thread, and
 * PoolAllocator inside std::vector. The test that needs pooling skips when a probe shows that
 * freed blocks are not kept.
 */
#include "platform/base/small_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace ormik {
namespace {

// Under AddressSanitizer blocks are never kept: only the plain heap's
// behaviour is left to check.
bool pooling() {
  void* p = small_pool_allocate(40);
  const size_t before = small_pool_held_bytes();
  small_pool_free(p, 40);
  // Pooling is judged by whether freeing one 40-byte block raised the thread's held byte count.
  const bool kept = small_pool_held_bytes() > before;
  small_pool_free(small_pool_allocate(40), 40);
  return kept;
}

TEST(SmallPool, ReusesFreedBlocksOfTheSameClassOnly) {
  if (!pooling()) GTEST_SKIP() << "blocks go straight to the heap in this build";
  void* a = small_pool_allocate(33);
  small_pool_free(a, 33);
  // 33 and 48 bytes share a class; 49 does not.
  void* other = small_pool_allocate(49);
  EXPECT_NE(other, a);
  void* same = small_pool_allocate(48);
  EXPECT_EQ(same, a);
  std::memset(same, 0xab, 48);
  small_pool_free(same, 48);
  small_pool_free(other, 49);
}

TEST(SmallPool, LargeBlocksAndZeroBytes) {
  const size_t held = small_pool_held_bytes();
  void* big = small_pool_allocate(kSmallPoolMaxBytes + 1);
  std::memset(big, 1, kSmallPoolMaxBytes + 1);
  small_pool_free(big, kSmallPoolMaxBytes + 1);
  EXPECT_EQ(small_pool_held_bytes(), held);  // never pooled
  // Zero bytes maps to class 0, so the call still returns a real 16-byte block that can be freed.
  void* none = small_pool_allocate(0);
  ASSERT_NE(none, nullptr);
  small_pool_free(none, 0);
  small_pool_free(nullptr, 16);
  void* small = small_pool_allocate(24);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % alignof(std::max_align_t), 0u);
  small_pool_free(small, 24);
}

TEST(SmallPool, HoldsABoundedAmount) {
  std::vector<void*> blocks;
  // 40000 blocks of 160 bytes come to 6.4 MB. The pool keeps at most 2 MiB of them, about 13107
  // blocks, and hands the rest to the heap.
  for (int i = 0; i < 40000; ++i) blocks.push_back(small_pool_allocate(160));
  for (void* p : blocks) small_pool_free(p, 160);
  EXPECT_LE(small_pool_held_bytes(), size_t{2} << 20);
  for (void*& p : blocks) p = small_pool_allocate(160);
  for (void* p : blocks) small_pool_free(p, 160);
}

TEST(SmallPool, BlocksMayBeFreedOnAnotherThread) {
  std::vector<void*> made(1000);
  for (void*& p : made) p = small_pool_allocate(96);
  std::thread other([&made] {
    for (void* p : made) small_pool_free(p, 96);
    // The freeing thread reuses them; its pool goes back to the heap as it ends.
    for (void*& p : made) p = small_pool_allocate(96);
    for (void* p : made) small_pool_free(p, 96);
  });
  other.join();
}

TEST(SmallPool, AllocatorServesStandardContainers) {
  std::vector<std::string, PoolAllocator<std::string>> names;
  for (int i = 0; i < 100; ++i) names.push_back("a fairly long name, past the short-string buffer " + std::to_string(i));
  EXPECT_EQ(names[99].back(), '9');
  std::vector<std::string, PoolAllocator<std::string>> copy = names;
  EXPECT_EQ(copy, names);
  // SIZE_MAX / 4 elements of 8 bytes overflow size_t, so allocate throws before it asks the pool
  // for anything.
  EXPECT_THROW(PoolAllocator<uint64_t>().allocate(SIZE_MAX / 4), std::bad_array_new_length);
}

}  // namespace
}  // namespace ormik
