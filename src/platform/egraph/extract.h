// Cost-based extraction of the best term of a class.
//
// A cost function prices a node from the costs of its children's classes.
// The extractor prices every class by its cheapest node, where a node can be
// priced only once all its children's classes have a cost, until no class
// gets a new or strictly lower cost. A node priced at kMaxCost (where
// saturating additions end) counts as having no finite cost, so a class
// whose other nodes all depend on itself never gets a cost: it has no
// finite term.
//
// The work is driven by parents: every class is priced once, in id order,
// and a class whose cost falls queues the classes of its parents to be
// priced again (first in, first out). Passes over all classes until nothing
// changes would cost a pass per level of the deepest term when class ids run
// against the term (children after their parents, as unions leave them), so
// quadratic time on long chains; the worklist prices a chain once.
//
// Ties: pricing a class takes the first node, in the class's order (the
// language's total order), among those of least cost; pricing it again
// changes its node only for a strictly lower cost. With cost functions that
// never price a node below one of its children this choice is free of
// cycles; a function that does (a node of cost 0 whatever its children) can
// make the best choice of a class lead back to itself, which extraction
// reports as an error rather than looping.
//
// The term comes out flat: nodes whose children are indices of earlier
// entries, children before parents, the root last, and each class once
// however many parents share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "platform/base/expected.h"
#include "platform/egraph/egraph.h"

namespace ormik::egraph {

using Cost = uint64_t;
inline constexpr Cost kMaxCost = std::numeric_limits<Cost>::max();

inline constexpr Cost saturating_add(Cost a, Cost b) { return a > kMaxCost - b ? kMaxCost : a + b; }

template <Language L>
class CostFunction {
 public:
  virtual ~CostFunction() = default;
  // `child_costs` holds the cost of each child's class, in child order.
  virtual Cost cost(const typename L::Node& node, std::span<const Cost> child_costs) const = 0;
};

// One per node: the size of the term.
template <Language L>
class AstSize final : public CostFunction<L> {
 public:
  Cost cost(const typename L::Node&, std::span<const Cost> child_costs) const override {
    Cost c = 1;
    for (Cost k : child_costs) c = saturating_add(c, k);
    return c;
  }
};

template <Language L>
struct Extracted {
  Cost cost = 0;
  std::vector<typename L::Node> term;  // children before parents; the root last
};

// Prices the classes of `g` once, at construction; `g` must be rebuilt
// and must not change while the extractor is used.
template <Language L, class A>
class Extractor {
 public:
  using Node = typename L::Node;

  Extractor(const EGraph<L, A>& g, const CostFunction<L>& cost_fn)
      : g_(g), cost_(g.id_count()), choice_(g.id_count(), 0) {
    std::deque<Id> work;
    std::vector<bool> queued(g.id_count(), false);
    g.for_each_class([&](Id id) {
      work.push_back(id);
      queued[id.value] = true;
    });
    // Costs only fall, so this ends; the budget (what passes over every
    // class would spend, one per class and two more) stops cost functions
    // that keep lowering costs around a cycle.
    const size_t classes = work.size();
    const size_t budget = classes > (SIZE_MAX / (classes + 2)) ? SIZE_MAX : classes * (classes + 2);
    std::vector<Cost> child_costs;
    for (size_t spent = 0; !work.empty() && spent < budget; ++spent) {
      const Id id = work.front();
      work.pop_front();
      queued[id.value] = false;
      if (!price(id, cost_fn, child_costs)) continue;
      for (uint32_t p : g.parents(id)) {
        const Id parent = g.find(Id{p});
        if (queued[parent.value]) continue;
        queued[parent.value] = true;
        work.push_back(parent);
      }
    }
  }

  // None when the class has no finite term.
  std::optional<Cost> best_cost(Id id) const { return cost_[g_.find(id).value]; }

  // The chosen node of a priced class.
  const Node& best_node(Id id) const {
    Id r = g_.find(id);
    if (!cost_[r.value]) fatal("best_node: the class has no finite term");
    return g_.nodes(r)[choice_[r.value]];
  }

  // The best term of `root`'s class, or an error when it has no finite
  // term or its best choice leads back to itself.
  Expected<Extracted<L>, EGraphError> extract(Id root) const {
    root = g_.find(root);
    if (!cost_[root.value]) return EGraphError{format("class {} has no finite-cost term", root.value)};
    constexpr uint32_t kUnset = std::numeric_limits<uint32_t>::max();
    enum : uint8_t { kNew, kOpen, kDone };
    std::vector<uint8_t> state(g_.id_count(), kNew);
    std::vector<uint32_t> index(g_.id_count(), kUnset);
    Extracted<L> out{*cost_[root.value], {}};
    // Depth-first, with an explicit stack of (class, next child) so that
    // deep terms cost no recursion.
    struct Frame {
      Id cls;
      size_t next;
    };
    std::vector<Frame> stack{{root, 0}};
    state[root.value] = kOpen;
    while (!stack.empty()) {
      Frame& f = stack.back();
      const Node& n = best_node(f.cls);
      std::span<const Id> kids = L::children(n);
      if (f.next < kids.size()) {
        Id c = g_.find(kids[f.next++]);
        if (state[c.value] == kDone) continue;
        if (state[c.value] == kOpen) return EGraphError{format("the best term of class {} is cyclic", c.value)};
        state[c.value] = kOpen;
        stack.push_back({c, 0});
        continue;
      }
      Node copy = n;
      for (Id& c : L::children_mut(copy)) c = Id{index[g_.find(c).value]};
      index[f.cls.value] = static_cast<uint32_t>(out.term.size());
      state[f.cls.value] = kDone;
      out.term.push_back(std::move(copy));
      stack.pop_back();
    }
    return out;
  }

 private:
  // Prices the class by its cheapest priceable node; true when that gave
  // it a first or a strictly lower cost.
  bool price(Id id, const CostFunction<L>& cost_fn, std::vector<Cost>& child_costs) {
    std::optional<Cost> best;
    uint32_t best_k = 0;
    std::span<const Node> nodes = g_.nodes(id);
    for (size_t k = 0; k < nodes.size(); ++k) {
      child_costs.clear();
      bool priced = true;
      for (Id c : L::children(nodes[k])) {
        const std::optional<Cost>& cc = cost_[g_.find(c).value];
        if (!cc) {
          priced = false;
          break;
        }
        child_costs.push_back(*cc);
      }
      if (!priced) continue;
      const Cost v = cost_fn.cost(nodes[k], child_costs);
      if (v == kMaxCost) continue;
      if (!best || v < *best) {
        best = v;
        best_k = static_cast<uint32_t>(k);
      }
    }
    std::optional<Cost>& mine = cost_[id.value];
    if (!best || (mine && *best >= *mine)) return false;
    mine = best;
    choice_[id.value] = best_k;
    return true;
  }

  const EGraph<L, A>& g_;
  std::vector<std::optional<Cost>> cost_;  // by class id
  std::vector<uint32_t> choice_;           // by class id: index into the class's nodes
};

}  // namespace ormik::egraph
