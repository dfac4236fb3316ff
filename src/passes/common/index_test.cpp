/*
 * Tests for the subscript rules: each case builds `receiver[selectors]` over a fixed scope of
 * named variables and compares the type or the refusal text that results. The first test runs
 * every case through infer_everywhere against one expected string, so all passes must agree. The
 * second checks the terms that AddCasts, Mapper and InstantiateHelpers rebuild. The third turns on
 * located application failures and checks which operand a refusal is shown at in TypeChecker and
 * Mapper, and the last checks prepend_tensor_dims directly.
 */
#include "passes/common/index.h"

#include "passes/pass_test_support.h"

namespace ormik::passes {
namespace {

using namespace testing;

// A negative number in the form the source gives it, not yet folded to a literal, so the cases can
// check that `__neg__(4)` is treated like the literal -4.
Expr neg(int64_t n) { return mk::call("__neg__", {int_(n)}); }
Expr add(Expr a, Expr b) { return mk::call("__add__", {std::move(a), std::move(b)}); }
// Short builders for slice bounds: a written bound, or the default start or stop that an omitted
// bound stands for.
core::SliceBound b(Expr e) { return mk::bound(std::move(e)); }
core::SliceBound start() { return mk::default_start(); }
core::SliceBound stop() { return mk::default_stop(); }

// The variables the cases index. `xn` has the symbolic size `n`; `xu` has an unknown shape and
// `xa` an `append` with the open list `s`, and both are refused as not inferable. `h` has a
// negative size for the out-of-range cases, while `t`, `r` and `xs` cover the tuple, record and
// list receivers.
Scope index_scope() {
  return scope_of({
      {"x", tensor(f32(), {3, 4})},
      {"xd", tensor(f64(), {3, 4})},
      {"x3", tensor(f32(), {3})},
      {"x5", tensor(f32(), {5})},
      {"x73", tensor(f32(), {7, 3})},
      {"xn", tensor(f32(), {v("n")})},
      {"n", i64()},
      {"i", i64()},
      {"a", i64()},
      {"c", i64()},
      {"idx", tensor(i64(), {2, 5})},
      {"fidx", tensor(f32(), {2})},
      {"t", mk::tuple_t({i64(), f32()})},
      {"r", mk::record_t({{"x", f32()}})},
      {"xs", mk::list_t(f32())},
      {"xu", mk::tensor_t(f32(), mk::unknown(0))},
      {"xa", mk::tensor_t(f32(), mk::call("append", {mk::shape({2}), v("s")}))},
      {"s", mk::list_t(i64())},
      {"h", tensor(f32(), {-3})},
  });
}

// [concat(concat(replicate(1, 0.0), row), replicate(1, 0.0)) for row in xd]
Expr padded_rows() {
  // Each 4-wide row of the 3 by 4 `xd` gets one zero in front and one behind, so the mapped result
  // is 3 rows of 6, which the padded_rows cases rely on.
  auto zero = [] { return mk::call("replicate", {int_(1), mk::float_(0.0)}); };
  Expr row = mk::call("concat", {mk::call("concat", {zero(), v("row")}), zero()});
  return mk::call("map", {mk::lam({"row"}, std::move(row)), v("xd")});
}

// Every pass types a subscript alike and reports the same words.
TEST(TensorIndex, TypesAndMessagesInEveryPass) {
  struct Case {
    Expr receiver;
    std::vector<IndexSelector> selectors;
    const char* want;
  };
  // Worked examples: slicing `x5` from -7 normalises the start to -7 + 5 = -2, which is still
  // negative, so the message shows -2; from INT64_MIN it shows INT64_MIN + 5 =
  // -9223372036854775803. On `xn` a start of -1 becomes n + -1, so the extent is n - (n + -1), and
  // a stop of i + 2 against a start of i gives 2. Two concatenated copies of `x` have 6 rows, so
  // `[0]` leaves [4]; three copies have 9 rows and `[1:8]` keeps 7.
  const Case cases[] = {
      {v("x"), {mk::at(int_(0))}, "Tensor[f32][[4]]"},
      {v("x"), {mk::at(int_(0)), mk::at(int_(1))}, "f32"},
      {v("x3"), {mk::at(int_(0))}, "f32"},
      {v("x"), {mk::all(), mk::at(int_(0))}, "Tensor[f32][[3]]"},
      {v("x3"), {mk::at(int_(3))}, "invalid arguments: `tensor_index` index 3 is out of bounds for axis 0 with size 3"},
      {v("x3"), {mk::at(int_(-3))}, "f32"},
      {v("x3"), {mk::at(int_(-4))}, "invalid arguments: `tensor_index` index -4 is out of bounds for axis 0 with size 3"},
      // A negative number written in the source arrives as __neg__ of a literal.
      {v("x3"), {mk::at(neg(4))}, "invalid arguments: `tensor_index` index -4 is out of bounds for axis 0 with size 3"},
      {v("x3"), {mk::at(v("i"))}, "f32"},
      {v("x5"), {mk::slice(b(int_(1)), b(int_(3)))}, "Tensor[f32][[2]]"},
      {v("x5"), {mk::slice(start(), b(int_(2)))}, "Tensor[f32][[2]]"},
      {v("x5"), {mk::slice(b(int_(3)), b(int_(1)))},
       "invalid arguments: `tensor_index` slice on axis 0 has negative static extent: start 3, stop 1"},
      {v("x5"), {mk::slice(b(int_(2)), b(int_(6)))},
       "invalid arguments: `tensor_index` slice stop 6 is out of bounds for axis 0 with size 5"},
      {v("x5"), {mk::slice(b(int_(-2)), stop())}, "Tensor[f32][[2]]"},
      {v("x5"), {mk::slice(b(neg(2)), stop())}, "Tensor[f32][[2]]"},
      {v("x5"), {mk::slice(b(int_(-7)), stop())},
       "invalid arguments: `tensor_index` slice start -2 is out of bounds for axis 0 with size 5"},
      {v("x5"), {mk::slice(b(neg(7)), stop())},
       "invalid arguments: `tensor_index` slice start -2 is out of bounds for axis 0 with size 5"},
      {v("xn"), {mk::slice(b(int_(0)), b(v("n")))}, "Tensor[f32][[n]]"},
      {v("xn"), {mk::slice(b(v("i")), b(add(v("i"), int_(2))))}, "Tensor[f32][[2]]"},
      {v("xn"), {mk::slice(b(v("a")), b(v("c")))}, "Tensor[f32][[c - a]]"},
      {v("xn"), {mk::slice(b(int_(-1)), stop())}, "Tensor[f32][[n - (n + -1)]]"},
      {v("x73"), {mk::at(v("idx"))}, "Tensor[f32][[2, 5, 3]]"},
      {v("x73"), {mk::take(v("idx"))}, "Tensor[f32][[2, 5, 3]]"},
      {v("x73"), {mk::at(v("fidx"))},
       "invalid arguments: `tensor_index` Take selector must have int64 element type, found `f32`"},
      {v("x"), {mk::at(int_(0)), mk::at(int_(0)), mk::at(int_(0))},
       "invalid arguments: `tensor_index` expected at most 2 selectors, found 3"},
      {v("x3"), {mk::at(int_(0)), mk::at(int_(0))},
       "invalid arguments: `tensor_index` expected at most 1 selector, found 2"},
      {v("t"), {mk::at(int_(1))}, "f32"},
      {v("t"), {mk::at(int_(2))},
       "invalid arguments: `tensor_index` tuple index `2` is out of bounds for tuple length `2`"},
      {v("t"), {mk::at(neg(1))}, "invalid arguments: `tensor_index` tuple indices must be non-negative, found `-1`"},
      {v("t"), {mk::at(v("i"))}, "invalid arguments: `tensor_index` tuple receivers require a literal int64 index"},
      {v("t"), {mk::at(int_(0)), mk::at(int_(1))},
       "invalid arguments: `tensor_index` tuple receivers require exactly one literal int64 index"},
      {v("t"), {mk::slice(b(int_(0)), b(int_(1)))},
       "invalid arguments: `tensor_index` tuple receivers require exactly one literal int64 index"},
      {v("i"), {mk::at(int_(0))}, "invalid arguments: `tensor_index` expects a tensor or tuple receiver, found `i64`"},
      {v("r"), {mk::at(int_(0))},
       "invalid arguments: `tensor_index` expects a tensor or tuple receiver, found `{x: f32}`"},
      {v("xs"), {mk::at(int_(0))},
       "invalid arguments: `tensor_index` expects a tensor or tuple receiver, found `List(f32)`"},
      {v("xu"), {mk::at(int_(0))}, "invalid arguments: `tensor_index` receiver shape must be inferable, found `?0`"},
      {v("xa"), {mk::at(int_(0))},
       "invalid arguments: `tensor_index` receiver shape must be inferable, found `append([2], s)`"},
      // A concatenation's shape is settled before it is indexed, though its
      // equations would otherwise wait for the end of the run.
      {mk::call("concat", {v("x"), v("x")}), {mk::at(int_(0))}, "Tensor[f32][[4]]"},
      {mk::call("concat", {mk::call("concat", {v("x"), v("x")}), v("x")}), {mk::slice(b(int_(1)), b(int_(8)))},
       "Tensor[f32][[7, 4]]"},
      // Rows padded by concatenation are tensors, not scalars, and the padding
      // around them settles though its extents are sums of unknowns.
      {padded_rows(), {mk::slice(b(int_(0)), b(int_(1))), mk::at(int_(5))}, "Tensor[f64][[1]]"},
      {mk::call("concat", {mk::call("replicate", {int_(1), mk::call("replicate", {int_(6), mk::float_(0.0)})}),
                           padded_rows()}),
       {mk::slice(b(int_(1)), b(int_(3)))}, "Tensor[f64][[2, 6]]"},
      // The selectors' own errors come first.
      {v("i"), {mk::at(mk::float_(1.5))}, "`i64` != `f64`"},
      // A negative axis size is out of every range; no arithmetic overflows.
      {v("h"), {mk::at(int_(-1))}, "invalid arguments: `tensor_index` index -1 is out of bounds for axis 0 with size -3"},
      {v("x5"), {mk::at(int_(INT64_MIN))},
       "invalid arguments: `tensor_index` index -9223372036854775808 is out of bounds for axis 0 with size 5"},
      {v("x5"), {mk::slice(b(int_(INT64_MIN)), stop())},
       "invalid arguments: `tensor_index` slice start -9223372036854775803 is out of bounds for axis 0 with size 5"},
  };
  // One scope serves every case, and the term is printed beside a mismatch so the failing case can
  // be told apart.
  Scope scope = index_scope();
  for (const Case& c : cases) {
    Expr term = mk::index(c.receiver, c.selectors);
    EXPECT_EQ(infer_everywhere(term, scope), c.want) << show(term);
  }
}

TEST(TensorIndex, RebuiltTermsPerPass) {
  Scope scope = index_scope();
  core::SourceLoc loc;
  loc.line = 7;
  // The literal 1 reads the second element of `t`, its f32. AddCasts keeps the subscript and casts
  // the index to i64, while Mapper and InstantiateHelpers both give the `__tuple_get__` form.
  const Expr tuple_read = mk::index(v("t"), {mk::at(int_(1))}, loc);
  EXPECT_EQ(infer_in<AddCasts>(tuple_read, scope).term(), "t[cast(1, i64)]");
  EXPECT_EQ(infer_in<Mapper>(tuple_read, scope).term(), "__tuple_get__(t, 1)");
  EXPECT_EQ(infer_in<InstantiateHelpers>(tuple_read, scope).term(), "__tuple_get__(t, 1)");

  // An At holding an index tensor comes out as a Take; the subscript keeps
  // its location.
  auto gather = infer_in<Mapper>(mk::index(v("x73"), {mk::at(v("idx"))}, loc), scope);
  ASSERT_TRUE(gather.out);
  const auto* index = core::as<Expr::TensorIndex>(gather.out->term);
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(std::holds_alternative<IndexSelector::Take>(index->selectors[0].v));
  ASSERT_TRUE(index->loc.has_value());
  EXPECT_EQ(index->loc->line, 7u);

  // Bounds stay as elaborated: a negative start reaches the lowering as written.
  EXPECT_EQ(infer_in<Mapper>(mk::index(v("x5"), {mk::slice(b(neg(2)), stop())}), scope).term(), "x5[__neg__(2):]");
}

// Inside a let's value a subscript's refusal is shown as the receiver
// applied to the operand or slice bound it is about; each operand here has
// a location of its own.
TEST(TensorIndex, InsideALetValueARefusalIsShownAtItsOperand) {
  // Each call of next_loc moves one column to the right, so every located operand, and the
  // subscript itself, gets a location unlike the others, and the report can show which one a
  // refusal concerns.
  uint64_t column = 0;
  auto next_loc = [&]() -> core::Loc {
    ++column;
    return core::SourceLoc{1, column, {1, 1}, {column, column + 1}, Symbol::intern("")};
  };
  auto located = [&](Expr e) {
    *core::expr_loc_field(e) = next_loc();
    return e;
  };
  // lb and lat give a slice bound or an At operand a location of its own; selectors built without
  // them have none.
  auto lb = [&](Expr e) { return b(located(std::move(e))); };
  auto lat = [&](Expr e) { return mk::at(located(std::move(e))); };
  struct Case {
    Expr receiver;
    std::vector<IndexSelector> selectors;
    const char* want;  // the report's first line
  };
  // `[-7:2]` on `x5` is refused at its start and `[1:6]` at its stop, and an out-of-bounds `[7,
  // 1]` on `x` shows the 7. When no selector is singled out, as with three selectors on the
  // rank-two `x`, the last located operand (1) is shown. With none located, as in `x3[:, :]` or an
  // unlocated `x3[3]`, the subscript itself is shown.
  const Case cases[] = {
      {v("x"), {lat(int_(7)), lat(int_(1))}, "cannot apply `x` to `7`:"},
      {v("x5"), {mk::slice(lb(int_(-7)), lb(int_(2)))}, "cannot apply `x5` to `-7`:"},
      {v("x5"), {mk::slice(lb(int_(1)), lb(int_(6)))}, "cannot apply `x5` to `6`:"},
      // A negative extent is about both bounds: the stop is shown.
      {v("x5"), {mk::slice(lb(int_(3)), lb(int_(1)))}, "cannot apply `x5` to `1`:"},
      {v("x5"), {mk::slice(lb(v("i")), lb(mk::float_(1.5)))}, "cannot apply `x5` to `1.5`:"},
      {v("x73"), {lat(v("fidx"))}, "cannot apply `x73` to `fidx`:"},
      {v("t"), {lat(int_(2))}, "cannot apply `t` to `2`:"},
      // About no selector in particular: the last one with a location, else
      // the subscript itself.
      {v("x"), {lat(int_(0)), lat(int_(1)), mk::all()}, "cannot apply `x` to `1`:"},
      {v("x3"), {mk::all(), mk::all()}, "cannot apply `x3` to `x3[:, :]`:"},
      {v("x3"), {mk::at(int_(3))}, "cannot apply `x3` to `x3[3]`:"},
      // The receiver's own failure is its own.
      {v("nowhere"), {lat(int_(0))}, "free variable `nowhere`"},
  };
  Scope scope = index_scope();
  auto first_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  for (const Case& c : cases) {
    Expr term = mk::index(c.receiver, c.selectors, next_loc());
    auto report = [&]<class P>(P pass) {
      typename P::State state{};
      // This flag makes a refusal read as the receiver applied to the operand. The state is built
      // fresh for each pass and case, so nothing solved in one run carries into the next.
      core::elab_of(state).locate_application_failures = true;
      auto r = core::elaborator_infer(term, scope, core::env_new(), pass, state);
      // Only the first line is compared; the rest of the report is not checked.
      return r ? std::string("<no error>") : first_line(show(r.error()));
    };
    // Both passes must place each refusal at the same operand.
    EXPECT_EQ(report(TypeChecker{}), c.want) << show(term);
    EXPECT_EQ(report(Mapper{}), c.want) << show(term);
  }
}

// A scalar becomes a tensor of the new dimensions, and a listed shape gets them in front, so [3]
// becomes [n, 3]. A shape held by the name `s` becomes append([n], s), and an empty list of
// dimensions leaves the type as it was.
TEST(TensorIndex, PrependTensorDims) {
  expect_expr(prepend_tensor_dims(f32(), {v("n")}), tensor(f32(), {v("n")}));
  expect_expr(prepend_tensor_dims(tensor(f32(), {3}), {v("n")}), tensor(f32(), {v("n"), int_(3)}));
  expect_expr(prepend_tensor_dims(mk::tensor_t(f32(), v("s")), {v("n")}),
              mk::tensor_t(f32(), mk::call("append", {mk::list({v("n")}), v("s")})));
  expect_expr(prepend_tensor_dims(tensor(f32(), {3}), {}), tensor(f32(), {3}));
}

}  // namespace
}  // namespace ormik::passes
