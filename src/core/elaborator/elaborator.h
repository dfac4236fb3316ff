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
// A pass is a tag type carrying no data, declared with its hooks in
// core/elaborator/pass.h. It fixes what the operations return besides the type
// (`P::Out`, `P::TypeOut`), its pass state (`P::State`, which always begins
// with the `ElabState`), its primitive table and how an ordinary
// application's output term is built. Every operation reads the term, the scope and the
// environment it is given and changes only the pass state; binders work on
// copies of the (persistent) scope and environment.
//
// The elaborator never solves pending constraints nor substitutes solutions
// into what it returns: the caller does that after the run
// (src/passes/type_checker/entry.h for the plain type checks).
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

// The elaborator state inside a pass state.
inline ElabState& elab_of(ElabState& s) { return s; }
template <class S>
ElabState& elab_of(S& s) {
  return s.elab;
}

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
Result<typename P::Out> elaborator_check(const Expr& expected, uint64_t rank, const Expr& term,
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
// else its built-in signature, else null. Defined with the passes' hooks.
const Expr* lookup_var_type(std::string_view name, const Scope& scope);

// ---------------------------------------------------------------------------
// Error builders

// CannotHaveType: `term` cannot have `type` because of `cause`.
CoreError cannot_have_type_error(const Expr& type, const Expr& term, CoreError cause);
// CannotApply: `func` cannot be applied to `arg` because of `cause`.
CoreError cannot_apply_error(const Expr& func, const Expr& arg, CoreError cause);
// CannotType: `term` fails as a whole because of `cause`.
CoreError cannot_type_error(const Expr& term, CoreError cause);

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
Expr ok_app_term(const Expr& head_term, ExprList args);
// `cast(literal, type)`; the literal keeps its location.
Expr add_casts_cast_int_literal(const Expr::Int& literal, const Expr& type);
Expr add_casts_cast_float_literal(const Expr::Float& literal, const Expr& type);

}  // namespace ormik::core
