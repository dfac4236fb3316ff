/*
 * Binding records free names as used, and fresh names are picked against that set and then bound,
 * so later lookups of the base follow the renaming.
 */
#include "core/env.h"

#include "core/subst.h"

namespace ormik::core {

Env env_new() { return Env{}; }

void env_bind(Env& env, std::string name, Expr value) {
  // fresh_name binds variables, by far the most frequent case: no walk.
  if (const auto* v = as<Expr::Var>(value)) {
    env.used_names.insert(v->name);
  } else {
    add_free_names(value, env.used_names);
  }
  env.bindings.insert(std::move(name), std::move(value));
}

namespace {

// The counter starts at 0 with no padding: with x and x0 used, base x gives x1. Only the counter
// candidates are checked against avoid; the base is returned whenever it is unused.
std::string pick_name(const Env& env, std::string_view base, const FreeNames* avoid) {
  if (!env.used_names.contains(base)) return std::string(base);
  std::string candidate;
  for (uint64_t counter = 0;; ++counter) {
    candidate.assign(base);
    candidate += std::to_string(counter);
    if (env.used_names.contains(candidate)) continue;
    if (avoid && avoid->count(candidate)) continue;
    return candidate;
  }
}

std::string bind_fresh(Env& env, std::string_view base, std::string chosen) {
  env_bind(env, std::string(base), mk::var(chosen));
  // The first bind already marks chosen used through its Var. Binding chosen to itself as well
  // keeps a later lookup of chosen from resolving elsewhere.
  if (chosen != base) env_bind(env, chosen, mk::var(chosen));
  return chosen;
}

}  // namespace

std::string fresh_name(Env& env, std::string_view base) {
  return bind_fresh(env, base, pick_name(env, base, nullptr));
}

std::string fresh_name(Env& env, std::string_view base, const FreeNames& avoid) {
  return bind_fresh(env, base, pick_name(env, base, &avoid));
}

const Expr* env_lookup(const Env& env, std::string_view name) { return env.bindings.find(name); }

// Each binding goes through env_bind, so a renaming such as taken bound to Var taken0 still marks
// taken0 used.
Env env_from_scope(const Env& scope, const Subst& subst) {
  Env env = env_new();
  scope.bindings.for_each(
      [&](const std::string& name, const Expr& term) { env_bind(env, name, zonk_expr(term, subst)); });
  return env;
}

Bindings zonk_bindings(const Bindings& bindings, const Subst& subst) {
  Bindings out;
  bindings.for_each(
      [&](const std::string& name, const Expr& term) { out.insert(name, zonk_expr(term, subst)); });
  return out;
}

}  // namespace ormik::core
