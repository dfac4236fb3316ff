/*
 * Rewrites an expression tree so that parts of it become calls to fused builtins (dot-general,
 * dilated convolution, windowed average), and keeps a rewrite only when its type agrees with the
 * type expected there. A `Walker` goes down the tree, binding lambda, let and map parameters into
 * a shared `RewriterState` and restoring them afterwards. At each node it either copies the
 * subtree or hands it to `rewriter_rewrite_term`, which elaborates it into an e-graph, runs the
 * rule schedule and extracts the best term. The state also holds the gathered definitions, a type
 * memo keyed by node address and scope generation, and a running node count that caps the work.
 * `rewriter_rewrite_function` type-checks the whole rewritten body once more and returns a copy of
 * the original body if that check fails.
 */
#include "backends/jax/rewriter/driver.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "backends/jax/rewriter/appliers.h"
#include "backends/jax/rewriter/extract.h"
#include "backends/jax/rewriter/rules.h"
#include "backends/jax/rewriter/schedule.h"
#include "core/builtins.h"
#include "core/subst.h"
#include "core/valof/valof.h"
#include "passes/type_checker/entry.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"

namespace ormik::backends::jax::rewriter {

using core::CoreError;
using core::Expr;
using core::ExprKind;
using core::Result;
namespace mk = core::mk;

CoreError rewriter_error(std::string message) {
  return CoreError::UnsupportedExpression{"jax-rewriter", std::move(message)};
}

// Wraps `rewriter_error` with a message naming the float atom and the reason it was refused.
CoreError rewriter_error_fmt(std::string_view atom, std::string_view reason) {
  return rewriter_error(format("invalid float atom `{}`: {}", atom, reason));
}

// Mixes the node's address, scaled by a fixed constant, with the generation `n` and shifted copies
// of the address, so one node seen under two scope generations lands in different buckets.
size_t RwNodeKeyHash::operator()(const RwNodeKey& k) const noexcept {
  const uint64_t p = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(k.term));
  return static_cast<size_t>((p * 0x9e3779b97f4a7c15ULL) ^ (k.n + 0x632be59bd9b4e019ULL + (p << 6) + (p >> 2)));
}

// ---------------------------------------------------------------------------
// Definitions

namespace {

// With equal sizes, each entry of `a` must have an entry under the same name in `b` whose value
// `eq` accepts.
template <class Map, class Eq>
bool maps_equal(const Map& a, const Map& b, Eq&& eq) {
  if (a.size() != b.size()) return false;
  for (const auto& [name, value] : a) {
    const auto* other = b.find(name);
    if (!other || !eq(value, *other)) return false;
  }
  return true;
}

// Two absent locations are equal; two present ones are equal when `source_loc_cmp` orders them
// Equal; one of each is unequal.
bool loc_eq(const core::Loc& a, const core::Loc& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || core::source_loc_cmp(*a, *b) == core::Ordering::Equal;
}

bool expr_eq_fn(const Expr& a, const Expr& b) { return core::expr_eq(a, b); }

}  // namespace

// Structural equality of two definitions, used to decide whether two definitions under one name
// are the same definition or a conflict.
bool opdef_eq(const frontend::OpDef& a, const frontend::OpDef& b) {
  // Same object: equal without walking any of the fields.
  if (&a == &b) return true;
  if (a.name != b.name) return false;
  if (a.body.params != b.body.params || !core::expr_eq(*a.body.body, *b.body.body) || !loc_eq(a.body.loc, b.body.loc)) {
    return false;
  }
  const core::PiData& sa = a.signature;
  const core::PiData& sb = b.signature;
  if (sa.implicit_params.size() != sb.implicit_params.size() ||
      sa.explicit_params.size() != sb.explicit_params.size()) {
    return false;
  }
  for (size_t i = 0; i < sa.implicit_params.size(); ++i) {
    if (sa.implicit_params[i].name != sb.implicit_params[i].name ||
        !core::expr_eq(*sa.implicit_params[i].ty, *sb.implicit_params[i].ty)) {
      return false;
    }
  }
  for (size_t i = 0; i < sa.explicit_params.size(); ++i) {
    const core::ExplicitParam& pa = sa.explicit_params[i];
    const core::ExplicitParam& pb = sb.explicit_params[i];
    if (pa.name != pb.name || !core::expr_eq(*pa.ty, *pb.ty) || pa.rank != pb.rank) return false;
  }
  if (!core::expr_eq(*sa.result, *sb.result) || !loc_eq(sa.loc, sb.loc)) return false;
  // Environments compare binding by binding, and their used-name sets by size and membership.
  if (!maps_equal(a.env.bindings, b.env.bindings, expr_eq_fn)) return false;
  if (a.env.used_names.size() != b.env.used_names.size()) return false;
  for (const std::string& n : a.env.used_names) {
    if (!b.env.used_names.contains(n)) return false;
  }
  if (!maps_equal(a.types, b.types, expr_eq_fn)) return false;
  // Captured definitions are walked in step, so their entries must line up in iteration order, not
  // just hold the same names.
  if (a.captured.size() != b.captured.size()) return false;
  for (auto ia = a.captured.begin(), ib = b.captured.begin(); ia != a.captured.end(); ++ia, ++ib) {
    // Both pointers must be null or both set; when set, they are compared recursively below.
    if (ia->first != ib->first || !ia->second != !ib->second) return false;
    if (ia->second && !opdef_eq(*ia->second, *ib->second)) return false;
  }
  // Bound arguments are also compared pairwise in iteration order, by name and by expression.
  if (a.bound_args.size() != b.bound_args.size()) return false;
  for (auto ia = a.bound_args.begin(), ib = b.bound_args.begin(); ia != a.bound_args.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !core::expr_eq(ia->second, ib->second)) return false;
  }
  return true;
}

