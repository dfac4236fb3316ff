#include "passes/type_checker/entry.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/elaborator/pass.h"
#include "core/shape_eq.h"
#include "passes/type_checker/call_shortcut.h"
#include "passes/type_checker/settled_calls.h"

namespace ormik::core {

using passes::TypeChecker;

namespace {

ElabState flexible_state() {
  ElabState state = elab_state_new();
  state.flexible_literals = true;
  return state;
}

// Unknowns in the types of a scope were made by an earlier check (a stored
// type such as that of a captured value); ids restart from 0 in every
// check, so they would alias this check's own. Each becomes a fresh unknown
// of this state, typed by a fresh type unknown since its old type is gone.
// One mapping serves the whole check: every use of a name, and every name
// holding the same old unknown, shares the new one. Names are visited in
// byte order, which fixes the new ids.
class ScopeRenumbering {
 public:
  explicit ScopeRenumbering(ElabState& state) : state_(state) {}

  // The scope with its unknowns renumbered, or none when it holds none
  // (the usual case, which allocates nothing).
  std::optional<Scope> run(const Scope& scope) {
    std::vector<std::pair<const std::string*, const Expr*>> held;
    scope.for_each([&](const std::string& name, const Expr& type) {
      if (!is_settled_type(type) && has_unknowns(type)) held.emplace_back(&name, &type);
    });
    if (held.empty()) return std::nullopt;
    std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    Scope out = scope;
    for (const auto& [name, type] : held) {
      Expr renumbered = *type;
      renumber(renumbered);
      out.insert(*name, std::move(renumbered));
    }
    return out;
  }

  // The expected type may hold the caller's unknowns too (a result that
  // only its context types, such as a `jaxlib` call's); they get the same
  // treatment, or none when there are none.
  std::optional<Expr> run(const Expr& type) {
    if (!has_unknowns(type)) return std::nullopt;
    Expr out = type;
    renumber(out);
    return out;
  }

 private:
  // In place, on a copy this walk owns; in field order, with a work list
  // rather than recursion, since a stored type may be deep.
  void renumber(Expr& root) {
    std::vector<Expr*> work{&root};
    std::vector<Expr*> children;
    while (!work.empty()) {
      Expr& e = *work.back();
      work.pop_back();
      if (auto* u = as<Expr::Unknown>(e)) {
        u->id = fresh_for(u->id);
        continue;
      }
      children.clear();
      any_child(e, [&children](const Expr& child) {
        children.push_back(const_cast<Expr*>(&child));
        return false;
      });
      work.insert(work.end(), children.rbegin(), children.rend());
    }
  }

  uint64_t fresh_for(uint64_t old) {
    auto [it, inserted] = ids_.try_emplace(old, 0);
    if (inserted) {
      const uint64_t id = state_.var_types.size();
      it->second = state_fresh_var(state_, mk::unknown(id + 1));
      state_fresh_var(state_, mk::u());
    }
    return it->second;
  }

