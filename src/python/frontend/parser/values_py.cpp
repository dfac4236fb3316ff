// Python values as core terms. The kinds are tested in a fixed order, the
// first that holds deciding; the order matters where Python's kinds
// overlap (`bool` is an `int`, a class is an object with attributes).
#include <vector>

#include "frontend/parser/dtype.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"
#include "python/binding/attrs.h"
#include "python/binding/guard.h"
#include "python/binding/pyerr.h"
#include "python/binding/ref.h"
#include "python/frontend/parser/values_py.h"
#include "python/frontend/tensor_py.h"

namespace ormik::frontend {

namespace {

using binding::AttrName;
using binding::DictItems;
using binding::fetch_pyerr;
using binding::Ref;
using core::Expr;
using core::PyResult;
using core::pyerr_from_message;
using core::pyerr_from_str;
namespace mk = core::mk;

AttrName kMro("__mro__");
AttrName kStart("start");
AttrName kStop("stop");
AttrName kStep("step");
AttrName kDict("__dict__");
AttrName kAnnotations("__annotations__");

std::string type_name(PyObject* o) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(o)));
  std::string out;
  if (!name || !binding::utf8_of(name.get(), out)) {
    PyErr_Clear();
    out = "<unknown>";
  }
  return out;
}

PyResult<std::string> utf8(PyObject* s) {
  std::string out;
  if (!binding::utf8_of(s, out)) return fetch_pyerr();
  return out;
}

// ---------------------------------------------------------------------------
// Recognising dtype objects by name: a type named "dtype", or one derived
// from such a type (NumPy 2's `Float32DType` derives from `numpy.dtype`).

PyResult<bool> has_dtype_name(PyObject* cls) {
  Ref name = Ref::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(cls)));
  if (!name) return fetch_pyerr();
  if (!PyUnicode_Check(name.get())) return pyerr_from_str("a type's `__name__` is not a string");
  return PyUnicode_CompareWithASCIIString(name.get(), "dtype") == 0;
}

PyResult<bool> compute_is_dtype_type(PyObject* type) {
  TRY_ASSIGN(bool named, has_dtype_name(type));
  if (named) return true;
  TRY_ASSIGN(Ref mro, binding::get_attr(type, kMro));
  if (!PyTuple_Check(mro.get())) return false;
  for (Py_ssize_t i = 1; i < PyTuple_Size(mro.get()); ++i) {
    PyObject* base = PyTuple_GetItem(mro.get(), i);
    if (!PyType_Check(base)) continue;
    TRY_ASSIGN(bool base_named, has_dtype_name(base));
    if (base_named) return true;
  }
  return false;
}

// Process-wide tables of answers keyed by an object's identity. Each entry
// holds its object weakly where the object allows (in `hold`), and the weak
// reference's callback removes the entry while the object is being freed,
// before its address can serve a newer one. Kept for the process's life.
template <class Entry>
std::vector<Entry>& known_table() {
  static auto* entries = new std::vector<Entry>();
  return *entries;
}

template <class Entry>
PyObject* forget_known(PyObject* /*self*/, PyObject* weak) {
  std::vector<Entry>& entries = known_table<Entry>();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].hold.get() != weak) continue;
    // Dropped once the table is consistent again.
    Entry gone = std::move(entries[i]);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    break;
  }
  Py_RETURN_NONE;
}

// The callable handed to every weak reference of a table, made once.
template <class Entry>
PyObject* forget_known_callback() {
  static PyMethodDef def = {"forget_known", binding::method_fn<forget_known<Entry>>(), METH_O, nullptr};
  static PyObject* callback = nullptr;
  if (!callback) callback = PyCFunction_New(&def, nullptr);
  return callback;
}

// A weak reference to `object` that removes its entry from the table when
// `object` goes; none (no error) when `object` takes no weak reference.
template <class Entry>
PyResult<Ref> weak_hold(PyObject* object) {
  PyObject* callback = forget_known_callback<Entry>();
  Ref weak = Ref::steal(callback ? PyWeakref_NewRef(object, callback) : nullptr);
  if (!weak && !binding::drop_pending_error()) return fetch_pyerr();
  return weak;
}

