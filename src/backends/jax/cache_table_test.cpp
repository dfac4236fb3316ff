/*
 * Tests CacheTable using keys that carry a hash chosen by the test. A randomized run checks
 * insert-if-absent, find and erase against a std::map after every step. A second test checks that
 * keys sharing a hash still stay distinct.
 */
#include "backends/jax/cache_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

namespace ormik::backends::jax {
namespace {

// The hash is set explicitly rather than computed from text, so collisions can be arranged on
// purpose.
struct Key {
  std::string text;
  uint64_t hash;
};
struct KeyEq {
  bool operator()(const Key& a, const Key& b) const { return a.text == b.text; }
};
using Table = CacheTable<Key, int, KeyEq>;

// Few distinct hashes, so that runs of colliding keys wrap around the slot
// array and erasing has to shift the rest of a run back.
Key key(int i) { return Key{std::to_string(i), static_cast<uint64_t>(i % 5) * 0x10000 + (i % 3 == 0 ? 15 : 0)}; }

// Runs 2000 rounds over keys 0 to 299 with a fixed seed. About a third of the rounds erase a key
// if it is present, and the rest call try_emplace with the round number as the value.
TEST(CacheTable, KeepsTheFirstValueAndFindsEveryKeyThroughGrowthAndErasure) {
  Table table;
  std::map<int, int> expected;
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    const int i = static_cast<int>(rng() % 300);
    if (rng() % 3 == 0) {
      if (auto* node = table.find(key(i))) {
        ASSERT_EQ(node->value, expected.at(i));
        table.erase(node);
        expected.erase(i);
      }
    } else {
      auto [node, made] = table.try_emplace(key(i), round);
      // made must be true exactly when the key is new. std::map::emplace also keeps the earlier
      // value for a repeated key, mirroring the table.
      EXPECT_EQ(made, !expected.count(i));
      expected.emplace(i, round);
      EXPECT_EQ(node->value, expected.at(i));  // the first stored wins
    }
    ASSERT_EQ(table.size(), expected.size());
    // Probing all 300 keys after each step catches any key that a backward shift during erase left
    // unreachable.
    for (int j = 0; j < 300; ++j) {
      auto* node = table.find(key(j));
      ASSERT_EQ(node != nullptr, expected.count(j) == 1) << "round " << round << " key " << j;
      if (node) {
        ASSERT_EQ(node->value, expected.at(j));
      }
    }
  }
}

TEST(CacheTable, AnEqualHashIsNotAnEqualKey) {
  Table table;
  table.try_emplace(Key{"a", 42}, 1);
  // The hashes match but KeyEq rejects the text. With the same text but hash 43, find fails
  // because slot hashes are compared before keys.
  EXPECT_EQ(table.find(Key{"b", 42}), nullptr);
  EXPECT_EQ(table.find(Key{"a", 43}), nullptr);
  auto [node, made] = table.try_emplace(Key{"b", 42}, 2);
  EXPECT_TRUE(made);
  EXPECT_EQ(table.find(Key{"a", 42})->value, 1);
  EXPECT_EQ(node->value, 2);
}

}  // namespace
}  // namespace ormik::backends::jax
