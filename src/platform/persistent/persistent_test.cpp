/*
 * Tests the persistent map, set and vector by driving them with fixed cases and with seeded random
 * operations checked against std containers. Most tests copy a handle, edit one side and check
 * that the other side is unchanged. Tracked keeps static counters of live objects, copies and
 * destruction errors. A test therefore calls Tracked::reset first and reads the counters only
 * after its containers have left scope. FewBuckets and SeededHash shape the hash so that full
 * collisions and differing layouts are exercised. The *_differential helpers keep several handles,
 * each paired with a std model, and compare them at the end.
 */
#include "platform/persistent/persistent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace ormik {
namespace {

// ---------------------------------------------------------------------------
// Helpers

// A value that counts its constructions, copies and destructions, and notices
// a destruction of an object that is not alive (a double destroy).
struct Tracked {
  // Marker values for canary. They are only ever compared against kAlive, so what matters is that
  // they differ.
  static constexpr uint32_t kAlive = 0xA11CEu;
  static constexpr uint32_t kDead = 0xDEADu;
  static inline long live = 0;
  static inline long copies = 0;
  static inline long errors = 0;
  // Counts down once per successful move construction. At zero, the next move construction throws
  // and resets it to -1, so one arming makes exactly one move fail.
  static inline int throw_on_move_in = -1;  // >= 0: the n-th move from now throws

  int v;
  uint32_t canary = kAlive;

  static void reset() {
    live = copies = errors = 0;
    throw_on_move_in = -1;
  }
  // Every constructor that completes adds one to live and the destructor takes one away, so live
  // returns to 0 once all objects are gone.
  explicit Tracked(int x = 0) : v(x) { ++live; }
  Tracked(const Tracked& o) : v(o.v) {
    if (o.canary != kAlive) ++errors;
    ++copies;
    ++live;
  }
  // When armed at zero it throws before touching live. The object under construction is never
  // destroyed, so live and errors stay balanced. Moves do not count as copies, which lets tests
  // expect zero copies from containers that only move values.
  Tracked(Tracked&& o) : v(o.v) {
    if (throw_on_move_in == 0) {
      throw_on_move_in = -1;
      canary = kDead;
      throw std::runtime_error("move failed");
    }
    if (throw_on_move_in > 0) --throw_on_move_in;
    if (o.canary != kAlive) ++errors;
    ++live;
  }
  // Assignments leave live unchanged; reading from or writing into an object whose canary is not
  // kAlive counts an error.
  Tracked& operator=(const Tracked& o) {
    if (o.canary != kAlive || canary != kAlive) ++errors;
    ++copies;
    v = o.v;
    return *this;
  }
  Tracked& operator=(Tracked&& o) noexcept {
    if (o.canary != kAlive || canary != kAlive) ++errors;
    v = o.v;
    return *this;
  }
  // Setting the canary to kDead after the check lets a second destruction of the same storage
  // register as an error, as long as the memory was not reused in between.
  ~Tracked() {
    if (canary != kAlive) ++errors;
    canary = kDead;
    --live;
  }
};

// Sends every key to one of `Buckets` full hashes, so most keys collide.
template <size_t Buckets>
struct FewBuckets {
  // With FewBuckets<3>, the keys 0, 3 and 6 all hash to 0, so only key equality can tell them
  // apart. Strings hash by length alone.
  size_t operator()(int k) const noexcept { return static_cast<size_t>(k) % Buckets; }
  size_t operator()(const std::string& s) const noexcept { return s.size() % Buckets; }
};

// Copies the entries into an ordered std::map through for_each. A key reported twice is absorbed
// by emplace, so n exceeding the map's size reveals it.
template <class M>
std::map<typename M::key_type, typename M::mapped_type> to_std(const M& m) {
  std::map<typename M::key_type, typename M::mapped_type> out;
  size_t n = 0;
  m.for_each([&](const auto& k, const auto& v) {
    out.emplace(k, v);
    ++n;
  });
  EXPECT_EQ(n, out.size()) << "for_each visited a key twice";
  return out;
}

// ---------------------------------------------------------------------------
// PersistentMap

TEST(PersistentMap, EmptyMap) {
  PersistentMap<std::string, int> m;
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(m.find("x"), nullptr);
  EXPECT_FALSE(m.contains("x"));
  EXPECT_FALSE(m.erase("x"));
  EXPECT_EQ(m.begin(), m.end());
  // at throws std::out_of_range for a missing key, whereas find returns a null pointer.
  EXPECT_THROW(m.at("x"), std::out_of_range);
  EXPECT_TRUE(m.check_invariants());
}

TEST(PersistentMap, InsertFindAndCount) {
  PersistentMap<std::string, int> m;
  EXPECT_TRUE(m.insert("a", 1));
  EXPECT_TRUE(m.insert("b", 2));
  EXPECT_EQ(m.size(), 2u);
  ASSERT_NE(m.find("a"), nullptr);
  EXPECT_EQ(*m.find("a"), 1);
  EXPECT_EQ(m.at("b"), 2);
  EXPECT_TRUE(m.contains("b"));
  EXPECT_FALSE(m.contains("c"));
  EXPECT_TRUE(m.check_invariants());
}

TEST(PersistentMap, ReplacingAKeyKeepsTheCountAndDropsTheOldValue) {
  PersistentMap<std::string, std::string> m;
  EXPECT_TRUE(m.insert("x", "old"));
  // insert returns false when the key was already present, but it still replaces the value.
  EXPECT_FALSE(m.insert("x", "new"));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("x"), "new");

