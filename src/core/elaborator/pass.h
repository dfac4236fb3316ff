// The four compiler passes as the elaborator sees them: the seam it calls
// through, declared here and defined in src/passes.
//
// A pass is a tag type carrying no data. It fixes what the elaborator's
// operations return besides the type (nothing for `TypeChecker`, an output
// term for the three others), its pass state (which always begins with the
// `ElabState`), and through the hooks below its primitive table, how an
// ordinary application is typed and what term it becomes, and how tensor
// indexing is inferred. The names keep the passes' namespace, where their
// definitions live.
//
// The elaborator's templates call the hooks, so they are instantiated where
// the hooks are defined: each pass's own source instantiates its instance
// (core/elaborator/instance.h), and nothing compiled into the core calls a
// hook.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/builtins.h"
#include "core/elaborator/elaborator.h"
#include "core/opdef.h"

namespace ormik::passes {

using core::ElabState;
using core::Env;
using core::Expr;
using core::ExprList;
using core::HandlerOutput;
using core::Result;
using core::Scope;
using core::TypedTerm;

// ---------------------------------------------------------------------------
// Pass states

struct MapperState {
  ElabState elab;
  // Numbers the "map_arg__{}" parameters of explicit `map` applications.
  uint64_t map_arg_counter = 0;
};

// Definitions by name, ordered by bytes; shared and immutable.
using Definitions = std::map<std::string, frontend::OpDefPtr, std::less<>>;

// One helper definition specialised for one call site: what an OpDef holds
// but its name (the key it is filed under) and the bound arguments.
struct HelperInstance {
  core::LamData body;
  core::PiData signature;
  Scope types;
  Env env = core::env_new();
  Definitions captured;
};

using HelperInstances = std::map<std::string, HelperInstance, std::less<>>;

struct InstantiationState {
  ElabState elab;
  std::string definition_name;
  // Numbers helper instances and their "map_arg__{}" parameters.
  uint64_t counter = 0;
  // The instances made so far for this definition.
  HelperInstances instances;
  // The definitions whose calls are instantiated.
  Definitions definitions;
  // Per helper, the names its body reads without binding them, found at its
  // first instance; the helper is held so that its address stays its own.
  std::map<const frontend::OpDef*, std::pair<frontend::OpDefPtr, std::vector<std::string>>> unbound_reads = {};
};

using core::elab_of;

// ---------------------------------------------------------------------------
// Pass tags. `Out` is what infer and check return, `TypeOut` what type
// elaboration returns; `kCastsLiterals` makes numeric literals come out as
// `cast(literal, type)`.

struct TypeChecker {
  using State = ElabState;
  using Out = Expr;
  using TypeOut = Unit;
  static constexpr bool kBuildsTerms = false;
  static constexpr bool kCastsLiterals = false;
  static constexpr std::string_view kName = "type_checker";
};

struct AddCasts {
  using State = ElabState;
  using Out = TypedTerm;
  using TypeOut = Expr;
  static constexpr bool kBuildsTerms = true;
  static constexpr bool kCastsLiterals = true;
  static constexpr std::string_view kName = "add_casts";
};

struct Mapper {
  using State = MapperState;
  using Out = TypedTerm;
  using TypeOut = Expr;
  static constexpr bool kBuildsTerms = true;
  static constexpr bool kCastsLiterals = false;
  static constexpr std::string_view kName = "mapper";
};

struct InstantiateHelpers {
  using State = InstantiationState;
  using Out = TypedTerm;
  using TypeOut = Expr;
  static constexpr bool kBuildsTerms = true;
  static constexpr bool kCastsLiterals = false;
  static constexpr std::string_view kName = "instantiate_helpers";
};

// ---------------------------------------------------------------------------
// Primitive tables

template <class P>
using PrimitiveHandler = Result<HandlerOutput<P>> (*)(const ExprList& args, const Scope& scope,
                                                      const Env& env, const P& pass,
                                                      typename P::State& state);

// A pass's handlers indexed by built-in id, BuiltinId::None's slot empty:
// looking a name up costs the registry's hash and one load, on the path of
// every application the pass elaborates.
template <class P>
struct PrimitiveTable {
  std::array<PrimitiveHandler<P>, core::kBuiltinCount + 1> handlers{};

