/*
 * Checks how elaboration turns core expressions into an e-graph, and what the resulting classes
 * and analysis facts look like. Each test builds a `Program` of typed locals and definitions,
 * takes a fresh `RwElabContext` from it, and elaborates terms into `ctx.egraph`. The tests then
 * inspect classes through the `rw_test` helpers and the two fact readers below. Covered here are
 * binder scoping and naming, type and rank facts, the node kind chosen for each application, and
 * inlining of definitions. Also covered are sharing that keeps node counts polynomial, draws that
 * are never duplicated, and the size and depth limits.
 */
#include "backends/jax/rewriter/elaborate.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backends/jax/rewriter/test_support.h"

namespace ormik::backends::jax::rewriter {
namespace {

using core::Expr;
namespace mk = core::mk;

using namespace rw_test;

// The type fact of class `c` as the id of a type class, or null when elaboration could not settle
// one type for it.
const Id* ty_of(const RwElabContext& ctx, Id c) { return ctx.egraph.data(c).ty.get(); }
// The rank fact of class `c`, or null when no rank is known, for example when the shape is a name
// rather than a literal list.
const uint64_t* rank_of(const RwElabContext& ctx, Id c) { return ctx.egraph.data(c).rank.get(); }

// ---------------------------------------------------------------------------

TEST(RwElaborate, BindersFollowScopes) {
  const Program p = Program().local("v", f32({3}));
  // \x. \x. x: the occurrence is the inner binder.
  const Expr nested = mk::lam({"x"}, mk::lam({"x"}, v("x")));
  // A fresh context per term, so classes built for earlier terms cannot be shared with this one.
  RwElabContext ctx = p.context();
  const Id outer = elaborate(ctx, nested);
  const RwNode* lam = find_node(ctx.egraph, outer, RwKind::Lam);
  ASSERT_NE(lam, nullptr);
  // Binder tokens carry a `#n` suffix in the order they are elaborated, so the outer `x` becomes
  // `x#0` and the inner one `x#1`.
  EXPECT_EQ(symbol_of(ctx.egraph, lam->children()[0]), "x#0");
  const RwNode* inner = find_node(ctx.egraph, lam->children()[1], RwKind::Lam);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(symbol_of(ctx.egraph, inner->children()[0]), "x#1");
  const RwNode* use = find_node(ctx.egraph, inner->children()[1], RwKind::BoundVar);
  ASSERT_NE(use, nullptr);
  // Both sides go through `find`, because the canonical id of a class can change once classes are
  // merged.
  EXPECT_EQ(ctx.egraph.find(use->children()[0]), ctx.egraph.find(inner->children()[0]));

  // Two equal lambdas are two classes; a qualified name is free even
  // under a lambda over the same name.
  const Expr pair = mk::tuple({mk::lam({"y"}, v("y")), mk::lam({"y"}, v("y")), mk::lam({"x"}, mk::qvar("x", "q"))});
  RwElabContext ctx2 = p.context();
  const RwNode* tuple = find_node(ctx2.egraph, elaborate(ctx2, pair), RwKind::Tuple);
  ASSERT_NE(tuple, nullptr);
  EXPECT_NE(tuple->children()[0], tuple->children()[1]);
  const RwNode* q = find_node(ctx2.egraph, tuple->children()[2], RwKind::Lam);
  // The body of the third lambda is the free symbol `q::x`, not a use of that lambda's binder `x`.
  EXPECT_EQ(symbol_of(ctx2.egraph, q->children()[1]), "q::x");
}

TEST(RwElaborate, ValuesLearnTheirTypesAndRanks) {
  Program p;
  // `y`'s shape is the name `n`, so its type is known but its rank is not.
  p.local("x", f32({2, 3})).local("y", mk::tensor_t(mk::float_t(32), v("n")));
  p.local("t", mk::tuple_t({mk::float_t(32), mk::float_t(32), mk::float_t(32)}));
  const Expr x = v("x");
  const Expr y = v("y");
  const Expr three = mk::int_(3);
  const Expr twice = mk::tuple({mk::int_(3), mk::int_(3)});
  const Expr mixed = mk::tuple_t({mk::float_t(32), mk::int_t(32)});
  // \a b. b against (f32[3]) -> f32[3]: b has no type of its own.
  const Expr lam = mk::lam({"a", "b"}, mk::tuple({v("a"), v("b")}));
  const Expr pi = mk::pi({}, {mk::explicit_("a", f32({3}))}, f32({3}));
  // let a, b = t in a, where t has three elements.
  const Expr destructure = mk::let({"a", "b"}, v("t"), v("a"));
  const Expr unknown = mk::unknown(7);
  RwElabContext ctx = p.context();

  const Id cx = elaborate(ctx, x);
  // `f32[2, 3]` has two dimensions, so the rank is 2.
  EXPECT_EQ(*rank_of(ctx, cx), 2u);
  EXPECT_EQ(*ty_of(ctx, cx), type_class(ctx, f32({2, 3})));

  const Id cy = elaborate(ctx, y);
  EXPECT_EQ(rank_of(ctx, cy), nullptr);
  const RwNode* tensor = find_node(ctx.egraph, *ty_of(ctx, cy), RwKind::TensorT);
  ASSERT_NE(tensor, nullptr);
  // The shape child of a tensor type whose shape is not a literal list is an `OpaqueShape` node.
  EXPECT_TRUE(holds(ctx.egraph, tensor->children()[1], RwKind::OpaqueShape));

  const Id c3 = elaborate(ctx, three);
  // An integer literal with no expected type defaults to `int64`, with rank 0 and a
  // constant-integer fact of 3.
  EXPECT_EQ(*ty_of(ctx, c3), type_class(ctx, mk::int_t(64)));
  EXPECT_EQ(*rank_of(ctx, c3), 0u);
  EXPECT_EQ(*ctx.egraph.data(c3).const_int.get(), 3);
  // One literal at two types: its class keeps no type.
  elaborate(ctx, twice, &mixed);
  // `find` is needed here because elaborating `twice` may have merged or re-rooted the class `c3`.
  EXPECT_EQ(ty_of(ctx, ctx.egraph.find(c3)), nullptr);

  const Id todo = type_class(ctx, mk::todo());
  EXPECT_EQ(symbol_of(ctx.egraph, find_node(ctx.egraph, todo, RwKind::App)->children()[0]), "opaque_type:Todo");
  const RwNode* l = find_node(ctx.egraph, elaborate(ctx, lam, &pi), RwKind::Lam);
  // A lambda with two binders keeps them as children 0 and 1, so child 2 is the body.
  const RwNode* uses = find_node(ctx.egraph, l->children()[2], RwKind::Tuple);
  EXPECT_EQ(*ty_of(ctx, uses->children()[0]), type_class(ctx, f32({3})));
  EXPECT_EQ(*ty_of(ctx, uses->children()[1]), todo);

  const Id let = elaborate(ctx, destructure);
  // Three elements cannot bind two names, so the let class holds only its `Let` node and no
  // substituted body.
  EXPECT_EQ(ctx.egraph.nodes(let).size(), 1u);
  const RwNode* let_node = find_node(ctx.egraph, let, RwKind::Let);
  EXPECT_EQ(*ty_of(ctx, let_node->children()[3]), todo);

  // Literals nothing can evaluate are plain leaves.
  const Expr odd = mk::tuple({mk::float_(NAN), mk::float_(-INFINITY), mk::int_(INT64_MIN)});
  const RwNode* leaves = find_node(ctx.egraph, elaborate(ctx, odd), RwKind::Tuple);
  EXPECT_EQ(symbol_of(ctx.egraph, leaves->children()[0]), "NaN");
  EXPECT_EQ(symbol_of(ctx.egraph, leaves->children()[1]), "-inf");
  // `INT64_MIN` still gets a constant-integer fact even though it has no text form as a literal.
  EXPECT_EQ(*ctx.egraph.data(leaves->children()[2]).const_int.get(), INT64_MIN);

  const Id cu = elaborate(ctx, unknown);
  EXPECT_EQ(*ty_of(ctx, cu), todo);
  EXPECT_EQ(rank_of(ctx, cu), nullptr);
  // An unknown used as a type becomes an opaque type whose head symbol names it as `?7`.
  EXPECT_EQ(symbol_of(ctx.egraph, find_node(ctx.egraph, type_class(ctx, unknown), RwKind::App)->children()[0]),
            "opaque_type:?7");
}

TEST(RwElaborate, FloatLiteralTexts) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},      {0.5, "0.5"},     {1e20, "1e20"},   {1e16, "1e16"},
      {1.5e-7, "1.5e-7"}, {0.0001, "0.0001"}, {0.00001, "1e-5"}, {123.25, "123.25"},
      {1e15, "1000000000000000.0"}, {-0.0, "-0.0"}, {0.0, "0.0"}, {-2.5, "-2.5"},
      {NAN, "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
  };
  // Each case streams its value, so a failing expectation shows which double produced the wrong
  // text.
  for (const auto& [value, text] : cases) EXPECT_EQ(rw_float_text(value), text) << value;
}

