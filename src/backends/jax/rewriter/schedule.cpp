/*
 * Runs the fusion rules on one candidate's e-graph in stages. `rw_run_rule_schedule` selects the
 * groups and drives each stage through `rw_run_rules_once` or `rw_run_rules_rounds`; after every
 * iteration, `rw_iteration_stop` decides whether the whole run ends. All stages share one clock
 * and one start instant, so the time limit bounds the whole schedule, not each stage. The
 * dot-general stage alone picks its rule range anew from the root before each iteration.
 */
#include "backends/jax/rewriter/schedule.h"

#include <algorithm>
#include <vector>

#include "backends/jax/rewriter/appliers.h"

namespace ormik::backends::jax::rewriter {

std::string_view rw_run_stop_name(RwRunStop s) {
  switch (s) {
    case RwRunStop::NoStop: return "no stop";
    case RwRunStop::Goal: return "goal";
    case RwRunStop::NodeLimit: return "node limit";
    case RwRunStop::TimeLimit: return "time limit";
    case RwRunStop::IterationLimit: return "iteration limit";
  }
  // Reached only for a value outside the enumerators, since the switch covers all five.
  return "unknown";
}

RwRunStop rw_iteration_stop(size_t applications, bool root_has_fused_op, size_t node_count,
                            const std::function<std::chrono::nanoseconds()>& elapsed) {
  if (applications == 0) return RwRunStop::NoStop;
  if (root_has_fused_op) return RwRunStop::Goal;
  // Strictly greater: a graph at exactly the limit goes on, as the test cases with 20000 and 20001
  // nodes show.
  if (node_count > kRwNodeLimit) return RwRunStop::NodeLimit;
  // Inclusive: an elapsed time of exactly `kRwTimeLimit` stops the run, while one nanosecond less
  // does not.
  if (elapsed() >= kRwTimeLimit) return RwRunStop::TimeLimit;
  return RwRunStop::NoStop;
}

// Scans every sum in the root class and, for each, the nodes of its first child; the first match
// returns, so a class holding several sums takes the form of the first matching operand in node
// order. For example, a sum over `mul` with a group of nine gives (8, 9).
std::pair<size_t, size_t> rw_choose_dot_general_rules(const RwEGraph& g, Id root, size_t group_size) {
  // A hand-made group shorter than the rule set's nine keeps what it has.
  auto range = [&](size_t first, size_t last) {
    // Clamping keeps both ends within the group: with a group of three, range(4, 8) becomes (3,
    // 3), an empty list.
    return std::make_pair(std::min(first, group_size), std::min(last, group_size));
  };
  for (const RwNode& sum : g.nodes(root)) {
    if (sum.kind() != RwKind::Sum) continue;
    for (const RwNode& n : g.nodes(sum.children()[0])) {
      // The child count includes the mapped function, so two children means one mapped operand and
      // three means two.
      if (n.kind() == RwKind::Map && n.child_count() == 2) return range(0, 4);
      if (n.kind() == RwKind::Map && n.child_count() == 3) return range(4, 8);
      if (n.kind() == RwKind::Mul) return range(8, group_size);
    }
  }
  // Nothing recognised, such as no sum in the root class, keeps every rule; the tests' `a + b`
  // root gets (0, 9).
  return range(0, group_size);
}

RwRunResult rw_run_rules_once(RwEGraph& g, Id root, std::span<const RwRewrite* const> rewrites,
                              std::chrono::nanoseconds start, const egraph::Clock& clock) {
  const size_t applied = egraph::search_apply_rebuild(g, rewrites);
  // The root is found again because the rebuild may have merged its class into another.
  const RwRunStop stop = rw_iteration_stop(applied, rw_class_has_fused_op(g, g.find(root)), g.node_count(),
                                           [&] { return clock() - start; });
  return {applied, stop};
}

namespace {

// `NoStop` and `IterationLimit` do not end the run, so the next stage still runs after a stage
// that used all its iterations.
bool ends_run(RwRunStop s) { return s == RwRunStop::Goal || s == RwRunStop::NodeLimit || s == RwRunStop::TimeLimit; }

// Pointers into `rules`; they stay valid only while the rule set is alive and its vectors are not
// resized.
std::vector<const RwRewrite*> refs(const std::vector<RwRewrite>& rules, size_t first, size_t last) {
  std::vector<const RwRewrite*> out;
  for (size_t i = first; i < last; ++i) out.push_back(&rules[i]);
  return out;
}

}  // namespace

RwRunResult rw_run_rules_rounds(RwEGraph& g, Id root, std::span<const RwRewrite* const> rewrites,
                                std::chrono::nanoseconds start, const egraph::Clock& clock) {
  RwRunResult total;
  for (size_t i = 0; i < kRwStageIterations; ++i) {
    const RwRunResult r = rw_run_rules_once(g, root, rewrites, start, clock);
    total.applications += r.applications;
    total.stop = r.stop;
    // An unproductive iteration ends the stage with the stop it produced, which is `NoStop`.
    if (r.applications == 0 || ends_run(r.stop)) return total;
  }
  // Reached only when every iteration applied something and none of them ended the run.
  total.stop = RwRunStop::IterationLimit;
  return total;
}

RwRunResult rw_run_rule_schedule(RwEGraph& g, Id root, const RwRuleSet& rules, const RwRuleGroups& groups,
                                 const egraph::Clock& given_clock) {
  // An empty clock falls back to the monotonic clock, so callers and tests may pass their own
  // clock.
  const egraph::Clock clock = given_clock ? given_clock : egraph::Clock(egraph::monotonic_now);
  // Read once; each stage measures elapsed time from this instant.
  const std::chrono::nanoseconds start = clock();
  RwRunResult total;
  if (groups.structural) {
    const auto list = refs(rules.structural, 0, rules.structural.size());
    const RwRunResult r = rw_run_rules_rounds(g, root, list, start, clock);
    total.applications += r.applications;
    // Only a stop that ends the run is returned; an `IterationLimit` from this stage is dropped
    // and the next stage runs.
    if (ends_run(r.stop)) return {total.applications, r.stop};
  }
  if (groups.dot_general) {
    for (size_t i = 0; i < kRwStageIterations; ++i) {
      // Chosen from the current root each time, since the last iteration may have merged a new
      // form into the root's class.
      const auto [first, last] = rw_choose_dot_general_rules(g, g.find(root), rules.dot_general.size());
      const auto list = refs(rules.dot_general, first, last);
      const RwRunResult r = rw_run_rules_once(g, root, list, start, clock);
      total.applications += r.applications;
      if (ends_run(r.stop)) return {total.applications, r.stop};
      // A `break` ends only this stage; the window stage still runs. Running out of iterations
      // here reports nothing either.
      if (r.applications == 0) break;
    }
  }
  if (groups.reduce_window || groups.conv) {
    std::vector<const RwRewrite*> list;
    // Both groups share one list, average rules first, so each iteration searches all of them
    // before applying any.
    if (groups.reduce_window) list = refs(rules.reduce_window, 0, rules.reduce_window.size());
    if (groups.conv) {
      for (const RwRewrite* r : refs(rules.conv, 0, rules.conv.size())) list.push_back(r);
    }
    const RwRunResult r = rw_run_rules_rounds(g, root, list, start, clock);
    total.applications += r.applications;
    if (ends_run(r.stop)) return {total.applications, r.stop};
  }
  // `NoStop` even when a stage hit its iteration limit, so the schedule never reports
  // `IterationLimit`.
  return {total.applications, RwRunStop::NoStop};
}

}  // namespace ormik::backends::jax::rewriter
