// Random-key threading: the step between A-normal form and source
// generation that makes JAX keys explicit.
//
// The core language draws with `rand`, `randn` and `shuffle`, which take no
// key; JAX draws only from keys. This pass finds the program's functions
// that draw (directly, through calls of other such functions, or inside the
// lifted functions of `map`, `adapt` and `loopy`), gives each a key
// parameter, splits the key before every draw and before every call of
// another drawing function, and makes it return (next key, value). The
// runner then hands the entry a fresh key per run and keeps element 1.
//
// Analysis. A function is random at its first statement that draws, calls
// a function already known to be random, or holds a lifted function that is
// random. Since a call may name a function later in the list, the list is
// walked until a walk adds nothing; the set only grows, so n functions take
// at most n + 1 walks. Lifted functions are never entered in the set: they
// are judged through the statement that holds them.
//
// Rewrite. Each random function of the list is rewritten in place in its
// entry form (a key formal first, a pair result). Inside it, the key in hand
// is split before each draw, passed unsplit to each random call (the callee
// splits it itself), split into one key per element before a random `map`,
// one key per leaf before a random `adapt`, and carried through a random
// `loopy` inside the loop state as (counter, (key, carry)).
//
// Every name the rewrite introduces is fresh within its function: the base
// name, else the base followed by "_" and the smallest free number.
//
// Every failure is the back end's error ("unsupported core expression for
// jax: {}"). A failure may leave functions partly rewritten; the caller then
// abandons the whole compilation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backends/jax/anf/anf.h"
#include "backends/jax/codegen/names.h"

namespace ormik::backends::jax {

// ---------------------------------------------------------------------------
// Types

// The type of a key: the type variable "__ormik_jax_rng_key".
Expr sps_key_type();
// (K, T).
Expr sps_rng_pair_type(Expr value_type);
// The two elements (C, Y) of a loop state type, which must be a tuple type
// of exactly two elements.
Result<std::pair<Expr, Expr>> sps_split_state_type(const Expr& state_type);
// (C, (K, Y)).
Expr sps_rng_loop_state_type(Expr counter_type, Expr carry_type);

// ---------------------------------------------------------------------------
// Analysis and entry

// Names of the program's functions found to draw random numbers.
using RandomFunctionSet = std::unordered_set<std::string, TransparentStringHash, std::equal_to<>>;

// Threads keys through every random function of `functions` (rewritten in
// place, in list order; the others untouched) and tells whether the entry
// `entry` is one of them: it then takes a key first and returns
// (next key, value).
Result<bool> run_jax_sps(std::vector<AnfFunction>& functions, std::string_view entry);

// Whether `function` draws random numbers, given the functions known to so
// far. Fails for a random `loopy` condition and for a vector-Jacobian
// product over a random function reached before any random statement.
Result<bool> sps_is_random_function(const AnfFunction& function, const RandomFunctionSet& random);

CoreError sps_error(std::string message);

// ---------------------------------------------------------------------------
// Rewrite of one function

enum class SpsForm : uint8_t {
  // A function of the program list: a key formal first, (key, value) result.
  Entry,
  // The lifted function of a random `map` or `adapt`: a key formal first,
  // result unchanged.
  Nested,
  // The body of a random `loopy`, prepared by `sps_thread_loopy`: the key is
  // a name bound inside the body; result (counter, (key, carry)).
  LoopBody,
};

// The names one function uses: its formals, the names its statements bind
// and every name it or its lifted functions read (an enclosing function's
// name read there must not be shadowed). New names join as they are made.
struct SpsNames {
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> used;
  // Per base name, a number below which every suffix is taken; the set only
  // grows, so the search for the smallest free suffix resumes there.
  std::unordered_map<std::string, uint64_t, TransparentStringHash, std::equal_to<>> next_suffix;
};

SpsNames sps_collect_names(const AnfFunction& function);

// `base` when unused, else "{base}_{n}" with the smallest free n from 0; the
// name is marked used.
std::string sps_fresh_name(SpsNames& names, std::string_view base);

// The name of `atom` when it is a variable; otherwise a fresh name from
// `base`, bound to the atom by a `Value` statement appended to `out`.
std::string sps_bind_temp(SpsNames& names, std::vector<AnfStatement>& out, std::string_view base, CoreValue atom,
                          Expr ty);

// `name: ty = __tuple_get__(tuple, index)`.
AnfStatement sps_tuple_get_stmt(std::string name, Expr ty, std::string_view tuple, int64_t index);

// Rewrites `function` in place in the given form. `loop_key` names the key
// in the loop-body form and is ignored otherwise.
Result<void> sps_thread_function(AnfFunction& function, const RandomFunctionSet& random, SpsForm form,
                                 std::string_view loop_key = {});

// The statement builders of the walk. Each appends the rewritten statement
// `name: ty = ...` with its companions to `out` and returns the name of the
// next key; `key` is the key in hand.
//
// A `map` whose function has been rewritten in the nested form: one key per
// mapped element, passed as a new first mapped argument.
Result<std::string> sps_thread_map(SpsNames& names, std::vector<AnfStatement>& out, std::string name, Expr ty,
                                   AnfStmtKind::Map map, std::string_view key);
// An `adapt` whose function has been rewritten in the nested form: one key
// per leaf of the first tree, passed as a new first tree.
Result<std::string> sps_thread_adapt(SpsNames& names, std::vector<AnfStatement>& out, std::string name, Expr ty,
                                     AnfStmtKind::Adapt adapt, std::string_view key);
// A `loopy` with a random body: the key rides in the loop state, and `name`
// is bound afterwards to the state the program expects, (counter, carry).
Result<std::string> sps_thread_loopy(SpsNames& names, std::vector<AnfStatement>& out, std::string name, Expr ty,
                                     AnfStmtKind::Loop loop, const RandomFunctionSet& random, std::string_view key);

}  // namespace ormik::backends::jax
