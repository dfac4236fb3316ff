// Unification of core terms.
//
// Both sides are read through the substitution rather than zonked into
// copies: each level resolves the unknowns at its root and compares the rest
// with `expr_eq_zonked`, so a unification allocates only where it records a
// solution, pushes a constraint or reports an error. Those places zonk, and
// so see exactly the terms a zonk-first unifier would.
//
// The recursion returns a bool and parks the error in the Unifier, which
// keeps each level's frame to a few pointers: unification runs on every
// type check, and its depth follows the depth of the terms.
//
// References into the substitution stay valid while unifying: only unknowns
// that are unsolved at that moment are ever bound here, and binding a new
// key never touches the entries already in the map.
#include "core/unify.h"

#include <algorithm>
#include <optional>

#include "core/builtins.h"
#include "core/shape_eq.h"
#include "core/subst.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"

namespace ormik::core {

namespace {


// Compares two lists element by element through the substitution and stops at the first pair that
// differs. Lists of different lengths are never equal, and two empty lists are.
bool eqz_all(const ExprList& a, const ExprList& b, const Subst& s) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!expr_eq_zonked(a[i], b[i], s)) return false;
  return true;
}

// Labels are compared by position, so field order matters: {a: x, b: y} and {b: y, a: x} are not
// equal here.
bool eqz_fields(const RecordFields& a, const RecordFields& b, const Subst& s) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].first != b[i].first || !expr_eq_zonked(a[i].second, b[i].second, s)) return false;
  return true;
}

// Two bounds can only be equal if they hold the same alternative. Only the ExprBox alternative
// carries a term; the default start and stop carry nothing, so matching alternatives are enough
// for them.
bool eqz_bound(const SliceBound& a, const SliceBound& b, const Subst& s) {
  if (a.v.index() != b.v.index()) return false;
  const auto* x = std::get_if<ExprBox>(&a.v);
  // Since the alternatives matched, `b` holds an ExprBox whenever `a` does, so the second get_if
  // yields a value here.
  return !x || expr_eq_zonked(**x, **std::get_if<ExprBox>(&b.v), s);
}

// Selectors are compared pairwise and must hold the same alternative. At, Take and Slice compare
// their terms. Any other alternative carries nothing, so equal alternatives are enough.
bool eqz_selectors(const std::vector<IndexSelector>& a, const std::vector<IndexSelector>& b, const Subst& s) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const IndexSelector& x = a[i];
    const IndexSelector& y = b[i];
    if (x.v.index() != y.v.index()) return false;
    if (const auto* at = std::get_if<IndexSelector::At>(&x.v)) {
      if (!expr_eq_zonked(*at->index, *std::get_if<IndexSelector::At>(&y.v)->index, s)) return false;
    } else if (const auto* take = std::get_if<IndexSelector::Take>(&x.v)) {
      if (!expr_eq_zonked(*take->indices, *std::get_if<IndexSelector::Take>(&y.v)->indices, s)) return false;
    } else if (const auto* sl = std::get_if<IndexSelector::Slice>(&x.v)) {
      const auto& sm = *std::get_if<IndexSelector::Slice>(&y.v);
      if (!eqz_bound(sl->start, sm.start, s) || !eqz_bound(sl->stop, sm.stop, s)) return false;
    }
  }
  return true;
}

// This is syntactic equality, not equality up to renaming. Parameter names are compared as
// strings, and explicit parameters must also agree on rank, so (n: i64) -> u and (m: i64) -> u
// differ here.
[[gnu::noinline]] bool eqz_pi(const PiData& a, const PiData& b, const Subst& s) {
  if (a.implicit_params.size() != b.implicit_params.size() ||
      a.explicit_params.size() != b.explicit_params.size())
    return false;
  for (size_t i = 0; i < a.implicit_params.size(); ++i) {
    const auto& x = a.implicit_params[i];
    const auto& y = b.implicit_params[i];
    if (x.name != y.name || !expr_eq_zonked(*x.ty, *y.ty, s)) return false;
  }
  for (size_t i = 0; i < a.explicit_params.size(); ++i) {
    const auto& x = a.explicit_params[i];
    const auto& y = b.explicit_params[i];
    if (x.name != y.name || x.rank != y.rank || !expr_eq_zonked(*x.ty, *y.ty, s)) return false;
  }
  return expr_eq_zonked(*a.result, *b.result, s);
}

// The head is resolved through the substitution, so an application whose head is a solved unknown
// counts when that unknown's solution passes `head_test`.
bool is_app_of(const Expr& e, const Subst& s, bool (*head_test)(const Expr&)) {
  const auto* app = as<Expr::App>(e);
  return app && head_test(resolve_solved(*app->head, s));
}

// A head counts only if it is a Var spelled exactly like the Append builtin's name.
bool is_append_ref(const Expr& head) {
  const auto* v = as<Expr::Var>(head);
  return v && v->name == builtin_name(BuiltinId::Append);
}

// The innermost binder of that name: an inner binder shadows outer ones.
std::optional<size_t> binder_position(const BinderStack& stack, const std::string& name) {
  // The whole stack is scanned and the last match is kept, so the innermost binder wins. With the
  // stack [x, y, x], the name x gives 2. A name not on the stack, or an empty stack, gives
  // nullopt.
  std::optional<size_t> found;
  size_t i = 0;
  for (const std::string& n : stack) {
    if (n == name) found = i;
    ++i;
  }
  return found;
}