// The answer is kept per type: every argument of every call passes here,
// and list, ndarray, float and the like are then answered without reading a
// name. A type is held only weakly, so that remembering a class keeps
// neither it nor, through its methods, its module alive. The table is
// bounded (classes made per call would otherwise grow it without end); past
// that, and for a type that takes no weak reference, types are checked
// afresh. A class renamed after its first conversion keeps its first answer.
struct KnownType {
  PyTypeObject* type;
  bool is_dtype;
  Ref hold;
};

// Dtype objects as element types, remembered by identity; bounded, for
// producers that make a new dtype object per array. Each is held weakly
// where it allows, like the types above, else by a reference that keeps
// its identity valid.
struct KnownDtype {
  PyObject* dtype;
  Expr elem;
  Ref hold;  // a weak reference to `dtype`, or `dtype` itself
};

PyResult<bool> is_dtype_type(PyTypeObject* type) {
  std::vector<KnownType>& known = known_table<KnownType>();
  for (const KnownType& k : known)
    if (k.type == type) return k.is_dtype;
  TRY_ASSIGN(bool result, compute_is_dtype_type(reinterpret_cast<PyObject*>(type)));
  if (known.size() < 256) {
    TRY_ASSIGN(Ref weak, weak_hold<KnownType>(reinterpret_cast<PyObject*>(type)));
    if (weak) known.push_back({type, result, std::move(weak)});
  }
  return result;
}

// ---------------------------------------------------------------------------

// One level of nesting: the interpreter's own limit, and ours, which holds
// even when the interpreter's limit has been raised beyond what the C stack
// can take, or a thread's small stack runs out before either.
class Nesting {
 public:
  static PyResult<Nesting> enter(int depth) {
    if (depth >= kMaxValueNesting || stack_is_low()) [[unlikely]] {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while converting a Python value");
      return fetch_pyerr();
    }
    if (Py_EnterRecursiveCall(" while converting a Python value")) return fetch_pyerr();
    return Nesting();
  }
  Nesting(Nesting&& o) noexcept : active_(std::exchange(o.active_, false)) {}
  Nesting(const Nesting&) = delete;
  ~Nesting() {
    if (active_) Py_LeaveRecursiveCall();
  }

 private:
  Nesting() = default;
  bool active_ = true;
};

PyResult<Expr> convert(PyObject* value, int depth);
PyResult<Expr> convert_slice(PyObject* slice, int depth);

PyResult<core::ExprList> convert_items(PyObject* seq, bool is_list, int depth) {
  TRY_ASSIGN(Nesting level, Nesting::enter(depth));
  const Py_ssize_t n = is_list ? PyList_Size(seq) : PyTuple_Size(seq);
  core::ExprList out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < (is_list ? PyList_Size(seq) : n); ++i) {
    // A list may change while its elements are converted: hold each one.
    Ref item = Ref::borrow(is_list ? PyList_GetItem(seq, i) : PyTuple_GetItem(seq, i));
    if (!item) return fetch_pyerr();
    TRY_ASSIGN(Expr e, convert(item.get(), depth + 1));
    out.push_back(std::move(e));
  }
  return out;
}

PyResult<Expr> convert_dict(PyObject* dict, int depth) {
  TRY_ASSIGN(Nesting level, Nesting::enter(depth));
  TRY_ASSIGN(DictItems items, DictItems::of(dict));
  core::RecordFields fields;
  Ref key, value;
  for (;;) {
    TRY_ASSIGN(bool more, items.next(key, value));
    if (!more) break;
    if (!PyUnicode_Check(key.get())) {
      return pyerr_from_message(format("record field names must be strings, not `{}`", type_name(key.get())));
    }
    TRY_ASSIGN(std::string name, utf8(key.get()));
    TRY_ASSIGN(Expr e, convert(value.get(), depth + 1));
    fields.emplace_back(std::move(name), std::move(e));
  }
  return mk::record(std::move(fields));
}

