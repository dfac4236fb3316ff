// Class ids and the union-find behind them.
//
// Every node added to an e-graph gets the next id, so ids follow insertion
// order. Merging two sets makes one root the parent of the other; `find`
// walks to the root. The e-graph decides which root survives, so this
// structure has no ranks of its own: the caller keeps the tree shallow, and
// `find_compress` halves paths as it walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace ormik::egraph {

struct Id {
  uint32_t value = 0;
  friend bool operator==(Id, Id) = default;
  friend auto operator<=>(Id, Id) = default;
};

class UnionFind {
 public:
  // A new singleton set; its id is the number of sets made before it.
  Id make_set() {
    Id id{static_cast<uint32_t>(parent_.size())};
    parent_.push_back(id.value);
    return id;
  }

  size_t size() const { return parent_.size(); }

  Id find(Id id) const {
    uint32_t x = id.value;
    while (parent_[x] != x) x = parent_[x];
    return Id{x};
  }

  Id find_compress(Id id) {
    uint32_t x = id.value;
    while (parent_[x] != x) {
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return Id{x};
  }

  bool is_root(Id id) const { return parent_[id.value] == id.value; }

  // Both must be roots; `absorbed` joins `kept`'s set.
  void merge(Id kept, Id absorbed) { parent_[absorbed.value] = kept.value; }

 private:
  std::vector<uint32_t> parent_;
};

}  // namespace ormik::egraph

template <>
struct std::hash<ormik::egraph::Id> {
  size_t operator()(ormik::egraph::Id id) const noexcept { return std::hash<uint32_t>()(id.value); }
};
