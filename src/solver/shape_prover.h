// Proves two closed dimension terms equal under integer arithmetic, by
// equality saturation on an e-graph with constant folding. Answers true
// (proven) or false (disproven, or not proven within the limits); never
// binds anything.
#pragma once

#include <compare>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/expr.h"
#include "platform/base/box.h"
#include "platform/egraph/egraph.h"
#include "platform/egraph/rewrite.h"
#include "platform/egraph/runner.h"
#include "platform/interner/interner.h"

namespace ormik::solver {

// Both sides must be zonked and hold no unknown the caller still wants to
// solve. Fails only on terms the prover does not understand.
core::Result<bool> prove_shape_eq(const core::Expr& lhs, const core::Expr& rhs);

// The component named by the prover's two error kinds.
inline constexpr std::string_view kShapeProverComponent = "shape_prover";

// ---------------------------------------------------------------------------
// Terms as the prover sees them: variables, unknowns, integers and
// applications, nothing else.
struct ShapeTerm {
  struct Var {
    std::string name;
  };
  struct Unknown {
    uint64_t id;
  };
  struct Int {
    int64_t value;
  };
  struct App {
    Box<ShapeTerm> head;
    std::vector<ShapeTerm> args;
  };
  using Variant = std::variant<Var, Unknown, Int, App>;
  Variant v;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, ShapeTerm>>>
  ShapeTerm(T&& x) : v(std::forward<T>(x)) {}
  // Deep sums are copied and dropped without recursion on the C stack
  // (platform/base/tree.h).
  ShapeTerm(const ShapeTerm& o) : v(Int{0}) { copy_from(o); }
  ShapeTerm(ShapeTerm&&) noexcept = default;
  ShapeTerm& operator=(const ShapeTerm& o) {
    if (this != &o) {
      ShapeTerm copy(o);
      v = std::move(copy.v);
    }
    return *this;
  }
  ShapeTerm& operator=(ShapeTerm&&) noexcept = default;
  ~ShapeTerm() {
    if (std::holds_alternative<App>(v)) drop_children();
  }

 private:
  void copy_from(const ShapeTerm& o);
  void drop_children() noexcept;
};

// UnsupportedCoreExpression naming the first variant the prover does not
// handle (head before arguments, arguments left to right).
core::Result<ShapeTerm> shape_term_from_expr(const core::Expr& e);

// ---------------------------------------------------------------------------
// Child ids of an application. Up to two live in the node itself (every
// arithmetic operator has at most two): e-matching reads the children of
// each candidate node, and a separate allocation per node would cost a
// cache miss each time.
class ShapeChildren {
 public:
  ShapeChildren() = default;
  ShapeChildren(std::vector<egraph::Id> ids);
  ShapeChildren(std::initializer_list<egraph::Id> ids) : ShapeChildren(std::vector<egraph::Id>(ids)) {}

  std::span<const egraph::Id> ids() const {
    return size_ <= kInline ? std::span<const egraph::Id>(inline_, size_) : std::span<const egraph::Id>(heap_);
  }
  std::span<egraph::Id> ids() {
    return size_ <= kInline ? std::span<egraph::Id>(inline_, size_) : std::span<egraph::Id>(heap_);
  }
  size_t size() const { return size_; }
  friend bool operator==(const ShapeChildren& a, const ShapeChildren& b);

 private:
  static constexpr size_t kInline = 2;
  size_t size_ = 0;
  egraph::Id inline_[kInline] = {};
  std::vector<egraph::Id> heap_;  // only when size_ > kInline
};

// ---------------------------------------------------------------------------
// The e-graph node. It is also its own language policy for the engine
// (`Node` is itself), so that `EGraph<ShapeLang, ...>` reads as it should.
struct ShapeLang {
  struct Num {
    int64_t value;
  };
  struct Unknown {
    uint64_t id;
  };
  struct Symbol {
    ormik::Symbol name;
  };
  struct Application {
    // The operator's text, interned: e-matching compares operators all the
    // time, and equal handles mean equal text. Ordering still reads bytes.
    ormik::Symbol op;
    ShapeChildren children;
  };
  // The order of the alternatives is the first key of `compare`.
  std::variant<Num, Unknown, Symbol, Application> v;

  friend bool operator==(const ShapeLang& a, const ShapeLang& b);

