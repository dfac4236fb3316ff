// Lowering of applications: the heads that lowering knows by name, and the
// generic application with integer folding.
#include <algorithm>
#include <limits>
#include <utility>

#include "backends/jax/anf/lower_internal.h"
#include "core/valof/valof.h"
#include "passes/common/adapt.h"
#include "platform/base/format.h"
#include "platform/base/int_arith.h"

namespace ormik::backends::jax {

using core::BuiltinId;

namespace anf_detail {
namespace {

// Lowers application terms into ANF statements. `lower_app` dispatches on the builtin id of the
// head's name: the three fused primitives, `cast`, `loopy`, `map` and `adapt` each get their own
// lowering, a negated cast of an integer literal is rewritten, and every other head goes through
// `lower_generic`. That path types the term, lowers each argument to an atom, and either folds
// integer literals with `anf_fold_int` or `anf_fold_unary_int` or emits an `App` statement. The
// internal helpers return a `Failure` (null on success) and write into an out parameter, and the
// public `anf_` wrappers turn that into a `Result`. Lambdas passed to `loopy`, `map` and `adapt`
// are lifted by `lower_function` under `ctx.types` and `ctx.env`, with names from
// `anf_helper_name`.
[[gnu::cold, gnu::noinline]] Failure wrong_count(std::string_view name, size_t expected, size_t got) {
  return fail_backend(format("`{}` expects {} arguments, got {}", name, expected, got));
}

// The fused primitives of the rewriter. Their last argument is the result
// type: it types the statement and is no operand at run time.
[[gnu::noinline]] Failure lower_fused(AnfContext& ctx, const std::string& name, size_t count,
                                      const core::ExprList& args, CoreValue& out) {
  // `count` includes the trailing result type, so `dot_general` with its 7 arguments yields 6
  // operand atoms.
  if (args.size() != count) return wrong_count(name, count, args.size());
  Expr ty = blank_expr();
  // The result type is the evaluated last argument rather than an inferred one, so the statement
  // carries the type exactly as the rewriter wrote it.
  if (Failure f = valof_into(ctx, args.back(), ty)) return f;
  CoreValueList atoms;
  atoms.reserve(count - 1);
  // `i + 1 < count` stops before the last argument, the type, which is never lowered to an atom.
  for (size_t i = 0; i + 1 < count; ++i) {
    atoms.push_back(blank_value());
    if (Failure f = lower_expr(ctx, args[i], atoms.back())) return f;
  }
  out = anf_emit_temp(ctx, AnfStmtKind::App{name, std::move(atoms)}, std::move(ty));
  return nullptr;
}

// cast(x, T): the target is kept as written, but for a name, which may be a
// local holding the type (`t = int`). `borrowed`: `args` are the body's own.
[[gnu::noinline]] Failure lower_cast(AnfContext& ctx, const core::ExprList& args, bool borrowed, CoreValue& out) {
  if (args.size() != 2) return wrong_count("cast", 2, args.size());
  // The target starts as a clone of the written expression; only a variable target is replaced
  // below.
  AnfStmtKind::Cast cast{blank_value(), core::clone_expr(args[1])};
  if (is<Expr::Var>(args[1])) {
    // A name is evaluated in the context, so a local such as `t = int` yields the type it holds
    // rather than the name `t`.
    if (Failure f = valof_into(ctx, args[1], cast.target)) return f;
  }
  if (Failure f = lower_expr(ctx, args[0], cast.value)) return f;
  Expr ty = blank_expr();
  // The statement's type comes from inferring the rebuilt `cast` application, not from the target
  // expression.
  if (Failure f = infer_rebuilt_into(ctx, "cast", args, borrowed, ty)) return f;
  out = anf_emit_temp(ctx, std::move(cast), std::move(ty));
  return nullptr;
}

// loopy(init, cond, body): both lambdas lifted with the state as their one
// formal (further parameters are ignored).
[[gnu::noinline]] Failure lower_loopy(AnfContext& ctx, const core::ExprList& args, CoreValue& out) {
  if (args.size() != 3) return wrong_count("loopy", 3, args.size());
  Expr state = blank_expr();
  // The state type is inferred from `init` and reused three times: as the formal type of both
  // lifted lambdas and as the type of the `Loop` statement.
  if (Failure f = infer_into(ctx, args[0], state)) return f;
  CoreValue init = blank_value();
  if (Failure f = lower_expr(ctx, args[0], init)) return f;
  const auto* cond = as<Expr::Lam>(args[1]);
  if (!cond) return fail_backend("`loopy` condition must be a lambda");
  const auto* body = as<Expr::Lam>(args[2]);
  if (!body) return fail_backend("`loopy` body must be a lambda");
  // Only `params[0]` becomes a formal, so an empty parameter list must be rejected before it is
  // indexed.
  if (cond->params.empty()) return fail_backend("`loopy` condition lambda needs one formal");
  if (body->params.empty()) return fail_backend("`loopy` body lambda needs one formal");

  AnfFunction cond_fn{{}, {}, {}, blank_value(), blank_expr()};
  AnfFormals cond_formals;
  cond_formals.emplace_back(cond->params[0], core::clone_expr(state));
  // Each lambda is lifted as its own helper with a fresh name; a failure in either one aborts the
  // whole `loopy`.
  if (Failure f = lower_function(anf_helper_name(ctx, "loopy_cond"), *cond, std::move(cond_formals),
                                 ctx.types, ctx.env, cond_fn)) {
    return f;
  }
  AnfFunction body_fn{{}, {}, {}, blank_value(), blank_expr()};
  AnfFormals body_formals;
  body_formals.emplace_back(body->params[0], core::clone_expr(state));
  if (Failure f = lower_function(anf_helper_name(ctx, "loopy_body"), *body, std::move(body_formals),
                                 ctx.types, ctx.env, body_fn)) {
    return f;
  }
  out = anf_emit_temp(
      ctx, AnfStmtKind::Loop{std::move(init), std::move(cond_fn), std::move(body_fn)}, std::move(state));
  return nullptr;
}

Failure lower_map_arg_into(const Expr& type, const Env& env, const Expr& arg, MapArgDims& out);

// map(lambda, args...): the lambda is lifted over one slice of every mapped
// argument and applied along their leading dimension.
[[gnu::noinline]] Failure lower_map(AnfContext& ctx, const core::ExprList& args, CoreValue& out) {
  if (args.empty()) return fail_backend("`map` expects a function argument");
  const auto* lambda = as<Expr::Lam>(args[0]);
  if (!lambda) return fail_backend(format("`map` expects a lambda function, found `{}`", args[0]));
  std::string name = anf_helper_name(ctx, "map");
  // Without a mapped argument there is no dimension to map along.
  if (args.size() == 1) return fail_backend("`map` expects at least one mapped argument");

  const size_t mapped = args.size() - 1;
  std::vector<MapArgDims> dims;
  dims.reserve(mapped);
  {
    // Every mapped argument is inferred first, and its inferred type is then split into a leading
    // dimension and a slice type.
    core::ExprList types;
    types.reserve(mapped);
    for (size_t i = 1; i < args.size(); ++i) {
      types.push_back(blank_expr());
      if (Failure f = infer_into(ctx, args[i], types.back())) return f;
    }
    for (size_t i = 0; i < mapped; ++i) {
      dims.push_back(MapArgDims{blank_expr(), blank_expr()});
      // `args[i + 1]` skips the lambda at index 0, keeping `dims[i]` aligned with the i-th mapped
      // argument.
      if (Failure f = lower_map_arg_into(types[i], ctx.env, args[i + 1], dims.back())) return f;
    }
  }

  AnfFormals formals;
  // Lambda parameters and mapped arguments are paired by position up to the shorter count; extra
  // parameters get no formal from here.
  const size_t paired = std::min(lambda->params.size(), mapped);
  formals.reserve(paired);
  // Each formal is typed by one slice: for an argument of type tensor [4, 3] this is tensor [3],
  // and for a rank-1 tensor it is the element type.
  for (size_t i = 0; i < paired; ++i) formals.emplace_back(lambda->params[i], core::clone_expr(dims[i].elem_type));
  AnfFunction fn{{}, {}, {}, blank_value(), blank_expr()};
  if (Failure f = lower_function(std::move(name), *lambda, std::move(formals), ctx.types, ctx.env, fn)) return f;

  CoreValueList atoms;
  atoms.reserve(mapped);
  for (size_t i = 1; i < args.size(); ++i) {
    atoms.push_back(blank_value());
    if (Failure f = lower_expr(ctx, args[i], atoms.back())) return f;
  }
  // Broadcasting needs the atoms and the dims in the same order; both are indexed from the first
  // mapped argument.
  Result<MapBroadcast> broadcast = anf_broadcast_map_args(std::move(atoms), dims);
  if (!broadcast) return fail(std::move(broadcast).error());
  Expr ty = blank_expr();
  // The map's type is inferred from the whole application, with the arguments borrowed from the
  // body.
  if (Failure f = infer_rebuilt_into(ctx, "map", args, true, ty)) return f;
  out = anf_emit_temp(
      ctx, AnfStmtKind::Map{broadcast->extent, std::move(fn), std::move(broadcast->args)}, std::move(ty));
  return nullptr;
}

// Appends one atom per argument, in argument order; on failure the atoms pushed so far stay in
// `atoms`.
[[gnu::noinline]] Failure lower_args(AnfContext& ctx, const core::ExprList& args, CoreValueList& atoms) {
  atoms.reserve(args.size());
  for (const Expr& arg : args) {
    atoms.push_back(blank_value());
    if (Failure f = lower_expr(ctx, arg, atoms.back())) return f;
  }
  return nullptr;
}

// Two integer literals fold, as does a negated one; anything else becomes an
// `App` statement.
[[gnu::noinline]] void finish_generic(AnfContext& ctx, const std::string& name, BuiltinId id,
                                      CoreValueList&& atoms, Expr&& ty, CoreValue& out) {
  // A single integer atom may fold through `anf_fold_unary_int`, for instance `__neg__(5)` becomes
  // the literal -5 with no statement emitted.
  if (atoms.size() == 1) {
    // Left a statement, a let of `-1` was a run-time value, which no
    // dimension, axis or shape that names it could be read from.
    if (const auto* a = std::get_if<CoreValue::Int>(&atoms[0].v)) {
      if (std::optional<int64_t> folded = anf_fold_unary_int(id, a->value)) {
        out = CoreValue::Int{*folded};
        return;
      }
    }
  }
  // Two integer atoms may fold: `__add__(2, 3)` becomes the literal 5. When the fold returns
  // nothing, as for `__truediv__(3, 0)`, control falls through to an `App`.
  if (atoms.size() == 2) {
    const auto* a = std::get_if<CoreValue::Int>(&atoms[0].v);
    const auto* b = std::get_if<CoreValue::Int>(&atoms[1].v);
    if (a && b) {
      if (std::optional<int64_t> folded = anf_fold_int(id, a->value, b->value)) {
        out = CoreValue::Int{*folded};
        return;
      }
    }
  }
  // This is reached for any non-literal atom, any other arity, or any head that the folders
  // decline.
  out = anf_emit_temp(ctx, AnfStmtKind::App{name, std::move(atoms)}, std::move(ty));
}

// Every other head: a primitive or a function of the program.
[[gnu::noinline]] Failure lower_generic(AnfContext& ctx, const Expr& term, const std::string& name, BuiltinId id,
                                        const core::ExprList& args, const Expr* known_type, CoreValue& out) {
  Expr ty = blank_expr();
  // The type is computed before the arguments are lowered and is passed to `type_of` together with
  // `known_type`, which may be null.
  if (Failure f = type_of(ctx, term, known_type, ty)) return f;
  CoreValueList atoms;
  if (Failure f = lower_args(ctx, args, atoms)) return f;
  finish_generic(ctx, name, id, std::move(atoms), std::move(ty), out);
  return nullptr;
}

// Adapts the `Result`-returning `anf_lower_map_arg` to the `Failure`-plus-out-parameter style used
// by `lower_map`.
Failure lower_map_arg_into(const Expr& type, const Env& env, const Expr& arg, MapArgDims& out) {
  Result<MapArgDims> r = anf_lower_map_arg(type, env, arg);
  if (!r) return fail(std::move(r).error());
  out = std::move(r).value();
  return nullptr;
}

// True only for an `Int` literal with exactly this value; a symbolic dimension never matches.
bool is_int_literal(const Expr& e, int64_t value) {
  const auto* i = as<Expr::Int>(e);
  return i && i->value == value;
}

}  // namespace

Failure lower_app(AnfContext& ctx, const Expr& term, CoreValue& out, const Expr* known_type) {
  // Precondition: `term` is an `App`, since the cast's result is dereferenced unchecked.
  const auto& app = *as<Expr::App>(term);
  const auto* head = as<Expr::Var>(*app.head);
  if (!head) return fail_backend(format("JAX ANF only supports named applications, found `{}`", *app.head));
  if (head->qualifier) {
    return fail_backend(format("JAX ANF only supports unqualified variables, found `{}`", *app.head));
  }
  const std::string& name = head->name;
  const BuiltinId id = core::builtin_id(name);
  switch (id) {
    case BuiltinId::DotGeneral: return lower_fused(ctx, name, 7, app.args, out);
    case BuiltinId::ReduceWindowAvg: return lower_fused(ctx, name, 5, app.args, out);
    case BuiltinId::ConvGeneralDilated: return lower_fused(ctx, name, 8, app.args, out);
    case BuiltinId::Cast: return lower_cast(ctx, app.args, true, out);
    // Only a one-argument `__neg__` is examined; any other shape of negation breaks out to the
    // generic path.
    case BuiltinId::Neg:
      if (app.args.size() == 1) {
        // -128 under int8 is the negation of the literal 128 cast to int8, a
        // value no int8 holds: cast the negated literal instead.
        const auto* inner = as<Expr::App>(app.args[0]);
        // Matches `__neg__(cast(k, T))` for an integer literal `k`. For example, `-(cast(128,
        // int8))` is lowered as `cast(-128, int8)`.
        if (inner && core::builtin_of_head(*inner->head) == BuiltinId::Cast && inner->args.size() == 2) {
          if (const auto* k = as<Expr::Int>(inner->args[0])) {
            core::ExprList negated;
            negated.push_back(core::mk::int_(wrap_neg(k->value)));
            negated.push_back(core::clone_expr(inner->args[1]));
            // `borrowed` is false because `negated` is a local list built here rather than the
            // body's own arguments.
            return lower_cast(ctx, negated, false, out);
          }
        }
      }
      // Falling through lets `lower_generic` fold `__neg__` of a plain literal.
      break;
    case BuiltinId::Loopy: return lower_loopy(ctx, app.args, out);
    case BuiltinId::Map: return lower_map(ctx, app.args, out);
    case BuiltinId::Adapt: return lower_adapt(ctx, app.args, out);
    default: break;
  }
  return lower_generic(ctx, term, name, id, app.args, known_type, out);
}

Failure lower_adapt(AnfContext& ctx, const core::ExprList& args, CoreValue& out) {
  if (args.size() < 2) {
    return fail_backend(format("`adapt` expects at least 2 arguments, got {}", args.size()));
  }
  // `count` is the number of trees, that is, every argument after the update.
  const size_t count = args.size() - 1;
  core::ExprList tree_types;
  tree_types.reserve(count);
  CoreValueList trees;
  // One extra slot is reserved because the named-helper path prepends the helper's name as an
  // atom.
  trees.reserve(count + 1);
  for (size_t i = 1; i < args.size(); ++i) {
    Expr inferred = blank_expr();
    if (Failure f = infer_into(ctx, args[i], inferred)) return f;
    tree_types.push_back(blank_expr());
    // Each tree's inferred type is then evaluated; these evaluated types seed the formals whenever
    // the lambda's parameters are not all typed.
    if (Failure f = valof_into(ctx, inferred, tree_types.back())) return f;
    trees.push_back(blank_value());
    if (Failure f = lower_expr(ctx, args[i], trees.back())) return f;
  }

  const Expr& update = args[0];
  // An unqualified name is emitted as an `App` named "adapt", with the helper variable as its
  // first atom followed by the trees.
  if (const auto* helper = as<Expr::Var>(update); helper && !helper->qualifier) {
    Expr ty = blank_expr();
    if (Failure f = infer_rebuilt_into(ctx, "adapt", args, true, ty)) return f;
    trees.insert(trees.begin(), CoreValue::Var{helper->name});
    out = anf_emit_temp(ctx, AnfStmtKind::App{"adapt", std::move(trees)}, std::move(ty));
    return nullptr;
  }
  const auto* lambda = as<Expr::Lam>(update);
  if (!lambda) return fail_backend(format("`adapt` update must be a lambda or named helper, found `{}`", update));

  std::string name = anf_helper_name(ctx, "adapt_helper");
  // The update lambda must take exactly one formal per tree; with two trees, a lambda of three
  // parameters is rejected.
  if (lambda->params.size() != count) {
    return fail_backend(format("`adapt` helper expects {} formals, got {}", count, lambda->params.size()));
  }
  AnfFormals formals;
  formals.reserve(count);
  // Parameters are typed from `ctx.types` only when every one of them has an entry there.
  // Otherwise every formal is derived from the trees.
  const bool all_typed = std::all_of(lambda->params.begin(), lambda->params.end(),
                                     [&](const std::string& p) { return ctx.types.contains(p); });
  if (all_typed) {
    for (const std::string& p : lambda->params) formals.emplace_back(p, core::clone_expr(*ctx.types.find(p)));
  } else {
    core::ElabState state = core::elab_state_new();
    // A fresh elaboration state is used to walk the tree types into leaf types, and the leaves are
    // then paired with parameters by position.
    Result<core::ExprList> leaves = passes::adapt_walk_for_lowering(tree_types, state);
    if (!leaves) return fail(std::move(leaves).error());
    const size_t paired = std::min(leaves->size(), count);
    for (size_t i = 0; i < paired; ++i) formals.emplace_back(lambda->params[i], std::move((*leaves)[i]));
  }
  AnfFunction fn{{}, {}, {}, blank_value(), blank_expr()};
  if (Failure f = lower_function(std::move(name), *lambda, std::move(formals), ctx.types, ctx.env, fn)) return f;
  Expr ty = blank_expr();
  if (Failure f = infer_rebuilt_into(ctx, "adapt", args, true, ty)) return f;
  out = anf_emit_temp(ctx, AnfStmtKind::Adapt{std::move(fn), std::move(trees)}, std::move(ty));
  return nullptr;
}

}  // namespace anf_detail

using namespace anf_detail;

Result<CoreValue> anf_lower_app(AnfContext& ctx, const Expr& term) {
  CoreValue out = blank_value();
  if (Failure f = lower_app(ctx, term, out)) return std::move(*f);
  return out;
}

Result<CoreValue> anf_lower_adapt(AnfContext& ctx, const core::ExprList& args) {
  CoreValue out = blank_value();
  if (Failure f = lower_adapt(ctx, args, out)) return std::move(*f);
  return out;
}

Result<MapArgDims> anf_lower_map_arg(const Expr& type, const Env& env, const Expr& arg) {
  // The inferred type is evaluated under `env` before it is matched, so that a type bound to a
  // name still resolves to a tensor.
  Result<Expr> evaluated = core::valof_expr(type, env);
  if (!evaluated) return std::move(evaluated).error();
  const auto* tensor = as<Expr::TensorT>(*evaluated);
  if (!tensor) {
    return jax_backend_error(format("JAX ANF map argument must be a tensor, found `{}` in `{}`", *evaluated, arg));
  }
  // The shape is evaluated separately and must reduce to a literal list; a shape with no
  // dimensions is rejected since there is nothing to map along.
  Result<Expr> shape = core::valof_expr(*tensor->shape, env);
  if (!shape) return std::move(shape).error();
  const auto* dims = as<Expr::List>(*shape);
  if (!dims) {
    return jax_backend_error(format("JAX ANF map argument shape must be a concrete list, found `{}`", *tensor->shape));
  }
  if (dims->elems.empty()) return jax_backend_error("JAX ANF map argument tensor shape must have at least one dimension");

  Expr dim = core::clone_expr(dims->elems[0]);
  // For a rank-1 argument the slice is a scalar, so the element type itself serves as the slice
  // type.
  if (dims->elems.size() == 1) return MapArgDims{std::move(dim), core::clone_expr(*tensor->elem)};
  core::ExprList rest;
  rest.reserve(dims->elems.size() - 1);
  for (size_t i = 1; i < dims->elems.size(); ++i) rest.push_back(core::clone_expr(dims->elems[i]));
  // For shape [4, 3, 2] the dim is 4 and the slice is a tensor of the same element type with shape
  // [3, 2], located at the original list.
  Expr slice = core::mk::tensor_t(core::clone_expr(*tensor->elem), core::mk::list(std::move(rest), dims->loc));
  return MapArgDims{std::move(dim), std::move(slice)};
}

Result<MapBroadcast> anf_broadcast_map_args(CoreValueList atoms, const std::vector<MapArgDims>& dims) {
  if (dims.empty()) return jax_backend_error("`map` expects at least one mapped argument");
  // The target is the first dimension that is not a literal below 2 (a
  // literal of at least 2, or a symbolic one), else the first dimension.
  size_t target = 0;
  // For dims [1, n, 5] the target is index 1 (symbolic `n`), giving extent `Arg{1}`. For dims [1,
  // 1] no dimension qualifies, so the target stays 0 with extent `Size{1}`.
  for (size_t k = 0; k < dims.size(); ++k) {
    const auto* lit = as<Expr::Int>(dims[k].dim);
    if (!lit || lit->value >= 2) {
      target = k;
      break;
    }
  }
  const Expr& target_dim = dims[target].dim;
  MapExtent extent = [&]() -> MapExtent {
    // A literal target gives a fixed size; a symbolic one is read at run time from the argument at
    // index `target`.
    if (const auto* lit = as<Expr::Int>(target_dim)) return {MapExtent::Size{lit->value}};
    return {MapExtent::Arg{target}};
  }();

  MapBroadcast out{extent, {}};
  out.args.reserve(atoms.size());
  // Only indices present in both `atoms` and `dims` produce an `AnfMapArg`.
  for (size_t i = 0; i < atoms.size() && i < dims.size(); ++i) {
    Result<std::optional<MapExtent>> broadcast = anf_broadcast_map_arg(dims[i].dim, target_dim, extent);
    if (!broadcast) return std::move(broadcast).error();
    out.args.push_back(AnfMapArg{std::move(broadcast).value(), std::move(atoms[i])});
  }
  return out;
}

Result<std::optional<MapExtent>> anf_broadcast_map_arg(const Expr& dim, const Expr& target, const MapExtent& extent) {
  // An empty optional means the argument needs no broadcast. A dimension of 1 is stretched to the
  // extent unless the target is also 1.
  if (is_int_literal(dim, 1)) {
    if (is_int_literal(target, 1)) return std::optional<MapExtent>{};
    return std::optional<MapExtent>{extent};
  }
  // A dimension of 0 is accepted only against a target of 0.
  if (is_int_literal(dim, 0)) {
    if (is_int_literal(target, 0)) return std::optional<MapExtent>{};
    return jax_backend_error("JAX ANF cannot broadcast mapped dimension 0 to a nonzero target");
  }
  // Any other dimension, literal or symbolic, is returned without a broadcast and is not compared
  // against the target.
  return std::optional<MapExtent>{};
}

std::optional<int64_t> anf_fold_unary_int(BuiltinId head, int64_t a) {
  switch (head) {
    case BuiltinId::Neg: return wrap_neg(a);
    case BuiltinId::Pos: return a;
    default: return std::nullopt;
  }
}

std::optional<int64_t> anf_fold_int(BuiltinId head, int64_t a, int64_t b) {
  switch (head) {
    // Left unfolded, an overflowing sum or product would be emitted as Python
    // arithmetic on the two literals, whose unbounded result JAX refuses to
    // take as an int64: wrap as the int64 arithmetic at run time does.
    case BuiltinId::Add: return wrap_add(a, b);
    case BuiltinId::Sub: return wrap_sub(a, b);
    case BuiltinId::Mul: return wrap_mul(a, b);
    case BuiltinId::Truediv:
      // These are the two cases where `floor_div` has no int64 result; both are left as
      // statements.
      if (b == 0 || (b == -1 && a == std::numeric_limits<int64_t>::min())) return std::nullopt;
      // Division floors, so `__truediv__(-7, 2)` folds to -4, not -3.
      return floor_div(a, b);
    // A power of literals is a size as often as a product is (`replicate(2 **
    // k, x)`); left a statement, it would be a traced value where JAX needs an
    // int. A negative exponent has no integer result and stays a statement.
    case BuiltinId::Pow:
      if (b < 0) return std::nullopt;
      return wrap_pow(a, b);
    // `larger` and `smaller` can never overflow, so they fold for any pair of literals.
    case BuiltinId::Larger: return std::max(a, b);
    case BuiltinId::Smaller: return std::min(a, b);
    default: return std::nullopt;
  }
}

}  // namespace ormik::backends::jax
