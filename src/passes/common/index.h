// Tensor indexing: the type of `receiver[selectors]` in every pass, and the
// term the term-building passes rebuild from it.
//
//   x : Tensor[e][[d0, ..., dk]]     selectors s0, ..., sj  (j <= k)
//   ----------------------------------------------------------------
//   x[s0, ..., sj] : Tensor[e][dims]   (e itself when dims is empty)
//
// where each axis contributes, by its selector: nothing (At), its size (All
// or no selector), the slice's extent (Slice) or the index tensor's
// dimensions (Take, and an At whose operand is a tensor). A tuple receiver
// takes exactly one literal index and gives that element's type; after the
// mapper such a read is written `__tuple_get__`(t, i).
//
// Literal rules (bounds, extents, tuple positions) look at the written
// operands and bounds evaluated under the environment, so a negative number
// written in the source (`__neg__` of a literal) counts as the literal it
// folds to. Every refusal here is InvalidArguments with a message that
// begins with "`tensor_index`".
//
// Also here, beside indexing: the element and field rules of
// `__tuple_get__` and `__getattr__`, and `prepend_tensor_dims`.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "core/elaborator/pass.h"

namespace ormik::passes {

using core::IndexSelector;
using core::SliceBound;

// One selector after elaboration; operands carry the pass's result (the
// type alone in type_checker).
template <class P>
struct ElaboratedSelector {
  using Out = typename P::Out;
  using Bound = std::variant<SliceBound::DefaultStart, SliceBound::DefaultStop, Out>;
  struct All {};
  struct At {
    Out operand;
  };
  struct Slice {
    Bound start;
    Bound stop;
  };
  struct Take {
    Out operand;
  };
  std::variant<All, At, Slice, Take> v;
};

// With `concerned` given, a failure writes there the written operand or
// slice bound it is about (null for an All); nothing is written on success.
template <class P>
Result<ElaboratedSelector<P>> elaborate_index_selector(const IndexSelector& selector, const Scope& scope,
                                                       const Env& env, const P& pass,
                                                       typename P::State& state,
                                                       const Expr** concerned = nullptr);

// The result type from the receiver type (unknowns substituted), the
// selectors as written and as elaborated. With `concerned` given, a failure
// that is about one written operand or slice bound writes it there; one
// about none in particular (the receiver's kind, the number of selectors)
// leaves it as it was.
template <class P>
Result<Expr> elaborate_index_selectors(const Expr& receiver_type,
                                       const std::vector<IndexSelector>& written,
                                       const std::vector<ElaboratedSelector<P>>& elaborated,
                                       const Env& env, const Expr** concerned = nullptr);

// Solves the waiting `append` equations when the tensor type's shape is not
// yet a list, so that its dimensions can be read now; equations still open
// stay pending. Anything but such a tensor type is left alone.
Result<void> settle_tensor_shape(const Expr& type, ElabState& elab, const Env& env);

// The rebuilt subscript (At operands that became gathers come out as Take);
// the receiver's and the selectors' terms are taken over.
template <class P>
Expr make_tensor_index_term(Expr receiver, std::vector<ElaboratedSelector<P>> selectors, const core::Loc& loc);
template <class P>
IndexSelector elaborated_selector_term(ElaboratedSelector<P> selector);

// `__tuple_get__`(receiver, position) for a tuple receiver of `length`
// elements.
template <class P>
Result<Expr> tensor_index_tuple_term(const Expr& receiver, uint64_t length,
                                     const std::vector<ElaboratedSelector<P>>& selectors,
                                     const Env& env);

// The selector checks.
Result<void> check_at_selector(const Expr& type, const Env& env);
Result<void> check_take_selector(const Expr& type, const Env& env);
Result<void> check_take_selector_element_type(const Expr& elem, const Env& env);
// The index tensor's dimensions.
Result<ExprList> check_take_selector_shape(const Expr& type, const Env& env);

// A slice bound normalised against the axis size (a default filled in, a
// negative literal counted from the end), checked when both are literals.
// `bound` is the bound as written, evaluated.
Result<Expr> check_index_slice_bounds(const SliceBound& bound, const Expr& size, bool is_start,
                                      uint64_t axis);
// The new size of a sliced axis.
Result<Expr> check_index_slice_extent(const SliceBound& start, const SliceBound& stop,
                                      const Expr& size, uint64_t axis);
// A copy of `e`, or of the first argument of a two-argument `broadcast`.
Expr strip_broadcast_clone(const Expr& e);

Result<uint64_t> tensor_index_tuple_position(bool is_literal, int64_t value, uint64_t length);
Result<Expr> tensor_index_tuple_type(const ExprList& elements, const std::vector<IndexSelector>& written,
                                     const Env& env);

// `t` with `dims` in front as new leading dimensions.
Expr prepend_tensor_dims(Expr t, const ExprList& dims);

// The element type of `__tuple_get__`(receiver, index) for a receiver of
// type `receiver_type` (unknowns substituted).
Result<Expr> elaborate_tuple_get(const Expr& receiver_type, const Expr& index, const Env& env);
// The field type of `__getattr__`(receiver, name).
Result<Expr> elaborate_getattr(const Expr& receiver_type, const Expr& name, const Env& env);
// How its refusal of a receiver that is no record begins.
inline constexpr std::string_view kNotARecordReceiver = "`__getattr__` expects a record receiver";

// The generic typing of a subscript; the four `infer_tensor_index`
// overloads are its instances.
template <class P>
Result<typename P::Out> infer_tensor_index_in(const Expr& receiver,
                                              const std::vector<IndexSelector>& selectors,
                                              const core::Loc& loc, const Scope& scope, const Env& env,
                                              const P& pass, typename P::State& state);

}  // namespace ormik::passes
