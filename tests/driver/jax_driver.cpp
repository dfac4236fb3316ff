// A test-only extension module, never part of the wheel: it drives the JAX
// runtime with hand-written modules and types, so that loading, caching,
// conversion and dumps are tested without the compiler in front of them.
//
//   import _ormik_jax_driver as d
//   d.run("main", source, [x])            # run_jax_module
//   d.marshal(3.0, "f32")                 # one argument conversion
//
// Core types are written as small Python values: "f64", "bf16", "i32",
// "bool", "str", ("tensor", elem), ("list", elem), ("tuple", [t, ...]),
// ("record", [(name, t), ...]); anything else stands for a type the
// conversion passes through.
#include <string>
#include <vector>

#include "python/binding/error.h"
#include "python/binding/guard.h"
#include "python/frontend/tensor_py.h"
#include "python/jax/convert_py.h"
#include "python/jax/dump_py.h"
#include "python/jax/run_py.h"
#include "python/jax/setup_py.h"

namespace {

using namespace ormik;
using namespace ormik::backends::jax;
using binding::Ref;
using core::Expr;
using core::ExprBox;

bool parse_type(PyObject* desc, Expr& out);

// Copies any sequence into a list, then parses each item in order and appends it to out; it stops
// at the first item that fails and returns false with the Python error still set, leaving out
// holding only the items parsed so far.
bool parse_type_list(PyObject* seq, core::ExprList& out) {
  Ref items = Ref::steal(PySequence_List(seq));
  if (!items) return false;
  for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
    Expr e = Expr::U{};
    if (!parse_type(PyList_GetItem(items.get(), i), e)) return false;
    out.push_back(std::move(e));
  }
  return true;
}

// Returns false only when a Python error is pending; every shape it does not recognise still
// succeeds, as Expr::U. Text maps to scalar types by exact name or prefix, and two-item tuples
// dispatch on their first item.
bool parse_type(PyObject* desc, Expr& out) {
  if (PyUnicode_Check(desc)) {
    std::string s;
    if (!binding::utf8_of(desc, s)) return false;
    // Reads the digits after the prefix as a bit width: "bf16" skips 2 and gives 16, "f64" skips 1
    // and gives 64, and "i32" gives 32.
    auto bits = [&](size_t skip) { return static_cast<uint8_t>(std::stoi(s.substr(skip))); };
    if (s == "bool") {
      out = Expr::Bool{};
    } else if (s == "str") {
      out = Expr::StringT{};
    } else if (s.rfind("bf", 0) == 0) {
      out = Expr::FloatT{true, bits(2), {}};
    } else if (s.rfind("f", 0) == 0) {
      out = Expr::FloatT{false, bits(1), {}};
    } else if (s.rfind("i", 0) == 0) {
      out = Expr::IntT{bits(1), {}};
    } else {
      out = Expr::String{s, {}};
    }
    return true;
  }
  // Non-text values and tuples of any other length stand for pass-through types.
  if (!PyTuple_Check(desc) || PyTuple_Size(desc) != 2) {
    out = Expr::U{};
    return true;
  }
  std::string kind;
  // The kind must be text; a non-text first item is the one failure here.
  if (!binding::utf8_of(PyTuple_GetItem(desc, 0), kind)) return false;
  PyObject* arg = PyTuple_GetItem(desc, 1);
  // Both kinds parse one element type; a tensor also carries an empty Expr::List next to it, while
  // a list carries only the element.
  if (kind == "tensor" || kind == "list") {
    Expr elem = Expr::U{};
    if (!parse_type(arg, elem)) return false;
    if (kind == "tensor")
      out = Expr::TensorT{ExprBox(std::move(elem)), ExprBox(Expr(Expr::List{{}, {}})), {}};
    else
      out = Expr::ListT{ExprBox(std::move(elem)), {}};
    return true;
  }
  if (kind == "tuple") {
    core::ExprList elems;
    if (!parse_type_list(arg, elems)) return false;
    out = Expr::TupleT{std::move(elems), {}};
    return true;
  }
  // Each field is read by sequence indexing, so a field may be a list or a tuple; fields keep
  // their given order and names are not checked for repeats.
  if (kind == "record") {
    Ref items = Ref::steal(PySequence_List(arg));
    if (!items) return false;
    core::RecordFields fields;
    for (Py_ssize_t i = 0, n = PyList_Size(items.get()); i < n; ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      std::string name;
      Expr ty = Expr::U{};
      Ref field = Ref::steal(PySequence_GetItem(pair, 0));
      if (!field || !binding::utf8_of(field.get(), name)) return false;
      Ref t = Ref::steal(PySequence_GetItem(pair, 1));
      if (!t || !parse_type(t.get(), ty)) return false;
      fields.emplace_back(std::move(name), std::move(ty));
    }
    out = Expr::RecordT{std::move(fields), {}};
    return true;
  }
  // An unknown kind in a well-formed pair also passes through as Expr::U.
  out = Expr::U{};
  return true;
}

