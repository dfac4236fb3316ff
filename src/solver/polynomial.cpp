#include "solver/polynomial.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "core/builtins.h"

namespace ormik::solver {

using core::Expr;

namespace {

// Atoms are numbered in the order first met, over both sides of one
// equation, so that equal atoms get equal numbers.
using Atom = uint32_t;
// Atoms ascending, each with its exponent (at least 1).
using Monomial = std::vector<std::pair<Atom, uint32_t>>;
// Coefficients by monomial, none of them 0; the empty monomial is the
// constant term.
using Poly = std::map<Monomial, int64_t>;

// Past this many monomials a term is left to the rules: expanding products
// of sums could otherwise take time and memory exponential in the term.
constexpr size_t kMaxTerms = 256;

// acc += c * m, checked; false on overflow or when the result grows too large.
bool accumulate(Poly& acc, const Monomial& m, int64_t c) {
  auto [it, inserted] = acc.try_emplace(m, c);
  if (!inserted) {
    int64_t sum;
    if (__builtin_add_overflow(it->second, c, &sum)) return false;
    it->second = sum;
  }
  if (it->second == 0) acc.erase(it);
  return acc.size() <= kMaxTerms;
}

std::optional<Poly> sum(Poly a, const Poly& b, bool subtract) {
  for (const auto& [m, c] : b) {
    int64_t term = c;
    if (subtract && __builtin_sub_overflow(int64_t{0}, c, &term)) return std::nullopt;
    if (!accumulate(a, m, term)) return std::nullopt;
  }
  return a;
}

std::optional<Monomial> times(const Monomial& a, const Monomial& b) {
  Monomial out;
  out.reserve(a.size() + b.size());
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      out.push_back(a[i++]);
    } else if (i == a.size() || b[j].first < a[i].first) {
      out.push_back(b[j++]);
    } else {
      uint32_t e;
      if (__builtin_add_overflow(a[i].second, b[j].second, &e)) return std::nullopt;
      out.emplace_back(a[i].first, e);
      ++i;
      ++j;
    }
  }
  return out;
}

std::optional<Poly> product(const Poly& a, const Poly& b) {
  Poly out;
  for (const auto& [ma, ca] : a) {
    for (const auto& [mb, cb] : b) {
      int64_t c;
      if (__builtin_mul_overflow(ca, cb, &c)) return std::nullopt;
      std::optional<Monomial> m = times(ma, mb);
      if (!m || !accumulate(out, *m, c)) return std::nullopt;
    }
  }
  return out;
}

enum class Op : uint8_t { Add, Sub, Mul, Neg };

// The operation an application stands for, when it is one of the four
// with its own argument count. Qualifiers play no part, as in the prover.
std::optional<Op> arithmetic_op(const Expr::App& app) {
  const auto* head = core::as<Expr::Var>(*app.head);
  if (!head) return std::nullopt;
  const size_t n = app.args.size();
  switch (core::builtin_id(head->name)) {
    case core::BuiltinId::Add: return n == 2 ? std::optional<Op>(Op::Add) : std::nullopt;
    case core::BuiltinId::Sub: return n == 2 ? std::optional<Op>(Op::Sub) : std::nullopt;
    case core::BuiltinId::Mul: return n == 2 ? std::optional<Op>(Op::Mul) : std::nullopt;
    case core::BuiltinId::Neg: return n == 1 ? std::optional<Op>(Op::Neg) : std::nullopt;
    default: return std::nullopt;
  }
}

