// Lowering of functions, values, lets, conditionals and tensor indexing.
#include <algorithm>
#include <utility>

#include "backends/jax/anf/lower_internal.h"
#include "core/subst.h"
#include "core/valof/valof.h"
#include "passes/type_checker/entry.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"

namespace ormik::backends::jax {
namespace anf_detail {

Failure fail(CoreError e) { return std::make_unique<CoreError>(std::move(e)); }
Failure fail_backend(std::string message) { return fail(jax_backend_error(std::move(message))); }

Failure valof_into(const AnfContext& ctx, const Expr& term, Expr& out) {
  Result<Expr> r = core::valof_expr(term, ctx.env);
  if (!r) return fail(std::move(r).error());
  out = std::move(r).value();
  return nullptr;
}

namespace {

constexpr std::string_view kInMemoryTensor =
    "JAX backend does not support in-memory tensors; pass tensors as explicit runtime arguments";

// Environment bindings followed one inside another before the environment is
// taken to be cyclic (x bound to y and y to x, or x to [x]). Real chains are a
// few links long.
constexpr uint32_t kMaxBindingDepth = 256;

[[gnu::cold, gnu::noinline]] Failure cannot_lower(const Expr& term) {
  return fail_backend(format("JAX ANF cannot lower expression `{}`", term));
}

Failure lower_value(AnfContext& ctx, const Expr& term, std::optional<CoreValue>& out);

Failure lower_elems(AnfContext& ctx, const ExprList& elems, CoreValueList& out) {
  out.reserve(elems.size());
  for (const Expr& elem : elems) {
    out.push_back(blank_value());
    if (Failure f = lower_expr(ctx, elem, out.back())) return f;
  }
  return nullptr;
}

Failure lower_fields(AnfContext& ctx, const core::RecordFields& fields, core::CoreValueFields& out) {
  out.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    out.emplace_back(name, blank_value());
    if (Failure f = lower_expr(ctx, value, out.back().second)) return f;
  }
  return nullptr;
}

// A variable bound to another term stands for that term's atom when the
// term is a value (let-bound constants and the constants of a helper's
// environment), else for itself.
[[gnu::noinline]] Failure lower_bound_var(AnfContext& ctx, const Expr& var_term, const Expr& bound,
                                          std::optional<CoreValue>& out) {
  if (ctx.binding_depth >= kMaxBindingDepth) return cannot_lower(var_term);
  // Lowering the bound term may rebind names; this handle keeps the bound
  // term alive and unchanged meanwhile.
  const Env pinned = ctx.env;
  const uint64_t scope_changes = ctx.scope_changes;
  ++ctx.binding_depth;
  Failure f = lower_value(ctx, bound, out);
  --ctx.binding_depth;
  // Types kept for the bound term's nodes go with it once it is rebound.
  if (ctx.scope_changes != scope_changes) ctx.node_types.clear();
  if (f) return f;
  if (!out) out = CoreValue::Var{as<Expr::Var>(var_term)->name};
  return nullptr;
}

Failure lower_var(AnfContext& ctx, const Expr& term, std::optional<CoreValue>& out) {
  const auto& var = *as<Expr::Var>(term);
  if (var.qualifier) {
    out.reset();
    return nullptr;
  }
  const Expr* bound = core::env_lookup(ctx.env, var.name);
  if (bound && !is_self_bound(*bound, var.name)) return lower_bound_var(ctx, term, *bound, out);
  out = CoreValue::Var{var.name};
  return nullptr;
}

// A list, tensor or tuple literal: its elements' atoms.
[[gnu::noinline]] Failure lower_sequence(AnfContext& ctx, const Expr& term, std::optional<CoreValue>& out) {
  CoreValueList elems;
  switch (core::kind_of(term)) {
    case core::ExprKind::List:
      if (Failure f = lower_elems(ctx, as<Expr::List>(term)->elems, elems)) return f;
      out = CoreValue::List{std::move(elems)};
      return nullptr;
    case core::ExprKind::Tensor:
      if (Failure f = lower_elems(ctx, as<Expr::Tensor>(term)->elems, elems)) return f;
      out = CoreValue::Tensor{std::move(elems)};
      return nullptr;
    default:
      if (Failure f = lower_elems(ctx, as<Expr::Tuple>(term)->elems, elems)) return f;
      out = CoreValue::Tuple{std::move(elems)};
      return nullptr;
  }
}

[[gnu::noinline]] Failure lower_record(AnfContext& ctx, const Expr& term, std::optional<CoreValue>& out) {
  core::CoreValueFields fields;
  if (Failure f = lower_fields(ctx, as<Expr::Record>(term)->fields, fields)) return f;
  out = CoreValue::Record{std::move(fields)};
  return nullptr;
}

[[gnu::noinline]] void lower_scalar(const Expr& term, std::optional<CoreValue>& out) {
  if (const auto* i = as<Expr::Int>(term)) {
    out = CoreValue::Int{i->value};
  } else if (const auto* f = as<Expr::Float>(term)) {
    out = CoreValue::Float{f->value};
  } else {
    out = CoreValue::String{as<Expr::String>(term)->value};
  }
}

Failure lower_value(AnfContext& ctx, const Expr& term, std::optional<CoreValue>& out) {
  // Terms bound in an environment reach here without having been checked,
  // so their depth is not bounded by the type checker's.
  if (stack_is_low()) return fail_backend(std::string(kNestedTooDeeply));
  switch (core::kind_of(term)) {
    case core::ExprKind::Var: return lower_var(ctx, term, out);
    case core::ExprKind::Int:
    case core::ExprKind::Float:
    case core::ExprKind::String: lower_scalar(term, out); return nullptr;
    case core::ExprKind::List:
    case core::ExprKind::Tensor:
    case core::ExprKind::Tuple: return lower_sequence(ctx, term, out);
    case core::ExprKind::Record: return lower_record(ctx, term, out);
    case core::ExprKind::Todo: return fail_backend("JAX ANF cannot lower `Expr::Todo` as a value");
    case core::ExprKind::InMemoryTensor: return fail_backend(std::string(kInMemoryTensor));
    default: out.reset(); return nullptr;
  }
}

// Names this function generates (its temporaries and lifted functions) all
// begin with its own name and "__". A let of the program spelled like one
// would share its Python variable: a later temporary overwrote the let's
// value, or a lifted function replaced it.
bool may_be_generated(const AnfContext& ctx, std::string_view name) {
  return name.size() > ctx.name.size() + 2 && name.starts_with(ctx.name) &&
         name.substr(ctx.name.size(), 2) == "__";
}

// The entry's own parameters, "main__arg__{}": the entry is the only
// function named "main", and its formals are nothing but these.
bool is_runtime_parameter(const AnfContext& ctx, std::string_view name) {
  return ctx.name == "main" && name.starts_with("main__arg__");
}

// Appends the statement binding a let's `name`. A name this function might
// generate is bound under that name followed by "'", which no program can
// spell nor this function generate, and the name then stands for it.
void bind_let_statement(AnfContext& ctx, const std::string& name, AnfStmtKind&& kind, Expr&& ty) {
  if (!may_be_generated(ctx, name)) {
    ctx.statements.push_back(AnfStatement{std::move(kind), name, core::clone_expr(ty)});
    anf_bind_typed_name(ctx, name, std::move(ty));
    return;
  }
  std::string apart = name + "'";
  ctx.statements.push_back(AnfStatement{std::move(kind), apart, core::clone_expr(ty)});
  ctx.types.insert(apart, core::clone_expr(ty));
  anf_scope_bind(ctx, name, std::move(ty), anf_make_var_expr(std::move(apart)));
}

// Binds the names of a let to its value's atom: a constant is substituted
// into every use, another value bound by a statement; several names
// destructure a tuple. A "_" among them is skipped unless `bind_underscore`.
[[gnu::noinline]] Failure bind_let_names(AnfContext& ctx, const std::vector<std::string>& names, Expr&& ty,
                                         CoreValue&& value, bool bind_underscore) {
  if (names.size() == 1) {
    const std::string& name = names[0];
    if (std::optional<Expr> literal = core::value_to_expr(value)) {
      anf_scope_bind(ctx, name, std::move(ty), std::move(*literal));
    } else if (const auto* fn = std::get_if<CoreValue::Var>(&value.v); fn && core::is<Expr::Pi>(ty)) {
      // A function is no run-time value: its calls were made calls of the
      // function it names, and a statement would read a name (an op's, a
      // built-in's) that the generated module does not define.
      anf_scope_bind(ctx, name, std::move(ty), anf_make_var_expr(fn->name));
    } else {
      bind_let_statement(ctx, name, AnfStmtKind::Value{std::move(value)}, std::move(ty));
    }
    return nullptr;
  }
  const auto* tuple = as<Expr::TupleT>(ty);
  if (!tuple || tuple->elems.size() != names.size()) {
    return fail_backend(format("JAX ANF expected tuple type with {} elements for destructuring, found `{}`",
                               names.size(), ty));
  }
  // A tuple written out hands each name its part: a constant part stays a
  // constant, which dimensions, axes and shapes can read.
  const auto* parts = std::get_if<CoreValue::Tuple>(&value.v);
  if (parts && parts->elems.size() != names.size()) parts = nullptr;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name == "_" && !bind_underscore) continue;
    if (parts) {
      if (std::optional<Expr> literal = core::value_to_expr(parts->elems[i])) {
        anf_scope_bind(ctx, name, core::clone_expr(tuple->elems[i]), std::move(*literal));
        continue;
      }
    }
    CoreValueList args{value, CoreValue::Int{static_cast<int64_t>(i)}};
    bind_let_statement(ctx, name, AnfStmtKind::App{"__tuple_get__", std::move(args)},
                       core::clone_expr(tuple->elems[i]));
  }
  return nullptr;
}

