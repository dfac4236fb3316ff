/*
 * Checks the built-in registry against itself: each row's name finds its own id, its
 * code-generation form agrees with whether it has an infix symbol and a template text, and a call
 * template has one placeholder per explicit parameter of the row's signature. It also checks that
 * lookup by name accepts only exact spellings, that BuiltinId::None answers empty or null
 * everywhere, and that a signature is built once and then returned by pointer.
 */
#include "core/builtins.h"

#include <gtest/gtest.h>

#include <string>

namespace ormik::core {
namespace {

// Counts non-overlapping "{}" pairs: each search resumes two characters past a match, so "{}{}"
// gives 2 and "{{}}" gives 1.
size_t placeholders(std::string_view text) {
  size_t n = 0;
  for (size_t at = text.find("{}"); at != std::string_view::npos; at = text.find("{}", at + 2)) ++n;
  return n;
}

// Every row must be emittable: a stage that meets a built-in without a way
// to emit it would otherwise hand the call to Python as a function of the
// program.
TEST(BuiltinRegistry, EveryRowIsConsistent) {
  // Walks ids by casting each index below kBuiltinCount, so every row is reached.
  for (size_t i = 0; i < kBuiltinCount; ++i) {
    const auto id = static_cast<BuiltinId>(i);
    const BuiltinInfo& row = builtin_info(id);
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(builtin_id(row.name), id) << "the name does not find its own row (empty or taken twice)";

    if (row.codegen == CodegenForm::None) ADD_FAILURE() << "built-in `" << row.name << "` has no code-generation row";
    const bool plain = row.codegen == CodegenForm::Infix || row.codegen == CodegenForm::Division ||
                       row.codegen == CodegenForm::Call || row.codegen == CodegenForm::FloatCall;
    // Reduction and forms other than the four plain ones cannot be emitted leaf by leaf.
    if (builtin_has(id, kLeafwise) && !plain) {
      ADD_FAILURE() << "leafwise built-in `" << row.name << "` has no tree form (a form emitted leaf by leaf)";
    }

    const bool infix = row.codegen == CodegenForm::Infix || row.codegen == CodegenForm::Division;
    const bool texted = row.codegen == CodegenForm::Call || row.codegen == CodegenForm::FloatCall ||
                        row.codegen == CodegenForm::Reduction;
    EXPECT_EQ(!row.symbol.empty(), infix) << "printed infix exactly when emitted infix";
    EXPECT_EQ(!row.codegen_text.empty(), texted) << "only Call, FloatCall and Reduction carry a text";
    // A call template reads exactly the arguments the signature takes.
    if (const Expr* sig = builtin_signature(id)) {
      ASSERT_TRUE(is<Expr::Pi>(*sig));
      // Reduction texts are left out of the placeholder count: a hypothetical Call text "f({},
      // {})" must meet a Pi with two explicit parameters.
      if (texted && row.codegen != CodegenForm::Reduction) {
        EXPECT_EQ(placeholders(row.codegen_text), as<Expr::Pi>(*sig)->explicit_params.size());
      }
    }
  }
}

TEST(BuiltinRegistry, LookupIsExactAndRefusesOtherNames) {
  // The static_assert requires builtin_id to be usable at compile time.
  static_assert(builtin_id("__add__") == BuiltinId::Add && builtin_id("loopy") == BuiltinId::Loopy);
  EXPECT_EQ(builtin_id("__jax_conv_general_dilated"), BuiltinId::ConvGeneralDilated);  // the longest
  EXPECT_EQ(builtin_id("exp"), BuiltinId::Exp);                                         // among the shortest
  // Near misses by case, surrounding space, a half-written dunder, a prefix or suffix and a
  // trailing NUL must all miss, so lookup compares whole lengths.
  const std::string_view others[] = {"",      "x",     "Sum",  "sum ", " sum", "__mod__",
                                     "__add", "add__", "expx", "ex",   "__jax_conv_general_dilated_",
                                     std::string_view("sum\0", 4)};
  for (std::string_view name : others) {
    EXPECT_EQ(builtin_id(name), BuiltinId::None) << name;
  }
  EXPECT_EQ(builtin_name(BuiltinId::None), "");
  EXPECT_FALSE(builtin_has(BuiltinId::None, kLeafwise | kNumeric | kComparison | kBuildsTensors | kShapeArith));
  EXPECT_EQ(builtin_signature(BuiltinId::None), nullptr);
  EXPECT_EQ(builtin_value_fn(BuiltinId::None), nullptr);

  // A head names a built-in only as an unqualified variable.
  EXPECT_EQ(builtin_of_head(mk::var("sum")), BuiltinId::Sum);
  // Only an unqualified Var counts: a qualified variable or a string literal with the same text
  // finds nothing.
  EXPECT_EQ(builtin_of_head(mk::qvar("sum", "m")), BuiltinId::None);
  EXPECT_EQ(builtin_of_head(mk::string("sum")), BuiltinId::None);
}

TEST(BuiltinRegistry, SignaturesAreBuiltOnce) {
  const Expr* add = builtin_signature(BuiltinId::Add);
  ASSERT_NE(add, nullptr);
  // A second call returns the same pointer, and what it points to equals a freshly built
  // signature.
  EXPECT_EQ(add, builtin_signature(BuiltinId::Add));
  EXPECT_TRUE(expr_eq(*add, build_builtin_signature(BuiltinId::Add)));
  EXPECT_EQ(builtin_signature(BuiltinId::Sum), nullptr);  // a primitive
}

}  // namespace
}  // namespace ormik::core