// Flattens a definition and everything it captures into one name-keyed map. Where a name occurs
// twice with equal definitions, the first is kept. Where the definitions differ, the name is
// dropped and recorded in `ambiguous`. For example, two identical `f` give one `f`; two different
// `f` give no `f` and `ambiguous = {f}`.
RwDefinitions rewriter_gather_definitions(const RwDefinitions& definitions, RwNameSet* ambiguous) {
  RwDefinitions out;
  RwNameSet conflicts;
  // Depth first with an explicit stack: a definition's own definitions are
  // gathered, in name order, right after it.
  using Range = std::pair<RwDefinitions::const_iterator, RwDefinitions::const_iterator>;
  std::vector<Range> stack{{definitions.begin(), definitions.end()}};
  while (!stack.empty()) {
    // `r` points into `stack`; its iterator is advanced before anything is pushed, because
    // `push_back` may reallocate and leave `r` dangling.
    Range& r = stack.back();
    if (r.first == r.second) {
      stack.pop_back();
      continue;
    }
    const auto& [name, def] = *r.first++;
    // Null entries are skipped. Once a name is in conflict, every later occurrence of it is
    // ignored too.
    if (!def || conflicts.count(name)) continue;
    if (auto it = out.find(name); it != out.end()) {
      if (!opdef_eq(*it->second, *def)) {
        out.erase(it);
        conflicts.insert(name);
      }
      // An equal duplicate is not expanded again, so its captured definitions are not walked a
      // second time.
      continue;
    }
    out.emplace(name, def);
    if (!def->captured.empty()) stack.push_back({def->captured.begin(), def->captured.end()});
  }
  if (ambiguous) *ambiguous = std::move(conflicts);
  return out;
}

// The gathered definitions and ambiguous names are held through shared pointers, so elaboration
// contexts built from this state share them without copying.
RewriterState rewriter_state_new(core::Scope local_types, core::Env env, const RwDefinitions& definitions) {
  RewriterState state;
  state.local_types = std::move(local_types);
  state.env = std::move(env);
  auto ambiguous = std::make_shared<RwNameSet>();
  auto gathered = std::make_shared<RwDefinitions>(rewriter_gather_definitions(definitions, ambiguous.get()));
  state.ambiguous_names = std::move(ambiguous);
  uint64_t position = 0;
  // Positions number the definitions 0, 1, 2, … in the map's iteration order.
  for (const auto& entry : *gathered) state.definition_positions.emplace(entry.first, position++);
  state.definitions = std::move(gathered);
  return state;
}

// ---------------------------------------------------------------------------
// Locals and types

core::Scope rewriter_types_for(const RewriterState& state, const Expr& term) {
  // Small scopes are passed whole. Larger ones are cut down to the term's free names plus,
  // transitively, the names free in their types. For example, `x : Tensor[f32, [n]]` pulls in `n`.
  if (state.local_types.size() <= kRwSmallScope) return state.local_types;
  core::Scope out;
  core::FreeNames names = core::expr_free_names(term);
  std::vector<std::string> todo(names.begin(), names.end());
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (out.contains(name)) continue;
    const Expr* type = state.local_types.find(name);
    // Names with no local type, such as globals reached through the environment, are left out.
    if (!type) continue;
    for (const std::string& n : core::expr_free_names(*type)) {
      if (!out.contains(n)) todo.push_back(n);
    }
    out.insert(std::move(name), core::clone_expr(*type));
  }
  return out;
}