Failure lower_if(AnfContext& ctx, const Expr& term, CoreValue& out, const Expr* known = nullptr);
Failure lower_index(AnfContext& ctx, const Expr& term, CoreValue& out, const Expr* known = nullptr);

// A term whose type was just inferred in this scope (a let's value, a
// function's body), typed once: that type is the type of the statement that
// computes it.
Failure lower_let_value(AnfContext& ctx, const Expr& value, const Expr& ty, CoreValue& out) {
  switch (core::kind_of(value)) {
    case core::ExprKind::App: return lower_app(ctx, value, out, &ty);
    case core::ExprKind::If: return lower_if(ctx, value, out, &ty);
    case core::ExprKind::TensorIndex: return lower_index(ctx, value, out, &ty);
    default: return lower_expr(ctx, value, out);
  }
}

// The type of a value made of types only: a type, or a tuple of such.
bool holds_only_types(const Expr& ty) {
  if (is<Expr::U>(ty)) return true;
  const auto* tuple = as<Expr::TupleT>(ty);
  return tuple && !tuple->elems.empty() &&
         std::all_of(tuple->elems.begin(), tuple->elems.end(), [](const Expr& e) { return holds_only_types(e); });
}

// A type (`t = int`, `t, s = int, float`) is no run-time value: its uses
// read the type itself. False when the value is not written out as types.
[[gnu::noinline]] Failure bind_types(AnfContext& ctx, const Expr::Let& let, Expr&& ty, bool& bound) {
  Expr value = blank_expr();
  if (Failure f = valof_into(ctx, *let.value, value)) return f;
  if (let.names.size() == 1) {
    anf_scope_bind(ctx, let.names[0], std::move(ty), std::move(value));
    bound = true;
    return nullptr;
  }
  const auto* parts = as<Expr::Tuple>(value);
  const auto* types = as<Expr::TupleT>(ty);
  if (!parts || !types || parts->elems.size() != let.names.size() || types->elems.size() != let.names.size()) {
    return nullptr;
  }
  for (size_t i = 0; i < let.names.size(); ++i) {
    anf_scope_bind(ctx, let.names[i], core::clone_expr(types->elems[i]), core::clone_expr(parts->elems[i]));
  }
  bound = true;
  return nullptr;
}

