#include "passes/common/map_app_result.h"

#include <algorithm>

#include "core/elaborator/elaborator.h"
#include "core/elaborator/pass.h"
#include "core/subst.h"
#include "core/unify.h"
#include "core/valof/valof.h"

namespace ormik::passes {

using core::Env;
using core::Expr;
using core::ExprList;
using core::Result;

uint64_t mapping_rank(const Expr& type) {
  // A tensor of tensors is one tensor of the outer dimensions followed by
  // the inner ones, which is what evaluating the type makes of it.
  uint64_t rank = 0;
  for (const auto* t = core::as<Expr::TensorT>(type); t; t = core::as<Expr::TensorT>(*t->elem)) {
    const auto* l = core::as<Expr::List>(*t->shape);
    if (!l) return 1;
    rank += l->elems.size();
  }
  return rank;
}

namespace {

// How many dimensions an argument of `rank` has beyond its rank word.
uint64_t excess(uint64_t rank, uint64_t word) { return rank > word ? rank - word : 0; }

Expr map_form(std::vector<std::string> params, Expr body, ExprList mapped) {
  ExprList args;
  args.reserve(mapped.size() + 1);
  args.push_back(core::mk::lam(std::move(params), std::move(body)));
  for (Expr& m : mapped) args.push_back(std::move(m));
  return core::mk::call("map", std::move(args));
}

}  // namespace

std::string map_arg_name(uint64_t& counter, const MapArgNames& avoid) {
  for (;;) {
    std::string name = "map_arg__";
    name += std::to_string(counter++);
    if (!avoid.contains(name)) return name;
  }
}

// Iterative: terms may be deeper than the C stack allows.
void collect_map_arg_names(const Expr& term, MapArgNames& out) {
  std::vector<const Expr*> stack{&term};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* var = core::as<Expr::Var>(*e); var && var->name.starts_with("map_arg__")) out.insert(var->name);
    core::any_child(*e, [&](const Expr& c) {
      stack.push_back(&c);
      return false;
    });
  }
}

// Iterative: terms may be deeper than the C stack allows.
bool may_draw_random(const Expr& term) {
  std::vector<const Expr*> stack{&term};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (const auto* app = core::as<Expr::App>(*e)) {
      const auto* head = core::as<Expr::Var>(*app->head);
      if (!head || head->qualifier) return true;
      const std::string& name = head->name;
      if (name == "rand" || name == "randn" || name == "shuffle") return true;
      if (name != "__concat_dim__" && !is_builtin_name(name)) return true;
    }
    core::any_child(*e, [&](const Expr& c) {
      stack.push_back(&c);
      return false;
    });
  }
  return false;
}


