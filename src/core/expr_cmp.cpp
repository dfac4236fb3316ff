// Structural equality and the total order on terms. Both ignore locations;
// both stop at the first difference and allocate nothing. They must agree:
// expr_eq(a, b) exactly when expr_cmp(a, b) is Equal.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/expr.h"
#include "platform/base/stack_guard.h"

namespace ormik::core {
namespace {

// Uses only operator<, so it works for sizes, bools, variant indices and plain integers alike. Two
// values that neither side orders below the other yield Equal; that is why Float terms go through
// float_order_key instead of reaching here as doubles.
template <class T>
Ordering cmp_num(T a, T b) {
  return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal);
}

// Turns the sign of string_view::compare into an Ordering, so text orders byte by byte and a
// proper prefix sorts first: "ab" is Less than "abc".
Ordering cmp_text(std::string_view a, std::string_view b) {
  int c = a.compare(b);  // char_traits<char>::compare orders bytes as unsigned
  return c < 0 ? Ordering::Less : (c > 0 ? Ordering::Greater : Ordering::Equal);
}

// Copies the double's bytes into an integer, which is defined behaviour where a pointer cast would
// not be. Equality compares these raw bits, so 0.0 and -0.0 differ while two NaNs with identical
// bits are equal.
uint64_t float_bits(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}

// IEEE 754 totalOrder key: flip the magnitude bits of negative values.
int64_t float_order_key(double v) {
  // Read as signed, the sign bit of the double becomes the sign of the key. Flipping the other 63
  // bits of negative values reverses their order. Example: -0.0 has bits 0x8000000000000000,
  // giving key -1, just below +0.0 with key 0.
  auto k = static_cast<int64_t>(float_bits(v));
  if (k < 0) k ^= INT64_MAX;
  return k;
}

// Declared ahead because IterativeCmp's leaf case calls it, while its body sits after expr_cmp.
Ordering cmp_recursive(const Expr& a, const Expr& b);

// Evaluates its argument once and returns that result from the enclosing function unless it is
// Equal; the do/while makes it one statement after an if or for.
#define ORMIK_CMP_STEP(expr)                    \
  do {                                          \
    Ordering o_ = (expr);                       \
    if (o_ != Ordering::Equal) return o_;       \
  } while (0)

// Lexicographic order: elements are compared pairwise up to the shorter length, and only if all
// match does the length decide. Example: [x] against [x, y] matches on x, then 1 < 2 gives Less.
template <class T, class A, class F>
Ordering cmp_seq(const std::vector<T, A>& a, const std::vector<T, A>& b, F cmp_elem) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) ORMIK_CMP_STEP(cmp_elem(a[i], b[i]));
  return cmp_num(a.size(), b.size());
}

// Goes through expr_cmp rather than cmp_recursive, so each element gets the stack check again.
Ordering cmp_exprs(const ExprList& a, const ExprList& b) {
  return cmp_seq(a, b, [](const Expr& x, const Expr& y) { return expr_cmp(x, y); });
}

Ordering cmp_names(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return cmp_seq(a, b, [](const std::string& x, const std::string& y) { return cmp_text(x, y); });
}

// Fields are compared by position, name before value. {a: 1, b: 2} and {b: 2, a: 1} therefore
// differ at the first name ("a" < "b").
Ordering cmp_fields(const RecordFields& a, const RecordFields& b) {
  return cmp_seq(a, b, [](const auto& x, const auto& y) {
    ORMIK_CMP_STEP(cmp_text(x.first, y.first));
    return expr_cmp(x.second, y.second);
  });
}

// The alternative index decides first. Once it is equal, b holds the same alternative, so its
// get_if cannot be null. Alternatives other than ExprBox carry nothing that is compared.
Ordering cmp_bound(const SliceBound& a, const SliceBound& b) {
  ORMIK_CMP_STEP(cmp_num(a.v.index(), b.v.index()));
  if (auto* x = std::get_if<ExprBox>(&a.v)) return expr_cmp(**x, **std::get_if<ExprBox>(&b.v));
  return Ordering::Equal;
}

