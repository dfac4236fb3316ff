#include "platform/base/small_pool.h"

namespace ormik {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPoolBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kPoolBlocks = false;
#else
constexpr bool kPoolBlocks = true;
#endif
#else
constexpr bool kPoolBlocks = true;
#endif

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = kSmallPoolMaxBytes / kGrain;
// A burst of a few thousand terms and map cells, and no more: a thread that
// once compiled a large program does not keep its memory.
constexpr std::size_t kMaxHeldBytes = std::size_t{2} << 20;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible and zero-initialised, so that it is usable at any
// time on any thread, also while threads end; the guard below hands the
// blocks back when the thread ends, after which frees go to the heap.
struct Pool {
  FreeBlock* heads[kClasses];
  std::size_t held;
  bool closed;
  bool guarded;
};
thread_local Pool t_pool;

struct PoolGuard {
  ~PoolGuard() {
    Pool& pool = t_pool;
    pool.closed = true;
    for (FreeBlock*& head : pool.heads) {
      while (head) {
        FreeBlock* next = head->next;
        ::operator delete(static_cast<void*>(head));
        head = next;
      }
    }
    pool.held = 0;
  }
};

// Class c holds blocks of (c + 1) * kGrain bytes.
constexpr std::size_t class_of(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGrain; }
constexpr std::size_t class_bytes(std::size_t c) { return (c + 1) * kGrain; }

}  // namespace

void* small_pool_allocate(std::size_t bytes) {
  if constexpr (kPoolBlocks) {
    if (bytes <= kSmallPoolMaxBytes) {
      Pool& pool = t_pool;
      const std::size_t c = class_of(bytes);
      if (FreeBlock* block = pool.heads[c]) {
        pool.heads[c] = block->next;
        pool.held -= class_bytes(c);
        return block;
      }
      return ::operator new(class_bytes(c));
    }
  }
  return ::operator new(bytes);
}

void small_pool_free(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if constexpr (kPoolBlocks) {
    if (bytes <= kSmallPoolMaxBytes) {
      Pool& pool = t_pool;
      const std::size_t c = class_of(bytes);
      if (!pool.closed && pool.held + class_bytes(c) <= kMaxHeldBytes) {
        if (!pool.guarded) {
          pool.guarded = true;
          static thread_local PoolGuard guard;
          (void)guard;
        }
        pool.heads[c] = ::new (p) FreeBlock{pool.heads[c]};
        pool.held += class_bytes(c);
        return;
      }
    }
  }
  ::operator delete(p);
}

std::size_t small_pool_held_bytes() noexcept { return t_pool.held; }

}  // namespace ormik
