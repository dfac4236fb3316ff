// Structural unification of core terms and types with unknowns, and the
// expected-type rules (rank word, prefix, broadcast) that let a tensor stand
// where a tensor of lower rank is expected.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/state.h"

namespace ormik::core {

// Names of the binders entered on one side, outermost first.
using BinderStack = PersistentVector<std::string>;

// The order of the two sides matters: messages show the left first, and
// inside tensor shapes only a right-hand literal 0 or 1 matches anything.
Result<void> unify_exprs(const Expr& left, const Expr& right, ElabState& state);
Result<void> unify_exprs_in_scopes(const Expr& left, const Expr& right, const BinderStack& left_stack,
                                   const BinderStack& right_stack, ElabState& state);
bool is_arith_dunder_ref(const Expr& head);
std::string fmt_slice_bound(const SliceBound& b);

// Binds unsolved unknown `id` to `term` (zonked, its bound variables renamed
// to the unknown's side). A broadcast or literal-type unknown met as the
// term is bound to `id` instead, so it keeps its defaulting.
Result<void> bind_unknown(uint64_t id, const Expr& term, const BinderStack& unknown_stack,
                          const BinderStack& term_stack, ElabState& state);
Result<void> unify_selector(const IndexSelector& left, const IndexSelector& right, const BinderStack& left_stack,
                            const BinderStack& right_stack, ElabState& state);
Result<void> unify_slice_bound(const SliceBound& left, const SliceBound& right, const BinderStack& left_stack,
                               const BinderStack& right_stack, ElabState& state);

// (from, to) pairs; the most recently added pair for a name wins.
using RenameList = PersistentVector<std::pair<std::string, std::string>>;
// A copy of `e` with free occurrences of each from-name renamed; binders
// inside `e` shadow the list.
Expr rename_vars(const Expr& e, const RenameList& renames);

// expr_eq of the two terms as if both were zonked, without building them.
bool expr_eq_zonked(const Expr& a, const Expr& b, const Subst& subst);

// Accepts `found` where `expected` is wanted, with the rank word of the
// parameter (kAnyRank: any). Changes the state only when it succeeds.
Result<void> unify_expected(const Expr& expected, uint64_t& rank, const Expr& found, const Env& env,
                            ElabState& state);
Result<void> unify_shapes(const Expr& prefix, const Expr& suffix, const Expr& full, ElabState& state);
// The leading dimensions of `full` that `suffix` does not cover.
Result<Expr> broadcast_shapes(const Expr& suffix, const Expr& full, ElabState& state);
Result<ExprList> unify_dims_pairwise(const ExprList& prefix, const ExprList& full, ElabState& state);
Result<ExprList> broadcast_dims_pairwise(const ExprList& suffix, const ExprList& full, ElabState& state);
Result<Expr> unify_dim_broadcast(const Expr& a, const Expr& b, ElabState& state);

}  // namespace ormik::core