// Binder stacks are equal only if they have the same length and the same names in the same order.
bool same_binders(const BinderStack& a, const BinderStack& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Structural equality decides a pair only where every variable means the same
// on both sides: with equal binder stacks always, otherwise only when no
// variable of the pair is bound on either side (x bound on the left and free
// on the right are different variables although they print alike). The
// names are those of the zonked pair: a solved unknown can bring one in.
bool equal_in_scopes(const Expr& l, const Expr& r, const Subst& s, const BinderStack& ls,
                     const BinderStack& rs) {
  // Structural equality through the substitution comes first. The scope check below applies only
  // to pairs that already print alike.
  if (!expr_eq_zonked(l, r, s)) return false;
  if (same_binders(ls, rs)) return true;
  // Because the zonked pair is structurally equal, the free names of `l` are also those of `r`, so
  // one side is enough. Example: `x` against `x` with ls = [x] and rs = [] fails here, and the
  // pair falls through to var(), which reports it as not equal.
  for (const std::string& name : expr_free_names_zonked(l, s))
    if (binder_position(ls, name) || binder_position(rs, name)) return false;
  return true;
}

// The new names go at the end, the innermost position, which is where binder_position looks for
// its last match.
BinderStack extended(const BinderStack& stack, const std::vector<std::string>& names) {
  BinderStack out = stack;
  for (const std::string& n : names) out.push_back(n);
  return out;
}

// ---------------------------------------------------------------------------
// Renaming

const std::string* renamed_to(const RenameList& renames, const std::string& name) {
  // The search runs from the back, so later entries override earlier ones. This is how shadowed()
  // works: with [(x, y)] and a binder x inside, the list becomes [(x, y), (x, x)], and x under
  // that binder stays x.
  for (size_t i = renames.size(); i-- > 0;)
    if (renames[i].first == name) return &renames[i].second;
  return nullptr;
}

// Each name the binder introduces maps to itself, which hides any outer renaming of that name
// within the binder's body.
RenameList shadowed(const RenameList& renames, const std::vector<std::string>& names) {
  RenameList out = renames;
  for (const std::string& n : names) out.push_back({n, n});
  return out;
}

// Declared ahead so the helpers below and rename_pi can recurse into it.
void rename_in_place(Expr& e, const RenameList& renames);

void rename_all(ExprList& xs, const RenameList& renames) {
  for (Expr& x : xs) rename_in_place(x, renames);
}

// Only a bound holding a term has anything to rename.
void rename_bound(SliceBound& b, const RenameList& renames) {
  if (auto* x = std::get_if<ExprBox>(&b.v)) rename_in_place(**x, renames);
}

// The scope grows after each parameter's type, as in a telescope. A parameter is shielded from
// renaming in the types that follow it and in the result, but not in its own type.
[[gnu::noinline]] void rename_pi(PiData& pi, const RenameList& renames) {
  RenameList scope = renames;
  for (ImplicitParam& p : pi.implicit_params) {
    rename_in_place(*p.ty, scope);
    scope.push_back({p.name, p.name});
  }
  for (ExplicitParam& p : pi.explicit_params) {
    rename_in_place(*p.ty, scope);
    scope.push_back({p.name, p.name});
  }
  rename_in_place(*pi.result, scope);
}

// The same renaming for terms nested deeper than the stack allows
// recursion: a work list whose entries carry the renamings in scope there.
[[gnu::cold, gnu::noinline]] void rename_without_recursion(Expr& root, const RenameList& renames) {
  // Each entry carries its own copy of the rename list in force at that node. The order in which
  // entries are popped therefore does not matter.
  std::vector<std::pair<Expr*, RenameList>> todo;
  todo.emplace_back(&root, renames);
  while (!todo.empty()) {
    // Moving out of the back entry before pop_back avoids copying the rename list.
    auto [e, scope] = std::move(todo.back());
    todo.pop_back();
    switch (kind_of(*e)) {
      case ExprKind::Var: {
        auto& v = *as<Expr::Var>(*e);
        if (const std::string* to = renamed_to(scope, v.name)) v.name = *to;
        break;
      }
      case ExprKind::Lam: {
        auto& n = *as<Expr::Lam>(*e);
        todo.emplace_back(n.body.get(), shadowed(scope, n.params));
        break;
      }
      case ExprKind::Let: {
        auto& n = *as<Expr::Let>(*e);
        // A let's value lies outside its own names, so it keeps the outer scope. The body is
        // shielded by the let's names.
        todo.emplace_back(n.value.get(), scope);
        todo.emplace_back(n.body.get(), shadowed(scope, n.names));
        break;
      }
      case ExprKind::Pi: {
        auto& pi = *as<Expr::Pi>(*e);
        for (ImplicitParam& p : pi.implicit_params) {
          // Each parameter type is queued with a copy of the scope as it stands at that point. The
          // parameter's own name is added only afterwards, which mirrors rename_pi.
          todo.emplace_back(p.ty.get(), scope);
          scope.push_back({p.name, p.name});
        }
        for (ExplicitParam& p : pi.explicit_params) {
          todo.emplace_back(p.ty.get(), scope);
          scope.push_back({p.name, p.name});
        }
        // The scope is no longer needed here, so the result takes it by move.
        todo.emplace_back(pi.result.get(), std::move(scope));
        break;
      }
      default:
        for_each_child(*e, [&](Expr& c) {
          // Leaves other than Var contain no names, so queueing them would do no work.
          if (c.has_children() || is<Expr::Var>(c)) todo.emplace_back(&c, scope);
        });
        break;
    }
  }
}

void rename_in_place(Expr& e, const RenameList& renames) {
  // Near the stack limit the walk switches to the work list and gives the same renaming without
  // deeper recursion.
  if (stack_is_low()) [[unlikely]] return rename_without_recursion(e, renames);
  switch (kind_of(e)) {
    case ExprKind::Var: {
      auto& v = *as<Expr::Var>(e);
      if (const std::string* to = renamed_to(renames, v.name)) v.name = *to;
      return;
    }
    case ExprKind::Lam: {
      auto& n = *as<Expr::Lam>(e);
      rename_in_place(*n.body, shadowed(renames, n.params));
      return;
    }
    case ExprKind::Let: {
      // A chain of lets in a loop, each let's names shadowing for the rest.
      RenameList scope = renames;
      // Following the let chain in a loop keeps recursion depth constant along it. Each let's
      // names are added to the scope for the values and bodies that follow it.
      Expr* cur = &e;
      while (auto* n = as<Expr::Let>(*cur)) {
        rename_in_place(*n->value, scope);
        for (const std::string& x : n->names) scope.push_back({x, x});
        cur = n->body.get();
      }
      // `cur` is the first node of the chain that is not a Let, renamed under every name the chain
      // bound.
      rename_in_place(*cur, scope);
      return;
    }
    case ExprKind::Pi: rename_pi(*as<Expr::Pi>(e), renames); return;
    case ExprKind::App: {
      auto& n = *as<Expr::App>(e);
      rename_in_place(*n.head, renames);
      rename_all(n.args, renames);
      return;
    }
    case ExprKind::TensorIndex: {
      auto& n = *as<Expr::TensorIndex>(e);
      rename_in_place(*n.receiver, renames);
      for (IndexSelector& s : n.selectors) {
        if (auto* at = std::get_if<IndexSelector::At>(&s.v)) {
          rename_in_place(*at->index, renames);
        } else if (auto* take = std::get_if<IndexSelector::Take>(&s.v)) {
          rename_in_place(*take->indices, renames);
        } else if (auto* sl = std::get_if<IndexSelector::Slice>(&s.v)) {
          rename_bound(sl->start, renames);
          rename_bound(sl->stop, renames);
        }
      }
      return;
    }
    case ExprKind::TensorT: {
      auto& n = *as<Expr::TensorT>(e);
      rename_in_place(*n.elem, renames);
      rename_in_place(*n.shape, renames);
      return;
    }
    case ExprKind::ListT: rename_in_place(*as<Expr::ListT>(e)->elem, renames); return;
    case ExprKind::Tensor: rename_all(as<Expr::Tensor>(e)->elems, renames); return;
    case ExprKind::List: rename_all(as<Expr::List>(e)->elems, renames); return;
    case ExprKind::Tuple: rename_all(as<Expr::Tuple>(e)->elems, renames); return;
    case ExprKind::TupleT: rename_all(as<Expr::TupleT>(e)->elems, renames); return;
    case ExprKind::RecordT:
      for (auto& f : as<Expr::RecordT>(e)->fields) rename_in_place(f.second, renames);
      return;
    case ExprKind::Record:
      for (auto& f : as<Expr::Record>(e)->fields) rename_in_place(f.second, renames);
      return;
    case ExprKind::If: {
      auto& n = *as<Expr::If>(e);
      rename_in_place(*n.cond, renames);
      rename_in_place(*n.then, renames);
      rename_in_place(*n.else_, renames);
      return;
    }
    case ExprKind::InMemoryTensor: rename_in_place(*as<Expr::InMemoryTensor>(e)->ty, renames); return;
    // The remaining kinds have no child terms to rename.
    default: return;
  }
}

// ---------------------------------------------------------------------------
// The unifier

class Unifier {
 public:
  explicit Unifier(ElabState& state) : state_(state) {}

  // `ls` and `rs` are the binder stacks in scope on the left and right side. Each step returns
  // false once an error has been recorded in error_.
  bool unify(const Expr& left, const Expr& right, const BinderStack& ls, const BinderStack& rs);
  // `unknown_stack` is the scope where the unknown occurs and `term_stack` the scope of `term`.
  // They differ when the unknown sits on the right of the equation.
  bool bind(uint64_t id, const Expr& term, const BinderStack& unknown_stack, const BinderStack& term_stack);
  bool selector(const IndexSelector& a, const IndexSelector& b, const BinderStack& ls, const BinderStack& rs);
  bool slice_bound(const SliceBound& a, const SliceBound& b, const BinderStack& ls, const BinderStack& rs);

  // Moves the error out, so it is read once per Unifier. Each public entry below builds a new
  // Unifier per call.
  Result<void> result() {
    if (error_) return std::move(*error_);
    return {};
  }

 private:
  bool by_right_variant(const Expr& l, const Expr& r, const BinderStack& ls, const BinderStack& rs);
  bool fallback(const Expr& l, const Expr& r);
  bool all(const ExprList& a, const ExprList& b, const Expr& l, const Expr& r, const BinderStack& ls,
           const BinderStack& rs);
  bool var(const Expr::Var& a, const Expr::Var& b, const Expr& l, const Expr& r, const BinderStack& ls,
           const BinderStack& rs);
  bool lam(const Expr::Lam& a, const Expr::Lam& b, const Expr& l, const Expr& r, const BinderStack& ls,
           const BinderStack& rs);
  bool let(const Expr::Let& a, const Expr::Let& b, const Expr& l, const Expr& r, const BinderStack& ls,
           const BinderStack& rs);
  bool pi(const PiData& a, const PiData& b, const Expr& l, const Expr& r, const BinderStack& ls,
          const BinderStack& rs);
  bool fields(const RecordFields& a, const RecordFields& b, const Expr& l, const Expr& r, const BinderStack& ls,
              const BinderStack& rs);
  bool index(const Expr::TensorIndex& a, const Expr::TensorIndex& b, const Expr& l, const Expr& r,
             const BinderStack& ls, const BinderStack& rs);
  bool tensor_t(const Expr::TensorT& a, const Expr::TensorT& b, const BinderStack& ls, const BinderStack& rs);

  // Every caller returns false right after this, so the first failure ends the walk and its error
  // is the one reported.
  bool fail(CoreError e) {
    error_.emplace(std::move(e));
    return false;
  }
  // Turns a Result from a solver into this class's bool-plus-error convention.
  bool take(Result<void> r) {
    if (r) return true;
    return fail(std::move(r).error());
  }
  // The error shows both sides zonked, so it holds no solved unknowns. This is one of the few
  // places that allocate.
  [[gnu::noinline, gnu::cold]] bool not_equal(const Expr& l, const Expr& r) {
    return fail(CoreError::NotEqual{zonk_expr(l, state_.subst), zonk_expr(r, state_.subst)});
  }
  // Each selector shown on a placeholder receiver.
  [[gnu::noinline, gnu::cold]] bool selector_mismatch(const IndexSelector& a, const IndexSelector& b) {
    // The selectors are wrapped in index terms so the usual NotEqual error can print them.
    return not_equal(mk::index(mk::todo(), {a}), mk::index(mk::todo(), {b}));
  }
  // A bound holding a term is shown after zonking, and a default bound is shown as is.
  [[gnu::noinline, gnu::cold]] bool bound_mismatch(const SliceBound& a, const SliceBound& b) {
    auto shown = [&](const SliceBound& x) {
      const auto* e = std::get_if<ExprBox>(&x.v);
      return e ? fmt_slice_bound(SliceBound{ExprBox(zonk_expr(**e, state_.subst))}) : fmt_slice_bound(x);
    };
    return fail(CoreError::InvalidArguments{format("tensor_index bound mismatch: `{}` != `{}`", shown(a), shown(b))});
  }
  [[gnu::noinline]] bool solve_arith(const Expr& l, const Expr& r) { return take(solve_shape_eq(state_, l, r)); }
  // The equation is deferred, not decided, so unify returns true. Both sides are zonked now, so
  // the pending constraint holds the solutions known at this moment.
  [[gnu::noinline]] void push_append(const Expr& l, const Expr& r) {
    state_.pending.push_back(PendingConstraint{
        PendingConstraint::Append{zonk_expr(l, state_.subst), zonk_expr(r, state_.subst)}});
  }

  ElabState& state_;
  // Holds at most one error, since the walk stops on the first failure.
  std::optional<CoreError> error_;
};

[[gnu::noinline]] bool Unifier::unify(const Expr& left, const Expr& right, const BinderStack& ls,
                                      const BinderStack& rs) {
  // Deep terms give an error here rather than overflowing the stack.
  if (stack_is_low()) [[unlikely]] return fail(nested_too_deeply());
  const Subst& s = state_.subst;
  // Only the root is resolved. Solved unknowns deeper down are met as the recursion reaches them,
  // or read through by expr_eq_zonked.
  const Expr& l = resolve_solved(left, s);
  const Expr& r = resolve_solved(right, s);
  // The fast path. Equal pairs in compatible scopes succeed without allocating or binding
  // anything.
  if (equal_in_scopes(l, r, s, ls, rs)) return true;
  // Equations over appended shapes go to the relational solver, arithmetic
  // ones to the shape-equation solver, whatever the other side is.
  if (is_app_of(l, s, is_append_ref) || is_app_of(r, s, is_append_ref)) {
    // This check comes before the unknown case, so an unknown equated with an append application
    // becomes a pending constraint rather than a solution.
    push_append(l, r);
    return true;
  }
  if (is_app_of(l, s, is_arith_dunder_ref) || is_app_of(r, s, is_arith_dunder_ref))
    return solve_arith(l, r);
  // A left unknown is bound with the stacks in order: the unknown's scope is ls.
  if (const auto* u = as<Expr::Unknown>(l)) return bind(u->id, r, ls, rs);
  return by_right_variant(l, r, ls, rs);
}

bool Unifier::by_right_variant(const Expr& l, const Expr& r, const BinderStack& ls, const BinderStack& rs) {
  // With differing kinds, an unknown on the right is bound with the stacks swapped, so its own
  // scope, rs, comes first.
  if (l.kind() != r.kind()) {
    if (const auto* u = as<Expr::Unknown>(r)) return bind(u->id, l, rs, ls);
    // Inside tensor shapes a right-hand 0 or 1 is a broadcast wildcard.
    if (const auto* i = as<Expr::Int>(r); i && state_.in_tensor_shape && (i->value == 0 || i->value == 1))
      return true;
    return fallback(l, r);
  }
  // Both sides have the same kind from here on, so each cast below matches.
  switch (kind_of(r)) {
    case ExprKind::Var: return var(*as<Expr::Var>(l), *as<Expr::Var>(r), l, r, ls, rs);
    case ExprKind::Lam: return lam(*as<Expr::Lam>(l), *as<Expr::Lam>(r), l, r, ls, rs);
    case ExprKind::Let: return let(*as<Expr::Let>(l), *as<Expr::Let>(r), l, r, ls, rs);
    case ExprKind::Pi: return pi(*as<Expr::Pi>(l), *as<Expr::Pi>(r), l, r, ls, rs);
    // The head is unified before the arguments, and a head mismatch stops the walk before any
    // argument is seen.
    case ExprKind::App: {
      const auto& a = *as<Expr::App>(l);
      const auto& b = *as<Expr::App>(r);
      if (!unify(*a.head, *b.head, ls, rs)) return false;
      return all(a.args, b.args, l, r, ls, rs);
    }
    case ExprKind::TensorIndex: return index(*as<Expr::TensorIndex>(l), *as<Expr::TensorIndex>(r), l, r, ls, rs);
    case ExprKind::TensorT: return tensor_t(*as<Expr::TensorT>(l), *as<Expr::TensorT>(r), ls, rs);
    case ExprKind::ListT: return unify(*as<Expr::ListT>(l)->elem, *as<Expr::ListT>(r)->elem, ls, rs);
    case ExprKind::List: return all(as<Expr::List>(l)->elems, as<Expr::List>(r)->elems, l, r, ls, rs);
    case ExprKind::Tuple: return all(as<Expr::Tuple>(l)->elems, as<Expr::Tuple>(r)->elems, l, r, ls, rs);
    case ExprKind::TupleT: return all(as<Expr::TupleT>(l)->elems, as<Expr::TupleT>(r)->elems, l, r, ls, rs);
    case ExprKind::RecordT: return fields(as<Expr::RecordT>(l)->fields, as<Expr::RecordT>(r)->fields, l, r, ls, rs);
    case ExprKind::Record: return fields(as<Expr::Record>(l)->fields, as<Expr::Record>(r)->fields, l, r, ls, rs);
    case ExprKind::If: {
      const auto& a = *as<Expr::If>(l);
      const auto& b = *as<Expr::If>(r);
      return unify(*a.cond, *b.cond, ls, rs) && unify(*a.then, *b.then, ls, rs) &&
             unify(*a.else_, *b.else_, ls, rs);
    }
    case ExprKind::Bool: return true;
    // Only the right-hand literal acts as a wildcard. Inside a shape, 3 against 1 is accepted, but
    // 1 against 3 goes to fallback and fails.
    case ExprKind::Int: {
      const int64_t v = as<Expr::Int>(r)->value;
      if (state_.in_tensor_shape && (v == 0 || v == 1)) return true;
      return fallback(l, r);
    }
    // An unknown on the left was bound before the table was reached.
    default: return fallback(l, r);
  }
}

bool Unifier::fallback(const Expr& l, const Expr& r) {
  if (is<Expr::Todo>(l) || is<Expr::Todo>(r)) return true;
  return not_equal(l, r);
}

bool Unifier::all(const ExprList& a, const ExprList& b, const Expr& l, const Expr& r, const BinderStack& ls,
                  const BinderStack& rs) {
  // A length mismatch reports the enclosing pair `l` and `r`, not the bare lists.
  if (a.size() != b.size()) return not_equal(l, r);
  for (size_t i = 0; i < a.size(); ++i)
    if (!unify(a[i], b[i], ls, rs)) return false;
  return true;
}

// Bound variables meet by the position of their binders, free ones by name.
bool Unifier::var(const Expr::Var& a, const Expr::Var& b, const Expr& l, const Expr& r, const BinderStack& ls,
                  const BinderStack& rs) {
  // Example: λa. a against λb. b gives ls = [a] and rs = [b]. Both names sit at position 0, so
  // they match. Against a free variable of the same name, a bound one never matches.
  const std::optional<size_t> i = binder_position(ls, a.name);
  const std::optional<size_t> j = binder_position(rs, b.name);
  if (i && j) return *i == *j || not_equal(l, r);
  if (i || j) return not_equal(l, r);
  return a.name == b.name || not_equal(l, r);
}

[[gnu::noinline]] bool Unifier::lam(const Expr::Lam& a, const Expr::Lam& b, const Expr& l, const Expr& r,
                                    const BinderStack& ls, const BinderStack& rs) {
  // Only the parameter count must agree. The names may differ because bound variables are later
  // compared by position.
  if (a.params.size() != b.params.size()) return not_equal(l, r);
  return unify(*a.body, *b.body, extended(ls, a.params), extended(rs, b.params));
}

[[gnu::noinline]] bool Unifier::let(const Expr::Let& a, const Expr::Let& b, const Expr& l, const Expr& r,
                                    const BinderStack& ls, const BinderStack& rs) {
  // The value is unified under the outer stacks, before the counts of names are checked. A
  // mismatch in the value is therefore reported before one in the count.
  if (!unify(*a.value, *b.value, ls, rs)) return false;
  if (a.names.size() != b.names.size()) return not_equal(l, r);
  return unify(*a.body, *b.body, extended(ls, a.names), extended(rs, b.names));
}

// Pi types. Implicit parameters are compared only by count; a side that has
// them against a side that has none has them instantiated with fresh
// unknowns of their declared types. Explicit parameters then meet pairwise
// as a telescope: each name enters its stack after its own type.
[[gnu::noinline]] bool Unifier::pi(const PiData& a, const PiData& b, const Expr& l, const Expr& r,
                                   const BinderStack& ls, const BinderStack& rs) {
  // These environments stay empty unless one side's implicit parameters are replaced with fresh
  // unknowns below.
  Env left_env = env_new();
  Env right_env = env_new();
  const size_t na = a.implicit_params.size();
  const size_t nb = b.implicit_params.size();
  if (na != nb) {
    // Both sides have implicits but in different numbers, which cannot be reconciled.
    if (na != 0 && nb != 0) return not_equal(l, r);
    const PiData& side = na != 0 ? a : b;
    Env& env = na != 0 ? left_env : right_env;
    // Each implicit name on the side that has them is bound to a new unknown created by
    // state_fresh_var with the parameter's declared type. Later types on that side then refer to
    // those unknowns.
    for (const ImplicitParam& p : side.implicit_params)
      env_bind(env, p.name, mk::unknown(state_fresh_var(state_, *p.ty)));
  }
  if (a.explicit_params.size() != b.explicit_params.size()) return not_equal(l, r);

  // With nothing bound the substitution would only copy the term. Otherwise
  // it must see solved unknowns in place: a solution may name a parameter.
  const Subst& subst = state_.subst;
  // The returned reference is either `e` itself or the slot. A slot is overwritten only by the
  // next call for the same side, after the unify that used it has returned.
  auto substituted = [&subst](const Expr& e, const Env& env, std::optional<Expr>& slot) -> const Expr& {
    if (env.bindings.empty()) return e;
    // Zonking first matters: a solution may mention an implicit parameter's name, and that name
    // must be substituted too.
    slot.emplace(subst_expr(zonk_expr(e, subst), env));
    return *slot;
  };
  BinderStack left_stack = ls;
  BinderStack right_stack = rs;
  std::optional<Expr> left_slot;
  std::optional<Expr> right_slot;
  for (size_t i = 0; i < a.explicit_params.size(); ++i) {
    const Expr& lt = substituted(*a.explicit_params[i].ty, left_env, left_slot);
    const Expr& rt = substituted(*b.explicit_params[i].ty, right_env, right_slot);
    // The parameter's type is unified before its name is pushed, so a parameter is not in scope in
    // its own type.
    if (!unify(lt, rt, left_stack, right_stack)) return false;
    left_stack.push_back(a.explicit_params[i].name);
    right_stack.push_back(b.explicit_params[i].name);
  }
  // The result is unified with every explicit parameter name in scope.
  const Expr& lr = substituted(*a.result, left_env, left_slot);
  const Expr& rr = substituted(*b.result, right_env, right_slot);
  return unify(lr, rr, left_stack, right_stack);
}

// Records meet by position: same count, same name at each position.
bool Unifier::fields(const RecordFields& a, const RecordFields& b, const Expr& l, const Expr& r,
                     const BinderStack& ls, const BinderStack& rs) {
  // A count mismatch or a differing label at any position reports the whole pair.
  if (a.size() != b.size()) return not_equal(l, r);
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first) return not_equal(l, r);
    if (!unify(a[i].second, b[i].second, ls, rs)) return false;
  }
  return true;
}