  // The handler of the built-in, or null when the pass has none.
  constexpr PrimitiveHandler<P> find(core::BuiltinId id) const { return handlers[static_cast<size_t>(id)]; }
  // By name, bytes compared; null for a name that is no built-in.
  constexpr PrimitiveHandler<P> find(std::string_view name) const { return find(core::builtin_id(name)); }
  constexpr bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The built-ins that have a handler, in the registry's order.
  std::vector<std::string_view> names() const {
    std::vector<std::string_view> out;
    for (size_t i = 0; i < core::kBuiltinCount; ++i) {
      if (handlers[i]) out.push_back(core::builtin_name(static_cast<core::BuiltinId>(i)));
    }
    return out;
  }
};

// The process-wide tables, fixed at compile time.
const PrimitiveTable<TypeChecker>& type_checker_primitives();
const PrimitiveTable<AddCasts>& add_casts_primitives();
const PrimitiveTable<Mapper>& mapper_primitives();
const PrimitiveTable<InstantiateHelpers>& instantiate_helpers_primitives();

inline const PrimitiveTable<TypeChecker>& primitive_table(const TypeChecker&) {
  return type_checker_primitives();
}
inline const PrimitiveTable<AddCasts>& primitive_table(const AddCasts&) { return add_casts_primitives(); }
inline const PrimitiveTable<Mapper>& primitive_table(const Mapper&) { return mapper_primitives(); }
inline const PrimitiveTable<InstantiateHelpers>& primitive_table(const InstantiateHelpers&) {
  return instantiate_helpers_primitives();
}

// Exact, byte-wise: whether `name` is built in, a registry row with a
// signature or a primitive of the type checker's table.
bool is_builtin_name(std::string_view name);

// ---------------------------------------------------------------------------
// Hooks of the application step

// The built-in signature of `name`, or null.
const Expr* builtin_signature_type(std::string_view name);

// The type of an ordinary application (compute_map_app_result), the same in
// every pass. On failure `failing_arg` holds the index of the argument
// whose type or dimensions failed, or SIZE_MAX.
Result<Expr> application_type(const ExprList& arg_types, const std::vector<uint64_t>& ranks,
                              Expr result_type, ElabState& state, const Env& env, size_t& failing_arg);

// The output term of an ordinary application. `arg_types` are the checked
// arguments' types; their terms, `arg_terms`, are taken over.
inline Result<Expr> build_application(const AddCasts&, ElabState&, const Expr& head_term, const Expr&,
                                      const ExprList&, ExprList&& arg_terms, const std::vector<uint64_t>&,
                                      const std::vector<core::ImplicitInstance>&, const Expr&,
                                      const Scope&, const Env&) {
  return core::ok_app_term(head_term, std::move(arg_terms));
}
// The application with its mapping over extra leading dimensions made
// explicit (`map` over lambdas); the head's type must be a Pi. `ranks` are
// the parameters' rank words for this call, as the application step
// checked the arguments with them.
Result<Expr> mapper_elaborate_mapped_app(const Expr& head_term, const Expr& head_type, const ExprList& arg_types,
                                         ExprList&& arg_terms, const std::vector<uint64_t>& ranks,
                                         MapperState& state);
inline Result<Expr> build_application(const Mapper&, MapperState& state, const Expr& head_term,
                                      const Expr& head_type, const ExprList& arg_types, ExprList&& arg_terms,
                                      const std::vector<uint64_t>& ranks,
                                      const std::vector<core::ImplicitInstance>&, const Expr&,
                                      const Scope&, const Env&) {
  return mapper_elaborate_mapped_app(head_term, head_type, arg_types, std::move(arg_terms), ranks, state);
}
// A call of a per-call-site instance when the head names a helper
// definition of the pass, else the plain application. The head's term must
// be a `Var`.
Result<Expr> instantiate_helper_definition(InstantiationState& state, const Expr& head_term,
                                           const ExprList& arg_types, ExprList&& arg_terms,
                                           const std::vector<uint64_t>& ranks,
                                           const std::vector<core::ImplicitInstance>& implicits,
                                           const Expr& type, const Scope& scope, const Env& env,
                                           const InstantiateHelpers& pass);
inline Result<Expr> build_application(const InstantiateHelpers& pass, InstantiationState& state,
                                      const Expr& head_term, const Expr&, const ExprList& arg_types,
                                      ExprList&& arg_terms, const std::vector<uint64_t>& ranks,
                                      const std::vector<core::ImplicitInstance>& implicits,
                                      const Expr& type, const Scope& scope, const Env& env) {
  return instantiate_helper_definition(state, head_term, arg_types, std::move(arg_terms), ranks, implicits, type,
                                       scope, env, pass);
}

// ---------------------------------------------------------------------------
// Tensor indexing, one per pass: the type of `receiver[selectors]` (with the
// rebuilt term outside type_checker). Errors begin with "`tensor_index`".

Result<Expr> infer_tensor_index(const Expr& receiver, const std::vector<core::IndexSelector>& selectors,
                                const core::Loc& loc, const Scope& scope, const Env& env,
                                const TypeChecker& pass, ElabState& state);
Result<TypedTerm> infer_tensor_index(const Expr& receiver,
                                     const std::vector<core::IndexSelector>& selectors,
                                     const core::Loc& loc, const Scope& scope, const Env& env,
                                     const AddCasts& pass, ElabState& state);
Result<TypedTerm> infer_tensor_index(const Expr& receiver,
                                     const std::vector<core::IndexSelector>& selectors,
                                     const core::Loc& loc, const Scope& scope, const Env& env,
                                     const Mapper& pass, MapperState& state);
Result<TypedTerm> infer_tensor_index(const Expr& receiver,
                                     const std::vector<core::IndexSelector>& selectors,
                                     const core::Loc& loc, const Scope& scope, const Env& env,
                                     const InstantiateHelpers& pass, InstantiationState& state);

}  // namespace ormik::passes

// The elaborator's instances, each compiled once, in its pass's own source.
namespace ormik::core {

#define ORMIK_ELABORATOR_INSTANCES(P)                                                              \
  extern template Result<typename P::Out> elaborator_infer<P>(const Expr&, const Scope&, const Env&, \
                                                              const P&, typename P::State&);       \
  extern template Result<typename P::Out> elaborator_check<P>(                                      \
      const Expr&, uint64_t, const Expr&, const Scope&, const Env&, const P&, typename P::State&); \
  extern template Result<HandlerOutput<P>> elaborator_elaborate_app<P>(                             \
      const Expr&, const ExprList&, const Scope&, const Env&, const P&, typename P::State&);        \
  extern template Result<typename P::TypeOut> elaborator_elaborate_type<P>(                         \
      const Expr&, const Scope&, const Env&, const P&, typename P::State&);

ORMIK_ELABORATOR_INSTANCES(passes::TypeChecker)
ORMIK_ELABORATOR_INSTANCES(passes::AddCasts)
ORMIK_ELABORATOR_INSTANCES(passes::Mapper)
ORMIK_ELABORATOR_INSTANCES(passes::InstantiateHelpers)
#undef ORMIK_ELABORATOR_INSTANCES

}  // namespace ormik::core
