// The hooks the elaborator calls through, declared with the pass tags in
// core/elaborator/pass.h, defined here for the four passes.
#include "core/elaborator/pass.h"

#include <algorithm>

#include "core/builtins.h"
#include "passes/common/map_app_result.h"

namespace ormik::passes {

const Expr* builtin_signature_type(std::string_view name) { return core::builtin_signature(core::builtin_id(name)); }

}  // namespace ormik::passes

namespace ormik::core {

const Expr* lookup_var_type(std::string_view name, const Scope& scope) {
  // Scope entries shadow built-ins of the same name.
  if (const Expr* t = scope.find(name)) return t;
  return passes::builtin_signature_type(name);
}

}  // namespace ormik::core

namespace ormik::passes {

Result<Expr> application_type(const ExprList& arg_types, const std::vector<uint64_t>& ranks,
                              Expr result_type, ElabState& state, const Env& env, size_t& failing_arg) {
  return compute_map_app_result(arg_types, ranks, std::move(result_type), state, env, &failing_arg);
}

Result<Expr> mapper_elaborate_mapped_app(const Expr& head_term, const Expr& head_type, const ExprList& arg_types,
                                         ExprList&& arg_terms, const std::vector<uint64_t>& ranks,
                                         MapperState& state) {
  if (!core::is<Expr::Pi>(head_type)) {
    return core::CoreError(core::CoreError::UnexpectedExpression{head_type, "mapper application elaboration", "Pi"});
  }
  // Ranks are read from the checked types as they stand. Most calls map
  // nothing: they keep their arguments as they are.
  const size_t m = std::min(arg_terms.size(), ranks.size());
  bool maps = false;
  for (size_t i = 0; i < m && !maps; ++i) maps = mapping_rank(arg_types[i]) > ranks[i];
  if (!maps) return core::mk::app(head_term, std::move(arg_terms));
  std::vector<RankedArg> ranked;
  ranked.reserve(arg_terms.size());
  for (size_t i = 0; i < arg_terms.size(); ++i) {
    ranked.push_back(RankedArg{mapping_rank(arg_types[i]), std::move(arg_terms[i])});
  }
  return build_mapped_application(head_term, std::move(ranked), ranks, state.map_arg_counter);
}

}  // namespace ormik::passes
