// A function body becomes one term, built from the last statement
// backwards: the last statement gives the value, and each earlier one wraps
// the rest. Assignments become `Let`s; every earlier statement the core
// language cannot express becomes a placeholder binding
// "__todo_stmt__{n}" = Todo around the rest, numbered in the order they are
// made (from the end of the body towards its start).
#include <algorithm>
#include <set>

#include "frontend/parser/lower.h"
#include "frontend/parser/source.h"
#include "platform/base/format.h"

namespace ormik::frontend {

using core::Expr;
using core::Loc;
namespace mk = core::mk;

namespace {

Loc loc_of(const LoweringContext& ctx, syntax::Range r) { return span_from_range(ctx, r); }

using NameSet = std::set<std::string_view>;

// Every name an expression mentions, bound inside it or not, and whether it
// calls anything: over-approximations are safe for the one use below.
void collect_names(const syntax::Expr& e, NameSet& out, bool& calls) {
  auto box = [&](const syntax::ExprBox& b) {
    if (b) collect_names(*b, out, calls);
  };
  auto all = [&](const syntax::ExprList& xs) {
    for (const auto& x : xs) collect_names(x, out, calls);
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, syntax::Name>) {
          out.insert(n.id);
        } else if constexpr (std::is_same_v<T, syntax::BinOp>) {
          box(n.left);
          box(n.right);
        } else if constexpr (std::is_same_v<T, syntax::UnaryOp>) {
          box(n.operand);
        } else if constexpr (std::is_same_v<T, syntax::Compare>) {
          box(n.left);
          all(n.comparators);
        } else if constexpr (std::is_same_v<T, syntax::IfExp>) {
          box(n.test);
          box(n.body);
          box(n.orelse);
        } else if constexpr (std::is_same_v<T, syntax::Attribute>) {
          box(n.value);
        } else if constexpr (std::is_same_v<T, syntax::Subscript>) {
          box(n.value);
          box(n.index);
        } else if constexpr (std::is_same_v<T, syntax::Slice>) {
          for (const auto* part : {&n.lower, &n.upper, &n.step})
            if (*part) box(**part);
        } else if constexpr (std::is_same_v<T, syntax::Call>) {
          calls = true;
          box(n.func);
          all(n.args);
        } else if constexpr (std::is_same_v<T, syntax::ListComp>) {
          box(n.elt);
          for (const auto& g : n.generators) {
            box(g.target);
            box(g.iter);
            all(g.ifs);
          }
        } else if constexpr (std::is_same_v<T, syntax::List> || std::is_same_v<T, syntax::Tuple>) {
          all(n.elts);
        } else if constexpr (std::is_same_v<T, syntax::Starred>) {
          box(n.value);
        }
      },
      e.v);
}

// Names beginning "__ormik_" are the system's own, so this one cannot meet a
// user's name.
constexpr std::string_view kChainValueName = "__ormik_chain_value";

bool binds_any(const std::optional<TargetBinders>& b, const NameSet& names) {
  if (!b) return false;
  return std::any_of(b->names.begin(), b->names.end(), [&](const std::string& n) { return names.count(n) != 0; });
}

// The value of target i of a chain read back from an earlier target that
// still holds it: the nearest one that is a name, or a tuple of two or more
// distinct names, and that no target between the two rebinds. A one-name
// tuple (`(a,) = ...`) binds its name to the whole value, so `(a,)` would not
// rebuild it.
std::optional<Expr> value_of_earlier_target(const std::vector<std::optional<TargetBinders>>& binders,
                                            const syntax::ExprList& targets, size_t i, const Loc& loc) {
  NameSet between;
  for (size_t j = i; j-- > 0;) {
    const auto& b = binders[j];
    if (b && !binds_any(b, between)) {
      if (syntax::as<syntax::Name>(targets[j])) return mk::var(b->names[0], loc);
      const NameSet distinct(b->names.begin(), b->names.end());
      if (b->names.size() > 1 && distinct.size() == b->names.size()) {
        core::ExprList elems;
        for (const auto& n : b->names) elems.push_back(mk::var(n, loc));
        return mk::tuple(std::move(elems), loc);
      }
    }
    if (b) between.insert(b->names.begin(), b->names.end());
  }
  return std::nullopt;
}

