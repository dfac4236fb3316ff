// The two ways the rest of the system type-checks a term on its own, outside
// a compiler pass: the type_checker instance of the elaborator in a fresh
// state with flexible literals, then the pending constraints solved and the
// open literal types defaulted. Nothing of the state survives the call;
// constraints still pending at the end are dropped unreported. An error comes
// back with every unknown solved so far substituted into its terms.
#pragma once

#include <string>
#include <vector>

#include "core/elaborator/elaborator.h"

namespace ormik::core {

// Checks `term` against `expected` (any rank).
Result<void> type_check_against(const Expr& expected, const Expr& term, const Scope& scope,
                                const Env& env);

// The type of `term` with every solution substituted (not evaluated).
Result<Expr> type_check_infer(const Expr& term, const Scope& scope, const Env& env);

// The type of an op's call on its arguments, as `type_check_infer` gives
// it, except that an `append` equation left waiting that no values of its
// unknowns satisfy fails the check: the arguments' shapes are all known,
// and nothing later could solve it.
Result<Expr> type_check_infer_op_call(const Expr& call, const Scope& scope, const Env& env);

// The types of a call's arguments and of the call itself, inferred in one
// check: each of `args` in order, then `call` with `names[i]` in scope at
// the type of `args[i]`, its waiting `append` equations judged as by
// `type_check_infer_op_call`. A literal that an argument leaves open (an int
// beside a tensor in a record) so takes the type the call gives it, as the
// check of the call written with the arguments themselves does, not its
// default.
struct CallTypes {
  ExprList args;
  Expr call;
};
Result<CallTypes> type_check_infer_call(const ExprList& args, const std::vector<std::string>& names,
                                        const Expr& call, const Scope& scope, const Env& env);

// The same for a caller that knows no type in `scope` holds an unknown: the
// look through the whole scope for them is skipped, which matters to callers
// that infer once per binding of a growing scope.
Result<Expr> type_check_infer_in_unknown_free_scope(const Expr& term, const Scope& scope, const Env& env);

// A type as `type_check_infer` gives it (or, with `scope_free_of_unknowns`,
// `type_check_infer_in_unknown_free_scope`), and whether it is closed: a
// settled type as elaboration found it, before pending constraints were
// solved and open literal types defaulted. A closed term has that type
// wherever it stands, since no context can refine a type without unknowns.
struct InferredType {
  Expr type;
  bool closed = false;
};
Result<InferredType> type_check_infer_closed(const Expr& term, const Scope& scope, const Env& env,
                                             bool scope_free_of_unknowns);

}  // namespace ormik::core
