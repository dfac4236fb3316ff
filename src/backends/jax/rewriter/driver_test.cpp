#include "backends/jax/rewriter/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "backends/jax/rewriter/test_support.h"

namespace ormik::backends::jax::rewriter {
namespace {

using namespace rw_test;
using std::chrono::nanoseconds;

std::string outcome_name(const RewriteOutcome& o) {
  static constexpr const char* kNames[] = {"Rewritten", "NotCandidate", "NoRewrite", "Rejected", "LimitReached"};
  return kNames[o.v.index()];
}

std::string shown(const Expr& e) { return core::fmt_expr(e); }

RewriterState state_of(const Program& p) { return rewriter_state_new(p.types, p.env, *p.definitions); }

Expr product_of(Expr a, Expr b) { return call("sum", mul(std::move(a), std::move(b)), i(0), i(1)); }
Expr product(const std::string& a, const std::string& b) { return product_of(v(a), v(b)); }
const std::string kFusedAB = "__jax_dot_general(a, b, [0, 1], [0, 1], [], [], f32)";

Expr matrix_signature(size_t params, Expr result) {
  std::vector<core::ExplicitParam> ps;
  for (size_t k = 0; k < params; ++k) ps.push_back(mk::explicit_(k ? "y" : "x", f32({2, 3}), 2));
  return mk::pi({}, std::move(ps), std::move(result));
}

// Two matrices a, b (and c) of one type; `dot(x, y) = sum(x * y, 0, 1)`.
Program matrices() {
  Program p = Program().local("a", f32({2, 3})).local("b", f32({2, 3})).local("c", f32({2, 3}));
  p.local("s", mk::float_t(32)).local("xs", f32({4}));
  p.define("dot", {"x", "y"}, product("x", "y"), matrix_signature(2, mk::float_t(32)));
  return p;
}

TEST(RwDriver, RewritesFunctionBodies) {
  struct Case {
    std::string name;
    Expr body;
    Expr expected;
    std::string want;  // the text of the result; empty: the body unchanged
  };
  const Expr f32s = mk::float_t(32);
  std::vector<Case> cases;
  cases.push_back({"no candidate", add(v("a"), v("b")), f32({2, 3}), ""});
  cases.push_back({"a sum of products", product("a", "b"), f32s, kFusedAB});
  cases.push_back({"added to a sum of products", add(v("s"), product("a", "b")), f32s, "s + " + kFusedAB});
  cases.push_back({"a helper's body", call("dot", v("a"), v("b")), f32s, kFusedAB});
  cases.push_back({"a let value", mk::let({"t"}, call("dot", v("a"), v("b")), add(v("t"), v("s"))), f32s,
                   "t = " + kFusedAB + "\nt + s"});
  cases.push_back({"a tuple's elements",
                   mk::tuple({product("a", "b"), add(v("a"), v("b"))}),
                   mk::tuple_t({f32s, f32({2, 3})}),
                   "(" + kFusedAB + ", a + b)"});
  // The whole body does not check against the expected type: kept.
  cases.push_back({"a body of another type", mk::let({"t"}, product("a", "b"), v("t")), mk::float_t(64), ""});
  // Loops the rules leave alone.
  cases.push_back({"a sum over a vector product", call("sum", mul(v("xs"), v("xs"))), f32s, ""});
  cases.push_back({"a sum over a cast", call("sum", mul(v("a"), call("cast", v("b"), f32({2, 3}))), i(0), i(1)), f32s, ""});
  cases.push_back({"a qualified name", call("sum", mul(mk::qvar("a", "q"), v("b")), i(0), i(1)), f32s, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Program p = matrices();
    core::Result<Expr> r = rewriter_rewrite_function(c.body, c.expected, p.types, p.env, *p.definitions);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(shown(*r), c.want.empty() ? shown(c.body) : c.want);
    if (c.want.empty()) {
      EXPECT_TRUE(core::expr_eq(*r, c.body));
    }
  }
}

// let x1 = a + a in let x2 = x1 + x1 in ... in sum(xn * xn, 0, 1): with
// every name standing for its value the operands are trees of 2^n leaves.
Expr doubling_lets(int n) {
  const std::string last = "x" + std::to_string(n);
  Expr e = product(last, last);
  for (int k = n; k > 0; --k) {
    const std::string prev = k == 1 ? "a" : "x" + std::to_string(k - 1);
    e = mk::let({"x" + std::to_string(k)}, add(v(prev), v(prev)), std::move(e));
  }
  return e;
}

TEST(RwDriver, OutcomesOfSingleTerms) {
  struct Case {
    std::string name;
    Expr term;
    Expr expected;
    std::string outcome;
  };
  Program p = matrices();
  // g(v, m) = sum(map(\row. map(\x k. x * k, g(v, m), row), m), -1): the
  // call is its own vector, so the fused node would contain its own class.
  const Expr matvec_sig = mk::pi({}, {mk::explicit_("v", f32({3}), 1), mk::explicit_("m", f32({3, 3}), 2)}, f32({3}));
  const Expr self_loop =
      call("sum", map(lam({"row"}, map(lam({"x", "k"}, mul(v("x"), v("k"))), call("g", v("v"), v("m")), v("row"))), v("m")),
           i(-1));
  p.define("g", {"v", "m"}, self_loop, matvec_sig);
  p.define("f", {"v", "m"}, call("h", v("v"), v("m")), matvec_sig);
  p.define("h", {"v", "m"}, core::clone_expr(self_loop), matvec_sig);
  p.local("v", f32({3})).local("m", f32({3, 3})).local("pic", f32({12, 12}));
  // ident(t) = t, a type passed through: its call's class is a value and a type.
  p.define("ident", {"t"}, v("t"), mk::pi({}, {mk::explicit_("t", mk::u(), 0)}, mk::u()));
  {
    // Mutual recursion through h: h's inner call of g stays a call.
    auto& h = (*p.definitions)["h"];
    auto changed = std::make_shared<frontend::OpDef>(*h);
    changed->body.body = core::box_clone_expr(
        call("sum", map(lam({"row"}, map(lam({"x", "k"}, mul(v("x"), v("k"))), call("f", v("v"), v("m")), v("row"))), v("m")),
             i(-1)));
    h = changed;
  }
  const Expr f32s = mk::float_t(32);
  std::vector<Case> cases;
  cases.push_back({"no groups", add(v("a"), v("b")), f32({2, 3}), "NotCandidate"});
  cases.push_back({"a sum of products", product("a", "b"), f32s, "Rewritten"});
  cases.push_back({"a helper's body", call("dot", v("a"), v("b")), f32s, "Rewritten"});
  cases.push_back({"products of vectors", call("sum", mul(v("xs"), v("xs"))), f32s, "NoRewrite"});
  cases.push_back({"a helper that is its own vector", call("g", v("v"), v("m")), f32({3}), "Rejected"});
  cases.push_back({"helpers that are each other's vector", call("h", v("v"), v("m")), f32({3}), "Rejected"});
  cases.push_back({"a type passed through a helper",
                   call("sum", mul(v("a"), call("cast", v("b"), call("ident", f32({2, 3})))), i(0), i(1)), f32s,
                   "Rejected"});
  // Fused over its substituted operands the product would be a tree of 2^30
  // leaves.
  cases.push_back({"a product under 30 doubling lets", doubling_lets(30), f32s, "Rejected"});
  cases.push_back({"a product under 2 doubling lets", doubling_lets(2), f32s, "Rewritten"});
  // The index sequence gains a matching-only form, but no window rule
  // completes: the best term is the loop as it was.
  cases.push_back({"an average over an affine sequence",
                   map(lam({"r"}, call("avg", window(v("pic"), v("r"), add(v("r"), i(2)), i(0), i(2)), i(-2), i(-1))),
                       add(i(2), mul(call("iota", div(sub(i(11), i(2)), i(3))), i(3)))),
                   f32({3}), "Rejected"});
  cases.push_back({"a product with an unknown name", call("sum", mul(v("a"), v("nowhere")), i(0), i(1)), f32s,
                   "NoRewrite"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RewriterState state = state_of(p);
    EXPECT_EQ(outcome_name(rewriter_rewrite_term(state, c.term, &c.expected)), c.outcome);
  }
}

TEST(RwDriver, ConflictingClassesAreFound) {
  Program p = matrices();
  p.define("ident", {"t"}, v("t"), mk::pi({}, {mk::explicit_("t", mk::u(), 0)}, mk::u()));
  const Expr typed = call("cast", v("b"), call("ident", f32({2, 3})));
  const Expr plain = call("cast", v("b"), f32({2, 3}));
  const Expr type = f32({2, 3});
  RwElabContext bad = p.context();
  EXPECT_TRUE(rewriter_reaches_conflict(bad.egraph, elaborate(bad, typed, &type)));
  RwElabContext good = p.context();
  EXPECT_FALSE(rewriter_reaches_conflict(good.egraph, elaborate(good, plain, &type)));
}

TEST(RwDriver, LimitsGoOnIntoTheChildren) {
  const Program p = matrices();
  // The let is a candidate as a whole, and so is its body.
  const Expr body = mk::let({"t"}, v("s"), add(v("t"), product("a", "b")));
  const Expr f32s = mk::float_t(32);
  // The first attempt's clock runs a second between its readings, so its
  // schedule, which applies something without reaching its goal at the
  // root, stops at the time limit; later attempts see no time pass.
  auto slow_first = [](RewriterState& state, bool& started) {
    state.clock = [&started] { return nanoseconds(std::exchange(started, true) ? 1'000'000'000 : 0); };
  };
  RewriterState state = state_of(p);
  bool started = false;
  slow_first(state, started);
  EXPECT_EQ(outcome_name(rewriter_rewrite_term(state, body, &f32s)), "LimitReached");
  // The walk tries the body next, which gets its own e-graph. (With time
  // for the let, the whole let would have been rewritten.)
  RewriterState walked = state_of(p);
  bool walk_started = false;
  slow_first(walked, walk_started);
  EXPECT_EQ(shown(rewriter_walk(walked, body, &f32s)), "t = s\nt + " + kFusedAB);
  EXPECT_EQ(shown(rewriter_walk(state, body, &f32s)), "s + " + kFusedAB);
}

TEST(RwDriver, TheBodysNodeBudgetEndsTheAttempts) {
  const Program p = matrices();
  const Expr body = mk::tuple({product("a", "b"), product("b", "c")});
  const Expr type = mk::tuple_t({mk::float_t(32), mk::float_t(32)});
  RewriterState spent = state_of(p);
  spent.nodes_spent = kRwBodyNodeBudget;
  EXPECT_TRUE(core::expr_eq(rewriter_walk(spent, body, &type), body));
  EXPECT_TRUE(spent.candidate_memo.empty());
  // One attempt left: the first element is rewritten, the second copied.
  RewriterState one = state_of(p);
  one.nodes_spent = kRwBodyNodeBudget - 1;
  EXPECT_EQ(shown(rewriter_walk(one, body, &type)), "(" + kFusedAB + ", sum(b * c, 0, 1))");
  EXPECT_GE(one.nodes_spent, kRwBodyNodeBudget);
}

TEST(RwDriver, LambdasBindTheParametersTheirTypeGives) {
  const Program p;
  const Expr fn = lam({"a", "b"}, product("a", "b"));
  struct Case {
    std::string name;
    Expr expected;
    bool fused;
  };
  const std::vector<Case> cases = {
      {"both parameters typed", matrix_signature(2, mk::float_t(32)), true},
      {"only the first typed", matrix_signature(1, mk::float_t(32)), false},
      {"no function type", mk::float_t(32), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RewriterState state = state_of(p);
    const Expr out = rewriter_walk(state, fn, &c.expected);
    EXPECT_EQ(shown(out).find("__jax_dot_general") != std::string::npos, c.fused) << shown(out);
    // Every binding is undone.
    EXPECT_TRUE(state.local_types.empty());
    EXPECT_TRUE(state.env.bindings.empty());
  }
}

TEST(RwDriver, MapsAndLetsBindTheirNames) {
  Program p = matrices();
  p.local("ms", mk::tensor_t(mk::float_t(32), mk::shape({5, 2, 3}))).local("pair", mk::tuple_t({f32({2, 3}), f32({2, 3})}));
  struct Case {
    std::string name;
    Expr term;
    std::optional<Expr> expected;
    std::string want;
  };
  const Expr f32s = mk::float_t(32);
  std::vector<Case> cases;
  cases.push_back({"a map's parameter typed by a slice", map(lam({"m"}, product("m", "a")), v("ms")), f32({5}),
                   "map(\\(m,) => __jax_dot_general(m, a, [0, 1], [0, 1], [], [], f32), ms)"});
  cases.push_back({"a map's parameter of an unknown type", map(lam({"m"}, product("m", "a")), v("nowhere")), f32({5}),
                   "map(\\(m,) => sum(m * a, 0, 1), nowhere)"});
  cases.push_back({"map of nothing", call("map"), std::nullopt, "map()"});
  cases.push_back({"map of a name", map(call("dot", v("a"), v("b")), v("ms")), std::nullopt,
                   "map(" + kFusedAB + ", ms)"});
  cases.push_back({"a two-name let over a pair", mk::let({"x", "y"}, v("pair"), product("x", "y")), f32s,
                   "(x, y) = pair\n__jax_dot_general(x, y, [0, 1], [0, 1], [], [], f32)"});
  cases.push_back({"a two-name let over a matrix", mk::let({"x", "y"}, v("a"), product("x", "y")), f32s,
                   "(x, y) = a\nsum(x * y, 0, 1)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RewriterState state = state_of(p);
    EXPECT_EQ(shown(rewriter_walk(state, c.term, c.expected ? &*c.expected : nullptr)), c.want);
  }
}

// sum(u * w, -1) + ... (n products) as the mapper leaves it: each `+` maps
// over the sum so far and the next product, whose own loops are maps.
Expr flat_sum(int n) {
  int counter = 0;
  auto name = [&] { return "p" + std::to_string(++counter); };
  auto matvec = [&] {
    const std::string r = name(), x = name(), y = name();
    return call("sum", map(lam({r}, map(lam({x, y}, mul(v(x), v(y))), v("u"), v(r))), v("w")), i(-1));
  };
  Expr e = matvec();
  for (int k = 1; k < n; ++k) {
    Expr next = matvec();
    const std::string a = name(), b = name();
    e = map(lam({a, b}, add(v(a), v(b))), std::move(e), std::move(next));
  }
  return e;
}

TEST(RwDriver, AFlatSumFusesEveryProductAndBindsNoParameterOfTheSums) {
  const Program p = Program().local("u", f32({4})).local("w", f32({3, 4}));
  RewriterState state = state_of(p);
  const Expr type = f32({3});
  const std::string fused = "__jax_dot_general(u, w, [0], [1], [], [], Tensor[f32][[3]])";
  const Expr out = rewriter_walk(state, flat_sum(3), &type);
  EXPECT_EQ(core::render_expr(out, 1000),
            "map(\\(p12, p13) => p12 + p13, map(\\(p7, p8) => p7 + p8, " + fused + ", " + fused + "), " + fused + ")");
  // Only a walk into a lambda's body needs its parameters' types; the sums'
  // bodies are copied, so no mapped argument was typed (typing one types
  // every level below it).
  EXPECT_EQ(state.scope_generation, 0u);
}

TEST(RwDriver, HelperTypes) {
  const core::Env env = core::env_new();
  // Slice types.
  struct SliceCase {
    Expr type;
    std::string want;  // empty: none
  };
  const std::vector<SliceCase> slices = {
      {f32({4}), "f32"},
      {f32({4, 2}), "Tensor[f32][[2]]"},
      {mk::tensor_t(mk::float_t(32), mk::list({})), ""},
      {mk::tensor_t(mk::float_t(32), v("n")), ""},
      {mk::float_t(32), ""},
  };
  for (const SliceCase& c : slices) {
    std::optional<Expr> s = rewriter_map_slice_type(c.type, env);
    EXPECT_EQ(s ? shown(*s) : "", c.want) << shown(c.type);
  }
  // Let names.
  const Expr pair = mk::tuple_t({f32({2}), mk::int_t(64)});
  EXPECT_EQ(rewriter_let_binding_types(pair, 1, env)->size(), 1u);
  EXPECT_EQ(rewriter_let_binding_types(pair, 2, env)->size(), 2u);
  EXPECT_FALSE(rewriter_let_binding_types(pair, 3, env).has_value());
  EXPECT_FALSE(rewriter_let_binding_types(f32({2}), 2, env).has_value());
  // Agreement after evaluation.
  const Expr two = mk::tensor_t(mk::float_t(32), mk::list({call("__add__", i(1), i(1))}));
  EXPECT_TRUE(rewriter_types_agree(two, f32({2}), env));
  EXPECT_FALSE(rewriter_types_agree(two, f32({3}), env));
}

TEST(RwDriver, FusedCallsAreFoundInTermPositionsOnly) {
  const Expr fused = call("__jax_reduce_window_avg", v("p"));
  struct Case {
    Expr term;
    bool found;
  };
  std::vector<Case> cases;
  cases.push_back({core::clone_expr(fused), true});
  cases.push_back({mk::lam({"x"}, mk::tuple({v("x"), core::clone_expr(fused)})), true});
  cases.push_back({mk::app(mk::qvar("__jax_reduce_window_avg", "m"), core::ExprList{v("p")}), false});
  cases.push_back({mk::tensor_t(mk::float_t(32), mk::list({core::clone_expr(fused)})), false});
  for (const Case& c : cases) EXPECT_EQ(*rewriter_contains_fused_call(c.term), c.found) << shown(c.term);
  Expr deep = core::clone_expr(fused);
  for (int k = 0; k < 2500; ++k) {
    core::ExprList one;
    one.push_back(std::move(deep));
    deep = mk::tuple(std::move(one));
  }
  EXPECT_FALSE(rewriter_contains_fused_call(deep).has_value());
}

frontend::OpDefPtr def(const std::string& name, Expr body, std::map<std::string, frontend::OpDefPtr, std::less<>> captured = {}) {
  return std::make_shared<frontend::OpDef>(frontend::OpDef{
      name, core::LamData{{"x"}, std::move(body), std::nullopt},
      core::clone_pi_data(*core::as<Expr::Pi>(matrix_signature(1, f32({2, 3})))), core::env_new(), {},
      std::move(captured), {}});
}

TEST(RwDriver, GatheringDropsNamesDefinedTwoWays) {
  const frontend::OpDefPtr h1 = def("h", v("x"));
  const frontend::OpDefPtr h1_copy = def("h", v("x"));
  const frontend::OpDefPtr h2 = def("h", add(v("x"), v("x")));
  RwDefinitions top;
  top["a"] = def("a", call("h", v("x")), {{"h", h1}});
  top["b"] = def("b", call("h", v("x")), {{"h", h1_copy}});
  top["c"] = def("c", call("h", v("x")), {{"h", h2}});
  RwDefinitions agreeing = top;
  agreeing.erase("c");
  std::vector<std::string> names;
  for (const auto& [name, d] : rewriter_gather_definitions(agreeing)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "h"}));
  names.clear();
  for (const auto& [name, d] : rewriter_gather_definitions(top)) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));

  // Equality by fields: locations of the body do not count, its lambda's do.
  EXPECT_TRUE(opdef_eq(*h1, *h1_copy));
  EXPECT_FALSE(opdef_eq(*h1, *h2));
  auto located = std::make_shared<frontend::OpDef>(*h1);
  located->body.loc = core::SourceLoc{1, 1, {1, 1}, {1, 4}, Symbol::intern("f.py")};
  EXPECT_FALSE(opdef_eq(*h1, *located));
  auto typed = std::make_shared<frontend::OpDef>(*h1);
  typed->types.insert("n", mk::int_t(64));
  EXPECT_FALSE(opdef_eq(*h1, *typed));
}

// A helper from one module calls that module's `g`; the caller's module has
// another `g` of the same type. The helper's body, written at the call, would
// call the caller's `g`: the call stays a call.
TEST(RwDriver, HelperBodiesCallingANameDefinedTwoWaysStayCalls) {
  const frontend::OpDefPtr g1 = def("g", mul(v("x"), v("x")));
  const frontend::OpDefPtr g2 = def("g", add(v("x"), v("x")));
  auto helper = std::make_shared<frontend::OpDef>(frontend::OpDef{
      "uses_g", core::LamData{{"x", "y"}, product_of(call("g", v("x")), v("y")), std::nullopt},
      core::clone_pi_data(*core::as<Expr::Pi>(matrix_signature(2, mk::float_t(32)))), core::env_new(), {},
      {{"g", g1}}, {}});
  Program p = matrices();
  p.local("uses_g", matrix_signature(2, mk::float_t(32))).local("g", matrix_signature(1, f32({2, 3})));
  RwDefinitions defs{{"uses_g", helper}, {"g", g2}};
  const Expr body = call("uses_g", v("a"), v("b"));
  core::Result<Expr> r = rewriter_rewrite_function(body, mk::float_t(32), p.types, p.env, defs);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(core::expr_eq(*r, body)) << shown(*r);
  // With one `g` only, the body is fused where it is called.
  defs["g"] = g1;
  r = rewriter_rewrite_function(body, mk::float_t(32), p.types, p.env, defs);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(shown(*r), "__jax_dot_general(g(a), b, [0, 1], [0, 1], [], [], f32)");
}

// A let whose value calls an op that draws stays a let, also when the op's
// name is defined two ways in the program (its definition then unknown here).
TEST(RwDriver, ALetBoundCallOfAnAmbiguousNameIsNotCopied) {
  const Expr draw = call("rand", mk::list({i(2), i(3)}), mk::float_(0.0), mk::float_(1.0));
  const frontend::OpDefPtr noise = def("noise", add(v("x"), draw));
  const frontend::OpDefPtr other_noise = def("noise", v("x"));
  Program p = matrices();
  p.local("noise", matrix_signature(1, f32({2, 3})));
  for (const bool ambiguous : {false, true}) {
    SCOPED_TRACE(ambiguous ? "ambiguous" : "known");
    RwDefinitions defs{{"noise", noise}};
    if (ambiguous) defs["uses"] = def("uses", call("noise", v("x")), {{"noise", other_noise}});
    const Expr body = mk::let({"r"}, call("noise", v("a")), product("r", "r"));
    core::Result<Expr> r = rewriter_rewrite_function(body, mk::float_t(32), p.types, p.env, defs);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(shown(*r), "r = noise(a)\n__jax_dot_general(r, r, [0, 1], [0, 1], [], [], f32)");
  }
}

// ---------------------------------------------------------------------------
// Bodies built to be expensive: each returns, unrewritten where a limit or
// the budget stopped it.

TEST(RwDriver, AdversarialBodiesReturn) {
  Program p = matrices();
  p.define("sq", {"y"}, mul(v("y"), v("y")), matrix_signature(1, f32({2, 3})));
  struct Case {
    std::string name;
    std::function<Expr()> body;
    Expr expected;
  };
  const Expr f32s = mk::float_t(32);
  std::vector<Case> cases;
  cases.push_back({"10,000 lets", [] {
                     Expr e = product("a", "b");
                     for (int k = 0; k < 10000; ++k) e = mk::let({"z" + std::to_string(k)}, v("a"), std::move(e));
                     return e;
                   },
                   f32s});
  cases.push_back({"5,000 nested sums", [] {
                     Expr e = product("a", "b");
                     for (int k = 0; k < 5000; ++k) e = add(v("s"), std::move(e));
                     return e;
                   },
                   f32s});
  cases.push_back({"3,000 loops side by side", [] {
                     core::ExprList xs;
                     for (int k = 0; k < 3000; ++k) xs.push_back(add(product("a", "b"), call("sum", v(k % 2 ? "a" : "c"))));
                     return mk::list(std::move(xs));
                   },
                   mk::list_t(f32s)});
  // (The type checker itself takes time exponential in the length of such a
  // chain, so the whole body is kept short; single attempts over long ones
  // are tested above.)
  cases.push_back({"doubling lets", [] { return doubling_lets(12); }, f32s});
  cases.push_back({"30 nested helper calls", [] {
                     Expr e = v("a");
                     for (int k = 0; k < 30; ++k) e = call("sq", std::move(e));
                     return call("sum", mul(std::move(e), v("b")), i(0), i(1));
                   },
                   f32s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Expr body = c.body();
    core::Result<Expr> r = rewriter_rewrite_function(body, c.expected, p.types, p.env, *p.definitions);
    ASSERT_TRUE(r.has_value());
  }
}

}  // namespace
}  // namespace ormik::backends::jax::rewriter