namespace {

Result<Expr> infer_in_state(const RewriterState& state, const Expr& term) {
  return core::type_check_infer(term, rewriter_types_for(state, term), state.env);
}

}  // namespace

// Memoises by node address and `scope_generation`, so each new binding makes earlier entries
// unreachable without clearing the memo. Failed inferences are not stored, and callers receive a
// clone that they own.
Result<Expr> rewriter_infer_type(RewriterState& state, const Expr& term) {
  const RwNodeKey key{&term, state.scope_generation};
  if (auto it = state.type_memo.find(key); it != state.type_memo.end()) return core::clone_expr(it->second);
  TRY_ASSIGN(Expr type, infer_in_state(state, term));
  state.type_memo.emplace(key, core::clone_expr(type));
  return type;
}

// Shadows `name` with a new type and value, and returns what it replaced so that
// `rewriter_restore_locals` can put it back.
SavedLocal rewriter_bind_local(RewriterState& state, const std::string& name, Expr type, Expr value) {
  SavedLocal saved{name, std::nullopt, std::nullopt};
  if (const Expr* t = state.local_types.find(name)) saved.old_type = core::clone_expr(*t);
  if (const Expr* v = core::env_lookup(state.env, name)) saved.old_value = core::clone_expr(*v);
  state.local_types.insert(name, std::move(type));
  core::env_bind(state.env, name, std::move(value));
  // Bumping the generation keeps memoised types inferred under the old binding from being reused.
  ++state.scope_generation;
  return saved;
}

// Undoes the saved bindings in reverse, so that when one name was bound twice its oldest saved
// state is restored last. For example, after `let (x, x)`, `x` returns to its state from before
// the let.
void rewriter_restore_locals(RewriterState& state, std::vector<SavedLocal> saved) {
  for (size_t i = saved.size(); i-- > 0;) {
    SavedLocal& s = saved[i];
    if (s.old_type) {
      state.local_types.insert(s.name, std::move(*s.old_type));
    } else {
      state.local_types.erase(s.name);
    }
    if (s.old_value) {
      core::env_bind(state.env, s.name, std::move(*s.old_value));
    } else {
      // A name that had no earlier value is removed from the environment rather than rebound.
      state.env.bindings.erase(s.name);
    }
  }
}

// One name takes the whole type. Several names need the type to evaluate to a tuple of exactly
// that arity. For example, two names over `Tuple[A, B]` give `[A, B]`; over a three-element tuple
// they give nothing.
std::optional<core::ExprList> rewriter_let_binding_types(const Expr& type, size_t names, const core::Env& env) {
  if (names == 1) {
    core::ExprList one;
    one.push_back(core::clone_expr(type));
    return one;
  }
  Result<Expr> v = core::valof_expr(type, env);
  if (!v) return std::nullopt;
  auto* tuple = core::as<Expr::TupleT>(*v);
  if (!tuple || tuple->elems.size() != names) return std::nullopt;
  return std::move(tuple->elems);
}

// The type of one slice along the leading axis. `Tensor[e, [a, b, c]]` gives `Tensor[e, [b, c]]`,
// `Tensor[e, [a]]` gives `e`, and an empty or non-list shape gives nothing.
std::optional<Expr> rewriter_map_slice_type(const Expr& type, const core::Env& env) {
  Result<Expr> v = core::valof_expr(type, env);
  if (!v) return std::nullopt;
  const auto* t = core::as<Expr::TensorT>(*v);
  if (!t) return std::nullopt;
  Result<Expr> shape = core::valof_expr(*t->shape, env);
  if (!shape) return std::nullopt;
  auto* dims = core::as<Expr::List>(*shape);
  if (!dims || dims->elems.empty()) return std::nullopt;
  if (dims->elems.size() == 1) return core::clone_expr(*t->elem);
  core::ExprList rest(std::make_move_iterator(dims->elems.begin() + 1), std::make_move_iterator(dims->elems.end()));
  return mk::tensor_t(core::clone_expr(*t->elem), mk::list(std::move(rest)));
}

// Compares the evaluated forms, falling back to the unevaluated expression on either side whose
// evaluation fails.
bool rewriter_types_agree(const Expr& a, const Expr& b, const core::Env& env) {
  Result<Expr> va = core::valof_expr(a, env);
  Result<Expr> vb = core::valof_expr(b, env);
  return core::expr_eq(va ? *va : a, vb ? *vb : b);
}

