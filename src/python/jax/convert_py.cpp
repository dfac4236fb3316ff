#include "python/jax/convert_py.h"

#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "platform/base/format.h"
#include "python/binding/attrs.h"
#include "python/binding/error.h"
#include "python/binding/pyerr.h"
#include "python/binding/recursion.h"
#include "python/frontend/tensor_py.h"
#include "python/jax/setup_py.h"

namespace ormik::backends::jax {

using binding::RecursionGuard;
using binding::Ref;
using core::Expr;

namespace {

// Attribute names read here, interned once.
binding::AttrName k_Array{"Array"};
binding::AttrName k_array{"array"};
binding::AttrName k_array_dunder{"__array__"};
binding::AttrName k_dlpack{"__dlpack__"};
binding::AttrName k_dlpack_device{"__dlpack_device__"};
binding::AttrName k_asarray{"asarray"};
binding::AttrName k_block_until_ready{"block_until_ready"};
binding::AttrName k_copy{"copy"};
binding::AttrName k_astype{"astype"};
binding::AttrName k_device_put{"device_put"};
binding::AttrName k_dtype{"dtype"};
binding::AttrName k_new{"__new__"};
binding::AttrName k_from_dlpack{"from_dlpack"};
binding::AttrName k_isnative{"isnative"};
binding::AttrName k_itemsize{"itemsize"};
binding::AttrName k_newbyteorder{"newbyteorder"};
binding::AttrName k_shape{"shape"};
binding::AttrName k_to_tensor{"to_tensor"};
binding::AttrName k_value{"value"};
binding::AttrName k_version_info{"__version_info__"};

Ref fail_type_error(std::string message) {
  binding::raise_pyerr(core::pyerr_from_message(std::move(message)));
  return {};
}

std::string type_name(PyObject* obj) {
  std::string name;
  Ref n = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  if (!n || !binding::utf8_of(n.get(), name)) {
    PyErr_Clear();
    name = "<unknown>";
  }
  return name;
}

Ref call_method0(PyObject* obj, binding::AttrName& name) {
  Ref m = Ref::steal(binding::read_attr(obj, name));
  if (!m) return {};
  return Ref::steal(PyObject_CallNoArgs(m.get()));
}

Ref call1(PyObject* fn, PyObject* arg) { return Ref::steal(PyObject_CallFunctionObjArgs(fn, arg, nullptr)); }

Ref module_call1(PyObject* module, binding::AttrName& fn, PyObject* arg) {
  Ref f = Ref::steal(binding::read_attr(module, fn));
  if (!f) return {};
  return call1(f.get(), arg);
}

Ref jnp_asarray(PyObject* value) {
  PyObject* jnp = import_jax_numpy();
  if (!jnp) return {};
  return module_call1(jnp, k_asarray, value);
}

Ref jax_from_dlpack(PyObject* value) {
  PyObject* dlpack = import_jax_dlpack();
  if (!dlpack) return {};
  return module_call1(dlpack, k_from_dlpack, value);
}

// `jax.Array`, looked up once; null (no error) when JAX has no such type.
bool jax_array_type(PyObject*& out) {
  static JaxTypeSlot slot;
  return jax_type_once(slot, {&k_Array}, out);
}

Ref marshal(PyObject* value, const Expr& ty, const Expr* bound);
bool has_bound_layout(const Expr* bound, PyObject* source, PyObject* arr, PyObject* cast_from);
Ref to_jax_array(PyObject* value, PyObject* dtype, Ref* cast_from = nullptr);

// Whether this JAX may hand back an array that shares the host buffer it was
// given, `copy=True` or not (releases before 0.12.1 do so for NumPy memory of
// a suitable alignment). Asked once; false with the Python error set when
// the version cannot be read.
bool host_conversions_may_alias(bool& out) {
  static std::atomic<int> known{-1};
  int k = known.load(std::memory_order_acquire);
  if (k < 0) {
    PyObject* jax = import_jax();
    Ref info = jax ? Ref::steal(binding::read_attr(jax, k_version_info)) : Ref();
    Ref fixed = info ? Ref::steal(Py_BuildValue("(iii)", 0, 12, 1)) : Ref();
    int older = fixed ? PyObject_RichCompareBool(info.get(), fixed.get(), Py_LT) : -1;
    if (older < 0) return false;
    k = older;
    known.store(k, std::memory_order_release);
  }
  out = k == 1;
  return true;
}

// A copy of `arr` in a buffer of JAX's own, finished before returning: the
// caller may write to the host memory `arr` shares as soon as the call ends,
// and the shared buffer is then released here, not on an XLA thread.
Ref own_copy(PyObject* arr) {
  PyObject* jnp = import_jax_numpy();
  Ref copied = jnp ? module_call1(jnp, k_copy, arr) : Ref();
  Ref done = copied ? call_method0(copied.get(), k_block_until_ready) : Ref();
  return done ? copied : Ref();
}

// The DLPack device type of element 0 of `__dlpack_device__()`.
bool dlpack_device_type(PyObject* value, int& out) {
  Ref device = call_method0(value, k_dlpack_device);
  if (!device) return false;
  Ref first = Ref::steal(PySequence_GetItem(device.get(), 0));
  if (!first) return false;
  if (!PyLong_Check(first.get())) {
    first = Ref::steal(binding::read_attr(first.get(), k_value));
    if (!first) return false;
  }
  long v = PyLong_AsLong(first.get());
  if (v == -1 && PyErr_Occurred()) return false;
  if (v < INT32_MIN || v > INT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "DLPack device type out of range for a 32-bit integer");
    return false;
  }
  out = static_cast<int>(v);
  return true;
}

// A new JAX array copied from NumPy's view of a DLPack producer.
Ref copy_through_numpy(PyObject* value, PyObject* dtype) {
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  Ref view = numpy ? module_call1(numpy.get(), k_from_dlpack, value) : Ref();
  PyObject* jnp = view ? import_jax_numpy() : nullptr;
  Ref array = jnp ? Ref::steal(binding::read_attr(jnp, k_array)) : Ref();
  Ref args = array ? Ref::steal(PyTuple_Pack(1, view.get())) : Ref();
  Ref kwargs = args && dtype ? Ref::steal(Py_BuildValue("{s:O}", "dtype", dtype)) : Ref();
  if (!args || (dtype && !kwargs)) return {};
  return Ref::steal(PyObject_Call(array.get(), args.get(), kwargs.get()));
}

// `from_dlpack` takes only compact, native-order host buffers, and only from
// producers that tell their device; a host value it refuses (a strided view,
// a big-endian array) still converts through `asarray`, given the wanted
// dtype (JAX reads a foreign byte order only when told what to convert to).
// A producer with no array interface of its own is read by NumPy's DLPack
// reader, which takes any strides, and copied from that view. When every
// road fails, the first error is the one reported, unless a later one is an
// interrupt or a lack of memory.
//
// The buffer is copied: an array aliasing the caller's host memory keeps the
// producer alive from JAX's side, and its release on an XLA worker thread
// during interpreter shutdown crashes the process; the caller may also write
// to its array while a dispatched computation still reads it.
Ref host_from_dlpack(PyObject* value, PyObject* dtype) {
  Ref arr;
  {
    PyObject* dlpack = import_jax_dlpack();
    Ref f = dlpack ? Ref::steal(binding::read_attr(dlpack, k_from_dlpack)) : Ref();
    Ref args = f ? Ref::steal(PyTuple_Pack(1, value)) : Ref();
    Ref kwargs = args ? Ref::steal(Py_BuildValue("{s:O}", "copy", Py_True)) : Ref();
    if (kwargs) arr = Ref::steal(PyObject_Call(f.get(), args.get(), kwargs.get()));
  }
  if (arr || !binding::pending_error_is_droppable()) return arr;
  binding::FetchedError first = binding::fetch_error();
  // `asarray` takes an object with no array interface of its own for a
  // scalar (any object is a true boolean): such a producer goes to NumPy's
  // DLPack reader alone.
  bool array_like = PyObject_CheckBuffer(value);
  if (!array_like) {
    Ref hook;
    if (!binding::read_attr_if_present(value, k_array_dunder, hook) && !binding::drop_pending_error()) return {};
    array_like = static_cast<bool>(hook);
  }
  if (array_like && dtype) {
    PyObject* jnp = import_jax_numpy();
    Ref asarray = jnp ? Ref::steal(binding::read_attr(jnp, k_asarray)) : Ref();
    Ref args = asarray ? Ref::steal(PyTuple_Pack(1, value)) : Ref();
    Ref kwargs = args ? Ref::steal(Py_BuildValue("{s:O}", "dtype", dtype)) : Ref();
    if (kwargs) arr = Ref::steal(PyObject_Call(asarray.get(), args.get(), kwargs.get()));
  } else if (array_like) {
    arr = jnp_asarray(value);
  }
  if (!arr && (!PyErr_Occurred() || binding::pending_error_is_droppable())) {
    PyErr_Clear();
    arr = copy_through_numpy(value, dtype);
  }
  // An interrupt or a lack of memory on a later road is what happened, not
  // the reader's complaint.
  if (!arr && binding::pending_error_is_droppable()) {
    PyErr_Clear();
    binding::restore_error(std::move(first));
  }
  return arr;
}

// The interned attribute name of a `jax.numpy` dtype ("float32", "bool_"),
// by kind and width: made once each and kept, so that a warm conversion
// formats no text.
enum class DtypeKind { Bool, Int, Float, BFloat };

PyObject* dtype_attr_name(DtypeKind kind, unsigned bits) {
  static auto* names = new std::array<PyObject*, 4 * 256>();
  PyObject*& slot = (*names)[static_cast<size_t>(kind) * 256 + (bits & 255u)];
  if (slot) return slot;
  std::string name;
  switch (kind) {
    case DtypeKind::Bool: name = "bool_"; break;
    case DtypeKind::Int: name = format("int{}", bits); break;
    case DtypeKind::Float: name = format("float{}", bits); break;
    case DtypeKind::BFloat: name = "bfloat16"; break;
  }
  slot = PyUnicode_InternFromString(name.c_str());
  return slot;
}

// The NumPy dtype a wanted `jax.numpy` dtype (a scalar type such as
// `jnp.float32`) converts to. NumPy converts the scalar type on every
// comparison; the dtype each wanted type converts to is remembered (by
// identity, a few entries kept for the process). `out` is borrowed, and null
// when the conversion failed or the table is full; false only with an error
// that must not be dropped (a Ctrl-C, an exhausted heap).
bool converted_dtype(PyObject* wanted, PyObject*& out) {
  static auto* known = new std::vector<std::pair<PyObject*, PyObject*>>();
  out = nullptr;
  for (const auto& [type, dt] : *known)
    if (type == wanted) out = dt;
  if (out || known->size() >= 32) return true;
  PyObject* jnp = import_jax_numpy();
  Ref make = jnp ? Ref::steal(binding::read_attr(jnp, k_dtype)) : Ref();
  Ref dt = make ? call1(make.get(), wanted) : Ref();
  if (!dt) return binding::drop_pending_error();  // the comparison then decides
  out = dt.get();
  known->emplace_back(Ref::borrow(wanted).release(), dt.release());
  return true;
}

// Whether an array's dtype equals a wanted `jax.numpy` dtype: a dtype that
// is the very object the wanted type converts to is equal without asking.
int same_dtype(PyObject* current, PyObject* wanted) {
  PyObject* converted = nullptr;
  if (!converted_dtype(wanted, converted)) return -1;
  if (converted && converted == current) return 1;
  return PyObject_RichCompareBool(current, wanted, Py_EQ);
}

// JAX takes host memory aligned to this many bytes (XLA's alignment on the
// CPU) as it is; other memory it first copies, which costs it more than the
// rest of importing a small array.
constexpr uintptr_t kHostAlignment = 64;

// The size of one element of a NumPy dtype, remembered per dtype object (a
// few held for the process). False with the error set.
bool item_size(PyObject* dtype, Py_ssize_t& out) {
  static auto* known = new std::vector<std::pair<PyObject*, Py_ssize_t>>();
  for (const auto& [dt, size] : *known)
    if (dt == dtype) {
      out = size;
      return true;
    }
  Ref size = Ref::steal(binding::read_attr(dtype, k_itemsize));
  if (!size) return false;
  out = PyLong_AsSsize_t(size.get());
  if (out < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a NumPy dtype has a negative item size");
    return false;
  }
  if (known->size() < 32) known->emplace_back(Ref::borrow(dtype).release(), out);
  return true;
}

// A copy of the NumPy array `array` of its own, C-ordered, in `dtype` (a
// NumPy dtype; a cast where it is not the array's own), in memory aligned
// for JAX: a bytearray's, which the copy keeps.
Ref host_copy(PyObject* array, PyObject* dtype) {
  PyObject* ndarray = nullptr;
  if (!numpy_array_type(ndarray)) return {};
  if (!ndarray) {
    PyErr_SetString(PyExc_TypeError, "NumPy has no `ndarray` class");
    return {};
  }
  Ref shape = Ref::steal(binding::read_attr(array, k_shape));
  if (!shape) return {};
  Py_ssize_t item = 0;
  if (!item_size(dtype, item)) return {};
  if (!PyTuple_Check(shape.get())) {
    PyErr_SetString(PyExc_TypeError, "a NumPy array's shape is not a tuple");
    return {};
  }
  size_t bytes = static_cast<size_t>(item);
  for (Py_ssize_t i = 0, n = PyTuple_Size(shape.get()); i < n; ++i) {
    const Py_ssize_t dim = PyLong_AsSsize_t(PyTuple_GetItem(shape.get(), i));
    if (dim < 0) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a NumPy array with a negative dimension");
      return {};
    }
    if (dim != 0 && bytes > static_cast<size_t>(PY_SSIZE_T_MAX) / static_cast<size_t>(dim)) {
      PyErr_NoMemory();
      return {};
    }
    bytes *= static_cast<size_t>(dim);
  }
  if (bytes > static_cast<size_t>(PY_SSIZE_T_MAX) - kHostAlignment) {
    PyErr_NoMemory();
    return {};
  }
  Ref buffer =
      Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(bytes + kHostAlignment - 1)));
  if (!buffer) return {};
  const auto address = reinterpret_cast<uintptr_t>(PyByteArray_AsString(buffer.get()));
  Ref offset = Ref::steal(PyLong_FromSize_t((kHostAlignment - address % kHostAlignment) % kHostAlignment));
  Ref args = offset ? Ref::steal(PyTuple_Pack(4, shape.get(), dtype, buffer.get(), offset.get())) : Ref();
  Ref copy = args ? Ref::steal(PyObject_Call(ndarray, args.get(), nullptr)) : Ref();
  if (!copy || PyObject_SetItem(copy.get(), Py_Ellipsis, array) < 0) return {};
  return copy;
}

