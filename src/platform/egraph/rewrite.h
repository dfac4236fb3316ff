// Rewrites: a name, a searcher pattern, an applier and an optional
// condition.
//
// Searching and applying are separate steps, so that a runner can search
// every rule against the same e-graph before any rule changes it. An
// applier receives the matches of its rule and reports the classes it
// changed: one id per union that merged two classes. A condition filters
// the substitutions before the applier sees them; it reads the e-graph as
// the rule's applications found it, before any of them ran.
//
// A rewrite is refused when its applier or condition names a variable that
// its searcher does not bind, so that appliers can rely on every variable
// they read being bound.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/expected.h"
#include "platform/egraph/egraph.h"
#include "platform/egraph/pattern.h"
#include "platform/interner/interner.h"

namespace ormik::egraph {

template <Language L, class A>
class Applier {
 public:
  virtual ~Applier() = default;

  // Runs `apply_one` for every substitution of every match, in order.
  // Appends to `changed` the canonical id of each class that a union merged.
  // A runner may hand one rule's matches over in consecutive slices, one
  // call each, so that it can hold its limits between them.
  virtual void apply_matches(EGraph<L, A>& g, std::span<const SearchMatches> matches, Symbol rule,
                             std::vector<Id>& changed) const {
    for (const SearchMatches& m : matches) {
      for (size_t i = 0; i < m.count; ++i) apply_one(g, m.eclass, m.subst(i), rule, changed);
    }
  }

  // Applies one substitution found in class `eclass` (which may have been
  // merged since the search: use `g.find`).
  virtual void apply_one(EGraph<L, A>& g, Id eclass, const Subst& subst, Symbol rule,
                         std::vector<Id>& changed) const = 0;

  // The variables the applier reads.
  virtual std::vector<Var> vars() const = 0;
};

// Adds the instance of a right-hand pattern and unites it with the matched
// class; a bare-variable right side unites the matched class with the
// variable's class.
template <Language L, class A>
class PatternApplier final : public Applier<L, A> {
 public:
  explicit PatternApplier(Pattern<L> rhs) : rhs_(std::move(rhs)) {}

  void apply_one(EGraph<L, A>& g, Id eclass, const Subst& subst, Symbol, std::vector<Id>& changed) const override {
    Id id = instantiate(g, rhs_, subst);
    if (g.unite(eclass, id)) changed.push_back(g.find(eclass));
  }

  std::vector<Var> vars() const override { return {rhs_.vars().begin(), rhs_.vars().end()}; }

  const Pattern<L>& pattern() const { return rhs_; }

