/*
 * Implements the rewriter's node language. A table indexed by RwKind gives each kind its debug
 * name, operator word, payload type and arity, and the free functions read that table to parse,
 * print, compare and hash nodes. RwNode keeps up to three child ids inline and moves larger child
 * lists to a heap array it owns, so copying duplicates that array and moving hands it over.
 * Equality, hashing and matching reduce the payload to one number through payload_key, while
 * ordering treats integer literals by signed value. RwLang in the header forwards the e-graph
 * engine's calls to these functions.
 */
#include "backends/jax/rewriter/lang.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/base/format.h"

namespace ormik::backends::jax::rewriter {

namespace {

// Arity of the kinds that hold a list. rw_lang_from_op accepts any nonzero number of children for
// them, since a call with no children takes the leaf path first.
constexpr int kList = -1;

// One row per kind. name is used by rw_lang_debug; op is used by rw_lang_display and by
// rw_lang_from_op to find the kind; payload chooses which union member is read; arity is checked
// against the child count when parsing.
struct KindInfo {
  std::string_view name;
  std::string_view op;  // empty: the payload is printed
  RwPayload payload;
  int arity;
};

// Rows must stay in the order of RwKind, because info indexes the array by the enum's value. Among
// kinds without payload each fixed word occurs once, so a word names at most one parsable kind.
constexpr std::array<KindInfo, kRwKindCount> kKinds = {{
    {"TypeU", "U", RwPayload::None, 0},
    {"BoolT", "Bool", RwPayload::None, 0},
    {"IntT", "", RwPayload::U8, 0},
    {"FloatT", "", RwPayload::Symbol, 0},
    {"StringT", "StringT", RwPayload::None, 0},
    {"TensorT", "TensorT", RwPayload::None, 2},
    {"ListT", "ListT", RwPayload::None, 1},
    {"RecordT", "RecordT", RwPayload::None, kList},
    {"TupleT", "TupleT", RwPayload::None, kList},
    {"Pi", "Pi", RwPayload::None, kList},
    {"Shape", "shape", RwPayload::None, kList},
    {"OpaqueShape", "opaque_shape", RwPayload::None, 1},
    {"Binder", "", RwPayload::Symbol, 0},
    {"FreeVar", "", RwPayload::Symbol, 0},
    {"BoundVar", "bound", RwPayload::None, 1},
    {"Unknown", "", RwPayload::U64, 0},
    {"Op", "", RwPayload::Symbol, 0},
    {"Int", "", RwPayload::I64, 0},
    {"Float", "", RwPayload::Symbol, 0},
    {"String", "", RwPayload::Symbol, 0},
    {"List", "list", RwPayload::None, kList},
    {"Tensor", "tensor", RwPayload::None, kList},
    {"Tuple", "tuple", RwPayload::None, kList},
    {"Record", "record", RwPayload::None, kList},
    {"Field", "field", RwPayload::None, kList},
    {"Let", "let", RwPayload::None, kList},
    {"Lam", "lam", RwPayload::None, kList},
    {"App", "app", RwPayload::None, kList},
    {"If", "if", RwPayload::None, 3},
    {"TensorIndex", "index", RwPayload::None, kList},
    {"IndexSlice", "index_slice", RwPayload::None, 2},
    {"Add", "+", RwPayload::None, 2},
    {"Sub", "-", RwPayload::None, 2},
    {"Mul", "*", RwPayload::None, 2},
    {"Div", "/", RwPayload::None, 2},
    {"Iota", "iota", RwPayload::None, 1},
    {"Concat", "concat", RwPayload::None, 2},
    {"Replicate", "replicate", RwPayload::None, 2},
    {"Sum", "sum", RwPayload::None, 2},
    {"Avg", "avg", RwPayload::None, 2},
    {"Max", "max", RwPayload::None, 2},
    {"Min", "min", RwPayload::None, 2},
    {"Map", "map", RwPayload::None, kList},
    {"DotGeneral", "dot_general", RwPayload::None, kList},
    {"ConvGeneralDilated", "conv_general_dilated", RwPayload::None, kList},
    {"ReduceWindowAvg", "reduce_window_avg", RwPayload::None, kList},
    {"Axes", "axes", RwPayload::None, kList},
    {"Seq", "seq", RwPayload::None, 3},
    {"Pad2d", "pad2d", RwPayload::None, 3},
    {"Window2d", "window2d", RwPayload::None, kList},
}};

const KindInfo& info(RwKind k) { return kKinds[static_cast<size_t>(k)]; }

// Folds x into h. The shifts of h make the result depend on the order of folding, so children (1,
// 2) and (2, 1) generally hash differently.
constexpr uint64_t kMix = 0x9e3779b97f4a7c15ULL;
uint64_t mix(uint64_t h, uint64_t x) { return h ^ (x + kMix + (h << 6) + (h >> 2)); }

}  // namespace

Expected<uint8_t, std::string> rw_parse_u8(std::string_view text) {
  // For example, "+7" becomes "7" and parses to 7, while a lone "+" is left empty and fails with
  // no digits.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::string("no digits");
  unsigned value = 0;
  for (char c : text) {
    // A sign such as the one in "-1" fails here.
    if (c < '0' || c > '9') return std::string("invalid digit");
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps the value small: "300" fails at its third digit, and a long
    // run of digits cannot overflow the unsigned.
    if (value > 255) return std::string("number too large for 8 bits");
  }
  return static_cast<uint8_t>(value);
}

RwPayload rw_kind_payload(RwKind k) { return info(k).payload; }
int rw_kind_arity(RwKind k) { return info(k).arity; }
std::string_view rw_kind_name(RwKind k) { return info(k).name; }
std::string_view rw_kind_operator(RwKind k) { return info(k).op; }

// ---------------------------------------------------------------------------
// RwNode

RwNode::RwNode(RwKind kind, std::span<const Id> children) : kind_(kind), size_(static_cast<uint32_t>(children.size())) {
  // Three or fewer children go into the inline array. More, such as the nine of a large
  // DotGeneral, get a heap array of exactly size_ ids that the destructor frees.
  if (size_ <= kInline) {
    std::copy(children.begin(), children.end(), inline_);
  } else {
    heap_ = new Id[size_];
    std::copy(children.begin(), children.end(), heap_);
  }
}

RwNode RwNode::int_type(uint8_t bits) {
  RwNode n(RwKind::IntT);
  n.num_ = bits;
  return n;
}

RwNode RwNode::symbol(RwKind kind, Symbol s) {
  RwNode n(kind);
  n.sym_ = s;
  return n;
}

RwNode RwNode::unknown(uint64_t id) {
  RwNode n(RwKind::Unknown);
  n.num_ = id;
  return n;
}

RwNode RwNode::int_literal(int64_t value) {
  RwNode n(RwKind::Int);
  n.num_ = static_cast<uint64_t>(value);
  return n;
}

RwNode::RwNode(const RwNode& o) : kind_(o.kind_), size_(o.size_) {
  // Copies the payload union as raw bytes, whichever member the kind uses.
  std::memcpy(static_cast<void*>(&num_), static_cast<const void*>(&o.num_), sizeof(Symbol));
  if (size_ <= kInline) {
    std::copy(o.inline_, o.inline_ + size_, inline_);
  } else {
    // A deep copy: the new node owns its own array, so changing its children leaves o unchanged.
    heap_ = new Id[size_];
    std::copy(o.heap_, o.heap_ + size_, heap_);
  }
}

RwNode::RwNode(RwNode&& o) noexcept : kind_(o.kind_), size_(o.size_) {
  std::memcpy(static_cast<void*>(&num_), static_cast<const void*>(&o.num_), sizeof(Symbol));
  if (size_ <= kInline) {
    std::copy(o.inline_, o.inline_ + size_, inline_);
  } else {
    // Takes over o's array and sets o's count to zero. o's destructor then sees an inline node and
    // does not free the array now owned here.
    heap_ = o.heap_;
    o.size_ = 0;
  }
}

RwNode& RwNode::operator=(const RwNode& o) {
  if (this != &o) {
    // The copy is made before *this is touched, so a failing allocation leaves this node as it
    // was; the move assignment then releases the old array.
    RwNode copy(o);
    *this = std::move(copy);
  }
  return *this;
}

RwNode& RwNode::operator=(RwNode&& o) noexcept {
  if (this == &o) return *this;
  // Frees this node's own heap array before its fields are overwritten. Self-assignment returned
  // above, so o's array is never the one freed.
  if (size_ > kInline) delete[] heap_;
  kind_ = o.kind_;
  size_ = o.size_;
  std::memcpy(static_cast<void*>(&num_), static_cast<const void*>(&o.num_), sizeof(Symbol));
  if (size_ <= kInline) {
    std::copy(o.inline_, o.inline_ + size_, inline_);
  } else {
    heap_ = o.heap_;
    o.size_ = 0;
  }
  return *this;
}

// None gives 0, a symbol gives its interned id, and the numeric payloads give their raw 64 bits,
// so an Int of -1 yields all ones. IntT 32 and Int 32 share a key and are told apart by kind.
uint64_t RwNode::payload_key() const {
  switch (rw_kind_payload(kind_)) {
    case RwPayload::None: return 0;
    case RwPayload::Symbol: return sym_.id();
    default: return num_;
  }
}

// Kind, child count and payload key are compared before the children, so the child comparison only
// runs over spans of equal length.
bool operator==(const RwNode& a, const RwNode& b) {
  if (a.kind_ != b.kind_ || a.size_ != b.size_ || a.payload_key() != b.payload_key()) return false;
  std::span<const Id> x = a.children();
  std::span<const Id> y = b.children();
  return std::equal(x.begin(), x.end(), y.begin());
}

// ---------------------------------------------------------------------------
// Language operations

std::span<const Id> rw_lang_children(const RwNode& n) { return n.children(); }
std::span<Id> rw_lang_children_mut(RwNode& n) { return n.children_mut(); }

// Child ids are not compared, so Map over (1, 2) matches Map over (3, 4) but not Map over (3).
bool rw_lang_matches(const RwNode& a, const RwNode& b) {
  return a.kind() == b.kind() && a.child_count() == b.child_count() && a.payload_key() == b.payload_key();
}

std::strong_ordering rw_lang_compare_op(const RwNode& a, const RwNode& b) {
  if (auto c = a.kind() <=> b.kind(); c != 0) return c;
  // Int literals compare by signed value because their key is unsigned; otherwise -1 would sort
  // after 0.
  if (a.kind() == RwKind::Int) return a.int_value() <=> b.int_value();
  return a.payload_key() <=> b.payload_key();
}

std::strong_ordering rw_lang_compare(const RwNode& a, const RwNode& b) {
  if (auto c = rw_lang_compare_op(a, b); c != 0) return c;
  std::span<const Id> x = a.children();
  std::span<const Id> y = b.children();
  // When one list is a prefix of the other, the shorter list comes first: List(#1) orders before
  // List(#1, #0).
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

size_t rw_lang_hash(const RwNode& n) {
  // Hashes the same fields that equality compares, so equal nodes hash alike.
  uint64_t h = mix(static_cast<uint64_t>(n.kind()), n.payload_key());
  for (Id c : n.children()) h = mix(h, c.value);
  return static_cast<size_t>(h);
}

Expected<RwNode, egraph::OpParseError> rw_lang_from_op(std::string_view op, std::vector<Id> children) {
  // A node with no children is always a leaf. U and Bool are matched by word, digits up to 255
  // give an IntT, and any other text, even "StringT", "list" or "300", gives a FloatT named by it.
  if (children.empty()) {
    if (op == "U") return RwNode(RwKind::TypeU);
    if (op == "Bool") return RwNode(RwKind::BoolT);
    if (auto bits = rw_parse_u8(op)) return RwNode::int_type(*bits);
    return RwNode::symbol(RwKind::FloatT, Symbol::intern(op));
  }
  for (size_t k = 0; k < kRwKindCount; ++k) {
    const KindInfo& ki = kKinds[k];
    // Payload kinds have an empty op. Skipping them keeps an empty op with children from building
    // a payload node.
    if (ki.op != op || ki.payload != RwPayload::None) continue;
    // The leaf-only words ("U", "Bool", "StringT") take no children.
    if (ki.arity == 0) break;
    // Each fixed word belongs to one kind, so a wrong count ends the search; for example, "if"
    // with two children fails.
    if (ki.arity != kList && static_cast<size_t>(ki.arity) != children.size()) break;
    return RwNode(static_cast<RwKind>(k), children);
  }
  // The error hands back the op and the children unchanged.
  return egraph::OpParseError{std::string(op), std::move(children)};
}

std::string rw_lang_display(const RwNode& n) {
  switch (rw_kind_payload(n.kind())) {
    case RwPayload::None: return std::string(rw_kind_operator(n.kind()));
    case RwPayload::U8: return std::to_string(n.bits());
    case RwPayload::U64: return std::to_string(n.unknown_id());
    case RwPayload::I64: return std::to_string(n.int_value());
    case RwPayload::Symbol: return n.symbol().string();
  }
  return {};
}

std::string rw_lang_debug(const RwNode& n) {
  std::string out(rw_kind_name(n.kind()));
  if (rw_kind_payload(n.kind()) != RwPayload::None) {
    out.push_back('(');
    out += rw_lang_display(n);
    out.push_back(')');
  }
  // Brackets appear when there are children or the kind has a list arity, so Axes with no children
  // prints "Axes[]" while TypeU prints no brackets.
  if (n.child_count() > 0 || rw_kind_arity(n.kind()) != 0) {
    out.push_back('[');
    bool first = true;
    for (Id c : n.children()) {
      if (!first) out += ", ";
      first = false;
      format_to(out, "#{}", c.value);
    }
    out.push_back(']');
  }
  return out;
}

}  // namespace ormik::backends::jax::rewriter
