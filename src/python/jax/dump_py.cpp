#include "python/jax/dump_py.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>

#include "backends/jax/dump.h"
#include "platform/base/fnv.h"
#include "platform/base/format.h"
#include "python/binding/attrs.h"
#include "python/binding/error.h"
#include "python/binding/recursion.h"
#include "python/jax/setup_py.h"

namespace ormik::backends::jax {

using binding::RecursionGuard;
using binding::Ref;

namespace {

// Attribute names read here, interned once.
binding::AttrName k_device{"device"};
binding::AttrName k_device_kind{"device_kind"};
binding::AttrName k_dtype{"dtype"};
binding::AttrName k_id{"id"};
binding::AttrName k_lower{"lower"};
binding::AttrName k_platform{"platform"};
binding::AttrName k_shape{"shape"};
binding::AttrName k_sharding{"sharding"};
binding::AttrName k_weak_type{"weak_type"};
binding::AttrName k_sharding_object{"_sharding"};
binding::AttrName k_is_deleted{"is_deleted"};

// `obj.name`, or empty with any error cleared: a missing or failing
// attribute describes as "-".
Ref optional_attr(PyObject* obj, binding::AttrName& name) {
  Ref v = Ref::steal(binding::read_attr(obj, name));
  if (!v) PyErr_Clear();
  return v;
}

// The same for the long form, which keys executables: `out` is left empty
// for an attribute that is missing or fails with an ordinary error. A Ctrl-C
// or a lack of memory is no answer about the argument: false, with it set.
bool read_described_attr(PyObject* obj, binding::AttrName& name, Ref& out) {
  out = Ref::steal(binding::read_attr(obj, name));
  return out || binding::drop_pending_error();
}

bool append_utf8(PyObject* text, std::string& out) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (!data) return false;
  out.append(data, static_cast<size_t>(size));
  return true;
}

// str() of the values that fill most signatures, written without a call:
// a bool, and a tuple of ints (a shape). False when `obj` is neither.
bool append_plain_value_text(PyObject* obj, std::string& out) {
  if (obj == Py_True || obj == Py_False) {
    out += obj == Py_True ? "True" : "False";
    return true;
  }
  if (!PyTuple_CheckExact(obj)) return false;
  Py_ssize_t n = PyTuple_Size(obj);
  const size_t start = out.size();
  out += '(';
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GetItem(obj, i);
    int overflow = 0;
    long long v = PyLong_CheckExact(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : (overflow = 1, 0);
    if (overflow || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      out.resize(start);
      return false;
    }
    if (i) out += ", ";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  }
  out += n == 1 ? ",)" : ")";
  return true;
}

// The display text: str(), or repr() when str() raises; when both raise,
// the repr() error.
bool append_display_text(PyObject* obj, std::string& out) {
  if (append_plain_value_text(obj, out)) return true;
  Ref text = Ref::steal(PyObject_Str(obj));
  if (!text) {
    if (!binding::drop_pending_error()) return false;
    text = Ref::steal(PyObject_Repr(obj));
    if (!text) return false;
  }
  return append_utf8(text.get(), out);
}

// The text of an exception: str() of it.
std::string exception_text(PyObject* value) {
  std::string out;
  Ref text = value ? Ref::steal(PyObject_Str(value)) : Ref();
  if (!text || !append_utf8(text.get(), out)) {
    PyErr_Clear();
    out = "<exception str() failed>";
  }
  return out;
}

// Takes the pending error and returns its text.
std::string take_error_text() {
  binding::FetchedError err = binding::fetch_error();
  return exception_text(err.value.get());
}

// The plain text: str(), or str() of the exception that str() raised.
std::string plain_text(PyObject* obj) {
  std::string out;
  Ref text = Ref::steal(PyObject_Str(obj));
  if (text && append_utf8(text.get(), out)) return out;
  return take_error_text();
}

bool append_type_name(PyObject* obj, std::string& out) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(obj)));
  return name && append_utf8(name.get(), out);
}

// Texts of objects that many arguments share (dtypes, devices), remembered
// by identity. Each slot holds a reference, so an address is never reused
// while it is remembered. Direct-mapped: a collision replaces the older
// entry. Used with the interpreter lock held and no interpreter call between
// a lookup and the use of its text.
class IdentityTexts {
 public:
  const std::string* find(PyObject* obj) const {
    const Slot& s = slots_[index(obj)];
    return s.obj.get() == obj ? &s.text : nullptr;
  }
  void put(PyObject* obj, std::string text) {
    Slot& s = slots_[index(obj)];
    Ref old = std::move(s.obj);
    s.obj = Ref::borrow(obj);
    s.text = std::move(text);
    // `old` goes last: its finalizer may run any code.
  }

