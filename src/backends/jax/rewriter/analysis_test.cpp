/*
 * Checks the facts make gives each node kind, and that merge behaves as a join across several runs
 * of successive merges. The tests also cover the two flags merge returns and the debug text. They
 * check that conflicting facts pass the engine's invariant checks on rebuild, including facts
 * re-derived for the parents of a merged class.
 */
#include "backends/jax/rewriter/analysis.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ormik::backends::jax::rewriter {
namespace {

// Runs during static initialization of this file, before any test body, so every graph built here
// runs with invariant checks on.
const bool kChecksOn = [] {
  egraph::set_invariant_checks(true);
  return true;
}();

using Axes = std::vector<int64_t>;

// An extractable Value with every fact unknown: the base that the merge cases build on.
RwData value_data() {
  RwData d;
  d.sort = RwSort::Value;
  d.extractable = true;
  return d;
}

// The id is only compared, never looked up in a graph, so any number serves.
RwData with_ty(uint32_t id) {
  RwData d = value_data();
  d.ty = RwFact<Id>::known(Id{id});
  return d;
}

TEST(RwAnalysis, MakeGivesEachKindItsFacts) {
  RwEGraph g;
  const Id zero = g.add(RwNode::int_literal(0));
  const Id one = g.add(RwNode::int_literal(1));
  const Id minus = g.add(RwNode::int_literal(-1));
  const Id free = g.add(RwNode::symbol(RwKind::FreeVar, Symbol::intern("n")));
  EXPECT_EQ(g.data(minus).sort, RwSort::Value);
  EXPECT_EQ(*g.data(minus).const_int.get(), -1);

  // Both children are Int literals, so the list is known in child order.
  EXPECT_EQ(*g.data(g.add(RwNode(RwKind::Axes, {zero, one}))).axes.get(), (Axes{0, 1}));
  // A free variable has no constant, so the list is unknown but not conflicting.
  const RwData& with_free = g.data(g.add(RwNode(RwKind::Axes, {zero, free})));
  EXPECT_EQ(with_free.sort, RwSort::AxisSpec);
  EXPECT_EQ(with_free.axes.get(), nullptr);
  EXPECT_FALSE(with_free.axes.is_conflicting());
  // With no children the list is never marked unknown, so make gives a known empty list.
  EXPECT_EQ(*g.data(g.add(RwNode(RwKind::Axes))).axes.get(), Axes{});

  const RwData& binder = g.data(g.add(RwNode::symbol(RwKind::Binder, Symbol::intern("x#0"))));
  EXPECT_EQ(binder.sort, RwSort::Binder);
  EXPECT_FALSE(binder.extractable);
  // A Seq is a Value, yet make marks it not extractable.
  EXPECT_EQ(g.data(g.add(RwNode(RwKind::Seq, {zero, one, one}))).extractable, false);
  EXPECT_EQ(g.data(g.add(RwNode::int_type(32))).sort, RwSort::Type);
  EXPECT_EQ(g.data(g.add(RwNode(RwKind::Shape, {one}))).sort, RwSort::Shape);
  const RwData& field = g.data(g.add(RwNode(RwKind::Field, {one, one})));
  EXPECT_EQ(field.sort, RwSort::Metadata);
  EXPECT_FALSE(field.extractable);
  // Make never claims a type or a rank.
  const RwData& sum = g.data(g.add(RwNode(RwKind::Sum, {free, zero})));
  EXPECT_EQ(sum.ty.get(), nullptr);
  EXPECT_EQ(sum.rank.get(), nullptr);
}

TEST(RwAnalysis, MergesAreJoinsWhateverTheOrder) {
  // `sortless` carries a type but no sort; `seq` is a Value whose extractable flag stays false,
  // like a class holding only a Seq.
  RwData conflict_target = value_data();
  conflict_target.const_int = RwFact<int64_t>::known(4);
  RwData type_record;
  type_record.sort = RwSort::Type;
  RwData sortless;
  sortless.ty = RwFact<Id>::known(Id{7});
  RwData binder;
  binder.sort = RwSort::Binder;
  RwData seq;
  seq.sort = RwSort::Value;

  // Each step merges `other` into the running data and expects the given kept_changed; the check
  // runs after the last step. In the fourth case, merging an extractable Value sets the flag, and
  // merging `seq` again changes nothing because the flag is an "or".
  struct Step {
    RwData other;
    bool changed;
  };
  struct Case {
    std::string name;
    RwData start;
    std::vector<Step> steps;
    std::function<void(const RwData&)> check;
  };
  const std::vector<Case> cases = {
      {"two types disagree, and stay so when one comes back",
       with_ty(5),
       {{with_ty(3), true}, {with_ty(3), false}, {with_ty(5), false}},
       [](const RwData& d) {
         // Trace: type 5 with type 3 becomes conflicting (true); a further 3 or 5 finds it
         // conflicting already (false).
         EXPECT_EQ(d.sort, RwSort::Value);
         EXPECT_EQ(d.ty.get(), nullptr);
         EXPECT_TRUE(d.ty.is_conflicting());
       }},
      {"a type into a value with a constant is a conflict for good",
       conflict_target,
       {{type_record, true}, {with_ty(1), false}, {value_data(), false}},
       [](const RwData& d) {
         // The Type sort differs from Value, so the first step gives Conflict and clears the
         // constant 4 and the extractable flag. The later steps find every fact cleared and report
         // no change.
         EXPECT_EQ(d.sort, RwSort::Conflict);
         EXPECT_EQ(d.const_int.get(), nullptr);
         EXPECT_EQ(d.ty.get(), nullptr);
         EXPECT_FALSE(d.extractable);
       }},
      {"a record without sort keeps the binder sort",
       binder,
       {{sortless, true}},
       [](const RwData& d) {
         // The absent sort leaves Binder, while the type 7 fills the unknown type.
         EXPECT_EQ(d.sort, RwSort::Binder);
         EXPECT_EQ(*d.ty.get(), Id{7});
       }},
      {"a matching-only class becomes extractable with a value",
       seq,
       {{value_data(), true}, {seq, false}},
       [](const RwData& d) { EXPECT_TRUE(d.extractable); }},
      {"an unknown fact takes the other's value",
       value_data(),
       {{with_ty(3), true}, {value_data(), false}},
       [](const RwData& d) { EXPECT_EQ(*d.ty.get(), Id{3}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RwData d = c.start;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      // Each step's trace prints the data before that merge, so a failure shows the state it
      // started from.
      SCOPED_TRACE("step " + std::to_string(i) + ": " + rw_data_debug(d));
      EXPECT_EQ(rw_analysis_merge(d, c.steps[i].other).kept_changed, c.steps[i].changed);
    }
    c.check(d);
  }
}

TEST(RwAnalysis, ReportsWhetherTheAbsorbedSideChanged) {
  RwData a = with_ty(3);
  // The result equals `other`, so the absorbed side did not change.
  EXPECT_FALSE(rw_analysis_merge(a, with_ty(3)).absorbed_changed);
  RwData b = with_ty(3);
  // `b` keeps its type, so it does not change, but it now differs from `value_data()`, whose type
  // is unknown.
  const egraph::MergeResult r = rw_analysis_merge(b, value_data());
  EXPECT_FALSE(r.kept_changed);
  EXPECT_TRUE(r.absorbed_changed);
}

TEST(RwAnalysis, DebugTextNamesEveryField) {
  RwData d = with_ty(3);
  d.axes = RwFact<Axes>::known({0, -1});
  d.rank = RwFact<uint64_t>::conflicting();
  // The raw type id prints as a number, a conflicting fact prints "conflicting", an unknown one
  // prints "absent", and the axes print in brackets.
  EXPECT_EQ(rw_data_debug(d),
            "RwData { sort: Value, ty: 3, rank: conflicting, const_int: absent, axes: [0, -1], extractable: true }");
}

// Each rebuild below verifies every class's facts against its nodes.
TEST(RwAnalysis, DisagreeingAxesPassTheEnginesCheck) {
  RwEGraph g;
  const Id zero = g.add(RwNode::int_literal(0));
  const Id one = g.add(RwNode::int_literal(1));
  const Id a0 = g.add(RwNode(RwKind::Axes, {zero}));
  const Id a1 = g.add(RwNode(RwKind::Axes, {one}));
  const Id sum0 = g.add(RwNode(RwKind::Sum, {zero, a0}));
  // The Axes lists [0] and [1] disagree, and `sum0` gives their class a parent; after the rebuild
  // the joined list must read as conflicting.
  g.unite(a0, a1);
  g.rebuild();
  EXPECT_EQ(g.data(a0).axes.get(), nullptr);
  EXPECT_TRUE(g.data(a0).axes.is_conflicting());
  // A second rebuild with nothing pending runs the checks again on the conflicting data.
  g.rebuild();
  // When a class is absorbed into one with more parents and a different
  // constant, its own parents (here the Axes) are re-analysed too.
  RwEGraph h;
  const Id two = h.add(RwNode::int_literal(2));
  const Id axes = h.add(RwNode(RwKind::Axes, {two}));
  const Id three = h.add(RwNode::int_literal(3));
  h.add(RwNode(RwKind::List, {three}));
  h.add(RwNode(RwKind::Tuple, {three}));
  EXPECT_EQ(*h.data(axes).axes.get(), Axes{2});
  // Uniting 2 and 3 makes the constant conflicting, and the Axes built on `two` must turn
  // conflicting too, even though its child's class is the one absorbed.
  h.unite(two, three);
  h.rebuild();
  EXPECT_TRUE(h.data(two).const_int.is_conflicting());
  EXPECT_TRUE(h.data(axes).axes.is_conflicting());
  // The conflicting Axes child does not change the Sum's own sort.
  EXPECT_EQ(g.data(sum0).sort, RwSort::Value);
}

}  // namespace
}  // namespace ormik::backends::jax::rewriter
