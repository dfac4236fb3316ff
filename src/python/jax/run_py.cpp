#include "python/jax/run_py.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "backends/jax/cache_table.h"
#include "backends/jax/config.h"
#include "backends/jax/dump.h"
#include "backends/jax/locks.h"
#include "platform/base/env_flag.h"
#include "platform/base/fnv.h"
#include "platform/base/format.h"
#include "python/binding/attrs.h"
#include "python/binding/error.h"
#include "python/binding/pyerr.h"
#include "python/binding/recursion.h"
#include "python/frontend/checkpoint_py.h"
#include "python/jax/dump_py.h"
#include "python/jax/setup_py.h"

namespace ormik::backends::jax {

using binding::Ref;

namespace {

// Attribute names read here, interned once.
binding::AttrName k_Compiled{"Compiled"};
binding::AttrName k_PRNGKey{"PRNGKey"};
binding::AttrName k_call{"_call"};
binding::AttrName k_asarray{"asarray"};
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
// Keys. The texts are hashed once per module (its FNV-1a source hash).
// Lookups borrow the running module's texts; stored keys share its source
// text, so a run of the module that made a key finds it without reading the
// text, and any other module with an equal text still matches by content.

uint64_t callable_hash(const JaxModule& m) { return fnv1a_64(m.entry(), m.source_hash()); }

std::string_view text_of(std::string_view s) { return s; }
std::string_view text_of(const std::shared_ptr<const std::string>& s) { return *s; }

bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.data() == b.data() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

struct CallableKey {
  std::string entry;
  std::shared_ptr<const std::string> source;
  uint64_t hash;
};
struct CallableKeyView {
  std::string_view entry;
  std::string_view source;
  uint64_t hash;
};

struct StoredExecutableKey {
  std::string entry;
  std::shared_ptr<const std::string> source;
  std::string arg_signature;
  bool returns_rng_pair;
  bool jit_enabled;
  uint64_t hash;
};

struct CallableKeyEq {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.hash == b.hash && a.entry == b.entry && same_text(text_of(a.source), text_of(b.source));
  }
};

struct ExecutableKeyEq {
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return a.hash == b.hash && a.returns_rng_pair == b.returns_rng_pair && a.jit_enabled == b.jit_enabled &&
           a.entry == b.entry && same_text(text_of(a.source), text_of(b.source)) &&
           a.arg_signature == b.arg_signature;
  }
};

// A stored executable and the entry a run calls (see CompiledExecutable).
struct StoredExecutable {
  Ref executable;
  Ref entry;
};

using CallableTable = CacheTable<CallableKey, Ref, CallableKeyEq>;
using ExecutableTable = CacheTable<StoredExecutableKey, StoredExecutable, ExecutableKeyEq>;

// A process-wide cache: its lock and its table, side by side. Never freed:
// the values are interpreter objects that must not be released after the
// interpreter. Callable and JIT entries are never removed either, so their
// objects may be used borrowed for the rest of the process.
template <class Table>
struct Cache {
  ProcessLock lock;
  Table table;
  explicit Cache(std::string_view poisoned) : lock(poisoned) {}
};

Cache<CallableTable>& callable_cache() {
  static auto* c = new Cache<CallableTable>("JAX callable cache lock is poisoned");
  return *c;
}
Cache<CallableTable>& jit_cache() {
  static auto* c = new Cache<CallableTable>("JAX JIT cache lock is poisoned");
  return *c;
}
Cache<ExecutableTable>& executable_cache() {
  static auto* c = new Cache<ExecutableTable>("JAX compiled executable cache lock is poisoned");
  return *c;
}

template <class Table>
bool take(Cache<Table>& cache, std::optional<ProcessLockGuard>& guard) {
  auto g = lock_releasing_gil(cache.lock);
  if (!g) {
    binding::raise_pyerr(g.error());
    return false;
  }
  guard.emplace(std::move(*g));
  return true;
}

// The object stored under `key`, borrowed (null on a miss): entries of the
// callable and JIT caches live as long as the process.
template <class K>
bool callable_lookup(Cache<CallableTable>& cache, const K& key, PyObject*& out) {
  auto failed = run_locked(cache.lock, [&]() noexcept {
    auto* node = cache.table.find(key);
    out = node ? node->value.get() : nullptr;
  });
  if (failed) binding::raise_pyerr(std::move(*failed));
  return !failed;
}

