// The tensor rewriter's entry for one definition body.
//
// The body is walked top-down. At every node the candidate test (classify.h)
// decides whether anything below could be fused; if not, the subtree is
// copied. Otherwise the node itself is tried: a fresh e-graph holds just this
// term (elaborate.h), the rule schedule runs on it (schedule.h), and the
// cheapest equivalent term is extracted and converted back (extract.h). A
// rewrite is kept only when it differs from the term, calls one of the fused
// primitives, touches no class whose facts conflict, type-checks, and has the
// type of the term it replaces. Otherwise the walk goes on into the node's
// children, with the locals its binders introduce in scope. At the end the
// whole new body is type-checked once more against the expected type; if
// that fails the unrewritten body is returned.
//
// The stage never fails: every error inside turns into keeping the
// unrewritten term. Its own errors are UnsupportedExpression with the
// component "jax-rewriter".
//
// Bounds: each attempt is bounded by the schedule's node and time limits;
// the attempts of one call together may make at most
// `kRwBodyNodeBudget` e-nodes, after which the rest of the body is copied
// untried. Let chains are walked in a loop, other nesting recursively to
// `kRwMaxWalkDepth` levels, below which subtrees are copied unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "backends/jax/rewriter/classify.h"
#include "backends/jax/rewriter/elaborate.h"
#include "core/elaborator/elaborator.h"
#include "core/env.h"
#include "core/error.h"
#include "core/expr.h"
#include "core/opdef.h"
#include "platform/egraph/runner.h"

namespace ormik::backends::jax::rewriter {

// Levels of non-let nesting the walk, conversion and the fused-call search
// go into; the elaborator's own limit.
inline constexpr uint32_t kRwMaxWalkDepth = 2000;
// E-nodes that the attempts of one rewrite may make in total.
inline constexpr size_t kRwBodyNodeBudget = 50 * kRwNodeLimit;

// A memo key: a term node of the borrowed body and a number (a budget or a
// scope generation).
struct RwNodeKey {
  const core::Expr* term;
  uint64_t n;
  friend bool operator==(const RwNodeKey&, const RwNodeKey&) = default;
};
struct RwNodeKeyHash {
  size_t operator()(const RwNodeKey& k) const noexcept;
};

struct RewriterState {
  core::Scope local_types;
  core::Env env;
  std::shared_ptr<const RwDefinitions> definitions;
  // The names gathering left out of `definitions` as defined two ways.
  std::shared_ptr<const RwNameSet> ambiguous_names;
  std::unordered_map<const core::Expr*, std::optional<RwRuleGroups>> classify_memo;
  std::unordered_map<const core::Expr*, bool> candidate_memo;
  std::unordered_map<RwNodeKey, RwOperandFlags, RwNodeKeyHash> operand_scan_memo;
  std::unordered_map<RwNodeKey, RwTermFlags, RwNodeKeyHash> term_scan_memo;
  std::unordered_map<RwNodeKey, core::Expr, RwNodeKeyHash> type_memo;
  std::map<std::string, uint64_t, std::less<>> definition_positions;
  std::map<uint64_t, RwTermFlags> helper_scan_memo;
  uint64_t scope_generation = 0;

