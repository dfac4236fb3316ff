// Lowering of checked definitions into A-normal form.
//
// Lowering is driven by types: every statement carries the type that
// `type_check_infer` gives its term under the context's scope, and constants
// bound by lets are substituted into their uses, so that the generated code
// holds literals where the program had names for them. The walk binds every
// non-atomic intermediate value to a temporary and returns the atom that
// stands for the term's value.
//
// Every failure is a CoreError returned at once: the back end's own errors
// (`jax_backend_error`) carry no stage tag, errors of inference and
// evaluation come through as they are. Statements emitted before a failure
// are dropped with the context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/jax/anf/anf.h"
#include "core/builtins.h"

namespace ormik::backends::jax {

// ---------------------------------------------------------------------------
// Functions

// The function `name` of `lambda` with the given formals, lowered under the
// enclosing scope (`types`, `env`): used for lifted lambdas.
Result<AnfFunction> anf_lower_function(std::string name, const core::LamData& lambda, AnfFormals formals,
                                       const TypeMap& types, const Env& env);
// The same with the formals resolved from the signature
// (`anf_check_formal_types`): for the helpers of a program and its entry.
Result<AnfFunction> anf_lower_function_for_pipeline(std::string_view name, const core::LamData& lambda,
                                                    const core::PiData& signature, const TypeMap& types,
                                                    const Env& env);
Result<AnfFunction> anf_lower_entry_function(std::string_view name, const core::LamData& lambda,
                                             const core::PiData& signature, const TypeMap& types,
                                             const Env& env);

// Each parameter typed by the signature's first explicit parameter of that
// name, else by `types`; "missing type for formal `{}`" otherwise.
// Implicit parameters are not formals.
Result<AnfFormals> anf_check_formal_types(const std::vector<std::string>& params,
                                          const core::PiData& signature, const TypeMap& types);

// ---------------------------------------------------------------------------
// Terms

// The atom of the term's value; statements for its parts are appended.
Result<CoreValue> anf_lower_expr(AnfContext& ctx, const Expr& term);
// An atom when the term is a value (a variable, a literal or a compound of
// values), nothing when it is not.
Result<std::optional<CoreValue>> anf_lower_value(AnfContext& ctx, const Expr& term);
// The atom of the body of a let (and of the lets chained in its body).
Result<CoreValue> anf_lower_let(AnfContext& ctx, const Expr& let);
Result<CoreValue> anf_lower_tensor_index(AnfContext& ctx, const Expr& index);
Result<AnfIndexSelector> anf_lower_index_selector(AnfContext& ctx, const core::IndexSelector& selector);

// ---------------------------------------------------------------------------
// Applications

// The atom of an application `term` (an `App`): the fused primitives, `cast`,
// `loopy`, `map` and `adapt` by name; every other head becomes an `App`
// statement after folding integer arithmetic on two literals.
Result<CoreValue> anf_lower_app(AnfContext& ctx, const Expr& term);
// `adapt(update, trees...)`: a named helper applied by tree map, or a lifted
// update lambda.
Result<CoreValue> anf_lower_adapt(AnfContext& ctx, const ExprList& args);

// A mapped argument's leading dimension and the type of one of its slices.
struct MapArgDims {
  Expr dim;
  Expr elem_type;
};
// From the argument's inferred type; `arg` is shown in messages.
Result<MapArgDims> anf_lower_map_arg(const Expr& type, const Env& env, const Expr& arg);

struct MapBroadcast {
  MapExtent extent;
  std::vector<AnfMapArg> args;
};
// The map's extent and each argument with its broadcast: a leading 1 is
// stretched to the first dimension that is not a literal below 2.
Result<MapBroadcast> anf_broadcast_map_args(CoreValueList atoms, const std::vector<MapArgDims>& dims);
// One argument's broadcast, given the target dimension and the extent.
Result<std::optional<MapExtent>> anf_broadcast_map_arg(const Expr& dim, const Expr& target,
                                                       const MapExtent& extent);

// The integer arithmetic that lowering folds, as the generated code computes
// it: `head(a, b)` for `__add__`, `__sub__`, `__mul__` and `__pow__`
// (wrapping; a negative exponent is not folded), `__truediv__` (flooring;
// not folded for a zero divisor or INT64_MIN / -1), `larger` and `smaller`;
// nothing for another head.
std::optional<int64_t> anf_fold_int(core::BuiltinId head, int64_t a, int64_t b);
// `head(a)` for `__neg__` (wrapping) and `__pos__`; nothing for another head.
std::optional<int64_t> anf_fold_unary_int(core::BuiltinId head, int64_t a);

}  // namespace ormik::backends::jax
