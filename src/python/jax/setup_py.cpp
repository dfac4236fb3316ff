#include "python/jax/setup_py.h"

#include <pthread.h>

#include <atomic>
#include <string>

#include "backends/jax/config.h"
#include "python/binding/error.h"
#include "python/binding/pyerr.h"
#include "python/binding/ref.h"

namespace ormik::backends::jax {

using binding::Ref;

namespace {

// One imported module for the rest of the process. Not a std::call_once: a
// failed import must leave the cell retryable.
struct ImportCell {
  const char* name;
  std::atomic<PyObject*> module{nullptr};
};

ImportCell g_jax{"jax"};
ImportCell g_jax_numpy{"jax.numpy"};
ImportCell g_jax_dlpack{"jax.dlpack"};

ProcessLock g_setup_lock("JAX setup lock is poisoned");
ProcessLock g_import_lock("JAX import cache lock is poisoned");

// These two are held while interpreter code runs (an import, JAX's config),
// so another thread may hold one when this one forks. The cache locks are
// held only for a lookup or an insert under the interpreter lock, which a
// fork through Python takes too.
void forget_vanished_setup_holders() {
  g_setup_lock.forget_vanished_holder();
  g_import_lock.forget_vanished_holder();
}

void watch_forks() {
  static const bool watched = ::pthread_atfork(nullptr, nullptr, forget_vanished_setup_holders) == 0;
  (void)watched;
}

PyObject* cached_import(ImportCell& cell) {
  if (PyObject* m = cell.module.load(std::memory_order_acquire)) return m;
  auto guard = lock_jax_import_cache();
  if (!guard) {
    binding::raise_pyerr(guard.error());
    return nullptr;
  }
  if (PyObject* m = cell.module.load(std::memory_order_acquire)) return m;
  Ref name = Ref::steal(PyUnicode_FromString(cell.name));
  if (!name) return nullptr;
  // Kept for the process: never released, also not at exit.
  PyObject* m = PyImport_Import(name.get());
  if (m) cell.module.store(m, std::memory_order_release);
  return m;
}

}  // namespace

PyObject* import_jax() { return cached_import(g_jax); }
PyObject* import_jax_numpy() { return cached_import(g_jax_numpy); }
PyObject* import_jax_dlpack() { return cached_import(g_jax_dlpack); }

bool jax_type_once(JaxTypeSlot& slot, std::initializer_list<binding::AttrName*> path, PyObject*& out) {
  out = slot.type.load(std::memory_order_acquire);
  if (out || slot.missing.load(std::memory_order_acquire)) return true;
  PyObject* jax = import_jax();
  if (!jax) return false;
  binding::Ref found = binding::Ref::borrow(jax);
  for (binding::AttrName* name : path) {
    binding::Ref next;
    if (!binding::read_attr_if_present(found.get(), *name, next)) return false;
    found = std::move(next);
    if (!found) break;
  }
  if (!found || !PyType_Check(found.get())) {
    slot.missing.store(true, std::memory_order_release);
    return true;
  }
  PyObject* expected = nullptr;
  // Kept for the process; a racing thread's lookup is dropped.
  out = slot.type.compare_exchange_strong(expected, found.get(), std::memory_order_acq_rel) ? found.release()
                                                                                             : expected;
  return true;
}

core::PyResult<ProcessLockGuard> lock_jax_import_cache() {
  watch_forks();
  return lock_releasing_gil(g_import_lock);
}

namespace {

bool config_update(PyObject* config, const char* key, PyObject* value) {
  if (!value) return false;
  Ref r = Ref::steal(PyObject_CallMethod(config, "update", "sO", key, value));
  return static_cast<bool>(r);
}

}  // namespace

bool configure_jax_persistent_cache(const JaxCacheConfig& cache, PyObject* jax) {
  Ref config = Ref::steal(PyObject_GetAttrString(jax, "config"));
  if (!config) return false;
  if (auto made = prepare_jax_cache_dir(cache); !made) {
    binding::raise_pyerr(made.error());
    return false;
  }
  // Valid UTF-8 (see JaxCacheConfig), so JAX gets the folder that was made.
  Ref dir = Ref::steal(
      PyUnicode_DecodeFSDefaultAndSize(cache.cache_dir.data(), static_cast<Py_ssize_t>(cache.cache_dir.size())));
  if (!config_update(config.get(), "jax_compilation_cache_dir", dir.get())) return false;
  Ref secs = Ref::steal(PyFloat_FromDouble(cache.min_compile_time_secs));
  if (!config_update(config.get(), "jax_persistent_cache_min_compile_time_secs", secs.get())) return false;
  if (cache.min_entry_size_bytes) {
    Ref bytes = Ref::steal(PyLong_FromLongLong(*cache.min_entry_size_bytes));
    if (!config_update(config.get(), "jax_persistent_cache_min_entry_size_bytes", bytes.get())) return false;
  }
  if (cache.enable_xla_caches) {
    const std::string& v = *cache.enable_xla_caches;
    Ref text = Ref::steal(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
    if (!config_update(config.get(), "jax_persistent_cache_enable_xla_caches", text.get())) return false;
  }
  return true;
}

namespace {
std::atomic<bool> g_setup_done{false};
// Written by the set-up before it marks itself done, read only after.
PyObject* g_target_device = nullptr;

binding::AttrName k_src{"_src"};
binding::AttrName k_array{"array"};
binding::AttrName k_ArrayImpl{"ArrayImpl"};
binding::AttrName k_aval{"aval"};
binding::AttrName k_devices{"devices"};
binding::AttrName k_platform{"platform"};
binding::AttrName k_ndarray{"ndarray"};

// Element 0 of `jax.devices()` unless its `platform` is "cpu"; a new
// reference, or empty for a CPU. False with the Python error set.
bool read_target_device(PyObject* jax, Ref& out) {
  Ref devices_fn = Ref::steal(binding::read_attr(jax, k_devices));
  Ref devices = devices_fn ? Ref::steal(PyObject_CallNoArgs(devices_fn.get())) : Ref();
  Ref first = devices ? Ref::steal(PySequence_GetItem(devices.get(), 0)) : Ref();
  Ref platform = first ? Ref::steal(binding::read_attr(first.get(), k_platform)) : Ref();
  std::string name;
  if (!platform || !binding::utf8_of(platform.get(), name)) return false;
  if (name != "cpu") out = std::move(first);
  return true;
}
}  // namespace

bool jax_array_impl_type(PyObject*& out) {
  out = nullptr;
  if (!g_setup_done.load(std::memory_order_acquire)) return true;
  static JaxTypeSlot slot;
  return jax_type_once(slot, {&k_src, &k_array, &k_ArrayImpl}, out);
}

bool read_jax_array_aval(PyObject* obj, Ref& out) {
  out.reset();
  PyObject* impl = nullptr;
  if (!jax_array_impl_type(impl)) return false;
  if (!impl || reinterpret_cast<PyObject*>(Py_TYPE(obj)) != impl) return true;
  return binding::read_attr_if_present(obj, k_aval, out);
}

bool ensure_jax_setup() {
  if (g_setup_done.load(std::memory_order_acquire)) return true;
  watch_forks();
  auto guard = lock_releasing_gil(g_setup_lock);
  if (!guard) {
    binding::raise_pyerr(guard.error());
    return false;
  }
  if (g_setup_done.load(std::memory_order_acquire)) return true;

  PyObject* jax = import_jax();
  if (!jax) return false;
  auto cache = read_jax_cache_config();
  if (!cache) {
    binding::raise_pyerr(cache.error());
    return false;
  }
  if (!configure_jax_persistent_cache(*cache, jax)) return false;
  Ref config = Ref::steal(PyObject_GetAttrString(jax, "config"));
  if (!config || !config_update(config.get(), "jax_enable_x64", Py_True)) return false;
  if (!import_jax_numpy()) return false;
  Ref target;
  if (!read_target_device(jax, target)) return false;
  g_target_device = target.release();  // kept for the process
  g_setup_done.store(true, std::memory_order_release);
  return true;
}

bool jax_target_device(PyObject*& out) {
  out = nullptr;
  if (!ensure_jax_setup()) return false;
  out = g_target_device;
  return true;
}

bool numpy_array_type(PyObject*& out) {
  static std::atomic<PyObject*> type{nullptr};
  static std::atomic<bool> missing{false};
  out = type.load(std::memory_order_acquire);
  if (out || missing.load(std::memory_order_acquire)) return true;
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return false;
  Ref found;
  if (!binding::read_attr_if_present(numpy.get(), k_ndarray, found)) return false;
  if (!found || !PyType_Check(found.get())) {
    missing.store(true, std::memory_order_release);
    return true;
  }
  PyObject* expected = nullptr;
  // Kept for the process; a racing thread's lookup is dropped.
  out = type.compare_exchange_strong(expected, found.get(), std::memory_order_acq_rel) ? found.release() : expected;
  return true;
}

}  // namespace ormik::backends::jax