class Normaliser {
 public:
  // The normal form of `e`, walked with an explicit stack: dimension terms
  // can be as deep as the user's arithmetic.
  std::optional<Poly> run(const Expr& e) {
    stack_.clear();
    values_.clear();
    if (!visit(e)) return std::nullopt;
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.next < f.app->args.size()) {
        const Expr& arg = f.app->args[f.next++];
        if (!visit(arg)) return std::nullopt;
        continue;
      }
      const Op op = f.op;
      stack_.pop_back();
      if (!combine(op)) return std::nullopt;
    }
    return std::move(values_.back());
  }

  // Whether a term other than a literal, variable, unknown or arithmetic
  // application stood as an atom.
  bool used_opaque() const { return !opaque_.empty(); }

  // The term an atom was first met as; it lives as long as the sides.
  const Expr& term_of(Atom a) const { return *terms_[a]; }

  // The unknown an atom stands for, or none for a symbol.
  std::optional<uint64_t> unknown_of(Atom a) const {
    for (const auto& [id, atom] : unknowns_)
      if (atom == a) return id;
    return std::nullopt;
  }

 private:
  struct Frame {
    const Expr::App* app;
    Op op;
    size_t next;
  };

  // A leaf pushes its value, an arithmetic application a frame.
  bool visit(const Expr& e) {
    if (const auto* i = core::as<Expr::Int>(e)) {
      Poly p;
      if (i->value != 0) p.emplace(Monomial{}, i->value);
      values_.push_back(std::move(p));
      return true;
    }
    if (const auto* v = core::as<Expr::Var>(e)) return push_atom(names_.try_emplace(v->name, next_atom_).first->second, e);
    if (const auto* u = core::as<Expr::Unknown>(e)) return push_atom(unknowns_.try_emplace(u->id, next_atom_).first->second, e);
    if (core::is<Expr::TensorIndex>(e)) return push_opaque(e);
    const auto* app = core::as<Expr::App>(e);
    if (!app) return false;
    const std::optional<Op> op = arithmetic_op(*app);
    if (!op) return core::is<Expr::Var>(*app->head) && push_opaque(e);
    stack_.push_back(Frame{app, *op, 0});
    return true;
  }

  // Any other named application or a subscript (max(s), s[0], r.k,
  // n / 2) is one value, whatever it is: equal terms are one atom, so
  // (s[0] + 3) - (s[0] + 1) is 2.
  bool push_opaque(const Expr& e) { return push_atom(opaque_.try_emplace(&e, next_atom_).first->second, e); }

  bool push_atom(Atom a, const Expr& e) {
    if (a == next_atom_) {
      ++next_atom_;
      terms_.push_back(&e);
    }
    values_.push_back(Poly{{Monomial{{a, 1}}, 1}});
    return true;
  }

  bool combine(Op op) {
    if (op == Op::Neg) {
      std::optional<Poly> r = sum(Poly{}, values_.back(), true);
      if (!r) return false;
      values_.back() = std::move(*r);
      return true;
    }
    Poly b = std::move(values_.back());
    values_.pop_back();
    Poly& a = values_.back();
    std::optional<Poly> r = op == Op::Mul ? product(a, b) : sum(std::move(a), b, op == Op::Sub);
    if (!r) return false;
    a = std::move(*r);
    return true;
  }

  std::map<std::string_view, Atom> names_;
  std::map<uint64_t, Atom> unknowns_;
  struct TermLess {
    bool operator()(const Expr* a, const Expr* b) const { return core::expr_cmp(*a, *b) == core::Ordering::Less; }
  };
  std::map<const Expr*, Atom, TermLess> opaque_;
  Atom next_atom_ = 0;
  std::vector<const Expr*> terms_;
  std::vector<Frame> stack_;
  std::vector<Poly> values_;
};

// The normal form of lhs - rhs, atoms numbered in `n`; none when a side has
// no normal form.
std::optional<Poly> difference(Normaliser& n, const Expr& lhs, const Expr& rhs) {
  std::optional<Poly> l = n.run(lhs);
  if (!l) return std::nullopt;
  std::optional<Poly> r = n.run(rhs);
  if (!r) return std::nullopt;
  return sum(std::move(*l), *r, true);
}

}  // namespace

std::optional<bool> decide_by_normal_form(const Expr& lhs, const Expr& rhs) {
  Normaliser n;
  std::optional<Poly> l = n.run(lhs);
  if (!l) return std::nullopt;
  std::optional<Poly> r = n.run(rhs);
  if (!r) return std::nullopt;
  if (*l == *r) return true;
  if (!n.used_opaque()) return false;
  // Atoms that differ as written may still be equal (f(n + 1) and
  // f(1 + n), n / 1 and n): only a difference that is a number says no.
  std::optional<Poly> diff = sum(std::move(*l), *r, true);
  if (diff && diff->size() == 1 && diff->begin()->first.empty()) return false;
  return std::nullopt;
}

