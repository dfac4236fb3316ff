#include "backends/jax/run_py.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "backends/jax/config.h"
#include "backends/jax/dump.h"
#include "backends/jax/dump_py.h"
#include "backends/jax/locks.h"
#include "backends/jax/setup_py.h"
#include "binding/attrs.h"
#include "binding/error.h"
#include "binding/pyerr.h"
#include "frontend/checkpoint_py.h"
#include "platform/base/env_flag.h"
#include "platform/base/fnv.h"
#include "platform/base/format.h"

namespace ormik::backends::jax {

using binding::Ref;

namespace {

// Attribute names read here, interned once.
binding::AttrName k_Compiled{"Compiled"};
binding::AttrName k_PRNGKey{"PRNGKey"};
binding::AttrName k_call{"_call"};
binding::AttrName k_block_until_ready{"block_until_ready"};
binding::AttrName k_key{"key"};
binding::AttrName k_lower{"lower"};
binding::AttrName k_random{"random"};
binding::AttrName k_stages{"stages"};

constexpr const char* kDisableJit = "ORMIK_JAX_DISABLE_JIT";
// The imports every generated module begins with; the runtime provides
// `jax` and `jnp` itself.
constexpr std::string_view kImportLines = "import jax\nimport jax.numpy as jnp\n";

// ---------------------------------------------------------------------------
// Keys. The texts are hashed once per module (its FNV-1a source hash);
// equality compares them whole. Lookups borrow the running module's texts,
// stored keys own theirs.

uint64_t callable_hash(const JaxModule& m) { return fnv1a_64(m.entry(), m.source_hash()); }

struct CallableKey {
  std::string entry;
  std::string source;
  uint64_t hash;
};
struct CallableKeyView {
  std::string_view entry;
  std::string_view source;
  uint64_t hash;
};

struct StoredExecutableKey {
  std::string entry;
  std::string source;
  std::string arg_signature;
  bool returns_rng_pair;
  bool jit_enabled;
  uint64_t hash;
};

struct KeyHash {
  using is_transparent = void;
  template <class K>
  size_t operator()(const K& k) const {
    return static_cast<size_t>(k.hash);
  }
};

struct CallableKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.hash == b.hash && a.entry == b.entry && a.source == b.source;
  }
};

struct ExecutableKeyEq {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.hash == b.hash && a.returns_rng_pair == b.returns_rng_pair && a.jit_enabled == b.jit_enabled &&
           a.entry == b.entry && a.source == b.source && a.arg_signature == b.arg_signature;
  }
};

// A stored executable and the entry a run calls (see CompiledExecutable).
struct StoredExecutable {
  Ref executable;
  Ref entry;
};

using CallableMap = std::unordered_map<CallableKey, Ref, KeyHash, CallableKeyEq>;
using ExecutableMap = std::unordered_map<StoredExecutableKey, StoredExecutable, KeyHash, ExecutableKeyEq>;

// A process-wide cache: its lock and its map. Never freed: the values are
// interpreter objects that must not be released after the interpreter.
template <class Map>
struct Cache {
  ProcessLock lock;
  Map& map;
  explicit Cache(std::string_view poisoned) : lock(poisoned), map(*new Map()) {}
};

Cache<CallableMap>& callable_cache() {
  static auto* c = new Cache<CallableMap>("JAX callable cache lock is poisoned");
  return *c;
}
Cache<CallableMap>& jit_cache() {
  static auto* c = new Cache<CallableMap>("JAX JIT cache lock is poisoned");
  return *c;
}
Cache<ExecutableMap>& executable_cache() {
  static auto* c = new Cache<ExecutableMap>("JAX compiled executable cache lock is poisoned");
  return *c;
}

template <class Map>
bool take(Cache<Map>& cache, std::optional<ProcessLockGuard>& guard) {
  auto g = lock_releasing_gil(cache.lock);
  if (!g) {
    binding::raise_pyerr(g.error());
    return false;
  }
  guard.emplace(std::move(*g));
  return true;
}

// The stored object under `key` (empty on a miss). One short section: the
// copy only adds a reference.
template <class Map, class K>
bool cache_lookup(Cache<Map>& cache, const K& key, typename Map::mapped_type& out) {
  std::optional<ProcessLockGuard> guard;
  if (!take(cache, guard)) return false;
  auto it = cache.map.find(key);
  if (it != cache.map.end()) out = it->second;
  return true;
}