// Whether a dtype is the wanted one in the other byte order: the same
// element type, whose bytes are only turned. False with the error set.
bool is_reordered(PyObject* current, PyObject* wanted, bool& out) {
  out = false;
  Ref native = Ref::steal(binding::read_attr(current, k_isnative));
  if (!native) return false;
  const int is_native = PyObject_IsTrue(native.get());
  if (is_native != 0) return is_native > 0;
  Ref reorder = Ref::steal(binding::read_attr(current, k_newbyteorder));
  Ref order = reorder ? Ref::steal(PyUnicode_FromString("=")) : Ref();
  Ref turned = order ? call1(reorder.get(), order.get()) : Ref();
  if (!turned) return false;
  int same = same_dtype(turned.get(), wanted);
  out = same == 1;
  return same >= 0;
}

// A NumPy array on a CPU-only JAX goes to the compiled executable as a
// NumPy array: JAX's dispatch takes host memory far faster than any import
// made from Python. It goes as a copy of its own, in the wanted dtype: from
// aligned host memory JAX computes in place, and it may do so after the
// call has returned, so a write to the caller's array right after the call
// would reach the result. The copy is aligned so that JAX computes from it
// in place rather than copying it once more.
Ref host_array(PyObject* value, PyObject* dtype, Ref* cast_from) {
  if (dtype) {
    Ref current = Ref::steal(binding::read_attr(value, k_dtype));
    if (!current) return {};
    int same = same_dtype(current.get(), dtype);
    if (same < 0) return {};
    if (!same) {
      bool reordered = false;
      if (!is_reordered(current.get(), dtype, reordered)) return {};
      PyObject* converted = nullptr;
      if (!converted_dtype(dtype, converted)) return {};
      Ref out;
      if (converted) {
        out = host_copy(value, converted);
      } else {
        Ref astype = Ref::steal(binding::read_attr(value, k_astype));
        out = astype ? call1(astype.get(), dtype) : Ref();
      }
      if (out && cast_from && !reordered) *cast_from = std::move(current);
      return out;
    }
    return host_copy(value, current.get());
  }
  Ref own = Ref::steal(binding::read_attr(value, k_dtype));
  return own ? host_copy(value, own.get()) : Ref();
}