// `t1 = t2 = ... = v`: t1's binding outermost, each target binding its own
// copy of v. Python evaluates v once, before any target is bound, so a copy
// that mentions a name an earlier target rebinds would read the new value
// (`x = y = x + y`), and a copy of a call could draw again
// (`a = b = rand(...)`); such a target takes the value from an earlier one.
Expr lower_assign_chain(const syntax::Assign& a, Expr rest, const LoweringContext& ctx, uint64_t& counter) {
  const size_t n = a.targets.size();
  std::vector<std::optional<TargetBinders>> binders;
  binders.reserve(n);
  for (const auto& t : a.targets) binders.push_back(lower_assign_target(t, ctx));
  NameSet mentioned;
  bool calls = false;
  if (n > 1) collect_names(a.value, mentioned, calls);
  // stale[i]: a target before i rebinds a name the value mentions, or binds
  // a value that calls something, which may draw.
  std::vector<bool> stale(n, false);
  for (size_t i = 1; i < n; ++i) {
    stale[i] = stale[i - 1] || binds_any(binders[i - 1], mentioned) || (calls && binders[i - 1]);
  }
  const Loc value_loc = loc_of(ctx, a.value.range);
  std::vector<std::optional<Expr>> reused(n);
  bool unreadable = false;
  for (size_t i = 0; i < n; ++i) {
    if (!stale[i] || !binders[i]) continue;
    reused[i] = value_of_earlier_target(binders, a.targets, i, value_loc);
    unreadable = unreadable || !reused[i];
  }
  // No earlier target holds the whole value (`a, a = b = (a, y)` keeps only
  // its last element in a): bind the value once to a reserved name, before
  // any target, and let every bound target read it.
  for (size_t i = n; i-- > 0;) {
    if (unreadable && binders[i]) reused[i] = mk::var(std::string(kChainValueName), value_loc);
    if (!reused[i]) {
      rest = lower_assign(a.targets[i], a.value, std::move(rest), ctx, counter);
      continue;
    }
    TargetBinders& b = *binders[i];
    rest = Expr(Expr::Let{std::move(b.names), std::move(b.locs), std::move(*reused[i]), std::move(rest),
                          loc_of(ctx, a.targets[i].range)});
  }
  if (!unreadable) return rest;
  return Expr(Expr::Let{{std::string(kChainValueName)}, {value_loc}, lower_expr(a.value, ctx), std::move(rest),
                        value_loc});
}

// The term of the body's last statement.
Expr lower_last(const syntax::Stmt& s, const LoweringContext& ctx, uint64_t& counter) {
  if (const auto* x = syntax::as<syntax::ExprStmt>(s)) return lower_expr(x->value, ctx);
  if (const auto* r = syntax::as<syntax::Return>(s); r && r->value) return lower_expr(*r->value, ctx);
  Expr todo = refused(ctx, loc_of(ctx, s.range), refused_statement(s, true));
  if (const auto* a = syntax::as<syntax::Assign>(s)) return lower_assign_chain(*a, std::move(todo), ctx, counter);
  if (const auto* a = syntax::as<syntax::AnnAssign>(s); a && a->value) {
    return lower_assign(a->target, *a->value, std::move(todo), ctx, counter);
  }
  return todo;
}

// An earlier statement around the rest of the body.
Expr lower_earlier(const syntax::Stmt& s, Expr rest, const LoweringContext& ctx, uint64_t& counter) {
  if (const auto* a = syntax::as<syntax::Assign>(s)) return lower_assign_chain(*a, std::move(rest), ctx, counter);
  if (const auto* a = syntax::as<syntax::AnnAssign>(s); a && a->value) {
    return lower_assign(a->target, *a->value, std::move(rest), ctx, counter);
  }
  if (const auto* x = syntax::as<syntax::ExprStmt>(s)) {
    Expr value = lower_expr(x->value, ctx);
    // A value the core can express has no effect: it leaves no trace, unless
    // it binds a name the rest may read (`exp(s := 3.0)`).
    if (x->named_expr) value = refused(ctx, loc_of(ctx, *x->named_expr), refused_statement(s, false));
    if (!core::is<Expr::Todo>(value)) return rest;
    return lower_todo_stmt(std::move(value), std::move(rest), s.range.start, s.range.end, ctx, counter);
  }
  return lower_todo_stmt(refused(ctx, loc_of(ctx, s.range), refused_statement(s, false)), std::move(rest),
                         s.range.start, s.range.end, ctx, counter);
}

}  // namespace

Expr lower_body(const syntax::StmtList& body, const LoweringContext& ctx, uint64_t& todo_counter) {
  if (body.empty()) return mk::todo();
  Expr rest = lower_last(body.back(), ctx, todo_counter);
  for (size_t i = body.size() - 1; i-- > 0;) rest = lower_earlier(body[i], std::move(rest), ctx, todo_counter);
  return rest;
}

