// The add_casts pass's primitive table. Handlers whose rules are not written
// yet are placeholders that refuse every application.
#include "passes/primitives.h"

namespace ormik::passes {

namespace {
template <PrimitiveName Name>
constexpr PrimitiveHandler<AddCasts> pending = unsupported_primitive_handler<AddCasts, Name>;
}  // namespace

PrimitiveTable<AddCasts> build_add_casts_primitives() {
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
      {"__ormik_vjp__", pending<"__ormik_vjp__">},
      {"adapt", pending<"adapt">},
  };
}

const PrimitiveTable<AddCasts>& add_casts_primitives() {
  static const PrimitiveTable<AddCasts> table = build_add_casts_primitives();
  return table;
}

// Tensor indexing has no rules yet.
Result<TypedTerm> infer_tensor_index(const Expr&, const std::vector<core::IndexSelector>&,
                                     const core::Loc&, const Scope&, const Env&, const AddCasts&,
                                     ElabState&) {
  return core::CoreError(core::CoreError::InvalidArguments{"`tensor_index` is not supported yet"});
}

}  // namespace ormik::passes