 private:
  struct Slot {
    Ref obj;
    std::string text;
  };
  static size_t index(PyObject* obj) {
    auto p = reinterpret_cast<uintptr_t>(obj);
    return static_cast<size_t>((p >> 4) ^ (p >> 12)) % kSlots;
  }
  static constexpr size_t kSlots = 64;
  std::array<Slot, kSlots> slots_;
};

// Lives for the process: its references are never released.
IdentityTexts& dtype_texts() {
  static auto* t = new IdentityTexts();
  return *t;
}
IdentityTexts& device_texts() {
  static auto* t = new IdentityTexts();
  return *t;
}
// An array keeps its sharding object, so a warm run on the same array
// finds its text here.
IdentityTexts& sharding_texts() {
  static auto* t = new IdentityTexts();
  return *t;
}

bool append_cached_display_text(IdentityTexts& cache, PyObject* obj, std::string& out) {
  if (const std::string* t = cache.find(obj)) {
    out += *t;
    return true;
  }
  std::string text;
  if (!append_display_text(obj, text)) return false;
  out += text;
  cache.put(obj, std::move(text));
  return true;
}

bool append_attr_display_text(PyObject* obj, binding::AttrName& name, std::string& out) {
  Ref v;
  if (!read_described_attr(obj, name, v)) return false;
  if (!v) {
    out += '-';
    return true;
  }
  return append_display_text(v.get(), out);
}

// "platform={},id={},kind={},display={}" of a device object.
bool append_device_text(PyObject* device, std::string& out) {
  if (const std::string* t = device_texts().find(device)) {
    out += *t;
    return true;
  }
  std::string text = "platform=";
  if (!append_attr_display_text(device, k_platform, text)) return false;
  text += ",id=";
  if (!append_attr_display_text(device, k_id, text)) return false;
  text += ",kind=";
  if (!append_attr_display_text(device, k_device_kind, text)) return false;
  text += ",display=";
  if (!append_display_text(device, text)) return false;
  out += text;
  device_texts().put(device, std::move(text));
  return true;
}

// Long descriptions of JAX arrays, remembered by the objects they follow
// from. An array's shape, dtype and weak type are those of its abstract
// value (`aval`); its sharding, and its device, follow from its sharding
// object; arrays made by one executable share both objects. So a live array
// of the same class, abstract value and sharding object as one described
// before describes alike, and three cheap reads stand in for five property
// calls, `device` alone costing more than the rest of a warm run's own
// work. Each slot holds its objects, so an address is never reused while it
// is remembered; direct-mapped, a collision replaces the older entry.
class ArrayTexts {
 public:
  struct Facts {
    PyObject* type;
    Ref aval;
    Ref sharding;
  };
  const std::string* find(const Facts& f) const {
    const Slot& s = slots_[index(f)];
    bool same = s.type.get() == f.type && s.aval.get() == f.aval.get() && s.sharding.get() == f.sharding.get();
    return same ? &s.text : nullptr;
  }
  void put(Facts f, std::string text) {
    Slot& s = slots_[index(f)];
    Slot old = std::move(s);
    s = Slot{Ref::borrow(f.type), std::move(f.aval), std::move(f.sharding), std::move(text)};
    // `old` goes last: its finalizers may run any code.
  }

 private:
  struct Slot {
    Ref type;
    Ref aval;
    Ref sharding;
    std::string text;
  };
  static size_t index(const Facts& f) {
    auto a = reinterpret_cast<uintptr_t>(f.aval.get());
    auto b = reinterpret_cast<uintptr_t>(f.sharding.get());
    return static_cast<size_t>((a >> 4) ^ (a >> 12) ^ (b >> 4) ^ (b >> 9)) % kSlots;
  }
  static constexpr size_t kSlots = 64;
  std::array<Slot, kSlots> slots_;
};

// Lives for the process: its references are never released.
ArrayTexts& array_texts() {
  static auto* t = new ArrayTexts();
  return *t;
}

