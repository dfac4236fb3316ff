// Python expressions of a function body become core terms. Operators apply a
// variable named after the operator, `x.a` is `__getattr__`(x, "a"),
// indexing is a TensorIndex, calls are applications or record
// constructions, and `[e for x in xs]` maps a lambda over xs. Everything
// else becomes a `Todo` at its source: lowering an expression never fails.
//
// Every term built for a Python expression carries that expression's
// location, except the heads of operator, method, `__getattr__` and `map`
// applications, attribute-name strings and the 0 of a missing slice start.
#include <algorithm>

#include "frontend/parser/lower.h"
#include "frontend/parser/source.h"

namespace ormik::frontend {

using core::Expr;
using core::ExprList;
using core::Loc;
namespace mk = core::mk;

// Maps each binary operator kind to the dunder name that lower_expr uses as the call head, so `a
// // b` lowers to `__floordiv__`(a, b). The empty string is returned only for a value outside the
// listed kinds.
std::string_view binop_name(syntax::BinOpKind op) {
  using K = syntax::BinOpKind;
  switch (op) {
    case K::Add: return "__add__";
    case K::Sub: return "__sub__";
    case K::Mult: return "__mul__";
    case K::MatMult: return "__matmul__";
    case K::Div: return "__truediv__";
    case K::Mod: return "__mod__";
    case K::Pow: return "__pow__";
    case K::LShift: return "__lshift__";
    case K::RShift: return "__rshift__";
    case K::BitOr: return "__or__";
    case K::BitXor: return "__xor__";
    case K::BitAnd: return "__and__";
    case K::FloorDiv: return "__floordiv__";
  }
  return "";
}

// Maps unary operators the same way, except that `not` keeps its keyword as the head: `not x`
// becomes `not`(x) rather than a dunder call.
std::string_view unaryop_name(syntax::UnaryOpKind op) {
  using K = syntax::UnaryOpKind;
  switch (op) {
    case K::Invert: return "__invert__";
    case K::Not: return "not";
    case K::UAdd: return "__pos__";
    case K::USub: return "__neg__";
  }
  return "";
}

// Only the six equality and ordering kinds get a name. Every other comparison kind yields null,
// and lower_expr turns that null into a refusal.
const char* cmpop_name(syntax::CmpOpKind op) {
  using K = syntax::CmpOpKind;
  switch (op) {
    case K::Eq: return "__eq__";
    case K::NotEq: return "__ne__";
    case K::Lt: return "__lt__";
    case K::LtE: return "__le__";
    case K::Gt: return "__gt__";
    case K::GtE: return "__ge__";
    default: return nullptr;
  }
}

namespace {

// Turns the node's byte range into `ctx.source` into a file location through span_from_range.
Loc loc_of(const LoweringContext& ctx, const syntax::Expr& e) { return span_from_range(ctx, e.range); }

// Elements are lowered left to right, so any refusals their lowering notes follow source order.
ExprList lower_all(const syntax::ExprList& xs, const LoweringContext& ctx) {
  ExprList out;
  out.reserve(xs.size());
  for (const auto& x : xs) out.push_back(lower_expr(x, ctx));
  return out;
}

// A Slice element becomes a slice selector through lower_slice. Any other expression selects a
// single position with `at`.
core::IndexSelector lower_selector(const syntax::Expr& e, const LoweringContext& ctx) {
  if (syntax::as<syntax::Slice>(e)) return lower_slice(e, ctx);
  return mk::at(lower_expr(e, ctx));
}

// True only for an Int constant that fits in 64 bits and equals 1. So `x[::1]` counts as having no
// step, while `x[::1.0]` does not.
bool is_int_literal_one(const syntax::Expr& e) {
  const auto* c = syntax::as<syntax::Constant>(e);
  return c && c->kind == syntax::ConstKind::Int && c->fits_i64 && c->int_value == 1;
}

// Str with invalid text, Int beyond int64, and every kind other than Str, Int and Float fall
// through to the one refusal at the end.
Expr lower_constant(const syntax::Expr& e, const syntax::Constant& c, Loc loc, const LoweringContext& ctx) {
  switch (c.kind) {
    case syntax::ConstKind::Str:
      // A lone surrogate has no UTF-8 form, so no String term can hold it.
      if (!c.valid_text) break;
      return mk::string(c.text, std::move(loc));
    case syntax::ConstKind::Int:
      // An integer literal such as 9223372036854775808 does not fit int64, has no Int term, and is
      // refused.
      if (!c.fits_i64) break;
      return mk::int_(c.int_value, std::move(loc));
    case syntax::ConstKind::Float: return mk::float_(c.float_value, std::move(loc));
    default: break;
  }
  return refused(ctx, std::move(loc), refused_expression(e));
}

// A list as an index (`x[[0, 2]]`) types as no index at all.
bool is_list_index(const syntax::Expr& index) {
  if (syntax::as<syntax::List>(index)) return true;
  const auto* t = syntax::as<syntax::Tuple>(index);
  // A tuple index counts when any element is a list. So `x[0, [1, 2]]` is flagged, while `x[0, 1]`
  // is not.
  return t && std::any_of(t->elts.begin(), t->elts.end(), [](const syntax::Expr& x) { return syntax::as<syntax::List>(x) != nullptr; });
}

}  // namespace

// Dispatches on the node kind with std::visit. The location is computed once, before the dispatch,
// and moved into whichever term the branch builds.
Expr lower_expr(const syntax::Expr& e, const LoweringContext& ctx) {
  Loc loc = loc_of(ctx, e);
  return std::visit(
      [&](const auto& n) -> Expr {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, syntax::Name>) {
          return mk::var(n.id, std::move(loc));
        } else if constexpr (std::is_same_v<T, syntax::Constant>) {
          return lower_constant(e, n, std::move(loc), ctx);
        } else if constexpr (std::is_same_v<T, syntax::BinOp>) {
          Expr a = lower_expr(*n.left, ctx);
          Expr b = lower_expr(*n.right, ctx);
          if (std::optional<Refusal> r = refused_operator(n.op)) note_refusal(ctx, loc, std::move(*r));
          return mk::call(std::string(binop_name(n.op)), exprs(std::move(a), std::move(b)), std::move(loc));
        } else if constexpr (std::is_same_v<T, syntax::UnaryOp>) {
          if (std::optional<Refusal> r = refused_operator(n.op)) note_refusal(ctx, loc, std::move(*r));
          return mk::call(std::string(unaryop_name(n.op)), exprs(lower_expr(*n.operand, ctx)), std::move(loc));
        } else if constexpr (std::is_same_v<T, syntax::Compare>) {
          // Only a single comparison with one comparator lowers. A chain such as `a < b < c` has
          // two ops and is refused as a whole, before any operand is lowered.
          const char* name = n.ops.size() == 1 ? cmpop_name(n.ops[0]) : nullptr;
          if (!name || n.comparators.size() != 1) return refused(ctx, std::move(loc), refused_expression(e));
          Expr a = lower_expr(*n.left, ctx);
          Expr b = lower_expr(n.comparators[0], ctx);
          return mk::call(name, exprs(std::move(a), std::move(b)), std::move(loc));
        } else if constexpr (std::is_same_v<T, syntax::IfExp>) {
          Expr c = lower_expr(*n.test, ctx);
          Expr t = lower_expr(*n.body, ctx);
          Expr f = lower_expr(*n.orelse, ctx);
          return mk::if_(std::move(c), std::move(t), std::move(f), std::move(loc));
        } else if constexpr (std::is_same_v<T, syntax::Attribute>) {
          return mk::call("__getattr__", exprs(lower_expr(*n.value, ctx), mk::string(n.attr)), std::move(loc));
        } else if constexpr (std::is_same_v<T, syntax::Subscript>) {
          // A list index is noted as refused, but lowering goes on and still produces an index
          // term.
          if (is_list_index(*n.index)) note_refusal(ctx, loc, refused_list_index());
          Expr receiver = lower_expr(*n.value, ctx);
          std::vector<core::IndexSelector> selectors;
          // A tuple index gives one selector per element: `x[i, 1:3]` yields at(i) and a slice.
          // Any other index is a single selector.
          if (const auto* t = syntax::as<syntax::Tuple>(*n.index)) {
            for (const auto& x : t->elts) selectors.push_back(lower_selector(x, ctx));
          } else {
            selectors.push_back(lower_selector(*n.index, ctx));
          }
          return mk::index(std::move(receiver), std::move(selectors), std::move(loc));
        } else if constexpr (std::is_same_v<T, syntax::Call>) {
          return lower_call(e, ctx);
        } else if constexpr (std::is_same_v<T, syntax::ListComp>) {
          return lower_list_comp(e, ctx);
        } else if constexpr (std::is_same_v<T, syntax::List>) {
          return mk::list(lower_all(n.elts, ctx), std::move(loc));
        } else if constexpr (std::is_same_v<T, syntax::Tuple>) {
          return mk::tuple(lower_all(n.elts, ctx), std::move(loc));
        } else {
          // Starred, a bare slice, and every kind the core does not express.
          return refused(ctx, std::move(loc), refused_expression(e));
        }
      },
      e.v);
}

