/*
 * Walks a term in place, children before their parent, replacing a two-argument `cast` application
 * with its literal argument. The literal must be an integer cast to a 64-bit int type or a float
 * cast to a 64-bit float type. Index selectors are walked through their boxed index, indices and
 * slice bounds. The two public entry points take their argument by value, simplify it and hand it
 * back.
 */
#include "passes/add_casts/simplify_casts.h"

#include <utility>
#include <vector>

namespace ormik::passes {

using core::Expr;
using core::as;

namespace {

// Declared ahead because the box, list, field and selector helpers below recurse back into it.
void simplify_in_place(Expr& e);

void simplify_box(core::ExprBox& b) { simplify_in_place(*b); }

void simplify_list(core::ExprList& list) {
  for (Expr& e : list) simplify_in_place(e);
}

void simplify_fields(core::RecordFields& fields) {
  for (auto& field : fields) simplify_in_place(field.second);
}

void simplify_bound(core::SliceBound& b) {
  // A bound that holds no ExprBox has no term to walk and is left as it is.
  if (auto* e = std::get_if<core::ExprBox>(&b.v)) simplify_box(*e);
}

void simplify_selector(core::IndexSelector& s) {
  std::visit(
      [](auto& x) {
        using T = std::decay_t<decltype(x)>;
        // Each selector kind has its own boxed parts; a selector of any other kind is left
        // untouched.
        if constexpr (std::is_same_v<T, core::IndexSelector::At>) {
          simplify_box(x.index);
        } else if constexpr (std::is_same_v<T, core::IndexSelector::Take>) {
          simplify_box(x.indices);
        } else if constexpr (std::is_same_v<T, core::IndexSelector::Slice>) {
          simplify_bound(x.start);
          simplify_bound(x.stop);
        }
      },
      s.v);
}

// The literal a needless cast stands for, or null.
const Expr* needless_cast(const Expr::App& app) {
  const auto* head = as<Expr::Var>(*app.head);
  // Only `cast` applied to exactly two arguments, value then type, qualifies. For example, cast(1,
  // i64) yields the 1, while cast(1, i32) yields null.
  if (!head || head->name != "cast" || app.args.size() != 2) return nullptr;
  const Expr& value = app.args[0];
  const Expr& type = app.args[1];
  if (core::is<Expr::Int>(value)) {
    const auto* t = as<Expr::IntT>(type);
    return t && t->bits == 64 ? &value : nullptr;
  }
  if (core::is<Expr::Float>(value)) {
    const auto* t = as<Expr::FloatT>(type);
    return t && t->bits == 64 ? &value : nullptr;
  }
  return nullptr;
}

void simplify_in_place(Expr& e) {
  // Let chains are walked in a loop: a long body costs no stack per statement.
  Expr* cur = &e;
  while (auto* let = as<Expr::Let>(*cur)) {
    simplify_box(let->value);
    // Each let's value is simplified here; the final non-let body falls through to the switch
    // below.
    cur = &*let->body;
  }
  Expr& x = *cur;
  switch (core::kind_of(x)) {
    case core::ExprKind::App: {
      auto& app = *as<Expr::App>(x);
      simplify_box(app.head);
      simplify_list(app.args);
      if (const Expr* literal = needless_cast(app)) {
        // The literal lives inside args, which x owns, so it is moved out to a local before x is
        // overwritten. The const_cast undoes the const pointer that needless_cast returns.
        Expr kept = std::move(const_cast<Expr&>(*literal));
        x = std::move(kept);
      }
      return;
    }
    case core::ExprKind::Lam:
      simplify_box(as<Expr::Lam>(x)->body);
      return;
    case core::ExprKind::Pi: {
      auto& pi = *as<Expr::Pi>(x);
      for (auto& p : pi.implicit_params) simplify_box(p.ty);
      for (auto& p : pi.explicit_params) simplify_box(p.ty);
      simplify_box(pi.result);
      return;
    }
    case core::ExprKind::TensorIndex: {
      auto& index = *as<Expr::TensorIndex>(x);
      simplify_box(index.receiver);
      for (auto& s : index.selectors) simplify_selector(s);
      return;
    }
    case core::ExprKind::TensorT: {
      auto& t = *as<Expr::TensorT>(x);
      simplify_box(t.elem);
      simplify_box(t.shape);
      return;
    }
    case core::ExprKind::ListT:
      simplify_box(as<Expr::ListT>(x)->elem);
      return;
    case core::ExprKind::Tensor:
      simplify_list(as<Expr::Tensor>(x)->elems);
      return;
    case core::ExprKind::List:
      simplify_list(as<Expr::List>(x)->elems);
      return;
    case core::ExprKind::Tuple:
      simplify_list(as<Expr::Tuple>(x)->elems);
      return;
    case core::ExprKind::TupleT:
      simplify_list(as<Expr::TupleT>(x)->elems);
      return;
    case core::ExprKind::RecordT:
      simplify_fields(as<Expr::RecordT>(x)->fields);
      return;
    case core::ExprKind::Record:
      simplify_fields(as<Expr::Record>(x)->fields);
      return;
    case core::ExprKind::If: {
      auto& i = *as<Expr::If>(x);
      simplify_box(i.cond);
      simplify_box(i.then);
      simplify_box(i.else_);
      return;
    }
    case core::ExprKind::InMemoryTensor:
      simplify_box(as<Expr::InMemoryTensor>(x)->ty);
      return;
    // Kinds not listed, such as Var, Int and Float, have no children to walk.
    default:
      return;
  }
}

}  // namespace

// Takes the term by value so callers can move it in; it is walked in place and returned.
Expr simplify_casts(Expr term) {
  simplify_in_place(term);
  return term;
}

core::IndexSelector simplify_casts_in_selector(core::IndexSelector selector) {
  simplify_selector(selector);
  return selector;
}

}  // namespace ormik::passes
