/*
 * Tests compile_program_functions and compile_jax_program on small ops built by make_def, without
 * real tensors. The fixture installs a tensor release hook that does nothing, so every in-memory
 * tensor can point at one int member. The cases check which arguments stay constants, the call
 * positions of runtime parameters and the order of functions in the helper tree. They also check
 * the tags carried by stage errors and key threading for ops that draw, an argument that fails
 * type checking, and that written loops reach the generated source as fused primitives. Stage
 * failures are forced through a stage table whose captureless lambdas read two globals.
 */
#include "backends/jax/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/test_support.h"

namespace ormik::backends::jax {
namespace {

using core::Expr;
using core::ExprList;
using frontend::OpDef;
using frontend::OpDefPtr;
namespace mk = core::mk;

Expr f64() { return mk::float_t(64); }
Expr vec3() { return mk::tensor_t(f64(), mk::shape({3})); }

// `name`(params) -> result = body, seeing the ops `captured` by name as the
// frontend records them: each bound to itself and typed by its signature.
OpDefPtr make_def(std::string name, std::vector<core::ExplicitParam> params, Expr result, Expr body,
                  std::vector<OpDefPtr> captured = {}) {
  // Parameter names become the lambda's parameters in signature order.
  std::vector<std::string> names;
  for (const auto& p : params) names.push_back(p.name);
  OpDef def{std::move(name),
            core::LamData{std::move(names), std::move(body), std::nullopt},
            core::PiData{{}, std::move(params), std::move(result), std::nullopt},
            core::env_new(),
            {},
            {},
            {}};
  // Each captured op is bound to itself in the def's env, typed by its Pi signature and recorded
  // in captured under its name, which is how a body can call it by name.
  for (const OpDefPtr& c : captured) {
    core::env_bind(def.env, c->name, mk::var(c->name));
    def.types.insert(c->name, Expr(Expr::Pi{core::clone_pi_data(c->signature)}));
    def.captured.emplace(c->name, c);
  }
  return std::make_shared<const OpDef>(std::move(def));
}

// Tensor handles here stand for nothing; they are released at once.
class JaxPipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    // The release hook does nothing, so a handle made from &object_ needs nothing real behind it.
    core::set_tensor_release_hook([](void*) {}, [] { return true; });
  }
  // Cleared after each test, so no test's hook outlives it.
  void TearDown() override { core::set_tensor_release_hook(nullptr); }

  // Every tensor of a test shares object_'s address; only its type tells tensors apart.
  Expr tensor(Expr ty) { return mk::in_memory_tensor(core::make_tensor_handle(&object_), std::move(ty)); }

  int object_ = 0;
};

TEST_F(JaxPipeline, WhatStaysAConstant) {
  const struct {
    const char* what;
    Expr arg;
    bool constant;
  } cases[] = {
      {"an int", mk::int_(2), true},
      {"a float", mk::float_(2.5), true},
      {"a string", mk::string("mean"), true},
      {"the type float", mk::float_t(64), true},
      {"the type int", mk::int_t(64), true},
      {"the type bool", mk::bool_t(), true},
      {"the type str", mk::string_t(), true},
      {"an empty list", mk::list({}), true},
      {"a tuple of a number and a string", mk::tuple({mk::int_(1), mk::string("a")}), true},
      {"a record of numbers", mk::record({{"a", mk::int_(1)}, {"b", mk::list({mk::float_(2.0)})}}), true},
      {"a tensor", tensor(vec3()), false},
      {"a list holding a tensor", mk::list({mk::int_(1), tensor(vec3())}), false},
      {"a tensor literal", mk::tensor({mk::int_(1)}), false},
      {"a slice", mk::call("__slice__", {mk::int_(0), mk::int_(2)}), false},
      {"a tensor type", vec3(), false},
  };
  // Scalar types and an empty list count as constants, but a tensor type does not, and neither
  // does a container holding a tensor.
  for (const auto& c : cases) EXPECT_EQ(core::is_constant_literal(c.arg), c.constant) << c.what;
}

