#include "passes/common/vjp_rule.h"

#include "passes/pass_test_support.h"
#include "passes/instantiate_helpers/vjp_primal.h"
#include "passes/primitives.h"

namespace ormik::passes {
namespace {

using namespace testing;

Expr vjp(ExprList args) { return mk::call("__ormik_vjp__", std::move(args)); }
Expr fn(std::vector<core::ExplicitParam> params, Expr result) { return mk::pi({}, std::move(params), std::move(result)); }

Scope vjp_scope() {
  return scope_of({
      {"xv", tensor(f32(), {3})},
      {"c", f32()},
      {"c3", tensor(f32(), {3})},
      {"s", f32()},
      {"y", f32()},
      // loss(x: Tensor[f32][[3]] {1}) -> f32
      {"loss", fn({mk::explicit_("x", tensor(f32(), {3}), 1)}, f32())},
      // A primal in the captured form: the captured scalar, then the point.
      {"primal", fn({mk::explicit_("capture__0", f32(), 0), mk::explicit_("x", tensor(f32(), {3}), 1)}, f32())},
      // elementwise(x: f32 {0}) -> f32: mapped over a vector point.
      {"elementwise", fn({mk::explicit_("x", f32(), 0)}, f32())},
  });
}

TEST(VjpRule, ArgumentCounts) {
  const Scope scope = vjp_scope();
  const Expr two = vjp({v("loss"), v("xv")});
  EXPECT_EQ(infer_in<TypeChecker>(two, scope).type(), "`__ormik_vjp__` expects 3 arguments, but got 2");
  EXPECT_EQ(infer_in<AddCasts>(two, scope).type(), "`__ormik_vjp__` expects 3 arguments, but got 2");
  EXPECT_EQ(infer_in<Mapper>(two, scope).type(), "`__ormik_vjp__` expects 3 arguments, but got 2");
  EXPECT_EQ(infer_in<InstantiateHelpers>(two, scope).type(), "`__ormik_vjp__` expects 3 arguments, but got 2");

  // Four arguments are the captured form in the type checker and add_casts
  // only.
  const Expr four = vjp({mk::lam({"p"}, mk::call("primal", {v("q"), v("p")})), v("s"), v("xv"), v("c")});
  EXPECT_EQ(infer_in<Mapper>(four, scope).type(), "`__ormik_vjp__` expects 3 arguments, but got 4");
  EXPECT_EQ(infer_in<InstantiateHelpers>(four, scope).type(), "`__ormik_vjp__` expects 3 arguments, but got 4");
}

TEST(VjpRule, CapturedValuesGetCaptureParameters) {
  const Scope scope = vjp_scope();
  // The lambda's first parameter stands for the captured value s.
  const Expr lambda = mk::lam({"q", "p"}, mk::call("primal", {v("q"), v("p")}));
  const ExprList args = {lambda, v("s"), v("xv"), v("c")};
  // The function type f is checked against: capture parameters, then x,
  // each at its type's mapping rank.
  const auto captures = type_checker_vjp_capture_params({f32(), tensor(f32(), {2, 2})});
  ASSERT_EQ(captures.size(), 2u);
  EXPECT_EQ(captures[0].name, "capture__0");
  EXPECT_EQ(captures[0].rank, 0u);
  EXPECT_EQ(captures[1].name, "capture__1");
  EXPECT_EQ(captures[1].rank, 2u);
  const auto from_terms = add_casts_vjp_capture_params({TypedTerm{tensor(f32(), {v("n")}), v("k")}});
  ASSERT_EQ(from_terms.size(), 1u);
  EXPECT_EQ(from_terms[0].name, "capture__0");
  EXPECT_EQ(from_terms[0].rank, 1u);
  EXPECT_EQ(show(*from_terms[0].ty), "Tensor[f32][[n]]");
  const core::ExplicitParam point = vjp_point_param(tensor(f32(), {3}));
  EXPECT_EQ(point.name, "x");
  EXPECT_EQ(point.rank, 1u);

  auto check_fn_type = [](const Expr& type) {
    EXPECT_EQ(show(type), "(q: f32, p: Tensor[f32][[3]]) -> f32");
  };
  ElabState tc;
  auto typed = type_checker_handle_vjp(args, scope, core::env_new(), TypeChecker{}, tc);
  ASSERT_TRUE(typed) << show(typed.error());
  check_fn_type(typed->arg_types[0]);
  EXPECT_EQ(show(typed->typed), "Tensor[f32][[3]]");
  EXPECT_EQ(typed->arg_types.size(), 4u);

  ElabState ac;
  auto cast = add_casts_handle_vjp(args, scope, core::env_new(), AddCasts{}, ac);
  ASSERT_TRUE(cast) << show(cast.error());
  check_fn_type(cast->arg_types[0]);
  EXPECT_EQ(show(cast->typed.term), "__ormik_vjp__(\\(q, p) => primal(q, p), s, xv, c)");

  // The form instantiation writes: a named primal taking the captured value
  // and the point.
  const Expr named = vjp({v("primal"), v("s"), v("xv"), v("c")});
  EXPECT_EQ(infer_in<TypeChecker>(named, scope).type(), "Tensor[f32][[3]]");
  EXPECT_EQ(infer_in<AddCasts>(named, scope).term(), "__ormik_vjp__(primal, s, xv, c)");
  // The cotangent must have the primal's result type.
  EXPECT_EQ(infer_in<TypeChecker>(vjp({v("primal"), v("s"), v("xv"), v("c3")}), scope).type(),
            infer_in<TypeChecker>(vjp({v("loss"), v("xv"), v("c3")}), scope).type());
}

TEST(VjpRule, TheResultIsThePointsType) {
  const Scope scope = vjp_scope();
  const Expr named = vjp({v("loss"), v("xv"), v("c")});
  const Expr lambda = vjp({mk::lam({"p"}, mk::call("loss", {v("p")})), v("xv"), v("c")});
  const Expr mapped = vjp({mk::lam({"p"}, mk::call("elementwise", {v("p")})), v("xv"), v("c3")});
  for (const Expr& term : {named, lambda, mapped}) {
    SCOPED_TRACE(show(term));
    EXPECT_EQ(infer_in<TypeChecker>(term, scope).type(), "Tensor[f32][[3]]");
    EXPECT_EQ(infer_in<AddCasts>(term, scope).type(), "Tensor[f32][[3]]");
    EXPECT_EQ(infer_in<Mapper>(term, scope).type(), "Tensor[f32][[3]]");
  }
  // A cotangent of another type than f's result.
  EXPECT_NE(infer_in<TypeChecker>(vjp({v("loss"), v("xv"), v("c3")}), scope).type(), "Tensor[f32][[3]]");
  EXPECT_NE(infer_in<Mapper>(vjp({v("loss"), v("xv"), v("c3")}), scope).type(), "Tensor[f32][[3]]");
  // f must be a function.
  EXPECT_EQ(infer_in<TypeChecker>(vjp({mk::lam({"p", "q"}, v("p")), v("xv"), v("c")}), scope).type(),
            "mismatched lambda arity: expected 1 explicit parameter, got 2");
}

TEST(VjpRule, MapperChecksFApartAndKeepsItAsWritten) {
  const Scope scope = vjp_scope();
  // The lambda's body would need mapping; the mapper leaves it alone and
  // draws no map names for it.
  const Expr lambda = mk::lam({"p"}, mk::call("elementwise", {v("p")}));
  auto run = infer_in<Mapper>(vjp({lambda, v("xv"), v("c3")}), scope);
  EXPECT_EQ(run.term(), "__ormik_vjp__(\\(p,) => elementwise(p), xv, c3)");
  EXPECT_EQ(run.state.map_arg_counter, 0u);
  // The check ran in a state of its own: nothing of it is left here.
  EXPECT_EQ(run.state.elab.var_types.size(), 0u);
  EXPECT_EQ(run.state.elab.subst.size(), 0u);

  // Its errors still come back.
  EXPECT_EQ(infer_in<Mapper>(vjp({mk::lam({"p"}, v("nowhere")), v("xv"), v("c")}), scope).type(),
            "`nowhere` cannot have the type `f32`:\nfree variable `nowhere`");
}

// ---------------------------------------------------------------------------
// The primal, made by instantiate_helpers.

struct PrimalFixture {
  // g(x: f32 {0}) -> f32, a helper definition; g64 the same over f64.
  frontend::OpDefPtr g = make_definition("g", {mk::explicit_("x", f32(), 0)}, f32(), mk::call("__neg__", {v("x")}));
  frontend::OpDefPtr g64 = make_definition("g64", {mk::explicit_("x", f64(), 0)}, f64(), v("x"));
  Definitions defs{{"g", g}, {"g64", g64}};
  Scope scope = scope_of({
      {"s", f32()},
      {"y", f32()},
      {"a", f32()},
      {"z", f32()},
      {"c", f32()},
      {"c64", f64()},
      {"T", mk::u()},
      {"h", fn({mk::explicit_("x", f32(), 0)}, f32())},
      {"g", definition_type(*g)},
      {"g64", definition_type(*g64)},
  });

