// The application step: a head applied to arguments.
//
// A `Var` head named in the pass's primitive table goes to its handler.
// Everything else is applied against the head's Pi type:
//
//   H : [x1: t1, ...] (y1: s1 {r1}, ...) -> R     a1 <= s1[x := ?, y := a] {r1} ...
//   ----------------------------------------------------------------------
//   H(a1, ...) : R[x := ?, y := a], widened by the arguments' mapped prefix
//
// Implicit parameters become fresh unknowns; each explicit argument is
// checked against its parameter type with the earlier parameters bound (the
// explicit ones to the argument terms as written), and with the parameter's
// rank word, so that it may carry extra leading dimensions; those dimensions
// become the leading dimensions of the result (compute_map_app_result).
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/builtins.h"
#include "core/elaborator/internal.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"

namespace ormik::core {
namespace {

using elab_detail::Failure;
using elab_detail::failure;
using elab_detail::Out;
using elab_detail::State;

// The step's working set: its environment (the caller's, extended by the
// parameters bound for this call) and what the parameters leave behind for
// the result type and the application builder.
template <class P>
struct Application {
  Env step_env;
  // Whether nothing reads the explicit parameters' bindings, so that they
  // are not made (telescope_is_closed).
  bool closed = false;
  std::vector<ImplicitInstance> implicits;
  ExprList arg_types;
  std::vector<uint64_t> ranks;
  ExprList arg_terms;  // term passes only, beside their types in arg_types
};

// ---------------------------------------------------------------------------
// Failures of the application itself: its head's type, its arity, a
// parameter or result type, the mapped dimensions, a primitive's refusal.
// Inside a let's value (ElabState::locate_application_failures) such a
// failure becomes the application's CannotApply at the argument it
// concerns, so that the report points into the value. A failure that
// already points at a term is reported as it is; one that concerns no
// argument in particular, or one without a location, is left for the
// application as a whole (infer_app).

constexpr size_t kNoParticularArgument = SIZE_MAX;

[[gnu::cold]] CoreError locate_own_failure(const Expr& head, const ExprList& args, size_t concerned,
                                           CoreError e) {
  if (is_nested_too_deeply(e) || points_at_a_term(e)) return e;
  if (concerned >= args.size() || !expr_loc(args[concerned])) return e;
  return cannot_apply_error(head, args[concerned], std::move(e));
}

template <class P>
[[gnu::cold, gnu::noinline]] Result<HandlerOutput<P>> own_failure(CoreError&& e, const Expr& head,
                                                                  const ExprList& args, size_t concerned,
                                                                  const ElabState& elab) {
  if (!elab.locate_application_failures) return std::move(e);
  return locate_own_failure(head, args, concerned, std::move(e));
}

bool same_loc(const SourceLoc& a, const SourceLoc& b) {
  return a.lines == b.lines && a.columns == b.columns && a.file == b.file;
}

// The argument a primitive's failure concerns: the one the handler names
// (argument_refused), or the one whose elaboration failed (the elaborator
// attaches it to the error); else none in particular.
size_t primitive_argument_concerned(const CoreError& e, const ExprList& args) {
  const auto* located = as<CoreError::Located>(e);
  const SourceLoc* at = located && located->term ? expr_loc(*located->term) : nullptr;
  if (!at) return kNoParticularArgument;
  for (size_t i = 0; i < args.size(); ++i) {
    if (const SourceLoc* loc = expr_loc(args[i]); loc && same_loc(*loc, *at)) return i;
  }
  return kNoParticularArgument;
}

template <class P>
[[gnu::cold, gnu::noinline]] void locate_primitive_failure(Result<HandlerOutput<P>>& out, const Expr& head,
                                                           const ExprList& args, const ElabState& elab) {
  if (!elab.locate_application_failures) return;
  const size_t concerned = primitive_argument_concerned(out.error(), args);
  out = locate_own_failure(head, args, concerned, std::move(out).error());
}

// x : t' with t' evaluated under the step environment (earlier implicits
// bound to their unknowns) and elaborated under the caller's; x := ?new.
template <class P>
[[gnu::noinline]] Failure instantiate_implicit(const ImplicitParam& param, const Scope& scope,
                                               const Env& env, const P& pass, State<P>& state,
                                               Application<P>& app) {
  Result<Expr> type = valof_expr(*param.ty, app.step_env);
  if (!type) return failure(std::move(type).error());
  Result<void> checked = elab_detail::check_type(*type, scope, env, pass, state);
  if (!checked) return failure(std::move(checked).error());
  Expr unknown = mk::unknown(state_fresh_var(elab_of(state), *type));
  env_bind(app.step_env, param.name, unknown);
  app.implicits.push_back(ImplicitInstance{param.name, std::move(type).value(), std::move(unknown)});
  return nullptr;
}

// The type of an explicit parameter for this call: evaluated under the step
// environment (implicits and earlier explicit parameters bound) and
// elaborated there. A settled type is its own value and is read in place.
template <class P>
[[gnu::noinline]] Failure parameter_type(const ExplicitParam& param, const Scope& scope,
                                         const P& pass, State<P>& state, const Application<P>& app,
                                         Expr& storage, const Expr*& type) {
  if (is_settled_type(*param.ty) || is_evaluated(*param.ty, app.step_env)) {
    type = param.ty.get();
  } else {
    Result<Expr> value = valof_expr(*param.ty, app.step_env);
    if (!value) return failure(std::move(value).error());
    storage = std::move(value).value();
    type = &storage;
  }
  Result<void> checked = elab_detail::check_type(*type, scope, app.step_env, pass, state);
  if (!checked) return failure(std::move(checked).error());
  return nullptr;
}

// The dimensions of a tensor type, every level counted (a shape that is no
// list as one), with solved unknowns read through or as written.
uint64_t type_dims(const Expr& type, const Subst* subst) {
  auto read = [subst](const Expr& e) -> const Expr& { return subst ? resolve_solved(e, *subst) : e; };
  uint64_t dims = 0;
  const Expr* t = &read(type);
  while (const auto* tensor = as<Expr::TensorT>(*t)) {
    const auto* list = as<Expr::List>(read(*tensor->shape));
    if (!list) return dims + 1;
    dims += list->elems.size();
    t = &read(*tensor->elem);
  }
  return dims;
}

// The rank word of a parameter for this call. A type parameter that an
// earlier argument solved to a tensor type (T in `Tensor[T][[3]]`, or a
// bare T) brings its dimensions into the parameter, as a shape solved to a
// list brings its own; counted as extra leading dimensions, they would be
// mapped over. The word moves by what the solutions add or take away; any
// rank stays any rank.
uint64_t call_rank(uint64_t declared, const Expr& type, const Subst& subst) {
  if (declared == kAnyRank || subst.empty()) return declared;
  const uint64_t written = type_dims(type, nullptr);
  const uint64_t solved = type_dims(type, &subst);
  if (solved >= written) return declared + (solved - written);
  const uint64_t fewer = written - solved;
  return declared > fewer ? declared - fewer : 0;
}

// Binds y := a (the argument as written) and records the checked argument,
// or wraps the check's failure.
template <class P>
[[gnu::noinline]] Failure record_argument(const ExplicitParam& param, uint64_t rank, const Expr& head,
                                          const Expr& arg, Result<Out<P>>& checked, Application<P>& app) {
  if (!checked) {
    if (is_nested_too_deeply(checked.error())) return failure(std::move(checked).error());
    // A failure that already points at a term is what the report shows
    // (the innermost wins); wrapping it would copy the argument only for
    // the report to drop it, at every level of nested applications.
    if (points_at_a_term(checked.error())) return failure(std::move(checked).error());
    return failure(cannot_apply_error(head, arg, std::move(checked).error()));
  }
  if (!app.closed) env_bind(app.step_env, param.name, arg);
  if constexpr (P::kBuildsTerms) {
    app.arg_types.push_back(std::move(checked->type));
    app.arg_terms.push_back(std::move(checked->term));
  } else {
    app.arg_types.push_back(std::move(checked).value());
  }
  app.ranks.push_back(rank);
  return nullptr;
}

// a <= s' {r}, checked in the caller's environment.
template <class P>
[[gnu::noinline]] Failure check_argument(const ExplicitParam& param, const Expr& head, const Expr& arg,
                                         const Scope& scope, const Env& env, const P& pass,
                                         State<P>& state, Application<P>& app) {
  Expr storage = Expr::U{};
  const Expr* type = nullptr;
  if (Failure f = parameter_type(param, scope, pass, state, app, storage, type)) return f;
  const uint64_t rank = call_rank(param.rank, *type, elab_of(state).subst);
  // A failure of the check is reported at the argument, which holds it.
  Result<Out<P>> checked = [&] {
    elab_detail::LocateApplicationFailures locate(elab_of(state), false);
    return elaborator_check(*type, rank, arg, scope, env, pass, state);
  }();
  return record_argument<P>(param, rank, head, arg, checked, app);
}

// The result type for this call, widened by the mapped prefix; on failure
// `concerned` holds the argument whose dimensions failed, if one did.
template <class P>
Result<Expr> application_result_type(const Expr::Pi& pi, const Scope& scope, const Env& env, const P& pass,
                                     State<P>& state, const Application<P>& app, size_t& concerned) {
  TRY_ASSIGN(Expr result, elab_detail::evaluated(*pi.result, app.step_env));
  TRY(elab_detail::check_type(result, scope, app.step_env, pass, state));
  return passes::application_type(app.arg_types, app.ranks, std::move(result), elab_of(state), env,
                                  concerned);
}

// After the arguments: the result type and the pass's output term.
template <class P>
[[gnu::noinline]] Result<HandlerOutput<P>> finish_application(const Expr::Pi& pi, const Expr& head,
                                                              const ExprList& args, const Expr& head_type,
                                                              const Expr* head_term,
                                                              const Scope& scope, const Env& env,
                                                              const P& pass, State<P>& state,
                                                              Application<P>& app) {
  size_t concerned = kNoParticularArgument;
  Result<Expr> type = application_result_type(pi, scope, env, pass, state, app, concerned);
  if (!type) return own_failure<P>(std::move(type).error(), head, args, concerned, elab_of(state));
  if constexpr (P::kBuildsTerms) {
    Result<Expr> term = build_application(pass, state, *head_term, head_type, app.arg_types,
                                          std::move(app.arg_terms), app.ranks, app.implicits, *type, scope, env);
    if (!term) return own_failure<P>(std::move(term).error(), head, args, kNoParticularArgument, elab_of(state));
    return HandlerOutput<P>{std::move(app.arg_types), std::move(app.implicits),
                            TypedTerm{std::move(type).value(), std::move(term).value()}};
  } else {
    return HandlerOutput<P>{std::move(app.arg_types), std::move(app.implicits), std::move(type).value()};
  }
}

template <class P>
[[gnu::cold, gnu::noinline]] Result<HandlerOutput<P>> fail_application(Failure f, const Expr& head,
                                                                       const ExprList& args, size_t concerned,
                                                                       const ElabState& elab) {
  return own_failure<P>(std::move(*f), head, args, concerned, elab);
}

template <class P>
[[gnu::cold, gnu::noinline]] Result<HandlerOutput<P>> not_a_function(const Expr& head_type, const Expr& head,
                                                                     const ExprList& args, const ElabState& elab) {
  return own_failure<P>(CoreError(CoreError::NotAFunction{head_type}), head, args, kNoParticularArgument, elab);
}

template <class P>
[[gnu::cold, gnu::noinline]] Result<HandlerOutput<P>> wrong_argument_count(const Expr& head_type,
                                                                           uint64_t expected,
                                                                           const Expr& head, const ExprList& args,
                                                                           const ElabState& elab) {
  return own_failure<P>(CoreError(CoreError::WrongArgumentCount{expected, args.size(), head_type}), head, args,
                        kNoParticularArgument, elab);
}

// Whether evaluating and elaborating `type` under the step environment can
// read nothing of it but the implicit parameters' unknowns: it holds no
// binder, application or other form that evaluation could take further
// into the environment, and no name but an implicit parameter's that no
// explicit one shadows. Settled types qualify. Conservative: false where it
// cannot tell, and on a type too deep to scan.
bool reads_only_implicits(const Expr& type, const Expr::Pi& pi) {
  switch (kind_of(type)) {
    case ExprKind::U:
    case ExprKind::Bool:
    case ExprKind::IntT:
    case ExprKind::FloatT:
    case ExprKind::StringT:
    case ExprKind::Int:
    case ExprKind::Float:
    case ExprKind::String:
    case ExprKind::Unknown: return true;
    case ExprKind::Var: {
      const std::string& name = as<Expr::Var>(type)->name;
      auto named = [&name](const auto& p) { return p.name == name; };
      return std::any_of(pi.implicit_params.begin(), pi.implicit_params.end(), named) &&
             std::none_of(pi.explicit_params.begin(), pi.explicit_params.end(), named);
    }
    default: break;
  }
  if (stack_is_low()) return false;
  auto all = [&pi](const ExprList& xs) {
    for (const Expr& x : xs)
      if (!reads_only_implicits(x, pi)) return false;
    return true;
  };
  switch (kind_of(type)) {
    case ExprKind::TensorT: {
      const auto& t = *as<Expr::TensorT>(type);
      return reads_only_implicits(*t.elem, pi) && reads_only_implicits(*t.shape, pi);
    }
    case ExprKind::ListT: return reads_only_implicits(*as<Expr::ListT>(type)->elem, pi);
    case ExprKind::List: return all(as<Expr::List>(type)->elems);
    case ExprKind::Tuple: return all(as<Expr::Tuple>(type)->elems);
    case ExprKind::TupleT: return all(as<Expr::TupleT>(type)->elems);
    default: return false;
  }
}

// Whether no explicit parameter's binding is ever read: then they are not
// made. Binding one also marks the argument's free names used, which only
// a binder renamed in a later type could notice, and such types do not
// qualify.
bool telescope_is_closed(const Expr::Pi& pi) {
  for (const ExplicitParam& p : pi.explicit_params) {
    if (!reads_only_implicits(*p.ty, pi)) return false;
  }
  return reads_only_implicits(*pi.result, pi);
}

// The head's type must be a Pi as inferred (no substitution first), taking
// exactly the given number of explicit arguments; the count is checked before
// any argument is. Implicit parameters get their unknowns before any
// argument is checked.
template <class P>
[[gnu::noinline]] Result<HandlerOutput<P>> apply_pi(const Expr& head, const Expr& head_type,
                                                    const Expr* head_term, const ExprList& args,
                                                    const Scope& scope, const Env& env, const P& pass,
                                                    State<P>& state) {
  const auto* pi = as<Expr::Pi>(head_type);
  if (!pi) return not_a_function<P>(head_type, head, args, elab_of(state));
  if (pi->explicit_params.size() != args.size()) {
    return wrong_argument_count<P>(head_type, pi->explicit_params.size(), head, args, elab_of(state));
  }
  Application<P> app{env, telescope_is_closed(*pi), {}, {}, {}, {}};
  app.implicits.reserve(pi->implicit_params.size());
  for (const ImplicitParam& p : pi->implicit_params) {
    if (Failure f = instantiate_implicit(p, scope, env, pass, state, app)) {
      return fail_application<P>(std::move(f), head, args, kNoParticularArgument, elab_of(state));
    }
  }
  app.arg_types.reserve(args.size());
  app.ranks.reserve(args.size());
  if constexpr (P::kBuildsTerms) app.arg_terms.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    if (Failure f = check_argument(pi->explicit_params[i], head, args[i], scope, env, pass, state, app)) {
      return fail_application<P>(std::move(f), head, args, i, elab_of(state));
    }
  }
  return finish_application(*pi, head, args, head_type, head_term, scope, env, pass, state, app);
}

template <class P>
[[gnu::noinline]] Result<HandlerOutput<P>> apply_inferred_head(const Expr& head, const ExprList& args,
                                                               const Scope& scope, const Env& env,
                                                               const P& pass, State<P>& state) {
  Result<Out<P>> inferred = elaborator_infer(head, scope, env, pass, state);
  if (!inferred) return std::move(inferred).error();
  if constexpr (P::kBuildsTerms) {
    return apply_pi(head, inferred->type, &inferred->term, args, scope, env, pass, state);
  } else {
    return apply_pi(head, *inferred, nullptr, args, scope, env, pass, state);
  }
}

// The type of a head variable. A local of the program spelled like a
// built-in (which is never a function) must not take over two kinds of its
// applications: `cast`, which add_casts writes around literals, and those of
// a built-in the checker hands to its primitive whatever shadows the name
// (`shuffle`), which the other passes type by its signature.
inline const Expr* head_var_type(const Expr::Var& v, const Scope& scope) {
  const Expr* type = lookup_var_type(v.name, scope);
  if (!v.qualifier && type && !is<Expr::Pi>(*type) &&
      (v.name == "cast" || passes::type_checker_primitives().contains(v.name))) {
    if (const Expr* builtin = passes::builtin_signature_type(v.name)) return builtin;
  }
  return type;
}

// The function a local name was bound to (y = g, or z = y after it): its
// let binding holds the named reference, which is what a call through the
// local must reach. Only names typed as functions qualify.
const Expr::Var* aliased_function(const Expr::Var& v, const Scope& scope, const Env& env) {
  if (v.qualifier) return nullptr;
  const Expr* type = scope.find(v.name);
  if (!type || !is<Expr::Pi>(*type)) return nullptr;
  const Expr* bound = env_lookup(env, v.name);
  const auto* target = bound ? as<Expr::Var>(*bound) : nullptr;
  if (!target || target->qualifier || target->name == v.name) return nullptr;
  return target;
}

// The element of a type under every tensor level, solved unknowns read
// through.
Expr innermost_element(const Expr& type, const Subst& subst) {
  Expr e = zonk_expr(type, subst);
  while (const auto* tensor = as<Expr::TensorT>(e)) {
    Expr elem = *tensor->elem;
    e = std::move(elem);
  }
  return e;
}

bool is_number_type(const Expr& type) {
  return is<Expr::IntT>(type) || is<Expr::FloatT>(type) || is<Expr::Bool>(type);
}

// `cast` converts numbers. A tuple, record or list cast to a number type
// has no number to give: JAX would make an array of its leaves under the
// number's type, or fail at the call. Nor do a string (JAX would parse its
// text at the call), a type or a function; and no value converts to a
// string, tuple, record or list type: the generated code has no dtype for one.
template <class P>
[[gnu::noinline]] Result<HandlerOutput<P>> check_cast_source(Result<HandlerOutput<P>> out, const Expr& head,
                                                             const ExprList& args, State<P>& state) {
  if (!out || out->arg_types.empty()) return out;
  const Subst& subst = elab_of(state).subst;
  const Expr source = innermost_element(out->arg_types[0], subst);
  const Expr target = innermost_element(out_type(out->typed), subst);
  const bool source_refused =
      is<Expr::StringT>(source) || is<Expr::U>(source) || is<Expr::Pi>(source) ||
      ((is<Expr::TupleT>(source) || is<Expr::RecordT>(source) || is<Expr::ListT>(source)) && is_number_type(target));
  if (source_refused) {
    return own_failure<P>(CoreError(CoreError::InvalidArguments{
                              format("`cast` converts numbers, not `{}`, to `{}`", source, target)}),
                          head, args, 0, elab_of(state));
  }
  if (is<Expr::StringT>(target) || is<Expr::TupleT>(target) || is<Expr::RecordT>(target) || is<Expr::ListT>(target)) {
    return own_failure<P>(
        CoreError(CoreError::InvalidArguments{format("`cast` converts to number types, not to `{}`", target)}), head,
        args, kNoParticularArgument, elab_of(state));
  }
  return out;
}

// The built-ins that compute on numbers leaf by leaf, compare them, or
// build tensors of them. A string operand, or a type or a function anywhere
// among the leaves, has no JAX value: the call failed inside JAX. Strings
// compare.
enum class NumericBuiltin : uint8_t { None, Computes, Compares, Builds };

NumericBuiltin numeric_builtin(BuiltinId id) {
  if (builtin_has(id, kNumeric)) return NumericBuiltin::Computes;
  if (builtin_has(id, kComparison)) return NumericBuiltin::Compares;
  if (builtin_has(id, kBuildsTensors)) return NumericBuiltin::Builds;
  return NumericBuiltin::None;
}

// The first type or function among the leaves of `type` (under tensors,
// lists, tuples and records).
const Expr* type_or_function_leaf(const Expr& type) {
  switch (kind_of(type)) {
    case ExprKind::TensorT: return type_or_function_leaf(*as<Expr::TensorT>(type)->elem);
    case ExprKind::ListT: return type_or_function_leaf(*as<Expr::ListT>(type)->elem);
    case ExprKind::TupleT:
      for (const Expr& e : as<Expr::TupleT>(type)->elems) {
        if (const Expr* leaf = type_or_function_leaf(e)) return leaf;
      }
      return nullptr;
    case ExprKind::RecordT:
      for (const auto& field : as<Expr::RecordT>(type)->fields) {
        if (const Expr* leaf = type_or_function_leaf(field.second)) return leaf;
      }
      return nullptr;
    case ExprKind::U:
    case ExprKind::Pi: return &type;
    default: return nullptr;
  }
}

template <class P>
[[gnu::noinline]] Result<HandlerOutput<P>> check_numeric_operands(Result<HandlerOutput<P>> out, NumericBuiltin kind,
                                                                   const Expr& head, const ExprList& args,
                                                                   std::string_view name, State<P>& state) {
  if (!out) return out;
  const Subst& subst = elab_of(state).subst;
  for (size_t i = 0; i < out->arg_types.size(); ++i) {
    const Expr type = zonk_expr(out->arg_types[i], subst);
    const Expr* leaf = type_or_function_leaf(type);
    if (!leaf && kind != NumericBuiltin::Compares) {
      const Expr* elem = &type;
      while (const auto* tensor = as<Expr::TensorT>(*elem)) elem = tensor->elem.get();
      if (is<Expr::StringT>(*elem)) leaf = elem;
    }
    if (!leaf) continue;
    std::string detail = kind == NumericBuiltin::Builds
                             ? format("`{}` builds tensors of numbers, not of `{}`", name, *leaf)
                             : format("`{}` computes on numbers, not `{}`", name, *leaf);
    return own_failure<P>(CoreError(CoreError::InvalidArguments{std::move(detail)}), head, args, i,
                          elab_of(state));
  }
  return out;
}

template <class P>
Result<HandlerOutput<P>> apply_function(const Expr& head, const ExprList& args, const Scope& scope,
                                        const Env& env, const P& pass, State<P>& state,
                                        const Expr::Var* alias = nullptr) {
  // A variable's type is read in place rather than copied out of the scope,
  // and its output term is the bare name: inferring a variable has no effect
  // on the state, so this is what inference would give. A call through an
  // alias names the function itself, so that later passes find it.
  if (const auto* v = as<Expr::Var>(head)) {
    if (const Expr* type = head_var_type(*v, scope)) {
      const BuiltinId id = builtin_of_head(head);
      // The built-in op `cast` called from Python is typed by its own entry.
      const bool builtin_cast = id == BuiltinId::Cast;
      Result<HandlerOutput<P>> out = [&] {
        if constexpr (P::kBuildsTerms) {
          const Expr term = mk::var(alias ? alias->name : v->name);
          return apply_pi(head, *type, &term, args, scope, env, pass, state);
        } else {
          return apply_pi(head, *type, nullptr, args, scope, env, pass, state);
        }
      }();
      if (builtin_cast) return check_cast_source(std::move(out), head, args, state);
      // By name, as for `cast`: the built-in op called from Python is typed
      // by its own entry, and no op may take a built-in's name.
      if (const NumericBuiltin kind = numeric_builtin(id); kind != NumericBuiltin::None) {
        return check_numeric_operands(std::move(out), kind, head, args, v->name, state);
      }
      return out;
    }
  }
  return apply_inferred_head(head, args, scope, env, pass, state);
}

template <class P, class Handler>
Result<HandlerOutput<P>> apply_primitive(Handler handler, const Expr& head, const ExprList& args,
                                         const Scope& scope, const Env& env, const P& pass, State<P>& state) {
  Result<HandlerOutput<P>> out = handler(args, scope, env, pass, state);
  if (!out) [[unlikely]] locate_primitive_failure<P>(out, head, args, elab_of(state));
  return out;
}

}  // namespace

template <class P>
Result<HandlerOutput<P>> elaborator_elaborate_app(const Expr& head, const ExprList& args,
                                                  const Scope& scope, const Env& env, const P& pass,
                                                  typename P::State& state) {
  // A primitive's name reaches its handler even when a local shadows it.
  if (const auto* v = as<Expr::Var>(head)) {
    const auto& table = primitive_table(pass);
    if (const auto handler = table.find(v->name)) {
      return apply_primitive(handler, head, args, scope, env, pass, state);
    }
    if (const Expr::Var* target = aliased_function(*v, scope, env)) {
      if (const auto handler = table.find(target->name)) {
        return apply_primitive(handler, head, args, scope, env, pass, state);
      }
      return apply_function(head, args, scope, env, pass, state, target);
    }
  }
  return apply_function(head, args, scope, env, pass, state);
}

}  // namespace ormik::core