PyResult<std::pair<std::string, Expr>> record_field(PyObject* value, const std::string& name, int depth) {
  Ref field = Ref::steal(PyObject_GetAttrString(value, name.c_str()));
  if (!field) {
    core::PyErr err = fetch_pyerr();
    if (!binding::pyerr_is_droppable(err)) return err;
    return pyerr_from_message(format("record value is missing field `{}`: {}", name, binding::pyerr_text(err)));
  }
  TRY_ASSIGN(Expr e, convert(field.get(), depth + 1));
  return std::pair<std::string, Expr>(name, std::move(e));
}

PyResult<Expr> convert_record(PyObject* value, const std::vector<std::string>& names, int depth) {
  TRY_ASSIGN(Nesting level, Nesting::enter(depth));
  core::RecordFields fields;
  fields.reserve(names.size());
  for (const std::string& name : names) {
    TRY_ASSIGN(auto field, record_field(value, name, depth));
    fields.push_back(std::move(field));
  }
  return mk::record(std::move(fields));
}

Expr shape_term(const std::vector<int64_t>& dims) {
  core::ExprList out;
  out.reserve(dims.size());
  for (int64_t d : dims) out.push_back(mk::int_(d));
  return mk::list(std::move(out));
}

// An InMemoryTensor holding a new reference to `array`.
PyResult<Expr> in_memory_tensor(PyObject* array, PyObject* dtype, const std::vector<int64_t>& shape) {
  TRY_ASSIGN(Expr elem, tensor_dtype_from_python(dtype));
  Py_INCREF(array);
  return mk::in_memory_tensor(core::make_tensor_handle(array), mk::tensor_t(std::move(elem), shape_term(shape)));
}

// A slice's bounds may be slices themselves: they count as nesting too.
PyResult<Expr> convert_slice(PyObject* slice, int depth) {
  TRY_ASSIGN(Nesting level, Nesting::enter(depth));
  TRY_ASSIGN(Ref start, binding::get_attr(slice, kStart));
  TRY_ASSIGN(Ref stop, binding::get_attr(slice, kStop));
  TRY_ASSIGN(Ref step, binding::get_attr(slice, kStep));
  Expr start_term = mk::int_(0);
  if (start.get() != Py_None) {
    TRY_ASSIGN(start_term, convert(start.get(), depth + 1));
  }
  Expr stop_term = mk::todo();
  if (stop.get() != Py_None) {
    TRY_ASSIGN(stop_term, convert(stop.get(), depth + 1));
  }
  core::ExprList args;
  args.push_back(std::move(start_term));
  args.push_back(std::move(stop_term));
  if (step.get() != Py_None) {
    TRY_ASSIGN(Expr step_term, convert(step.get(), depth + 1));
    args.push_back(std::move(step_term));
  }
  return mk::call("__slice__", std::move(args));
}

PyResult<Expr> convert(PyObject* value, int depth) {
  if (PyBool_Check(value)) return pyerr_from_str("boolean values are not supported yet");
  if (PyLong_Check(value)) {
    long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) return fetch_pyerr();
    return mk::int_(v);
  }
  if (PyFloat_Check(value)) return mk::float_(PyFloat_AsDouble(value));
  if (PyUnicode_Check(value)) {
    TRY_ASSIGN(std::string text, utf8(value));
    return mk::string(std::move(text));
  }
  if (PyType_Check(value)) {
    if (value == reinterpret_cast<PyObject*>(&PyLong_Type)) return mk::int_t(64);
    if (value == reinterpret_cast<PyObject*>(&PyFloat_Type)) return mk::float_t(64);
    if (value == reinterpret_cast<PyObject*>(&PyBool_Type)) return mk::bool_t();
    if (value == reinterpret_cast<PyObject*>(&PyUnicode_Type)) return mk::string_t();
  }
  TRY_ASSIGN(bool is_dtype, is_dtype_type(Py_TYPE(value)));
  if (is_dtype) return tensor_dtype_from_python(value);
  if (PyList_Check(value)) {
    TRY_ASSIGN(core::ExprList elems, convert_items(value, true, depth));
    return mk::list(std::move(elems));
  }
  if (PyTuple_Check(value)) {
    TRY_ASSIGN(core::ExprList elems, convert_items(value, false, depth));
    return mk::tuple(std::move(elems));
  }
  if (PyDict_Check(value)) return convert_dict(value, depth);
  if (Py_IS_TYPE(value, &PySlice_Type)) return convert_slice(value, depth);
  if (const TensorData* t = tensor_data_of(value)) {
    // The payload is owned by the Tensor: hold it while Python code runs.
    Ref owner = Ref::borrow(value);
    return in_memory_tensor(t->value.get(), t->dtype.get(), t->shape);
  }
  // A class of arrays (`numpy.ndarray`, `Tensor`) has `__dlpack__` too, as
  // an unbound method: it is a class, not an array.
  if (!PyType_Check(value)) {
    std::optional<DlpackMetadata> meta;
    if (!read_dlpack_metadata(value, meta)) return fetch_pyerr();
    if (meta) return in_memory_tensor(value, meta->dtype.get(), meta->shape);
  }
  TRY_ASSIGN(auto fields, record_class_annotations(value));
  if (fields) return convert_record(value, *fields, depth);
  return pyerr_from_message(format("Unrecognized Python object of type `{}`.", type_name(value)));
}

}  // namespace

