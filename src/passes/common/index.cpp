/*
 * Elaborates `tensor_index` subscripts, plus the `__tuple_get__` and `__getattr__` accessors, for
 * the TypeChecker, AddCasts, Mapper and InstantiateHelpers passes. A subscript goes through
 * infer_tensor_index_in, which infers the receiver and hands it to index_received. That function
 * elaborates each selector with elaborate_index_selector and settles the receiver's shape by
 * solving waiting `append` equations. elaborate_index_selectors then derives the result type axis
 * by axis, and a term is built in the passes that build terms. The shared ElabState supplies the
 * substitution and the pending list that settling rewrites. A failure records the written operand
 * it concerns, so that inside a let's value it can be reported as a CannotApply at that operand.
 */
#include "passes/common/index.h"

#include "core/unify.h"
#include "passes/common/handler_util.h"
#include "platform/base/int_arith.h"
#include "solver/append_solver.h"

namespace ormik::passes {

using core::as;
using core::is;

namespace {

// Every indexing diagnostic goes through invalid_arguments, so each carries the InvalidArguments
// kind, whichever check produced it.
[[gnu::cold]] CoreError index_error(std::string detail) { return invalid_arguments(std::move(detail)); }

// Returns the written expression of a bound, or null for DefaultStart and DefaultStop. The pointer
// points into `b` and is valid only while `b` lives.
const Expr* bound_expr(const SliceBound& b) {
  const auto* e = std::get_if<core::ExprBox>(&b.v);
  return e ? &**e : nullptr;
}

// A written bound evaluated (defaults stay as they are).
Result<SliceBound> valof_bound(const SliceBound& b, const Env& env) {
  const Expr* e = bound_expr(b);
  if (!e) return b;
  TRY_ASSIGN(Expr v, core::valof_expr(*e, env));
  return mk::bound(std::move(v));
}

// Gives the term half of a term-building pass's output, which elaborated_selector_term moves out
// of.
Expr* out_term(TypedTerm& t) { return &t.term; }

}  // namespace

// ---------------------------------------------------------------------------
// Selector checks

Result<void> check_at_selector(const Expr& type, const Env& env) {
  // A tensor type is refused before anything is evaluated. Otherwise the type is evaluated and
  // must be an IntT of exactly 64 bits.
  static constexpr std::string_view what = "`tensor_index` At selector";
  if (is<Expr::TensorT>(type)) return index_error(format("{} must be an int64 scalar, found `{}`", what, type));
  TRY_ASSIGN(Expr v, core::valof_expr(type, env));
  if (!is_i64(v)) return index_error(format("{} must be an int64 scalar, found `{}`", what, v));
  return {};
}

// This is the element check shared by check_take_selector and check_take_selector_shape. The
// element type is evaluated first, so an alias of int64 passes.
Result<void> check_take_selector_element_type(const Expr& elem, const Env& env) {
  TRY_ASSIGN(Expr v, core::valof_expr(elem, env));
  if (!is_i64(v)) {
    return index_error(
        format("{} must have int64 element type, found `{}`", "`tensor_index` Take selector", v));
  }
  return {};
}

// The selector type must evaluate to a tensor whose element type is int64. Its shape is not
// inspected here.
Result<void> check_take_selector(const Expr& type, const Env& env) {
  TRY_ASSIGN(Expr v, core::valof_expr(type, env));
  const auto* t = as<Expr::TensorT>(v);
  if (!t) return index_error(format("`tensor_index` Take selector requires an int64 tensor, found `{}`", v));
  return check_take_selector_element_type(*t->elem, env);
}

// This adds to check_take_selector the requirement that the shape evaluates to a literal list, and
// returns those dimensions. For example, a selector of type Tensor[i64][[2, 3]] puts the two
// dimensions 2 and 3 in place of the axis it indexes.
Result<ExprList> check_take_selector_shape(const Expr& type, const Env& env) {
  TRY_ASSIGN(Expr v, core::valof_expr(type, env));
  const auto* t = as<Expr::TensorT>(v);
  if (!t) return index_error(format("`tensor_index` Take selector requires an int64 tensor, found `{}`", v));
  TRY(check_take_selector_element_type(*t->elem, env));
  TRY_ASSIGN(Expr shape, core::valof_expr(*t->shape, env));
  auto* dims = as<Expr::List>(shape);
  if (!dims) {
    return index_error(format("`tensor_index` Take selector shape must be inferable, found `{}`", *t->shape));
  }
  return std::move(dims->elems);
}

// ---------------------------------------------------------------------------
// Slices

Result<Expr> check_index_slice_bounds(const SliceBound& bound, const Expr& size, bool is_start,
                                      uint64_t axis) {
  // Normalises one bound to an expression meant to lie in [0, size]. A default start becomes 0 and
  // a default stop becomes size. A negative literal counts from the end: with size 5, the bound -2
  // becomes 3, and with a symbolic size n it becomes __add__(n, -2).
  const auto* size_lit = as<Expr::Int>(size);
  Expr b = Expr::U{};
  if (std::holds_alternative<SliceBound::DefaultStart>(bound.v)) {
    b = mk::int_(0);
  } else if (std::holds_alternative<SliceBound::DefaultStop>(bound.v)) {
    b = size;
  } else {
    const Expr& e = *bound_expr(bound);
    const auto* lit = as<Expr::Int>(e);
    if (lit && lit->value < 0) {
      b = size_lit ? mk::int_(wrap_add(size_lit->value, lit->value))
                   : mk::call("__add__", {size, mk::int_(lit->value)});
    } else {
      b = e;
    }
  }
  // The range check runs only when both the bound and the size are literals, so symbolic bounds
  // pass unchecked. A bound equal to size is allowed, as in a stop of 5 on an axis of size 5.
  if (const auto* lit = as<Expr::Int>(b); lit && size_lit) {
    if (lit->value < 0 || lit->value > size_lit->value) {
      return index_error(format("`tensor_index` slice {} {} is out of bounds for axis {} with size {}",
                                is_start ? "start" : "stop", lit->value, axis, size_lit->value));
    }
  }
  return b;
}

// When `e` is a two-argument application headed `broadcast`, this returns its first argument; any
// other expression is returned unchanged.
Expr strip_broadcast_clone(const Expr& e) {
  if (const auto* app = as<Expr::App>(e); app && app->args.size() == 2) {
    if (const auto* head = as<Expr::Var>(*app->head); head && head->name == "broadcast") return app->args[0];
  }
  return e;
}

// Computes a slice's extent. With literal ends it is hi - lo; for example, start 1 and stop -1 on
// size 5 give lo 1, hi 4 and extent 3. When hi < lo the slice is refused.
Result<Expr> check_index_slice_extent(const SliceBound& start, const SliceBound& stop, const Expr& size,
                                      uint64_t axis) {
  TRY_ASSIGN(Expr lo, check_index_slice_bounds(start, size, true, axis));
  TRY_ASSIGN(Expr hi, check_index_slice_bounds(stop, size, false, axis));
  const auto* lo_lit = as<Expr::Int>(lo);
  const auto* hi_lit = as<Expr::Int>(hi);
  if (lo_lit && hi_lit) {
    if (hi_lit->value < lo_lit->value) {
      return index_error(format("`tensor_index` slice on axis {} has negative static extent: start {}, stop {}",
                                axis, lo_lit->value, hi_lit->value));
    }
    return mk::int_(wrap_sub(hi_lit->value, lo_lit->value));
  }
  // A zero start with a stop structurally equal to size, such as a default stop, yields the size
  // itself rather than size - 0.
  if (lo_lit && lo_lit->value == 0 && core::expr_eq(hi, size)) return size;
  // When the stop is lo + k or k + lo, the extent is k with any broadcast wrapper stripped, so x[i
  // : i + k] has extent k. Any other symbolic case becomes __sub__(hi, lo).
  if (const auto* app = as<Expr::App>(hi); app && app->args.size() == 2) {
    if (const auto* head = as<Expr::Var>(*app->head); head && head->name == "__add__") {
      if (core::expr_eq(app->args[0], lo)) return strip_broadcast_clone(app->args[1]);
      if (core::expr_eq(app->args[1], lo)) return strip_broadcast_clone(app->args[0]);
    }
  }
  return mk::call("__sub__", mk::terms(std::move(hi), std::move(lo)));
}

// ---------------------------------------------------------------------------
// Tuple receivers

Result<uint64_t> tensor_index_tuple_position(bool is_literal, int64_t value, uint64_t length) {
  // The checks run in this order: a non-literal index, then a negative one, then one at or past
  // the length. With length 3, the value 2 gives position 2 and the value 3 is refused.
  if (!is_literal) return index_error("`tensor_index` tuple receivers require a literal int64 index");
  if (value < 0) return index_error(format("`tensor_index` tuple indices must be non-negative, found `{}`", value));
  if (static_cast<uint64_t>(value) >= length) {
    return index_error(
        format("`tensor_index` tuple index `{}` is out of bounds for tuple length `{}`", value, length));
  }
  return static_cast<uint64_t>(value);
}

namespace {

[[gnu::cold]] CoreError tuple_needs_one_index() {
  return index_error("`tensor_index` tuple receivers require exactly one literal int64 index");
}

// The position a (written or elaborated) operand names, once evaluated.
Result<uint64_t> tuple_position_of(const Expr& operand, uint64_t length, const Env& env) {
  // When the operand does not evaluate to an Int, is_literal is false and the 0 passed alongside
  // it is never read.
  TRY_ASSIGN(Expr v, core::valof_expr(operand, env));
  const auto* lit = as<Expr::Int>(v);
  return tensor_index_tuple_position(lit != nullptr, lit ? lit->value : 0, length);
}

}  // namespace

Result<Expr> tensor_index_tuple_type(const ExprList& elements, const std::vector<IndexSelector>& written,
                                     const Env& env) {
  // A tuple receiver takes exactly one At selector. A Slice, Take or All, or more than one
  // selector, is refused. The position is checked against the element count before `elements` is
  // read.
  const auto* at = written.size() == 1 ? std::get_if<IndexSelector::At>(&written[0].v) : nullptr;
  if (!at) return tuple_needs_one_index();
  TRY_ASSIGN(uint64_t pos, tuple_position_of(*at->index, elements.size(), env));
  return elements[pos];
}

// Applies the same position check to the elaborated operand and rewrites the subscript as
// __tuple_get__(receiver, pos), with the position as a literal.
template <class P>
Result<Expr> tensor_index_tuple_term(const Expr& receiver, uint64_t length,
                                     const std::vector<ElaboratedSelector<P>>& selectors,
                                     const Env& env) {
  using Sel = ElaboratedSelector<P>;
  const auto* at = selectors.size() == 1 ? std::get_if<typename Sel::At>(&selectors[0].v) : nullptr;
  if (!at) return tuple_needs_one_index();
  TRY_ASSIGN(uint64_t pos, tuple_position_of(at->operand.term, length, env));
  return mk::call("__tuple_get__", {receiver, mk::int_(static_cast<int64_t>(pos))});
}

// ---------------------------------------------------------------------------
// Elaboration

namespace {

// A slice's later bound that is an expression.
const Expr* slice_operand(const IndexSelector::Slice& slice) {
  // Prefers the stop's expression to the start's, and gives null when both bounds are defaults.
  const Expr* stop = bound_expr(slice.stop);
  return stop ? stop : bound_expr(slice.start);
}

// The written term a failure about this selector is shown at (none for an
// All).
const Expr* selector_operand(const IndexSelector& s) {
  // An All has no operand, so a failure about it falls back to last_located_operand.
  if (const auto* at = std::get_if<IndexSelector::At>(&s.v)) return at->index.get();
  if (const auto* take = std::get_if<IndexSelector::Take>(&s.v)) return take->indices.get();
  if (const auto* slice = std::get_if<IndexSelector::Slice>(&s.v)) return slice_operand(*slice);
  return nullptr;
}

// At(e), which becomes a gather when e is a tensor, and Take(e).
template <class P>
Result<ElaboratedSelector<P>> elaborate_operand_selector(const IndexSelector& selector, const Scope& scope,
                                                         const Env& env, const P& pass,
                                                         typename P::State& state) {
  using Sel = ElaboratedSelector<P>;
  // A Take operand is inferred and must have an int64 tensor type.
  ElabState& elab = elab_of(state);
  if (const auto* take = std::get_if<IndexSelector::Take>(&selector.v)) {
    TRY_ASSIGN(auto out, core::elaborator_infer(*take->indices, scope, env, pass, state));
    TRY(check_take_selector(type_of(out), env));
    return Sel{typename Sel::Take{std::move(out)}};
  }
  const auto& at = std::get<IndexSelector::At>(selector.v);
  TRY_ASSIGN(auto out, core::elaborator_infer(*at.index, scope, env, pass, state));
  TRY_ASSIGN(Expr t1, zonk_valof(type_of(out), elab, env));
  // The tensor test comes before unification, so an At whose operand has a tensor type becomes a
  // Take carrying the evaluated type, and it is never unified with i64.
  if (is<Expr::TensorT>(t1)) {
    TRY(check_take_selector(t1, env));
    core::out_type(out) = std::move(t1);
    return Sel{typename Sel::Take{std::move(out)}};
  }
  uint64_t any = core::kAnyRank;
  // Unifying with i64 at any rank solves an unknown index type. The type is then zonked and
  // evaluated again, because unification may have bound unknowns that it mentions.
  TRY(core::unify_expected(i64_type(), any, type_of(out), env, elab));
  TRY_ASSIGN(Expr t2, zonk_valof(type_of(out), elab, env));
  TRY(check_at_selector(t2, env));
  core::out_type(out) = std::move(t2);
  return Sel{typename Sel::At{std::move(out)}};
}

}  // namespace

// An All passes through. Each slice bound is checked against i64 at any rank, and defaults are
// kept as they are. At and Take are delegated to elaborate_operand_selector.
template <class P>
Result<ElaboratedSelector<P>> elaborate_index_selector(const IndexSelector& selector, const Scope& scope,
                                                       const Env& env, const P& pass,
                                                       typename P::State& state, const Expr** concerned) {
  using Sel = ElaboratedSelector<P>;
  using Bound = typename Sel::Bound;
  if (std::holds_alternative<IndexSelector::All>(selector.v)) return Sel{typename Sel::All{}};
  if (const auto* slice = std::get_if<IndexSelector::Slice>(&selector.v)) {
    auto bound = [&](const SliceBound& b) -> Result<Bound> {
      if (std::holds_alternative<SliceBound::DefaultStart>(b.v)) return Bound{SliceBound::DefaultStart{}};
      if (std::holds_alternative<SliceBound::DefaultStop>(b.v)) return Bound{SliceBound::DefaultStop{}};
      // The start is elaborated before the stop, so a failing start returns before the stop is
      // checked. `concerned` is written only on failure.
      Result<typename P::Out> out = check_any_rank(i64_type(), *bound_expr(b), scope, env, pass, state);
      if (!out) [[unlikely]] {
        if (concerned) *concerned = bound_expr(b);
        return std::move(out).error();
      }
      return Bound{std::move(out).value()};
    };
    TRY_ASSIGN(Bound start, bound(slice->start));
    TRY_ASSIGN(Bound stop, bound(slice->stop));
    return Sel{typename Sel::Slice{std::move(start), std::move(stop)}};
  }
  Result<Sel> out = elaborate_operand_selector(selector, scope, env, pass, state);
  if (!out && concerned) [[unlikely]] *concerned = selector_operand(selector);
  return out;
}

namespace {

// The bound a failed slice on axis `axis` of size `size` is about: the
// first that fails its own check, else (a negative extent, which is about
// both) the stop. `start` and `stop` are the written bounds evaluated.
[[gnu::cold]] const Expr* slice_bound_concerned(const IndexSelector::Slice& written, const SliceBound& start,
                                                const SliceBound& stop, const Expr& size, uint64_t axis) {
  // Reruns the two bound checks to find which bound failed. When both pass, the failure was a
  // negative extent, and slice_operand gives the stop, or the start when the stop is a default.
  if (!check_index_slice_bounds(start, size, true, axis)) return bound_expr(written.start);
  if (!check_index_slice_bounds(stop, size, false, axis)) return bound_expr(written.stop);
  return slice_operand(written);
}

}  // namespace

// Derives the result type: the receiver's shape must evaluate to a literal list of rank at least
// the number of selectors. For example, Tensor[f][[4, 5, 6]] indexed by [At 1, Slice 1:3] gives
// Tensor[f][[2, 6]].
template <class P>
Result<Expr> elaborate_index_selectors(const Expr& receiver_type,
                                       const std::vector<IndexSelector>& written,
                                       const std::vector<ElaboratedSelector<P>>& elaborated,
                                       const Env& env, const Expr** concerned) {
  using Sel = ElaboratedSelector<P>;
  // Only failures write where they are about.
  auto about = [concerned](CoreError e, const Expr* operand) {
    // A failure with no operand, or a call with no `concerned` out-parameter, leaves the pointer
    // untouched.
    if (concerned && operand) *concerned = operand;
    return e;
  };
  TRY_ASSIGN(Expr r, core::valof_expr(receiver_type, env));
  if (const auto* tuple = as<Expr::TupleT>(r)) {
    Result<Expr> element = tensor_index_tuple_type(tuple->elems, written, env);
    // With a single selector, the failure is about it.
    if (!element && written.size() == 1) [[unlikely]] {
      return about(std::move(element).error(), selector_operand(written[0]));
    }
    return element;
  }
  const auto* tensor = as<Expr::TensorT>(r);
  if (!tensor) return index_error(format("`tensor_index` expects a tensor or tuple receiver, found `{}`", r));
  TRY_ASSIGN(Expr s, core::valof_expr(*tensor->shape, env));
  const auto* dims = as<Expr::List>(s);
  if (!dims) return index_error(format("`tensor_index` receiver shape must be inferable, found `{}`", *tensor->shape));
  const uint64_t rank = dims->elems.size();
  const uint64_t n = elaborated.size();
  // Fewer selectors than the rank is allowed, and the trailing axes are kept whole.
  if (n > rank) {
    return index_error(format("`tensor_index` expected at most {} selector{}, found {}", rank,
                              rank == 1 ? "" : "s", n));
  }
  // This is reached when an elaborated At or Slice has no written selector of the same kind at the
  // same position. A written At whose operand became a Take reaches the Take branch instead.
  [[maybe_unused]] auto changed = [] {
    return index_error("`tensor_index` selector shape changed during elaboration");
  };
  ExprList out;
  for (uint64_t i = 0; i < rank; ++i) {
    const Expr& d = dims->elems[i];
    // Axes past the last selector, and axes selected by All, keep their dimension unchanged.
    if (i >= n || std::holds_alternative<typename Sel::All>(elaborated[i].v)) {
      out.push_back(d);
      continue;
    }
    const auto& sel = elaborated[i].v;
    if (std::holds_alternative<typename Sel::At>(sel)) {
      const auto* w = i < written.size() ? std::get_if<IndexSelector::At>(&written[i].v) : nullptr;
      if (!w) return changed();
      // The range check evaluates the written index, not the elaborated term, and applies only
      // when both the index and the size are literals. For size 4, indices -4 through 3 are
      // accepted and 4 or -5 are refused. An At drops its axis from the result.
      Result<Expr> v = core::valof_expr(*w->index, env);
      if (!v) return about(std::move(v).error(), w->index.get());
      const auto* lit = as<Expr::Int>(*v);
      const auto* size = as<Expr::Int>(d);
      if (lit && size) {
        // -size <= v < size, without negating size (it may be INT64_MIN).
        const bool below = size->value <= 0 || lit->value < wrap_neg(size->value);
        if (below || lit->value >= size->value) {
          return about(index_error(format("`tensor_index` index {} is out of bounds for axis {} with size {}",
                                          lit->value, i, size->value)),
                       w->index.get());
        }
      }
      continue;
    }
    if (std::holds_alternative<typename Sel::Slice>(sel)) {
      const auto* w = i < written.size() ? std::get_if<IndexSelector::Slice>(&written[i].v) : nullptr;
      if (!w) return changed();
      // The bounds are re-evaluated from their written form, so bounds that `env` fixes reach the
      // extent check as literals.
      Result<SliceBound> start = valof_bound(w->start, env);
      if (!start) return about(std::move(start).error(), bound_expr(w->start));
      Result<SliceBound> stop = valof_bound(w->stop, env);
      if (!stop) return about(std::move(stop).error(), bound_expr(w->stop));
      Result<Expr> extent = check_index_slice_extent(*start, *stop, d, i);
      if (!extent) return about(std::move(extent).error(), slice_bound_concerned(*w, *start, *stop, d, i));
      out.push_back(std::move(extent).value());
      continue;
    }
    // What remains is a Take, from a written Take or from an At whose operand was a tensor. Its
    // literal shape is spliced in where the indexed axis was.
    const auto& take = std::get<typename Sel::Take>(sel);
    Result<ExprList> taken = check_take_selector_shape(type_of(take.operand), env);
    if (!taken) return about(std::move(taken).error(), i < written.size() ? selector_operand(written[i]) : nullptr);
    for (Expr& t : *taken) out.push_back(std::move(t));
  }
  // When every axis is taken by At, the result is the scalar element type rather than a rank-0
  // tensor.
  if (out.empty()) return *tensor->elem;
  // The new shape list keeps the location of the receiver's shape list.
  return mk::tensor_t(*tensor->elem, Expr(Expr::List{std::move(out), dims->loc}));
}

template <class P>
IndexSelector elaborated_selector_term(ElaboratedSelector<P> selector) {
  using Sel = ElaboratedSelector<P>;
  // Converts back to the written selector form, moving the elaborated terms out. An At that became
  // a Take is emitted as take, so the built term matches the type derived for it.
  if (std::holds_alternative<typename Sel::All>(selector.v)) return mk::all();
  if (auto* at = std::get_if<typename Sel::At>(&selector.v)) return mk::at(std::move(*out_term(at->operand)));
  if (auto* take = std::get_if<typename Sel::Take>(&selector.v)) return mk::take(std::move(*out_term(take->operand)));
  auto& slice = std::get<typename Sel::Slice>(selector.v);
  auto bound = [](typename Sel::Bound& b) -> SliceBound {
    if (std::holds_alternative<SliceBound::DefaultStart>(b)) return mk::default_start();
    if (std::holds_alternative<SliceBound::DefaultStop>(b)) return mk::default_stop();
    return mk::bound(std::move(*out_term(std::get<typename P::Out>(b))));
  };
  return mk::slice(bound(slice.start), bound(slice.stop));
}

template <class P>
Expr make_tensor_index_term(Expr receiver, std::vector<ElaboratedSelector<P>> selectors, const core::Loc& loc) {
  // Consumes the elaborated selectors and builds the subscript term at `loc`.
  std::vector<IndexSelector> out;
  out.reserve(selectors.size());
  for (auto& s : selectors) out.push_back(elaborated_selector_term<P>(std::move(s)));
  return mk::index(std::move(receiver), std::move(out), loc);
}

namespace {

// Whether the receiver is a tensor whose shape is not yet a list.
Result<bool> receiver_shape_waits(const Expr& receiver_type, ElabState& elab, const Env& env) {
  // A receiver that is not a tensor never waits. A tensor waits while its evaluated shape is not
  // yet a literal List, as when it is still an `append` of unknowns.
  TRY_ASSIGN(Expr r, zonk_valof(receiver_type, elab, env));
  const auto* tensor = as<Expr::TensorT>(r);
  if (!tensor) return false;
  TRY_ASSIGN(Expr s, core::valof_expr(*tensor->shape, env));
  return !as<Expr::List>(s);
}

// The waiting `append` equations, solved together; those still open stay
// pending.
Result<void> solve_waiting_appends(ElabState& elab) {
  // Splits the pending list into `append` equations and all other constraints, and solves the
  // equations jointly. The other constraints go back first and still-open equations after them.
  // With no equations, the pending list is left as it was.
  std::vector<std::pair<Expr, Expr>> appends;
  core::PendingList rest;
  for (const core::PendingConstraint& c : elab.pending) {
    if (const auto* a = std::get_if<core::PendingConstraint::Append>(&c.v)) {
      appends.emplace_back(a->left, a->right);
    } else {
      rest.push_back(c);
    }
  }
  if (appends.empty()) return {};
  TRY_ASSIGN(core::PendingList open, solver::solve_append_constraints(elab, appends));
  for (const core::PendingConstraint& c : open) rest.push_back(c);
  elab.pending = std::move(rest);
  return {};
}

// The same, one equation at a time in the order they were made, each with
// its sides evaluated under what the ones before it solved. Returns whether
// any was solved.
Result<bool> solve_waiting_appends_in_turn(ElabState& elab, const Env& env) {
  // The pending list is moved out and reset, so that solving can push to a fresh, empty list. The
  // constraints that are not equations keep their relative order.
  const core::PendingList waiting = std::move(elab.pending);
  elab.pending = core::PendingList{};
  bool solved = false;
  for (const core::PendingConstraint& c : waiting) {
    const auto* a = std::get_if<core::PendingConstraint::Append>(&c.v);
    if (!a) {
      elab.pending.push_back(c);
      continue;
    }
    // Each side is zonked under the substitution as the earlier equations left it. When evaluation
    // fails, the zonked form is used as it stands.
    auto evaluated = [&](const Expr& side) {
      Expr zonked = core::zonk_expr(side, elab.subst);
      Result<Expr> value = core::valof_expr(zonked, env);
      return value ? std::move(value).value() : std::move(zonked);
    };
    std::vector<std::pair<Expr, Expr>> one;
    one.emplace_back(evaluated(a->left), evaluated(a->right));
    TRY_ASSIGN(core::PendingList open, solver::solve_append_constraints(elab, one));
    // An equation counts as solved only when it leaves nothing open, and one such equation is
    // enough to make the pass report true.
    if (open.empty()) solved = true;
    for (const core::PendingConstraint& o : open) elab.pending.push_back(o);
  }
  return solved;
}

}  // namespace

// Equations over `append` shapes wait for the end of a run, but indexing
// needs the receiver's dimensions now (a let-bound concatenation, say), and
// a concatenation's result its own: when the shape is not yet a list, the
// waiting `append` equations are solved first; those still open stay
// pending. The joint search compares
// dimensions as written, so where one equation's answer makes an extent
// `1 + 4` that another needs to meet a 6 - 1 (padding around concatenated
// rows), it finds nothing; the equations are then solved in turn, each
// evaluated under the answers before it.
Result<void> settle_tensor_shape(const Expr& type, ElabState& elab, const Env& env) {
  // With no pending constraints, nothing can make the shape any more concrete.
  if (elab.pending.empty()) return {};
  TRY_ASSIGN(bool waits, receiver_shape_waits(type, elab, env));
  if (!waits) return {};
  // The joint solve runs once. The in-turn passes then repeat until the shape is a list, or until
  // a pass closes no equation.
  TRY(solve_waiting_appends(elab));
  for (;;) {
    TRY_ASSIGN(waits, receiver_shape_waits(type, elab, env));
    if (!waits) return {};
    TRY_ASSIGN(bool solved, solve_waiting_appends_in_turn(elab, env));
    if (!solved) return {};
  }
}

namespace {

// x[s0, ..., sj] once the receiver is inferred; a failure about one written
// operand or slice bound writes it to `concerned`.
template <class P>
Result<typename P::Out> index_received(typename P::Out& recv, const std::vector<IndexSelector>& selectors,
                                       const core::Loc& loc, const Scope& scope, const Env& env, const P& pass,
                                       typename P::State& state, const Expr*& concerned) {
  // All selectors are elaborated before the receiver's shape is settled. The shape check then runs
  // on the receiver type zonked with whatever settling solved.
  ElabState& elab = elab_of(state);
  std::vector<ElaboratedSelector<P>> elaborated;
  elaborated.reserve(selectors.size());
  for (const IndexSelector& s : selectors) {
    TRY_ASSIGN(ElaboratedSelector<P> e, elaborate_index_selector(s, scope, env, pass, state, &concerned));
    elaborated.push_back(std::move(e));
  }
  TRY(settle_tensor_shape(type_of(recv), elab, env));
  TRY_ASSIGN(Expr t, elaborate_index_selectors<P>(core::zonk_expr(type_of(recv), elab.subst), selectors,
                                                  elaborated, env, &concerned));
  TRY_ASSIGN(Expr type, zonk_valof(t, elab, env));
  // Passes that build no terms return the type alone.
  if constexpr (!P::kBuildsTerms) {
    return type;
  } else if constexpr (std::is_same_v<P, AddCasts>) {
    return TypedTerm{std::move(type), make_tensor_index_term<P>(std::move(recv.term), std::move(elaborated), loc)};
  } else {
    // zonk_valof, read in place when the type is settled (its own value).
    const Expr* rt = &recv.type;
    std::optional<Expr> evaluated;
    if (!core::is_settled_type(recv.type)) {
      TRY_ASSIGN(evaluated, core::valof_expr(core::zonk_expr(recv.type, elab.subst), env));
      rt = &*evaluated;
    }
    if (const auto* tuple = as<Expr::TupleT>(*rt)) {
      TRY_ASSIGN(Expr term, tensor_index_tuple_term<P>(recv.term, tuple->elems.size(), elaborated, env));
      return TypedTerm{std::move(type), std::move(term)};
    }
    return TypedTerm{std::move(type), make_tensor_index_term<P>(std::move(recv.term), std::move(elaborated), loc)};
  }
}

// The last written operand or slice bound that has a location.
const Expr* last_located_operand(const std::vector<IndexSelector>& selectors) {
  // Walks the selectors from the last to the first. Within one selector it tries the operand (the
  // stop, for a slice) before the slice's start, and returns the first that has a location. The
  // `i-- > 0` form also ends the loop at once on an empty list.
  for (size_t i = selectors.size(); i-- > 0;) {
    const Expr* candidates[2] = {selector_operand(selectors[i]), nullptr};
    if (const auto* slice = std::get_if<IndexSelector::Slice>(&selectors[i].v)) {
      candidates[1] = bound_expr(slice->start);
    }
    for (const Expr* c : candidates) {
      if (c && core::expr_loc(*c)) return c;
    }
  }
  return nullptr;
}

// A subscript's own failure inside a let's value (see
// ElabState::locate_application_failures), as the CannotApply of the
// receiver to the operand or slice bound it is about, else to the last one
// with a location; with none, to the subscript itself. A failure that
// already points at a term is reported as it is.
[[gnu::cold]] CoreError locate_subscript_failure(CoreError e, const Expr& receiver,
                                                 const std::vector<IndexSelector>& selectors, const core::Loc& loc,
                                                 const Expr* concerned) {
  if (core::is_nested_too_deeply(e) || core::points_at_a_term(e)) return e;
  // The operand recorded by the failing check is preferred. Without one, or without a location for
  // it, the last located operand is used, and failing that the whole subscript rebuilt at `loc`.
  const Expr* arg = concerned ? concerned : last_located_operand(selectors);
  if (arg && core::expr_loc(*arg)) return core::cannot_apply_error(receiver, *arg, std::move(e));
  if (!loc) return e;
  return core::cannot_apply_error(receiver, mk::index(receiver, selectors, loc), std::move(e));
}

template <class P>
[[gnu::cold, gnu::noinline]] void locate_index_failure(Result<typename P::Out>& r, const Expr& receiver,
                                                       const std::vector<IndexSelector>& selectors,
                                                       const core::Loc& loc, const Expr* concerned,
                                                       const ElabState& elab) {
  // Outside a let's value, where the state does not ask for located failures, the error is left
  // exactly as produced.
  if (!elab.locate_application_failures) return;
  r = locate_subscript_failure(std::move(r).error(), receiver, selectors, loc, concerned);
}

}  // namespace

// The receiver's own failure is reported as it is, like an application
// head's.
template <class P>
Result<typename P::Out> infer_tensor_index_in(const Expr& receiver,
                                              const std::vector<IndexSelector>& selectors,
                                              const core::Loc& loc, const Scope& scope, const Env& env,
                                              const P& pass, typename P::State& state) {
  TRY_ASSIGN(auto recv, core::elaborator_infer(receiver, scope, env, pass, state));
  // This pointer stays null unless some failing check names the operand it concerns.
  const Expr* concerned = nullptr;
  Result<typename P::Out> r = index_received(recv, selectors, loc, scope, env, pass, state, concerned);
  // A failure of the receiver's own inference has already returned through TRY_ASSIGN above, so
  // only subscript failures are relocated.
  if (!r) [[unlikely]] locate_index_failure<P>(r, receiver, selectors, loc, concerned, elab_of(state));
  return r;
}

// ---------------------------------------------------------------------------
// The passes' entries

Result<Expr> infer_tensor_index(const Expr& receiver, const std::vector<IndexSelector>& selectors,
                                const core::Loc& loc, const Scope& scope, const Env& env,
                                const TypeChecker& pass, ElabState& state) {
  // Each entry forwards to the one template for its pass. The passes differ only in whether a term
  // is built and how tuple receivers are rewritten.
  return infer_tensor_index_in(receiver, selectors, loc, scope, env, pass, state);
}
Result<TypedTerm> infer_tensor_index(const Expr& receiver, const std::vector<IndexSelector>& selectors,
                                     const core::Loc& loc, const Scope& scope, const Env& env,
                                     const AddCasts& pass, ElabState& state) {
  return infer_tensor_index_in(receiver, selectors, loc, scope, env, pass, state);
}
Result<TypedTerm> infer_tensor_index(const Expr& receiver, const std::vector<IndexSelector>& selectors,
                                     const core::Loc& loc, const Scope& scope, const Env& env,
                                     const Mapper& pass, MapperState& state) {
  return infer_tensor_index_in(receiver, selectors, loc, scope, env, pass, state);
}
Result<TypedTerm> infer_tensor_index(const Expr& receiver, const std::vector<IndexSelector>& selectors,
                                     const core::Loc& loc, const Scope& scope, const Env& env,
                                     const InstantiateHelpers& pass, InstantiationState& state) {
  return infer_tensor_index_in(receiver, selectors, loc, scope, env, pass, state);
}

// ---------------------------------------------------------------------------
// Leading dimensions

Expr prepend_tensor_dims(Expr t, const ExprList& dims) {
  // Empty `dims` returns `t` as it is. With a literal list shape the dimensions are prefixed in
  // place, so [2] on Tensor[f][[3, 4]] gives Tensor[f][[2, 3, 4]].
  if (dims.empty()) return t;
  if (auto* tensor = as<Expr::TensorT>(t)) {
    if (auto* list = as<Expr::List>(*tensor->shape)) {
      ExprList elems = dims;
      elems.reserve(dims.size() + list->elems.size());
      for (Expr& d : list->elems) elems.push_back(std::move(d));
      list->elems = std::move(elems);
      return t;
    }
    // A shape that is not a literal list becomes append([dims], shape). A non-tensor `t` becomes
    // Tensor[t][dims].
    Expr shape = mk::call("append", mk::terms(mk::list(dims), std::move(*tensor->shape)));
    *tensor->shape = std::move(shape);
    return t;
  }
  return mk::tensor_t(std::move(t), mk::list(dims));
}

// ---------------------------------------------------------------------------
// Tuple elements and record fields

Result<Expr> elaborate_tuple_get(const Expr& receiver_type, const Expr& index, const Env& env) {
  // The index is checked before the receiver is evaluated, so a non-literal or negative index is
  // refused even when the receiver is not a tuple.
  TRY_ASSIGN(Expr i, core::valof_expr(index, env));
  const auto* lit = as<Expr::Int>(i);
  if (!lit) return invalid_arguments("`__tuple_get__` tuple indices must be literal int64s");
  if (lit->value < 0) {
    return invalid_arguments(format("`__tuple_get__` tuple indices must be non-negative, found `{}`", lit->value));
  }
  TRY_ASSIGN(Expr r, core::valof_expr(receiver_type, env));
  const auto* tuple = as<Expr::TupleT>(r);
  if (!tuple) return invalid_arguments(format("`__tuple_get__` expects a tuple receiver, found `{}`", r));
  // The value is known to be non-negative here, so the unsigned comparison with the length is
  // exact.
  if (static_cast<uint64_t>(lit->value) >= tuple->elems.size()) {
    return invalid_arguments(format("`__tuple_get__` tuple index `{}` is out of bounds for tuple length `{}`",
                                    lit->value, tuple->elems.size()));
  }
  return tuple->elems[static_cast<size_t>(lit->value)];
}

namespace {

// A linear scan in which the first field with the name wins, so a duplicated name resolves to its
// first occurrence.
const Expr* find_field(const Expr::RecordT& record, const std::string& name) {
  for (const auto& [field, type] : record.fields) {
    if (field == name) return &type;
  }
  return nullptr;
}

}  // namespace

// A record receiver yields the field's type. A tensor of records yields a tensor of the field's
// type with the same shape, evaluated; for example, field b of Tensor[{a: i64, b: f}][[3]] gives
// Tensor[f][[3]]. Any other receiver is refused.
Result<Expr> elaborate_getattr(const Expr& receiver_type, const Expr& name, const Env& env) {
  TRY_ASSIGN(Expr n, core::valof_expr(name, env));
  const auto* text = as<Expr::String>(n);
  if (!text) return invalid_arguments(format("`__getattr__` field name must be a literal string, found `{}`", n));
  TRY_ASSIGN(Expr r, core::valof_expr(receiver_type, env));
  auto missing = [&] {
    return invalid_arguments(format("`__getattr__` record field `{}` does not exist", text->value));
  };
  if (const auto* record = as<Expr::RecordT>(r)) {
    const Expr* field = find_field(*record, text->value);
    if (!field) return missing();
    return *field;
  }
  if (const auto* tensor = as<Expr::TensorT>(r)) {
    if (const auto* record = as<Expr::RecordT>(*tensor->elem)) {
      const Expr* field = find_field(*record, text->value);
      if (!field) return missing();
      return core::valof_expr(mk::tensor_t(*field, *tensor->shape), env);
    }
  }
  return invalid_arguments(format("{}, found `{}`", kNotARecordReceiver, r));
}

// ---------------------------------------------------------------------------
// Instances

#define ORMIK_INDEX_INSTANCES(P)                                                                     \
  template Result<ElaboratedSelector<P>> elaborate_index_selector<P>(                               \
      const IndexSelector&, const Scope&, const Env&, const P&, typename P::State&, const Expr**);  \
  template Result<Expr> elaborate_index_selectors<P>(                                               \
      const Expr&, const std::vector<IndexSelector>&, const std::vector<ElaboratedSelector<P>>&,    \
      const Env&, const Expr**);                                                                    \
  template Result<typename P::Out> infer_tensor_index_in<P>(const Expr&, const std::vector<IndexSelector>&, \
                                                            const core::Loc&, const Scope&, const Env&,   \
                                                            const P&, typename P::State&);
// The selector and inference templates are instantiated for all four passes. The term-building
// templates are instantiated only for the three passes whose output includes a term, since
// TypeChecker yields a type alone.
ORMIK_INDEX_INSTANCES(TypeChecker)
ORMIK_INDEX_INSTANCES(AddCasts)
ORMIK_INDEX_INSTANCES(Mapper)
ORMIK_INDEX_INSTANCES(InstantiateHelpers)
#undef ORMIK_INDEX_INSTANCES

#define ORMIK_INDEX_TERM_INSTANCES(P)                                                                \
  template Expr make_tensor_index_term<P>(Expr, std::vector<ElaboratedSelector<P>>, const core::Loc&); \
  template IndexSelector elaborated_selector_term<P>(ElaboratedSelector<P>);                         \
  template Result<Expr> tensor_index_tuple_term<P>(const Expr&, uint64_t,                           \
                                                   const std::vector<ElaboratedSelector<P>>&, const Env&);
ORMIK_INDEX_TERM_INSTANCES(AddCasts)
ORMIK_INDEX_TERM_INSTANCES(Mapper)
ORMIK_INDEX_TERM_INSTANCES(InstantiateHelpers)
#undef ORMIK_INDEX_TERM_INSTANCES

}  // namespace ormik::passes
