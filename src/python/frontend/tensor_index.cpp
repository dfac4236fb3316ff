/*
 * Builds and caches the one-parameter indexing definitions. The receiver's type is inferred from
 * its term with an empty scope, and the index of parameter "x" under the selectors is type-checked
 * against that type to get the result type, so a bad key fails while the definition is being made.
 * The result is packed as an `OpDef` whose one explicit parameter carries the receiver type and a
 * rank taken from it. `RecentTensorIndexDefinitions` keeps the last `kSize` definitions in a ring,
 * and `find` matches them by parameter type and selectors.
 */
#include "python/frontend/tensor_index.h"

#include <utility>

#include "core/env.h"
#include "passes/type_checker/entry.h"

namespace ormik::frontend {

using core::Expr;
namespace mk = core::mk;

uint64_t tensor_index_binder_rank(const Expr& receiver_type) {
  const auto* t = core::as<Expr::TensorT>(receiver_type);
  if (!t) return 0;
  // A literal shape `[3, 4, 5]` gives 3. A shape that is a variable or a computed term counts as
  // one binder.
  if (const auto* dims = core::as<Expr::List>(*t->shape)) return dims->elems.size();
  return 1;
}

core::Result<Expr> tensor_index_receiver_type(const Expr& receiver) {
  return core::type_check_infer(receiver, core::Scope{}, core::env_new());
}

core::Result<OpDef> make_tensor_index_definition(Expr receiver_type, std::vector<core::IndexSelector> selectors) {
  core::Scope types;
  const core::Env env = core::env_new();
  types.insert(kTensorIndexParam, core::clone_expr(receiver_type));
  Expr body = mk::index(mk::var(kTensorIndexParam), std::move(selectors));
  TRY_ASSIGN(Expr result_type, core::type_check_infer(body, types, env));

  // Read before `receiver_type` is moved into the parameter below, and after it was cloned into
  // the scope.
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

const RecentTensorIndexDefinitions::Entry* RecentTensorIndexDefinitions::find(
    const Expr& receiver_type, const std::vector<core::IndexSelector>& selectors) const {
  for (const Entry& e : entries_) {
    // Slots not yet filled hold a default `Entry` whose `def` is null.
    if (!e.def) continue;
    const auto* index = core::as<Expr::TensorIndex>(*e.def->body.body);
    if (index && core::selectors_eq(index->selectors, selectors) &&
        core::expr_eq(*e.def->signature.explicit_params.front().ty, receiver_type))
      return &e;
  }
  return nullptr;
}

const RecentTensorIndexDefinitions::Entry& RecentTensorIndexDefinitions::remember(Entry entry) {
  // A ring over `kSize` slots. With 8 slots, the ninth `remember` overwrites slot 0, the oldest.
  // The returned reference stays valid only until its slot comes round again.
  Entry& slot = entries_[next_];
  next_ = (next_ + 1) % kSize;
  slot = std::move(entry);
  return slot;
}

}  // namespace ormik::frontend