bool Unifier::index(const Expr::TensorIndex& a, const Expr::TensorIndex& b, const Expr& l, const Expr& r,
                    const BinderStack& ls, const BinderStack& rs) {
  // Receivers are unified first. A mismatch there stops the walk before the selectors are
  // compared.
  if (!unify(*a.receiver, *b.receiver, ls, rs)) return false;
  if (a.selectors.size() != b.selectors.size()) return not_equal(l, r);
  for (size_t i = 0; i < a.selectors.size(); ++i)
    if (!selector(a.selectors[i], b.selectors[i], ls, rs)) return false;
  return true;
}

// The shapes of two tensor types are compared with the broadcast wildcard
// on; the previous setting comes back however the comparison ends.
bool Unifier::tensor_t(const Expr::TensorT& a, const Expr::TensorT& b, const BinderStack& ls,
                       const BinderStack& rs) {
  // The element types are unified with the caller's setting of the flag. Only the shapes get the
  // wildcard.
  if (!unify(*a.elem, *b.elem, ls, rs)) return false;
  const bool saved = state_.in_tensor_shape;
  state_.in_tensor_shape = true;
  const bool ok = unify(*a.shape, *b.shape, ls, rs);
  // unify returns normally on every path, so this restore always runs.
  state_.in_tensor_shape = saved;
  return ok;
}

