// A map from dense integer ids (counted from 0 by their owner) to values,
// with changes that can be undone.
//
// Ids near the ones already seen live in a table indexed by id, so finding
// and inserting cost a few instructions and no allocation of their own; an
// id far beyond them (more than kDenseReach past the table's end) goes to a
// side map, so a stray large id costs no huge table, and so does every id
// from the side map's first on: the table never grows over a side-map entry,
// which would move its value. The table only grows, and every id in the side
// map lies beyond it, so iteration runs in ascending id.
//
// Trials: between `open_trial` and `undo_trial` or `close_trial` every
// change records what it replaced, and `undo_trial` puts it back, newest
// first. Trials nest; the record is dropped when the outermost closes.
//
// References to values stay valid until that id's value is replaced or the
// map is cleared or destroyed: the table never moves its slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/base/segmented_vector.h"

namespace ormik {

template <class V, class Eq = std::equal_to<V>>
class IdMap {
 public:
  static constexpr uint64_t kDenseReach = 1024;

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  // The value of `id`, or null when absent.
  const V* find(uint64_t id) const noexcept {
    if (id < dense_.size()) {
      const std::optional<V>& slot = dense_[id];
      return slot ? &*slot : nullptr;
    }
    if (sparse_.empty()) return nullptr;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  bool contains(uint64_t id) const noexcept { return find(id) != nullptr; }
  // The value of `id`; throws std::out_of_range when absent.
  const V& at(uint64_t id) const {
    const V* v = find(id);
    if (!v) throw std::out_of_range("IdMap::at: id not found");
    return *v;
  }

  // Binds `id` to `value`, replacing an old value. Returns true when the id
  // was new.
  bool insert(uint64_t id, V value) {
    if (std::optional<V>* slot = dense_slot(id)) {
      const bool fresh = !slot->has_value();
      if (trials_ > 0) log_.push_back({id, std::move(*slot)});
      *slot = std::move(value);
      size_ += fresh;
      return fresh;
    }
    auto [it, fresh] = sparse_.try_emplace(id, std::move(value));
    if (!fresh) {
      if (trials_ > 0) log_.push_back({id, std::move(it->second)});
      it->second = std::move(value);
    } else if (trials_ > 0) {
      log_.push_back({id, std::nullopt});
    }
    size_ += fresh;
    return fresh;
  }

  void clear() {
    for (size_t id = 0; id < dense_.size(); ++id) {
      std::optional<V>& slot = dense_[id];
      if (!slot) continue;
      if (trials_ > 0) log_.push_back({id, std::move(slot)});
      slot.reset();
    }
    for (auto& [id, value] : sparse_) {
      if (trials_ > 0) log_.push_back({id, std::move(value)});
    }
    sparse_.clear();
    size_ = 0;
  }

  // True when both hold the same ids with equal values.
  bool identical(const IdMap& o) const {
    if (size_ != o.size_) return false;
    bool same = true;
    for_each([&](uint64_t id, const V& v) {
      const V* w = o.find(id);
      same = same && w && Eq{}(v, *w);
    });
    return same;
  }

  // Calls f(id, value) for every entry, in ascending id.
  template <class F>
  void for_each(F&& f) const {
    for (size_t id = 0; id < dense_.size(); ++id) {
      if (const std::optional<V>& slot = dense_[id]) f(uint64_t{id}, *slot);
    }
    for (const auto& [id, value] : sparse_) f(id, value);
  }

  // Ascending id; yields (id, value) pairs.
  class const_iterator {
   public:
    using value_type = std::pair<uint64_t, const V&>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;

    const_iterator() = default;
    value_type operator*() const {
      if (i_ < map_->dense_.size()) return {i_, *map_->dense_[i_]};
      return {it_->first, it_->second};
    }
    const_iterator& operator++() {
      if (i_ < map_->dense_.size()) {
        ++i_;
        settle();
      } else {
        ++it_;
      }
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_ && it_ == o.it_; }

   private:
    friend class IdMap;
    const_iterator(const IdMap* map, bool end) : map_(map) {
      i_ = map->dense_.size();
      it_ = map->sparse_.end();
      if (!end) {
        i_ = 0;
        it_ = map->sparse_.begin();
        settle();
      }
    }
    void settle() {
      while (i_ < map_->dense_.size() && !map_->dense_[i_]) ++i_;
    }
    const IdMap* map_ = nullptr;
    size_t i_ = 0;
    typename std::map<uint64_t, V>::const_iterator it_{};
  };
  const_iterator begin() const { return const_iterator(this, false); }
  const_iterator end() const { return const_iterator(this, true); }

  // Trials. `open_trial` returns the mark to pass to `undo_trial`.
  size_t open_trial() noexcept {
    ++trials_;
    return log_.size();
  }
  // Undoes every change since `mark`, newest first, and closes the trial.
  void undo_trial(size_t mark) {
    while (log_.size() > mark) {
      Undo& u = log_.back();
      restore(u.id, std::move(u.old));
      log_.pop_back();
    }
    close_trial();
  }
  // Keeps the changes; an enclosing trial may still undo them.
  void close_trial() noexcept {
    if (--trials_ == 0) log_.clear();
  }

 private:
  struct Undo {
    uint64_t id;
    std::optional<V> old;
  };

  // The table slot of `id`, growing the table to reach it when it is near;
  // null for an id that belongs in the side map.
  std::optional<V>* dense_slot(uint64_t id) {
    if (id < dense_.size()) return &dense_[id];
    if (id - dense_.size() >= kDenseReach) return nullptr;
    if (!sparse_.empty() && sparse_.begin()->first <= id) return nullptr;
    while (dense_.size() <= id) dense_.emplace_back();
    return &dense_[id];
  }

  void restore(uint64_t id, std::optional<V> old) {
    if (id < dense_.size()) {
      std::optional<V>& slot = dense_[id];
      if (slot && !old) --size_;
      if (!slot && old) ++size_;
      slot = std::move(old);
      return;
    }
    auto it = sparse_.find(id);
    if (it != sparse_.end()) {
      if (old) {
        it->second = std::move(*old);
      } else {
        sparse_.erase(it);
        --size_;
      }
    } else if (old) {
      sparse_.emplace(id, std::move(*old));
      ++size_;
    }
  }

  SegmentedVector<std::optional<V>> dense_;
  std::map<uint64_t, V> sparse_;
  size_t size_ = 0;
  std::vector<Undo> log_;
  uint32_t trials_ = 0;
};

}  // namespace ormik
