/*
 * Checks the random-key threading pass end to end: the key, pair and loop-state type builders,
 * fresh-name allocation, the random-function analysis, and the rewrite of whole programs in the
 * entry, nested and loop-body forms. Most cases build small ANF programs with the shared helpers
 * and run them through `thread`, which calls `run_jax_sps` on a copy and renders each function as
 * text. That text, or the rendered error, is compared with an exact expected listing. Because the
 * listings fix both the order of the introduced statements and every fresh name, a change to
 * naming or statement order in the pass shows up here first. A few cases also generate Python
 * source and compare it with stored expectations.
 */
#include "backends/jax/sps.h"

#include <gtest/gtest.h>

#include "backends/jax/anf/test_support.h"
#include "backends/jax/codegen/test_support.h"

namespace ormik::backends::jax {
namespace {

using namespace testing_support;

// Refusal messages are written in full, with the back end's "unsupported core expression for jax:
// " prefix, because they are compared with the output of `display_core_error`, not with the bare
// message.
const char* const kNoVjp = "unsupported core expression for jax: JAX SPS does not support VJP over random helpers yet";
const char* const kNoRandomCondition =
    "unsupported core expression for jax: JAX SPS does not support random effects in `loopy` conditions yet";
// Raised when `adapt` names a random program function instead of holding a lifted one, whatever
// the number of trees after the helper.
const char* const kNoNamedAdapt =
    "unsupported core expression for jax: JAX SPS does not support random named helpers in `adapt` yet; use an "
    "embedded update function";

// 64-bit float, the element type of every drawn tensor here.
Expr f64() { return mk::float_t(64); }
// A one-dimensional tensor type of literal length n; `vec(f64(), 3)` prints as `Tensor[f64][[3]]`.
Expr vec(Expr elem, int64_t n) { return tensor_of(std::move(elem), {mk::int_(n)}); }

// `name = rand([3], low, high)`, a vector of three f64.
AnfStatement draw(const char* name, CoreValue low = float_(0.0), CoreValue high = float_(1.0)) {
  // The core `rand` has no key. After the rewrite the listings show a subkey inserted as its first
  // argument, e.g. `rand(__ormik_rng_subkey, [3], 0.0, 1.0)` for the default bounds.
  return app(name, "rand", {list({int_(3)}), std::move(low), std::move(high)}, vec(f64(), 3));
}

// Functions are rendered in list order, so expected listings follow the order of the program
// vector, not the order in which the analysis found them.
std::string text_of(const std::vector<AnfFunction>& functions) {
  std::string out;
  for (const AnfFunction& f : functions) out += function_text(f);
  return out;
}

// Yields "no error" on success, so a case that expects a refusal but gets a value fails with a
// readable mismatch instead of touching an empty error.
std::string error_of(const Result<bool>& r) { return r ? "no error" : core::display_core_error(r.error()); }

// Threads a copy of `functions`; the texts of the result, or the error.
struct Threaded {
  // Rendered functions after the pass, or "error: " followed by the rendered error.
  std::string text;
  // The pass's answer for the entry; stays false when the pass fails.
  bool entry_random = false;
  // The functions as the pass left them, so cases can inspect formals and statements directly.
  std::vector<AnfFunction> functions;
};
// Takes the program by value, so callers keep their original to compare with or to run again with
// another entry.
Threaded thread(std::vector<AnfFunction> functions, std::string_view entry = "main") {
  Result<bool> r = run_jax_sps(functions, entry);
  // On failure the functions are returned as the pass left them, which may be partly rewritten.
  if (!r) return {"error: " + core::display_core_error(r.error()), false, std::move(functions)};
  return {text_of(functions), *r, std::move(functions)};
}

// ---------------------------------------------------------------------------
// Types and names

TEST(SpsTypes, KeysPairsAndLoopStates) {
  // The key type is the bare type variable: `expr_eq` against a freshly made variable must hold.
  EXPECT_TRUE(core::expr_eq(sps_key_type(), mk::var("__ormik_jax_rng_key")));
  const Expr key_type = sps_key_type();
  const auto* key = as<Expr::Var>(key_type);
  // Neither a qualifier nor a source location is attached, so every key type made by the pass
  // compares and prints alike.
  EXPECT_FALSE(key->qualifier);
  EXPECT_FALSE(key->loc);
  // The pair type is compared through its printed form here, and the loop state below through
  // `expr_eq`.
  EXPECT_EQ(core::fmt_expr(sps_rng_pair_type(i64())), core::fmt_expr(mk::tuple_t({sps_key_type(), i64()})));
  EXPECT_TRUE(core::expr_eq(sps_rng_loop_state_type(i64(), f64()),
                            mk::tuple_t({i64(), mk::tuple_t({sps_key_type(), f64()})})));

  // A valid state splits into its two element types in order: counter first, carry second.
  Result<std::pair<Expr, Expr>> parts = sps_split_state_type(mk::tuple_t({i64(), f64()}));
  ASSERT_TRUE(parts);
  EXPECT_TRUE(core::expr_eq(parts->first, i64()));
  EXPECT_TRUE(core::expr_eq(parts->second, f64()));
  // Three refusals: a non-tuple shows the offending type, while a tuple of the wrong size shows
  // its element count, including zero for the empty tuple.
  const std::pair<Expr, std::string> refused[] = {
      {i64(), "unsupported core expression for jax: JAX SPS expected tuple state type, found `i64`"},
      {mk::tuple_t({i64(), f64(), f64()}),
       "unsupported core expression for jax: JAX SPS expected tuple state type with 2 elements, found 3"},
      {mk::tuple_t({}), "unsupported core expression for jax: JAX SPS expected tuple state type with 2 elements, found 0"},
  };
  // Each refused type must fail with exactly its message; `ASSERT_FALSE` stops the loop at the
  // first one that is wrongly accepted.
  for (const auto& [type, message] : refused) {
    Result<std::pair<Expr, Expr>> r = sps_split_state_type(type);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(core::display_core_error(r.error()), message);
  }
}

TEST(SpsNames, FreshNamesTakeTheSmallestFreeNumber) {
  // The used set starts with the formal `k` and the bound names `k_0` and `k_2`. So "k" gives
  // `k_1`, the first free suffix; the next request resumes at 2, skips the taken `k_2` and gives
  // `k_3`, then `k_4`. The unused "s" is returned as is, and a second request for it gives `s_0`.
  SpsNames names = sps_collect_names(
      function("f", formals({"k"}), {app("k_0", "exp", {var("k")}), app("k_2", "exp", {var("k")})}, var("k")));
  EXPECT_EQ(sps_fresh_name(names, "s"), "s");
  EXPECT_EQ(sps_fresh_name(names, "s"), "s_0");
  EXPECT_EQ(sps_fresh_name(names, "k"), "k_1");
  EXPECT_EQ(sps_fresh_name(names, "k"), "k_3");
  EXPECT_EQ(sps_fresh_name(names, "k"), "k_4");

  std::vector<AnfStatement> out;
  // A variable atom is returned by name and adds no statement.
  EXPECT_EQ(sps_bind_temp(names, out, "t", var("x"), i64()), "x");
  EXPECT_TRUE(out.empty());
  // A non-variable atom, here the tuple `(0, x)`, is bound to a fresh name from the base "t" by a
  // `Value` statement, and that name is returned.
  EXPECT_EQ(sps_bind_temp(names, out, "t", tuple({int_(0), var("x")}), mk::tuple_t({i64(), i64()})), "t");
  out.push_back(sps_tuple_get_stmt("e", i64(), "t", 1));
  EXPECT_EQ(text_of({function("g", {}, std::move(out), var("e"))}),
            "g() -> U\n"
            "  t: Tuple(i64, i64) = (0, x)\n"
            "  e: i64 = __tuple_get__(t, 1)\n"
            "  return e\n");
}

// A lifted function reads its enclosing function's names: a key drawn in it,
// or in the enclosing function, must not shadow one of them.
TEST(SpsNames, NamesReadByLiftedFunctionsAreNotDrawn) {
  // The lifted function reads `__ormik_rng_key` without binding it, as it would read a name of its
  // enclosing function. Reads count as used, so the key base is already taken here.
  const AnfFunction inner =
      function("f__map__0", formals({"r"}), {app("t", "__add__", {var("r"), var("__ormik_rng_key")})}, var("t"));
  SpsNames names = sps_collect_names(inner);
  EXPECT_EQ(sps_fresh_name(names, "__ormik_rng_key"), "__ormik_rng_key_0");
  // The enclosing function binds neither name. `__ormik_rng_key` is used only inside the lifted
  // function of its `map`, `__ormik_rng_split` inside a tuple argument, and `w` inside a record
  // field nested in that tuple. All three must still be found.
  const AnfFunction outer = function(
      "f", formals({"xs"}),
      {stmt("y", AnfStmtKind::Map{MapExtent{MapExtent::Arg{0}}, inner, {AnfMapArg{std::nullopt, var("xs")}}}),
       app("z", "__getattr__", {tuple({var("y"), var("__ormik_rng_split")}), CoreValue{CoreValue::Record{{{"f", var("w")}}}}})},
      var("z"));
  names = sps_collect_names(outer);
  EXPECT_EQ(sps_fresh_name(names, "__ormik_rng_key"), "__ormik_rng_key_0");
  EXPECT_EQ(sps_fresh_name(names, "__ormik_rng_split"), "__ormik_rng_split_0");
  EXPECT_EQ(sps_fresh_name(names, "w"), "w_0");
}

// ---------------------------------------------------------------------------
// Analysis and entry

TEST(SpsEntry, ProgramsWithoutDrawsAreLeftAlone) {
  // The entry calls a helper that only takes `exp`, and maps a lifted function that does the same.
  // Nothing draws, so no function gains a key.
  std::vector<AnfFunction> program = {
      function("h", {{"x", f64()}}, {app("t", "exp", {var("x")}, f64())}, var("t"), f64()),
      function("main", {{"x", f64()}},
               {app("a", "h", {var("x")}, f64()),
                stmt("m", AnfStmtKind::Map{MapExtent{MapExtent::Size{3}},
                                           function("main__map__0", {{"r", f64()}}, {app("u", "exp", {var("r")}, f64())},
                                                    var("u"), f64()),
                                           {AnfMapArg{std::nullopt, var("xs")}}},
                     vec(f64(), 3))},
               var("m"), vec(f64(), 3))};
  // The pass must leave the text byte for byte as it was, and report the entry as not random.
  const std::string before = text_of(program);
  const Threaded t = thread(program);
  EXPECT_FALSE(t.entry_random);
  EXPECT_EQ(t.text, before);
}

// main calls f, f calls g, g draws: one walk finds g, the next f and main,
// a third finds nothing more.
TEST(SpsEntry, CallsOfRandomFunctionsSpreadToTheCallers) {
  // `f` calls `g`, which comes later in the list, so the first walk cannot yet count `f` as
  // random.
  std::vector<AnfFunction> program = {
      function("f", {{"a", f64()}, {"b", f64()}}, {app("f__tmp0", "g", {var("a"), var("b")}, vec(f64(), 3))},
               var("f__tmp0"), vec(f64(), 3)),
      function("g", {{"lo", f64()}, {"hi", f64()}}, {draw("g__tmp0", var("lo"), var("hi"))}, var("g__tmp0"),
               vec(f64(), 3)),
      function("main", {{"x", f64()}}, {app("main__tmp0", "f", {var("x"), float_(2.0)}, vec(f64(), 3))},
               var("main__tmp0"), vec(f64(), 3))};
  const Threaded t = thread(std::move(program));
  EXPECT_TRUE(t.entry_random);
  // A caller of a random function never splits: it passes its key in hand to the callee, binds the
  // returned pair, and reads element 0 as the next key and element 1 under the call's original
  // name. Fresh names are drawn per function, so `f` and `main` both use the unsuffixed
  // `__ormik_rng_pair`.
  EXPECT_EQ(t.text,
            "f(__ormik_rng_key: __ormik_jax_rng_key, a: f64, b: f64) -> Tuple(__ormik_jax_rng_key, Tensor[f64][[3]])\n"
            "  __ormik_rng_pair: Tuple(__ormik_jax_rng_key, Tensor[f64][[3]]) = g(__ormik_rng_key, a, b)\n"
            "  __ormik_rng_next_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_pair, 0)\n"
            "  f__tmp0: Tensor[f64][[3]] = __tuple_get__(__ormik_rng_pair, 1)\n"
            "  return (__ormik_rng_next_key, f__tmp0)\n"
            "g(__ormik_rng_key: __ormik_jax_rng_key, lo: f64, hi: f64) -> Tuple(__ormik_jax_rng_key, Tensor[f64][[3]])\n"
            "  __ormik_rng_split: Tuple(__ormik_jax_rng_key, __ormik_jax_rng_key) = __ormik_rng_split(__ormik_rng_key)\n"
            "  __ormik_rng_next_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split, 0)\n"
            "  __ormik_rng_subkey: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split, 1)\n"
            "  g__tmp0: Tensor[f64][[3]] = rand(__ormik_rng_subkey, [3], lo, hi)\n"
            "  return (__ormik_rng_next_key, g__tmp0)\n"
            "main(__ormik_rng_key: __ormik_jax_rng_key, x: f64) -> Tuple(__ormik_jax_rng_key, Tensor[f64][[3]])\n"
            "  __ormik_rng_pair: Tuple(__ormik_jax_rng_key, Tensor[f64][[3]]) = f(__ormik_rng_key, x, 2.0)\n"
            "  __ormik_rng_next_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_pair, 0)\n"
            "  main__tmp0: Tensor[f64][[3]] = __tuple_get__(__ormik_rng_pair, 1)\n"
            "  return (__ormik_rng_next_key, main__tmp0)\n");
}

TEST(SpsEntry, TheFlagFollowsTheEntryOnly) {
  // `noise` draws but is never called from `main`.
  std::vector<AnfFunction> program = {
      function("noise", {}, {draw("t")}, var("t"), vec(f64(), 3)),
      function("main", {{"x", f64()}}, {app("y", "exp", {var("x")}, f64())}, var("y"), f64())};
  const Threaded t = thread(program);
  EXPECT_FALSE(t.entry_random);
  // Every random function of the list is rewritten, reachable or not: `noise` had no formals and
  // now has just the key.
  EXPECT_EQ(t.functions[0].formals.size(), 1u) << "unreachable, yet rewritten";
  // The non-random entry keeps its exact text.
  EXPECT_EQ(function_text(t.functions[1]), function_text(program[1]));
  // With `noise` as the entry, the same program reports a random entry.
  EXPECT_TRUE(thread(program, "noise").entry_random);
}

TEST(SpsAnalysis, DrawsInsideLiftedFunctions) {
  const AnfFunction noisy = function("lifted", formals({"r"}), {draw("d")}, var("d"));
  const AnfFunction quiet = function("lifted", formals({"r"}), {app("d", "exp", {var("r")})}, var("d"));
  // Wraps one statement kind as the only statement of `f`, which binds and returns `y`.
  auto with = [](AnfStmtKind kind) { return function("f", formals({"xs"}), {stmt("y", std::move(kind))}, var("y")); };
  auto map_of = [](const AnfFunction& fn) {
    return AnfStmtKind::Map{MapExtent{MapExtent::Size{4}}, fn, {AnfMapArg{std::nullopt, var("xs")}}};
  };
  auto loop_of = [](const AnfFunction& cond, const AnfFunction& body) {
    return AnfStmtKind::Loop{var("xs"), cond, body};
  };
  // With no known random functions, only draws reached through the statement kinds can make a case
  // random.
  const RandomFunctionSet none;
  struct Case {
    const char* what;
    AnfFunction function;
    // Successes are encoded as "1" or "0" so that they share one string column with the errors.
    std::string expected;  // "1", "0" or the error
  };
  // The analysis descends through lifted functions: the map nested in a loop body counts two
  // levels down. `shuffle` and `randn` count as draws just like `rand`. A random loop condition is
  // an error, not a random result.
  const Case cases[] = {
      {"map", with(map_of(noisy)), "1"},
      {"quiet map", with(map_of(quiet)), "0"},
      {"adapt", with(AnfStmtKind::Adapt{noisy, {var("xs")}}), "1"},
      {"loop body", with(loop_of(quiet, noisy)), "1"},
      {"loop condition", with(loop_of(noisy, quiet)), kNoRandomCondition},
      {"map inside a loop body", with(loop_of(quiet, with(map_of(noisy)))), "1"},
      {"shuffle", function("f", formals({"x"}), {app("y", "shuffle", {var("x")})}, var("y")), "1"},
      {"randn", function("f", formals({"x"}), {app("y", "randn", {var("x")})}, var("y")), "1"},
  };
  for (const Case& c : cases) {
    Result<bool> r = sps_is_random_function(c.function, none);
    // Folds the `Result<bool>` into one string so successes and errors are checked by one
    // comparison.
    EXPECT_EQ(r ? std::string(*r ? "1" : "0") : error_of(r), c.expected) << c.what;
  }
}

TEST(SpsEntry, RandomLoopConditionsAndVjpOverRandomFunctionsAreRefused) {
  // The condition draws before comparing, so the loop can't be threaded and the whole run fails.
  const AnfFunction noisy_cond =
      function("main__loopy_cond__0", formals({"s"}), {draw("d"), app("t", "__lt__", {var("s"), int_(3)})}, var("t"));
  const AnfFunction quiet_body = function("main__loopy_body__1", formals({"s"}), {}, var("s"));
  EXPECT_EQ(thread({function("main", formals({"x"}),
                             {stmt("r", AnfStmtKind::Loop{tuple({int_(0), var("x")}), noisy_cond, quiet_body})},
                             var("r"))})
                .text,
            std::string("error: ") + kNoRandomCondition);

  // `g` draws, and the product names `g` as its first argument.
  const AnfFunction g = function("g", formals({"x"}), {draw("d")}, var("d"));
  const AnfStatement vjp = app("v", "__ormik_vjp__", {var("g"), var("x"), var("ct")});
  // Found while asking whether main is random: main's first statement is not.
  EXPECT_EQ(thread({g, function("main", formals({"x", "ct"}), {app("e", "exp", {var("x")}), vjp}, var("v"))}).text,
            std::string("error: ") + kNoVjp);
  // An earlier draw makes main random before the product is looked at; the
  // rewrite refuses it then.
  const AnfFunction drawing_first = function("main", formals({"x", "ct"}), {draw("e"), vjp}, var("v"));
  // The analysis stops at the first random statement, here the draw. It therefore answers true
  // without looking at the product that follows.
  RandomFunctionSet known = {"g"};
  Result<bool> found = sps_is_random_function(drawing_first, known);
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  AnfFunction rewritten = drawing_first;
  // The rewrite walks every statement, so it reaches the product and fails with the same message
  // the analysis gives in the other order.
  Result<void> r = sps_thread_function(rewritten, known, SpsForm::Entry);
  ASSERT_FALSE(r);
  EXPECT_EQ(core::display_core_error(r.error()), kNoVjp);
  // Either way the full pass reports the same refusal.
  EXPECT_EQ(thread({g, drawing_first}).text, std::string("error: ") + kNoVjp);
}

// `adapt` of a named helper has one argument per tree after the helper: the
// usual `adapt(inflate, p)` has two, and a random helper there is refused
// rather than handed to a tree map that cannot pass it a key.
TEST(SpsEntry, RandomNamedHelpersInAdaptAreRefused) {
  // The helper draws, so once it is known random, any `adapt` that names it is random too.
  const AnfFunction inflate = function("inflate", formals({"leaf"}), {draw("d")}, var("d"));
  for (CoreValueList args : {CoreValueList{var("inflate"), var("p")}, CoreValueList{var("inflate"), var("p"), var("q")},
                             CoreValueList{var("inflate"), var("p"), var("q"), var("r")}}) {
    // Whether one, two or three trees follow the helper, the statement is judged random and then
    // refused by the rewrite.
    const AnfFunction main = function("main", formals({"p", "q", "r"}), {app("t", "adapt", args)}, var("t"));
    RandomFunctionSet known = {"inflate"};
    Result<bool> found = sps_is_random_function(main, known);
    ASSERT_TRUE(found);
    EXPECT_TRUE(*found) << args.size();
    EXPECT_EQ(thread({inflate, main}).text, std::string("error: ") + kNoNamedAdapt) << args.size();
  }
  // A helper that does not draw stays an ordinary tree map.
  const AnfFunction quiet = function("quiet", formals({"leaf"}), {}, var("leaf"));
  // A named helper that does not draw leaves the `adapt` as an ordinary statement, and `main`
  // stays non-random.
  const Threaded t = thread({quiet, function("main", formals({"p"}), {app("t", "adapt", {var("quiet"), var("p")})}, var("t"))});
  EXPECT_FALSE(t.entry_random);
}

// ---------------------------------------------------------------------------
// Rewrite of one function

TEST(SpsThread, EntryFormDrawsFromASubkey) {
  // A single draw in the entry, bounded by the two formals.
  const Threaded t = thread({function("main", {{"x", f64()}, {"y", f64()}},
                                      {app("main__tmp0", "rand", {list({int_(3)}), var("x"), var("y")}, vec(f64(), 3))},
                                      var("main__tmp0"), vec(f64(), 3))});
  ASSERT_TRUE(t.entry_random);
  const AnfFunction& main = t.functions[0];
  // The key formal comes first, ahead of `x` and `y`.
  ASSERT_EQ(main.formals.size(), 3u);
  EXPECT_EQ(main.formals[0].first, "__ormik_rng_key");
  EXPECT_TRUE(core::expr_eq(main.formals[0].second, sps_key_type()));
  // Three statements make the subkey (split, then element 0 and element 1) and one draws; the pair
  // is the returned atom, not a statement.
  EXPECT_EQ(main.statements.size(), 4u);
  EXPECT_EQ(t.text,
            "main(__ormik_rng_key: __ormik_jax_rng_key, x: f64, y: f64) -> Tuple(__ormik_jax_rng_key, Tensor[f64][[3]])\n"
            "  __ormik_rng_split: Tuple(__ormik_jax_rng_key, __ormik_jax_rng_key) = __ormik_rng_split(__ormik_rng_key)\n"
            "  __ormik_rng_next_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split, 0)\n"
            "  __ormik_rng_subkey: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split, 1)\n"
            "  main__tmp0: Tensor[f64][[3]] = rand(__ormik_rng_subkey, [3], x, y)\n"
            "  return (__ormik_rng_next_key, main__tmp0)\n");

  // In the generated source the split becomes `jax.random.split` indexed at 0 and 1, and `rand`
  // becomes `jax.random.uniform`, with the core bounds passed as `minval` and `maxval`.
  const std::string source = generate(t.functions);
  EXPECT_EQ(functions_text(source),
            "def main(__ormik_rng_key, x, y):\n"
            "    __ormik_rng_split = jax.random.split(__ormik_rng_key)\n"
            "    __ormik_rng_next_key = __ormik_rng_split[0]\n"
            "    __ormik_rng_subkey = __ormik_rng_split[1]\n"
            "    main__tmp0 = jax.random.uniform(__ormik_rng_subkey, shape=tuple([3]), minval=x, maxval=y, "
            "dtype=jnp.float64)\n"
            "    return (__ormik_rng_next_key, main__tmp0)\n");
  // The full generated source is also checked with `expect_golden` under the name "sps_entry".
  expect_golden("sps_entry", source);
}

// Names already bound keep theirs; the key goes on from each draw's next key.
TEST(SpsThread, SuccessiveDrawsChainTheirKeys) {
  // The program already binds `__ormik_rng_split`, so the pass's first split is bound to
  // `__ormik_rng_split_0` and the second to `_1`. Only bound names move; the split operation is
  // still written `__ormik_rng_split(...)`. The second draw splits the first draw's next key, and
  // the function returns the last next key, `__ormik_rng_next_key_0`.
  const Threaded t = thread({function(
      "main", {{"x", f64()}},
      {stmt("__ormik_rng_split", AnfStmtKind::Value{var("x")}, f64()), draw("a"), draw("b"),
       app("c", "__add__", {var("a"), var("b")}, vec(f64(), 3))},
      var("c"), vec(f64(), 3))});
  EXPECT_EQ(t.text,
            "main(__ormik_rng_key: __ormik_jax_rng_key, x: f64) -> Tuple(__ormik_jax_rng_key, Tensor[f64][[3]])\n"
            "  __ormik_rng_split: f64 = x\n"
            "  __ormik_rng_split_0: Tuple(__ormik_jax_rng_key, __ormik_jax_rng_key) = __ormik_rng_split(__ormik_rng_key)\n"
            "  __ormik_rng_next_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split_0, 0)\n"
            "  __ormik_rng_subkey: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split_0, 1)\n"
            "  a: Tensor[f64][[3]] = rand(__ormik_rng_subkey, [3], 0.0, 1.0)\n"
            "  __ormik_rng_split_1: Tuple(__ormik_jax_rng_key, __ormik_jax_rng_key) = __ormik_rng_split(__ormik_rng_next_key)\n"
            "  __ormik_rng_next_key_0: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split_1, 0)\n"
            "  __ormik_rng_subkey_0: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split_1, 1)\n"
            "  b: Tensor[f64][[3]] = rand(__ormik_rng_subkey_0, [3], 0.0, 1.0)\n"
            "  c: Tensor[f64][[3]] = __add__(a, b)\n"
            "  return (__ormik_rng_next_key_0, c)\n");
  // A user's own name that takes the key's name pushes the key aside.
  const Threaded shadowed = thread({function("main", formals({"__ormik_rng_key"}), {draw("a")}, var("a"))});
  // The key formal takes the first free suffix of its base.
  EXPECT_EQ(shadowed.functions[0].formals[0].first, "__ormik_rng_key_0");
}

TEST(SpsThread, RandomMapsTakeOneKeyPerElement) {
  // The lifted function draws once and adds the draw to the sum of its two mapped arguments.
  const AnfFunction noise = function("main__map__0", {{"a", vec(f64(), 3)}, {"r", vec(f64(), 3)}},
                                     {draw("main__map__0__tmp0"),
                                      app("main__map__0__tmp1", "__add__", {var("a"), var("r")}, vec(f64(), 3)),
                                      app("main__map__0__tmp2", "__add__", {var("main__map__0__tmp1"), var("main__map__0__tmp0")}, vec(f64(), 3))},
                                     var("main__map__0__tmp2"), vec(f64(), 3));
  // The row count `n` is symbolic, so the map's extent can only be read from an argument at run
  // time.
  const Expr rows = tensor_of(f64(), {mk::var("n"), mk::int_(3)});
  // Leading dimensions 1 and n: the first argument is broadcast to the
  // second's, which the key batch moves from position 1 to 2.
  const Threaded t = thread({function(
      "main", {{"a", tensor_of(f64(), {mk::int_(1), mk::int_(3)})}, {"xs", core::clone_expr(rows)}},
      {stmt("main__tmp0",
            AnfStmtKind::Map{MapExtent{MapExtent::Arg{1}}, noise,
                             {AnfMapArg{MapExtent{MapExtent::Arg{1}}, var("a")}, AnfMapArg{std::nullopt, var("xs")}}},
            core::clone_expr(rows))},
      var("main__tmp0"), core::clone_expr(rows))});
  // Before the map, the extent comes from `__ormik_leading_dim(xs)`, and one batch split yields
  // the next key plus one key per element. The batch becomes the first mapped argument, which
  // shifts the extent source and the broadcast target from arg1 to arg2. The lifted function's own
  // next key is dropped: the nested form leaves its result unchanged.
  ASSERT_TRUE(t.entry_random);
  EXPECT_EQ(t.text,
            "main(__ormik_rng_key: __ormik_jax_rng_key, a: Tensor[f64][[1, 3]], xs: Tensor[f64][[n, 3]]) -> "
            "Tuple(__ormik_jax_rng_key, Tensor[f64][[n, 3]])\n"
            "  __ormik_rng_map_extent: i64 = __ormik_leading_dim(xs)\n"
            "  __ormik_rng_split_batch: Tuple(__ormik_jax_rng_key, __ormik_jax_rng_key) = "
            "__ormik_rng_split_batch(__ormik_rng_key, __ormik_rng_map_extent)\n"
            "  __ormik_rng_next_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split_batch, 0)\n"
            "  __ormik_rng_key_batch: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split_batch, 1)\n"
            "  main__tmp0: Tensor[f64][[n, 3]] = map[arg2] main__map__0(__ormik_rng_key_batch, a to arg2, xs)\n"
            "    main__map__0(__ormik_rng_key: __ormik_jax_rng_key, a: Tensor[f64][[3]], r: Tensor[f64][[3]]) -> "
            "Tensor[f64][[3]]\n"
            "      __ormik_rng_split: Tuple(__ormik_jax_rng_key, __ormik_jax_rng_key) = __ormik_rng_split(__ormik_rng_key)\n"
            "      __ormik_rng_next_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split, 0)\n"
            "      __ormik_rng_subkey: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split, 1)\n"
            "      main__map__0__tmp0: Tensor[f64][[3]] = rand(__ormik_rng_subkey, [3], 0.0, 1.0)\n"
            "      main__map__0__tmp1: Tensor[f64][[3]] = __add__(a, r)\n"
            "      main__map__0__tmp2: Tensor[f64][[3]] = __add__(main__map__0__tmp1, main__map__0__tmp0)\n"
            "      return main__map__0__tmp2\n"
            "  return (__ormik_rng_next_key, main__tmp0)\n");
  // `jax.vmap` maps all three arguments over axis 0 after `a` is broadcast to the leading
  // dimension of `xs`.
  const std::string source = generate(t.functions);
  EXPECT_NE(functions_text(source).find(
                "jax.vmap(main__map__0, in_axes=(0, 0, 0))(__ormik_rng_key_batch, "
                "jnp.broadcast_to(a, (jnp.shape(xs)[0],) + tuple(jnp.shape(a)[1:])), xs)"),
            std::string::npos)
      << source;
  expect_golden("sps_map_broadcast", source);

  // A literal extent needs no leading dimension.
  const Threaded sized = thread({function(
      "main", {{"xs", tensor_of(f64(), {mk::int_(4), mk::int_(3)})}},
      {stmt("y",
            AnfStmtKind::Map{MapExtent{MapExtent::Size{4}}, noise,
                             {AnfMapArg{std::nullopt, var("xs")}, AnfMapArg{std::nullopt, var("xs")}}},
            tensor_of(f64(), {mk::int_(4), mk::int_(3)}))},
      var("y"), tensor_of(f64(), {mk::int_(4), mk::int_(3)}))});
  EXPECT_NE(sized.text.find("  __ormik_rng_split_batch: Tuple(__ormik_jax_rng_key, __ormik_jax_rng_key) = "
                            "__ormik_rng_split_batch(__ormik_rng_key, 4)\n"),
            std::string::npos)
      << sized.text;
  // Both mapped arguments are `xs` because `noise` takes two; the key batch still goes first.
  EXPECT_EQ(sized.text.find("__ormik_leading_dim"), std::string::npos);
  EXPECT_NE(sized.text.find("map[4] main__map__0(__ormik_rng_key_batch, xs, xs)"), std::string::npos);
  expect_golden("sps_map_sized", generate(sized.functions));
}

TEST(SpsThread, RandomAdaptsTakeOneKeyPerLeaf) {
  // A tensor of empty shape, the type of a single drawn value.
  const Expr scalar = mk::tensor_t(f64(), mk::list({}));
  // The helper draws one scalar per leaf and adds it to the leaf.
  const AnfFunction jitter = function(
      "main__adapt_helper__0", {{"leaf", f64()}},
      {app("main__adapt_helper__0__tmp0", "rand", {list({}), float_(0.0), float_(1.0)}, core::clone_expr(scalar)),
       app("main__adapt_helper__0__tmp1", "__add__", {var("leaf"), var("main__adapt_helper__0__tmp0")}, f64())},
      var("main__adapt_helper__0__tmp1"), f64());
  // A record of two f64 fields, so the tree has two leaves.
  const Expr record = mk::record_t({{"a", f64()}, {"b", f64()}});
  const Threaded t = thread({function("main", {{"p", core::clone_expr(record)}},
                                      {stmt("main__tmp0", AnfStmtKind::Adapt{jitter, {var("p")}}, core::clone_expr(record))},
                                      var("main__tmp0"), core::clone_expr(record))});
  // A tree split of the key by `p` yields the next key and a key tree shaped like `p`. That tree
  // becomes the first tree of the `adapt`, and the helper gains a key formal while keeping its f64
  // result.
  EXPECT_EQ(t.text,
            "main(__ormik_rng_key: __ormik_jax_rng_key, p: {a: f64, b: f64}) -> Tuple(__ormik_jax_rng_key, {a: f64, b: f64})\n"
            "  __ormik_rng_split_tree: Tuple(__ormik_jax_rng_key, __ormik_jax_rng_key) = "
            "__ormik_rng_split_tree(__ormik_rng_key, p)\n"
            "  __ormik_rng_next_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split_tree, 0)\n"
            "  __ormik_rng_key_tree: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split_tree, 1)\n"
            "  main__tmp0: {a: f64, b: f64} = adapt main__adapt_helper__0(__ormik_rng_key_tree, p)\n"
            "    main__adapt_helper__0(__ormik_rng_key: __ormik_jax_rng_key, leaf: f64) -> f64\n"
            "      __ormik_rng_split: Tuple(__ormik_jax_rng_key, __ormik_jax_rng_key) = __ormik_rng_split(__ormik_rng_key)\n"
            "      __ormik_rng_next_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split, 0)\n"
            "      __ormik_rng_subkey: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split, 1)\n"
            "      main__adapt_helper__0__tmp0: Tensor[f64][[]] = rand(__ormik_rng_subkey, [], 0.0, 1.0)\n"
            "      main__adapt_helper__0__tmp1: f64 = __add__(leaf, main__adapt_helper__0__tmp0)\n"
            "      return main__adapt_helper__0__tmp1\n"
            "  return (__ormik_rng_next_key, main__tmp0)\n");
  // Checked against the stored source under the name "sps_adapt".
  expect_golden("sps_adapt", generate(t.functions));
}

// A loop over (i64, tensor): the key rides in the state as (i, (key, acc)),
// and the loop's own name is bound to (i, acc) afterwards, so what follows
// reads it as before.
TEST(SpsThread, RandomLoopsCarryTheKeyInTheirState) {
  // The state is (counter, carry) = (i64, vector of three).
  const Expr state = mk::tuple_t({i64(), vec(f64(), 3)});
  const AnfFunction cond = function(
      "main__loopy_cond__0", {{"s", core::clone_expr(state)}},
      {app("main__loopy_cond__0__tmp0", "__tuple_get__", {var("s"), int_(0)}, i64()),
       app("main__loopy_cond__0__tmp1", "__lt__", {var("main__loopy_cond__0__tmp0"), int_(3)}, mk::bool_t())},
      var("main__loopy_cond__0__tmp1"), mk::bool_t());
  // The body reads the counter and carry from `s`, draws, increments the counter, and returns (i +
  // 1, acc * 10 + draw).
  const AnfFunction body = function(
      "main__loopy_body__1", {{"s", core::clone_expr(state)}},
      {app("i", "__tuple_get__", {var("s"), int_(0)}, i64()),
       app("acc", "__tuple_get__", {var("s"), int_(1)}, vec(f64(), 3)), draw("main__loopy_body__1__tmp0"),
       app("main__loopy_body__1__tmp1", "__add__", {var("i"), int_(1)}, i64()),
       app("main__loopy_body__1__tmp2", "__mul__", {var("acc"), float_(10.0)}, vec(f64(), 3)),
       app("main__loopy_body__1__tmp3", "__add__", {var("main__loopy_body__1__tmp2"), var("main__loopy_body__1__tmp0")},
           vec(f64(), 3))},
      tuple({var("main__loopy_body__1__tmp1"), var("main__loopy_body__1__tmp3")}), core::clone_expr(state));
  // The loop's result is read by a later statement (`main__tmp1`), which must keep working once
  // the key rides in the state.
  const Threaded t = thread({function(
      "main", {{"acc0", vec(f64(), 3)}},
      {stmt("main__tmp0", AnfStmtKind::Loop{tuple({int_(0), var("acc0")}), cond, body}, core::clone_expr(state)),
       app("main__tmp1", "__tuple_get__", {var("main__tmp0"), int_(1)}, vec(f64(), 3))},
      var("main__tmp1"), vec(f64(), 3))});
  // The tuple initial state is not a variable, so it is first bound to `__ormik_rng_loop_init` and
  // split. The loop then starts from (counter, (key, carry)). The body's formal becomes
  // `s__ormik_rng_state` of the widened type; the body unpacks the key and rebuilds `s` so its
  // original statements read it unchanged. At the end it repacks the result with its next key.
  // Outside, the result is unpacked the same way and `main__tmp0` is rebound to (counter, carry).
  // Names are fresh per function, so `main` and the body each have their own unsuffixed loop
  // names.
  ASSERT_TRUE(t.entry_random);
  EXPECT_EQ(t.text,
            "main(__ormik_rng_key: __ormik_jax_rng_key, acc0: Tensor[f64][[3]]) -> Tuple(__ormik_jax_rng_key, "
            "Tensor[f64][[3]])\n"
            "  __ormik_rng_loop_init: Tuple(i64, Tensor[f64][[3]]) = (0, acc0)\n"
            "  __ormik_rng_loop_init_counter: i64 = __tuple_get__(__ormik_rng_loop_init, 0)\n"
            "  __ormik_rng_loop_init_carry: Tensor[f64][[3]] = __tuple_get__(__ormik_rng_loop_init, 1)\n"
            "  __ormik_rng_loop_result: Tuple(i64, Tuple(__ormik_jax_rng_key, Tensor[f64][[3]])) = "
            "loop((__ormik_rng_loop_init_counter, (__ormik_rng_key, __ormik_rng_loop_init_carry)), "
            "main__loopy_cond__0, main__loopy_body__1)\n"
            "    main__loopy_cond__0(s: Tuple(i64, Tensor[f64][[3]])) -> Bool\n"
            "      main__loopy_cond__0__tmp0: i64 = __tuple_get__(s, 0)\n"
            "      main__loopy_cond__0__tmp1: Bool = __lt__(main__loopy_cond__0__tmp0, 3)\n"
            "      return main__loopy_cond__0__tmp1\n"
            "    main__loopy_body__1(s__ormik_rng_state: Tuple(i64, Tuple(__ormik_jax_rng_key, Tensor[f64][[3]]))) -> "
            "Tuple(i64, Tuple(__ormik_jax_rng_key, Tensor[f64][[3]]))\n"
            "      __ormik_rng_loop_counter: i64 = __tuple_get__(s__ormik_rng_state, 0)\n"
            "      __ormik_rng_loop_pair: Tuple(__ormik_jax_rng_key, Tensor[f64][[3]]) = "
            "__tuple_get__(s__ormik_rng_state, 1)\n"
            "      __ormik_rng_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_loop_pair, 0)\n"
            "      __ormik_rng_loop_carry: Tensor[f64][[3]] = __tuple_get__(__ormik_rng_loop_pair, 1)\n"
            "      s: Tuple(i64, Tensor[f64][[3]]) = (__ormik_rng_loop_counter, __ormik_rng_loop_carry)\n"
            "      i: i64 = __tuple_get__(s, 0)\n"
            "      acc: Tensor[f64][[3]] = __tuple_get__(s, 1)\n"
            "      __ormik_rng_split: Tuple(__ormik_jax_rng_key, __ormik_jax_rng_key) = __ormik_rng_split(__ormik_rng_key)\n"
            "      __ormik_rng_next_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split, 0)\n"
            "      __ormik_rng_subkey: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_split, 1)\n"
            "      main__loopy_body__1__tmp0: Tensor[f64][[3]] = rand(__ormik_rng_subkey, [3], 0.0, 1.0)\n"
            "      main__loopy_body__1__tmp1: i64 = __add__(i, 1)\n"
            "      main__loopy_body__1__tmp2: Tensor[f64][[3]] = __mul__(acc, 10.0)\n"
            "      main__loopy_body__1__tmp3: Tensor[f64][[3]] = __add__(main__loopy_body__1__tmp2, "
            "main__loopy_body__1__tmp0)\n"
            "      __ormik_rng_loop_result: Tuple(i64, Tensor[f64][[3]]) = (main__loopy_body__1__tmp1, "
            "main__loopy_body__1__tmp3)\n"
            "      __ormik_rng_loop_counter_0: i64 = __tuple_get__(__ormik_rng_loop_result, 0)\n"
            "      __ormik_rng_loop_carry_0: Tensor[f64][[3]] = __tuple_get__(__ormik_rng_loop_result, 1)\n"
            "      return (__ormik_rng_loop_counter_0, (__ormik_rng_next_key, __ormik_rng_loop_carry_0))\n"
            "  __ormik_rng_loop_counter: i64 = __tuple_get__(__ormik_rng_loop_result, 0)\n"
            "  __ormik_rng_loop_pair: Tuple(__ormik_jax_rng_key, Tensor[f64][[3]]) = __tuple_get__(__ormik_rng_loop_result, 1)\n"
            "  __ormik_rng_next_key: __ormik_jax_rng_key = __tuple_get__(__ormik_rng_loop_pair, 0)\n"
            "  __ormik_rng_loop_carry: Tensor[f64][[3]] = __tuple_get__(__ormik_rng_loop_pair, 1)\n"
            "  main__tmp0: Tuple(i64, Tensor[f64][[3]]) = (__ormik_rng_loop_counter, __ormik_rng_loop_carry)\n"
            "  main__tmp1: Tensor[f64][[3]] = __tuple_get__(main__tmp0, 1)\n"
            "  return (__ormik_rng_next_key, main__tmp1)\n");
  // Checked against the stored source under the name "sps_loop".
  expect_golden("sps_loop", generate(t.functions));
}

TEST(SpsThread, MalformedRandomStatementsAreRefused) {
  // Every fixture draws, so the enclosing statement is random and the rewrite reaches its shape
  // checks.
  const AnfFunction noisy = function("lifted", formals({"r"}), {draw("d")}, var("d"));
  const AnfFunction cond = function("cond", formals({"s"}), {app("t", "__lt__", {var("s"), int_(3)})}, var("t"));
  const Expr state = mk::tuple_t({i64(), f64()});
  // The body's extra formal `z` is refused before its state is used.
  const AnfFunction two_formals = function("body", {{"s", core::clone_expr(state)}, {"z", i64()}}, {draw("d")}, var("s"),
                                           core::clone_expr(state));
  // A body whose formal is i64 rather than a two-element tuple.
  const AnfFunction body_of = function("body", {{"s", i64()}}, {draw("d")}, var("s"), core::clone_expr(state));
  // A body whose declared result is a tuple of three.
  const AnfFunction body_result = function("body", {{"s", core::clone_expr(state)}}, {draw("d")}, var("s"),
                                           mk::tuple_t({i64(), f64(), f64()}));
  struct Case {
    const char* what;
    AnfStatement statement;
    std::string message;
  };
  // The extent names argument 3, but only arguments 0 and 1 exist. The "loop state not a tuple"
  // case pairs a non-tuple statement type with `body_result`, and the f64 statement type is the
  // one reported, not the three-element result.
  const Case cases[] = {
      {"extent beyond the mapped arguments",
       stmt("y", AnfStmtKind::Map{MapExtent{MapExtent::Arg{3}}, noisy,
                                  {AnfMapArg{std::nullopt, var("a")}, AnfMapArg{std::nullopt, var("b")}}}),
       "map extent source argument 3 is out of bounds"},
      {"adapt without trees", stmt("y", AnfStmtKind::Adapt{noisy, {}}), "`adapt` expects at least one tree argument"},
      {"loop body with two formals", stmt("y", AnfStmtKind::Loop{var("a"), cond, two_formals}, core::clone_expr(state)),
       "random `loopy` body expects one formal, got 2"},
      {"loop state not a tuple", stmt("y", AnfStmtKind::Loop{var("a"), cond, body_result}, f64()),
       "JAX SPS expected tuple state type, found `f64`"},
      {"loop formal not a tuple", stmt("y", AnfStmtKind::Loop{var("a"), cond, body_of}, core::clone_expr(state)),
       "JAX SPS expected tuple state type, found `i64`"},
      {"loop body result not a tuple", stmt("y", AnfStmtKind::Loop{var("a"), cond, body_result}, core::clone_expr(state)),
       "JAX SPS expected tuple state type with 2 elements, found 3"},
  };
  for (const Case& c : cases) {
    // Each malformed statement is the only statement of `main`, which returns its `y`; every
    // message is checked in full with the back end's prefix.
    const Threaded t = thread({function("main", formals({"a", "b"}), {c.statement}, var("y"))});
    EXPECT_EQ(t.text, "error: unsupported core expression for jax: " + c.message) << c.what;
  }
}

}  // namespace
}  // namespace ormik::backends::jax
