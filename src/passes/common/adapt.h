// The structure walk of `adapt`: a helper applied leaf by leaf over the
// common structure of k tree arguments.
//
// The walk descends the arguments' types in parallel. The first argument's
// type alone chooses what a position is: a record is matched field by field
// (by name, in the first argument's order), a tuple element by element (only
// when there are at least two trees), a tensor element by element after its
// shape is unified with the other trees' shapes; anything else, or a
// position where a later tree is of another kind, is a leaf. The k types
// found at each leaf are collected, depth first, one group per tree; each
// group is then merged into one type, the leaf type of that tree, which is
// where the helper's parameter of the same position is used.
//
// Two entry points take the same decisions in the same order and differ
// only at a leaf: the handlers' walk also checks the helper's arity there
// and builds the application's type (the first tree's structure with the
// helper's result at every leaf); the lowering's walk collects leaves only.
//
// The state changes only where a trial copy is committed: a successful
// shape unification, a successful merge step. A failed step leaves it as it
// was; earlier committed steps of the same call stay.
#pragma once

#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/expr.h"
#include "core/state.h"

namespace ormik::passes {

struct AdaptWalkResult {
  // The merged leaf type of each tree argument, in argument order.
  core::ExprList leaf_types;
  // The first tree's structure as walked, every leaf replaced by the
  // helper's result type.
  core::Expr result_type;
};

// `helper` is the helper's signature with its implicit parameters already
// instantiated; only its explicit-parameter count and result type are read.
// `arg_types` are the trees' types as the walk should see them (the handlers
// pass them zonked and evaluated); the walk evaluates nothing itself.
core::Result<AdaptWalkResult> adapt_walk_arguments(const core::PiData& helper,
                                                   const core::ExprList& arg_types,
                                                   core::ElabState& state);

// The leaf types alone, one per tree, for a caller that has checked the
// argument and formal counts itself: never reports a helper arity.
core::Result<core::ExprList> adapt_walk_for_lowering(const core::ExprList& arg_types,
                                                     core::ElabState& state);

// A record type's fields by name: the type of the first field of a name
// (compared as bytes), or null. Large records are indexed once, so matching
// two records field by field costs linear time.
class RecordFieldIndex {
 public:
  explicit RecordFieldIndex(const core::RecordFields& fields);
  const core::Expr* find(std::string_view name) const;

 private:
  const core::RecordFields* fields_;
  std::unordered_map<std::string_view, const core::Expr*> by_name_;
};

}  // namespace ormik::passes