TEST(RwElaborate, ApplicationsGetTheirKinds) {
  Program p;
  p.local("x", f32({2, 3})).local("xs", f32({4})).local("f", mk::pi({}, {mk::explicit_("a", mk::float_t(32))}, f32({})));
  const Expr sum0 = call("sum", v("x"));
  const Expr sum2 = call("sum", v("x"), mk::int_(0), mk::int_(1));
  const Expr sum_list = call("sum", v("x"), mk::list({mk::int_(0), mk::int_(1)}));
  const Expr add3 = call("__add__", v("x"), v("x"), v("x"));
  const Expr map_var = call("map", v("f"), v("xs"));
  const Expr dot = call("__jax_dot_general", v("x"), v("x"), mk::list({mk::int_(1)}), mk::list({mk::int_(0)}),
                        mk::list({}), mk::list({}), f32({2, 2}));
  // map over a lambda: its parameter takes the slice type of the mapped
  // argument, its body that of the expected type.
  const Expr map_lam = call("map", mk::lam({"r"}, mul(v("r"), v("s"))), v("x"));
  const Expr rows = f32({2, 3});
  RwElabContext ctx = p.context();

  auto axes_of = [&](Id c) {
    const RwNode* s = find_node(ctx.egraph, c, RwKind::Sum);
    return s ? ctx.egraph.data(s->children()[1]).axes : RwFact<std::vector<int64_t>>{};
  };
  // Elaborating the same term twice must give back the same class, so each call can be checked
  // independently.
  ASSERT_NE(axes_of(elaborate(ctx, sum0)).get(), nullptr);
  EXPECT_EQ(*axes_of(elaborate(ctx, sum0)).get(), std::vector<int64_t>{});
  ASSERT_NE(axes_of(elaborate(ctx, sum2)).get(), nullptr);
  // `sum(x, 0, 1)` with literal axes records the constant axes `{0, 1}`; `sum(x)` records an empty
  // list.
  EXPECT_EQ(*axes_of(elaborate(ctx, sum2)).get(), (std::vector<int64_t>{0, 1}));
  const Id cl = elaborate(ctx, sum_list);
  // Axes given as a list expression produce no constant axes fact; the `Axes` node keeps the list
  // as its only child.
  EXPECT_EQ(axes_of(cl).get(), nullptr);
  const RwNode* sum = find_node(ctx.egraph, cl, RwKind::Sum);
  ASSERT_NE(sum, nullptr);
  const RwNode* axes = find_node(ctx.egraph, sum->children()[1], RwKind::Axes);
  ASSERT_NE(axes, nullptr);
  ASSERT_EQ(axes->child_count(), 1u);
  EXPECT_TRUE(holds(ctx.egraph, axes->children()[0], RwKind::List));

  for (const Expr* generic : {&add3, &map_var}) {
    const Id c = elaborate(ctx, *generic);
    // Calls with no dedicated kind stay a single generic `App` node: `__add__` with three
    // arguments, and `map` over a function variable.
    EXPECT_EQ(ctx.egraph.nodes(c).size(), 1u);
    EXPECT_TRUE(holds(ctx.egraph, c, RwKind::App));
  }

  const RwNode* d = find_node(ctx.egraph, elaborate(ctx, dot), RwKind::DotGeneral);
  ASSERT_NE(d, nullptr);
  // `DotGeneral` children are the two operands, then the four axis lists at 2 to 5, each with its
  // own axes fact, then the result type at 6.
  EXPECT_EQ(*ctx.egraph.data(d->children()[2]).axes.get(), std::vector<int64_t>{1});
  EXPECT_EQ(*ctx.egraph.data(d->children()[3]).axes.get(), std::vector<int64_t>{0});
  EXPECT_EQ(*ctx.egraph.data(d->children()[4]).axes.get(), std::vector<int64_t>{});
  // The type child is the type class itself, so it is compared by id.
  EXPECT_EQ(d->children()[6], type_class(ctx, f32({2, 2})));

  const RwNode* m = find_node(ctx.egraph, elaborate(ctx, map_lam, &rows), RwKind::Map);
  ASSERT_NE(m, nullptr);
  const RwNode* fn = find_node(ctx.egraph, m->children()[0], RwKind::Lam);
  ASSERT_NE(fn, nullptr);
  const RwNode* body = find_node(ctx.egraph, fn->children()[1], RwKind::Mul);
  ASSERT_NE(body, nullptr);
  ASSERT_NE(rank_of(ctx, body->children()[0]), nullptr);
  // `r` ranges over rows of `x : f32[2, 3]`, so it has rank 1.
  EXPECT_EQ(*rank_of(ctx, body->children()[0]), 1u);
  // `s` has no declared type; it takes `f32[3]`, which is the row of the expected type `f32[2,
  // 3]`.
  EXPECT_EQ(*ty_of(ctx, body->children()[1]), type_class(ctx, f32({3})));
  // `Map` children are the function at 0 and the mapped argument at 1.
  EXPECT_EQ(*ty_of(ctx, m->children()[1]), type_class(ctx, f32({2, 3})));
}

