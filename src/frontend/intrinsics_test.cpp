/*
 * Tests the built-in tables and definitions. It checks the signature map's size, build order, Pi
 * shape and lack of locations, and the printed forms and per-parameter ranks of selected
 * signatures. It checks the name set's size, exact membership and byte order, and that every name
 * any pass treats as built in is a registry row. It checks OpDefs built from signatures, from
 * primitives and from the shared Tensor slots, along with the error for an unknown name.
 * has_location and ranks_of are helpers that walk a term and read a Pi's explicit ranks.
 */
#include "frontend/intrinsics.h"

#include <gtest/gtest.h>

#include "core/elaborator/pass.h"

namespace ormik::frontend {
namespace {

using core::Expr;
using core::kAnyRank;

// Whether any node of `e` carries a source location.
bool has_location(const Expr& e) {
  // The node's own location is checked first; children are then searched recursively.
  if (core::expr_loc(e)) return true;
  bool found = false;
  // Once `found` is true, the `||` short-circuits, so the remaining children are not walked.
  auto visit = [&](const Expr& x) { found = found || has_location(x); };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        // Only Pi, App, TensorT, ListT and List children are walked; any other node kind
        // contributes only its own location.
        if constexpr (std::is_same_v<T, Expr::Pi>) {
          for (const auto& p : n.implicit_params) visit(*p.ty);
          for (const auto& p : n.explicit_params) visit(*p.ty);
          visit(*n.result);
        } else if constexpr (std::is_same_v<T, Expr::App>) {
          visit(*n.head);
          for (const Expr& a : n.args) visit(a);
        } else if constexpr (std::is_same_v<T, Expr::TensorT>) {
          visit(*n.elem);
          visit(*n.shape);
        } else if constexpr (std::is_same_v<T, Expr::ListT>) {
          visit(*n.elem);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          for (const Expr& a : n.elems) visit(a);
        }
      },
      e.v);
  return found;
}

std::vector<uint64_t> ranks_of(const Expr& sig) {
  std::vector<uint64_t> ranks;
  // The result of as<Expr::Pi> is dereferenced unchecked, so `sig` must be a Pi.
  for (const auto& p : core::as<Expr::Pi>(sig)->explicit_params) ranks.push_back(p.rank);
  return ranks;
}

TEST(BuiltinSignatures, ThirtyFivePiTypesWithoutLocations) {
  const SignatureMap& sigs = builtin_signatures();
  // 35 registry rows carry a signature.
  EXPECT_EQ(sigs.size(), 35u);
  std::vector<std::string> built;
  for (const auto& [name, sig] : build_builtin_signatures()) built.push_back(name);
  // The built list keeps registry order, which differs from the map's alphabetical order; e.g.
  // `__pos__` comes first here.
  EXPECT_EQ(built, (std::vector<std::string>{
                       "__pos__", "__neg__", "__add__", "__sub__", "__mul__", "__truediv__", "__pow__", "__eq__",
                       "__ne__", "__lt__", "__le__", "__gt__", "__ge__", "exp", "log", "sqrt", "larger", "smaller",
                       "append", "concat", "__matmul__", "__jax_dot_general", "__jax_conv_general_dilated",
                       "__jax_reduce_window_avg", "broadcast", "iota", "seq", "replicate", "rep", "cast",
                       "__ormik_vjp__", "rand", "randn", "shuffle", "loopy"}));
  for (const auto& [name, sig] : sigs) {
    ASSERT_TRUE(core::is<Expr::Pi>(sig)) << name;
    EXPECT_FALSE(has_location(sig)) << name;
  }
  // Getting the same address on a second call shows the static table is built only once.
  EXPECT_EQ(&builtin_signatures(), &sigs);  // built once
  // Lookup is case-sensitive: `exp` has a signature but `Exp` does not.
  EXPECT_EQ(builtin_signature("Exp"), nullptr);
}

