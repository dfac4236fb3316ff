#include "core/subst.h"
#include "core/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/test_thread.h"

namespace ormik::core {
namespace {

SourceLoc at_line(uint64_t line) { return SourceLoc{line, 1, {line, line}, {1, 2}, Symbol::intern("f.py")}; }

Expr v(const char* name) { return mk::var(name); }
Expr f32(Expr shape) { return mk::tensor_t(mk::float_t(32), std::move(shape)); }

TEST(SubstFreeNames, BindersAndOrder) {
  struct Case {
    const char* what;
    Expr term;
    FreeNames want;
  };
  const Case cases[] = {
      {"lambda", mk::lam({"x"}, mk::call("f", {v("x"), v("y")})), {"f", "y"}},
      {"let value sees outer x", mk::let({"x"}, v("x"), v("x")), {"x"}},
      {"let body only", mk::let({"x"}, mk::int_(1), mk::call("g", {v("x")})), {"g"}},
      {"qualifier is not a name", mk::qvar("sum", "jnp"), {"sum"}},
      {"index", mk::index(v("x"), {mk::all(), mk::slice(mk::default_start(), mk::bound(v("k")))}), {"k", "x"}},
      {"byte order", mk::tuple({v("b"), v("ab"), v("a"), v("b")}), {"a", "ab", "b"}},
      {"record labels are not names", mk::record({{"lbl", v("z")}}), {"z"}},
      {"in-memory tensor type", mk::in_memory_tensor(nullptr, f32(mk::list({v("n")}))), {"n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(expr_free_names(c.term), c.want) << c.what;
}

TEST(SubstFreeNames, PiIsATelescope) {
  // (n: i64) -> (v: f32[n]) -> f32[n, m]
  Expr later_params = mk::pi({}, {mk::explicit_("n", mk::int_t(64)), mk::explicit_("v", f32(mk::list({v("n")})))},
                             f32(mk::list({v("n"), v("m")})));
  EXPECT_EQ(expr_free_names(later_params), (FreeNames{"m"}));
  // A parameter is not in scope in its own type.
  Expr own_type = mk::pi({}, {mk::explicit_("n", f32(mk::list({v("n")})))}, mk::u());
  EXPECT_EQ(expr_free_names(own_type), (FreeNames{"n"}));
  // Implicit parameters are in scope in every explicit one.
  Expr implicit = mk::pi({mk::implicit("k", mk::int_t(64))}, {mk::explicit_("v", f32(mk::list({v("k")})))}, mk::u());
  EXPECT_TRUE(expr_free_names(implicit).empty());
  // ... but not the other way round, and not in earlier implicit types.
  Expr backwards = mk::pi({mk::implicit("a", v("b")), mk::implicit("b", mk::u())}, {}, v("a"));
  EXPECT_EQ(expr_free_names(backwards), (FreeNames{"b"}));
}

// Deeply nested binders and many distinct names move the walk's
// bookkeeping from short lists to hash tables: the names found stay the
// same on either side of that, and a name bound twice stays bound by the
// outer binder once the inner one ends.
TEST(SubstFreeNames, DeepBindersAndManyNames) {
  for (int depth : {3, 40}) {
    ExprList parts;
    FreeNames want;
    for (int i = 0; i < depth; ++i) parts.push_back(mk::var("x" + std::to_string(i)));
    for (int i = 0; i < 20; ++i) {
      parts.push_back(mk::var("f" + std::to_string(i)));
      want.insert("f" + std::to_string(i));
    }
    parts.push_back(mk::lam({"x1"}, v("x1")));
    parts.push_back(v("x1"));
    Expr term = mk::tuple(std::move(parts));
    for (int i = depth; i-- > 0;) term = mk::lam({"x" + std::to_string(i)}, std::move(term));
    EXPECT_EQ(expr_free_names(term), want) << depth;
    NameSet added;
    add_free_names(term, added);
    FreeNames got;
    added.for_each([&](const std::string& n) { got.insert(n); });
    EXPECT_EQ(got, want) << depth;
  }
}

TEST(SubstFreeNames, ZonkedWalkReportsSolvedUnknowns) {
  Subst subst;
  subst.insert(0, mk::call("f", {v("y"), v("w")}));
  // The solution goes in place under the lambda, so its y is bound there.
  const Expr term = mk::lam({"y"}, mk::tuple({mk::unknown(0), mk::unknown(1), v("z"), v("z")}));
  FreeNames got;
  size_t calls = 0;
  EXPECT_TRUE(for_each_free_name_zonked(term, subst, [&](const std::string& n) {
    got.insert(n);
    ++calls;
  }));
  EXPECT_EQ(got, (FreeNames{"f", "w", "z"}));
  EXPECT_EQ(calls, got.size()) << "each name once";
  EXPECT_EQ(got, expr_free_names(zonk_expr(term, subst)));
  EXPECT_FALSE(for_each_free_name_zonked(mk::tuple({mk::unknown(1), v("z")}), subst, [](const std::string&) {}));
}

Env binding(std::initializer_list<std::pair<const char*, Expr>> entries) {
  Env env = env_new();
  for (const auto& [name, term] : entries) env_bind(env, name, term);
  return env;
}

struct SubstCase {
  const char* what;
  Expr term;
  Env env;
  Expr want;
};

std::vector<SubstCase> subst_cases() {
  std::vector<SubstCase> cases = {
      {"renamed binder avoids the bound term's free name", mk::lam({"y"}, mk::call("f", {v("x")})),
       binding({{"x", v("y")}}), mk::lam({"y0"}, mk::call("f", {v("y")}))},
      {"binder hides the outer binding", mk::lam({"x"}, v("x")), binding({{"x", mk::int_(5)}}),
       mk::lam({"x"}, v("x"))},
      {"let value is outside the let's scope", mk::let({"x"}, v("x"), v("x")), binding({{"x", mk::int_(1)}}),
       mk::let({"x"}, mk::int_(1), v("x"))},
      {"bound terms are inserted as they are", mk::call("g", {v("x")}),
       binding({{"x", v("y")}, {"y", mk::int_(1)}}), mk::call("g", {v("y")})},
      {"nested binders of one name", mk::lam({"x"}, mk::lam({"x"}, v("x"))), env_new(),
       mk::lam({"x"}, mk::lam({"x0"}, v("x0")))},
      // A made-up name that occurs free in the binder's scope would capture
      // it: y0 is skipped.
      {"lambda does not capture", mk::lam({"y"}, mk::app(v("y0"), {v("x")})), binding({{"x", v("y")}}),
       mk::lam({"y1"}, mk::app(v("y0"), {v("y")}))},
      {"let does not capture", mk::let({"y"}, mk::int_(1), mk::app(v("y0"), {v("x")})),
       binding({{"x", v("y")}}), mk::let({"y1"}, mk::int_(1), mk::app(v("y0"), {v("y")}))},
      {"pi does not capture",
       mk::pi({}, {mk::explicit_("y", mk::int_t(64))}, f32(mk::list({v("y0"), v("x"), v("y")}))),
       binding({{"x", v("y")}}),
       mk::pi({}, {mk::explicit_("y1", mk::int_t(64))}, f32(mk::list({v("y0"), v("y"), v("y1")})))},
      // Binding y0 to itself would override y0's binding just the same.
      {"bound candidate is skipped too", mk::lam({"y"}, mk::app(v("y0"), {v("x")})),
       binding({{"x", v("y")}, {"y0", v("h")}}), mk::lam({"y1"}, mk::app(v("h"), {v("y")}))},
      // The binder's own occurrences and its sibling parameters are not
      // captures.
      {"sibling parameter named like a candidate", mk::lam({"a", "a0"}, mk::tuple({v("a"), v("a0"), v("x")})),
       binding({{"x", v("a")}}), mk::lam({"a0", "a00"}, mk::tuple({v("a0"), v("a00"), v("a")}))},
      // A parameter's type is substituted before the parameter is renamed,
      // under the renamings of the parameters before it.
      {"pi telescope order",
       mk::pi({mk::implicit("n", v("n"))}, {mk::explicit_("v", f32(mk::list({v("n")})))}, f32(mk::list({v("x")}))),
       binding({{"n", mk::int_(4)}, {"x", v("n")}}),
       mk::pi({mk::implicit("n0", mk::int_(4))}, {mk::explicit_("v", f32(mk::list({v("n0")})))},
              f32(mk::list({v("n")})))},
      {"selectors", mk::index(v("t"), {mk::at(v("i")), mk::slice(mk::default_start(), mk::bound(v("i"))),
                                        mk::take(v("i")), mk::all()}),
       binding({{"i", mk::int_(2)}}),
       mk::index(v("t"), {mk::at(mk::int_(2)), mk::slice(mk::default_start(), mk::bound(mk::int_(2))),
                          mk::take(mk::int_(2)), mk::all()})},
      {"no evaluation", mk::call("__add__", {v("x"), mk::int_(1)}), binding({{"x", mk::int_(1)}}),
       mk::call("__add__", {mk::int_(1), mk::int_(1)})},
      {"every container", mk::if_(v("x"), mk::record({{"a", v("x")}}), mk::list_t(v("x"))),
       binding({{"x", mk::u()}}), mk::if_(mk::u(), mk::record({{"a", mk::u()}}), mk::list_t(mk::u()))},
  };
  return cases;
}

TEST(SubstExpr, Table) {
  for (const SubstCase& c : subst_cases()) {
    SCOPED_TRACE(c.what);
    expect_expr(subst_expr(c.term, c.env), c.want);
  }
}

// Where the stack runs low, substitution goes on without recursion and gives
// what the recursion gives: the table, and nested binders that each need a
// new name (λy. [λy. [..., x], x] with x := y).
TEST(SubstExpr, TheWalkWithoutRecursionAgrees) {
  std::vector<SubstCase> cases = subst_cases();
  Expr nested = mk::int_(0);
  Expr want = mk::int_(0);
  for (int i = 999; i >= 0; --i) {
    ExprList elems;  // an initializer list would copy the term
    elems.push_back(std::move(nested));
    elems.push_back(v("x"));
    nested = mk::lam({"y"}, mk::list(std::move(elems)));
    ExprList wanted;
    wanted.push_back(std::move(want));
    wanted.push_back(v("y"));
    want = mk::lam({"y" + std::to_string(i)}, mk::list(std::move(wanted)));
  }
  cases.push_back(SubstCase{"nested binders", std::move(nested), binding({{"x", v("y")}}), std::move(want)});
  run_with_stack(256 << 10, [&] {
    at_stack_limit([&] {
      for (const SubstCase& c : cases) {
        SCOPED_TRACE(c.what);
        expect_expr(subst_expr(c.term, c.env), c.want);
      }
    });
  });
}

// A chain of applications far deeper than a small stack: the recursion hands
// over to the work list on the way down.
TEST(SubstExpr, DeepApplicationsOnASmallStack) {
  Expr term = v("x");
  Expr want = mk::int_(1);
  for (int i = 0; i < 100000; ++i) {
    ExprList args;
    args.push_back(std::move(term));
    term = mk::app(v("f"), std::move(args));
    ExprList wanted;
    wanted.push_back(std::move(want));
    want = mk::app(v("f"), std::move(wanted));
  }
  const Env env = binding({{"x", mk::int_(1)}});
  run_with_stack(256 << 10, [&] { EXPECT_TRUE(expr_eq(subst_expr(term, env), want)); });
}

TEST(SubstExpr, VariableLocationPassesToUnlocatedTerm) {
  const Expr x = mk::var("x", at_line(3));
  Expr plain = subst_expr(x, binding({{"x", mk::int_(2)}}));
  ASSERT_NE(expr_loc(plain), nullptr);
  EXPECT_EQ(expr_loc(plain)->line, 3u);

  Expr located = subst_expr(x, binding({{"x", mk::int_(2, at_line(7))}}));
  EXPECT_EQ(expr_loc(located)->line, 7u);

  Expr u = subst_expr(x, binding({{"x", mk::u()}}));
  EXPECT_TRUE(is<Expr::U>(u));
  EXPECT_EQ(expr_loc(u), nullptr);

  // The environment keeps its own unlocated term.
  Env env = binding({{"x", mk::int_(2)}});
  (void)subst_expr(x, env);
  EXPECT_EQ(expr_loc(*env_lookup(env, "x")), nullptr);
}

TEST(SubstExpr, RebuiltNodesKeepLocationsAndHandles) {
  Expr let = mk::let({"a", "b"}, v("x"), v("a"), at_line(1));
  as<Expr::Let>(let)->name_locs = {at_line(5), at_line(6)};
  Expr out = subst_expr(let, binding({{"x", v("a")}}));
  const auto* l = as<Expr::Let>(out);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->names, (std::vector<std::string>{"a0", "b"}));
  ASSERT_EQ(l->name_locs.size(), 2u);
  EXPECT_EQ(l->name_locs[1]->line, 6u);
  EXPECT_EQ(expr_loc(out)->line, 1u);

  TensorHandle handle = make_tensor_handle(nullptr);
  Expr t = subst_expr(mk::in_memory_tensor(handle, f32(v("s"))), binding({{"s", mk::shape({2})}}));
  EXPECT_EQ(as<Expr::InMemoryTensor>(t)->handle, handle);
  expect_expr(*as<Expr::InMemoryTensor>(t)->ty, f32(mk::shape({2})));
}

TEST(SubstExpr, InputsUnchanged) {
  const Expr term = mk::lam({"y"}, mk::call("f", {v("x")}));
  const Expr copy = term;
  Env env = binding({{"x", v("y")}});
  const size_t used = env.used_names.size();
  (void)subst_expr(term, env);
  expect_expr(term, copy);
  EXPECT_EQ(env.used_names.size(), used);
  EXPECT_EQ(env.bindings.size(), 1u);
}

}  // namespace
}  // namespace ormik::core
