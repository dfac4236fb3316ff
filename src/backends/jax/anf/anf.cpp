/*
 * Creates and updates the state used to lower one function: a context with its formals bound to
 * themselves, names for temporaries and lifted helpers drawn from per-context counters, and
 * changes to the scope. Each change of scope made here goes through anf_scope_bind, which keeps
 * the unknowns flag current, bumps scope_changes and drops the per-node types cached for the old
 * scope. Also builds the back end's error values.
 */
#include "backends/jax/anf/anf.h"

#include "core/shape_eq.h"
#include "core/state.h"
#include "platform/base/format.h"

namespace ormik::backends::jax {
namespace {

bool may_hold_unknowns(const Expr& ty) { return !core::is_settled_type(ty) && core::has_unknowns(ty); }

}  // namespace

AnfContext anf_context_new(std::string name, AnfFormals formals, TypeMap types, Env env) {
  AnfContext ctx{std::move(name), {}, std::move(types), std::move(env)};
  // The field defaults to true; it is reset and recomputed from the given types so that inference
  // can skip scanning the scope.
  ctx.types_may_hold_unknowns = false;
  ctx.types.for_each([&ctx](const std::string&, const Expr& ty) {
    if (may_hold_unknowns(ty)) ctx.types_may_hold_unknowns = true;
  });
  for (auto& [formal, ty] : formals) anf_bind_typed_name(ctx, std::move(formal), std::move(ty));
  return ctx;
}

CoreValue anf_emit_temp(AnfContext& ctx, AnfStmtKind kind, Expr ty) {
  // With name "f" and counter 0 this gives "f__tmp0", then "f__tmp1".
  std::string name = format("{}__tmp{}", ctx.name, ctx.temp_counter);
  ++ctx.temp_counter;
  CoreValue atom = CoreValue::Var{name};
  ctx.statements.push_back(AnfStatement{std::move(kind), std::move(name), std::move(ty)});
  return atom;
}

std::string anf_helper_name(AnfContext& ctx, std::string_view stem) {
  // With stem "map" and counter 2 this gives "f__map__2"; sharing one counter across stems keeps
  // every helper name distinct.
  std::string name = format("{}__{}__{}", ctx.name, stem, ctx.helper_counter);
  ++ctx.helper_counter;
  return name;
}

void anf_scope_bind(AnfContext& ctx, std::string name, Expr ty, Expr term) {
  // The flag only ever turns on here, never back off.
  if (!ctx.types_may_hold_unknowns && may_hold_unknowns(ty)) ctx.types_may_hold_unknowns = true;
  ++ctx.scope_changes;
  // Cached node types hold only in the scope they were inferred in.
  ctx.node_types.clear();
  ctx.types.insert(name, std::move(ty));
  core::env_bind(ctx.env, std::move(name), std::move(term));
}

void anf_bind_typed_name(AnfContext& ctx, std::string name, Expr ty) {
  Expr self = anf_make_var_expr(name);
  anf_scope_bind(ctx, std::move(name), std::move(ty), std::move(self));
}

Expr anf_make_var_expr(std::string name) { return core::mk::var(std::move(name)); }

CoreError jax_backend_error(std::string message) {
  return CoreError::UnsupportedCoreExpression{"jax", std::move(message)};
}

CoreError jax_backend_error_from_str(std::string_view message) {
  return jax_backend_error(std::string(message));
}

}  // namespace ormik::backends::jax