  PersistentMap<std::string, std::string> before = m;
  // Replacing after the copy must not write through to the value that before still sees.
  EXPECT_FALSE(m.insert("x", "newer"));
  EXPECT_EQ(m.at("x"), "newer");
  EXPECT_EQ(before.at("x"), "new");  // the copy still has its value
}

TEST(PersistentMap, CopyDoesNotSeeLaterInsertsAndViceVersa) {
  PersistentMap<std::string, int> a;
  for (int i = 0; i < 100; ++i) a.insert("k" + std::to_string(i), i);
  PersistentMap<std::string, int> b = a;
  EXPECT_TRUE(a.identical(b));  // O(1) copy shares the root

  // Edits on both sides check isolation in both directions. Sizes end at 101 each, because k5 and
  // k6 were replacements.
  a.insert("only_in_a", 1);
  b.insert("only_in_b", 2);
  a.insert("k5", 500);
  b.insert("k6", 600);

  EXPECT_TRUE(a.contains("only_in_a"));
  EXPECT_FALSE(a.contains("only_in_b"));
  EXPECT_TRUE(b.contains("only_in_b"));
  EXPECT_FALSE(b.contains("only_in_a"));
  EXPECT_EQ(a.at("k5"), 500);
  EXPECT_EQ(b.at("k5"), 5);
  EXPECT_EQ(a.at("k6"), 6);
  EXPECT_EQ(b.at("k6"), 600);
  EXPECT_EQ(a.size(), 101u);
  EXPECT_EQ(b.size(), 101u);
  EXPECT_TRUE(a.check_invariants());
  EXPECT_TRUE(b.check_invariants());
}

TEST(PersistentMap, WithAndWithoutLeaveTheOriginal) {
  PersistentMap<int, int> m{{1, 10}, {2, 20}};
  PersistentMap<int, int> m2 = m.with(3, 30);
  PersistentMap<int, int> m3 = m.without(1);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_FALSE(m.contains(3));
  EXPECT_TRUE(m.contains(1));
  EXPECT_EQ(m2.size(), 3u);
  EXPECT_EQ(m2.at(3), 30);
  EXPECT_EQ(m3.size(), 1u);
  EXPECT_FALSE(m3.contains(1));
}

TEST(PersistentMap, Erase) {
  PersistentMap<int, int> m;
  for (int i = 0; i < 2000; ++i) m.insert(i, i * 2);
  PersistentMap<int, int> snapshot = m;
  // Erasing the 1000 even keys leaves the odd ones. The snapshot taken before must still hold all
  // 2000 keys with their values.
  for (int i = 0; i < 2000; i += 2) EXPECT_TRUE(m.erase(i));
  EXPECT_FALSE(m.erase(0));
  EXPECT_FALSE(m.erase(5000));
  EXPECT_EQ(m.size(), 1000u);
  EXPECT_TRUE(m.check_invariants());
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(m.contains(i), i % 2 == 1) << i;
    ASSERT_NE(snapshot.find(i), nullptr);
    EXPECT_EQ(*snapshot.find(i), i * 2);
  }
  EXPECT_EQ(snapshot.size(), 2000u);
  for (int i = 1; i < 2000; i += 2) EXPECT_TRUE(m.erase(i));
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.begin(), m.end());
  EXPECT_TRUE(m.check_invariants());
  m.insert(7, 7);  // usable after becoming empty
  EXPECT_EQ(m.size(), 1u);
}

TEST(PersistentMap, FullHashCollisions) {
  using M = PersistentMap<int, int, FewBuckets<3>>;
  M m;
  // FewBuckets<3> yields only three full hashes, so the 300 keys fall into three groups of 100
  // that share a hash.
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(m.insert(i, i));
  EXPECT_EQ(m.size(), 300u);
  EXPECT_TRUE(m.check_invariants());
  M copy = m;
  for (int i = 0; i < 300; ++i) {
    ASSERT_NE(m.find(i), nullptr) << i;
    EXPECT_EQ(*m.find(i), i);
  }
  EXPECT_EQ(m.find(1000), nullptr);
  EXPECT_FALSE(m.insert(10, -10));
  EXPECT_EQ(m.at(10), -10);
  EXPECT_EQ(copy.at(10), 10);
  // Erasing the multiples of 3 removes every key with hash 0, 100 keys, leaving 200. copy still
  // holds all 300.
  for (int i = 0; i < 300; i += 3) EXPECT_TRUE(m.erase(i));
  EXPECT_TRUE(m.check_invariants());
  EXPECT_EQ(m.size(), 200u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(m.contains(i), i % 3 != 0);
  EXPECT_EQ(copy.size(), 300u);
  EXPECT_TRUE(copy.check_invariants());
  for (int i = 0; i < 300; ++i) EXPECT_TRUE(copy.contains(i));
  // Down to one key per bucket and then to nothing: collision nodes fold away.
  for (int i = 3; i < 300; ++i) m.erase(i);
  EXPECT_TRUE(m.check_invariants());
  EXPECT_EQ(m.size(), 2u);
  // After the loop only keys 1 and 2 remain, one under hash 1 and one under hash 2. Erasing both
  // must leave a valid empty map.
  m.erase(1);
  m.erase(2);
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(m.check_invariants());
}

TEST(PersistentMap, TwoKeysWithOneHash) {
  // With a single bucket, both keys have the same full hash, the smallest possible collision.
  // Erasing one leaves a lone key, while m2 keeps both.
  PersistentMap<int, int, FewBuckets<1>> m;
  m.insert(1, 1);
  m.insert(2, 2);
  EXPECT_TRUE(m.check_invariants());
  auto m2 = m;
  m.erase(1);
  EXPECT_TRUE(m.check_invariants());
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at(2), 2);
  EXPECT_EQ(m2.size(), 2u);
  EXPECT_TRUE(m2.check_invariants());
}

