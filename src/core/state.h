// The elaborator's state: unknowns with their types and solutions, the
// constraints waiting to be solved, broadcast dimensions and open literal
// types. One state belongs to one elaboration run.
//
// Unknowns are numbered densely from 0, so their types, solutions and
// literal records live in tables indexed by id: making an unknown, solving
// it and looking it up take a few instructions and (usually) no allocation,
// which the per-call type check of every op depends on.
//
// A unification that may fail without the failure being final runs inside a
// StateTrial: the state records what each change replaced while the trial is
// open and puts it all back unless the trial is committed, so a failed
// attempt leaves the state exactly as it was, without copying it first. The
// state can still be copied as a whole (a deep copy, linear in its size).
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "core/expr.h"
#include "platform/base/id_map.h"
#include "platform/base/segmented_vector.h"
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

struct ExprEq {
  bool operator()(const Expr& a, const Expr& b) const { return expr_eq(a, b); }
};

// Solutions by unknown id; iteration runs in ascending id.
using Subst = IdMap<Expr, ExprEq>;
using PendingList = PersistentVector<PendingConstraint>;
using LiteralTypes = IdMap<LiteralInfo>;

// Dimension terms that broadcasting matched against a literal 0 or 1, each
// once, in term order. Members are never removed, except by undoing a trial.
class BroadcastDims {
 public:
  using const_iterator = std::set<Expr, ExprLess>::const_iterator;

  // Returns true when `dim` was not a member yet.
  bool insert(const Expr& dim);
  size_t count(const Expr& dim) const { return dims_.count(dim); }
  bool contains(const Expr& dim) const { return dims_.count(dim) != 0; }
  size_t size() const noexcept { return dims_.size(); }
  bool empty() const noexcept { return dims_.empty(); }
  const_iterator begin() const { return dims_.begin(); }
  const_iterator end() const { return dims_.end(); }

  size_t open_trial() noexcept {
    ++trials_;
    return added_.size();
  }
  void undo_trial(size_t mark);
  void close_trial() noexcept {
    if (--trials_ == 0) added_.clear();
  }

 private:
  std::set<Expr, ExprLess> dims_;
  // Members added while a trial is open, oldest first.
  ExprList added_;
  uint32_t trials_ = 0;
};

struct ElabState {
  PendingList pending;
  SegmentedVector<Expr> var_types;
  Subst subst;
  BroadcastDims broadcast_dims;
  LiteralTypes literal_types;
  bool flexible_literals = false;
  bool in_tensor_shape = false;
  // Whether an application reports a failure of its own as its CannotApply,
  // at the argument concerned. Set while a let's value is elaborated: a
  // report would otherwise show such a failure under the let chain's last
  // expression. Cleared where an enclosing check reports a term that holds
  // the failure (an argument of an ordinary application, a lambda's body).
  bool locate_application_failures = false;
};

// A trial on the state in place of a trial copy: unless `commit` is called,
// leaving the scope puts the state back exactly as it was when the trial
// began (unknowns made since are dropped; solutions, literal records,
// broadcast dimensions, pending constraints and both flags restored).
// Trials nest. The state must outlive the trial and may not be replaced
// wholesale while it is open, except by a copy taken during the trial.
class StateTrial {
 public:
  explicit StateTrial(ElabState& state);
  ~StateTrial();
  StateTrial(const StateTrial&) = delete;
  StateTrial& operator=(const StateTrial&) = delete;

  // Keeps every change made during the trial; an enclosing trial may still
  // undo them.
  void commit() noexcept;

 private:
  ElabState& state_;
  PendingList pending_;
  size_t var_count_;
  size_t subst_mark_;
  size_t literal_mark_;
  size_t broadcast_mark_;
  bool flexible_literals_;
  bool in_tensor_shape_;
  bool open_ = true;
};

ElabState elab_state_new();
// Appends `ty` as the type of a new unknown; returns its id.
uint64_t state_fresh_var(ElabState& state, Expr ty);
// A new unknown of type U recorded as the type of a numeric literal.
uint64_t state_fresh_literal_type(ElabState& state, LiteralInfo info);
// The ids of `literal_types`, ascending.
std::vector<uint64_t> literal_ids_in_order(const ElabState& state);
// Moves every field of `source` into `target` (the commit of a trial copy;
// StateTrial does the same work without the copy).
void state_replace(ElabState& target, ElabState&& source);

// The term an unknown stands for, following solutions; `e` itself when it
// is not a solved unknown. Solutions never form a cycle, so this ends.
const Expr& resolve_solved(const Expr& e, const Subst& subst);
// The term with every solved unknown replaced by its solution, through
// chains, at every depth.
Expr zonk_expr(const Expr& e, const Subst& subst);
// The same, in place: for a term that is not needed as it was, it saves
// building a copy.
void zonk_in_place(Expr& e, const Subst& subst);
// Whether zonking and evaluation leave `type` as it is, whatever the state
// and environment: a scalar type, or a tensor of one over a non-empty list of
// integer literals. Lets the hot paths skip rebuilding such types.
bool is_settled_type(const Expr& type);
// Whether unknown `id` occurs in `e` once solutions are followed.
bool occurs_check(uint64_t id, const Expr& e, const Subst& subst);

}  // namespace ormik::core
