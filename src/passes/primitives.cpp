// The four passes' primitive tables, read off one grid.
#include "passes/primitives.h"

#include <string_view>
#include <type_traits>

#include "core/builtins.h"

namespace ormik::passes {
namespace {

struct PrimitiveRow {
  std::string_view name;
  PrimitiveHandler<TypeChecker> type_checker;
  PrimitiveHandler<AddCasts> add_casts;
  PrimitiveHandler<Mapper> mapper;
  PrimitiveHandler<InstantiateHelpers> instantiate_helpers;
};

// A primitive per row, a pass per column: the handler of that primitive in
// that pass (primitives.h says which rule each one is). An empty cell: the
// pass has no entry, and an application of the primitive there is typed by
// its built-in signature like any other call.
constexpr PrimitiveRow kPrimitives[] = {
    {"map", type_checker_handle_map, add_casts_handle_map, mapper_handle_map, instantiate_helpers_handle_map},
    {"sum", type_checker_handle_sum, add_casts_handle_sum, mapper_handle_sum, instantiate_helpers_handle_sum},
    {"max", type_checker_handle_max, add_casts_handle_max, mapper_handle_max, instantiate_helpers_handle_max},
    {"min", type_checker_handle_min, add_casts_handle_min, mapper_handle_min, instantiate_helpers_handle_min},
    {"avg", type_checker_handle_avg, add_casts_handle_avg, mapper_handle_avg, instantiate_helpers_handle_avg},
    {"unsqueeze", type_checker_handle_unsqueeze, add_casts_handle_unsqueeze,
     mapper_handle_unsqueeze, instantiate_helpers_handle_unsqueeze},
    {"shuffle", type_checker_handle_shuffle, nullptr, nullptr, nullptr},
    {"reshape", type_checker_handle_reshape, add_casts_handle_reshape,
     mapper_handle_reshape, instantiate_helpers_handle_reshape},
    {"permute", type_checker_handle_permute, add_casts_handle_permute,
     mapper_handle_permute, instantiate_helpers_handle_permute},
    {"concat", nullptr, nullptr, mapper_handle_concat, instantiate_helpers_handle_concat},
    {"__concat_dim__", nullptr, nullptr, mapper_handle_concat_dim, instantiate_helpers_handle_concat_dim},
    {"jaxlib", type_checker_handle_jaxlib, add_casts_handle_jaxlib,
     mapper_handle_jaxlib, instantiate_helpers_handle_jaxlib},
    {"__slice__", type_checker_handle_slice, add_casts_handle_slice,
     mapper_handle_slice, instantiate_helpers_handle_slice},
    {"__getattr__", type_checker_handle_getattr, add_casts_handle_getattr,
     mapper_handle_getattr, instantiate_helpers_handle_getattr},
    {"__tuple_get__", type_checker_handle_tuple_get, add_casts_handle_tuple_get,
     nullptr, instantiate_helpers_handle_tuple_get},
    {"adapt", type_checker_handle_adapt, add_casts_handle_adapt,
     mapper_handle_adapt, instantiate_helpers_handle_adapt},
    {"__ormik_vjp__", type_checker_handle_vjp, add_casts_handle_vjp,
     mapper_handle_vjp, instantiate_helpers_handle_vjp},
};

template <class P>
PrimitiveHandler<P> column(const PrimitiveRow& row) {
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
const PrimitiveTable<P>& primitives() {
  static const PrimitiveTable<P> table = [] {
    PrimitiveTable<P> built;
    for (const PrimitiveRow& row : kPrimitives) {
      if (const PrimitiveHandler<P> handler = column<P>(row)) built.emplace(row.name, handler);
    }
    return built;
  }();
  return table;
}

}  // namespace

const PrimitiveTable<TypeChecker>& type_checker_primitives() { return primitives<TypeChecker>(); }
const PrimitiveTable<AddCasts>& add_casts_primitives() { return primitives<AddCasts>(); }
const PrimitiveTable<Mapper>& mapper_primitives() { return primitives<Mapper>(); }
const PrimitiveTable<InstantiateHelpers>& instantiate_helpers_primitives() {
  return primitives<InstantiateHelpers>();
}

bool is_builtin_name(std::string_view name) {
  const core::BuiltinId id = core::builtin_id(name);
  return (id != core::BuiltinId::None && core::builtin_signature(id)) || type_checker_primitives().count(name) != 0;
}

}  // namespace ormik::passes
