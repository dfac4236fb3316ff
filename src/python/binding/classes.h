// The module's classes and where their tables come from.
//
// Each class has one process-wide type object, made from a `PyType_Spec` on
// first use (the first module addition, instance creation or membership
// test) and kept until the process ends. That `PyType_Spec` takes whatever slots and
// methods were registered for the class when the library was loaded: the
// file that owns a class registers its layout, and any file may add bodies
// (operators, further methods) by a registration of its own, without
// touching the others.
//
//   const ClassRegistration tensor_iter_reg{ClassId::TensorIter, {
//       {Py_tp_iternext, entry_fn<tensor_iter_next, false>()}}};
#pragma once

#include <initializer_list>
#include <string_view>

#include "python/binding/ref.h"

namespace ormik::binding {

enum class ClassId { Model, Tensor, OP, TensorT, TensorTS, TensorIter };
inline constexpr int kClassCount = 6;

// What only the owner of a class says: the instance layout and the flags.
struct ClassLayout {
  const char* name;  // qualified: "ormik.Tensor"
  int basicsize;
  unsigned flags;
};

struct ClassRegistration {
  ClassRegistration(ClassId id, std::initializer_list<PyType_Slot> slots,
                    std::initializer_list<PyMethodDef> methods = {});
  ClassRegistration(ClassId id, ClassLayout layout, std::initializer_list<PyType_Slot> slots,
                    std::initializer_list<PyMethodDef> methods = {});
};

// The class's type object (borrowed; it lives for the process), made on
// first use. Null with an internal error set when it cannot be made.
PyTypeObject* class_type(ClassId id) noexcept;

// Whether `obj` is an instance of the class or of a subclass.
bool is_instance_of(PyObject* obj, ClassId id) noexcept;

// `obj` when it is an instance of the class; otherwise null with TypeError
// "'{}' object is not an instance of '{}'".
PyObject* require_instance(PyObject* obj, ClassId id) noexcept;

// A new, zeroed instance of `type` (the class or a subclass of it), made
// through the type's own allocator. Null with the error set.
PyObject* alloc_instance(PyTypeObject* type) noexcept;
// The common end of a payload class's deallocation: untracks from the
// collector (when tracked), frees the memory and drops the reference the
// instance held to its heap type. Call after destroying the payload.
void free_instance(PyObject* self) noexcept;

// The payload stored after the object head.
template <class Object>
Object* as_object(PyObject* self) noexcept {
  return reinterpret_cast<Object*>(self);
}

}  // namespace ormik::binding
