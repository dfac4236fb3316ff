#include "python/binding/interpreter_lock.h"

#include "core/expr.h"
#include "python/binding/python.h"

namespace ormik::binding {
namespace {

thread_local int t_holding = 0;

bool holds_interpreter_lock() { return t_holding > 0; }

// Called only while the lock is held. After the interpreter is gone (static
// destructors) the reference is leaked on purpose.
void release_tensor_object(void* object) {
  if (!Py_IsInitialized()) return;
  Py_DECREF(static_cast<PyObject*>(object));
}

}  // namespace

HoldingInterpreterLock::HoldingInterpreterLock() noexcept {
  ++t_holding;
  core::drain_tensor_releases();
}

HoldingInterpreterLock::~HoldingInterpreterLock() { --t_holding; }

void install_tensor_release() noexcept { core::set_tensor_release_hook(release_tensor_object, holds_interpreter_lock); }

}  // namespace ormik::binding