core::IndexSelector lower_slice(const syntax::Expr& e, const LoweringContext& ctx) {
  const auto& s = std::get<syntax::Slice>(e.v);
  Loc loc = loc_of(ctx, e);
  if (s.step && !is_int_literal_one(**s.step)) {
    Expr start = s.lower ? lower_expr(**s.lower, ctx) : mk::int_(0);
    Expr stop = s.upper ? lower_expr(**s.upper, ctx) : mk::todo(loc);
    Expr step = lower_expr(**s.step, ctx);
    note_refusal(ctx, loc, refused_stepped_slice());
    return mk::at(mk::call("__slice__", exprs(std::move(start), std::move(stop), std::move(step)), std::move(loc)));
  }
  // Without a real step and without bounds, as in `x[:]` or `x[::1]`, the whole axis is selected.
  // Otherwise a missing bound becomes a default marker, so `x[2:]` is slice(bound(2),
  // default_stop).
  if (!s.lower && !s.upper) return mk::all();
  core::SliceBound start = s.lower ? mk::bound(lower_expr(**s.lower, ctx)) : mk::default_start();
  core::SliceBound stop = s.upper ? mk::bound(lower_expr(**s.upper, ctx)) : mk::default_stop();
  return mk::slice(std::move(start), std::move(stop));
}