// Axes written negative reach the rewriter as `__neg__` of a literal; they
// are the literals they stand for, and nothing else written is.
TEST(RwElaborate, NegatedAxisLiteralsAreConstantAxes) {
  Program p;
  p.local("x", f32({2, 3})).local("n", mk::int_t(64));
  auto neg = [](Expr e) { return call("__neg__", std::move(e)); };
  struct Case {
    const char* what;
    Expr term;
    // `nullopt` means the case must produce no constant axes fact at all.
    std::optional<std::vector<int64_t>> axes;
  };
  const Case cases[] = {
      {"a reducer's axes", call("sum", v("x"), neg(mk::int_(2)), neg(mk::int_(1))), std::vector<int64_t>{-2, -1}},
      {"written and negated together", call("sum", v("x"), mk::int_(0), neg(mk::int_(1))), std::vector<int64_t>{0, -1}},
      {"a fused primitive's axis list",
       call("__jax_dot_general", v("x"), v("x"), mk::list({neg(mk::int_(1))}), mk::list({mk::int_(0)}), mk::list({}),
            mk::list({}), f32({2, 2})),
       std::vector<int64_t>{-1}},
      {"a negated name", call("sum", v("x"), neg(v("n"))), std::nullopt},
      {"a literal negated twice", call("sum", v("x"), neg(neg(mk::int_(1)))), std::nullopt},
      {"the negation that overflows", call("sum", v("x"), neg(mk::int_(INT64_MIN))), std::nullopt},
  };
  RwElabContext ctx = p.context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Id root = elaborate(ctx, c.term);
    const RwNode* n = find_node(ctx.egraph, root, RwKind::Sum);
    if (!n) n = find_node(ctx.egraph, root, RwKind::DotGeneral);
    ASSERT_NE(n, nullptr);
    // A `Sum` keeps its axes at child 1; a `DotGeneral` keeps its first axis list at child 2.
    const std::vector<int64_t>* got = ctx.egraph.data(n->children()[n->kind() == RwKind::Sum ? 1 : 2]).axes.get();
    if (!c.axes) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, *c.axes);
    }
  }
}

