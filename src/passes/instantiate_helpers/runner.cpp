#include "passes/instantiate_helpers/runner.h"

#include "core/shape_eq.h"

namespace ormik::passes {

namespace {

// An instance with every solved unknown substituted.
HelperInstance finish_instance(const HelperInstance& made, const core::Subst& subst) {
  std::vector<core::ImplicitParam> implicits;
  for (const core::ImplicitParam& p : made.signature.implicit_params) {
    implicits.push_back(core::mk::implicit(p.name, core::zonk_expr(*p.ty, subst)));
  }
  std::vector<core::ExplicitParam> explicits;
  for (const core::ExplicitParam& p : made.signature.explicit_params) {
    explicits.push_back(core::mk::explicit_(p.name, core::zonk_expr(*p.ty, subst), p.rank));
  }
  core::PiData signature{std::move(implicits), std::move(explicits),
                         core::zonk_expr(*made.signature.result, subst), made.signature.loc};
  return HelperInstance{
      core::LamData{made.body.params, core::zonk_expr(*made.body.body, subst), made.body.loc},
      std::move(signature),
      core::zonk_bindings(made.types, subst),
      core::env_from_scope(made.env, subst),
      made.captured,
  };
}

}  // namespace

Result<InstantiatedBody> run_instantiate_helpers_pass(const Expr& term, const Scope& scope, const Env& env,
                                                      const Definitions& definitions,
                                                      const std::string& definition_name,
                                                      uint64_t& counter) {
  InstantiationState state{core::elab_state_new(), definition_name, counter, {}, definitions};
  TRY_ASSIGN(TypedTerm out, core::elaborator_infer(term, scope, env, InstantiateHelpers{}, state));
  TRY(core::solve_pending(state.elab));
  InstantiatedBody result{core::zonk_expr(out.term, state.elab.subst), {}};
  for (const auto& [name, made] : state.instances) {
    result.instances.emplace_hint(result.instances.end(), name, finish_instance(made, state.elab.subst));
  }
  counter = state.counter;
  return result;
}

}  // namespace ormik::passes