TEST_F(JaxPipeline, RuntimeParametersKeepTheirCallPositions) {
  // f(a: f64, x: Tensor[f64][[3]], c: List[i64]) -> Tensor[f64][[3]] = x
  const OpDefPtr f = make_def(
      "f", {mk::explicit_("a", f64()), mk::explicit_("x", vec3()), mk::explicit_("c", mk::list_t(mk::int_t(64)))},
      vec3(), mk::var("x"));
  // Only the tensor at position 1 becomes a runtime parameter; its name is main__arg__1 because i
  // counts all arguments, the float and list included.
  const ExprList args = {mk::float_(2.0), tensor(vec3()), mk::list({mk::int_(1), mk::int_(2)})};
  auto program = compile_program_functions(f, args);
  ASSERT_TRUE(program) << core::display_core_error(program.error());
  ASSERT_EQ(program->runtime_params.size(), 1u);
  EXPECT_EQ(program->runtime_params[0].position, 1u);
  core::expect_expr(program->runtime_params[0].ty, vec3());
  const AnfFunction& main = program->functions.back();
  EXPECT_EQ(main.name, "main");
  ASSERT_EQ(main.formals.size(), 1u);
  EXPECT_EQ(main.formals[0].first, "main__arg__1");
  core::expect_expr(program->result_type, vec3());
  EXPECT_FALSE(program->returns_rng_pair);

  // Numbers, strings and scalar types all stay in the program.
  const OpDefPtr g = make_def("g", {mk::explicit_("a", f64()), mk::explicit_("s", mk::string_t())}, f64(),
                              mk::var("a"));
  // With every argument constant, main has no formals and no runtime parameters.
  auto constants = compile_program_functions(g, {mk::float_(1.5), mk::string("mean")});
  ASSERT_TRUE(constants) << core::display_core_error(constants.error());
  EXPECT_TRUE(constants->runtime_params.empty());
  EXPECT_TRUE(constants->functions.back().formals.empty());
}

TEST_F(JaxPipeline, FunctionsComeInPostOrderOfTheHelperTree) {
  // f calls A and C; A calls B. Scalars, so that the mapper draws no
  // numbers from the counter in between.
  const OpDefPtr b = make_def("B", {mk::explicit_("x", f64())}, f64(), mk::var("x"));
  const OpDefPtr a = make_def("A", {mk::explicit_("x", f64())}, f64(), mk::call("B", {mk::var("x")}), {b});
  const OpDefPtr c = make_def("C", {mk::explicit_("x", f64())}, f64(), mk::var("x"));
  const OpDefPtr f = make_def("f", {mk::explicit_("x", f64())}, f64(),
                              mk::call("__add__", {mk::call("A", {mk::var("x")}), mk::call("C", {mk::var("x")})}),
                              {a, c});
  auto program = compile_program_functions(f, {mk::float_(2.5)});
  ASSERT_TRUE(program) << core::display_core_error(program.error());
  std::vector<std::string> names;
  for (const AnfFunction& fn : program->functions) names.push_back(fn.name);
  // Traced through the shared counter: main's instantiation makes f's helper (0), f's run makes A
  // (1) and C (2), and A's run makes B (3). Post-order then gives B, A, C, f's helper, main.
  EXPECT_EQ(names, (std::vector<std::string>{"main__f__0__A__1__B__3", "main__f__0__A__1", "main__f__0__C__2",
                                             "main__f__0", "main"}));
}

// Stages that fail with "boom" where a test says so.
core::CoreError boom() { return core::CoreError(core::CoreError::InvalidArguments{"boom"}); }
// Globals, because the stage lambdas below must convert to plain function pointers and so can
// capture nothing.
const char* g_failing_stage = "";
const char* g_failing_definition = "";

bool fails(const char* stage) { return std::string_view(g_failing_stage) == stage; }

JaxPipelineStages failing_stages() {
  const JaxPipelineStages& real = jax_pipeline_stages();
  // Function-local statics hold the real stages so the captureless lambdas can still call them.
  static const auto infer = real.infer;
  static const auto add_casts = real.add_casts;
  static const auto mapper = real.mapper;
  static const auto rewrite = real.rewrite;
  static const auto instantiate = real.instantiate;
  return JaxPipelineStages{
      [](const Expr& t, const TypeMap& m, const Env& e) -> core::Result<Expr> {
        if (fails("infer")) return boom();
        return infer(t, m, e);
      },
      [](const Expr& ty, const Expr& t, const TypeMap& m, const Env& e) -> core::Result<Expr> {
        if (fails("casts")) return boom();
        return add_casts(ty, t, m, e);
      },
      [](const Expr& t, const TypeMap& m, const Env& e, uint64_t& n) -> core::Result<Expr> {
        if (fails("mapper")) return boom();
        return mapper(t, m, e, n);
      },
      [](const Expr& b, const Expr& ty, const TypeMap& m, const Env& e,
         const passes::Definitions& d) -> core::Result<Expr> {
        if (fails("rewriter")) return boom();
        return rewrite(b, ty, m, e, d);
      },
      [](const Expr& t, const TypeMap& m, const Env& e, const passes::Definitions& d, const std::string& name,
         uint64_t& n, const Expr* ty) -> core::Result<passes::InstantiatedBody> {
        // Instantiation fails only for the named definition, so a failure inside a helper's run
        // can be told apart from one in main's.
        if (fails("instantiation") && name == g_failing_definition) return boom();
        return instantiate(t, m, e, d, name, n, ty);
      },
  };
}

