// Shortcuts of type_check_infer for the calls that nearly every call of an
// op on concrete tensors makes: a function applied to arguments whose types
// are settled. Each shortcut answers only where it is certain to give what
// the general check would (the same type, with the same locations); for any
// other call, and for any call the general check would refuse, it declines,
// and the general path runs and reports the error.
#pragma once

#include <optional>

#include "core/elaborator/elaborator.h"

namespace ormik::core {

// The result type of `term` when it is a call that a shortcut answers, else
// none. Two shortcuts, tried in turn on one look-up of the callee:
// - a function without implicit parameters whose parameter and result types
//   are settled, applied to arguments of exactly those types;
// - a function whose implicit parameters are all dimensions (i64) that its
//   tensor parameters name, applied to tensors of settled types, possibly
//   with leading dimensions to map over: the dimensions are read off the
//   arguments.
std::optional<Expr> call_shortcut_type(const Expr& term, const Scope& scope);

// An argument's type as inference finds it, for the arguments whose
// inference changes nothing: an in-memory tensor's own, a name's from the
// scope (or its built-in signature). Null for any other term.
const Expr* shortcut_argument_type(const Expr& arg, const Scope& scope);

}  // namespace ormik::core
