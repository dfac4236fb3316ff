/*
 * Tests the node language through its free functions. It checks rw_lang_from_op against the
 * operator table, the printing of payloads in display and debug form, the node order and matching,
 * and the inline and heap storage of children under copy, move and assignment. Where inputs vary,
 * the cases are table-driven, with SCOPED_TRACE naming the op and the child count.
 */
#include "backends/jax/rewriter/lang.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ormik::backends::jax::rewriter {
namespace {

// Builds child id lists from plain numbers for the cases.
std::vector<Id> ids(std::initializer_list<uint32_t> values) {
  std::vector<Id> out;
  for (uint32_t v : values) out.push_back(Id{v});
  return out;
}

TEST(RwLang, FromOpFollowsTheOperatorTable) {
  struct Case {
    std::string op;
    std::vector<Id> children;
    bool ok;
    RwKind kind;
    std::string display;
  };
  // The leaf cases show the no-children path. "300" exceeds eight bits and "-1" has a sign, so
  // both become FloatT. A lone "+" loses its sign, has no digits and also becomes FloatT, and
  // "StringT" with no children is a FloatT too. The failing cases give a known word the wrong
  // child count, or use an unknown word.
  const std::vector<Case> cases = {
      {"+", ids({1, 2}), true, RwKind::Add, "+"},
      {"+", ids({1}), false, {}, ""},
      {"if", ids({1, 2}), false, {}, ""},
      {"if", ids({1, 2, 3}), true, RwKind::If, "if"},
      {"7", {}, true, RwKind::IntT, "7"},
      {"+7", {}, true, RwKind::IntT, "7"},
      {"255", {}, true, RwKind::IntT, "255"},
      {"300", {}, true, RwKind::FloatT, "300"},
      {"-1", {}, true, RwKind::FloatT, "-1"},
      {"+", {}, true, RwKind::FloatT, "+"},
      {"StringT", {}, true, RwKind::FloatT, "StringT"},
      {"list", {}, true, RwKind::FloatT, "list"},
      {"U", {}, true, RwKind::TypeU, "U"},
      {"Bool", {}, true, RwKind::BoolT, "Bool"},
      {"map", ids({4}), true, RwKind::Map, "map"},
      {"axes", ids({1, 2, 3}), true, RwKind::Axes, "axes"},
      {"window2d", ids({1, 2, 3, 4, 5, 6, 7}), true, RwKind::Window2d, "window2d"},
      {"U", ids({1}), false, {}, ""},
      {"Bool", ids({1}), false, {}, ""},
      {"StringT", ids({1}), false, {}, ""},
      {"frobnicate", ids({1}), false, {}, ""},
      {"bound", ids({1, 2}), false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " with " + std::to_string(c.children.size()) + " children");
    auto n = rw_lang_from_op(c.op, c.children);
    ASSERT_EQ(n.has_value(), c.ok);
    // A failing parse must return the op and the children it was given.
    if (!c.ok) {
      EXPECT_EQ(n.error().op, c.op);
      EXPECT_EQ(n.error().children, c.children);
      continue;
    }
    EXPECT_EQ(n->kind(), c.kind);
    EXPECT_EQ(rw_lang_display(*n), c.display);
    // A successful node keeps its children in the given order.
    EXPECT_EQ(std::vector<Id>(n->children().begin(), n->children().end()), c.children);
  }
  // The plus sign is dropped, so "+7" stores a width of 7.
  EXPECT_EQ(rw_lang_from_op("+7", {})->bits(), 7);
}

TEST(RwLang, PrintsOperatorsAndPayloads) {
  EXPECT_EQ(rw_lang_display(RwNode(RwKind::Axes)), "axes");
  const RwNode int_type = RwNode::int_type(32);
  const RwNode int_literal = RwNode::int_literal(32);
  EXPECT_EQ(rw_lang_display(int_type), "32");
  EXPECT_EQ(rw_lang_display(int_literal), "32");
  // Both print "32", yet they differ because IntT and Int are distinct kinds.
  EXPECT_FALSE(int_type == int_literal);
  EXPECT_EQ(rw_lang_display(RwNode::int_literal(INT64_MIN)), "-9223372036854775808");
  // Unknown ids print as unsigned and Int literals as signed, so both extremes print in full.
  EXPECT_EQ(rw_lang_display(RwNode::unknown(UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(rw_lang_display(RwNode::symbol(RwKind::Binder, Symbol::intern("x#0"))), "x#0");
  EXPECT_EQ(rw_lang_debug(RwNode::symbol(RwKind::Op, Symbol::intern("Todo"))), "Op(Todo)");
  EXPECT_EQ(rw_lang_debug(RwNode(RwKind::Add, {Id{1}, Id{2}})), "Add[#1, #2]");
  // An empty list kind still shows brackets in debug output.
  EXPECT_EQ(rw_lang_debug(RwNode(RwKind::Axes)), "Axes[]");
}

TEST(RwLang, OrdersByKindPayloadChildrenThenLength) {
  const Symbol first = Symbol::intern("rw lang order: interned first");
  const Symbol second = Symbol::intern("rw lang order: a later text that sorts before");
  auto less = [](const RwNode& a, const RwNode& b) { return rw_lang_compare(a, b) < 0; };
  // Symbols order by first interning, not by text.
  EXPECT_TRUE(less(RwNode::symbol(RwKind::Op, first), RwNode::symbol(RwKind::Op, second)));
  // Kind first: every IntT before every Int.
  EXPECT_TRUE(less(RwNode::int_type(200), RwNode::int_literal(-5)));
  // Integers by signed value.
  EXPECT_TRUE(less(RwNode::int_literal(-1), RwNode::int_literal(0)));
  // As unsigned keys, INT64_MIN would sort after INT64_MAX; the signed comparison puts it first.
  EXPECT_TRUE(less(RwNode::int_literal(INT64_MIN), RwNode::int_literal(INT64_MAX)));
  // Children element by element, then a prefix first.
  EXPECT_TRUE(less(RwNode(RwKind::List, {Id{1}, Id{9}}), RwNode(RwKind::List, {Id{2}})));
  EXPECT_TRUE(less(RwNode(RwKind::List, {Id{1}}), RwNode(RwKind::List, {Id{1}, Id{0}})));
  // compare_op leaves the children out and agrees with compare otherwise.
  EXPECT_EQ(rw_lang_compare_op(RwNode(RwKind::Add, {Id{1}, Id{2}}), RwNode(RwKind::Add, {Id{0}, Id{0}})),
            std::strong_ordering::equal);
  // Matching ignores child ids but not the child count.
  EXPECT_TRUE(rw_lang_matches(RwNode(RwKind::Map, {Id{1}, Id{2}}), RwNode(RwKind::Map, {Id{3}, Id{4}})));
  EXPECT_FALSE(rw_lang_matches(RwNode(RwKind::Map, {Id{1}, Id{2}}), RwNode(RwKind::Map, {Id{3}})));
}

TEST(RwLang, NodesWithManyChildrenCopyAndCompareByValue) {
  std::vector<Id> kids;
  // Nine children exceed the three inline slots, so these nodes use the heap array.
  for (uint32_t i = 0; i < 9; ++i) kids.push_back(Id{i * 3});
  const RwNode a(RwKind::DotGeneral, kids);
  RwNode b = a;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(rw_lang_hash(a), rw_lang_hash(b));
  // Changing the copy leaves a unchanged, which shows that the copy owns its own array.
  b.children_mut()[8] = Id{100};
  EXPECT_FALSE(a == b);
  // The moved-to node keeps the heap array along with the change made to it.
  RwNode c = std::move(b);
  EXPECT_EQ(c.children()[8], Id{100});
  c = a;
  EXPECT_TRUE(c == a);
  // Assigning a two-child node releases the heap array and switches back to inline storage.
  c = RwNode(RwKind::Add, {Id{1}, Id{2}});
  EXPECT_EQ(c.child_count(), 2u);
  // Payload and three children fit in the node itself.
  EXPECT_LE(sizeof(RwNode), 40u);
}

}  // namespace
}  // namespace ormik::backends::jax::rewriter