// Each level peels one leading dimension off the arguments with the greatest
// excess, so the mapped dimensions of all arguments line up at their inner
// end and the argument with the most of them supplies the outer levels.
//
// An argument not mapped at a level moves into that level's lambda, where it
// is evaluated once per slice; one that may draw random numbers is bound by a
// let around the level instead ("map_arg__{}" too), so that it draws once,
// as written.
Expr build_mapped_application(const Expr& head, std::vector<RankedArg> args,
                              const std::vector<uint64_t>& ranks, uint64_t& counter) {
  const size_t m = std::min(args.size(), ranks.size());
  uint64_t most = 0;
  for (size_t i = 0; i < m; ++i) most = std::max(most, excess(args[i].rank, ranks[i]));
  if (most == 0) {
    ExprList terms;
    terms.reserve(args.size());
    for (RankedArg& a : args) terms.push_back(std::move(a.term));
    return core::mk::app(head, std::move(terms));
  }
  auto is_mapped = [&](size_t i) { return i < m && excess(args[i].rank, ranks[i]) == most; };
  // The draws then all go to lets, in argument order, so that they happen
  // in the order written.
  bool hoist = false;
  for (size_t i = 0; i < args.size() && !hoist; ++i) hoist = !is_mapped(i) && may_draw_random(args[i].term);
  // The level's lambda holds the head and the arguments it does not map;
  // its lets, when there are any, hold every argument.
  MapArgNames avoid;
  collect_map_arg_names(head, avoid);
  for (size_t i = 0; i < args.size(); ++i) {
    if (hoist || !is_mapped(i)) collect_map_arg_names(args[i].term, avoid);
  }
  std::vector<std::string> params;
  ExprList mapped;
  std::vector<RankedArg> inner;
  std::vector<std::pair<std::string, Expr>> drawn;
  inner.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    RankedArg& a = args[i];
    Expr term = std::move(a.term);
    if (hoist && may_draw_random(term)) {
      std::string name = map_arg_name(counter, avoid);
      drawn.emplace_back(name, std::move(term));
      term = core::mk::var(std::move(name));
    }
    if (is_mapped(i)) {
      std::string name = map_arg_name(counter, avoid);
      mapped.push_back(std::move(term));
      inner.push_back(RankedArg{a.rank - 1, core::mk::var(name)});
      params.push_back(std::move(name));
    } else {
      inner.push_back(RankedArg{a.rank, std::move(term)});
    }
  }
  Expr body = build_mapped_application(head, std::move(inner), ranks, counter);
  Expr result = map_form(std::move(params), std::move(body), std::move(mapped));
  for (size_t i = drawn.size(); i-- > 0;) {
    result = core::mk::let({std::move(drawn[i].first)}, std::move(drawn[i].second), std::move(result));
  }
  return result;
}

Expr build_mapped_application_scoped(Expr body, std::vector<RankedParam> params,
                                     uint64_t& counter) {
  uint64_t most = 0;
  for (const RankedParam& p : params) most = std::max(most, excess(p.actual, p.expected));
  if (most == 0) return body;
  MapArgNames avoid;
  collect_map_arg_names(body, avoid);
  Env renaming = core::env_new();
  std::vector<std::string> fresh;
  ExprList mapped;
  for (RankedParam& p : params) {
    if (excess(p.actual, p.expected) != most) continue;
    std::string name = map_arg_name(counter, avoid);
    core::env_bind(renaming, p.name, core::mk::var(name));
    mapped.push_back(core::mk::var(p.name));
    fresh.push_back(name);
    p.name = std::move(name);
    p.actual -= 1;
  }
  Expr inner = build_mapped_application_scoped(core::subst_expr(body, renaming), std::move(params),
                                               counter);
  return map_form(std::move(fresh), std::move(inner), std::move(mapped));
}

