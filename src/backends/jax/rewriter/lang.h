// The tensor rewriter's node language.
//
// Core terms and types are entered into an e-graph of these nodes, the
// fusion rules are patterns over their operator strings, and extraction
// reads the cheapest node of each class back into a term. A node is a kind
// (one of 50, in a fixed order), at most one payload (a bit width, an
// interned symbol, an unknown's number or an integer literal) and children,
// which are e-class ids. Nodes are small values: the children of every
// node with three or fewer live inline, since e-matching reads the children
// of candidate nodes all the time.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/expected.h"
#include "platform/egraph/egraph.h"
#include "platform/interner/interner.h"

namespace ormik::backends::jax::rewriter {

using egraph::Id;

// The order is the tag (0 to 49) and the first key of the node order.
enum class RwKind : uint8_t {
  TypeU, BoolT, IntT, FloatT, StringT, TensorT, ListT, RecordT, TupleT, Pi,
  Shape, OpaqueShape, Binder, FreeVar, BoundVar, Unknown, Op, Int, Float, String,
  List, Tensor, Tuple, Record, Field, Let, Lam, App, If, TensorIndex,
  IndexSlice, Add, Sub, Mul, Div, Iota, Concat, Replicate, Sum, Avg,
  Max, Min, Map, DotGeneral, ConvGeneralDilated, ReduceWindowAvg, Axes, Seq, Pad2d, Window2d,
};
inline constexpr size_t kRwKindCount = 50;

enum class RwPayload : uint8_t { None, U8, Symbol, U64, I64 };

// A bit width as node texts write it: an optional "+", then at least one
// digit, the value at most 255. The error describes what is wrong.
Expected<uint8_t, std::string> rw_parse_u8(std::string_view text);

// The payload a kind carries.
RwPayload rw_kind_payload(RwKind k);
// The fixed number of children, or -1 for kinds that hold a list.
int rw_kind_arity(RwKind k);
// The kind's name as debug output spells it ("TypeU", "Add", ...).
std::string_view rw_kind_name(RwKind k);
// The operator string of a kind printed by a fixed word ("U", "+", "map",
// ...); empty for the kinds that print their payload.
std::string_view rw_kind_operator(RwKind k);

class RwNode {
 public:
  // A leaf of a kind without payload (TypeU, BoolT, StringT, or an empty
  // list such as Axes with no children).
  explicit RwNode(RwKind kind) : kind_(kind) {}
  // A node of a kind without payload over `children`.
  RwNode(RwKind kind, std::span<const Id> children);
  RwNode(RwKind kind, std::initializer_list<Id> children)
      : RwNode(kind, std::span<const Id>(children.begin(), children.size())) {}

  static RwNode int_type(uint8_t bits);
  // FloatT, Binder, FreeVar, Op, Float or String.
  static RwNode symbol(RwKind kind, Symbol s);
  static RwNode unknown(uint64_t id);
  static RwNode int_literal(int64_t value);

  RwNode(const RwNode& o);
  RwNode(RwNode&& o) noexcept;
  RwNode& operator=(const RwNode& o);
  RwNode& operator=(RwNode&& o) noexcept;
  ~RwNode() {
    if (size_ > kInline) delete[] heap_;
  }

  RwKind kind() const { return kind_; }
  std::span<const Id> children() const {
    return size_ <= kInline ? std::span<const Id>(inline_, size_) : std::span<const Id>(heap_, size_);
  }
  std::span<Id> children_mut() { return size_ <= kInline ? std::span<Id>(inline_, size_) : std::span<Id>(heap_, size_); }
  size_t child_count() const { return size_; }

  // Payload accessors; each is meaningful only for its own kinds.
  uint8_t bits() const { return static_cast<uint8_t>(num_); }
  Symbol symbol() const { return sym_; }
  uint64_t unknown_id() const { return num_; }
  int64_t int_value() const { return static_cast<int64_t>(num_); }

  // The payload as one number for equality and hashing: a symbol's id,
  // otherwise the value's bits.
  uint64_t payload_key() const;

  friend bool operator==(const RwNode& a, const RwNode& b);

 private:
  static constexpr uint32_t kInline = 3;
  RwKind kind_;
  uint32_t size_ = 0;
  union {
    uint64_t num_ = 0;
    Symbol sym_;
  };
  union {
    Id inline_[kInline];
    Id* heap_;
  };
};

// Child access by the arity table.
std::span<const Id> rw_lang_children(const RwNode& n);
std::span<Id> rw_lang_children_mut(RwNode& n);

// A node from an operator string and its children (the pattern parser's
// entry): "U" and "Bool" as leaves, a leaf reading as a bit width (an
// optional "+", digits, at most 255) an IntT, any other leaf a FloatT of
// its text; with children, a fixed operator whose arity fits. Anything
// else is the engine's parse error.
Expected<RwNode, egraph::OpParseError> rw_lang_from_op(std::string_view op, std::vector<Id> children);

// The operator string: the fixed word, the bit width, the number or the
// symbol's text. Children are not printed.
std::string rw_lang_display(const RwNode& n);
// The kind's name, its payload in parentheses, its children in brackets.
std::string rw_lang_debug(const RwNode& n);

// Kind, then payload (numbers by value, symbols in order of first
// interning), then the children element by element, a prefix first.
std::strong_ordering rw_lang_compare(const RwNode& a, const RwNode& b);
// The same without the children.
std::strong_ordering rw_lang_compare_op(const RwNode& a, const RwNode& b);
size_t rw_lang_hash(const RwNode& n);
// Same kind, payload and number of children.
bool rw_lang_matches(const RwNode& a, const RwNode& b);

// The policy type the e-graph engine is instantiated with.
struct RwLang {
  using Node = RwNode;
  static std::span<const Id> children(const RwNode& n) { return rw_lang_children(n); }
  static std::span<Id> children_mut(RwNode& n) { return rw_lang_children_mut(n); }
  static bool matches(const RwNode& a, const RwNode& b) { return rw_lang_matches(a, b); }
  static std::strong_ordering compare(const RwNode& a, const RwNode& b) { return rw_lang_compare(a, b); }
  static std::strong_ordering compare_op(const RwNode& a, const RwNode& b) { return rw_lang_compare_op(a, b); }
  static size_t hash(const RwNode& n) { return rw_lang_hash(n); }
  static Expected<RwNode, egraph::OpParseError> from_op(std::string_view op, std::vector<Id> children) {
    return rw_lang_from_op(op, std::move(children));
  }
  static std::string display(const RwNode& n) { return rw_lang_display(n); }
};

static_assert(egraph::Language<RwLang>);

}  // namespace ormik::backends::jax::rewriter
