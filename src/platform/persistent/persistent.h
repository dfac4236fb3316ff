// Persistent (immutable, structurally shared) hash map, hash set and vector.
//
// A handle (`PersistentMap`, `PersistentSet`, `PersistentVector`) owns one
// reference to the root of a tree of reference-counted nodes. Copying a handle
// copies one pointer and bumps one atomic count, so it takes constant time and
// shares every node. A change through a handle never shows through any other
// handle: it copies the nodes on the path from the root to the changed entry
// ("path copying") and leaves every other node shared. Where a node on that
// path is referenced by this handle alone (its count is 1 and so is the count
// of every node above it) the change is made in place instead, which is what
// makes a run of inserts into a handle that nobody copied cheap.
//
// Entries are boxed: every key-value pair (every set key, every non-trivial
// vector element) lives in a small reference-counted cell of its own, and the
// nodes hold pointers to cells. So a path copy copies pointers and bumps
// counts, and never copies a key or a value: values are moved in once and
// destroyed once, when the last node that points at their cell goes. (The
// users' values are terms whose copy is a deep tree copy.) Vectors of small
// trivially copyable elements store them inline instead.
//
// The hash map and set are a CHAMP ("compressed hash-array mapped prefix
// tree"): each node has 32 fragments, selected by 5 bits of the key's hash at
// the node's depth, and two bitmaps that say which fragments hold an entry
// inline and which hold a child node. The slot array holds the entries first,
// in fragment order, then the children, in fragment order. Two keys whose
// 64-bit hashes agree in every fragment meet in a collision node at depth 13,
// a plain list compared with the key equality. Erase keeps the canonical form
// (a child left with a single entry and no children is folded into its
// parent), so the tree's shape, and the iteration order, depend only on the
// set of keys, except the order inside a collision node, which is insertion
// order. The user's hash is mixed (a bijection, so it adds no collisions)
// before use, which keeps hashes with poor low bits (identity hashes of
// integers, aligned pointers) from building deep paths.
//
// The vector is the 32-way trie with a tail of Clojure's PersistentVector:
// the last 1 to 32 elements live in the tail leaf, the others in full leaves
// of a trie whose depth grows by one level per factor 32.
//
// Depth: a hash trie has at most 14 levels and a vector trie at most 13 (for
// 64-bit sizes), so the recursive release of a tree is bounded.
//
// Threads: the counts are atomic, so handles that share nodes may be copied,
// read and destroyed on different threads at once. One handle is not safe to
// change while another thread uses the same handle (like std containers).
//
// Invalidation: iterators, and pointers and references to entries obtained
// from a handle, stay valid until that handle is next changed or destroyed.
//
// Error contract: every change gives the strong guarantee. When an allocation
// or a key's or value's constructor throws, the handle holds the same entries
// as before (possibly in freshly copied nodes) and nothing leaks. Hash and
// equality functors must not throw.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/small_pool.h"

