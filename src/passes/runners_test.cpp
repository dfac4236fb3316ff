// The pass runners, cast simplification and helper instantiation, and one
// definition taken through the passes in pipeline order.
#include <gtest/gtest.h>

#include "core/shape_eq.h"
#include "core/subst.h"
#include "passes/add_casts/runner.h"
#include "passes/add_casts/simplify_casts.h"
#include "passes/instantiate_helpers/runner.h"
#include "passes/mapper/runner.h"
#include "passes/pass_test_support.h"

namespace ormik::passes {
namespace {

using namespace testing;

// Builds a location carrying only a line number, so the tests can tell which node's location
// survives a rewrite.
core::SourceLoc at_line(uint64_t line) {
  core::SourceLoc loc;
  loc.line = line;
  return loc;
}

// Source form `cast(value, type)`, built as an ordinary call to the name "cast", the shape that
// simplify_casts and the add-casts runner work with.
Expr cast(Expr value, Expr type) { return mk::call("cast", {std::move(value), std::move(type)}); }

// Each case pairs a term with the shown result of simplifying it. A cast is dropped only when its
// argument is a bare literal and the target is that literal's own type: 3 with i64, or 2.5 with
// f64. It is kept when the width or kind differs, when the argument is a variable, or when the
// call has the wrong argument count. Nested casts to i64 collapse completely, and casts inside
// shapes, parameter types, slice bounds and let values are reached too.
TEST(SimplifyCasts, RemovesOnlyCastsThatChangeNothing) {
  struct Case {
    Expr term;
    const char* want;
  };
  const Case cases[] = {
      {cast(int_(3), i64()), "3"},
      {cast(int_(3), mk::int_t(32)), "cast(3, i32)"},
      {cast(mk::float_(2.5), f64()), "2.5"},
      {cast(mk::float_(2.5), mk::float_t(64, true)), "2.5"},
      {cast(int_(3), f64()), "cast(3, f64)"},
      {cast(v("x"), i64()), "cast(x, i64)"},
      {mk::call("cast", {int_(3)}), "cast(3)"},
      {mk::call("cast", {int_(3), i64(), i64()}), "cast(3, i64, i64)"},
      {mk::call("cast", {cast(int_(3), i64()), i64()}), "3"},
      // Inside types: a shape, a parameter type, a slice bound.
      {tensor(f32(), {cast(int_(2), i64()), v("n")}), "Tensor[f32][[2, n]]"},
      {mk::pi({}, {mk::explicit_("a", tensor(f32(), {cast(int_(4), i64())}))}, f32()),
       "(a: Tensor[f32][[4]]) -> f32"},
      {mk::index(v("x"), {mk::slice(mk::bound(cast(int_(1), i64())), mk::default_stop())}), "x[1:]"},
      {mk::let({"y"}, cast(int_(1), i64()), mk::list({cast(int_(2), i64()), v("y")})), "y = 1\n[2, y]"},
  };
  // On failure the unsimplified input is streamed as well, so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(show(simplify_casts(c.term)), c.want) << show(c.term);

  // The literal keeps its own location; the kept application keeps its own.
  Expr removed = simplify_casts(mk::app(v("cast"), {int_(3, at_line(4)), i64()}, at_line(9)));
  // When a cast is removed, the literal keeps its own line (4), not the application's (9). The
  // ASSERT stops the test before the dereference on the next line if no location is left.
  ASSERT_NE(core::expr_loc(removed), nullptr);
  EXPECT_EQ(core::expr_loc(removed)->line, 4u);
  Expr kept = simplify_casts(mk::app(v("cast"), {int_(3), mk::int_t(32)}, at_line(9)));
  EXPECT_EQ(core::expr_loc(kept)->line, 9u);
}

// The term is 200000 lets deep, so this test would likely overflow the stack if simplify_casts
// recursed once per let link.
TEST(SimplifyCasts, LongLetChainsCostNoStack) {
  Expr body = cast(int_(0), i64());
  // Each step wraps the previous term in `x = cast(i, i64)`, so the innermost body is the first
  // term built, `cast(0, i64)`.
  for (int i = 0; i < 200000; ++i) body = mk::let({"x"}, cast(int_(i), i64()), std::move(body));
  Expr out = simplify_casts(std::move(body));
  // Descends iteratively through the let bodies to the innermost term, which must have lost its
  // cast and show as the bare literal 0.
  const Expr* cur = &out;
  while (const auto* let = core::as<Expr::Let>(*cur)) cur = &*let->body;
  EXPECT_EQ(show(*cur), "0");
  // Taken apart link by link: the chain's destructor must not recurse either.
  while (auto* let = core::as<Expr::Let>(out)) {
    // The body is moved into a local before `out` is overwritten, so the Let being replaced no
    // longer owns the rest of the chain when it is destroyed.
    Expr next = std::move(*let->body);
    out = std::move(next);
  }
}

// ---------------------------------------------------------------------------
// Runners

TEST(Runners, AddCastsLeavesDefaultedLiteralsBare) {
  // x is a tensor and h is an i32. Only x is used, in the failing case.
  Scope scope = scope_of({{"x", tensor(f32(), {3})}, {"h", mk::int_t(32)}});
  // An open integer literal defaults to i64 and loses its cast; a literal
  // typed i32 keeps it.
  auto r = run_add_casts_pass(mk::tuple_t({i64(), mk::int_t(32), f32()}),
                              mk::tuple({int_(1), int_(2), mk::float_(0.5)}), scope, core::env_new());
  // 1 matches the default i64 and stays bare. 2 is checked against i32 and 0.5 against f32, so
  // both keep their casts.
  EXPECT_EQ(show(r), "(1, cast(2, i32), cast(0.5, f32))");
  // A tensor variable checked against i64 has to fail; the test checks only that a result is
  // absent.
  auto bad = run_add_casts_pass(i64(), v("x"), scope, core::env_new());
  EXPECT_FALSE(bad);
}

TEST(Runners, CounterIsWrittenBackOnlyOnSuccess) {
  // g takes a single Tensor[f32][[3]], and x has an extra leading 5, so g(x) cannot be applied
  // directly and the mapper writes a map over x.
  Scope scope = scope_of({{"x", tensor(f32(), {5, 3})}, {"g", mk::pi({}, {mk::explicit_("a", tensor(f32(), {3}), 1)}, f32())}});
  uint64_t counter = 7;
  auto ok = run_mapper_pass(mk::call("g", {v("x")}), scope, core::env_new(), counter);
  // The map's parameter is numbered from the counter's incoming value 7. The counter is written
  // back as 8 after the successful run.
  EXPECT_EQ(show(ok), "map(\\(map_arg__7,) => g(map_arg__7), x)");
  EXPECT_EQ(counter, 8u);
  // The first element would take number 8, but the free variable fails the whole run. The counter
  // stays 8, so numbers taken during a failed run are discarded.
  auto bad = run_mapper_pass(mk::list({mk::call("g", {v("x")}), v("nowhere")}), scope, core::env_new(), counter);
  EXPECT_EQ(show(bad), "free variable `nowhere`");
  EXPECT_EQ(counter, 8u);

  Definitions defs;
  auto bad_inst = run_instantiate_helpers_pass(v("nowhere"), scope, core::env_new(), defs, "main", counter);
  EXPECT_FALSE(bad_inst);
  EXPECT_EQ(counter, 8u);
  // defs is empty, so the call to g names no definition: the run succeeds and makes no instances.
  auto none = run_instantiate_helpers_pass(mk::call("g", {v("x")}), scope, core::env_new(), defs, "main", counter);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->instances.empty());
}

// ---------------------------------------------------------------------------
// Helper instantiation

frontend::OpDefPtr make_def(std::string name, std::vector<core::ExplicitParam> params, Expr result, Expr body,
                            std::vector<core::ImplicitParam> implicits = {}) {
  // The parameter names, in declaration order, become the lambda's parameters. The same params
  // vector also goes into the signature.
  std::vector<std::string> names;
  for (const auto& p : params) names.push_back(p.name);
  return std::make_shared<const frontend::OpDef>(frontend::OpDef{
      std::move(name),
      core::LamData{std::move(names), std::move(body), std::nullopt},
      core::PiData{std::move(implicits), std::move(params), std::move(result), std::nullopt},
      core::env_new(),
      Scope{},
      {},
      {},
  });
}

// The scope type for a definition is a Pi cloned from its signature, so the scope entry and the
// definition agree.
Expr type_of_def(const frontend::OpDef& def) { return Expr(Expr::Pi{core::clone_pi_data(def.signature)}); }

// Fixture shared by the instantiation tests. Only f and k are definitions. In scope, k has a
// list-of-i64 signature that differs from its definition's. kt and g have no definitions, so calls
// to them are never instantiated.
struct Helpers {
  frontend::OpDefPtr f = make_def("f", {mk::explicit_("a", tensor(f32(), {3}), 1), mk::explicit_("n", i64(), 0)},
                                  tensor(f32(), {3}), mk::call("scale", {v("a"), v("n")}));
  frontend::OpDefPtr k = make_def("k", {mk::explicit_("p", mk::u(), core::kAnyRank)}, f32(), mk::call("use", {v("p")}));
  Definitions defs{{"f", f}, {"k", k}};
  Scope scope = scope_of({
      {"x", tensor(f32(), {3})},
      {"xs", tensor(f32(), {5, 3})},
      {"f", type_of_def(*f)},
      {"k", mk::pi({}, {mk::explicit_("p", mk::list_t(i64()))}, f32())},
      {"kt", mk::pi({}, {mk::explicit_("p", mk::tuple_t({f64(), f64()}))}, f32())},
      {"g", mk::pi({}, {mk::explicit_("a", tensor(f32(), {3}))}, f32())},
      {"h", mk::int_t(32)},
  });
};

TEST(Instantiation, LiteralArgumentsAreBakedIn) {
  Helpers h;
  uint64_t counter = 4;
  // The literal 3 for n is substituted into the body, and n disappears from the parameters and the
  // signature. The instance is named prefix `main`, then helper `f`, then counter value 4, and the
  // counter advances to 5.
  auto r = run_instantiate_helpers_pass(mk::call("f", {v("x"), int_(3)}), h.scope, core::env_new(), h.defs, "main",
                                        counter);
  ASSERT_TRUE(r) << show(r.error());
  EXPECT_EQ(show(r->term), "main__f__4(x)");
  EXPECT_EQ(counter, 5u);
  ASSERT_EQ(r->instances.size(), 1u);
  const HelperInstance& inst = r->instances.at("main__f__4");
  EXPECT_EQ(show(*inst.body.body), "scale(a, 3)");
  EXPECT_EQ(inst.body.params, std::vector<std::string>{"a"});
  EXPECT_EQ(show(Expr(Expr::Pi{core::clone_pi_data(inst.signature)})), "(a: Tensor[f32][[3]]) -> Tensor[f32][[3]]");
  // Every kept parameter has an entry in the instance's types, here a.
  ASSERT_NE(inst.types.find("a"), nullptr);

  // Lists, tuples, the empty list and arithmetic that folds are baked in.
  struct Case {
    Expr call;
    const char* term;
    const char* body;
  };
  // Each instantiated call takes the next number: 5, 6, then 7. kt has no definition, so its call
  // is left as written and consumes no number; its empty body string means no instance is checked.
  // `__add__(1, 2)` folds to 3 before being baked into the body.
  const Case cases[] = {
      {mk::call("k", {mk::list({int_(1), int_(2)})}), "main__k__5()", "use([1, 2])"},
      {mk::call("k", {mk::list({})}), "main__k__6()", "use([])"},
      {mk::call("kt", {mk::tuple({mk::float_(1.5), mk::float_(2.5)})}), "kt((1.5, 2.5))", ""},
      {mk::call("f", {v("x"), mk::call("__add__", {int_(1), int_(2)})}), "main__f__7(x)", "scale(a, 3)"},
  };
  for (const Case& c : cases) {
    auto out = run_instantiate_helpers_pass(c.call, h.scope, core::env_new(), h.defs, "main", counter);
    ASSERT_TRUE(out) << show(out.error());
    EXPECT_EQ(show(out->term), c.term);
    if (*c.body) {
      EXPECT_EQ(show(*out->instances.begin()->second.body.body), c.body);
    }
  }
}

// A literal still wearing its cast is no literal value: it stays an argument.
TEST(Instantiation, CastLiteralsStayArguments) {
  // g2's parameter m is i32, so a literal passed to it arrives wrapped in a cast.
  auto g = make_def("g2", {mk::explicit_("m", mk::int_t(32), 0)}, f32(), mk::call("use", {v("m")}));
  Definitions defs{{"g2", g}};
  Scope scope = scope_of({{"g2", type_of_def(*g)}});
  uint64_t counter = 0;
  auto out = run_instantiate_helpers_pass(mk::call("g2", {cast(int_(3), mk::int_t(32))}), scope, core::env_new(), defs,
                                          "main", counter);
  ASSERT_TRUE(out) << show(out.error());
  // The cast literal is not baked in. An instance is still made, but it keeps m as a parameter and
  // the call keeps its argument.
  EXPECT_EQ(show(out->term), "main__g2__0(cast(3, i32))");
  EXPECT_EQ(out->instances.begin()->second.body.params, std::vector<std::string>{"m"});
}

TEST(Instantiation, NumbersRiseAndMappedArgumentsFollowTheInstance) {
  Helpers h;
  uint64_t counter = 0;
  // Two calls, two instances; the second maps over xs's leading dimension
  // with a parameter numbered after its own.
  Expr body = mk::tuple({mk::call("f", {v("x"), int_(2)}), mk::call("f", {v("xs"), int_(3)}),
                         mk::call("f", {v("x"), int_(4)})});
  auto out = run_instantiate_helpers_pass(body, h.scope, core::env_new(), h.defs, "main", counter);
  ASSERT_TRUE(out) << show(out.error());
  // The numbers are 0, 1 and 3. Number 2 was taken by the mapped parameter inside the second
  // instance, so the third call gets 3 and the counter ends at 4.
  EXPECT_EQ(show(out->term), "(main__f__0(x), main__f__1(xs), main__f__3(x))");
  EXPECT_EQ(counter, 4u);
  const HelperInstance& mapped = out->instances.at("main__f__1");
  // xs has a leading 5 beyond f's parameter, so the instance body itself maps over its parameter
  // a. The instance's signature takes the full [5, 3] shape.
  EXPECT_EQ(show(*mapped.body.body), "map(\\(map_arg__2,) => scale(map_arg__2, 3), a)");
  EXPECT_EQ(show(Expr(Expr::Pi{core::clone_pi_data(mapped.signature)})),
            "(a: Tensor[f32][[5, 3]]) -> Tensor[f32][[5, 3]]");
  std::vector<std::string> names;
  for (const auto& [name, inst] : out->instances) names.push_back(name);
  // The instance map is expected to iterate in the same order as the instance numbers.
  EXPECT_EQ(names, (std::vector<std::string>{"main__f__0", "main__f__1", "main__f__3"}));
}

// A let spelled like the helper's name would capture the call: the
// number is skipped.
TEST(Instantiation, NamesBoundAtTheCallAreSkipped) {
  Helpers h;
  uint64_t counter = 0;
  // The let binds exactly the name the first instance would get, and its variable is used after
  // the call. That instance is renamed, so this use still refers to the let.
  Expr body = mk::let({"main__f__0"}, v("x"), mk::tuple({mk::call("f", {v("x"), int_(2)}), v("main__f__0")}));
  auto out = run_instantiate_helpers_pass(body, h.scope, core::env_new(), h.defs, "main", counter);
  ASSERT_TRUE(out) << show(out.error());
  EXPECT_EQ(show(out->term), "main__f__0 = x\n(main__f__1(x), main__f__0)");
  // Number 0 was skipped and number 1 was used, so the counter ends at 2.
  EXPECT_EQ(counter, 2u);
}

// A local bound to a helper (y = f, z = y) is the helper: a call through it
// makes an instance like a call by the helper's own name.
TEST(Instantiation, CallsThroughALocalNamingAHelperReachIt) {
  Helpers h;
  uint64_t counter = 0;
  Expr body = mk::let({"y"}, v("f"), mk::let({"z"}, v("y"), mk::call("z", {v("x"), int_(2)})));
  auto out = run_instantiate_helpers_pass(body, h.scope, core::env_new(), h.defs, "main", counter);
  ASSERT_TRUE(out) << show(out.error());
  // The alias lets are kept as written. Only the call through z is rewritten, to an instance of f
  // with 2 baked in.
  EXPECT_EQ(show(out->term), "y = f\nz = y\nmain__f__0(x)");
  ASSERT_EQ(out->instances.size(), 1u);
  EXPECT_EQ(show(*out->instances.at("main__f__0").body.body), "scale(a, 2)");
}

TEST(Instantiation, OtherCallsStayAndLoseTheirLocation) {
  Helpers h;
  uint64_t counter = 0;
  auto out = run_instantiate_helpers_pass(mk::app(v("g"), {v("x")}, at_line(5)), h.scope, core::env_new(), h.defs,
                                          "main", counter);
  ASSERT_TRUE(out);
  EXPECT_EQ(show(out->term), "g(x)");
  EXPECT_FALSE(core::as<Expr::App>(out->term)->loc.has_value());
  EXPECT_EQ(counter, 0u);
}

// f[k: i64](a: Tensor[f32][[k]]) -> f32: each instance binds k in its env.
frontend::OpDefPtr def_over_k() {
  // a's length is the implicit k, so each instance has to bind k, and it can only be fixed once
  // a's type is known.
  return make_def("f", {mk::explicit_("a", tensor(f32(), {v("k")}), 1)}, f32(), mk::call("use", {v("a")}),
                  {mk::implicit("k", i64())});
}

// The names free in an instance's env entries, each entry checked to hold
// no unknown: what its used names must be.
core::FreeNames free_names_of_env(const HelperInstance& inst) {
  core::FreeNames names;
  // Each binding's term is checked for unresolved unknowns, and its free names are added to the
  // result.
  inst.env.bindings.for_each([&](const std::string&, const Expr& term) {
    EXPECT_FALSE(core::has_unknowns(term)) << show(term);
    for (const std::string& n : core::expr_free_names(term)) names.insert(n);
  });
  return names;
}

core::FreeNames used_names(const HelperInstance& inst) {
  core::FreeNames names;
  // Copies the env's own record of used names, so it can be compared with the free names of its
  // bindings.
  inst.env.used_names.for_each([&](const std::string& n) { names.insert(n); });
  return names;
}

TEST(Instantiation, ParameterTypesSolvedLaterComeOutSolved) {
  auto f = def_over_k();
  Definitions defs{{"f", f}};
  Scope scope = scope_of({
      {"c", f32()},
      {"f", type_of_def(*f)},
      {"g", mk::pi({}, {mk::explicit_("b", tensor(f32(), {4}), 1)}, f32())},
  });
  // y's length is open when f's instances are made and fixed by g afterwards.
  Expr body = mk::let({"y"}, mk::call("map", {mk::lam({}, v("c"))}),
                      mk::tuple({mk::call("f", {v("y")}), mk::call("f", {v("y")}), mk::call("g", {v("y")})}));
  uint64_t counter = 0;
  auto out = run_instantiate_helpers_pass(body, scope, core::env_new(), defs, "main", counter);
  ASSERT_TRUE(out) << show(out.error());
  ASSERT_EQ(out->instances.size(), 2u);
  for (const auto& [name, inst] : out->instances) {
    // Both instances show the solved length 4 in their signatures and parameter types, although it
    // was solved after they were made.
    EXPECT_EQ(show(Expr(Expr::Pi{core::clone_pi_data(inst.signature)})), "(a: Tensor[f32][[4]]) -> f32") << name;
    EXPECT_EQ(show(*inst.types.find("a")), "Tensor[f32][[4]]") << name;
    // The implicit k was bound to its unknown, solved by g's call.
    ASSERT_NE(core::env_lookup(inst.env, "k"), nullptr) << name;
    EXPECT_EQ(show(*core::env_lookup(inst.env, "k")), "4") << name;
    // The used names are exactly the names free in the bound terms.
    EXPECT_EQ(used_names(inst), free_names_of_env(inst)) << name;
  }
}

// Instances are finished as changes of one another: a let rebound between
// two calls must leave no trace of its old value in the later instance's
// used names.
TEST(Instantiation, EachInstanceUsesExactlyTheNamesItsBindingsHold) {
  auto f = def_over_k();
  Definitions defs{{"f", f}};
  Scope scope = scope_of({
      {"c", f32()},
      {"d", f32()},
      {"e", f32()},
      {"f", type_of_def(*f)},
      {"g", mk::pi({}, {mk::explicit_("b", tensor(f32(), {4}), 1)}, f32())},
  });
  // Built from the inside out. The final order is y, z = c, r0 = f(y), z = d, r1 = f(y), z = c,
  // and then the tuple with a third f(y) and g(y). The three f calls therefore see z bound to c, d
  // and c in turn.
  Expr body = mk::tuple({v("r0"), v("r1"), mk::call("f", {v("y")}), mk::call("g", {v("y")})});
  body = mk::let({"z"}, v("c"), body);
  body = mk::let({"r1"}, mk::call("f", {v("y")}), body);
  body = mk::let({"z"}, v("d"), body);
  body = mk::let({"r0"}, mk::call("f", {v("y")}), body);
  body = mk::let({"z"}, v("c"), body);
  body = mk::let({"y"}, mk::call("map", {mk::lam({}, v("e"))}), body);
  uint64_t counter = 0;
  auto out = run_instantiate_helpers_pass(body, scope, core::env_new(), defs, "main", counter);
  ASSERT_TRUE(out) << show(out.error());
  ASSERT_EQ(out->instances.size(), 3u);
  const char* z_of[] = {"c", "d", "c"};
  int i = 0;
  // Instances are visited in number order, matching z_of.
  for (const auto& [name, inst] : out->instances) {
    ASSERT_NE(core::env_lookup(inst.env, "z"), nullptr) << name;
    EXPECT_EQ(show(*core::env_lookup(inst.env, "z")), z_of[i++]) << name;
    EXPECT_EQ(show(*core::env_lookup(inst.env, "k")), "4") << name;
    // No parameter type may keep an unknown once g's call has fixed the length.
    inst.types.for_each([&](const std::string&, const Expr& t) { EXPECT_FALSE(core::has_unknowns(t)) << show(t); });
    const core::FreeNames used = used_names(inst);
    EXPECT_EQ(used, free_names_of_env(inst)) << name;
    // The second instance sees z = d and z0 = d: c, held only by the first
    // instance's z, is gone.
    if (i == 2) {
      EXPECT_FALSE(used.contains("c"));
    }
  }
}

// ---------------------------------------------------------------------------
// A definition through the passes in pipeline order, with one counter.

TEST(Pipeline, SubscriptMapFieldAndHelperCall) {
  // norm(v, eps) is v[0] + eps, with v a Tensor[f32][[3]] and eps an f32.
  auto helper = make_def("norm", {mk::explicit_("v", tensor(f32(), {3}), 1), mk::explicit_("eps", f32(), 0)},
                         f32(), mk::call("__add__", {mk::index(v("v"), {mk::at(int_(0))}), v("eps")}));
  Definitions defs{{"norm", helper}};
  Expr params = mk::record_t({{"w", tensor(f32(), {4, 3})}});
  Scope scope = scope_of({{"p", params}, {"norm", type_of_def(*helper)}});
  // let w = p.w in map(\row => norm(row, 0.5), w[1:])
  Expr body = mk::let({"w"}, mk::call("__getattr__", {v("p"), mk::string("w")}),
                      mk::call("map", {mk::lam({"row"}, mk::call("norm", {v("row"), mk::float_(0.5)})),
                                       mk::index(v("w"), {mk::slice(mk::bound(int_(1)), mk::default_stop())})}));
  // w[1:] has shape [3, 3], and mapping norm over its rows gives a Tensor[f32][[3]].
  auto type = core::type_check_infer(body, scope, core::env_new());
  ASSERT_TRUE(type) << show(type.error());
  EXPECT_EQ(show(*type), "Tensor[f32][[3]]");

  uint64_t counter = 0;
  // Add-casts checks against the inferred type. Only 0.5 gains a cast, to f32, because eps is f32.
  auto casts = run_add_casts_pass(*type, body, scope, core::env_new());
  ASSERT_TRUE(casts) << show(casts.error());
  EXPECT_EQ(show(*casts), "w = p.w\nmap(\\(row,) => norm(row, cast(0.5, f32)), w[1:])");
  auto mapped = run_mapper_pass(*casts, scope, core::env_new(), counter);
  ASSERT_TRUE(mapped) << show(mapped.error());
  // The map here is written explicitly, so the mapper takes no number and the counter is still 0
  // when instantiation begins.
  auto inst = run_instantiate_helpers_pass(*mapped, scope, core::env_new(), defs, "main", counter);
  ASSERT_TRUE(inst) << show(inst.error());
  // The cast 0.5 is not a bare literal, so eps stays a parameter, as the signature check below
  // confirms. The single instance takes number 0, leaving the counter at 1.
  EXPECT_EQ(show(inst->term), "w = p.w\nmap(\\(row,) => main__norm__0(row, cast(0.5, f32)), w[1:])");
  ASSERT_EQ(inst->instances.size(), 1u);
  const HelperInstance& norm = inst->instances.at("main__norm__0");
  EXPECT_EQ(show(Expr(Expr::Pi{core::clone_pi_data(norm.signature)})),
            "(v: Tensor[f32][[3]], eps: f32) -> f32");
  EXPECT_EQ(counter, 1u);
}

}  // namespace
}  // namespace ormik::passes

