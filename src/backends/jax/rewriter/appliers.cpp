#include "backends/jax/rewriter/appliers.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "platform/base/format.h"

namespace ormik::backends::jax::rewriter {

namespace {

using Axes = std::vector<int64_t>;

Id class_of(const RwEGraph& g, const Subst& s, Var v) { return g.find(s[v]); }

bool holds_kind(const RwEGraph& g, Id c, RwKind kind) {
  for (const RwNode& n : g.nodes(c)) {
    if (n.kind() == kind) return true;
  }
  return false;
}

std::optional<int64_t> constant(const RwEGraph& g, Id c) {
  if (const int64_t* k = g.data(c).const_int.get()) return *k;
  return std::nullopt;
}

std::optional<int64_t> constant(const RwEGraph& g, const Subst& s, Var v) { return constant(g, class_of(g, s, v)); }

const Axes* axes_of(const RwEGraph& g, Id c) { return g.data(c).axes.get(); }

// The two axis lists a sum over both axes of a rank-2 operand may name.
bool names_both_axes(const Axes& axes) {
  static const Axes kForms[] = {{-2, -1}, {-1, -2}, {0, 1}, {1, 0}};
  return std::find(std::begin(kForms), std::end(kForms), axes) != std::end(kForms);
}

std::optional<int64_t> checked_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// The number of windows of size `window` at stride `stride` along a
// dimension of `size` padded by `pad` on both sides, as the fused primitives
// compute it: (size + 2 pad - window) / stride + 1. None unless the window
// is at least 1 and fits the padded dimension, the stride is at least 1 and
// the padding not negative, and nothing overflows.
std::optional<int64_t> window_count(int64_t size, int64_t pad, int64_t window, int64_t stride) {
  if (window < 1 || stride < 1 || pad < 0 || size < 0) return std::nullopt;
  auto twice = checked_add(pad, pad);
  if (!twice) return std::nullopt;
  auto padded = checked_add(size, *twice);
  if (!padded || window > *padded) return std::nullopt;
  return (*padded - window) / stride + 1;
}

// The positions of a loop's sequence from 0 to `stop` at `stride`, as its
// type counts them; none unless the stop is a constant.
std::optional<int64_t> loop_positions(const RwEGraph& g, const Subst& s, Var stop, int64_t stride) {
  auto end = constant(g, s, stop);
  if (!end || *end < 0 || stride < 1) return std::nullopt;
  return *end / stride;
}

// Whether the loop visits exactly the windows JAX computes: its type may
// count more rows or columns than its sequences (a dimension of 1 passes
// for any in a type check), and then the loop's values are not JAX's.
bool loop_visits(const RwEGraph& g, const Subst& s, Var row_stop, Var col_stop, int64_t s0, int64_t s1,
                 int64_t rows, int64_t cols) {
  return loop_positions(g, s, row_stop, s0) == rows && loop_positions(g, s, col_stop, s1) == cols;
}

// Constant strides and paddings of a windowed loop.
struct WindowSteps {
  int64_t s0, s1, p0, p1;
};
std::optional<WindowSteps> window_steps(const RwEGraph& g, const Subst& s, Var s0, Var s1, Var p0, Var p1) {
  auto a = constant(g, s, s0);
  auto b = constant(g, s, s1);
  auto c = constant(g, s, p0);
  auto d = constant(g, s, p1);
  if (!a || !b || !c || !d) return std::nullopt;
  return WindowSteps{*a, *b, *c, *d};
}

// Whether the loop's row and column sequences start at the padded input's
// first position.
bool starts_at_zero(const RwEGraph& g, const Subst& s, Var row_start, Var col_start) {
  return constant(g, s, row_start) == 0 && constant(g, s, col_start) == 0;
}

// The parts of a tensor type's node.
enum class TypePart : size_t { Element = 0, Shape = 1 };

// `read(node)` of the first node of a part of a class's tensor type for which
// it gives a value.
template <class Read>
auto read_type_part(const RwEGraph& g, Id c, TypePart part, Read&& read)
    -> decltype(read(std::declval<const RwNode&>())) {
  const Id* ty = g.data(c).ty.get();
  if (!ty) return std::nullopt;
  for (const RwNode& t : g.nodes(*ty)) {
    if (t.kind() != RwKind::TensorT) continue;
    for (const RwNode& node : g.nodes(t.children()[static_cast<size_t>(part)])) {
      if (auto value = read(node)) return value;
    }
  }
  return std::nullopt;
}

// `read(shape)` of the first list shape of a class's tensor type for which
// it gives a value.
template <class Read>
auto read_type_shape(const RwEGraph& g, Id c, Read&& read) -> decltype(read(std::declval<const RwNode&>())) {
  return read_type_part(g, c, TypePart::Shape, [&read](const RwNode& shape) -> decltype(read(shape)) {
    if (shape.kind() != RwKind::Shape) return std::nullopt;
    return read(shape);
  });
}

// The classes of the dimensions of a class's tensor type, when its shape is
// a list.
std::optional<std::vector<Id>> shape_dims(const RwEGraph& g, Id c) {
  return read_type_shape(g, c, [&g](const RwNode& shape) {
    std::vector<Id> dims;
    for (Id d : shape.children()) dims.push_back(g.find(d));
    return std::optional(std::move(dims));
  });
}

// Whether the last `count` dimensions of the two classes' types are known to
// be equal. A map pairs a slice of extent 1 with every slice of the other
// operand, so a loop over a broadcast dimension is no contraction.
bool trailing_dims_agree(const RwEGraph& g, Id a, Id b, size_t count) {
  auto da = shape_dims(g, a);
  auto db = shape_dims(g, b);
  if (!da || !db || da->size() < count || db->size() < count) return false;
  return std::equal(da->end() - static_cast<std::ptrdiff_t>(count), da->end(),
                    db->end() - static_cast<std::ptrdiff_t>(count));
}

// Whether a class's type is a tensor of 32- or 64-bit floating-point
// elements.
bool has_single_or_double_elements(const RwEGraph& g, Id c) {
  return read_type_part(g, c, TypePart::Element, [](const RwNode& elem) {
           if (elem.kind() != RwKind::FloatT) return std::optional<bool>();
           const std::string_view bits = elem.symbol().str();
           return bits == "f32" || bits == "f64" ? std::optional(true) : std::nullopt;
         }).has_value();
}

// Whether a class's type is a tensor of numbers or booleans: tensors of
// tuples or records multiply leaf by leaf, which no contraction computes.
bool has_number_elements(const RwEGraph& g, Id c) {
  return read_type_part(g, c, TypePart::Element, [](const RwNode& elem) {
           const RwKind k = elem.kind();
           return k == RwKind::IntT || k == RwKind::FloatT || k == RwKind::BoolT ? std::optional(true) : std::nullopt;
         }).has_value();
}

void unite_matched(RwEGraph& g, Id eclass, Id made, std::vector<Id>& changed) {
  if (g.unite(eclass, made)) changed.push_back(g.find(eclass));
}

void merge_into(RwEGraph& g, Id c, const RwData& partial) {
  RwData d = g.data(c);
  if (rw_analysis_merge(d, partial).kept_changed) g.set_data(c, std::move(d));
}

}  // namespace

// ---------------------------------------------------------------------------
// Shared operations

Id rw_add_axes_node(RwEGraph& g, const std::vector<int64_t>& axes) {
  std::vector<Id> kids;
  kids.reserve(axes.size());
  for (int64_t a : axes) kids.push_back(g.add(RwNode::int_literal(a)));
  const Id id = g.add(RwNode(RwKind::Axes, std::span<const Id>(kids)));
  RwData d;
  d.sort = RwSort::AxisSpec;
  d.axes = RwFact<Axes>::known(axes);
  d.extractable = true;
  merge_into(g, id, d);
  return g.find(id);
}

Id rw_add_dot_general_node(RwEGraph& g, Id lhs, Id rhs, const std::vector<int64_t>& lhs_contract,
                           const std::vector<int64_t>& rhs_contract, Id result) {
  const Id lc = rw_add_axes_node(g, lhs_contract);
  const Id rc = rw_add_axes_node(g, rhs_contract);
  const Id lb = rw_add_axes_node(g, {});
  const Id rb = rw_add_axes_node(g, {});
  const Id id = g.find(g.add(RwNode(RwKind::DotGeneral, {lhs, rhs, lc, rc, lb, rb, result})));
  rw_set_value_type(g, id, result);
  return g.find(id);
}

std::optional<std::vector<int64_t>> rw_class_all_axes(const RwEGraph& g, Id c) {
  const uint64_t* rank = g.data(c).rank.get();
  if (!rank) return std::nullopt;
  Axes out;
  for (uint64_t i = 0; i < *rank; ++i) out.push_back(static_cast<int64_t>(i));
  return out;
}

std::optional<uint64_t> rw_class_last_axis(const RwEGraph& g, Id c) {
  const uint64_t* rank = g.data(c).rank.get();
  if (!rank || *rank == 0) return std::nullopt;
  return *rank - 1;
}

std::vector<int64_t> rw_axes_zero_one() { return {0, 1}; }

void rw_set_value_type(RwEGraph& g, Id c, Id type) {
  RwData d;
  d.sort = RwSort::Value;
  d.ty = RwFact<Id>::known(type);
  d.extractable = true;
  merge_into(g, c, d);
}

void rw_mark_value_class(RwEGraph& g, Id c) {
  RwData d;
  d.sort = RwSort::Value;
  merge_into(g, c, d);
}

// A cast's argument is searched class by class with a worklist: a class
// may hold a cast of itself.
bool rw_node_is_zero(const RwEGraph& g, const RwNode& n) {
  static const Symbol cast = Symbol::intern("cast");
  std::vector<Id> todo;
  std::set<uint32_t> seen;
  auto zero_leaf_or_follow = [&](const RwNode& m) {
    if (m.kind() == RwKind::Int) return m.int_value() == 0;
    if (m.kind() == RwKind::Float) {
      const std::string_view text = m.symbol().str();
      double value = 1;
      auto r = read_double(text.data(), text.data() + text.size(), value);
      return r.ec == std::errc() && r.ptr == text.data() + text.size() && value == 0.0;
    }
    if (m.kind() == RwKind::App && m.child_count() >= 2) {
      for (const RwNode& h : g.nodes(m.children()[0])) {
        if (h.kind() == RwKind::Op && h.symbol() == cast) {
          const Id arg = g.find(m.children()[1]);
          if (seen.insert(arg.value).second) todo.push_back(arg);
          break;
        }
      }
    }
    return false;
  };
  if (zero_leaf_or_follow(n)) return true;
  while (!todo.empty()) {
    const Id c = todo.back();
    todo.pop_back();
    for (const RwNode& m : g.nodes(c)) {
      if (zero_leaf_or_follow(m)) return true;
    }
  }
  return false;
}

bool rw_class_has_fused_op(const RwEGraph& g, Id c) {
  for (const RwNode& n : g.nodes(c)) {
    const RwKind k = n.kind();
    if (k == RwKind::DotGeneral || k == RwKind::ConvGeneralDilated || k == RwKind::ReduceWindowAvg) return true;
  }
  return false;
}

std::optional<std::vector<int64_t>> rw_class_shape(const RwEGraph& g, Id c) {
  return read_type_shape(g, c,
                         [&g](const RwNode& shape) { return rw_analysis_collect_const_ints(g, shape.children()); });
}

// ---------------------------------------------------------------------------
// Appliers

void AffineIotaSeqApplier::apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol, std::vector<Id>& changed) const {
  eclass = g.find(eclass);
  if (holds_kind(g, eclass, RwKind::Seq)) return;
  const Id seq = g.add(RwNode(RwKind::Seq, {class_of(g, s, start_), class_of(g, s, stop_), class_of(g, s, stride_)}));
  rw_mark_value_class(g, seq);
  unite_matched(g, eclass, seq, changed);
}

