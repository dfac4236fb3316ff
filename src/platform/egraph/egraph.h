// A generic e-graph: hash-consed nodes grouped into classes of equal terms.
//
// The e-graph is generic over a language `L` and an analysis `A` (per-class
// data). Both shape-equation proving and tensor rewriting use it.
//
// How it works. Every node added gets a fresh id, which is also the id of
// the class it starts in. The node is kept as added in a log (`nodes_`),
// and its canonical form (children replaced by their class roots) is the
// key of the hash-cons `memo_`. `unite` merges two classes at once but
// defers the repair of everything that depended on the absorbed id: the
// nodes that have a child in the absorbed class (its parents) go on the
// `pending_` list, and `rebuild` re-canonicalises them. Two parents that now
// have the same canonical form are congruent, so their classes are united,
// which may queue further parents; the loop runs until nothing is pending.
// Analysis data moves the same way: when a merge changes a class's data, its
// parents are re-analysed (`make` is recomputed and merged into the parent's
// data), which may change the parents' data in turn. At the end, `rebuild`
// drops hash-cons keys that still name absorbed ids and re-sorts the node
// lists of the classes it touched.
//
// Node count. A key naming an absorbed id is stale: its node waits for
// re-canonicalisation and will be counted again under its canonical key,
// or found equal to a node already there. The e-graph counts its stale keys
// as they arise (a logged node owns at most one live key, and loses it when
// one of its child classes is absorbed), so `node_count` is the number of
// distinct canonical nodes at any moment, not the hash-cons size, which
// between rebuilds also counts every stale key.
//
// Between rebuilds the e-graph is usable (add, find, unite, lookup), but
// class node lists may hold stale or duplicate nodes and congruent classes
// may still be apart. Search and extraction expect a rebuilt e-graph.
//
// Determinism: ids are handed out in insertion order, classes are visited
// in id order, worklists are vectors, and no hash container is iterated
// where its order could show.
//
// A process-wide switch (`set_invariant_checks`) makes every rebuild verify
// congruence, the hash-cons and (for analyses that declare `merge_is_join`)
// the analysis data, and stop the process with a message when one fails.
#pragma once

#include <algorithm>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/expected.h"
#include "platform/base/format.h"
#include "platform/egraph/union_find.h"

