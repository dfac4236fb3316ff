/*
 * Holds the non-template parts of the e-graph: error text, the fatal stop, and the process-wide
 * invariant-check switch.
 */
#include "platform/egraph/egraph.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace ormik::egraph {
namespace {
std::atomic<bool> g_invariant_checks{false};
}  // namespace

void format_value(std::string& out, const EGraphError& e) { out.append(e.message); }

std::string describe(const OpParseError& e) {
  return format("no node `{}` with {} {}", e.op, e.children.size(), e.children.size() == 1 ? "child" : "children");
}

void fatal(std::string_view what) {
  // `%.*s` prints the view by length, since a string_view need not end in NUL.
  std::fprintf(stderr, "e-graph internal error: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

void set_invariant_checks(bool on) { g_invariant_checks.store(on, std::memory_order_relaxed); }
bool invariant_checks_enabled() { return g_invariant_checks.load(std::memory_order_relaxed); }

}  // namespace ormik::egraph
