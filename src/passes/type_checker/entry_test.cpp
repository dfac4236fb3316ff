#include "passes/type_checker/entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "core/elaborator/pass.h"
#include "core/shape_eq.h"
#include "passes/type_checker/call_shortcut.h"
#include "passes/type_checker/settled_calls.h"
#include "platform/fs/temp_folder_testing.h"

namespace ormik::core {
namespace {

using passes::AddCasts;
using passes::InstantiateHelpers;
using passes::InstantiationState;
using passes::Mapper;
using passes::MapperState;
using passes::TypeChecker;

Expr i64() { return mk::int_t(64); }
Expr v(const char* name, Loc loc = std::nullopt) { return mk::var(name, std::move(loc)); }

std::string error_of(const Result<Expr>& r) { return r ? "<no error>" : display_core_error(r.error()); }
std::string error_of(const Result<void>& r) { return r ? "<no error>" : display_core_error(r.error()); }

SourceLoc on_line(const std::string& file, uint64_t line, uint64_t from, uint64_t to) {
  return SourceLoc{line, from, {line, line}, {from, to}, Symbol::intern(file)};
}

// The decorator's road: a lowered definition checked against its signature,
// the error rendered as the user will read it.
TEST(TypeCheckAgainst, DefinitionErrorReachesTheUserWithOneSnippet) {
  const fs::TempFolder dir("ormik-entry-test");
  const std::string file = dir / "type_check_road.py";
  {
    std::ofstream out(file);
    out << "def f(x: int, flag: bool) -> int:\n"
           "    return x + flag\n";
  }
  // (x: i64, flag: Bool) -> i64 and \x flag. x + flag, located as lowered.
  const Expr signature =
      mk::pi({}, {mk::explicit_("x", mk::int_t(64, on_line(file, 1, 10, 13))), mk::explicit_("flag", mk::bool_t())},
             mk::int_t(64, on_line(file, 1, 31, 34)), on_line(file, 1, 1, 35));
  const Expr body = mk::app(v("__add__"), {v("x", on_line(file, 2, 12, 13)), v("flag", on_line(file, 2, 16, 20))},
                            on_line(file, 2, 12, 20));
  const Expr definition = mk::lam({"x", "flag"}, body, on_line(file, 1, 1, 35));

  auto r = type_check_against(signature, definition, Scope{}, env_new());
  EXPECT_EQ(error_of(r),
            "cannot apply `__add__` to `flag`:\n"
            "`i64` != `Bool`\n"
            "  --> " + file + ":2:16-20\n"
            "  2 |     return x + flag\n"
            "    |                ^^^^");

  // The same definition with an integer flag passes.
  const Expr fixed = mk::pi({}, {mk::explicit_("x", i64()), mk::explicit_("flag", i64())}, i64());
  EXPECT_EQ(error_of(type_check_against(fixed, definition, Scope{}, env_new())), "<no error>");
}

// A let's value that fails with no term of its own to point at is reported
// at its application, at the argument concerned, or at the part or the
// value as a whole; the report of the body's last expression would show
// another line. The file is not read: a snippet is its arrow line alone.
TEST(TypeCheckAgainst, AFailureInALetValueIsReportedAtItsApplication) {
  const std::string file = "no-such-folder/let_value.py";
  auto at = [&](uint64_t line, uint64_t from, uint64_t to) -> Loc { return on_line(file, line, from, to); };
  auto tensor = [](std::initializer_list<int64_t> dims) { return mk::tensor_t(mk::float_t(64), mk::shape(dims)); };
  const Expr signature =
      mk::pi({}, {mk::explicit_("x", tensor({2, 4})), mk::explicit_("b", tensor({3}))}, tensor({2, 4}));
  // z = x + b, with b where given; then `return z`.
  auto add = [&](Loc b) { return mk::app(v("__add__"), {v("x", at(2, 9, 10)), v("b", std::move(b))}, at(2, 9, 14)); };
  auto assigned = [&](Expr value) { return mk::let({"z"}, std::move(value), v("z", at(3, 12, 13))); };
  auto sum = [&](ExprList dims) {
    dims.insert(dims.begin(), v("x", at(2, 9, 10)));
    return mk::app(v("sum", at(2, 11, 14)), std::move(dims), at(2, 9, 16));
  };
  auto x_at_3 = [&] { return mk::index(v("x", at(2, 9, 10)), {mk::at(mk::int_(3, at(2, 11, 12)))}, at(2, 9, 13)); };
  struct Case {
    const char* what;
    Expr body;
    std::string message;
  };
  const Case cases[] = {
      {"a mapped mismatch, at the argument whose dimensions fail", assigned(add(at(2, 13, 14))),
       "cannot apply `__add__` to `b`:\n`3` != `4`\n  --> " + file + ":2:13-14"},
      {"the same in the last expression keeps its report", add(at(2, 13, 14)),
       "`x + b` cannot have the type `Tensor[f64][[2, 4]]`:\n`3` != `4`\n  --> " + file + ":2:9-14"},
      {"an argument without a location: the value as a whole", assigned(add(std::nullopt)),
       "`x + b` cannot be typed:\n`3` != `4`\n  --> " + file + ":2:9-14"},
      {"a primitive's refusal, at the argument it names",
       assigned(sum({mk::int_(2, at(2, 15, 16)), mk::int_(0, at(2, 18, 19))})),
       "cannot apply `sum` to `2`:\ninvalid arguments: dimension `2` is out of bounds for rank `2`\n  --> " + file +
           ":2:15-16"},
      {"a primitive's refusal that names no argument, at the value as a whole",
       assigned(mk::app(v("__getattr__"), {v("x", at(2, 9, 10)), mk::string("w")}, at(2, 9, 12))),
       "`x.w` cannot be typed:\ninvalid arguments: `__getattr__` expects a record receiver, found "
       "`Tensor[f64][[2, 4]]`\n  --> " + file + ":2:9-12"},
      {"a conditional's branch that differs from the other, at that branch",
       assigned(mk::if_(mk::app(v("__gt__"), {sum({}), sum({})}, at(2, 14, 30)), v("x", at(2, 9, 10)),
                        mk::index(v("x", at(2, 36, 37)), {mk::at(mk::int_(0, at(2, 38, 39)))}, at(2, 36, 40)),
                        at(2, 9, 40))),
       "`x[0]` cannot have the type `Tensor[f64][[2, 4]]`:\n`[2, 4]` != `[4]`\n  --> " + file + ":2:36-40"},
      {"a list's element that differs from the first, at that element",
       assigned(mk::list({v("x", at(2, 10, 11)), v("b", at(2, 13, 14))}, at(2, 9, 15))),
       "`b` cannot have the type `Tensor[f64][[2, 4]]`:\n`[2, 4]` != `[3]`\n  --> " + file + ":2:13-14"},
      {"a primitive's argument that fails its own check",
       assigned(sum({mk::string("a", at(2, 15, 18)), mk::int_(2, at(2, 20, 21))})),
       "cannot apply `sum` to `\"a\"`:\n`i64` != `String`\n  --> " + file + ":2:15-18"},
      {"a subscript's refusal, at the index it concerns", assigned(x_at_3()),
       "cannot apply `x` to `3`:\ninvalid arguments: `tensor_index` index 3 is out of bounds for axis 0 with size 2"
       "\n  --> " + file + ":2:11-12"},
      {"the same subscript in the last expression keeps its report", x_at_3(),
       "`x[3]` cannot have the type `Tensor[f64][[2, 4]]`:\ninvalid arguments: `tensor_index` index 3 is out of "
       "bounds for axis 0 with size 2\n  --> " + file + ":2:9-13"},
      {"a, z = x, x, x: the value, not the names' count, is shown",
       mk::let({"a", "z"}, mk::tuple({v("x", at(2, 12, 13)), v("x", at(2, 15, 16)), v("x", at(2, 18, 19))}, at(2, 12, 19)),
               v("z", at(3, 12, 13))),
       "`(x, x, x)` cannot have the type `Tuple(?5, ?6)`:\n`Tuple(?5, ?6)` != `Tuple(Tensor[f64][[2, 4]], "
       "Tensor[f64][[2, 4]], Tensor[f64][[2, 4]])`\n  --> " + file + ":2:12-19"},
  };
  for (const Case& c : cases) {
    const Expr definition = mk::lam({"x", "b"}, c.body);
    EXPECT_EQ(error_of(type_check_against(signature, definition, Scope{}, env_new())), c.message) << c.what;
  }
}

TEST(TypeCheckAgainst, LiteralTypesAreSettledAtTheEnd) {
  EXPECT_EQ(error_of(type_check_against(i64(), mk::int_(1), Scope{}, env_new())), "<no error>");
  EXPECT_EQ(error_of(type_check_against(mk::bool_t(), mk::int_(1), Scope{}, env_new())),
            "`1` cannot have the type`Bool`");
}

TEST(TypeCheckInfer, LiteralsDefaultToSixtyFourBits) {
  EXPECT_EQ(fmt_expr(*type_check_infer(mk::int_(1), Scope{}, env_new())), "i64");
  EXPECT_EQ(fmt_expr(*type_check_infer(mk::float_(1.5), Scope{}, env_new())), "f64");
  // The solved literal type reaches the result through the substitution.
  auto r = type_check_infer(mk::call("__add__", {mk::int_(1), mk::int_(2)}), Scope{}, env_new());
  EXPECT_EQ(fmt_expr(*r), "i64");
}

TEST(TypeCheckInfer, EachCallStartsFromAFreshState) {
  const Expr empty = mk::list({});
  auto a = type_check_infer(empty, Scope{}, env_new());
  auto b = type_check_infer(empty, Scope{}, env_new());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fmt_expr(*a), "List(?0)");
  EXPECT_TRUE(expr_eq(*a, *b));
}

TEST(TypeCheckInfer, ErrorsShowWhatWasSolvedBeforeThem) {
  // The conditional's type is an unknown that checking its branches solved
  // to a function type; applying it fails on the unknown itself.
  Scope scope;
  scope.insert("b", mk::bool_t());
  scope.insert("f", mk::pi({}, {mk::explicit_("x", i64(), 0)}, i64()));
  const Expr call = mk::app(mk::if_(v("b"), v("f"), v("f")), {mk::int_(1)});
  EXPECT_EQ(error_of(type_check_infer(call, scope, env_new())), "`(x: i64) -> i64` is not a function");
  ElabState state = elab_state_new();
  auto raw = elaborator_infer(call, scope, env_new(), TypeChecker{}, state);
  EXPECT_EQ(error_of(raw), "`?0` is not a function");
}

Expr add(Expr a, Expr b) { return mk::call("__add__", {std::move(a), std::move(b)}); }
Expr mul(Expr a, Expr b) { return mk::call("__mul__", {std::move(a), std::move(b)}); }
Expr iota(Expr n) { return mk::call("iota", {std::move(n)}); }

// Each level of a nest of applications passes the error on: the report is
// the innermost argument's, and no level copies the arguments above it to
// build a wrapper the report drops (that made the error path quadratic).
TEST(TypeCheckInfer, ErrorsUnderDeepApplicationsReportTheInnermostArgument) {
  Scope scope;
  scope.insert("f", mk::pi({}, {mk::explicit_("x", i64(), 0)}, i64()));
  for (int depth : {1, 2, 300}) {
    Expr term = mk::string("s");
    for (int i = 0; i < depth; ++i) term = mk::call("f", {std::move(term)});
    EXPECT_EQ(error_of(type_check_infer(term, scope, env_new())), "cannot apply `f` to `\"s\"`:\n`i64` != `String`")
        << depth;
  }
}

// Python users compute sizes through local names; the sizes must reach the
// types as literals, whether a name is new or reassigned.
TEST(TypeCheckAgainst, DimensionsComputedThroughLetsReachTypes) {
  struct Case {
    const char* what;
    Expr body;
    const char* error;
  };
  const Case cases[] = {
      {"n = 3; m = n + 1; k = m * 2",
       mk::let({"n"}, mk::int_(3), mk::let({"m"}, add(v("n"), mk::int_(1)), mk::let({"k"}, mul(v("m"), mk::int_(2)), iota(v("k"))))),
       "<no error>"},
      {"n = 3; n = n + 1; k = n * 2",
       mk::let({"n"}, mk::int_(3), mk::let({"n"}, add(v("n"), mk::int_(1)), mk::let({"k"}, mul(v("n"), mk::int_(2)), iota(v("k"))))),
       "<no error>"},
      {"n = 3; n = n + 1; iota(n * 2)",
       mk::let({"n"}, mk::int_(3), mk::let({"n"}, add(v("n"), mk::int_(1)), iota(mul(v("n"), mk::int_(2))))),
       "<no error>"},
      {"a, b = 2, 4; iota(a * b)",
       mk::let({"a", "b"}, mk::tuple({mk::int_(2), mk::int_(4)}), iota(mul(v("a"), v("b")))), "<no error>"},
      {"n = 3; k = n * 3",
       mk::let({"n"}, mk::int_(3), mk::let({"k"}, mul(v("n"), mk::int_(3)), iota(v("k")))),
       "`iota(k)` cannot have the type `Tensor[i64][[8]]`:\n`8` != `9`"},
  };
  const Expr expected = mk::pi({}, {}, mk::tensor_t(i64(), mk::shape({8})));
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(type_check_against(expected, mk::lam({}, c.body), Scope{}, env_new())), c.error) << c.what;
  }
}

