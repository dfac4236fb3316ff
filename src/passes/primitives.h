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
// Also here: the other services the elaborator asks of the passes, the
// inference of tensor indexing (one per pass) and the application builder of
// helper instantiation.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/elaborator/elaborator.h"
#include "platform/base/format.h"

namespace ormik::passes {

using core::AddCasts;
using core::ElabState;
using core::Env;
using core::Expr;
using core::ExprList;
using core::HandlerOutput;
using core::InstantiateHelpers;
using core::InstantiationState;
using core::Mapper;
using core::MapperState;
using core::Result;
using core::Scope;
using core::TypeChecker;
using core::TypedTerm;

template <class P>
using PrimitiveHandler = Result<HandlerOutput<P>> (*)(const ExprList& args, const Scope& scope,
                                                      const Env& env, const P& pass,
                                                      typename P::State& state);

// Keys compare as bytes; searchable by string_view.
template <class P>
using PrimitiveTable = std::map<std::string, PrimitiveHandler<P>, std::less<>>;

PrimitiveTable<TypeChecker> build_type_checker_primitives();
PrimitiveTable<AddCasts> build_add_casts_primitives();
PrimitiveTable<Mapper> build_mapper_primitives();
PrimitiveTable<InstantiateHelpers> build_instantiate_helpers_primitives();

// The process-wide tables (15, 14, 15 and 16 entries).
const PrimitiveTable<TypeChecker>& type_checker_primitives();
const PrimitiveTable<AddCasts>& add_casts_primitives();
const PrimitiveTable<Mapper>& mapper_primitives();
const PrimitiveTable<InstantiateHelpers>& instantiate_helpers_primitives();

inline const PrimitiveTable<TypeChecker>& primitive_table(const TypeChecker&) {
  return type_checker_primitives();
}
inline const PrimitiveTable<AddCasts>& primitive_table(const AddCasts&) { return add_casts_primitives(); }
inline const PrimitiveTable<Mapper>& primitive_table(const Mapper&) { return mapper_primitives(); }
inline const PrimitiveTable<InstantiateHelpers>& primitive_table(const InstantiateHelpers&) {
  return instantiate_helpers_primitives();
}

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
// Tensor indexing, one per pass: the type of `receiver[selectors]` (with the
// rebuilt term outside type_checker). Errors begin with "`tensor_index`".

Result<Expr> infer_tensor_index(const Expr& receiver, const std::vector<core::IndexSelector>& selectors,
                                const core::Loc& loc, const Scope& scope, const Env& env,
                                const TypeChecker& pass, ElabState& state);
Result<TypedTerm> infer_tensor_index(const Expr& receiver,
                                     const std::vector<core::IndexSelector>& selectors,
                                     const core::Loc& loc, const Scope& scope, const Env& env,
                                     const AddCasts& pass, ElabState& state);
Result<TypedTerm> infer_tensor_index(const Expr& receiver,
                                     const std::vector<core::IndexSelector>& selectors,
                                     const core::Loc& loc, const Scope& scope, const Env& env,
                                     const Mapper& pass, MapperState& state);
Result<TypedTerm> infer_tensor_index(const Expr& receiver,
                                     const std::vector<core::IndexSelector>& selectors,
                                     const core::Loc& loc, const Scope& scope, const Env& env,
                                     const InstantiateHelpers& pass, InstantiationState& state);

// The output term of an ordinary application in instantiate_helpers: a call
// of a per-call-site instance when the head names a helper definition of the
// pass, else the plain application. The head's term must be a `Var`.
Result<Expr> instantiate_helper_definition(InstantiationState& state, const TypedTerm& head,
                                           const std::vector<TypedTerm>& args,
                                           const std::vector<core::ImplicitInstance>& implicits,
                                           const Expr& type, const Scope& scope, const Env& env,
                                           const InstantiateHelpers& pass);

}  // namespace ormik::passes
