// The four passes' primitive tables, read off one grid.
#include "passes/primitives.h"

#include <string_view>
#include <type_traits>

#include "passes/common/access_rules.h"
#include "passes/common/concat.h"
#include "passes/common/jaxlib.h"
#include "passes/common/map_rule.h"
#include "passes/common/reducer_rule.h"
#include "passes/common/shape_ops.h"
#include "passes/common/unsqueeze_rule.h"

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
// that pass. A rule template in a cell is instantiated for its column's
// pass. An empty cell: the pass has no entry, and an application of the
// primitive there is typed by its built-in signature like any other call.
constexpr PrimitiveRow kPrimitives[] = {
    // primitive       type_checker           add_casts              mapper                  instantiate_helpers
    {"map",            handle_map_rule,       handle_map_rule,       handle_map_rule,        handle_map_rule},
    {"sum",            handle_reducer<"sum">, handle_reducer<"sum">, handle_reducer<"sum">,  handle_reducer<"sum">},
    {"max",            handle_reducer<"max">, handle_reducer<"max">, handle_reducer<"max">,  handle_reducer<"max">},
    {"min",            handle_reducer<"min">, handle_reducer<"min">, handle_reducer<"min">,  handle_reducer<"min">},
    {"avg",            handle_reducer<"avg">, handle_reducer<"avg">, handle_reducer<"avg">,  handle_reducer<"avg">},
    {"unsqueeze",      handle_unsqueeze_rule, handle_unsqueeze_rule, handle_unsqueeze_rule,  handle_unsqueeze_rule},
    {"shuffle",        handle_shuffle_rule,   nullptr,               nullptr,                nullptr},
    {"reshape",        handle_reshape_rule,   handle_reshape_rule,   handle_reshape_rule,    handle_reshape_rule},
    {"permute",        handle_permute_rule,   handle_permute_rule,   handle_permute_rule,    handle_permute_rule},
    {"concat",         nullptr,               nullptr,               handle_concat_rule,     handle_concat_rule},
    {"__concat_dim__", nullptr,               nullptr,               handle_concat_dim_rule, handle_concat_dim_rule},
    {"jaxlib",         handle_jaxlib_rule,    handle_jaxlib_rule,    handle_jaxlib_rule,     handle_jaxlib_rule},
    {"__slice__",      handle_slice_rule,     handle_slice_rule,     handle_slice_rule,      handle_slice_rule},
    {"__getattr__",    handle_getattr_rule,   handle_getattr_rule,   handle_getattr_rule,    handle_getattr_rule},
    {"__tuple_get__",  handle_tuple_get_rule, handle_tuple_get_rule, nullptr,                handle_tuple_get_rule},
    // Where a pass has a handler of its own (primitives.h).
    {"adapt",          type_checker_handle_adapt, add_casts_handle_adapt, mapper_handle_adapt,
                       instantiate_helpers_handle_adapt},
    {"__ormik_vjp__",  handle_vjp_rule,       handle_vjp_rule,       mapper_handle_vjp,
                       instantiate_helpers_handle_vjp},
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

}  // namespace ormik::passes