TEST(RwElaborate, CallsOfDefinitionsAlsoBecomeTheirBodies) {
  Program p;
  p.local("v", f32({3})).local("M", f32({2, 3})).local("s", mk::string_t());
  // sq(y: f32[3] of rank 1) = y * y;  loop(y: f32[3]) = y + loop(y)
  p.define("sq", {"y"}, mul(v("y"), v("y")), mk::pi({}, {mk::explicit_("y", f32({3}), 1)}, f32({3})));
  p.define("loop", {"y"}, add(v("y"), call("loop", v("y"))), mk::pi({}, {mk::explicit_("y", f32({3}), 1)}, f32({3})));
  const Expr on_vector = call("sq", v("v"));
  const Expr on_matrix = call("sq", v("M"));
  const Expr looping = call("loop", v("v"));
  const Expr mismatched = call("sq", v("s"));
  const Expr wrong_arity = call("sq", v("v"), v("v"));
  RwElabContext ctx = p.context();

  const Id c1 = elaborate(ctx, on_vector);
  // A call of a definition keeps its generic `App` and also gains the inlined body in the same
  // class.
  EXPECT_TRUE(holds(ctx.egraph, c1, RwKind::App));
  EXPECT_EQ(matches_in(ctx.egraph, c1, "(* ?a ?a)"), 1u);
  const Id c2 = elaborate(ctx, on_matrix);
  EXPECT_TRUE(holds(ctx.egraph, c2, RwKind::App));
  // `sq` takes rank 1, so applying it to the rank-2 `M` inlines the body as a `map` of a lambda
  // over the rows of `M`.
  EXPECT_TRUE(holds(ctx.egraph, c2, RwKind::Map));
  EXPECT_EQ(matches_in(ctx.egraph, c2, "(map (lam ?r (* (bound ?r) (bound ?r))) ?m)"), 1u);
  // The recursive call inside the inlined body stays the generic call,
  // which is the call's own class.
  const Id c3 = elaborate(ctx, looping);
  EXPECT_EQ(matches_in(ctx.egraph, c3, "(+ ?y ?self)"), 1u);
  const RwNode* plus = find_node(ctx.egraph, c3, RwKind::Add);
  // The canonical class of the inner `loop(v)` is the outer call's class, so the recursion closes
  // into a cycle instead of unfolding.
  EXPECT_EQ(ctx.egraph.find(plus->children()[1]), c3);
  const Id c4 = elaborate(ctx, wrong_arity);
  // A call with the wrong number of arguments is not inlined and stays the single `App` node.
  EXPECT_EQ(ctx.egraph.nodes(c4).size(), 1u);

  auto bad = rw_elaborate_expr(ctx, mismatched, nullptr);
  ASSERT_FALSE(bad.has_value());
  // A type mismatch is reported as an error that names `String`, not as hitting the node limit.
  EXPECT_FALSE(rw_elab_node_limit_reached(ctx));
  EXPECT_NE(core::display_core_error(bad.error()).find("`String`"), std::string::npos)
      << core::display_core_error(bad.error());
}

