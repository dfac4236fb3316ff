// Helper instantiation: every call of one of the program's definitions (a
// helper) becomes a call of a copy made for this call site. Arguments whose
// values are constants (numbers, strings, scalar types and containers of
// them) are baked into the copy and leave the call: a type argument must,
// since the copy's own types may depend on its value;
// the other parameters take the call site's argument types; where an
// argument carries more leading dimensions than its parameter takes, the
// copy maps its own body over them. The copies are checked later, when the
// pipeline runs each one as a definition of its own.
#include <algorithm>
#include <optional>

#include "core/subst.h"
#include "core/valof/valof.h"
#include "passes/common/handler_util.h"
#include "passes/common/map_app_result.h"

namespace ormik::passes {

namespace {

// Whether `name` is one of the helper's own implicit or explicit parameters.
bool binds_parameter(const frontend::OpDef& def, const std::string& name) {
  for (const core::ImplicitParam& p : def.signature.implicit_params) {
    if (p.name == name) return true;
  }
  for (const core::ExplicitParam& p : def.signature.explicit_params) {
    if (p.name == name) return true;
  }
  for (const std::string& p : def.body.params) {
    if (p == name) return true;
  }
  return false;
}

// What the helper's body names without binding it itself, in byte order:
// the same for every instance, so found once per run.
const std::vector<std::string>& unbound_reads(InstantiationState& state, const frontend::OpDefPtr& def) {
  auto [it, fresh] = state.unbound_reads.try_emplace(def.get());
  if (fresh) {
    it->second.first = def;
    for (const std::string& free : core::expr_free_names(*def->body.body)) {
      if (def->env.bindings.find(free) || def->types.find(free) || binds_parameter(*def, free)) continue;
      it->second.second.push_back(free);
    }
  }
  return it->second.second;
}

// Calls `f` with the name of each variable that `e` applies.
template <class F>
void for_each_called_name(const Expr& e, F& f) {
  // A body is a chain of lets as long as the function: walk it by a loop.
  const Expr* cur = &e;
  while (const auto* let = core::as<Expr::Let>(*cur)) {
    for_each_called_name(*let->value, f);
    cur = let->body.get();
  }
  if (const auto* app = core::as<Expr::App>(*cur)) {
    if (const auto* head = core::as<Expr::Var>(*app->head)) f(head->name);
  }
  core::for_each_child(*cur, [&f](const Expr& child) { for_each_called_name(child, f); });
}

// The environment in which an argument is evaluated: a name spelled like a
// primitive or `cast` that the argument calls (the mapper's `map`,
// add_casts' `cast`) is that built-in there, whatever value a let or
// parameter of that name holds.
const Env& env_for_calls(const Expr& arg, const Env& env, std::optional<Env>& own) {
  const auto& primitives = type_checker_primitives();
  auto unbind = [&](const std::string& name) {
    if (name != "cast" && !primitives.contains(name)) return;
    const Expr* bound = core::env_lookup(own ? *own : env, name);
    if (!bound || core::is<Expr::Lam>(*bound) || core::is<Expr::Var>(*bound)) return;
    if (!own) own = env;
    own->bindings.erase(name);
  };
  for_each_called_name(arg, unbind);
  return own ? *own : env;
}

// Puts `value` in place of the free variable `name` wherever the name
// stands for a value, and leaves it where it is called.
void bake_value_uses(Expr& e, const std::string& name, const Expr& value) {
  auto binds = [&name](const std::vector<std::string>& names) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  // A body is a chain of lets as long as the function: walk it by a loop.
  Expr* cur = &e;
  while (auto* let = core::as<Expr::Let>(*cur)) {
    bake_value_uses(*let->value, name, value);
    if (binds(let->names)) return;
    cur = let->body.get();
  }
  Expr& x = *cur;
  if (const auto* v = core::as<Expr::Var>(x)) {
    if (v->qualifier || v->name != name) return;
    const core::Loc loc = v->loc;
    x = value;
    if (loc && !core::expr_loc(x)) {
      if (core::Loc* field = core::expr_loc_field(x)) *field = loc;
    }
    return;
  }
  if (const auto* lam = core::as<Expr::Lam>(x); lam && binds(lam->params)) return;
  if (const auto* pi = core::as<Expr::Pi>(x)) {
    for (const auto& p : pi->implicit_params)
      if (p.name == name) return;
    for (const auto& p : pi->explicit_params)
      if (p.name == name) return;
  }
  if (auto* app = core::as<Expr::App>(x)) {
    const auto* head = core::as<Expr::Var>(*app->head);
    if (!head || head->qualifier || head->name != name) bake_value_uses(*app->head, name, value);
    for (Expr& arg : app->args) bake_value_uses(arg, name, value);
    return;
  }
  core::for_each_child(x, [&](Expr& child) { bake_value_uses(child, name, value); });
}

}  // namespace

Result<Expr> instantiate_helper_definition(InstantiationState& state, const Expr& head_term,
                                           const ExprList& arg_types, ExprList&& arg_terms,
                                           const std::vector<uint64_t>& ranks,
                                           const std::vector<core::ImplicitInstance>& implicits,
                                           const Expr& type, const Scope& scope, const Env& env,
                                           const InstantiateHelpers&) {
  const auto* callee = core::as<Expr::Var>(head_term);
  if (!callee) {
    return CoreError(CoreError::UnsupportedExpression{
        "instantiate_helpers", format("application whose head is not a variable: `{}`", head_term)});
  }
  auto found = state.definitions.find(callee->name);
  if (found == state.definitions.end()) return core::ok_app_term(head_term, std::move(arg_terms));
  // Held by its own count: the definitions map may be the callee's captured table.
  const frontend::OpDefPtr def = found->second;

  // A number whose name the program binds at the call (a let spelled like
  // it) is skipped: the call would read that variable, not the helper.
  std::string name;
  do {
    name = format("{}__{}", format("{}__{}", state.definition_name, def->name), state.counter);
    ++state.counter;
  } while (scope.find(name) || core::env_lookup(env, name));

  Env local = env;
  def->env.bindings.for_each([&](const std::string& k, const Expr& v) { local.bindings.insert(k, v); });
  def->env.used_names.for_each([&](const std::string& k) { local.used_names.insert(k); });
  Scope local_scope = scope;
  def->types.for_each([&](const std::string& k, const Expr& v) { local_scope.insert(k, v); });
  // What the helper's body names without binding it itself is a built-in: a
  // local of the caller spelled the same (a let `sum`, a parameter `exp`)
  // must not stand for it in the copy.
  for (const std::string& free : unbound_reads(state, def)) {
    local.bindings.erase(free);
    local_scope.erase(free);
  }

  // Baked values whose parameter (or type parameter) is spelled like a
  // primitive or `cast`: their calls, written in the body (`x.max(0)`) or
  // by the later passes (the mapper's `map`, add_casts' `cast`), must reach
  // them, so the copy binds no such name, neither in its environment nor by
  // a let, and only the uses of the name as a value are replaced.
  std::vector<std::pair<std::string, Expr>> value_uses;
  const auto& primitives = type_checker_primitives();
  auto bake = [&](const std::string& name, Expr value) {
    if (name != "cast" && !primitives.contains(name)) {
      core::env_bind(local, name, std::move(value));
      return;
    }
    local.bindings.erase(name);
    local_scope.erase(name);
    value_uses.emplace_back(name, std::move(value));
  };

  for (const core::ImplicitInstance& implicit : implicits) {
    TRY_ASSIGN(Expr value, core::valof_expr(implicit.unknown, env));
    bake(implicit.name, std::move(value));
  }

  ExprList call_args;
  std::vector<core::ExplicitParam> kept;
  std::vector<RankedParam> ranked;
  const auto& params = def->signature.explicit_params;
  const size_t pairs = std::min(params.size(), arg_terms.size());
  for (size_t i = 0; i < pairs; ++i) {
    const core::ExplicitParam& param = params[i];
    std::optional<Env> own;
    TRY_ASSIGN(Expr value, core::valof_expr(arg_terms[i], env_for_calls(arg_terms[i], env, own)));
    if (core::is_constant_literal(value)) {
      bake(param.name, std::move(value));
      continue;
    }
    core::env_bind(local, param.name, mk::var(param.name));
    local_scope.insert(param.name, arg_types[i]);
    call_args.push_back(std::move(arg_terms[i]));
    const uint64_t rank = mapping_rank(arg_types[i]);
    kept.push_back(mk::explicit_(param.name, arg_types[i], rank));
    ranked.push_back(RankedParam{param.name, i < ranks.size() ? ranks[i] : param.rank, rank});
  }

  Expr body = core::subst_expr(*def->body.body, local);
  for (const auto& [param_name, value] : value_uses) bake_value_uses(body, param_name, value);
  std::vector<std::string> names;
  names.reserve(kept.size());
  for (const core::ExplicitParam& p : kept) names.push_back(p.name);
  body = build_mapped_application_scoped(std::move(body), std::move(ranked), state.counter);

  HelperInstance instance{
      core::LamData{std::move(names), core::ExprBox(std::move(body)), std::nullopt},
      core::PiData{{}, std::move(kept), core::ExprBox(type), std::nullopt},
      std::move(local_scope),
      std::move(local),
      def->captured,
  };
  state.instances.insert_or_assign(name, std::move(instance));
  return mk::app(mk::var(std::move(name)), std::move(call_args));
}

}  // namespace ormik::passes