std::optional<LinearForm> linear_form(const Expr& lhs, const Expr& rhs) {
  Normaliser n;
  std::optional<Poly> diff = difference(n, lhs, rhs);
  if (!diff) return std::nullopt;
  LinearForm form;
  for (const auto& [m, c] : *diff) {
    if (m.empty()) {
      form.c = c;
      continue;
    }
    // Monomials are unique keys: a second one is another atom or power.
    if (form.unknown || m.size() != 1 || m[0].second != 1) return std::nullopt;
    form.unknown = n.unknown_of(m[0].first);
    if (!form.unknown) return std::nullopt;
    form.a = c;
  }
  return form;
}

namespace {

// A monomial as a product of its atoms' terms, each power written out.
Expr monomial_term(const Monomial& m, const Normaliser& n) {
  std::optional<Expr> out;
  for (const auto& [atom, power] : m) {
    for (uint32_t i = 0; i < power; ++i) {
      Expr factor = n.term_of(atom);
      out = out ? core::mk::call("__mul__", {std::move(*out), std::move(factor)}) : std::move(factor);
    }
  }
  return std::move(*out);
}

// The sum of coefficient times monomial over `p`, written as a size is:
// the positive terms first, the negative ones subtracted, the constant
// last (m - 1, 2 * m + 3).
std::optional<Expr> polynomial_term(const Poly& p, const Normaliser& n) {
  std::optional<Expr> out;
  const auto constant_at = p.find(Monomial{});
  int64_t constant = constant_at == p.end() ? 0 : constant_at->second;
  for (const bool positive : {true, false}) {
    // With no positive term the constant leads, when it is one (2 - m).
    if (!positive && !out && constant > 0) {
      out = core::mk::int_(constant);
      constant = 0;
    }
    for (const auto& [m, c] : p) {
      if (m.empty() || (c > 0) != positive) continue;
      int64_t size = c;
      if (!positive && __builtin_sub_overflow(int64_t{0}, c, &size)) return std::nullopt;
      Expr term = monomial_term(m, n);
      if (size != 1) term = core::mk::call("__mul__", {core::mk::int_(size), std::move(term)});
      if (!out) {
        out = positive ? std::move(term) : core::mk::call("__sub__", {core::mk::int_(0), std::move(term)});
      } else {
        out = core::mk::call(positive ? "__add__" : "__sub__", {std::move(*out), std::move(term)});
      }
    }
  }
  if (constant > 0) return core::mk::call("__add__", {std::move(*out), core::mk::int_(constant)});
  if (constant < 0 && constant != std::numeric_limits<int64_t>::min()) {
    return core::mk::call("__sub__", {std::move(*out), core::mk::int_(-constant)});
  }
  if (constant < 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<SymbolicSolution> solve_symbolically(const Expr& lhs, const Expr& rhs) {
  Normaliser n;
  std::optional<Poly> diff = difference(n, lhs, rhs);
  if (!diff) return std::nullopt;
  // diff is a * x + rest: x alone and to the first power, rest free of
  // unknowns and holding a symbol.
  std::optional<uint64_t> unknown;
  int64_t a = 0;
  Poly rest;
  bool symbolic = false;
  for (const auto& [m, c] : *diff) {
    bool has_unknown = false;
    for (const auto& [atom, power] : m) has_unknown = has_unknown || n.unknown_of(atom).has_value();
    if (!has_unknown) {
      symbolic = symbolic || !m.empty();
      rest.emplace(m, c);
      continue;
    }
    if (unknown || m.size() != 1 || m[0].second != 1) return std::nullopt;
    unknown = n.unknown_of(m[0].first);
    a = c;
  }
  if (!unknown || !symbolic) return std::nullopt;
  // x = -rest / a, term by term; a of -1 negates without dividing.
  bool symbols_divide = true;
  bool constant_divides = true;
  Poly value;
  for (const auto& [m, c] : rest) {
    if (a != -1 && c % a != 0) {
      (m.empty() ? constant_divides : symbols_divide) = false;
      continue;
    }
    int64_t q = a == -1 ? c : c / a;
    if (a != -1 && __builtin_sub_overflow(int64_t{0}, q, &q)) return std::nullopt;
    if (q != 0) value.emplace(m, q);
  }
  if (!symbols_divide) return std::nullopt;
  if (!constant_divides) return SymbolicSolution{*unknown, std::nullopt};
  std::optional<Expr> term = polynomial_term(value, n);
  if (!term) return std::nullopt;
  return SymbolicSolution{*unknown, std::move(*term)};
}

}  // namespace ormik::solver