// Same scheme as cmp_bound: the kind of selector first, then its payload. A Slice compares its
// start bound and then its stop bound.
Ordering cmp_selector(const IndexSelector& a, const IndexSelector& b) {
  ORMIK_CMP_STEP(cmp_num(a.v.index(), b.v.index()));
  if (auto* x = std::get_if<IndexSelector::At>(&a.v))
    return expr_cmp(*x->index, *std::get_if<IndexSelector::At>(&b.v)->index);
  if (auto* x = std::get_if<IndexSelector::Take>(&a.v))
    return expr_cmp(*x->indices, *std::get_if<IndexSelector::Take>(&b.v)->indices);
  if (auto* x = std::get_if<IndexSelector::Slice>(&a.v)) {
    auto* y = std::get_if<IndexSelector::Slice>(&b.v);
    ORMIK_CMP_STEP(cmp_bound(x->start, y->start));
    return cmp_bound(x->stop, y->stop);
  }
  return Ordering::Equal;
}

// Parameter names come before the body, so two lambdas whose names differ are ordered without
// looking at their bodies.
Ordering cmp_lam(const LamData& a, const LamData& b) {
  ORMIK_CMP_STEP(cmp_names(a.params, b.params));
  return expr_cmp(*a.body, *b.body);
}

// ---------------------------------------------------------------------------
// Equality mirrors the order field by field.

bool eq_exprs(const ExprList& a, const ExprList& b) {
  // Checking the size first is a shortcut the order does not take. It still agrees with the order,
  // because cmp_seq never returns Equal for lists of different length.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!expr_eq(a[i], b[i])) return false;
  return true;
}

// Name and value must both match at each position, the same pairs that cmp_fields visits.
bool eq_fields(const RecordFields& a, const RecordFields& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].first != b[i].first || !expr_eq(a[i].second, b[i].second)) return false;
  return true;
}

// Relies on both bounds holding ExprBox once the indices match, as cmp_bound does.
bool eq_bound(const SliceBound& a, const SliceBound& b) {
  if (a.v.index() != b.v.index()) return false;
  if (auto* x = std::get_if<ExprBox>(&a.v)) return expr_eq(**x, **std::get_if<ExprBox>(&b.v));
  return true;
}

// Alternatives that are not At, Take or Slice are equal once their indices match, mirroring
// cmp_selector.
bool eq_selector(const IndexSelector& a, const IndexSelector& b) {
  if (a.v.index() != b.v.index()) return false;
  if (auto* x = std::get_if<IndexSelector::At>(&a.v))
    return expr_eq(*x->index, *std::get_if<IndexSelector::At>(&b.v)->index);
  if (auto* x = std::get_if<IndexSelector::Take>(&a.v))
    return expr_eq(*x->indices, *std::get_if<IndexSelector::Take>(&b.v)->indices);
  if (auto* x = std::get_if<IndexSelector::Slice>(&a.v)) {
    auto* y = std::get_if<IndexSelector::Slice>(&b.v);
    return eq_bound(x->start, y->start) && eq_bound(x->stop, y->stop);
  }
  return true;
}

// Both parameter counts are checked before any element, so a mismatch in either list stops the
// walk at once. The rank is part of each explicit parameter, matching expr_cmp_pi.
bool eq_pi(const PiData& a, const PiData& b) {
  if (a.implicit_params.size() != b.implicit_params.size() ||
      a.explicit_params.size() != b.explicit_params.size())
    return false;
  for (size_t i = 0; i < a.implicit_params.size(); ++i) {
    const auto& x = a.implicit_params[i];
    const auto& y = b.implicit_params[i];
    if (x.name != y.name || !expr_eq(*x.ty, *y.ty)) return false;
  }
  for (size_t i = 0; i < a.explicit_params.size(); ++i) {
    const auto& x = a.explicit_params[i];
    const auto& y = b.explicit_params[i];
    if (x.name != y.name || !expr_eq(*x.ty, *y.ty) || x.rank != y.rank) return false;
  }
  return expr_eq(*a.result, *b.result);
}

