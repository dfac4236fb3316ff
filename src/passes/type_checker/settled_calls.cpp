// Calls of the shape primitives (and of concat) on settled arguments,
// answered the way the type checker answers them but without an elaboration
// state: no unknowns, no trials, no copies of the arguments' types beyond
// the result. Each rule accepts only what the general check surely accepts
// and gives the same type; anything else is left to the check.
#include "passes/type_checker/settled_calls.h"

#include <vector>

#include "passes/common/reducer_rule.h"
#include "passes/common/shape_ops.h"
#include "passes/common/unsqueeze_rule.h"
#include "passes/type_checker/call_shortcut.h"

namespace ormik::passes {
namespace {

using core::as;

// The settled type of a tensor held in memory or of a name in scope (its
// type as inference gives it), else null.
const Expr* settled_arg_type(const Expr& arg, const Scope& scope) {
  const Expr* type = core::shortcut_argument_type(arg, scope);
  return type && core::is_settled_type(*type) ? type : nullptr;
}

// The same for an argument that must be a tensor. A settled tensor type's
// shape is a non-empty list of literals.
const Expr::TensorT* settled_tensor_arg(const Expr& arg, const Scope& scope) {
  const Expr* type = settled_arg_type(arg, scope);
  return type ? as<Expr::TensorT>(*type) : nullptr;
}

const Expr::List& dims_of(const Expr::TensorT& t) { return *as<Expr::List>(*t.shape); }

std::optional<Expr> reducer_type(const ExprList& args, const Scope& scope) {
  if (args.empty()) return std::nullopt;
  const Expr::TensorT* x = settled_tensor_arg(args[0], scope);
  if (!x) return std::nullopt;
  const ExprList& dims = dims_of(*x).elems;
  std::vector<bool> reduced(dims.size(), args.size() == 1);
  for (size_t i = 1; i < args.size(); ++i) {
    const auto* d = as<Expr::Int>(args[i]);
    if (!d) return std::nullopt;
    Result<uint64_t> n = reduce_dim_index(d->value, dims.size());
    if (!n) return std::nullopt;
    reduced[*n] = true;
  }
  ExprList kept = keep_unreduced_dims(dims, reduced);
  if (kept.empty()) return *x->elem;
  return mk::tensor_t(*x->elem, mk::list(std::move(kept)));
}

// The check cancels the factors both counts share and accepts what is left
// when it multiplies to the same on both sides. For literal dimensions whose
// whole counts multiply without overflow to the same number, it always
// does: a shared factor is never 0 (a 0 collapses a count to [0]), so
// cancelling divides both products by the same number, and what is left is
// no larger and cannot overflow. Other counts, and targets with a negative
// extent (which the check refuses), are left to the check.
std::optional<Expr> reshape_type(const ExprList& args, const Scope& scope) {
  if (args.size() != 2) return std::nullopt;
  const Expr::TensorT* x = settled_tensor_arg(args[0], scope);
  const auto* target = as<Expr::List>(args[1]);
  if (!x || !target || has_negative_extent(target->elems)) return std::nullopt;
  const std::optional<int64_t> from = literal_product(dims_of(*x).elems);
  const std::optional<int64_t> to = literal_product(target->elems);
  if (!from || !to || *from != *to) return std::nullopt;
  return mk::tensor_t(*x->elem, args[1]);
}

std::optional<Expr> permute_type(const ExprList& args, const Scope& scope) {
  if (args.empty()) return std::nullopt;
  const Expr::TensorT* x = settled_tensor_arg(args[0], scope);
  if (!x) return std::nullopt;
  const Expr::List& dims = dims_of(*x);
  const size_t rank = dims.elems.size();
  if (args.size() - 1 != rank) return std::nullopt;
  std::vector<bool> named(rank, false);
  ExprList out;
  out.reserve(rank);
  for (size_t i = 1; i < args.size(); ++i) {
    const auto* axis = as<Expr::Int>(args[i]);
    if (!axis || axis->value < 0 || static_cast<uint64_t>(axis->value) >= rank) return std::nullopt;
    const auto a = static_cast<size_t>(axis->value);
    if (named[a]) return std::nullopt;
    named[a] = true;
    out.push_back(dims.elems[a]);
  }
  return mk::tensor_t(*x->elem, Expr(Expr::List{std::move(out), dims.loc}));
}

std::optional<Expr> unsqueeze_result(const ExprList& args, const Scope& scope) {
  if (args.size() != 2) return std::nullopt;
  const Expr* x = settled_arg_type(args[0], scope);
  const auto* d = as<Expr::Int>(args[1]);
  if (!x || !d) return std::nullopt;
  // A settled type is its own value.
  Result<Expr> type = unsqueeze_evaluated_type(*x, d->value);
  if (!type) return std::nullopt;
  return std::move(type).value();
}

// Whether `concat` names its built-in signature: the scope holds none of
// its own, or (as for a call of the built-in op) an equal one.
bool is_builtin_concat(const Scope& scope) {
  const Expr* own = scope.find("concat");
  if (!own) return true;
  const Expr* builtin = builtin_signature_type("concat");
  return builtin && core::expr_eq(*own, *builtin);
}

// concat by its built-in signature: operands of one element type and rank
// whose dimensions agree but for the first, which add up. A leading 0 or 1
// is left to the check, which matches it by broadcasting.
std::optional<Expr> concat_type(const ExprList& args, const Scope& scope) {
  if (args.size() != 2 || !is_builtin_concat(scope)) return std::nullopt;
  const Expr::TensorT* a = settled_tensor_arg(args[0], scope);
  const Expr::TensorT* b = settled_tensor_arg(args[1], scope);
  if (!a || !b || !core::expr_eq(*a->elem, *b->elem)) return std::nullopt;
  const ExprList& da = dims_of(*a).elems;
  const ExprList& db = dims_of(*b).elems;
  if (da.size() != db.size()) return std::nullopt;
  for (size_t i = 1; i < da.size(); ++i) {
    if (!core::expr_eq(da[i], db[i])) return std::nullopt;
  }
  const int64_t n = as<Expr::Int>(da[0])->value;
  const int64_t m = as<Expr::Int>(db[0])->value;
  int64_t sum = 0;
  if (n == 0 || n == 1 || m == 0 || m == 1 || __builtin_add_overflow(n, m, &sum)) return std::nullopt;
  ExprList dims;
  dims.reserve(da.size());
  dims.push_back(mk::int_(sum));
  dims.insert(dims.end(), da.begin() + 1, da.end());
  return mk::tensor_t(*a->elem, mk::list(std::move(dims)));
}

}  // namespace

std::optional<Expr> settled_shape_call_type(const Expr& term, const Scope& scope) {
  const auto* app = as<Expr::App>(term);
  const auto* head = app ? as<Expr::Var>(*app->head) : nullptr;
  if (!head) return std::nullopt;
  const std::string& name = head->name;
  if (name == "sum" || name == "max" || name == "min" || name == "avg") return reducer_type(app->args, scope);
  if (name == "reshape") return reshape_type(app->args, scope);
  if (name == "permute") return permute_type(app->args, scope);
  if (name == "unsqueeze") return unsqueeze_result(app->args, scope);
  if (name == "concat") return concat_type(app->args, scope);
  return std::nullopt;
}

}  // namespace ormik::passes
