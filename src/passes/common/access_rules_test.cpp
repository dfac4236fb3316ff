/*
 * Tests the shared access handlers by inferring small calls in each pass against one fixed scope
 * and comparing the rendered type or error text. The first table expects identical results across
 * the passes it runs. The second shows where instantiate_helpers treats slice bounds differently
 * from the other three passes. The last test checks the rebuilt terms and the source locations
 * they drop.
 */
#include "passes/common/access_rules.h"

#include "passes/pass_test_support.h"

namespace ormik::passes {
namespace {

using namespace testing;

Expr slice(ExprList args) { return mk::call("__slice__", std::move(args)); }
Expr tuple_get(Expr t, Expr i) { return mk::call("__tuple_get__", {std::move(t), std::move(i)}); }
Expr getattr(Expr r, Expr name) { return mk::call("__getattr__", {std::move(r), std::move(name)}); }

Scope access_scope() {
  // The record has two fields named x; the getattr case expects f32, the type of the first one.
  Expr rec = mk::record_t({{"x", f32()}, {"y", i64()}, {"x", i64()}});
  // rs is a tensor of records with shape [n], so reading a field from it yields a tensor of that
  // field's type with the same shape.
  return scope_of({
      {"a", i64()},
      {"i", i64()},
      {"t", mk::tuple_t({i64(), f32()})},
      {"r", rec},
      {"rs", mk::tensor_t(rec, mk::list({v("n")}))},
      {"n", i64()},
      {"xn", tensor(f32(), {v("n")})},
      {"name", mk::string_t()},
      {"ti", tensor(i64(), {3})},
      {"tf", tensor(f32(), {3})},
      {"f", f32()},
      {"h", mk::int_t(32)},
  });
}

TEST(AccessRules, SameInEveryPass) {
  struct Case {
    Expr term;
    const char* want;
  };
  // Each case pairs a call with the text it yields. For example, __tuple_get__(t, 2) on a pair
  // fails as out of bounds because only 0 and 1 are valid. A String index fails in unification as
  // `i64` != `String`.
  const Case cases[] = {
      {slice({int_(1), int_(3)}), "Tuple(i64, i64)"},
      {slice({int_(0), mk::todo()}), "Tuple(i64, i64)"},
      {slice({v("undefined"), v("b"), v("c")}), "invalid arguments: tensor index slice steps are not supported"},
      {slice({v("undefined")}), "`__slice__` expects 2 arguments, but got 1"},
      {tuple_get(v("t"), int_(1)), "f32"},
      {tuple_get(v("t"), int_(2)),
       "invalid arguments: `__tuple_get__` tuple index `2` is out of bounds for tuple length `2`"},
      {tuple_get(v("t"), mk::call("__neg__", {int_(1)})),
       "invalid arguments: `__tuple_get__` tuple indices must be non-negative, found `-1`"},
      {tuple_get(v("t"), v("i")), "invalid arguments: `__tuple_get__` tuple indices must be literal int64s"},
      {tuple_get(int_(5), int_(0)), "invalid arguments: `__tuple_get__` expects a tuple receiver, found `i64`"},
      {tuple_get(v("t"), mk::string("no")), "`i64` != `String`"},
      {getattr(v("r"), mk::string("y")), "i64"},
      {getattr(v("r"), mk::string("x")), "f32"},
      {getattr(v("r"), mk::string("z")), "invalid arguments: `__getattr__` record field `z` does not exist"},
      {getattr(v("rs"), mk::string("x")), "Tensor[f32][[n]]"},
      {getattr(v("xn"), mk::string("x")),
       "invalid arguments: `__getattr__` expects a record receiver, found `Tensor[f32][[n]]`"},
      {getattr(v("r"), v("name")),
       "invalid arguments: `__getattr__` field name must be a literal string, found `name`"},
      {mk::call("__getattr__", {v("r")}), "`__getattr__` expects 2 arguments, but got 1"},
  };
  Scope scope = access_scope();
  for (const Case& c : cases) {
    // The mapper has no `__tuple_get__` entry: it only writes such reads.
    const auto* app = core::as<Expr::App>(c.term);
    // Routes by the call's head name; every case term is an App with a Var head, so both lookups
    // succeed.
    const bool tuple = core::as<Expr::Var>(*app->head)->name == "__tuple_get__";
    if (tuple) {
      EXPECT_EQ(infer_in<TypeChecker>(c.term, scope).type(), c.want) << show(c.term);
      EXPECT_EQ(infer_in<AddCasts>(c.term, scope).type(), c.want) << show(c.term);
      EXPECT_EQ(infer_in<InstantiateHelpers>(c.term, scope).type(), c.want) << show(c.term);
    } else {
      EXPECT_EQ(infer_everywhere(c.term, scope), c.want) << show(c.term);
    }
  }
}

TEST(AccessRules, SliceBoundsInInstantiationAreLooser) {
  Scope scope = access_scope();
  struct Case {
    Expr bound;
    const char* checked;  // type_checker, add_casts and mapper
    const char* instantiated;
  };
  // ti passes instantiation because its element type is i64, while tf, f and h fail there on their
  // type rather than in unification.
  const Case cases[] = {
      {v("ti"), "invalid arguments: tensor index slice bound must be an int64 scalar, found `Tensor[i64][[3]]`",
       "Tuple(i64, i64)"},
      {v("tf"), "invalid arguments: tensor index slice bound must be an int64 scalar, found `Tensor[f32][[3]]`",
       "invalid arguments: tensor index slice bounds must be integer values, found tensor element `f32`"},
      {v("f"), "`i64` != `f32`", "invalid arguments: tensor index slice bounds must be integer values, found `f32`"},
      {v("h"), "`i64` != `i32`", "invalid arguments: tensor index slice bounds must be integer values, found `i32`"},
  };
  for (const Case& c : cases) {
    // The start is always the literal 0, so only the stop differs between cases.
    const Expr term = slice({int_(0), c.bound});
    EXPECT_EQ(infer_in<TypeChecker>(term, scope).type(), c.checked);
    EXPECT_EQ(infer_in<AddCasts>(term, scope).type(), c.checked);
    EXPECT_EQ(infer_in<Mapper>(term, scope).type(), c.checked);
    EXPECT_EQ(infer_in<InstantiateHelpers>(term, scope).type(), c.instantiated);
  }
}

TEST(AccessRules, RebuiltTerms) {
  Scope scope = access_scope();
  core::SourceLoc loc;
  loc.line = 3;
  const Expr sliced = mk::app(v("__slice__"), {int_(1), mk::todo(loc)}, loc);
  auto run = infer_in<Mapper>(sliced, scope);
  ASSERT_TRUE(run.out);
  // The mapper renders a slice with a missing stop as `1:`.
  EXPECT_EQ(run.term(), "1:");
  const auto* app = core::as<Expr::App>(run.out->term);
  EXPECT_FALSE(app->loc.has_value());
  EXPECT_FALSE(core::as<Expr::Todo>(app->args[1])->loc.has_value());

  // add_casts wraps the literal index in a cast to i64; the handler's output still has it, since
  // simplify_casts only runs later.
  EXPECT_EQ(infer_in<AddCasts>(tuple_get(v("t"), int_(1)), scope).term(), "__tuple_get__(t, cast(1, i64))");
  EXPECT_EQ(infer_in<InstantiateHelpers>(getattr(v("r"), mk::string("y")), scope).term(), "r.y");
  // The field name stays the field's String for the lowering.
  auto field = infer_in<Mapper>(getattr(v("rs"), mk::string("x")), scope);
  ASSERT_TRUE(field.out);
  EXPECT_TRUE(core::is<Expr::String>(core::as<Expr::App>(field.out->term)->args[1]));
}

}  // namespace
}  // namespace ormik::passes