namespace ormik {

// A transparent hash for string keys: with it and std::equal_to<>, a
// PersistentMap<std::string, V, StringHash, std::equal_to<>> can be searched
// with a std::string_view or a const char* without building a std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

namespace persistent_detail {

// ---------------------------------------------------------------------------
// Reference counts.

struct Counted {
  std::atomic<uint32_t> rc{1};
};

inline void ref_inc(const Counted* c) noexcept {
  const_cast<Counted*>(c)->rc.fetch_add(1, std::memory_order_relaxed);
}
// True when the caller dropped the last reference and must destroy the object.
inline bool ref_dec(Counted* c) noexcept { return c->rc.fetch_sub(1, std::memory_order_acq_rel) == 1; }
// True when the caller holds the only reference, so nobody else can see the
// object and it may be changed in place.
inline bool ref_unique(const Counted* c) noexcept { return c->rc.load(std::memory_order_acquire) == 1; }

// Murmur3's 64-bit finalizer: a bijection that spreads every input bit.
inline uint64_t mix_hash(uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

template <class Hash, class Eq, class = void>
struct IsTransparent : std::false_type {};
template <class Hash, class Eq>
struct IsTransparent<Hash, Eq, std::void_t<typename Hash::is_transparent, typename Eq::is_transparent>>
    : std::true_type {};

// Bits set in a 32-bit word. std::popcount is a call into libgcc on the
// baseline x86-64 target, which has no popcount instruction, and this runs
// at every level of every lookup; the bit-twiddling form is a few
// instructions everywhere. Where the instruction exists, the compiler's own
// form is used.
inline uint32_t bit_count(uint32_t x) noexcept {
#if defined(__POPCNT__) || defined(__aarch64__) || defined(_M_ARM64)
  return static_cast<uint32_t>(std::popcount(x));
#else
  x = x - ((x >> 1) & 0x55555555u);
  x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0Fu;
  return (x * 0x01010101u) >> 24;
#endif
}

// ---------------------------------------------------------------------------
// Hash trie nodes. One allocation: this header, then `cap` slot pointers.
// Bitmap node: slots [0, popcount(datamap)) are leaves, the next
// popcount(nodemap) slots are child nodes. Collision node: `datamap` is the
// number of leaves, all with the same hash, and there are no children.

struct alignas(alignof(Counted*)) HNode : Counted {
  uint32_t cap;
  uint32_t datamap = 0;
  uint32_t nodemap = 0;
  bool collision;

  HNode(uint32_t c, bool coll) : cap(c), collision(coll) {}
  Counted** slots() noexcept { return reinterpret_cast<Counted**>(this + 1); }
  Counted* const* slots() const noexcept { return reinterpret_cast<Counted* const*>(this + 1); }
  uint32_t data_count() const noexcept {
    return collision ? datamap : bit_count(datamap);
  }
  uint32_t node_count() const noexcept {
    return collision ? 0u : bit_count(nodemap);
  }
};
static_assert(sizeof(HNode) % alignof(Counted*) == 0);

// Nodes and leaves come from the per-thread small-block pool: a map built
// up one binding at a time copies a path of nodes per insert.
inline size_t hnode_bytes(uint32_t cap) noexcept { return sizeof(HNode) + size_t{cap} * sizeof(Counted*); }
inline HNode* hnode_alloc(uint32_t cap, bool collision) {
  return ::new (small_pool_allocate(hnode_bytes(cap))) HNode(cap, collision);
}
// Frees the node's memory only; the slots' references are not released.
inline void hnode_free(HNode* n) noexcept {
  const uint32_t cap = n->cap;
  n->~HNode();
  small_pool_free(n, hnode_bytes(cap));
}
inline HNode* as_node(Counted* c) noexcept { return static_cast<HNode*>(c); }
inline const HNode* as_node(const Counted* c) noexcept { return static_cast<const HNode*>(c); }

inline constexpr unsigned kBits = 5;
inline constexpr uint32_t kMask = 31;
inline constexpr unsigned kHashBits = 64;
inline constexpr int kMaxDepth = 16;  // 13 bitmap levels (shifts 0..60) and a collision level.

inline uint32_t frag_bit(uint64_t h, unsigned shift) noexcept {
  return uint32_t{1} << ((h >> shift) & kMask);
}
// Index among the leaves (or the children) of the fragment `bit` in `map`.
inline uint32_t index_in(uint32_t map, uint32_t bit) noexcept {
  return bit_count(map & (bit - 1));
}

// ---------------------------------------------------------------------------
// The hash trie shared by PersistentMap and PersistentSet. `Entry` is what a
// leaf holds (a pair or a key); `KeyOf` extracts the key from an entry.

template <class K, class Entry, class KeyOf, class Hash, class Eq>
class Hamt {
 public:
  struct Leaf : Counted {
    uint64_t hash;
    Entry entry;
    template <class... A>
    explicit Leaf(uint64_t h, A&&... a) : hash(h), entry(std::forward<A>(a)...) {}
    static void* operator new(size_t size) { return small_pool_allocate(size); }
    static void operator delete(void* p, size_t size) noexcept { small_pool_free(p, size); }
  };

  Hamt() = default;
  Hamt(const Hash& h, const Eq& e) : hash_(h), eq_(e) {}
  Hamt(const Hamt& o) : root_(o.root_), size_(o.size_), hash_(o.hash_), eq_(o.eq_) {
    if (root_) ref_inc(root_);
  }
  Hamt(Hamt&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)), size_(std::exchange(o.size_, 0)), hash_(o.hash_), eq_(o.eq_) {}
  Hamt& operator=(const Hamt& o) {
    Hamt tmp(o);
    swap(tmp);
    return *this;
  }
  Hamt& operator=(Hamt&& o) noexcept {
    Hamt tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~Hamt() {
    if (root_) release_node(root_);
  }
  void swap(Hamt& o) noexcept {
    using std::swap;
    swap(root_, o.root_);
    swap(size_, o.size_);
    swap(hash_, o.hash_);
    swap(eq_, o.eq_);
  }

  size_t size() const noexcept { return size_; }
  const Counted* root() const noexcept { return root_; }
  const Hash& hash_function() const noexcept { return hash_; }
  const Eq& key_eq() const noexcept { return eq_; }

  void clear() noexcept {
    if (root_) release_node(root_);
    root_ = nullptr;
    size_ = 0;
  }

  template <class Q>
  uint64_t hash_of(const Q& key) const {
    return mix_hash(static_cast<uint64_t>(hash_(key)));
  }

  template <class Q>
  const Leaf* find(const Q& key) const {
    return root_ ? find(key, hash_of(key)) : nullptr;
  }
  template <class Q>
  const Leaf* find(const Q& key, uint64_t h) const {
    if (!root_) return nullptr;
    const HNode* n = as_node(root_);
    for (unsigned shift = 0;; shift += kBits) {
      if (n->collision) {
        for (uint32_t i = 0; i < n->datamap; ++i) {
          const Leaf* l = leaf_at(n, i);
          if (l->hash == h && eq_(KeyOf{}(l->entry), key)) return l;
        }
        return nullptr;
      }
      const uint32_t bit = frag_bit(h, shift);
      if (n->datamap & bit) {
        const Leaf* l = leaf_at(n, index_in(n->datamap, bit));
        return l->hash == h && eq_(KeyOf{}(l->entry), key) ? l : nullptr;
      }
      if (!(n->nodemap & bit)) return nullptr;
      n = as_node(n->slots()[n->data_count() + index_in(n->nodemap, bit)]);
    }
  }

  // Inserts a leaf for `key` (hash `h`) unless an equal key is present.
  // `make()` returns a new Leaf* for an absent key (called at most once, after
  // the last use of `key`). For a present key, `found(slot)` gets the slot that
  // holds its leaf, in a node this handle owns alone, and may replace the leaf
  // (releasing the old one) or change it when it is unique. Returns true when
  // the key was absent.
  template <class Q, class Make, class Found>
  bool insert(const Q& key, uint64_t h, Make&& make, Found&& found) {
    if (!root_) {
      HNode* n = hnode_alloc(1, false);
      Counted* l;
      try {
        l = make();
      } catch (...) {
        hnode_free(n);
        throw;
      }
      n->datamap = frag_bit(h, 0);
      n->slots()[0] = l;
      root_ = n;
      ++size_;
      return true;
    }
    Counted** ref = &root_;
    for (unsigned shift = 0;; shift += kBits) {
      HNode* n = as_node(*ref);
      if (n->collision) {
        const uint32_t count = n->datamap;
        for (uint32_t i = 0; i < count; ++i) {
          if (eq_(KeyOf{}(leaf_at(n, i)->entry), key)) {
            n = make_unique(ref, 0);
            found(n->slots()[i]);
            return false;
          }
        }
        n = make_unique(ref, 1);
        n->slots()[count] = make();
        n->datamap = count + 1;
        ++size_;
        return true;
      }
      const uint32_t bit = frag_bit(h, shift);
      if (n->datamap & bit) {
        const uint32_t i = index_in(n->datamap, bit);
        const Leaf* old = leaf_at(n, i);
        if (old->hash == h && eq_(KeyOf{}(old->entry), key)) {
          n = make_unique(ref, 0);
          found(n->slots()[i]);
          return false;
        }
        // Another key holds this fragment: both go one level down.
        n = make_unique(ref, 0);
        Leaf* fresh = make();
        HNode* sub;
        try {
          sub = merge(leaf_at(n, i), fresh, shift + kBits);
        } catch (...) {
          delete fresh;
          throw;
        }
        Counted** s = n->slots();
        const uint32_t nd = n->data_count();
        const uint32_t ni = index_in(n->nodemap, bit);
        // Drop leaf i, shifting the later leaves and the first ni children
        // left by one; the new child lands in the freed place.
        std::memmove(s + i, s + i + 1, (nd - 1 - i + ni) * sizeof(Counted*));
        s[nd - 1 + ni] = sub;
        n->datamap ^= bit;
        n->nodemap |= bit;
        ++size_;
        return true;
      }
      if (n->nodemap & bit) {
        n = make_unique(ref, 0);
        ref = &n->slots()[n->data_count() + index_in(n->nodemap, bit)];
        continue;
      }
      n = make_unique(ref, 1);
      Counted* fresh = make();
      Counted** s = n->slots();
      const uint32_t i = index_in(n->datamap, bit);
      const uint32_t total = n->data_count() + n->node_count();
      std::memmove(s + i + 1, s + i, (total - i) * sizeof(Counted*));
      s[i] = fresh;
      n->datamap |= bit;
      ++size_;
      return true;
    }
  }

  template <class Q>
  bool erase(const Q& key) {
    if (!root_) return false;
    const uint64_t h = hash_of(key);
    if (!find(key, h)) return false;
    erase_present(&root_, h, 0, key);
    --size_;
    HNode* r = as_node(root_);
    if (r->data_count() + r->node_count() == 0) {
      hnode_free(r);  // unique (erase_present made it so) and empty
      root_ = nullptr;
    }
    return true;
  }

  // Depth-first, leaves of a node before its children, slot order.
  class LeafIterator {
   public:
    LeafIterator() = default;
    explicit LeafIterator(const Counted* root) {
      if (root) {
        stack_[0] = {as_node(root), 0};
        depth_ = 1;
        settle();
      }
    }
    const Leaf* leaf() const noexcept {
      if (depth_ == 0) return nullptr;
      const Frame& f = stack_[depth_ - 1];
      return static_cast<const Leaf*>(f.n->slots()[f.i]);
    }
    void next() noexcept {
      ++stack_[depth_ - 1].i;
      settle();
    }

   private:
    struct Frame {
      const HNode* n;
      uint32_t i;
    };
    // Moves to the next slot that holds a leaf, or empties the stack.
    void settle() noexcept {
      while (depth_ > 0) {
        Frame& f = stack_[depth_ - 1];
        const uint32_t nd = f.n->data_count();
        if (f.i < nd) return;
        if (f.i < nd + f.n->node_count()) {
          const HNode* child = as_node(f.n->slots()[f.i]);
          ++f.i;
          stack_[depth_++] = {child, 0};
          continue;
        }
        --depth_;
      }
    }
    Frame stack_[kMaxDepth];
    int depth_ = 0;
  };

  LeafIterator leaves() const noexcept { return LeafIterator(root_); }

  // Calls removed(leaf) for every leaf cell of `from` that this trie does not
  // hold and added(leaf) for every cell this trie holds that `from` does not.
  // Subtrees both hold are skipped by address, so when one trie was made
  // from the other the cost follows the changes, not the sizes.
  template <class R, class A>
  void diff(const Hamt& from, R& removed, A& added) const {
    diff_slot(from.root_, false, root_, false, removed, added);
  }

  // Checks the structure: counts, bitmaps, hash fragments along every path,
  // canonical form and the collision nodes. For tests.
  bool check_invariants() const {
    if (!root_) return size_ == 0;
    size_t count = 0;
    if (!check_node(as_node(root_), 0, 0, true, count)) return false;
    return count == size_;
  }

 private:
  static const Leaf* leaf_at(const HNode* n, uint32_t i) noexcept {
    return static_cast<const Leaf*>(n->slots()[i]);
  }

  static Leaf* leaf_at(HNode* n, uint32_t i) noexcept { return static_cast<Leaf*>(n->slots()[i]); }

  // Calls f with each leaf of a slot: a leaf, a node or nothing (null).
  template <class F>
  static void each_leaf(const Counted* c, bool is_leaf, F&& f) {
    if (!c) return;
    if (is_leaf) {
      f(static_cast<const Leaf*>(c));
      return;
    }
    for (auto it = LeafIterator(c); const Leaf* l = it.leaf(); it.next()) f(l);
  }

  // One slot of each trie at the same place; null for none.
  template <class R, class A>
  static void diff_slot(const Counted* a, bool a_leaf, const Counted* b, bool b_leaf, R& removed, A& added) {
    if (a == b) return;
    const HNode* na = a && !a_leaf ? as_node(a) : nullptr;
    const HNode* nb = b && !b_leaf ? as_node(b) : nullptr;
    if (na && nb && !na->collision && !nb->collision) {
      const uint32_t all = na->datamap | na->nodemap | nb->datamap | nb->nodemap;
      for (uint32_t rest = all; rest; rest &= rest - 1) {
        const uint32_t bit = rest & (~rest + 1);
        auto slot = [bit](const HNode* n, bool& leaf) -> const Counted* {
          leaf = (n->datamap & bit) != 0;
          if (leaf) return n->slots()[index_in(n->datamap, bit)];
          if (n->nodemap & bit) return n->slots()[n->data_count() + index_in(n->nodemap, bit)];
          return nullptr;
        };
        bool la = false, lb = false;
        const Counted* ca = slot(na, la);
        const Counted* cb = slot(nb, lb);
        if (ca == cb) continue;
        if (ca && cb && la && lb) {
          removed(static_cast<const Leaf*>(ca));
          added(static_cast<const Leaf*>(cb));
          continue;
        }
        diff_slot(ca, la, cb, lb, removed, added);
      }
      return;
    }
    // Different kinds of slot, or collision nodes: their leaves, matched by
    // address. A leaf pushed down by an insert is the same cell one level
    // deeper.
    if (!a || a_leaf || !b || b_leaf) {
      // At most one leaf on one side: look for it among the other side's.
      const bool single_a = !a || a_leaf;
      const Leaf* one = static_cast<const Leaf*>(single_a ? a : b);
      bool met = false;
      each_leaf(single_a ? b : a, single_a ? b_leaf : a_leaf, [&](const Leaf* l) {
        if (l == one) {
          met = true;
        } else if (single_a) {
          added(l);
        } else {
          removed(l);
        }
      });
      if (one && !met) {
        if (single_a) {
          removed(one);
        } else {
          added(one);
        }
      }
      return;
    }
    std::vector<const Leaf*> xs, ys;
    each_leaf(a, a_leaf, [&xs](const Leaf* l) { xs.push_back(l); });
    each_leaf(b, b_leaf, [&ys](const Leaf* l) { ys.push_back(l); });
    const std::less<const Leaf*> before;
    std::sort(xs.begin(), xs.end(), before);
    std::sort(ys.begin(), ys.end(), before);
    size_t i = 0, j = 0;
    while (i < xs.size() || j < ys.size()) {
      if (j == ys.size() || (i < xs.size() && before(xs[i], ys[j]))) {
        removed(xs[i++]);
      } else if (i == xs.size() || before(ys[j], xs[i])) {
        added(ys[j++]);
      } else {
        ++i;
        ++j;
      }
    }
  }

  static void release_leaf(Counted* c) noexcept {
    if (ref_dec(c)) delete static_cast<Leaf*>(c);
  }
  static void release_node(Counted* c) noexcept {
    if (!ref_dec(c)) return;
    HNode* n = as_node(c);
    const uint32_t nd = n->data_count();
    const uint32_t nn = n->node_count();
    Counted** s = n->slots();
    for (uint32_t i = 0; i < nd; ++i) release_leaf(s[i]);
    for (uint32_t i = 0; i < nn; ++i) release_node(s[nd + i]);
    hnode_free(n);
  }

  // Makes the node at *ref owned by this handle alone, with room for `extra`
  // more slots, and returns it. A shared node is replaced by a copy (same
  // entries, so the handle's contents do not change even if a later step
  // throws); a unique node too small for `extra` is moved to a bigger one.
  static HNode* make_unique(Counted** ref, uint32_t extra) {
    HNode* n = as_node(*ref);
    const uint32_t total = n->data_count() + n->node_count();
    const uint32_t need = total + extra;
    if (ref_unique(n)) {
      if (n->cap >= need) return n;
      uint32_t cap = std::max(need, total * 2);
      if (!n->collision) cap = std::min<uint32_t>(cap, 32);
      HNode* m = hnode_alloc(cap, n->collision);
      m->datamap = n->datamap;
      m->nodemap = n->nodemap;
      std::memcpy(m->slots(), n->slots(), total * sizeof(Counted*));
      hnode_free(n);
      *ref = m;
      return m;
    }
    HNode* m = hnode_alloc(need, n->collision);
    m->datamap = n->datamap;
    m->nodemap = n->nodemap;
    Counted** src = n->slots();
    Counted** dst = m->slots();
    for (uint32_t i = 0; i < total; ++i) {
      ref_inc(src[i]);
      dst[i] = src[i];
    }
    *ref = m;
    release_node(n);
    return m;
  }

  // A new subtree at depth `shift` holding leaves a and b (different keys),
  // taking over one reference to each. On a throw it holds neither.
  static HNode* merge(Leaf* a, Leaf* b, unsigned shift) {
    unsigned s = shift;
    while (s < kHashBits && ((a->hash >> s) & kMask) == ((b->hash >> s) & kMask)) s += kBits;
    HNode* bottom;
    if (s >= kHashBits) {
      bottom = hnode_alloc(2, true);
      bottom->datamap = 2;
      bottom->slots()[0] = a;
      bottom->slots()[1] = b;
    } else {
      bottom = hnode_alloc(2, false);
      const uint32_t ba = frag_bit(a->hash, s);
      const uint32_t bb = frag_bit(b->hash, s);
      bottom->datamap = ba | bb;
      bottom->slots()[0] = ba < bb ? a : b;
      bottom->slots()[1] = ba < bb ? b : a;
    }
    HNode* top = bottom;
    try {
      while (s > shift) {
        s -= kBits;
        HNode* p = hnode_alloc(1, false);
        p->nodemap = frag_bit(a->hash, s);
        p->slots()[0] = top;
        top = p;
      }
    } catch (...) {
      while (top != bottom) {
        HNode* below = as_node(top->slots()[0]);
        hnode_free(top);
        top = below;
      }
      hnode_free(bottom);
      throw;
    }
    return top;
  }

  // Removes `key`, which is present below *ref, making the path unique. A
  // child left with one leaf and no children is folded into its parent.
  template <class Q>
  void erase_present(Counted** ref, uint64_t h, unsigned shift, const Q& key) {
    HNode* n = make_unique(ref, 0);
    Counted** s = n->slots();
    const uint32_t total = n->data_count() + n->node_count();
    if (n->collision) {
      for (uint32_t i = 0; i < total; ++i) {
        if (eq_(KeyOf{}(leaf_at(n, i)->entry), key)) {
          Counted* gone = s[i];
          std::memmove(s + i, s + i + 1, (total - 1 - i) * sizeof(Counted*));
          n->datamap = total - 1;
          release_leaf(gone);
          return;
        }
      }
      assert(false && "erase_present: key not in collision node");
      return;
    }
    const uint32_t bit = frag_bit(h, shift);
    if (n->datamap & bit) {
      const uint32_t i = index_in(n->datamap, bit);
      Counted* gone = s[i];
      std::memmove(s + i, s + i + 1, (total - 1 - i) * sizeof(Counted*));
      n->datamap ^= bit;
      release_leaf(gone);
      return;
    }
    assert(n->nodemap & bit);
    const uint32_t nd = n->data_count();
    const uint32_t ni = index_in(n->nodemap, bit);
    erase_present(&s[nd + ni], h, shift + kBits, key);
    HNode* c = as_node(s[nd + ni]);
    if (c->data_count() == 1 && c->node_count() == 0) {
      Counted* only = c->slots()[0];
      hnode_free(c);  // unique: the recursive call made it so
      const uint32_t di = index_in(n->datamap, bit);
      std::memmove(s + di + 1, s + di, (nd + ni - di) * sizeof(Counted*));
      s[di] = only;
      n->nodemap ^= bit;
      n->datamap |= bit;
    }
  }

  bool check_node(const HNode* n, unsigned shift, uint64_t prefix, bool is_root, size_t& count) const {
    const uint64_t prefix_mask = shift >= kHashBits ? ~uint64_t{0} : ((uint64_t{1} << shift) - 1);
    const uint32_t nd = n->data_count();
    const uint32_t nn = n->node_count();
    if (nd + nn > n->cap) return false;
    if (n->rc.load() == 0) return false;
    if (n->collision) {
      if (shift < kHashBits || nd < 2 || n->nodemap != 0) return false;
      const uint64_t h = leaf_at(n, 0)->hash;
      if ((h & prefix_mask) != prefix) return false;
      for (uint32_t i = 0; i < nd; ++i) {
        if (leaf_at(n, i)->hash != h) return false;
        for (uint32_t j = 0; j < i; ++j)
          if (eq_(KeyOf{}(leaf_at(n, i)->entry), KeyOf{}(leaf_at(n, j)->entry))) return false;
      }
      count += nd;
      return true;
    }
    if (shift >= kHashBits) return false;
    if (n->datamap & n->nodemap) return false;
    // A child holds at least two entries; one with a single leaf and no
    // children should have been folded into its parent.
    if (!is_root && nd < 2 && nn == 0) return false;
    uint32_t di = 0, ni = 0;
    for (uint32_t f = 0; f < 32; ++f) {
      const uint32_t bit = uint32_t{1} << f;
      const uint64_t p = prefix | (uint64_t{f} << shift);
      const uint64_t m = shift + kBits >= kHashBits ? ~uint64_t{0} : ((uint64_t{1} << (shift + kBits)) - 1);
      if (n->datamap & bit) {
        const Leaf* l = leaf_at(n, di++);
        if ((l->hash & m) != p) return false;
        if (find(KeyOf{}(l->entry)) != l) return false;
        ++count;
      } else if (n->nodemap & bit) {
        const HNode* c = as_node(n->slots()[nd + ni++]);
        if (!check_node(c, shift + kBits, p, false, count)) return false;
      }
    }
    return true;
  }

  Counted* root_ = nullptr;
  size_t size_ = 0;
  [[no_unique_address]] Hash hash_{};
  [[no_unique_address]] Eq eq_{};
};

struct PairKey {
  template <class P>
  const auto& operator()(const P& p) const noexcept {
    return p.first;
  }
};
struct SelfKey {
  template <class T>
  const T& operator()(const T& t) const noexcept {
    return t;
  }
};

// Forward iterator over a Hamt's entries.
template <class Core, class Value>
class HamtIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  using pointer = const Value*;
  using reference = const Value&;

  HamtIterator() = default;
  explicit HamtIterator(typename Core::LeafIterator it) : it_(it) {}
  reference operator*() const noexcept { return it_.leaf()->entry; }
  pointer operator->() const noexcept { return &it_.leaf()->entry; }
  HamtIterator& operator++() noexcept {
    it_.next();
    return *this;
  }
  HamtIterator operator++(int) noexcept {
    HamtIterator r = *this;
    it_.next();
    return r;
  }
  friend bool operator==(const HamtIterator& a, const HamtIterator& b) noexcept {
    return a.it_.leaf() == b.it_.leaf();
  }

 private:
  typename Core::LeafIterator it_;
};

}  // namespace persistent_detail

// ===========================================================================
// PersistentMap: a persistent hash map. Copy: O(1). find: O(log32 n).
// insert/erase: O(log32 n) nodes copied (none when this handle owns the path
// alone). Values are never copied by the map.

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class PersistentMap {
  using Core = persistent_detail::Hamt<K, std::pair<const K, V>, persistent_detail::PairKey, Hash, Eq>;
  using Leaf = typename Core::Leaf;

 public:
  using key_type = K;
  using mapped_type = V;
  using value_type = std::pair<const K, V>;
  using size_type = size_t;
  using hasher = Hash;
  using key_equal = Eq;
  using const_iterator = persistent_detail::HamtIterator<Core, value_type>;
  using iterator = const_iterator;

  PersistentMap() = default;
  explicit PersistentMap(const Hash& h, const Eq& e = Eq()) : core_(h, e) {}
  PersistentMap(std::initializer_list<value_type> init) {
    for (const auto& [k, v] : init) insert(k, v);
  }

  size_t size() const noexcept { return core_.size(); }
  bool empty() const noexcept { return core_.size() == 0; }

  // The value of `key`, or null when absent.
  const V* find(const K& key) const {
    const Leaf* l = core_.find(key);
    return l ? &l->entry.second : nullptr;
  }
  template <class Q>
    requires(!std::is_convertible_v<const Q&, const K&> && persistent_detail::IsTransparent<Hash, Eq>::value)
  const V* find(const Q& key) const {
    const Leaf* l = core_.find(key);
    return l ? &l->entry.second : nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }
  template <class Q>
    requires(!std::is_convertible_v<const Q&, const K&> && persistent_detail::IsTransparent<Hash, Eq>::value)
  bool contains(const Q& key) const {
    return find(key) != nullptr;
  }
  // The value of `key`; throws std::out_of_range when absent.
  const V& at(const K& key) const {
    const V* v = find(key);
    if (!v) throw std::out_of_range("PersistentMap::at: key not found");
    return *v;
  }

  // Binds `key` to `value` in this handle; replaces (and drops) the old value
  // of a present key. Other handles never see the change. Returns true when
  // the key was new.
  bool insert(K key, V value) {
    const uint64_t h = core_.hash_of(key);
    return core_.insert(
        key, h, [&] { return new Leaf(h, std::move(key), std::move(value)); },
        [&](persistent_detail::Counted*& slot) {
          Leaf* l = static_cast<Leaf*>(slot);
          if (persistent_detail::ref_unique(l)) {
            l->entry.second = std::move(value);
          } else {
            Leaf* fresh = new Leaf(h, std::move(key), std::move(value));
            slot = fresh;
            if (persistent_detail::ref_dec(l)) delete l;
          }
        });
  }
  // Removes `key`; returns true when it was present.
  bool erase(const K& key) { return core_.erase(key); }
  template <class Q>
    requires(!std::is_convertible_v<const Q&, const K&> && persistent_detail::IsTransparent<Hash, Eq>::value)
  bool erase(const Q& key) {
    return core_.erase(key);
  }
  void clear() noexcept { core_.clear(); }

  // Non-mutating variants: a new handle with the change; this one is unchanged.
  PersistentMap with(K key, V value) const {
    PersistentMap r(*this);
    r.insert(std::move(key), std::move(value));
    return r;
  }
  PersistentMap without(const K& key) const {
    PersistentMap r(*this);
    r.erase(key);
    return r;
  }

  // Calls f(key, value) for every entry, in iteration order.
  template <class F>
  void for_each(F&& f) const {
    for (auto it = core_.leaves(); const Leaf* l = it.leaf(); it.next()) f(l->entry.first, l->entry.second);
  }
  // Iteration order is unspecified but depends only on the keys (and, for
  // keys whose hashes collide fully, on their insertion order).
  const_iterator begin() const noexcept { return const_iterator(core_.leaves()); }
  const_iterator end() const noexcept { return const_iterator(); }

  // Calls removed(key, value) for every entry of `from` that this map does
  // not share with it and added(key, value) for every entry of this map that
  // `from` does not share, entries being told apart by their cells: a key
  // bound anew, even to an equal value, is reported both ways. What both
  // share is skipped, so when one map was made from the other by a few
  // changes the cost follows those changes.
  template <class R, class A>
  void diff_from(const PersistentMap& from, R&& removed, A&& added) const {
    auto on_removed = [&removed](const Leaf* l) { removed(l->entry.first, l->entry.second); };
    auto on_added = [&added](const Leaf* l) { added(l->entry.first, l->entry.second); };
    core_.diff(from.core_, on_removed, on_added);
  }

  // True when both handles share the same root (so hold the same entries).
  bool identical(const PersistentMap& o) const noexcept { return core_.root() == o.core_.root(); }
  bool check_invariants() const { return core_.check_invariants(); }
  const Hash& hash_function() const noexcept { return core_.hash_function(); }
  const Eq& key_eq() const noexcept { return core_.key_eq(); }
  void swap(PersistentMap& o) noexcept { core_.swap(o.core_); }
  friend void swap(PersistentMap& a, PersistentMap& b) noexcept { a.swap(b); }

 private:
  Core core_;
};

// Layout-independent comparison of maps, for maps used as keys (a program
// cache keyed by scopes): two maps with the same entries are equal whatever
// their hash functions or insertion orders, and maps are ordered by their
// entries in ascending key order, each entry by key and then by value, a map
// whose entries begin the other's first. `value_eq(v, w)` tells values
// apart; `value_cmp(v, w)` returns a negative, zero or positive int.
template <class K, class V, class H, class E, class ValueEq = std::equal_to<>>
bool persistent_map_equal(const PersistentMap<K, V, H, E>& a, const PersistentMap<K, V, H, E>& b,
                          ValueEq value_eq = {}) {
  if (a.identical(b)) return true;
  if (a.size() != b.size()) return false;
  for (const auto& [k, v] : a) {
    const V* w = b.find(k);
    if (!w || !value_eq(v, *w)) return false;
  }
  return true;
}

template <class K, class V, class H, class E, class ValueCmp, class KeyLess = std::less<>>
int persistent_map_compare(const PersistentMap<K, V, H, E>& a, const PersistentMap<K, V, H, E>& b,
                           ValueCmp value_cmp, KeyLess key_less = {}) {
  if (a.identical(b)) return 0;
  using Entry = std::pair<const K, V>;
  auto sorted = [&key_less](const PersistentMap<K, V, H, E>& m) {
    std::vector<const Entry*> out;
    out.reserve(m.size());
    for (const Entry& e : m) out.push_back(&e);
    std::sort(out.begin(), out.end(), [&key_less](const Entry* x, const Entry* y) { return key_less(x->first, y->first); });
    return out;
  };
  const std::vector<const Entry*> xs = sorted(a);
  const std::vector<const Entry*> ys = sorted(b);
  const size_t n = std::min(xs.size(), ys.size());
  for (size_t i = 0; i < n; ++i) {
    if (key_less(xs[i]->first, ys[i]->first)) return -1;
    if (key_less(ys[i]->first, xs[i]->first)) return 1;
    if (const int c = value_cmp(xs[i]->second, ys[i]->second); c != 0) return c < 0 ? -1 : 1;
  }
  return xs.size() < ys.size() ? -1 : (xs.size() > ys.size() ? 1 : 0);
}

// ===========================================================================
// PersistentSet: a persistent hash set, the same structure with keys only.

template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class PersistentSet {
  using Core = persistent_detail::Hamt<K, K, persistent_detail::SelfKey, Hash, Eq>;
  using Leaf = typename Core::Leaf;

 public:
  using key_type = K;
  using value_type = K;
  using size_type = size_t;
  using hasher = Hash;
  using key_equal = Eq;
  using const_iterator = persistent_detail::HamtIterator<Core, K>;
  using iterator = const_iterator;

  PersistentSet() = default;
  explicit PersistentSet(const Hash& h, const Eq& e = Eq()) : core_(h, e) {}
  PersistentSet(std::initializer_list<K> init) {
    for (const K& k : init) insert(k);
  }

  size_t size() const noexcept { return core_.size(); }
  bool empty() const noexcept { return core_.size() == 0; }
  bool contains(const K& key) const { return core_.find(key) != nullptr; }
  template <class Q>
    requires(!std::is_convertible_v<const Q&, const K&> && persistent_detail::IsTransparent<Hash, Eq>::value)
  bool contains(const Q& key) const {
    return core_.find(key) != nullptr;
  }
  // The stored key equal to `key`, or null.
  const K* find(const K& key) const {
    const Leaf* l = core_.find(key);
    return l ? &l->entry : nullptr;
  }

  // Adds `key`; returns true when it was new. A present key is kept as it is
  // (and no node is copied).
  bool insert(K key) {
    const uint64_t h = core_.hash_of(key);
    if (core_.find(key, h)) return false;
    return core_.insert(
        key, h, [&] { return new Leaf(h, std::move(key)); }, [](persistent_detail::Counted*&) {});
  }
  bool erase(const K& key) { return core_.erase(key); }
  template <class Q>
    requires(!std::is_convertible_v<const Q&, const K&> && persistent_detail::IsTransparent<Hash, Eq>::value)
  bool erase(const Q& key) {
    return core_.erase(key);
  }
  void clear() noexcept { core_.clear(); }

  PersistentSet with(K key) const {
    PersistentSet r(*this);
    r.insert(std::move(key));
    return r;
  }
  PersistentSet without(const K& key) const {
    PersistentSet r(*this);
    r.erase(key);
    return r;
  }

  template <class F>
  void for_each(F&& f) const {
    for (auto it = core_.leaves(); const Leaf* l = it.leaf(); it.next()) f(l->entry);
  }
  const_iterator begin() const noexcept { return const_iterator(core_.leaves()); }
  const_iterator end() const noexcept { return const_iterator(); }

  bool identical(const PersistentSet& o) const noexcept { return core_.root() == o.core_.root(); }
  bool check_invariants() const { return core_.check_invariants(); }
  void swap(PersistentSet& o) noexcept { core_.swap(o.core_); }
  friend void swap(PersistentSet& a, PersistentSet& b) noexcept { a.swap(b); }

 private:
  Core core_;
};

// ===========================================================================
// PersistentVector: a persistent vector. Copy: O(1). Index: O(log32 n).
// push_back: amortised O(1) in place, one tail copy (32 pointers) when the
// tail is shared. set: O(log32 n) nodes copied when shared.

template <class T>
class PersistentVector {
  static constexpr unsigned kBits = 5;
  static constexpr size_t kWidth = 32;
  static constexpr size_t kMask = 31;
  // Small trivially copyable elements are stored in the leaves; others in
  // counted cells, so copying a leaf never copies an element.
  static constexpr bool kInline = std::is_trivially_copyable_v<T> &&
                                  std::is_trivially_default_constructible_v<T> && sizeof(T) <= 16;

