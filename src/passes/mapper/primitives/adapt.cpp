// The mapper pass's `adapt` handler: the application is replaced by its
// expansion, so the stages after the mapper never meet `adapt`.
#include "passes/mapper/primitives/adapt.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "passes/common/adapt_rule.h"
#include "passes/common/map_app_result.h"
#include "passes/primitives.h"
#include "platform/base/stack_guard.h"

namespace ormik::passes {
namespace {

// The trees' types at one position; they point into the handler's evaluated
// tree types.
using Types = std::vector<const Expr*>;

struct Expansion {
  const Expr& helper;
  // The mapping rank of each parameter type: what a leaf may carry without
  // being mapped.
  std::vector<uint64_t> ranks;
  uint64_t& counter;
  // What the helper and the trees name: no fresh name may capture it.
  MapArgNames avoid;
};

[[gnu::cold]] CoreError missing_field(const std::string& name) {
  return invalid_arguments(format("`adapt` record field mismatch: missing `{}`", name));
}

Result<Expr> expand(const Expansion& x, const Expr& position, const ExprList& terms, const Types& types);

Expr expand_leaf(const Expansion& x, const ExprList& terms, const Types& types) {
  std::vector<RankedArg> ranked;
  ranked.reserve(terms.size());
  for (size_t i = 0; i < terms.size(); ++i) ranked.push_back(RankedArg{mapping_rank(*types[i]), terms[i]});
  return build_mapped_application(x.helper, std::move(ranked), x.ranks, x.counter);
}

Result<Expr> expand_record(const Expansion& x, const Expr::RecordT& position, const ExprList& terms,
                           const Types& types) {
  // The walk has made these checks on the same types already.
  const auto& first = *core::as<Expr::RecordT>(*types[0]);
  for (size_t i = 1; i < types.size(); ++i) {
    const auto* other = core::as<Expr::RecordT>(*types[i]);
    if (!other) return expand_leaf(x, terms, types);
    if (other->fields.size() != first.fields.size()) {
      return CoreError(CoreError::NotEqual{*types[0], *types[i]});
    }
  }
  std::vector<RecordFieldIndex> by_name;
  by_name.reserve(types.size());
  for (const Expr* t : types) by_name.emplace_back(core::as<Expr::RecordT>(*t)->fields);
  for (const auto& field : first.fields) {
    for (size_t i = 1; i < types.size(); ++i) {
      if (!by_name[i].find(field.first)) return missing_field(field.first);
    }
  }
  core::RecordFields fields;
  fields.reserve(position.fields.size());
  ExprList field_terms(terms.size(), Expr::U{});
  Types field_types(types.size());
  for (const auto& [name, type] : position.fields) {
    for (size_t i = 0; i < terms.size(); ++i) {
      field_terms[i] = mk::call("__getattr__", {terms[i], mk::string(name)});
      field_types[i] = by_name[i].find(name);
      if (!field_types[i]) return missing_field(name);
    }
    TRY_ASSIGN(Expr value, expand(x, type, field_terms, field_types));
    fields.emplace_back(name, std::move(value));
  }
  return mk::record(std::move(fields));
}

Result<Expr> expand_tuple(const Expansion& x, const Expr::TupleT& position, const ExprList& terms,
                          const Types& types) {
  const auto& first = *core::as<Expr::TupleT>(*types[0]);
  for (size_t i = 1; i < types.size(); ++i) {
    const auto* other = core::as<Expr::TupleT>(*types[i]);
    if (!other) return expand_leaf(x, terms, types);
    if (other->elems.size() != first.elems.size()) {
      return CoreError(CoreError::NotEqual{*types[0], *types[i]});
    }
  }
  if (position.elems.size() > first.elems.size()) {
    return CoreError(CoreError::NotEqual{*types[0], Expr(position)});
  }
  ExprList elems;
  elems.reserve(position.elems.size());
  ExprList elem_terms(terms.size(), Expr::U{});
  Types elem_types(types.size());
  for (size_t j = 0; j < position.elems.size(); ++j) {
    for (size_t i = 0; i < terms.size(); ++i) {
      elem_terms[i] = core::make_index_at(terms[i], j);
      elem_types[i] = &core::as<Expr::TupleT>(*types[i])->elems[j];
    }
    TRY_ASSIGN(Expr value, expand(x, position.elems[j], elem_terms, elem_types));
    elems.push_back(std::move(value));
  }
  return mk::tuple(std::move(elems));
}

// Whether the walk took the elements at this position apart: the helper
// then cannot take a whole element.
bool walked_into(const Expr& position, const Expr& type, size_t k) {
  if (const auto* p = core::as<Expr::TensorT>(position)) {
    const auto* t = core::as<Expr::TensorT>(type);
    return t && walked_into(*p->elem, *t->elem, k);
  }
  if (core::is<Expr::RecordT>(position)) return core::is<Expr::RecordT>(type);
  return k >= 2 && core::is<Expr::TupleT>(position) && core::is<Expr::TupleT>(type);
}

// A tensor type without its leading dimension.
Expr peel(const Expr::TensorT& t) {
  const auto* shape = core::as<Expr::List>(*t.shape);
  if (!shape || shape->elems.size() <= 1) return *t.elem;
  return mk::tensor_t(*t.elem, mk::list(ExprList(shape->elems.begin() + 1, shape->elems.end())), t.loc);
}

// A tensor of records (or, with two trees or more, of tuples) whose
// elements the walk took apart: the tensors are mapped over their leading
// dimension and each element is expanded. The trees' tensors have one rank,
// their shapes having been unified.
std::optional<Result<Expr>> expand_tensor(const Expansion& x, const Expr::TensorT& position,
                                          const ExprList& terms, const Types& types) {
  const uint64_t rank = mapping_rank(*types[0]);
  if (rank == 0 || !walked_into(*position.elem, *core::as<Expr::TensorT>(*types[0])->elem, types.size())) {
    return std::nullopt;
  }
  ExprList peeled;
  peeled.reserve(types.size());
  for (const Expr* t : types) {
    const auto* tensor = core::as<Expr::TensorT>(*t);
    if (!tensor || mapping_rank(*t) != rank) return std::nullopt;
    peeled.push_back(peel(*tensor));
  }
  std::vector<std::string> params;
  ExprList vars;
  Types inner(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    params.push_back(map_arg_name(x.counter, x.avoid));
    vars.push_back(mk::var(params.back()));
    inner[i] = &peeled[i];
  }
  Result<Expr> body = expand(x, peel(position), vars, inner);
  if (!body) return body;
  ExprList args;
  args.reserve(terms.size() + 1);
  args.push_back(mk::lam(std::move(params), std::move(*body)));
  for (const Expr& t : terms) args.push_back(t);
  return mk::call("map", std::move(args));
}

Result<Expr> expand(const Expansion& x, const Expr& position, const ExprList& terms, const Types& types) {
  if (stack_is_low()) return CoreError(CoreError::UnsupportedExpression{"adapt", std::string(kNestedTooDeeply)});
  if (const auto* tensor = core::as<Expr::TensorT>(position)) {
    if (std::optional<Result<Expr>> mapped = expand_tensor(x, *tensor, terms, types)) return std::move(*mapped);
  }
  if (const auto* record = core::as<Expr::RecordT>(position); record && core::is<Expr::RecordT>(*types[0])) {
    return expand_record(x, *record, terms, types);
  }
  if (const auto* tuple = core::as<Expr::TupleT>(position);
      tuple && core::is<Expr::TupleT>(*types[0]) && types.size() >= 2) {
    return expand_tuple(x, *tuple, terms, types);
  }
  return expand_leaf(x, terms, types);
}

}  // namespace

Result<Expr> mapper_adapt_walk(const core::PiData& signature, const Expr& position, const ExprList& terms,
                               const ExprList& types, const Expr& helper, MapperState& state) {
  Expansion x{helper, {}, state.map_arg_counter, {}};
  collect_map_arg_names(helper, x.avoid);
  for (const Expr& tree : terms) collect_map_arg_names(tree, x.avoid);
  x.ranks.reserve(signature.explicit_params.size());
  for (const core::ExplicitParam& p : signature.explicit_params) x.ranks.push_back(mapping_rank(*p.ty));
  Types top;
  top.reserve(types.size());
  for (const Expr& t : types) top.push_back(&t);
  if (top.empty() || terms.size() != top.size()) return wrong_argument_count("adapt", 2, terms.size() + 1);
  // The expansion copies a tree's term into every leaf's access: a tree that
  // may draw random numbers is bound once by a let, in argument order.
  ExprList trees = terms;
  std::vector<std::pair<std::string, Expr>> drawn;
  for (Expr& tree : trees) {
    if (!may_draw_random(tree)) continue;
    std::string name = map_arg_name(x.counter, x.avoid);
    drawn.emplace_back(name, std::move(tree));
    tree = mk::var(std::move(name));
  }
  TRY_ASSIGN(Expr result, expand(x, position, trees, top));
  for (size_t i = drawn.size(); i-- > 0;) {
    result = mk::let({std::move(drawn[i].first)}, std::move(drawn[i].second), std::move(result));
  }
  return result;
}

Result<HandlerOutput<Mapper>> mapper_handle_adapt(const ExprList& args, const Scope& scope, const Env& env,
                                                  const Mapper& pass, MapperState& state) {
  TRY_ASSIGN(AdaptTyping t, adapt_typing_rule(args, scope, env, pass, state));
  TRY_ASSIGN(Expr term, mapper_adapt_walk(t.signature, t.type, t.tree_terms, t.tree_types, t.helper_term, state));
  return HandlerOutput<Mapper>{std::move(t.arg_types), {}, TypedTerm{std::move(t.type), std::move(term)}};
}

}  // namespace ormik::passes
