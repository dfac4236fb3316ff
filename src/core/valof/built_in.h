// The built-in value functions that evaluation folds (the registry's value
// column): integer arithmetic on literals, the identities of 0 and 1, and
// the concatenation of list literals. Anything that still holds a variable
// stays an application.
//
// Each takes the evaluated arguments (taken over) and the application's
// environment (unread). Another argument count than the function's fails
// with WrongArgumentCount, whose callee is the built-in's variable. Integer
// division floors; a literal divisor 0, or INT64_MIN / -1, is
// InvalidArguments.
#pragma once

#include "core/valof/valof.h"

namespace ormik::core {

// The registry's rows with a value function, by name.
ValofBuiltinTable builtin_table();

Result<Expr> builtin_append(ExprList args, const Env& env);
Result<Expr> builtin_pos(ExprList args, const Env& env);
Result<Expr> builtin_neg(ExprList args, const Env& env);
Result<Expr> builtin_add(ExprList args, const Env& env);
Result<Expr> builtin_mul(ExprList args, const Env& env);
Result<Expr> builtin_sub(ExprList args, const Env& env);
Result<Expr> builtin_truediv(ExprList args, const Env& env);

}  // namespace ormik::core