  using Counted = persistent_detail::Counted;
  struct Cell : Counted {
    T value;
    template <class... A>
    explicit Cell(A&&... a) : value(std::forward<A>(a)...) {}
  };
  using Slot = std::conditional_t<kInline, T, Cell*>;
  struct Inner : Counted {
    Counted* child[kWidth] = {};
  };
  struct Leaf : Counted {
    uint32_t count = 0;  // live slots; 32 in the trie, 1 to 32 in the tail
    Slot slot[kWidth];
  };

 public:
  using value_type = T;
  using size_type = size_t;
  using reference = const T&;
  using const_reference = const T&;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const noexcept { return value_of(block_[i_ & kMask]); }
    pointer operator->() const noexcept { return &value_of(block_[i_ & kMask]); }
    const_iterator& operator++() noexcept {
      ++i_;
      if ((i_ & kMask) == 0) block_ = i_ < v_->cnt_ ? v_->leaf_for(i_)->slot : nullptr;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator r = *this;
      ++*this;
      return r;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept { return a.i_ == b.i_; }

   private:
    friend class PersistentVector;
    const_iterator(const PersistentVector* v, size_t i)
        : v_(v), i_(i), block_(i < v->cnt_ ? v->leaf_for(i)->slot : nullptr) {}
    const PersistentVector* v_ = nullptr;
    size_t i_ = 0;
    const Slot* block_ = nullptr;
  };
  using iterator = const_iterator;

