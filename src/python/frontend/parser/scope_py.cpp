// Free names of a decorated function, resolved the way Python would resolve
// them for it: closure cells, then its globals, then the builtins. A
// captured `OP` stays a named reference with its definition kept beside the
// new one; any other value is converted and inlined into the body.
#include "core/subst.h"
#include "frontend/intrinsics.h"
#include "passes/type_checker/entry.h"
#include "platform/base/format.h"
#include "python/binding/attrs.h"
#include "python/binding/error.h"
#include "python/binding/pyerr.h"
#include "python/frontend/op_py.h"
#include "python/frontend/parser/resolve_py.h"
#include "python/frontend/parser/values_py.h"

namespace ormik::frontend {

using binding::fetch_pyerr;
using binding::Ref;
using core::Expr;
using core::PyErr;
using core::PyResult;
using core::pyerr_from_message;
using core::pyerr_from_str;

namespace {

// The entry `name` of a dict, or an empty Ref; errors (a key's `__eq__`)
// are returned.
PyResult<Ref> dict_entry(PyObject* dict, const std::string& name) {
  Ref key = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  if (!key) return fetch_pyerr();
  PyObject* found = PyDict_GetItemWithError(dict, key.get());
  if (!found && PyErr_Occurred()) return fetch_pyerr();
  return Ref::borrow(found);
}

}  // namespace

PyResult<void> PythonScope::load() {
  if (loaded_) return {};
  TRY_ASSIGN(Ref closure, binding::get_attr_if_present(function_, "__closure__"));
  if (closure && closure.get() != Py_None) {
    if (!PyTuple_Check(closure.get())) return pyerr_from_str("a function's `__closure__` must be a tuple or None");
    TRY_ASSIGN(Ref code, binding::get_attr(function_, "__code__"));
    TRY_ASSIGN(Ref freevars, binding::get_attr(code.get(), "co_freevars"));
    if (!PyTuple_Check(freevars.get())) return pyerr_from_str("a code object's `co_freevars` must be a tuple");
    closure_ = std::move(closure);
    freevars_ = std::move(freevars);
  }
  TRY(globals());
  loaded_ = true;
  return {};
}

PyResult<PyObject*> PythonScope::globals() {
  if (globals_) return globals_.get();
  TRY_ASSIGN(Ref globals, binding::get_attr(function_, "__globals__"));
  if (!PyDict_Check(globals.get())) return pyerr_from_str("a function's `__globals__` must be a dict");
  globals_ = std::move(globals);
  return globals_.get();
}

PyResult<Ref> PythonScope::lookup(const std::string& name, bool* empty_cell) {
  TRY(load());
  if (closure_) {
    const Py_ssize_t n = std::min(PyTuple_Size(closure_.get()), PyTuple_Size(freevars_.get()));
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::string freevar;
      if (!binding::utf8_of(PyTuple_GetItem(freevars_.get(), i), freevar)) return fetch_pyerr();
      if (freevar != name) continue;
      Ref value = Ref::steal(PyObject_GetAttrString(PyTuple_GetItem(closure_.get(), i), "cell_contents"));
      if (!value) {
        PyErr err = fetch_pyerr();
        if (!binding::pyerr_is_droppable(err)) return err;
        if (empty_cell) *empty_cell = true;
        return closure_cell_error(name, err);
      }
      return value;
    }
  }
  TRY_ASSIGN(Ref global, dict_entry(globals_.get(), name));
  if (global) return global;
  return lookup_builtin_name(globals_.get(), name);
}

PyResult<Ref> lookup_builtin_name(PyObject* globals, const std::string& name) {
  TRY_ASSIGN(Ref builtins, dict_entry(globals, "__builtins__"));
  if (!builtins) return Ref();
  if (PyDict_Check(builtins.get())) return dict_entry(builtins.get(), name);
  return binding::get_attr_if_present(builtins.get(), name.c_str());
}

PyErr closure_cell_error(const std::string& name, const PyErr& error) {
  return pyerr_from_message(format("failed to read closure cell `{}`: {}", name, binding::pyerr_text(error)));
}

