/*
 * Implements the elaborator state's operations. An unknown's id is the index of its type in
 * var_types, and literal unknowns are also recorded in literal_types under the same id. StateTrial
 * records cheap fields by value and takes rollback marks from subst, literal_types and
 * broadcast_dims; its destructor undoes to those marks unless commit ran first. Zonking copies a
 * term with solved unknowns replaced. zonk_expr recurses by node kind, hands let chains to a loop,
 * and falls back to the work-list zonk_in_place when the stack runs low. occurs_in also walks with
 * a work list and skips solutions it has already searched.
 */
#include "core/state.h"

#include <algorithm>
#include <unordered_set>

#include "core/error.h"
#include "platform/base/stack_guard.h"

namespace ormik::core {

// Value-initialised: no unknowns, no solutions, and every flag false.
ElabState elab_state_new() { return ElabState{}; }

uint64_t state_fresh_var(ElabState& state, Expr ty) {
  state.var_types.push_back(std::move(ty));
  // Ids are dense: after three calls the table holds three types and the last id returned is 2.
  return state.var_types.size() - 1;
}

uint64_t state_fresh_literal_type(ElabState& state, LiteralInfo info) {
  // A literal's unknown has type U, and the literal record shares its id.
  const uint64_t id = state_fresh_var(state, mk::u());
  state.literal_types.insert(id, std::move(info));
  return id;
}

std::vector<uint64_t> literal_ids_in_order(const ElabState& state) {
  std::vector<uint64_t> ids;
  ids.reserve(state.literal_types.size());
  // The order comes from for_each over the IdMap, which visits ids in ascending order.
  state.literal_types.for_each([&](uint64_t id, const LiteralInfo&) { ids.push_back(id); });
  return ids;
}

void state_replace(ElabState& target, ElabState&& source) { target = std::move(source); }

// ---------------------------------------------------------------------------
// Broadcast dimensions and trials

bool BroadcastDims::insert(const Expr& dim) {
  // A dimension already present is not added to added_, so undoing a trial never erases a member
  // that existed before the trial began.
  const bool added = dims_.insert(dim).second;
  // Outside any trial nothing can be undone, so nothing is recorded and added_ stays empty.
  if (added && trials_ > 0) added_.push_back(dim);
  return added;
}

void BroadcastDims::undo_trial(size_t mark) {
  // Erases newest first back to the mark: with a mark of 2 and five recorded members, the last
  // three are erased.
  while (added_.size() > mark) {
    dims_.erase(added_.back());
    added_.pop_back();
  }
  // Undoing also ends the trial, so the trial counter is decremented exactly once per open_trial.
  close_trial();
}

// Each open_trial call raises that structure's trial count, so commit or the destructor must close
// each of them exactly once.
StateTrial::StateTrial(ElabState& state)
    : state_(state),
      pending_(state.pending),
      var_count_(state.var_types.size()),
      subst_mark_(state.subst.open_trial()),
      literal_mark_(state.literal_types.open_trial()),
      broadcast_mark_(state.broadcast_dims.open_trial()),
      flexible_literals_(state.flexible_literals),
      in_tensor_shape_(state.in_tensor_shape) {}

void StateTrial::commit() noexcept {
  // open_ ensures a trial is closed only once, whether by commit or by the destructor.
  if (!open_) return;
  open_ = false;
  // Closing without undoing keeps the changes. If an enclosing trial is still open, the count
  // stays above zero and the records stay available for it to undo.
  state_.subst.close_trial();
  state_.literal_types.close_trial();
  state_.broadcast_dims.close_trial();
}

StateTrial::~StateTrial() {
  if (!open_) return;
  state_.subst.undo_trial(subst_mark_);
  state_.literal_types.undo_trial(literal_mark_);
  state_.broadcast_dims.undo_trial(broadcast_mark_);
  // Unknowns made during the trial are dropped, so later calls to state_fresh_var hand out the
  // same ids again.
  state_.var_types.truncate(var_count_);
  // Pending constraints and both flags are restored from the values copied when the trial began,
  // not undone change by change.
  state_.pending = std::move(pending_);
  state_.flexible_literals = flexible_literals_;
  state_.in_tensor_shape = in_tensor_shape_;
}

// ---------------------------------------------------------------------------
// Zonking

const Expr& resolve_solved(const Expr& e, const Subst& subst) {
  const Expr* cur = &e;
  // Follows a chain: if ?3 is solved as ?5 and ?5 as IntT, the result is IntT. If ?5 is unsolved,
  // the result is ?5.
  while (const auto* u = as<Expr::Unknown>(*cur)) {
    const Expr* solution = subst.find(u->id);
    if (!solution) break;
    cur = solution;
  }
  return *cur;
}

namespace {


ExprList zonk_all(const ExprList& xs, const Subst& subst) {
  ExprList out;
  out.reserve(xs.size());
  for (const Expr& x : xs) out.push_back(zonk_expr(x, subst));
  return out;
}

RecordFields zonk_fields(const RecordFields& fs, const Subst& subst) {
  RecordFields out;
  out.reserve(fs.size());
  for (const auto& f : fs) out.emplace_back(f.first, zonk_expr(f.second, subst));
  return out;
}

ExprBox zonk_box(const ExprBox& b, const Subst& subst) { return ExprBox(zonk_expr(*b, subst)); }

SliceBound zonk_bound(const SliceBound& b, const Subst& subst) {
  if (const auto* e = std::get_if<ExprBox>(&b.v)) return SliceBound{zonk_box(*e, subst)};
  return b;
}

IndexSelector zonk_selector(const IndexSelector& s, const Subst& subst) {
  if (const auto* at = std::get_if<IndexSelector::At>(&s.v))
    return IndexSelector{IndexSelector::At{zonk_box(at->index, subst)}};
  if (const auto* take = std::get_if<IndexSelector::Take>(&s.v))
    return IndexSelector{IndexSelector::Take{zonk_box(take->indices, subst)}};
  if (const auto* sl = std::get_if<IndexSelector::Slice>(&s.v)) {
    SliceBound start = zonk_bound(sl->start, subst);
    return IndexSelector{IndexSelector::Slice{std::move(start), zonk_bound(sl->stop, subst)}};
  }
  return s;
}

// A chain of lets is zonked in a loop, each copy hung below the last:
// lowered programs are long let chains.
[[gnu::noinline]] Expr zonk_let_chain(const Expr& e, const Subst& subst) {
  // A placeholder that the first let, or the non-let tail, overwrites.
  Expr out = Expr::U{};
  // slot always points at the place where the next copied node goes, initially the result itself.
  Expr* slot = &out;
  const Expr* cur = &e;
  while (const auto* n = as<Expr::Let>(*cur)) {
    ExprBox value = zonk_box(n->value, subst);
    *slot = Expr::Let{n->names, n->name_locs, std::move(value), ExprBox(Expr::U{}), n->loc};
    slot = as<Expr::Let>(*slot)->body.get();
    // Resolving here lets an unknown solved as another let continue the loop instead of recursing.
    cur = &resolve_solved(*n->body, subst);
  }
  *slot = zonk_expr(*cur, subst);
  return out;
}

[[gnu::noinline]] Expr zonk_pi(const Expr::Pi& n, const Subst& subst) {
  std::vector<ImplicitParam> implicit_params;
  implicit_params.reserve(n.implicit_params.size());
  // Only parameter types are zonked; names and ranks are copied unchanged.
  for (const auto& p : n.implicit_params) implicit_params.push_back({p.name, zonk_box(p.ty, subst)});
  std::vector<ExplicitParam> explicit_params;
  explicit_params.reserve(n.explicit_params.size());
  for (const auto& p : n.explicit_params) explicit_params.push_back({p.name, zonk_box(p.ty, subst), p.rank});
  return Expr::Pi{{std::move(implicit_params), std::move(explicit_params), zonk_box(n.result, subst), n.loc}};
}

[[gnu::noinline]] Expr zonk_index(const Expr::TensorIndex& n, const Subst& subst) {
  ExprBox receiver = zonk_box(n.receiver, subst);
  std::vector<IndexSelector> selectors;
  selectors.reserve(n.selectors.size());
  for (const IndexSelector& s : n.selectors) selectors.push_back(zonk_selector(s, subst));
  return Expr::TensorIndex{std::move(receiver), std::move(selectors), n.loc};
}

// For terms nested deeper than the stack allows recursion: a copy zonked
// in place, which needs no recursion.
[[gnu::cold, gnu::noinline]] Expr zonk_without_recursion(const Expr& e, const Subst& subst) {
  // Zonks a copy so that the caller's term is left unchanged.
  Expr out = e;
  zonk_in_place(out, subst);
  return out;
}

}  // namespace

// Solved unknowns are replaced from a work list; a replacement is visited
// again for the unknowns inside it.
void zonk_in_place(Expr& e, const Subst& subst) {
  // With no solutions there is nothing to replace.
  if (subst.empty()) return;
  std::vector<Expr*> todo{&e};
  while (!todo.empty()) {
    Expr* x = todo.back();
    todo.pop_back();
    if (is<Expr::Unknown>(*x)) {
      const Expr& r = resolve_solved(*x, subst);
      // Equal addresses mean the unknown is unsolved and stays as it is.
      if (&r != x) {
        *x = r;
        // The replacement is visited again, now as a non-unknown, so that its children are
        // searched.
        todo.push_back(x);
      }
      continue;
    }
    for_each_child(*x, [&todo](Expr& c) {
      // Leaves that are not unknowns can hold nothing to replace, so they are never queued.
      if (c.has_children() || is<Expr::Unknown>(c)) todo.push_back(&c);
    });
  }
}

Expr zonk_expr(const Expr& e, const Subst& subst) {
  if (subst.empty()) return e;
  // Past the stack guard's limit, deeper recursion would overflow the stack.
  if (stack_is_low()) [[unlikely]] return zonk_without_recursion(e, subst);
  // Resolving first makes the switch act on the solution's kind, not on the unknown's.
  const Expr& r = resolve_solved(e, subst);
  switch (kind_of(r)) {
    case ExprKind::Lam: {
      const auto& n = *as<Expr::Lam>(r);
      // Only the body is zonked; params are copied unchanged.
      return Expr::Lam{{n.params, zonk_box(n.body, subst), n.loc}};
    }
    case ExprKind::Let: return zonk_let_chain(r, subst);
    case ExprKind::Pi: return zonk_pi(*as<Expr::Pi>(r), subst);
    case ExprKind::App: {
      const auto& n = *as<Expr::App>(r);
      return Expr::App{zonk_box(n.head, subst), zonk_all(n.args, subst), n.loc};
    }
    case ExprKind::TensorIndex: return zonk_index(*as<Expr::TensorIndex>(r), subst);
    case ExprKind::TensorT: {
      const auto& n = *as<Expr::TensorT>(r);
      return Expr::TensorT{zonk_box(n.elem, subst), zonk_box(n.shape, subst), n.loc};
    }
    case ExprKind::ListT: {
      const auto& n = *as<Expr::ListT>(r);
      return Expr::ListT{zonk_box(n.elem, subst), n.loc};
    }
    case ExprKind::Tensor: {
      const auto& n = *as<Expr::Tensor>(r);
      return Expr::Tensor{zonk_all(n.elems, subst), n.loc};
    }
    case ExprKind::List: {
      const auto& n = *as<Expr::List>(r);
      return Expr::List{zonk_all(n.elems, subst), n.loc};
    }
    case ExprKind::Tuple: {
      const auto& n = *as<Expr::Tuple>(r);
      return Expr::Tuple{zonk_all(n.elems, subst), n.loc};
    }
    case ExprKind::TupleT: {
      const auto& n = *as<Expr::TupleT>(r);
      return Expr::TupleT{zonk_all(n.elems, subst), n.loc};
    }
    case ExprKind::RecordT: {
      const auto& n = *as<Expr::RecordT>(r);
      return Expr::RecordT{zonk_fields(n.fields, subst), n.loc};
    }
    case ExprKind::Record: {
      const auto& n = *as<Expr::Record>(r);
      return Expr::Record{zonk_fields(n.fields, subst), n.loc};
    }
    case ExprKind::If: {
      const auto& n = *as<Expr::If>(r);
      return Expr::If{zonk_box(n.cond, subst), zonk_box(n.then, subst), zonk_box(n.else_, subst), n.loc};
    }
    case ExprKind::InMemoryTensor: {
      const auto& n = *as<Expr::InMemoryTensor>(r);
      return Expr::InMemoryTensor{n.handle, zonk_box(n.ty, subst), n.loc};
    }
    // Other kinds are returned as resolved, without descending into them.
    default: return r;
  }
}

// ---------------------------------------------------------------------------
// Occurs check

namespace {

// Solutions may be shared by many unknowns; one whose solution was entered
// once is not searched again, which keeps the check linear in the distinct
// terms reached rather than in the size of the fully zonked term. The
// search keeps its own work list: terms and chains of solutions can be far
// deeper than the C stack.
bool occurs_in(uint64_t id, const Expr& root, const Subst& subst) {
  // A leaf that is not an unknown cannot contain `id`.
  if (!root.has_children() && !is<Expr::Unknown>(root)) return false;
  std::vector<const Expr*> todo{&root};
  std::unordered_set<uint64_t> entered;
  while (!todo.empty()) {
    const Expr* e = todo.back();
    todo.pop_back();
    if (const auto* u = as<Expr::Unknown>(*e)) {
      const Expr* solution = subst.find(u->id);
      if (!solution) {
        // Only an unsolved unknown can match; a solved ?id is followed into its solution.
        // Searching for ?2 in (f ?4) with ?4 solved as [?2] enters ?4's solution and returns true.
        if (u->id == id) return true;
      } else if (entered.insert(u->id).second) {
        todo.push_back(solution);
      }
      continue;
    }
    for_each_child(*e, [&todo](const Expr& c) { todo.push_back(&c); });
  }
  return false;
}

}  // namespace

bool is_settled_type(const Expr& type) {
  switch (kind_of(type)) {
    case ExprKind::U:
    case ExprKind::Bool:
    case ExprKind::IntT:
    case ExprKind::FloatT:
    case ExprKind::StringT:
      return true;
    case ExprKind::TensorT: {
      // Evaluation flattens tensors of tensors and turns rank 0 into the
      // element, so only a scalar element over literal dimensions is settled.
      const auto& t = *as<Expr::TensorT>(type);
      const ExprKind elem = kind_of(*t.elem);
      if (elem != ExprKind::IntT && elem != ExprKind::FloatT && elem != ExprKind::Bool) return false;
      const auto* dims = as<Expr::List>(*t.shape);
      // A shape that is not a list, such as an unknown, is not settled; nor is an empty list,
      // which is rank 0.
      if (!dims || dims->elems.empty()) return false;
      for (const Expr& d : dims->elems) {
        // A shape of [2, 3] is settled; [n, 3] is not, because n may change.
        if (!is<Expr::Int>(d)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

bool occurs_check(uint64_t id, const Expr& e, const Subst& subst) { return occurs_in(id, e, subst); }

}  // namespace ormik::core
