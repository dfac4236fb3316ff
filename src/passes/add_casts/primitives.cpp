// The add_casts pass's primitive table and the handlers that have no file of
// their own.
#include "passes/primitives.h"

#include "passes/common/access_rules.h"
#include "passes/common/adapt_rule.h"
#include "passes/common/jaxlib.h"
#include "passes/common/shape_ops.h"
#include "passes/common/reducer_rule.h"
#include "passes/common/unsqueeze_rule.h"
#include "passes/common/map_rule.h"
#include "passes/common/vjp_rule.h"

namespace ormik::passes {

namespace {
template <PrimitiveName Name>
constexpr PrimitiveHandler<AddCasts> pending = unsupported_primitive_handler<AddCasts, Name>;
}  // namespace

PrimitiveTable<AddCasts> build_add_casts_primitives() {
  return {
      {"sum", add_casts_handle_sum},
      {"max", add_casts_handle_max},
      {"min", add_casts_handle_min},
      {"avg", add_casts_handle_avg},
      {"map", add_casts_handle_map},
      {"unsqueeze", add_casts_handle_unsqueeze},
      {"reshape", add_casts_handle_reshape},
      {"permute", add_casts_handle_permute},
      {"jaxlib", add_casts_handle_jaxlib},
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

Result<HandlerOutput<AddCasts>> add_casts_handle_reshape(const ExprList& args, const Scope& scope, const Env& env,
                                           const AddCasts& pass, ElabState& state) {
  return handle_reshape_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_permute(const ExprList& args, const Scope& scope, const Env& env,
                                           const AddCasts& pass, ElabState& state) {
  return handle_permute_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_jaxlib(const ExprList& args, const Scope& scope, const Env& env,
                                           const AddCasts& pass, ElabState& state) {
  return handle_jaxlib_rule(args, scope, env, pass, state);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_reducer(std::string_view name, const ExprList& args, const Scope& scope,
                                                const Env& env, const AddCasts& pass, ElabState& state) {
  return handle_reducer_rule(name, args, scope, env, pass, state);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_sum(const ExprList& args, const Scope& scope, const Env& env,
                                            const AddCasts& pass, ElabState& state) {
  return add_casts_handle_reducer("sum", args, scope, env, pass, state);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_max(const ExprList& args, const Scope& scope, const Env& env,
                                            const AddCasts& pass, ElabState& state) {
  return add_casts_handle_reducer("max", args, scope, env, pass, state);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_min(const ExprList& args, const Scope& scope, const Env& env,
                                            const AddCasts& pass, ElabState& state) {
  return add_casts_handle_reducer("min", args, scope, env, pass, state);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_avg(const ExprList& args, const Scope& scope, const Env& env,
                                            const AddCasts& pass, ElabState& state) {
  return add_casts_handle_reducer("avg", args, scope, env, pass, state);
}

Result<uint64_t> add_casts_normalize_reduce_dim(std::string_view name, const Expr& dim, uint64_t rank,
                                            const Env& env, const Scope& scope, ElabState& state) {
  return normalize_reduce_dim(name, dim, rank, env, scope, AddCasts{}, state);
}

ExprList add_casts_keep_unreduced_dims(ExprList dims, const std::vector<bool>& reduced) {
  return keep_unreduced_dims(std::move(dims), reduced);
}

Result<HandlerOutput<AddCasts>> add_casts_handle_unsqueeze(const ExprList& args, const Scope& scope, const Env& env,
                                                  const AddCasts& pass, ElabState& state) {
  return handle_unsqueeze_rule(args, scope, env, pass, state);
}

}  // namespace ormik::passes
