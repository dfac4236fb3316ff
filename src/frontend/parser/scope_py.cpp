// Free names of a decorated function, resolved the way Python would resolve
// them for it: closure cells, then its globals, then the builtins. A
// captured `OP` stays a named reference with its definition kept beside the
// new one; any other value is converted and inlined into the body.
#include "binding/attrs.h"
#include "binding/pyerr.h"
#include "core/subst.h"
#include "frontend/api/op_py.h"
#include "frontend/intrinsics.h"
#include "frontend/parser/resolve_py.h"
#include "frontend/parser/values_py.h"
#include "passes/type_checker/entry.h"
#include "platform/base/format.h"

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

PyResult<Ref> PythonScope::lookup(const std::string& name) {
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

PyResult<void> resolve_free_names(PythonScope& scope, const LoweringContext& ctx, OpDef& def) {
  const core::FreeNames names = definition_free_names(def.signature, *def.body.body);
  core::Env values = core::env_new();
  for (const std::string& name : names) {
    if (is_builtin_name(name)) continue;
    TRY_ASSIGN(Ref value, scope.lookup(name));
    if (!value) return pyerr_from_message(format("could not resolve free variable `{}`", name));
    if (const OpDefPtr* op = downcast_op(value.get())) {
      def.types.insert(name, Expr(Expr::Pi{core::clone_pi_data((*op)->signature)}));
      core::env_bind(def.env, name, core::mk::var(name));
      def.captured.insert_or_assign(name, *op);
      continue;
    }
    PyResult<Expr> converted = convert_python_value(value.get());
    if (!converted) {
      const PyErr& err = converted.error();
      if (!binding::pyerr_is_droppable(err)) return err;
      std::string message = binding::pyerr_str(err);
      if (std::optional<core::SourceLoc> loc = free_name_location(def.signature, def.body, name)) {
        message = with_location(format("{}\nwhen resolving `{}`", message, name), ctx, *loc);
      } else {
        format_to(message, "\nwhen resolving`{}`", name);
      }
      return pyerr_from_message(std::move(message));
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
