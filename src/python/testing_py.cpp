// The test build's window into the frontend:
//
//   _lower_function(fn, check=True, *, locations=True) -> dict
//     check=True runs the whole decoration (lowering, syntax check, type
//     check); check=False only the lowering, so `Todo`s stay visible. The
//     dict holds "name", "signature" and "body" (printed), "ranks" (-1 for
//     any), "env", "types" and "captured" (printed, by name), "file", and
//     "locations": (printed node, line, column, (first line, last line),
//     (first column, end column)) for every located node, signature first,
//     in pre-order. `locations=False` leaves that list empty (it prints
//     every subtree, which is quadratic in the depth of the body). "op" is
//     an `OP` holding the definition, so that fixtures can capture it.
//
//   _convert_value(obj, show=True, repeat=1) -> str
//     The term a Python value converts to, printed; None with show=False.
//     `repeat` converts that many times, for timing the conversion alone.
//
//   _tensor_builtins() -> (tuple of str, tuple of str)
//     The built-ins with a `Tensor` position in the registry, in position
//     order, and those that `Tensor`'s operators and methods call.
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "python/binding/guard.h"
#include "python/binding/pyerr.h"
#include "python/binding/ref.h"
#include "python/frontend/op_py.h"
#include "python/frontend/parser/parse_function_py.h"
#include "frontend/intrinsics.h"
#include "python/frontend/parser/values_py.h"
#include "python/frontend/tensor_py.h"
#include "python/testing_py.h"

namespace ormik::frontend {

namespace {

using binding::Ref;
using core::Expr;

PyObject* str_of(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Sets d[key] = value (taken over); false on failure.
bool set_item(PyObject* d, const char* key, PyObject* value) {
  if (!value) return false;
  int rc = PyDict_SetItemString(d, key, value);
  Py_DECREF(value);
  return rc == 0;
}

void collect_locations(const Expr& e, std::vector<const Expr*>& out) {
  if (core::expr_loc(e)) out.push_back(&e);
  core::any_child(e, [&](const Expr& child) {
    collect_locations(child, out);
    return false;
  });
}

PyObject* location_tuple(const Expr& e) {
  const core::SourceLoc& l = *core::expr_loc(e);
  Ref text = Ref::steal(str_of(core::fmt_expr(e)));
  if (!text) return nullptr;
  return Py_BuildValue("(OKK(KK)(KK))", text.get(), static_cast<unsigned long long>(l.line),
                       static_cast<unsigned long long>(l.column), static_cast<unsigned long long>(l.lines.first),
                       static_cast<unsigned long long>(l.lines.second),
                       static_cast<unsigned long long>(l.columns.first),
                       static_cast<unsigned long long>(l.columns.second));
}

template <class Map, class Print>
PyObject* printed_map(const Map& entries, Print&& print) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, value] : entries) {
    Ref v = Ref::steal(str_of(print(value)));
    if (!v || PyDict_SetItemString(d.get(), name.c_str(), v.get()) < 0) return nullptr;
  }
  return d.release();
}

// Entries of a persistent map, sorted by name for a stable dump.
std::map<std::string, const Expr*> sorted(const core::Bindings& b) {
  std::map<std::string, const Expr*> out;
  b.for_each([&](const std::string& k, const Expr& v) { out.emplace(k, &v); });
  return out;
}

