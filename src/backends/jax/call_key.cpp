/*
 * Provides hashing, equality and ordering for cache keys made of an operator definition plus its
 * argument terms. A definition is compared by its name, parameters, body, locations, signature,
 * environment and type bindings, captured definitions and bound arguments. A lookup first builds
 * an OpCallProbe that borrows the caller's arguments and precomputes the hash. make_op_call_key
 * then clones those arguments with in-memory tensors erased to make a stored key. Probe matching
 * peels in-memory tensors on the probe side only, so a live term compares against its erased copy;
 * hashes stop descending at a fixed depth, while equality does not.
 */
#include "backends/jax/call_key.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/base/fnv.h"

namespace ormik::backends::jax {

using core::Expr;
using core::ExprKind;
using core::Ordering;
using frontend::OpDef;
using frontend::OpDefPtr;
namespace c = core;

namespace {

// ---------------------------------------------------------------------------
// Hashing

uint64_t avalanche(uint64_t x) {
  // Xor-shift and multiply rounds spread small differences in the input across all output bits; an
  // input of 0 maps to 0.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Folds v into h. The result depends on order, so sequences hash by position, and mix(mix(h, a),
// b) generally differs from mix(mix(h, b), a).
uint64_t mix(uint64_t h, uint64_t v) { return avalanche(h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2))); }

uint64_t text_hash(std::string_view s) { return fnv1a_64(s); }

// Copies the bit pattern with memcpy, so distinct encodings such as 0.0 and -0.0 hash differently.
uint64_t double_bits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// Below this depth only a node's kind counts: equal terms still hash alike,
// and hashing a deep term costs no deep recursion. Equality looks further.
constexpr uint32_t kHashDepth = 48;

// Follows InMemoryTensor wrappers, possibly several in a row, down to their ty term. This is why a
// live term and its erased copy hash through the same node.
const Expr& peel(const Expr& e) {
  const Expr* x = &e;
  while (const auto* t = c::as<Expr::InMemoryTensor>(*x)) x = &*t->ty;
  return *x;
}

uint64_t hash_node(const Expr& term, uint32_t depth) {
  const Expr& e = peel(term);
  // Adding 1 matters because avalanche(0) is 0; without it, kind 0 would start from zero.
  uint64_t h = avalanche(e.kind() + 1);
  // Only a node's own scalar payload is mixed here, such as names, bit widths or literal values.
  // Kinds in the default case contribute just their kind and their children.
  switch (c::kind_of(e)) {
    case ExprKind::Var: {
      const auto* v = c::as<Expr::Var>(e);
      h = mix(h, text_hash(v->name));
      if (v->qualifier) h = mix(h, text_hash(*v->qualifier));
      break;
    }
    case ExprKind::Lam:
      for (const auto& p : c::as<Expr::Lam>(e)->params) h = mix(h, text_hash(p));
      break;
    case ExprKind::Let:
      for (const auto& n : c::as<Expr::Let>(e)->names) h = mix(h, text_hash(n));
      break;
    case ExprKind::Pi: {
      const auto* p = c::as<Expr::Pi>(e);
      for (const auto& q : p->implicit_params) h = mix(h, text_hash(q.name));
      for (const auto& q : p->explicit_params) h = mix(mix(h, text_hash(q.name)), q.rank);
      break;
    }
    case ExprKind::Record:
      for (const auto& f : c::as<Expr::Record>(e)->fields) h = mix(h, text_hash(f.first));
      break;
    case ExprKind::RecordT:
      for (const auto& f : c::as<Expr::RecordT>(e)->fields) h = mix(h, text_hash(f.first));
      break;
    case ExprKind::IntT: h = mix(h, c::as<Expr::IntT>(e)->bits); break;
    case ExprKind::FloatT: {
      const auto* f = c::as<Expr::FloatT>(e);
      // The width is doubled and the bfloat flag added so the two cases never collide: 16 bits
      // gives 32, and 16-bit bfloat gives 33.
      h = mix(h, f->bits * 2u + (f->bfloat ? 1u : 0u));
      break;
    }
    case ExprKind::Int: h = mix(h, static_cast<uint64_t>(c::as<Expr::Int>(e)->value)); break;
    case ExprKind::Float: h = mix(h, double_bits(c::as<Expr::Float>(e)->value)); break;
    case ExprKind::String: h = mix(h, text_hash(c::as<Expr::String>(e)->value)); break;
    case ExprKind::Unknown: h = mix(h, c::as<Expr::Unknown>(e)->id); break;
    default: break;
  }
  // Children are mixed in the order any_child visits them. From depth 48 on, they are skipped
  // entirely.
  if (depth < kHashDepth) {
    c::any_child(e, [&](const Expr& child) {
      h = mix(h, hash_node(child, depth + 1));
      return false;
    });
  }
  return h;
}

// ---------------------------------------------------------------------------
// Comparing the parts of a definition

template <class T>
Ordering cmp_num(T a, T b) {
  // Uses only operator<, so it also works for bool, where false orders before true.
  return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal);
}