  using Node = ShapeLang;
  static std::span<const egraph::Id> children(const ShapeLang& n);
  static std::span<egraph::Id> children_mut(ShapeLang& n);
  static bool matches(const ShapeLang& a, const ShapeLang& b);
  static std::strong_ordering compare(const ShapeLang& a, const ShapeLang& b);
  // `compare` without the children: variant, then payload or operator.
  static std::strong_ordering compare_op(const ShapeLang& a, const ShapeLang& b);
  static size_t hash(const ShapeLang& n);
  static Expected<ShapeLang, egraph::OpParseError> from_op(std::string_view token, std::vector<egraph::Id> children);
  // The number, the name or the operator text.
  static std::string display(const ShapeLang& n);
};

// "Num", "Unknown", "Symbol" or "Application", for debug output.
std::string_view shape_lang_kind_name(const ShapeLang& n);

// A node from a pattern token and its already parsed children: a signed
// 64-bit decimal gives Num, else an unsigned one gives Unknown, else a leaf
// gives Symbol; with children, Application. Never fails.
ShapeLang shape_lang_from_op(std::string_view token, std::vector<egraph::Id> children);

// A node list: children are indices of earlier entries; the root is last.
using ShapeNodeList = std::vector<ShapeLang>;

core::Result<ShapeNodeList> shape_term_to_rec_expr(const ShapeTerm& t);
// Appends `t` in post-order; returns the index of the entry appended last.
core::Result<uint32_t> lower_shape_term_node(const ShapeTerm& t, ShapeNodeList& out);

// ---------------------------------------------------------------------------
// Per-class facts. `constant` is the value the class is known to have.
// `conflict` records that two different constants met in the class: the
// e-graph then claims a false equation, and the prover refuses to answer
// true. `nonneg` says the class is known to be at least 0 (see the rule
// "div-add-same" for why and when).
struct ShapeConstData {
  std::optional<int64_t> constant;
  bool conflict = false;
  bool nonneg = false;
  friend bool operator==(const ShapeConstData&, const ShapeConstData&) = default;
};

struct ShapeConstFold;
using ShapeEGraph = egraph::EGraph<ShapeLang, ShapeConstFold>;
using ShapeRewrite = egraph::Rewrite<ShapeLang, ShapeConstFold>;

ShapeConstData shape_const_make(const ShapeEGraph& g, const ShapeLang& n);
egraph::MergeResult shape_const_merge(ShapeConstData& kept, ShapeConstData absorbed);
// A class with a constant gets the node Num(constant) in it.
void shape_const_modify(ShapeEGraph& g, egraph::Id id);

struct ShapeConstFold {
  using Data = ShapeConstData;
  // Facts only accumulate (none < constant < conflict; nonneg is an "or").
  static constexpr bool merge_is_join = true;
  Data make(const ShapeEGraph& g, const ShapeLang& n) const { return shape_const_make(g, n); }
  egraph::MergeResult merge(Data& kept, Data absorbed) const { return shape_const_merge(kept, std::move(absorbed)); }
  void modify(ShapeEGraph& g, egraph::Id id) const { shape_const_modify(g, id); }
};

enum class ShapeArith : uint8_t { Add, Sub, Mul, Div };

// None unless both classes hold constants and the operation has a value in
// signed 64 bits (division floors; by 0 has none).
std::optional<int64_t> shape_const_fold_binary(const ShapeEGraph& g, egraph::Id a, egraph::Id b, ShapeArith op);
std::optional<int64_t> shape_checked_add(int64_t a, int64_t b);
std::optional<int64_t> shape_checked_sub(int64_t a, int64_t b);
std::optional<int64_t> shape_checked_mul(int64_t a, int64_t b);

// The 17 rules, in order, built anew on each call.
std::vector<ShapeRewrite> shape_rewrite_rules();

// The runner's limits and schedule: 30 iterations, 10000 nodes, 5 seconds,
// back-off (match limit 1000, ban length 5).
egraph::RunOptions shape_prover_run_options();

// What one proof did, for benchmarks and tests.
struct ShapeProof {
  bool proven = false;
  egraph::RunReport report;
  size_t nodes = 0;
  size_t classes = 0;
};

// The e-graph road of `prove_shape_eq` with its run laid open (the normal
// forms that `prove_shape_eq` tries first are left out). `options` replaces the runner's
// limits, schedule and clock (the goal is always the prover's own); when
// `stop_when_proven` is false the run continues past the moment the roots
// meet, as a benchmark of growth wants.
core::Result<ShapeProof> prove_shape_eq_traced(const core::Expr& lhs, const core::Expr& rhs,
                                               const egraph::RunOptions& options, bool stop_when_proven = true);

}  // namespace ormik::solver