 private:
  Pattern<L> rhs_;
};

template <Language L, class A>
class Condition {
 public:
  virtual ~Condition() = default;
  virtual bool check(const EGraph<L, A>& g, Id eclass, const Subst& subst) const = 0;
  // The variables the condition reads; checked like the applier's.
  virtual std::vector<Var> vars() const { return {}; }
};

template <Language L, class A>
struct Rewrite {
  Symbol name;
  Pattern<L> searcher;
  std::shared_ptr<const Applier<L, A>> applier;
  std::shared_ptr<const Condition<L, A>> condition;  // null: always applies
};

template <Language L, class A>
Expected<Rewrite<L, A>, EGraphError> make_rewrite(std::string_view name, Pattern<L> searcher,
                                                  std::shared_ptr<const Applier<L, A>> applier,
                                                  std::shared_ptr<const Condition<L, A>> condition = nullptr) {
  if (!applier) return EGraphError{format("rewrite `{}` has no applier", name)};
  auto unbound = [&](const std::vector<Var>& vars) -> std::optional<Var> {
    for (Var v : vars) {
      if (!searcher.binds(v)) return v;
    }
    return std::nullopt;
  };
  if (auto v = unbound(applier->vars())) {
    return EGraphError{format("rewrite `{}`: the applier reads `{}`, which its searcher does not bind", name, *v)};
  }
  if (condition) {
    if (auto v = unbound(condition->vars())) {
      return EGraphError{format("rewrite `{}`: the condition reads `{}`, which its searcher does not bind", name, *v)};
    }
  }
  return Rewrite<L, A>{Symbol::intern(name), std::move(searcher), std::move(applier), std::move(condition)};
}

// A pattern-to-pattern rewrite from two s-expression texts.
template <Language L, class A>
Expected<Rewrite<L, A>, EGraphError> make_rewrite(std::string_view name, std::string_view lhs, std::string_view rhs,
                                                  std::shared_ptr<const Condition<L, A>> condition = nullptr) {
  auto searcher = parse_pattern<L>(lhs);
  if (!searcher) return EGraphError{format("rewrite `{}`: left side: {}", name, searcher.error().message)};
  auto applied = parse_pattern<L>(rhs);
  if (!applied) return EGraphError{format("rewrite `{}`: right side: {}", name, applied.error().message)};
  auto applier = std::make_shared<const PatternApplier<L, A>>(std::move(*applied));
  return make_rewrite<L, A>(name, std::move(*searcher), std::move(applier), std::move(condition));
}

// All matches of a rewrite's searcher, at most `limit` substitutions.
template <Language L, class A>
std::vector<SearchMatches> search_rewrite(const Rewrite<L, A>& rw, const EGraph<L, A>& g,
                                          size_t limit = std::numeric_limits<size_t>::max()) {
  return search(rw.searcher, g, limit);
}

namespace detail {

// The substitutions that pass the rewrite's condition, all judged against
// the e-graph before any of them is applied.
template <Language L, class A>
std::vector<SearchMatches> filter_by_condition(const EGraph<L, A>& g, const Rewrite<L, A>& rw,
                                               std::span<const SearchMatches> matches) {
  std::vector<SearchMatches> kept;
  for (const SearchMatches& m : matches) {
    SearchMatches k{m.eclass, m.vars, {}, 0};
    for (size_t i = 0; i < m.count; ++i) {
      Subst s = m.subst(i);
      if (!rw.condition->check(g, m.eclass, s)) continue;
      k.ids.insert(k.ids.end(), s.ids().begin(), s.ids().end());
      ++k.count;
    }
    if (k.count > 0) kept.push_back(std::move(k));
  }
  return kept;
}

// Substitutions applied between two questions to a runner's `stop`: small
// enough that one application cannot run far past a limit, large enough
// that asking (a clock read) costs nothing next to the work.
inline constexpr size_t kApplySlice = 16;

}  // namespace detail

// Applies a rewrite to matches found earlier; appends the changed classes
// to `changed` and returns how many it appended.
template <Language L, class A>
size_t apply_rewrite(EGraph<L, A>& g, const Rewrite<L, A>& rw, std::span<const SearchMatches> matches,
                     std::vector<Id>& changed) {
  const size_t before = changed.size();
  if (!rw.condition) {
    rw.applier->apply_matches(g, matches, rw.name, changed);
    return changed.size() - before;
  }
  std::vector<SearchMatches> kept = detail::filter_by_condition(g, rw, matches);
  rw.applier->apply_matches(g, kept, rw.name, changed);
  return changed.size() - before;
}

// As `apply_rewrite`, but hands the applier the substitutions a few at a
// time and calls `stop()` after each slice; once it answers true the rest
// is dropped. Conditions are still judged all at once, before any slice.
template <Language L, class A, class Stop>
size_t apply_rewrite_until(EGraph<L, A>& g, const Rewrite<L, A>& rw, std::span<const SearchMatches> matches,
                           std::vector<Id>& changed, Stop&& stop) {
  const size_t before = changed.size();
  std::vector<SearchMatches> kept;
  if (rw.condition) {
    kept = detail::filter_by_condition(g, rw, matches);
    matches = kept;
  }
  SearchMatches slice;
  for (const SearchMatches& m : matches) {
    if (m.count <= detail::kApplySlice) {
      rw.applier->apply_matches(g, std::span<const SearchMatches>(&m, 1), rw.name, changed);
      if (stop()) break;
      continue;
    }
    const size_t width = m.vars.size();
    bool stopped = false;
    for (size_t first = 0; first < m.count && !stopped; first += detail::kApplySlice) {
      const size_t n = std::min(detail::kApplySlice, m.count - first);
      slice.eclass = m.eclass;
      slice.vars = m.vars;
      slice.count = n;
      slice.ids.assign(m.ids.begin() + static_cast<std::ptrdiff_t>(first * width),
                       m.ids.begin() + static_cast<std::ptrdiff_t>((first + n) * width));
      rw.applier->apply_matches(g, std::span<const SearchMatches>(&slice, 1), rw.name, changed);
      stopped = stop();
    }
    if (stopped) break;
  }
  return changed.size() - before;
}

}  // namespace ormik::egraph
