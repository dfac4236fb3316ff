/*
 * Implements the runner's helpers that are not templates: stop-reason names, the limit test, the
 * steady clock, and the back-off bookkeeping that run_rewrites drives once per rule per iteration.
 * Back-off state holds one BackoffRule per rule position. backoff_is_banned gates each search.
 * backoff_record bans a rule after a search whose matches exceed its doubled limit.
 * backoff_can_stop fast-forwards pending bans after an iteration that changed nothing.
 */
#include "platform/egraph/runner.h"


namespace ormik::egraph {
namespace {

// x doubled `times` times, saturating.
size_t doubled(size_t x, uint32_t times) {
  // Stops early at zero, which doubles to itself; for example x=5, times=3 gives 40.
  for (uint32_t i = 0; i < times && x != 0; ++i) {
    // Tested before multiplying so the product cannot wrap; past half of SIZE_MAX the result pins
    // at SIZE_MAX.
    if (x > std::numeric_limits<size_t>::max() / 2) return std::numeric_limits<size_t>::max();
    x *= 2;
  }
  return x;
}

}  // namespace

std::string_view stop_reason_name(StopReason r) {
  switch (r) {
    case StopReason::Saturated: return "saturated";
    case StopReason::IterationLimit: return "iteration limit";
    case StopReason::NodeLimit: return "node limit";
    case StopReason::TimeLimit: return "time limit";
    case StopReason::GoalReached: return "goal reached";
  }
  return "unknown";
}

std::optional<StopReason> limit_reached(const RunLimits& limits, size_t iteration, size_t nodes,
                                        std::chrono::nanoseconds elapsed) {
  if (iteration >= limits.iterations) return StopReason::IterationLimit;
  // Strict comparison: exactly limits.nodes nodes still runs, unlike iterations and time, which
  // stop on equality.
  if (nodes > limits.nodes) return StopReason::NodeLimit;
  if (elapsed >= limits.time) return StopReason::TimeLimit;
  return std::nullopt;
}

std::chrono::nanoseconds monotonic_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

BackoffState backoff_start(BackoffOptions options, size_t rule_count) {
  return BackoffState{options, std::vector<BackoffRule>(rule_count)};
}

bool backoff_is_banned(const BackoffState& s, size_t rule, size_t iteration) {
  return iteration < s.rules[rule].banned_until;
}

size_t backoff_match_limit(const BackoffState& s, size_t rule) {
  return doubled(s.options.match_limit, s.rules[rule].times_banned);
}

bool backoff_record(BackoffState& s, size_t rule, size_t iteration, size_t matches) {
  BackoffRule& r = s.rules[rule];
  if (matches <= backoff_match_limit(s, rule)) return false;
  // The ban length uses the count before this ban: with ban_length 5, a first ban at iteration 3
  // sets banned_until to 8, and a second ban doubles the length to 10.
  r.banned_until = detail::saturating_add(iteration, doubled(s.options.ban_length, r.times_banned));
  if (r.times_banned < std::numeric_limits<uint32_t>::max()) ++r.times_banned;
  return true;
}

bool backoff_can_stop(BackoffState& s, size_t iteration) {
  std::optional<size_t> soonest;
  for (const BackoffRule& r : s.rules) {
    if (r.banned_until > iteration && (!soonest || r.banned_until < *soonest)) soonest = r.banned_until;
  }
  if (!soonest) return true;
  // For example, at iteration 4 with bans ending at 7 and 10, shift is 3, so they end at 4 and 7
  // and the first rule is searched again at iteration 5.
  const size_t shift = *soonest - iteration;
  for (BackoffRule& r : s.rules) {
    if (r.banned_until > iteration) r.banned_until -= shift;
  }
  return false;
}

}  // namespace ormik::egraph
