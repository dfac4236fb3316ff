// `Tensor`'s arithmetic operators and its computing methods. None of them
// computes anything itself: each calls one of the shared built-in
// definitions through the ordinary op call path, with the wrapped array
// first, and wraps the result as a new `Tensor`. So `t + 1.0` is checked
// like a call of `__add__` in a decorated function: element types must
// match exactly and shapes follow the built-ins' rules.
#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "backends/jax/call_key.h"
#include "frontend/intrinsics.h"
#include "python/binding/args.h"
#include "python/binding/classes.h"
#include "python/binding/guard.h"
#include "python/frontend/op_call_py.h"
#include "python/frontend/tensor_py.h"

namespace ormik::frontend {

using namespace binding;

namespace {

// A shared definition with its share of the call key, computed once.
struct TensorOp {
  OpDefPtr def;
  uint64_t hash = 0;
};

// The built-ins that the operators and methods below call, marked as the
// library loads: a registration that names `tensor_op<Id>` instantiates it,
// and with it the mark of `Id`.
std::array<bool, core::kBuiltinCount>& called_by_tensor() {
  static std::array<bool, core::kBuiltinCount> called{};
  return called;
}
template <core::BuiltinId Id>
const bool kCalledByTensor = (called_by_tensor()[static_cast<size_t>(Id)] = true);

// The shared definition of the built-in `Id`, one of those `Tensor` calls.
template <core::BuiltinId Id>
const TensorOp* tensor_op() {
  static_assert(core::builtin_info(Id).tensor_position != 0, "not a Tensor operator definition");
  (void)kCalledByTensor<Id>;
  static const TensorOp op = [] {
    const TensorOpDefinition* def = tensor_op_definition(core::builtin_name(Id));
    if (!def || !*def) return TensorOp{};
    return TensorOp{def->value(), backends::jax::opdef_key_hash(*def->value())};
  }();
  if (!op.def) {
    const TensorOpDefinition* def = tensor_op_definition(core::builtin_name(Id));
    raise_internal_error(def && !*def ? def->error().message : "missing Tensor operator definition");
    return nullptr;
  }
  return &op;
}

#define TENSOR_OP(id) tensor_op<core::BuiltinId::id>

using TensorOpFn = const TensorOp* (*)();

// The call of `op` on `values` (a tuple), its result wrapped as a `Tensor`.
PyObject* call_builtin_op_to_tensor(TensorOpFn op_fn, PyObject* values) {
  const TensorOp* op = op_fn();
  if (!op) return nullptr;
  Ref result = Ref::steal(call_op_from_python(op->def, op->hash, values, nullptr));
  if (!result) return nullptr;
  return new_tensor_from_value(result.get());
}

PyObject* call_tensor_binary_op(PyObject* self_value, PyObject* other, TensorOpFn op, bool reflected) {
  Ref other_value = Ref::steal(tensor_value_of(other));
  if (!other_value) return nullptr;
  Ref values = Ref::steal(reflected ? PyTuple_Pack(2, other_value.get(), self_value)
                                    : PyTuple_Pack(2, self_value, other_value.get()));
  if (!values) return nullptr;
  return call_builtin_op_to_tensor(op, values.get());
}

// The values are `self_value` followed by the items of `items`, unchanged.
PyObject* call_tensor_op_with_tuple(PyObject* self_value, TensorOpFn op, PyObject* items) {
  const Py_ssize_t n = PyTuple_Size(items);
  if (n < 0) return nullptr;
  Ref values = Ref::steal(PyTuple_New(n + 1));
  if (!values) return nullptr;
  PyTuple_SetItem(values.get(), 0, Py_NewRef(self_value));
  for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SetItem(values.get(), i + 1, Py_NewRef(PyTuple_GetItem(items, i)));
  return call_builtin_op_to_tensor(op, values.get());
}

bool check_pow_modulo(PyObject* modulo) {
  if (!modulo || modulo == Py_None) return true;
  PyErr_SetString(PyExc_TypeError, "`Tensor.__pow__` does not support modulo");
  return false;
}

// The wrapped array of a method's receiver (borrowed), or null with the
// TypeError of a receiver that is not a `Tensor`.
PyObject* receiver_value(PyObject* self) {
  if (!require_instance(self, ClassId::Tensor)) return nullptr;
  return tensor_data_of(self)->value.get();
}

// --- Operators --------------------------------------------------------------

// One body of a binary operator: `receiver` is the operand that owns it,
// on the left (forward) or on the right (reflected). Not a `Tensor`: not
// ours to compute, and no error.
template <TensorOpFn Op>
PyObject* tensor_binary_body(PyObject* receiver, PyObject* other, bool reflected, PyObject* modulo = nullptr) {
  const TensorData* self = tensor_data_of(receiver);
  if (!self) return Py_NewRef(Py_NotImplemented);
  if (!check_pow_modulo(modulo)) return nullptr;
  return call_tensor_binary_op(self->value.get(), other, Op, reflected);
}

// The interpreter hands a number slot (left, right) whichever of them is
// the `Tensor`.
template <TensorOpFn Op>
PyObject* tensor_binary_slot(PyObject* left, PyObject* right) {
  PyObject* r = tensor_binary_body<Op>(left, right, false);
  if (r != Py_NotImplemented) return r;
  Py_DECREF(r);
  return tensor_binary_body<Op>(right, left, true);
}

PyObject* tensor_power_slot(PyObject* left, PyObject* right, PyObject* modulo) {
  constexpr TensorOpFn op = TENSOR_OP(Pow);
  PyObject* r = tensor_binary_body<op>(left, right, false, modulo);
  if (r != Py_NotImplemented) return r;
  Py_DECREF(r);
  return tensor_binary_body<op>(right, left, true, modulo);
}

template <TensorOpFn Op>
PyObject* tensor_unary_slot(PyObject* self) {
  PyObject* value = receiver_value(self);
  if (!value) return nullptr;
  Ref values = Ref::steal(PyTuple_Pack(1, value));
  if (!values) return nullptr;
  return call_builtin_op_to_tensor(Op, values.get());
}

// --- Methods ----------------------------------------------------------------

// `sum(*dims)` and the like: the arguments are passed on unchanged.
template <TensorOpFn Op>
PyObject* tensor_varargs_method(PyObject* self, PyObject* args) {
  PyObject* value = receiver_value(self);
  if (!value) return nullptr;
  return call_tensor_op_with_tuple(value, Op, args);
}

template <TensorOpFn Op>
PyObject* tensor_noargs_method(PyObject* self, PyObject*) {
  return tensor_unary_slot<Op>(self);
}

// `concat(other)` and the like: `other` as an array.
template <TensorOpFn Op, const Params<1>* P>
PyObject* tensor_other_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> bound;
  PyObject* value = receiver_value(self);
  if (!value || !P->bind(args, kwargs, bound)) return nullptr;
  return call_tensor_binary_op(value, bound[0], Op, false);
}

// `unsqueeze(dim)`: the one argument unchanged.
template <TensorOpFn Op, const Params<1>* P>
PyObject* tensor_one_arg_method(PyObject* self, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, 1> bound;
  PyObject* value = receiver_value(self);
  if (!value || !P->bind(args, kwargs, bound)) return nullptr;
  Ref values = Ref::steal(PyTuple_Pack(2, value, bound[0]));
  if (!values) return nullptr;
  return call_builtin_op_to_tensor(Op, values.get());
}

// `reshape` types its shape as a list of integers, and a Python tuple
// converts to a tuple term, which that check refuses: the usual
// `t.reshape((3, 2))` is passed as the list of its items.
PyObject* tensor_reshape(PyObject* self, PyObject* args, PyObject* kwargs) {
  static constexpr Params<1> params{"reshape", {"shape"}};
  std::array<PyObject*, 1> bound;
  PyObject* value = receiver_value(self);
  if (!value || !params.bind(args, kwargs, bound)) return nullptr;
  Ref shape = Ref::steal(PyTuple_Check(bound[0]) ? PySequence_List(bound[0]) : Py_NewRef(bound[0]));
  if (!shape) return nullptr;
  Ref values = Ref::steal(PyTuple_Pack(2, value, shape.get()));
  if (!values) return nullptr;
  return call_builtin_op_to_tensor(TENSOR_OP(Reshape), values.get());
}

constexpr Params<1> concat_params{"concat", {"other"}};
constexpr Params<1> larger_params{"larger", {"other"}};
constexpr Params<1> smaller_params{"smaller", {"other"}};
constexpr Params<1> unsqueeze_params{"unsqueeze", {"dim"}};

const ClassRegistration tensor_operators{
    ClassId::Tensor,
    {
        {Py_nb_add, entry_fn<tensor_binary_slot<TENSOR_OP(Add)>>()},
        {Py_nb_subtract, entry_fn<tensor_binary_slot<TENSOR_OP(Sub)>>()},
        {Py_nb_multiply, entry_fn<tensor_binary_slot<TENSOR_OP(Mul)>>()},
        {Py_nb_matrix_multiply, entry_fn<tensor_binary_slot<TENSOR_OP(Matmul)>>()},
        {Py_nb_true_divide, entry_fn<tensor_binary_slot<TENSOR_OP(Truediv)>>()},
        {Py_nb_power, entry_fn<tensor_power_slot>()},
        {Py_nb_negative, entry_fn<tensor_unary_slot<TENSOR_OP(Neg)>>()},
        {Py_nb_positive, entry_fn<tensor_unary_slot<TENSOR_OP(Pos)>>()},
    },
    {
        {"sum", method_fn<tensor_varargs_method<TENSOR_OP(Sum)>>(), METH_VARARGS, nullptr},
        {"avg", method_fn<tensor_varargs_method<TENSOR_OP(Avg)>>(), METH_VARARGS, nullptr},
        {"max", method_fn<tensor_varargs_method<TENSOR_OP(Max)>>(), METH_VARARGS, nullptr},
        {"min", method_fn<tensor_varargs_method<TENSOR_OP(Min)>>(), METH_VARARGS, nullptr},
        {"permute", method_fn<tensor_varargs_method<TENSOR_OP(Permute)>>(), METH_VARARGS, nullptr},
        {"exp", method_fn<tensor_noargs_method<TENSOR_OP(Exp)>>(), METH_NOARGS, nullptr},
        {"log", method_fn<tensor_noargs_method<TENSOR_OP(Log)>>(), METH_NOARGS, nullptr},
        {"sqrt", method_fn<tensor_noargs_method<TENSOR_OP(Sqrt)>>(), METH_NOARGS, nullptr},
        {"concat", method_fn<tensor_other_method<TENSOR_OP(Concat), &concat_params>>(),
         METH_VARARGS | METH_KEYWORDS, nullptr},
        {"larger", method_fn<tensor_other_method<TENSOR_OP(Larger), &larger_params>>(),
         METH_VARARGS | METH_KEYWORDS, nullptr},
        {"smaller", method_fn<tensor_other_method<TENSOR_OP(Smaller), &smaller_params>>(),
         METH_VARARGS | METH_KEYWORDS, nullptr},
        {"unsqueeze", method_fn<tensor_one_arg_method<TENSOR_OP(Unsqueeze), &unsqueeze_params>>(),
         METH_VARARGS | METH_KEYWORDS, nullptr},
        {"reshape", method_fn<tensor_reshape>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    }};

}  // namespace

std::vector<std::string_view> builtins_called_by_tensor() {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < core::kBuiltinCount; ++i) {
    if (called_by_tensor()[i]) out.push_back(core::builtin_name(static_cast<core::BuiltinId>(i)));
  }
  return out;
}

}  // namespace ormik::frontend