Expr lower_assign(const syntax::Expr& target, const syntax::Expr& value, Expr rest, const LoweringContext& ctx,
                  uint64_t& todo_counter) {
  std::optional<TargetBinders> binders = lower_assign_target(target, ctx);
  if (!binders) {
    return lower_todo_stmt(refused(ctx, loc_of(ctx, target.range), refused_target(target)), std::move(rest),
                           target.range.start, target.range.end, ctx, todo_counter);
  }
  return Expr(Expr::Let{std::move(binders->names), std::move(binders->locs), lower_expr(value, ctx),
                         std::move(rest), loc_of(ctx, target.range)});
}

std::optional<TargetBinders> lower_assign_target(const syntax::Expr& target, const LoweringContext& ctx) {
  if (const auto* n = syntax::as<syntax::Name>(target)) {
    return TargetBinders{{n->id}, {loc_of(ctx, target.range)}};
  }
  const syntax::ExprList* elts = nullptr;
  if (const auto* t = syntax::as<syntax::Tuple>(target)) elts = &t->elts;
  if (const auto* l = syntax::as<syntax::List>(target)) elts = &l->elts;
  if (!elts) return std::nullopt;
  std::vector<TargetBinders> parts;
  parts.reserve(elts->size());
  for (const auto& x : *elts) {
    std::optional<TargetBinders> part = lower_assign_target(x, ctx);
    if (!part) return std::nullopt;
    parts.push_back(std::move(*part));
  }
  return concat_target_parts(std::move(parts));
}

TargetBinders concat_target_parts(std::vector<TargetBinders> parts) {
  TargetBinders out;
  for (auto& p : parts) {
    for (auto& n : p.names) out.names.push_back(std::move(n));
    for (auto& l : p.locs) out.locs.push_back(std::move(l));
  }
  return out;
}

void note_refusal(const LoweringContext& ctx, const Loc& loc, Refusal refusal) {
  if (ctx.refusals) ctx.refusals->note(loc, std::move(refusal));
}

Expr refused(const LoweringContext& ctx, Loc loc, Refusal refusal) {
  note_refusal(ctx, loc, std::move(refusal));
  return mk::todo(std::move(loc));
}

Expr lower_todo_stmt(Expr value, Expr rest, uint32_t start, uint32_t end, const LoweringContext& ctx,
                     uint64_t& todo_counter) {
  std::string name = format("__todo_stmt__{}", todo_counter);
  ++todo_counter;
  Loc loc = span_from_range(ctx, start, end);
  return Expr(Expr::Let{{std::move(name)}, {loc}, std::move(value), std::move(rest), loc});
}

// ---------------------------------------------------------------------------

namespace {

bool is_slice_head(const Expr& head) {
  const auto* v = core::as<Expr::Var>(head);
  return v && v->name == "__slice__";
}

// Whether the log refuses the term where it stands: only applications and
// subscripts are ever noted so, and a term without a location never is.
bool refused_in_place(const Expr& e, const RefusalLog* log) {
  // A body with nothing refused (the usual case) looks nothing up.
  if (!log || log->empty() || !(core::is<Expr::App>(e) || core::is<Expr::TensorIndex>(e))) return false;
  const core::SourceLoc* loc = core::expr_loc(e);
  return loc && log->find(*loc);
}

const Expr* find_todo(const Expr& e, const RefusalLog* log) {
  // A body is a chain of lets as long as the function: walk it by a loop.
  const Expr* cur = &e;
  while (const auto* let = core::as<Expr::Let>(*cur)) {
    if (const Expr* hit = find_todo(*let->value, log)) return hit;
    cur = let->body.get();
  }
  if (core::is<Expr::Todo>(*cur)) return cur;
  const Expr* hit = nullptr;
  if (const auto* app = core::as<Expr::App>(*cur); app && is_slice_head(*app->head)) {
    if (refused_in_place(*cur, log)) return cur;
    for (const Expr& a : app->args) {
      if (!core::is<Expr::Todo>(a) && (hit = find_todo(a, log))) break;
    }
    return hit;
  }
  // Operands first, in evaluation order; the construct itself after them.
  core::any_child(*cur, [&](const Expr& child) { return (hit = find_todo(child, log)) != nullptr; });
  if (!hit && refused_in_place(*cur, log)) hit = cur;
  return hit;
}

}  // namespace

const Expr* first_unsupported_syntax(const Expr& body, const RefusalLog* log) { return find_todo(body, log); }

}  // namespace ormik::frontend