// The descriptions of the very arrays described last, remembered by
// identity. A JAX array's class, abstract value and sharding never change,
// so an array that is still the one remembered (the same address, and its
// weak reference still alive, so not a newer array at a freed address)
// describes alike without a read, unless it was deleted since: that is not
// asked here (see forget_deleted_arrays). No array is kept alive by being
// remembered. Direct-mapped: a collision replaces the older entry.
class KnownArrays {
 public:
  const std::string* find(PyObject* obj) const {
    const Slot& s = slots_[index(obj)];
    if (s.obj != obj) return nullptr;
    // A weak reference's call runs no code and cannot fail.
    Ref alive = Ref::steal(PyObject_CallNoArgs(s.weak.get()));
    if (!alive) PyErr_Clear();
    return alive.get() == obj ? &s.text : nullptr;
  }
  // False only with an error that must not be dropped.
  bool put(PyObject* obj, const std::string& text) {
    Ref weak = Ref::steal(PyWeakref_NewRef(obj, nullptr));
    if (!weak) return binding::drop_pending_error();
    Slot& s = slots_[index(obj)];
    Slot old = std::move(s);
    s = Slot{obj, std::move(weak), text};
    // `old` goes last: dropping a weak reference may run a callback's code.
    return true;
  }
  void forget(PyObject* obj) {
    Slot& s = slots_[index(obj)];
    if (s.obj != obj) return;
    Slot old = std::move(s);
    s = Slot{};
  }

 private:
  struct Slot {
    PyObject* obj = nullptr;
    Ref weak;
    std::string text;
  };
  static size_t index(PyObject* obj) {
    auto p = reinterpret_cast<uintptr_t>(obj);
    return static_cast<size_t>((p >> 4) ^ (p >> 11)) % kSlots;
  }
  static constexpr size_t kSlots = 64;
  std::array<Slot, kSlots> slots_;
};

// Lives for the process: its references are never released.
KnownArrays& known_arrays() {
  static auto* k = new KnownArrays();
  return *k;
}

// The facts that key a live JAX array's description: 1 when `obj` is one
// (`facts` filled), 0 when it must be described in full, -1 with an error
// that must not be dropped (a Ctrl-C).
int array_facts(PyObject* obj, ArrayTexts::Facts& facts) {
  // Without JAX's concrete array class (another JAX keeps it elsewhere)
  // every array is described in full.
  if (!read_jax_array_aval(obj, facts.aval)) return binding::drop_pending_error() ? 0 : -1;
  if (!facts.aval) return 0;
  if (!binding::read_attr_if_present(obj, k_sharding_object, facts.sharding))
    return binding::drop_pending_error() ? 0 : -1;
  if (!facts.sharding) return 0;
  facts.type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  // A deleted array's device cannot be read: the full description says so.
  PyObject* is_deleted = k_is_deleted.get();
  Ref answer = Ref::steal(is_deleted ? PyObject_CallMethodObjArgs(obj, is_deleted, nullptr) : nullptr);
  if (!answer) return binding::drop_pending_error() ? 0 : -1;
  return answer.get() == Py_False ? 1 : 0;
}

// "shape={},dtype={}" of an argument.
bool append_shape_and_dtype(PyObject* obj, std::string& out) {
  out += "shape=";
  if (!append_attr_display_text(obj, k_shape, out)) return false;
  out += ",dtype=";
  Ref dtype;
  if (!read_described_attr(obj, k_dtype, dtype)) return false;
  if (dtype) return append_cached_display_text(dtype_texts(), dtype.get(), out);
  out += '-';
  return true;
}

// ",weak_type={},device={},sharding={}" of an argument.
bool append_placement(PyObject* obj, std::string& out) {
  out += ",weak_type=";
  if (!append_attr_display_text(obj, k_weak_type, out)) return false;
  out += ",device=";
  Ref device;
  if (!read_described_attr(obj, k_device, device)) return false;
  if (device) {
    if (PyCallable_Check(device.get())) {
      device = Ref::steal(PyObject_CallNoArgs(device.get()));
      if (!device) return false;
    }
    if (!append_device_text(device.get(), out)) return false;
  } else {
    out += '-';
  }
  out += ",sharding=";
  Ref sharding;
  if (!read_described_attr(obj, k_sharding, sharding)) return false;
  if (sharding) {
    if (!append_cached_display_text(sharding_texts(), sharding.get(), out)) return false;
  } else {
    out += '-';
  }
  return true;
}

bool describe_leaf_in_full(PyObject* obj, std::string& out) {
  if (!append_type_name(obj, out)) return false;
  out += '[';
  if (!append_shape_and_dtype(obj, out) || !append_placement(obj, out)) return false;
  out += ']';
  return true;
}

