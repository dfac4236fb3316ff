#include "core/elaborator/elaborator.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/elaborator/internal.h"
#include "core/shape_eq.h"
#include "core/subst.h"
#include "core/unify.h"
#include "passes/primitives.h"
#include "passes/type_checker/entry.h"
#include "platform/base/test_thread.h"

namespace ormik::core {
namespace {

using passes::AddCasts;
using passes::InstantiateHelpers;
using passes::InstantiationState;
using passes::Mapper;
using passes::MapperState;
using passes::TypeChecker;

Expr f32() { return mk::float_t(32); }
Expr f64() { return mk::float_t(64); }
Expr i64() { return mk::int_t(64); }
Expr v(std::string name) { return mk::var(std::move(name)); }
Expr tensor(Expr elem, ExprList dims) { return mk::tensor_t(std::move(elem), mk::list(std::move(dims))); }
Expr ints(std::initializer_list<int64_t> dims) { return mk::shape(dims); }

Scope scope_of(std::initializer_list<std::pair<const char*, Expr>> entries) {
  Scope s;
  for (const auto& [name, type] : entries) s.insert(name, type);
  return s;
}

std::string message(const CoreError& e) { return display_core_error(e); }

template <class R>
std::string error_of(const R& r) {
  return r ? std::string("<no error>") : message(r.error());
}

std::string one_line(const Expr& e) { return render_expr(e, 1000); }

// ---------------------------------------------------------------------------
// Inference

TEST(ElabInfer, ErrorsOfTheCaseAnalysis) {
  ElabState state = elab_state_new();
  for (int i = 0; i < 3; ++i) state_fresh_var(state, mk::u());
  struct Case {
    Expr term;
    const char* text;
  };
  const Case cases[] = {
      {mk::unknown(7), "free variable `?7`"},
      {v("nowhere"), "free variable `nowhere`"},
      {mk::u(), "`U` does not have a type"},
      {mk::todo(), "`Todo` does not have a type"},
      {mk::lam({"x"}, v("x")), "lambda needs a type annotation"},
      {mk::index(v("t"), {mk::at(mk::int_(3))}),
       "invalid arguments: `tensor_index` index 3 is out of bounds for axis 0 with size 3"},
  };
  const Scope scope = scope_of({{"t", mk::tensor_t(f32(), ints({3}))}});
  for (const Case& c : cases) {
    auto r = elaborator_infer(c.term, scope, env_new(), TypeChecker{}, state);
    EXPECT_EQ(error_of(r), c.text);
  }
  EXPECT_EQ(state.var_types.size(), 3u);
}

TEST(ElabInfer, VariablesFromScopeThenBuiltins) {
  ElabState state = elab_state_new();
  const Expr exp_type = *elaborator_infer(v("exp"), Scope{}, env_new(), TypeChecker{}, state);
  EXPECT_EQ(fmt_expr(exp_type), "[T: U] (x: T) -> T");
  // A scope entry shadows the built-in; the qualifier plays no part.
  const Scope scope = scope_of({{"exp", i64()}});
  auto r = elaborator_infer(mk::qvar("exp", "np", SourceLoc{}), scope, env_new(), AddCasts{}, state);
  ASSERT_TRUE(r);
  EXPECT_EQ(fmt_expr(r->type), "i64");
  EXPECT_TRUE(expr_eq(r->term, v("exp")));
  EXPECT_FALSE(as<Expr::Var>(r->term)->qualifier.has_value());
  EXPECT_FALSE(as<Expr::Var>(r->term)->loc.has_value());
}

TEST(ElabInfer, UnknownsAreMadeInRuleOrder) {
  // [1, 2] with flexible literals: the element unknown first, then one
  // literal unknown per element.
  ElabState state = elab_state_new();
  state.flexible_literals = true;
  Expr t = *elaborator_infer(mk::tensor({mk::int_(1), mk::int_(2)}), Scope{}, env_new(), TypeChecker{}, state);
  EXPECT_EQ(fmt_expr(t), "Tensor[?0][[2]]");
  ASSERT_EQ(state.literal_types.size(), 2u);
  EXPECT_EQ(literal_ids_in_order(state).front(), 1u);
  EXPECT_EQ(state.literal_types.at(2).int_value, 2);

  // The result unknown of `if` comes after those of the condition.
  const Scope scope = scope_of({{"b", mk::bool_t()}, {"x", i64()}});
  state = elab_state_new();
  Expr plain = mk::if_(v("b"), v("x"), v("x"));
  EXPECT_EQ(fmt_expr(*elaborator_infer(plain, scope, env_new(), TypeChecker{}, state)), "?0");
  state = elab_state_new();
  Expr compared = mk::if_(mk::call("__eq__", {v("x"), v("x")}), v("x"), v("x"));
  EXPECT_EQ(fmt_expr(*elaborator_infer(compared, scope, env_new(), TypeChecker{}, state)), "?1");

  // Implicit parameters get their unknowns in declaration order, before any
  // argument is checked: the failure shows them.
  const Scope xs = scope_of({{"x", i64()}});
  auto r = type_check_infer(mk::call("__matmul__", {v("x"), v("x")}), xs, env_new());
  EXPECT_EQ(error_of(r), "cannot apply `__matmul__` to `x`:\n`Tensor[?0][[?1, ?2]]` != `i64`");
}

TEST(ElabInfer, LetBindsFreshNamesAndKeepsItsOwn) {
  // `x` is already used in the environment: the value is bound under x0,
  // yet the output still binds x and the body sees x's type.
  Env env = env_new();
  env_bind(env, "y", v("x"));
  ElabState state = elab_state_new();
  Expr let = mk::let({"x"}, mk::int_(3), mk::call("__add__", {v("x"), v("x")}));
  auto r = elaborator_infer(let, Scope{}, env, AddCasts{}, state);
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(fmt_expr(r->type), "i64");
  const auto* out = as<Expr::Let>(r->term);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->names, std::vector<std::string>{"x"});
  EXPECT_EQ(fmt_expr(*out->value), "cast(3, i64)");