Ordering cmp_text(std::string_view a, std::string_view b) {
  const int r = a.compare(b);
  return r < 0 ? Ordering::Less : (r > 0 ? Ordering::Greater : Ordering::Equal);
}

// Returns the first non-Equal ordering from the enclosing function, which makes a chain of steps
// lexicographic. The do/while(0) wrapper lets the macro act as a single statement.
#define ORMIK_KEY_STEP(expr)              \
  do {                                    \
    const Ordering o_ = (expr);           \
    if (o_ != Ordering::Equal) return o_; \
  } while (0)

template <class T, class A, class F>
Ordering cmp_seq(const std::vector<T, A>& a, const std::vector<T, A>& b, F cmp_elem) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) ORMIK_KEY_STEP(cmp_elem(a[i], b[i]));
  // When one sequence is a prefix of the other, the shorter one orders first, so [a] comes before
  // [a, b].
  return cmp_num(a.size(), b.size());
}

// An absent location first; then its numbers and its file.
Ordering cmp_loc(const c::Loc& a, const c::Loc& b) {
  // An absent location orders first. After this step both are present or both are absent, so
  // dereferencing b is valid whenever a is set.
  ORMIK_KEY_STEP(cmp_num(a.has_value(), b.has_value()));
  return a ? c::source_loc_cmp(*a, *b) : Ordering::Equal;
}

bool loc_eq(const c::Loc& a, const c::Loc& b) { return cmp_loc(a, b) == Ordering::Equal; }

// Scopes and environments as maps: equal when they hold the same entries,
// ordered by their entries in ascending name order, whatever the layout of
// their tries.
bool bindings_eq(const c::Bindings& a, const c::Bindings& b) {
  // Shared storage answers at once. Otherwise, equal sizes plus every entry of a being found equal
  // in b means the two maps match.
  if (a.identical(b)) return true;
  if (a.size() != b.size()) return false;
  for (const auto& [name, term] : a) {
    const Expr* other = b.find(name);
    if (!other || !c::expr_eq(term, *other)) return false;
  }
  return true;
}

Ordering bindings_cmp(const c::Bindings& a, const c::Bindings& b) {
  if (a.identical(b)) return Ordering::Equal;
  using Entry = std::pair<const std::string, Expr>;
  // Collects pointers to the entries, without copying them, sorted by name. The two lists are then
  // compared name first, then term.
  auto sorted = [](const c::Bindings& m) {
    std::vector<const Entry*> out;
    out.reserve(m.size());
    for (const Entry& e : m) out.push_back(&e);
    std::sort(out.begin(), out.end(), [](const Entry* x, const Entry* y) { return x->first < y->first; });
    return out;
  };
  return cmp_seq(sorted(a), sorted(b), [](const Entry* x, const Entry* y) {
    ORMIK_KEY_STEP(cmp_text(x->first, y->first));
    return c::expr_cmp(x->second, y->second);
  });
}

uint64_t bindings_hash(const c::Bindings& m) {
  // A sum of entry hashes: independent of the iteration order.
  uint64_t sum = 0;
  // A sum is commutative, so trie layout cannot change the hash; this matches bindings_eq, which
  // also ignores layout.
  for (const auto& [name, term] : m) sum += mix(text_hash(name), hash_node(term, 0));
  return mix(sum, m.size());
}

// Identical pointers match at once. Otherwise the pointed-to definitions are compared by value, so
// two separately built equal definitions match.
bool def_ptr_eq(const OpDefPtr& a, const OpDefPtr& b) { return a == b || opdef_key_eq(*a, *b); }

Ordering def_ptr_cmp(const OpDefPtr& a, const OpDefPtr& b) { return a == b ? Ordering::Equal : opdef_key_cmp(*a, *b); }

