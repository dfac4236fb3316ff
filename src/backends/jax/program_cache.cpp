/*
 * Keeps one compiled program per call key in a hash multimap guarded by one process lock. Each
 * operation first takes the lock through `lock` and returns its error, the poisoned state, before
 * touching the map. Lookup compares full keys within a hash's range, and insert adds an entry only
 * when no equal key is stored yet.
 */
#include "backends/jax/program_cache.h"

#include <utility>

namespace ormik::backends::jax {

core::PyResult<ProcessLockGuard> ProgramCache::lock() { return lock_releasing_gil(lock_); }

core::PyResult<CompiledProgramPtr> ProgramCache::lookup(const OpCallProbe& probe) {
  auto guard = lock();
  if (!guard) return std::move(guard).error();
  // Equal hashes can come from different keys, so each entry in the range is compared with the
  // probe in full.
  auto [first, last] = map_.equal_range(probe.hash);
  for (auto it = first; it != last; ++it)
    if (op_call_key_matches(it->second.key, probe)) return it->second.program;
  return CompiledProgramPtr();
}

core::PyResult<CompiledProgramPtr> ProgramCache::insert(OpCallKey key, CompiledProgramPtr program) {
  CompiledProgramPtr stored;
  {
    auto guard = lock();
    if (!guard) return std::move(guard).error();
    auto [first, last] = map_.equal_range(key.hash);
    // The loop stops at the first equal key, and that earlier program is what the caller gets
    // back.
    for (auto it = first; it != last && !stored; ++it)
      if (op_call_key_eq(it->second.key, key)) stored = it->second.program;
    if (!stored) {
      stored = program;
      // The hash is copied first so that it is read before `key` is moved into the entry.
      const uint64_t hash = key.hash;
      map_.emplace(hash, Entry{std::move(key), std::move(program)});
    }
  }
  return stored;
}

core::PyResult<size_t> ProgramCache::size() {
  auto guard = lock();
  if (!guard) return std::move(guard).error();
  return map_.size();
}

ProgramCache& program_cache() {
  // Leaked on purpose: programs outlive every static destructor's interpreter.
  static ProgramCache* cache = new ProgramCache();
  return *cache;
}

core::PyResult<ProcessLockGuard> lock_program_cache() { return program_cache().lock(); }

}  // namespace ormik::backends::jax