TEST(RwElaborate, ScopesAreRestoredAfterSuccess) {
  Program p;
  p.local("v", f32({3})).local("x", mk::int_t(64));
  p.define("sq", {"y"}, mul(v("y"), v("y")), mk::pi({}, {mk::explicit_("y", f32({3}), 1)}, f32({3})));
  // Three scopes are covered: a lambda with a repeated binder, a let that shadows the local `x`
  // and then inlines `sq`, and a let inside a lambda.
  const Expr term = mk::tuple({mk::lam({"x", "x"}, v("x")), mk::let({"x"}, v("v"), call("sq", v("x"))),
                               mk::lam({"q"}, mk::let({"w"}, v("q"), v("w")))});
  RwElabContext ctx = p.context();
  elaborate(ctx, term);
  // After success, every scope and inline frame has been popped.
  EXPECT_TRUE(ctx.scopes.empty());
  EXPECT_TRUE(ctx.inline_stack.empty());
  // Every local type the program declared is back, unchanged, with none added or left shadowed.
  EXPECT_EQ(ctx.local_types.size(), p.types.size());
  p.types.for_each([&](const std::string& name, const Expr& type) {
    const Expr* now = ctx.local_types.find(name);
    ASSERT_NE(now, nullptr) << name;
    EXPECT_TRUE(core::expr_eq(*now, type)) << name;
  });
}

// ---------------------------------------------------------------------------
// Sharing keeps work polynomial where copying would double it per level.

// let x1 = x0 + x0 in ... let xk = x(k-1) + x(k-1) in sum(xk * xk, 0, 1)
Expr doubling_lets(int k) {
  // The innermost body uses `xk` twice; each let above it doubles the size that substitution by
  // copying would produce.
  Expr body = call("sum", mul(v("x" + std::to_string(k)), v("x" + std::to_string(k))), mk::int_(0), mk::int_(1));
  // The lets are wrapped from `k` down to 1, so `x1` is the outermost binding and each `xi` is
  // defined from `x(i-1)`.
  for (int i = k; i >= 1; --i) {
    const std::string prev = "x" + std::to_string(i - 1);
    body = mk::let({"x" + std::to_string(i)}, add(v(prev), v(prev)), std::move(body));
  }
  return body;
}

