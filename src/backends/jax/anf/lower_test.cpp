/*
 * Tests lowering of core terms into A-normal form for the JAX backend. Each test builds a term
 * with the `mk` constructors, lowers it with `anf_lower_function`, `anf_lower_expr` or the entry
 * and pipeline variants, and compares the printed statements, types or error message with expected
 * text. A context from `anf_context_new` holds the scope's environment, its type map, the emitted
 * statements and the counters that name temporaries and lifted helpers. Statements from successive
 * lowerings into one context therefore accumulate, and their numbering continues. Terms are cloned
 * before lowering because the helpers and lowering functions take them by value.
 */
#include "backends/jax/anf/lower.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "backends/jax/anf/test_support.h"
#include "core/test_support.h"
#include "passes/type_checker/entry.h"
#include "platform/fs/temp_folder_testing.h"

namespace ormik::backends::jax {
namespace {

namespace mk = core::mk;
using core::SourceLoc;
using testing_support::function_text;

// Shorthands for the constructors the cases use most; `v` builds a variable from its name alone,
// and `call` a named application.
Expr i64() { return mk::int_t(64); }
Expr f32() { return mk::float_t(32); }
Expr v(const char* name) { return mk::var(name); }
Expr call(const char* f, ExprList args) { return mk::call(f, std::move(args)); }
// A one-element list without copying the element (an initializer list
// would copy it, and a deep term each time).
ExprList one(Expr e) {
  ExprList out;
  out.push_back(std::move(e));
  return out;
}
// The dimensions become a list term, the shape form `tensor_t` takes, so `tensor_of(f32(), {2,
// 3})` prints as Tensor[f32][[2, 3]].
Expr tensor_of(Expr elem, ExprList dims) { return mk::tensor_t(std::move(elem), mk::list(std::move(dims))); }

// Renders an error as users read it, with a source snippet when the error carries a location, as
// the inference test below shows; every message comparison goes through this text.
std::string error_text(const CoreError& e) { return core::display_core_error(e); }

// `name(formals) = body` lowered under an empty scope.
Result<AnfFunction> lower(const char* name, AnfFormals formals, Expr body, const TypeMap& types = {},
                          const Env& env = core::env_new()) {
  // Only the names go into the lambda, in the formals' order, so the lambda's parameters and the
  // formals match one to one; the types reach lowering through `formals` itself.
  std::vector<std::string> params;
  for (const auto& f : formals) params.push_back(f.first);
  const Expr lam = mk::lam(params, std::move(body));
  return anf_lower_function(name, *as<Expr::Lam>(lam), std::move(formals), types, env);
}

// Folds success and failure into one string, so a table of cases can expect either a function's
// printed text or `error: ` followed by the message.
std::string lowered_text(const char* name, AnfFormals formals, Expr body) {
  Result<AnfFunction> r = lower(name, std::move(formals), std::move(body));
  return r ? function_text(*r) : "error: " + error_text(r.error());
}

// Each type is copied, because an initializer list's elements are const and cannot be moved out.
AnfFormals formals(std::initializer_list<std::pair<const char*, Expr>> fs) {
  AnfFormals out;
  for (const auto& [n, t] : fs) out.emplace_back(n, t);
  return out;
}

// ---------------------------------------------------------------------------
// Records and the context

TEST(AnfContext, NamesTemporariesAndLiftedFunctionsPerFunction) {
  // A formal binds in the environment to a variable of its own name, not to a value, and its type
  // goes into the scope's type map.
  AnfContext ctx = anf_context_new("main", formals({{"x", i64()}}), {}, core::env_new());
  const Expr* bound = core::env_lookup(ctx.env, "x");
  ASSERT_NE(bound, nullptr);
  core::expect_expr(*bound, v("x"));
  core::expect_expr(*ctx.types.find("x"), i64());

  // Temporaries are named `<function>__tmp<n>`, numbered from 0 by a counter kept in the context.
  EXPECT_EQ(testing_support::atom_text(anf_emit_temp(ctx, AnfStmtKind::Value{CoreValue::Int{1}}, i64())),
            "main__tmp0");
  EXPECT_EQ(testing_support::atom_text(anf_emit_temp(ctx, AnfStmtKind::Value{CoreValue::Int{2}}, i64())),
            "main__tmp1");
  // Temporaries stay out of the scope.
  EXPECT_EQ(core::env_lookup(ctx.env, "main__tmp0"), nullptr);
  // Only the atom is returned; the temporary's type lives on its statement, not in the scope's
  // types.
  EXPECT_EQ(ctx.types.find("main__tmp0"), nullptr);
  // One counter for every stem.
  EXPECT_EQ(anf_helper_name(ctx, "map"), "main__map__0");
  EXPECT_EQ(anf_helper_name(ctx, "loopy_cond"), "main__loopy_cond__1");
  EXPECT_EQ(anf_helper_name(ctx, "adapt_helper"), "main__adapt_helper__2");

  // Every backend message carries the same prefix, which `EveryMessage` below adds to each
  // expected text.
  EXPECT_EQ(error_text(jax_backend_error("no")), "unsupported core expression for jax: no");
}

// ---------------------------------------------------------------------------
// Terms

TEST(AnfLower, TermsBecomeStatementsOverAtoms) {
  // A three-element tuple with an f32 in the middle, so destructuring with `_` shows which index
  // each bound name reads.
  const Expr pair = mk::tuple_t({i64(), f32(), i64()});
  struct Case {
    const char* what;
    AnfFormals formals;
    Expr body;
    std::string text;
  };
  // Each expected text starts with the signature, whose return type lowering infers, then one
  // statement per line, then the returned atom. Constants are substituted and emit nothing, while
  // any other let emits a named Value statement. Names that clash with generated ones take a
  // trailing quote, both for lets and for formals.
  const Case cases[] = {
      {"an atom body has no statements", formals({{"y", i64()}}), v("y"),
       "main(y: i64) -> i64\n"
       "  return y\n"},
      {"a let-bound constant is substituted", formals({{"y", i64()}}),
       mk::let({"x"}, mk::int_(3), call("__add__", {v("x"), v("y")})),
       "main(y: i64) -> i64\n"
       "  main__tmp0: i64 = __add__(3, y)\n"
       "  return main__tmp0\n"},
      {"a let of a formal is a Value statement", formals({{"y", i64()}}),
       mk::let({"x"}, v("y"), call("__mul__", {v("x"), v("x")})),
       "main(y: i64) -> i64\n"
       "  x: i64 = y\n"
       "  main__tmp0: i64 = __mul__(x, x)\n"
       "  return main__tmp0\n"},
      {"destructuring skips _", formals({{"t", pair}}),
       mk::let({"a", "_", "c"}, v("t"), call("__add__", {v("a"), v("c")})),
       "main(t: Tuple(i64, f32, i64)) -> i64\n"
       "  a: i64 = __tuple_get__(t, 0)\n"
       "  c: i64 = __tuple_get__(t, 2)\n"
       "  main__tmp0: i64 = __add__(a, c)\n"
       "  return main__tmp0\n"},
      {"both branches come before the selection", formals({{"b", mk::bool_t()}, {"y", i64()}}),
       mk::if_(v("b"), call("__add__", {v("y"), mk::int_(1)}), call("__sub__", {v("y"), mk::int_(1)})),
       "main(b: Bool, y: i64) -> i64\n"
       "  main__tmp0: i64 = __add__(y, 1)\n"
       "  main__tmp1: i64 = __sub__(y, 1)\n"
       "  main__tmp2: i64 = where(b, main__tmp0, main__tmp1)\n"
       "  return main__tmp2\n"},
      {"a list element's statement comes first", formals({{"y", i64()}}),
       mk::list({call("__add__", {v("y"), mk::int_(1)}), mk::int_(2)}),
       "main(y: i64) -> List(i64)\n"
       "  main__tmp0: i64 = __add__(y, 1)\n"
       "  return [main__tmp0, 2]\n"},
      {"a record keeps its field order", formals({{"y", i64()}}),
       mk::record({{"b", v("y")}, {"a", mk::string("s")}}),
       "main(y: i64) -> {b: i64, a: String}\n"
       "  return {b: y, a: \"s\"}\n"},
      {"a let of a value holding a variable binds it", formals({{"y", i64()}}),
       mk::let({"p"}, mk::tuple({v("y"), mk::int_(1)}), v("p")),
       "main(y: i64) -> Tuple(i64, i64)\n"
       "  p: Tuple(i64, i64) = (y, 1)\n"
       "  return p\n"},
      {"a later let rebinds the name", formals({{"y", i64()}}),
       mk::let({"x"}, v("y"), mk::let({"x"}, call("__add__", {v("x"), v("y")}), v("x"))),
       "main(y: i64) -> i64\n"
       "  x: i64 = y\n"
       "  main__tmp0: i64 = __add__(x, y)\n"
       "  x: i64 = main__tmp0\n"
       "  return x\n"},
      // A let spelled like a temporary or lifted function of this function
      // is bound apart: the later temporary main__tmp1 overwrote the let's
      // value, and a let named like the first temporary read the second.
      {"lets named like temporaries", formals({{"y", i64()}}),
       mk::let({"main__tmp0"}, v("y"),
               mk::let({"main__tmp1"}, call("__mul__", {v("y"), mk::int_(10)}),
                       mk::let({"z"}, call("__add__", {v("y"), mk::int_(1)}),
                               call("__add__", {v("z"), call("__add__", {v("main__tmp0"), v("main__tmp1")})})))),
       "main(y: i64) -> i64\n"
       "  main__tmp0': i64 = y\n"
       "  main__tmp0: i64 = __mul__(y, 10)\n"
       "  main__tmp1': i64 = main__tmp0\n"
       "  main__tmp1: i64 = __add__(y, 1)\n"
       "  z: i64 = main__tmp1\n"
       "  main__tmp2: i64 = __add__(main__tmp0', main__tmp1')\n"
       "  main__tmp3: i64 = __add__(z, main__tmp2)\n"
       "  return main__tmp3\n"},
      {"destructuring into names like generated ones", formals({{"t", pair}}),
       mk::let({"main__map__0", "_", "main__"}, v("t"), call("__add__", {v("main__map__0"), v("main__")})),
       "main(t: Tuple(i64, f32, i64)) -> i64\n"
       "  main__map__0': i64 = __tuple_get__(t, 0)\n"
       "  main__: i64 = __tuple_get__(t, 2)\n"
       "  main__tmp0: i64 = __add__(main__map__0', main__)\n"
       "  return main__tmp0\n"},
      // A formal spelled like a temporary is renamed likewise: the
      // temporary main__tmp0 overwrote the argument before its last use.
      {"formal named like a temporary", formals({{"main__tmp0", i64()}}),
       call("__add__", {call("__mul__", {v("main__tmp0"), mk::int_(10)}), v("main__tmp0")}),
       "main(main__tmp0': i64) -> i64\n"
       "  main__tmp0: i64 = __mul__(main__tmp0', 10)\n"
       "  main__tmp1: i64 = __add__(main__tmp0, main__tmp0')\n"
       "  return main__tmp1\n"},
      {"a variable the scope does not type fails inference", formals({}), v("elsewhere"),
       "error: free variable `elsewhere`"},
  };
  // `cases` is const and lowering consumes its arguments, so each case's formals and body are
  // cloned first.
  for (const Case& c : cases) {
    AnfFormals fs;
    for (const auto& [n, t] : c.formals) fs.emplace_back(n, core::clone_expr(t));
    EXPECT_EQ(lowered_text("main", std::move(fs), core::clone_expr(c.body)), c.text) << c.what;
  }
}

// A bare variable lowered alone emits nothing and needs no type, so a name nothing binds comes
// back as an atom; the same name as a whole function body fails inference instead, as the last
// case of the table above shows.
TEST(AnfLower, FreeVariableIsAnAtomOfItsOwnName) {
  AnfContext ctx = anf_context_new("f", {}, {}, core::env_new());
  Result<CoreValue> r = anf_lower_expr(ctx, v("helper"));
  ASSERT_TRUE(r);
  EXPECT_EQ(testing_support::atom_text(*r), "helper");
  EXPECT_TRUE(ctx.statements.empty());
}

TEST(AnfLower, EnvironmentConstantsReachTheirUses) {
  // A helper's environment binds a captured constant; a chain of names leads
  // to it; a name bound to a non-value stands for itself.
  Env env = core::env_new();
  // The chain alias -> k ends at a list value, which becomes the atom; `g` is bound to a lambda,
  // which is no value, so it lowers to its own name.
  core::env_bind(env, "k", mk::list({mk::int_(1), mk::int_(2)}));
  core::env_bind(env, "alias", v("k"));
  core::env_bind(env, "g", mk::lam({"z"}, v("z")));
  AnfContext ctx = anf_context_new("f", {}, {}, env);
  EXPECT_EQ(testing_support::atom_text(*anf_lower_expr(ctx, v("alias"))), "[1, 2]");
  EXPECT_EQ(testing_support::atom_text(*anf_lower_expr(ctx, v("g"))), "g");

  // A constant nested beyond what the stack holds is refused.
  Expr deep = mk::int_(1);
  // 30000 levels of one-element lists; the depth is reported as an error rather than followed
  // down.
  for (int i = 0; i < 30000; ++i) deep = mk::list(one(std::move(deep)));
  Env deep_env = core::env_new();
  core::env_bind(deep_env, "k", std::move(deep));
  AnfContext deep_ctx = anf_context_new("f", {}, {}, deep_env);
  Result<CoreValue> too_deep = anf_lower_expr(deep_ctx, v("k"));
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(error_text(too_deep.error()), "unsupported core expression for jax: term is nested too deeply");

  // A cycle is refused, not followed for ever.
  Env cyclic = core::env_new();
  // x leads to y, whose list holds x again, so following bindings would never end; the error names
  // `x`, the variable lowering started from.
  core::env_bind(cyclic, "x", v("y"));
  core::env_bind(cyclic, "y", mk::list({v("x")}));
  AnfContext loop = anf_context_new("f", {}, {}, cyclic);
  Result<CoreValue> r = anf_lower_expr(loop, v("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "unsupported core expression for jax: JAX ANF cannot lower expression `x`");
}

TEST(AnfLower, FoldsIntegerArithmeticAsEvaluationDoes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* head;
    int64_t a, b;
    std::string atom;  // the folded literal, or the statement's callee
  };
  // Division folds as floor division: 7 / -2 and -7 / 2 both give -4, rounding toward negative
  // infinity, while -8 / 2 is exact. Division by zero, kMin / -1 and a negative power stay as
  // statements, so their expected atom is the callee. 3 to the 41st wraps to the negative value
  // shown.
  const Case cases[] = {
      {"__add__", 2, 3, "5"},
      {"__sub__", 2, 3, "-1"},
      {"__mul__", -4, 3, "-12"},
      {"__truediv__", 7, 2, "3"},
      {"__truediv__", 7, -2, "-4"},
      {"__truediv__", -7, 2, "-4"},
      {"__truediv__", -7, -2, "3"},
      {"__truediv__", -8, 2, "-4"},
      {"larger", -1, 4, "4"},
      {"smaller", -1, 4, "-1"},
      {"__truediv__", 7, 0, "__truediv__"},
      {"__truediv__", kMin, -1, "__truediv__"},
      // Overflow wraps as int64 arithmetic does at run time.
      {"__mul__", kMax, 2, "-2"},
      {"__add__", kMax, 1, std::to_string(kMin)},
      {"__sub__", kMin, 1, std::to_string(kMax)},
      {"__pow__", 2, 3, "8"},
      {"__pow__", -3, 3, "-27"},
      {"__pow__", 0, 0, "1"},
      {"__pow__", 3, 41, "-420491770248316829"},
      {"__pow__", 2, -1, "__pow__"},
  };
  // A fresh context per case, so the statement count read below belongs to that case alone.
  for (const Case& c : cases) {
    AnfContext ctx = anf_context_new("f", {}, {}, core::env_new());
    Result<CoreValue> r = anf_lower_expr(ctx, call(c.head, {mk::int_(c.a), mk::int_(c.b)}));
    ASSERT_TRUE(r) << c.head << " " << error_text(r.error());
    // No statement means the call folded and the atom is the literal; otherwise exactly one App
    // statement must remain, and its callee is checked.
    if (ctx.statements.empty()) {
      EXPECT_EQ(testing_support::atom_text(*r), c.atom) << c.head << "(" << c.a << ", " << c.b << ")";
    } else {
      ASSERT_EQ(ctx.statements.size(), 1u);
      EXPECT_EQ(as<AnfStmtKind::App>(ctx.statements[0].kind)->callee, c.atom) << c.a << ", " << c.b;
    }
  }
  // One literal and one variable: no folding.
  AnfContext ctx = anf_context_new("f", formals({{"y", i64()}}), {}, core::env_new());
  // `y` is a formal, so only one operand is a literal and the addition stays a statement.
  ASSERT_TRUE(anf_lower_expr(ctx, call("__add__", {mk::int_(2), v("y")})));
  EXPECT_EQ(ctx.statements.size(), 1u);

  // A negated literal folds too (a let of -1 is a constant), wrapping at the
  // bottom of the range; a negated variable does not.
  const std::pair<Expr, std::string> unary[] = {
      {call("__neg__", {mk::int_(3)}), "-3"},
      {call("__neg__", {call("__mul__", {mk::int_(2), mk::int_(3)})}), "-6"},
      {call("__neg__", {mk::int_(kMin)}), std::to_string(kMin)},
      {call("__pos__", {mk::int_(4)}), "4"},
  };
  // Each unary term gets its own context; the nested __mul__ inside __neg__ must fold as well,
  // leaving no statement at all.
  for (const auto& [term, atom] : unary) {
    AnfContext c = anf_context_new("f", {}, {}, core::env_new());
    Result<CoreValue> r = anf_lower_expr(c, term);
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_TRUE(c.statements.empty()) << atom;
    EXPECT_EQ(testing_support::atom_text(*r), atom);
  }
  // Negating the formal `y` cannot fold, so it emits one statement.
  AnfContext neg = anf_context_new("f", formals({{"y", i64()}}), {}, core::env_new());
  ASSERT_TRUE(anf_lower_expr(neg, call("__neg__", {v("y")})));
  EXPECT_EQ(neg.statements.size(), 1u);
}

TEST(AnfLower, LoopsLiftBothLambdasWithTheStateAsTheirOneFormal) {
  // loopy(0, \\s t. s < 10, \\s. s + 1), twice: numbers 0 and 1, then 2 and 3.
  // Only the first parameter of a lambda becomes a formal.
  auto loop = [] {
    return call("loopy", {mk::int_(0), mk::lam({"s", "t"}, call("__lt__", {v("s"), mk::int_(10)})),
                          mk::lam({"s"}, call("__add__", {v("s"), mk::int_(1)}))});
  };
  // Both loops lower into one context, so helper numbers keep climbing across them (0 and 1, then
  // 2 and 3), while temporaries count on their own (tmp0, then tmp1).
  AnfContext ctx = anf_context_new("main", {}, {}, core::env_new());
  ASSERT_TRUE(anf_lower_expr(ctx, loop()));
  ASSERT_TRUE(anf_lower_expr(ctx, loop()));
  std::string text;
  // Outer statements print at indent 0; each lifted helper prints nested under the statement that
  // uses it, with its own `<helper>__tmp` names. The statement's callee is `loop`, and the lambdas
  // are replaced by the lifted helpers' names.
  for (const AnfStatement& st : ctx.statements) testing_support::statement_text(text, st, 0);
  EXPECT_EQ(text,
            "main__tmp0: i64 = loop(0, main__loopy_cond__0, main__loopy_body__1)\n"
            "  main__loopy_cond__0(s: i64) -> Bool\n"
            "    main__loopy_cond__0__tmp0: Bool = __lt__(s, 10)\n"
            "    return main__loopy_cond__0__tmp0\n"
            "  main__loopy_body__1(s: i64) -> i64\n"
            "    main__loopy_body__1__tmp0: i64 = __add__(s, 1)\n"
            "    return main__loopy_body__1__tmp0\n"
            "main__tmp1: i64 = loop(0, main__loopy_cond__2, main__loopy_body__3)\n"
            "  main__loopy_cond__2(s: i64) -> Bool\n"
            "    main__loopy_cond__2__tmp0: Bool = __lt__(s, 10)\n"
            "    return main__loopy_cond__2__tmp0\n"
            "  main__loopy_body__3(s: i64) -> i64\n"
            "    main__loopy_body__3__tmp0: i64 = __add__(s, 1)\n"
            "    return main__loopy_body__3__tmp0\n");
}

TEST(AnfLower, CastsKeepTheirTargetAsWritten) {
  // The target type stays in the statement as its second argument and also gives the statement its
  // type, f32.
  EXPECT_EQ(lowered_text("main", formals({{"y", i64()}}), call("cast", {v("y"), f32()})),
            "main(y: i64) -> f32\n"
            "  main__tmp0: f32 = cast(y, f32)\n"
            "  return main__tmp0\n");
}

TEST(AnfLower, FusedPrimitivesTakeTheirTypeFromTheLastArgument) {
  // The declared result, a 2x3 f32 tensor, goes in as the seventh and last argument.
  const Expr result = tensor_of(f32(), {mk::int_(2), mk::int_(3)});
  const Expr term = call("__jax_dot_general",
                         {v("a"), v("b"), mk::list({mk::int_(1)}), mk::list({mk::int_(0)}), mk::list({}),
                          mk::list({}), core::clone_expr(result)});
  // The operands are 2x4 and 4x3, consistent with the declared 2x3 result. The printed statement
  // keeps six arguments; the last argument's type is the statement's type and is not printed among
  // them.
  AnfContext ctx = anf_context_new("main", formals({{"a", tensor_of(f32(), {mk::int_(2), mk::int_(4)})},
                                                    {"b", tensor_of(f32(), {mk::int_(4), mk::int_(3)})}}),
                                   {}, core::env_new());
  ASSERT_TRUE(anf_lower_expr(ctx, term));
  ASSERT_EQ(ctx.statements.size(), 1u);
  std::string text;
  testing_support::statement_text(text, ctx.statements[0], 0);
  EXPECT_EQ(text, "main__tmp0: Tensor[f32][[2, 3]] = __jax_dot_general(a, b, [1], [0], [], [])\n");
}

// ---------------------------------------------------------------------------
// map

TEST(AnfMap, SliceTypesAndLeadingDimensions) {
  struct Case {
    Expr type;
    std::string dim, slice;
  };
  // Each case gives the mapped argument's type, its expected leading dimension and the slice type
  // left after removing that dimension; a one-dimensional tensor slices to its scalar element
  // type.
  const Case cases[] = {
      {tensor_of(f32(), {v("n")}), "n", "f32"},
      {tensor_of(f32(), {v("n"), mk::int_(3)}), "n", "Tensor[f32][[3]]"},
      {tensor_of(i64(), {mk::int_(2), v("m"), mk::int_(3)}), "2", "Tensor[i64][[m, 3]]"},
  };
  for (const Case& c : cases) {
    // `v("x")` is the argument's term, which messages name, as the `found `i64` in `x`` error
    // below shows.
    Result<MapArgDims> r = anf_lower_map_arg(c.type, core::env_new(), v("x"));
    ASSERT_TRUE(r) << error_text(r.error());
    EXPECT_EQ(core::fmt_expr(r->dim), c.dim);
    EXPECT_EQ(core::fmt_expr(r->elem_type), c.slice);
  }
  // The shape is evaluated under the environment.
  Env env = core::env_new();
  // The shape is the variable `s`, not a list; the environment maps it to [4], so the leading
  // dimension evaluates to 4.
  core::env_bind(env, "s", mk::list({mk::int_(4)}));
  Result<MapArgDims> r = anf_lower_map_arg(mk::tensor_t(f32(), v("s")), env, v("x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(core::fmt_expr(r->dim), "4");
}

TEST(AnfMap, ExtentAndBroadcastOfLeadingDimensions) {
  struct Case {
    ExprList dims;
    std::string expected;  // extent, then each argument's broadcast ("-": none)
  };
  // The expected text gives the extent, then one entry per argument. For example, {1, 5} gives
  // extent 5 with the first argument broadcast to 5, and {3, 1, n} gives extent 3 with only the 1
  // broadcast to 3. A symbolic extent prints as the argument that carries it, so {1, n} gives
  // arg1.
  const Case cases[] = {
      {{mk::int_(1), mk::int_(5)}, "5; 5 -"},
      {{mk::int_(1), v("n")}, "arg1; arg1 -"},
      {{mk::int_(0), mk::int_(1)}, "0; - 0"},
      {{mk::int_(1), mk::int_(1)}, "1; - -"},
      {{v("n"), mk::int_(3)}, "arg0; - -"},
      {{mk::int_(3), mk::int_(1), v("n")}, "3; - 3 -"},
      {{mk::int_(1), mk::int_(0)},
       "error: unsupported core expression for jax: JAX ANF cannot broadcast mapped dimension 0 to a nonzero target"},
      {{mk::int_(0), v("n")},
       "error: unsupported core expression for jax: JAX ANF cannot broadcast mapped dimension 0 to a nonzero target"},
  };
  for (const Case& c : cases) {
    std::vector<MapArgDims> dims;
    CoreValueList atoms;
    for (const Expr& d : c.dims) {
      // Only the leading dimension matters here; the slice type is a placeholder. Atoms are named
      // a0, a1, ... after their position.
      dims.push_back(MapArgDims{core::clone_expr(d), f32()});
      atoms.push_back(CoreValue::Var{"a" + std::to_string(atoms.size())});
    }
    Result<MapBroadcast> r = anf_broadcast_map_args(std::move(atoms), dims);
    std::string got;
    if (!r) {
      got = "error: " + error_text(r.error());
    } else {
      got = testing_support::extent_text(r->extent) + ";";
      for (const AnfMapArg& arg : r->args) got += " " + (arg.broadcast ? testing_support::extent_text(*arg.broadcast) : "-");
    }
    EXPECT_EQ(got, c.expected);
  }
}

// ---------------------------------------------------------------------------
// Messages, as users read them

TEST(AnfLower, EveryMessage) {
  // Each case lists only the text after the shared prefix, which the comparison adds.
  const std::string jax = "unsupported core expression for jax: ";
  const Expr lam = mk::lam({"z"}, v("z"));
  const Expr vec = tensor_of(f32(), {mk::int_(3)});
  // One scope serves every case: an integer, a tuple to destructure, tensors with leading
  // dimensions 3, 1 and 0 for map and broadcasting, and `s`, whose shape is a variable rather than
  // a list.
  TypeMap types;
  types.insert("x", i64());
  types.insert("t", mk::tuple_t({i64(), f32(), i64()}));
  types.insert("v", core::clone_expr(vec));
  types.insert("w", tensor_of(f32(), {mk::int_(1)}));
  types.insert("z0", tensor_of(f32(), {mk::int_(0)}));
  types.insert("s", mk::tensor_t(f32(), v("shape")));
  auto loopy = [&](Expr cond, Expr body) { return call("loopy", {mk::int_(0), std::move(cond), std::move(body)}); };
  struct Case {
    Expr term;
    std::string message;
  };
  // Arity errors report the expected and the actual counts. `loopy` refuses a non-lambda condition
  // or body, and a lambda with no formals for either part. The 1 against 0 broadcast case maps `w`
  // and `z0`.
  const Case cases[] = {
      {core::clone_expr(lam), "JAX ANF cannot use a lambda as a value here"},
      {i64(), "JAX ANF cannot lower expression `i64`"},
      {mk::qvar("pi", "math"), "JAX ANF cannot lower expression `pi`"},
      {mk::in_memory_tensor(nullptr, core::clone_expr(vec)),
       "JAX backend does not support in-memory tensors; pass tensors as explicit runtime arguments"},
      {mk::list({mk::todo()}), "JAX ANF cannot lower `Expr::Todo` as a value"},
      {mk::let({"a", "b"}, v("t"), v("a")),
       "JAX ANF expected tuple type with 2 elements for destructuring, found `Tuple(i64, f32, i64)`"},
      {mk::app(core::clone_expr(lam), {mk::int_(1)}), "JAX ANF only supports named applications, found `\\(z,) => z`"},
      {mk::app(mk::qvar("sum", "np"), {v("x")}), "JAX ANF only supports unqualified variables, found `sum`"},
      {call("__jax_dot_general", {v("x")}), "`__jax_dot_general` expects 7 arguments, got 1"},
      {call("__jax_reduce_window_avg", {}), "`__jax_reduce_window_avg` expects 5 arguments, got 0"},
      {call("__jax_conv_general_dilated", {v("x")}), "`__jax_conv_general_dilated` expects 8 arguments, got 1"},
      {call("cast", {v("x")}), "`cast` expects 2 arguments, got 1"},
      {call("loopy", {mk::int_(0)}), "`loopy` expects 3 arguments, got 1"},
      {loopy(mk::int_(1), core::clone_expr(lam)), "`loopy` condition must be a lambda"},
      {loopy(core::clone_expr(lam), mk::int_(1)), "`loopy` body must be a lambda"},
      {loopy(mk::lam({}, v("x")), core::clone_expr(lam)), "`loopy` condition lambda needs one formal"},
      {loopy(core::clone_expr(lam), mk::lam({}, v("x"))), "`loopy` body lambda needs one formal"},
      {call("map", {}), "`map` expects a function argument"},
      {call("map", {v("x"), v("v")}), "`map` expects a lambda function, found `x`"},
      {call("map", {core::clone_expr(lam)}), "`map` expects at least one mapped argument"},
      {call("map", {core::clone_expr(lam), v("x")}), "JAX ANF map argument must be a tensor, found `i64` in `x`"},
      {call("map", {core::clone_expr(lam), v("s")}), "JAX ANF map argument shape must be a concrete list, found `shape`"},
      {call("map", {mk::lam({"p", "q"}, v("p")), v("w"), v("z0")}),
       "JAX ANF cannot broadcast mapped dimension 0 to a nonzero target"},
      {call("adapt", {core::clone_expr(lam)}), "`adapt` expects at least 2 arguments, got 1"},
      {call("adapt", {mk::int_(1), v("x")}), "`adapt` update must be a lambda or named helper, found `1`"},
      {call("adapt", {mk::qvar("step", "opt"), v("x")}),
       "`adapt` update must be a lambda or named helper, found `step`"},
      {call("adapt", {mk::lam({"p", "g"}, v("p")), v("x"), v("x"), v("x")}), "`adapt` helper expects 3 formals, got 2"},
  };
  for (const Case& c : cases) {
    // A fresh context per case keeps statements emitted before one failure from reaching the next
    // case.
    AnfContext ctx = anf_context_new("main", {}, types, core::env_new());
    Result<CoreValue> r = anf_lower_expr(ctx, c.term);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(error_text(r.error()), jax + c.message);
  }

  // A formal that neither the signature nor the scope types.
  const Expr fn = mk::lam({"x", "y"}, v("x"));
  // The signature types only `x`, and the scope is empty, so `y` has no type from either source
  // and lowering fails naming it.
  const Expr sig = mk::pi({}, {mk::explicit_("x", i64())}, i64());
  Result<AnfFunction> r = anf_lower_function_for_pipeline("main", *as<Expr::Lam>(fn), *as<Expr::Pi>(sig), {},
                                                          core::env_new());
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), jax + "missing type for formal `y`");
}

TEST(AnfLower, FormalsComeFromTheSignatureThenTheScope) {
  // The lambda takes `y` before `x`, and the formals follow the lambda's order, each typed from
  // the signature first and from the scope otherwise.
  const Expr fn = mk::lam({"y", "x"}, call("__add__", {v("x"), v("y")}));
  // The first explicit parameter of a name wins; implicit ones are no formals.
  const Expr sig = mk::pi({mk::implicit("n", i64())},
                          {mk::explicit_("x", i64()), mk::explicit_("x", f32())}, i64());
  // The scope types x as f32, but the signature's first `x: i64` wins; `y` is absent from the
  // signature and falls back to the scope's i64.
  TypeMap types;
  types.insert("y", i64());
  types.insert("x", f32());
  Result<AnfFunction> r =
      anf_lower_entry_function("main", *as<Expr::Lam>(fn), *as<Expr::Pi>(sig), types, core::env_new());
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(function_text(*r),
            "main(y: i64, x: i64) -> i64\n"
            "  main__tmp0: i64 = __add__(x, y)\n"
            "  return main__tmp0\n");
}

TEST(AnfLower, InferenceErrorsComeThroughWithTheirSnippet) {
  // A real source file, so the error can quote the line its location points into.
  const fs::TempFolder dir("ormik-anf-test");
  const std::string file = dir / "anf_infer.py";
  {
    std::ofstream out(file);
    out << "def f(x: int, b: bool):\n"
           "    return x + b\n";
  }
  // The location points at `b` on the file's second line, as the expected `2:16-17` and the caret
  // under `b` show.
  const SourceLoc loc{2, 16, {2, 2}, {16, 17}, Symbol::intern(file)};
  const Expr body = call("__add__", {v("x"), mk::var("b", loc)});
  Result<AnfFunction> r = lower("f", formals({{"x", i64()}, {"b", mk::bool_t()}}), body);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()),
            "cannot apply `__add__` to `b`:\n"
            "`i64` != `Bool`\n"
            "  --> " + file + ":2:16-17\n"
            "  2 |     return x + b\n"
            "    |                ^");
}

// Straight-line code applies one operation to values of one type again and
// again, and lowering types such repeats once; whatever else the type
// depends on must still tell them apart.
TEST(AnfLower, RepeatedOperationsKeepTheirOwnTypes) {
  // Wraps from the last binding inward, so the first binding ends up outermost and each later
  // binding sees the names before it.
  auto lets = [](std::vector<std::pair<const char*, Expr>> bindings, Expr body) {
    for (size_t i = bindings.size(); i-- > 0;) {
      body = mk::let({bindings[i].first}, std::move(bindings[i].second), std::move(body));
    }
    return body;
  };
  std::vector<std::pair<const char*, Expr>> bindings;
  bindings.emplace_back("a", call("__add__", {v("x"), mk::float_(1.0)}));
  bindings.emplace_back("b", call("__add__", {v("y"), mk::float_(1.0)}));  // another argument type
  bindings.emplace_back("c", call("__add__", {v("x"), mk::float_(1.0)}));  // a repeat
  bindings.emplace_back("d", call("iota", {mk::int_(3)}));
  bindings.emplace_back("e", call("iota", {mk::int_(4)}));  // another literal
  bindings.emplace_back("n", mk::int_(5));
  bindings.emplace_back("f", call("iota", {v("n")}));
  bindings.emplace_back("m", mk::int_(6));
  bindings.emplace_back("g", call("iota", {v("m")}));  // an i64 like n, bound to another constant
  bindings.emplace_back("h", call("iota", {v("k")}));  // an i64 standing for a run-time value
  Expr body = lets(std::move(bindings), mk::tuple({v("a"), v("b"), v("c"), v("d"), v("e"), v("f"), v("g"), v("h")}));
  Result<AnfFunction> r = lower("main", formals({{"x", tensor_of(f32(), {mk::int_(3)})},
                                                 {"y", tensor_of(f32(), {mk::int_(2)})},
                                                 {"k", i64()}}),
                                std::move(body));
  ASSERT_TRUE(r) << error_text(r.error());
  std::string types;
  // The constants n and m are substituted and emit nothing; every other binding gives a temporary
  // and then its named copy, 16 lines for 8 bindings. f and g differ (5 against 6) though n and m
  // are both i64, and h keeps the run-time k.
  for (const AnfStatement& st : r->statements) types += st.name + ": " + core::fmt_expr(st.ty) + "\n";
  EXPECT_EQ(types,
            "main__tmp0: Tensor[f32][[3]]\n"
            "a: Tensor[f32][[3]]\n"
            "main__tmp1: Tensor[f32][[2]]\n"
            "b: Tensor[f32][[2]]\n"
            "main__tmp2: Tensor[f32][[3]]\n"
            "c: Tensor[f32][[3]]\n"
            "main__tmp3: Tensor[i64][[3]]\n"
            "d: Tensor[i64][[3]]\n"
            "main__tmp4: Tensor[i64][[4]]\n"
            "e: Tensor[i64][[4]]\n"
            "main__tmp5: Tensor[i64][[5]]\n"
            "f: Tensor[i64][[5]]\n"
            "main__tmp6: Tensor[i64][[6]]\n"
            "g: Tensor[i64][[6]]\n"
            "main__tmp7: Tensor[i64][[k]]\n"
            "h: Tensor[i64][[k]]\n");
}

// Unknowns in the enclosing scope's types (from an earlier check) are
// renumbered apart from the inference's own, as `type_check_infer` does.
TEST(AnfLower, ScopeTypesWithUnknownsAreInferredApart) {
  TypeMap types;
  // `mk::unknown(0)` in a scope type marks the context as possibly holding unknowns.
  types.insert("c", tensor_of(f32(), {mk::unknown(0)}));
  AnfContext ctx = anf_context_new("f", {}, types, core::env_new());
  EXPECT_TRUE(ctx.types_may_hold_unknowns);
  const Expr term = call("__add__", {v("c"), mk::float_(1.0)});
  Result<CoreValue> r = anf_lower_expr(ctx, term);
  // Lowering must succeed or fail exactly as `type_check_infer` does on the same term and scope;
  // the types are compared only on success.
  Result<Expr> expected = core::type_check_infer(term, types, core::env_new());
  ASSERT_EQ(bool(r), bool(expected));
  if (r) {
    ASSERT_EQ(ctx.statements.size(), 1u);
    EXPECT_EQ(core::fmt_expr(ctx.statements[0].ty), core::fmt_expr(*expected));
  }

  // Formals with no unknowns leave the flag false, and binding one name whose type holds an
  // unknown sets it.
  AnfContext settled = anf_context_new("f", formals({{"x", tensor_of(f32(), {v("n")})}}), {}, core::env_new());
  EXPECT_FALSE(settled.types_may_hold_unknowns);
  anf_bind_typed_name(settled, "u", tensor_of(f32(), {mk::unknown(3)}));
  EXPECT_TRUE(settled.types_may_hold_unknowns);
}

// The first inference in a scope types the term bottom-up, each node with
// its typed float or tensor operands standing in as variables; every
// statement must still carry the type its term has when inferred whole
// (debug builds check each one). An operand typed only by a defaulted
// literal, or an integer a type is computed from, stays written out.
TEST(AnfLower, TermsTypedBottomUpKeepTheirWholeTypes) {
  // Both inputs are 3x2, so indexing a row yields a length-2 vector, which every map and product
  // below works on.
  const Expr rows = tensor_of(f32(), {mk::int_(3), mk::int_(2)});
  // x[i] * y[i]: two row reads and a product, three statements per call.
  auto product = [](int64_t i) {
    return call("__mul__", {mk::index(v("x"), {mk::at(mk::int_(i))}), mk::index(v("y"), {mk::at(mk::int_(i))})});
  };
  auto add = [](Expr a, Expr b) {
    return call("map", {mk::lam({"a", "b"}, call("__add__", {v("a"), v("b")})), std::move(a), std::move(b)});
  };
  // A flat sum as the mapper leaves it, a let cutting it in two.
  Expr body = call("__add__", {add(v("t"), product(2)),
                               call("__mul__", {mk::tensor({mk::float_(1.0), mk::float_(2.0)}), mk::float_(3.0)})});
  body = mk::let({"t"}, add(product(0), product(1)), std::move(body));
  body = mk::tuple({std::move(body), call("iota", {call("__add__", {v("k"), mk::int_(1)})})});
  // k is bound to the constant 2, so iota(k + 1) folds to iota(3) and types as Tensor[i64][[3]].
  body = mk::let({"k"}, mk::int_(2), std::move(body));
  // The constant tensor times 3.0 types as f64 from its defaulted float literals, yet adding it to
  // the f32 map result gives f32. Both types must equal those of inferring each term whole.
  EXPECT_EQ(lowered_text("f", formals({{"x", rows}, {"y", rows}}), std::move(body)),
            "f(x: Tensor[f32][[3, 2]], y: Tensor[f32][[3, 2]]) -> Tuple(Tensor[f32][[2]], Tensor[i64][[3]])\n"
            "  f__tmp0: Tensor[f32][[2]] = x[0]\n"
            "  f__tmp1: Tensor[f32][[2]] = y[0]\n"
            "  f__tmp2: Tensor[f32][[2]] = __mul__(f__tmp0, f__tmp1)\n"
            "  f__tmp3: Tensor[f32][[2]] = x[1]\n"
            "  f__tmp4: Tensor[f32][[2]] = y[1]\n"
            "  f__tmp5: Tensor[f32][[2]] = __mul__(f__tmp3, f__tmp4)\n"
            "  f__tmp6: Tensor[f32][[2]] = map[2] f__map__0(f__tmp2, f__tmp5)\n"
            "    f__map__0(a: f32, b: f32) -> f32\n"
            "      f__map__0__tmp0: f32 = __add__(a, b)\n"
            "      return f__map__0__tmp0\n"
            "  t: Tensor[f32][[2]] = f__tmp6\n"
            "  f__tmp7: Tensor[f32][[2]] = x[2]\n"
            "  f__tmp8: Tensor[f32][[2]] = y[2]\n"
            "  f__tmp9: Tensor[f32][[2]] = __mul__(f__tmp7, f__tmp8)\n"
            "  f__tmp10: Tensor[f32][[2]] = map[2] f__map__1(t, f__tmp9)\n"
            "    f__map__1(a: f32, b: f32) -> f32\n"
            "      f__map__1__tmp0: f32 = __add__(a, b)\n"
            "      return f__map__1__tmp0\n"
            "  f__tmp11: Tensor[f64][[2]] = __mul__(tensor[1.0, 2.0], 3.0)\n"
            "  f__tmp12: Tensor[f32][[2]] = __add__(f__tmp10, f__tmp11)\n"
            "  f__tmp13: Tensor[i64][[3]] = iota(3)\n"
            "  return (f__tmp12, f__tmp13)\n");
}

// Deep terms lower on small stack frames: per level of nesting, lowering
// takes less stack than the type checker it calls, so whatever the checker
// accepts (about a thousand nested applications, two thousand nested
// literals) lowers. An integer application is typed on its whole subterm
// (its operands may be sizes that a type reads), which is why this stays at
// a few hundred.
TEST(AnfLower, DeepTermsLower) {
  Expr term = v("x");
  const int depth = 150;
  // 150 nested negations of the formal x: none can fold, so each one emits a statement.
  for (int i = 0; i < depth; ++i) term = call("__neg__", {std::move(term)});
  Result<AnfFunction> r = lower("f", formals({{"x", i64()}}), std::move(term));
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(r->statements.size(), static_cast<size_t>(depth));

  Expr nested = v("x");
  // 1990 nested one-element tuples around an atom form a single value, so the return atom holds
  // them all and no statement is emitted.
  for (int i = 0; i < 1990; ++i) nested = mk::tuple(one(std::move(nested)));
  Result<AnfFunction> t = lower("f", formals({{"x", i64()}}), std::move(nested));
  ASSERT_TRUE(t) << error_text(t.error());
  EXPECT_TRUE(t->statements.empty());
}

}  // namespace
}  // namespace ormik::backends::jax

