// `Tensor` indexing: the key is read into selectors, the indexing
// definition is built and checked for the receiver's type, and that
// definition is called through the ordinary op call path.
//
// A definition is owned by no `OP`, so its share of the call key is hashed
// here when it is made; the program cache finds a stored program by value,
// and repeating a key on tensors of one type compiles nothing. The last few
// definitions are reused for a repeated key.
#include <vector>

#include "backends/jax/call_key.h"
#include "python/binding/attrs.h"
#include "python/binding/classes.h"
#include "python/binding/guard.h"
#include "python/binding/pyerr.h"
#include "python/frontend/op_call_py.h"
#include "python/frontend/parser/values_py.h"
#include "python/frontend/tensor_index.h"
#include "python/frontend/tensor_py.h"

namespace ormik::frontend {

using namespace binding;
using core::Expr;
using core::IndexSelector;
using core::SliceBound;
namespace mk = core::mk;

namespace {

AttrName kStart("start");
AttrName kStop("stop");
AttrName kStep("step");

// `message` with the `__name__` of `item`'s type in place of "{}".
void raise_type_named(const char* message_format, PyObject* item) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(item)));
  if (name) PyErr_Format(PyExc_TypeError, message_format, name.get());
}

bool is_exactly(PyObject* obj, PyTypeObject* type) { return Py_TYPE(obj) == type; }

bool convert_index(PyObject* value, Expr& out) {
  core::PyResult<Expr> term = convert_python_value(value);
  if (!term) {
    raise_pyerr(term.error());
    return false;
  }
  out = std::move(term).value();
  return true;
}

// A slice bound: None is `fallback`; only integers (not `bool`) are bounds.
// False with the error set.
bool parse_slice_bound(PyObject* bound, SliceBound fallback, SliceBound& out) {
  if (bound == Py_None) {
    out = std::move(fallback);
    return true;
  }
  if (is_exactly(bound, &PyBool_Type)) {
    PyErr_SetString(PyExc_TypeError, "boolean tensor slice bounds are not supported");
    return false;
  }
  if (!PyLong_Check(bound)) {
    raise_type_named("tensor slice bounds must be integers, found `%U`", bound);
    return false;
  }
  Expr term = mk::int_(0);
  if (!convert_index(bound, term)) return false;
  out = mk::bound(std::move(term));
  return true;
}

// Only a missing step or a step of 1 keeps a slice contiguous.
bool check_slice_step(PyObject* step) {
  if (step == Py_None) return true;
  if (!is_exactly(step, &PyBool_Type) && PyLong_Check(step)) {
    long long value = PyLong_AsLongLong(step);
    if (value == -1 && PyErr_Occurred()) return false;  // beyond 64 bits: OverflowError
    if (value == 1) return true;
  }
  PyErr_SetString(PyExc_TypeError, "Tensor.__getitem__ slice steps are not supported except for step 1");
  return false;
}

bool parse_slice(PyObject* slice, IndexSelector& out) {
  Ref start = Ref::steal(read_attr(slice, kStart));
  if (!start) return false;
  Ref stop = Ref::steal(read_attr(slice, kStop));
  if (!stop) return false;
  Ref step = Ref::steal(read_attr(slice, kStep));
  if (!step || !check_slice_step(step.get())) return false;
  SliceBound lo = mk::default_start(), hi = mk::default_stop();
  if (!parse_slice_bound(start.get(), mk::default_start(), lo)) return false;
  if (!parse_slice_bound(stop.get(), mk::default_stop(), hi)) return false;
  const bool whole = std::holds_alternative<SliceBound::DefaultStart>(lo.v) &&
                     std::holds_alternative<SliceBound::DefaultStop>(hi.v);
  out = whole ? mk::all() : mk::slice(std::move(lo), std::move(hi));
  return true;
}

// One item of a key, by its exact type: a slice, then `bool` (refused
// before the integer test, which it would pass), then any integer.
bool parse_getitem_selector(PyObject* item, IndexSelector& out) {
  if (is_exactly(item, &PySlice_Type)) return parse_slice(item, out);
  if (is_exactly(item, &PyBool_Type)) {
    PyErr_SetString(PyExc_TypeError, "boolean tensor indices are not supported");
    return false;
  }
  if (PyLong_Check(item)) {
    Expr term = mk::int_(0);
    if (!convert_index(item, term)) return false;
    out = mk::at(std::move(term));
    return true;
  }
  raise_type_named("Tensor.__getitem__ expects int, slice, or tuple selectors, found `%U`", item);
  return false;
}

bool parse_key(PyObject* key, std::vector<IndexSelector>& out) {
  if (!PyTuple_Check(key)) {
    out.emplace_back(mk::all());
    return parse_getitem_selector(key, out.back());
  }
  const Py_ssize_t n = PyTuple_Size(key);
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    out.emplace_back(mk::all());
    if (!parse_getitem_selector(PyTuple_GetItem(key, i), out.back())) return false;
  }
  return true;
}

// Touched only with the GIL held, and no Python code runs between a lookup
// and the use of what it found. Lives for the process.
RecentTensorIndexDefinitions& recent_definitions() {
  static auto* recent = new RecentTensorIndexDefinitions();
  return *recent;
}

PyObject* call_tensor_index_op(PyObject* value, PyObject* key) {
  std::vector<IndexSelector> selectors;
  if (!parse_key(key, selectors)) return nullptr;
  Expr receiver = mk::int_(0);
  if (!convert_index(value, receiver)) return nullptr;
  core::Result<Expr> receiver_type = tensor_index_receiver_type(receiver);
  if (!receiver_type) {
    raise_pyerr(core::core_error_to_pyerr(receiver_type.error()));
    return nullptr;
  }
  RecentTensorIndexDefinitions& recent = recent_definitions();
  const RecentTensorIndexDefinitions::Entry* found = recent.find(*receiver_type, selectors);
  if (!found) {
    core::Result<OpDef> made = make_tensor_index_definition(std::move(receiver_type).value(), std::move(selectors));
    if (!made) {
      raise_pyerr(core::core_error_to_pyerr(made.error()));
      return nullptr;
    }
    auto def = std::make_shared<const OpDef>(std::move(made).value());
    const uint64_t hash = backends::jax::opdef_key_hash(*def);
    found = &recent.remember({std::move(def), hash});
  }
  // Held by the call: a subscript made while the call runs may replace the entry.
  const OpDefPtr def = found->def;
  const uint64_t hash = found->hash;
  Ref args = Ref::steal(PyTuple_Pack(1, value));
  if (!args) return nullptr;
  Ref result = Ref::steal(call_op_from_python(def, hash, args.get(), nullptr));
  if (!result) return nullptr;
  return new_tensor_from_value(result.get());
}

PyObject* tensor_getitem(PyObject* self, PyObject* key) {
  if (!require_instance(self, ClassId::Tensor)) return nullptr;
  return call_tensor_index_op(tensor_data_of(self)->value.get(), key);
}

const ClassRegistration tensor_indexing{ClassId::Tensor, {{Py_mp_subscript, entry_fn<tensor_getitem>()}}};

}  // namespace

}  // namespace ormik::frontend
