// Timings of the persistent map, set and vector (src/platform/persistent),
// with std::unordered_map / std::vector beside them for scale. Run on demand:
//   cmake -S . -B build/bench -DORMIK_BUILD_BENCH=ON -DORMIK_BUILD_MODULE=OFF
//   cmake --build build/bench --target persistent_bench && build/bench/persistent_bench
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/persistent/persistent.h"

namespace {

using Clock = std::chrono::steady_clock;

// A stand-in for a term: copying it allocates, like copying an Expr tree.
struct Value {
  // Copying this string and the vector below allocates, so any copy of a Value has a real cost.
  std::string text;
  std::vector<uint64_t> children;
};

// For example, i = 3 gives {"value-3", {3, 4, 5}}. The index and iterate cases below read
// children[0], which equals i.
Value make_value(uint64_t i) { return Value{"value-" + std::to_string(i), {i, i + 1, i + 2}}; }

// Each loop stores its result in this volatile variable, so the work counts as used and the loop
// is not dropped.
volatile uint64_t g_sink = 0;

template <class F>
double time_ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Per-op cost is ms × 1e6 / ops. For example, 5 ms over 100000 keys gives 50 ns/op.
void report(const char* what, double ms, double ops) {
  std::printf("  %-58s %9.2f ms  %8.1f ns/op\n", what, ms, ms * 1e6 / ops);
}

}  // namespace