PyObject* definition_dict(const OpDef& def, bool with_locations) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  const Expr pi = Expr(Expr::Pi{core::clone_pi_data(def.signature)});
  const Expr lam = Expr(Expr::Lam{core::clone_lam_data(def.body)});
  if (!set_item(d.get(), "name", str_of(def.name)) || !set_item(d.get(), "signature", str_of(core::fmt_expr(pi))) ||
      !set_item(d.get(), "body", str_of(core::fmt_expr(lam)))) {
    return nullptr;
  }
  Ref ranks = Ref::steal(PyList_New(0));
  if (!ranks) return nullptr;
  for (const auto& p : def.signature.explicit_params) {
    Ref r = Ref::steal(PyLong_FromLongLong(static_cast<long long>(p.rank)));
    if (!r || PyList_Append(ranks.get(), r.get()) < 0) return nullptr;
  }
  if (!set_item(d.get(), "ranks", ranks.release())) return nullptr;
  auto print_ptr = [](const Expr* e) { return core::fmt_expr(*e); };
  if (!set_item(d.get(), "env", printed_map(sorted(def.env.bindings), print_ptr)) ||
      !set_item(d.get(), "types", printed_map(sorted(def.types), print_ptr)) ||
      !set_item(d.get(), "captured", printed_map(def.captured, [](const OpDefPtr& c) {
        return core::fmt_expr(Expr(Expr::Pi{core::clone_pi_data(c->signature)}));
      }))) {
    return nullptr;
  }
  const core::SourceLoc* loc = def.signature.loc ? &*def.signature.loc : nullptr;
  if (!set_item(d.get(), "file", str_of(loc ? loc->file.string() : std::string()))) return nullptr;
  std::vector<const Expr*> located;
  if (with_locations) {
    collect_locations(pi, located);
    collect_locations(lam, located);
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const Expr* e : located) {
    Ref t = Ref::steal(location_tuple(*e));
    if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
  }
  if (!set_item(d.get(), "locations", list.release())) return nullptr;
  return d.release();
}

PyObject* lower_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fn", "check", "locations", nullptr};
  PyObject* fn = nullptr;
  int check = 1;
  int locations = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p$p:_lower_function", const_cast<char**>(keywords), &fn,
                                   &check, &locations)) {
    return nullptr;
  }
  auto made = check ? decorate_function(fn) : parse_op_function(fn, UnsupportedSyntax::Keep);
  if (!made) {
    binding::raise_pyerr(made.error());
    return nullptr;
  }
  Ref d = Ref::steal(definition_dict(*made, locations != 0));
  if (!d) return nullptr;
  if (!set_item(d.get(), "op", new_op_object(std::make_shared<const OpDef>(std::move(made).value())))) {
    return nullptr;
  }
  return d.release();
}

PyObject* convert_value(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"obj", "show", "repeat", nullptr};
  PyObject* obj = nullptr;
  int show = 1;
  Py_ssize_t repeat = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pn:_convert_value", const_cast<char**>(keywords), &obj, &show,
                                   &repeat)) {
    return nullptr;
  }
  for (Py_ssize_t i = 1; i < repeat; ++i) {
    auto converted = convert_python_value(obj);
    if (!converted) {
      binding::raise_pyerr(converted.error());
      return nullptr;
    }
  }
  auto converted = convert_python_value(obj);
  if (!converted) {
    binding::raise_pyerr(converted.error());
    return nullptr;
  }
  if (!show) Py_RETURN_NONE;
  return str_of(core::fmt_expr(*converted));
}

template <class Names>
PyObject* tuple_of_names(const Names& names) {
  Ref out = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(std::size(names))));
  if (!out) return nullptr;
  Py_ssize_t i = 0;
  for (std::string_view name : names) {
    PyObject* item = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (!item) return nullptr;
    PyTuple_SetItem(out.get(), i++, item);
  }
  return out.release();
}

PyObject* tensor_builtins(PyObject*, PyObject*) {
  Ref positions = Ref::steal(tuple_of_names(kTensorOpNames));
  Ref called = Ref::steal(positions ? tuple_of_names(builtins_called_by_tensor()) : nullptr);
  return called ? PyTuple_Pack(2, positions.get(), called.get()) : nullptr;
}

PyMethodDef test_entries[] = {
    {"_lower_function", binding::method_fn<lower_function>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_convert_value", binding::method_fn<convert_value>(), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"_tensor_builtins", binding::method_fn<tensor_builtins>(), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_test_entries(PyObject* module) { return PyModule_AddFunctions(module, test_entries); }

}  // namespace ormik::frontend
