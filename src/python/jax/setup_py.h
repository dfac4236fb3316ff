// JAX inside the interpreter: the process-wide imports of `jax`, `jax.numpy`
// and `jax.dlpack`, and the one-time set-up (persistent compilation cache,
// 64-bit types). Nothing here runs at import of the module; the first call
// that reaches execution sets JAX up.
//
// All of it needs the interpreter lock. Failures return null or false with
// the Python error set.
#pragma once

#include <atomic>
#include <initializer_list>

#include "backends/jax/locks.h"
#include "python/binding/attrs.h"
#include "python/binding/python.h"

namespace ormik::backends::jax {

// The module objects, imported on first use and kept for the process
// (borrowed references). A failed import is retried by the next use.
PyObject* import_jax();
PyObject* import_jax_numpy();
PyObject* import_jax_dlpack();

// A JAX class reached from the `jax` module by a path of attribute names
// (`jax.stages.Compiled`), looked up on first use and kept for the process.
// `out` is null (no error) when the path is missing or ends at something
// that is not a class; false with the Python error set when a read fails,
// and the next use tries again.
struct JaxTypeSlot {
  std::atomic<PyObject*> type{nullptr};
  std::atomic<bool> missing{false};
};
bool jax_type_once(JaxTypeSlot& slot, std::initializer_list<binding::AttrName*> path, PyObject*& out);

// Arrays of JAX's concrete array class, whose shape, dtype and weak type
// are those of their abstract value (`aval`, read without a Python frame,
// where `shape` and `dtype` are Python properties over it). `out` is null
// (no error) for any other object, and for every object until JAX is set
// up: this never imports JAX. False with the Python error set when a read
// fails.
bool jax_array_impl_type(PyObject*& out);
bool read_jax_array_aval(PyObject* obj, binding::Ref& out);

// The device arrays are placed on before a run: null when JAX's first device
// is a CPU (arrays then stay where JAX makes them). JAX's device list is
// fixed once its backend is up, so the device is read once per process, by
// the set-up, which this runs when it has not happened yet. False with the
// Python error set when the set-up fails.
bool jax_target_device(PyObject*& out);

// `numpy.ndarray` itself (borrowed, kept for the process), looked up on
// first use; null (no error) when NumPy has no such class. False with the
// Python error set when NumPy cannot be imported.
bool numpy_array_type(PyObject*& out);

// The lock held while one of the imports above runs.
core::PyResult<ProcessLockGuard> lock_jax_import_cache();

// Sets JAX up once per process: the persistent cache from the environment,
// then `jax_enable_x64`, then the target device. A failed attempt leaves
// nothing marked done and the next call reads the environment again.
bool ensure_jax_setup();

struct JaxCacheConfig;
// Points JAX's persistent compilation cache at the configured folder (made
// private and checked first) and passes the other cache options.
bool configure_jax_persistent_cache(const JaxCacheConfig& config, PyObject* jax);

}  // namespace ormik::backends::jax