// The items a list or tuple holds, as conversion read them: a subclass's
// `__len__` and `__getitem__` could tell another story at run time.
Py_ssize_t stored_size(PyObject* seq) { return PyTuple_Check(seq) ? PyTuple_Size(seq) : PyList_Size(seq); }

Ref stored_item(PyObject* seq, Py_ssize_t i) {
  return Ref::borrow(PyTuple_Check(seq) ? PyTuple_GetItem(seq, i) : PyList_GetItem(seq, i));
}

// The part of a bound argument's term made from item `i` or field `name` of
// its value; null when there is none (a repeated call keeps no terms).
const Expr* bound_item(const Expr* bound, size_t i) {
  const ExprList* elems = nullptr;
  if (!bound) return nullptr;
  if (const auto* t = core::as<Expr::Tuple>(*bound)) elems = &t->elems;
  if (const auto* l = core::as<Expr::List>(*bound)) elems = &l->elems;
  return elems && i < elems->size() ? &(*elems)[i] : nullptr;
}

const Expr* bound_field(const Expr* bound, std::string_view name) {
  const auto* record = bound ? core::as<Expr::Record>(*bound) : nullptr;
  if (!record) return nullptr;
  for (const auto& [field, term] : record->fields)
    if (field == name) return &term;
  return nullptr;
}