  // Several names destructure a tuple through one unknown per name.
  Expr pair = mk::let({"a", "b"}, mk::tuple({mk::int_(1), mk::float_(2.5)}), v("b"));
  EXPECT_EQ(fmt_expr(*type_check_infer(pair, Scope{}, env_new())), "f64");
  state = elab_state_new();
  EXPECT_EQ(fmt_expr(*elaborator_infer(pair, Scope{}, env_new(), TypeChecker{}, state)), "?1");
}

TEST(ElabInfer, LongLetChainsDoNotRecurse) {
  const int n = 20000;
  auto name = [](int i) {
    std::string s = "x";
    s += std::to_string(i);
    return s;
  };
  Expr body = v(name(n - 1));
  for (int i = n - 1; i >= 1; --i) body = mk::let({name(i)}, v(name(i - 1)), std::move(body));
  body = mk::let({"x0"}, mk::int_(1), std::move(body));
  auto r = type_check_infer(body, Scope{}, env_new());
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(fmt_expr(*r), "i64");
}

// Nesting is bounded by the stack the thread has, not by a count of steps:
// a sum of a thousand terms checks, and a term nested far deeper than any
// stack allows is refused with an error of its own kind, on a small stack
// as on the default one.
TEST(ElabInfer, NestingIsBoundedByTheStackAlone) {
  Expr sum = v("x");
  for (int i = 0; i < 1000; ++i) {
    ExprList args;  // an initializer list would copy the term
    args.push_back(std::move(sum));
    args.push_back(v("x"));
    sum = mk::call("__add__", std::move(args));
  }
  auto ok = type_check_infer(sum, scope_of({{"x", i64()}}), env_new());
  ASSERT_TRUE(ok) << error_of(ok);
  EXPECT_EQ(fmt_expr(*ok), "i64");

  Expr deep = v("x");
  for (int i = 0; i < 30000; ++i) {
    ExprList args;
    args.push_back(std::move(deep));
    deep = mk::call("__neg__", std::move(args));
  }
  for (size_t stack : {size_t{512} << 10, size_t{8} << 20}) {
    SCOPED_TRACE(stack);
    run_with_stack(stack, [&] {
      auto r = type_check_infer(deep, scope_of({{"x", i64()}}), env_new());
      ASSERT_FALSE(r);
      EXPECT_TRUE(is_nested_too_deeply(r.error()));
      EXPECT_EQ(message(r.error()), "term is nested too deeply");
    });
  }
}

// A lowered program of 5,000 statements on a 1 MiB stack: checked,
// substituted, zonked, compared, printed and dropped without recursion
// along the chain.
TEST(ElabInfer, LongProgramsNeedLittleStack) {
  run_with_stack(1 << 20, [] {
    const int n = 5000;
    auto name = [](int i) { return "x" + std::to_string(i); };
    Expr body = mk::call("__add__", {v(name(n - 1)), v(name(0))});
    for (int i = n - 1; i >= 0; --i) body = mk::let({name(i)}, mk::call("__add__", {v("k"), mk::int_(i)}), std::move(body));

    auto type = type_check_infer(body, scope_of({{"k", i64()}}), env_new());
    ASSERT_TRUE(type) << error_of(type);
    EXPECT_EQ(fmt_expr(*type), "i64");

    // k is replaced throughout; x0 is taken, so the first binder is renamed
    // away from every name free in the rest of the chain.
    Env env = env_new();
    env_bind(env, "k", mk::int_(1));
    env_bind(env, "x0", mk::int_(2));
    Expr substituted = subst_expr(body, env);
    EXPECT_EQ(expr_free_names(substituted), (FreeNames{"__add__"}));
    EXPECT_FALSE(expr_eq(substituted, body));
    EXPECT_EQ(expr_cmp(substituted, substituted), Ordering::Equal);

    // Each value an unknown, solved: zonking gives the chain of solutions.
    ElabState state = elab_state_new();
    Expr open = v("end");
    Expr solved = v("end");
    for (int i = n - 1; i >= 0; --i) {
      const uint64_t id = state_fresh_var(state, i64());
      state.subst.insert(id, mk::int_(i));
      open = mk::let({name(i)}, mk::unknown(id), std::move(open));
      solved = mk::let({name(i)}, mk::int_(i), std::move(solved));
    }
    Expr zonked = zonk_expr(open, state.subst);
    EXPECT_TRUE(expr_eq(zonked, solved));
    EXPECT_EQ(expr_cmp(zonked, open), Ordering::Greater);  // Int sorts after Unknown

    std::string text = fmt_expr(zonked);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), n);
  });
}

