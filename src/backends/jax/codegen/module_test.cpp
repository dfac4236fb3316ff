/*
 * Tests the generated JAX module text: the pinned prelude, how functions are joined, error
 * propagation, and golden texts for lowered, random-key, fused and static-shape cases that Python
 * tests later execute. `lowered` runs real ANF lowering, while other cases build ANF statements
 * directly with the support helpers. A global test environment runs after all tests and compiles
 * every generated module on each CPython 3.11 to 3.14 it can find.
 */
#include "backends/jax/codegen/module.h"

#include <glob.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>

#include "backends/jax/anf/lower.h"
#include "backends/jax/codegen/test_support.h"
#include "core/valof/valof.h"
#include "platform/base/fnv.h"
#include "platform/fs/temp_folder_testing.h"

namespace ormik::backends::jax {
namespace {

using namespace testing_support;

// The runtime strips imports by byte count, and caches key on the text, so any edit to the prelude
// must update these numbers together.
TEST(JaxPrelude, IsPinnedByteForByte) {
  EXPECT_EQ(JAX_PRELUDE.size(), 2348u);
  size_t lines = 0;
  std::vector<size_t> empty;
  // Walks the prelude one line at a time. A final line without a line feed would fail the
  // assertion rather than being counted.
  for (size_t start = 0; start < JAX_PRELUDE.size();) {
    const size_t end = JAX_PRELUDE.find('\n', start);
    ASSERT_NE(end, std::string_view::npos) << "every line ends in a line feed";
    ++lines;
    // Records 1-based numbers of empty lines, so a moved blank line is caught even when the length
    // is unchanged.
    if (end == start) empty.push_back(lines);
    start = end + 1;
  }
  EXPECT_EQ(lines, 49u);
  EXPECT_EQ(empty, (std::vector<size_t>{3, 6, 14, 26, 29, 47}));
  EXPECT_EQ(fnv1a_64(JAX_PRELUDE), 0xc84ebcb2f267eb20ull);
  // This hash is of exactly the text `generate_jax_module_source` returns for no functions.
  EXPECT_EQ(fnv1a_64(JAX_PRELUDE.substr(0, JAX_PRELUDE.size() - 1)), 0x18ddb287c487986aull);
  // Checks that `kJaxPreludeImportBytes` covers both import lines, including their line feeds.
  EXPECT_EQ(JAX_PRELUDE.substr(0, kJaxPreludeImportBytes), "import jax\nimport jax.numpy as jnp\n");
}

// `name(formals) = body`, lowered as the program compiler lowers the entry.
AnfFunction lowered(const char* name, AnfFormals formals, Expr body) {
  // The formal names become the lambda's parameters in order, so the lowered function's signature
  // matches `formals`.
  std::vector<std::string> params;
  for (const auto& f : formals) params.push_back(f.first);
  const Expr lam = mk::lam(params, std::move(body));
  Result<AnfFunction> r = anf_lower_function(name, *as<Expr::Lam>(lam), std::move(formals), {}, core::env_new());
  EXPECT_TRUE(r) << core::display_core_error(r.error());
  // On a lowering failure the EXPECT above records it, and a trivial function is returned so the
  // test can still run to the end.
  return r ? std::move(r).value() : function(name, {}, {}, int_(0));
}

// Checks the full text for one lowered function: the prelude, then the function, ending in the
// single line feed left by the trailing blank line.
TEST(JaxModule, SourceIsThePreludeThenOneFunctionEach) {
  const AnfFunction add_one =
      lowered("main", {{"main__arg__0", tensor_of(f32(), {mk::int_(3)})}},
              mk::call("__add__", {mk::var("main__arg__0"), mk::float_(1.0)}));
  core::PyResult<JaxModule> m = assemble_jax_module("main", {add_one}, tensor_of(f32(), {mk::int_(3)}), false);
  ASSERT_TRUE(m) << m.error().message;
  const std::string expected = std::string(JAX_PRELUDE) +
                               "def main(main__arg__0):\n"
                               "    main__tmp0 = (main__arg__0 + 1.0)\n"
                               "    return main__tmp0\n";
  EXPECT_EQ(m->source(), expected);
  EXPECT_EQ(m->source_hash(), 0x42d6902bd2065b4dull);
  EXPECT_EQ(m->entry(), "main");
  EXPECT_FALSE(m->returns_rng_pair());
  EXPECT_EQ(core::fmt_expr(m->result_type()), "Tensor[f32][[3]]");
  record_module(m->source());
  expect_golden("add_one", m->source());

  // No function: the prelude without its final line feed.
  EXPECT_EQ(*generate_jax_module_source({}), JAX_PRELUDE.substr(0, JAX_PRELUDE.size() - 1));

  // Two functions: one empty line between them, one line feed at the end.
  const AnfFunction iota = lowered("main", {}, mk::call("iota", {mk::int_(3)}));
  // Two functions show the blank separator between them and only one line feed after the last.
  const std::string two = functions_text(generate({function("helper", formals({"x"}), {}, var("x")), iota}));
  EXPECT_EQ(two,
            "def helper(x):\n"
            "    return x\n"
            "\n"
            "def main():\n"
            "    pass\n"
            "    main__tmp0 = jnp.arange(3, dtype=jnp.int64)\n"
            "    return main__tmp0\n");
  expect_golden("iota", generate({iota}));
}

// `b` and `c` both use unsupported primitives, but the error expected is `b`'s, so emission stops
// at the first failure and `c` is never reached.
TEST(JaxModule, TheFirstFailingFunctionFailsTheModule) {
  const AnfFunction ok = function("a", formals({}), {}, int_(1));
  const AnfFunction bad = function("b", formals({}), {app("t", "gather", {})}, var("t"));
  const AnfFunction worse = function("c", formals({}), {app("t", "rand", {})}, var("t"));
  core::PyResult<JaxModule> m = assemble_jax_module("main", {ok, bad, worse}, mk::u(), false);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().type, core::PyErrType::TypeError);
  EXPECT_EQ(m.error().message, "JAX codegen does not support legacy `gather`; use TensorIndex lowering");
}

// Modules that the Python tests run against NumPy.
TEST(JaxModule, ExecutedModules) {
  // Integer tensors divided with `__truediv__`, recorded under the name floor_div.
  const Expr vec4 = tensor_of(mk::int_t(64), {mk::int_(4)});
  expect_golden("floor_div", generate({lowered("main", {{"a", core::clone_expr(vec4)}, {"b", core::clone_expr(vec4)}},
                                               mk::call("__truediv__", {mk::var("a"), mk::var("b")}))}));

  // The tensor literal mixes a variable with NaN and negative infinity, so the emitted literal
  // must carry non-finite floats.
  expect_golden("nonfinite",
                generate({lowered("main", {{"x", mk::float_t(64)}},
                                  mk::tensor({mk::var("x"), mk::float_(std::nan("")),
                                              mk::float_(-std::numeric_limits<double>::infinity())}))}));

  // A 5×6 input with 2×3 windows, strides (1, 2) and padding ((0, 1), (1, 0)). Padded, that is
  // 6×7, giving (6−2)/1+1 = 5 rows and (7−3)/2+1 = 3 columns, which matches the declared 5×3
  // result.
  const Expr x_type = tensor_of(mk::float_t(64), {mk::int_(5), mk::int_(6)});
  const Expr pairs = mk::list({mk::list({mk::int_(0), mk::int_(1)}), mk::list({mk::int_(1), mk::int_(0)})});
  expect_golden("window_avg",
                generate({lowered("main", {{"x", core::clone_expr(x_type)}},
                                  mk::call("__jax_reduce_window_avg",
                                           {mk::var("x"), mk::list({mk::int_(2), mk::int_(3)}),
                                            mk::list({mk::int_(1), mk::int_(2)}), core::clone_expr(pairs),
                                            tensor_of(mk::float_t(64), {mk::int_(5), mk::int_(3)})}))}));

  // An index that picks row `i` and then takes `idx` from the remaining axis. On the 4×5 `x`, the
  // row slice is (1, 5) and is squeezed to (5,), so the take runs on axis 0 and yields the
  // declared (3,) result.
  const AnfFunction take =
      function("main", {{"x", tensor_of(f32(), {mk::int_(4), mk::int_(5)})}, {"i", i64()}, {"idx", tensor_of(i64(), {mk::int_(3)})}},
               {stmt("main__tmp0",
                     AnfStmtKind::Index{var("x"), {AnfIndexSelector{AnfIndexSelector::At{var("i")}},
                                                   AnfIndexSelector{AnfIndexSelector::Take{var("idx")}}}},
                     tensor_of(f32(), {mk::int_(3)}))},
               var("main__tmp0"));
  const std::string text = generate({take});
  EXPECT_NE(text.find("    main__tmp0 = jnp.take(jnp.squeeze(jax.lax.dynamic_slice(x, (i, 0), (1, jnp.shape(x)[1])), "
                      "axis=(0,)), idx, axis=0)\n"),
            std::string::npos);
  expect_golden("take_index", text);
}

// The templates of random draws, key splitting, the fused primitives and
// vjp, as random-key threading and the rewriter leave them; the Python
// tests run each module on JAX.
TEST(JaxModule, TemplateModules) {
  // `split` expands to three statements: split the `from` key into a pair, then take element 0 as
  // the next key and element 1 as the subkey to draw with.
  const Expr key = mk::var("__ormik_jax_rng_key");
  const Expr vec3 = tensor_of(f32(), {mk::int_(3)});
  const Expr scalar = mk::tensor_t(f32(), mk::list({}));
  auto split = [&](const char* pair, const char* next, const char* sub, const char* from) {
    return std::vector<AnfStatement>{app(pair, "__ormik_rng_split", {var(from)}, mk::tuple_t({key, key})),
                                     app(next, "__tuple_get__", {var(pair), int_(0)}, core::clone_expr(key)),
                                     app(sub, "__tuple_get__", {var(pair), int_(1)}, core::clone_expr(key))};
  };
  auto append = [](std::vector<AnfStatement>& to, std::vector<AnfStatement> more) {
    for (AnfStatement& s : more) to.push_back(std::move(s));
  };

  // rand, randn and shuffle, each drawing from a fresh subkey.
  std::vector<AnfStatement> draws = split("s0", "k0", "u0", "__ormik_rng_key");
  // Each draw uses a fresh subkey, and the chain goes key → k0 → k1 → k2. `main` returns k2 first,
  // matching the (next key, value) shape of rng-pair entries.
  draws.push_back(app("r", "rand", {var("u0"), list({int_(3)}), float_(0.0), float_(1.0)}, core::clone_expr(vec3)));
  append(draws, split("s1", "k1", "u1", "k0"));
  draws.push_back(app("g", "randn", {var("u1"), list({int_(3)}), float_(1.0), float_(4.0)}, core::clone_expr(vec3)));
  append(draws, split("s2", "k2", "u2", "k1"));
  draws.push_back(app("p", "shuffle", {var("u2"), var("x")}, tensor_of(i64(), {mk::int_(5)})));
  expect_golden("random_draws", generate({function("main", formals({"__ormik_rng_key", "x"}), std::move(draws),
                                                  tuple({var("k2"), tuple({var("r"), var("g"), var("p")})}))}));

  // One key per mapped element, through vmap over a key array.
  std::vector<AnfStatement> batch = {
      app("e", "__ormik_leading_dim", {var("xs")}, i64()),
      app("sb", "__ormik_rng_split_batch", {var("__ormik_rng_key"), var("e")}, mk::tuple_t({key, key})),
      app("k0", "__tuple_get__", {var("sb"), int_(0)}, core::clone_expr(key)),
      app("keys", "__tuple_get__", {var("sb"), int_(1)}, core::clone_expr(key))};
  const AnfFunction noise = function(
      "main__map__0", formals({"key", "row"}),
      {app("d", "rand", {var("key"), list({int_(3)}), float_(0.0), float_(1.0)}, core::clone_expr(vec3)),
       app("o", "__add__", {var("row"), var("d")})},
      var("o"));
  batch.push_back(stmt("y", AnfStmtKind::Map{MapExtent{MapExtent::Arg{1}}, noise,
                                             {AnfMapArg{std::nullopt, var("keys")}, AnfMapArg{std::nullopt, var("xs")}}}));
  expect_golden("random_map", generate({function("main", formals({"__ormik_rng_key", "xs"}), std::move(batch),
                                                tuple({var("k0"), var("y")}))}));

  // One key per leaf of a tree.
  const AnfFunction jitter = function(
      "main__adapt_helper__0", formals({"key", "leaf"}),
      {app("d", "rand", {var("key"), list({}), float_(0.0), float_(1.0)}, core::clone_expr(scalar)),
       app("o", "__add__", {var("leaf"), var("d")})},
      var("o"));
  // The tree split yields (next key, key tree); `Adapt` then applies `jitter` to each key and leaf
  // pair, and `main` returns (next key, result).
  expect_golden("random_tree",
                generate({function("main", formals({"__ormik_rng_key", "p"}),
                                   {app("st", "__ormik_rng_split_tree", {var("__ormik_rng_key"), var("p")}),
                                    app("k0", "__tuple_get__", {var("st"), int_(0)}),
                                    app("t", "__tuple_get__", {var("st"), int_(1)}),
                                    stmt("q", AnfStmtKind::Adapt{jitter, {var("t"), var("p")}})},
                                   tuple({var("k0"), var("q")}))}));

  // A counter-shaped loop whose carry holds a typed key.
  const AnfFunction cond = function("main__loopy_cond__0", formals({"s"}),
                                    {app("c", "__tuple_get__", {var("s"), int_(0)}), app("t", "__lt__", {var("c"), int_(5)})},
                                    var("t"));
  // The carry is (counter, (key, value)). The body unpacks it, rebuilds (counter, value) as `v`
  // for the user's part, and returns the same nesting with the new key, so the state shape stays
  // fixed across iterations.
  std::vector<AnfStatement> body = {
      app("__ormik_rng_loop_counter", "__tuple_get__", {var("w"), int_(0)}),
      app("__ormik_rng_loop_pair", "__tuple_get__", {var("w"), int_(1)}),
      app("__ormik_rng_key", "__tuple_get__", {var("__ormik_rng_loop_pair"), int_(0)}),
      app("__ormik_rng_loop_carry", "__tuple_get__", {var("__ormik_rng_loop_pair"), int_(1)}),
      stmt("v", AnfStmtKind::Value{tuple({var("__ormik_rng_loop_counter"), var("__ormik_rng_loop_carry")})}),
      app("i", "__tuple_get__", {var("v"), int_(0)}),
      app("acc", "__tuple_get__", {var("v"), int_(1)})};
  append(body, split("s0", "k0", "u0", "__ormik_rng_key"));
  body.push_back(app("d", "rand", {var("u0"), list({int_(3)}), float_(0.0), float_(1.0)}, core::clone_expr(vec3)));
  body.push_back(app("acc2", "__add__", {var("acc"), var("d")}));
  body.push_back(app("i2", "__add__", {var("i"), int_(1)}));
  const AnfFunction step = function("main__loopy_body__1", formals({"w"}), std::move(body),
                                    tuple({var("i2"), tuple({var("k0"), var("acc2")})}));
  expect_golden("random_loop",
                generate({function("main", formals({"__ormik_rng_key", "acc0"}),
                                   {stmt("r", AnfStmtKind::Loop{tuple({int_(0), tuple({var("__ormik_rng_key"), var("acc0")})}),
                                                                cond, step})},
                                   var("r"))}));

  // The fused primitives and both forms of vjp.
  const AnfFunction sq = function("sq", formals({"x"}), {app("t", "__mul__", {var("x"), var("x")})}, var("t"));
  const AnfFunction aff = function("aff", formals({"a", "b", "x"}),
                                   {app("t", "__mul__", {var("a"), var("x")}), app("u", "__add__", {var("t"), var("b")})},
                                   var("u"));
  // Covers a convolution, a plain and a batched `__jax_dot_general`, and `__ormik_vjp__` on a
  // one-argument function and a three-argument function. `sq` and `aff` are emitted first in the
  // same module.
  const AnfFunction fused = function(
      "main", formals({"img", "w", "bias", "l", "r", "bl", "br", "x", "ct", "a", "b"}),
      {app("conv", "__jax_conv_general_dilated", {var("img"), var("w"), var("bias"), int_(1), int_(2), int_(1), int_(0)}),
       app("mm", "__jax_dot_general", {var("l"), var("r"), list({int_(1)}), list({int_(0)}), list({}), list({})}),
       app("bmm", "__jax_dot_general", {var("bl"), var("br"), list({int_(2)}), list({int_(1)}), list({int_(0)}), list({int_(0)})}),
       app("g1", "__ormik_vjp__", {var("sq"), var("x"), var("ct")}),
       app("g2", "__ormik_vjp__", {var("aff"), var("a"), var("b"), var("x"), var("ct")})},
      tuple({var("conv"), var("mm"), var("bmm"), var("g1"), var("g2")}));
  expect_golden("fused_and_vjp", generate({sq, aff, fused}));
}

// Integer division in static shapes is Python's `//`; the evaluator folds
// the same division to the same numbers. The Python tests evaluate the texts.
TEST(JaxModule, StaticShapeDivisionAgreesWithEvaluation) {
  // Each case pairs the emitted shape text with the evaluator's folded value. With mixed signs
  // both must floor: 7/−2 and −7/2 give −4, and 0/−3 gives 0.
  std::string table = "# (static shape text, the evaluator's value)\nCASES = [\n";
  for (const auto& [a, b] : std::vector<std::pair<int64_t, int64_t>>{{7, 2}, {7, -2}, {-7, 2}, {-7, -2}, {-8, 2}, {0, -3}}) {
    const Expr term = mk::call("__truediv__", {mk::int_(a), mk::int_(b)});
    CodegenEmitter em;
    const std::string text = *codegen_emit_shape_expr(em, "L", term);
    Result<Expr> folded = core::valof_expr(term, core::env_new());
    ASSERT_TRUE(folded);
    const int64_t value = as<Expr::Int>(*folded)->value;
    // Checks the fold against floating-point floor before the text reaches the table.
    EXPECT_EQ(value, static_cast<int64_t>(std::floor(static_cast<double>(a) / static_cast<double>(b)))) << text;
    table += "    (\"" + text + "\", " + std::to_string(value) + "),\n";
  }
  table += "]\n";
  expect_golden("static_shape_division", table);
}

// ---------------------------------------------------------------------------
// Every module the tests generated compiles on each CPython 3.11 to 3.14 found
// here, and parses with the grammar of 3.11: one child process per
// interpreter, at the end of the run.

std::string run_command(const std::string& command, int& status) {
  // Runs the command through the shell and returns everything it wrote to stdout. `status` is
  // `pclose`'s wait status, which is 0 only on a clean exit, or −1 when the pipe could not be
  // opened.
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    status = -1;
    return out;
  }
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  status = pclose(pipe);
  return out;
}