// A name reassigned from two uses of itself, line after line, would double
// its evaluated value at every line: 64 lines are checked at once, and a
// size that stays small still reaches the type.
TEST(TypeCheckAgainst, ValuesReusingAnEarlierNameTwiceDoNotGrowWithEachLine) {
  const Expr vec3 = mk::tensor_t(mk::float_t(64), mk::shape({3}));
  struct Case {
    const char* what;
    Expr first;
    Expr (*line)();
    Expr last;
    Expr type;
    const char* error;
  };
  const Case cases[] = {
      {"y = y * x + y", v("x"), [] { return add(mul(v("y"), v("x")), v("y")); }, v("y"),
       mk::pi({}, {mk::explicit_("x", vec3, 1)}, vec3), "<no error>"},
      {"y, z = y * x + z, z * x + y",
       mk::tuple({v("x"), v("x")}), [] { return mk::tuple({add(mul(v("y"), v("x")), v("z")), add(mul(v("z"), v("x")), v("y"))}); },
       v("y"), mk::pi({}, {mk::explicit_("x", vec3, 1)}, vec3), "<no error>"},
      {"y = y * x + y on integers, then iota(2)", v("x"), [] { return add(mul(v("y"), v("x")), v("y")); },
       iota(mk::int_(2)), mk::pi({}, {mk::explicit_("x", i64(), 0)}, mk::tensor_t(i64(), mk::shape({2}))),
       "<no error>"},
  };
  for (const Case& c : cases) {
    const bool pair = is<Expr::Tuple>(c.first);
    const std::vector<std::string> names = pair ? std::vector<std::string>{"y", "z"} : std::vector<std::string>{"y"};
    Expr body = c.last;
    for (int i = 0; i < 64; ++i) body = mk::let(names, c.line(), std::move(body));
    body = mk::let(names, c.first, std::move(body));
    EXPECT_EQ(error_of(type_check_against(c.type, mk::lam({"x"}, std::move(body)), Scope{}, env_new())), c.error)
        << c.what;
  }
}

