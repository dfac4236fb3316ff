// The bidirectional elaborator, written once and instantiated for the four
// compiler passes.
//
// Four operations call one another recursively:
//   elaborator_infer           synthesise the type of a term
//   elaborator_check           check a term against an expected type
//   elaborator_elaborate_app   the application step (primitives dispatch to
//                              the pass's handlers, everything else is
//                              applied against a Pi)
//   elaborator_elaborate_type  elaborate a term that must be a type
//
// A pass is a tag type carrying no data. It fixes what the operations return
// besides the type (nothing for `TypeChecker`, an output term for the three
// others), its pass state (which always begins with the `ElabState`), its
// primitive table (src/passes/primitives.h) and how an ordinary application's
// output term is built. Every operation reads the term, the scope and the
// environment it is given and changes only the pass state; binders work on
// copies of the (persistent) scope and environment.
//
// The elaborator never solves pending constraints nor substitutes solutions
// into what it returns: the caller does that after the run
// (src/core/elaborator/entry.h for the plain type checks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/expr.h"
#include "core/state.h"

namespace ormik::core {

// The type of every name a `Var` may refer to: the caller's definitions and
// bindings and the locals that binders enter. Looked up by name alone.
using Scope = Bindings;

// The result of the term-building passes: a type and the elaborated term.
struct TypedTerm {
  Expr type;
  Expr term;
};

// A copy of `type` paired with `term` (taken over).
TypedTerm make_typed_term(const Expr& type, Expr term);

// One implicit parameter of an applied Pi: its name as written, its type
// evaluated with the earlier implicit parameters bound, and the unknown made
// for it.
struct ImplicitInstance {
  std::string name;
  Expr type;
  Expr unknown;
};

// ---------------------------------------------------------------------------
// Pass states

struct MapperState {
  ElabState elab;
  // Numbers the "map_arg__{}" parameters of explicit `map` applications.
  uint64_t map_arg_counter = 0;
};

struct InstantiationState {
  ElabState elab;
  std::string definition_name;
  // Numbers helper instances and their "map_arg__{}" parameters.
  uint64_t counter = 0;
  // The helper definitions and the instances made so far join here once
  // definitions (OpDef) exist; until then no helper is ever instantiated.
};

inline ElabState& elab_of(ElabState& s) { return s; }
inline ElabState& elab_of(MapperState& s) { return s.elab; }
inline ElabState& elab_of(InstantiationState& s) { return s.elab; }

// ---------------------------------------------------------------------------
// Pass objects. `Out` is what infer and check return, `TypeOut` what type
// elaboration returns.

struct TypeChecker {
  using State = ElabState;
  using Out = Expr;
  using TypeOut = Unit;
  static constexpr bool kBuildsTerms = false;
  static constexpr std::string_view kName = "type_checker";
};

struct AddCasts {
  using State = ElabState;
  using Out = TypedTerm;
  using TypeOut = Expr;
  static constexpr bool kBuildsTerms = true;
  static constexpr std::string_view kName = "add_casts";
};

struct Mapper {
  using State = MapperState;
  using Out = TypedTerm;
  using TypeOut = Expr;
  static constexpr bool kBuildsTerms = true;
  static constexpr std::string_view kName = "mapper";
};

struct InstantiateHelpers {
  using State = InstantiationState;
  using Out = TypedTerm;
  using TypeOut = Expr;
  static constexpr bool kBuildsTerms = true;
  static constexpr std::string_view kName = "instantiate_helpers";
};

// The result of the application step and of every primitive handler of the
// same pass. `implicits` is empty for primitives.
template <class P>
struct HandlerOutput {
  ExprList arg_types;
  std::vector<ImplicitInstance> implicits;
  typename P::Out typed;
};

// The type half of an elaboration result.
inline const Expr& out_type(const Expr& type) { return type; }
inline const Expr& out_type(const TypedTerm& t) { return t.type; }
inline Expr& out_type(Expr& type) { return type; }
inline Expr& out_type(TypedTerm& t) { return t.type; }

// ---------------------------------------------------------------------------
// The four operations. Each returns its result or the first CoreError; what
// was added to the state before an error stays there. Errors leaving infer
// and check carry the term being elaborated (attach_error_exprs).

template <class P>
Result<typename P::Out> elaborator_infer(const Expr& term, const Scope& scope, const Env& env,
                                         const P& pass, typename P::State& state);

// `rank`: the tensor rank the term is expected to have (kAnyRank: any);
// extra leading dimensions beyond it are accepted (unify_expected).
template <class P>
Result<typename P::Out> elaborator_check(const Expr& expected, uint64_t& rank, const Expr& term,
                                         const Scope& scope, const Env& env, const P& pass,
                                         typename P::State& state);

template <class P>
Result<HandlerOutput<P>> elaborator_elaborate_app(const Expr& head, const ExprList& args,
                                                  const Scope& scope, const Env& env, const P& pass,
                                                  typename P::State& state);

template <class P>
Result<typename P::TypeOut> elaborator_elaborate_type(const Expr& term, const Scope& scope,
                                                      const Env& env, const P& pass,
                                                      typename P::State& state);

// The type a `Var` of this name has without further work: its scope entry,
// else its built-in signature, else null.
const Expr* lookup_var_type(std::string_view name, const Scope& scope);

// Whether zonking and evaluation leave `type` as it is, whatever the state
// and environment: a scalar type, or a tensor of one over a non-empty list of
// integer literals. Lets the hot paths skip rebuilding such types.
bool is_settled_type(const Expr& type);

// ---------------------------------------------------------------------------
// Error builders

// CannotHaveType: `term` cannot have `type` because of `cause`.
CoreError cannot_have_type_error(const Expr& type, const Expr& term, CoreError cause);
// CannotApply: `func` cannot be applied to `arg` because of `cause`.
CoreError cannot_apply_error(const Expr& func, const Expr& arg, CoreError cause);

// ---------------------------------------------------------------------------
// Result builders of the term-building passes. None sets a location; the
// elaborated parts (the term halves of their TypedTerms) are taken over.

// One absent name location per name.
Expr ok_let_term(const std::vector<std::string>& names, Expr value, Expr body);
Expr ok_if_term(Expr cond, Expr then, Expr else_);
// The handle is shared.
Expr ok_in_memory_tensor(const TensorHandle& handle, Expr type);
Expr ok_lam_term(std::vector<std::string> params, Expr body);
Expr ok_tuple_type(ExprList elems);
Expr ok_tensor_type(Expr elem, Expr shape);
Expr ok_pi_type(std::vector<ImplicitParam> implicit_params, std::vector<ExplicitParam> explicit_params,
                Expr result);
// The plain application of the head's term to the arguments' terms.
Expr ok_app_term(const TypedTerm& head, const std::vector<TypedTerm>& args);
// `cast(literal, type)`; the literal keeps its location.
Expr add_casts_cast_int_literal(const Expr::Int& literal, const Expr& type);
Expr add_casts_cast_float_literal(const Expr::Float& literal, const Expr& type);
// The application with its mapping over extra leading dimensions made
// explicit (`map` over lambdas); the head's type must be a Pi.
Result<Expr> mapper_elaborate_mapped_app(const TypedTerm& head, const std::vector<TypedTerm>& args,
                                         MapperState& state);

// ---------------------------------------------------------------------------
// The instances, compiled once in the elaborator's own files.

#define ORMIK_ELABORATOR_INSTANCES(P)                                                              \
  extern template Result<typename P::Out> elaborator_infer<P>(const Expr&, const Scope&, const Env&, \
                                                              const P&, typename P::State&);       \
  extern template Result<typename P::Out> elaborator_check<P>(                                      \
      const Expr&, uint64_t&, const Expr&, const Scope&, const Env&, const P&, typename P::State&); \
  extern template Result<HandlerOutput<P>> elaborator_elaborate_app<P>(                             \
      const Expr&, const ExprList&, const Scope&, const Env&, const P&, typename P::State&);        \
  extern template Result<typename P::TypeOut> elaborator_elaborate_type<P>(                         \
      const Expr&, const Scope&, const Env&, const P&, typename P::State&);

ORMIK_ELABORATOR_INSTANCES(TypeChecker)
ORMIK_ELABORATOR_INSTANCES(AddCasts)
ORMIK_ELABORATOR_INSTANCES(Mapper)
ORMIK_ELABORATOR_INSTANCES(InstantiateHelpers)
#undef ORMIK_ELABORATOR_INSTANCES

}  // namespace ormik::core