TEST(ElabInfer, PassesAgreeOnTypesAndDifferInLiterals) {
  SourceLoc loc;
  loc.line = 4;
  Expr three = mk::int_(3, loc);
  ElabState a = elab_state_new();
  ElabState b = elab_state_new();
  Expr typed = *elaborator_infer(three, Scope{}, env_new(), TypeChecker{}, a);
  TypedTerm cast = *elaborator_infer(three, Scope{}, env_new(), AddCasts{}, b);
  EXPECT_TRUE(expr_eq(typed, cast.type));
  EXPECT_EQ(fmt_expr(cast.term), "cast(3, i64)");
  const auto* lit = as<Expr::Int>(as<Expr::App>(cast.term)->args[0]);
  ASSERT_TRUE(lit && lit->loc);
  EXPECT_EQ(lit->loc->line, 4u);

  MapperState m;
  TypedTerm kept = *elaborator_infer(three, Scope{}, env_new(), Mapper{}, m);
  EXPECT_TRUE(expr_eq(kept.term, three));
}

TEST(ElabInfer, InMemoryTensorKeepsItsHandleAndEvaluatesItsType) {
  Env env = env_new();
  env_bind(env, "n", mk::int_(3));
  const TensorHandle handle = make_tensor_handle(nullptr);
  const Expr t = mk::in_memory_tensor(handle, mk::tensor_t(f32(), mk::list({v("n")})));
  ElabState state = elab_state_new();
  auto r = elaborator_infer(t, Scope{}, env, AddCasts{}, state);
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(fmt_expr(r->type), "Tensor[f32][[3]]");
  const auto* out = as<Expr::InMemoryTensor>(r->term);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->handle, handle);
}

// ---------------------------------------------------------------------------
// The application step

TEST(ElabApp, HeadMustBeAFunctionOfTheRightArity) {
  const Scope scope = scope_of({
      {"n", i64()},
      {"f", mk::pi({}, {mk::explicit_("a", i64(), 0), mk::explicit_("b", i64(), 0)}, i64())},
  });
  struct Case {
    Expr term;
    const char* text;
  };
  const Case cases[] = {
      {mk::call("n", {mk::int_(1)}), "`i64` is not a function"},
      // The count is checked before any argument: `nowhere` is never looked at.
      {mk::call("f", {v("nowhere")}), "`(a: i64, b: i64) -> i64` expects 2 arguments, but got 1"},
      // Only the first failing argument is reported.
      {mk::call("f", {mk::string("s"), v("nowhere")}),
       "cannot apply `f` to `\"s\"`:\n`i64` != `String`"},
  };
  for (const Case& c : cases) {
    ElabState state = elab_state_new();
    EXPECT_EQ(error_of(elaborator_infer(c.term, scope, env_new(), TypeChecker{}, state)), c.text);
  }
}