Failure lower_let_binding(AnfContext& ctx, const Expr::Let& let) {
  Expr ty = blank_expr();
  if (Failure f = infer_into(ctx, *let.value, ty)) return f;
  if (holds_only_types(ty)) {
    bool bound = false;
    if (Failure f = bind_types(ctx, let, core::clone_expr(ty), bound)) return f;
    if (bound) return nullptr;
  }
  CoreValue value = blank_value();
  if (Failure f = lower_let_value(ctx, *let.value, ty, value)) return f;
  // `_` is a name like any other to Python: a body that reads it after
  // `a, _ = t` reads the part, which must then be bound.
  bool bind_underscore = false;
  if (let.names.size() > 1 && std::find(let.names.begin(), let.names.end(), "_") != let.names.end()) {
    bind_underscore = core::expr_free_names(*let.body).contains("_");
  }
  return bind_let_names(ctx, let.names, std::move(ty), std::move(value), bind_underscore);
}

// Let chains are walked in a loop: a long body costs no stack per binding.
[[gnu::noinline]] Failure lower_let(AnfContext& ctx, const Expr::Let& first, CoreValue& out) {
  const Expr::Let* let = &first;
  for (;;) {
    if (Failure f = lower_let_binding(ctx, *let)) return f;
    const Expr& body = *let->body;
    let = as<Expr::Let>(body);
    if (!let) return lower_expr(ctx, body, out);
  }
}

