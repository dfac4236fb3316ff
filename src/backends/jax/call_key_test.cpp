/*
 * Checks when two calls share a compiled-program key. A table of variants, each a change to one
 * base definition or to its two argument terms, states whether the result still matches the base
 * key; each variant is tried through a probe lookup, through a probe given the base key's hash,
 * and through stored-key equality and order. Afterwards every pair and triple of the stored keys
 * is checked for consistency between equality and order. The fixture installs a tensor release
 * hook that does nothing and removes it in `TearDown`, so handles pointing at a plain int can be
 * made and dropped. Two further tests cover erasure inside containers and definitions captured by
 * value.
 */
#include "backends/jax/call_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/env.h"

namespace ormik::backends::jax {
namespace {

using core::Expr;
using core::ExprList;
using core::Ordering;
using frontend::OpDef;
using frontend::OpDefPtr;
namespace mk = core::mk;

// Builds a location one column wide in a fixed file; the variants pass different lines and columns
// to move a lambda, a signature or a term.
core::SourceLoc at(uint64_t line, uint64_t column) {
  core::SourceLoc loc;
  loc.line = line;
  loc.column = column;
  loc.lines = {line, line};
  loc.columns = {column, column + 1};
  loc.file = Symbol::intern("f.py");
  return loc;
}

Expr f64_vec(int64_t n) { return mk::tensor_t(mk::float_t(64), mk::shape({n})); }

// def f(x, k) -> x * k, with its lambda at 1:0 and its signature at 1:4.
OpDef base_def() {
  // The name, lambda and signature are set here; the environment binding and typing-scope entry
  // added below give the "another environment" and "another typing scope" variants something to
  // change.
  OpDef def{"f",
            core::LamData{{"x", "k"}, mk::call("__mul__", {mk::var("x", at(2, 11)), mk::var("k")}), at(1, 0)},
            core::PiData{{}, {}, f64_vec(3), at(1, 4)},
            core::env_new(),
            {},
            {},
            {}};
  def.signature.explicit_params.push_back(mk::explicit_("x", f64_vec(3)));
  def.signature.explicit_params.push_back(mk::explicit_("k", mk::int_t(64)));
  core::env_bind(def.env, "g", mk::var("g"));
  def.types.insert("g", f64_vec(3));
  return def;
}

// Tensor handles here stand for nothing; they are released at once.
class CallKey : public ::testing::Test {
 protected:
  // Every handle made by `tensor` points at `object_`, so releasing one must not free anything.
  void SetUp() override {
    core::set_tensor_release_hook([](void*) {}, [] { return true; });
  }
  void TearDown() override { core::set_tensor_release_hook(nullptr); }

  // Each call makes a new handle to the same object; the "another tensor of the same type" variant
  // relies on such a handle giving the same key as the base tensor.
  Expr tensor(Expr ty) { return mk::in_memory_tensor(core::make_tensor_handle(&object_), std::move(ty)); }

  int object_ = 0;
};

// One row of the table: a description shown through `SCOPED_TRACE`, a change applied to a fresh
// definition and argument list, and whether the changed call is expected to fall under the base
// key.
struct Variant {
  std::string what;
  std::function<void(OpDef&, ExprList&)> change;
  bool same_key;
};

TEST_F(CallKey, WhatDecidesTheKey) {
  const std::vector<Variant> variants = {
      {"an equal definition made apart", [](OpDef&, ExprList&) {}, true},
      {"another name", [](OpDef& d, ExprList&) { d.name = "g"; }, false},
      {"the lambda elsewhere", [](OpDef& d, ExprList&) { d.body.loc = at(5, 0); }, false},
      {"no lambda location", [](OpDef& d, ExprList&) { d.body.loc.reset(); }, false},
      {"the signature elsewhere", [](OpDef& d, ExprList&) { d.signature.loc = at(1, 8); }, false},
      {"a location inside the body", [](OpDef& d, ExprList&) { d.body.body = mk::call("__mul__", {mk::var("x", at(7, 1)), mk::var("k")}); }, true},
      {"a location inside the signature", [](OpDef& d, ExprList&) { d.signature.result = mk::tensor_t(mk::float_t(64, false, at(3, 3)), mk::shape({3})); }, true},
      {"another body", [](OpDef& d, ExprList&) { d.body.body = mk::var("x"); }, false},
      {"another environment", [](OpDef& d, ExprList&) { core::env_bind(d.env, "h", mk::int_(1)); }, false},
      {"another typing scope", [](OpDef& d, ExprList&) { d.types.insert("g", f64_vec(4)); }, false},
      {"a bound argument", [](OpDef& d, ExprList&) { d.bound_args.emplace("k", mk::int_(1)); }, false},
      {"another argument type", [this](OpDef&, ExprList& a) { a[0] = tensor(f64_vec(4)); }, false},
      {"another tensor of the same type", [this](OpDef&, ExprList& a) { a[0] = tensor(f64_vec(3)); }, true},
      {"the tensor's type itself", [](OpDef&, ExprList& a) { a[0] = f64_vec(3); }, true},
      {"another constant", [](OpDef&, ExprList& a) { a[1] = mk::int_(3); }, false},
      {"a float for an int", [](OpDef&, ExprList& a) { a[1] = mk::float_(2.0); }, false},
      {"a constant elsewhere in the source", [](OpDef&, ExprList& a) { a[1] = mk::int_(2, at(9, 9)); }, true},
      {"one argument fewer", [](OpDef&, ExprList& a) { a.pop_back(); }, false},
      {"a tensor inside a list", [this](OpDef&, ExprList& a) { a[1] = mk::list({tensor(f64_vec(2))}); }, false},
  };

  // The base call is `f(<f64[3] tensor>, 2)`; every variant is compared against the key stored for
  // it.
  const OpDefPtr base = std::make_shared<const OpDef>(base_def());
  const ExprList base_args = {tensor(f64_vec(3)), mk::int_(2)};
  const OpCallProbe base_probe = make_op_call_probe(base, opdef_key_hash(*base), arg_terms_view(base_args));
  const OpCallKey base_key = make_op_call_key(base_probe);
  EXPECT_TRUE(op_call_key_matches(base_key, base_probe));
  EXPECT_FALSE(core::is<Expr::InMemoryTensor>(base_key.args[0])) << "stored keys are erased";

  std::vector<OpCallKey> keys;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    // Each variant starts from its own newly made definition object, so a match can only come from
    // field-by-field equality, never from pointer identity.
    OpDef changed = base_def();
    ExprList args = {tensor(f64_vec(3)), mk::int_(2)};
    v.change(changed, args);
    const OpDefPtr def = std::make_shared<const OpDef>(std::move(changed));
    const OpCallProbe probe = make_op_call_probe(def, opdef_key_hash(*def), arg_terms_view(args));
    EXPECT_EQ(op_call_key_matches(base_key, probe), v.same_key);
    // Equal hashes decide nothing: the comparison does.
    OpCallProbe colliding = probe;
    // With the hash forced equal to the base key's, the result must still equal `same_key`, e.g.
    // "another name" must still fail to match.
    colliding.hash = base_key.hash;
    EXPECT_EQ(op_call_key_matches(base_key, colliding), v.same_key);
    const OpCallKey key = make_op_call_key(probe);
    EXPECT_EQ(op_call_key_eq(base_key, key), v.same_key);
    EXPECT_EQ(op_call_key_cmp(base_key, key) == Ordering::Equal, v.same_key);
    // Hash equality is required only for matching keys; keys that differ may still collide.
    if (v.same_key) {
      EXPECT_EQ(key.hash, base_key.hash);
    }
    keys.push_back(key);
  }

