/*
 * Builds the process-wide built-in signature map and name set from the core registry, and makes
 * OpDef definitions for built-in names. build_builtin_signatures walks every registry id and keeps
 * those with a signature; build_builtin_signature_map sorts them by name into the map.
 * builtin_signatures and builtin_names cache their results in function-local statics.
 * builtin_op_definition wraps a signature in a lambda that calls the name with its explicit
 * parameters, or otherwise makes a parameterless primitive of type U. tensor_op_definition caches
 * one such definition per Tensor operator name, each in its own static.
 */
#include "frontend/intrinsics.h"

#include <algorithm>
#include <array>
#include <memory>

#include "platform/base/format.h"

#include "core/elaborator/pass.h"

namespace ormik::frontend {

using core::Expr;
namespace mk = core::mk;

std::vector<std::pair<std::string, Expr>> build_builtin_signatures() {
  std::vector<std::pair<std::string, Expr>> sigs;
  sigs.reserve(core::kBuiltinCount);
  for (size_t i = 0; i < core::kBuiltinCount; ++i) {
    // The loop casts every index from 0 to kBuiltinCount-1, so rows are visited in registry order.
    const auto id = static_cast<core::BuiltinId>(i);
    // Rows without a signature are skipped, so sigs can end up shorter than kBuiltinCount.
    if (core::builtin_signature(id)) sigs.emplace_back(core::builtin_name(id), core::build_builtin_signature(id));
  }
  return sigs;
}

SignatureMap build_builtin_signature_map(std::vector<std::pair<std::string, Expr>> pairs) {
  // The stable sort keeps the first-built pair first among equal names, and emplace_hint then
  // keeps only that one, because map emplace ignores a duplicate key.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  SignatureMap map;
  // The pairs already arrive in key order, so hinting at end() makes each insertion amortised
  // constant.
  for (auto& [name, sig] : pairs) map.emplace_hint(map.end(), std::move(name), std::move(sig));
  return map;
}

const SignatureMap& builtin_signatures() {
  // Function-local static initialisation runs once and is thread-safe, so every caller sees the
  // same table.
  static const SignatureMap table = build_builtin_signature_map(build_builtin_signatures());
  return table;
}

// Looks up through the registry rather than the map, so a name that is not a row yields null, as
// `Exp` does in the tests.
const Expr* builtin_signature(std::string_view name) { return core::builtin_signature(core::builtin_id(name)); }

const NameSet& builtin_names() {
  static const NameSet names = [] {
    NameSet set;
    for (const auto& entry : builtin_signatures()) set.insert(entry.first);
    // Type-checker primitives join the signature names; any name already present is absorbed by
    // the set.
    for (std::string_view name : passes::type_checker_primitives().names()) set.emplace(name);
    return set;
  }();
  return names;
}

bool is_primitive_of_any_pass(std::string_view name) {
  return is_builtin_name(name) || passes::add_casts_primitives().contains(name) ||
         passes::mapper_primitives().contains(name) || passes::instantiate_helpers_primitives().contains(name);
}

}  // namespace ormik::frontend

namespace ormik::frontend {

Expected<OpDef, InternalError> builtin_op_definition(std::string_view name) {
  std::string def_name(name);
  if (const Expr* sig = builtin_signature(name)) {
    // A signature that is not a Pi is reported as an InternalError instead of being dereferenced.
    const auto* pi = core::as<Expr::Pi>(*sig);
    if (!pi) return InternalError{format("built-in signature `{}` is not a Pi", name)};
    std::vector<std::string> params;
    core::ExprList args;
    args.reserve(pi->explicit_params.size());
    // Each explicit parameter becomes both a lambda parameter and a variable argument, so for
    // `__add__` the parameters x and y give the body `__add__(x, y)`. Implicit parameters stay
    // only in the cloned signature.
    for (const auto& p : pi->explicit_params) {
      params.push_back(p.name);
      args.push_back(mk::var(p.name));
    }
    Expr body = mk::call(def_name, std::move(args));
    // The Pi is cloned because the signature is owned by the static table; the lambda has no
    // location, and the OpDef gets a fresh env_new() and three empty members.
    return OpDef{std::move(def_name), core::LamData{std::move(params), std::move(body), std::nullopt},
                 core::clone_pi_data(*pi), core::env_new(), {}, {}, {}};
  }
  // A built-in name without a signature gets no parameters, type U, and a body that is just its
  // own variable.
  if (is_builtin_name(name)) {
    Expr body = mk::var(def_name);
    return OpDef{std::move(def_name), core::LamData{{}, std::move(body), std::nullopt},
                 core::PiData{{}, {}, mk::u(), std::nullopt}, core::env_new(), {}, {}, {}};
  }
  return InternalError{format("missing built-in signature or primitive for `{}`", name)};
}

namespace {

template <size_t I>
const TensorOpDefinition& tensor_op_slot() {
  static const TensorOpDefinition def = [] () -> TensorOpDefinition {
    auto made = builtin_op_definition(kTensorOpNames[I]);
    if (!made) return std::move(made).error();
    // A shared_ptr to const lets every caller share one immutable definition.
    return OpDefPtr(std::make_shared<const OpDef>(std::move(made).value()));
  }();
  return def;
}

template <size_t... I>
constexpr auto tensor_op_slots(std::index_sequence<I...>) {
  // Builds a function-pointer array indexed like kTensorOpNames, so a runtime index can reach the
  // compile-time slot.
  return std::array<const TensorOpDefinition& (*)(), sizeof...(I)>{&tensor_op_slot<I>...};
}

}  // namespace

const TensorOpDefinition* tensor_op_definition(std::string_view name) {
  // One function-local static per name: each is built by its first reader,
  // and readers that arrive meanwhile wait for it.
  static constexpr auto slots = tensor_op_slots(std::make_index_sequence<std::size(kTensorOpNames)>());
  // Linear scan with exact string comparison; the first matching index picks its slot, and a name
  // not in the list gives null.
  for (size_t i = 0; i < std::size(kTensorOpNames); ++i) {
    if (kTensorOpNames[i] == name) return &slots[i]();
  }
  return nullptr;
}

}  // namespace ormik::frontend
