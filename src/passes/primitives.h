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
//
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/elaborator/pass.h"
#include "platform/base/format.h"

namespace ormik::passes {



PrimitiveTable<TypeChecker> build_type_checker_primitives();
PrimitiveTable<AddCasts> build_add_casts_primitives();
PrimitiveTable<Mapper> build_mapper_primitives();
PrimitiveTable<InstantiateHelpers> build_instantiate_helpers_primitives();

// ---------------------------------------------------------------------------
// Placeholder handlers, for primitives whose rules are not written yet: they
// look at nothing and fail with UnsupportedExpression naming the pass and the
// primitive.

// A string literal usable as a template argument.
template <size_t N>
struct PrimitiveName {
  char text[N];
  constexpr PrimitiveName(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

inline core::CoreError primitive_not_supported_yet(std::string_view pass, std::string_view primitive) {
  return core::CoreError::UnsupportedExpression{std::string(pass),
                                                format("primitive `{}` is not supported yet", primitive)};
}

template <class P, PrimitiveName Name>
Result<HandlerOutput<P>> unsupported_primitive_handler(const ExprList&, const Scope&, const Env&,
                                                       const P&, typename P::State&) {
  return primitive_not_supported_yet(P::kName, Name.view());
}

// ---------------------------------------------------------------------------
// Handlers, named after the pass and the primitive.

#define ORMIK_DECLARE_HANDLER(pass_name, P, prim)                                                  \
  Result<HandlerOutput<P>> pass_name##_handle_##prim(const ExprList& args, const Scope& scope,       \
                                                     const Env& env, const P& pass,                 \
                                                     typename P::State& state);
#define ORMIK_DECLARE_PASS_HANDLERS(pass_name, P)    \
  ORMIK_DECLARE_HANDLER(pass_name, P, map)           \
  ORMIK_DECLARE_HANDLER(pass_name, P, slice)         \
  ORMIK_DECLARE_HANDLER(pass_name, P, getattr)       \
  ORMIK_DECLARE_HANDLER(pass_name, P, sum)           \
  ORMIK_DECLARE_HANDLER(pass_name, P, max)           \
  ORMIK_DECLARE_HANDLER(pass_name, P, min)           \
  ORMIK_DECLARE_HANDLER(pass_name, P, avg)           \
  ORMIK_DECLARE_HANDLER(pass_name, P, unsqueeze)     \
  ORMIK_DECLARE_HANDLER(pass_name, P, reshape)       \
  ORMIK_DECLARE_HANDLER(pass_name, P, permute)       \
  ORMIK_DECLARE_HANDLER(pass_name, P, jaxlib)
ORMIK_DECLARE_PASS_HANDLERS(type_checker, TypeChecker)
ORMIK_DECLARE_PASS_HANDLERS(add_casts, AddCasts)
ORMIK_DECLARE_PASS_HANDLERS(mapper, Mapper)
ORMIK_DECLARE_PASS_HANDLERS(instantiate_helpers, InstantiateHelpers)
ORMIK_DECLARE_HANDLER(type_checker, TypeChecker, tuple_get)
ORMIK_DECLARE_HANDLER(add_casts, AddCasts, tuple_get)
ORMIK_DECLARE_HANDLER(instantiate_helpers, InstantiateHelpers, tuple_get)
#define ORMIK_DECLARE_TREE_HANDLERS(pass_name, P) \
  ORMIK_DECLARE_HANDLER(pass_name, P, adapt)        \
  ORMIK_DECLARE_HANDLER(pass_name, P, vjp)
ORMIK_DECLARE_TREE_HANDLERS(type_checker, TypeChecker)
ORMIK_DECLARE_TREE_HANDLERS(add_casts, AddCasts)
ORMIK_DECLARE_TREE_HANDLERS(mapper, Mapper)
ORMIK_DECLARE_TREE_HANDLERS(instantiate_helpers, InstantiateHelpers)
#undef ORMIK_DECLARE_TREE_HANDLERS
ORMIK_DECLARE_HANDLER(type_checker, TypeChecker, shuffle)
ORMIK_DECLARE_HANDLER(mapper, Mapper, concat)
ORMIK_DECLARE_HANDLER(mapper, Mapper, concat_dim)
ORMIK_DECLARE_HANDLER(instantiate_helpers, InstantiateHelpers, concat)
ORMIK_DECLARE_HANDLER(instantiate_helpers, InstantiateHelpers, concat_dim)
#undef ORMIK_DECLARE_PASS_HANDLERS
#undef ORMIK_DECLARE_HANDLER

// The reducers' shared handler per pass, given the reducer's name; one
// dimension normalised to its index (`dim` is the term the pass evaluates);
// the dimensions not reduced.
#define ORMIK_DECLARE_REDUCER(pass_name, P)                                                              \
  Result<HandlerOutput<P>> pass_name##_handle_reducer(std::string_view name, const ExprList& args,       \
                                                      const Scope& scope, const Env& env, const P& pass, \
                                                      typename P::State& state);                        \
  Result<uint64_t> pass_name##_normalize_reduce_dim(std::string_view name, const Expr& dim, uint64_t rank, \
                                                    const Env& env, const Scope& scope,                    \
                                                    typename P::State& state);                             \
  ExprList pass_name##_keep_unreduced_dims(ExprList dims, const std::vector<bool>& reduced);
ORMIK_DECLARE_REDUCER(type_checker, TypeChecker)
ORMIK_DECLARE_REDUCER(add_casts, AddCasts)
ORMIK_DECLARE_REDUCER(mapper, Mapper)
ORMIK_DECLARE_REDUCER(instantiate_helpers, InstantiateHelpers)
#undef ORMIK_DECLARE_REDUCER

// The mapper's unsqueeze type: x's type (solved unknowns substituted) and
// d's value.
Result<Expr> mapper_unsqueeze_type(const Expr& x_type, int64_t d, const Env& env);

// The bound check of `__slice__` per pass: nothing in type_checker, the
// bound's (type, term) elsewhere.
Result<void> type_checker_check_slice_bound(const Expr& bound, const Scope& scope, const Env& env,
                                            ElabState& state);
Result<TypedTerm> add_casts_check_slice_bound(const Expr& bound, const Scope& scope, const Env& env,
                                              ElabState& state);
Result<TypedTerm> mapper_check_slice_bound(const Expr& bound, const Scope& scope, const Env& env,
                                           MapperState& state);
Result<TypedTerm> instantiate_helpers_check_slice_bound(const Expr& bound, const Scope& scope,
                                                        const Env& env, InstantiationState& state);

}  // namespace ormik::passes
