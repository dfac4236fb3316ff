// The core language's one tree type. Terms, types, shapes and unification
// unknowns are all `Expr`: the language is dependently typed and `U` is the
// type of types.
//
// Terms are values: every node owns its children, and copying a term copies
// the whole tree. The one exception is the tensor handle of `InMemoryTensor`,
// which copies share (it stands for a Python array object).
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/box.h"
#include "platform/base/small_pool.h"
#include "platform/interner/interner.h"

namespace ormik::core {

// A span of the user's source. Lines and columns count from 1; the end
// column lies just past the span's last character.
struct SourceLoc {
  uint64_t line = 0;
  uint64_t column = 0;
  std::pair<uint64_t, uint64_t> lines{0, 0};
  std::pair<uint64_t, uint64_t> columns{0, 0};
  Symbol file;
};
using Loc = std::optional<SourceLoc>;

// ---------------------------------------------------------------------------
// Tensor handles. The core sees a Python array object only as an opaque
// pointer holding one counted reference; the binding layer installs the hook
// that releases it (tests may install a stand-in). Copies of a term share the
// holder, and two holders made separately are different handles even for the
// same object.
//
// Releasing needs the interpreter lock, and terms may be dropped anywhere,
// also on a thread without it. So the last holder releases its reference at
// once only when the installed probe says that the thread holds the
// interpreter lock; otherwise the reference waits in a process-wide queue
// until the binding layer, holding the lock, drains it. Nothing ever blocks
// on the lock. Releasing may run arbitrary Python code (a `__del__`) that
// comes back into the system, so code holding one of the system's own locks
// drops no term before letting it go (the program cache drops a losing key
// after its lock).
struct TensorObject {
  void* object;
  explicit TensorObject(void* o) : object(o) {}
  TensorObject(const TensorObject&) = delete;
  TensorObject& operator=(const TensorObject&) = delete;
  ~TensorObject();
};
using TensorHandle = std::shared_ptr<const TensorObject>;

// Drops one reference; called only where the probe allows it, or by a drain.
using TensorReleaseHook = void (*)(void* object);
// Whether the calling thread holds the interpreter lock.
using TensorLockProbe = bool (*)();
// Installs the hook and the probe (null: no thread ever counts as holding
// the lock, so every release waits for a drain). A null hook releases
// nothing at all.
void set_tensor_release_hook(TensorReleaseHook hook, TensorLockProbe holds_lock = nullptr);
// Releases every queued reference through the hook. For callers that hold
// the interpreter lock.
void drain_tensor_releases();
// References waiting to be released.
size_t pending_tensor_releases();

// Wraps one counted reference (taken over) in a new handle.
TensorHandle make_tensor_handle(void* object);

// ---------------------------------------------------------------------------
struct Expr;
using ExprBox = Box<Expr>;
using ExprList = std::vector<Expr, PoolAllocator<Expr>>;

// "Any rank": the rank word that accepts arguments of every rank.
inline constexpr uint64_t kAnyRank = std::numeric_limits<uint64_t>::max();

struct LamData {
  std::vector<std::string> params;
  ExprBox body;
  Loc loc;
};

struct ImplicitParam {
  std::string name;
  ExprBox ty;
};

struct ExplicitParam {
  std::string name;
  ExprBox ty;
  uint64_t rank = kAnyRank;
};

struct PiData {
  std::vector<ImplicitParam> implicit_params;
  std::vector<ExplicitParam> explicit_params;
  ExprBox result;
  Loc loc;
};

// One end of a slice.
struct SliceBound {
  struct DefaultStart {};
  struct DefaultStop {};
  std::variant<DefaultStart, DefaultStop, ExprBox> v;
};

// One selector of a TensorIndex.
struct IndexSelector {
  struct All {};
  struct At {
    ExprBox index;
  };
  struct Slice {
    SliceBound start;
    SliceBound stop;
  };
  struct Take {
    ExprBox indices;
  };
  std::variant<All, At, Slice, Take> v;
};

using RecordFields = std::vector<std::pair<std::string, Expr>>;

struct Expr {
  struct Var {
    std::string name;
    std::optional<std::string> qualifier;
    Loc loc;
  };
  struct Lam : LamData {};
  struct Let {
    std::vector<std::string> names;
    std::vector<Loc> name_locs;
    ExprBox value;
    ExprBox body;
    Loc loc;
  };
  struct Pi : PiData {};
  struct App {
    ExprBox head;
    ExprList args;
    Loc loc;
  };
  struct TensorIndex {
    ExprBox receiver;
    std::vector<IndexSelector> selectors;
    Loc loc;
  };
  struct TensorT {
    ExprBox elem;
    ExprBox shape;
    Loc loc;
  };
  struct Tensor {
    ExprList elems;
    Loc loc;
  };
  struct ListT {
    ExprBox elem;
    Loc loc;
  };
  struct List {
    ExprList elems;
    Loc loc;
  };
  struct RecordT {
    RecordFields fields;
    Loc loc;
  };
  struct Record {
    RecordFields fields;
    Loc loc;
  };
  struct Unknown {
    uint64_t id;
  };
  struct U {};
  struct Bool {};
  struct IntT {
    uint8_t bits;
    Loc loc;
  };
  struct FloatT {
    bool bfloat;
    uint8_t bits;
    Loc loc;
  };
  struct StringT {};
  struct Int {
    int64_t value;
    Loc loc;
  };
  struct Float {
    double value;
    Loc loc;
  };
  struct String {
    std::string value;
    Loc loc;
  };
  struct Todo {
    Loc loc;
  };
  struct Tuple {
    ExprList elems;
    Loc loc;
  };
  struct TupleT {
    ExprList elems;
    Loc loc;
  };
  struct If {
    ExprBox cond;
    ExprBox then;
    ExprBox else_;
    Loc loc;
  };
  struct InMemoryTensor {
    TensorHandle handle;
    ExprBox ty;
    Loc loc;
  };