// A new list or tuple of the items of `seq`, each converted against
// `type_of(i)`.
template <class TypeOf>
Ref marshal_items(PyObject* seq, bool as_tuple, const Expr* bound, TypeOf type_of) {
  Py_ssize_t n = stored_size(seq);
  if (n < 0) return {};
  Ref out = Ref::steal(as_tuple ? PyTuple_New(n) : PyList_New(n));
  if (!out) return {};
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = stored_item(seq, i);
    if (!item) return {};
    Ref v = marshal(item.get(), type_of(static_cast<size_t>(i)), bound_item(bound, static_cast<size_t>(i)));
    if (!v) return {};
    // Each set steals the reference.
    int rc = as_tuple ? PyTuple_SetItem(out.get(), i, v.release()) : PyList_SetItem(out.get(), i, v.release());
    if (rc < 0) return {};
  }
  return out;
}

// A snapshot of a list's items (a list cannot change under us while we
// convert its copy), or the tuple itself.
Ref stable_sequence(PyObject* value) {
  if (PyList_Check(value)) return Ref::steal(PyList_GetSlice(value, 0, PY_SSIZE_T_MAX));
  return Ref::borrow(value);
}

Ref new_text(std::string_view s) {
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

Ref marshal(PyObject* value, const Expr& ty, const Expr* bound) {
  RecursionGuard depth(" while converting an argument for JAX");
  if (!depth) return {};
  switch (core::kind_of(ty)) {
    case core::ExprKind::TensorT:
    case core::ExprKind::Bool:
    case core::ExprKind::IntT:
    case core::ExprKind::FloatT: {
      Ref arr = call_tensor_arg_value(value);
      if (!arr) return {};
      Ref dtype;
      if (!call_jnp_dtype(ty, dtype)) return {};
      Ref cast_from;
      Ref out = to_jax_array(arr.get(), dtype.get(), &cast_from);
      if (!out || !has_bound_layout(bound, arr.get(), out.get(), cast_from.get())) return {};
      return out;
    }
    case core::ExprKind::ListT: {
      if (!PyList_Check(value) && !PyTuple_Check(value))
        return fail_type_error(format("JAX expected list argument, found `{}`", type_name(value)));
      Ref items = stable_sequence(value);
      if (!items) return {};
      const Expr& elem = *core::as<Expr::ListT>(ty)->elem;
      return marshal_items(items.get(), false, bound, [&](size_t) -> const Expr& { return elem; });
    }
    case core::ExprKind::TupleT: {
      if (!PyTuple_Check(value) && !PyList_Check(value))
        return fail_type_error(format("JAX expected {} argument, found `{}`", "tuple", type_name(value)));
      Ref items = stable_sequence(value);
      if (!items) return {};
      const core::ExprList& elems = core::as<Expr::TupleT>(ty)->elems;
      Py_ssize_t n = stored_size(items.get());
      if (n < 0) return {};
      if (static_cast<size_t>(n) != elems.size())
        return fail_type_error(format("JAX expected {} argument with {} elements, found {}", "tuple", elems.size(),
                                      static_cast<size_t>(n)));
      return marshal_items(items.get(), true, bound, [&](size_t i) -> const Expr& { return elems[i]; });
    }
    case core::ExprKind::RecordT: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return {};
      for (const auto& [name, field_ty] : core::as<Expr::RecordT>(ty)->fields) {
        Ref field = call_get_record_field(value, name);
        if (!field) return {};
        Ref v = marshal(field.get(), field_ty, bound_field(bound, name));
        if (!v) return {};
        Ref key = new_text(name);
        if (!key || PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return {};
      }
      return dict;
    }
    default:
      return Ref::borrow(value);
  }
}

// The array's `dtype` or `shape`. A JAX array's is its abstract value's
// (the property only forwards to it), read without a Python frame.
Ref array_fact(PyObject* arr, binding::AttrName& name) {
  Ref aval;
  if (!read_jax_array_aval(arr, aval) && !binding::drop_pending_error()) return {};
  if (aval) {
    if (Ref v = Ref::steal(binding::read_attr(aval.get(), name))) return v;
    if (!binding::drop_pending_error()) return {};
  }
  return Ref::steal(binding::read_attr(arr, name));
}

// The dtype of a JAX array. Arrays made by one computation share their
// abstract value, which JAX never changes once made: the dtype of the last
// one read is kept, with references, so its address cannot be reused.
Ref array_dtype(PyObject* arr) {
  Ref aval;
  if (!read_jax_array_aval(arr, aval) && !binding::drop_pending_error()) return {};
  if (!aval) return array_fact(arr, k_dtype);
  static auto* last = new std::pair<Ref, Ref>();  // never released: interpreter objects
  if (last->first.get() == aval.get()) return last->second;
  Ref dtype = Ref::steal(binding::read_attr(aval.get(), k_dtype));
  if (!dtype) {
    if (!binding::drop_pending_error()) return {};
    return Ref::steal(binding::read_attr(arr, k_dtype));
  }
  std::pair<Ref, Ref> replaced = std::exchange(*last, std::pair<Ref, Ref>(aval, dtype));
  // `replaced` goes last: its finalizers may run any code.
  return dtype;
}
Ref array_shape(PyObject* arr) { return array_fact(arr, k_shape); }

std::string shape_text(const ExprList& dims) {
  std::string out = "(";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) out += ", ";
    const auto* d = core::as<Expr::Int>(dims[i]);
    out += d ? std::to_string(d->value) : "?";
  }
  return out + (dims.size() == 1 ? ",)" : ")");
}

