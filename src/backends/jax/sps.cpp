/*
 * Rewrites ANF functions that draw random numbers so that a random key is passed through them
 * explicitly. run_jax_sps first finds, by repeated scans until nothing changes, every function
 * that calls a random primitive or another such function, and then rewrites each one. The rewrite
 * prepends a key formal and puts a split of the current key before each drawing statement. Element
 * 0 of each split becomes the key for the statements that follow. Calls to rewritten functions
 * take the key first and return a (key, value) pair, map and adapt statements get a key batch or
 * key tree as a new first argument, and loops carry the key inside their state. SpsNames is
 * gathered once per function so that inserted names never collide with any name the function binds
 * or reads.
 */
#include "backends/jax/sps.h"

#include <limits>

#include "core/builtins.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"

namespace ormik::backends::jax {

namespace mk = core::mk;

namespace {

// Name of the type variable that every key type expression refers to.
constexpr std::string_view kKeyTypeName = "__ormik_jax_rng_key";
// Fixed name that the loop body prologue binds the key to; it is passed as loop_key, so threading
// of the body starts from it.
constexpr std::string_view kLoopBodyKey = "__ormik_rng_key";

constexpr std::string_view kVjpOverRandom = "JAX SPS does not support VJP over random helpers yet";
constexpr std::string_view kRandomLoopCondition = "JAX SPS does not support random effects in `loopy` conditions yet";
constexpr std::string_view kRandomNamedAdapt =
    "JAX SPS does not support random named helpers in `adapt` yet; use an embedded update function";

// True for builtins flagged with kRandom in the builtin table.
bool is_random_primitive(std::string_view callee) { return core::builtin_has(core::builtin_id(callee), core::kRandom); }

// Matches only when the first argument is a plain variable naming a random function; literals,
// nested values and an empty argument list never match.
bool first_arg_is_random_function(const AnfStmtKind::App& app, const RandomFunctionSet& random) {
  if (app.args.empty()) return false;
  const auto* head = std::get_if<CoreValue::Var>(&app.args[0].v);
  return head && random.contains(head->name);
}

// `adapt(helper, trees...)` of a named random helper: one argument per tree
// after the helper, so any count from two on.
bool is_random_named_adapt(const AnfStmtKind::App& app, const RandomFunctionSet& random) {
  return app.callee == "adapt" && app.args.size() >= 2 && first_arg_is_random_function(app, random);
}

// True only for `__ormik_vjp__` whose first argument names a random function.
bool is_vjp_over_random(const AnfStmtKind::App& app, const RandomFunctionSet& random) {
  return app.callee == "__ormik_vjp__" && first_arg_is_random_function(app, random);
}

// Wraps a name as a variable atom, copying the characters.
CoreValue var_atom(std::string_view name) { return CoreValue::Var{std::string(name)}; }

// s = callee(args...); next = s[0]; second = s[1]: the three key splits
// share this shape, each named after its primitive. Returns (next, second).
std::pair<std::string, std::string> split_key(SpsNames& names, std::vector<AnfStatement>& out,
                                              std::string_view callee, CoreValueList args,
                                              std::string_view second_base) {
  // The split statement has type (key, key). With callee `__ormik_rng_split` the first split is
  // named `__ormik_rng_split`, the next `__ormik_rng_split_0`, and so on.
  std::string split = sps_fresh_name(names, callee);
  out.push_back(AnfStatement{AnfStmtKind::App{std::string(callee), std::move(args)}, split,
                             sps_rng_pair_type(sps_key_type())});
  std::string next = sps_fresh_name(names, "__ormik_rng_next_key");
  out.push_back(sps_tuple_get_stmt(next, sps_key_type(), split, 0));
  std::string second = sps_fresh_name(names, second_base);
  out.push_back(sps_tuple_get_stmt(second, sps_key_type(), split, 1));
  return {std::move(next), std::move(second)};
}

// The key batch goes in front of the mapped arguments, so every position
// that counts among them moves one place on.
void shift_map_position(MapExtent& extent) {
  // Only argument positions shift; a Size extent is left alone, and an index already at the
  // maximum stays there instead of wrapping to 0.
  if (auto* arg = std::get_if<MapExtent::Arg>(&extent.v); arg && arg->index < std::numeric_limits<uint64_t>::max()) {
    ++arg->index;
  }
}

// One statement of the walk, appended to `out` as it becomes; `key` is the
// key in hand and becomes the next one.
Result<void> thread_statement(SpsNames& names, std::vector<AnfStatement>& out, AnfStatement st,
                              const RandomFunctionSet& random, std::string& key) {
  if (auto* app = as<AnfStmtKind::App>(st.kind)) {
    // For example, with key k, `x = normal(shape)` becomes s = split(k); n = s[0]; sub = s[1]; x =
    // normal(sub, shape), and n becomes the key.
    if (is_random_primitive(app->callee)) {
      auto [next, subkey] = split_key(names, out, "__ormik_rng_split", {var_atom(key)}, "__ormik_rng_subkey");
      app->args.insert(app->args.begin(), var_atom(subkey));
      out.push_back(std::move(st));
      key = std::move(next);
      return {};
    }
    if (random.contains(app->callee)) {
      // The callee splits the key itself; it hands back the key to go on with.
      std::string pair = sps_fresh_name(names, "__ormik_rng_pair");
      CoreValueList args;
      args.reserve(app->args.size() + 1);
      args.push_back(var_atom(key));
      for (CoreValue& a : app->args) args.push_back(std::move(a));
      // The call now yields (key, value), so its pair type wraps a clone of the statement's type,
      // because st.ty itself moves into the value binding below.
      out.push_back(AnfStatement{AnfStmtKind::App{std::move(app->callee), std::move(args)}, pair,
                                 sps_rng_pair_type(core::clone_expr(st.ty))});
      std::string next = sps_fresh_name(names, "__ormik_rng_next_key");
      out.push_back(sps_tuple_get_stmt(next, sps_key_type(), pair, 0));
      // The value keeps the statement's own name, so later statements that read it need no change.
      out.push_back(sps_tuple_get_stmt(std::move(st.name), std::move(st.ty), pair, 1));
      key = std::move(next);
      return {};
    }
    // These two App forms are refused rather than threaded; any other App falls through and is
    // kept as it stands.
    if (is_random_named_adapt(*app, random)) return sps_error(std::string(kRandomNamedAdapt));
    if (is_vjp_over_random(*app, random)) return sps_error(std::string(kVjpOverRandom));
  } else if (auto* adapt = as<AnfStmtKind::Adapt>(st.kind)) {
    // The nested function is threaded before the statement itself, so it already has the key
    // formal that the key tree will feed.
    TRY_ASSIGN(const bool draws, sps_is_random_function(*adapt->function, random));
    if (draws) {
      // Nested form adds the key formal but keeps the function's result as it was.
      TRY(sps_thread_function(*adapt->function, random, SpsForm::Nested));
      TRY_ASSIGN(key, sps_thread_adapt(names, out, std::move(st.name), std::move(st.ty), std::move(*adapt), key));
      return {};
    }
  } else if (auto* map = as<AnfStmtKind::Map>(st.kind)) {
    TRY_ASSIGN(const bool draws, sps_is_random_function(*map->function, random));
    if (draws) {
      TRY(sps_thread_function(*map->function, random, SpsForm::Nested));
      TRY_ASSIGN(key, sps_thread_map(names, out, std::move(st.name), std::move(st.ty), std::move(*map), key));
      return {};
    }
  } else if (auto* loop = as<AnfStmtKind::Loop>(st.kind)) {
    // The condition is checked first, so a drawing condition is an error even when the body draws
    // nothing.
    TRY_ASSIGN(const bool cond_draws, sps_is_random_function(*loop->cond, random));
    if (cond_draws) return sps_error(std::string(kRandomLoopCondition));
    // Unlike adapt and map, the body is threaded inside sps_thread_loopy, after its prologue is in
    // place.
    TRY_ASSIGN(const bool body_draws, sps_is_random_function(*loop->body, random));
    if (body_draws) {
      TRY_ASSIGN(key, sps_thread_loopy(names, out, std::move(st.name), std::move(st.ty), std::move(*loop), random, key));
      return {};
    }
  }
  // Statements that draw nothing pass through unchanged, and so do the nested functions of adapt,
  // map and loop statements that draw nothing.
  out.push_back(std::move(st));
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------
// Types

Expr sps_key_type() { return mk::var(std::string(kKeyTypeName)); }

// The key is always element 0 and the value element 1, which every tuple_get over such a pair
// relies on.
Expr sps_rng_pair_type(Expr value_type) { return mk::tuple_t({sps_key_type(), std::move(value_type)}); }

// A loop state must be a two-element tuple type (counter, carry); clones are returned so callers
// can move them. Any other shape is an error.
Result<std::pair<Expr, Expr>> sps_split_state_type(const Expr& state_type) {
  const auto* tuple = as<Expr::TupleT>(state_type);
  if (!tuple) return sps_error(format("JAX SPS expected tuple state type, found `{}`", state_type));
  if (tuple->elems.size() != 2) {
    return sps_error(format("JAX SPS expected tuple state type with 2 elements, found {}", tuple->elems.size()));
  }
  return std::pair<Expr, Expr>{core::clone_expr(tuple->elems[0]), core::clone_expr(tuple->elems[1])};
}

// For example, counter int and carry float give (int, (key, float)).
Expr sps_rng_loop_state_type(Expr counter_type, Expr carry_type) {
  return mk::tuple_t({std::move(counter_type), sps_rng_pair_type(std::move(carry_type))});
}

CoreError sps_error(std::string message) { return jax_backend_error(std::move(message)); }

// ---------------------------------------------------------------------------
// Analysis and entry

Result<bool> sps_is_random_function(const AnfFunction& function, const RandomFunctionSet& random) {
  // The check on remaining stack comes first because this recurses into every nested function.
  if (stack_is_low()) return sps_error(std::string(kNestedTooDeeply));
  for (const AnfStatement& st : function.statements) {
    if (const auto* app = as<AnfStmtKind::App>(st.kind)) {
      // Returns at the first drawing statement, so later statements are not examined here. A named
      // random adapt counts as drawing, so its function joins the set, and the rewrite then
      // reports the error.
      if (is_random_primitive(app->callee) || random.contains(app->callee) || is_random_named_adapt(*app, random)) {
        return true;
      }
      if (is_vjp_over_random(*app, random)) return sps_error(std::string(kVjpOverRandom));
    } else if (const auto* adapt = as<AnfStmtKind::Adapt>(st.kind)) {
      TRY_ASSIGN(const bool draws, sps_is_random_function(*adapt->function, random));
      if (draws) return true;
    } else if (const auto* map = as<AnfStmtKind::Map>(st.kind)) {
      TRY_ASSIGN(const bool draws, sps_is_random_function(*map->function, random));
      if (draws) return true;
    } else if (const auto* loop = as<AnfStmtKind::Loop>(st.kind)) {
      TRY_ASSIGN(const bool cond_draws, sps_is_random_function(*loop->cond, random));
      if (cond_draws) return sps_error(std::string(kRandomLoopCondition));
      TRY_ASSIGN(const bool body_draws, sps_is_random_function(*loop->body, random));
      if (body_draws) return true;
    }
  }
  return false;
}

// Returns false and leaves every function untouched when nothing draws; otherwise it returns
// whether the entry function draws.
Result<bool> run_jax_sps(std::vector<AnfFunction>& functions, std::string_view entry) {
  RandomFunctionSet random;
  // A call of a function later in the list is seen by the walk after the
  // one that finds the callee; each walk that adds nothing ends it.
  for (bool grew = true; grew;) {
    grew = false;
    for (const AnfFunction& f : functions) {
      // Functions already found are skipped, so each pass tests only the rest, and the number of
      // passes is at most one more than the number of functions.
      if (random.contains(f.name)) continue;
      TRY_ASSIGN(const bool draws, sps_is_random_function(f, random));
      if (draws) {
        random.insert(f.name);
        grew = true;
      }
    }
  }
  if (random.empty()) return false;
  for (AnfFunction& f : functions) {
    // Threading starts only once the set is complete, so every call site sees all random callees.
    // Entry form makes each random function return (key, value), the shape its call sites unpack.
    if (random.contains(f.name)) TRY(sps_thread_function(f, random, SpsForm::Entry));
  }
  return random.contains(entry);
}

// ---------------------------------------------------------------------------
// Names and statement builders

namespace {

// Every variable the atoms read, inside nested values too.
void collect_atom_reads(const CoreValue& atom, SpsNames& names) {
  // An explicit stack replaces recursion for deeply nested values; order does not matter because
  // only a set is filled.
  std::vector<const CoreValue*> stack{&atom};
  while (!stack.empty()) {
    const CoreValue* v = stack.back();
    stack.pop_back();
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, CoreValue::Var>) {
            names.used.insert(x.name);
          } else if constexpr (std::is_same_v<T, CoreValue::Record>) {
            for (const auto& field : x.fields) stack.push_back(&field.second);
          } else if constexpr (requires { x.elems; }) {
            for (const CoreValue& e : x.elems) stack.push_back(&e);
          }
        },
        v->v);
  }
}

// Only a Value bound reads a variable; other bound kinds add nothing.
void collect_slice_bound_reads(const AnfSliceBound& bound, SpsNames& names) {
  if (const auto* value = std::get_if<AnfSliceBound::Value>(&bound.v)) collect_atom_reads(value->value, names);
}

// The variables a function reads, its lifted functions' reads included: a
// lifted function reads its enclosing function's names, and a key name drawn
// in either must not shadow them.
void collect_function_reads(const AnfFunction& root, SpsNames& names) {
  std::vector<const AnfFunction*> stack{&root};
  while (!stack.empty()) {
    const AnfFunction* function = stack.back();
    stack.pop_back();
    collect_atom_reads(function->result, names);
    for (const AnfStatement& st : function->statements) {
      std::visit(
          [&](const auto& k) {
            using T = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<T, AnfStmtKind::Value> || std::is_same_v<T, AnfStmtKind::Cast>) {
              collect_atom_reads(k.value, names);
            } else if constexpr (std::is_same_v<T, AnfStmtKind::App>) {
              for (const CoreValue& a : k.args) collect_atom_reads(a, names);
            } else if constexpr (std::is_same_v<T, AnfStmtKind::Index>) {
              collect_atom_reads(k.receiver, names);
              for (const AnfIndexSelector& sel : k.selectors) {
                if (const auto* at = std::get_if<AnfIndexSelector::At>(&sel.v)) collect_atom_reads(at->index, names);
                if (const auto* take = std::get_if<AnfIndexSelector::Take>(&sel.v)) {
                  collect_atom_reads(take->indices, names);
                }
                if (const auto* slice = std::get_if<AnfIndexSelector::Slice>(&sel.v)) {
                  collect_slice_bound_reads(slice->start, names);
                  collect_slice_bound_reads(slice->stop, names);
                }
              }
            } else if constexpr (std::is_same_v<T, AnfStmtKind::Adapt>) {
              for (const CoreValue& t : k.trees) collect_atom_reads(t, names);
              // Nested functions go on the same stack, so their reads join the one set.
              stack.push_back(&*k.function);
            } else if constexpr (std::is_same_v<T, AnfStmtKind::Map>) {
              for (const AnfMapArg& a : k.args) collect_atom_reads(a.value, names);
              stack.push_back(&*k.function);
            } else if constexpr (std::is_same_v<T, AnfStmtKind::Loop>) {
              collect_atom_reads(k.init, names);
              stack.push_back(&*k.cond);
              stack.push_back(&*k.body);
            } else if constexpr (std::is_same_v<T, AnfStmtKind::Where>) {
              collect_atom_reads(k.cond, names);
              collect_atom_reads(k.on_true, names);
              collect_atom_reads(k.on_false, names);
            }
          },
          st.kind.v);
    }
  }
}

}  // namespace

