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
// Which built-in each pass accepts, and the rule that handles it there, is
// one grid in primitives.cpp, keyed by the registry's ids; the tables are
// read off it at compile time. Most rules are written once over the pass
// (the `handle_*_rule` templates of src/passes/common); the handlers below
// are the ones whose code is their pass's own.
#pragma once

#include "core/elaborator/pass.h"
#include "passes/common/access_rules.h"
#include "passes/common/concat.h"
#include "passes/common/jaxlib.h"
#include "passes/common/map_rule.h"
#include "passes/common/reducer_rule.h"
#include "passes/common/shape_ops.h"
#include "passes/common/unsqueeze_rule.h"
#include "passes/common/vjp_rule.h"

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

// The other handlers, by their names: a shared rule of src/passes/common
// instantiated for the pass. The reducers' entries bind their name to the
// pass's shared reducer handler.
inline constexpr auto type_checker_handle_reducer = &handle_reducer_rule<TypeChecker>;
inline constexpr auto add_casts_handle_reducer = &handle_reducer_rule<AddCasts>;
inline constexpr auto mapper_handle_reducer = &handle_reducer_rule<Mapper>;
inline constexpr auto instantiate_helpers_handle_reducer = &handle_reducer_rule<InstantiateHelpers>;
inline constexpr PrimitiveHandler<TypeChecker>
    type_checker_handle_map = handle_map_rule,
    type_checker_handle_sum = handle_reducer<"sum">,
    type_checker_handle_max = handle_reducer<"max">,
    type_checker_handle_min = handle_reducer<"min">,
    type_checker_handle_avg = handle_reducer<"avg">,
    type_checker_handle_unsqueeze = handle_unsqueeze_rule,
    type_checker_handle_reshape = handle_reshape_rule,
    type_checker_handle_permute = handle_permute_rule,
    type_checker_handle_jaxlib = handle_jaxlib_rule,
    type_checker_handle_slice = handle_slice_rule,
    type_checker_handle_getattr = handle_getattr_rule,
    type_checker_handle_shuffle = handle_shuffle_rule,
    type_checker_handle_tuple_get = handle_tuple_get_rule,
    type_checker_handle_vjp = handle_vjp_rule;
inline constexpr PrimitiveHandler<AddCasts>
    add_casts_handle_map = handle_map_rule,
    add_casts_handle_sum = handle_reducer<"sum">,
    add_casts_handle_max = handle_reducer<"max">,
    add_casts_handle_min = handle_reducer<"min">,
    add_casts_handle_avg = handle_reducer<"avg">,
    add_casts_handle_unsqueeze = handle_unsqueeze_rule,
    add_casts_handle_reshape = handle_reshape_rule,
    add_casts_handle_permute = handle_permute_rule,
    add_casts_handle_jaxlib = handle_jaxlib_rule,
    add_casts_handle_slice = handle_slice_rule,
    add_casts_handle_getattr = handle_getattr_rule,
    add_casts_handle_tuple_get = handle_tuple_get_rule,
    add_casts_handle_vjp = handle_vjp_rule;
inline constexpr PrimitiveHandler<Mapper>
    mapper_handle_map = handle_map_rule,
    mapper_handle_sum = handle_reducer<"sum">,
    mapper_handle_max = handle_reducer<"max">,
    mapper_handle_min = handle_reducer<"min">,
    mapper_handle_avg = handle_reducer<"avg">,
    mapper_handle_unsqueeze = handle_unsqueeze_rule,
    mapper_handle_reshape = handle_reshape_rule,
    mapper_handle_permute = handle_permute_rule,
    mapper_handle_jaxlib = handle_jaxlib_rule,
    mapper_handle_slice = handle_slice_rule,
    mapper_handle_getattr = handle_getattr_rule,
    mapper_handle_concat = handle_concat_rule,
    mapper_handle_concat_dim = handle_concat_dim_rule;
inline constexpr PrimitiveHandler<InstantiateHelpers>
    instantiate_helpers_handle_map = handle_map_rule,
    instantiate_helpers_handle_sum = handle_reducer<"sum">,
    instantiate_helpers_handle_max = handle_reducer<"max">,
    instantiate_helpers_handle_min = handle_reducer<"min">,
    instantiate_helpers_handle_avg = handle_reducer<"avg">,
    instantiate_helpers_handle_unsqueeze = handle_unsqueeze_rule,
    instantiate_helpers_handle_reshape = handle_reshape_rule,
    instantiate_helpers_handle_permute = handle_permute_rule,
    instantiate_helpers_handle_jaxlib = handle_jaxlib_rule,
    instantiate_helpers_handle_slice = handle_slice_rule,
    instantiate_helpers_handle_getattr = handle_getattr_rule,
    instantiate_helpers_handle_tuple_get = handle_tuple_get_rule,
    instantiate_helpers_handle_concat = handle_concat_rule,
    instantiate_helpers_handle_concat_dim = handle_concat_dim_rule;

}  // namespace ormik::passes