bool Unifier::bind(uint64_t id, const Expr& term, const BinderStack& unknown_stack,
                   const BinderStack& term_stack) {
  const Subst& s = state_.subst;
  // Example: binding ?0 to list[?0] would make an infinite term, so it fails with
  // CircularReference.
  if (occurs_check(id, term, s)) return fail(CoreError::CircularReference{id, zonk_expr(term, s)});
  const Expr& t = resolve_solved(term, s);
  // Broadcast dimensions and literal types keep their defaulting: the other
  // unknown is bound to them rather than the reverse.
  if (const auto* other = as<Expr::Unknown>(t)) {
    // If the term is itself an unknown that carries defaulting, the binding is reversed. The other
    // unknown becomes ?id, so its entry in broadcast_dims or literal_types keeps applying.
    if (state_.broadcast_dims.count(t) != 0 || state_.literal_types.contains(other->id)) {
      state_.subst.insert(other->id, mk::unknown(id));
      return true;
    }
  }
  // The solution is stored fully zonked, with no solved unknowns inside it.
  Expr solution = zonk_expr(t, s);
  // Variables bound on the term's side take the names of the binders at the
  // same positions on the unknown's side.
  const size_t depth = std::min(unknown_stack.size(), term_stack.size());
  bool renaming = false;
  // Renaming is needed only when the two stacks differ somewhere in their common prefix.
  for (size_t i = 0; i < depth && !renaming; ++i) renaming = term_stack[i] != unknown_stack[i];
  if (renaming) {
    RenameList renames;
    // Positions are paired only up to the shorter stack. Example: unknown_stack [a], term_stack
    // [b], term f(b) gives the solution f(a). Binders deeper than that are left as they are.
    for (size_t i = 0; i < depth; ++i) renames.push_back({term_stack[i], unknown_stack[i]});
    rename_in_place(solution, renames);
  }
  // Solutions recorded here stay in the state even if the unification fails later on.
  state_.subst.insert(id, std::move(solution));
  return true;
}