  Result<TypedTerm> run(const Expr& term, InstantiationState& state) const {
    return core::elaborator_infer(term, scope, core::env_new(), InstantiateHelpers{}, state);
  }
};

TEST(VjpPrimal, LambdaCapturesTheValuesItReads) {
  const PrimalFixture fx;
  // \p => (z = T; g(h(p * y))): T is a type, h a local function, g a helper
  // definition; only y is captured.
  const core::SourceLoc at{7, 5, {7, 7}, {5, 30}, Symbol{}};
  const Expr lambda = mk::lam(
      {"p"},
      mk::let({"k"}, v("T"), mk::call("g", {mk::call("h", {mk::call("__mul__", {v("p"), v("y")})})})), at);
  InstantiationState state = instantiation_state(fx.defs);
  auto out = fx.run(vjp({lambda, v("s"), v("c")}), state);
  ASSERT_TRUE(out) << show(out.error());
  EXPECT_EQ(show(out->type), "f32");
  ASSERT_TRUE(state.instances.count("main__vjp_primal__1")) << state.instances.begin()->first;
  EXPECT_EQ(show(out->term), "__ormik_vjp__(main__vjp_primal__1, y, s, c)");
  const HelperInstance& primal = state.instances.at("main__vjp_primal__1");
  EXPECT_EQ(primal.body.params, (std::vector<std::string>{"y", "p"}));
  expect_expr(*primal.body.body, *as<Expr::Lam>(lambda)->body);
  ASSERT_TRUE(primal.body.loc);
  EXPECT_EQ(primal.body.loc->line, 7u);
  EXPECT_EQ(show(Expr(Expr::Pi{core::clone_pi_data(primal.signature)})), "(y: f32, p: f32) -> f32");
  EXPECT_EQ(show(*primal.types.find("y")), "f32");
  EXPECT_EQ(primal.captured.size(), 2u);
}

TEST(VjpPrimal, NamesCountersAndCaptureOrder) {
  const PrimalFixture fx;
  // z is read before a; captures follow the names' byte order.
  const Expr lambda = mk::lam({"p"}, mk::call("__add__", {mk::call("__add__", {v("z"), v("a")}), v("p")}));
  InstantiationState state = instantiation_state(fx.defs, 2);
  const TypedTerm point{f32(), v("s")};
  auto primal = instantiate_helpers_make_vjp_primal(*as<Expr::Lam>(lambda), point, f32(), fx.scope, core::env_new(),
                                                    state);
  ASSERT_TRUE(primal) << show(primal.error());
  EXPECT_EQ(primal->name, "main__vjp_primal__2");
  EXPECT_EQ(state.counter, 3u);
  EXPECT_EQ(show(mk::tuple(primal->args)), "(a, z, s)");
  EXPECT_EQ(state.instances.at("main__vjp_primal__2").body.params, (std::vector<std::string>{"a", "z", "p"}));

  // Called directly, a lambda of two parameters is refused with its own
  // message (the handler's check of f fails first).
  auto two = instantiate_helpers_make_vjp_primal(*as<Expr::Lam>(mk::lam({"p", "q"}, v("p"))), point, f32(), fx.scope,
                                                 core::env_new(), state);
  ASSERT_FALSE(two);
  EXPECT_EQ(show(two.error()), "mismatched lambda arity: `__ormik_vjp__` lambda expected 1 parameter, got 2");
  EXPECT_EQ(state.counter, 3u);
}

TEST(VjpPrimal, NamedFunctionsUseTheirInstance) {
  const PrimalFixture fx;
  InstantiationState state = instantiation_state(fx.defs, 5);
  auto out = fx.run(vjp({v("g"), v("s"), v("c")}), state);
  ASSERT_TRUE(out) << show(out.error());
  EXPECT_EQ(show(out->term), "__ormik_vjp__(main__g__5, s, c)");
  ASSERT_TRUE(state.instances.count("main__g__5"));
  EXPECT_EQ(show(Expr(Expr::Pi{core::clone_pi_data(state.instances.at("main__g__5").signature)})), "(x: f32) -> f32");

  // A local function is its own primal.
  InstantiationState local = instantiation_state(fx.defs);
  auto plain = fx.run(vjp({v("h"), v("s"), v("c")}), local);
  ASSERT_TRUE(plain) << show(plain.error());
  EXPECT_EQ(show(plain->term), "__ormik_vjp__(h, s, c)");
  EXPECT_TRUE(local.instances.empty());

  // A literal point is not baked into the instance: it stays the point the
  // call differentiates at.
  InstantiationState literal = instantiation_state(fx.defs);
  auto kept = fx.run(vjp({v("g64"), mk::float_(2.0), v("c64")}), literal);
  ASSERT_TRUE(kept) << show(kept.error());
  EXPECT_EQ(show(kept->term), "__ormik_vjp__(main__g64__0, 2.0, c64)");
  ASSERT_TRUE(literal.instances.count("main__g64__0"));
  const HelperInstance& instance = literal.instances.at("main__g64__0");
  EXPECT_EQ(show(Expr(Expr::Pi{core::clone_pi_data(instance.signature)})), "(x: f64) -> f64");
  EXPECT_EQ(show(*instance.body.body), "x");

  // A function whose checked type is no function type.
  InstantiationState scalar = instantiation_state(fx.defs);
  auto not_fn = fx.run(vjp({v("y"), v("s"), v("c")}), scalar);
  ASSERT_FALSE(not_fn);
}

}  // namespace
}  // namespace ormik::passes