namespace ormik::passes {
namespace {

// The type an implicitly mapped application gets and the type of the `map`
// form the mapper writes for it agree, over small random shapes.
TEST(MappedApplication, AgreesWithItsMapForm) {
  // The candidate leading dimensions mix literal sizes, including 0, with the symbols n and m,
  // which are bound as i64 in scope.
  const Expr dims[] = {int_(0), int_(1), int_(2), int_(3), v("n"), v("m")};
  // A fixed seed makes every run generate the same 400 shape pairs.
  uint64_t seed = 12345;
  auto next = [&](uint64_t bound) {
    // A 64-bit linear congruential step. The value is shifted right by 33 and reduced modulo
    // bound, giving a number in [0, bound).
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % bound;
  };
  const Expr f = mk::pi({}, {mk::explicit_("a", tensor(f32(), {2}), 1), mk::explicit_("b", tensor(f32(), {2}), 1)},
                        f32());
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    ExprList a_dims, b_dims;
    // Each tensor gets between zero and two leading dimensions, each one drawn from dims.
    for (uint64_t i = 0, n = next(3); i < n; ++i) a_dims.push_back(dims[next(6)]);
    for (uint64_t i = 0, n = next(3); i < n; ++i) b_dims.push_back(dims[next(6)]);
    // The last dimension is always 2, so only the leading dimensions decide whether the two
    // arguments can be mapped together.
    a_dims.push_back(int_(2));
    b_dims.push_back(int_(2));
    Scope scope = scope_of({{"f", f}, {"n", i64()}, {"m", i64()}, {"A", tensor(f32(), a_dims)}, {"B", tensor(f32(), b_dims)}});
    const Expr call = mk::call("f", {v("A"), v("B")});
    auto direct = core::type_check_infer(call, scope, core::env_new());
    uint64_t counter = 0;
    auto written = run_mapper_pass(call, scope, core::env_new(), counter);
    // When the mapper rejects the call, direct typing must reject it too; such a round is not
    // compared.
    if (!written) {
      EXPECT_FALSE(direct) << show(call) << " on " << show(scope.find("A") ? *scope.find("A") : Expr(Expr::U{}));
      continue;
    }
    // The mapped form is typed again and compared with the direct result through show, so the two
    // types must print identically.
    auto mapped = core::type_check_infer(*written, scope, core::env_new());
    EXPECT_EQ(show(direct), show(mapped)) << show(*scope.find("A")) << " with " << show(*scope.find("B")) << ": "
                                          << show(*written);
    ++compared;
  }
  // At least 100 of the 400 rounds must reach a comparison, so the agreement is not checked only
  // on rejected inputs.
  EXPECT_GT(compared, 100);
}

}  // namespace
}  // namespace ormik::passes