TEST(ElabApp, DependentParameterSeesTheEarlierArgument) {
  // (n: i64, x: Tensor[f64][[n]]) -> Tensor[f64][[n]] applied to (3, t)
  const Expr f = mk::pi({}, {mk::explicit_("n", i64(), 0), mk::explicit_("x", tensor(f64(), {v("n")}), 1)},
                        tensor(f64(), {v("n")}));
  Scope scope = scope_of({{"f", f}, {"t", mk::tensor_t(f64(), ints({3}))}, {"u", mk::tensor_t(f64(), ints({4}))}});
  auto ok = type_check_infer(mk::call("f", {mk::int_(3), v("t")}), scope, env_new());
  ASSERT_TRUE(ok) << message(ok.error());
  EXPECT_EQ(fmt_expr(*ok), "Tensor[f64][[3]]");
  auto bad = type_check_infer(mk::call("f", {mk::int_(3), v("u")}), scope, env_new());
  // u is checked against Tensor[f64][[3]]: the 3 is the first argument.
  EXPECT_EQ(error_of(bad), "cannot apply `f` to `u`:\n`3` != `4`");

  // An explicit parameter that shadows an implicit one of the same name is
  // the one later types read: [n: i64] (n: i64) -> Tensor[f64][[n]].
  scope.insert("h", mk::pi({mk::implicit("n", i64())}, {mk::explicit_("n", i64(), 0)}, tensor(f64(), {v("n")})));
  auto shadowed = type_check_infer(mk::call("h", {mk::int_(3)}), scope, env_new());
  ASSERT_TRUE(shadowed) << message(shadowed.error());
  EXPECT_EQ(fmt_expr(*shadowed), "Tensor[f64][[3]]");
}

// [n: i64] (x: Tensor[f64][[n]] {1}) -> Tensor[f64][[n]]
Expr vector_function() {
  return mk::pi({mk::implicit("n", i64())}, {mk::explicit_("x", tensor(f64(), {v("n")}), 1)},
                tensor(f64(), {v("n")}));
}

TEST(ElabApp, ImplicitDimensionIsSolvedFromTheArgument) {
  const Scope scope = scope_of({{"g", vector_function()}, {"t", mk::tensor_t(f64(), ints({5}))}});
  ElabState state = elab_state_new();
  auto r = elaborator_elaborate_app(v("g"), {v("t")}, scope, env_new(), TypeChecker{}, state);
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(fmt_expr(r->typed), "Tensor[f64][[5]]");
  ASSERT_EQ(r->implicits.size(), 1u);
  EXPECT_EQ(r->implicits[0].name, "n");
  EXPECT_EQ(fmt_expr(r->implicits[0].type), "i64");
  EXPECT_EQ(fmt_expr(r->implicits[0].unknown), "?0");
  EXPECT_EQ(fmt_expr(zonk_expr(r->implicits[0].unknown, state.subst)), "5");
  ASSERT_EQ(r->arg_types.size(), 1u);
  EXPECT_EQ(fmt_expr(r->arg_types[0]), "Tensor[f64][[5]]");
}

TEST(ElabApp, ExtraLeadingDimensionWidensTheResultAndMaps) {
  const Scope scope = scope_of({{"g", vector_function()}, {"m", mk::tensor_t(f64(), ints({2, 5}))}});
  const Expr call = mk::call("g", {v("m")});
  auto typed = type_check_infer(call, scope, env_new());
  ASSERT_TRUE(typed) << message(typed.error());
  EXPECT_EQ(fmt_expr(*typed), "Tensor[f64][[2, 5]]");

  MapperState state;
  state.map_arg_counter = 7;
  auto mapped = elaborator_infer(call, scope, env_new(), Mapper{}, state);
  ASSERT_TRUE(mapped) << message(mapped.error());
  EXPECT_EQ(fmt_expr(mapped->type), "Tensor[f64][[2, 5]]");
  EXPECT_EQ(fmt_expr(mapped->term), "map(\\(map_arg__7,) => g(map_arg__7), m)");
  EXPECT_EQ(state.map_arg_counter, 8u);

  ElabState plain = elab_state_new();
  auto cast = elaborator_infer(call, scope, env_new(), AddCasts{}, plain);
  ASSERT_TRUE(cast);
  EXPECT_EQ(fmt_expr(cast->term), "g(m)");
}