  ElabState& state_;
  std::map<uint64_t, uint64_t> ids_;
};

// Solves what elaboration left and fixes the open literal types; literal
// defaulting does not run when solving fails. A call's check, whose
// argument shapes are all known, is the last word on its `append`
// equations: one left waiting that nothing can satisfy (an array no split
// of which fits its parameter's shape) fails it rather than being dropped
// with the state.
Result<void> settle(ElabState& state, bool call = false) {
  TRY(solve_pending(state));
  if (call) TRY(refuse_unsatisfiable_appends(state));
  return default_literal_types(state);
}

}  // namespace

Result<void> type_check_against(const Expr& expected, const Expr& term, const Scope& scope,
                                const Env& env) {
  ElabState state = flexible_state();
  ScopeRenumbering renumbering(state);
  const std::optional<Scope> renumbered = renumbering.run(scope);
  const Scope& own_scope = renumbered ? *renumbered : scope;
  const std::optional<Expr> renumbered_expected = renumbering.run(expected);
  const Expr& own_expected = renumbered_expected ? *renumbered_expected : expected;
  Result<Expr> checked = elaborator_check(own_expected, kAnyRank, term, own_scope, env, TypeChecker{}, state);
  if (!checked) return map_error_exprs(checked.error(), state);
  Result<void> settled = settle(state);
  if (!settled) return map_error_exprs(settled.error(), state);
  return {};
}

namespace {

Result<Expr> infer_in_state(const Expr& term, const Scope& scope, const Env& env, ElabState& state,
                            bool call = false, bool* closed = nullptr) {
  Result<Expr> type = elaborator_infer(term, scope, env, TypeChecker{}, state);
  if (!type) return map_error_exprs(type.error(), state);
  if (closed) *closed = is_settled_type(*type);
  Result<void> settled = settle(state, call);
  if (!settled) return map_error_exprs(settled.error(), state);
  if (is_settled_type(*type)) return type;
  return zonk_expr(*type, state.subst);
}

// The answer of a shortcut, for the calls one takes.
std::optional<Expr> shortcut_type(const Expr& term, const Scope& scope) {
  if (std::optional<Expr> type = passes::settled_shape_call_type(term, scope)) return type;
  return call_shortcut_type(term, scope);
}

}  // namespace

Result<Expr> type_check_infer(const Expr& term, const Scope& scope, const Env& env) {
  if (std::optional<Expr> type = shortcut_type(term, scope)) return std::move(*type);
  ElabState state = flexible_state();
  const std::optional<Scope> renumbered = ScopeRenumbering(state).run(scope);
  return infer_in_state(term, renumbered ? *renumbered : scope, env, state);
}

Result<CallTypes> type_check_infer_call(const ExprList& args, const std::vector<std::string>& names,
                                        const Expr& call, const Scope& scope, const Env& env) {
  ElabState state = flexible_state();
  const std::optional<Scope> renumbered = ScopeRenumbering(state).run(scope);
  const Scope& own_scope = renumbered ? *renumbered : scope;
  Scope call_scope = own_scope;
  CallTypes types{{}, mk::u()};
  types.args.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    Result<Expr> type = elaborator_infer(args[i], own_scope, env, TypeChecker{}, state);
    if (!type) return map_error_exprs(type.error(), state);
    call_scope.insert(names[i], *type);
    types.args.push_back(std::move(type).value());
  }
  Result<Expr> type = elaborator_infer(call, call_scope, env, TypeChecker{}, state);
  if (!type) return map_error_exprs(type.error(), state);
  Result<void> settled = settle(state, true);
  if (!settled) return map_error_exprs(settled.error(), state);
  for (Expr& arg : types.args) arg = zonk_expr(arg, state.subst);
  types.call = zonk_expr(*type, state.subst);
  return types;
}

Result<Expr> type_check_infer_op_call(const Expr& call, const Scope& scope, const Env& env) {
  if (std::optional<Expr> type = shortcut_type(call, scope)) return std::move(*type);
  ElabState state = flexible_state();
  const std::optional<Scope> renumbered = ScopeRenumbering(state).run(scope);
  return infer_in_state(call, renumbered ? *renumbered : scope, env, state, true);
}

Result<Expr> type_check_infer_in_unknown_free_scope(const Expr& term, const Scope& scope, const Env& env) {
  if (std::optional<Expr> type = shortcut_type(term, scope)) return std::move(*type);
  ElabState state = flexible_state();
  return infer_in_state(term, scope, env, state);
}

// A shortcut answers only calls on arguments of settled types, whose result
// no literal of the call leaves open: its answers are closed.
Result<InferredType> type_check_infer_closed(const Expr& term, const Scope& scope, const Env& env,
                                             bool scope_free_of_unknowns) {
  if (std::optional<Expr> type = shortcut_type(term, scope)) return InferredType{std::move(*type), true};
  ElabState state = flexible_state();
  std::optional<Scope> renumbered;
  if (!scope_free_of_unknowns) renumbered = ScopeRenumbering(state).run(scope);
  bool closed = false;
  Result<Expr> type = infer_in_state(term, renumbered ? *renumbered : scope, env, state, false, &closed);
  if (!type) return std::move(type).error();
  return InferredType{std::move(type).value(), closed};
}

}  // namespace ormik::core