  // The first node that is not a let along a chain of let bodies, by the
  // chain's nodes: the result of a let chain is asked for once per let and
  // budget, so following the chain each time would be quadratic.
  std::unordered_map<const core::Expr*, const core::Expr*> let_tail_memo;
  // E-nodes made by the attempts so far (against kRwBodyNodeBudget).
  size_t nodes_spent = 0;
  // The schedule's clock; empty for the monotonic clock. Tests set it.
  egraph::Clock clock;
};

// A fresh state over the given context: `definitions` as gathered, their
// positions in name order, empty memo tables.
RewriterState rewriter_state_new(core::Scope local_types, core::Env env, const RwDefinitions& definitions);

// What `rewriter_bind_local` replaced, to put back.
struct SavedLocal {
  std::string name;
  std::optional<core::Expr> old_type;
  std::optional<core::Expr> old_value;
};

struct RewriteOutcome {
  struct Rewritten {
    core::Expr term;
  };
  struct NotCandidate {};
  struct NoRewrite {};
  struct Rejected {};
  struct LimitReached {};
  std::variant<Rewritten, NotCandidate, NoRewrite, Rejected, LimitReached> v;
};

// The rewritten body, or a copy of `body` when nothing was rewritten or the
// rewritten body does not check against `expected`. Never an error. `body`
// must stay alive and unchanged for the call.
core::Result<core::Expr> rewriter_rewrite_function(const core::Expr& body, const core::Expr& expected,
                                                   const core::Scope& types, const core::Env& env,
                                                   const RwDefinitions& definitions);

core::Expr rewriter_walk(RewriterState& state, const core::Expr& term, const core::Expr* expected);
RewriteOutcome rewriter_rewrite_term(RewriterState& state, const core::Expr& term, const core::Expr* expected);
core::Expr rewriter_walk_lambda(RewriterState& state, const core::Expr::Lam& lam, const core::Expr* expected);
core::Expr rewriter_walk_let(RewriterState& state, const core::Expr& let, const core::Expr* expected);
core::Expr rewriter_walk_map(RewriterState& state, const core::Expr::App& app, const core::Expr* expected);
core::IndexSelector rewriter_walk_selector(RewriterState& state, const core::IndexSelector& selector);

// The local types a term's typing reads: those of the names free in it and,
// transitively, in their types. Inference reads every entry of the context
// it is given, so along a long chain of lets each inference would cost the
// length of the chain; a context of up to kRwSmallScope entries is passed
// whole.
inline constexpr size_t kRwSmallScope = 64;
core::Scope rewriter_types_for(const RewriterState& state, const core::Expr& term);

// The type of a term of the unrewritten body under the current locals,
// memoised by node and scope generation.
core::Result<core::Expr> rewriter_infer_type(RewriterState& state, const core::Expr& term);
SavedLocal rewriter_bind_local(RewriterState& state, const std::string& name, core::Expr type, core::Expr value);
// Puts back what the bindings replaced, last first.
void rewriter_restore_locals(RewriterState& state, std::vector<SavedLocal> saved);

// The types the names of a let take from its value's type: the type itself
// for one name, the elements of a tuple type of as many elements for several.
std::optional<core::ExprList> rewriter_let_binding_types(const core::Expr& type, size_t names,
                                                                  const core::Env& env);
// The type of one slice along the first dimension: the element type of a
// rank-1 tensor, the tensor of the remaining dimensions for more; none for
// anything else.
std::optional<core::Expr> rewriter_map_slice_type(const core::Expr& type, const core::Env& env);
// Equal after evaluation (a side that does not evaluate is used as it is).
bool rewriter_types_agree(const core::Expr& a, const core::Expr& b, const core::Env& env);
// Whether the term calls `__jax_dot_general`, `__jax_conv_general_dilated`
// or `__jax_reduce_window_avg`; an error for a term nested too deeply to
// search.
core::Result<bool> rewriter_contains_fused_call(const core::Expr& term);

// Every definition reachable through the definitions' own captured
// definitions, by name; a name defined differently in two places is left out
// (and added to `ambiguous` when given).
RwDefinitions rewriter_gather_definitions(const RwDefinitions& definitions, RwNameSet* ambiguous = nullptr);
bool opdef_eq(const frontend::OpDef& a, const frontend::OpDef& b);

// Whether a class reachable from `root` holds facts that conflict.
bool rewriter_reaches_conflict(const RwEGraph& g, Id root);

// The rewriter's error with `message` as its detail.
core::CoreError rewriter_error(std::string message);
// "invalid float atom `{atom}`: {reason}"
core::CoreError rewriter_error_fmt(std::string_view atom, std::string_view reason);

}  // namespace ormik::backends::jax::rewriter