// Stores `value` unless `key` is present by now; `value` becomes the stored
// object either way (the first stored wins). A losing object is dropped
// only after the lock is released: its finalizer may run any code.
template <class Map, class K>
bool cache_insert(Cache<Map>& cache, K&& key, typename Map::mapped_type& value) {
  typename Map::mapped_type loser;
  {
    std::optional<ProcessLockGuard> guard;
    if (!take(cache, guard)) return false;
    auto [it, inserted] = cache.map.try_emplace(std::forward<K>(key), value);
    if (!inserted) {
      loser = std::move(value);
      value = it->second;
    }
  }
  return true;
}

// `jax.stages.Compiled`, looked up once; null (no error) when JAX has none.
bool compiled_type(PyObject*& out) {
  static JaxTypeSlot slot;
  return jax_type_once(slot, {&k_stages, &k_Compiled}, out);
}

Ref call_with_tuple(PyObject* callable, PyObject* args) { return Ref::steal(PyObject_Call(callable, args, nullptr)); }

Ref fail_type_error(std::string message) {
  binding::raise_pyerr(core::pyerr_from_message(std::move(message)));
  return {};
}

// The prelude as the runtime compiles it: without the imports it provides.
std::string_view prelude_body() { return JAX_PRELUDE.substr(kJaxPreludeImportBytes); }

// Compiled on first use and kept for the process; only its functions are
// made anew in each module.
PyObject* prelude_code() {
  static PyObject* code = nullptr;
  if (!code) code = Py_CompileString(std::string(prelude_body()).c_str(), "<ormik-jax>", Py_file_input);
  return code;
}

// Only where a top-level statement follows it, so that running it apart
// changes nothing.
bool starts_with_prelude(std::string_view text, std::string_view prelude) {
  return text.size() > prelude.size() && text.starts_with(prelude) && text[prelude.size()] != ' ' &&
         text[prelude.size()] != '\t';
}

// Loads the module's text into a new module object and returns its entry.
Ref load_entry_function(const JaxModule& module) {
  std::string_view text = module.source();
  if (text.size() >= kImportLines.size() && text.substr(0, kImportLines.size()) == kImportLines)
    text.remove_prefix(kImportLines.size());
  if (size_t nul = text.find('\0'); nul != std::string_view::npos)
    return fail_type_error(format("JAX source contained a NUL byte: nul byte found in provided data at position: {}",
                                  static_cast<unsigned long long>(nul)));

  Ref generated = Ref::steal(PyModule_New("ormik_jax_generated"));
  if (!generated) return {};
  PyObject* jax = import_jax();
  if (!jax || PyObject_SetAttrString(generated.get(), "jax", jax) < 0) return {};
  PyObject* jnp = import_jax_numpy();
  if (!jnp || PyObject_SetAttrString(generated.get(), "jnp", jnp) < 0) return {};

  PyObject* globals = PyModule_GetDict(generated.get());  // borrowed
  if (!globals) return {};
  Ref builtins_key = Ref::steal(PyUnicode_FromString("__builtins__"));
  if (!builtins_key) return {};
  if (!PyDict_GetItemWithError(globals, builtins_key.get())) {
    if (PyErr_Occurred()) return {};
    // The interpreter's own, not the calling frame's: the module is cached
    // for the process, and a first call from code run with other builtins
    // (`exec` with its own `__builtins__`) would break every later run.
    PyObject* builtins = binding::interpreter_builtins();
    if (!builtins || PyDict_SetItem(globals, builtins_key.get(), builtins) < 0) return {};
  }

  // Compiling the prelude is most of compiling a small program, and its text
  // never changes: it is compiled once and run into each module, and the rest
  // is compiled behind blank lines so every line keeps its number.
  std::string code_text;
  if (const std::string_view prelude = prelude_body(); starts_with_prelude(text, prelude)) {
    PyObject* code = prelude_code();
    if (!code) return {};
    Ref done = Ref::steal(PyEval_EvalCode(code, globals, globals));
    if (!done) return {};
    text.remove_prefix(prelude.size());
    code_text.assign(static_cast<size_t>(std::count(prelude.begin(), prelude.end(), '\n')), '\n');
  }
  code_text.append(text);
  Ref code = Ref::steal(Py_CompileString(code_text.c_str(), "<ormik-jax>", Py_file_input));
  if (!code) return {};
  Ref done = Ref::steal(PyEval_EvalCode(code.get(), globals, globals));
  if (!done) return {};
  Ref name = Ref::steal(
      PyUnicode_FromStringAndSize(module.entry().data(), static_cast<Py_ssize_t>(module.entry().size())));
  if (!name) return {};
  return Ref::steal(PyObject_GetAttr(generated.get(), name.get()));
}