namespace {

bool is_fused_head(const Expr& head) {
  switch (core::builtin_of_head(head)) {
    case core::BuiltinId::DotGeneral:
    case core::BuiltinId::ConvGeneralDilated:
    case core::BuiltinId::ReduceWindowAvg: return true;
    default: return false;
  }
}

// 1: found, 0: not found, -1: too deep.
int search_fused(const Expr& e, uint32_t depth) {
  // Hitting the depth bound or running low on stack gives -1, which stops the child scan, so it
  // propagates up as "too deep".
  if (depth >= kRwMaxWalkDepth || stack_is_low()) return -1;
  switch (core::kind_of(e)) {
    case ExprKind::Pi:
    case ExprKind::TensorT:
    case ExprKind::ListT:
    case ExprKind::RecordT:
    case ExprKind::TupleT:
    case ExprKind::InMemoryTensor:
      // Types and in-memory tensors are not searched.
      return 0;
    default: break;
  }
  if (const auto* app = core::as<Expr::App>(e); app && is_fused_head(*app->head)) return 1;
  int found = 0;
  // `any_child` stops at the first child that gives a nonzero result, so a found call (1) or an
  // overflow (-1) ends the scan early.
  core::any_child(e, [&](const Expr& c) {
    found = search_fused(c, depth + 1);
    return found != 0;
  });
  return found;
}

}  // namespace

// Turns the search's "too deep" result into an error rather than a plain false.
Result<bool> rewriter_contains_fused_call(const Expr& term) {
  const int found = search_fused(term, 0);
  if (found < 0) return rewriter_error(std::string(kNestedTooDeeply));
  return found == 1;
}

// ---------------------------------------------------------------------------
// One attempt

bool rewriter_reaches_conflict(const RwEGraph& g, Id root) {
  // Depth-first over e-classes from the root, visiting each canonical class once. It reports a
  // conflict when any reachable class has the `Conflict` sort.
  std::vector<Id> stack{g.find(root)};
  std::unordered_set<uint32_t> visited;
  while (!stack.empty()) {
    const Id id = g.find(stack.back());
    stack.pop_back();
    if (!visited.insert(id.value).second) continue;
    if (g.data(id).sort == RwSort::Conflict) return true;
    for (const RwNode& n : g.nodes(id)) {
      for (Id c : rw_lang_children(n)) stack.push_back(g.find(c));
    }
  }
  return false;
}

namespace {

// The number of nodes of `term`, counting stops past `cap`.
size_t term_size(const Expr& term, size_t cap) {
  // Stops once `n` passes `cap`, so the result is at most `cap + 1`; a 10-node term with cap 3
  // gives 4.
  size_t n = 0;
  std::vector<const Expr*> todo{&term};
  while (!todo.empty() && n <= cap) {
    const Expr* e = todo.back();
    todo.pop_back();
    ++n;
    core::any_child(*e, [&](const Expr& c) {
      todo.push_back(&c);
      return false;
    });
  }
  return n;
}

// The thread's rule set; none when it cannot be built (then nothing is
// rewritten, as the stage may not fail).
const RwRuleSet* thread_rules() {
  // Built once per thread. A failed build leaves a null pointer for the rest of that thread's
  // life, because the initialiser does not run again.
  thread_local const std::shared_ptr<const RwRuleSet> rules = [] {
    auto r = rw_rule_set();
    return r ? *r : std::shared_ptr<const RwRuleSet>();
  }();
  return rules.get();
}

RewriteOutcome attempt(RewriterState& state, const Expr& term, const Expr& target, const RwRuleGroups& groups,
                       RwEGraph& egraph) {
  const RwRuleSet* rules = thread_rules();
  if (!rules) return {RewriteOutcome::Rejected{}};
  Id root;
  {
    // Elaboration needs only the local types the term can reach, plus the environment and the
    // shared definitions.
    RwElabContext ctx = rw_elab_context_new(rewriter_types_for(state, term), state.env, state.definitions);
    ctx.ambiguous_names = state.ambiguous_names;
    auto elaborated = rw_elaborate_candidate(ctx, term, &target);
    // The graph is moved out even when elaboration fails, so that the caller still charges its
    // nodes against the budget.
    egraph = std::move(ctx.egraph);
    if (!elaborated) {
      if (elaborated.error().stop == RwElabStop::NodeLimit) return {RewriteOutcome::LimitReached{}};
      return {RewriteOutcome::Rejected{}};
    }
    root = *elaborated;
  }
  // The graph is rebuilt before any rule runs, and the root is re-canonicalised after the rebuild
  // and again after the run, because merges can change its class id.
  egraph.rebuild();
  root = egraph.find(root);
  const RwRunResult run = rw_run_rule_schedule(egraph, root, *rules, groups, state.clock);
  if (run.stop == RwRunStop::NodeLimit || run.stop == RwRunStop::TimeLimit) return {RewriteOutcome::LimitReached{}};
  root = egraph.find(root);
  if (rewriter_reaches_conflict(egraph, root)) return {RewriteOutcome::Rejected{}};
  // When no rule fired and the root has no fused operation, nothing was changed and no extraction
  // is needed.
  if (run.applications == 0 && !rw_class_has_fused_op(egraph, root)) return {RewriteOutcome::NoRewrite{}};
  // A rewrite may repeat a let's value where the let used its name, but not
  // grow the term beyond twice its size and a little.
  Result<Expr> best = rw_extract_best(egraph, root, 2 * term_size(term, kRwMaxExtractedNodes) + 64);
  if (!best) return {RewriteOutcome::Rejected{}};
  // A result is accepted only if it differs from the input, contains a fused call, and infers to a
  // type that agrees with the target.
  if (core::expr_eq(*best, term)) return {RewriteOutcome::Rejected{}};
  Result<bool> fused = rewriter_contains_fused_call(*best);
  if (!fused || !*fused) return {RewriteOutcome::Rejected{}};
  Result<Expr> type = infer_in_state(state, *best);
  if (!type || !rewriter_types_agree(*type, target, state.env)) return {RewriteOutcome::Rejected{}};
  return {RewriteOutcome::Rewritten{std::move(*best)}};
}

}  // namespace

