// One gradient step through the passes in pipeline order: the gradient of a
// lambda over a record of parameters, then a named update applied leaf by
// leaf.
#include <gtest/gtest.h>

#include "passes/add_casts/runner.h"
#include "passes/instantiate_helpers/runner.h"
#include "passes/mapper/runner.h"
#include "passes/pass_test_support.h"

namespace ormik::passes {
namespace {

using namespace testing;

TEST(TrainingStep, GradientThenLeafwiseUpdate) {
  // update subtracts d from x, both rank-0 f32, so the mapper must wrap its call on the tensor
  // leaf w in a map and call it directly on the scalar leaf b.
  const auto update = make_definition("update", {mk::explicit_("x", f32(), 0), mk::explicit_("d", f32(), 0)}, f32(),
                                      mk::call("__sub__", {v("x"), v("d")}));
  const Definitions defs{{"update", update}};
  const Expr params = mk::record_t({{"w", tensor(f32(), {3})}, {"b", f32()}});
  // The scope gives update its definition's type so the checker treats it as a function; defs
  // supplies the body that instantiate_helpers copies into instances.
  const Scope scope = scope_of({{"p", params}, {"scale", f32()}, {"one", f32()}, {"update", definition_type(*update)}});
  const Env env = core::env_new();

  // gradients = __ormik_vjp__(\cp => cp.b * scale, p, one)
  // adapt(update, p, gradients)
  const Expr loss = mk::lam({"cp"}, mk::call("__mul__", {mk::call("__getattr__", {v("cp"), mk::string("b")}), v("scale")}));
  const Expr body = mk::let({"gradients"}, mk::call("__ormik_vjp__", {loss, v("p"), v("one")}),
                            mk::call("adapt", {v("update"), v("p"), v("gradients")}));

  auto type = core::type_check_infer(body, scope, env);
  ASSERT_TRUE(type) << show(type.error());
  // adapt rebuilds p's record, so the inferred type is p's own.
  EXPECT_EQ(show(*type), "{w: Tensor[f32][[3]], b: f32}");
  auto casts = run_add_casts_pass(*type, body, scope, env);
  ASSERT_TRUE(casts) << show(casts.error());
  // One counter is shared by the mapper and instantiate_helpers so their generated names never
  // collide: map_arg__0 and map_arg__1 come first, then suffixes 2 to 4.
  uint64_t counter = 0;
  auto mapped = run_mapper_pass(*casts, scope, env, counter);
  ASSERT_TRUE(mapped) << show(mapped.error());
  EXPECT_EQ(show(*mapped),
            "gradients = __ormik_vjp__(\\(cp,) => cp.b * scale, p, one)\n"
            "{\n"
            "  w = map(\n"
            "    \\(map_arg__0, map_arg__1) => update(map_arg__0, map_arg__1),\n"
            "    p.w,\n"
            "    gradients.w\n"
            "  ),\n"
            "  b = update(p.b, gradients.b)\n"
            "}");
  // The loss lambda becomes a named primal helper taking the captured scale as an extra leading
  // argument; each update call site gets its own instance.
  auto inst = run_instantiate_helpers_pass(*mapped, scope, env, defs, "main", counter);
  ASSERT_TRUE(inst) << show(inst.error());
  EXPECT_EQ(show(inst->term),
            "gradients = __ormik_vjp__(main__vjp_primal__2, scale, p, one)\n"
            "{\n"
            "  w = map(\n"
            "    \\(map_arg__0, map_arg__1) => main__update__3(map_arg__0, map_arg__1),\n"
            "    p.w,\n"
            "    gradients.w\n"
            "  ),\n"
            "  b = main__update__4(p.b, gradients.b)\n"
            "}");
  // Five names drawn in all, leaving the counter at 5.
  EXPECT_EQ(counter, 5u);

  std::vector<std::string> names;
  // Instances come out in byte order of their names, as the expected list shows.
  for (const auto& [name, instance] : inst->instances) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"main__update__3", "main__update__4", "main__vjp_primal__2"}));
  const HelperInstance& primal = inst->instances.at("main__vjp_primal__2");
  EXPECT_EQ(show(Expr(Expr::Pi{core::clone_pi_data(primal.signature)})),
            "(scale: f32, cp: {w: Tensor[f32][[3]], b: f32}) -> f32");

  // Each instance checks as the pipeline will run it: under its own scope
  // and environment, against its own signature.
  for (const auto& [name, instance] : inst->instances) {
    SCOPED_TRACE(name);
    // Each body checks under its own types and environment, never the main term's scope.
    auto inferred = core::type_check_infer(*instance.body.body, instance.types, instance.env);
    ASSERT_TRUE(inferred) << show(inferred.error());
    EXPECT_EQ(show(*inferred), show(*instance.signature.result));
  }
}

}  // namespace
}  // namespace ormik::passes