// The signature is the long part of the key and is hashed on every run:
// sixteen bytes a round in two independent lanes, not FNV's multiply per
// byte. Only equal texts need equal hashes; equality compares the texts.
uint64_t signature_hash(std::string_view text) {
  constexpr uint64_t kA = 0x9e3779b97f4a7c15ull, kB = 0xc2b2ae3d27d4eb4full;
  uint64_t a = text.size() * kA, b = ~a;
  const char* p = text.data();
  size_t n = text.size();
  auto word = [](const char* q) {
    uint64_t w;
    std::memcpy(&w, q, sizeof w);
    return w;
  };
  for (; n >= 16; p += 16, n -= 16) {
    a = std::rotl((a ^ word(p)) * kA, 31);
    b = std::rotl((b ^ word(p + 8)) * kB, 29);
  }
  if (n >= 8) {
    a = std::rotl((a ^ word(p)) * kA, 31);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  uint64_t h = (a ^ std::rotl(b, 17) ^ tail) * kB;
  return h ^ (h >> 32);
}

uint64_t executable_hash(const JaxModule& module, std::string_view signature, bool rng, bool jit) {
  uint64_t h = callable_hash(module) ^ (signature_hash(signature) * 0x9e3779b97f4a7c15ull);
  return (h << 2) ^ (h >> 62) ^ (rng ? 2u : 0u) ^ (jit ? 1u : 0u);
}

std::atomic<uint64_t> g_rng_seed_counter{0};

// The first element of the argument tuple of a module that draws random
// numbers: a new key, seeded from the process-wide counter.
Ref make_rng_key() {
  uint64_t seed = g_rng_seed_counter.fetch_add(1);
  PyObject* jax = import_jax();
  if (!jax) return {};
  Ref random = Ref::steal(binding::read_attr(jax, k_random));
  if (!random) return {};
  Ref make = Ref::steal(binding::read_attr(random.get(), k_key));
  if (!make) {
    PyErr_Clear();
    make = Ref::steal(binding::read_attr(random.get(), k_PRNGKey));
    if (!make) return {};
  }
  Ref seed_obj = Ref::steal(PyLong_FromUnsignedLongLong(seed));
  if (!seed_obj) return {};
  return Ref::steal(PyObject_CallFunctionObjArgs(make.get(), seed_obj.get(), nullptr));
}

bool learn_direct_entry(const CompiledExecutable& exe);
Ref jitted_callable(const JaxModule& module, PyObject* function, bool jit_disabled);
bool compiled_executable(const JaxModule& module, PyObject* callable, PyObject* args, bool jit_disabled,
                         std::optional<CompiledExecutable>& out);

Ref run_steps(std::string_view op_name, const JaxModule& module, const std::vector<Ref>& args, bool checkpoints) {
  using Clock = frontend::CheckpointClock;
  if (!ensure_jax_setup()) return {};
  Ref function = get_jax_callable(module);
  if (!function) return {};

  bool rng = module.returns_rng_pair();
  Ref call_args = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size() + (rng ? 1 : 0))));
  if (!call_args) return {};
  Py_ssize_t next = 0;
  if (rng) {
    Ref key = make_rng_key();
    if (!key) return {};
    PyTuple_SetItem(call_args.get(), next++, key.release());
  }
  for (const Ref& a : args) PyTuple_SetItem(call_args.get(), next++, a.new_ref());

  // The clock is read only for the checkpoint lines that report it.
  const auto compile_start = checkpoints ? Clock::now() : Clock::time_point{};
  // One reading serves both steps of this run.
  const bool jit_disabled = env_flag_enabled(kDisableJit);
  Ref callable = jitted_callable(module, function.get(), jit_disabled);
  if (!callable) return {};
  std::optional<CompiledExecutable> exe;
  if (!compiled_executable(module, callable.get(), call_args.get(), jit_disabled, exe)) return {};
  if (checkpoints && !frontend::report_checkpoint(op_name, "JAX compilation", Clock::now() - compile_start))
    return {};

  if (!dump_jax_ir(module, callable.get(), call_args.get(), args)) return {};

  const auto run_start = checkpoints ? Clock::now() : Clock::time_point{};
  Ref value = call_with_tuple(exe ? exe->entry.get() : callable.get(), call_args.get());
  if (value && exe && !learn_direct_entry(*exe)) return {};
  if (!value && exe && exe->from_cache && binding::pending_error_is_droppable()) {
    // A stored executable may have gone stale (a device reset, a deleted
    // buffer it kept); compile once more and retry once. An interrupt or a
    // lack of memory is no staleness: it is raised, and the executable kept.
    PyErr_Clear();
    if (!evict_compiled_executable(exe->key)) return {};
    std::optional<CompiledExecutable> again;
    if (!compiled_executable(module, callable.get(), call_args.get(), jit_disabled, again)) return {};
    value = call_with_tuple(again ? again->entry.get() : callable.get(), call_args.get());
  }
  if (!value) return {};

  if (checkpoints) {
    if (!jax_block_until_ready(value.get())) return {};
    if (!frontend::report_checkpoint(op_name, "runtime", Clock::now() - run_start)) return {};
  }
  if (rng) {
    Ref one = Ref::steal(PyLong_FromLong(1));
    if (!one) return {};
    return Ref::steal(PyObject_GetItem(value.get(), one.get()));
  }
  return value;
}

}  // namespace