// sq(sq(...sq(x0)))
Expr nested_calls(int k) {
  Expr e = v("x0");
  // Each round wraps the previous expression as the single argument of `sq`, so the innermost
  // argument is `x0`.
  for (int i = 0; i < k; ++i) {
    core::ExprList args;
    args.push_back(std::move(e));
    e = mk::call("sq", std::move(args));
  }
  return e;
}

TEST(RwElaborate, NestedLetsAndCallsStayPolynomial) {
  Program p;
  p.local("x0", f32({2, 3}));
  p.define("sq", {"y"}, mul(v("y"), v("y")), mk::pi({}, {mk::explicit_("y", f32({2, 3}), 2)}, f32({2, 3})));
  std::vector<size_t> let_nodes;
  std::vector<size_t> call_nodes;
  // Doubling `k` from 20 to 40 allows about four times the nodes under quadratic growth, while
  // copying would multiply the size by about 2^20.
  for (int k : {20, 40}) {
    const Expr lets = doubling_lets(k);
    const Expr calls = nested_calls(k);
    RwElabContext ctx = p.context();
    const Id root = elaborate(ctx, lets);
    // Through every let the root also holds the fully substituted body.
    EXPECT_EQ(matches_in(ctx.egraph, root, "(sum (* ?a ?b) ?axes)"), 1u);
    let_nodes.push_back(ctx.egraph.node_count());
    RwElabContext ctx2 = p.context();
    const Id top = elaborate(ctx2, calls);
    // At least one inlined `(* ?a ?a)` must survive the whole nesting.
    EXPECT_GE(matches_in(ctx2.egraph, top, "(* ?a ?a)"), 1u);
    call_nodes.push_back(ctx2.egraph.node_count());
  }
  // The 4.5 factor allows quadratic growth with some slack.
  EXPECT_LE(let_nodes[1], 4.5 * let_nodes[0]) << let_nodes[0] << " -> " << let_nodes[1];
  EXPECT_LE(call_nodes[1], 4.5 * call_nodes[0]) << call_nodes[0] << " -> " << call_nodes[1];
}

TEST(RwElaborate, RandomDrawsAreNeverCopied) {
  Program p;
  p.local("v", f32({3}));
  p.define("sq", {"y"}, mul(v("y"), v("y")), mk::pi({}, {mk::explicit_("y", f32({3}), 1)}, f32({3})));
  const Expr draw = call("rand", mk::list({mk::int_(3)}), mk::float_(0.0), mk::float_(1.0));
  const Expr product = call("sum", mul(v("r"), v("r")), mk::int_(0));
  const Expr random_let = mk::let({"r"}, draw, product);
  const Expr plain_let = mk::let({"r"}, v("v"), product);
  const Expr random_call = call("sq", draw);
  // A definition that draws counts as a draw.
  p.define("noise", {"y"}, add(v("y"), draw), mk::pi({}, {mk::explicit_("y", f32({3}), 1)}, f32({3})));
  const Expr indirect_let = mk::let({"r"}, call("noise", v("v")), product);
  RwElabContext ctx = p.context();
  // A let-bound draw is not substituted into its body, so no `sum` node appears in the root class.
  EXPECT_EQ(matches_in(ctx.egraph, elaborate(ctx, random_let), "(sum ?p ?axes)"), 0u);
  // `noise` contains a draw, so a let bound to a call of it is not substituted either.
  EXPECT_EQ(matches_in(ctx.egraph, elaborate(ctx, indirect_let), "(sum ?p ?axes)"), 0u);
  // The same let bound to a plain variable is substituted, giving one `sum` match.
  EXPECT_EQ(matches_in(ctx.egraph, elaborate(ctx, plain_let), "(sum ?p ?axes)"), 1u);
  // `sq` applied to a draw is not inlined, since its body uses `y` twice; the class keeps only the
  // `App`.
  EXPECT_EQ(ctx.egraph.nodes(elaborate(ctx, random_call)).size(), 1u);
}