// A NumPy array differs from another only in shape and dtype: its weak
// type, device and sharding are its class's (NumPy's `device` is "cpu" for
// every array, and the others are missing), and the class's name cannot
// change. Those parts are described once, from the first array, and kept
// for the process. False with the error set.
bool describe_numpy_array(PyObject* obj, std::string& out) {
  static auto* parts = new std::pair<std::string, std::string>();  // name, placement
  if (parts->first.empty()) {
    std::string name, placement;
    if (!append_type_name(obj, name) || !append_placement(obj, placement)) return false;
    *parts = {name + '[', placement + ']'};
  }
  out += parts->first;
  if (!append_shape_and_dtype(obj, out)) return false;
  out += parts->second;
  return true;
}

bool describe_leaf(PyObject* obj, std::string& out) {
  PyObject* ndarray = nullptr;
  if (!numpy_array_type(ndarray)) return false;
  if (ndarray && reinterpret_cast<PyObject*>(Py_TYPE(obj)) == ndarray) return describe_numpy_array(obj, out);
  if (const std::string* text = known_arrays().find(obj)) {
    out += *text;
    return true;
  }
  ArrayTexts::Facts facts{};
  int known = array_facts(obj, facts);
  if (known < 0) return false;
  if (known == 0) return describe_leaf_in_full(obj, out);
  std::string text;
  if (const std::string* seen = array_texts().find(facts)) {
    text = *seen;
  } else {
    if (!describe_leaf_in_full(obj, text)) return false;
    array_texts().put(std::move(facts), text);
  }
  out += text;
  return known_arrays().put(obj, text);
}

// Sorts item texts in byte order and joins them with ",".
void append_sorted(std::vector<std::string>& items, std::string& out) {
  std::sort(items.begin(), items.end());
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
}

// The (key, value) pairs of a dict as a list, so that a dict changed by the
// code we call cannot pull items from under the walk.
Ref dict_items(PyObject* dict) { return Ref::steal(PyDict_Items(dict)); }

}  // namespace

bool describe_args_tuple(PyObject* tuple, std::string& out, const std::vector<std::string>* known, size_t offset) {
  Py_ssize_t n = PyTuple_Size(tuple);
  if (n < 0) return false;
  out += "tuple(";
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i) out += ',';
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(i)).ptr;
    out.append(digits, end);
    out += ':';
    const size_t at = static_cast<size_t>(i) - offset;
    if (known && static_cast<size_t>(i) >= offset && at < known->size() && !(*known)[at].empty()) {
      out += (*known)[at];
      continue;
    }
    if (!describe_arg(PyTuple_GetItem(tuple, i), out)) return false;
  }
  out += ')';
  return true;
}

bool describe_arg(PyObject* obj, std::string& out) {
  RecursionGuard depth(" while describing a JAX argument");
  if (!depth) return false;
  if (PyDict_Check(obj)) {
    Ref items = dict_items(obj);
    if (!items) return false;
    std::vector<std::string> texts;
    for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      std::string text;
      if (!append_display_text(PyTuple_GetItem(pair, 0), text)) return false;
      text += ':';
      if (!describe_arg(PyTuple_GetItem(pair, 1), text)) return false;
      texts.push_back(std::move(text));
    }
    out += "dict{";
    append_sorted(texts, out);
    out += '}';
    return true;
  }
  if (PyTuple_Check(obj)) return describe_args_tuple(obj, out);
  if (PyList_Check(obj)) {
    Ref items = Ref::steal(PyList_GetSlice(obj, 0, PY_SSIZE_T_MAX));
    if (!items) return false;
    out += "list[";
    for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
      if (i) out += ',';
      if (!describe_arg(PyList_GetItem(items.get(), i), out)) return false;
    }
    out += ']';
    return true;
  }
  return describe_leaf(obj, out);
}