Ref get_jax_callable(const JaxModule& module) {
  CallableKeyView view{module.entry(), module.source(), callable_hash(module)};
  Ref function;
  if (!cache_lookup(callable_cache(), view, function)) return {};
  if (function) return function;

  function = load_entry_function(module);
  if (!function) return {};
  dump_jax_source(jax_dump_config(), module.entry(), module.source(), module.source_hash(),
                  module.returns_rng_pair());
  if (!cache_insert(callable_cache(), CallableKey{module.entry(), module.source(), view.hash}, function)) return {};
  return function;
}

Ref get_jitted_callable(const JaxModule& module, PyObject* function) {
  return jitted_callable(module, function, env_flag_enabled(kDisableJit));
}

bool get_compiled_executable(const JaxModule& module, PyObject* callable, PyObject* args,
                             std::optional<CompiledExecutable>& out) {
  out.reset();
  const bool jit_disabled = env_flag_enabled(kDisableJit);
  if (!jit_disabled) {
    Ref lower;
    if (!binding::read_attr_if_present(callable, k_lower, lower)) return false;
    if (!lower) return true;
  }
  return compiled_executable(module, callable, args, jit_disabled, out);
}

namespace {

Ref jitted_callable(const JaxModule& module, PyObject* function, bool jit_disabled) {
  if (jit_disabled) return Ref::borrow(function);
  CallableKeyView view{module.entry(), module.source(), callable_hash(module)};
  Ref jitted;
  if (!cache_lookup(jit_cache(), view, jitted)) return {};
  if (jitted) return jitted;

  PyObject* jax = import_jax();
  if (!jax) return {};
  Ref jit = Ref::steal(PyObject_GetAttrString(jax, "jit"));
  if (!jit) return {};
  jitted = Ref::steal(PyObject_CallFunctionObjArgs(jit.get(), function, nullptr));
  if (!jitted) return {};
  if (!cache_insert(jit_cache(), CallableKey{module.entry(), module.source(), view.hash}, jitted)) return {};
  return jitted;
}

bool compiled_executable(const JaxModule& module, PyObject* callable, PyObject* args, bool jit_disabled,
                         std::optional<CompiledExecutable>& out) {
  out.reset();
  if (jit_disabled) return true;

  ExecutableKey key{module.entry(), module.source(), {}, module.returns_rng_pair(), true, 0};
  key.arg_signature.reserve(256);
  if (!describe_args_tuple(args, key.arg_signature)) return false;
  key.hash = executable_hash(module, key.arg_signature, key.returns_rng_pair, key.jit_enabled);

  StoredExecutable found;
  if (!cache_lookup(executable_cache(), key, found)) return false;
  if (found.executable) {
    out.emplace(CompiledExecutable{std::move(key), std::move(found.executable), std::move(found.entry), true});
    return true;
  }

  // Probed only on a miss: the runs pass the cached jitted callable, which
  // every stored executable of this module was lowered from.
  Ref lower;
  if (!binding::read_attr_if_present(callable, k_lower, lower)) return false;
  if (!lower) return true;
  Ref lowered = call_with_tuple(lower.get(), args);
  if (!lowered) return false;
  Ref executable = compile_lowered(lowered.get());
  if (!executable) return false;
  StoredExecutable made{executable, executable};
  StoredExecutableKey stored{std::string(key.entry), std::string(key.source), key.arg_signature,
                             key.returns_rng_pair, key.jit_enabled, key.hash};
  if (!cache_insert(executable_cache(), std::move(stored), made)) return false;
  out.emplace(CompiledExecutable{std::move(key), std::move(made.executable), std::move(made.entry), false});
  return true;
}

// After a successful call: remembers the direct entry of a JAX `Compiled`
// executable in its cache entry. False only with an error that must not be
// dropped.
bool learn_direct_entry(const CompiledExecutable& exe) {
  if (exe.entry.get() != exe.executable.get()) return true;
  PyObject* compiled = nullptr;
  if (!compiled_type(compiled)) return false;
  if (!compiled || reinterpret_cast<PyObject*>(Py_TYPE(exe.executable.get())) != compiled) return true;
  Ref entry;
  if (!binding::read_attr_if_present(exe.executable.get(), k_call, entry)) return binding::drop_pending_error();
  if (!entry || entry.get() == Py_None || !PyCallable_Check(entry.get())) return true;
  Ref replaced;
  {
    std::optional<ProcessLockGuard> guard;
    if (!take(executable_cache(), guard)) return false;
    auto it = executable_cache().map.find(exe.key);
    // Only the entry of this very executable: it may have been evicted and
    // replaced meanwhile.
    if (it != executable_cache().map.end() && it->second.executable.get() == exe.executable.get()) {
      replaced = std::move(it->second.entry);
      it->second.entry = std::move(entry);
    }
  }
  return true;
}

}  // namespace