// Stores `value` unless `key` is present by now; `out` becomes the stored
// object either way (the first stored wins), borrowed as above. A losing
// object is dropped by the caller after the lock is released: its finalizer
// may run any code.
bool callable_insert(Cache<CallableTable>& cache, CallableKey&& key, const Ref& value, PyObject*& out) {
  std::optional<ProcessLockGuard> guard;
  if (!take(cache, guard)) return false;
  out = cache.table.try_emplace(std::move(key), value).first->value.get();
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

// The signature text of this thread's last finished run, kept for its
// capacity: a warm run builds its key without allocating. A run nested in
// another (an op called from inside a call) finds it taken and allocates.
std::string& spare_signature() {
  thread_local std::string spare;
  return spare;
}

std::string take_signature_buffer() {
  std::string text = std::move(spare_signature());
  text.clear();
  if (text.capacity() < 256) text.reserve(256);
  return text;
}

// Hands a run's signature back to the thread when the run ends.
struct SignatureRecycler {
  std::optional<CompiledExecutable>& exe;
  ~SignatureRecycler() {
    if (exe) spare_signature() = std::move(exe->key.arg_signature);
  }
};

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

// The arguments for a call of the plain function, without an executable:
// conversion leaves NumPy arrays (copies of their own) for the executable's
// call to import, and the plain function gets them as JAX arrays.
Ref import_host_arrays(PyObject* value) {
  binding::RecursionGuard depth(" while converting an argument for JAX");
  if (!depth) return {};
  PyObject* ndarray = nullptr;
  if (!numpy_array_type(ndarray)) return {};
  if (ndarray && reinterpret_cast<PyObject*>(Py_TYPE(value)) == ndarray) {
    PyObject* jnp = import_jax_numpy();
    Ref asarray = jnp ? Ref::steal(binding::read_attr(jnp, k_asarray)) : Ref();
    return asarray ? Ref::steal(PyObject_CallFunctionObjArgs(asarray.get(), value, nullptr)) : Ref();
  }
  const bool tuple = PyTuple_CheckExact(value), list = PyList_CheckExact(value);
  if (tuple || list) {
    const Py_ssize_t n = tuple ? PyTuple_Size(value) : PyList_Size(value);
    Ref out = Ref::steal(tuple ? PyTuple_New(n) : PyList_New(n));
    if (!out) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = import_host_arrays(tuple ? PyTuple_GetItem(value, i) : PyList_GetItem(value, i));
      if (!item) return {};
      if (tuple) PyTuple_SetItem(out.get(), i, item.release());
      else PyList_SetItem(out.get(), i, item.release());
    }
    return out;
  }
  if (PyDict_CheckExact(value)) {
    Ref out = Ref::steal(PyDict_New());
    if (!out) return {};
    PyObject *key, *item;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value, &pos, &key, &item)) {
      Ref imported = import_host_arrays(item);
      if (!imported || PyDict_SetItem(out.get(), key, imported.get()) < 0) return {};
    }
    return out;
  }
  return Ref::borrow(value);
}

bool learn_direct_entry(const CompiledExecutable& exe);
PyObject* jax_callable(const JaxModule& module);
PyObject* jitted_callable(const JaxModule& module, PyObject* function, bool jit_disabled);

// A run's entry function and the callable made of it, each fetched when
// first needed (borrowed: neither cache ever drops an entry).
class RunCallables {
 public:
  RunCallables(const JaxModule& module, bool jit_disabled) : module_(module), jit_disabled_(jit_disabled) {}
  // With the callable already in hand.
  RunCallables(const JaxModule& module, bool jit_disabled, PyObject* callable)
      : module_(module), jit_disabled_(jit_disabled), callable_(callable) {}
  PyObject* function() {
    if (!function_) function_ = jax_callable(module_);
    return function_;
  }
  PyObject* callable() {
    if (!callable_ && function()) callable_ = jitted_callable(module_, function_, jit_disabled_);
    return callable_;
  }

 private:
  const JaxModule& module_;
  bool jit_disabled_;
  PyObject* function_ = nullptr;
  PyObject* callable_ = nullptr;
};

bool compiled_executable(const JaxModule& module, RunCallables& callables, PyObject* args, bool jit_disabled,
                         std::optional<CompiledExecutable>& out, const std::vector<std::string>* known = nullptr);

// Calls the executable, or the plain function with host arrays imported.
Ref call_run(const std::optional<CompiledExecutable>& exe, RunCallables& callables, PyObject* args) {
  if (exe) return call_with_tuple(exe->entry.get(), args);
  PyObject* callable = callables.callable();
  Ref imported = callable ? import_host_arrays(args) : Ref();
  return imported ? call_with_tuple(callable, imported.get()) : Ref();
}