TEST(PersistentMap, HeterogeneousLookup) {
  // Keys are std::string, yet find, contains and erase below take a std::string_view and a
  // literal, using StringHash with the transparent std::equal_to<>.
  PersistentMap<std::string, int, StringHash, std::equal_to<>> m;
  m.insert("alpha", 1);
  std::string_view key = "alpha";
  ASSERT_NE(m.find(key), nullptr);
  EXPECT_EQ(*m.find(key), 1);
  EXPECT_TRUE(m.contains(std::string_view("alpha")));
  EXPECT_TRUE(m.contains("alpha"));
  EXPECT_TRUE(m.erase(key));
  EXPECT_TRUE(m.empty());
}

TEST(PersistentMap, IterationVisitsEveryEntryOnce) {
  PersistentMap<int, int> m;
  for (int i = 0; i < 5000; ++i) m.insert(i, -i);
  std::set<int> seen;
  for (const auto& [k, v] : m) {
    EXPECT_EQ(v, -k);
    EXPECT_TRUE(seen.insert(k).second) << k;
  }
  EXPECT_EQ(seen.size(), 5000u);
  size_t n = 0;
  // Post-increment and std::distance exercise the iterator outside range-for.
  for (auto it = m.begin(); it != m.end(); it++) ++n;
  EXPECT_EQ(n, 5000u);
  EXPECT_EQ(std::distance(m.begin(), m.end()), 5000);
}

TEST(PersistentMap, IterationOrderIsDeterministic) {
  auto build = [](bool reverse) {
    PersistentMap<std::string, int> m;
    for (int j = 0; j < 3000; ++j) {
      int i = reverse ? 2999 - j : j;
      m.insert("name" + std::to_string(i), i);
    }
    // Erasing every seventh key checks that erases, too, leave an order that depends only on the
    // remaining keys.
    for (int i = 0; i < 3000; i += 7) m.erase("name" + std::to_string(i));
    std::vector<std::string> order;
    for (const auto& kv : m) order.push_back(kv.first);
    return order;
  };
  auto a = build(false);
  EXPECT_EQ(a, build(false));
  // Without full collisions the shape depends only on the keys.
  EXPECT_EQ(a, build(true));
}

// Several handles (made by copies at random points) against std models.
template <class Hash>
void map_differential(uint32_t seed, int key_space, int ops) {
  using M = PersistentMap<int, std::string, Hash>;
  std::mt19937 rng(seed);
  std::vector<std::pair<M, std::unordered_map<int, std::string>>> handles(1);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  for (int op = 0; op < ops; ++op) {
    // m and ref are references into handles. They are not used after a case that grows or shrinks
    // the vector.
    auto& [m, ref] = handles[pick(handles.size())];
    const int k = static_cast<int>(rng() % key_space);
    // Out of ten draws, four insert, two erase, two look up, one copies a handle, and one drops or
    // resets a handle.
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
      case 3: {
        std::string v = std::to_string(rng());
        const bool added = m.insert(k, v);
        // insert must report an addition exactly when the model lacked the key.
        ASSERT_EQ(added, ref.find(k) == ref.end());
        ref[k] = v;
        break;
      }
      case 4:
      case 5: {
        ASSERT_EQ(m.erase(k), ref.erase(k) == 1);
        break;
      }
      case 6:
      case 7: {
        const std::string* v = m.find(k);
        auto it = ref.find(k);
        ASSERT_EQ(v != nullptr, it != ref.end());
        if (v) {
          ASSERT_EQ(*v, it->second);
        }
        break;
      }
      case 8: {
        if (handles.size() < 12) {
          // The pair is copied into a local and then moved in, so push_back never receives a
          // reference into the vector it may reallocate. At most 12 handles exist.
          auto copy = handles[pick(handles.size())];
          handles.push_back(std::move(copy));
        }
        break;
      }
      case 9: {
        if (handles.size() > 1) {
          handles.erase(handles.begin() + static_cast<long>(pick(handles.size())));
        } else {
          // With one handle left, it is reset to an empty map instead, so handles never becomes
          // empty.
          m = M();
          ref.clear();
        }
        break;
      }
    }
    // Invariants of every handle are checked every 500 operations, starting at operation 0, so a
    // broken shape is caught near where it arose.
    if (op % 500 == 0) {
      for (auto& [hm, hr] : handles) ASSERT_TRUE(hm.check_invariants());
    }
  }
  for (auto& [m, ref] : handles) {
    ASSERT_TRUE(m.check_invariants());
    ASSERT_EQ(m.size(), ref.size());
    // Comparing as ordered maps makes the check independent of the trie's iteration order.
    std::map<int, std::string> got = to_std(m);
    std::map<int, std::string> want(ref.begin(), ref.end());
    ASSERT_EQ(got, want);
  }
}