TEST(RwElaborate, AProductOperandTypedByInferenceGetsItsRank) {
  Program p;
  p.local("a", f32({2, 3})).local("b", f32({2, 3}));
  // (a + b) says nothing of its type; inference does.
  const Expr term = call("sum", mul(add(v("a"), v("b")), v("a")), mk::int_(0), mk::int_(1));
  RwElabContext ctx = p.context();
  const RwNode* sum = find_node(ctx.egraph, elaborate(ctx, term), RwKind::Sum);
  const RwNode* product = find_node(ctx.egraph, sum->children()[0], RwKind::Mul);
  ASSERT_NE(product, nullptr);
  // Both operands of the product get rank 2, including `a + b`, whose rank comes only from
  // inference.
  EXPECT_EQ(*rank_of(ctx, product->children()[0]), 2u);
  EXPECT_EQ(*rank_of(ctx, product->children()[1]), 2u);
}

TEST(RwElaborate, OperandsBroadcastByAnAdditionKeepTheirOwnTypes) {
  Program p;
  p.local("a", f32({1, 4})).local("b", f32({3, 4})).local("c", f32({2, 1, 4}));
  // An addition of type [3, 4] broadcasts its [1, 4] operand, a variable or
  // a reduction, which a rule would otherwise read as three rows.
  const Expr expected = f32({3, 4});
  const Expr reduced = call("sum", v("c"), mk::int_(0));
  // The narrow operand is tried both as the variable `a` and as `sum(c, 0)`, which reduces `[2, 1,
  // 4]` to `[1, 4]`.
  for (const Expr& small : {v("a"), reduced}) {
    RwElabContext ctx = p.context();
    const RwNode* plus = find_node(ctx.egraph, elaborate(ctx, add(small, v("b")), &expected), RwKind::Add);
    ASSERT_NE(plus, nullptr);
    // The narrow operand keeps its own `[1, 4]` type rather than the addition's `[3, 4]`.
    EXPECT_EQ(*ty_of(ctx, plus->children()[0]), type_class(ctx, f32({1, 4})));
    EXPECT_EQ(*ty_of(ctx, plus->children()[1]), type_class(ctx, f32({3, 4})));
  }
}

// Runs `f` on a thread with a stack of `bytes`.
void on_stack_of(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The requested stack size controls how deep recursion on the new thread can go.
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // A lambda with no captures converts to the plain function pointer that `pthread_create`
  // expects.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&f)), 0);
  // Joining before returning keeps `f` alive for as long as the thread uses it.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(RwElaborate, LimitsStopHugeAndDeepTerms) {
  const Program p;
  core::ExprList many;
  // 30000 list elements exceed the elaboration node limit.
  for (int i = 0; i < 30000; ++i) many.push_back(mk::int_(i));
  const Expr wide = mk::list(std::move(many));
  {
    RwElabContext ctx = p.context();
    auto r = rw_elaborate_candidate(ctx, wide, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stop, RwElabStop::NodeLimit);
    // Reaching the node limit is a stop with no attached error, unlike a rejection.
    EXPECT_FALSE(r.error().error.has_value());
  }
  // Deeper than a 4 MiB stack allows: refused with an error, not a crash.
  Expr deep = mk::int_(0);
  for (int i = 0; i < 6000; ++i) deep = add(std::move(deep), mk::int_(1));
  Expr fine = mk::int_(0);
  for (int i = 0; i < 200; ++i) fine = add(std::move(fine), mk::int_(1));
  // `size_t{4} << 20` is 4194304 bytes, that is 4 MiB.
  on_stack_of(size_t{4} << 20, [&] {
    RwElabContext ctx = p.context();
    auto r = rw_elaborate_candidate(ctx, deep, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stop, RwElabStop::Rejected);
    EXPECT_EQ(core::display_core_error(*r.error().error),
              "unsupported jax-rewriter expression: term is nested too deeply");
    RwElabContext ctx2 = p.context();
    // 200 nested additions fit on the same stack, so the refusal depends on depth, not on the
    // stack size alone.
    EXPECT_TRUE(rw_elaborate_candidate(ctx2, fine, nullptr).has_value());
  });
}

}  // namespace
}  // namespace ormik::backends::jax::rewriter