namespace ormik::backends::jax {
namespace {

// Lowering infers the types of `map`, indexing and tuple reads with the
// passes' rules for them.
TEST(AnfLowerTyped, MapsIndexingAndTupleReads) {
  TypeMap types;
  // `n` is typed as i64 in the scope, so b's leading dimension is a known size variable.
  types.insert("n", i64());
  // a's leading 1 is broadcast to b's symbolic n: the map prints `a to arg1` and takes extent arg1
  // from the second argument.
  const Expr a = tensor_of(f32(), {mk::int_(1), mk::int_(3)});
  const Expr b = tensor_of(f32(), {v("n"), mk::int_(3)});
  const Expr loop = call("loopy", {mk::int_(0), mk::lam({"s"}, call("__lt__", {v("s"), mk::int_(3)})),
                                   mk::lam({"s"}, call("__add__", {v("s"), mk::int_(1)}))});
  // Mapping over [[n, 3]] removes the leading dimension, so the lifted helper's formals are
  // 3-element vectors. The loop's lambdas each take one formal and lift as before, their helper
  // numbers following the map's.
  const Expr body = mk::let({"m"}, call("map", {mk::lam({"x", "y"}, call("__mul__", {v("x"), v("y")})), v("a"), v("b")}),
                            mk::tuple({v("m"), loop}));
  Result<AnfFunction> r = lower("main", formals({{"a", a}, {"b", b}}), body, types);
  ASSERT_TRUE(r) << error_text(r.error());
  EXPECT_EQ(function_text(*r),
            "main(a: Tensor[f32][[1, 3]], b: Tensor[f32][[n, 3]]) -> Tuple(Tensor[f32][[n, 3]], i64)\n"
            "  main__tmp0: Tensor[f32][[n, 3]] = map[arg1] main__map__0(a to arg1, b)\n"
            "    main__map__0(x: Tensor[f32][[3]], y: Tensor[f32][[3]]) -> Tensor[f32][[3]]\n"
            "      main__map__0__tmp0: Tensor[f32][[3]] = __mul__(x, y)\n"
            "      return main__map__0__tmp0\n"
            "  m: Tensor[f32][[n, 3]] = main__tmp0\n"
            "  main__tmp1: i64 = loop(0, main__loopy_cond__1, main__loopy_body__2)\n"
            "    main__loopy_cond__1(s: i64) -> Bool\n"
            "      main__loopy_cond__1__tmp0: Bool = __lt__(s, 3)\n"
            "      return main__loopy_cond__1__tmp0\n"
            "    main__loopy_body__2(s: i64) -> i64\n"
            "      main__loopy_body__2__tmp0: i64 = __add__(s, 1)\n"
            "      return main__loopy_body__2__tmp0\n"
            "  return (m, main__tmp1)\n");

  // A vector maps to scalars; its slices read the enclosing function's names.
  const Expr vec = tensor_of(f32(), {mk::int_(4)});
  // The vector's length 4 becomes the map's extent, and its scalar slices make the helper's formal
  // f32. `k` is read from the enclosing function without being a formal of the helper.
  EXPECT_EQ(lowered_text("f", formals({{"v", vec}, {"k", f32()}}),
                         call("map", {mk::lam({"e"}, call("__add__", {v("e"), v("k")})), v("v")})),
            "f(v: Tensor[f32][[4]], k: f32) -> Tensor[f32][[4]]\n"
            "  f__tmp0: Tensor[f32][[4]] = map[4] f__map__0(v)\n"
            "    f__map__0(e: f32) -> f32\n"
            "      f__map__0__tmp0: f32 = __add__(e, k)\n"
            "      return f__map__0__tmp0\n"
            "  return f__tmp0\n");

  const Expr matrix = tensor_of(f32(), {mk::int_(4), mk::int_(5)});
  const Expr pair = mk::tuple_t({i64(), f32()});
  // x[i, :] keeps the second dimension, 5; x[1:] on four rows leaves 3 rows of 5; reading the
  // tuple at index 1 gives its f32.
  EXPECT_EQ(lowered_text("f", formals({{"x", matrix}, {"i", i64()}, {"t", pair}}),
                         mk::tuple({mk::index(v("x"), {mk::at(v("i")), mk::all()}),
                                    mk::index(v("x"), {mk::slice(mk::bound(mk::int_(1)), mk::default_stop())}),
                                    call("__tuple_get__", {v("t"), mk::int_(1)})})),
            "f(x: Tensor[f32][[4, 5]], i: i64, t: Tuple(i64, f32)) -> Tuple(Tensor[f32][[5]], Tensor[f32][[3, 5]], f32)\n"
            "  f__tmp0: Tensor[f32][[5]] = x[i, :]\n"
            "  f__tmp1: Tensor[f32][[3, 5]] = x[1:]\n"
            "  f__tmp2: f32 = __tuple_get__(t, 1)\n"
            "  return (f__tmp0, f__tmp1, f__tmp2)\n");
}

}  // namespace
}  // namespace ormik::backends::jax