TEST(PersistentMap, DifferentialAgainstUnorderedMap) {
  for (uint32_t seed = 1; seed <= 4; ++seed) map_differential<std::hash<int>>(seed, 600, 5000);
  map_differential<std::hash<int>>(99, 40, 5000);  // small key space: many replacements and erases
}

TEST(PersistentMap, DifferentialWithCollisions) {
  // FewBuckets<5> packs up to 300 keys into five hashes. FewBuckets<64> spreads 2000 keys over 64
  // hashes, about 31 per hash.
  for (uint32_t seed = 1; seed <= 3; ++seed) map_differential<FewBuckets<5>>(seed, 300, 4000);
  map_differential<FewBuckets<64>>(7, 2000, 5000);
}

// diff_from against the cells each map holds, told apart by the address of
// the value: maps made from one another by random edits, with and without
// full hash collisions, from empty maps and from unrelated ones.
template <class Hash>
void diff_differential(uint32_t seed, int key_space) {
  using M = PersistentMap<int, int, Hash>;
  std::mt19937 rng(seed);
  std::vector<M> maps(1);
  for (int round = 0; round < 300; ++round) {
    // One round in eight starts from an empty map, so next shares nothing with from. Otherwise
    // next starts as a copy of an earlier map and then takes 0 to 19 random edits.
    M next = rng() % 8 == 0 ? M() : maps[rng() % maps.size()];
    const int edits = static_cast<int>(rng() % 20);
    for (int e = 0; e < edits; ++e) {
      const int k = static_cast<int>(rng() % key_space);
      if (rng() % 3 == 0) {
        next.erase(k);
      } else {
        // Values come from 0 to 3, so a replacement often stores an equal number. It must still be
        // reported, because cells are told apart by address.
        next.insert(k, static_cast<int>(rng() % 4));
      }
    }
    // from is a reference into maps, so it is used only before next is pushed at the end of the
    // round, when maps may reallocate.
    const M& from = maps[rng() % maps.size()];
    // A value in a node that both maps share has the same address in both. The set differences
    // below are therefore exactly the cells each map holds alone.
    auto cells = [](const M& m) {
      std::map<const int*, int> out;
      m.for_each([&](int k, const int& v) { out.emplace(&v, k); });
      return out;
    };
    const std::map<const int*, int> before = cells(from), after = cells(next);
    std::map<const int*, int> removed, added;
    // The first callback must receive the cells only from holds, and the second the cells only
    // next holds.
    next.diff_from(
        from, [&](int k, const int& v) { EXPECT_TRUE(removed.emplace(&v, k).second) << "reported twice"; },
        [&](int k, const int& v) { EXPECT_TRUE(added.emplace(&v, k).second) << "reported twice"; });
    std::map<const int*, int> want_removed, want_added;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(want_removed, want_removed.end()));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::inserter(want_added, want_added.end()));
    ASSERT_EQ(removed, want_removed) << "seed " << seed << " round " << round;
    ASSERT_EQ(added, want_added) << "seed " << seed << " round " << round;
    maps.push_back(std::move(next));
  }
}

TEST(PersistentMap, DiffReportsTheCellsNotShared) {
  for (uint32_t seed = 1; seed <= 3; ++seed) diff_differential<std::hash<int>>(seed, 200);
  diff_differential<std::hash<int>>(4, 3000);  // deeper tries
  diff_differential<FewBuckets<4>>(5, 60);     // collision nodes
}

TEST(PersistentMap, ValuesAreDestroyedExactlyOnceAndNeverCopied) {
  Tracked::reset();
  {
    PersistentMap<int, Tracked> base;
    for (int i = 0; i < 1000; ++i) base.insert(i, Tracked(i));
    std::vector<PersistentMap<int, Tracked>> copies;
    // Each copy replaces key i, adds 5000 + i and erases i + 1 while sharing nodes with base. For
    // copies[10], that gives 10 mapped to -10, no 11, and 12 unchanged.
    for (int i = 0; i < 200; ++i) {
      PersistentMap<int, Tracked> c = base;
      c.insert(i, Tracked(-i));          // replace in a shared map
      c.insert(5000 + i, Tracked(i));    // add to a shared map
      c.erase(i + 1);                    // erase from a shared map
      copies.push_back(std::move(c));
    }
    // base drops its even keys and then inserts all 1000 with i * 3, so key 12 ends as 36 while
    // the copies keep their own values.
    for (int i = 0; i < 1000; i += 2) base.erase(i);
    for (int i = 0; i < 1000; ++i) base.insert(i, Tracked(i * 3));  // replace in place and re-add
    // No Tracked copy constructor or copy assignment may have run in any of the edits above,
    // shared maps included.
    EXPECT_EQ(Tracked::copies, 0);
    EXPECT_EQ(copies[10].at(10).v, -10);
    EXPECT_EQ(copies[10].at(12).v, 12);
    EXPECT_FALSE(copies[10].contains(11));
    EXPECT_EQ(base.at(12).v, 36);
  }
  // Checked after the scope closes: every Tracked was destroyed once, and none was used after
  // destruction.
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(Tracked::errors, 0);
}

