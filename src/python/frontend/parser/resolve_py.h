// Resolving a decorated function's names through its Python scope: module
// types collected from its source file and globals, attributes of imported
// modules replaced by their values, and the remaining free names looked up
// in its closure, globals and builtins.
//
// Only `Exception`s other than MemoryError are ever turned into our own
// messages or dropped; a Ctrl-C, SystemExit or MemoryError met on the way
// ends the decoration unchanged.
#pragma once

#include <string>
#include <vector>

#include "core/opdef.h"
#include "core/pyerr.h"
#include "frontend/parser/lowering_context.h"
#include "frontend/parser/scope.h"
#include "python/binding/python.h"
#include "python/binding/ref.h"

namespace ormik::frontend {

// The function's closure, globals and builtins, read once per decoration.
class PythonScope {
 public:
  explicit PythonScope(PyObject* function) : function_(function) {}
  // The value `name` denotes for the function, or an empty Ref. A closure
  // cell not yet filled is the error "failed to read closure cell", and
  // sets `empty_cell` when given.
  core::PyResult<binding::Ref> lookup(const std::string& name, bool* empty_cell = nullptr);
  core::PyResult<PyObject*> globals();

 private:
  core::PyResult<void> load();
  PyObject* function_;
  bool loaded_ = false;
  binding::Ref closure_;   // a tuple, or empty
  binding::Ref freevars_;  // a tuple when there is a closure
  binding::Ref globals_;   // a dict
};

// The entry "__builtins__" of the globals: its entry (a dict) or attribute
// (a module) `name`, or an empty Ref.
core::PyResult<binding::Ref> lookup_builtin_name(PyObject* globals, const std::string& name);

// "failed to read closure cell `{}`: {}".
core::PyErr closure_cell_error(const std::string& name, const core::PyErr& error);

// Fills `env`, `types` and `captured` from the definition's free names and
// substitutes the captured values into the body.
core::PyResult<void> resolve_free_names(PythonScope& scope, const LoweringContext& ctx, OpDef& def);

// The Python value a term denotes when it is a module or an attribute chain
// rooted at one; an empty Ref otherwise.
core::PyResult<binding::Ref> resolve_module_expr(PythonScope& scope, const core::Expr& term, const BoundNames& bound);

// Replaces every attribute chain rooted at an imported module by its value.
core::PyResult<void> resolve_module_attrs(PythonScope& scope, const LoweringContext& ctx,
                                          const std::string& function_name, core::Expr& term,
                                          const BoundNames& bound);
core::PyResult<void> resolve_module_attrs_in_params(PythonScope& scope, const LoweringContext& ctx,
                                                    const std::string& function_name, core::PiData& signature);

// "{}\nwhile resolving imported module attribute[ at {}:{}:{}\n{snippet}]".
core::PyErr imported_attr_error(const core::PyErr& error, const core::Loc& loc, const LoweringContext& ctx);

struct ModuleTypes {
  std::vector<core::ImplicitParam> class_type_params;
  RecordTable records;
  AliasTable aliases;
};

// Aliases and record classes of the function's source file and globals, and
// the type parameters of the class enclosing it.
core::PyResult<ModuleTypes> collect_module_types(const LoweringContext& ctx, const std::string& file_text,
                                                 const std::string& name, const std::string& qualname,
                                                 PyObject* globals);

}  // namespace ormik::frontend