TEST(BuiltinSignatures, PrintedFormsAndRanks) {
  // `any` abbreviates kAnyRank in the expected rank lists; the other entries are literal ranks,
  // e.g. the two 2s for `__matmul__`.
  constexpr uint64_t any = kAnyRank;
  struct Case {
    const char* name;
    const char* printed;
    std::vector<uint64_t> ranks;
  };
  // A null printed form skips the text check for the three long JAX signatures, so only their
  // ranks are compared.
  const Case cases[] = {
      {"__add__", "[T: U] (x: T, y: T) -> T", {0, 0}},
      {"__lt__", "[T: U] (x: T, y: T) -> Bool", {0, 0}},
      {"exp", "[T: U] (x: T) -> T", {0}},
      {"append", "[T: U] (xs: List(T), ys: List(T)) -> List(T)", {0, 0}},
      {"concat", "[T: U, n: i64, m: i64] (xs: Tensor[T][[n]], ys: Tensor[T][[m]]) -> Tensor[T][[n + m]]",
       {any, any}},
      {"__matmul__",
       "[T: U, m: i64, k: i64, n: i64] (xs: Tensor[T][[m, k]], ys: Tensor[T][[k, n]]) -> Tensor[T][[m, n]]",
       {2, 2}},
      {"broadcast", "[T: U] (x: T, s: List(i64)) -> Tensor[T][s]", {any, 0}},
      {"iota", "(n: i64) -> Tensor[i64][[n]]", {0}},
      {"seq", "(start: i64, end: i64, stride: i64) -> Tensor[i64][[(end - start) / stride]]", {0, 0, 0}},
      {"cast", "[X: U] (x: X, Y: U) -> Y", {0, 0}},
      {"__ormik_vjp__", "[X: U, Y: U] (f: (x: X) -> Y, x: X, cotangent: Y) -> X", {0, any, any}},
      {"shuffle", "[X: U] (xs: X) -> X", {any}},
      {"loopy", "[T: U] (init: T, cond: (x: T) -> Bool, body: (x: T) -> T) -> T", {0, 0, 0}},
      {"__jax_dot_general", nullptr, {any, any, any, any, any, any, 0}},
      {"__jax_conv_general_dilated", nullptr, {any, any, any, any, any, any, any, 0}},
      {"__jax_reduce_window_avg", nullptr, {any, any, any, any, 0}},
  };
  for (const Case& c : cases) {
    const Expr* sig = builtin_signature(c.name);
    ASSERT_NE(sig, nullptr) << c.name;
    if (c.printed) {
      EXPECT_EQ(core::render_expr(*sig, 1000), c.printed) << c.name;
    }
    // One rank per explicit parameter, in parameter order; implicit parameters have no entry.
    EXPECT_EQ(ranks_of(*sig), c.ranks) << c.name;
  }
}

TEST(BuiltinNames, SignaturesAndTypeCheckerPrimitives) {
  const NameSet& names = builtin_names();
  // 48 names are the 35 signature names plus 13 type-checker primitives not among them.
  EXPECT_EQ(names.size(), 48u);
  for (const char* name : {"sum", "map", "append", "loopy", "shuffle", "__ormik_vjp__", "__getattr__"}) {
    EXPECT_TRUE(is_builtin_name(name)) << name;
  }
  // The membership test, which passes read without the set, agrees with it
  // on every registry row (every name of the set is one).
  for (size_t i = 0; i < core::kBuiltinCount; ++i) {
    // Each registry row is tested in both directions, so a row missing from the set must also fail
    // is_builtin_name.
    const std::string_view n = core::builtin_name(static_cast<core::BuiltinId>(i));
    EXPECT_EQ(is_builtin_name(n), names.count(n) != 0) << n;
  }
  // No normalisation; `__concat_dim__` is only a mapper/instantiate_helpers primitive.
  for (const char* name : {"Sum", "sum ", "", "__concat_dim__"}) EXPECT_FALSE(is_builtin_name(name)) << name;
  // Byte order: every "_" name before every lowercase one.
  bool seen_lower = false;
  // The set compares bytes, and '_' (0x5F) sorts below every lowercase letter (from 0x61), so the
  // names switch from underscore to lowercase only once.
  for (const std::string& n : names) {
    // Indexing n[0] relies on every name in the set being non-empty.
    if (n[0] == '_') {
      EXPECT_FALSE(seen_lower) << n;
    } else {
      seen_lower = true;
    }
  }
}

// A name some stage treats as built in but the registry lacks would reach
// code generation as a call of a program function.
TEST(BuiltinNames, EveryBuiltinAndPrimitiveIsARegistryRow) {
  // Gathers the built-in names and every later pass's primitive list, with duplicates left in.
  std::vector<std::string> names(builtin_names().begin(), builtin_names().end());
  for (std::string_view name : passes::add_casts_primitives().names()) names.emplace_back(name);
  for (std::string_view name : passes::mapper_primitives().names()) names.emplace_back(name);
  for (std::string_view name : passes::instantiate_helpers_primitives().names()) names.emplace_back(name);
  // builtin_id returns BuiltinId::None for a name with no registry row.
  for (const std::string& name : names) EXPECT_NE(core::builtin_id(name), core::BuiltinId::None) << name;
}

}  // namespace
}  // namespace ormik::frontend

namespace ormik::frontend {
namespace {

TEST(BuiltinOpDefinitions, FromSignaturesAndPrimitives) {
  auto add = builtin_op_definition("__add__");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->name, "__add__");
  // The `__add__` lambda prints as `x + y`, which shows the body calls the name with its
  // parameters in order.
  EXPECT_EQ(core::fmt_expr(Expr(Expr::Lam{core::clone_lam_data(add->body)})), "\\(x, y) => x + y");
  EXPECT_EQ(core::fmt_expr(Expr(Expr::Pi{core::clone_pi_data(add->signature)})), "[T: U] (x: T, y: T) -> T");
  // Ranks come along with the cloned signature.
  EXPECT_EQ(add->signature.explicit_params[0].rank, 0u);
  EXPECT_FALSE(add->body.loc);
  // A definition made from a signature starts with empty captured, bound_args and types.
  EXPECT_TRUE(add->captured.empty() && add->bound_args.empty() && add->types.empty());