  PersistentVector() = default;
  PersistentVector(std::initializer_list<T> init) {
    for (const T& v : init) push_back(v);
  }
  PersistentVector(const PersistentVector& o) noexcept
      : cnt_(o.cnt_), shift_(o.shift_), root_(o.root_), tail_(o.tail_) {
    if (root_) persistent_detail::ref_inc(root_);
    if (tail_) persistent_detail::ref_inc(tail_);
  }
  PersistentVector(PersistentVector&& o) noexcept
      : cnt_(std::exchange(o.cnt_, 0)),
        shift_(std::exchange(o.shift_, kBits)),
        root_(std::exchange(o.root_, nullptr)),
        tail_(std::exchange(o.tail_, nullptr)) {}
  PersistentVector& operator=(const PersistentVector& o) noexcept {
    PersistentVector tmp(o);
    swap(tmp);
    return *this;
  }
  PersistentVector& operator=(PersistentVector&& o) noexcept {
    PersistentVector tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~PersistentVector() { clear(); }

  void swap(PersistentVector& o) noexcept {
    std::swap(cnt_, o.cnt_);
    std::swap(shift_, o.shift_);
    std::swap(root_, o.root_);
    std::swap(tail_, o.tail_);
  }
  friend void swap(PersistentVector& a, PersistentVector& b) noexcept { a.swap(b); }

  size_t size() const noexcept { return cnt_; }
  bool empty() const noexcept { return cnt_ == 0; }

  // Precondition: i < size().
  const T& operator[](size_t i) const noexcept {
    assert(i < cnt_);
    return value_of(leaf_for(i)->slot[i & kMask]);
  }
  // Throws std::out_of_range when i >= size().
  const T& at(size_t i) const {
    if (i >= cnt_) throw std::out_of_range("PersistentVector::at: index out of range");
    return (*this)[i];
  }
  const T& front() const noexcept { return (*this)[0]; }
  const T& back() const noexcept {
    assert(cnt_ > 0);
    const Leaf* t = leaf(tail_);
    return value_of(t->slot[t->count - 1]);
  }

  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, cnt_); }

