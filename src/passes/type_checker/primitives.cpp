// The type_checker pass's primitive table. Handlers whose rules are not
// written yet are placeholders that refuse every application.
#include "passes/primitives.h"

namespace ormik::passes {

namespace {
template <PrimitiveName Name>
constexpr PrimitiveHandler<TypeChecker> pending = unsupported_primitive_handler<TypeChecker, Name>;
}  // namespace

PrimitiveTable<TypeChecker> build_type_checker_primitives() {
  return {
      {"map", pending<"map">},
      {"adapt", pending<"adapt">},
      {"__ormik_vjp__", pending<"__ormik_vjp__">},
      {"sum", pending<"sum">},
      {"max", pending<"max">},
      {"min", pending<"min">},
      {"avg", pending<"avg">},
      {"unsqueeze", pending<"unsqueeze">},
      {"reshape", pending<"reshape">},
      {"permute", pending<"permute">},
      {"jaxlib", pending<"jaxlib">},
      {"shuffle", pending<"shuffle">},
      {"__slice__", pending<"__slice__">},
      {"__tuple_get__", pending<"__tuple_get__">},
      {"__getattr__", pending<"__getattr__">},
  };
}

const PrimitiveTable<TypeChecker>& type_checker_primitives() {
  static const PrimitiveTable<TypeChecker> table = build_type_checker_primitives();
  return table;
}

// Tensor indexing has no rules yet.
Result<Expr> infer_tensor_index(const Expr&, const std::vector<core::IndexSelector>&, const core::Loc&,
                                const Scope&, const Env&, const TypeChecker&, ElabState&) {
  return core::CoreError(core::CoreError::InvalidArguments{"`tensor_index` is not supported yet"});
}

}  // namespace ormik::passes