TEST(PersistentMap, MoveOnlyValues) {
  PersistentMap<int, std::unique_ptr<int>> m;
  // std::unique_ptr values cannot be copied. Replacing key 3 in c must leave m's pointee at 3.
  for (int i = 0; i < 100; ++i) m.insert(i, std::make_unique<int>(i));
  auto c = m;
  c.insert(3, std::make_unique<int>(33));
  EXPECT_EQ(**m.find(3), 3);
  EXPECT_EQ(**c.find(3), 33);
  c.erase(4);
  EXPECT_TRUE(m.contains(4));
}

TEST(PersistentMap, ThrowingValueMoveLeavesTheMapUnchanged) {
  Tracked::reset();
  {
    PersistentMap<int, Tracked> m;
    for (int i = 0; i < 500; ++i) m.insert(i, Tracked(i));
    PersistentMap<int, Tracked> shared = m;
    // Key 10 tests replacing in a leaf shared with shared; key 100000 tests adding a new key.
    for (int key : {10, 100000}) {  // a present key (shared leaf) and a new one
      Tracked::throw_on_move_in = 0;  // the argument is built in place; moving it into a leaf throws
      EXPECT_THROW(m.insert(key, Tracked(-1)), std::runtime_error);
      EXPECT_TRUE(m.check_invariants());
      EXPECT_EQ(m.size(), 500u);
      EXPECT_EQ(m.contains(100000), false);
      EXPECT_EQ(m.at(10).v, 10);
    }
    EXPECT_EQ(shared.size(), 500u);
  }
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(Tracked::errors, 0);
}

