// Solves equations between shapes joined by `append` with a bounded
// relational search, writing the first answer's solutions into the state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/state.h"
#include "platform/base/box.h"
#include "platform/persistent/persistent.h"

namespace ormik::solver {

// Each constraint is (left, right). Returns the constraints that stay
// pending (as `Append`), or UnableToSolve for a closed one that fails.
core::Result<core::PendingList> solve_append_constraints(
    core::ElabState& state, const std::vector<std::pair<core::Expr, core::Expr>>& constraints);

// Whether the constraints have no joint answer at all: their search ended,
// within the step budget, without one. Nothing is written to the state.
// The search compares terms as written, so the verdict means "no values
// of the unknowns make the sides equal" only for terms whose equality is
// their structure (no arithmetic dimension); callers check that first.
core::Result<bool> append_constraints_exhausted(const core::ElabState& state,
                                                const std::vector<std::pair<core::Expr, core::Expr>>& constraints);


// ---------------------------------------------------------------------------
// Logic terms. Var k stands for the unknown with id k, or for a fresh
// variable of the search; both share one id space.
//
// A term never changes once built, so its children are shared: a list's
// tail is shared by every term made from it, and copying a term or binding
// a variable to it takes constant time whatever the list's length. Each
// term knows whether it is ground (holds no variable), which lets the
// occurs check skip known lists at once. Long lists are walked, compared
// and dropped in loops.
struct LogicTerm {
  using Ref = std::shared_ptr<const LogicTerm>;
  struct Nil {};
  struct Var {
    uint64_t id;
  };
  struct Sym {
    std::string name;
  };
  struct Cons {
    Ref head;
    Ref tail;
  };
  struct Int {
    int64_t value;
  };
  struct Str {
    std::string value;
  };
  struct App {
    Ref head;
    std::vector<LogicTerm> args;
  };
  using Variant = std::variant<Nil, Var, Sym, Cons, Int, Str, App>;
  Variant v;
  bool ground = true;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, LogicTerm>>>
  LogicTerm(T&& x) : v(std::forward<T>(x)), ground(is_ground(v)) {}
  LogicTerm(const LogicTerm&) = default;
  LogicTerm(LogicTerm&&) noexcept = default;
  LogicTerm& operator=(const LogicTerm&) = default;
  LogicTerm& operator=(LogicTerm&&) noexcept = default;
  ~LogicTerm() {
    if (std::holds_alternative<Cons>(v) || std::holds_alternative<App>(v)) drop_children();
  }

 private:
  static bool is_ground(const Variant& v);
  void drop_children() noexcept;
};

bool logic_term_eq(const LogicTerm& a, const LogicTerm& b);
// Shares the children: terms are never changed once built.
inline LogicTerm logic_term_clone(const LogicTerm& t) { return t; }

// Variable bindings; extending one leaves the map it came from unchanged.
using LogicSubst = PersistentMap<uint64_t, LogicTerm, core::U64Hash>;

// Unknown, Int, String, Var, App and List; anything else is
// UnsupportedCoreExpression with component "mk".
core::Result<LogicTerm> logic_term_from_expr(const core::Expr& e);
// Both refuse a term nested too deeply for the stack (NestedTooDeeply).
core::Result<core::Expr> logic_term_to_expr(const LogicTerm& t);
// The elements of a list term; a tail other than Nil becomes the last one.
core::Result<core::ExprList> logic_terms_to_exprs(const LogicTerm& list);

const LogicTerm& logic_walk(const LogicTerm& t, const LogicSubst& s);
LogicTerm logic_walk_owned(const LogicTerm& t, const LogicSubst& s);
bool logic_occurs(uint64_t id, const LogicTerm& t, const LogicSubst& s);
std::optional<LogicSubst> logic_unify(const LogicTerm& u, const LogicTerm& v, const LogicSubst& s);
// Refuses a term nested too deeply for the stack (NestedTooDeeply).
core::Result<LogicTerm> logic_reify(const LogicTerm& t, const LogicSubst& s);

// Adds the id of every Unknown in `e`, at any depth; does not follow solutions.
void collect_unknown_ids(const core::Expr& e, std::set<uint64_t>& ids);

// ---------------------------------------------------------------------------
// Streams of answers and goals.
struct LogicStream;

class StreamThunk {
 public:
  virtual ~StreamThunk() = default;
  // May run any number of times; copies what it captured.
  virtual LogicStream force() const = 0;
  // The same, for the only holder of the thunk, which drops it afterwards:
  // may move what it captured instead of copying it.
  virtual LogicStream force_once();
};
using ThunkRef = std::shared_ptr<const StreamThunk>;

struct LogicStream {
  struct Empty {};
  struct Mature {
    LogicSubst answer;
    Box<LogicStream> rest;
  };
  struct Suspended {
    ThunkRef thunk;
  };
  std::variant<Empty, Mature, Suspended> v;

  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, LogicStream>>>
  LogicStream(T&& x) : v(std::forward<T>(x)) {}
  LogicStream(const LogicStream&) = default;
  LogicStream(LogicStream&&) noexcept = default;
  LogicStream& operator=(const LogicStream&) = default;
  LogicStream& operator=(LogicStream&&) noexcept = default;
  // Streams hold thunks that hold streams, as deep as the search went: a
  // dropped thunk is released from a work list, not by recursion.
  ~LogicStream();
};

class Goal {
 public:
  virtual ~Goal() = default;
  virtual LogicStream apply(LogicSubst s) const = 0;
};
using GoalRef = std::shared_ptr<const Goal>;

GoalRef succeed_goal();
GoalRef eq_goal(LogicTerm u, LogicTerm v);
GoalRef eq_then_goal(LogicTerm u, LogicTerm v, GoalRef next);
GoalRef conj_goal(GoalRef first, GoalRef second);
// l ++ s = out, as a relation; each application suspends at once.
GoalRef append_goal(LogicTerm l, LogicTerm s, LogicTerm out);

LogicStream stream_mplus(LogicStream a, LogicStream b);
LogicStream stream_bind(LogicStream s, GoalRef g);

// Steps (answers taken plus thunks forced) one search may make.
inline constexpr uint64_t kStreamStepBudget = 10001;
// At most `n` answers within the step budget, the last found first.
std::vector<LogicSubst> stream_take(size_t n, LogicStream s);

// The process-wide counter of fresh logic variables.
uint64_t logic_var_counter_value();
uint64_t fresh_logic_var();

}  // namespace ormik::solver