  auto cast = builtin_op_definition("cast");
  ASSERT_TRUE(cast);
  // `Y` is an explicit parameter of `cast`, so it also becomes a lambda parameter and an argument.
  EXPECT_EQ(cast->body.params, (std::vector<std::string>{"x", "Y"}));
  EXPECT_EQ(core::fmt_expr(*cast->body.body), "cast(x, Y)");

  auto concat = builtin_op_definition("concat");
  ASSERT_TRUE(concat);
  std::vector<std::string> implicit;
  // Implicit parameters stay in the signature only, in the order T, n, m.
  for (const auto& p : concat->signature.implicit_params) implicit.push_back(p.name);
  EXPECT_EQ(implicit, (std::vector<std::string>{"T", "n", "m"}));
  for (const auto& p : concat->signature.explicit_params) EXPECT_EQ(p.rank, kAnyRank);

  // Neither `jaxlib` nor `unsqueeze` has a signature, so both take the primitive branch: no
  // parameters, type U, and a body that is the bare name.
  for (const char* primitive : {"jaxlib", "unsqueeze"}) {
    auto def = builtin_op_definition(primitive);
    ASSERT_TRUE(def);
    EXPECT_TRUE(def->body.params.empty());
    EXPECT_TRUE(def->signature.implicit_params.empty() && def->signature.explicit_params.empty());
    EXPECT_TRUE(core::is<Expr::U>(*def->signature.result));
    EXPECT_EQ(core::fmt_expr(*def->body.body), primitive);
  }

  // A name in neither table gives exactly the InternalError message below.
  auto unknown = builtin_op_definition("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "missing built-in signature or primitive for `nope`");
}

TEST(BuiltinOpDefinitions, ModuleNamesInOrder) {
  // 29 module ops: 8 primitives without a signature and 21 built from signatures.
  ASSERT_EQ(std::size(kModuleBuiltinOpNames), 29u);
  const std::vector<std::string_view> order(kModuleBuiltinOpNames.begin(), kModuleBuiltinOpNames.end());
  EXPECT_EQ(order, (std::vector<std::string_view>{
                       "__pos__", "__neg__", "__add__", "__sub__", "__mul__", "__truediv__", "__pow__", "sum",
                       "avg", "max", "min", "exp", "log", "sqrt", "larger", "smaller", "unsqueeze", "reshape",
                       "permute", "concat", "jaxlib", "iota", "replicate", "rep", "cast", "broadcast", "rand",
                       "randn", "shuffle"}));
  std::vector<std::string> primitives;
  for (std::string_view n : kModuleBuiltinOpNames) {
    ASSERT_TRUE(builtin_op_definition(n)) << n;
    // Every module op must build; those without a signature are collected in module order.
    if (!builtin_signature(n)) primitives.emplace_back(n);
  }
  EXPECT_EQ(primitives, (std::vector<std::string>{"sum", "avg", "max", "min", "unsqueeze", "reshape", "permute",
                                                   "jaxlib"}));
}

TEST(BuiltinOpDefinitions, TensorDefinitionsAreBuiltOnceAndShared) {
  // 21 Tensor names; `cast` has a signature but is not among them, so its lookup below gives null.
  ASSERT_EQ(std::size(kTensorOpNames), 21u);
  const std::vector<std::string_view> order(kTensorOpNames.begin(), kTensorOpNames.end());
  EXPECT_EQ(order, (std::vector<std::string_view>{
                       "__matmul__", "__truediv__", "avg", "exp", "log", "max", "min", "sum", "sqrt", "concat",
                       "larger", "__add__", "__mul__", "__neg__", "__pos__", "__pow__", "__sub__", "permute",
                       "reshape", "smaller", "unsqueeze"}));
  const TensorOpDefinition* a = tensor_op_definition("__add__");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(*a);
  // The same pointer comes back on every call, because each name maps to one static slot.
  EXPECT_EQ(a, tensor_op_definition("__add__"));
  // Both calls return the same OpDef object, not merely an equal one.
  EXPECT_EQ(a->value().get(), tensor_op_definition("__add__")->value().get());
  EXPECT_EQ(a->value()->name, "__add__");
  for (std::string_view n : kTensorOpNames) {
    ASSERT_NE(tensor_op_definition(n), nullptr);
    // Every slot holds a built definition rather than a stored error.
    EXPECT_TRUE(*tensor_op_definition(n)) << n;
  }
  EXPECT_EQ(tensor_op_definition("cast"), nullptr);
}

}  // namespace
}  // namespace ormik::frontend
