// The registry of built-in functions: one row per name that the compiler
// knows by itself (core/builtins.inc), and everything each stage needs to
// know of it: its signature, what kind of operation it is, whether the
// module and `Tensor` offer it, how evaluation folds it, how the printer
// shows it and how the JAX back end emits it. Stages switch on the id; the
// name tables they used to keep are views of these rows.
//
// A name that is not a row (a user's op, a helper, a local) is
// BuiltinId::None, whose row is empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/env.h"
#include "core/error.h"
#include "core/expr.h"

namespace ormik::core {

// What kind of operation a built-in is, as a small set.
using BuiltinTraits = uint8_t;
// Applied to each scalar on its own: over a tuple, record or list the
// result is built leaf by leaf.
inline constexpr BuiltinTraits kLeafwise = 1u << 0;
// Computes on numbers: a string, type or function among its operands'
// leaves has no value to compute with.
inline constexpr BuiltinTraits kNumeric = 1u << 1;
// Compares two values (strings compare too).
inline constexpr BuiltinTraits kComparison = 1u << 2;
// Builds a tensor of numbers from a value.
inline constexpr BuiltinTraits kBuildsTensors = 1u << 3;
// Arithmetic on dimensions: unification hands its equations to the shape
// solver.
inline constexpr BuiltinTraits kShapeArith = 1u << 4;
// Draws random numbers: a call needs a random key of its own.
inline constexpr BuiltinTraits kRandom = 1u << 5;

// How the JAX back end emits a call. Plain data: the back end reads it.
enum class CodegenForm : uint8_t {
  None,       // no form: a call cannot be emitted (no row may have it)
  Lowered,    // A-normal form makes a statement of its own of every call
  Escape,     // the call names the JAX function it calls (`jaxlib`)
  Infix,      // (a0 symbol a1)
  Division,   // as Infix, but floor division for an integer result
  Call,       // `text` with each "{}" taking the next argument
  FloatCall,  // as Call, computed in floats: an integer or boolean result is cast back
  Reduction,  // `text` is the function: text(a0, axis=<the other arguments>)
  Special,    // a case of its own in the back end
};

// The printer's special forms of an application (infix comes from the
// symbol). Each applies only under its conditions, else the general form.
enum class PrintForm : uint8_t {
  General,  // f(a, b)
  Method,   // x.sum(0, 1), from a tuple of axes
  Call,     // x.reshape([2, 3])
  GetAttr,  // x.shape
  Slice,    // 1:3
};

enum class BuiltinId : uint8_t {
#define ORMIK_BUILTIN(id, ...) id,
#include "core/builtins.inc"
#undef ORMIK_BUILTIN
  None,  // not a built-in
};

inline constexpr size_t kBuiltinCount = static_cast<size_t>(BuiltinId::None);

// The columns that are plain data. The signature and the value function are
// reached through the functions below.
struct BuiltinInfo {
  std::string_view name;
  BuiltinTraits traits;
  uint8_t module_position;  // from 1; 0: not a module OP
  uint8_t tensor_position;  // from 1; 0: not called by `Tensor`
  std::string_view symbol;
  CodegenForm codegen;
  std::string_view codegen_text;
  PrintForm print;
};

// Indexed by BuiltinId; the last row stands for BuiltinId::None.
inline constexpr BuiltinInfo kBuiltins[kBuiltinCount + 1] = {
#define ORMIK_BUILTIN(id, name, signature, traits, module, tensor, value, symbol, codegen, text, print) \
  {name, traits, module, tensor, symbol, CodegenForm::codegen, text, PrintForm::print},
#include "core/builtins.inc"
#undef ORMIK_BUILTIN
    {"", 0, 0, 0, "", CodegenForm::None, "", PrintForm::General},
};

constexpr const BuiltinInfo& builtin_info(BuiltinId id) { return kBuiltins[static_cast<size_t>(id)]; }
constexpr std::string_view builtin_name(BuiltinId id) { return builtin_info(id).name; }
constexpr bool builtin_has(BuiltinId id, BuiltinTraits traits) { return (builtin_info(id).traits & traits) != 0; }

// ---------------------------------------------------------------------------
// Name -> id. On the hot paths (every application the elaborator, the
// evaluator, unification and the back end meet), so it is a hash of the
// name's bytes into an open-addressed table built at compile time, and one
// comparison; names too short or too long to be a row are refused first.

namespace builtins_detail {

constexpr uint32_t hash(std::string_view s) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (char c : s) {
    h ^= static_cast<uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

inline constexpr size_t kSlots = 128;  // a power of two, over twice the rows
inline constexpr uint8_t kEmpty = 0xff;
static_assert(kBuiltinCount < kEmpty && 2 * kBuiltinCount < kSlots);

constexpr std::array<uint8_t, kSlots> make_slots() {
  std::array<uint8_t, kSlots> slots{};
  for (uint8_t& s : slots) s = kEmpty;
  for (size_t i = 0; i < kBuiltinCount; ++i) {
    size_t at = hash(kBuiltins[i].name) & (kSlots - 1);
    while (slots[at] != kEmpty) at = (at + 1) & (kSlots - 1);
    slots[at] = static_cast<uint8_t>(i);
  }
  return slots;
}
inline constexpr std::array<uint8_t, kSlots> kSlotTable = make_slots();

constexpr size_t min_length() {
  size_t n = kBuiltins[0].name.size();
  for (size_t i = 0; i < kBuiltinCount; ++i) n = kBuiltins[i].name.size() < n ? kBuiltins[i].name.size() : n;
  return n;
}
constexpr size_t max_length() {
  size_t n = 0;
  for (size_t i = 0; i < kBuiltinCount; ++i) n = kBuiltins[i].name.size() > n ? kBuiltins[i].name.size() : n;
  return n;
}
inline constexpr size_t kMinLength = min_length();
inline constexpr size_t kMaxLength = max_length();

}  // namespace builtins_detail

// The built-in of exactly this name (bytes compared, no normalisation), or
// BuiltinId::None.
constexpr BuiltinId builtin_id(std::string_view name) {
  using namespace builtins_detail;
  if (name.size() < kMinLength || name.size() > kMaxLength) return BuiltinId::None;
  for (size_t at = hash(name) & (kSlots - 1);; at = (at + 1) & (kSlots - 1)) {
    const uint8_t row = kSlotTable[at];
    if (row == kEmpty) return BuiltinId::None;
    if (kBuiltins[row].name == name) return static_cast<BuiltinId>(row);
  }
}

// The built-in an application head names: an unqualified variable's name.
inline BuiltinId builtin_of_head(const Expr& head) {
  const auto* v = as<Expr::Var>(head);
  return v && !v->qualifier ? builtin_id(v->name) : BuiltinId::None;
}

// ---------------------------------------------------------------------------
// The module's built-in OP objects and the definitions `Tensor` calls, in
// their orders (their columns' positions).

namespace builtins_detail {

template <uint8_t BuiltinInfo::*Position>
constexpr size_t count_positions() {
  size_t n = 0;
  for (size_t i = 0; i < kBuiltinCount; ++i) n += kBuiltins[i].*Position != 0;
  return n;
}

// The rows by position; every position from 1 to the count is taken once
// (checked at compile time).
template <uint8_t BuiltinInfo::*Position>
constexpr std::array<BuiltinId, count_positions<Position>()> ids_by_position() {
  std::array<BuiltinId, count_positions<Position>()> out{};
  std::array<bool, count_positions<Position>()> taken{};
  for (size_t i = 0; i < kBuiltinCount; ++i) {
    const size_t p = kBuiltins[i].*Position;
    if (p == 0) continue;
    if (p > out.size() || taken[p - 1]) throw "a position is out of range or taken twice";
    taken[p - 1] = true;
    out[p - 1] = static_cast<BuiltinId>(i);
  }
  return out;
}

template <size_t N>
constexpr std::array<std::string_view, N> names_of(const std::array<BuiltinId, N>& ids) {
  std::array<std::string_view, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = builtin_name(ids[i]);
  return out;
}

}  // namespace builtins_detail

inline constexpr auto kBuiltinModuleOps = builtins_detail::ids_by_position<&BuiltinInfo::module_position>();
inline constexpr auto kBuiltinTensorOps = builtins_detail::ids_by_position<&BuiltinInfo::tensor_position>();
inline constexpr auto kBuiltinModuleOpNames = builtins_detail::names_of(kBuiltinModuleOps);
inline constexpr auto kBuiltinTensorOpNames = builtins_detail::names_of(kBuiltinTensorOps);

// ---------------------------------------------------------------------------
// The columns that are functions.

// The built-in's signature, a Pi type without locations; null for a
// primitive without one (and for None). Built on first use, once per
// process (thread-safe), and never changed.
const Expr* builtin_signature(BuiltinId id);
// A new copy of the signature, as the table builds it; for a row with one.
Expr build_builtin_signature(BuiltinId id);

// A value function: the evaluated arguments (taken over) and the
// application's environment give the folded term.
using BuiltinValueFn = Result<Expr> (*)(ExprList args, const Env& env);
// Indexed by BuiltinId (None included): null where evaluation folds nothing.
extern const BuiltinValueFn kBuiltinValueFns[kBuiltinCount + 1];
inline BuiltinValueFn builtin_value_fn(BuiltinId id) { return kBuiltinValueFns[static_cast<size_t>(id)]; }

}  // namespace ormik::core