// The set holds the function's formals, its statement names, and every name read in it or in its
// nested functions; fresh names are chosen against all of them.
SpsNames sps_collect_names(const AnfFunction& function) {
  SpsNames names;
  names.used.reserve(function.formals.size() + function.statements.size());
  for (const auto& formal : function.formals) names.used.insert(formal.first);
  for (const AnfStatement& st : function.statements) names.used.insert(st.name);
  collect_function_reads(function, names);
  return names;
}

// A base that is not yet used is taken as is. Otherwise suffixes are tried from the last
// remembered number: if `k` and `k_0` are taken, the call returns `k_1` and remembers 2.
std::string sps_fresh_name(SpsNames& names, std::string_view base) {
  if (!names.used.contains(base)) {
    names.used.emplace(base);
    return std::string(base);
  }
  auto slot = names.next_suffix.find(base);
  if (slot == names.next_suffix.end()) slot = names.next_suffix.emplace(std::string(base), 0).first;
  // Each candidate is recorded in used when taken, so a name is never handed out twice; the loop
  // ends because used is finite.
  for (uint64_t n = slot->second;; ++n) {
    std::string candidate = format("{}_{}", base, n);
    if (names.used.insert(candidate).second) {
      slot->second = n + 1;
      return candidate;
    }
  }
}

