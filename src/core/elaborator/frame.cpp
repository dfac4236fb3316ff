// The parts of the elaborator frame that do not depend on the pass: result
// builders, error builders and variable lookup.
#include "core/elaborator/elaborator.h"
#include "frontend/intrinsics.h"
#include "passes/common/map_app_result.h"

namespace ormik::core {

TypedTerm make_typed_term(const Expr& type, Expr term) { return TypedTerm{type, std::move(term)}; }

const Expr* lookup_var_type(std::string_view name, const Scope& scope) {
  // Scope entries shadow built-ins of the same name.
  if (const Expr* t = scope.find(name)) return t;
  return frontend::builtin_signature(name);
}

bool is_settled_type(const Expr& type) {
  switch (kind_of(type)) {
    case ExprKind::U:
    case ExprKind::Bool:
    case ExprKind::IntT:
    case ExprKind::FloatT:
    case ExprKind::StringT:
      return true;
    case ExprKind::TensorT: {
      // Evaluation flattens tensors of tensors and turns rank 0 into the
      // element, so only a scalar element over literal dimensions is settled.
      const auto& t = *as<Expr::TensorT>(type);
      const ExprKind elem = kind_of(*t.elem);
      if (elem != ExprKind::IntT && elem != ExprKind::FloatT && elem != ExprKind::Bool) return false;
      const auto* dims = as<Expr::List>(*t.shape);
      if (!dims || dims->elems.empty()) return false;
      for (const Expr& d : dims->elems) {
        if (!is<Expr::Int>(d)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

CoreError cannot_have_type_error(const Expr& type, const Expr& term, CoreError cause) {
  return CoreError::CannotHaveType{ErrorBox(std::move(cause)), type, term};
}

CoreError cannot_apply_error(const Expr& func, const Expr& arg, CoreError cause) {
  return CoreError::CannotApply{ErrorBox(std::move(cause)), func, arg};
}

// ---------------------------------------------------------------------------
// Result builders

Expr ok_let_term(const std::vector<std::string>& names, Expr value, Expr body) {
  return mk::let(names, std::move(value), std::move(body));
}

Expr ok_if_term(Expr cond, Expr then, Expr else_) {
  return mk::if_(std::move(cond), std::move(then), std::move(else_));
}

Expr ok_in_memory_tensor(const TensorHandle& handle, Expr type) {
  return mk::in_memory_tensor(handle, std::move(type));
}

Expr ok_lam_term(std::vector<std::string> params, Expr body) {
  return mk::lam(std::move(params), std::move(body));
}

Expr ok_tuple_type(ExprList elems) { return mk::tuple_t(std::move(elems)); }

Expr ok_tensor_type(Expr elem, Expr shape) { return mk::tensor_t(std::move(elem), std::move(shape)); }

Expr ok_pi_type(std::vector<ImplicitParam> implicit_params, std::vector<ExplicitParam> explicit_params,
                Expr result) {
  return mk::pi(std::move(implicit_params), std::move(explicit_params), std::move(result));
}

Expr ok_app_term(const TypedTerm& head, const std::vector<TypedTerm>& args) {
  ExprList terms;
  terms.reserve(args.size());
  for (const TypedTerm& a : args) terms.push_back(a.term);
  return mk::app(head.term, std::move(terms));
}

namespace {
// cast(literal, type), the literal keeping its location.
Expr cast_literal(Expr literal, const Expr& type) {
  ExprList args;
  args.reserve(2);
  args.push_back(std::move(literal));
  args.push_back(type);
  return mk::call("cast", std::move(args));
}
}  // namespace

Expr add_casts_cast_int_literal(const Expr::Int& literal, const Expr& type) {
  return cast_literal(mk::int_(literal.value, literal.loc), type);
}

Expr add_casts_cast_float_literal(const Expr::Float& literal, const Expr& type) {
  return cast_literal(mk::float_(literal.value, literal.loc), type);
}

Result<Expr> mapper_elaborate_mapped_app(const TypedTerm& head, const std::vector<TypedTerm>& args,
                                         MapperState& state) {
  const auto* pi = as<Expr::Pi>(head.type);
  if (!pi) {
    return CoreError(CoreError::UnexpectedExpression{head.type, "mapper application elaboration", "Pi"});
  }
  std::vector<uint64_t> ranks;
  ranks.reserve(pi->explicit_params.size());
  for (const ExplicitParam& p : pi->explicit_params) ranks.push_back(p.rank);
  // Ranks are read from the checked types as they stand.
  std::vector<passes::RankedArg> ranked;
  ranked.reserve(args.size());
  for (const TypedTerm& a : args) ranked.push_back(passes::RankedArg{passes::mapping_rank(a.type), a.term});
  return passes::build_mapped_application(head.term, ranked, ranks, state.map_arg_counter);
}

}  // namespace ormik::core
