// CoreValue: a variable or a literal built from numbers, strings, lists,
// tensors, tuples and records. The atoms of A-normal form; `value_to_expr`
// turns the literal ones back into terms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/expr.h"

namespace ormik::core {

struct CoreValue;
using CoreValueList = std::vector<CoreValue>;
using CoreValueFields = std::vector<std::pair<std::string, CoreValue>>;

struct CoreValue {
  struct Var {
    std::string name;
  };
  struct Int {
    int64_t value;
  };
  struct Float {
    double value;
  };
  struct String {
    std::string value;
  };
  struct List {
    CoreValueList elems;
  };
  struct Tensor {
    CoreValueList elems;
  };
  struct Tuple {
    CoreValueList elems;
  };
  struct Record {
    CoreValueFields fields;  // in field order
  };

  // The order of the alternatives is part of the type: do not reorder.
  using Variant = std::variant<Var, Int, Float, String, List, Tensor, Tuple, Record>;
  Variant v;

  template <class T,
            class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                     !std::is_same_v<std::decay_t<T>, CoreValue>>>
  CoreValue(T&& x) : v(std::forward<T>(x)) {}
  CoreValue(const CoreValue&) = default;
  CoreValue(CoreValue&&) noexcept = default;
  CoreValue& operator=(const CoreValue&) = default;
  CoreValue& operator=(CoreValue&&) noexcept = default;
  ~CoreValue() = default;
};

// The literal term a value stands for, without locations; nothing when a
// Var occurs anywhere in it (callers build variable terms themselves).
std::optional<Expr> value_to_expr(const CoreValue& value);

// One-line debugging text, as in `List([Int(1), Var("x")])`.
void debug_core_value(std::string& out, const CoreValue& value);
inline void format_value(std::string& out, const CoreValue& value) { debug_core_value(out, value); }

}  // namespace ormik::core
