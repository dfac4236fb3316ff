/*
 * Answers two questions about core terms before any e-graph is built: which rule groups a term
 * wants, and whether it or anything below it wants any. Two flag scans do the work. The operand
 * scan collects which calls and slicing occur anywhere inside a term. The term scan follows
 * lambdas, lets, conditionals, sums, maps, additions and subtractions, and turns operand flags
 * into wanted groups. Both enter helper bodies through rewriter_scan_helper, which carries the
 * path of helpers already open. rewriter_classify picks groups from these flags,
 * rewriter_has_candidate classifies every node it visits on the way down, and all results go into
 * memo tables held by RewriterState.
 */
#include "backends/jax/rewriter/classify.h"

#include <algorithm>

#include "backends/jax/rewriter/driver.h"
#include "core/builtins.h"
#include "platform/base/stack_guard.h"

namespace ormik::backends::jax::rewriter {

using core::BuiltinId;
using core::Expr;
using core::ExprKind;

// Merges by OR, so a flag found in any merged child stays set.
RwOperandFlags& RwOperandFlags::operator|=(const RwOperandFlags& o) {
  has_mul |= o.has_mul;
  has_sum |= o.has_sum;
  has_avg |= o.has_avg;
  has_dot_general |= o.has_dot_general;
  has_slice |= o.has_slice;
  has_helper_reduction |= o.has_helper_reduction;
  return *this;
}

RwTermFlags& RwTermFlags::operator|=(const RwTermFlags& o) {
  wants_dot_general |= o.wants_dot_general;
  wants_reduce_window |= o.wants_reduce_window;
  wants_conv |= o.wants_conv;
  wants_all |= o.wants_all;
  return *this;
}

// The first set flag in this order decides and the rest are dropped: flags {true, true, false,
// false} (dot and window) give kRwWindowGroups.
std::optional<RwRuleGroups> rw_groups_of_flags(const RwTermFlags& f) {
  if (f.wants_conv) return kRwConvGroups;
  if (f.wants_reduce_window) return kRwWindowGroups;
  if (f.wants_dot_general) return kRwDotGroups;
  if (f.wants_all) return kRwAllGroups;
  return std::nullopt;
}

// A qualified variable such as m.sum never matches, even when its name part equals name.
bool rewriter_is_bare_name(const Expr& term, std::string_view name) {
  const auto* v = core::as<Expr::Var>(term);
  return v && !v->qualifier && v->name == name;
}

namespace {

// The head's name when it is an unqualified variable.
const std::string* head_name(const Expr::App& app) {
  const auto* v = core::as<Expr::Var>(*app.head);
  return v && !v->qualifier ? &v->name : nullptr;
}

// Any name with a recorded definition position counts as a helper, even if rewriter_scan_helper
// later finds no definition for it.
bool is_helper(const RewriterState& state, std::string_view name) {
  return state.definition_positions.find(name) != state.definition_positions.end();
}

// The children the scans and the candidate test visit: term positions only
// (a tensor type's shape or a stored tensor's type is never fused).
template <class F>
bool any_term_child(const Expr& e, F&& f) {
  switch (core::kind_of(e)) {
    case ExprKind::Pi:
    case ExprKind::TensorT:
    case ExprKind::ListT:
    case ExprKind::RecordT:
    case ExprKind::TupleT:
    case ExprKind::InMemoryTensor:
      // These kinds offer no children to the callback; the node holding them has already been
      // looked at by the caller.
      return false;
    default:
      return core::any_child(e, f);
  }
}

// True when any selector of the index is a slice; plain positions alone leave has_slice unset.
bool has_slice_selector(const Expr::TensorIndex& index) {
  return std::any_of(index.selectors.begin(), index.selectors.end(), [](const core::IndexSelector& s) {
    return std::holds_alternative<core::IndexSelector::Slice>(s.v);
  });
}

// A helper that only wants a dot product does not count as reducing; callers read its
// wants_dot_general on its own.
bool helper_reduces(const RwTermFlags& h) { return h.wants_reduce_window || h.wants_conv || h.wants_all; }

RwOperandFlags scan_operand(RewriterState& state, const Expr& term, uint32_t budget, const RwHelperPath& path) {
  RwOperandFlags out;
  if (const auto* index = core::as<Expr::TensorIndex>(term)) out.has_slice = has_slice_selector(*index);
  if (const auto* app = core::as<Expr::App>(term)) {
    if (const std::string* name = head_name(*app)) {
      const BuiltinId id = core::builtin_id(*name);
      out.has_mul = id == BuiltinId::Mul;
      out.has_sum = id == BuiltinId::Sum;
      out.has_avg = id == BuiltinId::Avg;
      out.has_dot_general = id == BuiltinId::DotGeneral;
      // A helper call adds its body's findings: a dot product as has_dot_general, and a window,
      // convolution or all as has_helper_reduction. The helper gets this node's budget because
      // rewriter_scan_helper takes one off itself.
      if (is_helper(state, *name)) {
        const RwTermFlags h = rewriter_scan_helper(state, *name, budget, path);
        out.has_dot_general |= h.wants_dot_general;
        out.has_helper_reduction = helper_reduces(h);
      }
    }
  }
  // The callback returns false so the walk goes on, and each child is scanned with one less budget
  // and merged in.
  any_term_child(term, [&](const Expr& child) {
    out |= rewriter_scan_operand_flags(state, child, budget - 1, path);
    return false;
  });
  return out;
}

// A helper wanting only a dot product falls through to the builtin checks and, not being sum, map,
// add or sub, wants nothing: with dot(x, y) = sum(x * y), dot(a, b) gives {} here.
RwTermFlags scan_app_term(RewriterState& state, const Expr::App& app, uint32_t budget, const RwHelperPath& path) {
  const std::string* name = head_name(app);
  if (!name) return {};
  if (is_helper(state, *name)) {
    const RwTermFlags h = rewriter_scan_helper(state, *name, budget, path);
    if (helper_reduces(h)) return RwTermFlags{false, h.wants_reduce_window, h.wants_conv, true};
  }
  const BuiltinId id = core::builtin_id(*name);
  if (id == BuiltinId::Sum) {
    if (app.args.empty()) return {};
    const RwOperandFlags o = rewriter_scan_operand_flags(state, app.args[0], budget - 1, path);
    // Example: for sum(p[r:r+3] * k) the operand has has_mul and has_slice but no inner reduction,
    // so only wants_dot_general is set; sum(sum(p[r:r+3] * k)) also gets wants_reduce_window and
    // wants_conv.
    const bool reduces = o.has_sum || o.has_avg || o.has_dot_general || o.has_helper_reduction;
    RwTermFlags out;
    out.wants_dot_general = o.has_mul;
    out.wants_reduce_window = o.has_slice && reduces;
    out.wants_conv =
        o.has_slice && !o.has_avg && ((o.has_mul && o.has_sum) || o.has_dot_general || o.has_helper_reduction);
    out.wants_all = o.has_helper_reduction;
    return out;
  }
  if (id == BuiltinId::Map) {
    if (app.args.empty() || !core::is<Expr::Lam>(app.args[0])) return {};
    // The dereference holds because the argument was just checked to be a lambda, for which
    // rewriter_scan_optional returns a value.
    const RwOperandFlags o = *rewriter_scan_optional(state, budget, path, app.args[0]);
    // Without a slice in the lambda's body, a map wants nothing, whatever it calls.
    if (!o.has_slice) return {};
    RwTermFlags out;
    // avg decides over everything else: map over lambda r of avg(p[r:r+3] * k) wants only a window
    // although it multiplies.
    if (o.has_avg) {
      out.wants_reduce_window = true;
    } else if (o.has_sum || o.has_dot_general || o.has_helper_reduction) {
      // Example: a lambda body sum(p[r:r+3] * k) has sum, mul and slice, so conv and all are set;
      // sum(p[r:r+3]) has no mul and gets only reduce_window.
      const bool conv = o.has_dot_general || o.has_helper_reduction || (o.has_mul && o.has_sum);
      out.wants_conv = conv;
      out.wants_all = conv;
      out.wants_reduce_window = !conv;
    }
    return out;
  }
  if (id == BuiltinId::Add || id == BuiltinId::Sub) {
    RwTermFlags out;
    // Each operand counts as a whole term, so sum(x * y) + a wants a dot product through its first
    // argument.
    for (const Expr& a : app.args) out |= rewriter_scan_term_flags(state, a, budget - 1, path);
    return out;
  }
  // Any other call, including a bare mul on its own, wants nothing.
  return {};
}

// The first node that is not a let along the chain of let bodies from
// `term`, remembered for every let of the chain.
const Expr& let_tail(RewriterState& state, const Expr& term) {
  std::vector<const Expr*> chain;
  const Expr* e = &term;
  while (core::is<Expr::Let>(*e)) {
    // A memo hit ends the walk early: the stored tail is also the tail of every let pushed so far.
    if (auto it = state.let_tail_memo.find(e); it != state.let_tail_memo.end()) {
      e = it->second;
      break;
    }
    chain.push_back(e);
    e = core::as<Expr::Let>(*e)->body.get();
  }
  // emplace keeps any existing entry, so lets already memoised keep their tail.
  for (const Expr* link : chain) state.let_tail_memo.emplace(link, e);
  return *e;
}

bool result_is_var(RewriterState& state, const Expr& term, std::string_view name) {
  const Expr& tail = let_tail(state, term);
  if (const auto* n = core::as<Expr::If>(tail)) {
    // Nested conditionals deeper than the stack allows say no: the value's
    // flags are then left out, which only makes fewer candidates.
    if (stack_is_low()) return false;
    // Lets inside a branch are followed too, since the recursion goes back through let_tail.
    return result_is_var(state, *n->then, name) || result_is_var(state, *n->else_, name);
  }
  return rewriter_is_bare_name(tail, name);
}

// The condition of an If is never scanned, and kinds other than these four give nothing, so a
// product found only in a condition wants no groups here.
RwTermFlags scan_term(RewriterState& state, const Expr& term, uint32_t budget, const RwHelperPath& path) {
  switch (core::kind_of(term)) {
    case ExprKind::Lam: return rewriter_scan_term_flags(state, *core::as<Expr::Lam>(term)->body, budget - 1, path);
    case ExprKind::Let: {
      const auto& let = *core::as<Expr::Let>(term);
      RwTermFlags out = rewriter_scan_term_flags(state, *let.body, budget - 1, path);
      // The value's flags count only when the body returns the bound name, through lets and either
      // branch of an If, and its dot-product flag is never carried: let y = sum(x * y) in y gives
      // {}, while a bound windowed average returned from one branch gives wants_reduce_window.
      if (let.names.size() == 1 && result_is_var(state, *let.body, let.names[0])) {
        const RwTermFlags v = rewriter_scan_term_flags(state, *let.value, budget - 1, path);
        out.wants_reduce_window |= v.wants_reduce_window;
        out.wants_conv |= v.wants_conv;
        out.wants_all |= v.wants_all;
      }
      return out;
    }
    case ExprKind::If: {
      const auto& n = *core::as<Expr::If>(term);
      RwTermFlags out = rewriter_scan_term_flags(state, *n.then, budget - 1, path);
      out |= rewriter_scan_term_flags(state, *n.else_, budget - 1, path);
      return out;
    }
    // The call keeps this node's budget; scan_app_term subtracts one when it scans an argument.
    case ExprKind::App: return scan_app_term(state, *core::as<Expr::App>(term), budget, path);
    default: return {};
  }
}

// Checks in order a sum, a map over a lambda, an addition or subtraction, then a helper head; a
// sum or map whose scan chooses nothing falls through to the later checks. No helper path is
// passed, so the memo tables are used.
std::optional<RwRuleGroups> classify_app(RewriterState& state, const Expr& term, const Expr::App& app) {
  const RwHelperPath none;
  const std::string* name = head_name(app);
  const BuiltinId id = name ? core::builtin_id(*name) : BuiltinId::None;
  if (id == BuiltinId::Sum && !app.args.empty()) {
    // The operand gets the whole budget here, not one less as in scan_app_term.
    const RwOperandFlags o = rewriter_scan_operand_flags(state, app.args[0], kRwClassifyBudget, none);
    if (o.has_mul) return kRwDotGroups;
    if (o.has_helper_reduction) return kRwAllGroups;
  }
  if (id == BuiltinId::Map && !app.args.empty()) {
    if (const auto* lam = core::as<Expr::Lam>(app.args[0])) {
      const RwOperandFlags o = rewriter_scan_operand_flags(state, *lam->body, kRwClassifyBudget, none);
      if (o.has_slice && (o.has_sum || o.has_avg || o.has_dot_general || o.has_helper_reduction)) {
        if (o.has_avg) return kRwWindowGroups;
        // The same choice as the map case of scan_app_term, made directly into groups.
        if (o.has_dot_general || o.has_helper_reduction || (o.has_mul && o.has_sum)) return kRwConvGroups;
        return kRwWindowGroups;
      }
    }
  }
  if (id == BuiltinId::Add || id == BuiltinId::Sub) {
    // These flags are read with dot first, unlike rw_groups_of_flags: sum(x * y) added to a map
    // that wants conv gets kRwDotGroups.
    const RwTermFlags t = rewriter_scan_term_flags(state, term, kRwClassifyBudget, none);
    if (t.wants_dot_general) return kRwDotGroups;
    if (t.wants_conv) return kRwConvGroups;
    if (t.wants_reduce_window) return kRwWindowGroups;
    if (t.wants_all) return kRwAllGroups;
  }
  if (name && is_helper(state, *name)) return rw_groups_of_flags(rewriter_scan_helper(state, *name, kRwClassifyBudget, none));
  return std::nullopt;
}

}  // namespace

RwOperandFlags rewriter_scan_operand_flags(RewriterState& state, const Expr& term, uint32_t budget,
                                           const RwHelperPath& path) {
  if (budget == 0) return {};
  if (!path.empty()) return scan_operand(state, term, budget, path);
  // The budget is part of the key, so one node scanned at 5 and at 64 has two entries with
  // different reach.
  const RwNodeKey key{&term, budget};
  if (auto it = state.operand_scan_memo.find(key); it != state.operand_scan_memo.end()) return it->second;
  const RwOperandFlags out = scan_operand(state, term, budget, path);
  state.operand_scan_memo.emplace(key, out);
  return out;
}

RwTermFlags rewriter_scan_term_flags(RewriterState& state, const Expr& term, uint32_t budget,
                                     const RwHelperPath& path) {
  if (budget == 0) return {};
  if (!path.empty()) return scan_term(state, term, budget, path);
  const RwNodeKey key{&term, budget};
  if (auto it = state.term_scan_memo.find(key); it != state.term_scan_memo.end()) return it->second;
  const RwTermFlags out = scan_term(state, term, budget, path);
  state.term_scan_memo.emplace(key, out);
  return out;
}

std::optional<RwOperandFlags> rewriter_scan_optional(RewriterState& state, uint32_t budget, const RwHelperPath& path,
                                                     const Expr& term) {
  const auto* lam = core::as<Expr::Lam>(term);
  if (!lam) return std::nullopt;
  // The budget stops at 0 rather than wrapping; a scan at 0 then gives empty flags.
  return rewriter_scan_operand_flags(state, *lam->body, budget == 0 ? 0 : budget - 1, path);
}

RwTermFlags rewriter_scan_helper(RewriterState& state, std::string_view name, uint32_t budget,
                                 const RwHelperPath& path) {
  const auto pos = state.definition_positions.find(name);
  if (pos == state.definition_positions.end()) return {};
  const uint64_t position = pos->second;
  // This memo is keyed by position alone and read before the path check, so a finished helper is
  // reused at any budget and on any path.
  if (auto it = state.helper_scan_memo.find(position); it != state.helper_scan_memo.end()) return it->second;
  // A helper already open on this path adds nothing and stores nothing, so its own outer scan
  // still stores the full flags: rec(x) = rec(x) + sum(x * x) gets wants_dot_general from the sum
  // alone.
  if (std::find(path.begin(), path.end(), position) != path.end()) return {};
  const auto def = state.definitions->find(name);
  // A name with a position but no definition, or a null one, gives empty flags.
  if (def == state.definitions->end() || !def->second) return {};
  // The caller's path is copied, so sibling scans do not see this helper as open.
  RwHelperPath inner = path;
  inner.push_back(position);
  const RwTermFlags out =
      rewriter_scan_term_flags(state, *def->second->body.body, budget == 0 ? 0 : budget - 1, inner);
  state.helper_scan_memo[position] = out;
  return out;
}

// Gives the same answer as result_is_var but walks the lets without the memo, so it needs no
// state.
bool rewriter_result_is_var(const Expr& term, std::string_view name) {
  const Expr* e = &term;
  while (const auto* let = core::as<Expr::Let>(*e)) e = let->body.get();
  if (const auto* n = core::as<Expr::If>(*e)) {
    if (stack_is_low()) return false;
    return rewriter_result_is_var(*n->then, name) || rewriter_result_is_var(*n->else_, name);
  }
  return rewriter_is_bare_name(*e, name);
}

std::optional<RwRuleGroups> rewriter_classify(RewriterState& state, const Expr& term) {
  // Misses are stored too, so a term that classifies as none is not scanned again.
  if (auto it = state.classify_memo.find(&term); it != state.classify_memo.end()) return it->second;
  std::optional<RwRuleGroups> out;
  // Any kind other than a let or a call gets no groups.
  if (core::is<Expr::Let>(term)) {
    out = rw_groups_of_flags(rewriter_scan_term_flags(state, term, kRwClassifyBudget, {}));
  } else if (const auto* app = core::as<Expr::App>(term)) {
    out = classify_app(state, term, *app);
  }
  state.classify_memo.emplace(&term, out);
  return out;
}

namespace {

// Kept out of line so that the candidate test's own frames, one per level
// of a possibly very deep term, stay small.
[[gnu::noinline]] bool classified(RewriterState& state, const Expr& term) {
  return rewriter_classify(state, term).has_value();
}

}  // namespace

bool rewriter_has_candidate(RewriterState& state, const Expr& term, uint32_t budget) {
  // Too deep to look further, whether by budget or by stack: try it.
  if (budget == 0 || stack_is_low()) return true;
  // Keyed by the node alone, so the budget of the first question about a node fixes its later
  // answer.
  if (auto it = state.candidate_memo.find(&term); it != state.candidate_memo.end()) return it->second;
  // Every visited term is classified, also when a child decides.
  const bool self = classified(state, term);
  // Children are searched before self is read, so they are visited and memoised even when this
  // term classifies by itself.
  const bool yes =
      any_term_child(term, [&](const Expr& c) { return rewriter_has_candidate(state, c, budget - 1); }) || self;
  state.candidate_memo.emplace(&term, yes);
  return yes;
}

}  // namespace ormik::backends::jax::rewriter