TEST(ElabApp, InstantiateHelpersRebuildsPlainApplications) {
  const Scope scope = scope_of({{"g", vector_function()},
                                {"k", mk::pi({}, {mk::explicit_("x", mk::bool_t())}, vector_function())},
                                {"m", mk::tensor_t(f64(), ints({5}))},
                                {"b", mk::bool_t()}});
  InstantiationState state;
  auto plain = elaborator_infer(mk::app(v("g"), {v("m")}, SourceLoc{}), scope, env_new(), InstantiateHelpers{}, state);
  ASSERT_TRUE(plain) << message(plain.error());
  EXPECT_EQ(fmt_expr(plain->term), "g(m)");
  EXPECT_FALSE(as<Expr::App>(plain->term)->loc.has_value());
  // A head that is not a variable has no rule in this pass.
  auto odd = elaborator_infer(mk::app(mk::call("k", {v("b")}), {v("m")}), scope, env_new(),
                              InstantiateHelpers{}, state);
  EXPECT_EQ(error_of(odd).rfind("unsupported instantiate_helpers expression: application whose head is not", 0), 0u)
      << error_of(odd);
}

TEST(ElabApp, RankWordDecidesMapping) {
  // [T: U] (x: T {r}) -> T applied to a Tensor[f64][[2, 5]]: rank 0 maps
  // over both dimensions, the all-ones rank never maps.
  struct Case {
    uint64_t rank;
    const char* type;
    const char* term;
  };
  const Case cases[] = {
      {0, "Tensor[f64][[2, 5]]", "map(\\(map_arg__0,) => map(\\(map_arg__1,) => h(map_arg__1), map_arg__0), m)"},
      {kAnyRank, "Tensor[f64][[2, 5]]", "h(m)"},
  };
  for (const Case& c : cases) {
    const Expr h = mk::pi({mk::implicit("T", mk::u())}, {mk::explicit_("x", v("T"), c.rank)}, v("T"));
    const Scope scope = scope_of({{"h", h}, {"m", mk::tensor_t(f64(), ints({2, 5}))}});
    MapperState state;
    auto r = elaborator_infer(mk::call("h", {v("m")}), scope, env_new(), Mapper{}, state);
    ASSERT_TRUE(r) << message(r.error());
    EXPECT_EQ(fmt_expr(zonk_expr(r->type, state.elab.subst)), c.type);
    EXPECT_EQ(one_line(r->term), c.term);
  }
}

TEST(ElabApp, RankWordCountsDimensionsThatSolvedTypeParametersBring) {
  // [T: U] (a: Tuple(T, i64), x: Tensor[T][[3]] {1}) -> Tensor[T][[3]] with
  // a fixing T to Tensor[f64][[4]]: x takes [3, 4], and only the 2 in front
  // of that is mapped.
  const Expr k = mk::pi({mk::implicit("T", mk::u())},
                        {mk::explicit_("a", mk::tuple_t({v("T"), i64()})),
                         mk::explicit_("x", tensor(v("T"), {mk::int_(3)}), 1)},
                        tensor(v("T"), {mk::int_(3)}));
  const Scope scope = scope_of({{"k", k},
                                {"p", mk::tuple_t({tensor(f64(), {mk::int_(4)}), i64()})},
                                {"m", mk::tensor_t(f64(), ints({2, 3, 4}))}});
  const Expr call = mk::call("k", {v("p"), v("m")});
  auto typed = type_check_infer(call, scope, env_new());
  ASSERT_TRUE(typed) << message(typed.error());
  EXPECT_EQ(fmt_expr(*typed), "Tensor[f64][[2, 3, 4]]");

  MapperState state;
  auto mapped = elaborator_infer(call, scope, env_new(), Mapper{}, state);
  ASSERT_TRUE(mapped) << message(mapped.error());
  EXPECT_EQ(one_line(mapped->term), "map(\\(map_arg__0,) => k(p, map_arg__0), m)");
}

TEST(ElabApp, PrimitiveHeadsGoToTheirPassHandler) {
  // A local named `sum` does not stop the dispatch in head position ...
  const Expr local = mk::pi({}, {mk::explicit_("x", i64(), 0)}, i64());
  const Scope scope = scope_of({{"sum", local}, {"shuffle", local}, {"x", i64()}});
  ElabState state = elab_state_new();
  auto r = elaborator_infer(mk::call("sum", {v("x")}), scope, env_new(), TypeChecker{}, state);
  EXPECT_EQ(error_of(r), "`sum` input must be a tensor of rank 1 or above, got `i64`");
  // ... a bare primitive name is an ordinary variable ...
  EXPECT_TRUE(elaborator_infer(v("sum"), scope, env_new(), TypeChecker{}, state));
  // ... and a name missing from a pass's table is an ordinary call there.
  auto shuffled = elaborator_infer(mk::call("shuffle", {v("x")}), scope, env_new(), AddCasts{}, state);
  ASSERT_TRUE(shuffled) << message(shuffled.error());
  EXPECT_EQ(fmt_expr(shuffled->term), "shuffle(x)");
  MapperState m;
  EXPECT_EQ(error_of(elaborator_infer(mk::call("concat", {v("x")}), scope, env_new(), Mapper{}, m)),
            "`concat` expects 2 arguments, but got 1");
}

