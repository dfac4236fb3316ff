// Free names and capture-avoiding substitution.
//
// `subst_expr` replaces every variable bound in an environment by a copy of
// its term and gives every binder on the way a name from `fresh_name`. It
// does nothing else: no evaluation, folding or beta reduction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/expr.h"

namespace ormik::core {

// The names that occur free in `e`, once each, in byte order. A Pi is a
// telescope: each parameter is in scope in later parameter types and in the
// result, but not in its own type.
FreeNames expr_free_names(const Expr& e);
// The free names of `zonk_expr(e, subst)`, found without building it.
FreeNames expr_free_names_zonked(const Expr& e, const Subst& subst);
// Adds every free name of `e` to `names`.
void add_free_names(const Expr& e, NameSet& names);
// Calls `f` once with each free name of `zonk_expr(e, subst)`, in no
// particular order: for callers that keep names their own way, without the
// copies of a FreeNames. Returns whether `e` holds a solved unknown, that is
// whether zonking would change it.
bool for_each_free_name_zonked(const Expr& e, const Subst& subst,
                               const std::function<void(const std::string&)>& f);

// The substituted term; `e` and `env` are not changed.
Expr subst_expr(const Expr& e, const Env& env);
IndexSelector subst_selector(const IndexSelector& s, const Env& env);

// ---------------------------------------------------------------------------
// Renaming binders without capture.
//
// When a binder's name is taken, `fresh_name` makes one up from a counter.
// That made-up name must not occur free in the binder's scope, or the
// binder would capture it. Walking the scope costs time and most binders
// keep their name, so the scope's free names are computed only on first need.
struct BinderScope {
  // A Lam or Let: `body` less the names the binder itself binds.
  const Expr* body = nullptr;
  const std::vector<std::string>* bound = nullptr;
  // A Pi parameter: the telescope after it (parameters from index `from`,
  // implicit ones first, then the result).
  const PiData* pi = nullptr;
  size_t from = 0;
  std::optional<FreeNames> names;
};

BinderScope lam_scope(const std::vector<std::string>& bound, const Expr& body);
BinderScope telescope_scope(const PiData& pi, size_t from);

// `fresh_name` of `base` that avoids the free names of `scope`.
std::string rename_binder(Env& env, const std::string& base, BinderScope& scope);

// The steps of `subst_expr` for one Pi parameter: the type is substituted
// under `env` (the binder's copy), then the parameter renamed in it. `scope`
// is the telescope after the parameter.
ImplicitParam subst_implicit_param(const ImplicitParam& p, Env& env, BinderScope& scope);
ExplicitParam subst_explicit_param(const ExplicitParam& p, Env& env, BinderScope& scope);

}  // namespace ormik::core