TEST_F(JaxPipeline, StageErrorsCarryTheirTags) {
  const OpDefPtr h = make_def("h", {mk::explicit_("x", vec3())}, vec3(), mk::var("x"));
  const OpDefPtr f = make_def("f", {mk::explicit_("x", vec3())}, vec3(), mk::call("h", {mk::var("x")}), {h});
  const JaxPipelineStages stages = failing_stages();
  const struct {
    const char* stage;
    const char* definition;
    const char* message;
  } cases[] = {
      {"infer", "", "!!jax initial infer: invalid arguments: boom"},
      {"casts", "", "invalid arguments: boom"},
      {"mapper", "", "!!mapper: invalid arguments: boom"},
      {"rewriter", "", "!!jax rewriter: invalid arguments: boom"},
      {"instantiation", "main", "!!instantiation: invalid arguments: boom"},
      // A helper's failure carries its own tag only.
      {"instantiation", "main__f__0", "!!instantiation: invalid arguments: boom"},
  };
  // The same compiled op runs once per case, with the globals choosing which stage fails and in
  // which definition.
  for (const auto& c : cases) {
    g_failing_stage = c.stage;
    g_failing_definition = c.definition;
    auto program = compile_program_functions(f, {tensor(vec3())}, stages);
    ASSERT_FALSE(program) << c.stage;
    EXPECT_EQ(core::message(program.error()), c.message) << c.stage;
  }
  // Reset, so the failing table forwards to the real stages again.
  g_failing_stage = "";
  // At the boundary the tag is gone: the error's own text is raised.
  auto raised = core::core_error_to_pyerr(core::core_error_context(boom(), "!!mapper"));
  EXPECT_EQ(raised.message, "invalid arguments: boom");
}

// The op's helper draws, so it and "main" take a key, "main" first among its
// parameters; a vector-Jacobian product through a drawing op is refused
// without a stage tag.
TEST_F(JaxPipeline, ProgramsThatDrawTakeAKey) {
  const Expr draw = mk::call("rand", {mk::list({mk::int_(3)}), mk::float_(0.0), mk::float_(1.0)});
  const OpDefPtr g = make_def("g", {mk::explicit_("x", vec3())}, vec3(), mk::call("__add__", {mk::var("x"), draw}));
  auto program = compile_program_functions(g, {tensor(vec3())});
  ASSERT_TRUE(program) << core::display_core_error(program.error());
  EXPECT_TRUE(program->returns_rng_pair);
  // Every function, the helper included, takes the key as its first formal.
  for (const AnfFunction& f : program->functions) {
    ASSERT_FALSE(f.formals.empty()) << f.name;
    EXPECT_EQ(f.formals[0].first, "__ormik_rng_key") << f.name;
  }
  // The key's place pushes main's tensor parameter to second.
  EXPECT_EQ(program->functions.back().formals.at(1).first, "main__arg__0");

  const OpDefPtr f = make_def("f", {mk::explicit_("x", vec3()), mk::explicit_("ct", vec3())}, vec3(),
                              mk::call("__ormik_vjp__", {mk::var("g"), mk::var("x"), mk::var("ct")}), {g});
  // The vector-Jacobian product goes through g, which draws, so key threading refuses the program.
  auto refused = compile_program_functions(f, {tensor(vec3()), tensor(vec3())});
  ASSERT_FALSE(refused);
  EXPECT_EQ(core::message(refused.error()),
            "unsupported core expression for jax: JAX SPS does not support VJP over random helpers yet");
}

TEST_F(JaxPipeline, AnArgumentThatDoesNotTypeFailsBeforeTheCall) {
  const OpDefPtr f = make_def("f", {mk::explicit_("x", vec3())}, vec3(), mk::var("x"));
  // An unbound variable as an argument fails at the single call check, and the error names the
  // variable.
  auto program = compile_program_functions(f, {mk::var("nowhere")});
  ASSERT_FALSE(program);
  EXPECT_NE(core::message(program.error()).find("nowhere"), std::string::npos) << core::message(program.error());
}

