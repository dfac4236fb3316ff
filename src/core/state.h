// The elaborator's state: unknowns with their types and solutions, the
// constraints waiting to be solved, broadcast dimensions and open literal
// types. One state belongs to one elaboration run. Trial unifications copy
// the whole state and commit the copy only on success, so the two fields
// that grow with the program (pending, subst) are persistent structures
// whose copy takes constant time.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "core/expr.h"
#include "platform/persistent/persistent.h"

namespace ormik::core {

struct PendingConstraint {
  struct DeferredEq {
    Expr left;
    Expr right;
  };
  struct Append {
    Expr left;
    Expr right;
  };
  std::variant<DeferredEq, Append> v;
};

struct LiteralInfo {
  bool is_integer = true;
  Loc loc;
  // The literal's value: `int_value` when `is_integer`, else `float_value`.
  int64_t int_value = 0;
  double float_value = 0;
};

struct U64Hash {
  size_t operator()(uint64_t x) const noexcept { return static_cast<size_t>(x); }
};

using Subst = PersistentMap<uint64_t, Expr, U64Hash>;
using PendingList = PersistentVector<PendingConstraint>;
using LiteralTypes = PersistentMap<uint64_t, LiteralInfo, U64Hash>;

struct ElabState {
  PendingList pending;
  PersistentVector<Expr> var_types;
  Subst subst;
  std::set<Expr, ExprLess> broadcast_dims;
  // Iterate in ascending id where order shows (`literal_ids_in_order`).
  LiteralTypes literal_types;
  bool flexible_literals = false;
  bool in_tensor_shape = false;
};

ElabState elab_state_new();
// Appends `ty` as the type of a new unknown; returns its id.
uint64_t state_fresh_var(ElabState& state, Expr ty);
// A new unknown of type U recorded as the type of a numeric literal.
uint64_t state_fresh_literal_type(ElabState& state, LiteralInfo info);
// The ids of `literal_types`, ascending.
std::vector<uint64_t> literal_ids_in_order(const ElabState& state);
// Moves every field of `source` into `target` (the commit of a trial copy).
void state_replace(ElabState& target, ElabState&& source);

// The term an unknown stands for, following solutions; `e` itself when it
// is not a solved unknown. Solutions never form a cycle, so this ends.
const Expr& resolve_solved(const Expr& e, const Subst& subst);
// The term with every solved unknown replaced by its solution, through
// chains, at every depth.
Expr zonk_expr(const Expr& e, const Subst& subst);
// Whether zonking and evaluation leave `type` as it is, whatever the state
// and environment: a scalar type, or a tensor of one over a non-empty list of
// integer literals. Lets the hot paths skip rebuilding such types.
bool is_settled_type(const Expr& type);
// Whether unknown `id` occurs in `e` once solutions are followed.
bool occurs_check(uint64_t id, const Expr& e, const Subst& subst);

}  // namespace ormik::core
