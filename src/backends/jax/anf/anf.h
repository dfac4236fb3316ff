// A-normal form: a function as a flat list of statements, each binding one
// name to one operation over atoms (variables and literal values), with the
// bound value's type beside it.
//
// Every definition of a compiled program is lowered into these records
// (lower.h); random-key threading rewrites them in place, and source
// generation prints one Python function per `AnfFunction`. They are plain
// owned values: a lifted function (of a `map`, an `adapt` or a `loopy`)
// belongs to the statement that uses it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/elaborator/elaborator.h"
#include "core/env.h"
#include "core/error.h"
#include "core/expr.h"
#include "core/value.h"
#include "platform/base/box.h"

namespace ormik::backends::jax {

using core::CoreError;
using core::CoreValue;
using core::CoreValueList;
using core::Env;
using core::Expr;
using core::ExprList;
using core::Result;

// The typing context beside an `Env`: name to type.
using TypeMap = core::Scope;

struct AnfFunction;
using AnfFunctionBox = Box<AnfFunction>;

// Formal parameters in order, with their types.
using AnfFormals = std::vector<std::pair<std::string, Expr>>;

// One end of a slice: an atom, or the omitted start or stop.
struct AnfSliceBound {
  struct Value {
    CoreValue value;
  };
  struct DefaultStart {};
  struct DefaultStop {};
  std::variant<Value, DefaultStart, DefaultStop> v;
};

// One selector per indexed axis.
struct AnfIndexSelector {
  struct All {};
  struct At {
    CoreValue index;
  };
  struct Slice {
    AnfSliceBound start;
    AnfSliceBound stop;
  };
  struct Take {
    CoreValue indices;
  };
  std::variant<All, At, Slice, Take> v;
};

// The size of a map's mapped dimension: a literal, or the leading dimension
// of the mapped argument at an index (counted among the mapped arguments).
struct MapExtent {
  struct Size {
    int64_t size;
  };
  struct Arg {
    uint64_t index;
  };
  std::variant<Size, Arg> v;
};

struct AnfMapArg {
  // Absent: mapped along its leading dimension as it is. Present: the
  // leading dimension is 1 and is first broadcast to this extent.
  std::optional<MapExtent> broadcast;
  CoreValue value;
};

// The operation a statement binds. The order of the alternatives is part of
// the type: do not reorder.
struct AnfStmtKind {
  struct Value {
    CoreValue value;
  };
  struct App {
    std::string callee;
    CoreValueList args;
  };
  struct Cast {
    CoreValue value;
    Expr target;  // as written in the program, but for a name bound to a type
  };
  struct Index {
    CoreValue receiver;
    std::vector<AnfIndexSelector> selectors;
  };
  struct Adapt {
    AnfFunctionBox function;
    CoreValueList trees;
  };
  struct Map {
    MapExtent extent;
    AnfFunctionBox function;
    std::vector<AnfMapArg> args;
  };
  struct Loop {
    CoreValue init;
    AnfFunctionBox cond;
    AnfFunctionBox body;
  };
  struct Where {
    CoreValue cond;
    CoreValue on_true;
    CoreValue on_false;
  };
  using Variant = std::variant<Value, App, Cast, Index, Adapt, Map, Loop, Where>;
  Variant v;

  template <class T,
            class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                     !std::is_same_v<std::decay_t<T>, AnfStmtKind>>>
  AnfStmtKind(T&& x) : v(std::forward<T>(x)) {}
  AnfStmtKind(const AnfStmtKind&) = default;
  AnfStmtKind(AnfStmtKind&&) noexcept = default;
  AnfStmtKind& operator=(const AnfStmtKind&) = default;
  AnfStmtKind& operator=(AnfStmtKind&&) noexcept = default;
  ~AnfStmtKind() = default;
};

struct AnfStatement {
  AnfStmtKind kind;
  std::string name;  // the variable the statement binds
  Expr ty;           // the type of the bound value
};

struct AnfFunction {
  std::string name;
  AnfFormals formals;
  std::vector<AnfStatement> statements;
  CoreValue result;
  Expr result_type;
};

template <class T>
const T* as(const AnfStmtKind& k) {
  return std::get_if<T>(&k.v);
}
template <class T>
T* as(AnfStmtKind& k) {
  return std::get_if<T>(&k.v);
}

// An inferred type, and whether it is closed: found settled before any
// literal was defaulted, so that it is the term's type in any context.
struct AnfKnownType {
  Expr type;
  bool closed = false;
};

// The state of lowering one function. A lifted function gets a context of
// its own, whose scope starts from its parent's at the moment of lifting.
struct AnfContext {
  std::string name;  // the stem of every name generated inside the function
  std::vector<AnfStatement> statements;
  // The enclosing scope's names, then the formals and the let-bound names.
  TypeMap types;
  // Formals and let-bound variables are bound to themselves, let-bound
  // constants to their literal term.
  Env env;
  uint64_t temp_counter = 0;
  uint64_t helper_counter = 0;
  // How many environment bindings are being followed right now, one inside
  // another; bounds the walk through a cyclic environment.
  uint32_t binding_depth = 0;
  // Whether a type in `types` may hold an unknown. While none can, inference
  // need not look through the whole scope for them, once per statement.
  // `types` grows only through anf_scope_bind, which keeps this up to date.
  bool types_may_hold_unknowns = true;
  // The types of applications of built-ins to variables and literals, by all
  // that their type depends on (see infer.cpp): straight-line code applies
  // the same operation to values of the same types again and again.
  std::unordered_map<std::string, AnfKnownType> inferred_types = {};
  // The terms of the current scope typed so far, bottom-up (infer.cpp): a
  // term's type, or nothing when it is inferred whole where lowering meets
  // it. Keyed by the node, which the lowered body owns; emptied whenever
  // the scope changes, since a type holds only in the scope it was found in.
  std::unordered_map<const Expr*, std::optional<AnfKnownType>> node_types = {};
  // Bumped by every change of the scope.
  uint64_t scope_changes = 0;
};

// A context for the function `name` with `formals` bound to themselves.
AnfContext anf_context_new(std::string name, AnfFormals formals, TypeMap types, Env env);

// Appends the statement under the next temporary name ("{}__tmp{}") and
// returns that name's atom. Temporaries are not entered in the scope.
CoreValue anf_emit_temp(AnfContext& ctx, AnfStmtKind kind, Expr ty);

// The next lifted function's name, "{}__{}__{}" of the function's name, the
// stem and the one counter all stems share.
std::string anf_helper_name(AnfContext& ctx, std::string_view stem);

void anf_scope_bind(AnfContext& ctx, std::string name, Expr ty, Expr term);
// The name bound to itself: it stands for a run-time value.
void anf_bind_typed_name(AnfContext& ctx, std::string name, Expr ty);

// The unqualified, unlocated variable term of `name`.
Expr anf_make_var_expr(std::string name);

// The back end's error: "unsupported core expression for jax: {message}".
CoreError jax_backend_error(std::string message);
CoreError jax_backend_error_from_str(std::string_view message);

}  // namespace ormik::backends::jax