TEST(PersistentMap, CopiesAcrossThreads) {
  PersistentMap<std::string, std::string> base;
  for (int i = 0; i < 2000; ++i) base.insert("k" + std::to_string(i), "v" + std::to_string(i));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads copy base concurrently. Each keeps its trial only when i % 3 == 0, so those keys
  // end as "t" plus the thread number, and the rest keep base's values.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&base, &failures, t] {
      PersistentMap<std::string, std::string> mine = base;  // copying a shared handle is a read
      for (int i = 0; i < 2000; ++i) {
        PersistentMap<std::string, std::string> trial = mine;
        trial.insert("k" + std::to_string(i), "t" + std::to_string(t));
        if (trial.at("k" + std::to_string(i)) != "t" + std::to_string(t)) ++failures;
        if (i % 3 == 0) mine = std::move(trial);
      }
      for (int i = 0; i < 2000; ++i) {
        const std::string* v = mine.find("k" + std::to_string(i));
        const std::string want = (i % 3 == 0 ? "t" + std::to_string(t) : "v" + std::to_string(i));
        if (!v || *v != want) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // base must be unchanged once all threads have joined.
  EXPECT_EQ(base.at("k0"), "v0");
  EXPECT_TRUE(base.check_invariants());
}

// A hash whose layout changes with its seed: maps with the same entries
// then differ in shape and iteration order.
struct SeededHash {
  uint64_t seed = 0;
  // With seed 3, key 1 hashes to (1 ^ 3) * 3 = 6. Another seed gives other hashes, so the two maps
  // below differ in layout.
  size_t operator()(int k) const noexcept { return static_cast<size_t>((static_cast<uint64_t>(k) ^ seed) * seed); }
};

// Equality and order see the entries only: not the hash, the trie's shape
// or the order of insertion. The order is the one of the entries sorted by
// key, compared entry by entry (key, then value), a prefix first.
TEST(PersistentMap, EqualityAndOrderIgnoreTheLayout) {
  using M = PersistentMap<int, std::string, SeededHash>;
  auto make = [](uint64_t seed, std::vector<std::pair<int, std::string>> entries) {
    M m{SeededHash{seed}};
    for (auto& [k, v] : entries) m.insert(k, v);
    return m;
  };
  auto cmp = [](const std::string& a, const std::string& b) { return a.compare(b); };
  std::vector<std::pair<int, std::string>> many;
  // 2003 is prime and 7919 is not a multiple of it, so this yields 2000 distinct keys in 0..2002.
  // For example, i = 1 gives 1910.
  for (int i = 0; i < 2000; ++i) many.emplace_back(i * 7919 % 2003, std::to_string(i));
  std::vector<std::pair<int, std::string>> reversed(many.rbegin(), many.rend());
  // The same entries inserted in reverse order under another seed must compare equal.
  EXPECT_TRUE(persistent_map_equal(make(3, many), make(0x9e3779b97f4a7c15u, reversed)));
  EXPECT_EQ(persistent_map_compare(make(3, many), make(0x9e3779b97f4a7c15u, reversed), cmp), 0);

  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> a;
    std::vector<std::pair<int, std::string>> b;
    int order;  // of a against b
  };
  // In "smaller least key first", a has more entries, but its least key 1 is below b's 2, so a
  // comes first. In "then the values", both sorted lists start with 1:a, and 2:b against 2:c
  // decides.
  const Case cases[] = {
      {"both empty", {}, {}, 0},
      {"empty first", {}, {{5, "x"}}, -1},
      {"a prefix first", {{1, "x"}}, {{2, "y"}, {1, "x"}}, -1},
      {"smaller least key first", {{1, "z"}, {9, "z"}}, {{2, "a"}}, -1},
      {"then the values", {{1, "a"}, {2, "b"}}, {{2, "c"}, {1, "a"}}, -1},
      {"a larger value", {{4, "b"}}, {{4, "a"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const M a = make(17, c.a);
    const M b = make(12345, c.b);
    EXPECT_EQ(persistent_map_compare(a, b, cmp), c.order);
    // Swapping the arguments must negate the result, and equality must agree with an order of 0.
    EXPECT_EQ(persistent_map_compare(b, a, cmp), -c.order);
    EXPECT_EQ(persistent_map_equal(a, b), c.order == 0);
  }
}

// ---------------------------------------------------------------------------
// PersistentSet

TEST(PersistentSet, InsertContainsEraseAndIsolation) {
  PersistentSet<std::string> s;
  EXPECT_TRUE(s.empty());
  EXPECT_TRUE(s.insert("x"));
  EXPECT_FALSE(s.insert("x"));
  EXPECT_TRUE(s.insert("y"));
  EXPECT_EQ(s.size(), 2u);
  PersistentSet<std::string> copy = s;
  EXPECT_FALSE(s.insert("x"));  // inserting a present key copies nothing
  EXPECT_TRUE(s.identical(copy));
  s.insert("z");
  copy.insert("w");
  EXPECT_TRUE(s.contains("z"));
  EXPECT_FALSE(s.contains("w"));
  EXPECT_TRUE(copy.contains("w"));
  EXPECT_FALSE(copy.contains("z"));
  EXPECT_TRUE(s.erase("x"));
  EXPECT_FALSE(s.erase("x"));
  EXPECT_TRUE(copy.contains("x"));
  ASSERT_NE(copy.find("y"), nullptr);
  EXPECT_EQ(*copy.find("y"), "y");
  std::set<std::string> seen(s.begin(), s.end());
  EXPECT_EQ(seen, (std::set<std::string>{"y", "z"}));
  // with and without each return a new set, so w is built while s keeps y and gains no q.
  PersistentSet<std::string> w = s.with("q").without("y");
  EXPECT_TRUE(w.contains("q"));
  EXPECT_FALSE(w.contains("y"));
  EXPECT_TRUE(s.contains("y"));
}

template <class Hash>
void set_differential(uint32_t seed, int key_space, int ops) {
  using S = PersistentSet<int, Hash>;
  std::mt19937 rng(seed);
  std::vector<std::pair<S, std::unordered_set<int>>> handles(1);
  for (int op = 0; op < ops; ++op) {
    // Same scheme as map_differential for sets. Out of eight draws, three insert, two erase, one
    // looks up, one copies a handle (up to 10), and one drops a handle while more than one
    // remains.
    auto& [s, ref] = handles[rng() % handles.size()];
    const int k = static_cast<int>(rng() % key_space);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2:
        ASSERT_EQ(s.insert(k), ref.insert(k).second);
        break;
      case 3:
      case 4:
        ASSERT_EQ(s.erase(k), ref.erase(k) == 1);
        break;
      case 5:
        ASSERT_EQ(s.contains(k), ref.count(k) == 1);
        break;
      case 6:
        if (handles.size() < 10) {
          auto copy = handles[rng() % handles.size()];
          handles.push_back(std::move(copy));
        }
        break;
      case 7:
        if (handles.size() > 1) handles.erase(handles.begin() + static_cast<long>(rng() % handles.size()));
        break;
    }
  }
  for (auto& [s, ref] : handles) {
    ASSERT_TRUE(s.check_invariants());
    ASSERT_EQ(s.size(), ref.size());
    std::set<int> got;
    // A key visited twice by for_each fails this insert.
    s.for_each([&](int k) { ASSERT_TRUE(got.insert(k).second); });
    ASSERT_EQ(got, std::set<int>(ref.begin(), ref.end()));
  }
}

TEST(PersistentSet, DifferentialAgainstUnorderedSet) {
  set_differential<std::hash<int>>(3, 800, 5000);
  // FewBuckets<4> puts the 200 possible keys into four hashes of 50 each.
  set_differential<FewBuckets<4>>(4, 200, 4000);
}

TEST(PersistentSet, KeysAreDestroyedExactlyOnce) {
  struct H {
    // Hashing v % 7 puts the 300 keys into seven groups that share a full hash.
    size_t operator()(const Tracked& t) const noexcept { return static_cast<size_t>(t.v) % 7; }
  };
  struct E {
    bool operator()(const Tracked& a, const Tracked& b) const noexcept { return a.v == b.v; }
  };
  Tracked::reset();
  {
    PersistentSet<Tracked, H, E> s;
    for (int i = 0; i < 300; ++i) s.insert(Tracked(i));
    auto c = s;
    for (int i = 0; i < 300; i += 2) c.erase(Tracked(i));
    // Temporaries used as probes for present keys must neither change s nor be copied into it, so
    // copies stays 0.
    for (int i = 0; i < 50; ++i) s.insert(Tracked(i));  // present: no change
    EXPECT_EQ(s.size(), 300u);
    EXPECT_EQ(c.size(), 150u);
    EXPECT_EQ(Tracked::copies, 0);
  }
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(Tracked::errors, 0);
}

// ---------------------------------------------------------------------------
// PersistentVector

TEST(PersistentVector, EmptyVector) {
  PersistentVector<int> v;
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.begin(), v.end());
  EXPECT_THROW(v.at(0), std::out_of_range);
  // set past the end throws, like at, so set cannot append.
  EXPECT_THROW(v.set(0, 1), std::out_of_range);
}

TEST(PersistentVector, PushIndexSetAcrossLevels) {
  PersistentVector<int> v;
  const int n = 40000;  // three trie levels (32 * 32 * 32 = 32768)
  for (int i = 0; i < n; ++i) v.push_back(i);
  EXPECT_EQ(v.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(v[i], i);
  EXPECT_EQ(v.front(), 0);
  EXPECT_EQ(v.back(), n - 1);
  PersistentVector<int> snapshot = v;
  // Every 37th index is replaced in v. snapshot, taken before, must still read i everywhere.
  for (int i = 0; i < n; i += 37) v.set(i, -i);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(v[i], i % 37 == 0 ? -i : i);
    ASSERT_EQ(snapshot[i], i);
  }
  int expect = 0;
  // Range-for over snapshot checks that iteration follows index order.
  for (int x : snapshot) ASSERT_EQ(x, expect++);
  EXPECT_EQ(expect, n);
}

TEST(PersistentVector, CopyIsolation) {
  PersistentVector<std::string> a{"x", "y"};
  PersistentVector<std::string> b = a;
  EXPECT_TRUE(a.identical(b));
  a.push_back("only_a");
  b.push_back("only_b");
  b.set(0, "b0");
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(a[2], "only_a");
  EXPECT_EQ(b[2], "only_b");
  EXPECT_EQ(a[0], "x");
  EXPECT_EQ(b[0], "b0");
  b.pop_back();
  EXPECT_EQ(a.size(), 3u);
  EXPECT_EQ(b.size(), 2u);
}

TEST(PersistentVector, PopBackShrinksThroughLevels) {
  PersistentVector<int> v;
  // n = 33797, so popping down to 0 passes 32768 and every smaller multiple of 32.
  const int n = 33 * 32 * 32 + 5;
  for (int i = 0; i < n; ++i) v.push_back(i);
  PersistentVector<int> full = v;
  for (int i = n; i > 0; --i) {
    ASSERT_EQ(v.size(), static_cast<size_t>(i));
    ASSERT_EQ(v.back(), i - 1);
    // Whenever the size is a multiple of 1000, every 97th element is checked.
    if (i % 1000 == 0) {
      for (int j = 0; j < i; j += 97) ASSERT_EQ(v[j], j);
    }
    v.pop_back();
  }
  EXPECT_TRUE(v.empty());
  for (int i = 0; i < 100; ++i) v.push_back(i);  // usable again
  EXPECT_EQ(v[99], 99);
  // full was copied before the pops, so it keeps all n elements.
  EXPECT_EQ(full.size(), static_cast<size_t>(n));
  EXPECT_EQ(full[n - 1], n - 1);
}

template <class T, class Make>
void vector_differential(uint32_t seed, int ops, Make make) {
  std::mt19937 rng(seed);
  std::vector<std::pair<PersistentVector<T>, std::vector<T>>> handles(1);
  for (int op = 0; op < ops; ++op) {
    auto& [v, ref] = handles[rng() % handles.size()];
    // Out of twelve draws, five push, two set, one pops, one reads, one copies a handle, one drops
    // a handle, and one compares sizes.
    switch (rng() % 12) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {  // bursts of pushes so the sizes cross level boundaries
        const int burst = (rng() % 4 == 0) ? static_cast<int>(rng() % 300) : 1;
        for (int i = 0; i < burst; ++i) {
          // make turns a random int into a T, and the same value goes to both sides so they can be
          // compared with ==.
          T x = make(static_cast<int>(rng()));
          v.push_back(x);
          ref.push_back(x);
        }
        break;
      }
      case 5:
      case 6:
        if (!ref.empty()) {
          const size_t i = rng() % ref.size();
          T x = make(static_cast<int>(rng()));
          v.set(i, x);
          ref[i] = x;
        }
        break;
      case 7:
        if (!ref.empty()) {
          const int burst = (rng() % 4 == 0) ? static_cast<int>(rng() % 100) : 1;
          // The bound re-checks ref.empty() at each step, so a burst larger than the size stops at
          // empty.
          for (int i = 0; i < burst && !ref.empty(); ++i) {
            v.pop_back();
            ref.pop_back();
          }
        }
        break;
      case 8:
        if (!ref.empty()) {
          const size_t i = rng() % ref.size();
          ASSERT_EQ(v[i], ref[i]);
        }
        break;
      case 9:
        if (handles.size() < 10) {
          auto copy = handles[rng() % handles.size()];
          handles.push_back(std::move(copy));
        }
        break;
      case 10:
        if (handles.size() > 1) handles.erase(handles.begin() + static_cast<long>(rng() % handles.size()));
        break;
      case 11:
        ASSERT_EQ(v.size(), ref.size());
        break;
    }
  }
  for (auto& [v, ref] : handles) {
    ASSERT_EQ(v.size(), ref.size());
    size_t i = 0;
    for (const T& x : v) {
      ASSERT_EQ(x, ref[i]) << i;
      ++i;
    }
    ASSERT_EQ(i, ref.size());
    // at is checked separately from operator[] and from iteration.
    for (size_t j = 0; j < ref.size(); ++j) ASSERT_EQ(v.at(j), ref[j]);
  }
}

