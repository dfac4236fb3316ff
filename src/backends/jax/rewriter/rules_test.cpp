/*
 * Checks the built rule set four ways: each group holds its named rules in a fixed order; each
 * searcher prints back to exactly the text `rw_rule_texts` gives; each applier reports the
 * variables it reads in a fixed order; and `rw_rule_set` hands out one shared set per thread. The
 * helpers turn rewrites into plain string vectors, so every check is a vector comparison.
 */
#include "backends/jax/rewriter/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "backends/jax/rewriter/appliers.h"
#include "platform/egraph/pattern.h"

namespace ormik::backends::jax::rewriter {
namespace {

// Names in group order, so a reordering of the rule set fails the comparison even when the same
// rules are present.
std::vector<std::string> names_of(const std::vector<RwRewrite>& group) {
  std::vector<std::string> out;
  for (const RwRewrite& r : group) out.push_back(r.name.string());
  return out;
}

// Variables in the order the applier reports them; the comparisons check that order, not just
// membership.
std::vector<std::string> vars_of(const RwRewrite& r) {
  std::vector<std::string> out;
  for (egraph::Var v : r.applier->vars()) out.push_back(v.name.string());
  return out;
}

TEST(RwRules, GroupsHoldTheirRulesInOrder) {
  auto built = build_rw_rule_set();
  ASSERT_TRUE(built.has_value()) << built.error().message;
  const RwRuleSet& set = *built;
  EXPECT_EQ(names_of(set.dot_general),
            (std::vector<std::string>{"dot-general-0", "dot-general-1", "dot-general-2", "dot-general-3", "dot-general-4",
                                      "dot-general-5", "dot-general-6", "dot-general-7", "dot-general-8"}));
  EXPECT_EQ(names_of(set.structural),
            (std::vector<std::string>{"affine-iota-seq-0", "affine-iota-seq-1", "affine-iota-seq-2", "affine-iota-seq-3",
                                      "pad2d-from-inlined-concat", "pad2d-from-inlined-zero-row-concat",
                                      "window2d-from-padded-slice-0", "window2d-from-padded-slice-1",
                                      "window2d-from-padded-slice-2", "window2d-from-padded-slice-3"}));
  EXPECT_EQ(names_of(set.reduce_window), std::vector<std::string>{"reduce-window-avg"});
  EXPECT_EQ(names_of(set.conv),
            (std::vector<std::string>{"conv-general-dilated", "conv-general-dilated-swapped-bias"}));
}

TEST(RwRules, PatternsRoundTripByteForByte) {
  auto built = build_rw_rule_set();
  ASSERT_TRUE(built.has_value());
  // The array order must match the group numbering `rw_rule_texts` uses: dot_general, structural,
  // reduce_window, conv.
  const std::vector<RwRewrite>* groups[] = {&built->dot_general, &built->structural, &built->reduce_window,
                                            &built->conv};
  for (size_t g = 0; g < 4; ++g) {
    const auto texts = rw_rule_texts(g);
    // Asserted before the inner loop so that loop never indexes past the end of a built group.
    ASSERT_EQ(texts.size(), groups[g]->size());
    for (size_t k = 0; k < texts.size(); ++k) {
      EXPECT_EQ((*groups[g])[k].name.str(), texts[k].name);
      // The parsed searcher, printed again, must equal the source text byte for byte, so any
      // change of spacing or form in a pattern text fails here.
      EXPECT_EQ(egraph::pattern_to_string((*groups[g])[k].searcher), texts[k].pattern);
    }
  }
}

TEST(RwRules, AppliersReadTheirVariablesInOrder) {
  auto built = build_rw_rule_set();
  ASSERT_TRUE(built.has_value());
  using V = std::vector<std::string>;
  EXPECT_EQ(vars_of(built->dot_general[0]), (V{"?vector", "?matrix", "?axes"}));
  EXPECT_EQ(vars_of(built->dot_general[4]), (V{"?lhs", "?rhs", "?axes"}));
  EXPECT_EQ(vars_of(built->dot_general[8]), (V{"?lhs", "?rhs", "?axes"}));
  // The cast throws `std::bad_cast` unless the last dot-general rule's applier is a
  // `DotGeneralApplier`; that applier must use the product form.
  EXPECT_EQ(dynamic_cast<const DotGeneralApplier&>(*built->dot_general[8].applier).form(), DotGeneralForm::Product);
  EXPECT_EQ(vars_of(built->structural[0]), (V{"?start", "?stop", "?stride"}));
  EXPECT_EQ(vars_of(built->structural[5]), (V{"?input", "?p0", "?p1", "?zero0", "?zero1", "?zero2", "?zero3"}));
  EXPECT_EQ(vars_of(built->structural[9]), (V{"?input", "?row", "?col", "?h", "?w", "?p0", "?p1"}));
  // The window average also reads where its sequences stop.
  EXPECT_EQ(vars_of(built->reduce_window[0]), (V{"?input", "?reduce_axes", "?h", "?w", "?row_start", "?col_start",
                                                 "?stride0", "?stride1", "?p0", "?p1", "?row_stop", "?col_stop"}));
  // The convolution also reads the window size, the inner product's axes
  // and where its sequences stop.
  EXPECT_EQ(vars_of(built->conv[1]),
            (V{"?input", "?kernel", "?bias", "?channel_axes", "?row_start", "?col_start", "?stride0", "?stride1", "?p0",
               "?p1", "?h", "?w", "?lc", "?rc", "?lb", "?rb", "?row_stop", "?col_stop"}));
  // Rules that share an applier share one value.
  EXPECT_EQ(built->structural[4].applier, built->structural[5].applier);
  EXPECT_EQ(built->conv[0].applier, built->conv[1].applier);
}

// Identity, not equality: two calls on one thread return the same object, and a call on another
// thread returns a different one.
TEST(RwRules, OneRuleSetPerThread) {
  auto first = rw_rule_set();
  auto again = rw_rule_set();
  ASSERT_TRUE(first.has_value() && again.has_value());
  EXPECT_EQ(first->get(), again->get());
  const RwRuleSet* other = nullptr;
  // The thread is joined before `other` is read; `other` stays null if the build failed on that
  // thread.
  std::thread([&] {
    auto there = rw_rule_set();
    if (there) other = there->get();
  }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, first->get());
}

}  // namespace
}  // namespace ormik::backends::jax::rewriter