bool Unifier::selector(const IndexSelector& a, const IndexSelector& b, const BinderStack& ls,
                       const BinderStack& rs) {
  // Selectors of different alternatives fail with an error that shows both of them.
  if (a.v.index() != b.v.index()) return selector_mismatch(a, b);
  if (const auto* at = std::get_if<IndexSelector::At>(&a.v))
    return unify(*at->index, *std::get_if<IndexSelector::At>(&b.v)->index, ls, rs);
  if (const auto* take = std::get_if<IndexSelector::Take>(&a.v))
    return unify(*take->indices, *std::get_if<IndexSelector::Take>(&b.v)->indices, ls, rs);
  if (const auto* sl = std::get_if<IndexSelector::Slice>(&a.v)) {
    const auto& other = *std::get_if<IndexSelector::Slice>(&b.v);
    return slice_bound(sl->start, other.start, ls, rs) && slice_bound(sl->stop, other.stop, ls, rs);
  }
  // Alternatives with no payload match once their kinds agree.
  return true;
}

bool Unifier::slice_bound(const SliceBound& a, const SliceBound& b, const BinderStack& ls, const BinderStack& rs) {
  // A term bound against a default bound fails with an InvalidArguments error, not NotEqual.
  if (a.v.index() != b.v.index()) return bound_mismatch(a, b);
  if (const auto* e = std::get_if<ExprBox>(&a.v)) return unify(**e, **std::get_if<ExprBox>(&b.v), ls, rs);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

bool expr_eq_zonked(const Expr& left, const Expr& right, const Subst& subst) {
  // With nothing solved, zonking would change nothing, so plain equality decides.
  if (subst.empty()) return expr_eq(left, right);
  // Both zonking and equality go on without recursion where the stack is low.
  if (stack_is_low()) [[unlikely]] return expr_eq(zonk_expr(left, subst), zonk_expr(right, subst));
  // Let chains (the shape of lowered programs) are compared in a loop.
  const Expr* pa = &resolve_solved(left, subst);
  const Expr* pb = &resolve_solved(right, subst);
  while (is<Expr::Let>(*pa) && is<Expr::Let>(*pb)) {
    const auto* x = as<Expr::Let>(*pa);
    const auto* y = as<Expr::Let>(*pb);
    // Let names are compared as strings: this equality does not rename binders.
    if (x->names != y->names || !expr_eq_zonked(*x->value, *y->value, subst)) return false;
    pa = &resolve_solved(*x->body, subst);
    pb = &resolve_solved(*y->body, subst);
  }
  const Expr& a = *pa;
  const Expr& b = *pb;
  // After resolving, differing kinds can never be equal.
  if (a.kind() != b.kind()) return false;
  switch (kind_of(a)) {
    case ExprKind::Lam: {
      const auto& x = *as<Expr::Lam>(a);
      const auto& y = *as<Expr::Lam>(b);
      // Parameters must match name for name, so λx. x and λy. y are not equal here.
      return x.params == y.params && expr_eq_zonked(*x.body, *y.body, subst);
    }
    case ExprKind::Let: {
      const auto& x = *as<Expr::Let>(a);
      const auto& y = *as<Expr::Let>(b);
      return x.names == y.names && expr_eq_zonked(*x.value, *y.value, subst) &&
             expr_eq_zonked(*x.body, *y.body, subst);
    }
    case ExprKind::Pi: return eqz_pi(*as<Expr::Pi>(a), *as<Expr::Pi>(b), subst);
    case ExprKind::App: {
      const auto& x = *as<Expr::App>(a);
      const auto& y = *as<Expr::App>(b);
      return expr_eq_zonked(*x.head, *y.head, subst) && eqz_all(x.args, y.args, subst);
    }
    case ExprKind::TensorIndex: {
      const auto& x = *as<Expr::TensorIndex>(a);
      const auto& y = *as<Expr::TensorIndex>(b);
      return expr_eq_zonked(*x.receiver, *y.receiver, subst) && eqz_selectors(x.selectors, y.selectors, subst);
    }
    case ExprKind::TensorT: {
      const auto& x = *as<Expr::TensorT>(a);
      const auto& y = *as<Expr::TensorT>(b);
      return expr_eq_zonked(*x.elem, *y.elem, subst) && expr_eq_zonked(*x.shape, *y.shape, subst);
    }
    case ExprKind::ListT: return expr_eq_zonked(*as<Expr::ListT>(a)->elem, *as<Expr::ListT>(b)->elem, subst);
    case ExprKind::Tensor: return eqz_all(as<Expr::Tensor>(a)->elems, as<Expr::Tensor>(b)->elems, subst);
    case ExprKind::List: return eqz_all(as<Expr::List>(a)->elems, as<Expr::List>(b)->elems, subst);
    case ExprKind::Tuple: return eqz_all(as<Expr::Tuple>(a)->elems, as<Expr::Tuple>(b)->elems, subst);
    case ExprKind::TupleT: return eqz_all(as<Expr::TupleT>(a)->elems, as<Expr::TupleT>(b)->elems, subst);
    case ExprKind::RecordT: return eqz_fields(as<Expr::RecordT>(a)->fields, as<Expr::RecordT>(b)->fields, subst);
    case ExprKind::Record: return eqz_fields(as<Expr::Record>(a)->fields, as<Expr::Record>(b)->fields, subst);
    case ExprKind::If: {
      const auto& x = *as<Expr::If>(a);
      const auto& y = *as<Expr::If>(b);
      return expr_eq_zonked(*x.cond, *y.cond, subst) && expr_eq_zonked(*x.then, *y.then, subst) &&
             expr_eq_zonked(*x.else_, *y.else_, subst);
    }
    case ExprKind::InMemoryTensor: {
      const auto& x = *as<Expr::InMemoryTensor>(a);
      const auto& y = *as<Expr::InMemoryTensor>(b);
      // Tensors in memory are equal only if they share the handle itself, not merely equal
      // contents.
      return x.handle == y.handle && expr_eq_zonked(*x.ty, *y.ty, subst);
    }
    // Leaves (and unsolved unknowns) have nothing to resolve below them.
    default: return expr_eq(a, b);
  }
}

Result<void> unify_exprs(const Expr& left, const Expr& right, ElabState& state) {
  // Both sides start with no binders in scope.
  return unify_exprs_in_scopes(left, right, BinderStack(), BinderStack(), state);
}

Result<void> unify_exprs_in_scopes(const Expr& left, const Expr& right, const BinderStack& left_stack,
                                   const BinderStack& right_stack, ElabState& state) {
  // The Unifier changes `state` directly. Solutions, pending constraints and fresh unknowns made
  // before a failure remain in it.
  Unifier u(state);
  u.unify(left, right, left_stack, right_stack);
  return u.result();
}

Result<void> bind_unknown(uint64_t id, const Expr& term, const BinderStack& unknown_stack,
                          const BinderStack& term_stack, ElabState& state) {
  Unifier u(state);
  // Runs the same occurs check, defaulting direction and binder renaming as a binding made during
  // unification.
  u.bind(id, term, unknown_stack, term_stack);
  return u.result();
}

Result<void> unify_selector(const IndexSelector& left, const IndexSelector& right, const BinderStack& left_stack,
                            const BinderStack& right_stack, ElabState& state) {
  Unifier u(state);
  u.selector(left, right, left_stack, right_stack);
  return u.result();
}

Result<void> unify_slice_bound(const SliceBound& left, const SliceBound& right, const BinderStack& left_stack,
                               const BinderStack& right_stack, ElabState& state) {
  Unifier u(state);
  u.slice_bound(left, right, left_stack, right_stack);
  return u.result();
}

bool is_arith_dunder_ref(const Expr& head) {
  const auto* v = as<Expr::Var>(head);
  // The name is looked up among the builtins, and the head counts only if that builtin has the
  // kShapeArith property.
  return v && builtin_has(builtin_id(v->name), kShapeArith);
}

// Anything that is neither default is printed as the expression it holds.
std::string fmt_slice_bound(const SliceBound& b) {
  if (std::holds_alternative<SliceBound::DefaultStart>(b.v)) return "DefaultStart";
  if (std::holds_alternative<SliceBound::DefaultStop>(b.v)) return "DefaultStop";
  return format("Expr({})", **std::get_if<ExprBox>(&b.v));
}

Expr rename_vars(const Expr& e, const RenameList& renames) {
  Expr out = e;
  // The copy is made even when there is nothing to rename. The input term is never changed.
  if (!renames.empty()) rename_in_place(out, renames);
  return out;
}

}  // namespace ormik::core
