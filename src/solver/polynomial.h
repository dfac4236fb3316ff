// Dimension terms as polynomials: sums of monomials with integer
// coefficients over the symbols (variables) and unknowns of the terms.
//
// The shape prover's rewrite rules cannot prove every identity of ring
// arithmetic (h - 3 + 1 = h - 2, or (n + 1) * 2 = 2 * n + 2, the output
// sizes of every convolution), and on a false equation they grow the
// e-graph to its node limit before giving up. A term built only from
// `__add__`, `__sub__`, `__mul__` (two arguments each), `__neg__` (one),
// integer literals, variables and unknowns has a unique normal form as a
// polynomial, so two such terms are equal for every value of their
// symbols exactly when their normal forms are: one comparison decides.
// Any other named application or subscript (max(s), s[0]) stands as an
// atom of its own, equal terms as one; since differently written atoms may
// still be equal, normal forms over such atoms refute an equation only
// when its sides differ by a number.
//
// Arithmetic is checked: a coefficient that leaves the signed 64-bit range,
// or a normal form of more than a few hundred monomials, gives no normal
// form, and the equation goes to the rules as before.
#pragma once

#include <optional>

#include "core/expr.h"

namespace ormik::solver {

// True when both sides have normal forms and they are equal, false when
// they differ (by a number alone, where atoms of other terms are in them),
// none otherwise (overflow, size, atoms that may yet be equal).
std::optional<bool> decide_by_normal_form(const core::Expr& lhs, const core::Expr& rhs);

// lhs == rhs as a * x + c == 0, when both sides have normal forms whose
// difference holds no symbol and at most one unknown x, to the first power
// only. Without x (the unknowns cancel), `unknown` is none and `a` is 0.
struct LinearForm {
  std::optional<uint64_t> unknown;
  int64_t a = 0;
  int64_t c = 0;
};
std::optional<LinearForm> linear_form(const core::Expr& lhs, const core::Expr& rhs);

// lhs == rhs as a * x + p == 0 where p holds symbols (variables, or atoms
// of other terms) and no unknown: x is -p / a for every value of the
// symbols when a divides each of p's coefficients, and no integer at all
// when a divides those of its symbols but not its constant (2 * x == 2 * m
// + 1). None otherwise: more unknowns, a power of x, no symbol in p (that
// is `linear_form`'s case), or a solution only some values of the symbols
// allow (2 * x == m).
struct SymbolicSolution {
  uint64_t unknown = 0;
  // The term x equals; none when no integer solves the equation.
  std::optional<core::Expr> value;
};
std::optional<SymbolicSolution> solve_symbolically(const core::Expr& lhs, const core::Expr& rhs);

}  // namespace ormik::solver