// ---------------------------------------------------------------------------
// The same order with a work list of its own, for terms nested deeper than
// the stack allows recursion (the recursive functions hand over to it when
// the stack runs low). Each pair of nodes is expanded into the comparisons
// the recursive order makes, in its order: a scalar field's comparison is
// made at once and queued as its result; a pair of child terms is queued to
// be expanded in turn. The first result that is not Equal decides.
class IterativeCmp {
 public:
  // Works as a stack of pending comparisons, seeded with the root pair. A popped pair is expanded
  // into further items. A popped scalar result either decides or is discarded. An empty stack
  // means every comparison came out Equal.
  Ordering run(const Expr& a, const Expr& b) {
    stack_.push_back(Item{&a, &b, Ordering::Equal});
    while (!stack_.empty()) {
      // Copied by value because pop_back would leave a reference to the back element dangling.
      const Item item = stack_.back();
      stack_.pop_back();
      if (!item.a) {
        if (item.fixed != Ordering::Equal) return item.fixed;
        continue;
      }
      // A non-Equal kind order decides at once. Otherwise the pair's comparisons now sit on top of
      // the stack, from mark_ upward.
      const Ordering o = expand(*item.a, *item.b);
      if (o != Ordering::Equal) return o;
      // The node's comparisons were gathered first to last; run them so.
      std::reverse(stack_.begin() + static_cast<std::ptrdiff_t>(mark_), stack_.end());
    }
    return Ordering::Equal;
  }

 private:
  // One pending step: either a pair of terms still to expand, or a scalar comparison whose outcome
  // was computed while its node was expanded.
  struct Item {
    const Expr* a;  // null: `fixed` is a comparison already made
    const Expr* b;
    Ordering fixed;
  };