bool forget_deleted_arrays(PyObject* obj, bool& any) {
  RecursionGuard depth(" while describing a JAX argument");
  if (!depth) return false;
  if (PyTuple_Check(obj) || PyList_Check(obj)) {
    Ref items = Ref::steal(PySequence_Tuple(obj));
    if (!items) return false;
    for (Py_ssize_t i = 0, n = PyTuple_Size(items.get()); i < n; ++i)
      if (!forget_deleted_arrays(PyTuple_GetItem(items.get(), i), any)) return false;
    return true;
  }
  if (PyDict_Check(obj)) {
    Ref values = Ref::steal(PyDict_Values(obj));
    if (!values) return false;
    for (Py_ssize_t i = 0, n = PyList_Size(values.get()); i < n; ++i)
      if (!forget_deleted_arrays(PyList_GetItem(values.get(), i), any)) return false;
    return true;
  }
  if (!known_arrays().find(obj)) return true;
  PyObject* is_deleted = k_is_deleted.get();
  Ref answer = Ref::steal(is_deleted ? PyObject_CallMethodObjArgs(obj, is_deleted, nullptr) : nullptr);
  if (!answer) return binding::drop_pending_error();
  if (answer.get() != Py_False) {
    known_arrays().forget(obj);
    any = true;
  }
  return true;
}

namespace {

// The short form; false with the Python error set (a type name that cannot
// be read, or nesting past the recursion limit). The error becomes text only
// at the top, where there is room to run str() on it.
bool describe_short_into(PyObject* obj, std::string& out) {
  RecursionGuard depth(" while describing a JAX argument");
  if (!depth) return false;
  auto join_items = [&](PyObject* seq, const char* open, const char* close) {
    out += open;
    const Py_ssize_t n = PySequence_Size(seq);  // a subclass's own __len__ may fail
    if (n < 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref item = Ref::steal(PySequence_GetItem(seq, i));
      if (!item) return false;
      if (i) out += ',';
      if (!describe_short_into(item.get(), out)) return false;
    }
    out += close;
    return true;
  };
  if (PyDict_Check(obj)) {
    Ref items = dict_items(obj);
    if (!items) return false;
    std::vector<std::string> texts;
    for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      std::string text = plain_text(PyTuple_GetItem(pair, 0));
      text += ':';
      if (!describe_short_into(PyTuple_GetItem(pair, 1), text)) return false;
      texts.push_back(std::move(text));
    }
    out += "dict{";
    append_sorted(texts, out);
    out += '}';
    return true;
  }
  if (PyTuple_Check(obj)) return join_items(obj, "tuple(", ")");
  if (PyList_Check(obj)) {
    Ref items = Ref::steal(PyList_GetSlice(obj, 0, PY_SSIZE_T_MAX));
    return items && join_items(items.get(), "list[", "]");
  }
  if (!append_type_name(obj, out)) return false;
  out += "[shape=";
  Ref shape = optional_attr(obj, k_shape);
  if (!shape) {
    out += '-';
  } else if (!append_plain_value_text(shape.get(), out)) {
    out += plain_text(shape.get());
  }
  out += ",dtype=";
  Ref dtype = optional_attr(obj, k_dtype);
  out += dtype ? plain_text(dtype.get()) : "-";
  out += ']';
  return true;
}

}  // namespace

Expected<std::string, ErrorText> describe_arg_short(PyObject* obj) {
  std::string out;
  if (!describe_short_into(obj, out)) return ErrorText{take_error_text()};
  return out;
}

Expected<std::string, ErrorText> hlo_text(PyObject* ir) {
  Ref method = Ref::steal(PyObject_GetAttrString(ir, "as_hlo_text"));
  Ref text = method ? Ref::steal(PyObject_CallNoArgs(method.get())) : Ref();
  std::string out;
  if (text) {
    if (!PyUnicode_Check(text.get())) {
      std::string kind;
      if (!append_type_name(text.get(), kind)) PyErr_Clear();
      return ErrorText{format("'{}' object cannot be converted to 'PyString'", kind)};
    }
    if (!append_utf8(text.get(), out)) return ErrorText{take_error_text()};
    return out;
  }
  // Left set for the caller: no fallback answers a Ctrl-C.
  if (!binding::pending_error_is_droppable()) return ErrorText{"interrupted"};
  PyErr_Clear();
  text = Ref::steal(PyObject_Str(ir));
  if (!text || !append_utf8(text.get(), out)) return ErrorText{take_error_text()};
  return out;
}

namespace {

// The lowered object for the IR dump: the run's callable lowered, or, when
// the run calls the plain function (JIT switched off), that function jitted
// and lowered.
Ref lower_for_dump(PyObject* callable, PyObject* args) {
  Ref lower;
  if (!binding::read_attr_if_present(callable, k_lower, lower)) return {};
  if (!lower) {
    PyObject* jax = import_jax();
    if (!jax) return {};
    Ref jit = Ref::steal(PyObject_GetAttrString(jax, "jit"));
    if (!jit) return {};
    Ref jitted = Ref::steal(PyObject_CallFunctionObjArgs(jit.get(), callable, nullptr));
    if (!jitted) return {};
    lower = Ref::steal(PyObject_GetAttrString(jitted.get(), "lower"));
    if (!lower) return {};
  }
  return Ref::steal(PyObject_Call(lower.get(), args, nullptr));
}

}  // namespace

