// Copying and dropping trees whose depth is the user's to choose.
//
// A tree node that owns its children (through Box or vectors) is copied and
// destroyed by the compiler's own recursion: the copy constructor copies the
// children, the destructor destroys them. On a chain tens of thousands of
// nodes long that recursion overflows the C stack. A node type opts in to
// these helpers from its copy constructor and destructor:
//
//   T(const T& o) : v(...) { if (has_children(o)) tree_copy(*this, o, copy_node); }
//   ~T() { if (has_children(*this)) tree_drop(*this, take_children, clear); }
//
// Shallow trees (the usual case) are copied and dropped by plain recursion,
// to a fixed depth and while the stack is not running low (stack_guard.h).
// Below that the rest of the subtree is done with an explicit work list on
// the heap:
// - copying: a child met while the list is active is not copied at once;
//   it is left as a placeholder and queued with its source, and the list is
//   worked off in a loop. Children live in heap storage (boxes, vector
//   buffers), so a queued placeholder stays where it is while its parent is
//   built and moved.
// - dropping: a node met while the list is active hands its children over to
//   the list before it dies, so no destructor ever reaches below one level.
//
// The recursion depth and the active lists are per thread and per node type.
#pragma once

#include <utility>
#include <vector>

#include "platform/base/stack_guard.h"

namespace ormik {

namespace tree_detail {
// Levels done by plain recursion before the work list takes over.
inline constexpr unsigned kRecursiveDepth = 64;

template <class T>
struct State {
  inline static thread_local unsigned depth = 0;
  inline static thread_local std::vector<std::pair<const T*, T*>>* copies = nullptr;
  inline static thread_local std::vector<T>* drops = nullptr;
};

template <class T>
struct DepthScope {
  DepthScope() { ++State<T>::depth; }
  ~DepthScope() { --State<T>::depth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;
};
}  // namespace tree_detail

// Makes `dst` (a freshly constructed leaf) a deep copy of `src`.
// `copy_node(dst, src)` copies one node, its children through T's copy
// constructor.
template <class T, class CopyNode>
void tree_copy(T& dst, const T& src, CopyNode&& copy_node) {
  using S = tree_detail::State<T>;
  if (S::copies) {
    S::copies->emplace_back(&src, &dst);
    return;
  }
  if (S::depth < tree_detail::kRecursiveDepth && !stack_is_low()) {
    tree_detail::DepthScope<T> scope;
    copy_node(dst, src);
    return;
  }
  std::vector<std::pair<const T*, T*>> work;
  struct Active {
    explicit Active(std::vector<std::pair<const T*, T*>>* w) { S::copies = w; }
    ~Active() { S::copies = nullptr; }
  } active(&work);
  copy_node(dst, src);
  while (!work.empty()) {
    auto [from, to] = work.back();
    work.pop_back();
    copy_node(*to, *from);
  }
}

// Destroys the children of `node`, which is being destroyed.
// `take_children(node, out)` moves every child that has children of its own
// into `out`; `clear(node)` destroys the node's contents in place.
template <class T, class TakeChildren, class Clear>
void tree_drop(T& node, TakeChildren&& take_children, Clear&& clear) noexcept {
  using S = tree_detail::State<T>;
  if (S::drops) {
    take_children(node, *S::drops);
    return;
  }
  if (S::depth < tree_detail::kRecursiveDepth && !stack_is_low()) {
    tree_detail::DepthScope<T> scope;
    clear(node);
    return;
  }
  std::vector<T> work;
  struct Active {
    explicit Active(std::vector<T>* w) { S::drops = w; }
    ~Active() { S::drops = nullptr; }
  } active(&work);
  take_children(node, work);
  while (!work.empty()) {
    // Its destructor hands its children to `work`.
    T next = std::move(work.back());
    work.pop_back();
  }
}

}  // namespace ormik
