// Shape equations.
//
// An equation between two dimension terms is settled at once when the sides
// are equal, when one side is an unknown that can be bound, or when one side
// is a one-unknown linear form (x + k, k - x, k * x, ...) against a literal.
// While unknowns remain it waits as a DeferredEq; once both sides are closed
// the e-graph prover decides it. `solve_pending` runs the append solver and
// the deferred equations, defaults broadcast dimensions that nothing solved
// to 1, and repeats while that defaulting can still unlock pending work.
#include "core/shape_eq.h"

#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "core/builtins.h"
#include "core/env.h"
#include "core/unify.h"
#include "core/valof/valof.h"
#include "platform/base/int_arith.h"
#include "solver/append_solver.h"
#include "solver/polynomial.h"
#include "solver/shape_prover.h"

namespace ormik::core {

namespace {


// The four attempts that solve an equation outright, in their fixed order.
bool solve_directly(const Expr& l, const Expr& r, ElabState& state) {
  return assign_unknown(l, r, state) || assign_unknown(r, l, state) || solve_linear_eq(l, r, state) ||
         solve_linear_eq(r, l, state);
}

// An equation left with one unknown x that it holds linearly, such as
// 2 * x + 1 == 7 or x + x == 6 once the other unknowns are solved: x when
// one integer solves it, or the verdict that none does (a size such as
// [[2 * n + 1]] given 6 elements). Left pending, it would be dropped
// unreported at the end of the run, the call accepted with x unsolved and
// its result type naming an unknown of a finished check.
enum class LinearVerdict { Undecided, Solved, Impossible };

LinearVerdict solve_linear_form(const Expr& l, const Expr& r, ElabState& state) {
  const std::optional<solver::LinearForm> form = solver::linear_form(l, r);
  if (!form) return LinearVerdict::Undecided;
  // The unknowns cancel: it holds whatever they are, or never.
  if (form->a == 0) return form->c == 0 ? LinearVerdict::Undecided : LinearVerdict::Impossible;
  const __int128 c = form->c;
  if (c % form->a != 0) return LinearVerdict::Impossible;
  const __int128 x = -c / form->a;
  if (x < std::numeric_limits<int64_t>::min() || x > std::numeric_limits<int64_t>::max())
    return LinearVerdict::Undecided;
  state.subst.insert(*form->unknown, mk::int_(static_cast<int64_t>(x)));
  return LinearVerdict::Solved;
}

// The same for an equation whose other terms are the caller's sizes
// (n + 1 == m, from a helper's parameter given an argument of size m): x
// is m - 1 whatever m is. Left pending, it would be dropped, and a result
// that contradicts it (n + m == 2 * m) accepted at decoration.
LinearVerdict solve_symbolic_form(const Expr& l, const Expr& r, ElabState& state) {
  std::optional<solver::SymbolicSolution> solution = solver::solve_symbolically(l, r);
  if (!solution) return LinearVerdict::Undecided;
  if (!solution->value) return LinearVerdict::Impossible;
  // Inside an atom of another term (max(s), s[0]) an unknown may remain.
  if (has_unknowns(*solution->value)) return LinearVerdict::Undecided;
  state.subst.insert(solution->unknown, std::move(*solution->value));
  return LinearVerdict::Solved;
}

// A closed equation: the prover's verdict, or the error that rejects it.
Result<void> prove_closed(Expr l, Expr r) {
  TRY_ASSIGN(const bool proven, solver::prove_shape_eq(l, r));
  if (!proven) return CoreError(CoreError::UnableToSolveShape{std::move(l), std::move(r)});
  return {};
}


}  // namespace

// l == r: equal, or bind an unknown, or solve a linear form, or wait while
// unknowns remain, or prove the closed equation.
Result<void> solve_shape_eq(ElabState& state, const Expr& left, const Expr& right) {
  Expr l = zonk_expr(left, state.subst);
  Expr r = zonk_expr(right, state.subst);
  if (expr_eq(l, r)) return {};
  if (solve_directly(l, r, state)) return {};
  if (has_unknowns(l) || has_unknowns(r)) {
    state.pending.push_back(PendingConstraint{PendingConstraint::DeferredEq{std::move(l), std::move(r)}});
    return {};
  }
  return prove_closed(std::move(l), std::move(r));
}

bool assign_unknown(const Expr& a, const Expr& b, ElabState& state) {
  const auto* u = as<Expr::Unknown>(a);
  if (!u) return false;
  // A cyclic binding is no solution; the later steps get the equation.
  if (occurs_check(u->id, b, state.subst)) return false;
  if (const Expr* old = state.subst.find(u->id); old && expr_eq(*old, b)) return false;
  state.subst.insert(u->id, b);
  return true;
}

// op(x, k) == b, or op(k, x) == b, for op one of + - *.
bool solve_linear_eq(const Expr& app, const Expr& other, ElabState& state) {
  const auto* rhs = as<Expr::Int>(other);
  const auto* a = as<Expr::App>(app);
  if (!rhs || !a || a->args.size() != 2) return false;
  const auto* head = as<Expr::Var>(*a->head);
  if (!head) return false;
  const BuiltinId op = builtin_id(head->name);
  if (op != BuiltinId::Add && op != BuiltinId::Sub && op != BuiltinId::Mul) return false;

  const Expr::Int* k = nullptr;
  const Expr::Unknown* x = nullptr;
  bool unknown_first = false;
  if ((x = as<Expr::Unknown>(a->args[0])) && (k = as<Expr::Int>(a->args[1]))) {
    unknown_first = true;
  } else if (!((k = as<Expr::Int>(a->args[0])) && (x = as<Expr::Unknown>(a->args[1])))) {
    return false;
  }

  const int64_t b = rhs->value;
  int64_t solution = 0;
  if (op == BuiltinId::Add) {
    solution = wrap_sub(b, k->value);
  } else if (op == BuiltinId::Sub) {
    solution = unknown_first ? wrap_add(b, k->value) : wrap_sub(k->value, b);
  } else {
    if (k->value == 0) return false;
    // -1 divides everything, and b % -1 would overflow for the smallest
    // value: x = -b, which under wrapping arithmetic also solves
    // x * -1 == INT64_MIN (its solution is INT64_MIN itself).
    if (k->value == -1) {
      solution = wrap_sub(0, b);
    } else {
      if (b % k->value != 0) return false;
      solution = b / k->value;
    }
  }
  state.subst.insert(x->id, mk::int_(solution));
  return true;
}

bool has_unknowns(const Expr& e) {
  return is<Expr::Unknown>(e) || any_child(e, [](const Expr& c) { return has_unknowns(c); });
}

// Passes over the equations until one makes no progress (binds nothing).
// Equal or proven equations are dropped; a disproven one fails at once.
Result<PendingList> recheck_deferred_eqs(ElabState& state, const std::vector<std::pair<Expr, Expr>>& eqs) {
  std::vector<std::pair<Expr, Expr>> kept;
  const std::vector<std::pair<Expr, Expr>>* working = &eqs;
  std::vector<std::pair<Expr, Expr>> next;
  for (;;) {
    bool progress = false;
    kept.clear();
    for (const auto& [left, right] : *working) {
      Expr l = zonk_expr(left, state.subst);
      Expr r = zonk_expr(right, state.subst);
      if (expr_eq(l, r)) continue;
      if (solve_directly(l, r, state)) {
        progress = true;
        continue;
      }
      if (has_unknowns(l) || has_unknowns(r)) {
        LinearVerdict linear = solve_linear_form(l, r, state);
        if (linear == LinearVerdict::Undecided) linear = solve_symbolic_form(l, r, state);
        if (linear == LinearVerdict::Impossible)
          return CoreError(CoreError::UnableToSolveShape{std::move(l), std::move(r)});
        if (linear == LinearVerdict::Solved) {
          progress = true;
          continue;
        }
        kept.emplace_back(std::move(l), std::move(r));
        continue;
      }
      TRY(prove_closed(std::move(l), std::move(r)));
    }
    if (!progress) break;
    next.swap(kept);
    working = &next;
  }
  PendingList out;
  for (auto& [l, r] : kept)
    out.push_back(PendingConstraint{PendingConstraint::DeferredEq{std::move(l), std::move(r)}});
  return out;
}

namespace {

// The open parts of a number's tensor shape, through the `append`s that
// join its segments: extents that are unknowns, extents written as
// arithmetic over unknowns, and segments that are unknowns.
struct OpenShapeParts {
  std::vector<uint64_t> extents;
  ExprList arithmetic_extents;
  std::vector<uint64_t> segments;
};

void collect_open_shape_parts(const Expr& shape, const Subst& subst, OpenShapeParts& out) {
  const Expr& s = resolve_solved(shape, subst);
  if (const auto* u = as<Expr::Unknown>(s)) {
    out.segments.push_back(u->id);
  } else if (const auto* dims = as<Expr::List>(s)) {
    for (const Expr& dim : dims->elems) {
      const Expr& d = resolve_solved(dim, subst);
      if (const auto* u = as<Expr::Unknown>(d)) {
        out.extents.push_back(u->id);
      } else if (const auto* app = as<Expr::App>(d); app && is_arith_dunder_ref(*app->head)) {
        out.arithmetic_extents.push_back(d);
      }
    }
  } else if (const auto* app = as<Expr::App>(s)) {
    const auto* head = as<Expr::Var>(*app->head);
    if (head && head->name == "append" && app->args.size() == 2) {
      collect_open_shape_parts(app->args[0], subst, out);
      collect_open_shape_parts(app->args[1], subst, out);
    }
  }
}

// The open parts of the tensor types, at every level, of the numbers whose
// type is a tensor type.
OpenShapeParts open_literal_shape_parts(const ElabState& state) {
  OpenShapeParts parts;
  for (const auto& [id, info] : state.literal_types) {
    const Expr* solution = state.subst.find(id);
    if (!solution) continue;
    const Expr* t = &resolve_solved(*solution, state.subst);
    while (const auto* tensor = as<Expr::TensorT>(*t)) {
      collect_open_shape_parts(*tensor->shape, state.subst, parts);
      t = &resolve_solved(*tensor->elem, state.subst);
    }
  }
  return parts;
}

// Broadcast dimensions still open become 1, and so do the open extents of
// a number's tensor type (concat(x, 1.0) under a sum): the number fills a
// tensor of that shape, which nothing else fixes. An extent written as
// arithmetic becomes 1 through its one unknown (n + 1 makes n 0); one that
// no integer makes 1 (2 * n) stays open, since an inference that does not
// see the declared result (which may fix n) gets here too. Returns whether
// one did.
bool default_broadcast_dims(ElabState& state) {
  std::vector<uint64_t> open;
  for (const Expr& dim : state.broadcast_dims) {
    if (const auto* u = as<Expr::Unknown>(resolve_solved(dim, state.subst))) open.push_back(u->id);
  }
  OpenShapeParts literal_parts;
  if (!state.literal_types.empty()) {
    literal_parts = open_literal_shape_parts(state);
    open.insert(open.end(), literal_parts.extents.begin(), literal_parts.extents.end());
  }
  bool defaulted = false;
  for (uint64_t id : open) {
    if (state.subst.find(id)) continue;  // named twice
    state.subst.insert(id, mk::int_(1));
    defaulted = true;
  }
  const Expr one = mk::int_(1);
  for (const Expr& extent : literal_parts.arithmetic_extents) {
    Expr e = zonk_expr(extent, state.subst);
    if (!has_unknowns(e)) continue;
    if (solve_linear_form(e, one, state) == LinearVerdict::Solved) defaulted = true;
  }
  return defaulted;
}

// Whether the append search, comparing terms as written, judges the
// term's equality exactly as unification would: no arithmetic in it
// (n + 1 against 4). Other applications, such as larger(n, 2) or n ** 2,
// unification too matches only against the same function's application.
bool free_of_arithmetic(const Expr& e) {
  if (const auto* app = as<Expr::App>(e); app && is_arith_dunder_ref(*app->head)) return false;
  return !any_child(e, [](const Expr& c) { return !free_of_arithmetic(c); });
}

// A side of a waiting `append` equation with its solved unknowns in place
// and its closed arithmetic folded (2 + 1 is 3 once n is 2).
Expr settled_side(const Expr& side, const ElabState& state) {
  Expr z = zonk_expr(side, state.subst);
  if (free_of_arithmetic(z)) return z;
  Result<Expr> folded = valof_expr(z, env_new());
  return folded ? std::move(folded).value() : std::move(z);
}

// The term with each list element written as arithmetic replaced: a closed
// one by its value, an open one by a fresh dimension unknown whose equation
// joins `eqs`. Whether anything was replaced.
bool split_arithmetic_dims(Expr& e, ElabState& state, std::vector<std::pair<Expr, Expr>>& eqs) {
  bool changed = false;
  if (auto* list = as<Expr::List>(e)) {
    for (Expr& dim : list->elems) {
      const auto* app = as<Expr::App>(dim);
      if (!app || !is_arith_dunder_ref(*app->head)) {
        changed = split_arithmetic_dims(dim, state, eqs) || changed;
        continue;
      }
      if (has_unknowns(dim)) {
        Expr fresh = mk::unknown(state_fresh_var(state, mk::int_t(64)));
        eqs.emplace_back(std::move(dim), fresh);
        dim = std::move(fresh);
        changed = true;
      } else if (Result<Expr> folded = valof_expr(dim, env_new()); folded && is<Expr::Int>(*folded)) {
        dim = std::move(folded).value();
        changed = true;
      }
    }
    return changed;
  }
  for_each_child(e, [&](Expr& c) { changed = split_arithmetic_dims(c, state, eqs) || changed; });
  return changed;
}

// The search compares dimensions as written, so `append([n + 1], s)` finds
// no answer against [4, 5], and n and s would stay open for good. Without an
// answer, the waiting equations are searched once more with each arithmetic
// dimension standing apart as an unknown; an answer gives those unknowns
// values, and their equations join the deferred ones (n + 1 == 4). Without
// an answer then either, nothing of the second search is kept.
void retry_appends_over_arithmetic(ElabState& state, PendingList& appends,
                                   std::vector<std::pair<Expr, Expr>>& deferred) {
  StateTrial trial(state);
  std::vector<std::pair<Expr, Expr>> split;
  std::vector<std::pair<Expr, Expr>> eqs;
  bool changed = false;
  for (const PendingConstraint& c : appends) {
    const auto& a = std::get<PendingConstraint::Append>(c.v);
    Expr l = a.left;
    Expr r = a.right;
    changed = split_arithmetic_dims(l, state, eqs) || changed;
    changed = split_arithmetic_dims(r, state, eqs) || changed;
    split.emplace_back(std::move(l), std::move(r));
  }
  if (!changed) return;
  Result<PendingList> again = solver::solve_append_constraints(state, split);
  if (!again || !again->empty()) return;
  trial.commit();
  appends = PendingList{};
  for (auto& eq : eqs) deferred.push_back(std::move(eq));
}

}  // namespace

// `append` equations still waiting when the loop ends are dropped with the
// state. Those that no values of their unknowns can satisfy must not be:
// a call whose shape cannot be split as its parameter says (a [4, 5] array
// for `append([3], s)`) would pass its check and fail inside the compiler,
// or run on the wrong shape. The search tells them apart when it ends
// without an answer. It cannot judge arithmetic (n + 1 against 4), so an
// open arithmetic dimension is searched as a free unknown of its own: no
// answer even then means none for any n (a rank-1 array for
// `append(s, [n, n + 1])`).
Result<void> refuse_unsatisfiable_appends(ElabState& state) {
  std::vector<std::pair<Expr, Expr>> appends;
  std::vector<std::pair<Expr, Expr>> searched;
  std::optional<ElabState> scratch;  // fresh ids for split dimensions only
  std::vector<std::pair<Expr, Expr>> dropped_eqs;
  for (const PendingConstraint& c : state.pending) {
    const auto* a = std::get_if<PendingConstraint::Append>(&c.v);
    if (!a) continue;
    Expr l = settled_side(a->left, state);
    Expr r = settled_side(a->right, state);
    Expr sl = l;
    Expr sr = r;
    if (!free_of_arithmetic(sl) || !free_of_arithmetic(sr)) {
      if (!scratch) scratch.emplace(state);
      split_arithmetic_dims(sl, *scratch, dropped_eqs);
      split_arithmetic_dims(sr, *scratch, dropped_eqs);
      if (!free_of_arithmetic(sl) || !free_of_arithmetic(sr)) return {};
    }
    appends.emplace_back(std::move(l), std::move(r));
    searched.emplace_back(std::move(sl), std::move(sr));
  }
  const ElabState& search_state = scratch ? *scratch : state;
  TRY_ASSIGN(const bool unsatisfiable, solver::append_constraints_exhausted(search_state, searched));
  if (!unsatisfiable) return {};
  // Name an equation that fails by itself (y's `append([2], s)` against
  // [3]) rather than one that only the others rule out (x's against [3]);
  // the first when only their conjunction fails.
  size_t shown = 0;
  for (size_t i = 0; i < searched.size() && searched.size() > 1; ++i) {
    TRY_ASSIGN(const bool alone, solver::append_constraints_exhausted(search_state, {searched[i]}));
    if (alone) {
      shown = i;
      break;
    }
  }
  return CoreError(CoreError::UnableToSolve{std::move(appends[shown].first), std::move(appends[shown].second)});
}

Result<void> solve_pending(ElabState& state) {
  // With nothing pending (the usual end of a call's check) the solvers have
  // nothing to do and only the defaulting runs.
  if (state.pending.empty()) {
    default_broadcast_dims(state);
    return {};
  }
  // Each round defaults at least one more broadcast dimension, so it ends.
  for (;;) {
    std::vector<std::pair<Expr, Expr>> appends;
    std::vector<std::pair<Expr, Expr>> deferred;
    for (const PendingConstraint& c : state.pending) {
      if (const auto* a = std::get_if<PendingConstraint::Append>(&c.v)) {
        appends.emplace_back(a->left, a->right);
      } else {
        const auto& d = std::get<PendingConstraint::DeferredEq>(c.v);
        deferred.emplace_back(d.left, d.right);
      }
    }
    TRY_ASSIGN(PendingList result, solver::solve_append_constraints(state, appends));
    if (!result.empty()) retry_appends_over_arithmetic(state, result, deferred);
    TRY_ASSIGN(const PendingList still_deferred, recheck_deferred_eqs(state, deferred));
    for (const PendingConstraint& c : still_deferred) result.push_back(c);
    state.pending = std::move(result);

    const bool defaulted = default_broadcast_dims(state);
    if (!defaulted || state.pending.empty()) return {};
  }
}

namespace {

enum class LiteralVerdict { Accepted, Grouped, Mismatch };

struct LiteralJudgement {
  LiteralVerdict verdict;
  uint64_t group = 0;  // the open unknown, when Grouped
};

// Whether a literal of this kind may have the type `t` (resolved); an open
// type joins the group of its unknown. So does a tensor type whose element
// type is still open: unification may leave a literal typed as a rank-0
// tensor over the element of another branch or argument, and that element
// defaults as a bare literal type would. Rank-0 tensors may nest (a concat
// of concats of replicated literals), so the element is looked for through
// every tensor level.
LiteralJudgement judge_literal_type(const Expr& t, bool is_integer, const Subst& subst) {
  switch (kind_of(t)) {
    case ExprKind::Var:
    case ExprKind::FloatT:
    case ExprKind::Todo: return {LiteralVerdict::Accepted};
    case ExprKind::IntT: return {is_integer ? LiteralVerdict::Accepted : LiteralVerdict::Mismatch};
    case ExprKind::Unknown: return {LiteralVerdict::Grouped, as<Expr::Unknown>(t)->id};
    case ExprKind::TensorT: {
      const Expr* inner = &resolve_solved(*as<Expr::TensorT>(t)->elem, subst);
      while (const auto* nested = as<Expr::TensorT>(*inner)) inner = &resolve_solved(*nested->elem, subst);
      const Expr& elem = *inner;
      if (is<Expr::Var>(elem) || is<Expr::FloatT>(elem)) return {LiteralVerdict::Accepted};
      if (is<Expr::IntT>(elem) && is_integer) return {LiteralVerdict::Accepted};
      if (const auto* open = as<Expr::Unknown>(elem)) return {LiteralVerdict::Grouped, open->id};
      return {LiteralVerdict::Mismatch};
    }
    default: return {LiteralVerdict::Mismatch};
  }
}

Expr literal_term(const LiteralInfo& info) {
  if (info.is_integer) return mk::int_(info.int_value, info.loc);
  return mk::float_(info.float_value, info.loc);
}

}  // namespace

// Literals whose type is still open get i64 when every literal sharing that
// type is an integer, else f64; a tensor type's open shape becomes [].
Result<void> default_literal_types(ElabState& state) {
  std::map<uint64_t, bool> all_integer_by_group;
  // The records come in ascending id.
  for (const auto& [id, info] : state.literal_types) {
    const Expr self = mk::unknown(id);
    const Expr& t = resolve_solved(self, state.subst);
    const LiteralJudgement judged = judge_literal_type(t, info.is_integer, state.subst);
    switch (judged.verdict) {
      case LiteralVerdict::Accepted: break;
      case LiteralVerdict::Grouped: {
        auto [it, inserted] = all_integer_by_group.emplace(judged.group, info.is_integer);
        if (!inserted) it->second = it->second && info.is_integer;
        break;
      }
      case LiteralVerdict::Mismatch:
        return CoreError(CoreError::TypeMismatch{literal_term(info), zonk_expr(t, state.subst)});
    }
  }
  for (const auto& [group, all_integer] : all_integer_by_group) {
    const Expr self = mk::unknown(group);
    if (!is<Expr::Unknown>(resolve_solved(self, state.subst))) continue;
    state.subst.insert(group, all_integer ? mk::int_t(64) : mk::float_t(64));
  }
  // A number stands for a tensor by filling its shape; a segment of it that
  // nothing fixed is empty (the number itself where the whole shape is).
  for (uint64_t segment : open_literal_shape_parts(state).segments) {
    const Expr self = mk::unknown(segment);
    if (is<Expr::Unknown>(resolve_solved(self, state.subst))) state.subst.insert(segment, mk::list({}));
  }
  state.literal_types.clear();
  return {};
}

}  // namespace ormik::core