// Single-quotes a string for the shell by replacing each `'` with `'\''`; for example, it's
// becomes 'it'\''s'.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Interpreter path by version ("3.13"), the project's environment first.
std::map<std::string, std::string> find_interpreters() {
  // Candidates are tried in the order pushed. Since `emplace` never overwrites an entry, the first
  // working interpreter per version wins: `ORMIK_TEST_PYTHON`, then `.venv`, then PATH, system
  // directories and pyenv.
  std::vector<std::string> candidates;
  if (const char* py = std::getenv("ORMIK_TEST_PYTHON")) candidates.push_back(py);
  candidates.push_back(".venv/bin/python");
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (int minor = 11; minor <= 14; ++minor) {
    const std::string exe = "python3." + std::to_string(minor);
    candidates.push_back(exe);
    for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/opt/homebrew/bin/"}) candidates.push_back(dir + exe);
    glob_t found{};
    const std::string pattern = home + "/.pyenv/versions/3." + std::to_string(minor) + "*/bin/" + exe;
    // `glob` returns 0 only when something matched. `globfree` runs either way, because `found`
    // starts zeroed.
    if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) candidates.push_back(found.gl_pathv[i]);
    }
    globfree(&found);
  }
  std::map<std::string, std::string> by_version;
  for (const std::string& exe : candidates) {
    int status = 0;
    std::string version = run_command(
        quoted(exe) + " -c 'import sys; print(\"%d.%d\" % sys.version_info[:2])' 2>/dev/null", status);
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) version.pop_back();
    // Skips candidates that fail to run or print something other than a short major.minor string.
    if (status != 0 || version < "3.11" || version.size() > 5) continue;
    by_version.emplace(version, exe);
  }
  return by_version;
}