TEST(ElabPrimitives, TablesHaveTheirPassKeys) {
  auto keys = [](const auto& table) {
    std::vector<std::string> out;
    for (std::string_view name : table.names()) out.emplace_back(name);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  const V common = {"__getattr__", "__ormik_vjp__", "__slice__", "adapt", "avg", "jaxlib", "map",
                    "max", "min", "permute", "reshape", "sum", "unsqueeze"};
  auto with = [&](V extra) {
    V all = common;
    all.insert(all.end(), extra.begin(), extra.end());
    std::sort(all.begin(), all.end());
    return all;
  };
  EXPECT_EQ(keys(passes::type_checker_primitives()), with({"__tuple_get__", "shuffle"}));
  EXPECT_EQ(keys(passes::add_casts_primitives()), with({"__tuple_get__"}));
  EXPECT_EQ(keys(passes::mapper_primitives()), with({"__concat_dim__", "concat"}));
  EXPECT_EQ(keys(passes::instantiate_helpers_primitives()),
            with({"__concat_dim__", "__tuple_get__", "concat"}));
  EXPECT_EQ(passes::type_checker_primitives().names().size(), 15u);
  EXPECT_EQ(passes::add_casts_primitives().names().size(), 14u);
  EXPECT_EQ(passes::mapper_primitives().names().size(), 15u);
  EXPECT_EQ(passes::instantiate_helpers_primitives().names().size(), 16u);
  // A name that is no built-in, and one the pass has no handler for.
  EXPECT_EQ(passes::mapper_primitives().find("no_such_builtin"), nullptr);
  EXPECT_EQ(passes::mapper_primitives().find("shuffle"), nullptr);
  EXPECT_EQ(passes::type_checker_primitives().find(core::BuiltinId::None), nullptr);
}

// ---------------------------------------------------------------------------
// Checking and type elaboration

TEST(ElabCheck, LambdaArity) {
  const Expr two = mk::pi({}, {mk::explicit_("a", i64(), 0), mk::explicit_("b", i64(), 0)}, i64());
  const Expr one = mk::pi({}, {mk::explicit_("a", i64(), 0)}, i64());
  const Expr none = mk::pi({mk::implicit("n", i64())}, {}, i64());
  struct Case {
    const Expr& pi;
    std::vector<std::string> params;
    const char* text;
  };
  const Case cases[] = {
      {two, {"x"}, "mismatched lambda arity: expected 2 explicit parameters, got 1"},
      {one, {"x", "y"}, "mismatched lambda arity: expected 1 explicit parameter, got 2"},
      {none, {"x"}, "mismatched lambda arity: expected 0 explicit parameters, got 1"},
  };
  for (const Case& c : cases) {
    ElabState state = elab_state_new();
    auto r = elaborator_check(c.pi, kAnyRank, mk::lam(c.params, mk::int_(0)), Scope{}, env_new(), TypeChecker{}, state);
    EXPECT_EQ(error_of(r), c.text);
  }
}

TEST(ElabCheck, LambdaTakesItsNamesAndThePisTypes) {
  // (n: i64, v: Tensor[f32][[n]]) -> Tensor[f32][[n]] against \m w. w
  const Expr pi = mk::pi({}, {mk::explicit_("n", i64(), 0), mk::explicit_("v", tensor(f32(), {v("n")}), 1)},
                         tensor(f32(), {v("n")}));
  ElabState state = elab_state_new();
  auto r = elaborator_check(pi, kAnyRank, mk::lam({"m", "w"}, v("w")), Scope{}, env_new(), AddCasts{}, state);
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(fmt_expr(r->type), "(m: i64, w: Tensor[f32][[m]]) -> Tensor[f32][[m]]");
  EXPECT_EQ(as<Expr::Pi>(r->type)->explicit_params[1].rank, 1u);
  EXPECT_EQ(fmt_expr(r->term), "\\(m, w) => w");

  // A failing body names itself and the evaluated result type.
  state = elab_state_new();
  auto bad = elaborator_check(pi, kAnyRank, mk::lam({"m", "w"}, v("m")), Scope{}, env_new(), TypeChecker{}, state);
  EXPECT_EQ(error_of(bad).rfind("`m` cannot have the type `Tensor[f32][[m]]`:\n", 0), 0u) << error_of(bad);
}

TEST(ElabCheck, PlaceholderAndRankWord) {
  ElabState state = elab_state_new();
  const uint64_t solved = state_fresh_var(state, mk::u());
  ASSERT_TRUE(unify_exprs(mk::unknown(solved), f32(), state));
  const Expr expected = mk::tensor_t(mk::unknown(solved), ints({3}));
  auto todo = elaborator_check(expected, kAnyRank, mk::todo(), Scope{}, env_new(), TypeChecker{}, state);
  ASSERT_TRUE(todo);
  EXPECT_EQ(fmt_expr(*todo), "Tensor[?0][[3]]");  // exactly as given

  // Tensor[f32][[2, 3]] against Tensor[f32][[3]]: fine with rank 1, and the
  // found type is returned; refused with any rank.
  const Scope scope = scope_of({{"m", mk::tensor_t(f32(), ints({2, 3}))}});
  auto ranked = elaborator_check(mk::tensor_t(f32(), ints({3})), 1, v("m"), scope, env_new(), TypeChecker{}, state);
  ASSERT_TRUE(ranked) << message(ranked.error());
  EXPECT_EQ(fmt_expr(*ranked), "Tensor[f32][[2, 3]]");
  auto strict = elaborator_check(mk::tensor_t(f32(), ints({3})), kAnyRank, v("m"), scope, env_new(), TypeChecker{}, state);
  EXPECT_EQ(error_of(strict), "`[3]` != `[2, 3]`");
}

TEST(ElabType, TelescopesRenameUsedParameters) {
  // [n: i64] (x: Tensor[f64][[n]]) -> Tensor[f64][[n]] where `n` is taken.
  Env env = env_new();
  env_bind(env, "k", v("n"));
  ElabState state = elab_state_new();
  auto out = elaborator_elaborate_type(vector_function(), Scope{}, env, AddCasts{}, state);
  ASSERT_TRUE(out) << message(out.error());
  EXPECT_EQ(fmt_expr(*out), "[n0: i64] (x: Tensor[f64][[n0]]) -> Tensor[f64][[n0]]");

  struct Case {
    Expr type;
    const char* text;  // null: accepted
  };
  const Scope scope = scope_of({{"s", mk::list_t(i64())}, {"i", i64()}});
  const Case cases[] = {
      {tensor(f64(), {}), nullptr},
      {mk::tensor_t(f64(), v("s")), nullptr},
      {mk::float_t(16, true), nullptr},
      {mk::tensor_t(f64(), v("i")), "`List(i64)` != `i64`"},
      {mk::record({{"a", mk::int_(1)}}), "`U` != `{a: i64}`"},
  };
  for (const Case& c : cases) {
    ElabState s = elab_state_new();
    auto r = elaborator_elaborate_type(c.type, scope, env_new(), TypeChecker{}, s);
    EXPECT_EQ(error_of(r), c.text ? c.text : "<no error>") << fmt_expr(c.type);
  }
}

// The type checker records the effect of checking a literal shape directly;
// it must leave what checking the shape against List[i64] leaves.
// What a direct path leaves in the state against what the general one
// does: the same unknowns, types and solutions; literal records alike,
// except that the direct path keeps none for a literal already solved to
// i64 (defaulting accepts those as they are, and it gives both states the
// same answer).
void expect_same_effects(ElabState& direct, ElabState& checked) {
  ASSERT_EQ(direct.var_types.size(), checked.var_types.size());
  for (uint64_t id = 0; id < direct.var_types.size(); ++id) {
    EXPECT_TRUE(expr_eq(direct.var_types[id], checked.var_types[id]));
    EXPECT_TRUE(expr_eq(zonk_expr(mk::unknown(id), direct.subst), zonk_expr(mk::unknown(id), checked.subst)))
        << id;
  }
  for (const auto& [id, info] : direct.literal_types) EXPECT_TRUE(checked.literal_types.contains(id)) << id;
  for (const auto& [id, info] : checked.literal_types) {
    const LiteralInfo* d = direct.literal_types.find(id);
    if (!d) {
      EXPECT_TRUE(info.is_integer) << id;
      EXPECT_TRUE(expr_eq(resolve_solved(mk::unknown(id), direct.subst), i64())) << id;
      continue;
    }
    EXPECT_EQ(d->is_integer, info.is_integer);
    EXPECT_EQ(d->int_value, info.int_value);
    EXPECT_EQ(d->loc.has_value(), info.loc.has_value());
  }
  ASSERT_TRUE(default_literal_types(direct));
  ASSERT_TRUE(default_literal_types(checked));
  for (uint64_t id = 0; id < direct.var_types.size(); ++id) {
    EXPECT_TRUE(expr_eq(zonk_expr(mk::unknown(id), direct.subst), zonk_expr(mk::unknown(id), checked.subst)))
        << id;
  }
  EXPECT_EQ(direct.pending.size(), checked.pending.size());
  EXPECT_EQ(direct.broadcast_dims.size(), checked.broadcast_dims.size());
}

SourceLoc line9() {
  SourceLoc loc;
  loc.line = 9;
  return loc;
}

// ?0 : i64 (solved or not), n : i64 in scope.
const ExprList kShapes[] = {{mk::int_(3, line9()), mk::int_(4)},
                            {},
                            {mk::int_(-1)},
                            {mk::unknown(0), mk::int_(4)},
                            {v("n"), mk::unknown(1), mk::int_(2)}};

void add_two_unknowns(ElabState& s) {
  state_fresh_var(s, i64());
  state_fresh_var(s, i64());
  ASSERT_TRUE(unify_exprs(mk::unknown(1), mk::int_(7), s));
}

TEST(ElabType, LiteralShapesLeaveWhatCheckingWould) {
  const Scope scope = scope_of({{"n", i64()}});
  for (bool flexible : {true, false}) {
    for (const ExprList& dims : kShapes) {
      ElabState direct = elab_state_new();
      ElabState checked = elab_state_new();
      direct.flexible_literals = checked.flexible_literals = flexible;
      for (ElabState* s : {&direct, &checked}) add_two_unknowns(*s);
      ASSERT_TRUE(elaborator_elaborate_type(mk::tensor_t(f32(), mk::list(dims)), scope, env_new(),
                                            TypeChecker{}, direct));
      ASSERT_TRUE(elaborator_check(mk::list_t(i64()), kAnyRank, mk::list(dims), scope, env_new(), TypeChecker{},
                                   checked));
      expect_same_effects(direct, checked);
    }
  }
}

// The term-building passes check a parameter's type without building it;
// that leaves what building it would, and fails as building it does.
TEST(ElabType, CheckingATypeLeavesWhatBuildingItWould) {
  const Scope scope = scope_of({{"n", i64()}, {"x", f32()}});
  const auto compare = [&](const auto& pass, auto make_state, const Expr& type, bool flexible) {
    auto direct = make_state();
    auto built = make_state();
    elab_of(direct).flexible_literals = elab_of(built).flexible_literals = flexible;
    for (auto* s : {&direct, &built}) add_two_unknowns(elab_of(*s));
    auto checked = elab_detail::check_type(type, scope, env_new(), pass, direct);
    auto elaborated = elaborator_elaborate_type(type, scope, env_new(), pass, built);
    ASSERT_EQ(checked.has_value(), elaborated.has_value()) << fmt_expr(type);
    if (!checked) {
      EXPECT_EQ(message(checked.error()), message(elaborated.error()));
      return;
    }
    expect_same_effects(elab_of(direct), elab_of(built));
  };
  ExprList types;
  for (const ExprList& dims : kShapes) types.push_back(mk::tensor_t(f32(), mk::list(dims)));
  types.push_back(tensor(f32(), {mk::call("__add__", {v("n"), mk::int_(1)})}));  // not plain
  types.push_back(mk::tensor_t(tensor(i64(), {mk::int_(2)}), ints({3})));       // a tensor element
  types.push_back(tensor(f32(), {v("x")}));                                     // an f32 dimension
  types.push_back(mk::list_t(tensor(f32(), {mk::int_(2)})));                    // not a tensor
  for (bool flexible : {true, false}) {
    for (const Expr& type : types) {
      compare(AddCasts{}, [] { return elab_state_new(); }, type, flexible);
      compare(Mapper{}, [] { return MapperState{elab_state_new(), 0}; }, type, flexible);
      compare(InstantiateHelpers{}, [] { return InstantiationState{elab_state_new(), "main", 0, {}, {}}; }, type,
              flexible);
    }
  }
}

}  // namespace
}  // namespace ormik::core