[[gnu::noinline]] void emit_temp_into(AnfContext& ctx, AnfStmtKind&& kind, Expr&& ty, CoreValue& out) {
  out = anf_emit_temp(ctx, std::move(kind), std::move(ty));
}

// The statement typed as `term`.
[[gnu::noinline]] Failure emit_typed(AnfContext& ctx, const Expr& term, const Expr* known, AnfStmtKind&& kind,
                                     CoreValue& out) {
  Expr ty = blank_expr();
  if (Failure f = type_of(ctx, term, known, ty)) return f;
  emit_temp_into(ctx, std::move(kind), std::move(ty), out);
  return nullptr;
}

// Both branches are computed and selected element-wise.
[[gnu::noinline]] Failure lower_if(AnfContext& ctx, const Expr& term, CoreValue& out, const Expr* known) {
  const auto& cond = *as<Expr::If>(term);
  AnfStmtKind::Where where{blank_value(), blank_value(), blank_value()};
  if (Failure f = lower_expr(ctx, *cond.cond, where.cond)) return f;
  if (Failure f = lower_expr(ctx, *cond.then, where.on_true)) return f;
  if (Failure f = lower_expr(ctx, *cond.else_, where.on_false)) return f;
  return emit_typed(ctx, term, known, AnfStmtKind(std::move(where)), out);
}

Failure lower_bound(AnfContext& ctx, const core::SliceBound& bound, AnfSliceBound& out) {
  if (std::holds_alternative<core::SliceBound::DefaultStart>(bound.v)) {
    out.v = AnfSliceBound::DefaultStart{};
    return nullptr;
  }
  if (std::holds_alternative<core::SliceBound::DefaultStop>(bound.v)) {
    out.v = AnfSliceBound::DefaultStop{};
    return nullptr;
  }
  AnfSliceBound::Value value{blank_value()};
  if (Failure f = lower_expr(ctx, *std::get<core::ExprBox>(bound.v), value.value)) return f;
  out.v = std::move(value);
  return nullptr;
}