  // The child pair is only queued here; it is expanded when popped, so depth lives in the vector
  // rather than the call stack.
  void terms(const Expr& a, const Expr& b) { stack_.push_back(Item{&a, &b, Ordering::Equal}); }
  // Scalar fields are compared at expansion time but queued, so an earlier child pair still takes
  // precedence over them.
  void fixed(Ordering o) { stack_.push_back(Item{nullptr, nullptr, o}); }
  // Elements first, then the count, in the same order that cmp_seq uses.
  void exprs(const ExprList& a, const ExprList& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) terms(a[i], b[i]);
    fixed(cmp_num(a.size(), b.size()));
  }
  // Queues name, value, name, value and so on, then the count, matching cmp_fields.
  void fields(const RecordFields& a, const RecordFields& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      fixed(cmp_text(a[i].first, b[i].first));
      terms(a[i].second, b[i].second);
    }
    fixed(cmp_num(a.size(), b.size()));
  }
  // If the indices differ, the non-Equal result queued just before decides the comparison, so the
  // pair is skipped. When they match, either both bounds are ExprBox or neither is.
  void bound(const SliceBound& a, const SliceBound& b) {
    fixed(cmp_num(a.v.index(), b.v.index()));
    const auto* x = std::get_if<ExprBox>(&a.v);
    const auto* y = std::get_if<ExprBox>(&b.v);
    if (x && y) terms(**x, **y);
  }
  void selectors(const std::vector<IndexSelector>& a, const std::vector<IndexSelector>& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const IndexSelector& x = a[i];
      const IndexSelector& y = b[i];
      // Stopping here is needed, not only quicker: with different alternatives, the get_if on y
      // below would return null.
      if (x.v.index() != y.v.index()) {
        fixed(cmp_num(x.v.index(), y.v.index()));
        return;  // decides: nothing after it is reached
      }
      if (const auto* at = std::get_if<IndexSelector::At>(&x.v)) {
        terms(*at->index, *std::get_if<IndexSelector::At>(&y.v)->index);
      } else if (const auto* take = std::get_if<IndexSelector::Take>(&x.v)) {
        terms(*take->indices, *std::get_if<IndexSelector::Take>(&y.v)->indices);
      } else if (const auto* sl = std::get_if<IndexSelector::Slice>(&x.v)) {
        const auto& other = *std::get_if<IndexSelector::Slice>(&y.v);
        bound(sl->start, other.start);
        bound(sl->stop, other.stop);
      }
    }
    fixed(cmp_num(a.size(), b.size()));
  }
  // Queues implicit name, type, count; then explicit name, type, rank, count; then the result.
  // This is the sequence expr_cmp_pi follows.
  void pi(const PiData& a, const PiData& b) {
    const size_t ni = std::min(a.implicit_params.size(), b.implicit_params.size());
    for (size_t i = 0; i < ni; ++i) {
      fixed(cmp_text(a.implicit_params[i].name, b.implicit_params[i].name));
      terms(*a.implicit_params[i].ty, *b.implicit_params[i].ty);
    }
    fixed(cmp_num(a.implicit_params.size(), b.implicit_params.size()));
    const size_t ne = std::min(a.explicit_params.size(), b.explicit_params.size());
    for (size_t i = 0; i < ne; ++i) {
      fixed(cmp_text(a.explicit_params[i].name, b.explicit_params[i].name));
      terms(*a.explicit_params[i].ty, *b.explicit_params[i].ty);
      fixed(cmp_num(a.explicit_params[i].rank, b.explicit_params[i].rank));
    }
    fixed(cmp_num(a.explicit_params.size(), b.explicit_params.size()));
    terms(*a.result, *b.result);
  }

  // Queues the comparisons of one pair of nodes (the kinds already equal),
  // or returns the order of their kinds.
  Ordering expand(const Expr& a, const Expr& b) {
    // The order between kinds is the position of each alternative in Expr's variant. The switch
    // below needs equal kinds, because it reads b with a's alternative.
    const Ordering kinds = cmp_num(a.v.index(), b.v.index());
    if (kinds != Ordering::Equal) return kinds;
    // Records where this node's items begin, so that run reverses only them and leaves older
    // pending items below in place.
    mark_ = stack_.size();
    switch (kind_of(a)) {
      case ExprKind::Lam:
        fixed(cmp_names(as<Expr::Lam>(a)->params, as<Expr::Lam>(b)->params));
        terms(*as<Expr::Lam>(a)->body, *as<Expr::Lam>(b)->body);
        break;
      case ExprKind::Let: {
        const auto& x = *as<Expr::Let>(a);
        const auto& y = *as<Expr::Let>(b);
        fixed(cmp_names(x.names, y.names));
        terms(*x.value, *y.value);
        terms(*x.body, *y.body);
        break;
      }
      case ExprKind::Pi: pi(*as<Expr::Pi>(a), *as<Expr::Pi>(b)); break;
      case ExprKind::App:
        terms(*as<Expr::App>(a)->head, *as<Expr::App>(b)->head);
        exprs(as<Expr::App>(a)->args, as<Expr::App>(b)->args);
        break;
      case ExprKind::TensorIndex:
        terms(*as<Expr::TensorIndex>(a)->receiver, *as<Expr::TensorIndex>(b)->receiver);
        selectors(as<Expr::TensorIndex>(a)->selectors, as<Expr::TensorIndex>(b)->selectors);
        break;
      case ExprKind::TensorT:
        terms(*as<Expr::TensorT>(a)->elem, *as<Expr::TensorT>(b)->elem);
        terms(*as<Expr::TensorT>(a)->shape, *as<Expr::TensorT>(b)->shape);
        break;
      case ExprKind::ListT: terms(*as<Expr::ListT>(a)->elem, *as<Expr::ListT>(b)->elem); break;
      case ExprKind::Tensor: exprs(as<Expr::Tensor>(a)->elems, as<Expr::Tensor>(b)->elems); break;
      case ExprKind::List: exprs(as<Expr::List>(a)->elems, as<Expr::List>(b)->elems); break;
      case ExprKind::Tuple: exprs(as<Expr::Tuple>(a)->elems, as<Expr::Tuple>(b)->elems); break;
      case ExprKind::TupleT: exprs(as<Expr::TupleT>(a)->elems, as<Expr::TupleT>(b)->elems); break;
      case ExprKind::RecordT: fields(as<Expr::RecordT>(a)->fields, as<Expr::RecordT>(b)->fields); break;
      case ExprKind::Record: fields(as<Expr::Record>(a)->fields, as<Expr::Record>(b)->fields); break;
      case ExprKind::If: {
        const auto& x = *as<Expr::If>(a);
        const auto& y = *as<Expr::If>(b);
        terms(*x.cond, *y.cond);
        terms(*x.then, *y.then);
        terms(*x.else_, *y.else_);
        break;
      }
      case ExprKind::InMemoryTensor: {
        const auto& x = *as<Expr::InMemoryTensor>(a);
        const auto& y = *as<Expr::InMemoryTensor>(b);
        // Distinct handles order by address, as in cmp_recursive.
        fixed(cmp_num(reinterpret_cast<uintptr_t>(x.handle.get()), reinterpret_cast<uintptr_t>(y.handle.get())));
        terms(*x.ty, *y.ty);
        break;
      }
      default:
        // Leaves: the recursive order does not recurse on them.
        fixed(cmp_recursive(a, b));
        break;
    }
    return Ordering::Equal;
  }

  // Pending items; the top is the next comparison in the order the recursive version would make
  // it.
  std::vector<Item> stack_;
  // Set only by expand and read by run straight after it, so it always refers to the latest
  // expansion.
  size_t mark_ = 0;
};