// Unknowns left in the types of a scope by an earlier check (a captured
// value's type, say) are renumbered into the new check's own unknowns.
TEST(TypeCheckInfer, LeftoverUnknownsInTheScopeDoNotAliasFreshOnes) {
  auto empty = type_check_infer(mk::list({}), Scope{}, env_new());
  ASSERT_TRUE(empty);
  ASSERT_EQ(fmt_expr(*empty), "List(?0)");
  Scope scope;
  scope.insert("b", mk::bool_t());
  scope.insert("xs", *empty);
  scope.insert("ys", *empty);
  scope.insert("t", mk::tensor_t(mk::float_t(32), mk::list({mk::unknown(5)})));
  struct Case {
    const char* what;
    Expr term;
    const char* type;
  };
  const Case cases[] = {
      // Every use of a name shares its unknowns (before: "circular
      // reference: unknown `?0` occurs in `List(?0)`"). Names are renumbered
      // in byte order, each unknown followed by its type unknown: t's ?5 is
      // ?0 (typed ?1), the lists' ?0 is ?2 (typed ?3).
      {"if b then xs else xs", mk::if_(v("b"), v("xs"), v("xs")), "List(?2)"},
      // The same old unknown under two names is one new unknown.
      {"if b then xs else ys", mk::if_(v("b"), v("xs"), v("ys")), "List(?2)"},
      {"(xs, [1])", mk::tuple({v("xs"), mk::list({mk::int_(1)})}), "Tuple(List(?2), List(i64))"},
      {"t", v("t"), "Tensor[f32][[?0]]"},
  };
  for (const Case& c : cases) {
    auto r = type_check_infer(c.term, scope, env_new());
    EXPECT_EQ(r ? fmt_expr(*r) : error_of(r), c.type) << c.what;
  }
  // The renumbered unknowns meet the check's own and are solved by it; a
  // dimension's type unknown is solved by i64 (a type U would refuse it).
  EXPECT_EQ(error_of(type_check_against(mk::list_t(i64()), v("xs"), scope, env_new())), "<no error>");
  const Expr t_of_4 = mk::tensor_t(mk::float_t(32), mk::shape({4}));
  EXPECT_EQ(error_of(type_check_against(t_of_4, v("t"), scope, env_new())), "<no error>");
}


