// Elaboration: one candidate core term entered into a fresh e-graph.
//
// Every sub-term becomes a node (equal nodes share a class), names become
// binder classes so that patterns can follow bound variables, types become
// classes of their own, and every value class learns the class of its type
// and, where it can be told, its tensor rank. Two further forms make the
// rules see through indirection: a one-name let is also elaborated with its
// name standing for its value, and a call of one of the program's own
// definitions also as the definition's body with its parameters standing
// for the arguments (or as the explicit `map` a higher-rank argument asks
// for); each such form is united with the plain one.
//
// Substitution is by sharing, never by copying. A substituted name is bound
// in the scope to the term it stands for together with the context the term
// came from (its scope, local types, environment and inline stack); an
// occurrence elaborates that term in that context with the occurrence's
// expected type. Elaboration itself is memoised per term node, expected type
// and what the names the result depends on mean (their binder or
// substituted term, and their local types), and the binder of a lambda or
// let parameter is made once per binding site. Work therefore grows with
// the distinct (node, meaning) pairs rather than with the size of the fully
// substituted term, which nested lets and helper calls make exponential.
//
// Two exceptions keep the program's meaning: a let whose value draws random
// numbers (`rand`, `randn`, `shuffle`, also through a definition) keeps only
// its binder form, and a call with such an argument is not inlined, since
// extraction may otherwise copy one draw into two.
//
// Errors: none of its own. The first CoreError met below (inference where it
// is required, unification, evaluation of slice types, elaborating a
// dimension) ends the candidate. Growing past the node limit ends it too,
// reported apart (`RwElabStop::NodeLimit`). A term nested deeper than the
// stack allows is a CoreError, never a stack overflow.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "backends/jax/rewriter/analysis.h"
#include "backends/jax/rewriter/lang.h"
#include "core/elaborator/elaborator.h"
#include "core/env.h"
#include "core/error.h"
#include "core/expr.h"
#include "core/opdef.h"
#include "platform/persistent/persistent.h"

