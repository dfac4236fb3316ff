#include "core/elaborator/entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "passes/pass.h"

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
  const std::string file = testing::TempDir() + "type_check_road.py";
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
  std::remove(file.c_str());

  // The same definition with an integer flag passes.
  const Expr fixed = mk::pi({}, {mk::explicit_("x", i64()), mk::explicit_("flag", i64())}, i64());
  EXPECT_EQ(error_of(type_check_against(fixed, definition, Scope{}, env_new())), "<no error>");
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

}  // namespace
}  // namespace ormik::core
