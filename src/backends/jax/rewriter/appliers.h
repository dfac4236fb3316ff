// The fusion rules' appliers: each reads the classes its rule's pattern
// bound, decides from their facts whether a fused (or matching-only) node
// means the same as what was matched, and if so adds that node and unites
// it with the matched class.
//
// A fused node replaces a loop only when the loop and the primitive compute
// the same thing, so the appliers demand known facts: constants for sizes,
// strides and paddings, known shapes read from the operands' types, and
// ranks where the contraction depends on them. A conflicting fact reads as
// absent. Nothing is added before every test has passed, and an applier
// that finds the node already in the class adds nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "backends/jax/rewriter/analysis.h"
#include "backends/jax/rewriter/lang.h"
#include "platform/egraph/pattern.h"
#include "platform/egraph/rewrite.h"

namespace ormik::backends::jax::rewriter {

using RwApplier = egraph::Applier<RwLang, RwAnalysis>;
using egraph::Subst;
using egraph::Var;

// start + iota((stop - start) / stride) * stride becomes Seq[start, stop, stride].
class AffineIotaSeqApplier final : public RwApplier {
 public:
  AffineIotaSeqApplier(Var start, Var stop, Var stride) : start_(start), stop_(stop), stride_(stride) {}
  void apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol rule, std::vector<Id>& changed) const override;
  std::vector<Var> vars() const override { return {start_, stop_, stride_}; }

 private:
  Var start_, stop_, stride_;
};

// Rows of `input` surrounded by zeros become Pad2d[input, p0, p1].
class Pad2dApplier final : public RwApplier {
 public:
  Pad2dApplier(Var input, Var p0, Var p1, Var zero0, Var zero1, Var zero2, Var zero3)
      : input_(input), p0_(p0), p1_(p1), zeros_{zero0, zero1, zero2, zero3} {}
  void apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol rule, std::vector<Id>& changed) const override;
  std::vector<Var> vars() const override { return {input_, p0_, p1_, zeros_[0], zeros_[1], zeros_[2], zeros_[3]}; }

 private:
  Var input_, p0_, p1_;
  Var zeros_[4];
};

// A two-dimensional slice of a Pad2d becomes Window2d[input, row, col, h, w, p0, p1].
class Window2dApplier final : public RwApplier {
 public:
  Window2dApplier(Var input, Var row, Var col, Var h, Var w, Var p0, Var p1) : vars_{input, row, col, h, w, p0, p1} {}
  void apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol rule, std::vector<Id>& changed) const override;
  std::vector<Var> vars() const override { return {vars_, vars_ + 7}; }

 private:
  Var vars_[7];
};

// Which loop a dot-general rule recognised: a matrix-vector product written
// as a map over the matrix's rows, a sum over paired rows of two matrices,
// or a sum of an elementwise product.
enum class DotGeneralForm : uint8_t { MatrixVector, PairwiseMap, Product };

class DotGeneralApplier final : public RwApplier {
 public:
  DotGeneralApplier(DotGeneralForm form, Var lhs, Var rhs, Var axes) : form_(form), lhs_(lhs), rhs_(rhs), axes_(axes) {}
  void apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol rule, std::vector<Id>& changed) const override;
  std::vector<Var> vars() const override { return {lhs_, rhs_, axes_}; }
  DotGeneralForm form() const { return form_; }

 private:
  DotGeneralForm form_;
  Var lhs_, rhs_, axes_;
};

// An average over the windows of a padded input becomes ReduceWindowAvg.
// Besides the variables the node is made from, it reads where the loop's
// sequences stop.
class ReduceWindowAvgApplier final : public RwApplier {
 public:
  struct Vars {
    Var input, reduce_axes, h, w, row_start, col_start, stride0, stride1, p0, p1;
    Var row_stop, col_stop;
  };
  explicit ReduceWindowAvgApplier(Vars v) : v_(v) {}
  void apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol rule, std::vector<Id>& changed) const override;
  std::vector<Var> vars() const override {
    return {v_.input,   v_.reduce_axes, v_.h,  v_.w,  v_.row_start, v_.col_start,
            v_.stride0, v_.stride1,     v_.p0, v_.p1, v_.row_stop,  v_.col_stop};
  }

 private:
  Vars v_;
};

// A map over output channels of a bias plus a sum over input channels of
// windowed products becomes ConvGeneralDilated. Besides the variables the
// node is made from, it reads the window size, the inner product's axes and
// where the loop's sequences stop.
class ConvGeneralDilatedApplier final : public RwApplier {
 public:
  struct Vars {
    Var input, kernel, bias, channel_axes, row_start, col_start, stride0, stride1, p0, p1;
    Var h, w, lc, rc, lb, rb, row_stop, col_stop;
  };
  explicit ConvGeneralDilatedApplier(Vars v) : v_(v) {}
  void apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol rule, std::vector<Id>& changed) const override;
  std::vector<Var> vars() const override {
    return {v_.input, v_.kernel,  v_.bias,    v_.channel_axes, v_.row_start, v_.col_start, v_.stride0, v_.stride1,
            v_.p0,    v_.p1,      v_.h,       v_.w,            v_.lc,        v_.rc,        v_.lb,      v_.rb,
            v_.row_stop, v_.col_stop};
  }

 private:
  Vars v_;
};

// ---------------------------------------------------------------------------
// Shared operations. Facts are read from canonical classes; a conflicting
// fact is absent.

// Adds DotGeneral[lhs, rhs, Axes lhs_contract, Axes rhs_contract, Axes[],
// Axes[], result] typed `result`; returns its canonical class.
Id rw_add_dot_general_node(RwEGraph& g, Id lhs, Id rhs, const std::vector<int64_t>& lhs_contract,
                           const std::vector<int64_t>& rhs_contract, Id result);
// An Axes node over one Int node per axis, with its constant axes.
Id rw_add_axes_node(RwEGraph& g, const std::vector<int64_t>& axes);
// 0, 1, ..., rank - 1 when the rank is known.
std::optional<std::vector<int64_t>> rw_class_all_axes(const RwEGraph& g, Id c);
// rank - 1 when the rank is known and not 0.
std::optional<uint64_t> rw_class_last_axis(const RwEGraph& g, Id c);
std::vector<int64_t> rw_axes_zero_one();
// Merges {Value, ty, extractable} (or {Value, not extractable}) into the
// class's facts through the analysis merge.
void rw_set_value_type(RwEGraph& g, Id c, Id type);
void rw_mark_value_class(RwEGraph& g, Id c);
// An integer or float literal equal to zero, or `cast` of one.
bool rw_node_is_zero(const RwEGraph& g, const RwNode& n);
bool rw_class_has_fused_op(const RwEGraph& g, Id c);
// The dimensions of a class's type when it is a tensor type whose shape is
// a list of known constants.
std::optional<std::vector<int64_t>> rw_class_shape(const RwEGraph& g, Id c);

}  // namespace ormik::backends::jax::rewriter