// The expected type may hold unknowns of the caller's state too (the mapper
// checks a function against a type built from a `jaxlib` result's); they
// are the caller's, not this check's.
TEST(TypeCheckAgainst, LeftoverUnknownsInTheExpectedTypeDoNotAliasFreshOnes) {
  Scope scope;
  scope.insert("x", mk::float_t(64));
  // Before: "free variable `?3`", an unknown this check never made.
  const Expr fn = mk::pi({}, {mk::explicit_("y", mk::unknown(3))}, mk::unknown(3));
  EXPECT_EQ(error_of(type_check_against(fn, mk::lam({"y"}, v("x")), scope, env_new())), "<no error>");
  EXPECT_EQ(error_of(type_check_against(fn, mk::lam({"y"}, mk::int_(1)), scope, env_new())), "<no error>");
}


// type_check_infer without its shortcuts for calls: the elaborator's
// run, the solving and the defaulting, as the general path does them.
Result<Expr> infer_in_general(const Expr& term, const Scope& scope) {
  ElabState state = elab_state_new();
  state.flexible_literals = true;
  Result<Expr> type = elaborator_infer(term, scope, env_new(), TypeChecker{}, state);
  if (!type) return map_error_exprs(type.error(), state);
  Result<void> solved = solve_pending(state);
  if (solved) solved = default_literal_types(state);
  if (!solved) return map_error_exprs(solved.error(), state);
  return zonk_expr(*type, state.subst);
}

