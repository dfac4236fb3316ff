/*
 * Collects, per ClassId, the layout, slots and methods that static ClassRegistration objects
 * contribute, and on first request turns them into a heap type through PyType_FromSpec, cached in
 * the same table. A registration must have run before the first class_type call for its id,
 * because the type is built from whatever the table holds at that moment. The remaining helpers
 * test membership, allocate instances through the type's allocator, and free them again.
 */
#include "python/binding/classes.h"

#include <array>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "python/binding/error.h"

namespace ormik::binding {

namespace {

struct ClassTables {
  // A null name means no owner registered a layout; make_type refuses to build the type then.
  ClassLayout layout{nullptr, 0, 0};
  std::vector<PyType_Slot> slots;
  std::vector<PyMethodDef> methods;
  PyTypeObject* type = nullptr;
};

// Filled by static initialisers; never freed, because the type objects keep
// pointers into the method tables until the process ends.
std::array<ClassTables, kClassCount>& registry() {
  // Made on the first call, so registrations in other files' static initialisers find it ready
  // whatever their initialisation order.
  static auto* tables = new std::array<ClassTables, kClassCount>();
  return *tables;
}

// ClassId values index the array directly, so kClassCount must equal the number of enumerators.
ClassTables& tables_of(ClassId id) { return registry()[static_cast<size_t>(id)]; }

// "ormik.Tensor" gives "Tensor"; a name without a dot is returned whole.
const char* short_name(const char* qualified) {
  std::string_view q(qualified);
  size_t dot = q.rfind('.');
  return dot == std::string_view::npos ? qualified : qualified + dot + 1;
}

PyTypeObject* make_type(ClassTables& t) {
  if (!t.layout.name) {
    raise_internal_error("internal error: a class was used without a registered layout");
    return nullptr;
  }
  // The slots are copied so the stored list stays unterminated, but the method sentinel goes into
  // t.methods itself because the Py_tp_methods slot points at that storage.
  std::vector<PyType_Slot> slots = t.slots;
  if (!t.methods.empty()) {
    t.methods.push_back({nullptr, nullptr, 0, nullptr});
    slots.push_back({Py_tp_methods, t.methods.data()});
  }
  slots.push_back({0, nullptr});
  PyType_Spec spec{t.layout.name, t.layout.basicsize, 0, t.layout.flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) {
    // The error is taken out first so it is rendered before the internal error replaces it.
    FetchedError err = fetch_error();
    raise_internal_error(format("internal error: could not create the type object of `{}`: {}",
                                short_name(t.layout.name), render_error(err)));
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

ClassRegistration::ClassRegistration(ClassId id, std::initializer_list<PyType_Slot> slots,
                                     std::initializer_list<PyMethodDef> methods) {
  ClassTables& t = tables_of(id);
  // Registrations append, so several for one id accumulate in static-initialisation order.
  t.slots.insert(t.slots.end(), slots.begin(), slots.end());
  t.methods.insert(t.methods.end(), methods.begin(), methods.end());
}

ClassRegistration::ClassRegistration(ClassId id, ClassLayout layout,
                                     std::initializer_list<PyType_Slot> slots,
                                     std::initializer_list<PyMethodDef> methods)
    : ClassRegistration(id, slots, methods) {
  // A later layout registration for the same id overwrites this one.
  tables_of(id).layout = layout;
}

PyTypeObject* class_type(ClassId id) noexcept {
  ClassTables& t = tables_of(id);
  // The interpreter lock makes this once per process.
  if (!t.type) t.type = make_type(t);
  return t.type;
}

bool is_instance_of(PyObject* obj, ClassId id) noexcept {
  PyTypeObject* type = class_type(id);
  if (!type) {
    // A type that cannot be made makes the answer false, with its error cleared.
    PyErr_Clear();
    return false;
  }
  return Py_TYPE(obj) == type || PyType_IsSubtype(Py_TYPE(obj), type);
}

PyObject* require_instance(PyObject* obj, ClassId id) noexcept {
  PyTypeObject* type = class_type(id);
  if (!type) return nullptr;
  if (Py_TYPE(obj) == type || PyType_IsSubtype(Py_TYPE(obj), type)) return obj;
  // If a name lookup fails, its own error is left set instead of the TypeError.
  Ref got = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  Ref want = Ref::steal(PyType_GetName(type));
  if (!got || !want) return nullptr;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%U'", got.get(), want.get());
  return nullptr;
}

PyObject* alloc_instance(PyTypeObject* type) noexcept {
  // A subclass may install its own allocator; PyType_GenericAlloc is the fallback.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (!alloc) alloc = PyType_GenericAlloc;
  return alloc(type, 0);
}

void free_instance(PyObject* self) noexcept {
  PyTypeObject* type = Py_TYPE(self);
  // The object is untracked before its memory is freed, so the collector never visits freed
  // memory.
  if (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // `type` was read before the free, and dropping it releases the reference each heap-type
  // instance holds.
  Py_DECREF(type);
}

}  // namespace ormik::binding