Ref run_steps(std::string_view op_name, const JaxModule& module, const std::vector<Ref>& args, bool checkpoints,
              const std::vector<std::string>* known) {
  using Clock = frontend::CheckpointClock;
  if (!ensure_jax_setup()) return {};
  // One reading serves every step of this run.
  const bool jit_disabled = env_flag_enabled(kDisableJit);
  const bool rng = module.returns_rng_pair();
  RunCallables callables(module, jit_disabled);
  // A warm run finds its executable without the function and the JIT
  // wrapper it was made from: they are fetched only when needed. Not where
  // that could be seen: a run that makes a random key takes its seed only
  // once the function is found, and a poisoned cache is reported at its
  // step.
  const bool eager =
      rng || jit_disabled || callable_cache().lock.poisoned() || jit_cache().lock.poisoned();
  if (eager && !callables.function()) return {};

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
  if (eager && !callables.callable()) return {};
  std::optional<CompiledExecutable> exe;
  SignatureRecycler recycler{exe};
  if (!compiled_executable(module, callables, call_args.get(), jit_disabled, exe, known)) return {};
  if (checkpoints && !frontend::report_checkpoint(op_name, "JAX compilation", Clock::now() - compile_start))
    return {};

  if (const JaxDumpConfig& dumps = jax_dump_config(); dumps.dir && dumps.dump_ir) {
    PyObject* callable = callables.callable();
    if (!callable || !dump_jax_ir(module, callable, call_args.get(), args)) return {};
  }

  const auto run_start = checkpoints ? Clock::now() : Clock::time_point{};
  Ref value = call_run(exe, callables, call_args.get());
  if (value && exe && !learn_direct_entry(*exe)) return {};
  if (!value && exe && exe->from_cache && binding::pending_error_is_droppable()) {
    // A stored executable may have gone stale (a device reset, a deleted
    // buffer it kept); compile once more and retry once. An interrupt or a
    // lack of memory is no staleness: it is raised, and the executable kept.
    // Nor is an argument deleted since its description was remembered: its
    // description now is another, which the second look finds or compiles.
    PyErr_Clear();
    bool deleted = false;
    if (!forget_deleted_arrays(call_args.get(), deleted)) return {};
    if (!deleted && !evict_compiled_executable(exe->key)) return {};
    std::optional<CompiledExecutable> again;
    if (!compiled_executable(module, callables, call_args.get(), jit_disabled, again)) return {};
    value = call_run(again, callables, call_args.get());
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

// The entry function, borrowed from the callable cache.
PyObject* jax_callable(const JaxModule& module) {
  CallableKeyView view{module.entry(), module.source(), callable_hash(module)};
  PyObject* stored = nullptr;
  if (!callable_lookup(callable_cache(), view, stored)) return nullptr;
  if (stored) return stored;

  Ref function = load_entry_function(module);
  if (!function) return nullptr;
  dump_jax_source(jax_dump_config(), module.entry(), module.source(), module.source_hash(),
                  module.returns_rng_pair());
  if (!callable_insert(callable_cache(), CallableKey{module.entry(), module.shared_source(), view.hash}, function,
                       stored))
    return nullptr;
  return stored;
}

// The callable to run, borrowed: from the JIT cache, or `function` itself
// while JIT is switched off.
PyObject* jitted_callable(const JaxModule& module, PyObject* function, bool jit_disabled) {
  if (jit_disabled) return function;
  CallableKeyView view{module.entry(), module.source(), callable_hash(module)};
  PyObject* stored = nullptr;
  if (!callable_lookup(jit_cache(), view, stored)) return nullptr;
  if (stored) return stored;

  PyObject* jax = import_jax();
  if (!jax) return nullptr;
  Ref jit = Ref::steal(PyObject_GetAttrString(jax, "jit"));
  if (!jit) return nullptr;
  Ref jitted = Ref::steal(PyObject_CallFunctionObjArgs(jit.get(), function, nullptr));
  if (!jitted) return nullptr;
  if (!callable_insert(jit_cache(), CallableKey{module.entry(), module.shared_source(), view.hash}, jitted, stored))
    return nullptr;
  return stored;
}

}  // namespace

Ref get_jax_callable(const JaxModule& module) { return Ref::borrow(jax_callable(module)); }

Ref get_jitted_callable(const JaxModule& module, PyObject* function) {
  return Ref::borrow(jitted_callable(module, function, env_flag_enabled(kDisableJit)));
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
  RunCallables given(module, jit_disabled, callable);
  return compiled_executable(module, given, args, jit_disabled, out);
}

namespace {

bool compiled_executable(const JaxModule& module, RunCallables& callables, PyObject* args, bool jit_disabled,
                         std::optional<CompiledExecutable>& out, const std::vector<std::string>* known) {
  out.reset();
  if (jit_disabled) return true;

  ExecutableKey key{module.entry(), module.source(), take_signature_buffer(), module.returns_rng_pair(), true, 0};
  if (!describe_args_tuple(args, key.arg_signature, known, module.returns_rng_pair() ? 1 : 0)) return false;
  key.hash = executable_hash(module, key.arg_signature, key.returns_rng_pair, key.jit_enabled);

  {
    Ref entry, executable;
    auto& cache = executable_cache();
    auto failed = run_locked(cache.lock, [&]() noexcept {
      if (auto* node = cache.table.find(key)) {
        entry = node->value.entry;
        // The executable itself is needed only until its direct entry is
        // known (see learn_direct_entry); after that a hit leaves it alone.
        if (node->value.entry.get() == node->value.executable.get()) executable = node->value.executable;
      }
    });
    if (failed) {
      binding::raise_pyerr(std::move(*failed));
      return false;
    }
    if (entry) {
      out.emplace(CompiledExecutable{std::move(key), std::move(executable), std::move(entry), true});
      return true;
    }
  }

  // Probed only on a miss: the runs pass the cached jitted callable, which
  // every stored executable of this module was lowered from.
  PyObject* callable = callables.callable();
  if (!callable) return false;
  Ref lower;
  if (!binding::read_attr_if_present(callable, k_lower, lower)) return false;
  if (!lower) return true;
  Ref lowered = call_with_tuple(lower.get(), args);
  if (!lowered) return false;
  Ref executable = compile_lowered(lowered.get());
  if (!executable) return false;
  StoredExecutable made{executable, executable};
  StoredExecutableKey stored{std::string(key.entry), module.shared_source(), key.arg_signature,
                             key.returns_rng_pair, key.jit_enabled, key.hash};
  StoredExecutable loser;
  {
    std::optional<ProcessLockGuard> guard;
    if (!take(executable_cache(), guard)) return false;
    auto [node, inserted] = executable_cache().table.try_emplace(std::move(stored), made);
    if (!inserted) {
      loser = std::move(made);
      made = node->value;
    }
  }
  out.emplace(CompiledExecutable{std::move(key), std::move(made.executable), std::move(made.entry), false});
  return true;
}

// After a successful call: remembers the direct entry of a JAX `Compiled`
// executable in its cache entry. False only with an error that must not be
// dropped.
bool learn_direct_entry(const CompiledExecutable& exe) {
  if (!exe.executable || exe.entry.get() != exe.executable.get()) return true;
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
    auto* node = executable_cache().table.find(exe.key);
    // Only the entry of this very executable: it may have been evicted and
    // replaced meanwhile.
    if (node && node->value.executable.get() == exe.executable.get()) {
      replaced = std::move(node->value.entry);
      node->value.entry = std::move(entry);
    }
  }
  return true;
}

}  // namespace

bool evict_compiled_executable(const ExecutableKey& key) {
  std::unique_ptr<ExecutableTable::Node> dropped;
  {
    std::optional<ProcessLockGuard> guard;
    if (!take(executable_cache(), guard)) return false;
    if (auto* node = executable_cache().table.find(key)) dropped = executable_cache().table.erase(node);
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
                         bool checkpoints, const std::vector<std::string>* known) {
  Ref value = run_steps(op_name, module, args, checkpoints, known);
  if (!value)
    binding::append_to_pending_error(
        format("\n\nwhile compiling/executing JAX for `{}`\nGenerated JAX source:\n{}", op_name, module.source()));
  return value.release();
}

bool jax_cache_sizes(JaxCacheSizes& out) {
  std::optional<ProcessLockGuard> guard;
  if (!take(callable_cache(), guard)) return false;
  out.callables = callable_cache().table.size();
  guard.reset();
  if (!take(jit_cache(), guard)) return false;
  out.jitted = jit_cache().table.size();
  guard.reset();
  if (!take(executable_cache(), guard)) return false;
  out.executables = executable_cache().table.size();
  return true;
}

}  // namespace ormik::backends::jax