  template <class F>
  void for_each(F&& f) const {
    for (const T& v : *this) f(v);
  }

  void push_back(const T& v) { push_impl(v); }
  void push_back(T&& v) { push_impl(std::move(v)); }
  template <class... A>
  void emplace_back(A&&... a) {
    push_impl(T(std::forward<A>(a)...));
  }

  // Replaces element i (path copying). Throws std::out_of_range when
  // i >= size().
  void set(size_t i, const T& v) { set_impl(i, v); }
  void set(size_t i, T&& v) { set_impl(i, std::move(v)); }

  // Removes the last element. Precondition: !empty().
  void pop_back() {
    assert(cnt_ > 0);
    if (cnt_ == 0) return;
    const size_t in_tail = cnt_ - tail_offset();
    if (in_tail > 1) {
      Leaf* t = unique_leaf(&tail_);
      release_slot(t->slot[t->count - 1]);
      --t->count;
      --cnt_;
      return;
    }
    if (cnt_ == 1) {
      release_leaf(tail_);
      tail_ = nullptr;
      cnt_ = 0;
      return;
    }
    // The tail's only element goes; the trie's last leaf becomes the tail.
    Leaf* new_tail = const_cast<Leaf*>(leaf_for(cnt_ - 2));
    persistent_detail::ref_inc(new_tail);
    try {
      pop_tail(&root_, shift_);
    } catch (...) {
      release_leaf(new_tail);
      throw;
    }
    if (shift_ > kBits && inner(root_)->child[1] == nullptr) {
      // The root has one child left: it becomes the root.
      Counted* only = inner(root_)->child[0];
      persistent_detail::ref_inc(only);
      release_tree(root_, shift_);
      root_ = only;
      shift_ -= kBits;
    }
    release_leaf(tail_);
    tail_ = new_tail;
    --cnt_;
  }

