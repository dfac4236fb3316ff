// Inference: the type of a term that comes with no expected type.
//
// Every case lives in a function of its own so that the recursive dispatcher
// keeps a small frame: nesting in the term costs one case's frame per level.
#pragma once

#include "core/elaborator/internal.h"
#include "core/subst.h"

namespace ormik::core {
namespace {

using elab_detail::Out;
using elab_detail::State;
using elab_detail::too_deep;

// Wraps the term's own result: the type alone, or the type with the output
// term. `make_term` is only called by the term-building passes.
template <class P, class MakeTerm>
Out<P> typed_result(Expr type, MakeTerm&& make_term) {
  if constexpr (P::kBuildsTerms) {
    return TypedTerm{std::move(type), make_term()};
  } else {
    return type;
  }
}

// Inside a let's value (ElabState::locate_application_failures), a failure
// of a term's own that points at no term of its own is reported at the term
// as a whole: the report would otherwise show it under the let chain's
// last expression.
[[gnu::cold, gnu::noinline]] CoreError fails_as_a_whole(const Expr& term, CoreError e, const ElabState& elab) {
  if (!elab.locate_application_failures || is_nested_too_deeply(e) || points_at_a_term(e) || !expr_loc(term)) {
    return e;
  }
  return cannot_type_error(term, std::move(e));
}

// Inside a let's value, a part that does not fit the type its construct
// gives it (a branch of a conditional, an element of a list) is reported at
// that part, as an argument of a call is.
[[gnu::cold, gnu::noinline]] CoreError part_cannot_have_type(const Expr& type, const Expr& part, CoreError e,
                                                              const ElabState& elab) {
  if (!elab.locate_application_failures || is_nested_too_deeply(e) || points_at_a_term(e) || !expr_loc(part)) {
    return e;
  }
  return cannot_have_type_error(type, part, std::move(e));
}

// x : scope(x), else the built-in signature of x.
template <class P>
[[gnu::noinline]] Result<Out<P>> infer_var(const Expr::Var& v, const Scope& scope) {
  const Expr* type = lookup_var_type(v.name, scope);
  if (!type) return CoreError(CoreError::FreeVariable{v.name});
  return typed_result<P>(*type, [&] { return mk::var(v.name); });
}

// A type former has type U once it elaborates as a type.
template <class P>
[[gnu::noinline]] Result<Out<P>> infer_type_former(const Expr& term, const Scope& scope,
                                                   const Env& env, const P& pass, State<P>& state) {
  TRY_ASSIGN(auto out, elaborator_elaborate_type(term, scope, env, pass, state));
  if constexpr (P::kBuildsTerms) {
    return TypedTerm{mk::u(), std::move(out)};
  } else {
    (void)out;
    return mk::u();
  }
}

// What a let's names stand for when later types are evaluated: the value
// evaluated under the let's environment, so that a size computed through
// lets (k = m * 2) reaches types as a literal. Evaluation never reruns on a
// bound term, so binding the value as written would leave m and n in it.
// When evaluation fails the value as written is bound, as before: its
// errors are the elaborator's to report, not this binding's.
[[gnu::noinline]] std::optional<Expr> evaluated_let_value(const Expr::Let& let, const Env& env) {
  Result<Expr> v = valof_expr(*let.value, env);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The number of nodes of `e`, counted up to `limit` + 1 at most.
size_t nodes_up_to(const Expr& e, size_t limit) {
  std::vector<const Expr*, PoolAllocator<const Expr*>> todo{&e};
  size_t count = 0;
  while (!todo.empty() && count <= limit) {
    const Expr* x = todo.back();
    todo.pop_back();
    ++count;
    for_each_child(*x, [&](const Expr& c) { todo.push_back(&c); });
  }
  return count;
}

// Each use of a name copies its evaluated value, so a value that uses an
// earlier one twice (y = y * x + y, line after line) doubles at every line,
// and in a chain of tensor statements each value holds the whole chain
// before it, which made checking a body, and every pass after the check,
// cost the square of its length. A value that evaluates to much more than
// was written is no size a type needs: the name is left standing for
// itself, and the next value that uses it is small again. The allowance
// stays well above what sizes computed through a few lets grow by.
constexpr size_t kLetValueGrowth = 128;

bool keeps_evaluated_value(const Expr::Let& let, const Expr& value) {
  const size_t limit = nodes_up_to(*let.value, SIZE_MAX - kLetValueGrowth) + kLetValueGrowth;
  return nodes_up_to(value, limit) <= limit;
}

// Binds `fresh`, the name fresh_name chose for `name`, to `value`. A
// renamed name is bound to the same value: fresh_name bound it to the
// fresh variable, which stands for the value only as long as nothing
// evaluates it again.
void bind_let_value(Env& env, const std::string& name, const std::string& fresh, Expr value) {
  if (fresh != name) env_bind(env, name, value);
  env_bind(env, fresh, std::move(value));
}

// A let may rebind a name that stands for a variable of its own: a type
// parameter or a parameter, which earlier types and values may mention (x
// of type Tensor[f64][[n]], k = n * 2, then n = 3). Those mean the old
// variable; read in the let's body under the new binding, an x of n
// elements would pass for one of 3, and iota(k) for 6 elements. So before
// such a name is first rebound, the old variable moves to a fresh name that
// stands for itself, and the scope's types, the environment's values and
// the new value follow it. Once rebound, the name stands for a value, which
// evaluation puts in place of it, so nothing mentions it again. The let
// chain's type, which its caller reads where the old variable is in scope
// again, gets the old name back.
struct Rebound {
  std::string alias;
  std::string name;
};

// The substitution that moves the old variable off `name`, or none when
// `name` does not stand for a variable of its own. A type is read with its
// solved unknowns substituted: a destructured name's type is an unknown
// that the check of its value solved.
[[gnu::noinline]] std::optional<Env> move_types_off(const std::string& name, Scope& scope, Env& env,
                                                    const Subst& subst, std::vector<Rebound>& rebound) {
  const Expr* old = env_lookup(env, name);
  const auto* self = old ? as<Expr::Var>(*old) : nullptr;
  if (!self || self->name != name) return std::nullopt;
  std::vector<std::string> types;
  scope.for_each([&](const std::string& entry, const Expr& type) {
    if (!is_settled_type(type) && expr_free_names_zonked(type, subst).contains(name)) types.push_back(entry);
  });
  std::vector<std::string> values;
  env.bindings.for_each([&](const std::string& entry, const Expr& value) {
    if (entry != name && expr_free_names(value).contains(name)) values.push_back(entry);
  });
  std::string alias = fresh_name(env, name);
  if (const Expr* type = scope.find(name)) scope.insert(alias, *type);
  Env onto = env_new();
  env_bind(onto, name, mk::var(alias));
  for (const std::string& entry : types) scope.insert(entry, subst_expr(zonk_expr(*scope.find(entry), subst), onto));
  for (const std::string& entry : values) env_bind(env, entry, subst_expr(*env_lookup(env, entry), onto));
  rebound.push_back(Rebound{std::move(alias), name});
  return onto;
}

// The let chain's type with the old names back in place of their aliases,
// also where an unknown was solved in terms of one. A later let may be
// named like an earlier alias (n = 3 moves n to n0, then n0 = 7 moves that
// to n00), so the moves are undone one at a time, the last first: n00
// goes back to n0 and then to n.
[[gnu::noinline]] void restore_rebound_names(Expr& type, const std::vector<Rebound>& rebound,
                                             const Subst& subst) {
  type = zonk_expr(type, subst);
  for (auto r = rebound.rbegin(); r != rebound.rend(); ++r) {
    Env back = env_new();
    env_bind(back, r->alias, mk::var(r->name));
    type = subst_expr(type, back);
  }
}

// x : T under its own name and a fresh one, both standing for the value.
[[gnu::noinline]] void enter_let_name(const Expr::Let& let, const Expr& type, Scope& scope, Env& env,
                                      const Subst& subst, std::vector<Rebound>& rebound) {
  const std::string& name = let.names[0];
  const std::optional<Env> moved = move_types_off(name, scope, env, subst, rebound);
  const Expr own_type = moved ? subst_expr(zonk_expr(type, subst), *moved) : Expr(Expr::U{});
  std::optional<Expr> value = evaluated_let_value(let, env);
  std::string fresh = fresh_name(env, name);
  if (value) {
    if (keeps_evaluated_value(let, *value)) bind_let_value(env, name, fresh, std::move(*value));
  } else {
    env_bind(env, fresh, *let.value);
  }
  const Expr& entered = moved ? own_type : type;
  scope.insert(name, entered);
  if (fresh != name) scope.insert(std::move(fresh), entered);
}

// Whether the check of a destructured value failed on the tuple itself: its
// unknowns are fresh, so nothing but a value of another length, or no tuple
// at all, makes the unification fail there.
bool unpacks_wrong_count(const CoreError& e, const Expr& expected) {
  const CoreError* cur = &e;
  while (as<CoreError::Located>(*cur) || as<CoreError::ExpectedGot>(*cur) || as<CoreError::Context>(*cur)) {
    cur = core_error_cause(*cur);
    if (!cur) return false;
  }
  const auto* ne = as<CoreError::NotEqual>(*cur);
  return ne && expr_eq(ne->left, expected);
}

// The report of such a failure would show the let chain's last expression;
// it is about the value, which is shown.
[[gnu::cold, gnu::noinline]] CoreError value_cannot_unpack(CoreError e, const Expr& expected, const Expr& value) {
  if (!expr_loc(value) || !unpacks_wrong_count(e, expected)) return e;
  return cannot_have_type_error(expected, value, std::move(e));
}

// value <= (?1, ..., ?n), one fresh unknown per name.
template <class P>
[[gnu::noinline]] Result<Out<P>> check_let_tuple(const Expr::Let& let, const Scope& scope,
                                                 const Env& env, const P& pass, State<P>& state) {
  ElabState& elab = elab_of(state);
  ExprList parts;
  parts.reserve(let.names.size());
  for (size_t i = 0; i < let.names.size(); ++i) parts.push_back(mk::unknown(state_fresh_var(elab, mk::u())));
  const Expr expected = mk::tuple_t(std::move(parts));
  Result<Out<P>> value = elaborator_check(expected, kAnyRank, *let.value, scope, env, pass, state);
  if (!value) [[unlikely]] {
    value = value_cannot_unpack(std::move(value).error(), expected, *let.value);
    value = fails_as_a_whole(*let.value, std::move(value).error(), elab);
  }
  return value;
}

// x_i : ?i, standing for component i of the value: an element of an
// evaluated tuple literal, else the evaluated value indexed at i.
[[gnu::noinline]] void enter_let_names(const Expr::Let& let, uint64_t first, Scope& scope, Env& env,
                                       const Subst& subst, std::vector<Rebound>& rebound) {
  // The components' types are unknowns solved by the check of the value; a
  // solution that mentions a rebound name is moved off it like the scope.
  std::optional<Env> moved;
  for (const std::string& name : let.names) {
    if (std::optional<Env> m = move_types_off(name, scope, env, subst, rebound)) {
      if (!moved) moved = env_new();
      env_bind(*moved, name, *env_lookup(*m, name));
    }
  }
  auto component_type = [&](size_t i) {
    Expr unknown = mk::unknown(first + i);
    return moved ? subst_expr(zonk_expr(unknown, subst), *moved) : unknown;
  };
  std::optional<Expr> value = evaluated_let_value(let, env);
  const bool keep = value && keeps_evaluated_value(let, *value);
  auto* tuple = value ? as<Expr::Tuple>(*value) : nullptr;
  if (tuple && tuple->elems.size() != let.names.size()) tuple = nullptr;
  for (size_t i = 0; i < let.names.size(); ++i) {
    const std::string& name = let.names[i];
    std::string fresh = fresh_name(env, name);
    if (value && !keep) {
      // Too large to keep: the names stand for themselves (see above).
    } else if (tuple) {
      bind_let_value(env, name, fresh, tuple->elems[i]);
    } else if (value) {
      bind_let_value(env, name, fresh, make_index_at(*value, i));
    } else {
      env_bind(env, fresh, make_index_at(*let.value, i));
    }
    scope.insert(name, component_type(i));
    if (fresh != name) scope.insert(std::move(fresh), component_type(i));
  }
}

// Enters one binding of a let into the scope and environment copies and
// returns the value's elaboration.
//   one name:  x : T where value => T
//   n names:   value <= (?1, ..., ?n); x_i : ?i bound to value[i]
//
// A report of a failure in the value that points at no term of its own
// would show the chain's last expression (peeling), so applications in the
// value report their own failures at the argument concerned.
template <class P>
[[gnu::noinline]] Result<Out<P>> bind_let(const Expr::Let& let, Scope& scope, Env& env,
                                          const P& pass, State<P>& state, std::vector<Rebound>& rebound) {
  if (let.names.size() == 1) {
    // The value is inferred before the name is bound: the name inside the
    // value refers to the binding outside the let.
    Result<Out<P>> value = [&] {
      elab_detail::LocateApplicationFailures locate(elab_of(state), true);
      Result<Out<P>> v = elaborator_infer(*let.value, scope, env, pass, state);
      if (!v) [[unlikely]] v = fails_as_a_whole(*let.value, std::move(v).error(), elab_of(state));
      return v;
    }();
    if (value) enter_let_name(let, out_type(*value), scope, env, elab_of(state).subst, rebound);
    return value;
  }
  const uint64_t first = elab_of(state).var_types.size();
  Result<Out<P>> value = [&] {
    elab_detail::LocateApplicationFailures locate(elab_of(state), true);
    return check_let_tuple(let, scope, env, pass, state);
  }();
  if (value) enter_let_names(let, first, scope, env, elab_of(state).subst, rebound);
  return value;
}

// let xs = v in body : the body's type, under the copies extended by the
// binding. A chain of lets (the usual shape of lowered bodies) is walked in a
// loop. Only the outermost let of the chain gets its error attached (by
// elaborator_infer): attaching the inner ones would be undone, since each
// attachment replaces the previous one.
template <class P>
[[gnu::noinline]] Result<Out<P>> infer_let(const Expr& term, const Scope& scope, const Env& env,
                                           const P& pass, State<P>& state) {
  Scope inner_scope = scope;
  Env inner_env = env;
  std::vector<std::pair<const Expr::Let*, Expr>> values;  // term passes only
  std::vector<Rebound> rebound;
  const Expr* cur = &term;
  while (const auto* let = as<Expr::Let>(*cur)) {
    Result<Out<P>> value = bind_let(*let, inner_scope, inner_env, pass, state, rebound);
    if (!value) return value;
    if constexpr (P::kBuildsTerms) values.emplace_back(let, std::move(value->term));
    cur = let->body.get();
  }
  Result<Out<P>> body = elaborator_infer(*cur, inner_scope, inner_env, pass, state);
  if (body && !rebound.empty()) restore_rebound_names(out_type(*body), rebound, elab_of(state).subst);
  if constexpr (P::kBuildsTerms) {
    if (body) {
      for (auto it = values.rbegin(); it != values.rend(); ++it) {
        body->term = ok_let_term(it->first->names, std::move(it->second), std::move(body->term));
      }
    }
  }
  return body;
}

template <class P>
[[gnu::noinline]] Result<Out<P>> infer_app(const Expr& term, const Scope& scope, const Env& env,
                                           const P& pass, State<P>& state) {
  const auto& app = *as<Expr::App>(term);
  Result<HandlerOutput<P>> out = elaborator_elaborate_app(*app.head, app.args, scope, env, pass, state);
  if (!out) [[unlikely]] return fails_as_a_whole(term, std::move(out).error(), elab_of(state));
  return std::move(out->typed);
}

// Tensor [e1..en] : Tensor[?E][[n]] and List [e1..en] : ListT[?E], each
// ei <= ?E. The element unknown is made first and never substituted here.
template <class P, bool kTensor>
[[gnu::noinline]] Result<Out<P>> infer_elems(const ExprList& elems, const Scope& scope,
                                             const Env& env, const P& pass, State<P>& state) {
  const uint64_t elem = state_fresh_var(elab_of(state), mk::u());
  const Expr elem_type = mk::unknown(elem);
  ExprList outs;
  if constexpr (P::kBuildsTerms) outs.reserve(elems.size());
  for (const Expr& e : elems) {
    Result<Out<P>> out = elaborator_check(elem_type, kAnyRank, e, scope, env, pass, state);
    if (!out) return part_cannot_have_type(elem_type, e, std::move(out).error(), elab_of(state));
    if constexpr (P::kBuildsTerms) outs.push_back(std::move(out->term));
  }
  if constexpr (kTensor) {
    ExprList dims;
    dims.push_back(mk::int_(static_cast<int64_t>(elems.size())));
    return typed_result<P>(mk::tensor_t(mk::unknown(elem), mk::list(std::move(dims))),
                           [&] { return mk::tensor(std::move(outs)); });
  } else {
    return typed_result<P>(mk::list_t(mk::unknown(elem)), [&] { return mk::list(std::move(outs)); });
  }
}

// Record {f: e} : RecordT {f: T} where e : T; the type keeps the record's
// location. Tuples likewise.
template <class P>
[[gnu::noinline]] Result<Out<P>> infer_record(const Expr::Record& record, const Scope& scope,
                                              const Env& env, const P& pass, State<P>& state) {
  RecordFields types;
  RecordFields outs;
  types.reserve(record.fields.size());
  for (const auto& [name, value] : record.fields) {
    Result<Out<P>> out = elaborator_infer(value, scope, env, pass, state);
    if (!out) return std::move(out).error();
    if constexpr (P::kBuildsTerms) {
      types.emplace_back(name, std::move(out->type));
      outs.emplace_back(name, std::move(out->term));
    } else {
      types.emplace_back(name, std::move(out).value());
    }
  }
  return typed_result<P>(mk::record_t(std::move(types), record.loc),
                         [&] { return mk::record(std::move(outs)); });
}

template <class P>
[[gnu::noinline]] Result<Out<P>> infer_tuple(const Expr::Tuple& tuple, const Scope& scope,
                                             const Env& env, const P& pass, State<P>& state) {
  ExprList types;
  ExprList outs;
  types.reserve(tuple.elems.size());
  for (const Expr& e : tuple.elems) {
    Result<Out<P>> out = elaborator_infer(e, scope, env, pass, state);
    if (!out) return std::move(out).error();
    if constexpr (P::kBuildsTerms) {
      types.push_back(std::move(out->type));
      outs.push_back(std::move(out->term));
    } else {
      types.push_back(std::move(out).value());
    }
  }
  return typed_result<P>(mk::tuple_t(std::move(types), tuple.loc),
                         [&] { return mk::tuple(std::move(outs)); });
}

// ?k : var_types[k], unsubstituted; an id the state never made is free.
template <class P>
[[gnu::noinline]] Result<Out<P>> infer_unknown(const Expr::Unknown& u, State<P>& state) {
  const ElabState& elab = elab_of(state);
  if (u.id >= elab.var_types.size()) {
    std::string name = "?";
    name += std::to_string(u.id);
    return CoreError(CoreError::FreeVariable{std::move(name)});
  }
  return typed_result<P>(elab.var_types[u.id], [&] { return mk::unknown(u.id); });
}

// A numeric literal gets a literal unknown (settled after solving) when
// literals are flexible, else the 64-bit type at once.
template <class P, class Lit>
[[gnu::noinline]] Result<Out<P>> infer_literal(const Lit& literal, State<P>& state) {
  constexpr bool kInt = std::is_same_v<Lit, Expr::Int>;
  ElabState& elab = elab_of(state);
  Expr type = kInt ? mk::int_t(64) : mk::float_t(64);
  if (elab.flexible_literals) {
    LiteralInfo info;
    info.is_integer = kInt;
    info.loc = literal.loc;
    if constexpr (kInt) {
      info.int_value = literal.value;
    } else {
      info.float_value = literal.value;
    }
    type = mk::unknown(state_fresh_literal_type(elab, std::move(info)));
  }
  if constexpr (P::kBuildsTerms) {
    Expr out = elab_detail::literal_output<P>(literal, type);
    return TypedTerm{std::move(type), std::move(out)};
  } else {
    return type;
  }
}

// if c then a else b : ?R, with c <= Bool, a <= ?R, b <= ?R. ?R is made
// after the condition is checked.
template <class P>
[[gnu::noinline]] Result<Out<P>> infer_if(const Expr::If& e, const Scope& scope, const Env& env,
                                          const P& pass, State<P>& state) {
  Out<P> parts[2] = {elab_detail::blank_out<P>(), elab_detail::blank_out<P>()};
  {
    Result<Out<P>> cond = elaborator_check(mk::bool_t(), kAnyRank, *e.cond, scope, env, pass, state);
    if (!cond) return part_cannot_have_type(mk::bool_t(), *e.cond, std::move(cond).error(), elab_of(state));
    parts[0] = std::move(cond).value();
  }
  const Expr result = mk::unknown(state_fresh_var(elab_of(state), mk::u()));
  {
    Result<Out<P>> then = elaborator_check(result, kAnyRank, *e.then, scope, env, pass, state);
    if (!then) return part_cannot_have_type(result, *e.then, std::move(then).error(), elab_of(state));
    parts[1] = std::move(then).value();
  }
  Result<Out<P>> else_ = elaborator_check(result, kAnyRank, *e.else_, scope, env, pass, state);
  if (!else_) return part_cannot_have_type(result, *e.else_, std::move(else_).error(), elab_of(state));
  if constexpr (P::kBuildsTerms) {
    return TypedTerm{result, ok_if_term(std::move(parts[0].term), std::move(parts[1].term),
                                        std::move(else_->term))};
  } else {
    return result;
  }
}

// An in-memory tensor has its stored type, evaluated and elaborated.
template <class P>
[[gnu::noinline]] Result<Out<P>> infer_in_memory_tensor(const Expr::InMemoryTensor& t,
                                                        const Scope& scope, const Env& env,
                                                        const P& pass, State<P>& state) {
  TRY_ASSIGN(Expr type, elab_detail::evaluated(*t.ty, env));
  TRY_ASSIGN(auto out, elaborator_elaborate_type(type, scope, env, pass, state));
  if constexpr (P::kBuildsTerms) {
    return TypedTerm{std::move(type), ok_in_memory_tensor(t.handle, std::move(out))};
  } else {
    (void)out;
    return type;
  }
}

template <class P>
[[gnu::cold, gnu::noinline]] Result<Out<P>> lambda_needs_annotation() {
  return CoreError(CoreError::LambdaNeedsAnnotation{});
}

template <class P>
[[gnu::cold, gnu::noinline]] Result<Out<P>> has_no_type(const Expr& term) {
  return CoreError(CoreError::HasNoType{term});
}

template <class P>
[[gnu::cold, gnu::noinline]] Result<Out<P>> unsupported(const Expr& term) {
  return CoreError(
      CoreError::UnsupportedCoreExpression{std::string(P::kName), std::string(expr_kind_name(term))});
}

template <class P>
[[gnu::noinline]] Result<Out<P>> infer_string(const Expr& term) {
  return typed_result<P>(mk::string_t(), [&] { return term; });
}

template <class P>
Result<Out<P>> infer_inner(const Expr& term, const Scope& scope, const Env& env, const P& pass,
                           State<P>& state) {
  if (stack_is_low()) return too_deep<P>();
  switch (kind_of(term)) {
    case ExprKind::Var:
      return infer_var<P>(*as<Expr::Var>(term), scope);
    case ExprKind::Lam:
      return lambda_needs_annotation<P>();
    case ExprKind::Let:
      return infer_let(term, scope, env, pass, state);
    case ExprKind::Pi:
    case ExprKind::TensorT:
    case ExprKind::ListT:
    case ExprKind::RecordT:
    case ExprKind::Bool:
    case ExprKind::IntT:
    case ExprKind::FloatT:
    case ExprKind::StringT:
    case ExprKind::TupleT:
      return infer_type_former(term, scope, env, pass, state);
    case ExprKind::App:
      return infer_app(term, scope, env, pass, state);
    case ExprKind::TensorIndex: {
      const auto& index = *as<Expr::TensorIndex>(term);
      return infer_tensor_index(*index.receiver, index.selectors, index.loc, scope, env, pass,
                                        state);
    }
    case ExprKind::Tensor:
      return infer_elems<P, true>(as<Expr::Tensor>(term)->elems, scope, env, pass, state);
    case ExprKind::List:
      return infer_elems<P, false>(as<Expr::List>(term)->elems, scope, env, pass, state);
    case ExprKind::Record:
      return infer_record(*as<Expr::Record>(term), scope, env, pass, state);
    case ExprKind::Tuple:
      return infer_tuple(*as<Expr::Tuple>(term), scope, env, pass, state);
    case ExprKind::Unknown:
      return infer_unknown<P>(*as<Expr::Unknown>(term), state);
    case ExprKind::U:
    case ExprKind::Todo:
      return has_no_type<P>(term);
    case ExprKind::Int:
      return infer_literal<P>(*as<Expr::Int>(term), state);
    case ExprKind::Float:
      return infer_literal<P>(*as<Expr::Float>(term), state);
    case ExprKind::String:
      return infer_string<P>(term);
    case ExprKind::If:
      return infer_if(*as<Expr::If>(term), scope, env, pass, state);
    case ExprKind::InMemoryTensor:
      return infer_in_memory_tensor(*as<Expr::InMemoryTensor>(term), scope, env, pass, state);
  }
  return unsupported<P>(term);
}

template <class P>
[[gnu::cold, gnu::noinline]] void attach_infer_error(Result<Out<P>>& r, const Expr& term) {
  if (is_nested_too_deeply(r.error())) return;
  r = attach_error_exprs(std::move(r).error(), nullptr, &term);
}

}  // namespace

template <class P>
Result<typename P::Out> elaborator_infer(const Expr& term, const Scope& scope, const Env& env,
                                         const P& pass, typename P::State& state) {
  Result<Out<P>> r = infer_inner(term, scope, env, pass, state);
  if (!r) [[unlikely]] attach_infer_error<P>(r, term);
  return r;
}

}  // namespace ormik::core
