/*
 * Tests the indexing definitions without Python. It checks the binder rank for several receiver
 * types, and the parts and inferred result type of a made definition. It checks that out-of-bounds
 * keys are refused when the definition is made. It also checks that the ring of recent definitions
 * is matched by element type, shape and selectors, and is evicted oldest first.
 */
#include "python/frontend/tensor_index.h"

#include <gtest/gtest.h>

#include "core/test_support.h"

namespace ormik::frontend {
namespace {

using core::Expr;
namespace mk = core::mk;

Expr f64_tensor(Expr shape) { return mk::tensor_t(mk::float_t(64), std::move(shape)); }

TEST(TensorIndexDefinition, BinderRankFollowsTheReceiverType) {
  struct Case {
    const char* what;
    Expr type;
    uint64_t rank;
  };
  // A literal shape gives its length, and the 0-d literal gives 0. A shape variable or a computed
  // shape gives 1. A scalar or a list, which is not a tensor type, gives 0.
  const Case cases[] = {
      {"literal shape", f64_tensor(mk::shape({3, 4, 5})), 3},
      {"0-d literal shape", f64_tensor(mk::shape({})), 0},
      {"shape variable", f64_tensor(mk::var("s")), 1},
      {"shape computed", f64_tensor(mk::call("append", {mk::var("a"), mk::var("b")})), 1},
      {"scalar", mk::float_t(64), 0},
      {"list", mk::list_t(mk::int_t(64)), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(tensor_index_binder_rank(c.type), c.rank) << c.what;
}

TEST(TensorIndexDefinition, DefinitionIndexesItsOneParameter) {
  // The term's data pointer is null; only the type it carries is used to build the definition.
  Expr receiver = mk::in_memory_tensor(nullptr, f64_tensor(mk::shape({3, 4, 5})));
  std::vector<core::IndexSelector> selectors;
  // On axis 0 (size 3), index -1 drops that axis. On axis 1 (size 4), slice 1..3 leaves 2. Axis 2
  // keeps 5. So the result type is `[2, 5]`, as checked below.
  selectors.push_back(mk::at(mk::int_(-1)));
  selectors.push_back(mk::slice(mk::bound(mk::int_(1)), mk::bound(mk::int_(3))));
  auto receiver_type = tensor_index_receiver_type(receiver);
  ASSERT_TRUE(receiver_type) << core::message(receiver_type.error());
  auto made = make_tensor_index_definition(std::move(receiver_type).value(), selectors);
  ASSERT_TRUE(made) << core::message(made.error());
  const OpDef& def = *made;

  EXPECT_EQ(def.name, "__tensor_index__");
  EXPECT_EQ(def.body.params, std::vector<std::string>{"x"});
  EXPECT_FALSE(def.body.loc);
  core::expect_expr(*def.body.body, mk::index(mk::var("x"), std::move(selectors)));
  EXPECT_TRUE(def.signature.implicit_params.empty());
  ASSERT_EQ(def.signature.explicit_params.size(), 1u);
  const core::ExplicitParam& x = def.signature.explicit_params[0];
  EXPECT_EQ(x.name, "x");
  // Three binders, from the three dimensions of the literal shape.
  EXPECT_EQ(x.rank, 3u);
  core::expect_expr(*x.ty, f64_tensor(mk::shape({3, 4, 5})));
  core::expect_expr(*def.signature.result, f64_tensor(mk::shape({2, 5})));
  EXPECT_TRUE(def.types.empty());
  EXPECT_TRUE(def.captured.empty());
  EXPECT_TRUE(def.bound_args.empty());
}

TEST(TensorIndexDefinition, KeysOutOfBoundsFailWhenTheDefinitionIsMade) {
  struct Case {
    core::IndexSelector selector;
    const char* message;
  };
  // Against a shape of `[3]`, index 3 equals the size, stop 10 exceeds it, and start 2 lies past
  // stop 1.
  Case cases[] = {
      {mk::at(mk::int_(3)), "`tensor_index` index 3 is out of bounds for axis 0 with size 3"},
      {mk::slice(mk::bound(mk::int_(0)), mk::bound(mk::int_(10))),
       "`tensor_index` slice stop 10 is out of bounds for axis 0 with size 3"},
      {mk::slice(mk::bound(mk::int_(2)), mk::bound(mk::int_(1))),
       "`tensor_index` slice on axis 0 has negative static extent: start 2, stop 1"},
  };
  for (Case& c : cases) {
    auto made = make_tensor_index_definition(f64_tensor(mk::shape({3})), {std::move(c.selector)});
    ASSERT_FALSE(made) << c.message;
    // Only a substring of the message is compared.
    EXPECT_NE(core::message(made.error()).find(c.message), std::string::npos)
        << core::message(made.error());
  }
}

TEST(TensorIndexDefinition, RecentDefinitionsAreFoundByReceiverTypeAndSelectors) {
  const auto make = [](std::initializer_list<int64_t> dims, int64_t at) {
    auto made = make_tensor_index_definition(f64_tensor(mk::shape(dims)), {mk::at(mk::int_(at))});
    EXPECT_TRUE(made);
    return std::make_shared<const OpDef>(std::move(made).value());
  };
  const auto key = [](int64_t at) {
    std::vector<core::IndexSelector> selectors;
    selectors.push_back(mk::at(mk::int_(at)));
    return selectors;
  };
  RecentTensorIndexDefinitions recent;
  const OpDefPtr first = make({3, 4}, 1);
  // The hash is stored as given, and `find` hands it back unchanged.
  recent.remember({first, 7});
  const auto* hit = recent.find(f64_tensor(mk::shape({3, 4})), key(1));
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->def, first);
  EXPECT_EQ(hit->hash, 7u);
  // A different index, a different shape or a different element type each misses.
  EXPECT_EQ(recent.find(f64_tensor(mk::shape({3, 4})), key(2)), nullptr);
  EXPECT_EQ(recent.find(f64_tensor(mk::shape({3, 5})), key(1)), nullptr);
  EXPECT_EQ(recent.find(mk::tensor_t(mk::float_t(32), mk::shape({3, 4})), key(1)), nullptr);

  // The oldest goes first.
  for (int64_t i = 0; i < static_cast<int64_t>(RecentTensorIndexDefinitions::kSize) - 1; ++i)
    recent.remember({make({8}, i), 0});
  // With `kSize` 8, `first` sits in slot 0 and seven more fill slots 1 to 7. The ring is now full
  // and `first` is still present.
  EXPECT_NE(recent.find(f64_tensor(mk::shape({3, 4})), key(1)), nullptr);
  // The next write wraps round to slot 0 and evicts `first`.
  recent.remember({make({8}, 7), 0});
  EXPECT_EQ(recent.find(f64_tensor(mk::shape({3, 4})), key(1)), nullptr);
  // The definition for index 0 went into slot 1 and survives.
  EXPECT_NE(recent.find(f64_tensor(mk::shape({8})), key(0)), nullptr);
}

}  // namespace
}  // namespace ormik::frontend