bool dump_jax_ir(const JaxModule& module, PyObject* callable, PyObject* args, const std::vector<Ref>& runtime_args) {
  const JaxDumpConfig& config = jax_dump_config();
  if (!config.dir || !config.dump_ir) return true;

  std::string signature;
  for (size_t i = 0; i < runtime_args.size(); ++i) {
    auto text = describe_arg_short(runtime_args[i].get());
    if (!text) {
      signature = "arg_signature_error:" + text.error().text;
      break;
    }
    if (i) signature += ';';
    format_to(signature, "{}:{}", i, *text);
  }
  std::string source_hash = hash_hex(module.source_hash());
  const std::string key = format("{}:{}:{}", module.entry(), source_hash, signature);
  switch (claim_ir_dump(key)) {
    case IrDumpClaim::Poisoned:
      dump_warning("JAX IR dump cache lock is poisoned");
      return true;
    case IrDumpClaim::Seen:
      return true;
    case IrDumpClaim::First:
      break;
  }
  auto dir = open_dump_dir(*config.dir);
  if (!dir) return true;
  // Nothing was dumped: a later run tries again.
  auto interrupted = [&key] {
    release_ir_dump_claim(key);
    return false;
  };

  Ref lowered = lower_for_dump(callable, args);
  if (!lowered) {
    if (!binding::pending_error_is_droppable()) return interrupted();
    dump_warning(take_error_text());
    return true;
  }
  std::string stem = ir_dump_stem(module.entry(), module.source_hash(), fnv1a_64(signature));

  struct Dialect {
    const char* name;      // in the meta file
    const char* keyword;   // the `dialect` argument; null for none
    const char* extension;
  };
  static constexpr Dialect kDialects[] = {
      {"stablehlo", "stablehlo", "stablehlo.mlir"}, {"hlo", "hlo", "hlo.txt"}, {"default", nullptr, "ir.txt"}};
  std::vector<std::string> failures;
  std::optional<std::string> text;
  std::string error;
  const char* dialect = "error";
  const char* extension = nullptr;
  for (const Dialect& d : kDialects) {
    Ref ir;
    Ref compiler_ir = Ref::steal(PyObject_GetAttrString(lowered.get(), "compiler_ir"));
    Ref empty = compiler_ir ? Ref::steal(PyTuple_New(0)) : Ref();
    Ref kwargs = empty && d.keyword ? Ref::steal(Py_BuildValue("{s:s}", "dialect", d.keyword)) : Ref();
    if (empty && (kwargs || !d.keyword)) ir = Ref::steal(PyObject_Call(compiler_ir.get(), empty.get(), kwargs.get()));
    if (!ir) {
      if (!binding::pending_error_is_droppable()) return interrupted();
      failures.push_back(format("{}: {}", d.name, take_error_text()));
      continue;
    }
    auto got = hlo_text(ir.get());
    if (!got && PyErr_Occurred()) return interrupted();
    if (got) {
      text = std::move(*got);
      dialect = d.name;
      extension = d.extension;
    } else {
      error = std::move(got).error().text;
    }
    break;
  }
  if (!text && error.empty()) {
    error = "failed to dump JAX compiler IR:\n";
    for (size_t i = 0; i < failures.size(); ++i) {
      if (i) error += '\n';
      error += failures[i];
    }
  }

  if (text) {
    if (auto r = fs::write_file_atomic(dir->get(), format("{}.{}", stem, extension), *text); !r) {
      dump_warning(format("failed to write JAX IR dump `{}.{}`: {}", stem, extension, r.error()));
      return true;
    }
  } else if (auto r = fs::write_file_atomic(dir->get(), stem + ".ir_error.txt", error); !r) {
    dump_warning(format("failed to write JAX IR error dump `{}`: {}", stem, r.error()));
    return true;
  }
  if (auto e = write_ir_dump_meta(dir->get(), stem, module.entry(), module.source_hash(), signature, dialect,
                                  module.returns_rng_pair()))
    dump_warning(*e);
  return true;
}

}  // namespace ormik::backends::jax