  void clear() noexcept {
    if (root_) release_tree(root_, shift_);
    if (tail_) release_leaf(tail_);
    root_ = tail_ = nullptr;
    cnt_ = 0;
    shift_ = kBits;
  }

  bool identical(const PersistentVector& o) const noexcept {
    return cnt_ == o.cnt_ && root_ == o.root_ && tail_ == o.tail_;
  }

 private:
  static const T& value_of(const Slot& s) noexcept {
    if constexpr (kInline) {
      return s;
    } else {
      return s->value;
    }
  }
  template <class U>
  static Slot make_slot(U&& v) {
    if constexpr (kInline) {
      return T(std::forward<U>(v));
    } else {
      return new Cell(std::forward<U>(v));
    }
  }
  static void retain_slot(Slot s) noexcept {
    if constexpr (!kInline) persistent_detail::ref_inc(s);
  }
  static void release_slot(Slot s) noexcept {
    if constexpr (!kInline) {
      if (persistent_detail::ref_dec(s)) delete s;
    }
  }
  static Leaf* leaf(Counted* c) noexcept { return static_cast<Leaf*>(c); }
  static const Leaf* leaf(const Counted* c) noexcept { return static_cast<const Leaf*>(c); }
  static Inner* inner(Counted* c) noexcept { return static_cast<Inner*>(c); }
  static const Inner* inner(const Counted* c) noexcept { return static_cast<const Inner*>(c); }

