// A built-in bound to a local name (`f = sum`, then `f(x, 0)`). Most
// built-ins have a signature, so the local is a function like any other;
// the primitives without one (the reducers, reshape, permute, unsqueeze,
// jaxlib, ...) have no type as values, and their handlers are reached only
// by name. So a local bound to one of those stands for the built-in: each
// use of it is written as the built-in's name, at the use's place, and the
// binding goes.
#include <string>
#include <vector>

#include "frontend/intrinsics.h"
#include "frontend/parser/lower.h"

namespace ormik::frontend {

using core::Expr;

namespace {

bool lists(const std::vector<std::string>& names, const std::string& name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// Whether any binder in `e` binds `name`: the built-in's name written there
// would be captured.
bool binds_anywhere(const Expr& e, const std::string& name) {
  if (const auto* l = core::as<Expr::Lam>(e); l && lists(l->params, name)) return true;
  if (const auto* l = core::as<Expr::Let>(e); l && lists(l->names, name)) return true;
  if (const auto* p = core::as<Expr::Pi>(e)) {
    for (const auto& q : p->implicit_params)
      if (q.name == name) return true;
    for (const auto& q : p->explicit_params)
      if (q.name == name) return true;
  }
  return core::any_child(e, [&](const Expr& c) { return binds_anywhere(c, name); });
}

// Every free `alias` in `e` becomes `builtin`, keeping its place.
void rename_free(Expr& e, const std::string& alias, const std::string& builtin) {
  if (auto* v = core::as<Expr::Var>(e)) {
    if (v->name == alias && !v->qualifier) v->name = builtin;
    return;
  }
  if (auto* l = core::as<Expr::Lam>(e); l && lists(l->params, alias)) return;
  if (auto* p = core::as<Expr::Pi>(e)) {
    for (auto& q : p->implicit_params)
      if (q.name == alias) return;
    for (auto& q : p->explicit_params)
      if (q.name == alias) return;
  }
  if (core::is<Expr::Let>(e)) {
    // A body is a chain of lets as long as the function: walk it by a loop.
    Expr* cur = &e;
    while (auto* let = core::as<Expr::Let>(*cur)) {
      rename_free(*let->value, alias, builtin);
      if (lists(let->names, alias)) return;
      cur = let->body.get();
    }
    rename_free(*cur, alias, builtin);
    return;
  }
  core::for_each_child(e, [&](Expr& c) { rename_free(c, alias, builtin); });
}

// The built-in a let's value names, when it is one without a signature.
const std::string* aliased_builtin(const Expr::Let& let, const std::vector<std::string>& bound) {
  if (let.names.size() != 1) return nullptr;
  const auto* v = core::as<Expr::Var>(*let.value);
  if (!v || v->qualifier || lists(bound, v->name)) return nullptr;
  if (!is_builtin_name(v->name) || builtin_signature(v->name)) return nullptr;
  return &v->name;
}

}  // namespace

void inline_builtin_aliases(Expr& body, const std::vector<std::string>& params) {
  std::vector<std::string> bound = params;
  Expr* cur = &body;
  while (auto* let = core::as<Expr::Let>(*cur)) {
    const std::string* builtin = aliased_builtin(*let, bound);
    if (builtin && !binds_anywhere(*let->body, *builtin)) {
      const std::string alias = let->names[0];
      const std::string name = *builtin;
      rename_free(*let->body, alias, name);
      Expr rest = std::move(*let->body);
      *cur = std::move(rest);
      continue;
    }
    bound.insert(bound.end(), let->names.begin(), let->names.end());
    cur = let->body.get();
  }
}

}  // namespace ormik::frontend
