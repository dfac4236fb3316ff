// The `Tensor` class and its companions: `TensorT` and `TensorTS`, the
// values of the annotations `Tensor[elem_t]` and `Tensor[elem_t][shape]`,
// and `TensorIter`, iteration along the leading axis.
//
// All four hold arbitrary objects and take part in cyclic garbage
// collection. None of them changes the objects it holds after creation, so,
// like tuples, they only traverse: a cycle through them always passes an
// object that can clear it (a class, a list, an instance dict).
#include <new>

#include "python/binding/args.h"
#include "python/binding/classes.h"
#include "python/binding/guard.h"
#include "python/frontend/parser/values_py.h"
#include "python/frontend/tensor_py.h"

namespace ormik::frontend {

using namespace binding;

namespace {

// The object layout of `Tensor`: the payload lives right after the header. It is built by
// placement new in alloc_tensor and destroyed by hand in tensor_dealloc, so any path that
// allocates one must construct it before anything reads it.
struct TensorObject {
  PyObject_HEAD
  TensorData data;
};

// The value of `Tensor[elem_t]`. Only tensor_class_getitem makes one, and elem_t is whatever
// object was subscripted, unchecked.
struct TensorTObject {
  PyObject_HEAD
  Ref elem_t;
};

// The value of `Tensor[elem_t][shape]`. elem_t is shared with the TensorT it came from, and shape
// is the subscript key as given, such as the tuple (2, 3) for `[2, 3]`.
struct TensorTSObject {
  PyObject_HEAD
  Ref elem_t;
  Ref shape;
};

// value is the wrapped array itself, not the Tensor. index is the next position to read, and
// length is the leading dimension fixed when the iterator was made.
struct TensorIterObject {
  PyObject_HEAD
  Ref value;
  // Counts up from 0; the iterator is exhausted once this reaches length.
  uint64_t index;
  uint64_t length;
};

// All four classes are tracked by the collector. The three internal ones also refuse construction
// from Python, so they exist only as made in this file.
constexpr unsigned kValueFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
constexpr unsigned kInternalFlags = kValueFlags | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// Null when self is not a Tensor instance. The methods below test it before calling payload(),
// which casts without checking.
PyObject* tensor_payload_owner(PyObject* self) { return require_instance(self, ClassId::Tensor); }

// An unchecked cast, valid only for a Tensor or an instance of a subclass.
const TensorData& payload(PyObject* self) { return as_object<TensorObject>(self)->data; }

// Takes data by move. If allocation fails, data is destroyed with the parameter and null is
// returned.
PyObject* alloc_tensor(PyTypeObject* type, TensorData data) {
  PyObject* self = alloc_instance(type);
  if (!self) return nullptr;
  new (&as_object<TensorObject>(self)->data) TensorData(std::move(data));
  return self;
}

// --- Tensor -----------------------------------------------------------------

PyObject* tensor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // One required parameter, `value`, accepted positionally or by keyword.
  static const Params<1> params{"Tensor", {"value"}};
  std::array<PyObject*, 1> bound;
  if (!params.bind(args, kwargs, bound)) return nullptr;
  TensorData data;
  if (!tensor_data_from_py(bound[0], data)) return nullptr;
  return alloc_tensor(type, std::move(data));
}

// Untracking first keeps the collector from traversing a payload that is being destroyed.
void tensor_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  as_object<TensorObject>(self)->data.~TensorData();
  free_instance(self);
}