RewriteOutcome rewriter_rewrite_term(RewriterState& state, const Expr& term, const Expr* expected) {
  // Terms that no rule group applies to are not tried at all.
  const std::optional<RwRuleGroups> groups = rewriter_classify(state, term);
  if (!groups) return {RewriteOutcome::NotCandidate{}};
  // Placeholder only; both branches below replace it.
  Expr target = mk::todo();
  if (expected) {
    target = core::clone_expr(*expected);
  } else {
    Result<Expr> t = rewriter_infer_type(state, term);
    if (!t) return {RewriteOutcome::Rejected{}};
    target = std::move(*t);
  }
  // The e-graph lives here so that its size counts against the body's
  // budget whatever the outcome; it is dropped on return.
  RwEGraph egraph;
  RewriteOutcome out = attempt(state, term, target, *groups, egraph);
  state.nodes_spent += egraph.node_count();
  return out;
}

// ---------------------------------------------------------------------------
// The walk

namespace {

// Every walk starts from a `Walker` holding the shared state, so a `Walker` value lasts for one
// top-level walk.
struct Walker {
  RewriterState& state;
  // Rewrites accepted so far: a subtree walked without one is a copy.
  size_t rewrites = 0;

  // Children are passed the next depth. A level of a let chain or a map's lambda keeps its
  // parent's depth where stated below.
  Expr walk(const Expr& term, const Expr* expected, uint32_t depth);
  // Whether the walk copies `term` without looking into it: nothing below
  // could be fused, or a bound is reached. Reads no locals.
  bool copies(const Expr& term, uint32_t depth);
  // Whether `term` stays as it is (a copy) rather than being tried and
  // rebuilt; sets `out` when it was rewritten as a whole.
  bool settle(const Expr& term, const Expr* expected, uint32_t depth, std::optional<Expr>& out);
  Expr rebuild(const Expr& term, const Expr* expected, uint32_t depth);
  Expr walk_lambda(const Expr::Lam& lam, const Expr* expected, uint32_t depth);
  Expr walk_let(const Expr& let, const Expr* expected, uint32_t depth);
  Expr walk_map(const Expr::App& app, const Expr* expected, uint32_t depth);
  core::IndexSelector walk_selector(const core::IndexSelector& s, uint32_t depth);
  core::SliceBound walk_bound(const core::SliceBound& b, uint32_t depth);
  // The type of a walked child: memoised from the unwalked node when the
  // walk changed nothing in it, else inferred afresh.
  Result<Expr> walked_type(const Expr& unwalked, const Expr& walked, bool changed);
};

bool Walker::copies(const Expr& term, uint32_t depth) {
  // Any exhausted bound (depth, the body's node budget, or the stack) makes the subtree be copied.
  // Otherwise it is copied only when no candidate is found within `kRwCandidateBudget`.
  if (depth >= kRwMaxWalkDepth || state.nodes_spent >= kRwBodyNodeBudget || stack_is_low()) return true;
  return !rewriter_has_candidate(state, term, kRwCandidateBudget);
}

// Returns true only when the subtree is copied. When the rewrite was tried but not accepted, it
// returns false with `out` unset, and the caller rebuilds the node child by child.
bool Walker::settle(const Expr& term, const Expr* expected, uint32_t depth, std::optional<Expr>& out) {
  if (copies(term, depth)) return true;
  RewriteOutcome o = rewriter_rewrite_term(state, term, expected);
  if (auto* r = std::get_if<RewriteOutcome::Rewritten>(&o.v)) {
    ++rewrites;
    out = std::move(r->term);
  }
  return false;
}

// Three outcomes: a plain copy, the rewritten whole, or a rebuild that walks into the children.
Expr Walker::walk(const Expr& term, const Expr* expected, uint32_t depth) {
  std::optional<Expr> rewritten;
  if (settle(term, expected, depth, rewritten)) return core::clone_expr(term);
  if (rewritten) return std::move(*rewritten);
  return rebuild(term, expected, depth);
}

// An unchanged child has the same type as its original node, whose address is stable and can be
// memoised. A changed child is a temporary, so its type is inferred without the memo.
Result<Expr> Walker::walked_type(const Expr& unwalked, const Expr& walked, bool changed) {
  if (!changed) return rewriter_infer_type(state, unwalked);
  return infer_in_state(state, walked);
}

// Rebuilds one node from walked children. Most children get no expected type. Records, tuples and
// `if` branches pass on the parts of `expected` that match them, and lambdas, lets and maps go to
// their own walkers.
Expr Walker::rebuild(const Expr& term, const Expr* expected, uint32_t depth) {
  const uint32_t d = depth + 1;
  auto elems = [&](const core::ExprList& xs) {
    core::ExprList out;
    out.reserve(xs.size());
    for (const Expr& x : xs) out.push_back(walk(x, nullptr, d));
    return out;
  };
  switch (core::kind_of(term)) {
    case ExprKind::App: {
      const auto& app = *core::as<Expr::App>(term);
      // A `map` call is handled apart so that its lambda parameters can be typed from the mapped
      // arguments.
      if (rewriter_is_bare_name(*app.head, "map")) return walk_map(app, expected, depth);
      Expr head = walk(*app.head, nullptr, d);
      return mk::app(std::move(head), elems(app.args), app.loc);
    }
    case ExprKind::TensorIndex: {
      const auto& index = *core::as<Expr::TensorIndex>(term);
      Expr receiver = walk(*index.receiver, nullptr, d);
      std::vector<core::IndexSelector> selectors;
      selectors.reserve(index.selectors.size());
      for (const core::IndexSelector& s : index.selectors) selectors.push_back(walk_selector(s, d));
      return mk::index(std::move(receiver), std::move(selectors), index.loc);
    }
    case ExprKind::Lam: return walk_lambda(*core::as<Expr::Lam>(term), expected, depth);
    case ExprKind::Let: return walk_let(term, expected, depth);
    case ExprKind::Tensor: {
      const auto& t = *core::as<Expr::Tensor>(term);
      return mk::tensor(elems(t.elems), t.loc);
    }
    case ExprKind::List: {
      const auto& l = *core::as<Expr::List>(term);
      return mk::list(elems(l.elems), l.loc);
    }
    case ExprKind::Record: {
      const auto& r = *core::as<Expr::Record>(term);
      // Each field takes the expected type of the field with the same name, if `expected` is a
      // record type that has one.
      const auto* want = expected ? core::as<Expr::RecordT>(*expected) : nullptr;
      core::RecordFields fields;
      fields.reserve(r.fields.size());
      for (const auto& [name, value] : r.fields) {
        const Expr* field_type = nullptr;
        if (want) {
          for (const auto& [n, t] : want->fields) {
            if (n == name) {
              field_type = &t;
              break;
            }
          }
        }
        fields.emplace_back(name, walk(value, field_type, d));
      }
      return mk::record(std::move(fields), r.loc);
    }
    case ExprKind::Tuple: {
      const auto& t = *core::as<Expr::Tuple>(term);
      const auto* want = expected ? core::as<Expr::TupleT>(*expected) : nullptr;
      core::ExprList out;
      out.reserve(t.elems.size());
      for (size_t i = 0; i < t.elems.size(); ++i) {
        // An element takes the expected type at its position only when the expected tuple type is
        // long enough.
        out.push_back(walk(t.elems[i], want && want->elems.size() > i ? &want->elems[i] : nullptr, d));
      }
      return mk::tuple(std::move(out), t.loc);
    }
    case ExprKind::If: {
      const auto& n = *core::as<Expr::If>(term);
      Expr c = walk(*n.cond, nullptr, d);
      // Both branches take the whole expected type; the condition takes none.
      Expr t = walk(*n.then, expected, d);
      Expr e = walk(*n.else_, expected, d);
      return mk::if_(std::move(c), std::move(t), std::move(e), n.loc);
    }
    // Every other kind of node is copied unchanged.
    default: return core::clone_expr(term);
  }
}

core::SliceBound Walker::walk_bound(const core::SliceBound& b, uint32_t depth) {
  // Only expression bounds are walked; any other bound is returned as it is.
  if (const auto* e = std::get_if<core::ExprBox>(&b.v)) return mk::bound(walk(**e, nullptr, depth));
  return b;
}

core::IndexSelector Walker::walk_selector(const core::IndexSelector& s, uint32_t depth) {
  if (const auto* at = std::get_if<core::IndexSelector::At>(&s.v)) return mk::at(walk(*at->index, nullptr, depth));
  if (const auto* take = std::get_if<core::IndexSelector::Take>(&s.v)) {
    return mk::take(walk(*take->indices, nullptr, depth));
  }
  if (const auto* sl = std::get_if<core::IndexSelector::Slice>(&s.v)) {
    return mk::slice(walk_bound(sl->start, depth), walk_bound(sl->stop, depth));
  }
  // Any selector not matched above is rebuilt as `mk::all()`.
  return mk::all();
}

Expr Walker::walk_lambda(const Expr::Lam& lam, const Expr* expected, uint32_t depth) {
  // Parameters get types only under an expected `Pi`, and only as many as both lists have. Each is
  // bound to a variable of its own name, so it shadows any outer binding while the body is walked.
  const auto* pi = expected ? core::as<Expr::Pi>(*expected) : nullptr;
  std::vector<SavedLocal> saved;
  if (pi) {
    const size_t n = std::min(lam.params.size(), pi->explicit_params.size());
    for (size_t i = 0; i < n; ++i) {
      saved.push_back(rewriter_bind_local(state, lam.params[i], core::clone_expr(*pi->explicit_params[i].ty),
                                          mk::var(lam.params[i])));
    }
  }
  Expr body = walk(*lam.body, pi ? pi->result.get() : nullptr, depth + 1);
  rewriter_restore_locals(state, std::move(saved));
  return mk::lam(lam.params, std::move(body), lam.loc);
}

Expr Walker::walk_let(const Expr& term, const Expr* expected, uint32_t depth) {
  // A chain of lets is walked in a loop: each level's value is walked and
  // its names bound, then the chain goes on into the body as long as the
  // body is a let that stays (tried, not rewritten), and is rebuilt from
  // the inside out, each level's locals restored as it closes.
  struct Level {
    const Expr::Let* let;
    Expr value;
    std::vector<SavedLocal> saved;
  };
  std::vector<Level> levels;
  const Expr* at = &term;
  Expr body = mk::todo();
  for (;;) {
    const auto& let = *core::as<Expr::Let>(*at);
    const size_t before = rewrites;
    Expr value = walk(*let.value, nullptr, depth + 1);
    // The value is moved into the level only after its type has been read, because `walked_type`
    // needs the walked value.
    Level level{&let, mk::todo(), {}};
    if (Result<Expr> type = walked_type(*let.value, value, rewrites != before)) {
      // Names are bound only when the value's type could be inferred and split into one type per
      // name; otherwise the body is walked without them.
      if (auto types = rewriter_let_binding_types(*type, let.names.size(), state.env)) {
        const size_t n = std::min(let.names.size(), types->size());
        for (size_t i = 0; i < n; ++i) {
          level.saved.push_back(
              rewriter_bind_local(state, let.names[i], std::move((*types)[i]), mk::var(let.names[i])));
        }
      }
    }
    level.value = std::move(value);
    levels.push_back(std::move(level));
    const Expr& next = *let.body;
    std::optional<Expr> rewritten;
    // The body of a let is settled at the chain's own depth, so a long let chain does not use up
    // the depth bound.
    if (settle(next, expected, depth, rewritten)) {
      body = core::clone_expr(next);
      break;
    }
    if (rewritten) {
      body = std::move(*rewritten);
      break;
    }
    if (!core::is<Expr::Let>(next)) {
      body = rebuild(next, expected, depth);
      break;
    }
    // The body is a let that was tried and kept, so the loop goes on into it as the next level.
    at = &next;
  }
  // Innermost level first: each level's locals are restored before its let is rebuilt around the
  // body built so far.
  for (size_t i = levels.size(); i-- > 0;) {
    Level& level = levels[i];
    rewriter_restore_locals(state, std::move(level.saved));
    const Expr::Let& let = *level.let;
    body = Expr(Expr::Let{let.names, let.name_locs, core::ExprBox(std::move(level.value)), core::ExprBox(std::move(body)),
                          let.loc});
  }
  return body;
}

Expr Walker::walk_map(const Expr::App& app, const Expr* expected, uint32_t depth) {
  // A `map` with no arguments is rebuilt as it stands.
  if (app.args.empty()) return Expr(Expr::App{core::box_clone_expr(*app.head), {}, app.loc});
  const uint32_t d = depth + 1;
  // `args[0]` is the mapped function and the remaining `k` arguments are mapped over; for example,
  // `map(f, xs, ys)` gives `k = 2`.
  const size_t k = app.args.size() - 1;
  core::ExprList mapped;
  std::vector<bool> changed;
  mapped.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    const size_t before = rewrites;
    mapped.push_back(walk(app.args[i + 1], nullptr, d));
    // The record of which arguments changed lets `walked_type` use the memo for arguments the walk
    // left alone.
    changed.push_back(rewrites != before);
  }
  core::ExprList args;
  args.reserve(app.args.size());
  if (const auto* lam = core::as<Expr::Lam>(app.args[0])) {
    // The parameters' types serve only a walk into the body. Typing a
    // mapped argument types all of it, so a map over a map over ... (a flat
    // sum of tensors) would be typed again at every level; where the body
    // is copied, none is typed.
    if (copies(*lam->body, d + 1)) {
      args.push_back(mk::lam(lam->params, core::clone_expr(*lam->body), lam->loc));
    } else {
      std::vector<SavedLocal> saved;
      // Parameter `i` takes the slice type of mapped argument `i`. Parameters with no argument, or
      // whose argument's type fails or is not a tensor, stay unbound.
      const size_t n = std::min(k, lam->params.size());
      for (size_t i = 0; i < n; ++i) {
        Result<Expr> type = walked_type(app.args[i + 1], mapped[i], changed[i]);
        if (!type) continue;
        if (std::optional<Expr> slice = rewriter_map_slice_type(*type, state.env)) {
          saved.push_back(rewriter_bind_local(state, lam->params[i], std::move(*slice), mk::var(lam->params[i])));
        }
      }
      std::optional<Expr> body_type;
      // The body is expected to produce one slice of the map's expected result.
      if (expected) body_type = rewriter_map_slice_type(*expected, state.env);
      Expr body = walk(*lam->body, body_type ? &*body_type : nullptr, d + 1);
      rewriter_restore_locals(state, std::move(saved));
      args.push_back(mk::lam(lam->params, std::move(body), lam->loc));
    }
  } else {
    args.push_back(walk(app.args[0], nullptr, d));
  }
  for (Expr& m : mapped) args.push_back(std::move(m));
  // The head `map` is copied and not walked.
  return mk::app(core::clone_expr(*app.head), std::move(args), app.loc);
}

}  // namespace

