/*
 * Normalises possibly open terms. valof_expr checks the stack, then sends each node kind to a
 * helper of its own, and the helpers call valof_expr back on their children. Lets run in a loop
 * over a copy of the environment. Lambdas and Pis rename their binders in a copy through
 * rename_binder. Applications go to valof_app, which folds a built-in value function, rebuilds a
 * variable-headed application, or beta-reduces a lambda. unchanged is a read-only scan that
 * predicts when evaluation, plus optional zonking, would return a term as it is; it answers false
 * whenever it is not sure.
 */
#include "core/valof/valof.h"

#include "platform/base/stack_guard.h"

namespace ormik::core {
namespace {

// Every case lives in a function of its own, so the recursive dispatcher
// passes its result slot straight through and the stack grows by one case's
// frame per level of the term.

Result<ExprList> valof_all(const ExprList& xs, const Env& env) {
  // Children are evaluated left to right, and TRY_ASSIGN returns the first error, so later
  // elements are never evaluated after a failure.
  ExprList out;
  out.reserve(xs.size());
  for (const Expr& x : xs) {
    TRY_ASSIGN(Expr v, valof_expr(x, env));
    out.push_back(std::move(v));
  }
  return out;
}

// Field names and their order are kept; only the values are evaluated.
Result<RecordFields> valof_fields(const RecordFields& fs, const Env& env) {
  RecordFields out;
  out.reserve(fs.size());
  for (const auto& f : fs) {
    TRY_ASSIGN(Expr v, valof_expr(f.second, env));
    out.emplace_back(f.first, std::move(v));
  }
  return out;
}

// A bound that holds no expression, such as a default stop, has nothing to evaluate and is
// returned as it is.
Result<SliceBound> valof_bound(const SliceBound& b, const Env& env) {
  const auto* e = std::get_if<ExprBox>(&b.v);
  if (!e) return b;
  TRY_ASSIGN(Expr v, valof_expr(**e, env));
  return SliceBound{ExprBox(std::move(v))};
}

// Binds a let's names to its value: one name to the value itself, several
// to the components of a tuple value (same count required), or to the value
// indexed at each position when it is not a tuple literal.
Result<void> bind_let_names(Env& env, const std::vector<std::string>& names, Expr v) {
  // A single name takes the whole value, even a tuple, so `let x = (1, 2)` binds x to the tuple.
  if (names.size() == 1) {
    env_bind(env, names[0], std::move(v));
    return {};
  }
  // The tuple's elements are moved out of v, which is this function's own copy. On a count
  // mismatch, expected is the tuple's size, got is the number of names, and the callee is the
  // tuple: `let a, b = (1, 2, 3)` fails with 3 and 2. Zero names over an empty tuple binds nothing
  // and succeeds.
  if (auto* t = as<Expr::Tuple>(v)) {
    if (t->elems.size() != names.size()) {
      const uint64_t expected = t->elems.size();
      return CoreError(CoreError::WrongArgumentCount{expected, names.size(), std::move(v)});
    }
    for (size_t i = 0; i < names.size(); ++i) env_bind(env, names[i], std::move(t->elems[i]));
    return {};
  }
  // A value that is not a tuple literal, such as a variable t, binds name i to make_index_at(v,
  // i), so `let a, b = t` gives a = t[0] and b = t[1].
  for (size_t i = 0; i < names.size(); ++i) env_bind(env, names[i], make_index_at(v, i));
  return {};
}

// A chain of lets is inlined in a loop, not by recursion: lowered programs
// are long let chains.
[[gnu::noinline]] Result<Expr> valof_let_chain(const Expr& e, const Env& env) {
  // scope is a copy, so the caller's env never changes. Each let's value is evaluated in scope, so
  // it sees the names bound by earlier lets in the chain.
  Env scope = env;
  const Expr* cur = &e;
  while (const auto* let = as<Expr::Let>(*cur)) {
    TRY_ASSIGN(Expr v, valof_expr(*let->value, scope));
    TRY(bind_let_names(scope, let->names, std::move(v)));
    cur = let->body.get();
  }
  // cur is now the first non-let body. Because the loop did not recurse, a chain of any length
  // costs one frame.
  return valof_expr(*cur, scope);
}

[[gnu::noinline]] Result<Expr> valof_lam(const Expr::Lam& n, const Env& env) {
  // Each parameter's name comes from rename_binder, using the copy inner and the scope from
  // lam_scope. The body is then evaluated in inner, so references to a parameter follow whatever
  // rename_binder recorded there. With x bound to y, `lambda y: x` becomes `lambda y0: y`.
  Env inner = env;
  BinderScope scope = lam_scope(n.params, *n.body);
  std::vector<std::string> params;
  params.reserve(n.params.size());
  for (const std::string& p : n.params) params.push_back(rename_binder(inner, p, scope));
  TRY_ASSIGN(Expr body, valof_expr(*n.body, inner));
  // The lambda's own location is kept on the rebuilt node.
  return Expr(Expr::Lam{{std::move(params), ExprBox(std::move(body)), n.loc}});
}

[[gnu::noinline]] Result<Expr> valof_pi(const Expr::Pi& n, const Env& env) {
  Env inner = env;
  // Implicit parameters come first and explicit ones after, so explicit parameter i has telescope
  // position ni + i + 1. Every parameter type is evaluated in inner, which already holds the
  // renames of the parameters before it.
  const size_t ni = n.implicit_params.size();
  std::vector<ImplicitParam> implicit_params;
  implicit_params.reserve(ni);
  for (size_t i = 0; i < ni; ++i) {
    BinderScope scope = telescope_scope(n, i + 1);
    TRY_ASSIGN(ImplicitParam p, valof_implicit_param(n.implicit_params[i], inner, scope));
    implicit_params.push_back(std::move(p));
  }
  std::vector<ExplicitParam> explicit_params;
  explicit_params.reserve(n.explicit_params.size());
  for (size_t i = 0; i < n.explicit_params.size(); ++i) {
    BinderScope scope = telescope_scope(n, ni + i + 1);
    TRY_ASSIGN(ExplicitParam p, valof_explicit_param(n.explicit_params[i], inner, scope));
    explicit_params.push_back(std::move(p));
  }
  // The result type is evaluated last, after every parameter has been renamed in inner.
  TRY_ASSIGN(Expr result, valof_expr(*n.result, inner));
  return Expr(Expr::Pi{
      {std::move(implicit_params), std::move(explicit_params), ExprBox(std::move(result)), n.loc}});
}

[[gnu::noinline]] Result<Expr> valof_app_node(const Expr::App& n, const Env& env) {
  // The head is evaluated before the arguments, so an error in the head is the one reported.
  TRY_ASSIGN(Expr head, valof_expr(*n.head, env));
  TRY_ASSIGN(ExprList args, valof_all(n.args, env));
  return valof_app(std::move(head), std::move(args), env);
}

[[gnu::noinline]] Result<Expr> valof_index(const Expr::TensorIndex& n, const Env& env) {
  // The receiver is evaluated first, then each selector in order.
  TRY_ASSIGN(Expr receiver, valof_expr(*n.receiver, env));
  std::vector<IndexSelector> selectors;
  selectors.reserve(n.selectors.size());
  for (const IndexSelector& s : n.selectors) {
    TRY_ASSIGN(IndexSelector v, valof_selector(s, env));
    selectors.push_back(std::move(v));
  }
  return Expr(Expr::TensorIndex{ExprBox(std::move(receiver)), std::move(selectors), n.loc});
}

// A tensor of tensors is one tensor whose shape is the outer shape followed
// by the inner one; a tensor of rank 0 is its element.
[[gnu::noinline]] Result<Expr> valof_tensor_t(const Expr::TensorT& n, const Env& env) {
  // Both parts are evaluated first, so an inner TensorT in elem has already been through this
  // function.
  TRY_ASSIGN(Expr elem, valof_expr(*n.elem, env));
  TRY_ASSIGN(Expr shape, valof_expr(*n.shape, env));
  if (auto* inner = as<Expr::TensorT>(elem)) {
    ExprList parts;
    parts.reserve(2);
    parts.push_back(std::move(shape));
    // inner points into elem. The inner element is moved into a temporary before elem is
    // overwritten, because assigning elem straight from its own subobject would destroy it
    // mid-assignment.
    parts.push_back(std::move(*inner->shape));
    Expr inner_elem = std::move(*inner->elem);
    elem = std::move(inner_elem);
    // The shapes are joined through the append built-in. Two literal lists fold, so
    // tensor_t(f32[3], [2]) gives f32[2, 3]. An open outer shape n stays as append(n, [3]).
    TRY_ASSIGN(shape, valof_expr(mk::call("append", std::move(parts)), env));
  }
  // An empty literal shape means rank 0, so the element itself is returned and the node's location
  // is dropped. After a merge this also applies when both shapes were empty.
  if (const auto* l = as<Expr::List>(shape); l && l->elems.empty()) return elem;
  return Expr(Expr::TensorT{ExprBox(std::move(elem)), ExprBox(std::move(shape)), n.loc});
}

// All three parts are evaluated, so an error in the branch not taken is
// still reported.
[[gnu::noinline]] Result<Expr> valof_if(const Expr::If& n, const Env& env) {
  // Only an Int literal decides the branch: non-zero takes then, and 0 takes else. Any other
  // condition, even a variable, rebuilds the If from its evaluated parts.
  TRY_ASSIGN(Expr cond, valof_expr(*n.cond, env));
  TRY_ASSIGN(Expr then, valof_expr(*n.then, env));
  TRY_ASSIGN(Expr else_, valof_expr(*n.else_, env));
  if (const auto* c = as<Expr::Int>(cond)) return c->value != 0 ? std::move(then) : std::move(else_);
  return Expr(Expr::If{ExprBox(std::move(cond)), ExprBox(std::move(then)), ExprBox(std::move(else_)), n.loc});
}

// Serves Tensor, List, Tuple and TupleT, each built from its elements and location.
template <class Node>
[[gnu::noinline]] Result<Expr> valof_elems(const Node& n, const Env& env) {
  TRY_ASSIGN(ExprList elems, valof_all(n.elems, env));
  return Expr(Node{std::move(elems), n.loc});
}

// Serves Record and RecordT, each built from its fields and location.
template <class Node>
[[gnu::noinline]] Result<Expr> valof_record(const Node& n, const Env& env) {
  TRY_ASSIGN(RecordFields fields, valof_fields(n.fields, env));
  return Expr(Node{std::move(fields), n.loc});
}

// The caller sends only ListT or InMemoryTensor here. Anything that is not a ListT is read as an
// InMemoryTensor without a check. The handle is carried over as it is; only the type is evaluated.
[[gnu::noinline]] Result<Expr> valof_one_child(const Expr& e, const Env& env) {
  if (const auto* n = as<Expr::ListT>(e)) {
    TRY_ASSIGN(Expr elem, valof_expr(*n->elem, env));
    return Expr(Expr::ListT{ExprBox(std::move(elem)), n->loc});
  }
  const auto* n = as<Expr::InMemoryTensor>(e);
  TRY_ASSIGN(Expr ty, valof_expr(*n->ty, env));
  return Expr(Expr::InMemoryTensor{n->handle, ExprBox(std::move(ty)), n->loc});
}

}  // namespace

Result<Expr> valof_expr(const Expr& e, const Env& env) {
  // Checked before any dispatch, so a term too deep for the stack yields an error instead of
  // overflowing.
  if (stack_is_low()) [[unlikely]] return nested_too_deeply();
  switch (kind_of(e)) {
    case ExprKind::Var: {
      // A bound term is taken as it is: it is not evaluated again.
      const Expr* bound = env_lookup(env, as<Expr::Var>(e)->name);
      // An unbound variable is returned as it is, with its own location. A bound one yields a copy
      // of the bound term, which keeps that term's location, not the variable's.
      return bound ? *bound : e;
    }
    case ExprKind::Lam: return valof_lam(*as<Expr::Lam>(e), env);
    case ExprKind::Let: return valof_let_chain(e, env);
    case ExprKind::Pi: return valof_pi(*as<Expr::Pi>(e), env);
    case ExprKind::App: return valof_app_node(*as<Expr::App>(e), env);
    case ExprKind::TensorIndex: return valof_index(*as<Expr::TensorIndex>(e), env);
    case ExprKind::TensorT: return valof_tensor_t(*as<Expr::TensorT>(e), env);
    case ExprKind::If: return valof_if(*as<Expr::If>(e), env);
    case ExprKind::Tensor: return valof_elems(*as<Expr::Tensor>(e), env);
    case ExprKind::List: return valof_elems(*as<Expr::List>(e), env);
    case ExprKind::Tuple: return valof_elems(*as<Expr::Tuple>(e), env);
    case ExprKind::TupleT: return valof_elems(*as<Expr::TupleT>(e), env);
    case ExprKind::RecordT: return valof_record(*as<Expr::RecordT>(e), env);
    case ExprKind::Record: return valof_record(*as<Expr::Record>(e), env);
    case ExprKind::ListT:
    case ExprKind::InMemoryTensor: return valof_one_child(e, env);
    // Every kind not listed, including literals and unknowns, is returned unchanged.
    default: return e;
  }
}

namespace {

// is_normalised and is_evaluated; `subst` null: no zonking.
bool unchanged(const Expr& e, const Subst* subst, const Env& env) {
  // all and all_fields stop at the first child that would change.
  auto all = [&](const ExprList& xs) {
    for (const Expr& x : xs)
      if (!unchanged(x, subst, env)) return false;
    return true;
  };
  auto all_fields = [&](const RecordFields& fs) {
    for (const auto& f : fs)
      if (!unchanged(f.second, subst, env)) return false;
    return true;
  };
  switch (kind_of(e)) {
    // A bound variable would be replaced by evaluation, so only an unbound one is unchanged.
    case ExprKind::Var: return env_lookup(env, as<Expr::Var>(e)->name) == nullptr;
    // With no substitution, an unknown stays. With one, it stays only if its id is unsolved.
    case ExprKind::Unknown: return !subst || subst->find(as<Expr::Unknown>(e)->id) == nullptr;
    case ExprKind::U:
    case ExprKind::Bool:
    case ExprKind::IntT:
    case ExprKind::FloatT:
    case ExprKind::StringT:
    case ExprKind::Int:
    case ExprKind::Float:
    case ExprKind::String:
    // These leaves have no children, so they are answered before the stack check.
    case ExprKind::Todo: return true;
    default: break;
  }
  // Too deep to scan: the caller normalises, which reports it.
  if (stack_is_low()) return false;
  switch (kind_of(e)) {
    case ExprKind::TensorT: {
      // Evaluation flattens a tensor of tensors and makes rank 0 its element.
      const auto& t = *as<Expr::TensorT>(e);
      // These two tests mirror valof_tensor_t. A nested TensorT would be flattened, and an empty
      // literal shape would collapse to the element.
      if (is<Expr::TensorT>(*t.elem)) return false;
      if (const auto* dims = as<Expr::List>(*t.shape); dims && dims->elems.empty()) return false;
      return unchanged(*t.elem, subst, env) && unchanged(*t.shape, subst, env);
    }
    case ExprKind::ListT: return unchanged(*as<Expr::ListT>(e)->elem, subst, env);
    case ExprKind::Tensor: return all(as<Expr::Tensor>(e)->elems);
    case ExprKind::List: return all(as<Expr::List>(e)->elems);
    case ExprKind::Tuple: return all(as<Expr::Tuple>(e)->elems);
    case ExprKind::TupleT: return all(as<Expr::TupleT>(e)->elems);
    case ExprKind::RecordT: return all_fields(as<Expr::RecordT>(e)->fields);
    case ExprKind::Record: return all_fields(as<Expr::Record>(e)->fields);
    case ExprKind::InMemoryTensor: return unchanged(*as<Expr::InMemoryTensor>(e)->ty, subst, env);
    // Applications, binders, lets, conditionals and indexing could reduce or rename, so they are
    // never reported unchanged.
    default: return false;
  }
}

}  // namespace

bool is_normalised(const Expr& e, const Subst& subst, const Env& env) {
  // An empty substitution solves nothing, so it is passed as null and the lookups are skipped.
  return unchanged(e, subst.empty() ? nullptr : &subst, env);
}

bool is_evaluated(const Expr& e, const Env& env) { return unchanged(e, nullptr, env); }

Result<Expr> valof_app(Expr head, ExprList args, const Env& env) {
  if (const auto* v = as<Expr::Var>(head)) {
    // Built-ins are found by the variable's name alone, so a qualified `ops.__add__` still folds.
    // An arity error from the built-in is returned from here.
    if (BuiltinValueFn fn = builtin_value_fn(builtin_id(v->name))) return fn(std::move(args), env);
  }
  // f(a)(b) with f a variable stays an application, like f(a).
  const Expr* innermost = &head;
  while (const auto* a = as<Expr::App>(*innermost)) innermost = a->head.get();
  // The head is not a built-in, so it is peeled through nested applications. If the innermost head
  // is a variable, as in g(1)(2), the whole application is rebuilt with no location.
  if (is<Expr::Var>(*innermost)) return Expr(Expr::App{ExprBox(std::move(head)), std::move(args), std::nullopt});

  if (const auto* lam = as<Expr::Lam>(head)) {
    const uint64_t arity = lam->params.size();
    // A lambda must receive exactly its parameter count. The error's callee is the lambda itself,
    // location included.
    if (arity != args.size()) {
      return CoreError(CoreError::WrongArgumentCount{arity, args.size(), std::move(head)});
    }
    // The body was evaluated once already with the parameters standing for
    // themselves; it is evaluated again with them bound to the arguments.
    Env scope = env;
    // The parameters here are the fresh names the lambda already took, and each is bound to its
    // argument in a copy of env.
    for (size_t i = 0; i < args.size(); ++i) env_bind(scope, lam->params[i], std::move(args[i]));
    return valof_expr(*lam->body, scope);
  }
  // Any other head is not a function, for example the literal 3 in 3(1), or 3()(1) after the inner
  // application already failed.
  return CoreError(CoreError::NotAFunction{std::move(head)});
}

Result<IndexSelector> valof_selector(const IndexSelector& s, const Env& env) {
  // Each selector kind evaluates its expressions. A slice evaluates start before stop.
  if (const auto* at = std::get_if<IndexSelector::At>(&s.v)) {
    TRY_ASSIGN(Expr v, valof_expr(*at->index, env));
    return IndexSelector{IndexSelector::At{ExprBox(std::move(v))}};
  }
  if (const auto* take = std::get_if<IndexSelector::Take>(&s.v)) {
    TRY_ASSIGN(Expr v, valof_expr(*take->indices, env));
    return IndexSelector{IndexSelector::Take{ExprBox(std::move(v))}};
  }
  if (const auto* sl = std::get_if<IndexSelector::Slice>(&s.v)) {
    TRY_ASSIGN(SliceBound start, valof_bound(sl->start, env));
    TRY_ASSIGN(SliceBound stop, valof_bound(sl->stop, env));
    return IndexSelector{IndexSelector::Slice{std::move(start), std::move(stop)}};
  }
  // A selector of any other kind holds nothing to evaluate and is returned as it is.
  return s;
}

Result<ImplicitParam> valof_implicit_param(const ImplicitParam& p, Env& env, BinderScope& scope) {
  // The type is evaluated before the name is renamed, so the type cannot refer to the parameter's
  // own new name. rename_binder then changes env, which is the caller's copy.
  TRY_ASSIGN(Expr ty, valof_expr(*p.ty, env));
  return ImplicitParam{rename_binder(env, p.name, scope), ExprBox(std::move(ty))};
}

Result<ExplicitParam> valof_explicit_param(const ExplicitParam& p, Env& env, BinderScope& scope) {
  TRY_ASSIGN(Expr ty, valof_expr(*p.ty, env));
  return ExplicitParam{rename_binder(env, p.name, scope), ExprBox(std::move(ty)), p.rank};
}

}  // namespace ormik::core