bool text_arg(PyObject* obj, std::string& out) { return binding::utf8_of(obj, out); }

// run(entry, source, args, returns_rng_pair=False, checkpoints=False, name="f")
PyObject* run(PyObject*, PyObject* args) {
  PyObject *entry, *source, *values;
  int rng = 0, checkpoints = 0;
  const char* name = "f";
  // entry and source must be str; the two optional flags accept any object and take its truth
  // value; name defaults to "f".
  if (!PyArg_ParseTuple(args, "UUO|pps", &entry, &source, &values, &rng, &checkpoints, &name)) return nullptr;
  std::string e, s;
  if (!text_arg(entry, e) || !text_arg(source, s)) return nullptr;
  // Values are passed to the runtime unconverted; the borrowed references stay valid because the
  // copied list outlives the call.
  Ref list = Ref::steal(PySequence_List(values));
  if (!list) return nullptr;
  std::vector<Ref> converted;
  for (Py_ssize_t i = 0, n = PyList_Size(list.get()); i < n; ++i)
    converted.push_back(Ref::borrow(PyList_GetItem(list.get(), i)));
  // The result type is left as Expr::U and the rng flag is set from returns_rng_pair.
  JaxModule module(std::move(e), std::move(s), Expr::U{}, rng != 0);
  return run_jax_module(name, module, converted, checkpoints != 0);
}

// call(entry, source, [type, ...], [value, ...]): what an op call does
// once its program is known: convert the arguments, run, convert the result.
PyObject* call(PyObject*, PyObject* args) {
  // Both paths leave these four pointers borrowed from args, so none of them is released here.
  PyObject *entry, *source, *types, *values;
  // Unpacked by hand when well formed: the benchmark times this call, and
  // the parser alone costs a tenth of the runtime's own work.
  if (PyTuple_Size(args) == 4 && PyUnicode_Check(PyTuple_GetItem(args, 0)) &&
      PyUnicode_Check(PyTuple_GetItem(args, 1))) {
    entry = PyTuple_GetItem(args, 0);
    source = PyTuple_GetItem(args, 1);
    types = PyTuple_GetItem(args, 2);
    values = PyTuple_GetItem(args, 3);
  } else if (!PyArg_ParseTuple(args, "UUOO", &entry, &source, &types, &values)) {
    return nullptr;
  }
  // These statics persist across calls and form a one-entry cache; they are replaced together, so
  // params always matches module.
  static std::vector<RuntimeParam>* params = nullptr;
  static JaxModule* module = nullptr;
  // Never released: a static's destructor would run after the interpreter
  // has gone, on a source text that is freed by then.
  static Ref& last_source = *new Ref();
  // The module and parameters stand for a cached program: made again only
  // when the source changes.
  if (!module || PyObject_RichCompareBool(last_source.get(), source, Py_EQ) != 1) {
    std::string e, s;
    if (!text_arg(entry, e) || !text_arg(source, s)) return nullptr;
    Ref list = Ref::steal(PySequence_List(types));
    if (!list) return nullptr;
    // The new parameters are built apart from the cache, so a type that fails to parse leaves the
    // old module and parameters in place.
    auto* ps = new std::vector<RuntimeParam>();
    for (Py_ssize_t i = 0, n = PyList_Size(list.get()); i < n; ++i) {
      // Each parameter's position is its index in the type list.
      RuntimeParam p{Expr::U{}, static_cast<size_t>(i), {}};
      if (!parse_type(PyList_GetItem(list.get(), i), p.ty)) return nullptr;
      ps->push_back(std::move(p));
    }
    // The old cache is freed only after every type has parsed, then all three entries are replaced
    // together.
    delete params;
    delete module;
    params = ps;
    module = new JaxModule(std::move(e), std::move(s), Expr::U{}, false);
    last_source = Ref::borrow(source);
  }
  // An exact list is used as it is, without a copy; any other sequence is copied into a new list
  // first.
  Ref list = PyList_CheckExact(values) ? Ref::borrow(values) : Ref::steal(PySequence_List(values));
  if (!list) return nullptr;
  std::vector<BoundArg> bound;
  bound.reserve(static_cast<size_t>(PyList_Size(list.get())));
  for (Py_ssize_t i = 0, n = PyList_Size(list.get()); i < n; ++i)
    bound.push_back(BoundArg{Expr::U{}, Ref::borrow(PyList_GetItem(list.get(), i))});
  std::vector<Ref> converted;
  if (!call_convert_runtime_args(*params, bound, converted)) return nullptr;
  Ref result = Ref::steal(run_jax_module("f", *module, converted, false));
  if (!result) return nullptr;
  // The output is converted against the module's own result type, with no example object.
  return call_unmarshal_result(result.get(), module->result_type(), nullptr).release();
}

