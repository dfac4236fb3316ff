// Running a generated JAX module: its source is loaded into the interpreter
// as a Python function, wrapped with `jax.jit`, lowered and compiled for the
// argument kinds, and called. Each of the three steps is cached for the
// process (callable, JIT and executable caches), so a warm run costs three
// lookups, one argument description and the executable's call.
//
// Everything here needs the interpreter lock. Failures return null (or
// false) with the Python error set.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/jax/codegen/module.h"
#include "python/binding/ref.h"

namespace ormik::backends::jax {

// Runs `module` on the converted runtime arguments (without a random key:
// one is made here when the module needs it) and returns its value. With
// `checkpoints`, waits for the result and reports the "JAX compilation" and
// "runtime" stages of `op_name`. Any error keeps its type and gets the text
// "\n\nwhile compiling/executing JAX for `{op}`\nGenerated JAX source:\n{source}".
// `known` (may be null) holds, where not empty, the description an
// argument is known to have (see describe_args_tuple).
PyObject* run_jax_module(std::string_view op_name, const JaxModule& module, const std::vector<binding::Ref>& args,
                         bool checkpoints, const std::vector<std::string>* known = nullptr);

// The module's entry function, loaded once per (entry, source).
binding::Ref get_jax_callable(const JaxModule& module);
// `jax.jit` of the entry function, once per (entry, source); the function
// itself while ORMIK_JAX_DISABLE_JIT is on.
binding::Ref get_jitted_callable(const JaxModule& module, PyObject* function);

// The key of a compiled executable: the module (its texts borrowed from the
// running JaxModule), the long description of the full argument tuple, and
// the two flags. Equal keys share one executable.
struct ExecutableKey {
  std::string_view entry;
  std::string_view source;
  std::string arg_signature;
  bool returns_rng_pair = false;
  bool jit_enabled = true;
  uint64_t hash = 0;
};

struct CompiledExecutable {
  ExecutableKey key;
  // Empty when found in the cache with its direct entry already known.
  binding::Ref executable;
  // What a run calls: the executable, or the direct entry that a JAX
  // `Compiled` object's `__call__` only forwards to, once the first call
  // has made it (a Python frame less on every warm run).
  binding::Ref entry;
  bool from_cache = false;
};

// The executable of `callable` lowered and compiled for `args`; none (and
// true) when JIT is switched off or the callable cannot be lowered.
bool get_compiled_executable(const JaxModule& module, PyObject* callable, PyObject* args,
                             std::optional<CompiledExecutable>& out);
// Drops the executable stored under `key`, if any.
bool evict_compiled_executable(const ExecutableKey& key);
// `lowered.compile()`.
binding::Ref compile_lowered(PyObject* lowered);
// Waits for `value` to be computed: `jax.block_until_ready`, or the value's
// own method.
bool jax_block_until_ready(PyObject* value);

// The number of entries of each cache, for tests and diagnostics.
struct JaxCacheSizes {
  size_t callables = 0;
  size_t jitted = 0;
  size_t executables = 0;
};
bool jax_cache_sizes(JaxCacheSizes& out);

}  // namespace ormik::backends::jax
