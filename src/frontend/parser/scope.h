// The Python-free half of resolving a decorated function's names through
// its Python scope: which names are free, where each is first used, the
// source line shown under a message, and the walk that replaces module
// attributes (the Python half, in python/frontend/parser, looks the values up).
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/env.h"
#include "core/expr.h"
#include "core/pyerr.h"
#include "frontend/parser/lowering_context.h"

namespace ormik::frontend {

using BoundNames = std::set<std::string, std::less<>>;

// The names free in a definition, in byte order. A parameter binds the body,
// the result type and the types of the parameters after it; an implicit
// parameter also binds every explicit parameter's type.
core::FreeNames definition_free_names(const core::PiData& signature, const core::Expr& body);

// The location of the first located use of `name` where it is free: the
// body, then the result type, each explicit then each implicit parameter's
// type, all parameter names bound.
std::optional<core::SourceLoc> free_name_location(const core::PiData& signature, const core::LamData& body,
                                                  std::string_view name);
// The same search in one term, in evaluation order, with `bound` bound.
std::optional<core::SourceLoc> expr_free_var_location(const core::Expr& e, std::string_view name,
                                                      const BoundNames& bound);

// `line`, a newline, then '^' under the location's columns (byte columns
// converted to characters of the line), at least one.
std::string snippet_text(std::string_view line, const core::SourceLoc& loc);

// The source line of `loc` with its carets: the line of the location's file
// when it reads, else, for a place in the function's own file, its own
// source line put back at its indentation.
std::optional<std::string> source_line_snippet(const LoweringContext& ctx, const core::SourceLoc& loc);

// " at file:line:column" messages of the scope steps, with the snippet
// appended when there is one.
std::string with_location(std::string message, const LoweringContext& ctx, const core::SourceLoc& loc);

// Replaces module attributes in place. `resolve` is called at every
// `__getattr__`(x, "name") application outside the bound names: a term
// replaces the application (nothing inside it is visited), none leaves it
// to be walked like any other application. Binders add their names to the
// bound set; a Pi starts from its own parameter names only.
using AttrResolver =
    std::function<core::PyResult<std::optional<core::Expr>>(const core::Expr& app, const BoundNames& bound)>;
core::PyResult<void> replace_module_attrs(core::Expr& e, const BoundNames& bound, const AttrResolver& resolve);
core::PyResult<void> replace_module_attrs_in_params(core::PiData& signature, const AttrResolver& resolve);

// Whether a converted value holds an array anywhere, at its top or inside a
// list, tuple or record: a compiled program cannot hold one as a constant.
bool holds_in_memory_tensor(const core::Expr& e);

// Whether `e` is `__getattr__`(x, "name"); the receiver and the name then.
const core::Expr* getattr_receiver(const core::Expr& e, std::string_view* attr = nullptr);

// The first application of the term, in evaluation order (an application
// before its head and arguments), for which `pick` says yes, given the
// names bound where it stands; none when there is none. Errors of `pick`
// end the search.
using ApplicationPicker = std::function<core::PyResult<bool>(const core::Expr::App& app, const BoundNames& bound)>;
core::PyResult<const core::Expr*> first_application(const core::Expr& e, const ApplicationPicker& pick);

// Whether `app` is a method call `x.m(...)` as lowering writes it: the
// method's name heads it without a location of its own.
bool is_method_call(const core::Expr::App& app);

}  // namespace ormik::frontend