namespace {

// The captured values substituted into the parameter and result types: a
// call is typed, and compiled, under a scope that knows only the op itself,
// so a name such as a dtype alias left in the signature would be a free
// variable there although decoration accepted it. Converted values have no
// free names but a slice's `__slice__` head, so no parameter is renamed.
PyResult<void> close_signature(OpDef& def, const core::Env& values) {
  Expr pi = core::subst_expr(Expr(Expr::Pi{std::move(def.signature)}), values);
  auto* closed = core::as<Expr::Pi>(pi);
  if (!closed) return pyerr_from_str("substituting captured values did not give back a signature");
  def.signature = static_cast<core::PiData&&>(std::move(*closed));
  return {};
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// What to write instead, for the names that cannot be resolved or converted.
// The first line of each message is resolution's own; the hint follows the
// source line.

std::string args_text(const core::ExprList& args, size_t from) {
  std::string out;
  for (size_t i = from; i < args.size(); ++i) format_to(out, "{}{}", i > from ? ", " : "", args[i]);
  return out;
}

std::string call_text(std::string_view head, const std::string& args) {
  return args.empty() ? format("{}()", head) : format("{}({})", head, args);
}

// Whether `value` is the interpreter's own object named `name` (`range`,
// `len`, `float`), not a global of that name.
PyResult<bool> is_python_builtin(PythonScope& scope, const std::string& name, PyObject* value) {
  TRY_ASSIGN(PyObject* globals, scope.globals());
  TRY_ASSIGN(Ref builtin, lookup_builtin_name(globals, name));
  return builtin.get() == value;
}

std::string builtin_hint(const std::string& name) {
  if (name == "range") return "write `iota(n)` or `seq(start, end, step)` instead";
  if (name == "len") return "take sizes from type parameters: `def f[n](x: Tensor[float][[n]])`";
  if (name == "print") return "an op computes a value and nothing else: leave it out";
  for (std::string_view numeric : {"abs", "round", "pow", "all", "any"}) {
    if (name == numeric) {
      return format("call ormik's built-ins, or JAX through `jaxlib`: `jaxlib(\"jax.numpy.{}\", ...)`", name);
    }
  }
  return "an op cannot call Python's own functions: call ormik's built-ins, or JAX through `jaxlib`";
}

// A plain Python function, which `@op` would make callable.
bool is_python_function(PyObject* value) {
  const int has_code = PyObject_HasAttrString(value, "__code__");
  return has_code == 1 && PyCallable_Check(value) && !PyType_Check(value);
}

// What to write instead of `m.attr(args...)`, a call into the module `m`.
std::string module_call_hint(PyObject* module, const Expr::App& call) {
  const std::string& attr = core::as<Expr::Var>(*call.head)->name;
  const std::string args = args_text(call.args, 1);
  std::string module_name;
  if (Ref name = Ref::steal(PyObject_GetAttrString(module, "__name__")); !name || !binding::utf8_of(name.get(), module_name)) {
    PyErr_Clear();
  }
  auto jaxlib_hint = [&](std::string_view target_module) {
    const std::string target = format("\"{}.{}\"", target_module, attr);
    return format("call JAX functions through `jaxlib`: `{}`",
                  call_text("jaxlib", args.empty() ? target : target + ", " + args));
  };
  if (module_name == "numpy" || module_name.starts_with("numpy.") || module_name == "math" ||
      module_name == "jax.numpy") {
    return jaxlib_hint("jax.numpy");
  }
  if (module_name == "jax" || module_name.starts_with("jax.")) return jaxlib_hint(module_name);
  Ref value = Ref::steal(PyObject_GetAttrString(module, attr.c_str()));
  if (!value) {
    PyErr_Clear();
    return {};
  }
  if (downcast_op(value.get())) {
    return format("call an op by its own name: `from {} import {}`, then `{}`", module_name, attr,
                  call_text(attr, args));
  }
  if (is_python_function(value.get())) {
    return format("decorate `{}` with `@op`, import it by name (`from {} import {}`), then call `{}`", attr,
                  module_name, attr, call_text(attr, args));
  }
  return {};
}

// A conversion's refusal of the value of `name`, at the name's place, with
// what to write instead after the source line.
PyErr conversion_error(const PyErr& err, const std::string& name, const std::optional<core::SourceLoc>& loc,
                       const LoweringContext& ctx, std::string_view hint) {
  std::string message = binding::pyerr_str(err);
  if (loc) {
    message = with_location(format("{}\nwhen resolving `{}`", message, name), ctx, *loc);
  } else {
    format_to(message, "\nwhen resolving`{}`", name);
  }
  if (!hint.empty()) format_to(message, "\n{}", hint);
  return pyerr_from_message(std::move(message));
}

// A message about a name with the place of its first use and, when there
// is one, what to write instead.
PyErr located_error(std::string message, const std::optional<core::SourceLoc>& loc, std::string_view hint) {
  if (loc) core::fmt_source_snippet(message, core::mk::todo(*loc));
  if (!hint.empty()) format_to(message, "\n{}", hint);
  return pyerr_from_message(std::move(message));
}

// A call into a module (`np.tanh(x)`, `helpers.g(x)`) is refused for the
// module, whatever the method's name sorts like: resolving names in their
// order would otherwise refuse `abs` of `np.abs(x)` as Python's own
// function.
PyResult<void> refuse_module_calls(PythonScope& scope, const LoweringContext& ctx, const OpDef& def,
                                   const core::FreeNames& free) {
  Ref module;
  const Expr::Var* receiver = nullptr;
  auto pick = [&](const Expr::App& app, const BoundNames& bound) -> PyResult<bool> {
    if (!is_method_call(app)) return false;
    const std::string& method = core::as<Expr::Var>(*app.head)->name;
    // Operators and comprehensions head their applications without a place
    // of their own too.
    if (method.starts_with("__") || method == "map" || method == "not") return false;
    const auto* r = core::as<Expr::Var>(app.args[0]);
    if (!r || !r->loc || bound.count(r->name) || !free.contains(r->name) || is_builtin_name(r->name)) return false;
    PyResult<Ref> value = scope.lookup(r->name);
    if (!value) {
      // Resolution reports the name in its turn.
      if (!binding::pyerr_is_droppable(value.error())) return std::move(value).error();
      return false;
    }
    if (!*value || !PyModule_Check(value->get())) return false;
    module = std::move(*value);
    receiver = r;
    return true;
  };
  TRY_ASSIGN(const Expr* hit, first_application(*def.body.body, pick));
  if (!hit) return {};
  PyResult<Expr> converted = convert_python_value(module.get());
  if (converted) return {};
  if (!binding::pyerr_is_droppable(converted.error())) return std::move(converted).error();
  return conversion_error(converted.error(), receiver->name, *receiver->loc, ctx,
                          module_call_hint(module.get(), *core::as<Expr::App>(*hit)));
}

// `float(x)`: Python's number types name element types in annotations, and
// would convert as such, but a call of one is a conversion the op would
// have to write as `cast`.
PyResult<void> refuse_number_type_call(PythonScope& scope, const OpDef& def, const std::string& name, PyObject* value) {
  const bool number_type = value == reinterpret_cast<PyObject*>(&PyFloat_Type) ||
                           value == reinterpret_cast<PyObject*>(&PyLong_Type) ||
                           value == reinterpret_cast<PyObject*>(&PyBool_Type);
  if (!number_type) return {};
  TRY_ASSIGN(bool builtin, is_python_builtin(scope, name, value));
  if (!builtin) return {};
  auto pick = [&](const Expr::App& app, const BoundNames& bound) -> PyResult<bool> {
    const auto* head = core::as<Expr::Var>(*app.head);
    return head && head->loc && head->name == name && !bound.count(name);
  };
  TRY_ASSIGN(const Expr* call, first_application(*def.body.body, pick));
  if (!call) return {};
  const auto& app = *core::as<Expr::App>(*call);
  std::string message = format("unsupported Python syntax in `{}`: a call of Python's `{}`", def.name, name);
  core::fmt_source_snippet(message, *call);
  const std::string what = app.args.size() == 1 ? format("{}", app.args[0]) : std::string("x");
  format_to(message, "\nconvert with `cast({}, {})` instead", what, name);
  return pyerr_from_message(std::move(message));
}

// "could not resolve free variable", at the name's first use. A method's
// name (`x.mean(0)`) has no place of its own: the call's is shown, and
// what a method call is.
PyErr unresolved_name(const OpDef& def, const std::string& name, std::string_view recursion) {
  std::string message = format("could not resolve free variable `{}`", name);
  if (std::optional<core::SourceLoc> loc = free_name_location(def.signature, def.body, name)) {
    return located_error(std::move(message), loc, recursion);
  }
  auto pick = [&](const Expr::App& app, const BoundNames& bound) -> PyResult<bool> {
    return is_method_call(app) && core::as<Expr::Var>(*app.head)->name == name && !bound.count(name);
  };
  PyResult<const Expr*> call = first_application(*def.body.body, pick);
  if (!call || !*call) return located_error(std::move(message), std::nullopt, recursion);
  const auto& app = *core::as<Expr::App>(**call);
  const std::string hint =
      format("a method call `{}.{}` is the call `{}`: `{}` is neither a built-in nor an op in scope", app.args[0],
             call_text(name, args_text(app.args, 1)), call_text(name, args_text(app.args, 0)), name);
  return located_error(std::move(message), *core::expr_loc(**call), hint);
}

}  // namespace

PyResult<void> resolve_free_names(PythonScope& scope, const LoweringContext& ctx, OpDef& def) {
  const core::FreeNames names = definition_free_names(def.signature, *def.body.body);
  TRY(refuse_module_calls(scope, ctx, def, names));
  core::Env values = core::env_new();
  for (const std::string& name : names) {
    if (is_builtin_name(name)) continue;
    // An op is not defined until its decoration ends: its own name in its
    // body is unbound, or an empty cell of the enclosing function.
    const std::string_view recursion = name == def.name ? "an op cannot call itself" : "";
    bool empty_cell = false;
    PyResult<Ref> found = scope.lookup(name, &empty_cell);
    if (!found) {
      if (!empty_cell) return std::move(found).error();
      return located_error(binding::pyerr_str(found.error()), free_name_location(def.signature, def.body, name),
                           recursion);
    }
    Ref value = std::move(found).value();
    if (!value) return unresolved_name(def, name, recursion);
    if (const OpDefPtr* op = downcast_op(value.get())) {
      def.types.insert(name, Expr(Expr::Pi{core::clone_pi_data((*op)->signature)}));
      core::env_bind(def.env, name, core::mk::var(name));
      def.captured.insert_or_assign(name, *op);
      continue;
    }
    TRY(refuse_number_type_call(scope, def, name, value.get()));
    PyResult<Expr> converted = convert_python_value(value.get());
    if (!converted) {
      const PyErr& err = converted.error();
      if (!binding::pyerr_is_droppable(err)) return err;
      std::string hint(recursion);
      TRY_ASSIGN(bool builtin, is_python_builtin(scope, name, value.get()));
      if (!hint.empty()) {
        // The undecorated function itself, when `op` is applied by hand.
      } else if (builtin) {
        hint = builtin_hint(name);
      } else if (is_python_function(value.get())) {
        hint = format("decorate `{}` with `@op` to call it from an op", name);
      }
      return conversion_error(err, name, free_name_location(def.signature, def.body, name), ctx, hint);
    }
    if (holds_in_memory_tensor(*converted)) {
      return core::pyerr_not_implemented(
          format("`op` may not capture a global tensor yet; please pass `{}` explicitly as an input to `{}`.", name,
                 def.name));
    }
    auto type = core::type_check_infer(*converted, core::Scope(), core::env_new());
    if (!type) return core::core_error_to_pyerr(type.error());
    def.types.insert(name, std::move(type).value());
    core::env_bind(values, name, core::clone_expr(*converted));
    core::env_bind(def.env, name, std::move(converted).value());
  }
  if (!values.bindings.empty()) TRY(close_signature(def, values));
  if (def.env.bindings.empty()) return {};
  Expr lam = core::subst_expr(Expr(Expr::Lam{std::move(def.body)}), def.env);
  auto* rewritten = core::as<Expr::Lam>(lam);
  if (!rewritten) return pyerr_from_str("substituting captured values did not give back a lambda");
  def.body = static_cast<core::LamData&&>(std::move(*rewritten));
  return {};
}

}  // namespace ormik::frontend
