/*
 * Tests CoreValue's conversion to terms and its debugging text. The first test checks that a Var
 * blocks conversion at the top, inside a list, or nested in a record's tuple. It also checks that
 * each Var-free value converts to a structurally equal term whose root has no location. The second
 * test compares debug_core_value output and the format("{}") path against expected text for every
 * alternative, including float spellings, string escapes and empty containers.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/base/format.h"

namespace ormik::core {
namespace {

using V = CoreValue;

TEST(CoreValue, ToExprConvertsExactlyWhenNoVarOccurs) {
  EXPECT_FALSE(value_to_expr(V::Var{"x"}).has_value());
  // A Var after a convertible element still fails, so earlier successes are not kept.
  EXPECT_FALSE(value_to_expr(V::List{{V::Int{1}, V::Var{"x"}}}).has_value());
  EXPECT_FALSE(value_to_expr(V::Record{{{"a", V::Tuple{{V::Var{"x"}}}}}}).has_value());

  struct Case {
    CoreValue value;
    Expr expected;
  };
  const Case cases[] = {
      {V::Int{-3}, mk::int_(-3)},
      {V::Float{2.5}, mk::float_(2.5)},
      {V::String{"s"}, mk::string("s")},
      {V::Tuple{{}}, mk::tuple({})},
      {V::Record{{{"a", V::Float{2.5}}}}, mk::record({{"a", mk::float_(2.5)}})},
      {V::List{{V::Tensor{{V::Int{1}, V::Int{2}}}, V::Tuple{{V::String{"t"}}}}},
       mk::list({mk::tensor({mk::int_(1), mk::int_(2)}), mk::tuple({mk::string("t")})})},
  };
  for (const Case& c : cases) {
    std::optional<Expr> got = value_to_expr(c.value);
    // On failure, the value is shown with format so the failing case can be identified.
    ASSERT_TRUE(got.has_value()) << format("{}", c.value);
    EXPECT_TRUE(expr_eq(*got, c.expected)) << fmt_expr(*got);
    // Only the root's location is checked here.
    EXPECT_EQ(expr_loc(*got), nullptr);
  }
}

TEST(CoreValue, DebugText) {
  // Used for the negative-infinity case below.
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    CoreValue value;
    std::string_view text;
  };
  // The escape case builds its std::string with an explicit length of 7 so that the embedded NUL
  // byte is kept rather than ending the literal.
  const Case cases[] = {
      {V::Var{"x"}, R"(Var("x"))"},
      {V::Int{3}, "Int(3)"},
      {V::Int{-3}, "Int(-3)"},
      {V::Float{1.0}, "Float(1.0)"},
      {V::Float{1.5}, "Float(1.5)"},
      {V::Float{1e16}, "Float(1e16)"},
      {V::Float{0.00001}, "Float(1e-5)"},
      {V::Float{1.5e-5}, "Float(1.5e-5)"},
      {V::Float{0.0001}, "Float(0.0001)"},
      {V::Float{-2.5}, "Float(-2.5)"},
      {V::Float{-0.0}, "Float(-0.0)"},
      {V::Float{std::nan("")}, "Float(NaN)"},
      {V::Float{-inf}, "Float(-inf)"},
      {V::String{"a b"}, R"(String("a b"))"},
      {V::String{"\""}, R"(String("\""))"},
      {V::String{std::string("\\\t\r\n\0\x1b'", 7)}, R"(String("\\\t\r\n\0\u{1b}'"))"},
      // Combining marks are kept as they are here, unlike in the term printer.
      {V::String{"e\u0301"}, "String(\"e\u0301\")"},
      {V::List{{V::Int{1}, V::Int{2}}}, "List([Int(1), Int(2)])"},
      {V::Tensor{{}}, "Tensor([])"},
      {V::Tuple{{V::Int{1}, V::String{"s"}}}, R"(Tuple([Int(1), String("s")]))"},
      {V::Record{{{"a", V::Int{1}}}}, R"(Record([("a", Int(1))]))"},
      {V::Record{{{"a", V::Int{1}}, {"b\"", V::Float{2.0}}}}, R"(Record([("a", Int(1)), ("b\"", Float(2.0))]))"},
      {V::Record{{}}, "Record([])"},
      {V::List{{V::List{{}}, V::Tuple{{V::Int{0}}}}}, "List([List([]), Tuple([Int(0)])])"},
  };
  for (const Case& c : cases) {
    // The non-empty prefix checks that debug_core_value appends to `out` instead of replacing it;
    // substr(2) strips the prefix again.
    std::string out = "> ";
    debug_core_value(out, c.value);
    EXPECT_EQ(out.substr(2), c.text);
    // The formatter path must produce exactly the same text as the direct call.
    EXPECT_EQ(format("{}", c.value), c.text);
  }
}

}  // namespace
}  // namespace ormik::core