Failure lower_selector(AnfContext& ctx, const core::IndexSelector& selector, AnfIndexSelector& out) {
  using core::IndexSelector;
  if (const auto* at = std::get_if<IndexSelector::At>(&selector.v)) {
    AnfIndexSelector::At lowered{blank_value()};
    if (Failure f = lower_expr(ctx, *at->index, lowered.index)) return f;
    out.v = std::move(lowered);
  } else if (const auto* take = std::get_if<IndexSelector::Take>(&selector.v)) {
    AnfIndexSelector::Take lowered{blank_value()};
    if (Failure f = lower_expr(ctx, *take->indices, lowered.indices)) return f;
    out.v = std::move(lowered);
  } else if (const auto* slice = std::get_if<IndexSelector::Slice>(&selector.v)) {
    AnfIndexSelector::Slice lowered{{AnfSliceBound::DefaultStart{}}, {AnfSliceBound::DefaultStop{}}};
    if (Failure f = lower_bound(ctx, slice->start, lowered.start)) return f;
    if (Failure f = lower_bound(ctx, slice->stop, lowered.stop)) return f;
    out.v = std::move(lowered);
  } else {
    out.v = AnfIndexSelector::All{};
  }
  return nullptr;
}

[[gnu::noinline]] Failure lower_index(AnfContext& ctx, const Expr& term, CoreValue& out, const Expr* known) {
  const auto& index = *as<Expr::TensorIndex>(term);
  Expr ty = blank_expr();
  if (Failure f = type_of(ctx, term, known, ty)) return f;
  AnfStmtKind::Index lowered{blank_value(), {}};
  if (Failure f = lower_expr(ctx, *index.receiver, lowered.receiver)) return f;
  lowered.selectors.reserve(index.selectors.size());
  for (const core::IndexSelector& selector : index.selectors) {
    lowered.selectors.push_back(AnfIndexSelector{AnfIndexSelector::All{}});
    if (Failure f = lower_selector(ctx, selector, lowered.selectors.back())) return f;
  }
  emit_temp_into(ctx, AnfStmtKind(std::move(lowered)), std::move(ty), out);
  return nullptr;
}

// The value's atom, for the variants that may be values.
[[gnu::noinline]] Failure lower_atom(AnfContext& ctx, const Expr& term, CoreValue& out) {
  std::optional<CoreValue> value;
  if (Failure f = lower_value(ctx, term, value)) return f;
  if (!value) return cannot_lower(term);
  out = std::move(*value);
  return nullptr;
}

template <class T>
Result<T> to_result(Failure f, T&& value) {
  if (f) return std::move(*f);
  return std::forward<T>(value);
}

}  // namespace

// The variants that are never values are dispatched first; the rest is a
// value or cannot be lowered.
Failure lower_expr(AnfContext& ctx, const Expr& term, CoreValue& out) {
  if (stack_is_low()) return fail_backend(std::string(kNestedTooDeeply));
  switch (core::kind_of(term)) {
    case core::ExprKind::App: return lower_app(ctx, term, out);
    case core::ExprKind::Let: return lower_let(ctx, *as<Expr::Let>(term), out);
    case core::ExprKind::TensorIndex: return lower_index(ctx, term, out);
    case core::ExprKind::If: return lower_if(ctx, term, out);
    case core::ExprKind::Lam: return fail_backend("JAX ANF cannot use a lambda as a value here");
    default: break;
  }
  return lower_atom(ctx, term, out);
}

