// The built-in functions the core language knows: their dependently typed
// signatures, and the set of every name the compiler treats as built in
// (the signatures' names and the primitives that the passes elaborate).
// The signatures and the name lists are views of the registry of
// core/builtins.h, in its rows' orders.
//
// Both tables are built on first use, once per process, and never changed.
//
// Also the definitions of the built-in `OP` objects, which have no Python
// source: made from a name's signature, or, for a primitive without one, a
// parameterless definition of type `U` that the call path handles itself.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/builtins.h"
#include "core/elaborator/pass.h"
#include "core/error.h"
#include "core/expr.h"
#include "core/opdef.h"
#include "platform/base/expected.h"

namespace ormik::frontend {

using SignatureMap = std::map<std::string, core::Expr, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

// The (name, signature) pairs of the registry's rows with a signature, in
// the order they are built; every signature is a Pi without locations.
std::vector<std::pair<std::string, core::Expr>> build_builtin_signatures();
SignatureMap build_builtin_signature_map(std::vector<std::pair<std::string, core::Expr>> pairs);

// BUILTIN_SIGNATURES: name -> signature.
const SignatureMap& builtin_signatures();
// The signature of `name`, or null.
const core::Expr* builtin_signature(std::string_view name);

// BUILTIN_NAMES: the signatures' names and the type_checker primitives.
const NameSet& builtin_names();
// Exact, byte-wise membership in BUILTIN_NAMES.
using passes::is_builtin_name;
// Whether some pass elaborates calls of `name` itself: a built-in name, or a
// primitive that only the later passes know (`__concat_dim__`, written by
// the mapper for mapped concatenations).
bool is_primitive_of_any_pass(std::string_view name);

// A broken invariant of the built-in tables.
using core::InternalError;

// The definition of a built-in name: body `name`(p1, ..., pk) over the
// signature's parameters, or the parameterless primitive `name` : U.
// Every name the module and `Tensor` pass is in the tables; any other is an
// internal error.
Expected<OpDef, InternalError> builtin_op_definition(std::string_view name);

// The built-in `OP` objects of the module, in the order they are added.
inline constexpr const auto& kModuleBuiltinOpNames = core::kBuiltinModuleOpNames;

// The definitions `Tensor`'s operators and methods call (the registry's rows
// with a `Tensor` position), each built on first use and shared for the
// rest of the process. Null for any other name.
using TensorOpDefinition = Expected<OpDefPtr, InternalError>;
const TensorOpDefinition* tensor_op_definition(std::string_view name);
inline constexpr const auto& kTensorOpNames = core::kBuiltinTensorOpNames;

}  // namespace ormik::frontend
