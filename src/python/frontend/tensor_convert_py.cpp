// Conversion of Python values into tensors: DLPack producers are taken as
// they are, by their attributes or, failing that, by the description in the
// capsule their `__dlpack__()` returns; everything else goes through
// `numpy.array`.
#include <string>

#include "python/binding/attrs.h"
#include "python/binding/error.h"
#include "python/frontend/dlpack.h"
#include "python/frontend/tensor_py.h"
#include "python/jax/setup_py.h"

namespace ormik::frontend {

using namespace binding;

namespace {

// Read for every array argument of every call: interned once.
AttrName kDlpackName("__dlpack__");
AttrName kShapeName("shape");
AttrName kDtypeName("dtype");

PyObject* get_attr_named(PyObject* o, AttrName& name) {
  PyObject* key = name.get();
  return key ? PyObject_GetAttr(o, key) : nullptr;
}

// The outcome of one step that may fail without it mattering.
enum class Step { Ok, Dropped, Failed };

// After a failed step: a droppable error is cleared, anything else stays.
Step failed_step() { return drop_pending_error() ? Step::Dropped : Step::Failed; }

// A sequence of integers (not a string) as signed 64-bit dimensions.
Step shape_from_sequence(PyObject* shape, std::vector<int64_t>& out) {
  if (PyUnicode_Check(shape)) return Step::Dropped;
  if (PyTuple_CheckExact(shape)) {  // the common case, without an iterator
    const Py_ssize_t n = PyTuple_Size(shape);
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      long long d = PyLong_AsLongLong(PyTuple_GetItem(shape, i));
      if (d == -1 && PyErr_Occurred()) return failed_step();
      out.push_back(d);
    }
    return Step::Ok;
  }
  Ref iter = Ref::steal(PyObject_GetIter(shape));
  if (!iter) return failed_step();
  out.clear();
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    long long d = PyLong_AsLongLong(item.get());
    if (d == -1 && PyErr_Occurred()) return failed_step();
    out.push_back(d);
  }
  if (PyErr_Occurred()) return failed_step();
  return Step::Ok;
}

Step attribute_road(PyObject* value, std::optional<DlpackMetadata>& out) {
  Ref shape = Ref::steal(get_attr_named(value, kShapeName));
  if (!shape) return failed_step();
  Ref dtype = Ref::steal(get_attr_named(value, kDtypeName));
  if (!dtype) return failed_step();
  DlpackMetadata meta;
  Step step = shape_from_sequence(shape.get(), meta.shape);
  if (step != Step::Ok) return step;
  meta.dtype = std::move(dtype);
  out = std::move(meta);
  return Step::Ok;
}

// A JAX array's `shape` and `dtype` are Python properties over its abstract
// value: read from that value, the same objects cost no Python frame. Any
// other object, or an abstract value without them, takes the attribute road.
Step jax_array_road(PyObject* value, std::optional<DlpackMetadata>& out) {
  Ref aval;
  if (!backends::jax::read_jax_array_aval(value, aval)) return failed_step();
  if (!aval) return Step::Dropped;
  return attribute_road(aval.get(), out);
}

// The description inside the capsule; false with the error set. The
// capsule is left unconsumed.
bool read_capsule(PyObject* capsule, std::optional<DlpackMetadata>& out) {
  const DLTensorLayout* tensor = nullptr;
  if (PyCapsule_IsValid(capsule, "dltensor_versioned")) {
    auto* managed = static_cast<DLManagedTensorVersionedLayout*>(PyCapsule_GetPointer(capsule, "dltensor_versioned"));
    if (!managed) return false;
    tensor = &managed->dl_tensor;
  } else if (PyCapsule_IsValid(capsule, "dltensor")) {
    auto* managed = static_cast<DLManagedTensorLayout*>(PyCapsule_GetPointer(capsule, "dltensor"));
    if (!managed) return false;
    tensor = &managed->dl_tensor;
  } else {
    PyErr_SetString(PyExc_TypeError,
                    "`__dlpack__` returned a capsule that is not named `dltensor` or `dltensor_versioned`");
    return false;
  }
  auto decoded = decode_dlpack_tensor(*tensor);
  if (!decoded) {
    PyErr_SetString(PyExc_TypeError, decoded.error().message.c_str());
    return false;
  }
  const std::string& name = decoded.value().dtype;
  Ref dtype = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!dtype) return false;
  out = DlpackMetadata{std::move(decoded).value().shape, std::move(dtype)};
  return true;
}