namespace ormik::backends::jax::rewriter {

// The program's definitions by name; only read.
using RwDefinitions = std::map<std::string, frontend::OpDefPtr, std::less<>>;
using RwNameSet = std::set<std::string, std::less<>>;

// What a name in scope stands for: the binder class of a lambda or let
// parameter, or a substituted term (an index into the context's table of
// substitutions, which holds the term and its context).
struct RwScopeEntry {
  enum class Kind : uint8_t { Binder, Substituted };
  Kind kind = Kind::Binder;
  Id binder;
  uint32_t substitution = 0;
  friend bool operator==(const RwScopeEntry&, const RwScopeEntry&) = default;
};

// The innermost entry of each name in scope.
using RwScopes = PersistentMap<std::string, RwScopeEntry, StringHash, std::equal_to<>>;

// The sharing tables, the substitutions and the failure state of one
// context (elaborate_detail.h).
struct RwElabShare;
struct RwElabShareDeleter {
  void operator()(RwElabShare* s) const;
};

struct RwElabContext {
  RwEGraph egraph;
  RwScopes scopes;
  // Names of the definitions whose bodies are being elaborated in place of
  // a call, innermost last.
  std::vector<std::string> inline_stack;
  core::Scope local_types;
  core::Env env;
  std::shared_ptr<const RwDefinitions> definitions;
  // Names that two of the program's definitions define differently. A body
  // that calls one is not inlined: written where the call was, the name
  // could mean the other definition.
  std::shared_ptr<const RwNameSet> ambiguous_names;
  uint64_t binder_counter = 0;
  uint64_t map_counter = 0;
  std::unique_ptr<RwElabShare, RwElabShareDeleter> share;
};

// A context over copies (sharing structure) of the driver's local types and
// environment; `definitions` may be null for none. Work is shared by the
// address of term nodes, so every term handed to the context must outlive
// it and stay unchanged.
RwElabContext rw_elab_context_new(core::Scope local_types, core::Env env,
                                  std::shared_ptr<const RwDefinitions> definitions);

// The candidate's root class, or why there is none: an error of the term
// (the driver keeps the term as it was), or the node limit.
enum class RwElabStop : uint8_t { Rejected, NodeLimit };
struct RwElabFailure {
  RwElabStop stop;
  std::optional<core::CoreError> error;  // set when rejected
};
Expected<Id, RwElabFailure> rw_elaborate_candidate(RwElabContext& ctx, const core::Expr& term,
                                                   const core::Expr* expected);

// Whether the last failure of an operation below was the node limit rather
// than a CoreError (whose text then only says so).
bool rw_elab_node_limit_reached(const RwElabContext& ctx);

// ---------------------------------------------------------------------------
// The operations. Each returns the class (the engine's canonical id when its
// node was added) or the first CoreError. After a success `scopes`,
// `inline_stack` and `local_types` hold what they held before; after a
// failure the context is only fit to be dropped.

// Any term, annotated with its type facts (types themselves are not).
core::Result<Id> rw_elaborate_expr(RwElabContext& ctx, const core::Expr& term, const core::Expr* expected);
// A core type, never annotated. Types with no kind of their own become
// App[Op "opaque_type:{printed type}"].
core::Result<Id> rw_elaborate_type(RwElabContext& ctx, const core::Expr& type);
// Merges the type facts of `term` (its type class and rank) into class `c`.
core::Result<Id> rw_annotate_class_type(RwElabContext& ctx, Id c, const core::Expr& term,
                                        const core::Expr* expected);
// The type to record for `term` without touching the e-graph: the expected
// type, else what the term itself says (a string, a stored tensor, a local
// name's type, an integer literal), else Todo.
core::Expr rw_expected_type_of(const RwElabContext& ctx, const core::Expr& term, const core::Expr* expected);
// A lambda whose parameter i has type `param_types[i]` (Todo past the end).
core::Result<Id> rw_elaborate_lambda(RwElabContext& ctx, const core::LamData& lam,
                                     std::span<const core::Expr> param_types, const core::Expr* body_type);
core::Result<Id> rw_elaborate_let(RwElabContext& ctx, const core::Expr::Let& let, const core::Expr* expected);
core::Result<Id> rw_elaborate_tensor_index(RwElabContext& ctx, const core::Expr::TensorIndex& index);
core::Result<Id> rw_elaborate_slice_bound(RwElabContext& ctx, const core::SliceBound& bound);
// An Axes node over the terms, with its constant axes when all are known.
core::Result<Id> rw_elaborate_axes(RwElabContext& ctx, std::span<const core::Expr> axes);
// The elements of a list literal as axes, any other term as one axis.
core::Result<Id> rw_elaborate_axes_argument(RwElabContext& ctx, const core::Expr& term);
// Adds the node and merges `partial` into its class's facts.
Id rw_add_node_with_data(RwElabContext& ctx, RwNode node, const RwData& partial);
std::optional<RwScopeEntry> rw_scope_lookup(const RwScopes& scopes, std::string_view name);

// A name's local type before a scope opened, to put back when it closes.
struct RwSavedBinding {
  std::string name;
  std::optional<core::Expr> old_type;
};
// Undoes the saved bindings, last first (so a repeated name comes out right).
void rw_elaborate_restore_bindings(RwElabContext& ctx, std::vector<RwSavedBinding> saved);
// The type of one slice along the first dimension of a value of `type`: the
// element type of a rank-1 tensor, the tensor of the remaining dimensions,
// or Todo for anything else; an evaluation error is returned.
core::Result<core::Expr> rw_elaborate_map_slice_type(const core::Expr& type, const core::Env& env);

// ---------------------------------------------------------------------------
// Applications. Arithmetic, reducers, `iota`, `concat`, `replicate`, `seq`,
// `map` over a lambda and the fused primitives get kinds of their own; any
// other call is a generic App, and a call of one of the program's
// definitions is also elaborated as its explicit mapping or its body.

core::Result<Id> rw_elaborate_named_app(RwElabContext& ctx, const core::Expr::App& app, const core::Expr* expected);
core::Result<Id> rw_elaborate_generic_app(RwElabContext& ctx, const core::Expr::App& app);
using RwBinaryNodeMaker = RwNode (*)(Id, Id);
RwNode rw_make_sub_node(Id a, Id b);
RwNode rw_make_mul_node(Id a, Id b);
// Both operands with the expected type; for a product, an operand that
// would get no type is given the one inference finds.
core::Result<Id> rw_elaborate_binary(RwElabContext& ctx, const core::Expr& a, const core::Expr& b,
                                     const core::Expr* expected, RwBinaryNodeMaker make);

// The text of a float literal's symbol: shortest round-trip digits, in
// exponent form from 1e16 up and below 1e-4, else plain with a digit after
// the point; "NaN", "inf", "-inf".
std::string rw_float_text(double v);

}  // namespace ormik::backends::jax::rewriter