// Calls on settled types skip the general check; the answer, the result's
// location and every error must be the ones it gives. Near misses (a
// mapped leading dimension, another shape or element type, a literal
// argument, a primitive behind a shadowing name) take the general path.
TEST(TypeCheckInfer, SettledCallsAnswerAsTheGeneralCheckDoes) {
  const Expr f32 = mk::float_t(32);
  auto tensor = [&](std::initializer_list<int64_t> dims) { return mk::tensor_t(f32, mk::shape(dims)); };
  auto held = [&](std::initializer_list<int64_t> dims) {
    return mk::in_memory_tensor(make_tensor_handle(nullptr), tensor(dims));
  };
  const SourceLoc result_loc{3, 7, {3, 3}, {7, 30}, Symbol::intern("ops.py")};
  Scope scope;
  scope.insert("f", mk::pi({}, {mk::explicit_("x", tensor({3, 4}), 2), mk::explicit_("y", tensor({3, 4}), 2)},
                           mk::tensor_t(f32, mk::shape({3, 4}), result_loc)));
  scope.insert("r1", mk::pi({}, {mk::explicit_("x", tensor({3, 4}), 1)}, tensor({3, 4})));
  scope.insert("h", mk::pi({}, {mk::explicit_("n", i64()), mk::explicit_("b", mk::bool_t())}, f32));
  scope.insert("sum", mk::pi({}, {mk::explicit_("x", tensor({2, 3}))}, tensor({9})));
  scope.insert("a", tensor({3, 4}));
  scope.insert("n", i64());
  scope.insert("b", mk::bool_t());
  struct Case {
    const char* what;
    Expr term;
    const char* answer;
  };
  const Case cases[] = {
      {"f(a, a)", mk::call("f", {v("a"), v("a")}), "Tensor[f32][[3, 4]]"},
      {"f(<tensor>, a)", mk::call("f", {held({3, 4}), v("a")}), "Tensor[f32][[3, 4]]"},
      {"h(n, b)", mk::call("h", {v("n"), v("b")}), "f32"},
      {"h(7, b)", mk::call("h", {mk::int_(7), v("b")}), "f32"},
      {"r1(a): mapped", mk::call("r1", {v("a")}), "Tensor[f32][[3, 3, 4]]"},
      {"f(<5x3x4>, a): mapped", mk::call("f", {held({5, 3, 4}), v("a")}), "Tensor[f32][[5, 3, 4]]"},
      {"f(<3x5>, a)", mk::call("f", {held({3, 5}), v("a")}),
       "cannot apply `f` to `InMemoryTensor[Tensor[f32][[3, 5]]]`:\n`4` != `5`"},
      {"f(<f64>, a)", mk::call("f", {mk::in_memory_tensor(make_tensor_handle(nullptr), mk::tensor_t(mk::float_t(64), mk::shape({3, 4}))), v("a")}),
       "cannot apply `f` to `InMemoryTensor[Tensor[f64][[3, 4]]]`:\n`f32` != `f64`"},
      {"f(a)", mk::call("f", {v("a")}),
       "`(x: Tensor[f32][[3, 4]], y: Tensor[f32][[3, 4]]) -> Tensor[f32][[3, 4]]` expects 2 arguments, but got 1"},
      {"h(b, n)", mk::call("h", {v("b"), v("n")}), "cannot apply `h` to `b`:\n`i64` != `Bool`"},
      {"sum(<2x3>) under a shadowing name", mk::call("sum", {held({2, 3})}), "f32"},
  };
  for (const Case& c : cases) {
    auto fast = type_check_infer(c.term, scope, env_new());
    auto general = infer_in_general(c.term, scope);
    const std::string answer = fast ? fmt_expr(*fast) : error_of(fast);
    EXPECT_EQ(answer, general ? fmt_expr(*general) : error_of(general)) << c.what;
    EXPECT_EQ(answer, c.answer) << c.what;
    if (fast && general) {
      const SourceLoc* fast_loc = expr_loc(*fast);
      const SourceLoc* general_loc = expr_loc(*general);
      ASSERT_EQ(fast_loc == nullptr, general_loc == nullptr) << c.what;
      if (fast_loc) {
        EXPECT_EQ(source_loc_cmp(*fast_loc, *general_loc), Ordering::Equal) << c.what;
      }
    }
  }
}