// A variable atom is returned by name with no statement emitted; any other atom is bound under a
// fresh name with type ty.
std::string sps_bind_temp(SpsNames& names, std::vector<AnfStatement>& out, std::string_view base, CoreValue atom,
                          Expr ty) {
  if (const auto* v = std::get_if<CoreValue::Var>(&atom.v)) return v->name;
  std::string name = sps_fresh_name(names, base);
  out.push_back(AnfStatement{AnfStmtKind::Value{std::move(atom)}, name, std::move(ty)});
  return name;
}

// Builds `name: ty = __tuple_get__(tuple, index)`, with the index as an Int literal.
AnfStatement sps_tuple_get_stmt(std::string name, Expr ty, std::string_view tuple, int64_t index) {
  return AnfStatement{AnfStmtKind::App{"__tuple_get__", {var_atom(tuple), CoreValue::Int{index}}}, std::move(name),
                      std::move(ty)};
}

// ---------------------------------------------------------------------------
// Rewrite of one function

Result<void> sps_thread_function(AnfFunction& function, const RandomFunctionSet& random, SpsForm form,
                                 std::string_view loop_key) {
  // The stack check is repeated here because nested adapt, map and loop functions recurse back
  // into this function.
  if (stack_is_low()) return sps_error(std::string(kNestedTooDeeply));
  SpsNames names = sps_collect_names(function);
  std::string key;
  // A loop body gets no new formal; its key is the name its prologue binds.
  if (form == SpsForm::LoopBody) {
    key = std::string(loop_key);
  } else {
    // The key formal goes first, matching call sites, map key batches and adapt key trees, which
    // all put the key first.
    key = sps_fresh_name(names, "__ormik_rng_key");
    function.formals.insert(function.formals.begin(), {key, sps_key_type()});
  }

  // Statements are moved out and rebuilt in order, so each expansion is appended in place and key
  // holds the latest key once the loop ends.
  std::vector<AnfStatement> old = std::move(function.statements);
  function.statements.clear();
  // Each statement becomes itself plus a few key statements.
  function.statements.reserve(old.size() + 8);
  for (AnfStatement& st : old) TRY(thread_statement(names, function.statements, std::move(st), random, key));

  switch (form) {
    case SpsForm::Entry:
      // Entry form returns the final key with the result, so the caller can continue from it.
      function.result = CoreValue::Tuple{{var_atom(key), std::move(function.result)}};
      function.result_type = sps_rng_pair_type(std::move(function.result_type));
      break;
    // Nested form leaves the result as it was; the final key is not returned.
    case SpsForm::Nested:
      break;
    case SpsForm::LoopBody: {
      // A loop body result must have type (counter, carry).
      TRY_ASSIGN(auto state, sps_split_state_type(function.result_type));
      auto& [counter_type, carry_type] = state;
      // The result is bound to a name so it can be indexed; if it is already a variable, no
      // statement is added.
      const std::string result = sps_bind_temp(names, function.statements, "__ormik_rng_loop_result",
                                               std::move(function.result), core::clone_expr(function.result_type));
      std::string counter = sps_fresh_name(names, "__ormik_rng_loop_counter");
      function.statements.push_back(sps_tuple_get_stmt(counter, core::clone_expr(counter_type), result, 0));
      std::string carry = sps_fresh_name(names, "__ormik_rng_loop_carry");
      function.statements.push_back(sps_tuple_get_stmt(carry, core::clone_expr(carry_type), result, 1));
      // Repacks the result as (counter, (key, carry)) with the key from after the body's last
      // draw, so the next iteration starts from that key.
      function.result = CoreValue::Tuple{{var_atom(counter), CoreValue::Tuple{{var_atom(key), var_atom(carry)}}}};
      function.result_type = sps_rng_loop_state_type(std::move(counter_type), std::move(carry_type));
      break;
    }
  }
  return {};
}

