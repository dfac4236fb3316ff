// Elaboration of applications: the calls the rules look for get node kinds
// of their own, and calls of the program's own definitions are also
// elaborated as what they stand for, so that a rule can match through them.
#include <algorithm>
#include <memory>

#include "backends/jax/rewriter/elaborate.h"
#include "backends/jax/rewriter/elaborate_detail.h"
#include "core/builtins.h"
#include "core/shape_eq.h"
#include "core/subst.h"
#include "core/unify.h"
#include "core/valof/valof.h"
#include "passes/common/map_app_result.h"
#include "passes/type_checker/entry.h"
#include "platform/base/format.h"

namespace ormik::backends::jax::rewriter {

using core::BuiltinId;
using core::Expr;
using core::Result;
namespace mk = core::mk;

RwNode rw_make_sub_node(Id a, Id b) { return RwNode(RwKind::Sub, {a, b}); }
RwNode rw_make_mul_node(Id a, Id b) { return RwNode(RwKind::Mul, {a, b}); }

namespace elab_detail {

namespace {

RwNode make_add_node(Id a, Id b) { return RwNode(RwKind::Add, {a, b}); }
RwNode make_div_node(Id a, Id b) { return RwNode(RwKind::Div, {a, b}); }

// Each argument elaborated with no expected type, under one node.
Step elab_plain(RwElabContext& ctx, RwKind kind, const core::ExprList& args) {
  std::vector<Id> kids;
  kids.reserve(args.size());
  for (const Expr& a : args) {
    Step c = elab(ctx, a, nullptr);
    if (!c) return std::nullopt;
    kids.push_back(*c);
  }
  return add(ctx, RwNode(kind, std::span<const Id>(kids)));
}

Step elab_reducer(RwElabContext& ctx, RwKind kind, const core::ExprList& args) {
  Step operand = elab(ctx, args[0], nullptr);
  if (!operand) return std::nullopt;
  // Each further argument is one axis; a list literal among them is one
  // axis that is not a constant.
  Step axes = elab_axes(ctx, std::span<const Expr>(args).subspan(1));
  if (!axes) return std::nullopt;
  return add(ctx, RwNode(kind, {*operand, *axes}));
}

// The fused primitives: `plain` operands first, then `axes` axis arguments,
// then the result type.
Step elab_fused(RwElabContext& ctx, RwKind kind, const core::ExprList& args, size_t plain, size_t axes) {
  std::vector<Id> kids;
  kids.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    Step c = i < plain ? elab(ctx, args[i], nullptr)
             : i < plain + axes ? elab_axes_argument(ctx, args[i])
                                : elab_type(ctx, args[i]);
    if (!c) return std::nullopt;
    kids.push_back(*c);
  }
  return add(ctx, RwNode(kind, std::span<const Id>(kids)));
}

// An argument's type: what the term says, else what inference finds. When
// inference fails, `required` makes that the candidate's error; otherwise
// the type is Todo.
bool typed_argument(RwElabContext& ctx, const Expr& arg, bool required, Expr& out) {
  out = expected_type(ctx, arg, nullptr);
  if (!is_todo(out)) return true;
  const Result<Expr>& t = infer_type(ctx, arg);
  if (t) {
    out = core::clone_expr(*t);
  } else if (required) {
    fail(ctx, t.error());
    return false;
  }
  return true;
}

// A call of one of the four arithmetic operators on two operands.
bool is_arithmetic(const Expr& e) {
  const auto* app = core::as<Expr::App>(e);
  if (!app || app->args.size() != 2) return false;
  switch (core::builtin_of_head(*app->head)) {
    case BuiltinId::Add:
    case BuiltinId::Sub:
    case BuiltinId::Mul:
    case BuiltinId::Truediv: return true;
    default: return false;
  }
}

// map(lambda, m1, ..., mk): the lambda's parameters take the slice types of
// the mapped arguments, its body the slice type of the expected type.
Step elab_map(RwElabContext& ctx, const Expr::App& app, const Expr* expected) {
  const auto& lam = *core::as<Expr::Lam>(app.args[0]);
  const size_t k = app.args.size() - 1;
  core::ExprList types(k, mk::todo());
  core::ExprList slices;
  slices.reserve(k);
  for (size_t i = 0; i < k; ++i) {
    if (!typed_argument(ctx, app.args[i + 1], true, types[i])) return std::nullopt;
    Result<Expr> s = rw_elaborate_map_slice_type(types[i], ctx.env);
    if (!s) return fail(ctx, std::move(s).error());
    slices.push_back(std::move(*s));
  }
  Expr body_type = mk::todo();
  if (expected) {
    Result<Expr> s = rw_elaborate_map_slice_type(*expected, ctx.env);
    if (!s) return fail(ctx, std::move(s).error());
    body_type = std::move(*s);
  }
  Step fn = elab_lambda(ctx, lam, slices, &body_type);
  if (!fn) return std::nullopt;
  std::vector<Id> kids{*fn};
  for (size_t i = 0; i < k; ++i) {
    Step m = elab(ctx, app.args[i + 1], &types[i]);
    if (!m) return std::nullopt;
    kids.push_back(*m);
  }
  return add(ctx, RwNode(RwKind::Map, std::span<const Id>(kids)));
}

// The name that stands for argument i inside a mapped application built
// here; no Python name can take this form.
const std::string& argument_name(size_t i) {
  static thread_local std::vector<std::string> names;
  while (names.size() <= i) names.push_back(format("%arg{}", names.size()));
  return names[i];
}

uint64_t argument_rank(const Expr& type) {
  const auto* t = core::as<Expr::TensorT>(type);
  if (!t) return 0;
  if (const auto* l = core::as<Expr::List>(*t->shape)) return l->elems.size();
  return 1;
}

// A call whose arguments have more leading dimensions than the parameters
// take, as the explicit mapping of the call. Nothing (no step at all) when
// no argument needs mapping. The arguments enter the mapping as names that
// stand for them where the call was written, so they are not copied.
std::optional<Step> elab_mapped_call(RwElabContext& ctx, const Expr::App& app, const std::string& name,
                                     const frontend::OpDef& def, const Expr* expected) {
  const auto& params = def.signature.explicit_params;
  std::vector<passes::RankedArg> ranked;
  std::vector<uint64_t> ranks;
  core::ExprList types;
  bool needed = false;
  for (size_t i = 0; i < app.args.size(); ++i) {
    Expr type = mk::todo();
    typed_argument(ctx, app.args[i], false, type);
    Result<Expr> v = core::valof_expr(type, ctx.env);
    const uint64_t rank = argument_rank(v ? *v : type);
    ranks.push_back(params[i].rank);
    // Ranks compare unsigned: a parameter of any rank never maps.
    if (rank > params[i].rank) needed = true;
    ranked.push_back(passes::RankedArg{rank, mk::var(argument_name(i))});
    types.push_back(std::move(type));
  }
  if (!needed) return std::nullopt;
  ctx.share->arena.push_back(passes::build_mapped_application(mk::var(name), std::move(ranked), ranks, ctx.map_counter));
  const Expr& mapped = ctx.share->arena.back();
  const RwScopes outer_scopes = ctx.scopes;
  const core::Scope outer_types = ctx.local_types;
  for (size_t i = 0; i < app.args.size(); ++i) {
    const uint32_t sub = make_substitution(ctx, app.args[i]);
    ctx.scopes.insert(argument_name(i), RwScopeEntry{RwScopeEntry::Kind::Substituted, Id{}, sub});
    if (!is_todo(types[i])) ctx.local_types.insert(argument_name(i), std::move(types[i]));
  }
  Step c = elab(ctx, mapped, expected);
  ctx.scopes = outer_scopes;
  ctx.local_types = outer_types;
  return c;
}

// Whether the definition's body calls a name that another definition of
// the program defines differently (its parameters aside).
bool calls_ambiguous_name(RwElabContext& ctx, const frontend::OpDef& def) {
  if (!ctx.ambiguous_names || ctx.ambiguous_names->empty()) return false;
  const auto& params = def.body.params;
  const auto& implicits = def.signature.implicit_params;
  for (Symbol s : node_facts(ctx, *def.body.body).free) {
    if (!ctx.ambiguous_names->count(s.str())) continue;
    const bool is_param =
        std::find(params.begin(), params.end(), s.str()) != params.end() ||
        std::any_of(implicits.begin(), implicits.end(), [&](const core::ImplicitParam& p) { return p.name == s.str(); });
    if (!is_param) return true;
  }
  return false;
}

bool mentions(RwElabContext& ctx, const Expr& e, const std::string& name) {
  const std::vector<Symbol>& free = node_facts(ctx, e).free;
  return std::any_of(free.begin(), free.end(), [&](Symbol s) { return s.str() == name; });
}

// A call of a definition as the definition's body: the implicit parameters
// solved by unifying the parameter types with the argument types, then the
// body elaborated with every parameter standing for its argument (and every
// implicit parameter for its solution) where the call was written. The body
// sees nothing else of the caller's scope.
Step elab_inlined(RwElabContext& ctx, const Expr::App& app, const std::string& name, const frontend::OpDef& def,
                  const Expr* expected) {
  const core::PiData& sig = def.signature;
  const core::ExprList& args = app.args;
  core::Env e1 = ctx.env;
  core::ElabState state = core::elab_state_new();
  std::vector<uint64_t> unknowns;
  core::ExprList implicit_types;
  for (const core::ImplicitParam& p : sig.implicit_params) {
    Result<Expr> t = core::valof_expr(*p.ty, e1);
    Expr type = t ? std::move(*t) : core::clone_expr(*p.ty);
    const uint64_t id = core::state_fresh_var(state, core::clone_expr(type));
    core::env_bind(e1, p.name, mk::unknown(id));
    unknowns.push_back(id);
    implicit_types.push_back(std::move(type));
  }
  const size_t n = std::min(sig.explicit_params.size(), args.size());
  core::ExprList arg_types;
  for (size_t i = 0; i < n; ++i) {
    const core::ExplicitParam& p = sig.explicit_params[i];
    Result<Expr> pt = core::valof_expr(*p.ty, e1);
    const Expr param_type = pt ? std::move(*pt) : core::clone_expr(*p.ty);
    Expr arg_type = mk::todo();
    if (!typed_argument(ctx, args[i], true, arg_type)) return std::nullopt;
    if (Result<Expr> v = core::valof_expr(arg_type, ctx.env)) arg_type = std::move(*v);
    if (Result<void> u = core::unify_exprs(param_type, arg_type, state); !u) return fail(ctx, std::move(u).error());
    // Later parameter types may depend on this one.
    for (size_t j = i + 1; j < sig.explicit_params.size(); ++j) {
      if (mentions(ctx, *sig.explicit_params[j].ty, p.name)) {
        core::env_bind(e1, p.name, core::clone_expr(args[i]));
        break;
      }
    }
    arg_types.push_back(std::move(arg_type));
  }
  if (Result<void> s = core::solve_pending(state); !s) return fail(ctx, std::move(s).error());

  core::ExprList solutions;
  for (uint64_t id : unknowns) solutions.push_back(core::zonk_expr(mk::unknown(id), state.subst));

  // Without an expected type the body is checked against the declared
  // result, with the parameters replaced.
  Expr result_type = mk::todo();
  if (!expected) {
    core::Env e2 = core::env_new();
    auto bind_if_used = [&](const std::string& param, const Expr& value) {
      if (mentions(ctx, *sig.result, param)) core::env_bind(e2, param, core::clone_expr(value));
    };
    for (size_t j = 0; j < sig.implicit_params.size(); ++j) bind_if_used(sig.implicit_params[j].name, solutions[j]);
    for (size_t i = 0; i < def.body.params.size() && i < args.size(); ++i) bind_if_used(def.body.params[i], args[i]);
    for (size_t i = 0; i < n; ++i) bind_if_used(sig.explicit_params[i].name, args[i]);
    result_type = core::subst_expr(*sig.result, e2);
    expected = &result_type;
  }

  // The body's frame. Its names stand for terms of the caller's frame.
  Frame frame;
  frame.local_types = ctx.local_types;
  def.types.for_each([&](const std::string& k, const Expr& t) { frame.local_types.insert(k, core::clone_expr(t)); });
  frame.env = ctx.env;
  def.env.bindings.for_each([&](const std::string& k, const Expr& t) { core::env_bind(frame.env, k, core::clone_expr(t)); });
  for (size_t j = 0; j < sig.implicit_params.size(); ++j) {
    const Expr& stable = *intern_expr(ctx, solutions[j]).first;
    frame.scopes.insert(sig.implicit_params[j].name,
                        RwScopeEntry{RwScopeEntry::Kind::Substituted, Id{}, make_substitution(ctx, stable)});
    frame.local_types.insert(sig.implicit_params[j].name, core::zonk_expr(implicit_types[j], state.subst));
  }
  std::vector<uint32_t> arg_subs;
  for (const Expr& a : args) arg_subs.push_back(make_substitution(ctx, a));
  for (size_t i = 0; i < def.body.params.size(); ++i) {
    frame.scopes.insert(def.body.params[i], RwScopeEntry{RwScopeEntry::Kind::Substituted, Id{}, arg_subs[i]});
    if (i < n) frame.local_types.insert(def.body.params[i], core::clone_expr(arg_types[i]));
  }
  for (size_t i = 0; i < n; ++i) {
    frame.scopes.insert(sig.explicit_params[i].name, RwScopeEntry{RwScopeEntry::Kind::Substituted, Id{}, arg_subs[i]});
    frame.local_types.insert(sig.explicit_params[i].name, core::clone_expr(arg_types[i]));
  }
  frame.inline_id = inline_child(ctx, app, name);
  FrameSwitch in(ctx, frame);
  return elab(ctx, *def.body.body, expected);
}

// Any call that has no node kind of its own: a generic App, and for a call
// of one of the program's definitions also its mapping or its body, united
// with it.
Step elab_helper_call(RwElabContext& ctx, const Expr::App& app, const std::string& name, const Expr* expected) {
  Step generic = elab_generic_app(ctx, app);
  if (!generic || !ctx.definitions) return generic;
  auto it = ctx.definitions->find(name);
  if (it == ctx.definitions->end() || !it->second) return generic;
  const frontend::OpDef& def = *it->second;
  // A definition met again inside its own body stays a call there.
  if (app.args.size() != def.body.params.size() ||
      std::find(ctx.inline_stack.begin(), ctx.inline_stack.end(), name) != ctx.inline_stack.end()) {
    return generic;
  }
  if (def.signature.explicit_params.size() == app.args.size()) {
    if (std::optional<Step> mapped = elab_mapped_call(ctx, app, name, def, expected)) {
      if (!*mapped) return std::nullopt;
      ctx.egraph.unite(**mapped, *generic);
      return generic;
    }
  }
  // Inlining would copy a random draw into every use of its parameter.
  for (const Expr& a : app.args) {
    if (node_facts(ctx, a).random) return generic;
  }
  if (calls_ambiguous_name(ctx, def)) return generic;
  Step body = elab_inlined(ctx, app, name, def, expected);
  if (!body) return std::nullopt;
  ctx.egraph.unite(*body, *generic);
  return generic;
}

}  // namespace

Step elab_binary(RwElabContext& ctx, const Expr& a, const Expr& b, const Expr* expected, RwBinaryNodeMaker make,
                 bool type_untyped_operands) {
  // An operand broadcast against the other is not of the result's type: a
  // loop typed with the broadcast shape would pass for one that JAX computes
  // differently. So an operand gets its own type, or what inference finds
  // when it says nothing of it (a window of a tensor, say), which also makes
  // its rank a fact; the result's type only when neither is known.
  // Arithmetic operands take the result's type: no rule reads their facts
  // unless it types them itself, and inferring every link of a long chain
  // of sums would cost its square.
  Expr ta = mk::todo();
  Expr tb = mk::todo();
  auto operand_type = [&](const Expr& x, Expr& t) -> const Expr* {
    if (expected && is_arithmetic(x)) return expected;
    if (!expected && !type_untyped_operands) return nullptr;
    typed_argument(ctx, x, false, t);
    return is_todo(t) ? expected : &t;
  };
  const Expr* ea = operand_type(a, ta);
  const Expr* eb = operand_type(b, tb);
  Step ca = elab(ctx, a, ea);
  if (!ca) return std::nullopt;
  Step cb = elab(ctx, b, eb);
  if (!cb) return std::nullopt;
  return add(ctx, make(*ca, *cb));
}

Step elab_generic_app(RwElabContext& ctx, const Expr::App& app) {
  std::vector<Id> kids;
  kids.reserve(app.args.size() + 1);
  const auto* head = core::as<Expr::Var>(*app.head);
  if (head && !head->qualifier) {
    kids.push_back(add(ctx, RwNode::symbol(RwKind::Op, Symbol::intern(head->name))));
  } else {
    Step h = elab(ctx, *app.head, nullptr);
    if (!h) return std::nullopt;
    kids.push_back(*h);
  }
  for (const Expr& a : app.args) {
    Step c = elab(ctx, a, nullptr);
    if (!c) return std::nullopt;
    kids.push_back(*c);
  }
  return add(ctx, RwNode(RwKind::App, std::span<const Id>(kids)));
}

Step elab_named_app(RwElabContext& ctx, const Expr::App& app, const Expr* expected) {
  const auto* head = core::as<Expr::Var>(*app.head);
  if (!head || head->qualifier) return elab_generic_app(ctx, app);
  const std::string& name = head->name;
  const core::ExprList& args = app.args;
  const size_t n = args.size();
  switch (core::builtin_id(name)) {
    case BuiltinId::Add:
      if (n == 2) return elab_binary(ctx, args[0], args[1], expected, make_add_node, false);
      break;
    case BuiltinId::Sub:
      if (n == 2) return elab_binary(ctx, args[0], args[1], expected, rw_make_sub_node, false);
      break;
    case BuiltinId::Mul:
      if (n == 2) return elab_binary(ctx, args[0], args[1], expected, rw_make_mul_node, true);
      break;
    case BuiltinId::Truediv:
      if (n == 2) return elab_binary(ctx, args[0], args[1], expected, make_div_node, false);
      break;
    case BuiltinId::Concat:
      if (n == 2) return elab_plain(ctx, RwKind::Concat, args);
      break;
    case BuiltinId::Replicate:
      if (n == 2) return elab_plain(ctx, RwKind::Replicate, args);
      break;
    case BuiltinId::Iota:
      if (n == 1) return elab_plain(ctx, RwKind::Iota, args);
      break;
    case BuiltinId::Seq:
      if (n == 3) return elab_plain(ctx, RwKind::Seq, args);
      break;
    case BuiltinId::Sum:
      if (n >= 1) return elab_reducer(ctx, RwKind::Sum, args);
      break;
    case BuiltinId::Avg:
      if (n >= 1) return elab_reducer(ctx, RwKind::Avg, args);
      break;
    case BuiltinId::Max:
      if (n >= 1) return elab_reducer(ctx, RwKind::Max, args);
      break;
    case BuiltinId::Min:
      if (n >= 1) return elab_reducer(ctx, RwKind::Min, args);
      break;
    case BuiltinId::Map:
      if (n >= 1 && core::is<Expr::Lam>(args[0])) return elab_map(ctx, app, expected);
      return elab_generic_app(ctx, app);
    case BuiltinId::DotGeneral:
      if (n == 7) return elab_fused(ctx, RwKind::DotGeneral, args, 2, 4);
      break;
    case BuiltinId::ConvGeneralDilated:
      if (n == 8) return elab_fused(ctx, RwKind::ConvGeneralDilated, args, 7, 0);
      break;
    case BuiltinId::ReduceWindowAvg:
      if (n == 5) return elab_fused(ctx, RwKind::ReduceWindowAvg, args, 4, 0);
      break;
    default: break;
  }
  return elab_helper_call(ctx, app, name, expected);
}

}  // namespace elab_detail

using namespace elab_detail;

namespace {
Result<Id> finish(RwElabContext& ctx, Step s) {
  if (s) return *s;
  return take_error(ctx);
}
}  // namespace

Result<Id> rw_elaborate_named_app(RwElabContext& ctx, const Expr::App& app, const Expr* expected) {
  return finish(ctx, elab_named_app(ctx, app, expected));
}

Result<Id> rw_elaborate_generic_app(RwElabContext& ctx, const Expr::App& app) {
  return finish(ctx, elab_generic_app(ctx, app));
}

Result<Id> rw_elaborate_binary(RwElabContext& ctx, const Expr& a, const Expr& b, const Expr* expected,
                               RwBinaryNodeMaker make) {
  return finish(ctx, elab_binary(ctx, a, b, expected, make, make == &rw_make_mul_node));
}

}  // namespace ormik::backends::jax::rewriter