// The body's type is inferred where its let chain ends, in the scope the
// chain built (each let's name with the type inferred for its value), which
// is how the type checker types a let chain. Inferring the whole body first
// would type every let value a second time.
Failure lower_function(std::string name, const core::LamData& lambda, AnfFormals formals,
                       const TypeMap& types, const Env& env, AnfFunction& out) {
  AnfFormals bound;
  bound.reserve(formals.size());
  for (const auto& [formal, ty] : formals) bound.emplace_back(formal, core::clone_expr(ty));
  AnfContext ctx = anf_context_new(std::move(name), std::move(bound), types, env);
  // A formal spelled like a name this function generates is kept apart as
  // a let is: a temporary of that name overwrote the argument, and a lifted
  // function of that name replaced it.
  for (auto& [formal, ty] : formals) {
    if (!may_be_generated(ctx, formal) || is_runtime_parameter(ctx, formal)) continue;
    std::string apart = formal + "'";
    ctx.types.insert(apart, core::clone_expr(ty));
    anf_scope_bind(ctx, formal, core::clone_expr(ty), anf_make_var_expr(apart));
    formal = std::move(apart);
  }
  const Expr* body = lambda.body.get();
  while (const auto* let = as<Expr::Let>(*body)) {
    if (Failure f = lower_let_binding(ctx, *let)) return f;
    body = let->body.get();
  }
  Expr result_type = blank_expr();
  if (Failure f = infer_into(ctx, *body, result_type)) return f;
  CoreValue result = blank_value();
  if (Failure f = lower_let_value(ctx, *body, result_type, result)) return f;
  out = AnfFunction{std::move(ctx.name), std::move(formals), std::move(ctx.statements), std::move(result),
                    std::move(result_type)};
  return nullptr;
}

}  // namespace anf_detail

using namespace anf_detail;

Result<AnfFunction> anf_lower_function(std::string name, const core::LamData& lambda, AnfFormals formals,
                                       const TypeMap& types, const Env& env) {
  AnfFunction out{{}, {}, {}, blank_value(), blank_expr()};
  Failure f = lower_function(std::move(name), lambda, std::move(formals), types, env, out);
  return to_result(std::move(f), std::move(out));
}

Result<AnfFormals> anf_check_formal_types(const std::vector<std::string>& params,
                                          const core::PiData& signature, const TypeMap& types) {
  AnfFormals formals;
  formals.reserve(params.size());
  for (const std::string& param : params) {
    const Expr* ty = nullptr;
    for (const core::ExplicitParam& p : signature.explicit_params) {
      if (p.name == param) {
        ty = p.ty.get();
        break;
      }
    }
    if (!ty) ty = types.find(param);
    if (!ty) return jax_backend_error(format("missing type for formal `{}`", param));
    formals.emplace_back(param, core::clone_expr(*ty));
  }
  return formals;
}

Result<AnfFunction> anf_lower_function_for_pipeline(std::string_view name, const core::LamData& lambda,
                                                    const core::PiData& signature, const TypeMap& types,
                                                    const Env& env) {
  Result<AnfFormals> formals = anf_check_formal_types(lambda.params, signature, types);
  if (!formals) return std::move(formals).error();
  return anf_lower_function(std::string(name), lambda, std::move(formals).value(), types, env);
}

Result<AnfFunction> anf_lower_entry_function(std::string_view name, const core::LamData& lambda,
                                             const core::PiData& signature, const TypeMap& types,
                                             const Env& env) {
  return anf_lower_function_for_pipeline(name, lambda, signature, types, env);
}

Result<CoreValue> anf_lower_expr(AnfContext& ctx, const Expr& term) {
  CoreValue out = blank_value();
  Failure f = lower_expr(ctx, term, out);
  return to_result(std::move(f), std::move(out));
}

Result<std::optional<CoreValue>> anf_lower_value(AnfContext& ctx, const Expr& term) {
  std::optional<CoreValue> out;
  Failure f = lower_value(ctx, term, out);
  return to_result(std::move(f), std::move(out));
}

Result<CoreValue> anf_lower_let(AnfContext& ctx, const Expr& let) {
  CoreValue out = blank_value();
  Failure f = lower_let(ctx, *as<Expr::Let>(let), out);
  return to_result(std::move(f), std::move(out));
}

Result<CoreValue> anf_lower_tensor_index(AnfContext& ctx, const Expr& index) {
  CoreValue out = blank_value();
  Failure f = lower_index(ctx, index, out);
  return to_result(std::move(f), std::move(out));
}

Result<AnfIndexSelector> anf_lower_index_selector(AnfContext& ctx, const core::IndexSelector& selector) {
  AnfIndexSelector out{AnfIndexSelector::All{}};
  Failure f = lower_selector(ctx, selector, out);
  return to_result(std::move(f), std::move(out));
}

}  // namespace ormik::backends::jax