PyObject* marshal(PyObject*, PyObject* args) {
  PyObject *value, *desc;
  if (!PyArg_ParseTuple(args, "OO", &value, &desc)) return nullptr;
  Expr ty = Expr::U{};
  // For marshal(3.0, "f32") the text gives a non-bf FloatT of width 32, which then drives the
  // conversion.
  if (!parse_type(desc, ty)) return nullptr;
  return call_marshal_arg(value, ty).release();
}

// convert_runtime_args([(type, position), ...], [(value,) or (), ...])
PyObject* convert_runtime_args(PyObject*, PyObject* args) {
  PyObject *params, *bound;
  if (!PyArg_ParseTuple(args, "OO", &params, &bound)) return nullptr;
  std::vector<RuntimeParam> ps;
  Ref plist = Ref::steal(PySequence_List(params));
  if (!plist) return nullptr;
  for (Py_ssize_t i = 0, n = PyList_Size(plist.get()); i < n; ++i) {
    PyObject* p = PyList_GetItem(plist.get(), i);
    RuntimeParam rp{Expr::U{}, 0, {}};
    Ref t = Ref::steal(PySequence_GetItem(p, 0));
    Ref pos = Ref::steal(PySequence_GetItem(p, 1));
    if (!t || !pos || !parse_type(t.get(), rp.ty)) return nullptr;
    // A negative or non-integer position raises in PyLong_AsSize_t; the error check right after
    // catches it.
    rp.position = PyLong_AsSize_t(pos.get());
    if (PyErr_Occurred()) return nullptr;
    ps.push_back(std::move(rp));
  }
  std::vector<BoundArg> bs;
  Ref blist = Ref::steal(PySequence_List(bound));
  if (!blist) return nullptr;
  for (Py_ssize_t i = 0, n = PyList_Size(blist.get()); i < n; ++i) {
    PyObject* b = PyList_GetItem(blist.get(), i);
    BoundArg arg{Expr::U{}, {}};
    // An empty entry leaves object unset, which stands for an argument that was not supplied; any
    // later items are ignored.
    if (PySequence_Size(b) > 0) arg.object = Ref::steal(PySequence_GetItem(b, 0));
    bs.push_back(std::move(arg));
  }
  std::vector<Ref> out;
  if (!call_convert_runtime_args(ps, bs, out)) return nullptr;
  Ref result = Ref::steal(PyList_New(0));
  if (!result) return nullptr;
  // Converted values are appended in the order the conversion produced them.
  for (Ref& r : out)
    if (PyList_Append(result.get(), r.get()) < 0) return nullptr;
  return result.release();
}

