// Equality saturation: a runner that repeats search, apply and rebuild
// within limits, and reports why it stopped.
//
// One iteration searches every rule that is not banned against the e-graph
// as the iteration found it, then applies the rules in order, then
// rebuilds. Limits are tested at the start of each iteration and after each
// rule's search, and during each rule's application after every few
// substitutions (so that one explosive application cannot run far past the
// node or time limit); an iteration that a limit cuts short still rebuilds.
// A caller may also give a goal, tested wherever the limits are: the run
// stops as soon as it holds (for instance once two classes are one, which
// no later step can undo). A run is saturated when an iteration changed
// nothing (no union merged classes and the node and class counts stayed)
// and the scheduler agrees that no banned rule is left to try.
//
// Back-off scheduling keeps explosive rules (commutativity, associativity)
// from flooding the e-graph: a rule whose matches in one iteration exceed
// its match limit is not applied and is banned for its ban length; both
// figures double with each further ban of that rule. A ban of length n met
// at iteration i drops the rule's matches at i and skips its search at
// i+1 to i+n-1, so the rule applies nothing for n iterations. When an iteration
// changes nothing while rules are banned, the bans are fast-forwarded so
// that the soonest ban ends now, rather than ending the run.
//
// The stop decision (`limit_reached`) and the back-off bookkeeping are pure
// functions, and the clock is injected, so both can be tested from tables.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/egraph/egraph.h"
#include "platform/egraph/pattern.h"
#include "platform/egraph/rewrite.h"