Result<std::string> sps_thread_map(SpsNames& names, std::vector<AnfStatement>& out, std::string name, Expr ty,
                                   AnfStmtKind::Map map, std::string_view key) {
  // The extent is read at the positions the statement had before the key
  // batch joins the arguments.
  CoreValue extent = CoreValue::Int{0};
  // For an Arg extent, the leading dimension of that argument is taken when the code runs; the
  // index is checked against the argument list before the key batch shifts it.
  if (const auto* arg = std::get_if<MapExtent::Arg>(&map.extent.v)) {
    if (arg->index >= map.args.size()) {
      return sps_error(format("map extent source argument {} is out of bounds", arg->index));
    }
    std::string dim = sps_fresh_name(names, "__ormik_rng_map_extent");
    out.push_back(AnfStatement{AnfStmtKind::App{"__ormik_leading_dim", {map.args[arg->index].value}}, dim,
                               mk::int_t(64)});
    extent = var_atom(dim);
  } else {
    // For a Size extent, the fixed count is used as a literal.
    extent = CoreValue::Int{std::get<MapExtent::Size>(map.extent.v).size};
  }

  // The batch is split from the current key and the extent. Element 1 is the batch, and element 0
  // becomes the caller's next key.
  auto [next, batch] = split_key(names, out, "__ormik_rng_split_batch", {var_atom(key), std::move(extent)},
                                 "__ormik_rng_key_batch");
  // Shifting happens only after the extent has been read at its old position.
  shift_map_position(map.extent);
  for (AnfMapArg& arg : map.args) {
    if (arg.broadcast) shift_map_position(*arg.broadcast);
  }
  // The batch has no broadcast, so it is mapped over, and it lands first to match the key formal
  // the nested function now takes.
  map.args.insert(map.args.begin(), AnfMapArg{std::nullopt, var_atom(batch)});
  out.push_back(AnfStatement{std::move(map), std::move(name), std::move(ty)});
  return std::move(next);
}