// The program was typed and compiled for the shape and element type the
// value showed when the call was bound (`bound`, an in-memory tensor). Data
// of another shape or dtype (a producer whose `shape` or `dtype` attribute
// lies, a `to_tensor()` or a record field giving another array than it gave
// then) would run through it with wrong results, or be cast (`cast_from`,
// the dtype the data had) to what it claimed. The very JAX array that was
// bound needs no look: its shape and dtype are its abstract value's, fixed
// at creation.
bool has_bound_layout(const Expr* bound, PyObject* source, PyObject* arr, PyObject* cast_from) {
  const auto* shown = bound ? core::as<Expr::InMemoryTensor>(*bound) : nullptr;
  const auto* ty = shown ? core::as<Expr::TensorT>(*shown->ty) : nullptr;
  const auto* dims = ty ? core::as<Expr::List>(*ty->shape) : nullptr;
  if (!dims) return true;
  PyObject* impl = nullptr;
  if (!jax_array_impl_type(impl)) return false;
  if (impl && source == static_cast<PyObject*>(shown->handle->object) &&
      reinterpret_cast<PyObject*>(Py_TYPE(source)) == impl)
    return true;
  Ref shape = array_shape(arr);
  if (!shape) return false;
  bool same = PyTuple_Check(shape.get()) && static_cast<size_t>(PyTuple_Size(shape.get())) == dims->elems.size();
  for (size_t i = 0; same && i < dims->elems.size(); ++i) {
    const auto* d = core::as<Expr::Int>(dims->elems[i]);
    long long n = PyLong_AsLongLong(PyTuple_GetItem(shape.get(), static_cast<Py_ssize_t>(i)));
    if (n == -1 && PyErr_Occurred()) return false;
    same = d && d->value == n;
  }
  if (!same) {
    Ref found = Ref::steal(PyObject_Repr(shape.get()));
    std::string text;
    if (!found || !binding::utf8_of(found.get(), text)) return false;
    fail_type_error(format("JAX expected array argument of shape {}, found shape {}", shape_text(dims->elems), text));
    return false;
  }
  if (!cast_from) return true;
  Ref wanted = array_dtype(arr);
  Ref wanted_text = wanted ? Ref::steal(PyObject_Str(wanted.get())) : Ref();
  Ref found_text = wanted_text ? Ref::steal(PyObject_Str(cast_from)) : Ref();
  std::string want, found;
  if (!found_text || !binding::utf8_of(wanted_text.get(), want) || !binding::utf8_of(found_text.get(), found))
    return false;
  fail_type_error(format("JAX expected array argument of dtype {}, found dtype {}", want, found));
  return false;
}

