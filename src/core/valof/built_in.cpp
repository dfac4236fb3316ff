#include "core/valof/built_in.h"

#include <cstdint>
#include <limits>

#include "core/builtins.h"
#include "platform/base/format.h"
#include "platform/base/int_arith.h"

namespace ormik::core {
namespace {

// User integers wrap modulo 2^64: the arithmetic goes through uint64_t, where
// overflow is defined, and back (a modular conversion since C++20).

const int64_t* int_value(const Expr& e) {
  const auto* i = as<Expr::Int>(e);
  return i ? &i->value : nullptr;
}

Expr rebuilt(const char* name, ExprList args) { return mk::call(name, std::move(args)); }

// Every built-in has one arity; another count is an error here rather than
// an application left standing to fail somewhere unrelated later.
[[gnu::cold]] CoreError wrong_count(const char* name, uint64_t expected, const ExprList& args) {
  return CoreError::WrongArgumentCount{expected, args.size(), mk::var(name)};
}

}  // namespace

// a + b; 0 is an identity on either side.
Result<Expr> builtin_add(ExprList args, const Env&) {
  if (args.size() != 2) return wrong_count("__add__", 2, args);
  const int64_t* a = int_value(args[0]);
  const int64_t* b = int_value(args[1]);
  if (a && b) return mk::int_(wrap_add(*a, *b));
  if (a && *a == 0) return std::move(args[1]);
  if (b && *b == 0) return std::move(args[0]);
  return rebuilt("__add__", std::move(args));
}

// a - b; 0 is an identity on the right only, and (p + q) - p is q.
Result<Expr> builtin_sub(ExprList args, const Env&) {
  if (args.size() != 2) return wrong_count("__sub__", 2, args);
  const int64_t* a = int_value(args[0]);
  const int64_t* b = int_value(args[1]);
  if (a && b) return mk::int_(wrap_sub(*a, *b));
  if (b && *b == 0) return std::move(args[0]);
  if (auto* sum = as<Expr::App>(args[0]); sum && sum->args.size() == 2) {
    const auto* head = as<Expr::Var>(*sum->head);
    if (head && !head->qualifier && head->name == "__add__") {
      if (expr_eq(sum->args[0], args[1])) return std::move(sum->args[1]);
      if (expr_eq(sum->args[1], args[1])) return std::move(sum->args[0]);
    }
  }
  return rebuilt("__sub__", std::move(args));
}

// a * b; 0 absorbs, 1 is an identity.
Result<Expr> builtin_mul(ExprList args, const Env&) {
  if (args.size() != 2) return wrong_count("__mul__", 2, args);
  const int64_t* a = int_value(args[0]);
  const int64_t* b = int_value(args[1]);
  if (a && b) return mk::int_(wrap_mul(*a, *b));
  if ((a && *a == 0) || (b && *b == 0)) return mk::int_(0);
  if (a && *a == 1) return std::move(args[1]);
  if (b && *b == 1) return std::move(args[0]);
  return rebuilt("__mul__", std::move(args));
}

// a / b rounded toward negative infinity, as the generated code divides
// (floor division), so a literal operand gives the same answer at compile
// time as at run time. A literal stride of 0 in a signature reaches here
// from user code, so the undefined quotients are errors, not crashes.
Result<Expr> builtin_truediv(ExprList args, const Env&) {
  if (args.size() != 2) return wrong_count("__truediv__", 2, args);
  const int64_t* a = int_value(args[0]);
  const int64_t* b = int_value(args[1]);
  if (a && b) {
    if (*b == 0) {
      return CoreError(CoreError::InvalidArguments{
          format("integer division by zero in `{}`", rebuilt("__truediv__", std::move(args)))});
    }
    if (*b == -1 && *a == std::numeric_limits<int64_t>::min()) {
      return CoreError(CoreError::InvalidArguments{
          format("integer division overflow in `{}`", rebuilt("__truediv__", std::move(args)))});
    }
    return mk::int_(floor_div(*a, *b));
  }
  if (a && *a == 0) return mk::int_(0);
  if (b && *b == 1) return std::move(args[0]);
  return rebuilt("__truediv__", std::move(args));
}

Result<Expr> builtin_neg(ExprList args, const Env&) {
  if (args.size() != 1) return wrong_count("__neg__", 1, args);
  if (const int64_t* a = int_value(args[0])) return mk::int_(wrap_neg(*a));
  return rebuilt("__neg__", std::move(args));
}

Result<Expr> builtin_pos(ExprList args, const Env&) {
  if (args.size() != 1) return wrong_count("__pos__", 1, args);
  return std::move(args[0]);
}

// Concatenation of list literals; the empty list is an identity.
Result<Expr> builtin_append(ExprList args, const Env&) {
  if (args.size() != 2) return wrong_count("append", 2, args);
  auto* a = as<Expr::List>(args[0]);
  auto* b = as<Expr::List>(args[1]);
  if (a && b) {
    ExprList elems = std::move(a->elems);
    elems.reserve(elems.size() + b->elems.size());
    for (Expr& x : b->elems) elems.push_back(std::move(x));
    return mk::list(std::move(elems));
  }
  if (a && a->elems.empty()) return std::move(args[1]);
  if (b && b->elems.empty()) return std::move(args[0]);
  return rebuilt("append", std::move(args));
}

ValofBuiltinTable builtin_table() {
  ValofBuiltinTable table;
  for (size_t i = 0; i < kBuiltinCount; ++i) {
    const auto id = static_cast<BuiltinId>(i);
    if (BuiltinValueFn fn = builtin_value_fn(id)) table.emplace(builtin_name(id), fn);
  }
  return table;
}

const ValofBuiltinTable& valof_builtins() {
  // A function-local static: initialised once, safely under concurrent first use.
  static const ValofBuiltinTable table = builtin_table();
  return table;
}

}  // namespace ormik::core