bool evict_compiled_executable(const ExecutableKey& key) {
  StoredExecutable dropped;
  {
    std::optional<ProcessLockGuard> guard;
    if (!take(executable_cache(), guard)) return false;
    auto it = executable_cache().map.find(key);
    if (it != executable_cache().map.end()) {
      dropped = std::move(it->second);
      executable_cache().map.erase(it);
    }
  }
  return true;
}

Ref compile_lowered(PyObject* lowered) {
  Ref compile = Ref::steal(PyObject_GetAttrString(lowered, "compile"));
  if (!compile) return {};
  return Ref::steal(PyObject_CallNoArgs(compile.get()));
}

bool jax_block_until_ready(PyObject* value) {
  PyObject* jax = import_jax();
  if (!jax) return false;
  Ref wait = Ref::steal(PyObject_GetAttrString(jax, "block_until_ready"));
  if (wait) return static_cast<bool>(Ref::steal(PyObject_CallFunctionObjArgs(wait.get(), value, nullptr)));
  PyErr_Clear();
  Ref method;
  if (!binding::read_attr_if_present(value, k_block_until_ready, method)) return false;
  if (!method) return true;
  return static_cast<bool>(Ref::steal(PyObject_CallNoArgs(method.get())));
}

PyObject* run_jax_module(std::string_view op_name, const JaxModule& module, const std::vector<Ref>& args,
                         bool checkpoints) {
  Ref value = run_steps(op_name, module, args, checkpoints);
  if (!value)
    binding::append_to_pending_error(
        format("\n\nwhile compiling/executing JAX for `{}`\nGenerated JAX source:\n{}", op_name, module.source()));
  return value.release();
}

bool jax_cache_sizes(JaxCacheSizes& out) {
  std::optional<ProcessLockGuard> guard;
  if (!take(callable_cache(), guard)) return false;
  out.callables = callable_cache().map.size();
  guard.reset();
  if (!take(jit_cache(), guard)) return false;
  out.jitted = jit_cache().map.size();
  guard.reset();
  if (!take(executable_cache(), guard)) return false;
  out.executables = executable_cache().map.size();
  return true;
}

}  // namespace ormik::backends::jax