// Cold and noinline keep this path, with its heap-backed vector, out of the frames and the code
// layout of the common recursive path.
[[gnu::cold, gnu::noinline]] Ordering cmp_without_recursion(const Expr& a, const Expr& b) {
  return IterativeCmp().run(a, b);
}

}  // namespace

// Names, then the bound value, then the body, which is the step order of the Let loop in
// cmp_recursive.
Ordering expr_cmp_let(const Expr::Let& a, const Expr::Let& b) {
  ORMIK_CMP_STEP(cmp_names(a.names, b.names));
  ORMIK_CMP_STEP(expr_cmp(*a.value, *b.value));
  return expr_cmp(*a.body, *b.body);
}

// All implicit parameters (then their count), then all explicit parameters (then their count),
// then the result type. For an explicit parameter, the name comes before the type and the type
// before the rank.
Ordering expr_cmp_pi(const PiData& a, const PiData& b) {
  ORMIK_CMP_STEP(cmp_seq(a.implicit_params, b.implicit_params, [](const auto& x, const auto& y) {
    ORMIK_CMP_STEP(cmp_text(x.name, y.name));
    return expr_cmp(*x.ty, *y.ty);
  }));
  ORMIK_CMP_STEP(cmp_seq(a.explicit_params, b.explicit_params, [](const auto& x, const auto& y) {
    ORMIK_CMP_STEP(cmp_text(x.name, y.name));
    ORMIK_CMP_STEP(expr_cmp(*x.ty, *y.ty));
    return cmp_num(x.rank, y.rank);
  }));
  return expr_cmp(*a.result, *b.result);
}

// The condition decides first. The then branch is looked at only if the conditions are equal, and
// the else branch only if both of those are.
Ordering expr_cmp_if(const Expr::If& a, const Expr::If& b) {
  ORMIK_CMP_STEP(expr_cmp(*a.cond, *b.cond));
  ORMIK_CMP_STEP(expr_cmp(*a.then, *b.then));
  return expr_cmp(*a.else_, *b.else_);
}

// cmp_selector on each position, then the count, through cmp_seq.
Ordering selectors_cmp(const std::vector<IndexSelector>& a, const std::vector<IndexSelector>& b) {
  return cmp_seq(a, b, cmp_selector);
}

// Length first, then eq_selector on each position, which agrees with selectors_cmp.
bool selectors_eq(const std::vector<IndexSelector>& a, const std::vector<IndexSelector>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!eq_selector(a[i], b[i])) return false;
  return true;
}

// The single entry point for ordering. Every child comparison comes back through here, so the
// stack is checked at each level. Once stack_is_low reports true, the rest of the walk runs in
// IterativeCmp.
Ordering expr_cmp(const Expr& a, const Expr& b) {
  if (stack_is_low()) [[unlikely]] return cmp_without_recursion(a, b);
  return cmp_recursive(a, b);
}

