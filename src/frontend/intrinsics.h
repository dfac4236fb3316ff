// The built-in functions the core language knows: their dependently typed
// signatures, and the set of every name the compiler treats as built in
// (the signatures' names and the primitives that the passes elaborate).
//
// Both tables are built on first use, once per process, and never changed.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expr.h"

namespace ormik::frontend {

using SignatureMap = std::map<std::string, core::Expr, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

// The 35 (name, signature) pairs in the order they are built; every
// signature is a Pi without locations.
std::vector<std::pair<std::string, core::Expr>> build_builtin_signatures();
SignatureMap build_builtin_signature_map(std::vector<std::pair<std::string, core::Expr>> pairs);

// BUILTIN_SIGNATURES: name -> signature.
const SignatureMap& builtin_signatures();
// The signature of `name`, or null.
const core::Expr* builtin_signature(std::string_view name);

// BUILTIN_NAMES: the signatures' names and the type_checker primitives (48).
const NameSet& builtin_names();
// Exact, byte-wise membership in BUILTIN_NAMES.
bool is_builtin_name(std::string_view name);

}  // namespace ormik::frontend