// Visiting the type is needed for heap types, whose instances hold a reference to their class.
int tensor_traverse(PyObject* self, visitproc visit, void* arg) {
  const TensorData& d = payload(self);
  Py_VISIT(d.value.get());
  Py_VISIT(d.dtype.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

// str and repr are those of the wrapped array, so a Tensor prints like the array it holds.
PyObject* tensor_str(PyObject* self) { return PyObject_Str(payload(self).value.get()); }
PyObject* tensor_repr(PyObject* self) { return PyObject_Repr(payload(self).value.get()); }

// The length is the leading dimension of the stored shape: shape {3, 4} gives 3. A 0-d tensor (an
// empty shape) has no length.
Py_ssize_t tensor_len(PyObject* self) {
  const TensorData& d = payload(self);
  if (d.shape.empty()) {
    PyErr_SetString(PyExc_TypeError, "len() of a 0-d tensor");
    return -1;
  }
  if (d.shape[0] < 0) {  // only a producer's own `shape` attribute can say so
    PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
    return -1;
  }
  return static_cast<Py_ssize_t>(d.shape[0]);
}

// Iteration yields one Tensor per position along axis 0, from 0 to length - 1.
PyObject* tensor_iter(PyObject* self) {
  const TensorData& d = payload(self);
  if (d.shape.empty()) {
    PyErr_SetString(PyExc_TypeError, "iteration over a 0-d tensor");
    return nullptr;
  }
  PyObject* it = alloc_instance(class_type(ClassId::TensorIter));
  if (!it) return nullptr;
  TensorIterObject* o = as_object<TensorIterObject>(it);
  // The iterator holds its own reference to the array, so it keeps working after the Tensor is
  // gone.
  new (&o->value) Ref(d.value);
  o->index = 0;
  // A negative leading dimension gives an iterator that is empty at once, where len() raises
  // instead.
  o->length = d.shape[0] < 0 ? 0 : static_cast<uint64_t>(d.shape[0]);
  return it;
}

// The class argument is ignored, so a subclass calling this still gets a plain Tensor.
PyObject* tensor_from_torch(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"from_torch", {"value"}};
  std::array<PyObject*, 1> bound;
  if (!params.bind(args, kwargs, bound)) return nullptr;
  return new_tensor_from_value(bound[0]);
}

// Backs both to_torch and to_tensor: each returns a new reference to the wrapped array, with no
// conversion.
PyObject* tensor_to_value(PyObject* self, PyObject*) {
  if (!tensor_payload_owner(self)) return nullptr;
  return payload(self).value.new_ref();
}

// Returns whatever the wrapped array's own tolist returns.
PyObject* tensor_tolist(PyObject* self, PyObject*) {
  if (!tensor_payload_owner(self)) return nullptr;
  return PyObject_CallMethod(payload(self).value.get(), "tolist", nullptr);
}

// A `Tensor` of a `Tensor` holds it as its value, so NumPy's conversion of a
// chain of them comes back here once per level, through frames that take
// far more C stack than the interpreter's recursion limit allows for: the
// levels on this thread are bounded here.
class ArrayNesting {
 public:
  // depth_ counts the nested conversions on this thread. Entering past kMaxValueNesting is not
  // counted; it sets RecursionError and makes the guard test false.
  ArrayNesting() : entered_(depth_ < kMaxValueNesting) {
    if (entered_) {
      ++depth_;
    } else {
      PyErr_SetString(PyExc_RecursionError,
                      "maximum recursion depth exceeded while converting a `Tensor` to a NumPy array");
    }
  }
  // Only a counted level is uncounted, so a refused entry leaves the depth unchanged.
  ~ArrayNesting() {
    if (entered_) --depth_;
  }
  ArrayNesting(const ArrayNesting&) = delete;
  ArrayNesting& operator=(const ArrayNesting&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  static thread_local int depth_;
  bool entered_;
};

thread_local int ArrayNesting::depth_ = 0;

// NumPy 2 passes `copy`, and warns (a future error) when it is refused; it
// is forwarded only when given, since NumPy 1 has no such parameter.
PyObject* tensor_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<2> params{"__array__", {"dtype", "copy"}, 0};
  std::array<PyObject*, 2> bound;
  if (!tensor_payload_owner(self) || !params.bind(args, kwargs, bound)) return nullptr;
  // The guard must live until numpy.asarray returns, because a nested Tensor re-enters this
  // function from inside that call.
  ArrayNesting level;
  if (!level) return nullptr;
  Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return nullptr;
  Ref asarray = Ref::steal(PyObject_GetAttrString(numpy.get(), "asarray"));
  if (!asarray) return nullptr;
  PyObject* value = payload(self).value.get();
  // A dtype of None counts as absent, so asarray(value) keeps the array's own dtype.
  bool has_dtype = bound[0] && bound[0] != Py_None;
  Ref call_args = Ref::steal(has_dtype ? PyTuple_Pack(2, value, bound[0]) : PyTuple_Pack(1, value));
  if (!call_args) return nullptr;
  Ref call_kwargs;
  // copy=None also counts as not given, so NumPy 1's asarray never receives a keyword it lacks.
  if (bound[1] && bound[1] != Py_None) {
    call_kwargs = Ref::steal(PyDict_New());
    if (!call_kwargs || PyDict_SetItemString(call_kwargs.get(), "copy", bound[1]) < 0) return nullptr;
  }
  // call_kwargs stays null when copy was absent, and PyObject_Call takes null as no keyword
  // arguments.
  return PyObject_Call(asarray.get(), call_args.get(), call_kwargs.get());
}

PyObject* tensor_dlpack(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"__dlpack__", {"stream"}, 0};
  std::array<PyObject*, 1> bound;
  if (!tensor_payload_owner(self) || !params.bind(args, kwargs, bound)) return nullptr;
  PyObject* value = payload(self).value.get();
  Ref method = Ref::steal(PyObject_GetAttrString(value, "__dlpack__"));
  if (!method) return nullptr;
  // Without a stream, __dlpack__ is called bare and the producer uses its default.
  if (!bound[0] || bound[0] == Py_None) return PyObject_CallNoArgs(method.get());
  // Producers take `stream` as a keyword (NumPy's takes it as nothing else).
  Ref no_args = Ref::steal(PyTuple_New(0));
  Ref kw = Ref::steal(PyDict_New());
  if (!no_args || !kw || PyDict_SetItemString(kw.get(), "stream", bound[0]) < 0) return nullptr;
  return PyObject_Call(method.get(), no_args.get(), kw.get());
}