  // The order of the alternatives is the variant index that ordering and
  // kind names use: do not reorder.
  using Variant = std::variant<Var, Lam, Let, Pi, App, TensorIndex, TensorT, Tensor, ListT, List,
                               RecordT, Record, Unknown, U, Bool, IntT, FloatT, StringT, Int, Float,
                               String, Todo, Tuple, TupleT, If, InMemoryTensor>;
  Variant v;

  template <class T,
            class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                     !std::is_same_v<std::decay_t<T>, Expr>>>
  Expr(T&& x) : v(std::forward<T>(x)) {}
  // Copies and drops are deep but never recurse without bound: a term can be
  // a chain tens of thousands of nodes long (platform/base/tree.h).
  Expr(const Expr& o) : v(o.has_children() ? Variant(U{}) : o.v) {
    if (o.has_children()) copy_tree_from(o);
  }
  Expr(Expr&&) noexcept = default;
  // The copy is made before anything is dropped, so `o` may lie inside this term.
  Expr& operator=(const Expr& o) {
    if (this != &o) {
      Expr copy(o);
      v = std::move(copy.v);
    }
    return *this;
  }
  Expr& operator=(Expr&&) noexcept = default;
  ~Expr() {
    if (has_children()) drop_tree();
  }

  // Nodes come from the per-thread small-block pool.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;

  size_t kind() const { return v.index(); }
  // Whether the variant can own child terms (its children may be absent,
  // as in a moved-from node).
  bool has_children() const { return (kKindsWithChildren >> v.index()) & 1u; }

