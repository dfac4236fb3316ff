/*
 * Checks sanitised texts, the keyword and reserved-name lookups, and how one table numbers
 * colliding names in the order they arrive.
 */
#include "backends/jax/codegen/names.h"

#include <gtest/gtest.h>

namespace ormik::backends::jax {
namespace {

// Each pair maps an input name to its expected text. Every non-ASCII character collapses to one
// "_", whatever its byte length. "__ormik_rng_key" passes through unchanged, because sanitising
// never reserves.
TEST(CodegenNames, SanitisedText) {
  const std::pair<const char*, const char*> cases[] = {
      {"x", "x"},           {"a.b", "a_b"},   {"1x", "_1x"},     {"my-fn", "my_fn"}, {"", "_"},
      {"\xce\xb1", "_"},    {"\xce\xb1\xce\xb2", "__"},          {"x\xe2\x82\xact", "x_t"},
      {"main__tmp0", "main__tmp0"}, {"__ormik_rng_key", "__ormik_rng_key"}, {"9", "_9"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(sanitize_identifier(name), text) << name;
}

TEST(CodegenNames, IdentifiersAndKeywords) {
  // "lambda" counts as an identifier here, because identifier syntax and keywords are checked
  // apart.
  for (const char* ok : {"x", "_", "jax", "_1", "lambda", "A9_b"}) EXPECT_TRUE(is_python_identifier(ok)) << ok;
  for (const char* bad : {"", "1x", "a-b", "a.b", "\xce\xb1", " x"}) EXPECT_FALSE(is_python_identifier(bad)) << bad;
  // These are all 35 entries of kKeywords, each of which must also count as reserved.
  for (const char* kw : {"False", "None", "True", "and", "as", "assert", "async", "await", "break", "class",
                         "continue", "def", "del", "elif", "else", "except", "finally", "for", "from", "global",
                         "if", "import", "in", "is", "lambda", "nonlocal", "not", "or", "pass", "raise",
                         "return", "try", "while", "with", "yield"}) {
    EXPECT_TRUE(is_python_keyword(kw)) << kw;
    EXPECT_TRUE(is_reserved_identifier(kw)) << kw;
  }
  // Soft keywords and built-ins such as print are not hard keywords.
  for (const char* soft : {"match", "case", "type", "_", "print"}) EXPECT_FALSE(is_python_keyword(soft)) << soft;
  for (const char* name : {"jax", "jnp", "int", "float", "tuple", "list", "len", "slice", "max", "min",
                           "__ormik_reduce_window_avg", "__ormik_reduce_window_avg_impl", "__ormik_rng_keys",
                           "__ormik_rng_leaves", "__ormik_rng_treedef", "__ormik_conv_out", "__ormik_vjp_active",
                           "__debug__", "range", "zip", "__ormik_leaf", "__ormik_other", "__ormik_rng_perm"}) {
    EXPECT_TRUE(is_reserved_identifier(name)) << name;
  }
  // "__ormik_rng_key" passes the prefix filter but is not a table entry; only "__ormik_rng_keys"
  // is.
  EXPECT_FALSE(is_reserved_identifier("__ormik_rng_key"));
}

// Distinct names never share an identifier, a name never takes a reserved
// one, and a name keeps its identifier throughout the module.
TEST(CodegenNames, OneTablePerModule) {
  // One table for every case below, so each expectation depends on the entries before it.
  NameTable table;
  struct Case {
    const char* name;
    const char* identifier;
  };
  // "_" becomes "__1" because α already holds "_" and β holds "__0". "a.b" becomes "a_b_0" because
  // "a_b" arrived first.
  const Case cases[] = {
      {"\xce\xb1", "_"},        // α
      {"\xce\xb2", "__0"},      // β: "_" is α's, "__0" is the first free numbered text
      {"_", "__1"},
      {"a_b", "a_b"},
      {"a.b", "a_b_0"},
      {"max", "max_0"},
      {"max_0", "max_0_0"},
      {"jnp", "jnp_0"},
      {"lambda", "lambda_0"},
      {"None", "None_0"},
      {"__ormik_vjp_active", "__ormik_vjp_active_0"},
      {"1x", "_1x"},
      {"\xce\xb1", "_"},        // seen before: the same identifier
      {"a.b", "a_b_0"},
  };
  for (const Case& c : cases) EXPECT_EQ(name_table_identifier(table, c.name), c.identifier) << c.name;

  // Loop names derived from a statement are names of their own: they neither
  // take a user's name nor give theirs away.
  NameTable loops;
  // The plain name arrives first and keeps its bare text.
  EXPECT_EQ(name_table_identifier(loops, "main__tmp0__init"), "main__tmp0__init");
  // The derived candidate collides with that plain name, so it takes "_0". This also enters
  // "main__tmp0" as a plain name.
  EXPECT_EQ(name_table_derived(loops, "main__tmp0", DerivedName::LoopInit), "main__tmp0__init_0");
  EXPECT_EQ(name_table_derived(loops, "main__tmp0", DerivedName::ForiBody), "main__tmp0__fori_body");
  // Now the plain name is the one that collides, this time with the derived name.
  EXPECT_EQ(name_table_identifier(loops, "main__tmp0__fori_body"), "main__tmp0__fori_body_0");
  // Served from `derived`, so no new number is drawn.
  EXPECT_EQ(name_table_derived(loops, "main__tmp0", DerivedName::LoopInit), "main__tmp0__init_0");
}

}  // namespace
}  // namespace ormik::backends::jax
