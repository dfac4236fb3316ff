// The module entry. Import uses multi-phase initialisation: the module has no
// module-level methods and no per-module state; its execution step adds the
// public names, each appended to `__all__` before the attribute is set.
#include "binding/python.h"
#include "core/expr.h"

namespace {

// Drops the reference a term's tensor handle holds. Terms may be dropped on
// any thread, with or without the interpreter lock; after the interpreter is
// gone (static destructors) the reference is leaked on purpose.
void release_tensor_object(void* object) noexcept {
  if (!Py_IsInitialized()) return;
  PyGILState_STATE gil = PyGILState_Ensure();
  Py_DECREF(static_cast<PyObject*>(object));
  PyGILState_Release(gil);
}

int ormik_exec(PyObject* module) noexcept {
  ormik::core::set_tensor_release_hook(release_tensor_object);
  PyObject* all = PyList_New(0);
  if (!all) return -1;
  if (PyModule_AddObject(module, "__all__", all) < 0) {
    Py_DECREF(all);
    return -1;
  }
  return 0;
}

PyModuleDef_Slot ormik_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(ormik_exec)},
    {0, nullptr},
};

PyModuleDef ormik_module = {
    PyModuleDef_HEAD_INIT,
    "ormik",
    "Shape-checked tensor programs from Python functions, compiled to JAX.",
    0,
    nullptr,
    ormik_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_ormik(void) {
  return PyModuleDef_Init(&ormik_module);
}
