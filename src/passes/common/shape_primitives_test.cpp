// The primitives whose result type depends on their arguments' values:
// reducers, reshape, permute, unsqueeze, shuffle, concat, __concat_dim__ and
// jaxlib, in every pass that has them.
#include <gtest/gtest.h>

#include "core/shape_eq.h"
#include "passes/common/shape_ops.h"
#include "passes/common/unsqueeze_rule.h"
#include "passes/pass_test_support.h"

namespace ormik::passes {
namespace {

using namespace testing;

// Shorthands for a primitive call by name. `add` builds `a + b`, so that a dimension argument can
// be an expression that only evaluates to a literal.
Expr call(std::string name, ExprList args) { return mk::call(std::move(name), std::move(args)); }
Expr add(Expr a, Expr b) { return call("__add__", {std::move(a), std::move(b)}); }

// Literal shapes of several ranks and symbolic shapes over the i64 names n, m, a, b. Also shapes
// that cannot be read as a list: `xs` over the list variable `s`, and `xu` over unknown 0. Also
// the rank-0 `xe` and the scalars i, f and name.
Scope shape_scope() {
  return scope_of({
      {"x", tensor(f32(), {3, 4})},
      {"x3", tensor(f32(), {2, 3, 4})},
      {"xi", tensor(i64(), {3})},
      {"x23", tensor(f32(), {2, 3})},
      {"x4", tensor(f32(), {4})},
      {"xnm", tensor(f32(), {v("n"), v("m")})},
      {"xn1m", tensor(f32(), {v("n"), int_(1), v("m")})},
      {"x05", tensor(f32(), {0, 5})},
      {"x50", tensor(f32(), {5, 0})},
      {"x1", tensor(f32(), {1})},
      {"x11", tensor(f32(), {1, 1})},
      {"xab", tensor(f32(), {v("a"), v("b")})},
      {"xe", mk::tensor_t(f32(), mk::list({}))},
      {"xs", mk::tensor_t(f32(), v("s"))},
      {"xu", mk::tensor_t(f32(), mk::unknown(0))},
      {"s", mk::list_t(i64())},
      {"n", i64()},
      {"m", i64()},
      {"k", i64()},
      {"a", i64()},
      {"b", i64()},
      {"i", i64()},
      {"f", f64()},
      {"name", mk::string_t()},
  });
}

// ---------------------------------------------------------------------------
// Reducers

TEST(Reducers, TypesAndMessagesInEveryPass) {
  struct Case {
    ExprList args;
    // At most one placeholder per message; the loop below replaces only the first.
    const char* want;  // {} stands for the reducer's name
  };
  // For rank 2 the accepted range is -2..1: -1 is read as 1 and leaves [3]. A repeated 1 is
  // reduced once. `1 + 0` evaluates to 1. The int64 extremes are refused without overflow. `xe`
  // evaluates to its element f32, so it is refused as rank 0.
  const Case cases[] = {
      {{v("x")}, "f32"},
      {{v("x"), int_(0)}, "Tensor[f32][[4]]"},
      {{v("x"), int_(-1)}, "Tensor[f32][[3]]"},
      {{v("x"), int_(0), int_(1)}, "f32"},
      {{v("x"), int_(1), int_(1)}, "Tensor[f32][[3]]"},
      {{v("x"), add(int_(1), int_(0))}, "Tensor[f32][[3]]"},
      {{v("x"), int_(2)}, "invalid arguments: dimension `2` is out of bounds for rank `2`"},
      {{v("x"), int_(-3)}, "invalid arguments: dimension `-3` is out of bounds for rank `2`"},
      {{v("x"), int_(INT64_MIN)}, "invalid arguments: dimension `-9223372036854775808` is out of bounds for rank `2`"},
      {{v("x"), int_(INT64_MAX)}, "invalid arguments: dimension `9223372036854775807` is out of bounds for rank `2`"},
      {{}, "`{}` expects 1 arguments, but got 0"},
      {{v("i")}, "`{}` input must be a tensor of rank 1 or above, got `i64`"},
      {{v("xe")}, "`{}` input must be a tensor of rank 1 or above, got `f32`"},
      {{v("xs")}, "cannot infer `{}` input shape from `s`"},
      {{v("x"), v("i")}, "`{}` dimensions must be integers, got `i`"},
      {{v("xnm"), int_(-1)}, "Tensor[f32][[n]]"},
      {{v("xnm"), int_(1)}, "Tensor[f32][[n]]"},
      {{v("xnm"), int_(0)}, "Tensor[f32][[m]]"},
      {{v("xn1m"), int_(1)}, "Tensor[f32][[n, m]]"},
      {{v("xnm")}, "f32"},
  };
  Scope scope = shape_scope();
  // Every case runs for each of the four reducers and is compared against the single string
  // infer_everywhere returns.
  for (const char* name : {"sum", "max", "min", "avg"}) {
    for (const Case& c : cases) {
      std::string want = c.want;
      // Example: "`{}` expects 1 arguments, but got 0" becomes "`sum` expects 1 arguments, but got
      // 0".
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, name);
      EXPECT_EQ(infer_everywhere(call(name, c.args), scope), want) << name << " " << show(call(name, c.args));
    }
  }
  // avg keeps the element type, as sum does.
  EXPECT_EQ(infer_everywhere(call("avg", {v("xi")}), scope), "i64");
  // Dimension 0 of [2, 3, 4] is reduced, leaving [3, 4].
  EXPECT_EQ(infer_everywhere(call("avg", {v("x3"), int_(0)}), scope), "Tensor[f32][[3, 4]]");
}

TEST(Reducers, TypeCheckerChecksEachDimensionInTurn) {
  Scope scope = shape_scope();
  // The type checker reaches the first dimension's range before it checks the
  // second's type; the other passes check every type first.
  const Expr term = call("sum", {v("x"), int_(5), v("f")});
  // sum(x, 5, f): the type checker normalises 5 before it looks at f, so the range error wins.
  EXPECT_EQ(infer_in<TypeChecker>(term, scope).type(), "invalid arguments: dimension `5` is out of bounds for rank `2`");
  // AddCasts checks every dimension against i64 before normalising, so the f64 of `f` is refused
  // first.
  EXPECT_EQ(infer_in<AddCasts>(term, scope).type(), "`i64` != `f64`");
  EXPECT_EQ(infer_in<Mapper>(term, scope).type(), "`i64` != `f64`");
  EXPECT_EQ(infer_in<InstantiateHelpers>(term, scope).type(), "`i64` != `f64`");
}

TEST(Reducers, MapperCountsDimensionsFromTheEndOnce) {
  Scope scope = shape_scope();
  struct Case {
    ExprList dims;
    const char* want;
  };
  // The mapper writes index - rank on rank 3. So 0 gives -3, a repeated 1 gives one -2, and (2, 0,
  // 2) gives -1 then -3, in order of first mention. No dimension stays none.
  const Case cases[] = {
      {{int_(0)}, "sum(x3, -3)"},
      {{int_(-1)}, "sum(x3, -1)"},
      {{int_(1), int_(1)}, "sum(x3, -2)"},
      {{int_(2), int_(0), int_(2)}, "sum(x3, -1, -3)"},
      {{}, "sum(x3)"},
  };
  for (const Case& c : cases) {
    ExprList args{v("x3")};
    for (const Expr& d : c.dims) args.push_back(d);
    // Both the application and its head carry a source location, so the checks below can show that
    // the rebuilt call drops both.
    core::SourceLoc loc;
    loc.line = 2;
    auto run = infer_in<Mapper>(mk::app(mk::var("sum", loc), args, loc), scope);
    EXPECT_EQ(run.term(), c.want);
    ASSERT_TRUE(run.out);
    const auto* app = core::as<Expr::App>(run.out->term);
    EXPECT_FALSE(app->loc.has_value());
    EXPECT_FALSE(core::as<Expr::Var>(*app->head)->loc.has_value());
  }
  // The other passes keep the dimensions as elaborated.
  EXPECT_EQ(infer_in<InstantiateHelpers>(call("max", {v("x3"), int_(1), int_(1)}), scope).term(), "max(x3, 1, 1)");
}

// ---------------------------------------------------------------------------
// reshape and permute

TEST(Reshape, CountsCancelOrAreProven) {
  struct Case {
    Expr x;
    Expr shape;
    const char* want;
  };
  // `shape` wraps arbitrary dimension expressions in a list; mk::shape takes literal integers.
  auto shape = [](ExprList dims) { return mk::list(std::move(dims)); };
  // Traces: [2, 3] to [6] agree on the literal products 6 == 6. [n, 1, m] to [m, n] drops the 1
  // and cancels n and m. [2, 3] to [-1, 3] cancels 3 and leaves `2` == `-1`. [1] to [] and [0, 5]
  // to [0] cancel completely. [1, 1] to [n] leaves [] against [n], shown as `1` == `n`.
  const Case cases[] = {
      {v("x23"), mk::shape({3, 2}), "Tensor[f32][[3, 2]]"},
      {v("x23"), mk::shape({6}), "Tensor[f32][[6]]"},
      {v("x23"), shape({call("__mul__", {int_(2), int_(3)})}), "Tensor[f32][[6]]"},
      {v("x4"), mk::shape({2, 3}), "unable to solve: `4` == `2 * 3`"},
      {v("xn1m"), shape({v("m"), v("n")}), "Tensor[f32][[m, n]]"},
      {v("xnm"), shape({v("k")}), "unable to solve: `n * m` == `k`"},
      {v("x23"), mk::shape({-1, 3}), "unable to solve: `2` == `-1`"},
      // No array has a negative extent, even where the counts multiply out.
      {v("x23"), mk::shape({-2, -3}), "unable to solve: `2 * 3` == `-2 * -3`"},
      {v("x05"), mk::shape({-1, 0}), "unable to solve: `0 * 5` == `-1 * 0`"},
      {v("x1"), mk::shape({}), "Tensor[f32][[]]"},
      {v("x11"), shape({v("n")}), "unable to solve: `1` == `n`"},
      {v("x05"), mk::shape({0}), "Tensor[f32][[0]]"},
      {v("x05"), mk::shape({7}), "unable to solve: `0` == `7`"},
      {v("x50"), mk::shape({0, 3}), "Tensor[f32][[0, 3]]"},
      {v("x23"), mk::shape({INT64_MAX, INT64_MAX}),
       "unable to solve: `2 * 3` == `9223372036854775807 * 9223372036854775807`"},
      {v("i"), mk::shape({1}), "invalid arguments: `reshape` expects a tensor input, got `i64`"},
      {v("xs"), mk::shape({1}), "invalid arguments: `reshape` requires an inferable input shape, found `s`"},
      {v("x23"), v("s"), "invalid arguments: `reshape` shape must be a list of dimensions, found `s`"},
  };
  Scope scope = shape_scope();
  for (const Case& c : cases) {
    EXPECT_EQ(infer_everywhere(call("reshape", {c.x, c.shape}), scope), c.want) << show(c.shape);
  }
  // The argument count is checked before any argument is inferred, so the undefined `nowhere` is
  // never reported.
  EXPECT_EQ(infer_everywhere(call("reshape", {v("x23")}), scope), "`reshape` expects 2 arguments, but got 1");
  EXPECT_EQ(infer_everywhere(call("reshape", {v("nowhere"), v("s"), v("s")}), scope),
            "`reshape` expects 2 arguments, but got 3");

  // With an unknown on one side the equation is solved or waits.
  ElabState state = core::elab_state_new();
  // reshape_shape is called directly. [n, m] against [?k] cannot be settled by literal products,
  // so the solver is asked and binds ?k to n * m.
  const uint64_t k = core::state_fresh_var(state, i64());
  auto r = reshape_shape(tensor(f32(), {v("n"), v("m")}), mk::list({mk::unknown(k)}), core::env_new(), state);
  ASSERT_TRUE(r);
  // The result shows ?0 because the shape argument is returned as evaluated, without zonking.
  EXPECT_EQ(show(*r), "Tensor[f32][[?0]]");
  core::expect_solved(state, k, call("__mul__", {v("n"), v("m")}));
  const uint64_t j = core::state_fresh_var(state, i64());
  // [n, m] against [2, ?j] cannot be solved yet. The equation is kept pending, and the call still
  // succeeds.
  auto waits = reshape_shape(tensor(f32(), {v("n"), v("m")}), mk::list({int_(2), mk::unknown(j)}), core::env_new(),
                             state);
  ASSERT_TRUE(waits);
  EXPECT_EQ(state.pending.size(), 1u);
}

TEST(Permute, AxesFormAPermutation) {
  struct Case {
    ExprList args;
    const char* want;
  };
  // Rank-0 `xe` with no axes gives its element f32. For (2, -1), 2 is reported before -1 is
  // reached. `xu`, whose shape is an unknown, is refused as having no inferable shape.
  const Case cases[] = {
      {{v("xab"), int_(1), int_(0)}, "Tensor[f32][[b, a]]"},
      {{v("xe")}, "f32"},
      {{v("xab")}, "invalid arguments: `permute` expects 2 axes, got 0"},
      {{}, "`permute` expects 1 arguments, but got 0"},
      {{v("xab"), int_(1), int_(1)}, "invalid arguments: `permute` axes must form a permutation, found duplicate `1`"},
      {{v("xab"), int_(-1), int_(0)}, "invalid arguments: `permute` axes must be non-negative, found `-1`"},
      {{v("xab"), int_(2), int_(0)}, "invalid arguments: `permute` axis `2` is out of bounds for rank `2`"},
      {{v("xab"), int_(2), int_(-1)}, "invalid arguments: `permute` axis `2` is out of bounds for rank `2`"},
      {{v("xab"), v("i"), int_(0)}, "invalid arguments: `permute` axes must be literal integers, found `i`"},
      {{v("xu"), int_(0)}, "invalid arguments: `permute` requires an inferable input shape, found `?0`"},
  };
  Scope scope = shape_scope();
  for (const Case& c : cases) {
    EXPECT_EQ(infer_everywhere(call("permute", c.args), scope), c.want) << show(call("permute", c.args));
  }
  // A rank-0 tensor (a scalar once evaluated) with no axes keeps its type;
  // a plain scalar is still refused.
  EXPECT_EQ(infer_everywhere(call("permute", {v("i")}), scope),
            "invalid arguments: `permute` expects a tensor input, got `i64`");
}

// ---------------------------------------------------------------------------
// unsqueeze and shuffle

TEST(Unsqueeze, InsertsADimensionOfOne) {
  struct Case {
    Expr x;
    Expr d;
    const char* want;
  };
  // Positions 0 through rank are accepted, and -1 means the end, so on rank 2 both 2 and -1 give
  // [3, 4, 1]. Any other negative value is refused. A scalar such as `f` counts as rank 0, where
  // only 0 and -1 fit.
  const Case cases[] = {
      {v("x"), int_(0), "Tensor[f32][[1, 3, 4]]"},
      {v("x"), int_(1), "Tensor[f32][[3, 1, 4]]"},
      {v("x"), int_(2), "Tensor[f32][[3, 4, 1]]"},
      {v("x"), int_(-1), "Tensor[f32][[3, 4, 1]]"},
      {v("x"), add(int_(0), int_(1)), "Tensor[f32][[3, 1, 4]]"},
      {v("x"), int_(3), "invalid arguments: unsqueeze dimension `3` is out of bounds for rank `2`"},
      {v("x"), int_(-2), "invalid arguments: unsqueeze dimensions must be `-1` or non-negative, found `-2`"},
      {v("x"), int_(INT64_MIN),
       "invalid arguments: unsqueeze dimensions must be `-1` or non-negative, found `-9223372036854775808`"},
      {v("f"), int_(0), "Tensor[f64][[1]]"},
      {v("f"), int_(-1), "Tensor[f64][[1]]"},
      {v("f"), int_(1), "invalid arguments: unsqueeze dimension `1` is out of bounds for rank `0`"},
      {v("xs"), int_(0), "invalid arguments: unsqueeze requires an inferable tensor shape, found `s`"},
      {v("x"), v("i"), "invalid arguments: unsqueeze dimensions must be literal integers, found `i`"},
  };
  Scope scope = shape_scope();
  for (const Case& c : cases) {
    EXPECT_EQ(infer_everywhere(call("unsqueeze", {c.x, c.d}), scope), c.want) << show(c.d);
  }
  // The count check comes first, so one argument is refused before the dimension is looked at.
  EXPECT_EQ(infer_everywhere(call("unsqueeze", {v("x")}), scope), "`unsqueeze` expects 2 arguments, but got 1");
  // d is rebuilt as elaborated, not as its value.
  EXPECT_EQ(infer_in<Mapper>(call("unsqueeze", {v("x"), int_(-1)}), scope).term(), "unsqueeze(x, -1)");
  // The mapper also refuses a dimension whose type is no integer type.
  EXPECT_EQ(show(unsqueeze_type(tensor(f32(), {3}), 1, core::env_new())), "Tensor[f32][[3, 1]]");
}

// The new list keeps the old list's location; the inserted 1 and the new
// tensor type have none.
TEST(Unsqueeze, LocationsOfTheResult) {
  core::SourceLoc at;
  at.line = 4;
  // Only the list and its second dimension carry the location; the leading 3 has none.
  const Expr x = mk::tensor_t(f32(), mk::list({int_(3), mk::int_(4, at)}, at), at);
  auto result = unsqueeze_type(x, 1, core::env_new());
  ASSERT_TRUE(result) << show(result);
  const auto& t = *core::as<Expr::TensorT>(*result);
  EXPECT_FALSE(t.loc.has_value());
  const auto& dims = *core::as<Expr::List>(*t.shape);
  EXPECT_TRUE(dims.loc.has_value());
  ASSERT_EQ(dims.elems.size(), 3u);
  EXPECT_FALSE(core::as<Expr::Int>(dims.elems[1])->loc.has_value());
  // The 4, shifted from index 1 to index 2, keeps its location.
  EXPECT_TRUE(core::as<Expr::Int>(dims.elems[2])->loc.has_value());
}

TEST(Unsqueeze, SeesThroughSolvedUnknowns) {
  // y = jaxlib("jax.nn.relu", x), passed to g(Tensor[f32][[3]]) (which
  // solves y's type), then unsqueezed: y has rank 1.
  Scope scope = scope_of({{"x", tensor(f32(), {3})},
                          {"g", mk::pi({}, {mk::explicit_("a", tensor(f32(), {3}), 1)}, f32())}});
  // The same let chain is built with different dimensions. Because `g` fixes `y` at rank 1, both 1
  // and -1 insert at the end.
  auto body = [](Expr d) {
    return mk::let({"y"}, call("jaxlib", {mk::string("jax.nn.relu"), v("x")}),
                   mk::let({"z"}, call("g", {v("y")}), call("unsqueeze", {v("y"), std::move(d)})));
  };
  EXPECT_EQ(show(core::type_check_infer(body(int_(1)), scope, core::env_new())), "Tensor[f32][[3, 1]]");
  EXPECT_EQ(show(core::type_check_infer(body(int_(-1)), scope, core::env_new())), "Tensor[f32][[3, 1]]");
  // Still unsolved, the type is taken as a scalar.
  Scope open = scope_of({{"x", tensor(f32(), {3})}});
  // With nothing to solve it, jaxlib's result type stays ?0. unsqueeze reads that as a rank-0
  // element, giving Tensor[?0][[1]].
  auto run = infer_in<TypeChecker>(
      call("unsqueeze", {call("jaxlib", {mk::string("jax.nn.relu"), v("x")}), int_(0)}), open);
  EXPECT_EQ(run.type(), "Tensor[?0][[1]]");
}

TEST(Shuffle, KeepsATensorsType) {
  Scope scope = shape_scope();
  // shuffle's result type is its argument's tensor type unchanged. A non-tensor is refused, and so
  // is any count other than one.
  EXPECT_EQ(infer_in<TypeChecker>(call("shuffle", {v("x")}), scope).type(), "Tensor[f32][[3, 4]]");
  EXPECT_EQ(infer_in<TypeChecker>(call("shuffle", {v("f")}), scope).type(),
            "invalid arguments: `shuffle` expects a tensor, found `f64`");
  EXPECT_EQ(infer_in<TypeChecker>(call("shuffle", {v("x"), v("x")}), scope).type(),
            "`shuffle` expects 1 arguments, but got 2");
  // Elsewhere shuffle is applied against its signature.
  EXPECT_EQ(infer_in<Mapper>(call("shuffle", {v("x")}), scope).term(), "shuffle(x)");
}

// ---------------------------------------------------------------------------
// concat and __concat_dim__

template <class P>
std::string settled(const Expr& term, const Scope& scope) {
  // Runs one pass, then solves the pending constraints and evaluates the zonked result type. A
  // failure of inference or of solving is returned as its message.
  auto run = infer_in<P>(term, scope);
  if (!run.out) return run.type();
  auto solved = core::solve_pending(core::elab_of(run.state));
  if (!solved) return show(solved.error());
  auto t = core::valof_expr(core::zonk_expr(core::out_type(*run.out), core::elab_of(run.state).subst), core::env_new());
  return show(t);
}

TEST(Concat, LeadingExtentsAdd) {
  Scope scope = scope_of({
      {"a3", tensor(f32(), {3})},
      {"a4", tensor(f32(), {4})},
      {"b25", tensor(f32(), {2, 5})},
      {"b35", tensor(f32(), {3, 5})},
      {"b36", tensor(f32(), {3, 6})},
      {"i3", tensor(i64(), {3})},
      {"f3", tensor(f64(), {3})},
  });
  struct Case {
    Expr term;
    const char* want;
  };
  // Leading extents add: 3 + 4 = 7, and [2, 5] with [3, 5] gives [5, 5]. The placeholders
  // `<append>` and `<second>` select the special checks in the loop.
  const Case cases[] = {
      {call("concat", {v("a3"), v("a4")}), "Tensor[f32][[7]]"},
      {call("concat", {v("b25"), v("b35")}), "Tensor[f32][[5, 5]]"},
      {call("concat", {v("b25"), v("b36")}), "<append>"},
      {call("concat", {v("i3"), v("f3")}), "<second>"},
  };
  for (const Case& c : cases) {
    const std::string want = c.want;
    const std::string mapper = settled<Mapper>(c.term, scope);
    const std::string inst = settled<InstantiateHelpers>(c.term, scope);
    // Both passes must agree on every case, including failures.
    EXPECT_EQ(mapper, inst);
    if (want == "<append>") {
      // The handler accepts; the append constraints find no solution (they
      // stay undecided, with the operands' extra leading dimensions open).
      auto run = infer_in<Mapper>(c.term, scope);
      ASSERT_TRUE(run.out);
      ASSERT_TRUE(core::solve_pending(run.state.elab));
      EXPECT_FALSE(run.state.elab.pending.empty());
    } else if (want == "<second>") {
      auto run = infer_in<Mapper>(c.term, scope);
      ASSERT_FALSE(run.out);
      // Only the presence of f64 in the message is checked, not its wording.
      EXPECT_NE(show(run.out.error()).find("f64"), std::string::npos) << show(run.out.error());
    } else {
      EXPECT_EQ(mapper, want);
    }
  }
  // Arity is checked before any unknown is made.
  auto arity = infer_in<Mapper>(call("concat", {v("a3")}), scope);
  EXPECT_EQ(arity.type(), "`concat` expects 2 arguments, but got 1");
  // No unknown was created by the refused call.
  EXPECT_EQ(arity.state.elab.var_types.size(), 0u);
  // The mapper rebuilds concat as written.
  EXPECT_EQ(infer_in<Mapper>(call("concat", {v("a3"), v("a4")}), scope).term(), "concat(a3, a4)");
}

TEST(ConcatDim, JoinsAlongALiteralDimension) {
  Scope scope = scope_of({
      {"a", tensor(f32(), {2, 3})},
      {"b", tensor(f32(), {2, 4})},
      {"c", tensor(f32(), {2})},
      {"z", tensor(f32(), {0, 3})},
      {"w", tensor(f32(), {v("n"), int_(3)})},
      {"ia", tensor(i64(), {2, 3})},
      {"fa", tensor(f64(), {2, 3})},
      {"n", i64()},
      {"d", i64()},
  });
  // Builds __concat_dim__(l, r, d) from scope names.
  auto cd = [](const char* l, const char* r, Expr d) { return call("__concat_dim__", {v(l), v(r), std::move(d)}); };
  struct Case {
    Expr term;
    const char* want;
  };
  // Along dimension 1, [2, 3] and [2, 4] give [2, 7], and the other dimensions must be equal
  // (dimension 0 needs 3 == 4). Rank is compared before the dimension is read, and range before
  // element types. [0, 3] with [n, 3] along 0 settles to n.
  const Case cases[] = {
      {cd("a", "b", int_(1)), "Tensor[f32][[2, 7]]"},
      {cd("a", "b", int_(0)), "unable to solve: `3` == `4`"},
      {cd("a", "b", v("d")), "invalid arguments: `__concat_dim__` requires a literal integer dimension, found `d`"},
      {cd("a", "b", int_(-1)), "invalid arguments: `__concat_dim__` dimensions must be non-negative, found `-1`"},
      {cd("a", "b", int_(2)), "invalid arguments: `__concat_dim__` dimension `2` is out of bounds for rank `2`"},
      {cd("a", "b", int_(INT64_MAX)),
       "invalid arguments: `__concat_dim__` dimension `9223372036854775807` is out of bounds for rank `2`"},
      {cd("c", "a", v("d")), "invalid arguments: `__concat_dim__` requires tensors with the same rank, found `1` and `2`"},
      {cd("ia", "fa", int_(5)), "invalid arguments: `__concat_dim__` dimension `5` is out of bounds for rank `2`"},
      {cd("z", "w", int_(0)), "Tensor[f32][[n, 3]]"},
      {call("__concat_dim__", {v("a"), v("b")}), "`__concat_dim__` expects 3 arguments, but got 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(settled<Mapper>(c.term, scope), c.want) << show(c.term);
    EXPECT_EQ(settled<InstantiateHelpers>(c.term, scope), c.want) << show(c.term);
  }
  // The element mismatch names the first operand's element type as expected.
  MapperState ms;
  // Elaborated directly so that the error's structure can be inspected, not just its message.
  auto mismatch = core::elaborator_elaborate_app(v("__concat_dim__"), {v("ia"), v("fa"), int_(0)}, scope,
                                                 core::env_new(), Mapper{}, ms);
  ASSERT_FALSE(mismatch);
  const auto* eg = core::as<CoreError::ExpectedGot>(mismatch.error());
  ASSERT_NE(eg, nullptr) << show(mismatch.error());
  EXPECT_EQ(show(eg->expected), "i64");
  EXPECT_EQ(show(eg->got), "f64");
  // Before the mapper there is no such name.
  EXPECT_EQ(infer_in<TypeChecker>(cd("a", "b", int_(1)), scope).type(), "free variable `__concat_dim__`");
  EXPECT_EQ(infer_in<AddCasts>(cd("a", "b", int_(1)), scope).type(), "free variable `__concat_dim__`");
  EXPECT_EQ(infer_in<Mapper>(cd("a", "b", int_(1)), scope).term(), "__concat_dim__(a, b, 1)");
}

// ---------------------------------------------------------------------------
// jaxlib

TEST(Jaxlib, CompileTimeTargetAndAFreshType) {
  Scope scope = scope_of({{"x", tensor(f32(), {3})}, {"s", mk::string_t()}, {"i", i64()},
                          {"g", mk::pi({}, {mk::explicit_("a", f32(), 0)}, f32())}});
  const Expr relu = call("jaxlib", {mk::string("jax.nn.relu"), v("x")});
  // A call with no arguments has no target and is refused.
  EXPECT_EQ(infer_everywhere(call("jaxlib", {}), scope), "invalid arguments: `jaxlib` expects at least a target name");
  // A target alone is accepted and yields a fresh unknown as its type.
  EXPECT_EQ(infer_everywhere(call("jaxlib", {mk::string("jax.random.key")}), scope), "?0");
  // A String-typed variable is refused because its value is not known at compile time.
  EXPECT_EQ(infer_everywhere(call("jaxlib", {v("s"), v("x")}), scope),
            "invalid arguments: `jaxlib` target must be a compile-time string, found `s`");
  // A non-String target is refused as a type mismatch with String.
  EXPECT_EQ(infer_everywhere(call("jaxlib", {v("i"), v("x")}), scope), "`String` != `i64`");
  // Its type is whatever the context asks for.
  EXPECT_TRUE(core::type_check_against(tensor(f32(), {3}), relu, scope, core::env_new()));
  // One new unknown per application in each pass.
  auto tc = infer_in<TypeChecker>(relu, scope);
  // The type checker's state holds the unknown directly, while the mapper's holds it under `elab`.
  EXPECT_EQ(tc.state.var_types.size(), 1u);
  auto mp = infer_in<Mapper>(relu, scope);
  EXPECT_EQ(mp.state.elab.var_types.size(), 1u);
  EXPECT_EQ(mp.term(), "jaxlib(\"jax.nn.relu\", x)");
  // The mapper maps inside the arguments but never the jaxlib application.
  Scope wide = scope_of({{"xs", tensor(f32(), {5})}, {"g", mk::pi({}, {mk::explicit_("a", f32(), 0)}, f32())}});
  // `g` takes f32 but is given Tensor[f32][[5]], so the mapper wraps that call in a map over `xs`
  // with a generated lambda. The jaxlib application around it is left as is.
  EXPECT_EQ(infer_in<Mapper>(call("jaxlib", {mk::string("f"), call("g", {v("xs")})}), wide).term(),
            "jaxlib(\"f\", map(\\(map_arg__0,) => g(map_arg__0), xs))");
}

}  // namespace
}  // namespace ormik::passes