namespace {

// The argument's mapped prefix: the dimensions of its (normalised) type in
// front of the `rank` trailing ones it consumes.
Result<ExprList> mapped_prefix(const Expr& arg_type, uint64_t rank, core::ElabState& state,
                               const Env& env) {
  // A settled type is its own normal form: no need to build it again.
  const Expr* type = &arg_type;
  std::optional<Expr> normal;
  if (!core::is_settled_type(arg_type)) {
    TRY_ASSIGN(normal, core::valof_expr(core::zonk_expr(arg_type, state.subst), env));
    type = &*normal;
  }
  ExprList prefix;
  const auto* t = core::as<Expr::TensorT>(*type);
  if (!t) return prefix;
  const auto* shape = core::as<Expr::List>(*t->shape);
  if (!shape || shape->elems.size() <= rank) return prefix;
  const size_t n = shape->elems.size() - rank;
  prefix.assign(shape->elems.begin(), shape->elems.begin() + static_cast<ptrdiff_t>(n));
  return prefix;
}

// Calls `f` with the evaluated shape of each tensor argument given for a
// parameter of rank 0 whose shape is not written as a list; stops at the
// first error, whose argument's index goes to `*failing_arg` when given.
template <class F>
Result<void> for_each_unlisted_shape(const ExprList& arg_types, const std::vector<uint64_t>& ranks,
                                     core::ElabState& state, const Env& env, size_t* failing_arg, F&& f) {
  const size_t n = std::min(arg_types.size(), ranks.size());
  for (size_t i = 0; i < n; ++i) {
    if (ranks[i] != 0) continue;
    const auto* first = core::as<Expr::TensorT>(arg_types[i]);
    if (!first || core::is<Expr::List>(*first->shape)) continue;
    if (failing_arg) *failing_arg = i;
    TRY_ASSIGN(Expr type, core::valof_expr(core::zonk_expr(arg_types[i], state.subst), env));
    const auto* t = core::as<Expr::TensorT>(type);
    if (t) TRY(f(*t->shape));
  }
  return {};
}

// A tensor of a shape held by a name (`Tensor[float][s]`) given for a
// parameter of rank 0 is mapped over all of its dimensions, however many
// they are: the application's scalar result then stands for a tensor of that
// shape. All such arguments are mapped together, so their shapes must be
// one; none gives none.
Result<std::optional<Expr>> open_mapped_shape(const ExprList& arg_types, const std::vector<uint64_t>& ranks,
                                              core::ElabState& state, const Env& env, size_t* failing_arg) {
  std::optional<Expr> open;
  TRY(for_each_unlisted_shape(arg_types, ranks, state, env, failing_arg, [&](const Expr& shape) -> Result<void> {
    // Only a shape that is a name throughout: a call splits an `append`
    // with a literal part by mapping all its dimensions but the last, which
    // such a body would not survive.
    if (!(core::is<Expr::Var>(shape) || core::is<Expr::Unknown>(shape))) return {};
    if (!open) {
      open = shape;
    } else if (!core::expr_eq(*open, shape)) {
      TRY(core::unify_exprs(*open, shape, state));
    }
    return {};
  }));
  if (open) *open = core::zonk_expr(*open, state.subst);
  return open;
}

// A tensor of a shape held by a name, alone or in an `append`, given for a
// parameter of rank 0 beside arguments mapped over literal dimensions: the
// application's shape would be the broadcast of that shape with those
// dimensions, which no type says. It is refused, as two different names
// are, rather than typed by the literal dimensions alone. A shape still
// open (an unknown) may yet be solved, and is left alone.
Result<void> refuse_named_shape_beside(const ExprList& prefix, const ExprList& arg_types,
                                       const std::vector<uint64_t>& ranks, core::ElabState& state,
                                       const Env& env, size_t* failing_arg) {
  return for_each_unlisted_shape(arg_types, ranks, state, env, failing_arg, [&](const Expr& shape) -> Result<void> {
    const auto* app = core::as<Expr::App>(shape);
    const auto* head = app ? core::as<Expr::Var>(*app->head) : nullptr;
    if (core::is<Expr::Var>(shape) || (head && head->name == "append")) {
      return core::CoreError(core::CoreError::NotEqual{shape, core::mk::list(prefix)});
    }
    return {};
  });
}

// Only the effect on the state counts (solved dimensions, broadcast
// dimensions); an empty side pairs nothing and has none.
Result<void> broadcast_prefixes(const ExprList& shorter, const ExprList& longer,
                                core::ElabState& state) {
  if (shorter.empty()) return {};
  TRY(core::broadcast_shapes(core::mk::list(shorter), core::mk::list(longer), state));
  return {};
}

Expr widen(const Expr& result_type, ExprList prefix) {
  if (const auto* t = core::as<Expr::TensorT>(result_type)) {
    if (const auto* dims = core::as<Expr::List>(*t->shape)) {
      for (const Expr& d : dims->elems) prefix.push_back(d);
      return core::mk::tensor_t(*t->elem, core::mk::list(std::move(prefix), dims->loc), t->loc);
    }
    ExprList parts;
    parts.push_back(core::mk::list(std::move(prefix)));
    parts.push_back(*t->shape);
    return core::mk::tensor_t(*t->elem, core::mk::call("append", std::move(parts)), t->loc);
  }
  return core::mk::tensor_t(result_type, core::mk::list(std::move(prefix)));
}

}  // namespace