namespace ormik::egraph {

// Errors of the engine's fallible operations: parsing patterns and
// variables, and making rewrites. `message` is one line, without the text
// that was being parsed (callers add it where they want it).
struct EGraphError {
  std::string message;
};
void format_value(std::string& out, const EGraphError& e);

// A language could not build a node from a pattern token and children.
struct OpParseError {
  std::string op;
  std::vector<Id> children;
};
// "no node `+` with 1 child"
std::string describe(const OpParseError& e);

// Stops the process: the engine's own invariants are broken or a caller
// handed it an id it never made. Never an answer to user input.
[[noreturn]] void fatal(std::string_view what);

// Process-wide; off by default. Tests turn it on.
void set_invariant_checks(bool on);
bool invariant_checks_enabled();

// What the engine asks of a language. `L` is a stateless policy type:
//   Node                     the node type (a tagged union), equality-comparable
//   children(n)              the child ids, in order (empty for a leaf)
//   children_mut(n)          the same, writable (the engine canonicalises them)
//   matches(a, b)            same operator, payload and number of children,
//                            ignoring the children themselves
//   compare(a, b)            a total order; class node lists are kept in it
//   hash(n)                  consistent with ==
//   from_op(token, children) the node a pattern token stands for
//   display(n)               the node's operator text, without children
// and, optionally,
//   compare_op(a, b)         the order of `compare` with the children left
//                            out: nodes that `matches` accepts together are
//                            equal under it, and it never contradicts
//                            `compare`. E-matching then finds the candidate
//                            nodes of a class by binary search instead of a
//                            scan.
template <class L>
concept Language = requires(const typename L::Node& n, typename L::Node& m, std::string_view op,
                            std::vector<Id> ch) {
  { L::children(n) } -> std::same_as<std::span<const Id>>;
  { L::children_mut(m) } -> std::same_as<std::span<Id>>;
  { L::matches(n, n) } -> std::same_as<bool>;
  { L::compare(n, n) } -> std::same_as<std::strong_ordering>;
  { L::hash(n) } -> std::convertible_to<size_t>;
  { n == n } -> std::convertible_to<bool>;
  { L::from_op(op, std::move(ch)) } -> std::same_as<Expected<typename L::Node, OpParseError>>;
  { L::display(n) } -> std::convertible_to<std::string>;
};

// What `merge` reports: whether the kept side's data changed (the class
// that survives the union, or the class receiving re-analysed data), and
// whether the result differs from what the absorbed side held. The engine
// re-analyses the parents of each side that changed.
struct MergeResult {
  bool kept_changed = false;
  bool absorbed_changed = false;
};

// What the engine asks of an analysis `A` (an object the e-graph owns):
//   Data                                  the per-class record
//   Data make(const EGraph&, const Node&) data of a new node; reads nothing
//                                         but its children's data (the
//                                         node's own class does not exist
//                                         yet); callable on a const analysis
//   MergeResult merge(Data& kept, Data absorbed)   joins into `kept`;
//                                         callable on a const analysis
//   void modify(EGraph&, Id)              optional; runs after a class is
//                                         made and after each union or data
//                                         change by re-analysis; may add
//                                         nodes and unite classes
//   static constexpr bool merge_is_join   optional; true when merge is a
//                                         lattice join, so that the invariant
//                                         checks can verify the data (an
//                                         analysis whose merge forgets facts,
//                                         such as two different constants
//                                         giving none, leaves it out)
struct NoAnalysis {
  struct Data {
    friend bool operator==(Data, Data) = default;
  };
  template <class G, class N>
  static Data make(const G&, const N&) {
    return {};
  }
  static MergeResult merge(Data&, Data) { return {}; }
};

template <Language L, class A = NoAnalysis>
class EGraph {
 public:
  using Lang = L;
  using Analysis = A;
  using Node = typename L::Node;
  using Data = typename A::Data;

  explicit EGraph(A analysis = A()) : analysis_(std::move(analysis)) {}

  // Adds a node whose children are class ids of this e-graph and returns the
  // canonical id of its class. An equal node already present gives its
  // class and adds nothing. A new class runs `make`, then `modify`.
  Id add(Node node) {
    canonicalize(node);
    if (uf_.size() >= UINT32_MAX) fatal("e-graph: out of ids");
    // One probe: the entry names the id the node gets if it is new.
    auto [it, inserted] = memo_.try_emplace(node, static_cast<uint32_t>(uf_.size()));
    if (!inserted) return uf_.find_compress(Id{it->second});
    return add_new(std::move(node));
  }

  // Adds a flat term (each node's children are indices of earlier entries)
  // and returns the class of its last entry. An empty term is a caller bug.
  Id add_term(std::span<const Node> term) {
    if (term.empty()) fatal("add_term: empty term");
    std::vector<Id> ids;
    ids.reserve(term.size());
    for (const Node& n : term) {
      Node copy = n;
      for (Id& c : L::children_mut(copy)) {
        if (c.value >= ids.size()) fatal("add_term: child index is not an earlier entry");
        c = ids[c.value];
      }
      ids.push_back(add(std::move(copy)));
    }
    return find(ids.back());
  }

  // The class holding a node equal to `node` (children canonicalised),
  // without adding it.
  std::optional<Id> lookup(Node node) const {
    for (Id& c : L::children_mut(node)) c = find(c);
    auto it = memo_.find(node);
    if (it == memo_.end()) return std::nullopt;
    return find(Id{it->second});
  }

  Id find(Id id) const {
    check_id(id);
    return uf_.find(id);
  }

