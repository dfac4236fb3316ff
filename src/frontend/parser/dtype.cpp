/*
 * Maps a dtype's string name to a core element type: an optional "torch." prefix is stripped, then
 * a fixed table is scanned for the name, and the matching row's element kind and bit width pick
 * the core constructor.
 */
#include "frontend/parser/dtype.h"

namespace ormik::frontend {

namespace {

enum class Elem : uint8_t { Bool, Int, Float, BFloat };

struct DtypeRow {
  std::string_view name;
  Elem elem;
  // Width passed to the int or float constructor; Bool rows carry 0 because bool_t takes none.
  uint8_t bits;
};

// Each name plain and with PyTorch's "torch." prefix.
constexpr DtypeRow kDtypes[] = {
    {"bool", Elem::Bool, 0},       {"bool_", Elem::Bool, 0},      {"int8", Elem::Int, 8},
    {"int16", Elem::Int, 16},      {"int32", Elem::Int, 32},      {"int64", Elem::Int, 64},
    {"float16", Elem::Float, 16},  {"float32", Elem::Float, 32},  {"float64", Elem::Float, 64},
    {"bfloat16", Elem::BFloat, 16},
};

}  // namespace

std::optional<core::Expr> element_type_of_dtype_name(std::string_view name) {
  constexpr std::string_view torch = "torch.";
  const bool prefixed = name.substr(0, torch.size()) == torch;
  if (prefixed) name.remove_prefix(torch.size());
  for (const DtypeRow& row : kDtypes) {
    if (row.name != name) continue;
    // PyTorch spells no "bool_".
    if (prefixed && row.name == "bool_") return std::nullopt;
    switch (row.elem) {
      case Elem::Bool: return core::mk::bool_t();
      case Elem::Int: return core::mk::int_t(row.bits);
      case Elem::Float: return core::mk::float_t(row.bits);
      // A bfloat row becomes a 16-bit float with the extra flag set, so "bfloat16" and "float16"
      // differ only in that flag.
      case Elem::BFloat: return core::mk::float_t(row.bits, true);
    }
  }
  return std::nullopt;
}

}  // namespace ormik::frontend