namespace ormik::egraph {

enum class StopReason : uint8_t { Saturated, IterationLimit, NodeLimit, TimeLimit, GoalReached };
std::string_view stop_reason_name(StopReason r);

struct RunLimits {
  size_t iterations = 30;  // an iteration may start only while fewer have run
  size_t nodes = 10000;    // more nodes than this stops
  std::chrono::nanoseconds time = std::chrono::seconds(5);  // this much elapsed, or more, stops
};

// The first limit that `iteration` (iterations run so far), `nodes` and
// `elapsed` reach, tested in that order; none while all are within.
std::optional<StopReason> limit_reached(const RunLimits& limits, size_t iteration, size_t nodes,
                                        std::chrono::nanoseconds elapsed);

// Monotonic time since an arbitrary origin.
using Clock = std::function<std::chrono::nanoseconds()>;
std::chrono::nanoseconds monotonic_now();

struct BackoffOptions {
  size_t match_limit = 1000;
  size_t ban_length = 5;
};

struct BackoffRule {
  uint32_t times_banned = 0;
  size_t banned_until = 0;  // banned at every iteration below this
};

struct BackoffState {
  BackoffOptions options;
  std::vector<BackoffRule> rules;  // by rule position
};

BackoffState backoff_start(BackoffOptions options, size_t rule_count);
bool backoff_is_banned(const BackoffState& s, size_t rule, size_t iteration);
// The most matches the rule may have this time: match_limit doubled per
// earlier ban, saturating.
size_t backoff_match_limit(const BackoffState& s, size_t rule);
// Records a search of `matches` substitutions at `iteration`; true when that
// exceeds the limit, so the rule is now banned and its matches are dropped.
bool backoff_record(BackoffState& s, size_t rule, size_t iteration, size_t matches);
// Called after an iteration that changed nothing: true when no rule is
// banned past `iteration`. Otherwise shifts every pending ban so that the
// soonest ends with `iteration`, and returns false.
bool backoff_can_stop(BackoffState& s, size_t iteration);

struct RunOptions {
  RunLimits limits;
  std::optional<BackoffOptions> backoff = BackoffOptions{};  // none: every rule, every iteration
  Clock clock;                                              // empty: monotonic_now
  std::function<bool()> goal;                               // empty: run to a stop
};

struct IterationReport {
  size_t applied = 0;  // unions by rule applications that merged two classes
  size_t nodes = 0;    // after the rebuild
  size_t classes = 0;
  std::vector<uint32_t> banned;   // rules banned by this iteration's search
  std::vector<uint32_t> skipped;  // rules not searched: banned earlier
};

struct RunReport {
  StopReason stop = StopReason::Saturated;
  std::vector<IterationReport> iterations;  // every iteration that ran, cut short or not
};

namespace detail {
inline size_t saturating_add(size_t a, size_t b) {
  return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}
}  // namespace detail

// Runs `rules` (in this order) on `g` until saturation or a limit.
template <Language L, class A>
RunReport run_rewrites(EGraph<L, A>& g, std::span<const Rewrite<L, A>* const> rules, const RunOptions& options = {}) {
  const Clock clock = options.clock ? options.clock : Clock(monotonic_now);
  const std::chrono::nanoseconds start = clock();
  auto limit = [&](size_t iteration) -> std::optional<StopReason> {
    if (options.goal && options.goal()) return StopReason::GoalReached;
    return limit_reached(options.limits, iteration, g.node_count(), clock() - start);
  };
  std::optional<BackoffState> backoff;
  if (options.backoff) backoff = backoff_start(*options.backoff, rules.size());

  RunReport report;
  g.rebuild();
  std::vector<std::vector<SearchMatches>> matches(rules.size());
  std::vector<Id> changed;
  for (size_t i = 0;; ++i) {
    if (auto stop = limit(i)) {
      report.stop = *stop;
      return report;
    }
    IterationReport it;
    const size_t nodes_before = g.node_count();
    const size_t classes_before = g.class_count();
    std::optional<StopReason> cut;
    for (auto& m : matches) m.clear();
    for (size_t k = 0; k < rules.size() && !cut; ++k) {
      if (backoff && backoff_is_banned(*backoff, k, i)) {
        it.skipped.push_back(static_cast<uint32_t>(k));
        continue;
      }
      size_t cap = std::numeric_limits<size_t>::max();
      if (backoff) cap = detail::saturating_add(backoff_match_limit(*backoff, k), 1);
      matches[k] = search(rules[k]->searcher, g, cap);
      if (backoff && backoff_record(*backoff, k, i, total_substs(matches[k]))) {
        matches[k].clear();
        it.banned.push_back(static_cast<uint32_t>(k));
      }
      cut = limit(i);
    }
    for (size_t k = 0; k < rules.size() && !cut; ++k) {
      changed.clear();
      it.applied += apply_rewrite_until(g, *rules[k], matches[k], changed, [&] {
        cut = limit(i);
        return cut.has_value();
      });
      if (!cut) cut = limit(i);
    }
    g.rebuild();
    it.nodes = g.node_count();
    it.classes = g.class_count();
    const bool unchanged = it.applied == 0 && it.nodes == nodes_before && it.classes == classes_before;
    report.iterations.push_back(std::move(it));
    if (cut) {
      report.stop = *cut;
      return report;
    }
    if (unchanged && (!backoff || backoff_can_stop(*backoff, i))) {
      report.stop = StopReason::Saturated;
      return report;
    }
  }
}

template <Language L, class A>
RunReport run_rewrites(EGraph<L, A>& g, std::span<const Rewrite<L, A>> rules, const RunOptions& options = {}) {
  std::vector<const Rewrite<L, A>*> refs;
  refs.reserve(rules.size());
  for (const Rewrite<L, A>& r : rules) refs.push_back(&r);
  return run_rewrites(g, std::span<const Rewrite<L, A>* const>(refs), options);
}

// One iteration without limits or bans, for callers with schedules of
// their own: searches every rule, then applies each in order, then
// rebuilds. Returns the number of unions the rules made that merged two
// classes.
template <Language L, class A>
size_t search_apply_rebuild(EGraph<L, A>& g, std::span<const Rewrite<L, A>* const> rules) {
  std::vector<std::vector<SearchMatches>> matches;
  matches.reserve(rules.size());
  for (const Rewrite<L, A>* r : rules) matches.push_back(search(r->searcher, g));
  std::vector<Id> changed;
  size_t applied = 0;
  for (size_t k = 0; k < rules.size(); ++k) applied += apply_rewrite(g, *rules[k], matches[k], changed);
  g.rebuild();
  return applied;
}

}  // namespace ormik::egraph