// Every location in `e`, in pre-order (null where a node has none).
void collect_locs(const Expr& e, std::vector<const SourceLoc*>& out) {
  out.push_back(expr_loc(e));
  for_each_child(e, [&out](const Expr& child) { collect_locs(child, out); });
}

bool same_locs(const Expr& a, const Expr& b) {
  std::vector<const SourceLoc*> la, lb;
  collect_locs(a, la);
  collect_locs(b, lb);
  if (la.size() != lb.size()) return false;
  for (size_t i = 0; i < la.size(); ++i) {
    if ((la[i] == nullptr) != (lb[i] == nullptr)) return false;
    if (la[i] && source_loc_cmp(*la[i], *lb[i]) != Ordering::Equal) return false;
  }
  return true;
}

// Shape primitives and concat on settled arguments are answered without
// elaborating. Where that answers, it must give the general check's type,
// locations included; every call the check refuses, and the near misses
// (a dimension written as a sum, a leading 1 that concat broadcasts, a
// shadowed concat), must be left to the check.
TEST(TypeCheckInfer, SettledShapeCallsAnswerAsTheGeneralCheckDoes) {
  const Expr f32 = mk::float_t(32);
  // Held tensors' shapes and dimensions carry locations, to show where
  // the result's come from.
  auto held_of = [](Expr elem, std::initializer_list<int64_t> dims) {
    ExprList shape;
    uint64_t col = 10;
    for (int64_t d : dims) {
      shape.push_back(mk::int_(d, on_line("ops.py", 1, col, col + 1)));
      col += 3;
    }
    Expr type = mk::tensor_t(std::move(elem), mk::list(std::move(shape), on_line("ops.py", 1, 9, col)));
    return mk::in_memory_tensor(make_tensor_handle(nullptr), std::move(type));
  };
  auto held = [&](std::initializer_list<int64_t> dims) { return held_of(f32, dims); };
  auto tensor = [&](std::initializer_list<int64_t> dims) { return mk::tensor_t(f32, mk::shape(dims)); };
  auto i = [](int64_t value) { return mk::int_(value); };
  Scope scope;
  scope.insert("a", tensor({2, 3}));
  scope.insert("s", f32);
  scope.insert("t25", tensor({2, 5}));
  scope.insert("t35", tensor({3, 5}));
  scope.insert("t15", tensor({1, 5}));
  // As a call of the built-in op sees it: the op's own signature in scope.
  Scope as_op = scope;
  as_op.insert("concat", *passes::builtin_signature_type("concat"));
  Scope shadowed = scope;
  shadowed.insert("concat", mk::pi({}, {mk::explicit_("x", tensor({3})), mk::explicit_("y", tensor({4}))}, tensor({9})));
  const int64_t big = int64_t{1} << 62;
  struct Case {
    const char* what;
    Expr term;
    bool answered;  // without elaborating
    const Scope* in = nullptr;
  };
  const Case cases[] = {
      {"sum(x)", mk::call("sum", {held({2, 3})}), true},
      {"sum(x, 0)", mk::call("sum", {held({2, 3}), i(0)}), true},
      {"max(a, -1)", mk::call("max", {v("a"), i(-1)}), true},
      {"avg(x, 1, 1)", mk::call("avg", {held({2, 3}), i(1), i(1)}), true},
      {"min(x, 0, -1)", mk::call("min", {held({2, 3}), i(0), i(-1)}), true},
      {"sum(x, 2)", mk::call("sum", {held({2, 3}), i(2)}), false},
      {"sum(x, -3)", mk::call("sum", {held({2, 3}), i(-3)}), false},
      {"sum(s)", mk::call("sum", {v("s")}), false},
      {"sum(x, 0 + 1)", mk::call("sum", {held({2, 3}), mk::call("__add__", {i(0), i(1)})}), false},
      {"reshape(x, [3, 2])", mk::call("reshape", {held({2, 3}), mk::shape({3, 2})}), true},
      {"reshape(x, [6])", mk::call("reshape", {held({2, 3}), mk::shape({6})}), true},
      {"reshape(x, [1, 6, 1])", mk::call("reshape", {held({2, 3}), mk::shape({1, 6, 1})}), true},
      {"reshape(x, [7])", mk::call("reshape", {held({2, 3}), mk::shape({7})}), false},
      {"reshape(x, [-1, 3])", mk::call("reshape", {held({2, 3}), mk::shape({-1, 3})}), false},
      {"reshape(x, [0])", mk::call("reshape", {held({2, 3}), mk::shape({0})}), false},
      {"reshape(x, [-2, -3])", mk::call("reshape", {held({2, 3}), mk::shape({-2, -3})}), false},
      {"reshape(<0 x 3>, [0])", mk::call("reshape", {held({0, 3}), mk::shape({0})}), true},
      {"reshape(<2^62 x 4>, [8])", mk::call("reshape", {held({big, 4}), mk::shape({8})}), false},
      {"reshape(<2^62 x 4>, [4, 2^62])", mk::call("reshape", {held({big, 4}), mk::shape({4, big})}), false},
      {"reshape(x, s)", mk::call("reshape", {held({2, 3}), v("s")}), false},
      {"reshape(x)", mk::call("reshape", {held({2, 3})}), false},
      {"permute(x, 1, 0)", mk::call("permute", {held({2, 3}), i(1), i(0)}), true},
      {"permute(x, 0, 0)", mk::call("permute", {held({2, 3}), i(0), i(0)}), false},
      {"permute(x, 0)", mk::call("permute", {held({2, 3}), i(0)}), false},
      {"permute(x, 2, 0)", mk::call("permute", {held({2, 3}), i(2), i(0)}), false},
      {"permute(x, -1, 0)", mk::call("permute", {held({2, 3}), i(-1), i(0)}), false},
      {"unsqueeze(x, 0)", mk::call("unsqueeze", {held({2, 3}), i(0)}), true},
      {"unsqueeze(x, 2)", mk::call("unsqueeze", {held({2, 3}), i(2)}), true},
      {"unsqueeze(x, -1)", mk::call("unsqueeze", {held({2, 3}), i(-1)}), true},
      {"unsqueeze(s, 0)", mk::call("unsqueeze", {v("s"), i(0)}), true},
      {"unsqueeze(x, 3)", mk::call("unsqueeze", {held({2, 3}), i(3)}), false},
      {"unsqueeze(x, -2)", mk::call("unsqueeze", {held({2, 3}), i(-2)}), false},
      {"concat(<3>, <4>)", mk::call("concat", {held({3}), held({4})}), true},
      {"concat(t25, t35)", mk::call("concat", {v("t25"), v("t35")}), true},
      {"concat(t25, <3 x 6>)", mk::call("concat", {v("t25"), held({3, 6})}), false},
      {"concat(<3>, <f64 4>)", mk::call("concat", {held({3}), held_of(mk::float_t(64), {4})}), false},
      {"concat(<3>, t35)", mk::call("concat", {held({3}), v("t35")}), false},
      {"concat(t15, t35)", mk::call("concat", {v("t15"), v("t35")}), false},
      {"concat(<2^62>, <2^62>)", mk::call("concat", {held({big}), held({big})}), false},
      {"concat(<3>) ", mk::call("concat", {held({3})}), false},
      {"concat(<3>, <4>) as the op", mk::call("concat", {held({3}), held({4})}), true, &as_op},
      {"concat(<3>, <4>) shadowed", mk::call("concat", {held({3}), held({4})}), false, &shadowed},
  };
  for (const Case& c : cases) {
    const Scope& in = c.in ? *c.in : scope;
    const std::optional<Expr> quick = passes::settled_shape_call_type(c.term, in);
    const Result<Expr> general = infer_in_general(c.term, in);
    EXPECT_EQ(quick.has_value(), c.answered) << c.what << ": " << (general ? fmt_expr(*general) : error_of(general));
    if (!quick) continue;
    ASSERT_TRUE(general) << c.what << ": " << error_of(general);
    EXPECT_EQ(fmt_expr(*quick), fmt_expr(*general)) << c.what;
    EXPECT_TRUE(same_locs(*quick, *general)) << c.what;
  }
}