// Loops written as sums of products and window averages reach the generated
// source as the fused primitives: the rewriter stage runs between the mapper
// and helper instantiation.
TEST_F(JaxPipeline, WrittenLoopsReachTheSourceFused) {
  const auto f32 = [](std::initializer_list<int64_t> dims) { return mk::tensor_t(mk::float_t(32), mk::shape(dims)); };
  const auto call = [](const char* name, ExprList args) { return mk::call(name, std::move(args)); };
  const auto neg1 = [&] { return call("__neg__", {mk::int_(1)}); };
  // Skips the prelude so its own text does not count; std::min covers a source shorter than the
  // prelude.
  const auto after_prelude = [](const std::string& source) {
    return source.substr(std::min(source.size(), JAX_PRELUDE.size()));
  };
  const auto count = [](const std::string& text, std::string_view what) {
    size_t n = 0;
    // Searching again from at + 1 counts overlapping occurrences as well.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };

  // sum(v * m, -1)
  const OpDefPtr matvec =
      make_def("matvec", {mk::explicit_("v", f32({4})), mk::explicit_("m", f32({3, 4}))}, f32({3}),
               call("sum", {call("__mul__", {mk::var("v"), mk::var("m")}), neg1()}));
  // [sum(row * bt, -1) for row in a]
  const OpDefPtr matmul = make_def(
      "matmul", {mk::explicit_("a", f32({2, 4})), mk::explicit_("bt", f32({3, 4}))}, f32({2, 3}),
      call("map", {mk::lam({"row"}, call("sum", {call("__mul__", {mk::var("row"), mk::var("bt")}), neg1()})),
                   mk::var("a")}));
  // p = pad(x); [[avg(p[r : r + 2, c : c + 2], 0, 1) for c in seq(0, 6, 2)] for r in seq(0, 6, 2)], where
  // pad(ch) puts a border of zeros around ch with concat and replicate.
  const auto replicate = [&](int64_t n, Expr what) { return call("replicate", {mk::int_(n), std::move(what)}); };
  const auto concat = [&](Expr a, Expr b) { return call("concat", {std::move(a), std::move(b)}); };
  Expr rows = call("map", {mk::lam({"row"}, concat(concat(replicate(1, mk::float_(0.0)), mk::var("row")),
                                                   replicate(1, mk::float_(0.0)))),
                           mk::var("ch")});
  Expr padded = concat(concat(replicate(1, replicate(6, mk::float_(0.0))), std::move(rows)),
                       replicate(1, replicate(6, mk::float_(0.0))));
  const OpDefPtr pad = make_def("pad", {mk::explicit_("ch", f32({4, 4}))}, f32({6, 6}), std::move(padded));
  const auto bound = [](Expr e) { return mk::bound(std::move(e)); };
  const auto plus2 = [&](const char* name) { return call("__add__", {mk::var(name), mk::int_(2)}); };
  std::vector<core::IndexSelector> window;
  window.push_back(mk::slice(bound(mk::var("r")), bound(plus2("r"))));
  window.push_back(mk::slice(bound(mk::var("c")), bound(plus2("c"))));
  const auto seq = [&] { return call("seq", {mk::int_(0), mk::int_(6), mk::int_(2)}); };
  Expr pool_body = call(
      "map", {mk::lam({"r"}, call("map", {mk::lam({"c"}, call("avg", {mk::index(mk::var("p"), std::move(window)),
                                                                       mk::int_(0), mk::int_(1)})),
                                          seq()})),
              seq()});
  const OpDefPtr pool = make_def("pool", {mk::explicit_("x", f32({4, 4}))}, f32({3, 3}),
                                 mk::let({"p"}, call("pad", {mk::var("x")}), std::move(pool_body)), {pad});

  const struct {
    OpDefPtr def;
    ExprList args;
    std::string_view fused;
    std::string_view gone;
  } cases[] = {
      {matvec, {tensor(f32({4})), tensor(f32({3, 4}))}, "jax.lax.dot_general(", "jnp.sum("},
      {matmul, {tensor(f32({2, 4})), tensor(f32({3, 4}))}, "jax.lax.dot_general(", "jnp.sum("},
      {pool, {tensor(f32({4, 4}))}, "__ormik_reduce_window_avg(", "jnp.mean("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.def->name);
    auto program = compile_jax_program(c.def, c.args);
    ASSERT_TRUE(program) << program.error().message;
    const std::string generated = after_prelude(program->module.source());
    // Exactly one fused primitive and none of the unfused call, so the rewrite replaced the loop
    // and left nothing of it behind.
    EXPECT_EQ(count(generated, c.fused), 1u) << generated;
    EXPECT_EQ(count(generated, c.gone), 0u) << generated;
  }
}

}  // namespace
}  // namespace ormik::backends::jax
