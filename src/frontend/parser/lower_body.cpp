// A function body becomes one term, built from the last statement
// backwards: the last statement gives the value, and each earlier one wraps
// the rest. Assignments become `Let`s; every earlier statement the core
// language cannot express becomes a placeholder binding
// "__todo_stmt__{n}" = Todo around the rest, numbered in the order they are
// made (from the end of the body towards its start).
#include "frontend/parser/lower.h"
#include "frontend/parser/source.h"
#include "platform/base/format.h"

namespace ormik::frontend {

using core::Expr;
using core::Loc;
namespace mk = core::mk;

namespace {

Loc loc_of(const LoweringContext& ctx, syntax::Range r) { return span_from_range(ctx, r); }

// The term of the body's last statement.
Expr lower_last(const syntax::Stmt& s, const LoweringContext& ctx, uint64_t& counter) {
  if (const auto* x = syntax::as<syntax::ExprStmt>(s)) return lower_expr(x->value, ctx);
  if (const auto* r = syntax::as<syntax::Return>(s)) {
    if (r->value) return lower_expr(*r->value, ctx);
    return mk::todo(loc_of(ctx, s.range));
  }
  if (const auto* a = syntax::as<syntax::Assign>(s)) {
    Expr rest = mk::todo(loc_of(ctx, s.range));
    for (auto t = a->targets.rbegin(); t != a->targets.rend(); ++t) {
      rest = lower_assign(*t, a->value, std::move(rest), ctx, counter);
    }
    return rest;
  }
  if (const auto* a = syntax::as<syntax::AnnAssign>(s); a && a->value) {
    return lower_assign(a->target, *a->value, mk::todo(loc_of(ctx, s.range)), ctx, counter);
  }
  return mk::todo(loc_of(ctx, s.range));
}

// An earlier statement around the rest of the body.
Expr lower_earlier(const syntax::Stmt& s, Expr rest, const LoweringContext& ctx, uint64_t& counter) {
  if (const auto* a = syntax::as<syntax::Assign>(s)) {
    for (auto t = a->targets.rbegin(); t != a->targets.rend(); ++t) {
      rest = lower_assign(*t, a->value, std::move(rest), ctx, counter);
    }
    return rest;
  }
  if (const auto* a = syntax::as<syntax::AnnAssign>(s); a && a->value) {
    return lower_assign(a->target, *a->value, std::move(rest), ctx, counter);
  }
  if (const auto* x = syntax::as<syntax::ExprStmt>(s)) {
    Expr value = lower_expr(x->value, ctx);
    // A value the core can express has no effect: it leaves no trace.
    if (!core::is<Expr::Todo>(value)) return rest;
    return lower_todo_stmt(std::move(value), std::move(rest), s.range.start, s.range.end, ctx, counter);
  }
  return lower_todo_stmt(mk::todo(loc_of(ctx, s.range)), std::move(rest), s.range.start, s.range.end, ctx,
                         counter);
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
    return lower_todo_stmt(mk::todo(loc_of(ctx, target.range)), std::move(rest), target.range.start,
                           target.range.end, ctx, todo_counter);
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

const Expr* find_todo(const Expr& e) {
  // A body is a chain of lets as long as the function: walk it by a loop.
  const Expr* cur = &e;
  while (const auto* let = core::as<Expr::Let>(*cur)) {
    if (const Expr* hit = find_todo(*let->value)) return hit;
    cur = let->body.get();
  }
  if (core::is<Expr::Todo>(*cur)) return cur;
  const Expr* hit = nullptr;
  if (const auto* app = core::as<Expr::App>(*cur); app && is_slice_head(*app->head)) {
    for (const Expr& a : app->args) {
      if (!core::is<Expr::Todo>(a) && (hit = find_todo(a))) break;
    }
    return hit;
  }
  core::any_child(*cur, [&](const Expr& child) { return (hit = find_todo(child)) != nullptr; });
  return hit;
}

}  // namespace

const Expr* first_unsupported_syntax(const Expr& body) { return find_todo(body); }

}  // namespace ormik::frontend
