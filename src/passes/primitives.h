// Primitive tables: per pass, the handlers of the built-in operations whose
// elaboration needs more than an application against a Pi signature.
//
// The application step of a pass looks a `Var` head up in its own table by
// name alone (shadowing locals do not matter) and hands the whole application,
// arguments unelaborated, to the handler; the handler's result is the step's
// result. A handler elaborates its arguments only with its own pass's
// instance of the elaborator, and checks a fixed argument count before it
// elaborates anything (WrongArgumentCount with the callee `Var` of the
// primitive's name).
//
// Each table is built on first use, once per process, and only read after.
// Which primitive each pass accepts, and the rule that handles it there, is
// one grid in primitives.cpp. Most rules are written once over the pass
// (the `handle_*_rule` templates of src/passes/common); the handlers below
// are the ones whose code is their pass's own.
#pragma once

#include "passes/common/vjp_rule.h"
#include "passes/pass.h"

namespace ormik::passes {

// adapt: the type alone (type_checker), the application rebuilt (add_casts,
// and instantiate_helpers with a named helper replaced by its instance), or
// its expansion into records, tuples and helper calls (mapper).
Result<HandlerOutput<TypeChecker>> type_checker_handle_adapt(const ExprList& args, const Scope& scope,
                                                             const Env& env, const TypeChecker& pass,
                                                             ElabState& state);
Result<HandlerOutput<AddCasts>> add_casts_handle_adapt(const ExprList& args, const Scope& scope, const Env& env,
                                                       const AddCasts& pass, ElabState& state);
Result<HandlerOutput<Mapper>> mapper_handle_adapt(const ExprList& args, const Scope& scope, const Env& env,
                                                  const Mapper& pass, MapperState& state);
Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_adapt(const ExprList& args,
                                                                           const Scope& scope, const Env& env,
                                                                           const InstantiateHelpers& pass,
                                                                           InstantiationState& state);

// `__ormik_vjp__` in its source form only: the mapper checks f in a state of
// its own, instantiate_helpers turns f into a named primal.
Result<HandlerOutput<Mapper>> mapper_handle_vjp(const ExprList& args, const Scope& scope, const Env& env,
                                                const Mapper& pass, MapperState& state);
Result<HandlerOutput<InstantiateHelpers>> instantiate_helpers_handle_vjp(const ExprList& args, const Scope& scope,
                                                                         const Env& env,
                                                                         const InstantiateHelpers& pass,
                                                                         InstantiationState& state);

// The shared rule of `__ormik_vjp__` under its handlers' names.
inline constexpr PrimitiveHandler<TypeChecker> type_checker_handle_vjp = handle_vjp_rule;
inline constexpr PrimitiveHandler<AddCasts> add_casts_handle_vjp = handle_vjp_rule;

}  // namespace ormik::passes