void Pad2dApplier::apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol, std::vector<Id>& changed) const {
  for (Var z : zeros_) {
    const auto nodes = g.nodes(class_of(g, s, z));
    if (std::none_of(nodes.begin(), nodes.end(), [&](const RwNode& n) { return rw_node_is_zero(g, n); })) return;
  }
  eclass = g.find(eclass);
  if (holds_kind(g, eclass, RwKind::Pad2d)) return;
  const Id pad = g.add(RwNode(RwKind::Pad2d, {class_of(g, s, input_), class_of(g, s, p0_), class_of(g, s, p1_)}));
  rw_mark_value_class(g, pad);
  unite_matched(g, eclass, pad, changed);
}

void Window2dApplier::apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol, std::vector<Id>& changed) const {
  eclass = g.find(eclass);
  if (holds_kind(g, eclass, RwKind::Window2d)) return;
  std::vector<Id> kids;
  for (Var v : vars_) kids.push_back(class_of(g, s, v));
  const Id window = g.add(RwNode(RwKind::Window2d, std::span<const Id>(kids)));
  rw_mark_value_class(g, window);
  unite_matched(g, eclass, window, changed);
}

void DotGeneralApplier::apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol, std::vector<Id>& changed) const {
  eclass = g.find(eclass);
  const RwData& matched = g.data(eclass);
  if (matched.sort == RwSort::Conflict || !matched.ty.get() || holds_kind(g, eclass, RwKind::DotGeneral)) return;
  const Id result = g.find(*matched.ty.get());
  const Axes* axes = axes_of(g, class_of(g, s, axes_));
  if (!axes) return;
  const Id lhs = class_of(g, s, lhs_);
  const Id rhs = class_of(g, s, rhs_);
  const uint64_t* lhs_rank = g.data(lhs).rank.get();
  const uint64_t* rhs_rank = g.data(rhs).rank.get();
  Axes lc;
  Axes rc;
  switch (form_) {
    case DotGeneralForm::MatrixVector: {
      // Contracting the vector's only axis with the matrix's last, with no
      // batch axes, is the loop only for a vector and a matrix.
      if (*axes != Axes{-1} || !lhs_rank || !rhs_rank || *lhs_rank != 1 || *rhs_rank != 2) return;
      if (!trailing_dims_agree(g, lhs, rhs, 1)) return;
      // The loop computes the vector anew for every row: a drawn vector is
      // a new draw per row, which one product would share.
      if (g.data(lhs).draws) return;
      lc = {static_cast<int64_t>(*rw_class_last_axis(g, lhs))};
      rc = {static_cast<int64_t>(*rw_class_last_axis(g, rhs))};
      break;
    }
    case DotGeneralForm::PairwiseMap: {
      if (!names_both_axes(*axes) || !lhs_rank) return;
      lc = *rw_class_all_axes(g, lhs);
      auto all = rw_class_all_axes(g, rhs);
      if (!all) return;
      rc = std::move(*all);
      if (lc.size() != 2 || rc.size() != 2 || !trailing_dims_agree(g, lhs, rhs, 2)) return;
      lc = rc = rw_axes_zero_one();
      break;
    }
    case DotGeneralForm::Product: {
      // Both operands of one known type: a broadcast dimension would make
      // the contraction differ from the product.
      if (!names_both_axes(*axes) || !lhs_rank || !rhs_rank || *lhs_rank != 2 || *rhs_rank != 2) return;
      const Id* lt = g.data(lhs).ty.get();
      const Id* rt = g.data(rhs).ty.get();
      if (!lt || !rt || g.find(*lt) != g.find(*rt)) return;
      lc = rc = rw_axes_zero_one();
      break;
    }
  }
  if (!has_number_elements(g, lhs) || !has_number_elements(g, rhs)) return;
  const Id dot = rw_add_dot_general_node(g, lhs, rhs, lc, rc, result);
  unite_matched(g, eclass, dot, changed);
}

