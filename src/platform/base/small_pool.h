// Per-thread free lists of small heap blocks.
//
// Terms, their argument lists and the persistent maps' cells are made and
// dropped thousands at a time: more than malloc's per-thread cache holds, so
// most of them would take its slow path both ways. Each thread keeps the
// blocks it frees, by size in 16-byte classes up to `kSmallPoolMaxBytes`, up
// to a bound on the bytes it holds; beyond it, and for larger blocks, the
// heap serves. A block freed by another thread than the one that made it
// simply joins the freeing thread's lists. When a thread ends its blocks go
// back to the heap. Under AddressSanitizer every block goes straight to the
// heap, so that it still sees every use after free.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace ormik {

inline constexpr std::size_t kSmallPoolMaxBytes = 1024;

// A block of at least `bytes` bytes, aligned for any type that plain `new`
// aligns. Throws std::bad_alloc as `::operator new` does.
void* small_pool_allocate(std::size_t bytes);
// Returns a block from small_pool_allocate; `bytes` is the size it was asked
// for.
void small_pool_free(void* p, std::size_t bytes) noexcept;

// The blocks the calling thread holds, in bytes. For tests.
std::size_t small_pool_held_bytes() noexcept;

// A standard allocator over the pool, for containers of terms.
template <class T>
struct PoolAllocator {
  using value_type = T;

  PoolAllocator() noexcept = default;
  template <class U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(small_pool_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { small_pool_free(p, n * sizeof(T)); }

  template <class U>
  friend bool operator==(const PoolAllocator&, const PoolAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace ormik
