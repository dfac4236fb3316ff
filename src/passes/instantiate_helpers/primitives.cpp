// The instantiate_helpers pass's primitive table, and its application
// builder. Handlers whose rules are not written yet are placeholders that
// refuse every application.
#include "passes/primitives.h"

#include "core/expr.h"

namespace ormik::passes {

namespace {
template <PrimitiveName Name>
constexpr PrimitiveHandler<InstantiateHelpers> pending =
    unsupported_primitive_handler<InstantiateHelpers, Name>;
}  // namespace

PrimitiveTable<InstantiateHelpers> build_instantiate_helpers_primitives() {
  return {
      {"sum", pending<"sum">},
      {"max", pending<"max">},
      {"min", pending<"min">},
      {"avg", pending<"avg">},
      {"map", pending<"map">},
      {"unsqueeze", pending<"unsqueeze">},
      {"reshape", pending<"reshape">},
      {"permute", pending<"permute">},
      {"jaxlib", pending<"jaxlib">},
      {"__slice__", pending<"__slice__">},
      {"__tuple_get__", pending<"__tuple_get__">},
      {"__getattr__", pending<"__getattr__">},
      {"concat", pending<"concat">},
      {"__concat_dim__", pending<"__concat_dim__">},
      {"__ormik_vjp__", pending<"__ormik_vjp__">},
      {"adapt", pending<"adapt">},
  };
}

const PrimitiveTable<InstantiateHelpers>& instantiate_helpers_primitives() {
  static const PrimitiveTable<InstantiateHelpers> table = build_instantiate_helpers_primitives();
  return table;
}

// Tensor indexing has no rules yet.
Result<TypedTerm> infer_tensor_index(const Expr&, const std::vector<core::IndexSelector>&,
                                     const core::Loc&, const Scope&, const Env&,
                                     const InstantiateHelpers&, InstantiationState&) {
  return core::CoreError(core::CoreError::InvalidArguments{"`tensor_index` is not supported yet"});
}

// The pass knows no helper definitions yet, so every application with a
// variable head stays a plain application.
Result<Expr> instantiate_helper_definition(InstantiationState&, const TypedTerm& head,
                                           const std::vector<TypedTerm>& args,
                                           const std::vector<core::ImplicitInstance>&, const Expr&,
                                           const Scope&, const Env&, const InstantiateHelpers&) {
  if (!core::is<Expr::Var>(head.term)) {
    return core::CoreError(core::CoreError::UnsupportedExpression{
        "instantiate_helpers",
        format("application whose head is not a variable: `{}`", head.term)});
  }
  return core::ok_app_term(head, args);
}

}  // namespace ormik::passes
