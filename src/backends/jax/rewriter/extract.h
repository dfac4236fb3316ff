// Extraction: the cheapest term a class stands for, back as a core term.
//
// The cost function makes the fused primitives win (they cost nothing,
// whatever their operands), prices loops by what they do (an index 25, a
// reduction 20, a map 50, arithmetic 3, anything else 1, each plus its
// children) and keeps the matching-only nodes (`seq`, `pad2d`, `window2d`)
// out: each costs nearly a quarter of the cost range, so any alternative
// wins. Costs add saturating: a node over several such classes reaches the
// top of the range and then has no finite cost at all, rather than wrapping
// round to a small one.
//
// The engine's extractor picks a node per class and returns the flat term
// (children before parents, the root last). Because fused nodes cost 0
// whatever their children, a class's best choice can lead back to itself
// (a recursive helper whose call feeds its own matrix-vector product); the
// engine reports that, and it becomes the rewriter's error like every other
// refusal here.
//
// Conversion then reads the flat term from the root: calls get their `Var`
// heads back, arithmetic and reducer nodes become calls of their built-ins,
// the fused nodes calls of `__jax_dot_general`, `__jax_conv_general_dilated`
// and `__jax_reduce_window_avg` with their arguments in the primitives'
// order, and type nodes core types. Binders get back the source name that
// elaboration wrote before "#" in their symbol unless that would shadow an
// enclosing binder, an earlier binder of the same node, or a name the term
// uses free; then "__rw_arg" or "__rw_let" and a counter shared by the whole
// conversion. The result carries no locations. Every refusal is an error.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "backends/jax/rewriter/analysis.h"
#include "backends/jax/rewriter/lang.h"
#include "core/error.h"
#include "core/expr.h"
#include "platform/egraph/extract.h"

namespace ormik::backends::jax::rewriter {

// The most nodes a best term may convert into. A class shared by several
// parents is converted once per use, and a fused node costs nothing whatever
// its operands, so a best term can stand for a tree exponentially larger
// than its e-graph (a chain of lets, each doubling its predecessor, under a
// fused product). Such a term is refused, before any of it is built; the
// driver asks for less still, a bound relative to the term it replaces.
inline constexpr size_t kRwMaxExtractedNodes = 4 * kRwNodeLimit;

// The cost of a matching-only node.
inline constexpr egraph::Cost kRwMatchingOnlyCost = 0x3fffffffffffffffULL;

egraph::Cost rw_cost(const RwNode& node, std::span<const egraph::Cost> child_costs);

class RwCostFunction final : public egraph::CostFunction<RwLang> {
 public:
  egraph::Cost cost(const RwNode& node, std::span<const egraph::Cost> child_costs) const override {
    return rw_cost(node, child_costs);
  }
};

// The best term of `root`'s class as a core term, refused when it would
// convert into more than `max_nodes` nodes. `g` must be rebuilt.
core::Result<core::Expr> rw_extract_best(const RwEGraph& g, Id root, size_t max_nodes = kRwMaxExtractedNodes);

// ---------------------------------------------------------------------------
// Conversion of a flat term.

using RwFlatTerm = std::vector<RwNode>;

// The binders in scope, innermost first: (index of a binder node, name).
struct RwBinderScope {
  std::vector<std::pair<uint32_t, std::string>> entries;
};

// What one conversion shares: the counter of generated names, the names the
// term uses free (no binder may take one), and the nesting depth.
struct RwExtractNaming {
  uint64_t counter = 0;
  std::vector<std::string> free_names;  // sorted
  uint32_t depth = 0;
};

// A naming state for `term`: counter 0, its free names collected.
RwExtractNaming rw_extract_naming(const RwFlatTerm& term);

core::Result<core::Expr> rw_extract_expr(const RwFlatTerm& term, uint32_t index, const RwBinderScope& scope,
                                         RwExtractNaming& naming);
core::Result<core::Expr> rw_extract_type(const RwFlatTerm& term, uint32_t index);
std::vector<std::string> rw_extract_binder_names(const RwFlatTerm& term, std::span<const Id> binders,
                                                 const RwBinderScope& scope, RwExtractNaming& naming,
                                                 std::string_view prefix);
// The name of one binder: its base name (or, for a node that is no binder,
// the prefix and the counter) unless `used` holds it, else the first of the
// prefix and the counter that `used` does not; the name is added to `used`.
std::string rw_extract_fresh_binder(const RwFlatTerm& term, uint32_t binder, std::vector<std::string>& used,
                                    RwExtractNaming& naming, std::string_view prefix);
// The base name of a `Binder` node: its symbol up to the first "#".
core::Result<std::string> rw_extract_binder_token(const RwFlatTerm& term, uint32_t index);
core::Result<core::IndexSelector> rw_extract_index_selector(const RwFlatTerm& term, uint32_t index,
                                                            const RwBinderScope& scope, RwExtractNaming& naming);
core::Result<core::SliceBound> rw_extract_slice_bound(const RwFlatTerm& term, uint32_t index,
                                                      const RwBinderScope& scope, RwExtractNaming& naming);
core::Result<std::pair<std::string, core::Expr>> rw_extract_record_field(const RwFlatTerm& term, uint32_t index,
                                                                         const RwBinderScope& scope,
                                                                         RwExtractNaming& naming);
core::Result<std::pair<std::string, core::Expr>> rw_extract_record_type_field(const RwFlatTerm& term, uint32_t index);
core::Result<core::Expr> rw_extract_reducer_app(std::string_view reducer, const RwFlatTerm& term, uint32_t operand,
                                                uint32_t axes, const RwBinderScope& scope, RwExtractNaming& naming);
core::Result<core::ExprList> rw_extract_axes(const RwFlatTerm& term, uint32_t index);
core::Result<core::Expr> rw_extract_axes_list(const RwFlatTerm& term, uint32_t index);
core::Result<std::string> rw_extract_string_atom(const RwFlatTerm& term, uint32_t index);

}  // namespace ormik::backends::jax::rewriter
