#include "core/env.h"

#include <gtest/gtest.h>

namespace ormik::core {
namespace {

// The name a variable binding points at, or "" when it is not a Var.
std::string bound_var(const Env& env, std::string_view name) {
  const Expr* e = env_lookup(env, name);
  const auto* v = e ? as<Expr::Var>(*e) : nullptr;
  return v ? v->name : "";
}

Env with_used(std::initializer_list<const char*> names) {
  Env env = env_new();
  for (const char* n : names) env.used_names.insert(n);
  return env;
}

TEST(EnvFreshName, SequenceRebindsTheBase) {
  Env env = env_new();
  EXPECT_EQ(fresh_name(env, "x"), "x");
  EXPECT_EQ(bound_var(env, "x"), "x");
  EXPECT_TRUE(env.used_names.contains("x"));
  EXPECT_EQ(env.bindings.size(), 1u);

  EXPECT_EQ(fresh_name(env, "x"), "x0");
  EXPECT_EQ(bound_var(env, "x"), "x0");
  EXPECT_EQ(bound_var(env, "x0"), "x0");
  EXPECT_TRUE(env.used_names.contains("x0"));

  EXPECT_EQ(fresh_name(env, "x"), "x1");
  EXPECT_EQ(bound_var(env, "x"), "x1");
}

TEST(EnvFreshName, FirstUnusedCounterWithoutPadding) {
  Env gap = with_used({"x", "x0"});
  EXPECT_EQ(fresh_name(gap, "x"), "x1");

  Env full = with_used({"x", "x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9"});
  EXPECT_EQ(fresh_name(full, "x"), "x10");
  // Bound names are not avoided, only used ones.
  Env bound = env_new();
  bound.bindings.insert("x", mk::int_(1));
  EXPECT_EQ(fresh_name(bound, "x"), "x");
}

TEST(EnvFreshName, AvoidSkipsCounterCandidates) {
  const FreeNames avoid{"x", "y0", "y1"};
  Env env = with_used({"y"});
  EXPECT_EQ(fresh_name(env, "y", avoid), "y2");
  EXPECT_EQ(bound_var(env, "y"), "y2");
  // A base that is free in the scope is still the base: those occurrences
  // are the binder's own.
  Env fresh_base = env_new();
  EXPECT_EQ(fresh_name(fresh_base, "x", avoid), "x");
  // Bound candidates too: the result is rebound to itself, so the scope's
  // y0 would come to mean the binder.
  Env bound = with_used({"y"});
  env_bind(bound, "y0", mk::int_(3));
  EXPECT_EQ(fresh_name(bound, "y", avoid), "y2");
}

TEST(EnvBind, MarksFreeNamesUsedButNotTheName) {
  Env env = env_new();
  env_bind(env, "x", mk::call("f", {mk::var("y")}));
  EXPECT_TRUE(env.used_names.contains("y"));
  EXPECT_TRUE(env.used_names.contains("f"));
  EXPECT_FALSE(env.used_names.contains("x"));
  EXPECT_EQ(fresh_name(env, "y"), "y0");

  Env lit = env_new();
  env_bind(lit, "x", mk::int_(1));
  EXPECT_TRUE(lit.used_names.empty());
  EXPECT_EQ(fresh_name(lit, "x"), "x");
  EXPECT_EQ(bound_var(lit, "x"), "x");
}

TEST(EnvBind, RebindingReplacesTermKeepsUsedNames) {
  Env env = env_new();
  env_bind(env, "x", mk::var("old"));
  env_bind(env, "x", mk::int_(2));
  EXPECT_EQ(env.bindings.size(), 1u);
  EXPECT_TRUE(expr_eq(*env_lookup(env, "x"), mk::int_(2)));
  EXPECT_TRUE(env.used_names.contains("old"));
  EXPECT_EQ(env_lookup(env, "nope"), nullptr);
}

TEST(EnvBind, CopiesAreIndependent) {
  Env a = env_new();
  env_bind(a, "x", mk::var("p"));
  Env b = a;
  env_bind(b, "y", mk::var("q"));
  env_bind(a, "z", mk::var("r"));
  EXPECT_EQ(env_lookup(a, "y"), nullptr);
  EXPECT_FALSE(a.used_names.contains("q"));
  EXPECT_EQ(env_lookup(b, "z"), nullptr);
  EXPECT_FALSE(b.used_names.contains("r"));
  EXPECT_NE(env_lookup(b, "x"), nullptr);
}

TEST(EnvFromScope, ZonksTermsAndDropsUsedNames) {
  Subst subst;
  subst.insert(0, mk::int_(3));
  EXPECT_TRUE(env_from_scope(env_new(), subst).bindings.empty());

  Env scope = env_new();
  env_bind(scope, "k", mk::unknown(0));
  env_bind(scope, "v", mk::list({mk::unknown(0), mk::var("n")}));
  fresh_name(scope, "taken");
  fresh_name(scope, "taken");
  Env env = env_from_scope(scope, subst);
  EXPECT_TRUE(expr_eq(*env_lookup(env, "k"), mk::int_(3)));
  EXPECT_TRUE(expr_eq(*env_lookup(env, "v"), mk::list({mk::int_(3), mk::var("n")})));
  // The fresh-name bindings come along; the names fresh_name only marked do not.
  EXPECT_TRUE(env.used_names.contains("n"));
  EXPECT_TRUE(env.used_names.contains("taken0"));
  EXPECT_FALSE(env.used_names.contains("taken"));
  // The scope is unchanged.
  EXPECT_TRUE(expr_eq(*env_lookup(scope, "k"), mk::unknown(0)));

  Bindings zonked = zonk_bindings(scope.bindings, subst);
  EXPECT_EQ(zonked.size(), scope.bindings.size());
  EXPECT_TRUE(expr_eq(*zonked.find("k"), mk::int_(3)));
}

}  // namespace
}  // namespace ormik::core