bool capsule_road(PyObject* value, std::optional<DlpackMetadata>& out) {
  Ref method = Ref::steal(PyObject_GetAttrString(value, "__dlpack__"));
  if (!method) return drop_pending_error();
  Ref capsule = Ref::steal(PyObject_CallNoArgs(method.get()));
  if (!capsule) {
    rewrap_pending_error("`Tensor` failed to read metadata from `__dlpack__`: {}");
    return false;
  }
  if (read_capsule(capsule.get(), out)) return true;
  // The producer's destructor frees the managed tensor; it may run Python
  // code, so it must not see our pending error.
  FetchedError err = fetch_error();
  capsule.reset();
  restore_error(std::move(err));
  return false;
}

}  // namespace

bool read_dlpack_metadata(PyObject* value, std::optional<DlpackMetadata>& out) {
  out.reset();
  // JAX's own array class produces DLPack: the probe, which makes a bound
  // method on every call, is left to other objects.
  PyObject* impl = nullptr;
  if (!backends::jax::jax_array_impl_type(impl)) return false;
  if (!impl || reinterpret_cast<PyObject*>(Py_TYPE(value)) != impl) {
    Ref method = Ref::steal(get_attr_named(value, kDlpackName));
    if (!method) return drop_pending_error();
  }
  switch (jax_array_road(value, out)) {
    case Step::Ok: return true;
    case Step::Failed: return false;
    case Step::Dropped: break;
  }
  switch (attribute_road(value, out)) {
    case Step::Ok: return true;
    case Step::Failed: return false;
    case Step::Dropped: break;
  }
  return capsule_road(value, out);
}

bool tensor_data_from_py(PyObject* value, TensorData& out) {
  std::optional<DlpackMetadata> meta;
  if (!read_dlpack_metadata(value, meta)) return false;
  if (meta) {
    out.shape = std::move(meta->shape);
    out.value = Ref::borrow(value);
    out.dtype = std::move(meta->dtype);
    return true;
  }
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) {
    rewrap_pending_error("`Tensor` value does not implement DLPack and NumPy fallback failed: {}");
    return false;
  }
  // One argument, even a tuple: a call built from the format "O" would
  // spread a tuple into `numpy.array`'s parameters.
  Ref array_fn = Ref::steal(PyObject_GetAttrString(numpy.get(), "array"));
  Ref array = Ref::steal(array_fn ? PyObject_CallFunctionObjArgs(array_fn.get(), value, nullptr) : nullptr);
  if (!array) {
    rewrap_pending_error("`Tensor` value does not implement DLPack and `numpy.array(value)` failed: {}");
    return false;
  }
  Ref shape = Ref::steal(PyObject_GetAttrString(array.get(), "shape"));
  if (!shape) return false;
  if (PyUnicode_Check(shape.get())) {
    PyErr_SetString(PyExc_TypeError, "`shape` is a string, which cannot be taken as a sequence of integers");
    return false;
  }
  std::vector<int64_t> dims;
  Ref iter = Ref::steal(PyObject_GetIter(shape.get()));
  if (!iter) return false;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    long long d = PyLong_AsLongLong(item.get());
    if (d == -1 && PyErr_Occurred()) return false;
    dims.push_back(d);
  }
  if (PyErr_Occurred()) return false;
  Ref dtype = Ref::steal(PyObject_GetAttrString(array.get(), "dtype"));
  if (!dtype) return false;
  out.shape = std::move(dims);
  out.value = std::move(array);
  out.dtype = std::move(dtype);
  return true;
}

}  // namespace ormik::frontend
