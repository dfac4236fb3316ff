// Candidate classification: which sub-terms of a definition body are worth
// an e-graph, and which rule groups to run on them.
//
// Two cheap questions are asked of core terms before anything is built:
// could this term, or anything below it, be fused at all
// (`rewriter_has_candidate`), and for a term about to be tried, which rule
// groups apply (`rewriter_classify`). Both come from scans that look for the
// call names the rule patterns are made of (`__mul__`, `sum`, `avg`,
// `__jax_dot_general`, `map`, `__add__`, `__sub__`), for indexing with
// slices, and into the bodies of the program's own definitions that a term
// calls. Only unqualified names count: `m.sum` is not `sum`.
//
// Every scan takes a budget that each step into a child costs one of, so
// classification looks a bounded distance below a term (64 levels; the
// candidate test 4096). An exhausted budget finds nothing in the flag scans
// and answers yes in the candidate test, so a very deep term is tried rather
// than skipped. Results are memoised in the driver's state by the address of
// the term node (terms do not change while the state lives), a helper's by
// its definition's position; so each node is scanned once per budget and
// each helper body once per rewrite.
//
// A helper that is being scanned and is met again on the same chain of scans
// contributes nothing (recursion). While such a chain is open, the term and
// operand memo tables are neither read nor filled, since a result found
// under it may lack what the recursive helper would contribute elsewhere.
//
// Nothing here fails: the scans only read the term and the definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "backends/jax/rewriter/rules.h"
#include "core/expr.h"

namespace ormik::backends::jax::rewriter {

struct RewriterState;

// What a scan found anywhere inside a term.
struct RwOperandFlags {
  bool has_mul = false;              // a call of `__mul__`
  bool has_sum = false;              // a call of `sum`
  bool has_avg = false;              // a call of `avg`
  bool has_dot_general = false;      // a call of `__jax_dot_general`, or of a helper that wants one
  bool has_slice = false;            // an index with a slice selector
  bool has_helper_reduction = false; // a call of a helper that wants a window, a convolution or all groups

  RwOperandFlags& operator|=(const RwOperandFlags& o);
  friend bool operator==(const RwOperandFlags&, const RwOperandFlags&) = default;
};

// What a scan concluded about a term as a whole.
struct RwTermFlags {
  bool wants_dot_general = false;
  bool wants_reduce_window = false;
  bool wants_conv = false;
  bool wants_all = false;

  RwTermFlags& operator|=(const RwTermFlags& o);
  friend bool operator==(const RwTermFlags&, const RwTermFlags&) = default;
};

// The combinations classification gives.
inline constexpr RwRuleGroups kRwDotGroups{true, false, false, false};
inline constexpr RwRuleGroups kRwWindowGroups{false, true, true, false};
inline constexpr RwRuleGroups kRwConvGroups{true, true, false, true};
inline constexpr RwRuleGroups kRwAllGroups{true, true, true, true};

inline bool operator==(const RwRuleGroups& a, const RwRuleGroups& b) {
  return a.dot_general == b.dot_general && a.structural == b.structural && a.reduce_window == b.reduce_window &&
         a.conv == b.conv;
}

// Budgets of classification and of the walk's candidate test.
inline constexpr uint32_t kRwClassifyBudget = 64;
inline constexpr uint32_t kRwCandidateBudget = 4096;

// Positions of the helpers whose bodies are being scanned on the current
// chain of scans. A scan that enters a helper extends a copy.
using RwHelperPath = std::vector<uint64_t>;

// The groups for term flags, by priority: conv, then window, then dot, then
// all; none when no flag is set.
std::optional<RwRuleGroups> rw_groups_of_flags(const RwTermFlags& f);

std::optional<RwRuleGroups> rewriter_classify(RewriterState& state, const core::Expr& term);
bool rewriter_has_candidate(RewriterState& state, const core::Expr& term, uint32_t budget);
RwOperandFlags rewriter_scan_operand_flags(RewriterState& state, const core::Expr& term, uint32_t budget,
                                           const RwHelperPath& path);
RwTermFlags rewriter_scan_term_flags(RewriterState& state, const core::Expr& term, uint32_t budget,
                                     const RwHelperPath& path);
// The operand flags of a lambda's body, scanned with one less; none for any
// other term.
std::optional<RwOperandFlags> rewriter_scan_optional(RewriterState& state, uint32_t budget, const RwHelperPath& path,
                                                     const core::Expr& term);
RwTermFlags rewriter_scan_helper(RewriterState& state, std::string_view name, uint32_t budget,
                                 const RwHelperPath& path);

// Whether the term's result is the unqualified name: through let bodies, and
// through either branch of an `If`.
bool rewriter_result_is_var(const core::Expr& term, std::string_view name);
// Whether the term is the unqualified name.
bool rewriter_is_bare_name(const core::Expr& term, std::string_view name);

}  // namespace ormik::backends::jax::rewriter
