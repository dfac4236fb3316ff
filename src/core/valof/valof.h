// Evaluation: normalisation of possibly open terms under an environment.
//
// Bound variables become their terms, `let` is inlined, lambdas applied to
// the right number of arguments are beta-reduced, the built-in value
// functions fold integer arithmetic and list appends, tensors of tensors are
// flattened, a conditional on an integer literal is decided, and everything
// else is rebuilt from its evaluated parts. Binders of lambdas and Pi types
// take fresh names, so a bound term's free names are never captured.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/builtins.h"
#include "core/env.h"
#include "core/error.h"
#include "core/expr.h"
#include "core/subst.h"

namespace ormik::core {

// The normal form of `e` under `env`, or the first error met (children are
// evaluated in field order). Neither argument is changed.
Result<Expr> valof_expr(const Expr& e, const Env& env);

// Whether zonking `e` with `subst` and then evaluating it under `env` would
// give back `e` unchanged, locations included: no solved unknown, bound
// variable or reducible form anywhere in it. A read-only scan that lets the
// hot paths use a type in place instead of rebuilding an equal copy; it
// answers false for any form it does not know to be inert (applications,
// binders, lets, conditionals, indexing), never wrongly true.
bool is_normalised(const Expr& e, const Subst& subst, const Env& env);
// The same for evaluation alone: whether valof_expr(e, env) gives e back.
bool is_evaluated(const Expr& e, const Env& env);

// The application of an evaluated head to evaluated arguments: a built-in
// folded, a variable-headed application rebuilt, a lambda beta-reduced.
// Fails with WrongArgumentCount for a lambda of another arity and with
// NotAFunction for any other head.
Result<Expr> valof_app(Expr head, ExprList args, const Env& env);

Result<IndexSelector> valof_selector(const IndexSelector& s, const Env& env);

// The steps of `valof_expr` for one Pi parameter: the type evaluated under
// `env` (the binder's copy), then the parameter renamed in it. `scope` is the
// telescope after the parameter.
Result<ImplicitParam> valof_implicit_param(const ImplicitParam& p, Env& env, BinderScope& scope);
Result<ExplicitParam> valof_explicit_param(const ExplicitParam& p, Env& env, BinderScope& scope);

// The built-in value functions, by name: a view of the registry's value
// column (core/builtins.h), which evaluation reads by id. Built once per
// process on first use (thread-safe), never changed afterwards.
using ValofBuiltin = BuiltinValueFn;
using ValofBuiltinTable = std::map<std::string, ValofBuiltin, std::less<>>;
const ValofBuiltinTable& valof_builtins();

}  // namespace ormik::core