namespace {

// Whether a prefix dimension broadcasts: the literal 0 or 1 once solved
// unknowns are substituted and it is evaluated (a failed evaluation counts
// as not).
bool broadcasts(const Expr& dim, const core::ElabState& state, const Env& env) {
  Result<Expr> v = core::valof_expr(core::zonk_expr(dim, state.subst), env);
  const auto* lit = v ? core::as<Expr::Int>(*v) : nullptr;
  return lit && static_cast<uint64_t>(lit->value) < 2;
}

// The result's prefix, position by position from the inner end: among the
// prefixes that reach a position, the first dimension in argument order that
// does not broadcast, else the first of them. This is the dimension the
// `map` form of the application takes at that level.
ExprList choose_prefix(const std::vector<ExprList>& prefixes, size_t longest, const core::ElabState& state,
                       const Env& env) {
  ExprList out(longest, Expr(Expr::U{}));
  for (size_t j = 0; j < longest; ++j) {
    const Expr* first = nullptr;
    const Expr* chosen = nullptr;
    for (const ExprList& p : prefixes) {
      if (p.size() <= j) continue;
      const Expr& d = p[p.size() - 1 - j];
      if (!first) first = &d;
      if (!broadcasts(d, state, env)) {
        chosen = &d;
        break;
      }
    }
    out[longest - 1 - j] = chosen ? *chosen : *first;
  }
  return out;
}

}  // namespace

Result<Expr> compute_map_app_result(const ExprList& arg_types, const std::vector<uint64_t>& ranks,
                                    Expr result_type, core::ElabState& state, const Env& env,
                                    size_t* failing_arg) {
  if (arg_types.empty()) return result_type;
  // Every prefix is broadcast against the first of the longest so far, the
  // shorter list first, for the effect on the state. A failure there is the
  // argument's whose prefix was added.
  std::vector<ExprList> prefixes;
  size_t longest = 0;
  const size_t n = std::min(arg_types.size(), ranks.size());
  prefixes.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (failing_arg) *failing_arg = i;
    TRY_ASSIGN(ExprList next, mapped_prefix(arg_types[i], ranks[i], state, env));
    if (i > 0) {
      const ExprList& current = prefixes[longest];
      if (current.size() < next.size()) {
        TRY(broadcast_prefixes(current, next, state));
      } else {
        TRY(broadcast_prefixes(next, current, state));
      }
    }
    prefixes.push_back(std::move(next));
    if (prefixes.back().size() > prefixes[longest].size()) longest = prefixes.size() - 1;
  }
  const size_t length = prefixes.empty() ? 0 : prefixes[longest].size();
  if (length == 0) {
    TRY_ASSIGN(std::optional<Expr> open, open_mapped_shape(arg_types, ranks, state, env, failing_arg));
    if (open && !core::is<Expr::TensorT>(result_type)) {
      return core::mk::tensor_t(core::zonk_expr(result_type, state.subst), std::move(*open));
    }
  }
  if (length > 0) TRY(refuse_named_shape_beside(prefixes[longest], arg_types, ranks, state, env, failing_arg));
  // What is left concerns no argument in particular.
  if (failing_arg) *failing_arg = SIZE_MAX;
  if (length == 0 && core::is_settled_type(result_type)) return result_type;
  Expr type = length == 0 ? std::move(result_type)
                          : widen(result_type, choose_prefix(prefixes, length, state, env));
  // Solutions substituted, then evaluated; each step only when it would
  // change something.
  if (core::is_normalised(type, state.subst, env)) return type;
  Expr zonked = core::zonk_expr(type, state.subst);
  if (core::is_evaluated(zonked, env)) return zonked;
  return core::valof_expr(zonked, env);
}

}  // namespace ormik::passes
