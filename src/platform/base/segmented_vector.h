// A vector whose elements never move: it grows by adding segments, each
// twice the size of the one before, and never reallocates what it holds.
// So a reference to an element stays valid while later elements are pushed
// (until that element itself is popped or the vector is destroyed), which
// tables that hand out references and keep growing need. Indexing costs a
// bit scan and two loads; pushing allocates only when a segment fills, so a
// small vector makes one allocation of kFirst elements.
//
// Copying copies every element; moving moves the segment table.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace ormik {

template <class T>
class SegmentedVector {
 public:
  SegmentedVector() = default;
  SegmentedVector(const SegmentedVector& o) {
    // A throwing copy runs no destructor of this object: free what was made.
    try {
      for (size_t i = 0; i < o.size_; ++i) push_back(o[i]);
    } catch (...) {
      release();
      throw;
    }
  }
  SegmentedVector(SegmentedVector&& o) noexcept : segments_(o.segments_), size_(o.size_) {
    o.segments_.fill(nullptr);
    o.size_ = 0;
  }
  SegmentedVector& operator=(const SegmentedVector& o) {
    if (this != &o) {
      SegmentedVector copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  SegmentedVector& operator=(SegmentedVector&& o) noexcept {
    if (this != &o) {
      release();
      segments_ = o.segments_;
      size_ = o.size_;
      o.segments_.fill(nullptr);
      o.size_ = 0;
    }
    return *this;
  }
  ~SegmentedVector() { release(); }

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }

  T& operator[](size_t i) noexcept {
    assert(i < size_);
    return slot(i);
  }
  const T& operator[](size_t i) const noexcept {
    assert(i < size_);
    const Place p = place(i);
    return segments_[p.segment][p.offset];
  }
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  template <class... A>
  T& emplace_back(A&&... a) {
    const Place p = place(size_);
    assert(p.segment < kSegments);
    if (!segments_[p.segment]) {
      segments_[p.segment] = static_cast<T*>(::operator new(segment_size(p.segment) * sizeof(T)));
    }
    T* slot = ::new (segments_[p.segment] + p.offset) T(std::forward<A>(a)...);
    ++size_;
    return *slot;
  }
  void push_back(const T& x) { emplace_back(x); }
  void push_back(T&& x) { emplace_back(std::move(x)); }

  // Destroys the last elements until `n` remain (n <= size()). Segments are
  // kept for reuse.
  void truncate(size_t n) noexcept {
    while (size_ > n) {
      --size_;
      slot(size_).~T();
    }
  }
  void pop_back() noexcept { truncate(size_ - 1); }
  void clear() noexcept { truncate(0); }

 private:
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static constexpr size_t kFirstBits = 4;
  static constexpr size_t kFirst = size_t{1} << kFirstBits;
  // Segment s holds kFirst << s elements: 40 segments hold more elements
  // than any memory could.
  static constexpr size_t kSegments = 40;

  struct Place {
    size_t segment;
    size_t offset;
  };
  // Segment s starts at index kFirst * (2^s - 1): with x = i + kFirst the
  // segment is the position of x's top bit less kFirstBits.
  static Place place(size_t i) noexcept {
    const size_t x = i + kFirst;
    const size_t top = static_cast<size_t>(std::bit_width(x)) - 1;
    const size_t segment = top - kFirstBits;
    return {segment, x - (size_t{1} << top)};
  }
  static size_t segment_size(size_t s) noexcept { return kFirst << s; }

  // Element i's storage, whether or not it holds an element.
  T& slot(size_t i) noexcept {
    const Place p = place(i);
    return segments_[p.segment][p.offset];
  }

  void release() noexcept {
    clear();
    for (size_t s = 0; s < kSegments && segments_[s]; ++s) {
      ::operator delete(segments_[s]);
      segments_[s] = nullptr;
    }
  }

  std::array<T*, kSegments> segments_{};
  size_t size_ = 0;
};

}  // namespace ormik