PyObject* unmarshal(PyObject*, PyObject* args) {
  PyObject *value, *desc, *example = nullptr;
  if (!PyArg_ParseTuple(args, "OO|O", &value, &desc, &example)) return nullptr;
  Expr ty = Expr::U{};
  if (!parse_type(desc, ty)) return nullptr;
  // Passing None as the example is the same as leaving it out.
  return call_unmarshal_result(value, ty, example == Py_None ? nullptr : example).release();
}

PyObject* describe(PyObject*, PyObject* obj) {
  std::string out;
  if (!describe_arg(obj, out)) return nullptr;
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

PyObject* describe_tuple(PyObject*, PyObject* obj) {
  // The type is checked here so a wrong argument raises TypeError before describe_args_tuple is
  // called.
  if (!PyTuple_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "describe_tuple takes a tuple");
    return nullptr;
  }
  std::string out;
  if (!describe_args_tuple(obj, out)) return nullptr;
  return PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size()));
}

// (True, text) or (False, error text)
PyObject* describe_short(PyObject*, PyObject* obj) {
  auto r = describe_arg_short(obj);
  // The shown text is the description on success and the error text on failure, so both outcomes
  // return a pair instead of raising.
  const std::string& text = r ? *r : r.error().text;
  Ref shown = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!shown) return nullptr;
  return PyTuple_Pack(2, r ? Py_True : Py_False, shown.get());
}

PyObject* cache_sizes(PyObject*, PyObject*) {
  JaxCacheSizes sizes;
  if (!jax_cache_sizes(sizes)) return nullptr;
  // The three counts come back as a tuple in the order callables, jitted, executables.
  return Py_BuildValue("(nnn)", static_cast<Py_ssize_t>(sizes.callables), static_cast<Py_ssize_t>(sizes.jitted),
                       static_cast<Py_ssize_t>(sizes.executables));
}

PyObject* ensure_setup(PyObject*, PyObject*) {
  // Returns None on success; a failed setup returns null with its error set.
  if (!ensure_jax_setup()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* make_tensor(PyObject*, PyObject* value) { return frontend::new_tensor_from_value(value); }

// The text every generated module begins with.
PyObject* prelude(PyObject*, PyObject*) {
  return PyUnicode_FromStringAndSize(JAX_PRELUDE.data(), static_cast<Py_ssize_t>(JAX_PRELUDE.size()));
}

// METH_O functions receive their single argument directly and METH_NOARGS functions receive null;
// the all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"run", binding::method_fn<run>(), METH_VARARGS, nullptr},
    {"call", binding::method_fn<call>(), METH_VARARGS, nullptr},
    {"marshal", binding::method_fn<marshal>(), METH_VARARGS, nullptr},
    {"convert_runtime_args", binding::method_fn<convert_runtime_args>(), METH_VARARGS, nullptr},
    {"unmarshal", binding::method_fn<unmarshal>(), METH_VARARGS, nullptr},
    {"describe", binding::method_fn<describe>(), METH_O, nullptr},
    {"describe_tuple", binding::method_fn<describe_tuple>(), METH_O, nullptr},
    {"describe_short", binding::method_fn<describe_short>(), METH_O, nullptr},
    {"cache_sizes", binding::method_fn<cache_sizes>(), METH_NOARGS, nullptr},
    {"ensure_setup", binding::method_fn<ensure_setup>(), METH_NOARGS, nullptr},
    {"make_tensor", binding::method_fn<make_tensor>(), METH_O, nullptr},
    {"prelude", binding::method_fn<prelude>(), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// An m_size of 0 means the module keeps no per-module state.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_ormik_jax_driver", "", 0, kMethods,
                       nullptr, nullptr,      nullptr,              nullptr};

}  // namespace

// The exported name must be PyInit_ followed by the module name, or the import cannot find it.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ormik_jax_driver(void) {
  return PyModuleDef_Init(&kModule);
}