Result<std::string> sps_thread_adapt(SpsNames& names, std::vector<AnfStatement>& out, std::string name, Expr ty,
                                     AnfStmtKind::Adapt adapt, std::string_view key) {
  // An empty tree list is refused before splitting, since the split reads the first tree.
  if (adapt.trees.empty()) return sps_error("`adapt` expects at least one tree argument");
  // The key tree is split from the current key together with the first tree.
  auto [next, keys] =
      split_key(names, out, "__ormik_rng_split_tree", {var_atom(key), adapt.trees[0]}, "__ormik_rng_key_tree");
  // The key tree goes in front of the trees, matching the key formal prepended to the nested
  // function.
  adapt.trees.insert(adapt.trees.begin(), var_atom(keys));
  out.push_back(AnfStatement{std::move(adapt), std::move(name), std::move(ty)});
  return std::move(next);
}

// Requires the statement type and the body formal to be (counter, carry) tuples and the body to
// have exactly one formal; any other shape is an error.
Result<std::string> sps_thread_loopy(SpsNames& names, std::vector<AnfStatement>& out, std::string name, Expr ty,
                                     AnfStmtKind::Loop loop, const RandomFunctionSet& random, std::string_view key) {
  TRY_ASSIGN(auto state, sps_split_state_type(ty));
  auto& [counter_type, carry_type] = state;

  // The initial state is bound to a name so it can be split into counter and carry.
  const std::string init =
      sps_bind_temp(names, out, "__ormik_rng_loop_init", std::move(loop.init), core::clone_expr(ty));
  std::string init_counter = sps_fresh_name(names, "__ormik_rng_loop_init_counter");
  out.push_back(sps_tuple_get_stmt(init_counter, core::clone_expr(counter_type), init, 0));
  std::string init_carry = sps_fresh_name(names, "__ormik_rng_loop_init_carry");
  out.push_back(sps_tuple_get_stmt(init_carry, core::clone_expr(carry_type), init, 1));

  // The body takes the state (counter, (key, carry)) and rebinds its own
  // formal to (counter, carry), so its statements read the state as before.
  AnfFunction& body = *loop.body;
  if (body.formals.size() != 1) {
    return sps_error(format("random `loopy` body expects one formal, got {}", body.formals.size()));
  }
  auto& [formal, formal_type] = body.formals[0];
  TRY_ASSIGN(auto formal_parts, sps_split_state_type(formal_type));
  auto& [formal_counter_type, formal_carry_type] = formal_parts;
  // The body formal is renamed to this name, which is built from the old formal name and a suffix.
  const std::string state_name = formal + "__ormik_rng_state";
  std::vector<AnfStatement> prologue;
  prologue.reserve(5);
  // The prologue unpacks state (counter, (key, carry)) into counter, pair, key and carry, then
  // rebinds the old formal to (counter, carry).
  prologue.push_back(
      sps_tuple_get_stmt("__ormik_rng_loop_counter", core::clone_expr(formal_counter_type), state_name, 0));
  prologue.push_back(sps_tuple_get_stmt("__ormik_rng_loop_pair",
                                        sps_rng_pair_type(core::clone_expr(formal_carry_type)), state_name, 1));
  prologue.push_back(sps_tuple_get_stmt(std::string(kLoopBodyKey), sps_key_type(), "__ormik_rng_loop_pair", 0));
  prologue.push_back(
      sps_tuple_get_stmt("__ormik_rng_loop_carry", core::clone_expr(formal_carry_type), "__ormik_rng_loop_pair", 1));
  prologue.push_back(AnfStatement{
      AnfStmtKind::Value{CoreValue::Tuple{{var_atom("__ormik_rng_loop_counter"), var_atom("__ormik_rng_loop_carry")}}},
      formal, std::move(formal_type)});
  // The formal is replaced only after the prologue's last statement has taken the old name and
  // type.
  formal = state_name;
  formal_type = sps_rng_loop_state_type(std::move(formal_counter_type), std::move(formal_carry_type));
  body.statements.insert(body.statements.begin(), std::make_move_iterator(prologue.begin()),
                         std::make_move_iterator(prologue.end()));
  // LoopBody form starts from kLoopBodyKey, which the prologue binds.
  TRY(sps_thread_function(body, random, SpsForm::LoopBody, kLoopBodyKey));

  std::string result = sps_fresh_name(names, "__ormik_rng_loop_result");
  // The caller's current key enters the initial state between the counter and the carry.
  CoreValue threaded_init = CoreValue::Tuple{{var_atom(init_counter), CoreValue::Tuple{{var_atom(key), var_atom(init_carry)}}}};
  // The condition moves over unchanged, and the threaded body goes with it.
  out.push_back(AnfStatement{AnfStmtKind::Loop{std::move(threaded_init), std::move(loop.cond), std::move(loop.body)},
                             result,
                             sps_rng_loop_state_type(core::clone_expr(counter_type), core::clone_expr(carry_type))});

  // The statement's own name gets the state the program expects back.
  std::string counter = sps_fresh_name(names, "__ormik_rng_loop_counter");
  out.push_back(sps_tuple_get_stmt(counter, core::clone_expr(counter_type), result, 0));
  std::string pair = sps_fresh_name(names, "__ormik_rng_loop_pair");
  out.push_back(sps_tuple_get_stmt(pair, sps_rng_pair_type(core::clone_expr(carry_type)), result, 1));
  // The key left after the last iteration becomes the caller's next key.
  std::string next = sps_fresh_name(names, "__ormik_rng_next_key");
  out.push_back(sps_tuple_get_stmt(next, sps_key_type(), pair, 0));
  std::string carry = sps_fresh_name(names, "__ormik_rng_loop_carry");
  out.push_back(sps_tuple_get_stmt(carry, std::move(carry_type), pair, 1));
  // The statement's own name is bound to (counter, carry) with its original type, so later reads
  // of it are unchanged.
  out.push_back(AnfStatement{AnfStmtKind::Value{CoreValue::Tuple{{var_atom(counter), var_atom(carry)}}},
                             std::move(name), std::move(ty)});
  return next;
}

}  // namespace ormik::backends::jax