namespace ormik::backends::jax {
namespace {

// An update lambda's formals take the trees' leaf types when the scope does
// not type its parameters; a named helper is applied by tree map.
TEST(AnfLowerTyped, AdaptLiftsItsUpdateOrCallsTheHelper) {
  const Expr pair = mk::tuple_t({f32(), f32()});
  TypeMap types;
  // `step` is given a Pi type of two f32 parameters returning f32, so it can be applied to each
  // pair of leaves.
  types.insert("step", mk::pi({}, {mk::explicit_("a", f32(), 0), mk::explicit_("b", f32(), 0)}, f32()));
  // The scope types neither `w` nor `d`, so the lifted helper's formals take f32, the leaf type of
  // the tuples `p` and `g`.
  Result<AnfFunction> lifted =
      lower("main", formals({{"p", pair}, {"g", pair}}),
            call("adapt", {mk::lam({"w", "d"}, call("__sub__", {v("w"), v("d")})), v("p"), v("g")}), types);
  ASSERT_TRUE(lifted) << error_text(lifted.error());
  EXPECT_EQ(function_text(*lifted),
            "main(p: Tuple(f32, f32), g: Tuple(f32, f32)) -> Tuple(f32, f32)\n"
            "  main__tmp0: Tuple(f32, f32) = adapt main__adapt_helper__0(p, g)\n"
            "    main__adapt_helper__0(w: f32, d: f32) -> f32\n"
            "      main__adapt_helper__0__tmp0: f32 = __sub__(w, d)\n"
            "      return main__adapt_helper__0__tmp0\n"
            "  return main__tmp0\n");
  // Without `step` among the scope's types, inference reports it as a free variable.
  EXPECT_EQ(lowered_text("main", formals({{"p", pair}, {"g", pair}}), call("adapt", {v("step"), v("p"), v("g")})),
            "error: free variable `step`");
  // With its type known, the named helper stays the first argument of a single `adapt` statement
  // instead of being lifted into a helper function.
  Result<AnfFunction> named = lower("main", formals({{"p", pair}, {"g", pair}}),
                                    call("adapt", {v("step"), v("p"), v("g")}), types);
  ASSERT_TRUE(named) << error_text(named.error());
  EXPECT_EQ(function_text(*named),
            "main(p: Tuple(f32, f32), g: Tuple(f32, f32)) -> Tuple(f32, f32)\n"
            "  main__tmp0: Tuple(f32, f32) = adapt(step, p, g)\n"
            "  return main__tmp0\n");
}

}  // namespace
}  // namespace ormik::backends::jax
