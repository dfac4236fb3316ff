/*
 * Builds, merges and prints the per-class facts of the rewriter's e-graph. `rw_analysis_make`
 * derives facts from one node's kind, reading its children only for the constants of an Axes list.
 * `rw_analysis_merge` first joins the sorts, then joins every fact through its three states, and
 * reports whether the kept side changed and whether it now differs from the absorbed side.
 */
#include "backends/jax/rewriter/analysis.h"

#include "platform/base/format.h"

namespace ormik::backends::jax::rewriter {

std::string_view rw_sort_name(RwSort s) {
  // The names follow the enumerator order of RwSort, so the cast indexes them directly; a new
  // enumerator needs a name at the same position.
  static constexpr std::string_view kNames[] = {"Value", "Type", "Shape", "AxisSpec", "Binder", "Metadata", "Conflict"};
  return kNames[static_cast<size_t>(s)];
}

namespace {

template <class T>
void format_fact(std::string& out, const RwFact<T>& f, auto&& write) {
  // Conflicting is tested before known, since a conflicting fact holds a default value that must
  // not be printed.
  if (f.is_conflicting()) {
    out += "conflicting";
  } else if (!f.is_known()) {
    out += "absent";
  } else {
    write(f.value);
  }
}

// Joins one fact; true when `into` changed.
template <class T>
bool join_fact(RwFact<T>& into, const RwFact<T>& other) {
  using State = typename RwFact<T>::State;
  // A conflicting `into` never changes and an unknown `other` adds nothing. Example: Known 5
  // joined with Known 3 gives conflicting and true; Known 5 with Known 5 gives false; Unknown with
  // Known 3 copies the 3 and gives true.
  if (into.state == State::Conflicting || other.state == State::Unknown) return false;
  if (other.state == State::Conflicting || (into.state == State::Known && !(into.value == other.value))) {
    into = RwFact<T>::conflicting();
    return true;
  }
  // Here `other` is known, and a known `into` already holds the same value.
  if (into.state == State::Known) return false;
  into = other;
  return true;
}

template <class T>
bool clear_fact(RwFact<T>& f) {
  // Returns false when the fact is already conflicting, so a repeated Conflict merge reports no
  // change.
  if (f.is_conflicting()) return false;
  f = RwFact<T>::conflicting();
  return true;
}

}  // namespace

std::string rw_data_debug(const RwData& d) {
  std::string out = "RwData { sort: ";
  out += d.sort ? rw_sort_name(*d.sort) : "absent";
  out += ", ty: ";
  format_fact(out, d.ty, [&](Id id) { format_to(out, "{}", id.value); });
  out += ", rank: ";
  format_fact(out, d.rank, [&](uint64_t r) { format_to(out, "{}", r); });
  out += ", const_int: ";
  format_fact(out, d.const_int, [&](int64_t v) { format_to(out, "{}", v); });
  out += ", axes: ";
  format_fact(out, d.axes, [&](const std::vector<int64_t>& axes) {
    out.push_back('[');
    for (size_t i = 0; i < axes.size(); ++i) format_to(out, i ? ", {}" : "{}", axes[i]);
    out.push_back(']');
  });
  // The doubled brace prints one literal closing brace.
  format_to(out, ", extractable: {} }}", d.extractable);
  return out;
}

RwData rw_analysis_make(const RwEGraph& g, const RwNode& n) {
  RwData d;
  // Each node starts out extractable unless its kind clears the flag below.
  d.extractable = true;
  switch (n.kind()) {
    case RwKind::TypeU:
    case RwKind::BoolT:
    case RwKind::IntT:
    case RwKind::FloatT:
    case RwKind::StringT:
    case RwKind::TensorT:
    case RwKind::ListT:
    case RwKind::RecordT:
    case RwKind::TupleT:
    case RwKind::Pi:
      d.sort = RwSort::Type;
      break;
    case RwKind::Shape:
    case RwKind::OpaqueShape:
      d.sort = RwSort::Shape;
      break;
    case RwKind::Binder:
      d.sort = RwSort::Binder;
      d.extractable = false;
      break;
    case RwKind::Field:
      d.sort = RwSort::Metadata;
      d.extractable = false;
      break;
    case RwKind::Int:
      d.sort = RwSort::Value;
      // Only an Int node gives a constant by itself; make never sets a type or a rank.
      d.const_int = RwFact<int64_t>::known(n.int_value());
      break;
    case RwKind::Axes: {
      d.sort = RwSort::AxisSpec;
      // Conflicting as soon as one child's constant is, known once all are.
      std::vector<int64_t> axes;
      // Once a child's constant is unknown, no more values are pushed, but the loop goes on so
      // that a later conflicting child still makes the whole list conflicting. Children 0 and a
      // free variable give an unknown list; 0, a free variable and a conflicting child give a
      // conflicting one.
      bool all_known = true;
      for (Id c : n.children()) {
        const RwFact<int64_t>& k = g.data(c).const_int;
        if (k.is_conflicting()) {
          d.axes = RwFact<std::vector<int64_t>>::conflicting();
          return d;
        }
        if (!k.is_known()) all_known = false;
        if (all_known) axes.push_back(k.value);
      }
      if (all_known) d.axes = RwFact<std::vector<int64_t>>::known(std::move(axes));
      break;
    }
    case RwKind::Seq:
    case RwKind::Pad2d:
    case RwKind::Window2d:
      d.sort = RwSort::Value;
      d.extractable = false;
      break;
    // Every other kind is an extractable Value with no further facts.
    default:
      d.sort = RwSort::Value;
      break;
  }
  return d;
}

egraph::MergeResult rw_analysis_merge(RwData& into, RwData other) {
  bool changed = false;
  // The sort.
  if (into.sort != RwSort::Conflict && other.sort) {
    std::optional<RwSort> next = into.sort;
    // For example, Value met with Type gives Conflict, and an absent sort takes the other side's
    // sort.
    if (*other.sort == RwSort::Conflict || (into.sort && *into.sort != *other.sort)) {
      next = RwSort::Conflict;
    } else if (!into.sort) {
      next = other.sort;
    }
    if (next != into.sort) {
      into.sort = next;
      changed = true;
    }
  }
  if (into.sort == RwSort::Conflict) {
    // A class that holds two sorts claims nothing.
    changed |= clear_fact(into.ty);
    changed |= clear_fact(into.rank);
    changed |= clear_fact(into.const_int);
    changed |= clear_fact(into.axes);
    // Counts as a change only when the flag was set before it is cleared.
    changed |= into.extractable;
    into.extractable = false;
  } else {
    changed |= join_fact(into.ty, other.ty);
    changed |= join_fact(into.rank, other.rank);
    changed |= join_fact(into.const_int, other.const_int);
    changed |= join_fact(into.axes, other.axes);
    if (other.extractable && !into.extractable) {
      into.extractable = true;
      changed = true;
    }
  }
  // `draws` is or-ed in even for a Conflict class, so a drawing term is never forgotten.
  if (other.draws && !into.draws) {
    into.draws = true;
    changed = true;
  }
  // `other` is only read above, so it still holds what the absorbed side had.
  return {changed, !(into == other)};
}

std::optional<std::vector<int64_t>> rw_analysis_collect_const_ints(const RwEGraph& g, std::span<const Id> children) {
  std::vector<int64_t> out;
  out.reserve(children.size());
  for (Id c : children) {
    const int64_t* k = g.data(c).const_int.get();
    // The function returns at the first child whose constant is unknown or conflicting, since
    // `get` gives null for both. With no children the result is an empty vector.
    if (!k) return std::nullopt;
    out.push_back(*k);
  }
  return out;
}

}  // namespace ormik::backends::jax::rewriter
