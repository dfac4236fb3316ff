// Mapped application: a function whose explicit parameters declare how many
// trailing tensor dimensions they consume (the rank word) may be applied to
// arguments with more leading dimensions than that; it then applies slice by
// slice and stacks the results along those dimensions.
//
// `compute_map_app_result` gives such an application its type; the two
// builders write it out as explicit `map` applications over lambdas with
// fresh "map_arg__{}" parameters. Rank words compare as unsigned numbers, so
// the all-ones word (any rank) never maps.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/env.h"
#include "core/error.h"
#include "core/expr.h"
#include "core/state.h"

namespace ormik::passes {

// The rank an argument of this type brings: the length of a literal shape
// list (of every level of a tensor of tensors), 1 for a tensor type with any
// other shape, 0 for any other type. The type is read as it stands (nothing
// evaluated or substituted).
uint64_t mapping_rank(const core::Expr& type);

// Whether evaluating `term` may draw random numbers: it applies `rand`,
// `randn` or `shuffle`, or a function that is not built in (an op, whose
// body may draw). A term the passes would copy must then be bound once.
bool may_draw_random(const core::Expr& term);

// Names spelled "map_arg__{}" that a term reads or binds. A fresh name is
// drawn past them: the map's lambda would capture a program's own
// `map_arg__1` (a parameter or a let) that its body reads.
using MapArgNames = std::set<std::string, std::less<>>;
void collect_map_arg_names(const core::Expr& term, MapArgNames& out);
// The next "map_arg__{}" name of the counter that is not in `avoid`.
std::string map_arg_name(uint64_t& counter, const MapArgNames& avoid);

struct RankedArg {
  uint64_t rank;
  core::Expr term;
};

struct RankedParam {
  std::string name;
  uint64_t expected;  // the parameter's rank word
  uint64_t actual;    // the mapping rank of its argument
};

// `head(args...)`, with one level of `map` per excess dimension: each level
// maps the arguments with the greatest excess over their rank word. Arguments
// beyond `ranks` are never mapped. Fresh names come from `counter`, level by
// level from the outside in, in argument order within a level. An argument
// left out of a level moves into its lambda, unless it may draw random
// numbers: then every argument of the level that may draw is bound by a let
// around it, in argument order, so each draw happens once, as written.
// The argument terms are taken over.
core::Expr build_mapped_application(const core::Expr& head, std::vector<RankedArg> args,
                                    const std::vector<uint64_t>& ranks, uint64_t& counter);

// The same for a function body: mapped parameters are renamed in `body` to
// the fresh names of the innermost level they reach.
core::Expr build_mapped_application_scoped(core::Expr body, std::vector<RankedParam> params,
                                           uint64_t& counter);

// The type of an application whose checked argument types are `arg_types`,
// whose parameters have the rank words `ranks` and whose result type
// (evaluated for this call) is `result_type`: the result type widened in
// front by the mapped prefix, after the prefixes of all arguments were
// broadcast against each other (for their effect on the state). The prefix
// is as long as the longest; at each position, counted from the inner end,
// it holds the first dimension in argument order that is not the literal 0
// or 1 (those broadcast to it), else the first there, which is the dimension
// the explicit `map` form maps over at that level. With no
// arguments, `result_type` as given; otherwise the type zonked and
// evaluated under `env`. Errors of evaluation and broadcasting are returned;
// with `failing_arg` given, the index of the argument whose type or
// dimensions failed is written there, or SIZE_MAX when the failure concerns
// none in particular.
core::Result<core::Expr> compute_map_app_result(const core::ExprList& arg_types,
                                                const std::vector<uint64_t>& ranks,
                                                core::Expr result_type, core::ElabState& state,
                                                const core::Env& env, size_t* failing_arg = nullptr);

}  // namespace ormik::passes
