/*
 * Implements the out-of-line parts of the core term type. A TensorObject destructor either
 * releases its Python reference at once through the installed hook, when the probe reports the
 * interpreter lock held, or parks it in a process-wide queue that drain_tensor_releases later
 * empties. Hook and probe are shared atomics written by set_tensor_release_hook. The remainder
 * covers kind names, bounded deep copy and drop through the tree walkers, per-node location
 * access, literal classification, in-place tensor erasure and the mk builders.
 */
#include "core/expr.h"

#include <atomic>
#include <new>
#include <mutex>
#include <vector>

#include "platform/base/small_pool.h"
#include "platform/base/tree.h"

namespace ormik::core {

// ---------------------------------------------------------------------------
// Tensor handles

namespace {

// Null means no release hook: destructors release nothing, and drains return without touching the
// queue.
std::atomic<TensorReleaseHook> g_release_hook{nullptr};
std::atomic<TensorLockProbe> g_lock_probe{nullptr};

// References dropped where they could not be released. Never destroyed:
// handles may die in static destructors, after the interpreter is gone,
// when the references are leaked on purpose.
struct ReleaseQueue {
  // Guards objects; size is written only under it.
  std::mutex mutex;
  std::vector<void*> objects;
  // Mirrors objects.size(), so a drain can see an empty queue without taking the mutex.
  std::atomic<size_t> size{0};
};
ReleaseQueue& release_queue() {
  // The pointer is created once, safely across threads, on first use and never deleted.
  static ReleaseQueue* queue = new ReleaseQueue;
  return *queue;
}

}  // namespace

TensorObject::~TensorObject() {
  // These acquire loads pair with the release stores in set_tensor_release_hook; because the probe
  // is stored first, seeing a new hook implies seeing its probe.
  const TensorReleaseHook hook = g_release_hook.load(std::memory_order_acquire);
  if (!hook) return;
  const TensorLockProbe holds_lock = g_lock_probe.load(std::memory_order_acquire);
  // With a null probe this test fails, so the reference is always queued.
  if (holds_lock && holds_lock()) {
    hook(object);
    return;
  }
  ReleaseQueue& q = release_queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.objects.push_back(object);
  q.size.store(q.objects.size(), std::memory_order_release);
}

void set_tensor_release_hook(TensorReleaseHook hook, TensorLockProbe holds_lock) {
  // Probe before hook: a destructor that loads the new hook must not then read the old probe.
  g_lock_probe.store(holds_lock, std::memory_order_release);
  g_release_hook.store(hook, std::memory_order_release);
}

void drain_tensor_releases() {
  ReleaseQueue& q = release_queue();
  // The common case, on every entry from Python: nothing waits.
  if (q.size.load(std::memory_order_acquire) == 0) return;
  // Without a hook, queued references stay queued rather than being dropped unreleased.
  const TensorReleaseHook hook = g_release_hook.load(std::memory_order_acquire);
  if (!hook) return;
  std::vector<void*> batch;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    // Swapping empties the queue in one step; handles dropped by releases in the loop below land
    // in the fresh vector and wait for the next drain.
    batch.swap(q.objects);
    q.size.store(0, std::memory_order_release);
  }
  // Outside the queue's lock: a release may drop further handles.
  for (void* object : batch) hook(object);
}

// A snapshot only; other threads may queue more right after the load.
size_t pending_tensor_releases() { return release_queue().size.load(std::memory_order_acquire); }

// The pointer's reference is taken over; the last copy of the handle runs ~TensorObject.
TensorHandle make_tensor_handle(void* object) { return std::make_shared<const TensorObject>(object); }

// ---------------------------------------------------------------------------
// Kinds, copies, locations

namespace {
constexpr std::string_view kKindNames[] = {
    "Var",    "Lam",     "Let",  "Pi",   "App",   "TensorIndex", "TensorT", "Tensor",         "ListT",
    "List",   "RecordT", "Record", "Unknown", "U", "Bool",      "IntT",    "FloatT",         "StringT",
    "Int",    "Float",   "String", "Todo", "Tuple", "TupleT",    "If",      "InMemoryTensor",
};
// Adding a variant alternative without a matching name here fails to compile.
static_assert(std::size(kKindNames) == std::variant_size_v<Expr::Variant>);
}  // namespace