PyObject* tensor_dlpack_device(PyObject* self, PyObject*) {
  if (!tensor_payload_owner(self)) return nullptr;
  // The device query is forwarded unchanged to the wrapped array.
  return PyObject_CallMethod(payload(self).value.get(), "__dlpack_device__", nullptr);
}

// `Tensor[x]` builds a TensorT holding a new reference to x; nothing checks that x is a type.
PyObject* tensor_class_getitem(PyObject* /*cls*/, PyObject* args, PyObject* kwargs) {
  static const Params<1> params{"__class_getitem__", {"elem_t"}};
  std::array<PyObject*, 1> bound;
  if (!params.bind(args, kwargs, bound)) return nullptr;
  PyObject* self = alloc_instance(class_type(ClassId::TensorT));
  if (!self) return nullptr;
  new (&as_object<TensorTObject>(self)->elem_t) Ref(Ref::borrow(bound[0]));
  return self;
}

// Ties these slots and methods to ClassId::Tensor; class_type(ClassId::Tensor) looks the type up
// from that id.
const ClassRegistration tensor_class{
    ClassId::Tensor,
    {"ormik.Tensor", sizeof(TensorObject), kValueFlags},
    {
        {Py_tp_new, entry_fn<tensor_new>()},
        {Py_tp_dealloc, entry_fn<tensor_dealloc>()},
        {Py_tp_traverse, reinterpret_cast<void*>(&tensor_traverse)},
        {Py_tp_str, entry_fn<tensor_str>()},
        {Py_tp_repr, entry_fn<tensor_repr>()},
        {Py_mp_length, entry_fn<tensor_len>()},
        {Py_tp_iter, entry_fn<tensor_iter>()},
        {Py_tp_doc, const_cast<char*>("Tensor(value)\n--\n\n")},
    },
    {
        {"from_torch", method_fn<tensor_from_torch>(), METH_VARARGS | METH_KEYWORDS | METH_CLASS, nullptr},
        {"to_torch", method_fn<tensor_to_value>(), METH_NOARGS, nullptr},
        {"to_tensor", method_fn<tensor_to_value>(), METH_NOARGS, nullptr},
        {"tolist", method_fn<tensor_tolist>(), METH_NOARGS, nullptr},
        {"__array__", method_fn<tensor_array>(), METH_VARARGS | METH_KEYWORDS, nullptr},
        {"__dlpack__", method_fn<tensor_dlpack>(), METH_VARARGS | METH_KEYWORDS, nullptr},
        {"__dlpack_device__", method_fn<tensor_dlpack_device>(), METH_NOARGS, nullptr},
        {"__class_getitem__", method_fn<tensor_class_getitem>(), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
         nullptr},
    }};

// --- TensorT and TensorTS ---------------------------------------------------

void tensort_dealloc(PyObject* self) {
  // Untracked before elem_t is released, for the same reason as in tensor_dealloc.
  PyObject_GC_UnTrack(self);
  as_object<TensorTObject>(self)->elem_t.~Ref();
  free_instance(self);
}

int tensort_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_object<TensorTObject>(self)->elem_t.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

PyObject* tensort_str(PyObject* self) {
  // %S uses str() of elem_t, so the annotation prints as `Tensor[...]` around that text.
  return PyUnicode_FromFormat("Tensor[%S]", as_object<TensorTObject>(self)->elem_t.get());
}

// Subscripting a TensorT leaves it unchanged and returns a new TensorTS, so one `Tensor[t]` can be
// used with several shapes.
PyObject* tensort_getitem(PyObject* self, PyObject* key) {
  PyObject* ts = alloc_instance(class_type(ClassId::TensorTS));
  if (!ts) return nullptr;
  TensorTSObject* o = as_object<TensorTSObject>(ts);
  // Copying the Ref adds a reference, so the TensorTS keeps elem_t alive on its own.
  new (&o->elem_t) Ref(as_object<TensorTObject>(self)->elem_t);
  new (&o->shape) Ref(Ref::borrow(key));
  return ts;
}

const ClassRegistration tensort_class{
    ClassId::TensorT,
    {"ormik.TensorT", sizeof(TensorTObject), kInternalFlags},
    {
        {Py_tp_dealloc, entry_fn<tensort_dealloc>()},
        {Py_tp_traverse, reinterpret_cast<void*>(&tensort_traverse)},
        {Py_tp_str, entry_fn<tensort_str>()},
        {Py_tp_repr, entry_fn<tensort_str>()},
        {Py_mp_subscript, entry_fn<tensort_getitem>()},
    }};