  // Merges the classes of `a` and `b`; true only when they were two classes.
  // The class with more parents survives (the first on a tie). Congruence
  // and the analysis of parents catch up at the next rebuild; the merged
  // data and `modify` are done at once.
  bool unite(Id a, Id b) {
    check_id(a);
    check_id(b);
    a = uf_.find_compress(a);
    b = uf_.find_compress(b);
    if (a == b) return false;
    if (classes_[a.value].parents.size() < classes_[b.value].parents.size()) std::swap(a, b);
    uf_.merge(a, b);
    --class_count_;
    EClass& kept = classes_[a.value];
    EClass& gone = classes_[b.value];
    for (uint32_t p : gone.parents) {
      queue(pending_, in_pending_, p);
      // Its key names the absorbed id now.
      if (owns_key_[p]) {
        owns_key_[p] = false;
        ++stale_keys_;
      }
    }
    MergeResult r = analysis_.merge(kept.data, std::move(gone.data));
    if (r.kept_changed) {
      for (uint32_t p : kept.parents) queue(analysis_pending_, in_analysis_pending_, p);
    }
    if (r.absorbed_changed) {
      for (uint32_t p : gone.parents) queue(analysis_pending_, in_analysis_pending_, p);
    }
    move_append(kept.nodes, gone.nodes);
    move_append(kept.parents, gone.parents);
    touched_.push_back(a);
    run_modify(a);
    return true;
  }

  // Restores congruence and brings the analysis data up to date; returns
  // the number of unions that congruence caused.
  size_t rebuild() {
    size_t unions = 0;
    bool recanonicalised = false;
    while (!pending_.empty() || !analysis_pending_.empty()) {
      while (!pending_.empty()) {
        uint32_t p = pop(pending_, in_pending_);
        recanonicalised = true;
        Node node = nodes_[p];
        canonicalize(node);
        auto [it, inserted] = memo_.try_emplace(std::move(node), p);
        Id other{it->second};
        owns_key_[p] = inserted;
        if (!inserted && unite(other, Id{p})) ++unions;
        touched_.push_back(uf_.find_compress(Id{p}));
      }
      while (!analysis_pending_.empty()) {
        uint32_t p = pop(analysis_pending_, in_analysis_pending_);
        Id cls = uf_.find_compress(Id{p});
        Node node = nodes_[p];
        canonicalize(node);
        Data made = analysis_.make(*this, node);
        MergeResult r = analysis_.merge(classes_[cls.value].data, std::move(made));
        if (r.kept_changed) {
          for (uint32_t q : classes_[cls.value].parents) queue(analysis_pending_, in_analysis_pending_, q);
          run_modify(cls);
        }
      }
    }
    if (recanonicalised) {
      // Keys naming an absorbed id are stale: each of their nodes went
      // through `pending_` and is also present under its canonical key.
      const size_t erased = std::erase_if(memo_, [this](const auto& entry) {
        for (Id c : L::children(entry.first)) {
          if (!uf_.is_root(c)) return true;
        }
        return false;
      });
      if (invariant_checks_enabled() && erased != stale_keys_) {
        fatal(format("e-graph: {} stale keys erased, {} counted", erased, stale_keys_));
      }
      stale_keys_ = 0;
    }
    rebuild_classes();
    if (invariant_checks_enabled()) {
      if (auto ok = check_invariants(); !ok) fatal(ok.error().message);
    }
    return unions;
  }

  // True when nothing waits for a rebuild.
  bool is_clean() const { return pending_.empty() && analysis_pending_.empty() && touched_.empty(); }

  // The nodes of the class of `id`: after a rebuild, canonical, sorted by
  // `L::compare` and free of duplicates.
  std::span<const Node> nodes(Id id) const { return classes_[find(id).value].nodes; }

  const Data& data(Id id) const { return classes_[find(id).value].data; }

  // Ids of the logged nodes that have a child in the class of `id` (each
  // node's class is `find` of its id); possibly repeated.
  std::span<const uint32_t> parents(Id id) const { return classes_[find(id).value].parents; }