  // Equality agrees with the order, and the order is antisymmetric and
  // transitive over every pair and triple of the table.
  auto flip = [](Ordering o) { return static_cast<Ordering>(-static_cast<int>(o)); };
  // With the table's 19 keys this runs 361 pair checks and 6859 transitivity checks.
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = 0; j < keys.size(); ++j) {
      const Ordering ij = op_call_key_cmp(keys[i], keys[j]);
      EXPECT_EQ(ij == Ordering::Equal, op_call_key_eq(keys[i], keys[j])) << i << " " << j;
      EXPECT_EQ(ij, flip(op_call_key_cmp(keys[j], keys[i]))) << i << " " << j;
      for (size_t k = 0; k < keys.size(); ++k) {
        if (ij == Ordering::Less && op_call_key_cmp(keys[j], keys[k]) == Ordering::Less) {
          EXPECT_EQ(op_call_key_cmp(keys[i], keys[k]), Ordering::Less) << i << " " << j << " " << k;
        }
      }
    }
  }
}

// The stored record has types where `same` has tensors; `other` changes one inner tensor from
// length 2 to 5 and `renamed` changes the field name from `w` to `v`, and each change must break
// equality.
TEST_F(CallKey, ErasedComparisonLooksThroughContainers) {
  const Expr stored = mk::record({{"w", f64_vec(3)}, {"n", mk::list({mk::int_(1), f64_vec(2)})}});
  const Expr same = mk::record({{"w", tensor(f64_vec(3))}, {"n", mk::list({mk::int_(1), tensor(f64_vec(2))})}});
  const Expr other = mk::record({{"w", tensor(f64_vec(3))}, {"n", mk::list({mk::int_(1), tensor(f64_vec(5))})}});
  EXPECT_TRUE(erased_expr_eq(same, stored));
  EXPECT_EQ(erased_expr_hash(same), erased_expr_hash(stored));
  EXPECT_FALSE(erased_expr_eq(other, stored));
  const Expr renamed = mk::record({{"v", tensor(f64_vec(3))}, {"n", mk::list({mk::int_(1), tensor(f64_vec(2))})}});
  EXPECT_FALSE(erased_expr_eq(renamed, stored));
  // NaN constants are one key: terms compare floats by their bits.
  EXPECT_TRUE(erased_expr_eq(mk::float_(std::nan("")), mk::float_(std::nan(""))));
}

// Also checks that a definition capturing another compares by the captured definition's value:
// `outer` and `outer2` hold different objects for `g` but are equal until `outer2`'s capture is
// renamed to `h`.
TEST_F(CallKey, TheSameDefinitionObjectNeedsNoComparison) {
  const OpDefPtr def = std::make_shared<const OpDef>(base_def());
  EXPECT_EQ(opdef_key_cmp(*def, *def), Ordering::Equal);
  // Captured definitions compare by value when they are different objects.
  OpDef outer = base_def();
  outer.captured.emplace("g", def);
  OpDef outer2 = base_def();
  outer2.captured.emplace("g", std::make_shared<const OpDef>(base_def()));
  EXPECT_TRUE(opdef_key_eq(outer, outer2));
  EXPECT_EQ(opdef_key_hash(outer), opdef_key_hash(outer2));
  OpDef changed = base_def();
  changed.name = "h";
  outer2.captured["g"] = std::make_shared<const OpDef>(std::move(changed));
  EXPECT_FALSE(opdef_key_eq(outer, outer2));
  EXPECT_NE(opdef_key_cmp(outer, outer2), Ordering::Equal);
}

}  // namespace
}  // namespace ormik::backends::jax