Expr lower_call(const syntax::Expr& e, const LoweringContext& ctx) {
  const auto& call = std::get<syntax::Call>(e.v);
  Loc loc = loc_of(ctx, e);
  // Any keyword argument refuses the whole call before any argument is lowered.
  if (call.has_keywords) return refused(ctx, std::move(loc), refused_keywords());
  ExprList args = lower_all(call.args, ctx);
  if (const auto* name = syntax::as<syntax::Name>(*call.func)) {
    // The record check comes before method calls and plain application, so a record name is never
    // applied as a function. Arguments pair with fields by position: `P(1, 2)` gives {x: 1, y: 2}.
    // A count mismatch is refused.
    if (auto it = ctx.records.find(name->id); it != ctx.records.end()) {
      const auto& fields = it->second.fields;
      if (fields.size() != args.size()) {
        return refused(ctx, std::move(loc), refused_record_call(name->id, fields.size(), args.size()));
      }
      core::RecordFields values;
      values.reserve(args.size());
      for (size_t i = 0; i < args.size(); ++i) values.emplace_back(fields[i].first, std::move(args[i]));
      return mk::record(std::move(values), std::move(loc));
    }
  }
  // `o.m(a)` becomes m(o, a). The receiver is prepended as the first argument, and the head is the
  // bare attribute name rather than `__getattr__`.
  if (const auto* m = syntax::as<syntax::Attribute>(*call.func)) {
    args.insert(args.begin(), lower_expr(*m->value, ctx));
    return mk::call(m->attr, std::move(args), std::move(loc));
  }
  // Any other callee, including a name not in `ctx.records`, becomes an application of the lowered
  // callee.
  return mk::app(lower_expr(*call.func, ctx), std::move(args), std::move(loc));
}

Expr lower_list_comp(const syntax::Expr& e, const LoweringContext& ctx) {
  const auto& comp = std::get<syntax::ListComp>(e.v);
  Loc loc = loc_of(ctx, e);
  // Several `for` clauses are refused at the whole comprehension. An async or filtered clause is
  // refused at the clause's own location.
  if (comp.generators.size() != 1) return refused(ctx, std::move(loc), refused_comprehension(comp));
  const syntax::Comprehension& clause = comp.generators[0];
  Loc clause_loc = span_from_range(ctx, clause.range);
  if (clause.is_async || !clause.ifs.empty()) {
    return refused(ctx, std::move(clause_loc), refused_comprehension(comp));
  }
  // The loop target becomes the lambda's binder names. A target that lower_assign_target rejects
  // is refused at the target.
  std::optional<TargetBinders> target = lower_assign_target(*clause.target, ctx);
  if (!target) return refused(ctx, loc_of(ctx, *clause.target), refused_comprehension(comp));

  ExprList iterables;
  const auto* zip = syntax::as<syntax::Call>(*clause.iter);
  const auto* zip_name = zip ? syntax::as<syntax::Name>(*zip->func) : nullptr;
  // `for a, b in zip(xs, ys)` maps a two-parameter lambda over both lists. zip needs at least two
  // positional arguments and exactly one per target name. Any other iterable is passed whole, even
  // when the target is a tuple.
  if (zip_name && zip_name->id == "zip") {
    if (zip->has_keywords || zip->args.size() < 2 || zip->args.size() != target->names.size()) {
      return refused(ctx, loc_of(ctx, *clause.iter), refused_zip());
    }
    iterables = lower_all(zip->args, ctx);
  } else {
    iterables.push_back(lower_expr(*clause.iter, ctx));
  }
  Expr body = lower_expr(*comp.elt, ctx);
  ExprList args;
  args.reserve(iterables.size() + 1);
  // The lambda takes the clause's location. `[f(x) for x in xs]` becomes map(λx. f(x), xs).
  args.push_back(mk::lam(std::move(target->names), std::move(body), std::move(clause_loc)));
  for (auto& it : iterables) args.push_back(std::move(it));
  return mk::call("map", std::move(args), std::move(loc));
}

}  // namespace ormik::frontend