  // Replaces a class's data; its parents are re-analysed at the next
  // rebuild. `modify` does not run.
  void set_data(Id id, Data data) {
    check_id(id);
    Id r = uf_.find_compress(id);
    classes_[r.value].data = std::move(data);
    for (uint32_t p : classes_[r.value].parents) queue(analysis_pending_, in_analysis_pending_, p);
  }

  const A& analysis() const { return analysis_; }
  A& analysis() { return analysis_; }

  // Distinct canonical nodes. Between rebuilds a node waiting for
  // re-canonicalisation counts once the rebuild gives it its key again.
  size_t node_count() const { return memo_.size() - stale_keys_; }
  size_t class_count() const { return class_count_; }
  // Ids made so far; every id below this is valid.
  size_t id_count() const { return uf_.size(); }

  // Canonical class ids in increasing order.
  std::vector<Id> class_ids() const {
    std::vector<Id> out;
    out.reserve(class_count_);
    for_each_class([&](Id id) { out.push_back(id); });
    return out;
  }

  template <class F>
  void for_each_class(F&& f) const {
    for (uint32_t i = 0; i < uf_.size(); ++i) {
      if (uf_.is_root(Id{i})) f(Id{i});
    }
  }

  // Congruence, hash-cons consistency, sorted duplicate-free node lists,
  // parent links, and (for analyses with `merge_is_join`) data that no
  // node of the class would change. Meaningful on a clean e-graph.
  Expected<void, EGraphError> check_invariants() const {
    if (!is_clean()) return EGraphError{"the e-graph has work pending"};
    size_t roots = 0;
    size_t total = 0;
    for (uint32_t i = 0; i < uf_.size(); ++i) {
      Id id{i};
      if (!uf_.is_root(id)) continue;
      ++roots;
      const EClass& c = classes_[i];
      if (c.nodes.empty()) return EGraphError{format("class {} has no nodes", i)};
      total += c.nodes.size();
      for (size_t k = 0; k < c.nodes.size(); ++k) {
        const Node& n = c.nodes[k];
        for (Id ch : L::children(n)) {
          if (!uf_.is_root(ch)) return EGraphError{format("class {} holds `{}` with stale child {}", i, L::display(n), ch.value)};
        }
        if (k > 0 && L::compare(c.nodes[k - 1], n) >= 0) {
          return EGraphError{format("nodes of class {} are not sorted and distinct at `{}`", i, L::display(n))};
        }
        auto it = memo_.find(n);
        if (it == memo_.end()) return EGraphError{format("`{}` of class {} is not hash-consed", L::display(n), i)};
        Id memo_class = uf_.find(Id{it->second});
        if (memo_class != id) {
          return EGraphError{format("`{}` of class {} is hash-consed in class {}", L::display(n), i, memo_class.value)};
        }
        if constexpr (requires { A::merge_is_join; }) {
          if constexpr (A::merge_is_join) {
            Data copy = c.data;
            if (analysis_.merge(copy, analysis_.make(*this, n)).kept_changed) {
              return EGraphError{format("analysis data of class {} is out of date for `{}`", i, L::display(n))};
            }
          }
        }
      }
    }
    if (roots != class_count_) return EGraphError{format("{} roots but {} classes counted", roots, class_count_)};
    if (total != memo_.size()) {
      return EGraphError{format("classes hold {} nodes, the hash-cons {}", total, memo_.size())};
    }
    // Every logged node is a parent of each of its children's classes;
    // a missing link would hide a congruence. Parent lists are sorted: a
    // rebuild sorts those it touches, and `add` appends increasing ids.
    for (uint32_t p = 0; p < nodes_.size(); ++p) {
      for (Id ch : L::children(nodes_[p])) {
        const std::vector<uint32_t>& ps = classes_[uf_.find(ch).value].parents;
        if (!std::binary_search(ps.begin(), ps.end(), p)) {
          return EGraphError{format("node {} is missing from the parents of class {}", p, uf_.find(ch).value)};
        }
      }
    }
    return {};
  }