// Each of these entry points walks one construct at depth 0, with a fresh rewrite count, over the
// caller's state.
Expr rewriter_walk(RewriterState& state, const Expr& term, const Expr* expected) {
  return Walker{state}.walk(term, expected, 0);
}

Expr rewriter_walk_lambda(RewriterState& state, const Expr::Lam& lam, const Expr* expected) {
  return Walker{state}.walk_lambda(lam, expected, 0);
}

Expr rewriter_walk_let(RewriterState& state, const Expr& let, const Expr* expected) {
  return Walker{state}.walk_let(let, expected, 0);
}

Expr rewriter_walk_map(RewriterState& state, const Expr::App& app, const Expr* expected) {
  return Walker{state}.walk_map(app, expected, 0);
}

core::IndexSelector rewriter_walk_selector(RewriterState& state, const core::IndexSelector& selector) {
  return Walker{state}.walk_selector(selector, 0);
}

// The state is built from copies of `types` and `env`, so the caller's scope and environment are
// left unchanged.
Result<Expr> rewriter_rewrite_function(const Expr& body, const Expr& expected, const core::Scope& types,
                                       const core::Env& env, const RwDefinitions& definitions) {
  RewriterState state = rewriter_state_new(types, env, definitions);
  Walker walker{state};
  Expr rewritten = walker.walk(body, &expected, 0);
  // Without a rewrite the walk made an exact copy: nothing to check.
  if (walker.rewrites == 0) return rewritten;
  // The whole body is checked again with the caller's types. If the check fails or the type
  // disagrees, every rewrite is dropped and the original body is returned.
  Result<Expr> type = core::type_check_infer(rewritten, types, env);
  if (type && rewriter_types_agree(*type, expected, env)) return rewritten;
  return core::clone_expr(body);
}

}  // namespace ormik::backends::jax::rewriter
