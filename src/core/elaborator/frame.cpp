// The parts of the elaborator frame that do not depend on the pass: result
// builders and error builders.
#include "core/elaborator/elaborator.h"

namespace ormik::core {

// The type is copied and the term is moved in.
TypedTerm make_typed_term(const Expr& type, Expr term) { return TypedTerm{type, std::move(term)}; }

// The cause is boxed inside the new error, so causes form a chain led by the outer error. The type
// and term are copied in.
CoreError cannot_have_type_error(const Expr& type, const Expr& term, CoreError cause) {
  return CoreError::CannotHaveType{ErrorBox(std::move(cause)), type, term};
}

CoreError cannot_apply_error(const Expr& func, const Expr& arg, CoreError cause) {
  return CoreError::CannotApply{ErrorBox(std::move(cause)), func, arg};
}

CoreError cannot_type_error(const Expr& term, CoreError cause) {
  return CoreError::CannotType{ErrorBox(std::move(cause)), term};
}

// ---------------------------------------------------------------------------
// Result builders

Expr ok_let_term(const std::vector<std::string>& names, Expr value, Expr body) {
  // The names are copied; the value and body are taken over.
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

// The head's term is borrowed, so it is copied; the argument terms are taken over.
Expr ok_app_term(const Expr& head_term, ExprList args) { return mk::app(head_term, std::move(args)); }

namespace {
// cast(literal, type), the literal keeping its location.
Expr cast_literal(Expr literal, const Expr& type) {
  // The literal goes first and a copy of the type second. Reserving two slots keeps the list from
  // regrowing.
  ExprList args;
  args.reserve(2);
  args.push_back(std::move(literal));
  args.push_back(type);
  return mk::call("cast", std::move(args));
}
}  // namespace

Expr add_casts_cast_int_literal(const Expr::Int& literal, const Expr& type) {
  // A new literal node is made from the value and location, so the cast argument points at the
  // same source span.
  return cast_literal(mk::int_(literal.value, literal.loc), type);
}

Expr add_casts_cast_float_literal(const Expr::Float& literal, const Expr& type) {
  // This works the same way as the integer case, for a float value.
  return cast_literal(mk::float_(literal.value, literal.loc), type);
}

}  // namespace ormik::core