Ref to_jax_array(PyObject* value, PyObject* dtype, Ref* cast_from) {
  PyObject* target = nullptr;
  if (!jax_target_device(target)) return {};
  if (!target) {
    PyObject* ndarray = nullptr;
    if (!numpy_array_type(ndarray)) return {};
    if (ndarray && reinterpret_cast<PyObject*>(Py_TYPE(value)) == ndarray) return host_array(value, dtype, cast_from);
  }
  PyObject* array_type = nullptr;
  if (!jax_array_type(array_type)) return {};

  Ref arr;
  int is_array = 0;
  if (array_type) {
    // A real subclass needs no trip through the metaclass's check.
    bool subtype = PyType_Check(array_type) &&
                   PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject*>(array_type));
    is_array = subtype ? 1 : PyObject_IsInstance(value, array_type);
    if (is_array < 0) return {};
  }
  if (is_array) {
    arr = Ref::borrow(value);
  } else {
    Ref dlpack;
    if (!binding::read_attr_if_present(value, k_dlpack, dlpack)) return {};
    if (!dlpack) {
      arr = jnp_asarray(value);
    } else if (!target) {
      arr = host_from_dlpack(value, dtype);
    } else {
      Ref device;
      if (!binding::read_attr_if_present(value, k_dlpack_device, device)) return {};
      if (!device) {
        arr = jax_from_dlpack(value);
      } else {
        int device_type = 0;
        if (!dlpack_device_type(value, device_type)) return {};
        arr = device_type == 1 ? jnp_asarray(value) : jax_from_dlpack(value);
      }
    }
  }
  if (!arr) return {};
  if (!is_array && !target) {
    bool may_alias = false;
    if (!host_conversions_may_alias(may_alias)) return {};
    if (may_alias && !(arr = own_copy(arr.get()))) return {};
  }

  if (dtype) {
    Ref current = array_dtype(arr.get());
    if (!current) return {};
    int same = same_dtype(current.get(), dtype);
    if (same < 0) return {};
    if (!same) {
      Ref astype = Ref::steal(binding::read_attr(arr.get(), k_astype));
      if (!astype) return {};
      arr = call1(astype.get(), dtype);
      if (!arr) return {};
      if (cast_from) *cast_from = std::move(current);
    }
  }
  if (target) {
    PyObject* jax = import_jax();
    if (!jax) return {};
    Ref put = Ref::steal(binding::read_attr(jax, k_device_put));
    if (!put) return {};
    return Ref::steal(PyObject_CallFunctionObjArgs(put.get(), arr.get(), target, nullptr));
  }
  return arr;
}