void preorder(const Expr& e, std::vector<const Expr*>& out) {
  out.push_back(&e);
  any_child(e, [&out](const Expr& child) {
    preorder(child, out);
    return false;
  });
}

// The same tree with the same location (or none) at every node.
void expect_same_locations(const Expr& a, const Expr& b, const std::string& what) {
  std::vector<const Expr*> xs;
  std::vector<const Expr*> ys;
  preorder(a, xs);
  preorder(b, ys);
  ASSERT_EQ(xs.size(), ys.size()) << what;
  for (size_t i = 0; i < xs.size(); ++i) {
    const SourceLoc* x = expr_loc(*xs[i]);
    const SourceLoc* y = expr_loc(*ys[i]);
    ASSERT_EQ(x == nullptr, y == nullptr) << what << " at node " << i;
    if (x) {
      EXPECT_EQ(source_loc_cmp(*x, *y), Ordering::Equal) << what << " at node " << i;
    }
  }
}

// Calls of functions over implicit dimensions, drawn at random around the
// edges that matter: extents 0 and 1, a dimension named twice, rank words
// that make an argument broadcast or not, leading dimensions to map over,
// wrong extents and element types, names that are not implicit parameters.
// Wherever a call shortcut answers, the general check gives the same
// type with the same location at every node (a solved dimension carries
// the location of the argument's dimension that solved it); and
// type_check_infer answers every call as the general check does.
TEST(TypeCheckInfer, DimensionCallsAnswerAsTheGeneralCheckDoes) {
  std::mt19937 rng(20261214);
  auto pick = [&rng](uint32_t n) { return static_cast<int>(rng() % n); };
  auto at = [](uint64_t line, uint64_t column) {
    return SourceLoc{line, column, {line, line}, {column, column + 1}, Symbol::intern("dims.py")};
  };
  const char* const names[] = {"n", "m", "k"};  // k is never a parameter, and rare
  const uint64_t ranks[] = {kAnyRank, 0, 1, 2, 3};
  auto expected_tensor = [&](uint64_t line) {
    ExprList dims;
    for (int i = 0, count = 1 + pick(3); i < count; ++i) {
      const uint64_t column = static_cast<uint64_t>(i);
      dims.push_back(pick(3) ? mk::var(names[pick(9) / 4], at(line, column)) : mk::int_(pick(4), at(line, column)));
    }
    return mk::tensor_t(mk::float_t(32), mk::list(std::move(dims), at(line, 90)), at(line, 99));
  };
  int answered = 0;
  for (int round = 0; round < 10000; ++round) {
    const int arity = 1 + pick(3);
    std::vector<ImplicitParam> implicits{mk::implicit("n", i64())};
    if (pick(4)) implicits.push_back(mk::implicit("m", pick(8) ? i64() : mk::int_t(32)));
    std::vector<ExplicitParam> params;
    for (int i = 0; i < arity; ++i) {
      params.push_back(mk::explicit_(pick(16) ? "x" + std::to_string(i) : "n",
                                     expected_tensor(static_cast<uint64_t>(10 + i)), ranks[pick(5)]));
    }
    // Most arguments fit their parameters for one choice of n and m, then
    // gain leading dimensions or have one dimension changed; the rest are
    // drawn freely.
    const int64_t chosen[] = {pick(5), pick(5), pick(5)};
    std::vector<std::vector<int64_t>> extents;
    for (const ExplicitParam& p : params) {
      std::vector<int64_t> dims;
      if (pick(3)) {
        for (int j = pick(3); j > 0; --j) dims.push_back(pick(5));
        for (const Expr& d : as<Expr::List>(*as<Expr::TensorT>(*p.ty)->shape)->elems) {
          const auto* name = as<Expr::Var>(d);
          dims.push_back(name ? chosen[name->name[0] == 'n' ? 0 : name->name[0] == 'm' ? 1 : 2]
                              : as<Expr::Int>(d)->value);
        }
        if (pick(4) == 0) dims[static_cast<size_t>(pick(static_cast<uint32_t>(dims.size())))] = pick(5);
      } else {
        for (int j = 0, count = 1 + pick(4); j < count; ++j) dims.push_back(pick(5));
      }
      extents.push_back(std::move(dims));
    }
    Expr result = pick(5) ? expected_tensor(50) : mk::float_t(32);
    Scope scope;
    scope.insert("f", mk::pi(std::move(implicits), std::move(params), std::move(result)));
    ExprList args;
    for (int i = 0; i < arity; ++i) {
      const uint64_t line = static_cast<uint64_t>(100 + i);
      ExprList dims;
      for (size_t j = 0; j < extents[static_cast<size_t>(i)].size(); ++j) {
        dims.push_back(mk::int_(extents[static_cast<size_t>(i)][j], at(line, j)));
      }
      Expr type = mk::tensor_t(mk::float_t(pick(12) ? 32 : 64), mk::list(std::move(dims), at(line, 90)),
                               at(line, 99));
      args.push_back(mk::in_memory_tensor(make_tensor_handle(nullptr), std::move(type)));
    }
    const Expr call = mk::call("f", std::move(args));
    const std::string what = fmt_expr(*scope.find("f")) + " applied in " + fmt_expr(call);
    const Result<Expr> general = infer_in_general(call, scope);
    if (const std::optional<Expr> shortcut = call_shortcut_type(call, scope)) {
      ++answered;
      ASSERT_TRUE(general) << what << ": " << error_of(general);
      EXPECT_EQ(fmt_expr(*shortcut), fmt_expr(*general)) << what;
      expect_same_locations(*shortcut, *general, what);
    }
    const Result<Expr> checked = type_check_infer(call, scope, env_new());
    EXPECT_EQ(checked ? fmt_expr(*checked) : error_of(checked), general ? fmt_expr(*general) : error_of(general))
        << what;
  }
  // Enough calls of each kind reach the shortcut for the comparison to say something.
  EXPECT_GT(answered, 600);
}

}  // namespace
}  // namespace ormik::core
