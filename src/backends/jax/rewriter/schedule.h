// The rule schedule run on each candidate term's e-graph.
//
// The e-graph is not saturated. The selected groups run in three stages,
// a few search-and-apply iterations each, under one node limit and one time
// limit measured from a single start instant: the structural rules first
// (they add the nodes the other patterns contain), then the dot-general
// rules (chosen anew before every iteration from the root's shape), then the
// window rules. A stage ends when an iteration applies nothing; the
// schedule ends early when the root holds a fused node or a limit is met.
//
// The limits are tested only after an iteration that applied something.
// They still bound the run on adversarial input: elaboration stops at the
// node limit, and one iteration adds at most one node of its kind to a
// class plus a few small, mostly shared nodes, so it at most about doubles
// the e-graph.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string_view>
#include <utility>

#include "backends/jax/rewriter/analysis.h"
#include "backends/jax/rewriter/rules.h"
#include "platform/egraph/runner.h"

namespace ormik::backends::jax::rewriter {

enum class RwRunStop : uint8_t { NoStop, Goal, NodeLimit, TimeLimit, IterationLimit };
std::string_view rw_run_stop_name(RwRunStop s);

// The time since the schedule started at which it stops.
inline constexpr std::chrono::nanoseconds kRwTimeLimit{100'000'000};
// Iterations per stage.
inline constexpr size_t kRwStageIterations = 4;

// How many unions that merged two classes the appliers made, and why the run
// stopped.
struct RwRunResult {
  size_t applications = 0;
  RwRunStop stop = RwRunStop::NoStop;
};

// The stop after an iteration: none after one that applied nothing;
// otherwise the root holding a fused node, then more than the node limit,
// then the time limit. `elapsed` is asked only when the first two fail.
RwRunStop rw_iteration_stop(size_t applications, bool root_has_fused_op, size_t node_count,
                            const std::function<std::chrono::nanoseconds()>& elapsed);

// The dot-general rewrites to try on the root as it is now, as positions
// [first, last) of the group: a sum whose operand maps one argument takes
// the matrix-vector forms (0 to 3), two arguments the pairwise forms (4 to
// 7), a product the product form (8 on); otherwise all nine.
std::pair<size_t, size_t> rw_choose_dot_general_rules(const RwEGraph& g, Id root, size_t group_size);

// One iteration: every rewrite searched first, then each applied in order,
// then a rebuild.
RwRunResult rw_run_rules_once(RwEGraph& g, Id root, std::span<const RwRewrite* const> rewrites,
                              std::chrono::nanoseconds start, const egraph::Clock& clock);
// Up to four iterations; IterationLimit when the fourth still applied
// something.
RwRunResult rw_run_rules_rounds(RwEGraph& g, Id root, std::span<const RwRewrite* const> rewrites,
                                std::chrono::nanoseconds start, const egraph::Clock& clock);

// The three stages for the selected groups. The stop is never
// IterationLimit. `clock` defaults to the monotonic clock.
RwRunResult rw_run_rule_schedule(RwEGraph& g, Id root, const RwRuleSet& rules, const RwRuleGroups& groups,
                                 const egraph::Clock& clock = {});

}  // namespace ormik::backends::jax::rewriter