// The part of a call argument at `path`, read as conversion reads the
// containers: positions of a tuple or list, fields of a record.
Ref argument_leaf(PyObject* value, const std::vector<ArgPathStep>& path, const Expr*& bound) {
  Ref at = Ref::borrow(value);
  for (const ArgPathStep& step : path) {
    if (const size_t* index = std::get_if<size_t>(&step)) {
      if (!PyTuple_Check(at.get()) && !PyList_Check(at.get()))
        return fail_type_error(format("JAX expected {} argument, found `{}`", "tuple", type_name(at.get())));
      at = stored_item(at.get(), static_cast<Py_ssize_t>(*index));
      bound = bound_item(bound, *index);
    } else {
      at = call_get_record_field(at.get(), std::get<std::string>(step));
      bound = bound_field(bound, std::get<std::string>(step));
    }
    if (!at) return {};
  }
  return at;
}

}  // namespace

bool call_convert_runtime_args(const std::vector<RuntimeParam>& params, const std::vector<BoundArg>& args,
                               std::vector<Ref>& out) {
  out.clear();
  out.reserve(params.size());
  for (const RuntimeParam& p : params) {
    if (p.position >= args.size()) {
      fail_type_error(format("JAX runtime argument index {} is out of bounds", p.position));
      return false;
    }
    PyObject* value = args[p.position].object.get();
    if (!value) {
      fail_type_error("non-constant default arguments are not supported at runtime");
      return false;
    }
    const Expr* bound = &args[p.position].term;
    Ref leaf;
    if (!p.path.empty()) {
      leaf = argument_leaf(value, p.path, bound);
      if (!leaf) return false;
      value = leaf.get();
    }
    Ref v = marshal(value, p.ty, bound);
    if (!v) return false;
    out.push_back(std::move(v));
  }
  return true;
}

bool runtime_value_sources(const std::vector<RuntimeParam>& params, const std::vector<BoundArg>& args,
                           const std::vector<Ref>& values, std::optional<std::vector<ValueSource>>& out) {
  out.reset();
  PyObject* ndarray = nullptr;
  if (!numpy_array_type(ndarray)) return false;
  std::vector<ValueSource> sources;
  sources.reserve(params.size());
  for (size_t i = 0; i < params.size() && i < values.size(); ++i) {
    const RuntimeParam& p = params[i];
    if (!p.path.empty() || p.position >= args.size()) return true;
    PyObject* arg = args[p.position].object.get();
    PyObject* value = values[i].get();
    if (value == arg) {
      sources.push_back(ValueSource::Argument);
      continue;
    }
    if (!ndarray || !arg || reinterpret_cast<PyObject*>(Py_TYPE(arg)) != ndarray ||
        reinterpret_cast<PyObject*>(Py_TYPE(value)) != ndarray)
      return true;
    Ref from = Ref::steal(binding::read_attr(arg, k_dtype));
    Ref to = from ? Ref::steal(binding::read_attr(value, k_dtype)) : Ref();
    if (!to) return false;
    if (from.get() != to.get()) return true;
    sources.push_back(ValueSource::HostCopy);
  }
  if (sources.size() == params.size()) out = std::move(sources);
  return true;
}

bool runtime_values_from_sources(const std::vector<RuntimeParam>& params, const std::vector<ValueSource>& sources,
                                 const std::vector<BoundArg>& args, std::vector<Ref>& out) {
  out.clear();
  out.reserve(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    PyObject* arg = args[params[i].position].object.get();
    if (sources[i] == ValueSource::Argument) {
      out.push_back(Ref::borrow(arg));
      continue;
    }
    Ref dtype = Ref::steal(binding::read_attr(arg, k_dtype));
    Ref copy = dtype ? host_copy(arg, dtype.get()) : Ref();
    if (!copy) return false;
    out.push_back(std::move(copy));
  }
  return true;
}

Ref call_marshal_arg(PyObject* value, const Expr& ty) {
  return marshal(value, ty, nullptr);
}

Ref call_tensor_arg_value(PyObject* value) {
  if (const frontend::TensorData* data = frontend::tensor_data_of(value)) return data->value;
  // JAX's own array class has no `to_tensor`: the common arguments skip the
  // probe.
  PyObject* impl = nullptr;
  if (!jax_array_impl_type(impl)) return {};
  if (impl && reinterpret_cast<PyObject*>(Py_TYPE(value)) == impl) return Ref::borrow(value);
  // Nor has NumPy's, whose instances take no attributes of their own.
  PyObject* ndarray = nullptr;
  if (!numpy_array_type(ndarray)) return {};
  if (ndarray && reinterpret_cast<PyObject*>(Py_TYPE(value)) == ndarray) return Ref::borrow(value);
  Ref to_tensor;
  if (!binding::read_attr_if_present(value, k_to_tensor, to_tensor)) return {};
  if (to_tensor) return Ref::steal(PyObject_CallNoArgs(to_tensor.get()));
  return Ref::borrow(value);
}

