// The add_casts pass's own part of its primitive handlers.
#include "passes/primitives.h"

#include "passes/common/adapt_rule.h"

namespace ormik::passes {

// The typing comes from adapt_typing_rule, which is shared across passes; this handler only
// assembles the rebuilt term from its result.
Result<HandlerOutput<AddCasts>> add_casts_handle_adapt(const ExprList& args, const Scope& scope,
                                                       const Env& env, const AddCasts& pass,
                                                       ElabState& state) {
  TRY_ASSIGN(AdaptTyping t, adapt_typing_rule(args, scope, env, pass, state));
  ExprList term_args;
  term_args.reserve(t.tree_terms.size() + 1);
  // The rebuilt call is adapt(helper, trees...): the helper term first, then each tree term in
  // order, so two trees give a three-argument call.
  term_args.push_back(std::move(t.helper_term));
  for (Expr& a : t.tree_terms) term_args.push_back(std::move(a));
  return HandlerOutput<AddCasts>{std::move(t.arg_types), {},
                                 TypedTerm{std::move(t.type), mk::call("adapt", std::move(term_args))}};
}

std::vector<core::ExplicitParam> add_casts_vjp_capture_params(const std::vector<TypedTerm>& values) {
  std::vector<core::ExplicitParam> params;
  params.reserve(values.size() + 1);
  // One capture parameter per value, numbered by its position and typed by that value's type.
  for (size_t i = 0; i < values.size(); ++i) params.push_back(vjp_capture_param(i, values[i].type));
  return params;
}

}  // namespace ormik::passes