  static void release_leaf(Counted* c) noexcept {
    if (!persistent_detail::ref_dec(c)) return;
    Leaf* l = leaf(c);
    for (uint32_t i = 0; i < l->count; ++i) release_slot(l->slot[i]);
    delete l;
  }
  // `level` is the node's height: 0 for a leaf.
  static void release_tree(Counted* c, unsigned level) noexcept {
    if (level == 0) return release_leaf(c);
    if (!persistent_detail::ref_dec(c)) return;
    Inner* n = inner(c);
    for (Counted* ch : n->child)
      if (ch) release_tree(ch, level - kBits);
    delete n;
  }

  static Leaf* unique_leaf(Counted** ref) {
    Leaf* l = leaf(*ref);
    if (persistent_detail::ref_unique(l)) return l;
    Leaf* m = new Leaf;
    m->count = l->count;
    for (uint32_t i = 0; i < l->count; ++i) {
      retain_slot(l->slot[i]);
      m->slot[i] = l->slot[i];
    }
    *ref = m;
    release_leaf(l);
    return m;
  }
  // `level` is the height of the node at *ref (at least kBits).
  static Inner* unique_inner(Counted** ref, unsigned level) {
    Inner* n = inner(*ref);
    if (persistent_detail::ref_unique(n)) return n;
    Inner* m = new Inner;
    for (size_t i = 0; i < kWidth; ++i) {
      if (n->child[i]) persistent_detail::ref_inc(n->child[i]);
      m->child[i] = n->child[i];
    }
    *ref = m;
    release_tree(n, level);
    return m;
  }

