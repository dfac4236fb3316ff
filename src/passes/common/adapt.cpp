#include "passes/common/adapt.h"

#include <string>
#include <utility>

#include "core/unify.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"

namespace ormik::passes {
namespace {

using core::CoreError;
using core::ElabState;
using core::Expr;
using core::ExprList;
using core::PiData;
using core::Result;
namespace mk = core::mk;

// The k trees' types at one position, in argument order. They point into
// the caller's argument types, which the walk never changes.
using Position = std::vector<const Expr*>;

struct Walk {
  // The instantiated helper signature; null in the lowering's walk.
  const PiData* helper;
  // One leaf group per tree.
  std::vector<ExprList> groups;
  ElabState& state;
};

[[gnu::cold]] CoreError invalid(std::string detail) {
  return CoreError::InvalidArguments{std::move(detail)};
}

[[gnu::cold]] CoreError not_equal(const Expr& first, const Expr& other) {
  return CoreError::NotEqual{first, other};
}

// A position's result: the position's type in the handlers' walk. The
// lowering's walk builds none and carries U in its place.
Result<Expr> walk_position(Walk& w, const Position& types);

// The leaf step: every handler leaf re-checks the helper's arity, so a
// helper of the wrong arity fails at the first leaf.
Result<Expr> adapt_collect_helper_args(Walk& w, const Position& types) {
  const uint64_t k = types.size();
  if (w.helper && w.helper->explicit_params.size() != k) {
    return CoreError(
        CoreError::WrongArgumentCount{w.helper->explicit_params.size(), k, mk::var("adapt helper")});
  }
  for (uint64_t i = 0; i < k; ++i) w.groups[i].push_back(*types[i]);
  if (!w.helper) return Expr(Expr::U{});
  return *w.helper->result;
}

// Shape agreement of the first tree's tensor `a` with another tree's `b`,
// as a trial with the shape flag set (a's shape on the left). Only the
// shapes meet here; element types meet in the leaf groups.
Result<void> adapt_unify_tensor_shapes(ElabState& state, const Expr& a, const Expr& b) {
  core::StateTrial trial(state);
  const bool was_in_shape = state.in_tensor_shape;
  state.in_tensor_shape = true;
  Result<void> unified =
      core::unify_exprs(*core::as<Expr::TensorT>(a)->shape, *core::as<Expr::TensorT>(b)->shape, state);
  state.in_tensor_shape = was_in_shape;
  if (!unified) return CoreError(CoreError::ExpectedGot{std::move(unified).error(), a, b});
  trial.commit();
  return {};
}

Result<Expr> walk_tensor(Walk& w, const Position& types) {
  const auto& first = *core::as<Expr::TensorT>(*types[0]);
  Position elems;
  elems.reserve(types.size());
  elems.push_back(first.elem.get());
  for (size_t i = 1; i < types.size(); ++i) {
    const auto* other = core::as<Expr::TensorT>(*types[i]);
    // Shapes unified for earlier trees stay committed.
    if (!other) return adapt_collect_helper_args(w, types);
    TRY(adapt_unify_tensor_shapes(w.state, *types[0], *types[i]));
    elems.push_back(other->elem.get());
  }
  TRY_ASSIGN(Expr elem, walk_position(w, elems));
  if (!w.helper) return elem;
  return Expr(Expr::TensorT{std::move(elem), *first.shape, first.loc});
}

Result<Expr> walk_record(Walk& w, const Position& types) {
  const auto& first = *core::as<Expr::RecordT>(*types[0]);
  if (first.fields.empty()) return invalid("`adapt` record arguments must have at least one field");
  core::RecordFields result;
  if (w.helper) result.reserve(first.fields.size());
  Position at_field(types.size());
  // The other trees' fields by name, made while the first field is matched
  // (the kind and count checks come first).
  std::vector<RecordFieldIndex> others;
  others.reserve(types.size() - 1);
  for (const auto& [name, type] : first.fields) {
    at_field[0] = &type;
    for (size_t i = 1; i < types.size(); ++i) {
      const auto* other = core::as<Expr::RecordT>(*types[i]);
      if (!other) return adapt_collect_helper_args(w, types);
      if (other->fields.size() != first.fields.size()) return not_equal(*types[0], *types[i]);
      if (others.size() < i) others.emplace_back(other->fields);
      const Expr* match = others[i - 1].find(name);
      if (!match) return invalid(format("`adapt` record field mismatch: missing `{}`", name));
      at_field[i] = match;
    }
    TRY_ASSIGN(Expr field, walk_position(w, at_field));
    if (w.helper) result.emplace_back(name, std::move(field));
  }
  if (!w.helper) return Expr(Expr::U{});
  return Expr(Expr::RecordT{std::move(result), first.loc});
}

Result<Expr> walk_tuple(Walk& w, const Position& types) {
  const auto& first = *core::as<Expr::TupleT>(*types[0]);
  if (first.elems.empty()) return invalid("`adapt` tuple arguments must have at least one element");
  ExprList result;
  if (w.helper) result.reserve(first.elems.size());
  Position at_elem(types.size());
  for (size_t j = 0; j < first.elems.size(); ++j) {
    at_elem[0] = &first.elems[j];
    for (size_t i = 1; i < types.size(); ++i) {
      const auto* other = core::as<Expr::TupleT>(*types[i]);
      if (!other) return adapt_collect_helper_args(w, types);
      if (other->elems.size() != first.elems.size()) return not_equal(*types[0], *types[i]);
      at_elem[i] = &other->elems[j];
    }
    TRY_ASSIGN(Expr elem, walk_position(w, at_elem));
    if (w.helper) result.push_back(std::move(elem));
  }
  if (!w.helper) return Expr(Expr::U{});
  return Expr(Expr::TupleT{std::move(result), first.loc});
}

Result<Expr> walk_position(Walk& w, const Position& types) {
  if (stack_is_low()) return CoreError(CoreError::UnsupportedExpression{"adapt", std::string(kNestedTooDeeply)});
  switch (core::kind_of(*types[0])) {
    case core::ExprKind::TensorT: return walk_tensor(w, types);
    case core::ExprKind::RecordT: return walk_record(w, types);
    case core::ExprKind::TupleT:
      if (types.size() >= 2) return walk_tuple(w, types);
      return adapt_collect_helper_args(w, types);
    default: return adapt_collect_helper_args(w, types);
  }
}

// A rank-0 tensor type (its shape, solutions substituted, is the empty list).
const Expr::TensorT* as_scalar_tensor(const Expr& type, const core::Subst& subst) {
  const auto* t = core::as<Expr::TensorT>(type);
  if (!t) return nullptr;
  const auto* dims = core::as<Expr::List>(core::resolve_solved(*t->shape, subst));
  return dims && dims->elems.empty() ? t : nullptr;
}

// One merge step: `next` into the accumulator. A rank-0 tensor type and its
// element type merge into the tensor type, in either order; otherwise the
// accumulator, unified with the new type, is kept. All attempts share one
// trial, committed only by the attempt that succeeds.
Result<void> adapt_merge_leaf_type(Expr& acc, const Expr& next, ElabState& state) {
  core::StateTrial trial(state);
  const Expr a = core::zonk_expr(acc, state.subst);
  const Expr b = core::zonk_expr(next, state.subst);
  if (const auto* t = as_scalar_tensor(a, state.subst)) {
    if (core::unify_exprs(*t->elem, b, state)) {
      acc = a;
      trial.commit();
      return {};
    }
  }
  if (const auto* t = as_scalar_tensor(b, state.subst)) {
    if (core::unify_exprs(*t->elem, a, state)) {
      acc = b;
      trial.commit();
      return {};
    }
  }
  Result<void> unified = core::unify_exprs(acc, next, state);
  if (!unified) return CoreError(CoreError::ExpectedGot{std::move(unified).error(), acc, next});
  trial.commit();
  return {};
}

// Every leaf of one tree must agree with its first leaf, whose type is kept.
Result<Expr> adapt_merge_leaf_group(const ExprList& group, ElabState& state) {
  if (group.empty()) return invalid("`adapt` arguments must have at least one leaf");
  Expr acc = group[0];
  for (size_t n = 1; n < group.size(); ++n) TRY(adapt_merge_leaf_type(acc, group[n], state));
  return acc;
}

Result<AdaptWalkResult> walk_trees(const PiData* helper, const ExprList& arg_types, ElabState& state) {
  if (arg_types.empty()) return CoreError(CoreError::WrongArgumentCount{2, 1, mk::var("adapt")});
  Walk w{helper, std::vector<ExprList>(arg_types.size()), state};
  Position root;
  root.reserve(arg_types.size());
  for (const Expr& t : arg_types) root.push_back(&t);
  TRY_ASSIGN(Expr result_type, walk_position(w, root));
  ExprList leaf_types;
  leaf_types.reserve(arg_types.size());
  for (const ExprList& group : w.groups) {
    TRY_ASSIGN(Expr leaf, adapt_merge_leaf_group(group, state));
    leaf_types.push_back(std::move(leaf));
  }
  return AdaptWalkResult{std::move(leaf_types), std::move(result_type)};
}

}  // namespace

namespace {
// Below this many fields a scan is cheaper than building a table.
constexpr size_t kIndexedFields = 16;
}  // namespace

RecordFieldIndex::RecordFieldIndex(const core::RecordFields& fields) : fields_(&fields) {
  if (fields.size() < kIndexedFields) return;
  by_name_.reserve(fields.size());
  for (const auto& [name, type] : fields) by_name_.emplace(name, &type);  // keeps the first
}

const Expr* RecordFieldIndex::find(std::string_view name) const {
  if (fields_->size() >= kIndexedFields) {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : it->second;
  }
  for (const auto& [field_name, type] : *fields_) {
    if (field_name == name) return &type;
  }
  return nullptr;
}

Result<AdaptWalkResult> adapt_walk_arguments(const PiData& helper, const ExprList& arg_types,
                                             ElabState& state) {
  return walk_trees(&helper, arg_types, state);
}

Result<ExprList> adapt_walk_for_lowering(const ExprList& arg_types, ElabState& state) {
  TRY_ASSIGN(AdaptWalkResult walked, walk_trees(nullptr, arg_types, state));
  return std::move(walked.leaf_types);
}

}  // namespace ormik::passes
