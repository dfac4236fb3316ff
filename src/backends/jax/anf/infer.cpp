// The types that lowering gives its statements.
//
// Every statement carries the type that `type_check_infer` gives its term
// under the context's scope. Inferring each term where the walk meets it
// types every term below it again: a term nested k deep is typed k times,
// and a body that nests as deep as it is long (a flat sum of n products is
// n maps, each over the one below) costs the square of its size. So the
// first inference in a scope types the whole term bottom-up, once per node,
// and keeps each node's type for when the walk reaches it.
//
// A node is typed as a copy of itself in which every operand that already
// has a closed type (one found settled before any literal was defaulted,
// which no context can change) stands as a fresh variable of that type. The
// type checker gives such a copy the type it gives the node: an operand is
// typed as it is wherever it stands, and the node's rule sees only its
// type. That holds for an operand whose value no type reads: a float or a
// bool, or a tensor of them. An integer may be a dimension, an axis or an
// index from which a type is computed, so an integer operand stays written
// out. Where the copy holds such a variable, only a settled answer is kept;
// any other answer, and any failure, leaves the node to be inferred whole
// where the walk meets it, so an error reads as it always did.
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "backends/jax/anf/lower_internal.h"
#include "core/state.h"
#include "passes/type_checker/entry.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"

namespace ormik::backends::jax::anf_detail {
namespace {

template <class T>
void append_bytes(std::string& key, const T& value) {
  key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void append_loc(std::string& key, const core::Loc& loc) {
  if (!loc) {
    key.push_back('-');
    return;
  }
  key.push_back('@');
  for (uint64_t n : {loc->line, loc->column, loc->lines.first, loc->lines.second, loc->columns.first,
                     loc->columns.second}) {
    append_bytes(key, n);
  }
  append_bytes(key, loc->file.id());
}

// A settled type, written out whole (locations too, since they are part of
// what inference returns).
void append_settled_type(std::string& key, const Expr& ty) {
  key.push_back(static_cast<char>(core::kind_of(ty)));
  if (const auto* i = as<Expr::IntT>(ty)) {
    append_bytes(key, i->bits);
    append_loc(key, i->loc);
  } else if (const auto* f = as<Expr::FloatT>(ty)) {
    append_bytes(key, f->bfloat);
    append_bytes(key, f->bits);
    append_loc(key, f->loc);
  } else if (const auto* t = as<Expr::TensorT>(ty)) {
    append_settled_type(key, *t->elem);
    const auto& dims = *as<Expr::List>(*t->shape);
    append_bytes(key, dims.elems.size());
    for (const Expr& d : dims.elems) {
      append_bytes(key, as<Expr::Int>(d)->value);
      append_loc(key, as<Expr::Int>(d)->loc);
    }
    append_loc(key, dims.loc);
    append_loc(key, t->loc);
  }
}

// The memo key of an application of a built-in (a name neither the scope nor
// the environment binds) to variables and literals, or false for any other
// term. The type of such an application depends on the built-in, the
// literals, and the types of the variables and which of them are the same
// variable, not on their names: each variable stands for a run-time value
// (bound to itself or unbound) of a settled type, which names nothing.
// Only settled result types are memoised, so a memoised type names no
// variable either.
bool memo_key(const TypeMap& scope, const Env& env, const Expr& term, std::string& key) {
  const auto* app = as<Expr::App>(term);
  const auto* head = app ? as<Expr::Var>(*app->head) : nullptr;
  if (!head || head->qualifier || scope.find(head->name) || core::env_lookup(env, head->name)) return false;
  key.append(head->name);
  key.push_back('\0');
  for (size_t i = 0; i < app->args.size(); ++i) {
    const Expr& arg = app->args[i];
    if (const auto* var = as<Expr::Var>(arg)) {
      if (var->qualifier) return false;
      const Expr* bound = core::env_lookup(env, var->name);
      if (bound && !is_self_bound(*bound, var->name)) return false;
      const Expr* ty = scope.find(var->name);
      if (!ty || !core::is_settled_type(*ty)) return false;
      size_t first = i;
      for (size_t j = 0; j < i; ++j) {
        const auto* other = as<Expr::Var>(app->args[j]);
        if (other && other->name == var->name) {
          first = j;
          break;
        }
      }
      key.push_back('v');
      append_bytes(key, first);
      append_settled_type(key, *ty);
    } else if (const auto* n = as<Expr::Int>(arg)) {
      key.push_back('i');
      append_bytes(key, n->value);
      append_loc(key, n->loc);
    } else if (const auto* f = as<Expr::Float>(arg)) {
      key.push_back('f');
      append_bytes(key, f->value);
      append_loc(key, f->loc);
    } else {
      return false;
    }
  }
  return true;
}

// `term`'s type under `scope` (the context's, or it with stand-ins), from
// the memo of applications where it keeps one.
Result<AnfKnownType> infer_known(AnfContext& ctx, const TypeMap& scope, const Expr& term) {
  std::string key;
  const bool memoisable = memo_key(scope, ctx.env, term, key);
  if (memoisable) {
    if (auto it = ctx.inferred_types.find(key); it != ctx.inferred_types.end()) {
      return AnfKnownType{core::clone_expr(it->second.type), it->second.closed};
    }
  }
  Result<core::InferredType> r = core::type_check_infer_closed(term, scope, ctx.env, !ctx.types_may_hold_unknowns);
  if (!r) return std::move(r).error();
  AnfKnownType known{std::move(r->type), r->closed};
  if (memoisable && core::is_settled_type(known.type)) {
    ctx.inferred_types.emplace(std::move(key), AnfKnownType{core::clone_expr(known.type), known.closed});
  }
  return known;
}

// The terms lowering may type on their own, in the scope they stand in.
bool is_typed_kind(const Expr& e) {
  switch (core::kind_of(e)) {
    case core::ExprKind::App:
    case core::ExprKind::TensorIndex:
    case core::ExprKind::If:
    case core::ExprKind::List:
    case core::ExprKind::Tensor:
    case core::ExprKind::Tuple:
    case core::ExprKind::Record: return true;
    default: return false;
  }
}

// Calls `f` on each operand of `e` that stands in `e`'s scope: not a
// lambda (whose body has its parameters in scope) and nothing below a let.
template <class F>
void for_each_operand(const Expr& e, F&& f) {
  if (!is_typed_kind(e)) return;
  core::for_each_child(e, [&](const Expr& child) {
    if (!is<Expr::Lam>(child)) f(child);
  });
}

// A float or bool, or a tensor of them, over literal dimensions.
bool value_free(const Expr& ty) {
  if (!core::is_settled_type(ty)) return false;
  const Expr* elem = &ty;
  if (const auto* t = as<Expr::TensorT>(ty)) elem = t->elem.get();
  return is<Expr::FloatT>(*elem) || is<Expr::Bool>(*elem);
}

// The copy of a term that is typed in place of it.
struct StandIns {
  AnfContext& ctx;
  TypeMap scope;
  // None while the context's scope may hold unknowns, which one check of a
  // whole term shares among its parts.
  bool allowed;
  size_t count = 0;

  Expr operand(const Expr& e) {
    if (allowed && is_typed_kind(e)) {
      auto it = ctx.node_types.find(&e);
      if (it != ctx.node_types.end() && it->second && it->second->closed && value_free(it->second->type)) {
        // No program can spell this name.
        std::string name = format("%{}", count++);
        scope.insert(name, core::clone_expr(it->second->type));
        return anf_make_var_expr(std::move(name));
      }
    }
    return rebuilt(e);
  }

  // `e` with its operands through `operand`.
  Expr rebuilt(const Expr& e) {
    if (!is_typed_kind(e) || stack_is_low()) return core::clone_expr(e);
    auto each = [this](const ExprList& elems) {
      ExprList out;
      out.reserve(elems.size());
      for (const Expr& x : elems) out.push_back(operand(x));
      return out;
    };
    auto fields = [this](const core::RecordFields& in) {
      core::RecordFields out;
      out.reserve(in.size());
      for (const auto& [name, value] : in) out.emplace_back(name, operand(value));
      return out;
    };
    switch (core::kind_of(e)) {
      case core::ExprKind::App: {
        const auto& app = *as<Expr::App>(e);
        return core::mk::app(core::clone_expr(*app.head), each(app.args), app.loc);
      }
      case core::ExprKind::If: {
        const auto& c = *as<Expr::If>(e);
        return core::mk::if_(operand(*c.cond), operand(*c.then), operand(*c.else_), c.loc);
      }
      case core::ExprKind::TensorIndex: {
        const auto& index = *as<Expr::TensorIndex>(e);
        std::vector<core::IndexSelector> selectors;
        selectors.reserve(index.selectors.size());
        for (const core::IndexSelector& s : index.selectors) selectors.push_back(selector(s));
        return core::mk::index(operand(*index.receiver), std::move(selectors), index.loc);
      }
      case core::ExprKind::List: return core::mk::list(each(as<Expr::List>(e)->elems), as<Expr::List>(e)->loc);
      case core::ExprKind::Tensor:
        return core::mk::tensor(each(as<Expr::Tensor>(e)->elems), as<Expr::Tensor>(e)->loc);
      case core::ExprKind::Tuple: return core::mk::tuple(each(as<Expr::Tuple>(e)->elems), as<Expr::Tuple>(e)->loc);
      case core::ExprKind::Record:
        return core::mk::record(fields(as<Expr::Record>(e)->fields), as<Expr::Record>(e)->loc);
      default: return core::clone_expr(e);
    }
  }

  core::SliceBound bound(const core::SliceBound& b) {
    if (const auto* term = std::get_if<core::ExprBox>(&b.v)) return core::mk::bound(operand(**term));
    return b;
  }

  core::IndexSelector selector(const core::IndexSelector& s) {
    using core::IndexSelector;
    if (const auto* at = std::get_if<IndexSelector::At>(&s.v)) return core::mk::at(operand(*at->index));
    if (const auto* take = std::get_if<IndexSelector::Take>(&s.v)) return core::mk::take(operand(*take->indices));
    if (const auto* slice = std::get_if<IndexSelector::Slice>(&s.v)) {
      return core::mk::slice(bound(slice->start), bound(slice->stop));
    }
    return s;
  }
};

StandIns stand_ins(AnfContext& ctx) { return StandIns{ctx, ctx.types, !ctx.types_may_hold_unknowns}; }

// The type found for a copy with stand-ins: kept only when settled, since a
// stand-in may show in any other.
std::optional<AnfKnownType> keep(Result<AnfKnownType> r, const StandIns& s) {
  if (!r) return std::nullopt;
  if (s.count > 0 && !core::is_settled_type(r->type)) return std::nullopt;
  return std::move(r).value();
}

// Types `root` and every term below it in its scope, operands first; each
// node once for as long as the scope holds.
void type_bottom_up(AnfContext& ctx, const Expr& root) {
  if (ctx.node_types.contains(&root)) return;
  std::vector<std::pair<const Expr*, bool>> work{{&root, false}};
  while (!work.empty()) {
    auto [e, operands_done] = work.back();
    work.pop_back();
    if (ctx.node_types.contains(e)) continue;
    if (!operands_done) {
      work.emplace_back(e, true);
      for_each_operand(*e, [&](const Expr& op) {
        if (is_typed_kind(op) && !ctx.node_types.contains(&op)) work.emplace_back(&op, false);
      });
      continue;
    }
    StandIns s = stand_ins(ctx);
    Expr copy = s.rebuilt(*e);
    std::optional<AnfKnownType> found = keep(infer_known(ctx, s.scope, copy), s);
    ctx.node_types.emplace(e, std::move(found));
  }
}

#ifndef NDEBUG
// Locations are part of a type as inference returns it.
bool same_with_locations(const Expr& a, const Expr& b) {
  if (!core::expr_eq(a, b)) return false;
  std::vector<std::pair<const Expr*, const Expr*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    const core::SourceLoc* lx = core::expr_loc(*x);
    const core::SourceLoc* ly = core::expr_loc(*y);
    if ((lx == nullptr) != (ly == nullptr)) return false;
    if (lx && core::source_loc_cmp(*lx, *ly) != core::Ordering::Equal) return false;
    std::vector<const Expr*> xs, ys;
    core::for_each_child(*x, [&](const Expr& c) { xs.push_back(&c); });
    core::for_each_child(*y, [&](const Expr& c) { ys.push_back(&c); });
    if (xs.size() != ys.size()) return false;
    for (size_t i = 0; i < xs.size(); ++i) work.emplace_back(xs[i], ys[i]);
  }
  return true;
}

// Debug builds check every type found bottom-up against inferring the
// term whole.
void check_against_whole(AnfContext& ctx, const Expr& term, const Expr& found) {
  Result<AnfKnownType> whole = infer_known(ctx, ctx.types, term);
  if (whole && same_with_locations(whole->type, found)) return;
  const std::string message =
      format("A-normal form: the type found bottom-up for\n{}\nis\n{}\nbut the term whole infers\n{}\n", term, found,
             whole ? core::fmt_expr(whole->type) : core::display_core_error(whole.error()));
  std::fputs(message.c_str(), stderr);
  std::abort();
}
#endif

Failure infer_whole(AnfContext& ctx, const Expr& term, Expr& out) {
  Result<AnfKnownType> r = infer_known(ctx, ctx.types, term);
  if (!r) return fail(std::move(r).error());
  out = std::move(r->type);
  return nullptr;
}

}  // namespace

Failure infer_into(AnfContext& ctx, const Expr& term, Expr& out) {
  if (is_typed_kind(term)) {
    type_bottom_up(ctx, term);
    auto it = ctx.node_types.find(&term);
    if (it != ctx.node_types.end() && it->second) {
      out = core::clone_expr(it->second->type);
#ifndef NDEBUG
      check_against_whole(ctx, term, out);
#endif
      return nullptr;
    }
  }
  return infer_whole(ctx, term, out);
}

Failure infer_rebuilt_into(AnfContext& ctx, const std::string& name, const ExprList& args, bool borrowed,
                           Expr& out) {
  auto whole = [&] {
    core::ExprList copies;
    copies.reserve(args.size());
    for (const Expr& arg : args) copies.push_back(core::clone_expr(arg));
    return core::mk::app(anf_make_var_expr(name), std::move(copies));
  };
  if (borrowed) {
    for (const Expr& arg : args) {
      if (is_typed_kind(arg)) type_bottom_up(ctx, arg);
    }
    StandIns s = stand_ins(ctx);
    ExprList operands;
    operands.reserve(args.size());
    for (const Expr& arg : args) operands.push_back(s.operand(arg));
    if (s.count > 0) {
      if (std::optional<AnfKnownType> found =
              keep(infer_known(ctx, s.scope, core::mk::app(anf_make_var_expr(name), std::move(operands))), s)) {
        out = std::move(found->type);
#ifndef NDEBUG
        check_against_whole(ctx, whole(), out);
#endif
        return nullptr;
      }
    }
  }
  return infer_whole(ctx, whole(), out);
}

Failure type_of(AnfContext& ctx, const Expr& term, const Expr* known, Expr& out) {
  if (!known) return infer_into(ctx, term, out);
  out = core::clone_expr(*known);
  return nullptr;
}

}  // namespace ormik::backends::jax::anf_detail
