/*
 * Checks the text that the JAX backend emits, one layer at a time: single primitive applications
 * through codegen_emit_app, cast dtypes, static shape expressions, literal atoms and small text
 * helpers, then whole functions through generate. Each result is folded into one string, either
 * the emitted Python or "error: " followed by the message, so one table of expected strings covers
 * successes and failures alike. Each check builds a fresh CodegenEmitter or calls generate anew,
 * so no naming state carries from one case to the next. Several tests also feed their successful
 * forms back through generate, and three compare output with stored golden text.
 */
#include "backends/jax/codegen/emit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "backends/jax/codegen/test_support.h"
#include "core/builtins.h"

namespace ormik::backends::jax {
namespace {

using namespace testing_support;

// Builds a bare variable expression; the tests use it where a type or shape dimension is left
// open, such as `T` or `n`, to reach the branches that reject or skip unresolved types.
Expr tv(const char* name) { return mk::var(name); }

// Runs the full generator on a one-function program and keeps what functions_text gives back; the
// expectations hold just the def block, and a failing generate still reads as its "error: " text,
// which the map broadcast test relies on.
std::string emitted(const AnfFunction& fn) { return functions_text(generate({fn})); }

// ---------------------------------------------------------------------------
// Primitive applications

struct AppCase {
  // Name passed as the callee; a name with no form of its own falls through to a plain call of its
  // sanitized identifier, as `my-fn` becoming `my_fn(x)` shows.
  const char* callee;
  // Lowered arguments in call order; the error rows drop some to hit each callee's arity check,
  // whose message names the first missing argument index or the expected count.
  CoreValueList args;
  // Result type of the application, which picks dtypes and casts: `sqrt` with an i64 tensor result
  // appends `.astype(jnp.int64)`, and `__truediv__` with an integer result becomes
  // `jnp.floor_divide` instead of `/`.
  Expr result;
  std::string text;  // the expression, or the error message after "error: "
};

// Emits one case on a fresh emitter and flattens the PyResult into a single string, prefixing a
// failure with "error: " so it compares against the same column as a success.
std::string emit_app_text(const AppCase& c) {
  CodegenEmitter em;
  PyResult<std::string> r = codegen_emit_app(em, c.callee, c.args, c.result);
  return r ? *r : "error: " + r.error().message;
}

// Walks a table of callees, each with an argument list and a result type. It covers arity errors,
// the axis forms of reductions, dtypes of sums and means over narrow integers, random draws typed
// by the result, RNG key splitting, vjp with extra leading arguments bound through a lambda, and
// validation of `jaxlib` targets.
TEST(CodegenApp, EveryCallee) {
  // Result type shared by the `__ormik_rng_split*` rows; none of their expected texts depend on
  // it.
  const Expr key = mk::var("__ormik_jax_rng_key");
  // Reading the rows: `avg` over int8 averages with dtype=jnp.int64 and casts back to int8, while
  // `sum` over i32 keeps dtype=jnp.int32; `iota` needs a one-dimensional, static, integer tensor
  // result; `seq(1, 9, 2)` with a 4-element result becomes arange(4) * 2 + 1, giving 1, 3, 5, 7;
  // `jaxlib` requires a compile-time string whose dot-separated parts are Python identifiers, so
  // empty parts, a leading digit and the keyword `lambda` are rejected.
  const AppCase cases[] = {
      {"exp", {var("x")}, f32(), "jnp.exp(x)"},
      {"log", {var("x")}, f32(), "jnp.log(x)"},
      {"sqrt", {var("x")}, tensor_of(i64(), {mk::int_(3)}), "jnp.sqrt(x).astype(jnp.int64)"},
      {"exp", {var("x")}, mk::bool_t(), "jnp.exp(x).astype(jnp.bool_)"},
      {"sqrt", {}, f32(), "error: `sqrt` missing argument 0"},
      {"sum", {var("x")}, f32(), "jnp.sum(x, axis=None)"},
      {"sum", {var("x"), int_(1)}, f32(), "jnp.sum(x, axis=int(1))"},
      {"sum", {var("x"), int_(0), int_(2)}, f32(), "jnp.sum(x, axis=(int(0), int(2),))"},
      {"max", {var("x"), int_(0)}, f32(), "jnp.max(x, axis=int(0))"},
      {"min", {var("x")}, f32(), "jnp.min(x, axis=None)"},
      {"avg", {var("x"), int_(1)}, f32(), "jnp.mean(x, axis=int(1))"},
      // An integer average keeps its element type.
      {"avg", {var("x"), int_(1)}, tensor_of(i64(), {mk::int_(3)}), "jnp.mean(x, axis=int(1), dtype=jnp.int64)"},
      {"avg", {var("x")}, i64(), "jnp.mean(x, axis=None, dtype=jnp.int64)"},
      // A narrow one averages a 64-bit sum.
      {"avg", {var("x"), int_(0)}, tensor_of(mk::int_t(8), {mk::int_(3)}),
       "jnp.mean(x, axis=int(0), dtype=jnp.int64).astype(jnp.int8)"},
      // A sum keeps an integer element narrower than 64 bits.
      {"sum", {var("x"), int_(0)}, tensor_of(mk::int_t(32), {mk::int_(3)}),
       "jnp.sum(x, axis=int(0), dtype=jnp.int32)"},
      {"sum", {var("x")}, i64(), "jnp.sum(x, axis=None)"},
      {"permute", {var("x"), int_(1), int_(0)}, f32(), "jnp.transpose(x, axes=(int(1), int(0),))"},
      {"permute", {var("x"), int_(0)}, f32(), "jnp.transpose(x, axes=(int(0),))"},
      {"permute", {var("x")}, f32(), "jnp.transpose(x, axes=None)"},
      {"reshape", {var("x"), list({int_(6)})}, f32(), "jnp.reshape(x, tuple([6]))"},
      {"broadcast", {var("x"), list({int_(2), int_(3)})}, f32(), "jnp.broadcast_to(x, tuple([2, 3]) + tuple(jnp.shape(x)))"},
      {"rep", {list({int_(2)}), var("x")}, f32(), "jnp.broadcast_to(x, tuple([2]) + tuple(jnp.shape(x)))"},
      {"rep", {}, f32(), "error: `rep` missing argument 1"},
      {"replicate", {int_(3), var("x")}, f32(), "jnp.broadcast_to(x, (int(3),) + tuple(jnp.shape(x)))"},
      {"unsqueeze", {var("x"), int_(0)}, f32(), "jnp.expand_dims(x, axis=int(0))"},
      {"iota", {int_(3)}, tensor_of(i64(), {mk::int_(3)}), "jnp.arange(3, dtype=jnp.int64)"},
      {"iota", {}, tensor_of(i64(), {mk::int_(3), mk::int_(4)}),
       "error: JAX `iota` requires a one-dimensional tensor result type, found `Tensor[i64][[3, 4]]`"},
      {"iota", {}, tensor_of(i64(), {tv("n")}), "error: JAX `iota` requires static shape dimensions, found `n`"},
      {"iota", {}, tensor_of(f32(), {mk::int_(3)}),
       "error: JAX `iota` requires an integer tensor result type, found `f32`"},
      {"iota", {}, i64(), "error: JAX `iota` requires a tensor result type, found `i64`"},
      {"iota", {}, mk::tensor_t(i64(), tv("s")), "error: JAX `iota` requires a concrete result shape, found `s`"},
      {"seq", {int_(1), int_(9), int_(2)}, tensor_of(i64(), {mk::int_(4)}),
       "((jnp.arange(4, dtype=jnp.int64) * 2) + 1)"},
      {"seq", {int_(1)}, tensor_of(i64(), {mk::int_(4)}), "error: `seq` missing argument 2"},
      {"larger", {var("a"), var("b")}, f32(), "jnp.maximum(a, b)"},
      {"smaller", {var("a"), var("b")}, f32(), "jnp.minimum(a, b)"},
      {"append", {var("a"), var("b")}, f32(), "(a + b)"},
      {"concat", {var("a"), var("b")}, f32(), "jnp.concatenate([a, b], axis=0)"},
      {"__concat_dim__", {var("a"), var("b"), int_(1)}, f32(), "jnp.concatenate([a, b], axis=int(1))"},
      {"__concat_dim__", {var("a"), var("b")}, f32(), "error: `__concat_dim__` missing argument 2"},
      {"__slice__", {int_(1), int_(3)}, f32(), "slice(1, 3)"},
      {"__getattr__", {var("p"), str("w")}, f32(), "p[\"w\"]"},
      {"__tuple_get__", {var("t"), int_(1)}, f32(), "t[1]"},
      {"__matmul__", {var("a"), var("b")}, f32(), "(a @ b)"},
      {"__add__", {var("a"), float_(1.0)}, f32(), "(a + 1.0)"},
      {"__sub__", {var("a"), int_(-2)}, i64(), "(a - -2)"},
      {"__mul__", {var("a")}, f32(), "error: `__mul__` missing argument 1"},
      {"__pow__", {}, f32(), "error: `__pow__` missing argument 0"},
      {"__truediv__", {var("a"), var("b")}, tensor_of(i64(), {mk::int_(4)}), "jnp.floor_divide(a, b)"},
      {"__truediv__", {var("a"), var("b")}, i64(), "jnp.floor_divide(a, b)"},
      {"__truediv__", {var("a"), var("b")}, tensor_of(f32(), {mk::int_(4)}), "(a / b)"},
      {"__eq__", {var("a"), var("b")}, mk::bool_t(), "(a == b)"},
      {"__ne__", {var("a"), var("b")}, mk::bool_t(), "(a != b)"},
      {"__lt__", {var("a"), var("b")}, mk::bool_t(), "(a < b)"},
      {"__le__", {var("a"), var("b")}, mk::bool_t(), "(a <= b)"},
      {"__gt__", {var("a"), var("b")}, mk::bool_t(), "(a > b)"},
      {"__ge__", {var("a"), var("b")}, mk::bool_t(), "(a >= b)"},
      {"__pos__", {var("a")}, f32(), "(+a)"},
      {"__neg__", {int_(-3)}, i64(), "(--3)"},
      {"adapt", {var("step"), var("p"), var("g")}, f32(), "jax.tree_util.tree_map(step, p, g)"},
      {"gather", {var("x")}, f32(), "error: JAX codegen does not support legacy `gather`; use TensorIndex lowering"},
      {"rand", {var("k"), list({int_(2)}), float_(0.0), float_(1.0)}, tensor_of(f32(), {mk::int_(2)}),
       "jax.random.uniform(k, shape=tuple([2]), minval=0.0, maxval=1.0, dtype=jnp.float32)"},
      {"rand", {var("k"), list({int_(2)}), float_(0.0)}, i64(),
       "error: `rand` expects 4 lowered arguments after SPS, got 3"},
      {"randn", {var("k"), list({int_(2)}), float_(0.0), float_(4.0)}, tensor_of(f32(), {mk::int_(2)}),
       "((jax.random.normal(k, shape=tuple([2]), dtype=jnp.float32) * jnp.sqrt(jnp.asarray(4.0, "
       "dtype=jnp.float32))) + jnp.asarray(0.0, dtype=jnp.float32))"},
      {"randn", {var("k"), var("s"), var("m"), var("v")}, tensor_of(mk::float_t(16, true), {mk::int_(2)}),
       "((jax.random.normal(k, shape=tuple(s), dtype=jnp.bfloat16) * jnp.sqrt(jnp.asarray(v, "
       "dtype=jnp.bfloat16))) + jnp.asarray(m, dtype=jnp.bfloat16))"},
      {"randn", {var("k"), var("s"), var("m"), var("v")}, tensor_of(tv("T"), {mk::int_(2)}),
       "error: JAX `randn` requires a resolved floating-point result element type, found `T`"},
      {"randn", {var("k"), var("s"), var("m"), var("v")}, tensor_of(i64(), {mk::int_(2)}),
       "error: JAX `randn` requires a floating-point result element type, found `i64`"},
      {"randn", {var("k"), var("s"), var("m"), var("v")}, tensor_of(mk::float_t(32, true), {mk::int_(2)}),
       "error: JAX backend only supports bfloat16, found bf32"},
      // A rank-0 draw is typed by its scalar element.
      {"rand", {var("k"), list({}), float_(-1.0), float_(1.0)}, mk::float_t(64),
       "jax.random.uniform(k, shape=tuple([]), minval=-1.0, maxval=1.0, dtype=jnp.float64)"},
      {"randn", {var("k"), var("s"), var("m"), var("v")}, f32(),
       "((jax.random.normal(k, shape=tuple(s), dtype=jnp.float32) * jnp.sqrt(jnp.asarray(v, "
       "dtype=jnp.float32))) + jnp.asarray(m, dtype=jnp.float32))"},
      {"randn", {var("k"), var("s"), var("m"), var("v")}, i64(),
       "error: JAX `randn` requires a tensor result type, found `i64`"},
      {"shuffle", {var("k"), var("x")}, tensor_of(f32(), {mk::int_(3)}), "jax.random.permutation(k, x, axis=0)"},
      {"shuffle", {var("k"), var("x")}, i64(), "error: JAX `shuffle` requires a tensor result type, found `i64`"},
      {"shuffle", {var("x")}, i64(), "error: `shuffle` expects 2 lowered arguments after SPS, got 1"},
      {"__ormik_rng_split", {var("k")}, core::clone_expr(key), "jax.random.split(k)"},
      {"__ormik_rng_split", {}, key, "error: `__ormik_rng_split` expects 1 lowered argument, got 0"},
      {"__ormik_rng_split_batch", {var("k"), var("n")}, key,
       "(lambda __ormik_rng_keys: (__ormik_rng_keys[0], __ormik_rng_keys[1:]))(jax.random.split(k, (int(n) + 1)))"},
      {"__ormik_rng_split_batch", {var("k")}, key,
       "error: `__ormik_rng_split_batch` expects 2 lowered arguments, got 1"},
      {"__ormik_rng_split_tree", {var("k"), var("p")}, key,
       "(lambda __ormik_rng_leaves, __ormik_rng_treedef: (lambda __ormik_rng_keys: (__ormik_rng_keys[0], "
       "jax.tree_util.tree_unflatten(__ormik_rng_treedef, list(__ormik_rng_keys[1:]))))(jax.random.split(k, "
       "(len(__ormik_rng_leaves) + 1))))(*jax.tree_util.tree_flatten(p))"},
      {"__ormik_rng_split_tree", {var("k")}, key, "error: `__ormik_rng_split_tree` expects 2 lowered arguments, got 1"},
      {"__ormik_leading_dim", {var("x")}, i64(), "jnp.shape(x)[0]"},
      {"__ormik_leading_dim", {var("x"), var("y")}, i64(),
       "error: `__ormik_leading_dim` expects 1 lowered argument, got 2"},
      {"__ormik_vjp__", {var("f"), var("x"), var("ct")}, f32(), "jax.vjp(f, x)[1](ct)[0]"},
      {"__ormik_vjp__", {var("f"), var("a"), var("b"), var("x"), var("ct")}, f32(),
       "jax.vjp((lambda __ormik_vjp_active: f(a, b, __ormik_vjp_active)), x)[1](ct)[0]"},
      {"__ormik_vjp__", {var("f"), var("x")}, f32(), "error: `__ormik_vjp__` expects at least 3 lowered arguments, got 2"},
      {"__jax_dot_general", {var("a"), var("b"), list({int_(1)}), list({int_(0)}), list({}), list({})}, f32(),
       "jax.lax.dot_general(a, b, ((tuple([1]), tuple([0])), (tuple([]), tuple([]))))"},
      {"__jax_dot_general", {var("a")}, f32(), "error: `__jax_dot_general` expects 6 lowered arguments, got 1"},
      {"__jax_conv_general_dilated", {var("x"), var("w"), var("b"), int_(1), int_(2), int_(0), int_(1)}, f32(),
       "(lambda __ormik_conv_out: (jnp.squeeze(__ormik_conv_out, axis=0) + jnp.expand_dims(jnp.expand_dims(b, 1), "
       "2)))(jax.lax.conv_general_dilated(jnp.expand_dims(x, 0), w, (int(1), int(2)), ((int(0), int(0)), (int(1), "
       "int(1))), dimension_numbers=(\"NCHW\", \"OIHW\", \"NCHW\")))"},
      {"__jax_conv_general_dilated", {}, f32(), "error: `__jax_conv_general_dilated` expects 7 lowered arguments, got 0"},
      {"__jax_reduce_window_avg",
       {var("x"), list({int_(2), int_(2)}), list({int_(1), int_(1)}), list({list({int_(0), int_(0)}), list({int_(0), int_(0)})})},
       f32(), "__ormik_reduce_window_avg(x, tuple([2, 2]), tuple([1, 1]), tuple([[0, 0], [0, 0]]))"},
      {"__jax_reduce_window_avg", {var("x")}, f32(), "error: `__jax_reduce_window_avg` expects 4 lowered arguments, got 1"},
      {"jaxlib", {str("jax.nn.relu"), var("x")}, f32(), "jax.nn.relu(x)"},
      {"jaxlib", {str("jnp.clip"), var("x"), float_(0.0), float_(1.0)}, f32(), "jnp.clip(x, 0.0, 1.0)"},
      {"jaxlib", {}, f32(), "error: `jaxlib` expects at least a target name"},
      {"jaxlib", {int_(3)}, f32(), "error: `jaxlib` target must be a compile-time string, found `Int(3)`"},
      {"jaxlib", {str("jax..relu")}, f32(), "error: `jaxlib` target must be a dotted Python identifier path, found `jax..relu`"},
      {"jaxlib", {str("jax.nn.")}, f32(), "error: `jaxlib` target must be a dotted Python identifier path, found `jax.nn.`"},
      {"jaxlib", {str(".jax")}, f32(), "error: `jaxlib` target must be a dotted Python identifier path, found `.jax`"},
      {"jaxlib", {str("jax.1x")}, f32(), "error: `jaxlib` target must be a dotted Python identifier path, found `jax.1x`"},
      {"jaxlib", {str("jax.lambda")}, f32(),
       "error: `jaxlib` target must be a dotted Python identifier path, found `jax.lambda`"},
      {"jaxlib", {str("")}, f32(), "error: `jaxlib` target must be a dotted Python identifier path, found ``"},
      {"my-fn", {var("x")}, f32(), "my_fn(x)"},
      {"main__f__0", {}, f32(), "main__f__0()"},
  };
  // Every expression that emits also compiles, as the statement of a module.
  std::vector<AnfStatement> statements;
  // Each case is checked by its text; a case whose text does not start with "error: " also becomes
  // a statement binding `r`, so every success is emitted again inside one function.
  for (const AppCase& c : cases) {
    const std::string got = emit_app_text(c);
    EXPECT_EQ(got, c.text) << c.callee;
    // rfind at position 0 tests only for the "error: " prefix; the statement receives a clone of
    // the result type rather than the table's own expression.
    if (got.rfind("error: ", 0) != 0) statements.push_back(app("r", c.callee, c.args, core::clone_expr(c.result)));
  }
  // The formals bind every variable name the successful rows read, so the assembled function reads
  // nothing unbound; the assertion holds when generate's output lacks the "error: " prefix, rfind
  // at 0 returning npos.
  ASSERT_EQ(generate({function("main", formals({"x", "a", "b", "k", "t", "p", "g", "s", "m", "v", "n", "w", "f",
                                                "ct", "step"}),
                               std::move(statements), var("r"))})
                .rfind("error: ", 0),
            std::string::npos);
}

// Every built-in of the registry is emitted by a form of its own: never as
// a call of a program function of its name, and only those that A-normal
// form makes statements of its own of fail, as an internal error.
TEST(CodegenApp, EveryBuiltinHasAForm) {
  // Every built-in gets the same four variables and an f32 result, whatever its arity; a callee
  // may reject them, which the loop tolerates unless the error is internal.
  const CoreValueList args = {var("a"), var("b"), var("c"), var("d")};
  // Steps through the built-ins by casting each index below kBuiltinCount to BuiltinId, so the
  // registry's ids are taken as the dense range 0 to kBuiltinCount - 1.
  for (size_t i = 0; i < core::kBuiltinCount; ++i) {
    const auto id = static_cast<core::BuiltinId>(i);
    const std::string name(core::builtin_name(id));
    CodegenEmitter em;
    PyResult<std::string> r = codegen_emit_app(em, name, args, f32());
    // Built-ins marked CodegenForm::Lowered have no application form here: emitting one must fail
    // as an internal error with exactly this message.
    if (core::builtin_info(id).codegen == core::CodegenForm::Lowered) {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().type, core::PyErrType::Internal) << name;
      EXPECT_EQ(r.error().message, "JAX codegen has no form for the built-in `" + name + "`");
      continue;
    }
    // Any other failure must be a user-facing error, such as a wrong argument count or result
    // type, and never an internal one.
    if (!r) {
      EXPECT_FALSE(r.error().type == core::PyErrType::Internal) << name << ": " << r.error().message;
      continue;
    }
    // A success must not look like the fallback call of a program function, which would be the
    // sanitized built-in name applied to (a, b, c, d).
    EXPECT_NE(*r, codegen_identifier(em, name) + "(a, b, c, d)") << name;
  }
}

// Maps result types to the dtype text used in casts. A nested tensor type yields its innermost
// element's dtype, and an open type (a variable, an unknown, or a tensor of a variable) yields
// "None", which DefLinesAndBodies shows as a cast skipped entirely. A bfloat width other than 16
// and a String target are errors.
TEST(CodegenApp, DtypesOfCasts) {
  struct Case {
    Expr type;
    std::string text;
  };
  const Case cases[] = {
      {mk::bool_t(), "jnp.bool_"},
      {mk::int_t(8), "jnp.int8"},
      {mk::int_t(32), "jnp.int32"},
      {mk::float_t(64), "jnp.float64"},
      {mk::float_t(16, true), "jnp.bfloat16"},
      {tensor_of(tensor_of(f32(), {mk::int_(2)}), {mk::int_(3)}), "jnp.float32"},
      {tv("T"), "None"},
      {mk::unknown(3), "None"},
      {tensor_of(tv("T"), {mk::int_(2)}), "None"},
      {mk::float_t(8, true), "error: JAX backend only supports bfloat16, found bf8"},
      {mk::string_t(), "error: JAX codegen cannot cast to type `String`"},
  };
  // Each row is folded the same way as emit_app_text, so the error rows compare as text too.
  for (const Case& c : cases) {
    PyResult<std::string> r = codegen_cast_dtype(c.type);
    EXPECT_EQ(r ? *r : "error: " + r.error().message, c.text);
  }
}

// Emits shape expressions for the context label "L", which appears in the error messages. Integer
// division becomes `//`, larger and smaller become Python max and min, and a power whose base and
// non-negative exponent fold to integers is computed in wrapping 64-bit arithmetic: 2**64 wraps to
// 0, giving "(0 + 3)", and in 2**larger(1, 3) the exponent folds first, giving 8.
TEST(CodegenApp, StaticShapeExpressions) {
  // A qualified variable used as the operator of an application, which the dynamic TensorIndex
  // form refuses to emit.
  const Expr q = mk::qvar("add", "np");
  struct Case {
    Expr term;
    std::string text;
  };
  // A negative exponent, or one that does not fold, stays a Python `**` with its base
  // parenthesized. A free variable such as `n` is rejected, but one that cancels is not: in (i +
  // 3) - (i + 1) the i terms cancel, leaving 2; with `j` in place of (i + 1), `i` remains and is
  // the one named in the error.
  const Case cases[] = {
      {mk::int_(-3), "-3"},
      {mk::call("__add__", {mk::int_(1), mk::call("__mul__", {mk::int_(2), mk::int_(3)})}), "(1 + (2 * 3))"},
      {mk::call("__truediv__", {mk::int_(-7), mk::int_(2)}), "(-7 // 2)"},
      {mk::call("larger", {mk::int_(1), mk::call("smaller", {mk::int_(4), mk::int_(2)})}), "max(1, min(4, 2))"},
      {mk::call("__sub__", {mk::int_(4), mk::int_(1)}), "(4 - 1)"},
      {mk::call("__tuple_get__", {mk::int_(4), mk::int_(1)}), "4[1]"},
      {mk::call("__add__", {mk::int_(1)}), "error: shape expression `__add__` missing argument 1"},
      // Powers of literals are folded, wrapping: Python would compute them unbounded.
      {mk::call("__pow__", {mk::int_(2), mk::call("larger", {mk::int_(1), mk::int_(3)})}), "8"},
      {mk::call("__pow__", {mk::int_(-2), mk::int_(3)}), "-8"},
      {mk::call("__add__", {mk::call("__pow__", {mk::int_(2), mk::int_(64)}), mk::int_(3)}), "(0 + 3)"},
      {mk::call("__pow__", {mk::int_(3), mk::int_(99999999999)}), "-2062592170169791829"},
      {mk::call("__pow__", {mk::int_(2), mk::int_(-1)}), "((2) ** -1)"},
      {mk::call("__pow__", {mk::int_(-2), mk::call("__tuple_get__", {mk::int_(4), mk::int_(1)})}), "((-2) ** 4[1])"},
      {mk::call("__mod__", {mk::int_(1), mk::int_(2)}), "error: L cannot emit shape expression `__mod__`"},
      {mk::call("__add__", {mk::call("__neg__", {mk::call("larger", {mk::int_(1), mk::int_(-3)})}), mk::int_(8)}),
       "((-max(1, -3)) + 8)"},
      {mk::call("__neg__", {}), "error: shape expression `__neg__` missing argument 0"},
      {mk::app(core::clone_expr(q), {mk::int_(1)}),
       "error: JAX dynamic TensorIndex cannot emit qualified shape operator `add`"},
      {mk::app(mk::lam({"a"}, tv("a")), {mk::int_(1)}),
       "error: JAX dynamic TensorIndex cannot emit non-variable shape operator `\\(a,) => a`"},
      {tv("n"), "error: L requires static shape dimensions, found `n`"},
      {mk::call("__add__", {tv("n"), mk::int_(1)}), "error: L requires static shape dimensions, found `n`"},
      // A variable that cancels leaves a static size: (i + 3) - (i + 1).
      {mk::call("__sub__", {mk::call("__add__", {tv("i"), mk::int_(3)}), mk::call("__add__", {tv("i"), mk::int_(1)})}),
       "2"},
      {mk::call("__sub__", {mk::call("__add__", {tv("i"), mk::int_(3)}), tv("j")}),
       "error: L requires static shape dimensions, found `i`"},
  };
  // A fresh emitter per case keeps the cases independent of each other.
  for (const Case& c : cases) {
    CodegenEmitter em;
    PyResult<std::string> r = codegen_emit_shape_expr(em, "L", c.term);
    EXPECT_EQ(r ? *r : "error: " + r.error().message, c.text);
  }
}

// ---------------------------------------------------------------------------
// Atoms

TEST(CodegenValue, Atoms) {
  // Infinity for the float rows; both signs and a list that holds it are checked.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    CoreValue value;
    std::string text;
  };
  const Case cases[] = {
      {int_(-3), "-3"},
      {int_(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {float_(1.0), "1.0"},
      {float_(0.25), "0.25"},
      {float_(1e20), "1e20"},
      {float_(0.00001), "1e-5"},
      {float_(-0.0), "-0.0"},
      {float_(std::nan("")), "float(\"nan\")"},
      {float_(inf), "float(\"inf\")"},
      {float_(-inf), "-float(\"inf\")"},
      {list({float_(1.0), float_(inf)}), "[1.0, float(\"inf\")]"},
      {str("a\"b\n"), "\"a\\\"b\\n\""},
      {str("\\\t\r\b\f\x01\x1f\x7f"), "\"\\\\\\t\\r\\b\\f\\u0001\\u001f\x7f\""},
      {str("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"), "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {str("a\xff"), "error: failed to quote JAX string: invalid UTF-8 at byte 1"},
      {str("\xed\xa0\x80"), "error: failed to quote JAX string: invalid UTF-8 at byte 0"},
      {str("\xc0\xaf"), "error: failed to quote JAX string: invalid UTF-8 at byte 0"},
      {str("\xe2\x82"), "error: failed to quote JAX string: invalid UTF-8 at byte 0"},
      {V::Record{{{"a", int_(1)}, {"b", var("x")}}}, "{\"a\": 1, \"b\": x}"},
      {V::Record{{{"a\xff", int_(1)}}}, "error: failed to quote JAX field: invalid UTF-8 at byte 1"},
      {tuple({}), "()"},
      {tuple({int_(1)}), "(1,)"},
      {tuple({int_(1), var("x")}), "(1, x)"},
      {V::Tensor{{V::Tensor{{int_(1), int_(2)}}, V::Tensor{{int_(3), int_(4)}}}},
       "jnp.asarray([jnp.asarray([1, 2]), jnp.asarray([3, 4])])"},
      {var("a.b"), "a_b"},
  };
  // Each value is emitted on a fresh emitter and folded to one string.
  for (const Case& c : cases) {
    CodegenEmitter em;
    PyResult<std::string> r = codegen_value(em, c.value);
    EXPECT_EQ(r ? *r : "error: " + r.error().message, c.text);
  }
}

// codegen_tuple adds a trailing comma only for one element, as Python tuple syntax needs;
// codegen_int_tuple gives the axis forms seen in EveryCallee: "None" for no axes, a bare int(a)
// for one, and a parenthesized tuple with a trailing comma for several.
TEST(CodegenValue, TextForms) {
  EXPECT_EQ(codegen_tuple({}), "()");
  EXPECT_EQ(codegen_tuple({"a"}), "(a,)");
  EXPECT_EQ(codegen_tuple({"a", "b"}), "(a, b)");
  EXPECT_EQ(codegen_int_tuple({}), "None");
  EXPECT_EQ(codegen_int_tuple({"a"}), "int(a)");
  EXPECT_EQ(codegen_int_tuple({"a", "b"}), "(int(a), int(b),)");
  // tensor_value_rank returns nullopt for a non-tensor and counts an empty tensor as rank 1.
  EXPECT_EQ(tensor_value_rank(int_(1)), std::nullopt);
  EXPECT_EQ(tensor_value_rank(V::Tensor{{}}), 1u);
  // The rank follows the first element: here it nests three tensors deep, so the rank is 3
  // although the second element is a scalar.
  EXPECT_EQ(tensor_value_rank(V::Tensor{{V::Tensor{{V::Tensor{{int_(1)}}}}, int_(2)}}), 3u);
  // Conversely, a scalar first element gives rank 1, whatever follows it.
  EXPECT_EQ(tensor_value_rank(V::Tensor{{int_(1), V::Tensor{{int_(2)}}}}), 1u);
}

// CPython refuses more than 200 nested brackets in a statement; literals,
// shape expressions and nested functions stop well below.
TEST(CodegenValue, NestingIsBounded) {
  // Wraps 1.0 in `depth` one-element tensors, one bracket level each.
  auto nested_tensor = [](int depth) {
    CoreValue v = float_(1.0);
    for (int i = 0; i < depth; ++i) v = V::Tensor{{std::move(v)}};
    return v;
  };
  // Emits the nested tensor as the value of a statement in main, going through generate as a whole
  // program would.
  auto literal = [&](int depth) {
    return generate({function("main", formals({}), {stmt("t", AnfStmtKind::Value{nested_tensor(depth)})}, var("t"))});
  };
  // 64 levels emit and 65 fail, so the literal limit is exactly 64 levels.
  EXPECT_EQ(literal(64).rfind("error: ", 0), std::string::npos);
  EXPECT_EQ(literal(65), "error: JAX codegen cannot emit a literal nested more than 64 levels deep");
  // Alternates one-element lists and single-field records 2000 levels deep; codegen_value reports
  // the same literal depth error, so lists and records count toward one shared depth.
  CoreValue mixed = int_(1);
  for (int i = 0; i < 2000; ++i) mixed = (i % 2) ? list({std::move(mixed)}) : V::Record{{{"k", std::move(mixed)}}};
  CodegenEmitter em;
  EXPECT_EQ(codegen_value(em, mixed).error().message,
            "JAX codegen cannot emit a literal nested more than 64 levels deep");

  // A left-nested chain of `depth` additions; depth 2 gives (1 + 1) + 1.
  auto shape = [](int depth) {
    Expr e = mk::int_(1);
    for (int i = 0; i < depth; ++i) e = mk::call("__add__", {std::move(e), mk::int_(1)});
    return e;
  };
  // A slice from the variable `i` takes the dynamic path, which must emit the result type's shape
  // expression as the slice size, and the nested chain sits there.
  auto sliced = [&](int depth) {
    const AnfIndexSelector from_i{AnfIndexSelector::Slice{{AnfSliceBound::Value{var("i")}}, {AnfSliceBound::DefaultStop{}}}};
    return generate({function("main", formals({"x", "i"}),
                              {stmt("y", AnfStmtKind::Index{var("x"), {from_i}},
                                    mk::tensor_t(f32(), mk::list({shape(depth)})))},
                              var("y"))});
  };
  // Shape expressions share the same limit of 64 levels.
  EXPECT_EQ(sliced(64).rfind("error: ", 0), std::string::npos);
  EXPECT_EQ(sliced(65), "error: JAX codegen cannot emit a shape expression nested more than 64 levels deep");

  // map(map(...)): each level one nested function.
  auto maps = [](int depth) {
    // Innermost function: the identity on `x`.
    AnfFunction fn = function("f", formals({"x"}), {}, var("x"));
    // Each round wraps the previous function as the body of a Map over a size-2 extent inside a
    // new function f<i>, so `depth` rounds give `depth` nested defs.
    for (int i = 0; i < depth; ++i) {
      std::string name = "f" + std::to_string(i);
      std::vector<AnfStatement> body;
      body.push_back(stmt(("y" + std::to_string(i)).c_str(),
                          AnfStmtKind::Map{MapExtent{MapExtent::Size{2}}, std::move(fn), {AnfMapArg{std::nullopt, var("x")}}}));
      fn = function(name.c_str(), formals({"x"}), std::move(body), var(("y" + std::to_string(i)).c_str()));
    }
    // Only the outermost function is renamed main before generating.
    fn.name = "main";
    return generate({fn});
  };
  // 64 nested functions emit and 65 fail.
  EXPECT_EQ(maps(64).rfind("error: ", 0), std::string::npos);
  EXPECT_EQ(maps(65), "error: JAX codegen cannot emit functions nested more than 64 levels deep");
}

// ---------------------------------------------------------------------------
// Functions and statements

TEST(CodegenFunction, DefLinesAndBodies) {
  // Formals are sanitized: the dot becomes an underscore and a leading digit gets an underscore
  // prefix; the return reads the sanitized name.
  EXPECT_EQ(emitted(function("f", formals({"a.b", "1x"}), {}, var("a.b"))),
            "def f(a_b, _1x):\n"
            "    return a_b\n");
  // A body with statements opens with a `pass` line, then one assignment per statement, in order.
  EXPECT_EQ(emitted(function("main", formals({}),
                             {app("main__tmp0", "iota", {int_(3)}, tensor_of(i64(), {mk::int_(3)})),
                              app("main__tmp1", "__add__", {var("main__tmp0"), int_(1)})},
                             var("main__tmp1"))),
            "def main():\n"
            "    pass\n"
            "    main__tmp0 = jnp.arange(3, dtype=jnp.int64)\n"
            "    main__tmp1 = (main__tmp0 + 1)\n"
            "    return main__tmp1\n");
  // With no statements no `pass` is written, and an empty tuple returns as ().
  EXPECT_EQ(emitted(function("main", formals({}), {}, tuple({}))),
            "def main():\n"
            "    return ()\n");
  // Casts: to a concrete dtype, or skipped while the target is open.
  EXPECT_EQ(emitted(function("f", formals({"x"}),
                             {stmt("a", AnfStmtKind::Cast{var("x"), f32()}),
                              stmt("b", AnfStmtKind::Cast{var("a"), tv("T")}),
                              stmt("c", AnfStmtKind::Where{var("a"), var("b"), float_(0.5)})},
                             var("c"))),
            "def f(x):\n"
            "    a = jnp.asarray(x, dtype=jnp.float32)\n"
            "    b = a\n"
            "    c = jnp.where(a, b, 0.5)\n"
            "    return c\n");
}

// A number cast to a tensor type of literal dimensions fills that shape;
// over open dimensions, or for a variable, the cast keeps the value's shape.
TEST(CodegenFunction, NumberCastToATensorTypeFillsItsShape) {
  // a fills (3,) with 0.5; b's tensor of tensors lists its dimensions outer first, [3] of [2]
  // giving (3, 2); c's open dimension `n` and d's variable operand both fall back to jnp.asarray
  // with only the dtype.
  EXPECT_EQ(emitted(function("f", formals({"x"}),
                             {stmt("a", AnfStmtKind::Cast{float_(0.5), tensor_of(f32(), {mk::int_(3)})}),
                              stmt("b", AnfStmtKind::Cast{int_(2), tensor_of(tensor_of(i64(), {mk::int_(2)}), {mk::int_(3)})}),
                              stmt("c", AnfStmtKind::Cast{float_(1.5), tensor_of(f32(), {mk::var("n")})}),
                              stmt("d", AnfStmtKind::Cast{var("x"), tensor_of(f32(), {mk::int_(3)})})},
                             var("d"))),
            "def f(x):\n"
            "    a = jnp.full((3,), 0.5, dtype=jnp.float32)\n"
            "    b = jnp.full((3, 2), 2, dtype=jnp.int64)\n"
            "    c = jnp.asarray(1.5, dtype=jnp.float32)\n"
            "    d = jnp.asarray(x, dtype=jnp.float32)\n"
            "    return d\n");
}

// jnp.where takes arrays only: branches of a tuple or record type are
// selected leaf by leaf.
TEST(CodegenFunction, WhereOverTuplesSelectsEachLeaf) {
  // Branch type: an (f32[3], f32) tuple, so the result of where is not a single array.
  ExprList pair;
  pair.push_back(tensor_of(f32(), {mk::int_(3)}));
  pair.push_back(f32());
  // The emitted tree_map pairs the leaves of the two branch tuples and applies jnp.where with the
  // shared condition to each pair; the lambda's parameters carry the `__ormik_` prefix to stay
  // apart from program names.
  EXPECT_EQ(emitted(function("f", formals({"c", "x"}),
                             {stmt("t", AnfStmtKind::Where{var("c"), tuple({var("x"), float_(1.0)}),
                                                           tuple({var("x"), float_(3.0)})},
                                   mk::tuple_t(std::move(pair)))},
                             var("t"))),
            "def f(c, x):\n"
            "    t = jax.tree_util.tree_map(lambda __ormik_where_true, __ormik_where_false: "
            "jnp.where(c, __ormik_where_true, __ormik_where_false), (x, 1.0), (x, 3.0))\n"
            "    return t\n");
}

// Names that would sanitize to the same identifier, or that Python or the emitted code already
// uses, receive numbered suffixes that carry through to every later read.
TEST(CodegenFunction, NamesThatWouldCollideOrShadowAreKeptApart) {
  // The result type's shape uses `larger`, which emits Python max(2, 1), so a program variable
  // left named max would shadow it.
  const Expr dims = mk::tensor_t(f32(), mk::list({mk::call("larger", {mk::int_(2), mk::int_(1)})}));
  const AnfIndexSelector from_i{AnfIndexSelector::Slice{{AnfSliceBound::Value{var("i")}}, {AnfSliceBound::DefaultStop{}}}};
  // Both non-ASCII formals sanitize to `_`, so the second becomes `__0`. `max` and `jnp` become
  // `max_0` and `jnp_0`; `a.b` sanitizes to `a_b`, so the later `a_b` becomes `a_b_0`; and the
  // keyword `lambda` becomes `lambda_0`.
  const AnfFunction fn = function(
      "main", formals({"\xce\xb1", "\xce\xb2", "x", "i"}),
      {app("max", "__sub__", {var("\xce\xb1"), var("\xce\xb2")}), app("a.b", "__mul__", {var("max"), int_(2)}),
       app("a_b", "__add__", {var("a.b"), int_(1)}), app("lambda", "__neg__", {var("a_b")}),
       stmt("jnp", AnfStmtKind::Index{var("x"), {from_i}}, core::clone_expr(dims))},
      tuple({var("max"), var("a.b"), var("a_b"), var("lambda"), var("jnp")}));
  // The renamed identifiers appear in every later read, including the returned tuple.
  EXPECT_EQ(emitted(fn),
            "def main(_, __0, x, i):\n"
            "    max_0 = (_ - __0)\n"
            "    a_b = (max_0 * 2)\n"
            "    a_b_0 = (a_b + 1)\n"
            "    lambda_0 = (-a_b_0)\n"
            "    jnp_0 = jax.lax.dynamic_slice(x, (i,), (max(2, 1),))\n"
            "    return (max_0, a_b, a_b_0, lambda_0, jnp_0)\n");
  // The same output is also compared with the golden text "name_collisions".
  expect_golden("name_collisions", generate({fn}));
}

// Index statements take the direct Python subscript path when every selector is static, and the
// dynamic path through jax.lax.dynamic_slice and jnp.take when a slice bound is a variable or a
// Take selector is present; result types supply the sizes the dynamic path cannot derive.
TEST(CodegenFunction, DirectAndDynamicIndexing) {
  const AnfIndexSelector all{AnfIndexSelector::All{}};
  const AnfIndexSelector at_i{AnfIndexSelector::At{var("i")}};
  // Builds a slice selector from a start bound and a stop bound.
  auto slice = [](AnfSliceBound a, AnfSliceBound b) { return AnfIndexSelector{AnfIndexSelector::Slice{std::move(a), std::move(b)}}; };
  const AnfSliceBound start{AnfSliceBound::DefaultStart{}}, stop{AnfSliceBound::DefaultStop{}};
  // Wraps a value as an explicit slice bound.
  auto bound = [](CoreValue v) { return AnfSliceBound{AnfSliceBound::Value{std::move(v)}}; };
  const AnfIndexSelector take_idx{AnfIndexSelector::Take{var("idx")}};
  // Emits f with typed formals (x is f32[4, 5], idx is i64[3], u has the open shape n) and one
  // index statement y of the given type, returning just the right-hand side of `y = ` or the whole
  // error text.
  auto index = [&](std::vector<AnfIndexSelector> sels, Expr ty) {
    CodegenEmitter em;
    const AnfFunction fn = function("f", {{"x", tensor_of(f32(), {mk::int_(4), mk::int_(5)})},
                                          {"i", i64()},
                                          {"idx", tensor_of(i64(), {mk::int_(3)})},
                                          {"s", f32()},
                                          {"u", mk::tensor_t(i64(), tv("n"))}},
                                    {stmt("y", AnfStmtKind::Index{var("x"), std::move(sels)}, std::move(ty))}, var("y"));
    std::string text = functions_text(generate({fn}));
    // The kept substring runs from just after "y = ", four characters, to the end of that line.
    const size_t at = text.find("y = ");
    if (text.rfind("error: ", 0) == 0 || at == std::string::npos) return text;
    return text.substr(at + 4, text.find('\n', at) - at - 4);
  };
  const Expr row = tensor_of(f32(), {mk::int_(5)});
  // An At selector with a variable index and slices with literal bounds stay direct; All prints as
  // slice(None).
  EXPECT_EQ(index({at_i, all}, core::clone_expr(row)), "x[(i, slice(None))]");
  EXPECT_EQ(index({slice(bound(int_(1)), stop)}, tensor_of(f32(), {mk::int_(3), mk::int_(5)})), "x[(slice(1, None),)]");
  EXPECT_EQ(index({slice(start, bound(int_(-1))), at_i}, tensor_of(f32(), {mk::int_(3)})), "x[(slice(None, -1), i)]");
  // A variable start forces dynamic_slice: the starts (i, 0) pad the untouched axis with 0, and
  // the sizes (2, 5) come from the result type because i leaves the slice length unknown.
  EXPECT_EQ(index({slice(bound(var("i")), stop)}, tensor_of(f32(), {mk::int_(2), mk::int_(5)})),
            "jax.lax.dynamic_slice(x, (i, 0), (2, 5))");
  // At i becomes a size-1 dynamic slice squeezed away on axis 0, the untouched axis keeps its
  // runtime size jnp.shape(x)[1], and jnp.take then gathers idx along what is now axis 0.
  EXPECT_EQ(index({at_i, take_idx}, tensor_of(f32(), {mk::int_(3)})),
            "jnp.take(jnp.squeeze(jax.lax.dynamic_slice(x, (i, 0), (1, jnp.shape(x)[1])), axis=(0,)), idx, axis=0)");
  // Here the slice follows the Take: axis 0 keeps jnp.shape(x)[0] for the take, and the slice size
  // 2 is read from the result type f32[3, 2], whose 3 is idx's length.
  EXPECT_EQ(index({take_idx, slice(bound(var("i")), bound(int_(3)))}, tensor_of(f32(), {mk::int_(3), mk::int_(2)})),
            "jnp.take(jax.lax.dynamic_slice(x, (0, i), (jnp.shape(x)[0], 2)), idx, axis=0)");
  // A literal index tensor is emitted through jnp.asarray; its rank-2 shape [1, 1] contributes two
  // result axes, followed by x's remaining 5.
  EXPECT_EQ(index({AnfIndexSelector{AnfIndexSelector::Take{V::Tensor{{V::Tensor{{int_(0)}}}}}}},
                  tensor_of(f32(), {mk::int_(1), mk::int_(1), mk::int_(5)})),
            "jnp.take(jax.lax.dynamic_slice(x, (0, 0), (jnp.shape(x)[0], 5)), jnp.asarray([jnp.asarray([0])]), axis=0)");
  // A tensor of tuples is a tuple of arrays: each is sliced and gathered,
  // keeping its own axes past the indexed ones.
  ExprList parts;
  // Leaf types of the tensor element: a scalar f32 and a row f32[5].
  parts.push_back(f32());
  parts.push_back(core::clone_expr(row));
  // tree_map applies one dynamic slice per leaf: the start pads a zero for each of the leaf's axes
  // past the first, and the size keeps the leaf's trailing shape.
  EXPECT_EQ(index({slice(bound(var("i")), stop)}, tensor_of(mk::tuple_t(std::move(parts)), {mk::int_(2)})),
            "jax.tree_util.tree_map(lambda __ormik_leaf: jax.lax.dynamic_slice(__ormik_leaf, (i,) + (0,) * "
            "(jnp.ndim(__ormik_leaf) - 1), (2,) + tuple(jnp.shape(__ormik_leaf)[1:])), x)");
  // The messages of the dynamic form.
  EXPECT_EQ(index({slice(stop, bound(var("i")))}, core::clone_expr(row)),
            "error: JAX dynamic TensorIndex cannot use default stop as a slice start");
  // Selecting with All after the slice needs two result axes, but the result type is a rank-1 row.
  EXPECT_EQ(index({slice(bound(var("i")), stop), all}, core::clone_expr(row)),
            "error: JAX dynamic TensorIndex slice has more result axes than its result type");
  // All keeps axis 0 and idx adds its length-3 axis: two axes against a rank-1 result.
  EXPECT_EQ(index({all, take_idx}, core::clone_expr(row)),
            "error: JAX dynamic TensorIndex Take selector shape exceeds result rank");
  // The Take index must resolve to a tensor type of concrete shape: the scalar `s`, the
  // open-shaped `u`, an unbound name and an integer literal are each rejected with their own
  // message.
  EXPECT_EQ(index({AnfIndexSelector{AnfIndexSelector::Take{var("s")}}}, core::clone_expr(row)),
            "error: JAX dynamic TensorIndex Take selector requires a tensor index, found `f32`");
  EXPECT_EQ(index({AnfIndexSelector{AnfIndexSelector::Take{var("u")}}}, core::clone_expr(row)),
            "error: JAX dynamic TensorIndex Take selector requires a concrete index shape, found `n`");
  EXPECT_EQ(index({AnfIndexSelector{AnfIndexSelector::Take{var("nowhere")}}}, core::clone_expr(row)),
            "error: JAX dynamic TensorIndex Take selector requires a known tensor index type, found `Var(\"nowhere\")`");
  EXPECT_EQ(index({AnfIndexSelector{AnfIndexSelector::Take{int_(2)}}}, core::clone_expr(row)),
            "error: JAX dynamic TensorIndex Take selector requires a known tensor index type, found `Int(2)`");
  // The result type itself must be a tensor with static dimensions.
  EXPECT_EQ(index({take_idx}, tensor_of(f32(), {tv("n"), mk::int_(5)})),
            "error: JAX dynamic TensorIndex requires static shape dimensions, found `n`");
  EXPECT_EQ(index({take_idx}, f32()), "error: JAX dynamic TensorIndex requires a tensor result type, found `f32`");
  {
    // Calling codegen_index_selector directly with a Take is refused; the direct selector form
    // does not accept Take selectors.
    CodegenEmitter em;
    EXPECT_EQ(codegen_index_selector(em, take_idx).error().message,
              "JAX TensorIndex Take selectors must be lowered before direct indexing");
  }

  // A Take index that a statement of the enclosing function binds is found
  // through the outer scope, and a later binding of the name replaces it.
  const AnfFunction inner = function("main__map__0", formals({"r"}),
                                     {stmt("g", AnfStmtKind::Index{var("r"), {take_idx}}, tensor_of(f32(), {mk::int_(3)}))},
                                     var("g"));
  // `idx` is bound twice, first to an f32 value and then to an i64[3] literal; the inner map
  // function's Take on `idx` resolves through main's scope and must use the later, tensor-typed
  // binding, or it would fail the way the scalar `s` did.
  const AnfFunction outer =
      function("main", {{"x", tensor_of(f32(), {mk::int_(4), mk::int_(5)})}},
               {stmt("idx", AnfStmtKind::Value{var("x")}, f32()),
                stmt("idx", AnfStmtKind::Value{V::Tensor{{int_(0), int_(2), int_(4)}}}, tensor_of(i64(), {mk::int_(3)})),
                stmt("y", AnfStmtKind::Map{MapExtent{MapExtent::Arg{0}}, inner, {AnfMapArg{std::nullopt, var("x")}}})},
               var("y"));
  // The map body is emitted as a def nested in main just before its use, and MapExtent::Arg{0}
  // maps axis 0 of x through jax.vmap.
  EXPECT_EQ(emitted(outer),
            "def main(x):\n"
            "    idx = x\n"
            "    idx = jnp.asarray([0, 2, 4])\n"
            "    def main__map__0(r):\n"
            "        g = jnp.take(jax.lax.dynamic_slice(r, (0,), (jnp.shape(r)[0],)), idx, axis=0)\n"
            "        return g\n"
            "    y = jax.vmap(main__map__0, in_axes=(0,))(x)\n"
            "    return y\n");
}

// Map arguments with a broadcast target are broadcast to the mapped extent before vmap, keeping
// their own trailing axes.
TEST(CodegenFunction, MapsBroadcastLeadingOnes) {
  const AnfFunction body = function("main__map__0", formals({"x", "y"}), {app("main__map__0__tmp0", "__mul__", {var("x"), var("y")})},
                                    var("main__map__0__tmp0"));
  // Builds main with one Map whose extent is the leading axis of argument 1, `b`, around the given
  // arguments.
  auto map = [&](std::vector<AnfMapArg> args) {
    return function("main", formals({"a", "b"}),
                    {stmt("main__tmp0", AnfStmtKind::Map{MapExtent{MapExtent::Arg{1}}, body, std::move(args)})},
                    var("main__tmp0"));
  };
  // `a` names argument 1 as its broadcast target, so it is broadcast to b's leading size; `b`,
  // with no target, is passed as it is.
  const AnfFunction golden = map({AnfMapArg{MapExtent{MapExtent::Arg{1}}, var("a")}, AnfMapArg{std::nullopt, var("b")}});
  EXPECT_EQ(emitted(golden),
            "def main(a, b):\n"
            "    def main__map__0(x, y):\n"
            "        main__map__0__tmp0 = (x * y)\n"
            "        return main__map__0__tmp0\n"
            "    main__tmp0 = jax.vmap(main__map__0, in_axes=(0, 0))(jnp.broadcast_to(a, (jnp.shape(b)[0],) + "
            "tuple(jnp.shape(a)[1:])), b)\n"
            "    return main__tmp0\n");
  // The same output is also compared with the golden text "broadcast_map".
  expect_golden("broadcast_map", generate({golden}));
  // A Size{5} target broadcasts to the literal size (5,).
  EXPECT_NE(emitted(map({AnfMapArg{MapExtent{MapExtent::Size{5}}, var("a")}, AnfMapArg{std::nullopt, var("b")}}))
                .find("(jnp.broadcast_to(a, (5,) + tuple(jnp.shape(a)[1:])), b)"),
            std::string::npos);
  // Arg{2} would be a third argument; with only two the index is out of range and generation
  // fails.
  EXPECT_EQ(emitted(map({AnfMapArg{MapExtent{MapExtent::Arg{2}}, var("a")}, AnfMapArg{std::nullopt, var("b")}})),
            "error: map broadcast target argument 2 is out of bounds");
}

// Builds main with one loop over an (i64 counter, f32 carry) state: the condition compares a state
// element with `limit`, element 0 unless read_element_one is set, and the body adds 1 to the
// counter and doubles the carry. `init` is the starting state, so the tests can vary the start,
// the limit and the shape of the condition.
AnfFunction counter_loop(CoreValue init, CoreValue limit, bool read_element_one = false) {
  const Expr state = mk::tuple_t({i64(), f32()});
  // Condition: reads the chosen state element and tests it < limit, returning a bool.
  AnfFunction cond = function(
      "main__loopy_cond__0", {{"s", core::clone_expr(state)}},
      {app("main__loopy_cond__0__tmp0", "__tuple_get__", {var("s"), int_(read_element_one ? 1 : 0)}, i64()),
       app("main__loopy_cond__0__tmp1", "__lt__", {var("main__loopy_cond__0__tmp0"), std::move(limit)}, mk::bool_t())},
      var("main__loopy_cond__0__tmp1"), mk::bool_t());
  // Body: unpacks counter and carry and returns (i + 1, carry * 2.0), typed as the state.
  AnfFunction body = function(
      "main__loopy_body__1", {{"s", core::clone_expr(state)}},
      {app("i", "__tuple_get__", {var("s"), int_(0)}, i64()), app("carry", "__tuple_get__", {var("s"), int_(1)}, f32()),
       app("main__loopy_body__1__tmp0", "__add__", {var("i"), int_(1)}, i64()),
       app("main__loopy_body__1__tmp1", "__mul__", {var("carry"), float_(2.0)}, f32())},
      tuple({var("main__loopy_body__1__tmp0"), var("main__loopy_body__1__tmp1")}), core::clone_expr(state));
  // main takes c and n so that init and limit may refer to them.
  return function("main", {{"c", f32()}, {"n", i64()}},
                  {stmt("main__tmp0", AnfStmtKind::Loop{std::move(init), std::move(cond), std::move(body)}, state)},
                  var("main__tmp0"));
}

// A loop whose condition compares the counter with a limit bound outside the condition becomes
// jax.lax.fori_loop over the carry, with the counter's final value taken from the limit.
TEST(CodegenFunction, CounterShapedLoops) {
  const AnfFunction loop = counter_loop(tuple({int_(0), var("c")}), int_(10));
  const std::string text = emitted(loop);
  const std::string tail =
      "    def main__tmp0__fori_body(i, carry):\n"
      "        state = (i, carry)\n"
      "        next_state = main__loopy_body__1(state)\n"
      "        return next_state[1]\n"
      "    main__tmp0__init = (0, c)\n"
      "    main__tmp0 = (10, jax.lax.fori_loop(main__tmp0__init[0], 10, main__tmp0__fori_body, main__tmp0__init[1]))\n"
      "    return main__tmp0\n";
  // Guards substr against a shorter, failing output before the tail is compared.
  ASSERT_GE(text.size(), tail.size());
  // The fori body rebuilds the full state from (i, carry), runs the loop body function and keeps
  // only the carry, while the result tuple pairs the limit 10 with fori_loop's final carry.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  // "def main(c, n):\n" is 16 characters long, so the condition's def must begin immediately after
  // the header line.
  EXPECT_EQ(text.find("    def main__loopy_cond__0(s):"), text.find("def main(c, n):\n") + 16);
  // The same output is also compared with the golden text "fori_loop".
  expect_golden("fori_loop", generate({loop}));

  // One iteration: the body is called once.
  const std::string once = emitted(counter_loop(tuple({int_(9), var("c")}), int_(10)));
  // With init 9 and limit 10 the loop runs exactly once, so the body function is called directly
  // on the initial state.
  EXPECT_NE(once.find("    main__tmp0__init = (9, c)\n    main__tmp0 = main__loopy_body__1(main__tmp0__init)\n"),
            std::string::npos);
  // No fori form appears in that case. For a limit of 0, the next check expects a Python
  // conditional: when the counter is a plain int already at or past 0, the state (0, carry) is
  // built without tracing, and otherwise fori_loop runs.
  EXPECT_EQ(once.find("fori"), std::string::npos);
  // A limit of 0 or less skips the loop, untraced, when it runs nothing.
  EXPECT_NE(emitted(counter_loop(tuple({int_(0), var("c")}), int_(0)))
                .find("    main__tmp0 = (0, main__tmp0__init[1]) if main__tmp0__init[0].__class__ is int and "
                      "main__tmp0__init[0] >= 0 else (0, jax.lax.fori_loop(main__tmp0__init[0], 0, "
                      "main__tmp0__fori_body, main__tmp0__init[1]))\n"),
            std::string::npos);
  // A limit from the enclosing function is fine.
  EXPECT_NE(emitted(counter_loop(tuple({int_(0), var("c")}), var("n"))).find("jax.lax.fori_loop(main__tmp0__init[0], n,"),
            std::string::npos);

  // The single message shared by each loop form that is refused below.
  const std::string refused = "error: JAX backend only supports counter-shaped `loopy` that can lower to `jax.lax.fori_loop`";
  // Comparing element 1, the carry, instead of the counter is refused.
  EXPECT_EQ(emitted(counter_loop(tuple({int_(0), var("c")}), int_(10), /*read_element_one=*/true)), refused);
  // A limit computed inside the condition has no name where the loop reads it.
  AnfFunction computed = counter_loop(tuple({int_(0), var("c")}), var("main__loopy_cond__0__tmp2"));
  // Reaches into the loop statement's condition to add the statement that computes the limit.
  auto& cond = *as<AnfStmtKind::Loop>(computed.statements[0].kind)->cond;
  // Inserted first, so that tmp2 is bound before the comparison reads it.
  cond.statements.insert(cond.statements.begin(), app("main__loopy_cond__0__tmp2", "__sub__", {var("n"), int_(1)}, i64()));
  EXPECT_EQ(emitted(computed), refused);
  // A limit that is the state variable itself is refused too.
  AnfFunction on_state = counter_loop(tuple({int_(0), var("c")}), var("s"));
  EXPECT_EQ(emitted(on_state), refused);

  // The counter may be read by indexing, or be the state itself.
  const std::vector<AnfStatement> by_index = {
      stmt("k", AnfStmtKind::Index{var("s"), {AnfIndexSelector{AnfIndexSelector::At{int_(0)}}}})};
  // `k` is bound by indexing `s` at the literal 0, so it reads the counter.
  EXPECT_TRUE(codegen_reads_loop_counter(by_index, var("k"), "s"));
  // With no statements, the state name itself counts as the counter.
  EXPECT_TRUE(codegen_reads_loop_counter({}, var("s"), "s"));
  // A name that no statement binds is not a counter read.
  EXPECT_FALSE(codegen_reads_loop_counter(by_index, var("j"), "s"));
  // The literal 0 is not a counter read either.
  EXPECT_FALSE(codegen_reads_loop_counter(by_index, int_(0), "s"));
}

// Adapt emits its helper as a nested def and applies it with jax.tree_util.tree_map over p and g
// leaf by leaf, matching the `adapt` form in EveryCallee.
TEST(CodegenFunction, AdaptAppliesTheNestedFunctionLeafByLeaf) {
  // The helper subtracts its second argument from its first, once per leaf pair.
  const AnfFunction step = function("main__adapt_helper__0", formals({"p", "g"}),
                                    {app("main__adapt_helper__0__tmp0", "__sub__", {var("p"), var("g")})},
                                    var("main__adapt_helper__0__tmp0"));
  EXPECT_EQ(emitted(function("main", formals({"p", "g"}), {stmt("main__tmp0", AnfStmtKind::Adapt{step, {var("p"), var("g")}})},
                             var("main__tmp0"))),
            "def main(p, g):\n"
            "    def main__adapt_helper__0(p, g):\n"
            "        main__adapt_helper__0__tmp0 = (p - g)\n"
            "        return main__adapt_helper__0__tmp0\n"
            "    main__tmp0 = jax.tree_util.tree_map(main__adapt_helper__0, p, g)\n"
            "    return main__tmp0\n");
}

}  // namespace
}  // namespace ormik::backends::jax