int main() {
  using ormik::PersistentMap;
  using ormik::PersistentSet;
  using ormik::PersistentVector;
  constexpr uint64_t kKeys = 100000;
  constexpr int kTrials = 10000;

  std::vector<std::string> keys, misses;
  keys.reserve(kKeys);
  // Keys are multiples of 7919 (name_0, name_7919, …). The misses use the prefix "absent_", so
  // none of them equals a key.
  for (uint64_t i = 0; i < kKeys; ++i) keys.push_back("name_" + std::to_string(i * 7919));
  for (uint64_t i = 0; i < kKeys; ++i) misses.push_back("absent_" + std::to_string(i));

  std::printf("PersistentMap<std::string, Value> (%llu keys)\n", static_cast<unsigned long long>(kKeys));
  PersistentMap<std::string, Value> map;
  // No copy of `map` exists yet, so each insert acts on a map with a single owner.
  report("insert 100k string keys (unique handle, in place)",
         time_ms([&] {
           for (uint64_t i = 0; i < kKeys; ++i) map.insert(keys[i], make_value(i));
         }),
         kKeys);
  report("look up 100k present keys", time_ms([&] {
           uint64_t n = 0;
           for (const auto& k : keys) n += map.find(k) != nullptr;
           g_sink = n;
         }),
         kKeys);
  report("look up 100k absent keys", time_ms([&] {
           uint64_t n = 0;
           for (const auto& k : misses) n += map.find(k) != nullptr;
           g_sink = n;
         }),
         kKeys);
  report("iterate 100k entries", time_ms([&] {
           uint64_t n = 0;
           map.for_each([&](const std::string& k, const Value& v) { n += k.size() + v.children.size(); });
           g_sink = n;
         }),
         kKeys);
  // Each trial copies the 100k-entry base, inserts a key the base lacks, and destroys the copy at
  // the end of the iteration. The time therefore covers copying, inserting and releasing.
  report("copy base + insert 1 new key, 10k trials (copy dropped)", time_ms([&] {
           for (int t = 0; t < kTrials; ++t) {
             PersistentMap<std::string, Value> trial = map;
             trial.insert(misses[t], make_value(t));
             g_sink = trial.size();
           }
         }),
         kTrials);
  // keys[t] is already in the base, so this insert hits an existing key instead of adding a new
  // one.
  report("copy base + replace 1 key, 10k trials (copy dropped)", time_ms([&] {
           for (int t = 0; t < kTrials; ++t) {
             PersistentMap<std::string, Value> trial = map;
             trial.insert(keys[t], make_value(t));
             g_sink = trial.size();
           }
         }),
         kTrials);
  {
    std::vector<PersistentMap<std::string, Value>> kept;
    // Reserving up front keeps the vector's own growth out of the timed loop. Only copying and
    // inserting are measured, and the release is timed separately below.
    kept.reserve(kTrials);
    report("copy base + insert 4 keys, 10k trials (all copies kept)", time_ms([&] {
             for (int t = 0; t < kTrials; ++t) {
               PersistentMap<std::string, Value> trial = map;
               // The index (t*4 + j) % kKeys picks four distinct misses per trial. The largest is
               // 9999*4 + 3 = 39999, below kKeys, so the modulo never wraps here.
               for (int j = 0; j < 4; ++j) trial.insert(misses[(t * 4 + j) % kKeys], make_value(t));
               kept.push_back(std::move(trial));
             }
           }),
           kTrials);
    report("drop those 10k copies", time_ms([&] { kept.clear(); }), kTrials);
  }
  // By now every copy of `map` has been destroyed, including the kept ones cleared above.
  report("erase 100k keys (unique handle)", time_ms([&] {
           for (const auto& k : keys) map.erase(k);
           g_sink = map.size();
         }),
         kKeys);

  std::printf("std::unordered_map<std::string, Value>, for scale\n");
  std::unordered_map<std::string, Value> umap;
  report("insert 100k string keys", time_ms([&] {
           for (uint64_t i = 0; i < kKeys; ++i) umap.insert_or_assign(keys[i], make_value(i));
         }),
         kKeys);
  report("look up 100k present keys", time_ms([&] {
           uint64_t n = 0;
           for (const auto& k : keys) n += umap.count(k);
           g_sink = n;
         }),
         kKeys);
  // Only 100 trials run here, since each copies the whole hash map entry by entry. The per-op
  // figure is per trial.
  report("copy the whole map + insert 1 key, 100 trials", time_ms([&] {
           for (int t = 0; t < 100; ++t) {
             auto trial = umap;
             trial.insert_or_assign(misses[t], make_value(t));
             g_sink = trial.size();
           }
         }),
         100);

  // Uses the same 100k values keyed by integers 0..99999 instead of strings.
  std::printf("PersistentMap<uint64_t, Value> (ids, as ElabState.subst)\n");
  PersistentMap<uint64_t, Value> subst;
  report("insert 100k ids", time_ms([&] {
           for (uint64_t i = 0; i < kKeys; ++i) subst.insert(i, make_value(i));
         }),
         kKeys);
  report("look up 100k ids", time_ms([&] {
           uint64_t n = 0;
           for (uint64_t i = 0; i < kKeys; ++i) n += subst.find(i) != nullptr;
           g_sink = n;
         }),
         kKeys);
  report("copy base + insert 1 id, 10k trials", time_ms([&] {
           for (int t = 0; t < kTrials; ++t) {
             PersistentMap<uint64_t, Value> trial = subst;
             // Ids from kKeys upward are never in the base, so each insert adds a new entry.
             trial.insert(kKeys + t, make_value(t));
             g_sink = trial.size();
           }
         }),
         kTrials);

  std::printf("PersistentSet<std::string>\n");
  PersistentSet<std::string> set;
  report("insert 100k string keys", time_ms([&] {
           for (const auto& k : keys) set.insert(k);
         }),
         kKeys);
  report("contains, 100k present keys", time_ms([&] {
           uint64_t n = 0;
           for (const auto& k : keys) n += set.contains(k);
           g_sink = n;
         }),
         kKeys);

  std::printf("PersistentVector<Value>\n");
  PersistentVector<Value> vec;
  report("push_back 100k (unique handle)", time_ms([&] {
           for (uint64_t i = 0; i < kKeys; ++i) vec.push_back(make_value(i));
         }),
         kKeys);
  report("index 100k", time_ms([&] {
           uint64_t n = 0;
           for (uint64_t i = 0; i < kKeys; ++i) n += vec[i].children[0];
           g_sink = n;
         }),
         kKeys);
  report("iterate 100k", time_ms([&] {
           uint64_t n = 0;
           for (const Value& v : vec) n += v.children[0];
           g_sink = n;
         }),
         kKeys);
  report("copy base + push_back 1, 10k trials", time_ms([&] {
           for (int t = 0; t < kTrials; ++t) {
             PersistentVector<Value> trial = vec;
             trial.push_back(make_value(t));
             g_sink = trial.size();
           }
         }),
         kTrials);
  report("copy base + set 1, 10k trials", time_ms([&] {
           for (int t = 0; t < kTrials; ++t) {
             PersistentVector<Value> trial = vec;
             // The largest index, 9999 × 7 = 69993, is below kKeys, so every set lands inside the
             // 100k elements.
             trial.set(static_cast<size_t>(t) * 7, make_value(t));
             g_sink = trial.size();
           }
         }),
         kTrials);
  // This vector is not reserved, so its time includes growth reallocations.
  std::vector<Value> svec;
  report("std::vector<Value> push_back 100k, for scale", time_ms([&] {
           for (uint64_t i = 0; i < kKeys; ++i) svec.push_back(make_value(i));
         }),
         kKeys);
  return 0;
}