std::string_view expr_kind_name(size_t index) {
  // Out-of-range indexes give "?" instead of reading past the table.
  return index < std::size(kKindNames) ? kKindNames[index] : std::string_view("?");
}
std::string_view expr_kind_name(const Expr& e) { return expr_kind_name(e.v.index()); }

// Copies and drops: the node itself is copied or cleared through its
// variant, its children through their own constructors and destructors,
// which tree_copy and tree_drop keep from recursing without bound.
void Expr::copy_tree_from(const Expr& o) {
  tree_copy(*this, o, [](Expr& to, const Expr& from) { to.v = from.v; });
}

void Expr::drop_tree() noexcept {
  tree_drop(
      *this,
      [](Expr& node, std::vector<Expr>& out) {
        for_each_child(node, [&out](Expr& child) {
          // Only children that can own children are moved out. Leaf children are destroyed with
          // the node, because their destruction cannot recurse.
          if (child.has_children()) out.push_back(std::move(child));
        });
      },
      [](Expr& node) { node.v.emplace<Expr::U>(); });
}

// Nodes are made and dropped thousands in a burst: they come from the
// per-thread small-block pool.
void* Expr::operator new(std::size_t size) { return small_pool_allocate(size); }

void Expr::operator delete(void* p, std::size_t size) noexcept { small_pool_free(p, size); }

// Copying is deep by construction: every child is a Box or a vector of Expr.
Expr clone_expr(const Expr& e) { return e; }
// Each clone relies on the deep copy constructors, so the only thing shared is InMemoryTensor
// handles.
ExprBox box_clone_expr(const Expr& e) { return ExprBox(e); }
LamData clone_lam_data(const LamData& d) { return d; }
PiData clone_pi_data(const PiData& d) { return d; }

Loc* expr_loc_field(Expr& e) {
  return std::visit(
      [](auto& n) -> Loc* {
        // Chosen at compile time per alternative; Unknown, U, Bool and StringT have no loc member
        // and yield null.
        if constexpr (requires { n.loc; }) {
          return &n.loc;
        } else {
          return nullptr;
        }
      },
      e.v);
}

const SourceLoc* expr_loc(const Expr& e) {
  // The const_cast only lets this reuse the mutable lookup; the result is returned as const and
  // nothing is written.
  const Loc* l = expr_loc_field(const_cast<Expr&>(e));
  // Null both for variants without a location and for an empty location.
  return l && *l ? &**l : nullptr;
}

Expr make_index_at(Expr receiver, uint64_t position) {
  std::vector<IndexSelector> sel;
  // For example, position 2 gives receiver[2]: one At selector holding Int 2, with no location.
  sel.push_back(IndexSelector{IndexSelector::At{ExprBox(mk::int_(static_cast<int64_t>(position)))}});
  return Expr::TensorIndex{ExprBox(std::move(receiver)), std::move(sel), std::nullopt};
}

namespace {

// Whether every leaf under `root` passes `leaf`, where only lists, tuples
// and records may hold further terms. Nested lists are the user's to
// choose, so the walk keeps a work list of its own.
template <class Leaf>
bool leaves_all(const Expr& root, Leaf leaf) {
  auto is_container = [](const Expr& x) {
    const ExprKind k = kind_of(x);
    return k == ExprKind::List || k == ExprKind::Tuple || k == ExprKind::Record;
  };
  // Only nested containers are queued: a flat list allocates nothing.
  std::vector<const Expr*> todo;
  // Containers pass for now and are checked when popped. Example: [1, [2, "a"]] under the numeric
  // test: 1 passes, the inner list is queued, then 2 passes and "a" fails, giving false.
  auto child = [&](const Expr& x) {
    if (is_container(x)) {
      todo.push_back(&x);
      return true;
    }
    return leaf(x);
  };
  // The root goes through the same switch, so a lone Int is tested as a leaf, and an empty list
  // passes vacuously.
  const Expr* e = &root;
  for (;;) {
    switch (kind_of(*e)) {
      case ExprKind::List:
        for (const Expr& x : as<Expr::List>(*e)->elems)
          if (!child(x)) return false;
        break;
      case ExprKind::Tuple:
        for (const Expr& x : as<Expr::Tuple>(*e)->elems)
          if (!child(x)) return false;
        break;
      case ExprKind::Record:
        for (const auto& f : as<Expr::Record>(*e)->fields)
          if (!child(f.second)) return false;
        break;
      default:
        if (!leaf(*e)) return false;
        break;
    }
    // The last queued container is taken first, so the walk runs depth-first.
    if (todo.empty()) return true;
    e = todo.back();
    todo.pop_back();
  }
}

}  // namespace

