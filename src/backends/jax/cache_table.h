// The hash table behind the JAX run's caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace ormik::backends::jax {

// Keys carry their own 64-bit `hash`; `Eq` compares a stored key with any
// key-like value. Lookups sit on every warm run right after an XLA call has
// pushed the table out of the processor's caches, hence the shape: a
// power-of-two array of slots (no division), each slot holding the key's hash
// beside its node, so a hit reads one slot and one node. Linear probing;
// nodes stay where they are until erased.
template <class Key, class Value, class Eq>
class CacheTable {
 public:
  struct Node {
    Key key;
    Value value;
  };

  CacheTable() : slots_(kInitialSlots) {}
  ~CacheTable() {
    for (Slot& s : slots_) delete s.node;
  }
  CacheTable(const CacheTable&) = delete;
  CacheTable& operator=(const CacheTable&) = delete;

  template <class K>
  Node* find(const K& key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = static_cast<size_t>(key.hash) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots_[i];
      if (!s.node) return nullptr;
      if (s.hash == key.hash && Eq{}(s.node->key, key)) return s.node;
    }
  }

  // The node under `key`, made with `value` unless one is there already;
  // true when it was made.
  std::pair<Node*, bool> try_emplace(Key&& key, const Value& value) {
    if (Node* n = find(key)) return {n, false};
    if (2 * (size_ + 1) > slots_.size()) grow();
    auto owned = std::make_unique<Node>(Node{std::move(key), value});
    Node* n = owned.get();
    place(Slot{n->key.hash, owned.release()});
    ++size_;
    return {n, true};
  }

  // Removes `node` (found in this table) and hands it over.
  std::unique_ptr<Node> erase(Node* node) {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(node->key.hash) & mask;
    while (slots_[i].node != node) i = (i + 1) & mask;
    slots_[i] = Slot{};
    // Backward shift: every later slot of the run that may sit at `i` or
    // before moves up, so that no probe stops at the gap.
    for (size_t j = (i + 1) & mask; slots_[j].node; j = (j + 1) & mask) {
      const size_t home = static_cast<size_t>(slots_[j].hash) & mask;
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      slots_[j] = Slot{};
      i = j;
    }
    --size_;
    return std::unique_ptr<Node>(node);
  }

  size_t size() const { return size_; }

 private:
  struct Slot {
    uint64_t hash = 0;
    Node* node = nullptr;
  };
  static constexpr size_t kInitialSlots = 16;

  void place(Slot slot) {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(slot.hash) & mask;
    while (slots_[i].node) i = (i + 1) & mask;
    slots_[i] = slot;
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& s : old)
      if (s.node) place(s);
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
};

}  // namespace ormik::backends::jax
