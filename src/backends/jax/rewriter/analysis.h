// Per-class facts of the rewriter's e-graph.
//
// Every class carries what sort of thing it denotes and, where known, the
// class of its type, its tensor rank, its constant integer and its constant
// axis list. The facts come from the nodes themselves (`make`), from
// elaboration (types and ranks) and from the fusion rules' appliers; the
// rules read them to decide whether a fused node means the same as a loop.
//
// Each fact is in one of three states: unknown, known, or conflicting (two
// different values met in one class). Conflicting is sticky and reads as
// absent. So facts only grow (unknown < known < conflicting), the result
// of merging never depends on the order of the merges, and the engine can
// verify every class's facts against its nodes after each rebuild.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "backends/jax/rewriter/lang.h"
#include "platform/egraph/egraph.h"

namespace ormik::backends::jax::rewriter {

// More e-nodes than this end elaboration and the rule schedule of a term.
inline constexpr size_t kRwNodeLimit = 20000;

enum class RwSort : uint8_t { Value, Type, Shape, AxisSpec, Binder, Metadata, Conflict };
std::string_view rw_sort_name(RwSort s);

template <class T>
struct RwFact {
  enum class State : uint8_t { Unknown, Known, Conflicting };
  State state = State::Unknown;
  T value{};  // meaningful only when known; default otherwise

  static RwFact known(T v) { return RwFact{State::Known, std::move(v)}; }
  static RwFact conflicting() { return RwFact{State::Conflicting, T{}}; }

  // The value when known; a conflicting fact reads as absent.
  const T* get() const { return state == State::Known ? &value : nullptr; }
  bool is_known() const { return state == State::Known; }
  bool is_conflicting() const { return state == State::Conflicting; }

  friend bool operator==(const RwFact&, const RwFact&) = default;
};

struct RwData {
  std::optional<RwSort> sort;
  // The class of the class's type. A raw id: `find` it before comparing or
  // using it.
  RwFact<Id> ty;
  RwFact<uint64_t> rank;
  RwFact<int64_t> const_int;
  RwFact<std::vector<int64_t>> axes;
  bool extractable = false;
  // Set by elaboration on the class of a term that draws random numbers:
  // such a term is not the same value each time it is evaluated, so a
  // fusion may not move it out of the loop that evaluates it.
  bool draws = false;

  friend bool operator==(const RwData&, const RwData&) = default;
};

// "RwData { sort: Value, ty: 3, rank: absent, ... }"
std::string rw_data_debug(const RwData& d);

struct RwAnalysis;
using RwEGraph = egraph::EGraph<RwLang, RwAnalysis>;

// The facts a node gives by itself. Reads its children's data only for
// `Axes` (their constants).
RwData rw_analysis_make(const RwEGraph& g, const RwNode& n);

// Joins `other` into `into`. The sort: equal or absent on one side keeps
// it, two different sorts (or a Conflict on either side) give Conflict,
// which clears every fact and the extractable flag for good. Otherwise each
// fact joins by its three states; `extractable` and `draws` are an "or". Reports
// whether `into` changed and whether the result differs from `other`.
egraph::MergeResult rw_analysis_merge(RwData& into, RwData other);

// The known constants of the children, in order; none as soon as one child
// has none. An empty list for no children.
std::optional<std::vector<int64_t>> rw_analysis_collect_const_ints(const RwEGraph& g, std::span<const Id> children);

struct RwAnalysis {
  using Data = RwData;
  static constexpr bool merge_is_join = true;
  Data make(const RwEGraph& g, const RwNode& n) const { return rw_analysis_make(g, n); }
  egraph::MergeResult merge(Data& into, Data other) const { return rw_analysis_merge(into, std::move(other)); }
};

}  // namespace ormik::backends::jax::rewriter