bool is_numeric_literal(const Expr& e) {
  // Tensor is not a container here, so any Tensor node fails this test.
  return leaves_all(e, [](const Expr& x) {
    const ExprKind k = kind_of(x);
    return k == ExprKind::Int || k == ExprKind::Float;
  });
}

bool is_constant_literal(const Expr& e) {
  return leaves_all(e, [](const Expr& x) {
    // Bool here is the kind with no payload. IntT, FloatT and StringT are scalar types, not
    // values.
    switch (kind_of(x)) {
      case ExprKind::Int:
      case ExprKind::Float:
      case ExprKind::String:
      case ExprKind::IntT:
      case ExprKind::FloatT:
      case ExprKind::Bool:
      case ExprKind::StringT:
        return true;
      default:
        return false;
    }
  });
}

// In place, with a work list of its own: terms can be far deeper than the C
// stack. A replaced tensor is visited again, now as its copied type.
void erase_in_memory_tensors(Expr& root) {
  std::vector<Expr*> todo{&root};
  while (!todo.empty()) {
    Expr* e = todo.back();
    todo.pop_back();
    // The type is copied out before assigning, because the assignment destroys t and the box
    // holding its type. Dropping t's handle may release or queue its reference.
    if (auto* t = as<Expr::InMemoryTensor>(*e)) {
      Expr ty = *t->ty;
      *e = std::move(ty);
      // Pushed back so the copied type's own children, which may include further tensors, are
      // walked too.
      todo.push_back(e);
      continue;
    }
    for_each_child(*e, [&todo](Expr& c) {
      // Leaf kinds cannot hold an InMemoryTensor, so only children with children are queued.
      if (c.has_children()) todo.push_back(&c);
    });
  }
}

// ---------------------------------------------------------------------------
// Builders