void ReduceWindowAvgApplier::apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol, std::vector<Id>& changed) const {
  eclass = g.find(eclass);
  const Axes* axes = axes_of(g, class_of(g, s, v_.reduce_axes));
  if (!axes || !names_both_axes(*axes)) return;
  if (!starts_at_zero(g, s, v_.row_start, v_.col_start)) return;
  const Id* ty = g.data(eclass).ty.get();
  if (!ty || holds_kind(g, eclass, RwKind::ReduceWindowAvg)) return;
  // The loop pads its input anew for every window: an input that draws is
  // a new draw per window, which one fused average would share.
  if (g.data(class_of(g, s, v_.input)).draws) return;
  // The fused average divides in floating point: an integer loop, whose
  // averages keep their element type, stays as written. It also sums in the
  // input's precision, where the loop sums half-precision windows in single
  // precision: a window of four values of 40000 averages to 40000, not to
  // infinity.
  if (!has_single_or_double_elements(g, eclass)) return;
  // JAX computes as many windows per axis as fit the padded input; the loop
  // visits as many as its sequences hold, which its type records.
  auto input = rw_class_shape(g, class_of(g, s, v_.input));
  auto out = rw_class_shape(g, eclass);
  auto h = constant(g, s, v_.h);
  auto w = constant(g, s, v_.w);
  auto steps = window_steps(g, s, v_.stride0, v_.stride1, v_.p0, v_.p1);
  if (!input || !out || !h || !w || !steps || input->size() != 2 || out->size() != 2) return;
  auto rows = window_count((*input)[0], steps->p0, *h, steps->s0);
  auto cols = window_count((*input)[1], steps->p1, *w, steps->s1);
  if (!rows || !cols || *rows != (*out)[0] || *cols != (*out)[1]) return;
  if (!loop_visits(g, s, v_.row_stop, v_.col_stop, steps->s0, steps->s1, *rows, *cols)) return;

  const Id result = g.find(*ty);
  const Id p0 = class_of(g, s, v_.p0);
  const Id p1 = class_of(g, s, v_.p1);
  const Id dims = g.add(RwNode(RwKind::List, {class_of(g, s, v_.h), class_of(g, s, v_.w)}));
  const Id strides = g.add(RwNode(RwKind::List, {class_of(g, s, v_.stride0), class_of(g, s, v_.stride1)}));
  const Id pad0 = g.add(RwNode(RwKind::List, {p0, p0}));
  const Id pad1 = g.add(RwNode(RwKind::List, {p1, p1}));
  const Id padding = g.add(RwNode(RwKind::List, {pad0, pad1}));
  const Id avg = g.add(RwNode(RwKind::ReduceWindowAvg, {class_of(g, s, v_.input), dims, strides, padding, result}));
  rw_set_value_type(g, avg, result);
  unite_matched(g, eclass, avg, changed);
}