TEST(PersistentVector, DifferentialAgainstStdVector) {
  for (uint32_t seed = 1; seed <= 3; ++seed) vector_differential<int>(seed, 4000, [](int x) { return x; });
  vector_differential<std::string>(11, 4000, [](int x) { return std::to_string(x); });
}

TEST(PersistentVector, ElementsAreDestroyedExactlyOnceAndNeverCopied) {
  Tracked::reset();
  {
    PersistentVector<Tracked> v;
    for (int i = 0; i < 2000; ++i) v.push_back(Tracked(i));
    std::vector<PersistentVector<Tracked>> copies;
    // Each copy grows to 2001, sets index i to -i and pops twice, ending at 1999 elements.
    // copies[5][5] is therefore -5.
    for (int i = 0; i < 100; ++i) {
      PersistentVector<Tracked> c = v;
      c.push_back(Tracked(-1));
      c.set(static_cast<size_t>(i), Tracked(-i));
      c.pop_back();
      c.pop_back();
      copies.push_back(std::move(c));
    }
    // v shrinks to 1500 and overwrites its first 100 elements while 100 copies still share its
    // nodes.
    for (int i = 0; i < 500; ++i) v.pop_back();
    for (int i = 0; i < 100; ++i) v.set(static_cast<size_t>(i), Tracked(7));
    EXPECT_EQ(Tracked::copies, 0);
    EXPECT_EQ(copies[5][5].v, -5);
    EXPECT_EQ(copies[5].size(), 1999u);
    EXPECT_EQ(v[5].v, 7);
  }
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(Tracked::errors, 0);
}