namespace mk {
Expr var(std::string name, Loc loc) { return Expr::Var{std::move(name), std::nullopt, std::move(loc)}; }
Expr qvar(std::string name, std::string qualifier, Loc loc) {
  return Expr::Var{std::move(name), std::move(qualifier), std::move(loc)};
}
Expr lam(std::vector<std::string> params, Expr body, Loc loc) {
  return Expr::Lam{{std::move(params), ExprBox(std::move(body)), std::move(loc)}};
}
Expr let(std::vector<std::string> names, Expr value, Expr body, Loc loc) {
  // One empty location per name keeps the two vectors the same length.
  std::vector<Loc> name_locs(names.size());
  return Expr::Let{std::move(names), std::move(name_locs), ExprBox(std::move(value)),
                   ExprBox(std::move(body)), std::move(loc)};
}
Expr pi(std::vector<ImplicitParam> implicit_params, std::vector<ExplicitParam> explicit_params,
        Expr result, Loc loc) {
  return Expr::Pi{{std::move(implicit_params), std::move(explicit_params), ExprBox(std::move(result)),
                   std::move(loc)}};
}
Expr app(Expr head, ExprList args, Loc loc) {
  return Expr::App{ExprBox(std::move(head)), std::move(args), std::move(loc)};
}
Expr call(std::string name, ExprList args, Loc loc) {
  return app(var(std::move(name)), std::move(args), std::move(loc));
}
Expr index(Expr receiver, std::vector<IndexSelector> selectors, Loc loc) {
  return Expr::TensorIndex{ExprBox(std::move(receiver)), std::move(selectors), std::move(loc)};
}
Expr tensor_t(Expr elem, Expr shape, Loc loc) {
  return Expr::TensorT{ExprBox(std::move(elem)), ExprBox(std::move(shape)), std::move(loc)};
}
Expr tensor(ExprList elems, Loc loc) { return Expr::Tensor{std::move(elems), std::move(loc)}; }
Expr list_t(Expr elem, Loc loc) { return Expr::ListT{ExprBox(std::move(elem)), std::move(loc)}; }
Expr list(ExprList elems, Loc loc) { return Expr::List{std::move(elems), std::move(loc)}; }
Expr record_t(RecordFields fields, Loc loc) { return Expr::RecordT{std::move(fields), std::move(loc)}; }
Expr record(RecordFields fields, Loc loc) { return Expr::Record{std::move(fields), std::move(loc)}; }
Expr unknown(uint64_t id) { return Expr::Unknown{id}; }
Expr u() { return Expr::U{}; }
Expr bool_t() { return Expr::Bool{}; }
Expr int_t(uint8_t bits, Loc loc) { return Expr::IntT{bits, std::move(loc)}; }
// The parameters come as bits then bfloat, but the fields are ordered bfloat then bits.
Expr float_t(uint8_t bits, bool bfloat, Loc loc) { return Expr::FloatT{bfloat, bits, std::move(loc)}; }
Expr string_t() { return Expr::StringT{}; }
Expr int_(int64_t value, Loc loc) { return Expr::Int{value, std::move(loc)}; }
Expr float_(double value, Loc loc) { return Expr::Float{value, std::move(loc)}; }
Expr string(std::string value, Loc loc) { return Expr::String{std::move(value), std::move(loc)}; }
Expr todo(Loc loc) { return Expr::Todo{std::move(loc)}; }
Expr tuple(ExprList elems, Loc loc) { return Expr::Tuple{std::move(elems), std::move(loc)}; }
Expr tuple_t(ExprList elems, Loc loc) { return Expr::TupleT{std::move(elems), std::move(loc)}; }
Expr if_(Expr cond, Expr then, Expr else_, Loc loc) {
  return Expr::If{ExprBox(std::move(cond)), ExprBox(std::move(then)), ExprBox(std::move(else_)),
                  std::move(loc)};
}
Expr in_memory_tensor(TensorHandle handle, Expr ty, Loc loc) {
  return Expr::InMemoryTensor{std::move(handle), ExprBox(std::move(ty)), std::move(loc)};
}
// For example, shape({2, 3}) is the list [Int 2, Int 3] with no locations; an empty initializer
// gives an empty list.
Expr shape(std::initializer_list<int64_t> dims) {
  ExprList xs;
  xs.reserve(dims.size());
  for (int64_t d : dims) xs.push_back(int_(d));
  return list(std::move(xs));
}

ImplicitParam implicit(std::string name, Expr ty) { return {std::move(name), ExprBox(std::move(ty))}; }
// With the default rank, kAnyRank, the parameter accepts arguments of every rank.
ExplicitParam explicit_(std::string name, Expr ty, uint64_t rank) {
  return {std::move(name), ExprBox(std::move(ty)), rank};
}
IndexSelector all() { return {IndexSelector::All{}}; }
IndexSelector at(Expr index) { return {IndexSelector::At{ExprBox(std::move(index))}}; }
IndexSelector slice(SliceBound start, SliceBound stop) {
  return {IndexSelector::Slice{std::move(start), std::move(stop)}};
}
IndexSelector take(Expr indices) { return {IndexSelector::Take{ExprBox(std::move(indices))}}; }
SliceBound default_start() { return {SliceBound::DefaultStart{}}; }
SliceBound default_stop() { return {SliceBound::DefaultStop{}}; }
// An explicit bound holds its term in a box, unlike the two default markers.
SliceBound bound(Expr e) { return {ExprBox(std::move(e))}; }
}  // namespace mk

}  // namespace ormik::core
