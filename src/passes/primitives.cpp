// The four passes' primitive tables, read off one grid.
#include "passes/primitives.h"

#include <string_view>
#include <type_traits>

#include "core/builtins.h"

namespace ormik::passes {
namespace {

using core::BuiltinId;

struct PrimitiveRow {
  BuiltinId id;
  PrimitiveHandler<TypeChecker> type_checker = nullptr;
  PrimitiveHandler<AddCasts> add_casts = nullptr;
  PrimitiveHandler<Mapper> mapper = nullptr;
  PrimitiveHandler<InstantiateHelpers> instantiate_helpers = nullptr;
};

// A built-in per row, a pass per column: the handler of that built-in in
// that pass (primitives.h says which rule each one is). An empty cell: the
// pass has no entry, and an application of the built-in there is typed by
// its signature like any other call. Every built-in of the registry has
// its row, empty ones included, so that a new one is placed here on
// purpose (checked below).
constexpr PrimitiveRow kPrimitives[] = {
    {BuiltinId::Map, type_checker_handle_map, add_casts_handle_map, mapper_handle_map,
     instantiate_helpers_handle_map},
    {BuiltinId::Sum, type_checker_handle_sum, add_casts_handle_sum, mapper_handle_sum,
     instantiate_helpers_handle_sum},
    {BuiltinId::Max, type_checker_handle_max, add_casts_handle_max, mapper_handle_max,
     instantiate_helpers_handle_max},
    {BuiltinId::Min, type_checker_handle_min, add_casts_handle_min, mapper_handle_min,
     instantiate_helpers_handle_min},
    {BuiltinId::Avg, type_checker_handle_avg, add_casts_handle_avg, mapper_handle_avg,
     instantiate_helpers_handle_avg},
    {BuiltinId::Unsqueeze, type_checker_handle_unsqueeze, add_casts_handle_unsqueeze,
     mapper_handle_unsqueeze, instantiate_helpers_handle_unsqueeze},
    {BuiltinId::Shuffle, type_checker_handle_shuffle, nullptr, nullptr, nullptr},
    {BuiltinId::Reshape, type_checker_handle_reshape, add_casts_handle_reshape,
     mapper_handle_reshape, instantiate_helpers_handle_reshape},
    {BuiltinId::Permute, type_checker_handle_permute, add_casts_handle_permute,
     mapper_handle_permute, instantiate_helpers_handle_permute},
    {BuiltinId::Concat, nullptr, nullptr, mapper_handle_concat, instantiate_helpers_handle_concat},
    {BuiltinId::ConcatDim, nullptr, nullptr, mapper_handle_concat_dim, instantiate_helpers_handle_concat_dim},
    {BuiltinId::Jaxlib, type_checker_handle_jaxlib, add_casts_handle_jaxlib,
     mapper_handle_jaxlib, instantiate_helpers_handle_jaxlib},
    {BuiltinId::Slice, type_checker_handle_slice, add_casts_handle_slice,
     mapper_handle_slice, instantiate_helpers_handle_slice},
    {BuiltinId::GetAttr, type_checker_handle_getattr, add_casts_handle_getattr,
     mapper_handle_getattr, instantiate_helpers_handle_getattr},
    {BuiltinId::TupleGet, type_checker_handle_tuple_get, add_casts_handle_tuple_get,
     nullptr, instantiate_helpers_handle_tuple_get},
    {BuiltinId::Adapt, type_checker_handle_adapt, add_casts_handle_adapt,
     mapper_handle_adapt, instantiate_helpers_handle_adapt},
    {BuiltinId::Vjp, type_checker_handle_vjp, add_casts_handle_vjp,
     mapper_handle_vjp, instantiate_helpers_handle_vjp},
    // No pass has a handler: typed by their signatures everywhere.
    {BuiltinId::Pos}, {BuiltinId::Neg}, {BuiltinId::Add}, {BuiltinId::Sub}, {BuiltinId::Mul},
    {BuiltinId::Truediv}, {BuiltinId::Pow}, {BuiltinId::Eq}, {BuiltinId::Ne}, {BuiltinId::Lt},
    {BuiltinId::Le}, {BuiltinId::Gt}, {BuiltinId::Ge}, {BuiltinId::Exp}, {BuiltinId::Log},
    {BuiltinId::Sqrt}, {BuiltinId::Larger}, {BuiltinId::Smaller}, {BuiltinId::Append},
    {BuiltinId::Matmul}, {BuiltinId::DotGeneral}, {BuiltinId::ConvGeneralDilated},
    {BuiltinId::ReduceWindowAvg}, {BuiltinId::Broadcast}, {BuiltinId::Iota}, {BuiltinId::Seq},
    {BuiltinId::Replicate}, {BuiltinId::Rep}, {BuiltinId::Cast}, {BuiltinId::Rand},
    {BuiltinId::Randn}, {BuiltinId::Loopy},
    // Made by the back end after the passes: none of them meets one.
    {BuiltinId::Gather}, {BuiltinId::RngSplit}, {BuiltinId::RngSplitBatch}, {BuiltinId::RngSplitTree},
    {BuiltinId::LeadingDim},
};

// The first built-in with no row in the grid or with two, as its row's
// index in core/builtins.inc (from 0; the count of rows for a row naming
// None), or -1 when each has one.
constexpr int first_gap_in_grid() {
  int rows[core::kBuiltinCount + 1] = {};
  for (const PrimitiveRow& row : kPrimitives) ++rows[static_cast<size_t>(row.id)];
  for (size_t i = 0; i <= core::kBuiltinCount; ++i) {
    if (rows[i] != (i < core::kBuiltinCount ? 1 : 0)) return static_cast<int>(i);
  }
  return -1;
}
static_assert(first_gap_in_grid() == -1,
              "a built-in has no row in the grid, or two: the number is its row in core/builtins.inc");

template <class P>
constexpr PrimitiveHandler<P> column(const PrimitiveRow& row) {
  if constexpr (std::is_same_v<P, TypeChecker>) {
    return row.type_checker;
  } else if constexpr (std::is_same_v<P, AddCasts>) {
    return row.add_casts;
  } else if constexpr (std::is_same_v<P, Mapper>) {
    return row.mapper;
  } else {
    static_assert(std::is_same_v<P, InstantiateHelpers>);
    return row.instantiate_helpers;
  }
}

template <class P>
constexpr PrimitiveTable<P> table_of_grid() {
  PrimitiveTable<P> table;
  for (const PrimitiveRow& row : kPrimitives) table.handlers[static_cast<size_t>(row.id)] = column<P>(row);
  return table;
}

constinit const PrimitiveTable<TypeChecker> kTypeChecker = table_of_grid<TypeChecker>();
constinit const PrimitiveTable<AddCasts> kAddCasts = table_of_grid<AddCasts>();
constinit const PrimitiveTable<Mapper> kMapper = table_of_grid<Mapper>();
constinit const PrimitiveTable<InstantiateHelpers> kInstantiateHelpers = table_of_grid<InstantiateHelpers>();

}  // namespace

const PrimitiveTable<TypeChecker>& type_checker_primitives() { return kTypeChecker; }
const PrimitiveTable<AddCasts>& add_casts_primitives() { return kAddCasts; }
const PrimitiveTable<Mapper>& mapper_primitives() { return kMapper; }
const PrimitiveTable<InstantiateHelpers>& instantiate_helpers_primitives() { return kInstantiateHelpers; }

bool is_builtin_name(std::string_view name) {
  const core::BuiltinId id = core::builtin_id(name);
  return (id != BuiltinId::None && core::builtin_signature(id)) || kTypeChecker.find(id) != nullptr;
}

}  // namespace ormik::passes
