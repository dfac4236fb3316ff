// The program cache: one compiled program per call key for the life of the
// process, so that an op called again with arguments of the same types (and
// the same constants) runs the stored program without compiling.
//
// Lookup and insert are each one short critical section that runs no Python
// code; compilation happens outside, so two threads may compile one key at
// once: the first program stored wins and both run it. The lock is taken
// with `lock_releasing_gil`; a failure unwinding through a holder poisons it
// for good ("JAX program cache lock is poisoned").
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>

#include "backends/jax/call_key.h"
#include "backends/jax/locks.h"
#include "core/pyerr.h"

namespace ormik::backends::jax {

struct CompiledJaxProgram;
// Stored programs are shared and never change.
using CompiledProgramPtr = std::shared_ptr<const CompiledJaxProgram>;

class ProgramCache {
 public:
  ProgramCache() = default;
  ProgramCache(const ProgramCache&) = delete;
  ProgramCache& operator=(const ProgramCache&) = delete;

  // The guard of the cache's lock, or the poisoned error.
  core::PyResult<ProcessLockGuard> lock();
  // The program stored for `probe`; null on a miss.
  core::PyResult<CompiledProgramPtr> lookup(const OpCallProbe& probe);
  // Stores `program` under `key` unless an equal key is stored by now, and
  // returns the program stored under it. A losing program is dropped after
  // the lock is released.
  core::PyResult<CompiledProgramPtr> insert(OpCallKey key, CompiledProgramPtr program);
  core::PyResult<size_t> size();

  // For tests that poison it.
  ProcessLock& process_lock() { return lock_; }

 private:
  struct Entry {
    OpCallKey key;
    CompiledProgramPtr program;
  };
  ProcessLock lock_{"JAX program cache lock is poisoned"};
  // By the key's hash; equal hashes are told apart by key equality.
  std::unordered_multimap<uint64_t, Entry> map_;
};

// The process-wide cache: made on first use, never shrunk, never freed.
ProgramCache& program_cache();
core::PyResult<ProcessLockGuard> lock_program_cache();

}  // namespace ormik::backends::jax