PyResult<Expr> convert_python_value(PyObject* value) { return convert(value, 0); }

PyResult<Expr> tensor_dtype_from_python(PyObject* dtype) {
  // A DLPack description names its type by a str: nothing to keep.
  if (PyUnicode_CheckExact(dtype)) {
    TRY_ASSIGN(std::string text, utf8(dtype));
    if (auto elem = element_type_of_dtype_name(text)) return std::move(*elem);
    return pyerr_from_message(format("unsupported tensor dtype `{}`", text));
  }
  std::vector<KnownDtype>& known = known_table<KnownDtype>();
  for (const KnownDtype& k : known)
    if (k.dtype == dtype) return k.elem;
  Ref text_obj = Ref::steal(PyObject_Str(dtype));
  if (!text_obj) return fetch_pyerr();
  TRY_ASSIGN(std::string text, utf8(text_obj.get()));
  std::optional<Expr> elem = element_type_of_dtype_name(text);
  if (!elem) return pyerr_from_message(format("unsupported tensor dtype `{}`", text));
  if (known.size() >= 64) {
    // A released dtype's finalizer may convert values and so reach this
    // table: it must find it already emptied, never half-released.
    std::vector<KnownDtype> evicted;
    evicted.swap(known);
  }
  // NumPy's dtypes take no weak reference: those are held.
  TRY_ASSIGN(Ref hold, weak_hold<KnownDtype>(dtype));
  if (!hold) hold = Ref::borrow(dtype);
  known.push_back({dtype, *elem, std::move(hold)});
  return std::move(*elem);
}

PyResult<Expr> convert_python_slice(PyObject* slice) { return convert_slice(slice, 0); }

PyResult<std::optional<std::vector<std::string>>> record_class_annotations(PyObject* value) {
  using Names = std::optional<std::vector<std::string>>;
  TRY_ASSIGN(Ref dict, binding::get_attr_if_present(value, kDict));
  if (!dict) return Names();
  TRY_ASSIGN(Ref annotations,
             binding::get_attr_if_present(reinterpret_cast<PyObject*>(Py_TYPE(value)), kAnnotations));
  if (!annotations || !PyDict_Check(annotations.get()) || PyDict_Size(annotations.get()) == 0) return Names();
  TRY_ASSIGN(DictItems items, DictItems::of(annotations.get()));
  std::vector<std::string> names;
  Ref key, ann;
  for (;;) {
    TRY_ASSIGN(bool more, items.next(key, ann));
    if (!more) break;
    if (!PyUnicode_Check(key.get())) {
      return pyerr_from_message(format("annotation names must be strings, not `{}`", type_name(key.get())));
    }
    TRY_ASSIGN(std::string name, utf8(key.get()));
    names.push_back(std::move(name));
  }
  return Names(std::move(names));
}

PyResult<std::pair<std::string, Expr>> record_field_from_python(PyObject* value, const std::string& name) {
  return record_field(value, name, 0);
}

}  // namespace ormik::frontend