namespace {
Ordering cmp_recursive(const Expr& a0, const Expr& b0) {
  // Let chains (the shape of lowered programs) are compared in a loop.
  const Expr* pa = &a0;
  const Expr* pb = &b0;
  // Each Let level costs one iteration instead of one frame, while the bound values still recurse
  // through expr_cmp. The loop ends when either side stops being a Let; if only one side does, the
  // kind comparison below decides.
  while (is<Expr::Let>(*pa) && is<Expr::Let>(*pb)) {
    const auto* x = as<Expr::Let>(*pa);
    const auto* y = as<Expr::Let>(*pb);
    ORMIK_CMP_STEP(cmp_names(x->names, y->names));
    ORMIK_CMP_STEP(expr_cmp(*x->value, *y->value));
    pa = x->body.get();
    pb = y->body.get();
  }
  const Expr& a = *pa;
  const Expr& b = *pb;
  // Kinds order by their index in Expr's variant, before any payload is examined.
  ORMIK_CMP_STEP(cmp_num(a.v.index(), b.v.index()));
  switch (kind_of(a)) {
    case ExprKind::Var: {
      auto* x = as<Expr::Var>(a);
      auto* y = as<Expr::Var>(b);
      ORMIK_CMP_STEP(cmp_text(x->name, y->name));
      // An absent qualifier sorts before a present one. With equal names, an unqualified x is Less
      // than any qualified x, and two qualified ones then compare by qualifier text.
      ORMIK_CMP_STEP(cmp_num(x->qualifier.has_value(), y->qualifier.has_value()));
      return x->qualifier ? cmp_text(*x->qualifier, *y->qualifier) : Ordering::Equal;
    }
    case ExprKind::Lam: return cmp_lam(*as<Expr::Lam>(a), *as<Expr::Lam>(b));
    case ExprKind::Let: return expr_cmp_let(*as<Expr::Let>(a), *as<Expr::Let>(b));
    case ExprKind::Pi: return expr_cmp_pi(*as<Expr::Pi>(a), *as<Expr::Pi>(b));
    case ExprKind::App: {
      auto* x = as<Expr::App>(a);
      auto* y = as<Expr::App>(b);
      ORMIK_CMP_STEP(expr_cmp(*x->head, *y->head));
      return cmp_exprs(x->args, y->args);
    }
    case ExprKind::TensorIndex: {
      auto* x = as<Expr::TensorIndex>(a);
      auto* y = as<Expr::TensorIndex>(b);
      ORMIK_CMP_STEP(expr_cmp(*x->receiver, *y->receiver));
      return selectors_cmp(x->selectors, y->selectors);
    }
    case ExprKind::TensorT: {
      auto* x = as<Expr::TensorT>(a);
      auto* y = as<Expr::TensorT>(b);
      ORMIK_CMP_STEP(expr_cmp(*x->elem, *y->elem));
      return expr_cmp(*x->shape, *y->shape);
    }
    case ExprKind::Tensor: return cmp_exprs(as<Expr::Tensor>(a)->elems, as<Expr::Tensor>(b)->elems);
    case ExprKind::ListT: return expr_cmp(*as<Expr::ListT>(a)->elem, *as<Expr::ListT>(b)->elem);
    case ExprKind::List: return cmp_exprs(as<Expr::List>(a)->elems, as<Expr::List>(b)->elems);
    case ExprKind::RecordT: return cmp_fields(as<Expr::RecordT>(a)->fields, as<Expr::RecordT>(b)->fields);
    case ExprKind::Record: return cmp_fields(as<Expr::Record>(a)->fields, as<Expr::Record>(b)->fields);
    case ExprKind::Unknown: return cmp_num(as<Expr::Unknown>(a)->id, as<Expr::Unknown>(b)->id);
    // These kinds carry no compared payload, so any two of the same kind are Equal.
    case ExprKind::U:
    case ExprKind::Bool:
    case ExprKind::StringT:
    case ExprKind::Todo:
      return Ordering::Equal;
    case ExprKind::IntT: return cmp_num(as<Expr::IntT>(a)->bits, as<Expr::IntT>(b)->bits);
    case ExprKind::FloatT: {
      auto* x = as<Expr::FloatT>(a);
      auto* y = as<Expr::FloatT>(b);
      // The bfloat flag decides before the width: false sorts first, so every non-bfloat FloatT
      // precedes every bfloat one.
      ORMIK_CMP_STEP(cmp_num(x->bfloat, y->bfloat));
      return cmp_num(x->bits, y->bits);
    }
    case ExprKind::Int: return cmp_num(as<Expr::Int>(a)->value, as<Expr::Int>(b)->value);
    case ExprKind::Float:
      // Ordering the keys gives a total order that agrees with equality on bits. -0.0 sorts below
      // +0.0, and NaNs take fixed places at the ends instead of comparing Equal to everything.
      return cmp_num(float_order_key(as<Expr::Float>(a)->value), float_order_key(as<Expr::Float>(b)->value));
    case ExprKind::String: return cmp_text(as<Expr::String>(a)->value, as<Expr::String>(b)->value);
    case ExprKind::Tuple: return cmp_exprs(as<Expr::Tuple>(a)->elems, as<Expr::Tuple>(b)->elems);
    case ExprKind::TupleT: return cmp_exprs(as<Expr::TupleT>(a)->elems, as<Expr::TupleT>(b)->elems);
    case ExprKind::If: return expr_cmp_if(*as<Expr::If>(a), *as<Expr::If>(b));
    case ExprKind::InMemoryTensor: {
      auto* x = as<Expr::InMemoryTensor>(a);
      auto* y = as<Expr::InMemoryTensor>(b);
      // Different holders order by address: fixed while both live.
      ORMIK_CMP_STEP(cmp_num(reinterpret_cast<uintptr_t>(x->handle.get()),
                             reinterpret_cast<uintptr_t>(y->handle.get())));
      return expr_cmp(*x->ty, *y->ty);
    }
  }
  return Ordering::Equal;
}

}  // namespace