template <class V, class F>
Ordering cmp_named(const std::map<std::string, V, std::less<>>& a, const std::map<std::string, V, std::less<>>& b,
                   F cmp_value) {
  auto x = a.begin();
  auto y = b.begin();
  // Both maps iterate in ascending name order, so entries are paired by rank, and the first
  // differing name or value decides.
  for (; x != a.end() && y != b.end(); ++x, ++y) {
    ORMIK_KEY_STEP(cmp_text(x->first, y->first));
    ORMIK_KEY_STEP(cmp_value(x->second, y->second));
  }
  return cmp_num(a.size(), b.size());
}

template <class V, class F>
bool eq_named(const std::map<std::string, V, std::less<>>& a, const std::map<std::string, V, std::less<>>& b,
              F eq_value) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || !eq_value(x->second, y->second)) return false;
  return true;
}

bool pi_eq(const c::PiData& a, const c::PiData& b) { return c::expr_cmp_pi(a, b) == Ordering::Equal; }

// Sizes are checked first, then elements pairwise, with the unerased term on the left as
// erased_expr_eq expects.
bool exprs_erased_eq(const c::ExprList& terms, const c::ExprList& erased) {
  if (terms.size() != erased.size()) return false;
  for (size_t i = 0; i < terms.size(); ++i)
    if (!erased_expr_eq(terms[i], erased[i])) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

Ordering opdef_key_cmp(const OpDef& a, const OpDef& b) {
  // Same object means Equal. The field order below sets the sort order and must cover what
  // opdef_key_eq compares, so that Equal and equality agree.
  if (&a == &b) return Ordering::Equal;
  ORMIK_KEY_STEP(cmp_text(a.name, b.name));
  ORMIK_KEY_STEP(cmp_seq(a.body.params, b.body.params, [](const std::string& x, const std::string& y) {
    return cmp_text(x, y);
  }));
  ORMIK_KEY_STEP(c::expr_cmp(*a.body.body, *b.body.body));
  ORMIK_KEY_STEP(cmp_loc(a.body.loc, b.body.loc));
  ORMIK_KEY_STEP(c::expr_cmp_pi(a.signature, b.signature));
  ORMIK_KEY_STEP(cmp_loc(a.signature.loc, b.signature.loc));
  ORMIK_KEY_STEP(bindings_cmp(a.env.bindings, b.env.bindings));
  ORMIK_KEY_STEP(bindings_cmp(a.types, b.types));
  ORMIK_KEY_STEP(cmp_named(a.captured, b.captured, def_ptr_cmp));
  return cmp_named(a.bound_args, b.bound_args, [](const Expr& x, const Expr& y) { return c::expr_cmp(x, y); });
}

bool opdef_key_eq(const OpDef& a, const OpDef& b) {
  if (&a == &b) return true;
  return a.name == b.name && a.body.params == b.body.params && c::expr_eq(*a.body.body, *b.body.body) &&
         loc_eq(a.body.loc, b.body.loc) && pi_eq(a.signature, b.signature) &&
         loc_eq(a.signature.loc, b.signature.loc) && bindings_eq(a.env.bindings, b.env.bindings) &&
         bindings_eq(a.types, b.types) && eq_named(a.captured, b.captured, def_ptr_eq) &&
         eq_named(a.bound_args, b.bound_args, [](const Expr& x, const Expr& y) { return c::expr_eq(x, y); });
}

// Mixes only parts that opdef_key_eq also compares, so equal definitions always hash alike. Of the
// locations, it uses only the body's line and column.
uint64_t opdef_key_hash(const OpDef& def) {
  uint64_t h = text_hash(def.name);
  for (const auto& p : def.body.params) h = mix(h, text_hash(p));
  h = mix(h, hash_node(*def.body.body, 0));
  if (def.body.loc) h = mix(mix(h, def.body.loc->line), def.body.loc->column);
  for (const auto& p : def.signature.implicit_params) h = mix(mix(h, text_hash(p.name)), hash_node(*p.ty, 0));
  for (const auto& p : def.signature.explicit_params)
    h = mix(mix(mix(h, text_hash(p.name)), hash_node(*p.ty, 0)), p.rank);
  h = mix(h, hash_node(*def.signature.result, 0));
  h = mix(h, bindings_hash(def.env.bindings));
  h = mix(h, bindings_hash(def.types));
  // Captured definitions by name only: their equality is decided by value.
  for (const auto& [name, captured] : def.captured) h = mix(mix(h, text_hash(name)), text_hash(captured->name));
  for (const auto& [name, term] : def.bound_args) h = mix(mix(h, text_hash(name)), hash_node(term, 0));
  return h;
}

uint64_t erased_expr_hash(const Expr& e) { return hash_node(e, 0); }

// Only term is peeled, because erased is expected to hold no in-memory tensors. Lists, tuples,
// tensors, records and application heads and arguments recurse so that nested wrappers are peeled
// too; all other kinds fall to expr_eq without peeling.
bool erased_expr_eq(const Expr& term, const Expr& erased) {
  const Expr& e = peel(term);
  if (e.kind() != erased.kind()) return false;
  switch (c::kind_of(e)) {
    case ExprKind::List: return exprs_erased_eq(c::as<Expr::List>(e)->elems, c::as<Expr::List>(erased)->elems);
    case ExprKind::Tuple: return exprs_erased_eq(c::as<Expr::Tuple>(e)->elems, c::as<Expr::Tuple>(erased)->elems);
    case ExprKind::Tensor:
      return exprs_erased_eq(c::as<Expr::Tensor>(e)->elems, c::as<Expr::Tensor>(erased)->elems);
    case ExprKind::Record: {
      const auto& xs = c::as<Expr::Record>(e)->fields;
      const auto& ys = c::as<Expr::Record>(erased)->fields;
      if (xs.size() != ys.size()) return false;
      for (size_t i = 0; i < xs.size(); ++i)
        if (xs[i].first != ys[i].first || !erased_expr_eq(xs[i].second, ys[i].second)) return false;
      return true;
    }
    case ExprKind::App: {
      const auto* x = c::as<Expr::App>(e);
      const auto* y = c::as<Expr::App>(erased);
      return erased_expr_eq(*x->head, *y->head) && exprs_erased_eq(x->args, y->args);
    }
    default: return c::expr_eq(e, erased);
  }
}

OpCallProbe make_op_call_probe(const OpDefPtr& def, uint64_t def_hash, ArgTermsView args) {
  // Mixes the argument count first and then each argument's hash in position. The result becomes
  // both the probe's hash and the stored key's hash.
  uint64_t h = mix(def_hash, args.size());
  for (size_t i = 0; i < args.size(); ++i) h = mix(h, erased_expr_hash(args[i]));
  // The probe stores the address of the caller's def pointer and a view of its arguments, so it
  // must not outlive either of them.
  return OpCallProbe{&def, args, h};
}

OpCallKey make_op_call_key(const OpCallProbe& probe) {
  // Reuses the probe's hash instead of rehashing the erased clones.
  OpCallKey key{*probe.def, {}, probe.hash};
  key.args.reserve(probe.args.size());
  for (size_t i = 0; i < probe.args.size(); ++i) {
    // Erases in-memory tensors in a clone, so the caller's argument terms stay untouched.
    key.args.push_back(c::clone_expr(probe.args[i]));
    c::erase_in_memory_tensors(key.args.back());
  }
  return key;
}

bool op_call_key_matches(const OpCallKey& key, const OpCallProbe& probe) {
  // The cheap checks, hash and argument count, run before any definition or term comparison.
  if (key.hash != probe.hash || key.args.size() != probe.args.size()) return false;
  if (!def_ptr_eq(key.def, *probe.def)) return false;
  for (size_t i = 0; i < key.args.size(); ++i)
    if (!erased_expr_eq(probe.args[i], key.args[i])) return false;
  return true;
}

// Orders first by definition, then by the arguments lexicographically. Both sides are stored keys,
// so plain expr_cmp is used with no peeling.
Ordering op_call_key_cmp(const OpCallKey& a, const OpCallKey& b) {
  ORMIK_KEY_STEP(def_ptr_cmp(a.def, b.def));
  return cmp_seq(a.args, b.args, [](const Expr& x, const Expr& y) { return c::expr_cmp(x, y); });
}

bool op_call_key_eq(const OpCallKey& a, const OpCallKey& b) {
  if (!def_ptr_eq(a.def, b.def) || a.args.size() != b.args.size()) return false;
  for (size_t i = 0; i < a.args.size(); ++i)
    if (!c::expr_eq(a.args[i], b.args[i])) return false;
  return true;
}

}  // namespace ormik::backends::jax