  size_t tail_offset() const noexcept { return cnt_ < kWidth ? 0 : ((cnt_ - 1) >> kBits) << kBits; }

  const Leaf* leaf_for(size_t i) const noexcept {
    if (i >= tail_offset()) return leaf(tail_);
    const Counted* n = root_;
    for (unsigned level = shift_; level > 0; level -= kBits) n = inner(n)->child[(i >> level) & kMask];
    return leaf(n);
  }

  // A chain of inner nodes of height `level` down to `leaf_node` (taking over
  // the reference to it); on a throw it holds nothing.
  static Counted* new_path(unsigned level, Counted* leaf_node) {
    Counted* top = leaf_node;
    try {
      for (unsigned l = kBits; l <= level; l += kBits) {
        Inner* r = new Inner;
        r->child[0] = top;
        top = r;
      }
    } catch (...) {
      while (top != leaf_node) {
        Inner* r = inner(top);
        top = r->child[0];
        delete r;
      }
      throw;
    }
    return top;
  }

  template <class U>
  void push_impl(U&& v) {
    if (cnt_ - tail_offset() < kWidth) {
      // Room in the tail.
      Leaf* t;
      if (!tail_) {
        tail_ = t = new Leaf;
      } else {
        t = unique_leaf(&tail_);
      }
      t->slot[t->count] = make_slot(std::forward<U>(v));
      ++t->count;
      ++cnt_;
      return;
    }
    // The full tail moves into the trie; v starts a new tail.
    Leaf* nt = new Leaf;
    try {
      nt->slot[0] = make_slot(std::forward<U>(v));
      nt->count = 1;
      push_tail();
    } catch (...) {
      release_leaf(nt);
      throw;
    }
    tail_ = nt;
    ++cnt_;
  }

  // Moves the full tail (our reference to it) into the trie. On a throw the
  // trie holds the same leaves as before.
  void push_tail() {
    Counted* t = tail_;
    if (!root_) {
      Inner* r = new Inner;
      r->child[0] = t;
      root_ = r;
      return;
    }
    if ((cnt_ >> kBits) > (size_t{1} << shift_)) {
      // The trie is full: a new root one level up.
      Inner* r = new Inner;
      try {
        r->child[1] = new_path(shift_, t);
      } catch (...) {
        delete r;
        throw;
      }
      r->child[0] = root_;
      root_ = r;
      shift_ += kBits;
      return;
    }
    Counted** ref = &root_;
    for (unsigned level = shift_;; level -= kBits) {
      Inner* n = unique_inner(ref, level);
      const size_t sub = ((cnt_ - 1) >> level) & kMask;
      if (level == kBits) {
        n->child[sub] = t;
        return;
      }
      if (!n->child[sub]) {
        n->child[sub] = new_path(level - kBits, t);
        return;
      }
      ref = &n->child[sub];
    }
  }

  // Removes the trie's last leaf (the one holding index cnt_ - 2) below *ref,
  // of height `level`. Returns true when the subtree became empty, in which
  // case it was released and *ref is null.
  bool pop_tail(Counted** ref, unsigned level) {
    const size_t sub = ((cnt_ - 2) >> level) & kMask;
    if (sub == 0 && level == kBits) {
      release_tree(*ref, level);
      *ref = nullptr;
      return true;
    }
    Inner* n = unique_inner(ref, level);
    if (level == kBits) {
      release_leaf(n->child[sub]);
      n->child[sub] = nullptr;
      return false;
    }
    if (pop_tail(&n->child[sub], level - kBits) && sub == 0) {
      release_tree(*ref, level);
      *ref = nullptr;
      return true;
    }
    return false;
  }

  template <class U>
  void set_impl(size_t i, U&& v) {
    if (i >= cnt_) throw std::out_of_range("PersistentVector::set: index out of range");
    Counted** ref = &tail_;
    if (i < tail_offset()) {
      ref = &root_;
      for (unsigned level = shift_; level > 0; level -= kBits) {
        Inner* n = unique_inner(ref, level);
        ref = &n->child[(i >> level) & kMask];
      }
    }
    Leaf* l = unique_leaf(ref);
    Slot& s = l->slot[i & kMask];
    if constexpr (kInline) {
      s = T(std::forward<U>(v));
    } else if (persistent_detail::ref_unique(s)) {
      s->value = std::forward<U>(v);
    } else {
      Slot fresh = make_slot(std::forward<U>(v));
      release_slot(s);
      s = fresh;
    }
  }

  size_t cnt_ = 0;
  unsigned shift_ = kBits;  // height of the root
  Counted* root_ = nullptr;  // null while cnt_ <= 32
  Counted* tail_ = nullptr;  // null when empty
};

}  // namespace ormik
