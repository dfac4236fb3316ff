/*
 * Builds the indexing definition in two inference steps. First, the receiver's type is inferred in
 * an empty scope and a fresh environment. That type is then bound to the parameter name, and the
 * index term over that parameter is inferred under it to give the result type. Either failure
 * returns at once through TRY_ASSIGN. The binder rank is read from the receiver's type.
 */
#include "frontend/tensor_index.h"

#include <utility>

#include "core/elaborator/entry.h"
#include "core/env.h"

namespace ormik::frontend {

using core::Expr;
namespace mk = core::mk;

uint64_t tensor_index_binder_rank(const Expr& receiver_type) {
  const auto* t = core::as<Expr::TensorT>(receiver_type);
  if (!t) return 0;
  if (const auto* dims = core::as<Expr::List>(*t->shape)) return dims->elems.size();
  return 1;
}

core::Result<OpDef> make_tensor_index_definition(const Expr& receiver, std::vector<core::IndexSelector> selectors) {
  core::Scope types;
  const core::Env env = core::env_new();
  TRY_ASSIGN(Expr receiver_type, core::type_check_infer(receiver, types, env));
  types.insert(kTensorIndexParam, core::clone_expr(receiver_type));
  Expr body = mk::index(mk::var(kTensorIndexParam), std::move(selectors));
  TRY_ASSIGN(Expr result_type, core::type_check_infer(body, types, env));

  const uint64_t rank = tensor_index_binder_rank(receiver_type);
  std::vector<core::ExplicitParam> params;
  params.push_back(mk::explicit_(kTensorIndexParam, std::move(receiver_type), rank));
  return OpDef{kTensorIndexOpName,
               core::LamData{{kTensorIndexParam}, std::move(body), std::nullopt},
               core::PiData{{}, std::move(params), std::move(result_type), std::nullopt},
               core::env_new(),
               {},
               {},
               {}};
}

}  // namespace ormik::frontend
