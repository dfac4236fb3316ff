// Attributes of imported modules, replaced by their values at decoration.
// Lowering leaves every `a.b` as `__getattr__`(a, "b"); where `a` is a
// module (or an attribute chain rooted at one), the attribute is a Python
// value fixed now, and the compiler needs it as a term. Everything else
// (`x.shape` on a parameter, a field of a record) stays for the compiler.
#include "platform/base/format.h"
#include "python/binding/pyerr.h"
#include "python/frontend/parser/resolve_py.h"
#include "python/frontend/parser/values_py.h"

namespace ormik::frontend {

using binding::fetch_pyerr;
using binding::Ref;
using core::Expr;
using core::PyErr;
using core::PyResult;

PyResult<Ref> resolve_module_expr(PythonScope& scope, const Expr& term, const BoundNames& bound) {
  if (const auto* v = core::as<Expr::Var>(term)) {
    if (bound.count(v->name)) return Ref();
    TRY_ASSIGN(Ref value, scope.lookup(v->name));
    if (value && PyModule_Check(value.get())) return value;
    return Ref();
  }
  std::string_view attr;
  if (const Expr* receiver = getattr_receiver(term, &attr)) {
    TRY_ASSIGN(Ref object, resolve_module_expr(scope, *receiver, bound));
    if (!object) return Ref();
    Ref value = Ref::steal(PyObject_GetAttrString(object.get(), std::string(attr).c_str()));
    if (!value) return fetch_pyerr();
    return value;
  }
  return Ref();
}

PyErr imported_attr_error(const PyErr& error, const core::Loc& loc, const LoweringContext& ctx) {
  std::string message = binding::pyerr_str(error) + "\nwhile resolving imported module attribute";
  if (loc) message = with_location(std::move(message), ctx, *loc);
  return core::pyerr_from_message(std::move(message));
}

namespace {

AttrResolver module_attr_resolver(PythonScope& scope, const LoweringContext& ctx, const std::string& function_name) {
  return [&scope, &ctx, &function_name](const Expr& app, const BoundNames& bound) -> PyResult<std::optional<Expr>> {
    std::string_view attr;
    const Expr* receiver = getattr_receiver(app, &attr);
    TRY_ASSIGN(Ref object, resolve_module_expr(scope, *receiver, bound));
    if (!object) return std::optional<Expr>();
    const core::Loc loc = core::expr_loc(app) ? core::Loc(*core::expr_loc(app)) : std::nullopt;
    // Only `Exception`s become our message; a Ctrl-C passes as it is.
    auto fail = [&](PyErr err) -> PyErr {
      if (!binding::pyerr_is_droppable(err)) return err;
      return imported_attr_error(err, loc, ctx);
    };
    Ref value = Ref::steal(PyObject_GetAttrString(object.get(), std::string(attr).c_str()));
    if (!value) return fail(fetch_pyerr());
    PyResult<Expr> converted = convert_python_value(value.get());
    if (!converted) return fail(std::move(converted).error());
    // An array would pass decoration and fail at the first call: refuse it
    // here, like a captured global tensor.
    if (holds_in_memory_tensor(*converted)) {
      return core::pyerr_not_implemented(
          format("`op` may not capture a global tensor yet; please pass `{}` explicitly as an input to `{}`.", app,
                 function_name));
    }
    Expr term = std::move(converted).value();
    if (core::Loc* field = core::expr_loc_field(term)) *field = loc;
    return std::optional<Expr>(std::move(term));
  };
}

}  // namespace

PyResult<void> resolve_module_attrs(PythonScope& scope, const LoweringContext& ctx, const std::string& function_name,
                                    Expr& term, const BoundNames& bound) {
  return replace_module_attrs(term, bound, module_attr_resolver(scope, ctx, function_name));
}

PyResult<void> resolve_module_attrs_in_params(PythonScope& scope, const LoweringContext& ctx,
                                              const std::string& function_name, core::PiData& signature) {
  return replace_module_attrs_in_params(signature, module_attr_resolver(scope, ctx, function_name));
}

}  // namespace ormik::frontend
