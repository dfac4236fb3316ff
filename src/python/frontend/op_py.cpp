// `OP` objects and the `op` decorator.
//
// An `OP` is bound to the thread that made it: calling it elsewhere is an
// internal error, and one dropped elsewhere leaks its definition rather than
// run the definition's destructors there.
#include "python/frontend/op_py.h"

#include <new>
#include <string>

#include "backends/jax/call_key.h"
#include "frontend/intrinsics.h"
#include "platform/base/format.h"
#include "python/binding/args.h"
#include "python/binding/classes.h"
#include "python/binding/error.h"
#include "python/binding/guard.h"
#include "python/binding/pyerr.h"
#include "python/frontend/op_call_py.h"
#include "python/frontend/parser/parse_function_py.h"

namespace ormik::frontend {

using namespace binding;

namespace {

constexpr const char* kOpClassPath = "ormik::frontend::op::OP";

struct OpObject {
  PyObject_HEAD
  OpDefPtr def;
  unsigned long thread;
  // The definition's share of every call key, computed on the first call
  // (only the creating thread calls).
  bool key_hashed;
  uint64_t key_hash;
  // A generated training program: see `learn_batch_size_ok`.
  bool is_learn;
};

// Whether binding `args` and `kwargs` to `def`'s parameters fails on their
// count or names alone: too many positional arguments, a keyword that also
// came by position, one that names no parameter, or a parameter left
// without a value or a default (the call comes out short).
bool binding_fails_on_names(const OpDef& def, PyObject* args, PyObject* kwargs) {
  const auto& params = def.signature.explicit_params;
  const size_t positional = static_cast<size_t>(PyTuple_Size(args));
  if (positional > params.size()) return true;
  for (size_t i = positional; i < params.size(); ++i) {
    const std::string& name = params[i].name;
    if (def.bound_args.count(name)) continue;
    PyObject* given = kwargs ? PyDict_GetItemString(kwargs, name.c_str()) : nullptr;
    if (!given) return true;
  }
  if (!kwargs) return false;
  Py_ssize_t at = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &at, &key, &value)) {
    std::string name;
    if (!utf8_of(key, name)) {
      PyErr_Clear();
      return true;
    }
    size_t i = 0;
    while (i < params.size() && params[i].name != name) ++i;
    if (i == params.size() || i < positional) return true;
  }
  return false;
}

// With a batch size below 1 the program's integer arithmetic would run no
// step (or a negative-size batch) and hand back untrained parameters as if
// it had trained. Only an `int` is judged here; anything else is left to
// the call's conversion and type check, and so is a call whose binding
// fails on the count or names of its arguments, which reports that.
bool learn_batch_size_ok(const OpDef& def, PyObject* args, PyObject* kwargs) {
  if (binding_fails_on_names(def, args, kwargs)) return true;
  constexpr Py_ssize_t kPosition = 4;
  PyObject* value = nullptr;
  if (PyTuple_Size(args) > kPosition) {
    value = PyTuple_GetItem(args, kPosition);
  } else if (kwargs) {
    value = PyDict_GetItemString(kwargs, "batch_size");
  }
  if (!value || !PyLong_Check(value) || PyBool_Check(value)) return true;
  Ref one = Ref::steal(PyLong_FromLong(1));
  if (!one) return false;
  const int below = PyObject_RichCompareBool(value, one.get(), Py_LT);
  if (below <= 0) return below == 0;
  std::string text;
  if (!str_of(value, text)) return false;
  raise_pyerr(pyerr_from_message(format("`learn` batch_size must be at least 1, found `{}`", text)));
  return false;
}

PyObject* op_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  OpObject* op = as_object<OpObject>(self);
  if (op->thread != PyThread_get_thread_ident()) {
    raise_internal_error(std::string(kOpClassPath) + " is unsendable, but sent to another thread");
    return nullptr;
  }
  if (op->is_learn && !learn_batch_size_ok(*op->def, args, kwargs)) return nullptr;
  if (!op->key_hashed) {
    op->key_hash = backends::jax::opdef_key_hash(*op->def);
    op->key_hashed = true;
  }
  return call_op_from_python(op->def, op->key_hash, args, kwargs);
}

void op_dealloc(PyObject* self) {
  OpObject* op = as_object<OpObject>(self);
  if (op->thread == PyThread_get_thread_ident()) {
    op->def.~OpDefPtr();
  } else {
    // The definition is left alive: its terms may hold Python references and
    // shared state that belong to the creating thread.
    FetchedError pending = fetch_error();
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", kOpClassPath);
    PyErr_WriteUnraisable(nullptr);
    if (pending) restore_error(std::move(pending));
  }
  free_instance(self);
}

const ClassRegistration op_class{
    ClassId::OP,
    {"ormik.OP", sizeof(OpObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION},
    {
        {Py_tp_call, entry_fn<op_call>()},
        {Py_tp_dealloc, entry_fn<op_dealloc>()},
    }};

PyObject* op_function(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"op", {"obj"}};
  std::array<PyObject*, 1> bound;
  if (!params.bind(args, kwargs, bound)) return nullptr;
  return make_op_from_function(bound[0]);
}

PyMethodDef op_method_def = {"op", method_fn<op_function>(), METH_VARARGS | METH_KEYWORDS, nullptr};

}  // namespace

PyTypeObject* op_type_object() noexcept { return class_type(ClassId::OP); }

PyObject* new_op_object(OpDefPtr def) noexcept {
  PyTypeObject* type = op_type_object();
  if (!type) return nullptr;
  PyObject* self = alloc_instance(type);
  if (!self) return nullptr;
  OpObject* op = as_object<OpObject>(self);
  new (&op->def) OpDefPtr(std::move(def));
  op->thread = PyThread_get_thread_ident();
  op->key_hashed = false;
  op->key_hash = 0;
  op->is_learn = false;
  return self;
}

PyObject* new_learn_op_object(OpDefPtr def) noexcept {
  PyObject* self = new_op_object(std::move(def));
  if (self) as_object<OpObject>(self)->is_learn = true;
  return self;
}

const OpDefPtr* downcast_op(PyObject* obj) noexcept {
  if (!is_instance_of(obj, ClassId::OP)) return nullptr;
  return &as_object<OpObject>(obj)->def;
}

PyObject* make_op_from_function(PyObject* obj) {
  core::PyResult<OpDef> def = decorate_function(obj);
  if (!def) {
    raise_pyerr(def.error());
    return nullptr;
  }
  return new_op_object(std::make_shared<const OpDef>(std::move(def).value()));
}

PyObject* new_builtin_op(std::string_view name) {
  Expected<OpDef, InternalError> def = builtin_op_definition(name);
  if (!def) {
    raise_internal_error(def.error().message);
    return nullptr;
  }
  return new_op_object(std::make_shared<const OpDef>(std::move(def).value()));
}

PyObject* new_op_function(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return nullptr;
  return PyCFunction_NewEx(&op_method_def, nullptr, name.get());
}

}  // namespace ormik::frontend
