// `Model`, the base class of trainable models and the module's only base
// type. Deallocation is left to the interpreter's default, so that Python
// subclasses (with their dicts and collector support) work as usual.
//
// Defining a subclass compiles the methods of its own body, in the order
// predict, loss, update, inflate, deflate, each with the machinery of `op`,
// and puts the compiled `OP` on the class in its place. With both loss and
// update the class also gets a generated training program as `learn`. Every
// failure leaves the class statement as an exception; methods replaced
// before it stay replaced on the (unbound) class object.
#include <array>
#include <memory>
#include <string>

#include "passes/type_checker/entry.h"
#include "platform/base/format.h"
#include "python/binding/args.h"
#include "python/binding/attrs.h"
#include "python/binding/classes.h"
#include "python/binding/guard.h"
#include "python/binding/pyerr.h"
#include "python/frontend/learn.h"
#include "python/frontend/op_py.h"

namespace ormik::frontend {

using namespace binding;

namespace {

PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args("Model", args, kwargs)) return nullptr;
  return alloc_instance(type);
}

// The class's `__qualname__`, or "Model" when it cannot be read as text.
std::string model_class_display_name(PyObject* cls) {
  static AttrName qualname{"__qualname__"};
  Ref name = Ref::steal(read_attr(cls, qualname));
  std::string text;
  if (name && PyUnicode_Check(name.get()) && utf8_of(name.get(), text)) return text;
  PyErr_Clear();
  return "Model";
}

// `collections.abc.Mapping`, imported on first use and kept for the
// process. The import runs Python code, which may let another thread in to
// import it too: the first stored wins. Borrowed; null with the error set.
PyObject* mapping_abc() {
  static PyObject* mapping = nullptr;
  if (mapping) return mapping;
  Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!module) return nullptr;
  Ref cls = Ref::steal(PyObject_GetAttrString(module.get(), "Mapping"));
  if (!cls) return nullptr;
  if (!mapping) mapping = cls.release();
  return mapping;
}

// Whether the namespace is a mapping. A failing check is reported to the
// unraisable hook and counts as no.
bool is_mapping(PyObject* ns) {
  if (PyDict_Check(ns)) return true;
  PyObject* mapping = mapping_abc();
  const int found = mapping ? PyObject_IsInstance(ns, mapping) : -1;
  if (found < 0) {
    PyErr_WriteUnraisable(ns);
    return false;
  }
  return found == 1;
}

// -1 with the error set, else whether `name` is in the namespace.
int contains(PyObject* ns, const char* name) {
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return -1;
  return PySequence_Contains(ns, key.get());
}

// Compiles the namespace's `name` as an op and sets it on the class. The
// compiled definition (shared with the new `OP`), or null with the error set.
OpDefPtr compile_model_method(PyObject* cls, PyObject* ns, const char* name) {
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key) return nullptr;
  Ref method = Ref::steal(PyObject_GetItem(ns, key.get()));
  if (!method) return nullptr;
  if (!PyCallable_Check(method.get())) {
    raise_pyerr(pyerr_from_message(format("{}.{} must be callable", model_class_display_name(cls), name)));
    return nullptr;
  }
  Ref op = Ref::steal(make_op_from_function(method.get()));
  if (!op) return nullptr;
  const OpDefPtr* def = downcast_op(op.get());
  if (!def) {
    raise_internal_error("a compiled model method is not an OP");
    return nullptr;
  }
  OpDefPtr shared = *def;
  if (PyObject_SetAttrString(cls, name, op.get()) < 0) return nullptr;
  return shared;
}

// Builds, checks and installs the training program as the class's `learn`.
bool install_learn(PyObject* cls, const LearnHelpers& helpers) {
  core::Result<OpDef> built = build_learn_program(helpers);
  if (!built) {
    raise_pyerr(core_error_to_pyerr(built.error()));
    return false;
  }
  const core::Expr expected = core::Expr(core::Expr::Pi{core::clone_pi_data(built->signature)});
  const core::Expr term = core::Expr(core::Expr::Lam{core::clone_lam_data(built->body)});
  auto checked = core::type_check_against(expected, term, built->types, built->env);
  if (!checked) {
    raise_pyerr(core_error_to_pyerr(checked.error()));
    return false;
  }
  Ref op = Ref::steal(new_learn_op_object(std::make_shared<const OpDef>(std::move(built).value())));
  if (!op) return false;
  return PyObject_SetAttrString(cls, "learn", op.get()) == 0;
}

PyObject* model_init_subclass(PyObject* cls, PyObject* /*unused*/) {
  Ref ns = Ref::steal(PyObject_GetAttrString(cls, "__dict__"));
  if (!ns) return nullptr;
  if (!is_mapping(ns.get())) {
    Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(ns.get())));
    if (type_name) PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of 'Mapping'", type_name.get());
    return nullptr;
  }

  const int has_predict = contains(ns.get(), "predict");
  if (has_predict < 0) return nullptr;
  if (!has_predict) {
    raise_pyerr(pyerr_from_message(
        format("Model `{}` needs a `{}` method.", model_class_display_name(cls), "predict")));
    return nullptr;
  }
  static constexpr std::array<const char*, 5> kNames = {"predict", "loss", "update", "inflate", "deflate"};
  std::array<OpDefPtr, 5> compiled;
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (i > 0) {
      const int present = contains(ns.get(), kNames[i]);
      if (present < 0) return nullptr;
      if (!present) continue;
    }
    compiled[i] = compile_model_method(cls, ns.get(), kNames[i]);
    if (!compiled[i]) return nullptr;
  }
  const OpDefPtr& inflate = compiled[3];
  const OpDefPtr& deflate = compiled[4];
  if (static_cast<bool>(inflate) != static_cast<bool>(deflate)) {
    raise_pyerr(pyerr_from_message(format("Model `{}` must provide both `{}` and `{}` if it provides either.",
                                          model_class_display_name(cls), "inflate", "deflate")));
    return nullptr;
  }
  if (compiled[1] && compiled[2]) {
    const LearnHelpers helpers{compiled[0].get(), compiled[1].get(), compiled[2].get(), inflate.get(),
                               deflate.get()};
    if (!install_learn(cls, helpers)) return nullptr;
  }
  Py_RETURN_NONE;
}

// The base class's `learn`: a class without loss and update cannot train.
PyObject* model_learn(PyObject* cls, PyObject* /*args*/, PyObject* /*kwargs*/) {
  raise_pyerr(pyerr_not_implemented(
      format("`{}` {}", model_class_display_name(cls), "cannot learn yet--needs `loss` and `update`.")));
  return nullptr;
}

const ClassRegistration model_class{
    ClassId::Model,
    {"ormik.Model", sizeof(PyObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE},
    {
        {Py_tp_new, entry_fn<model_new>()},
        {Py_tp_doc, const_cast<char*>("Model()\n--\n\n")},
    },
    {
        {"__init_subclass__", method_fn<model_init_subclass>(), METH_NOARGS | METH_CLASS, nullptr},
        {"learn", method_fn<model_learn>(), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
    }};

}  // namespace

}  // namespace ormik::frontend
