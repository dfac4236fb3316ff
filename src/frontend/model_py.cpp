// `Model`, the base class of trainable models and the module's only base
// type. Deallocation is left to the interpreter's default, so that Python
// subclasses (with their dicts and collector support) work as usual.
#include "binding/args.h"
#include "binding/classes.h"
#include "binding/guard.h"

namespace ormik::frontend {

using namespace binding;

namespace {

PyObject* model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!bind_no_args("Model", args, kwargs)) return nullptr;
  return alloc_instance(type);
}

const ClassRegistration model_class{
    ClassId::Model,
    {"ormik.Model", sizeof(PyObject), Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE},
    {
        {Py_tp_new, entry_fn<model_new>()},
        {Py_tp_doc, const_cast<char*>("Model()\n--\n\n")},
    }};

}  // namespace

}  // namespace ormik::frontend