void ConvGeneralDilatedApplier::apply_one(RwEGraph& g, Id eclass, const Subst& s, Symbol,
                                          std::vector<Id>& changed) const {
  eclass = g.find(eclass);
  const Axes* channels = axes_of(g, class_of(g, s, v_.channel_axes));
  if (!channels || (*channels != Axes{-3} && *channels != Axes{0})) return;
  if (!starts_at_zero(g, s, v_.row_start, v_.col_start)) return;
  const Id* ty = g.data(eclass).ty.get();
  if (!ty || holds_kind(g, eclass, RwKind::ConvGeneralDilated)) return;
  // The loop computes its input anew for every output channel: an input
  // that draws is a new draw per channel, which one convolution would share.
  if (g.data(class_of(g, s, v_.input)).draws) return;
  // The generated call convolves a channels-first input [C, H, W] with a
  // kernel [O, C, kh, kw] and adds a bias [O] per output channel.
  auto input = rw_class_shape(g, class_of(g, s, v_.input));
  auto kernel = rw_class_shape(g, class_of(g, s, v_.kernel));
  auto bias = rw_class_shape(g, class_of(g, s, v_.bias));
  auto out = rw_class_shape(g, eclass);
  if (!input || !kernel || !bias || !out) return;
  if (input->size() != 3 || kernel->size() != 4 || bias->size() != 1 || out->size() != 3) return;
  const int64_t c = (*input)[0], height = (*input)[1], width = (*input)[2];
  const int64_t o = (*kernel)[0], kh = (*kernel)[2], kw = (*kernel)[3];
  if ((*kernel)[1] != c || (*bias)[0] != o || (*out)[0] != o) return;
  // The windows the loop multiplies are the kernel's size...
  if (constant(g, s, v_.h) != kh || constant(g, s, v_.w) != kw) return;
  // ...and each product contracts a whole window with a whole kernel slice.
  const Axes* lc = axes_of(g, class_of(g, s, v_.lc));
  const Axes* rc = axes_of(g, class_of(g, s, v_.rc));
  const Axes* lb = axes_of(g, class_of(g, s, v_.lb));
  const Axes* rb = axes_of(g, class_of(g, s, v_.rb));
  if (!lc || !rc || !lb || !rb || *lc != rw_axes_zero_one() || *rc != rw_axes_zero_one() || !lb->empty() ||
      !rb->empty()) {
    return;
  }
  auto steps = window_steps(g, s, v_.stride0, v_.stride1, v_.p0, v_.p1);
  if (!steps) return;
  auto rows = window_count(height, steps->p0, kh, steps->s0);
  auto cols = window_count(width, steps->p1, kw, steps->s1);
  if (!rows || !cols || *rows != (*out)[1] || *cols != (*out)[2]) return;
  if (!loop_visits(g, s, v_.row_stop, v_.col_stop, steps->s0, steps->s1, *rows, *cols)) return;

  const Id result = g.find(*ty);
  const Id conv = g.add(RwNode(RwKind::ConvGeneralDilated,
                               {class_of(g, s, v_.input), class_of(g, s, v_.kernel), class_of(g, s, v_.bias),
                                class_of(g, s, v_.stride0), class_of(g, s, v_.stride1), class_of(g, s, v_.p0),
                                class_of(g, s, v_.p1), result}));
  rw_set_value_type(g, conv, result);
  unite_matched(g, eclass, conv, changed);
}

}  // namespace ormik::backends::jax::rewriter
