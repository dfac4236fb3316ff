// The module entry. Import uses multi-phase initialisation: the module has no
// module-level methods and no per-module state; its execution step adds the
// public names in order, each appended to `__all__` before the attribute is
// set. The first failing addition ends the import; what was added stays.
// Nothing else runs at import: no JAX, no tables.
#include <string>

#include "core/expr.h"
#include "frontend/intrinsics.h"
#include "python/binding/classes.h"
#include "python/binding/guard.h"
#include "python/binding/interpreter_lock.h"
#include "python/frontend/op_py.h"
#ifdef ORMIK_TEST_BUILD
#include "python/testing_py.h"
#endif

namespace {

using namespace ormik::binding;

// Appends `name` to `__all__` (made on first use), then sets the attribute.
// Takes over `value` (null: the error that made it is returned).
int add_public(PyObject* module, PyObject* name, PyObject* value) {
  Ref owned = Ref::steal(value);
  if (!owned) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) all.reset();
  }
  if (!all || !PyList_Check(all.get()) || PyList_Append(all.get(), name) < 0) {
    PyErr_Clear();
    raise_internal_error("could not append __name__ to __all__");
    return -1;
  }
  return PyObject_SetAttr(module, name, owned.get());
}

int add_class(PyObject* module, ClassId id, const char* name) {
  PyTypeObject* type = class_type(id);
  if (!type) return -1;
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return -1;
  return add_public(module, key.get(), Py_NewRef(reinterpret_cast<PyObject*>(type)));
}

int add_op_function(PyObject* module) {
  Ref fn = Ref::steal(ormik::frontend::new_op_function(module));
  if (!fn) return -1;
  Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return -1;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "the `op` function's __name__ is not a string");
    return -1;
  }
  return add_public(module, name.get(), fn.release());
}

int fill_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    Ref got = Ref::steal(PyType_GetName(Py_TYPE(module)));
    if (got) PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'module'", got.get());
    return -1;
  }
  install_tensor_release();
  if (add_class(module, ClassId::Model, "Model") < 0) return -1;
  if (add_class(module, ClassId::Tensor, "Tensor") < 0) return -1;
  if (add_class(module, ClassId::OP, "OP") < 0) return -1;
  if (add_op_function(module) < 0) return -1;
  for (std::string_view name : ormik::frontend::kModuleBuiltinOpNames) {
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key || add_public(module, key.get(), ormik::frontend::new_builtin_op(name)) < 0) return -1;
  }
#ifdef ORMIK_TEST_BUILD
  if (ormik::frontend::add_test_entries(module) < 0) return -1;
#endif
  return 0;
}

int ormik_exec(PyObject* module) { return fill_module(module); }

PyModuleDef_Slot ormik_slots[] = {
    {Py_mod_exec, entry_fn<ormik_exec>()},
    {0, nullptr},
};

PyModuleDef ormik_module = {
    PyModuleDef_HEAD_INIT,
    "ormik",
    "",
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
