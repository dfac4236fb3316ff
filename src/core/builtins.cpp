/*
 * Builds the two columns of the built-in rows that are functions, expanding core/builtins.inc once
 * into signature builders and once into value functions, each array with a trailing null for
 * BuiltinId::None. The sig_* helpers assemble Pi types from the mk:: makers through the short
 * wrappers above them. builtin_signature runs every builder once into a function-local array and
 * hands out pointers into it, while build_builtin_signature runs one builder again on each call.
 */
#include "core/builtins.h"

#include <memory>

#include "core/valof/built_in.h"

namespace ormik::core {
namespace {

// Shorthands for writing signatures: [implicit] (explicit {rank}) -> result.
Expr v(const char* name) { return mk::var(name); }
Expr i64() { return mk::int_t(64); }
Expr list_of(Expr elem) { return mk::list_t(std::move(elem)); }
Expr tensor(Expr elem, Expr shape) { return mk::tensor_t(std::move(elem), std::move(shape)); }
// The shape list of a tensor type: dims({v("m"), v("k")}) is the shape [m, k].
Expr dims(std::initializer_list<Expr> ds) { return mk::list(ExprList(ds)); }
// An application by name, used to write dimension arithmetic inside result shapes.
Expr call(const char* f, std::initializer_list<Expr> args) { return mk::call(f, ExprList(args)); }
ImplicitParam implicit(const char* name, Expr ty) { return mk::implicit(name, std::move(ty)); }
ExplicitParam param(const char* name, Expr ty, uint64_t rank) { return mk::explicit_(name, std::move(ty), rank); }
constexpr uint64_t kAny = kAnyRank;

Expr pi(std::vector<ImplicitParam> imps, std::vector<ExplicitParam> exps, Expr result) {
  return mk::pi(std::move(imps), std::move(exps), std::move(result));
}

// [T: U] (x: T {0}) -> T
Expr sig_unary() { return pi({implicit("T", mk::u())}, {param("x", v("T"), 0)}, v("T")); }

// [T: U] (x: T {0}, y: T {0}) -> T
Expr sig_binary() {
  return pi({implicit("T", mk::u())}, {param("x", v("T"), 0), param("y", v("T"), 0)}, v("T"));
}

// [T: U] (x: T {0}, y: T {0}) -> Bool
Expr sig_compare() {
  return pi({implicit("T", mk::u())}, {param("x", v("T"), 0), param("y", v("T"), 0)}, mk::bool_t());
}

Expr sig_append() {
  return pi({implicit("T", mk::u())}, {param("xs", list_of(v("T")), 0), param("ys", list_of(v("T")), 0)},
            list_of(v("T")));
}

// The result's single dimension is the term __add__(n, m). Concatenating lengths 2 and 3 gives the
// shape [__add__(2, 3)], not a literal 5.
Expr sig_concat() {
  return pi({implicit("T", mk::u()), implicit("n", i64()), implicit("m", i64())},
            {param("xs", tensor(v("T"), dims({v("n")})), kAny), param("ys", tensor(v("T"), dims({v("m")})), kAny)},
            tensor(v("T"), dims({call("__add__", {v("n"), v("m")})})));
}

// The shared `k` ties the inner dimensions together. Operands of shapes [2, 3] and [3, 4] give [2,
// 4], and both must have rank 2.
Expr sig_matmul() {
  return pi({implicit("T", mk::u()), implicit("m", i64()), implicit("k", i64()), implicit("n", i64())},
            {param("xs", tensor(v("T"), dims({v("m"), v("k")})), 2),
             param("ys", tensor(v("T"), dims({v("k"), v("n")})), 2)},
            tensor(v("T"), dims({v("m"), v("n")})));
}

// The operands are left as free types X and Y. The caller passes the result type as `result_t`,
// and the signature returns it unchanged, so it does not state the result's shape.
Expr sig_dot_general() {
  return pi({implicit("X", mk::u()), implicit("Y", mk::u())},
            {param("lhs", v("X"), kAny), param("rhs", v("Y"), kAny), param("lhs_contract", list_of(i64()), kAny),
             param("rhs_contract", list_of(i64()), kAny), param("lhs_batch", list_of(i64()), kAny),
             param("rhs_batch", list_of(i64()), kAny), param("result_t", mk::u(), 0)},
            v("result_t"));
}

Expr sig_conv_general_dilated() {
  return pi({implicit("X", mk::u()), implicit("Y", mk::u()), implicit("B", mk::u())},
            {param("lhs", v("X"), kAny), param("rhs", v("Y"), kAny), param("bias", v("B"), kAny),
             param("stride0", i64(), kAny), param("stride1", i64(), kAny), param("padding0", i64(), kAny),
             param("padding1", i64(), kAny), param("result_t", mk::u(), 0)},
            v("result_t"));
}

Expr sig_reduce_window_avg() {
  return pi({implicit("X", mk::u())},
            {param("value", v("X"), kAny), param("window_dims", list_of(i64()), kAny),
             param("window_strides", list_of(i64()), kAny), param("padding", list_of(list_of(i64())), kAny),
             param("result_t", mk::u(), 0)},
            v("result_t"));
}

// The result shape is the value `s` itself: broadcasting to [2, 3] yields a tensor of T with shape
// [2, 3].
Expr sig_broadcast() {
  return pi({implicit("T", mk::u())}, {param("x", v("T"), kAny), param("s", list_of(i64()), 0)},
            tensor(v("T"), v("s")));
}

Expr sig_iota() { return pi({}, {param("n", i64(), 0)}, tensor(i64(), dims({v("n")}))); }

// The length is (end - start) / stride as a term: start 0, end 10 and stride 2 give (10 - 0) / 2,
// that is 5.
Expr sig_seq() {
  return pi({}, {param("start", i64(), 0), param("end", i64(), 0), param("stride", i64(), 0)},
            tensor(i64(), dims({call("__truediv__", {call("__sub__", {v("end"), v("start")}), v("stride")})})));
}

Expr sig_replicate() {
  return pi({implicit("X", mk::u())}, {param("n", i64(), kAny), param("x", v("X"), kAny)},
            tensor(v("X"), dims({v("n")})));
}

Expr sig_rep() {
  return pi({implicit("X", mk::u())}, {param("s", list_of(i64()), 0), param("x", v("X"), kAny)},
            tensor(v("X"), v("s")));
}

// The target type is an explicit argument of type U, and the result is that type.
Expr sig_cast() { return pi({implicit("X", mk::u())}, {param("x", v("X"), 0), param("Y", mk::u(), 0)}, v("Y")); }

// `f` maps X to Y. The cotangent has f's result type, and the result has x's type.
Expr sig_vjp() {
  return pi({implicit("X", mk::u()), implicit("Y", mk::u())},
            {param("f", pi({}, {param("x", v("X"), 0)}, v("Y")), 0), param("x", v("X"), kAny),
             param("cotangent", v("Y"), kAny)},
            v("X"));
}

Expr sig_rand() {
  return pi({implicit("T", mk::u())}, {param("s", list_of(i64()), 0), param("min", v("T"), 0), param("max", v("T"), 0)},
            tensor(v("T"), v("s")));
}

Expr sig_randn() {
  return pi({implicit("T", mk::u())},
            {param("s", list_of(i64()), 0), param("mean", v("T"), 0), param("variance", v("T"), 0)},
            tensor(v("T"), v("s")));
}

Expr sig_shuffle() { return pi({implicit("X", mk::u())}, {param("xs", v("X"), kAny)}, v("X")); }

// The state keeps one type T throughout: `cond` maps T to Bool and `body` maps T to T.
Expr sig_loopy() {
  return pi({implicit("T", mk::u())},
            {param("init", v("T"), 0), param("cond", pi({}, {param("x", v("T"), 0)}, mk::bool_t()), 0),
             param("body", pi({}, {param("x", v("T"), 0)}, v("T")), 0)},
            v("T"));
}

using SignatureBuilder = Expr (*)();

// A row whose signature column is nullptr has no builder. The trailing nullptr is
// BuiltinId::None's slot.
constexpr SignatureBuilder kSignatureBuilders[kBuiltinCount + 1] = {
#define ORMIK_BUILTIN(id, name, signature, ...) signature,
#include "core/builtins.inc"
#undef ORMIK_BUILTIN
    nullptr,
};

}  // namespace

// The trailing nullptr makes builtin_value_fn(BuiltinId::None) return null.
const BuiltinValueFn kBuiltinValueFns[kBuiltinCount + 1] = {
#define ORMIK_BUILTIN(id, name, signature, traits, module, tensor, value, ...) value,
#include "core/builtins.inc"
#undef ORMIK_BUILTIN
    nullptr,
};

// Runs the builder again on each call, so the caller gets its own Expr rather than the cached one.
Expr build_builtin_signature(BuiltinId id) { return kSignatureBuilders[static_cast<size_t>(id)](); }

const Expr* builtin_signature(BuiltinId id) {
  // A function-local static: built once, safely under concurrent first use.
  static const std::array<std::unique_ptr<const Expr>, kBuiltinCount + 1> signatures = [] {
    std::array<std::unique_ptr<const Expr>, kBuiltinCount + 1> out;
    // The loop stops before kBuiltinCount, so None's slot stays null, as does the slot of any row
    // without a builder.
    for (size_t i = 0; i < kBuiltinCount; ++i) {
      if (kSignatureBuilders[i]) out[i] = std::make_unique<const Expr>(kSignatureBuilders[i]());
    }
    return out;
  }();
  // The pointer refers to static storage, so it stays valid for the rest of the process.
  return signatures[static_cast<size_t>(id)].get();
}

}  // namespace ormik::core
