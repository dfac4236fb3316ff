// The mapper pass's primitive table. Handlers whose rules are not written yet
// are placeholders that refuse every application.
#include "passes/primitives.h"

namespace ormik::passes {

namespace {
template <PrimitiveName Name>
constexpr PrimitiveHandler<Mapper> pending = unsupported_primitive_handler<Mapper, Name>;
}  // namespace

PrimitiveTable<Mapper> build_mapper_primitives() {
  return {
      {"map", pending<"map">},
      {"sum", pending<"sum">},
      {"max", pending<"max">},
      {"min", pending<"min">},
      {"avg", pending<"avg">},
      {"unsqueeze", pending<"unsqueeze">},
      {"reshape", pending<"reshape">},
      {"permute", pending<"permute">},
      {"jaxlib", pending<"jaxlib">},
      {"__slice__", pending<"__slice__">},
      {"__getattr__", pending<"__getattr__">},
      {"concat", pending<"concat">},
      {"__concat_dim__", pending<"__concat_dim__">},
      {"__ormik_vjp__", pending<"__ormik_vjp__">},
      {"adapt", pending<"adapt">},
  };
}

const PrimitiveTable<Mapper>& mapper_primitives() {
  static const PrimitiveTable<Mapper> table = build_mapper_primitives();
  return table;
}

// Tensor indexing has no rules yet.
Result<TypedTerm> infer_tensor_index(const Expr&, const std::vector<core::IndexSelector>&,
                                     const core::Loc&, const Scope&, const Env&, const Mapper&,
                                     MapperState&) {
  return core::CoreError(core::CoreError::InvalidArguments{"`tensor_index` is not supported yet"});
}

}  // namespace ormik::passes