 private:
  struct EClass {
    std::vector<Node> nodes;
    // Ids of logged nodes with a child in this class (possibly repeated,
    // possibly now congruent to one another).
    std::vector<uint32_t> parents;
    Data data;
  };

  struct NodeHash {
    size_t operator()(const Node& n) const { return L::hash(n); }
  };

  void check_id(Id id) const {
    if (id.value >= uf_.size()) fatal("e-graph: unknown class id");
  }

  void canonicalize(Node& n) {
    for (Id& c : L::children_mut(n)) {
      check_id(c);
      c = uf_.find_compress(c);
    }
  }

  // `node` is canonical and already in the hash-cons under the next id.
  // `make` runs before that id's class exists, so it must read only the
  // node's children.
  Id add_new(Node node) {
    Data data = analysis_.make(*this, node);
    Id id = uf_.make_set();
    for (Id c : L::children(node)) classes_[c.value].parents.push_back(id.value);
    nodes_.push_back(node);
    owns_key_.push_back(true);
    std::vector<Node> own;
    own.push_back(std::move(node));
    classes_.push_back(EClass{std::move(own), {}, std::move(data)});
    in_pending_.push_back(false);
    in_analysis_pending_.push_back(false);
    ++class_count_;
    run_modify(id);
    return uf_.find_compress(id);
  }

  void run_modify(Id id) {
    if constexpr (requires(A& a, EGraph& g) { a.modify(g, id); }) analysis_.modify(*this, id);
  }

  static void queue(std::vector<uint32_t>& list, std::vector<bool>& queued, uint32_t p) {
    if (queued[p]) return;
    queued[p] = true;
    list.push_back(p);
  }

  static uint32_t pop(std::vector<uint32_t>& list, std::vector<bool>& queued) {
    uint32_t p = list.back();
    list.pop_back();
    queued[p] = false;
    return p;
  }

  template <class T>
  static void move_append(std::vector<T>& to, std::vector<T>& from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    std::vector<T>().swap(from);
  }

  // Re-canonicalises, sorts and de-duplicates the node lists of the
  // classes that unions or re-canonicalised parents touched.
  void rebuild_classes() {
    for (Id& t : touched_) t = uf_.find_compress(t);
    std::sort(touched_.begin(), touched_.end());
    touched_.erase(std::unique(touched_.begin(), touched_.end()), touched_.end());
    for (Id t : touched_) {
      EClass& c = classes_[t.value];
      for (Node& n : c.nodes) canonicalize(n);
      std::sort(c.nodes.begin(), c.nodes.end(), [](const Node& x, const Node& y) { return L::compare(x, y) < 0; });
      c.nodes.erase(std::unique(c.nodes.begin(), c.nodes.end()), c.nodes.end());
      std::sort(c.parents.begin(), c.parents.end());
      c.parents.erase(std::unique(c.parents.begin(), c.parents.end()), c.parents.end());
    }
    touched_.clear();
  }

  A analysis_;
  UnionFind uf_;
  std::vector<Node> nodes_;      // by id: the node that made the class, as added
  std::vector<EClass> classes_;  // by id; only roots' entries are live
  std::unordered_map<Node, uint32_t, NodeHash> memo_;  // canonical node -> logged node id
  std::vector<uint32_t> pending_;           // logged nodes to re-canonicalise
  std::vector<bool> in_pending_;
  std::vector<uint32_t> analysis_pending_;  // logged nodes to re-analyse
  std::vector<bool> in_analysis_pending_;
  std::vector<Id> touched_;                 // classes whose node lists need tidying
  std::vector<bool> owns_key_;              // by logged node: some live key names it
  size_t stale_keys_ = 0;                   // keys naming an absorbed id
  size_t class_count_ = 0;
};

}  // namespace ormik::egraph
