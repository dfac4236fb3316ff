// Accepting a found type where another is expected.
//
// A found tensor may carry more dimensions than expected: with a parameter
// rank its extra leading dimensions broadcast (the passes map over them);
// without one, an open expected element type may absorb its trailing
// dimensions (the prefix rule). Otherwise the two types must unify. Each rule
// runs as a trial on the state, committed only when the rule succeeds,
// so a failed call leaves no trace.
#include <optional>
#include <utility>
#include <vector>

#include "core/unify.h"
#include "core/valof/valof.h"

namespace ormik::core {

namespace {

// A shape segment of open length: an unknown of type [i64].
Expr fresh_shape_unknown(ElabState& state) {
  return mk::unknown(state_fresh_var(state, mk::list({mk::int_t(64)})));
}

Expr append_of(const Expr& a, const Expr& b) { return mk::call("append", {a, b}); }

// A literal extent 0 or 1 matches any dimension.
bool is_broadcast_literal(const Expr& e) {
  const auto* i = as<Expr::Int>(e);
  return i && (i->value == 0 || i->value == 1);
}

// The matched dimension (one of the two given), recording the other side of
// a literal 0 or 1 as a broadcast dimension.
Result<const Expr*> dim_broadcast(const Expr& a, const Expr& b, ElabState& state) {
  if (is_broadcast_literal(a)) {
    state.broadcast_dims.insert(b);
    return &b;
  }
  if (is_broadcast_literal(b)) {
    state.broadcast_dims.insert(a);
    return &a;
  }
  TRY(unify_exprs(a, b, state));
  return &a;
}

// A type with its solved unknowns substituted and evaluated: `type` itself
// when that changes nothing (the usual case), else a copy kept in `storage`.
Result<const Expr*> normalised(const Expr& type, const Env& env, const ElabState& state,
                               std::optional<Expr>& storage) {
  if (is_normalised(type, state.subst, env)) return &type;
  if (state.subst.empty()) {
    TRY_ASSIGN(storage, valof_expr(type, env));
    return &*storage;
  }
  storage.emplace(zonk_expr(type, state.subst));
  // Substituting solutions often leaves nothing to evaluate.
  if (!is_evaluated(*storage, env)) {
    TRY_ASSIGN(storage, valof_expr(*storage, env));
  }
  return &*storage;
}

// Whether unifying `x` with a tensor type over a fresh shape could succeed at
// all. When it cannot, it fails before recording anything, so the prefix
// rule is skipped without opening a trial.
bool may_unify_with_tensor_type(const Expr& x) {
  switch (kind_of(x)) {
    case ExprKind::TensorT:
    case ExprKind::Unknown:
    case ExprKind::Todo: return true;
    case ExprKind::App: {
      const Expr& head = *as<Expr::App>(x)->head;
      const auto* v = as<Expr::Var>(head);
      return (v && v->name == "append") || is_arith_dunder_ref(head);
    }
    default: return false;
  }
}

// The same for unifying a shape with the empty shape literal. An `append`
// with a dimension written out in one of its parts is never empty; were it
// let through, the equation would wait unsolvable and the tensor (say, a
// concatenation's result in a mapped function) would pass for a scalar.
bool may_unify_with_empty_shape(const Expr& shape) {
  if (const auto* l = as<Expr::List>(shape)) return l->elems.empty();
  std::vector<const Expr*> parts{&shape};
  while (!parts.empty()) {
    const Expr& part = *parts.back();
    parts.pop_back();
    if (const auto* l = as<Expr::List>(part)) {
      if (!l->elems.empty()) return false;
      continue;
    }
    const auto* app = as<Expr::App>(part);
    const auto* head = app ? as<Expr::Var>(*app->head) : nullptr;
    if (head && head->name == "append" && !head->qualifier && app->args.size() == 2) {
      parts.push_back(&app->args[0]);
      parts.push_back(&app->args[1]);
    }
  }
  return true;
}

// Prefix rule. Against an expected tensor type, the expected elements become
// tensors over the trailing dimensions u of the found shape, which must be
// the expected shape followed by u. Against any other expected type the
// found tensor must be of rank 0, and its element type must be the expected
// type.
bool try_prefix_rule(const Expr& e, const Expr::TensorT& f, ElabState& state) {
  if (const auto* et = as<Expr::TensorT>(e)) {
    if (!may_unify_with_tensor_type(*et->elem)) return false;
    StateTrial trial(state);
    const Expr u = fresh_shape_unknown(state);
    if (!unify_exprs(*et->elem, mk::tensor_t(*f.elem, u), state)) return false;
    if (!unify_shapes(*et->shape, u, *f.shape, state)) return false;
    trial.commit();
    return true;
  }
  if (!may_unify_with_empty_shape(*f.shape)) return false;
  StateTrial trial(state);
  if (!unify_exprs(*f.shape, mk::list({}), state)) return false;
  if (!unify_exprs(e, *f.elem, state)) return false;
  trial.commit();
  return true;
}

// The mirror of the prefix rule's scalar case: a scalar found where a
// tensor of open shape is expected is that tensor at rank 0 (a rank-0
// tensor type and its element type are one type once evaluated), so the
// shape must be empty and the element type the scalar's.
bool is_scalar_type(const Expr& t) {
  const ExprKind k = kind_of(t);
  return k == ExprKind::IntT || k == ExprKind::FloatT || k == ExprKind::Bool;
}

// A number whose type is still open is a scalar too where the expected
// shape is left open altogether (`Tensor[float]`): no later equation can fix
// that shape, so the number is the tensor at rank 0 now, as a 0-d array is.
// Against a shape unknown the number waits: it may yet fill a shape that
// another argument fixes, and one left open is made [] with literal defaults.
// The open type is a literal's own unknown or one that literals were bound
// to (the operands of 2.0 * 3.0 share the operator's type parameter).
bool is_literal_for_open_shape(const Expr::TensorT& e, const Expr& f, const ElabState& state) {
  const auto* u = as<Expr::Unknown>(f);
  if (!u || !is<Expr::Todo>(*e.shape)) return false;
  if (state.literal_types.contains(u->id)) return true;
  for (const auto& [id, info] : state.literal_types) {
    const Expr self = mk::unknown(id);
    const auto* t = as<Expr::Unknown>(resolve_solved(self, state.subst));
    if (t && t->id == u->id) return true;
  }
  return false;
}

bool try_rank_zero_rule(const Expr::TensorT& e, const Expr& f, ElabState& state) {
  if (!may_unify_with_empty_shape(*e.shape)) return false;
  StateTrial trial(state);
  if (!unify_exprs(*e.shape, mk::list({}), state)) return false;
  if (!unify_exprs(*e.elem, f, state)) return false;
  trial.commit();
  return true;
}

// Broadcast rule: the element types unify and the expected shape is a
// suffix of the found one, dimension pairs matched with broadcasting. The
// found shape's extra leading dimensions are left to the passes.
Result<void> broadcast_rule(const Expr& e, const Expr::TensorT& f, ElabState& state) {
  const auto* et = as<Expr::TensorT>(e);
  StateTrial trial(state);
  TRY(unify_exprs(*f.elem, et ? *et->elem : e, state));
  if (et) {
    Result<Expr> prefix = broadcast_shapes(*et->shape, *f.shape, state);
    if (!prefix) return std::move(prefix).error();
  }
  trial.commit();
  return {};
}

Result<void> plain_rule(const Expr& e, const Expr& f, ElabState& state) {
  // Equal types unify without recording anything.
  if (expr_eq(e, f)) return {};
  StateTrial trial(state);
  Result<void> r = unify_exprs(e, f, state);
  if (!r) return CoreError(CoreError::ExpectedGot{ErrorBox(std::move(r).error()), e, f});
  trial.commit();
  return {};
}

}  // namespace

Result<void> unify_expected(const Expr& expected, uint64_t& rank, const Expr& found, const Env& env,
                            ElabState& state) {
  std::optional<Expr> e_storage;
  std::optional<Expr> f_storage;
  TRY_ASSIGN(const Expr* e, normalised(expected, env, state, e_storage));
  TRY_ASSIGN(const Expr* f, normalised(found, env, state, f_storage));
  if (const auto* ft = as<Expr::TensorT>(*f)) {
    // Broadcast when the found tensor has more dimensions than the rank
    // word allows; a shape of unknown length broadcasts only at rank 0.
    const auto* dims = as<Expr::List>(*ft->shape);
    const bool broadcast = dims ? uint64_t{dims->elems.size()} > rank : rank == 0;
    if (broadcast) return broadcast_rule(*e, *ft, state);
    if (try_prefix_rule(*e, *ft, state)) return {};
  } else if (const auto* et = as<Expr::TensorT>(*e);
             et && !is<Expr::List>(*et->shape) && (is_scalar_type(*f) || is_literal_for_open_shape(*et, *f, state))) {
    if (try_rank_zero_rule(*et, *f, state)) return {};
  }
  return plain_rule(*e, *f, state);
}

// full = prefix ++ suffix.
Result<void> unify_shapes(const Expr& prefix, const Expr& suffix, const Expr& full, ElabState& state) {
  const auto* p = as<Expr::List>(prefix);
  const auto* f = as<Expr::List>(full);
  if (p && f) {
    TRY_ASSIGN(ExprList rest, unify_dims_pairwise(p->elems, f->elems, state));
    return unify_exprs(suffix, mk::list(std::move(rest), p->loc), state);
  }
  return unify_exprs(append_of(prefix, suffix), full, state);
}

// full = result ++ suffix, pairs matched with broadcasting.
Result<Expr> broadcast_shapes(const Expr& suffix, const Expr& full, ElabState& state) {
  const auto* s = as<Expr::List>(suffix);
  const auto* f = as<Expr::List>(full);
  if (s && f) {
    TRY_ASSIGN(ExprList rest, broadcast_dims_pairwise(s->elems, f->elems, state));
    return mk::list(std::move(rest), s->loc);
  }
  Expr p = fresh_shape_unknown(state);
  state.pending.push_back(PendingConstraint{PendingConstraint::Append{append_of(p, suffix), full}});
  return p;
}

// Pairs from the front; what is left of full after the prefix.
Result<ExprList> unify_dims_pairwise(const ExprList& prefix, const ExprList& full, ElabState& state) {
  size_t i = 0;
  for (; i < prefix.size(); ++i) {
    if (i == full.size()) return CoreError(CoreError::PrefixLongerThanFull{uint64_t{prefix.size() - i}, 0});
    TRY(dim_broadcast(prefix[i], full[i], state));
  }
  return ExprList(full.begin() + static_cast<std::ptrdiff_t>(i), full.end());
}

// Pairs from the back; the leading dimensions of full before the suffix.
Result<ExprList> broadcast_dims_pairwise(const ExprList& suffix, const ExprList& full, ElabState& state) {
  size_t i = suffix.size();
  size_t j = full.size();
  for (; i > 0; --i, --j) {
    if (j == 0) return CoreError(CoreError::SuffixLongerThanFull{uint64_t{i}, 0});
    TRY(dim_broadcast(suffix[i - 1], full[j - 1], state));
  }
  return ExprList(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(j));
}

Result<Expr> unify_dim_broadcast(const Expr& a, const Expr& b, ElabState& state) {
  TRY_ASSIGN(const Expr* dim, dim_broadcast(a, b, state));
  return *dim;
}

}  // namespace ormik::core