bool call_jnp_dtype(const Expr& ty, Ref& out) {
  out.reset();
  const Expr* t = &ty;
  while (const auto* tensor = core::as<Expr::TensorT>(*t)) t = &*tensor->elem;
  DtypeKind kind;
  unsigned bits = 0;
  if (core::is<Expr::Bool>(*t)) {
    kind = DtypeKind::Bool;
  } else if (const auto* i = core::as<Expr::IntT>(*t)) {
    kind = DtypeKind::Int;
    bits = i->bits;
  } else if (const auto* f = core::as<Expr::FloatT>(*t)) {
    if (f->bfloat && f->bits != 16) {
      fail_type_error(format("JAX backend only supports bfloat16, found bf{}", static_cast<unsigned>(f->bits)));
      return false;
    }
    kind = f->bfloat ? DtypeKind::BFloat : DtypeKind::Float;
    bits = f->bits;
  } else {
    return true;
  }
  // Read once per dtype and kept for the process, as the names are.
  static auto* dtypes = new std::array<PyObject*, 4 * 256>();
  PyObject*& slot = (*dtypes)[static_cast<size_t>(kind) * 256 + (bits & 255u)];
  if (!slot) {
    PyObject* jnp = import_jax_numpy();
    if (!jnp) return false;
    PyObject* attr = dtype_attr_name(kind, bits);
    if (!attr) return false;
    slot = PyObject_GetAttr(jnp, attr);
    if (!slot) return false;
  }
  out = Ref::borrow(slot);
  return true;
}

Ref call_tensor_to_jax_array(PyObject* value, PyObject* dtype) {
  return to_jax_array(value, dtype);
}

Ref call_get_record_field(PyObject* obj, std::string_view name) {
  Ref key = new_text(name);
  if (!key) return {};
  if (PyDict_Check(obj)) {
    PyObject* v = PyDict_GetItemWithError(obj, key.get());
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) return {};
    return fail_type_error(format("JAX record result is missing field `{}`", name));
  }
  return Ref::steal(PyObject_GetAttr(obj, key.get()));
}

namespace {

// Whether `type` makes its instances as `object` does: neither an
// `__init__` nor a `__new__` of its own or of a base between.
bool has_plain_construction(PyTypeObject* type) {
  PyTypeObject* base = &PyBaseObject_Type;
  return PyType_GetSlot(type, Py_tp_init) == PyType_GetSlot(base, Py_tp_init) &&
         PyType_GetSlot(type, Py_tp_new) == PyType_GetSlot(base, Py_tp_new);
}

// An instance of `type` holding the fields of `fields` as attributes. A
// plain annotated class takes no arguments, so its instance is made bare
// and given each field; any other class (a dataclass, a named tuple) is
// called with the fields as keyword arguments.
Ref record_instance(PyTypeObject* type, PyObject* fields) {
  if (!has_plain_construction(type)) {
    Ref args = Ref::steal(PyTuple_New(0));
    if (!args) return {};
    return Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(type), args.get(), fields));
  }
  Ref make = Ref::steal(binding::read_attr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), k_new));
  if (!make) return {};
  Ref instance = Ref::steal(PyObject_CallFunctionObjArgs(make.get(), reinterpret_cast<PyObject*>(type), nullptr));
  if (!instance) return {};
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(fields, &pos, &key, &value)) {
    if (PyObject_SetAttr(instance.get(), key, value) < 0) return {};
  }
  return instance;
}

}  // namespace

Ref call_unmarshal_result(PyObject* result, const Expr& ty, PyObject* example) {
  const auto* record = core::as<Expr::RecordT>(ty);
  if (!record) return Ref::borrow(result);
  RecursionGuard depth(" while converting a JAX result");
  if (!depth) return {};
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return {};
  for (const auto& [name, field_ty] : record->fields) {
    Ref field = call_get_record_field(result, name);
    if (!field) return {};
    Ref field_example;
    if (example) {
      Ref key = new_text(name);
      if (!key) return {};
      field_example = Ref::steal(PyObject_GetAttr(example, key.get()));
      // Only the field's own failure leaves it without an example; an
      // interrupt or an exhausted heap ends the call.
      if (!field_example && !binding::drop_pending_error()) return {};
    }
    Ref v = call_unmarshal_result(field.get(), field_ty, field_example.get());
    if (!v) return {};
    Ref key = new_text(name);
    if (!key || PyDict_SetItem(dict.get(), key.get(), v.get()) < 0) return {};
  }
  if (!example) return dict;
  return record_instance(Py_TYPE(example), dict.get());
}

}  // namespace ormik::backends::jax