bool expr_eq(const Expr& a0, const Expr& b0) {
  // Equality agrees with the order, which has a walk of its own for terms
  // nested deeper than the stack allows.
  if (stack_is_low()) [[unlikely]] return cmp_without_recursion(a0, b0) == Ordering::Equal;
  // Let chains (the shape of lowered programs) are compared in a loop.
  const Expr* pa = &a0;
  const Expr* pb = &b0;
  while (is<Expr::Let>(*pa) && is<Expr::Let>(*pb)) {
    const auto* x = as<Expr::Let>(*pa);
    const auto* y = as<Expr::Let>(*pb);
    // Names are compared as whole vectors, which gives the same answer as cmp_names returning
    // Equal.
    if (x->names != y->names || !expr_eq(*x->value, *y->value)) return false;
    pa = x->body.get();
    pb = y->body.get();
  }
  const Expr& a = *pa;
  const Expr& b = *pb;
  // A difference in kind ends the comparison before any payload is read, matching the order.
  if (a.v.index() != b.v.index()) return false;
  switch (kind_of(a)) {
    case ExprKind::Var: {
      auto* x = as<Expr::Var>(a);
      auto* y = as<Expr::Var>(b);
      // std::optional equality treats two absent qualifiers as equal and one absent and one
      // present as unequal, as the order does.
      return x->name == y->name && x->qualifier == y->qualifier;
    }
    case ExprKind::Lam: {
      auto* x = as<Expr::Lam>(a);
      auto* y = as<Expr::Lam>(b);
      return x->params == y->params && expr_eq(*x->body, *y->body);
    }
    case ExprKind::Let: {
      auto* x = as<Expr::Let>(a);
      auto* y = as<Expr::Let>(b);
      return x->names == y->names && expr_eq(*x->value, *y->value) && expr_eq(*x->body, *y->body);
    }
    case ExprKind::Pi: return eq_pi(*as<Expr::Pi>(a), *as<Expr::Pi>(b));
    case ExprKind::App: {
      auto* x = as<Expr::App>(a);
      auto* y = as<Expr::App>(b);
      return expr_eq(*x->head, *y->head) && eq_exprs(x->args, y->args);
    }
    case ExprKind::TensorIndex: {
      auto* x = as<Expr::TensorIndex>(a);
      auto* y = as<Expr::TensorIndex>(b);
      return expr_eq(*x->receiver, *y->receiver) && selectors_eq(x->selectors, y->selectors);
    }
    case ExprKind::TensorT: {
      auto* x = as<Expr::TensorT>(a);
      auto* y = as<Expr::TensorT>(b);
      return expr_eq(*x->elem, *y->elem) && expr_eq(*x->shape, *y->shape);
    }
    case ExprKind::Tensor: return eq_exprs(as<Expr::Tensor>(a)->elems, as<Expr::Tensor>(b)->elems);
    case ExprKind::ListT: return expr_eq(*as<Expr::ListT>(a)->elem, *as<Expr::ListT>(b)->elem);
    case ExprKind::List: return eq_exprs(as<Expr::List>(a)->elems, as<Expr::List>(b)->elems);
    case ExprKind::RecordT: return eq_fields(as<Expr::RecordT>(a)->fields, as<Expr::RecordT>(b)->fields);
    case ExprKind::Record: return eq_fields(as<Expr::Record>(a)->fields, as<Expr::Record>(b)->fields);
    case ExprKind::Unknown: return as<Expr::Unknown>(a)->id == as<Expr::Unknown>(b)->id;
    case ExprKind::U:
    case ExprKind::Bool:
    case ExprKind::StringT:
    case ExprKind::Todo:
      return true;
    case ExprKind::IntT: return as<Expr::IntT>(a)->bits == as<Expr::IntT>(b)->bits;
    case ExprKind::FloatT: {
      auto* x = as<Expr::FloatT>(a);
      auto* y = as<Expr::FloatT>(b);
      return x->bfloat == y->bfloat && x->bits == y->bits;
    }
    case ExprKind::Int: return as<Expr::Int>(a)->value == as<Expr::Int>(b)->value;
    // Equal bits means equal order keys, so this agrees with the Float case of the order. Unlike
    // ==, it separates 0.0 from -0.0 and makes NaNs with identical bits equal.
    case ExprKind::Float: return float_bits(as<Expr::Float>(a)->value) == float_bits(as<Expr::Float>(b)->value);
    case ExprKind::String: return as<Expr::String>(a)->value == as<Expr::String>(b)->value;
    case ExprKind::Tuple: return eq_exprs(as<Expr::Tuple>(a)->elems, as<Expr::Tuple>(b)->elems);
    case ExprKind::TupleT: return eq_exprs(as<Expr::TupleT>(a)->elems, as<Expr::TupleT>(b)->elems);
    case ExprKind::If: {
      auto* x = as<Expr::If>(a);
      auto* y = as<Expr::If>(b);
      return expr_eq(*x->cond, *y->cond) && expr_eq(*x->then, *y->then) && expr_eq(*x->else_, *y->else_);
    }
    case ExprKind::InMemoryTensor: {
      auto* x = as<Expr::InMemoryTensor>(a);
      auto* y = as<Expr::InMemoryTensor>(b);
      // Handle equality compares the held pointers, the same addresses the order compares.
      return x->handle == y->handle && expr_eq(*x->ty, *y->ty);
    }
  }
  return false;
}

// Term order ignores locations, so locations have their own order: line, column, the line span,
// the column span, and the file name last.
Ordering source_loc_cmp(const SourceLoc& a, const SourceLoc& b) {
  ORMIK_CMP_STEP(cmp_num(a.line, b.line));
  ORMIK_CMP_STEP(cmp_num(a.column, b.column));
  ORMIK_CMP_STEP(cmp_num(a.lines.first, b.lines.first));
  ORMIK_CMP_STEP(cmp_num(a.lines.second, b.lines.second));
  ORMIK_CMP_STEP(cmp_num(a.columns.first, b.columns.first));
  ORMIK_CMP_STEP(cmp_num(a.columns.second, b.columns.second));
  return cmp_text(a.file.str(), b.file.str());
}

}  // namespace ormik::core
