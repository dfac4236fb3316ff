// The add_casts pass's primitive table. Handlers whose rules are not written
// yet are placeholders that refuse every application.
#include "passes/primitives.h"

#include "passes/common/access_rules.h"
#include "passes/common/adapt_rule.h"
#include "passes/common/map_rule.h"
#include "passes/common/vjp_rule.h"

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
      {"map", add_casts_handle_map},
      {"unsqueeze", pending<"unsqueeze">},
      {"reshape", pending<"reshape">},
      {"permute", pending<"permute">},
      {"jaxlib", pending<"jaxlib">},
      {"__slice__", add_casts_handle_slice},
      {"__tuple_get__", add_casts_handle_tuple_get},
      {"__getattr__", add_casts_handle_getattr},
      {"__ormik_vjp__", add_casts_handle_vjp},
      {"adapt", add_casts_handle_adapt},
  };
}

const PrimitiveTable<AddCasts>& add_casts_primitives() {
  static const PrimitiveTable<AddCasts> table = build_add_casts_primitives();
  return table;
}

Result<HandlerOutput<AddCasts>> add_casts_handle_map(const ExprList& args, const Scope& scope, const Env& env,
    const AddCasts& pass, ElabState& state) {
  return handle_map_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_slice(const ExprList& args, const Scope& scope, const Env& env,
    const AddCasts& pass, ElabState& state) {
  return handle_slice_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_getattr(const ExprList& args, const Scope& scope, const Env& env,
    const AddCasts& pass, ElabState& state) {
  return handle_getattr_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_tuple_get(const ExprList& args, const Scope& scope, const Env& env,
    const AddCasts& pass, ElabState& state) {
  return handle_tuple_get_rule(args, scope, env, pass, state);
}

Result<TypedTerm> add_casts_check_slice_bound(const Expr& bound, const Scope& scope, const Env& env,
    ElabState& state) {
  return check_slice_bound(bound, scope, env, AddCasts{}, state);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_adapt(const ExprList& args, const Scope& scope,
                                                       const Env& env, const AddCasts& pass,
                                                       ElabState& state) {
  TRY_ASSIGN(AdaptTyping t, adapt_typing_rule(args, scope, env, pass, state));
  ExprList term_args;
  term_args.reserve(t.tree_terms.size() + 1);
  term_args.push_back(std::move(t.helper_term));
  for (Expr& a : t.tree_terms) term_args.push_back(std::move(a));
  return HandlerOutput<AddCasts>{std::move(t.arg_types), {},
                                 TypedTerm{std::move(t.type), mk::call("adapt", std::move(term_args))}};
}

std::vector<core::ExplicitParam> add_casts_vjp_capture_params(const std::vector<TypedTerm>& values) {
  std::vector<core::ExplicitParam> params;
  params.reserve(values.size() + 1);
  for (size_t i = 0; i < values.size(); ++i) params.push_back(vjp_capture_param(i, values[i].type));
  return params;
}

Result<HandlerOutput<AddCasts>> add_casts_handle_vjp(const ExprList& args, const Scope& scope,
                                                     const Env& env, const AddCasts& pass,
                                                     ElabState& state) {
  return handle_vjp_rule(args, scope, env, pass, state);
}

}  // namespace ormik::passes