 private:
  static constexpr uint32_t kKindsWithChildren =
      (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 5) | (1u << 6) | (1u << 7) | (1u << 8) |
      (1u << 9) | (1u << 10) | (1u << 11) | (1u << 22) | (1u << 23) | (1u << 24) | (1u << 25);
  void copy_tree_from(const Expr& o);
  void drop_tree() noexcept;
};

enum class ExprKind : uint8_t {
  Var, Lam, Let, Pi, App, TensorIndex, TensorT, Tensor, ListT, List, RecordT, Record, Unknown, U,
  Bool, IntT, FloatT, StringT, Int, Float, String, Todo, Tuple, TupleT, If, InMemoryTensor
};
inline ExprKind kind_of(const Expr& e) { return static_cast<ExprKind>(e.v.index()); }

template <class T>
bool is(const Expr& e) {
  return std::holds_alternative<T>(e.v);
}
template <class T>
T* as(Expr& e) {
  return std::get_if<T>(&e.v);
}
template <class T>
const T* as(const Expr& e) {
  return std::get_if<T>(&e.v);
}

// The variant's name, as written in the type: "Var", "Lam", ..., "InMemoryTensor".
std::string_view expr_kind_name(const Expr& e);
std::string_view expr_kind_name(size_t index);

// Deep copies. A copy shares only InMemoryTensor handles.
Expr clone_expr(const Expr& e);
ExprBox box_clone_expr(const Expr& e);
LamData clone_lam_data(const LamData& d);
PiData clone_pi_data(const PiData& d);

// The node's own location; never looks into children.
const SourceLoc* expr_loc(const Expr& e);
// Mutable access to the node's own location field, or null for the variants
// that carry none.
Loc* expr_loc_field(Expr& e);

// `receiver[position]`, for taking a component of a tuple-valued term.
Expr make_index_at(Expr receiver, uint64_t position);

// Int and Float literals, and lists, tuples and records made only of them.
bool is_numeric_literal(const Expr& e);
// What a compiled program can hold as a literal in place of an argument:
// Int, Float and String literals, the scalar types (IntT, FloatT, Bool,
// StringT), and lists, tuples and records made only of these.
bool is_constant_literal(const Expr& e);

// Replaces every InMemoryTensor by its (erased) type, in place.
void erase_in_memory_tensors(Expr& e);

// Calls `f` on each child term of `e` in field order (selector terms and
// explicit slice bounds included) until one call returns true; returns
// whether one did. The one generic walk for searches over subterms.
template <class F>
bool any_child(const Expr& e, F&& f);

// Calls `f` on every child term of `e` (const or not) in field order,
// selector terms and explicit slice bounds included.
template <class E, class F>
void for_each_child(E& e, F&& f);

// ---------------------------------------------------------------------------
// Builders, for code that makes terms. None sets a location unless given.
namespace mk {
Expr var(std::string name, Loc loc = std::nullopt);
Expr qvar(std::string name, std::string qualifier, Loc loc = std::nullopt);
Expr lam(std::vector<std::string> params, Expr body, Loc loc = std::nullopt);
Expr let(std::vector<std::string> names, Expr value, Expr body, Loc loc = std::nullopt);
Expr pi(std::vector<ImplicitParam> implicit_params, std::vector<ExplicitParam> explicit_params,
        Expr result, Loc loc = std::nullopt);
Expr app(Expr head, ExprList args, Loc loc = std::nullopt);
// An application of the unqualified variable `name`.
Expr call(std::string name, ExprList args, Loc loc = std::nullopt);
// The terms as a list, moved in where given as temporaries (a braced list
// would copy every one of them).
template <class... Es>
ExprList terms(Es&&... es) {
  ExprList out;
  out.reserve(sizeof...(es));
  (out.emplace_back(std::forward<Es>(es)), ...);
  return out;
}
Expr index(Expr receiver, std::vector<IndexSelector> selectors, Loc loc = std::nullopt);
Expr tensor_t(Expr elem, Expr shape, Loc loc = std::nullopt);
Expr tensor(ExprList elems, Loc loc = std::nullopt);
Expr list_t(Expr elem, Loc loc = std::nullopt);
Expr list(ExprList elems, Loc loc = std::nullopt);
Expr record_t(RecordFields fields, Loc loc = std::nullopt);
Expr record(RecordFields fields, Loc loc = std::nullopt);
Expr unknown(uint64_t id);
Expr u();
Expr bool_t();
Expr int_t(uint8_t bits, Loc loc = std::nullopt);
Expr float_t(uint8_t bits, bool bfloat = false, Loc loc = std::nullopt);
Expr string_t();
Expr int_(int64_t value, Loc loc = std::nullopt);
Expr float_(double value, Loc loc = std::nullopt);
Expr string(std::string value, Loc loc = std::nullopt);
Expr todo(Loc loc = std::nullopt);
Expr tuple(ExprList elems, Loc loc = std::nullopt);
Expr tuple_t(ExprList elems, Loc loc = std::nullopt);
Expr if_(Expr cond, Expr then, Expr else_, Loc loc = std::nullopt);
Expr in_memory_tensor(TensorHandle handle, Expr ty, Loc loc = std::nullopt);
// A list of Int literals, the usual literal shape.
Expr shape(std::initializer_list<int64_t> dims);

ImplicitParam implicit(std::string name, Expr ty);
ExplicitParam explicit_(std::string name, Expr ty, uint64_t rank = kAnyRank);
IndexSelector all();
IndexSelector at(Expr index);
IndexSelector slice(SliceBound start, SliceBound stop);
IndexSelector take(Expr indices);
SliceBound default_start();
SliceBound default_stop();
SliceBound bound(Expr e);
}  // namespace mk

// ---------------------------------------------------------------------------
// Structural equality and total order. Locations are never read; floats
// compare by bit pattern (ordered by the IEEE 754 total order); tensor
// handles by identity.
enum class Ordering : int8_t { Less = -1, Equal = 0, Greater = 1 };

bool expr_eq(const Expr& a, const Expr& b);
Ordering expr_cmp(const Expr& a, const Expr& b);
bool selectors_eq(const std::vector<IndexSelector>& a, const std::vector<IndexSelector>& b);
Ordering selectors_cmp(const std::vector<IndexSelector>& a, const std::vector<IndexSelector>& b);
Ordering expr_cmp_let(const Expr::Let& a, const Expr::Let& b);
Ordering expr_cmp_pi(const PiData& a, const PiData& b);
Ordering expr_cmp_if(const Expr::If& a, const Expr::If& b);
Ordering source_loc_cmp(const SourceLoc& a, const SourceLoc& b);

// For ordered containers keyed by terms.
struct ExprLess {
  bool operator()(const Expr& a, const Expr& b) const { return expr_cmp(a, b) == Ordering::Less; }
};

// ---------------------------------------------------------------------------
// Printing (expr_show.cpp). `fmt_expr` lays the term out at width 80 and is
// how every message shows a term.
std::string render_expr(const Expr& e, size_t width);
void fmt_expr(std::string& out, const Expr& e);
std::string fmt_expr(const Expr& e);
inline void format_value(std::string& out, const Expr& e) { fmt_expr(out, e); }

// ---------------------------------------------------------------------------

template <class F>
bool any_child(const Expr& e, F&& f) {
  auto any_of = [&f](const ExprList& xs) {
    for (const Expr& x : xs)
      if (f(x)) return true;
    return false;
  };
  auto any_field = [&f](const RecordFields& fs) {
    for (const auto& field : fs)
      if (f(field.second)) return true;
    return false;
  };
  auto any_bound = [&f](const SliceBound& b) {
    const auto* x = std::get_if<ExprBox>(&b.v);
    return x && f(**x);
  };
  switch (kind_of(e)) {
    case ExprKind::Lam: return f(*as<Expr::Lam>(e)->body);
    case ExprKind::Let: {
      const auto& n = *as<Expr::Let>(e);
      return f(*n.value) || f(*n.body);
    }
    case ExprKind::Pi: {
      const auto& n = *as<Expr::Pi>(e);
      for (const auto& p : n.implicit_params)
        if (f(*p.ty)) return true;
      for (const auto& p : n.explicit_params)
        if (f(*p.ty)) return true;
      return f(*n.result);
    }
    case ExprKind::App: {
      const auto& n = *as<Expr::App>(e);
      return f(*n.head) || any_of(n.args);
    }
    case ExprKind::TensorIndex: {
      const auto& n = *as<Expr::TensorIndex>(e);
      if (f(*n.receiver)) return true;
      for (const IndexSelector& sel : n.selectors) {
        if (const auto* at = std::get_if<IndexSelector::At>(&sel.v)) {
          if (f(*at->index)) return true;
        } else if (const auto* take = std::get_if<IndexSelector::Take>(&sel.v)) {
          if (f(*take->indices)) return true;
        } else if (const auto* sl = std::get_if<IndexSelector::Slice>(&sel.v)) {
          if (any_bound(sl->start) || any_bound(sl->stop)) return true;
        }
      }
      return false;
    }
    case ExprKind::TensorT: {
      const auto& n = *as<Expr::TensorT>(e);
      return f(*n.elem) || f(*n.shape);
    }
    case ExprKind::ListT: return f(*as<Expr::ListT>(e)->elem);
    case ExprKind::Tensor: return any_of(as<Expr::Tensor>(e)->elems);
    case ExprKind::List: return any_of(as<Expr::List>(e)->elems);
    case ExprKind::Tuple: return any_of(as<Expr::Tuple>(e)->elems);
    case ExprKind::TupleT: return any_of(as<Expr::TupleT>(e)->elems);
    case ExprKind::RecordT: return any_field(as<Expr::RecordT>(e)->fields);
    case ExprKind::Record: return any_field(as<Expr::Record>(e)->fields);
    case ExprKind::If: {
      const auto& n = *as<Expr::If>(e);
      return f(*n.cond) || f(*n.then) || f(*n.else_);
    }
    case ExprKind::InMemoryTensor: return f(*as<Expr::InMemoryTensor>(e)->ty);
    default: return false;
  }
}

template <class E, class F>
void for_each_child(E& e, F&& f) {
  static_assert(std::is_same_v<std::remove_const_t<E>, Expr>);
  auto each = [&f](auto& xs) {
    for (auto& x : xs) f(x);
  };
  auto each_field = [&f](auto& fs) {
    for (auto& field : fs) f(field.second);
  };
  // Empty boxes (moved-from nodes) are skipped.
  auto box = [&f](auto& b) {
    if (b) f(*b);
  };
  auto bound = [&box](auto& b) {
    if (auto* x = std::get_if<ExprBox>(&b.v)) box(*x);
  };
  std::visit(
      [&](auto& n) {
        using N = std::remove_const_t<std::remove_reference_t<decltype(n)>>;
        if constexpr (std::is_same_v<N, Expr::Lam>) {
          box(n.body);
        } else if constexpr (std::is_same_v<N, Expr::Let>) {
          box(n.value);
          box(n.body);
        } else if constexpr (std::is_same_v<N, Expr::Pi>) {
          for (auto& p : n.implicit_params) box(p.ty);
          for (auto& p : n.explicit_params) box(p.ty);
          box(n.result);
        } else if constexpr (std::is_same_v<N, Expr::App>) {
          box(n.head);
          each(n.args);
        } else if constexpr (std::is_same_v<N, Expr::TensorIndex>) {
          box(n.receiver);
          for (auto& sel : n.selectors) {
            if (auto* at = std::get_if<IndexSelector::At>(&sel.v)) {
              box(at->index);
            } else if (auto* take = std::get_if<IndexSelector::Take>(&sel.v)) {
              box(take->indices);
            } else if (auto* sl = std::get_if<IndexSelector::Slice>(&sel.v)) {
              bound(sl->start);
              bound(sl->stop);
            }
          }
        } else if constexpr (std::is_same_v<N, Expr::TensorT>) {
          box(n.elem);
          box(n.shape);
        } else if constexpr (std::is_same_v<N, Expr::ListT>) {
          box(n.elem);
        } else if constexpr (std::is_same_v<N, Expr::Tensor> || std::is_same_v<N, Expr::List> ||
                             std::is_same_v<N, Expr::Tuple> || std::is_same_v<N, Expr::TupleT>) {
          each(n.elems);
        } else if constexpr (std::is_same_v<N, Expr::RecordT> || std::is_same_v<N, Expr::Record>) {
          each_field(n.fields);
        } else if constexpr (std::is_same_v<N, Expr::If>) {
          box(n.cond);
          box(n.then);
          box(n.else_);
        } else if constexpr (std::is_same_v<N, Expr::InMemoryTensor>) {
          box(n.ty);
        }
      },
      e.v);
}

}  // namespace ormik::core