TEST(PersistentVector, ThrowingElementMoveLeavesTheVectorUnchanged) {
  Tracked::reset();
  {
    PersistentVector<Tracked> v;
    for (int i = 0; i < 64; ++i) v.push_back(Tracked(i));  // a full tail: the next push moves it
    PersistentVector<Tracked> shared = v;
    Tracked::throw_on_move_in = 0;
    // Tracked(99) comes from the int constructor, so the first move construction after arming
    // throws, and the size must stay 64.
    EXPECT_THROW(v.push_back(Tracked(99)), std::runtime_error);
    EXPECT_EQ(v.size(), 64u);
    Tracked::throw_on_move_in = 0;
    // Re-armed because each throw disarms it. A failed set must leave index 3 and the other
    // elements as they were.
    EXPECT_THROW(v.set(3, Tracked(99)), std::runtime_error);
    EXPECT_EQ(v[3].v, 3);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(v[i].v, i);
    // throw_on_move_in is -1 again, so this push succeeds, showing the vector is still usable.
    v.push_back(Tracked(64));
    EXPECT_EQ(v[64].v, 64);
    EXPECT_EQ(shared.size(), 64u);
  }
  EXPECT_EQ(Tracked::live, 0);
  EXPECT_EQ(Tracked::errors, 0);
}

TEST(PersistentVector, LongVectorDestroysWithoutDeepRecursion) {
  // 1 << 21 elements: five trie levels. Destruction recursion is bounded by
  // the height, not the length.
  PersistentVector<uint64_t> v;
  for (uint64_t i = 0; i < (uint64_t{1} << 21); ++i) v.push_back(i);
  PersistentVector<uint64_t> c = v;
  // set on the copy must leave v's element untouched.
  c.set(12345, 0);
  EXPECT_EQ(v[12345], 12345u);
  EXPECT_EQ(c[12345], 0u);
}

TEST(PersistentVector, CopiesAcrossThreads) {
  PersistentVector<std::string> base;
  for (int i = 0; i < 3000; ++i) base.push_back(std::to_string(i));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread keeps its trial when i is even, by copy assignment. mine thus grows to 3500, and
    // even indices below 1000 hold the thread number. Only the first 3000 are checked.
    threads.emplace_back([&base, &failures, t] {
      PersistentVector<std::string> mine = base;
      for (int i = 0; i < 1000; ++i) {
        PersistentVector<std::string> trial = mine;
        trial.push_back("t");
        trial.set(static_cast<size_t>(i), std::to_string(t));
        if (i % 2 == 0) mine = trial;
      }
      for (int i = 0; i < 3000; ++i) {
        const std::string want = (i < 1000 && i % 2 == 0) ? std::to_string(t) : std::to_string(i);
        if (mine[i] != want) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // base keeps its 3000 elements and their values after the threads finish.
  EXPECT_EQ(base.size(), 3000u);
  EXPECT_EQ(base[0], "0");
}

}  // namespace
}  // namespace ormik