// For each `.py` in the folder, compiles it with the running interpreter and parses it with the
// 3.11 grammar. It prints every failure and exits with 1 if there was any.
constexpr const char* kCompileCheck = R"(import ast, pathlib, sys
failures = []
for path in sorted(pathlib.Path(sys.argv[1]).glob("*.py")):
    source = path.read_text(encoding="utf-8")
    try:
        compile(source, path.name, "exec")
        ast.parse(source, feature_version=(3, 11))
    except SyntaxError as e:
        failures.append("%s: %s" % (path.name, e))
print("\n".join(failures))
sys.exit(1 if failures else 0)
)";

class CompileEveryModule : public ::testing::Environment {
 public:
  // Environment teardown runs once, after every test, so all modules generated during the run are
  // checked together.
  void TearDown() override {
    const auto& modules = generated_modules();
    if (modules.empty()) return;
    namespace fs = std::filesystem;
    const ormik::fs::TempFolder folder("ormik-generated-modules");
    // An empty path means the temporary folder was unavailable, and the compile check is skipped
    // without a failure.
    if (folder.path().empty()) return;
    const fs::path dir = folder.path();
    fs::create_directories(dir / "modules");
    for (size_t i = 0; i < modules.size(); ++i) {
      // Written in binary mode, so line feeds reach Python unchanged.
      std::ofstream(dir / "modules" / ("module_" + std::to_string(i) + ".py"), std::ios::binary) << modules[i].second;
    }
    std::ofstream(dir / "check.py") << kCompileCheck;
    const auto interpreters = find_interpreters();
    if (interpreters.empty()) {
      ADD_FAILURE() << "no CPython 3.11 or newer found to compile the generated modules";
      return;
    }
    for (const auto& [version, exe] : interpreters) {
      int status = 0;
      const std::string out =
          run_command(quoted(exe) + " " + quoted((dir / "check.py").string()) + " " + quoted((dir / "modules").string()) + " 2>&1", status);
      std::printf("[ compile  ] %zu generated modules with CPython %s (%s): %s\n", modules.size(), version.c_str(),
                  exe.c_str(), status == 0 ? "ok" : "FAILED");
      EXPECT_EQ(status, 0) << "CPython " << version << " rejects generated modules:\n" << out;
    }
  }
};

// Registering at static initialisation makes the check run without any test naming it. googletest
// takes ownership of the environment object.
[[maybe_unused]] ::testing::Environment* const kCompileEveryModule =
    ::testing::AddGlobalTestEnvironment(new CompileEveryModule);

}  // namespace
}  // namespace ormik::backends::jax