void tensorts_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  TensorTSObject* o = as_object<TensorTSObject>(self);
  o->elem_t.~Ref();
  // Both payload references are released, matching the two placement constructions in
  // tensort_getitem.
  o->shape.~Ref();
  free_instance(self);
}

int tensorts_traverse(PyObject* self, visitproc visit, void* arg) {
  TensorTSObject* o = as_object<TensorTSObject>(self);
  Py_VISIT(o->elem_t.get());
  Py_VISIT(o->shape.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

PyObject* tensorts_str(PyObject* self) {
  TensorTSObject* o = as_object<TensorTSObject>(self);
  // A shape key of (2, 3) appears as `[(2, 3)]`, since str() of the tuple is used.
  return PyUnicode_FromFormat("Tensor[%S][%S]", o->elem_t.get(), o->shape.get());
}

const ClassRegistration tensorts_class{
    ClassId::TensorTS,
    {"ormik.TensorTS", sizeof(TensorTSObject), kInternalFlags},
    {
        {Py_tp_dealloc, entry_fn<tensorts_dealloc>()},
        {Py_tp_traverse, reinterpret_cast<void*>(&tensorts_traverse)},
        {Py_tp_str, entry_fn<tensorts_str>()},
        {Py_tp_repr, entry_fn<tensorts_str>()},
    }};

// --- TensorIter -------------------------------------------------------------

void tensor_iter_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  as_object<TensorIterObject>(self)->value.~Ref();
  free_instance(self);
}

int tensor_iter_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_object<TensorIterObject>(self)->value.get());
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

// An iterator is its own iterable, so iter() on it returns it with a new reference.
PyObject* tensor_iter_self(PyObject* self) { return Py_NewRef(self); }

PyObject* tensor_iter_next(PyObject* self) {
  TensorIterObject* o = as_object<TensorIterObject>(self);
  if (o->index >= o->length) return nullptr;  // exhausted: no error set
  // The index moves first, so a failing item is skipped by the next call.
  uint64_t at = o->index++;
  // Calling `__getitem__` by name looks the method up on the array object on each step.
  Ref index = Ref::steal(PyLong_FromUnsignedLongLong(at));
  Ref name = Ref::steal(PyUnicode_FromString("__getitem__"));
  if (!index || !name) return nullptr;
  Ref item = Ref::steal(PyObject_CallMethodObjArgs(o->value.get(), name.get(), index.get(), nullptr));
  if (!item) return nullptr;
  // Each item is wrapped and converted anew, so the rows of a 2-d array come back as 1-d Tensors,
  // each with its own shape.
  return new_tensor_from_value(item.get());
}

const ClassRegistration tensor_iter_class{
    ClassId::TensorIter,
    {"ormik.TensorIter", sizeof(TensorIterObject), kInternalFlags},
    {
        {Py_tp_dealloc, entry_fn<tensor_iter_dealloc>()},
        {Py_tp_traverse, reinterpret_cast<void*>(&tensor_iter_traverse)},
        {Py_tp_iter, entry_fn<tensor_iter_self>()},
        {Py_tp_iternext, entry_fn<tensor_iter_next, false>()},
    }};

}  // namespace

// Instances of subclasses count as Tensors.
bool is_tensor_instance(PyObject* obj) noexcept { return is_instance_of(obj, ClassId::Tensor); }

// The pointer borrows from obj and stays valid only while obj is alive.
const TensorData* tensor_data_of(PyObject* obj) noexcept {
  return is_tensor_instance(obj) ? &payload(obj) : nullptr;
}

// Returns null if the Tensor class type cannot be obtained; otherwise it builds the object as
// alloc_tensor does.
PyObject* new_tensor_object(TensorData data) {
  PyTypeObject* type = class_type(ClassId::Tensor);
  if (!type) return nullptr;
  return alloc_tensor(type, std::move(data));
}

// Converts first and allocates second, so a failed conversion leaves nothing allocated.
PyObject* new_tensor_from_value(PyObject* obj) {
  TensorData data;
  if (!tensor_data_from_py(obj, data)) return nullptr;
  return new_tensor_object(std::move(data));
}

// A Tensor hands back its own array without conversion. Any other value is converted afresh, and
// only its array's reference is released out of the temporary payload; the shape and dtype that
// were read are dropped.
PyObject* tensor_value_of(PyObject* obj) {
  if (const TensorData* d = tensor_data_of(obj)) return d->value.new_ref();
  TensorData data;
  if (!tensor_data_from_py(obj, data)) return nullptr;
  return data.value.release();
}

}  // namespace ormik::frontend
