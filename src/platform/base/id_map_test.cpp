/*
 * Tests SegmentedVector's fixed element addresses, its copy, move and truncate, and that a copy
 * failing partway destroys what it built. It then tests IdMap's insert-or-replace, lookup,
 * ascending iteration over near and far ids, stable value addresses, and trials that undo changes
 * newest first. The entries helper flattens a map through its iterator, so a whole map's contents
 * and order compare in one check.
 */
#include "platform/base/id_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/segmented_vector.h"

namespace ormik {
namespace {

// Pairs are appended in the order iteration yields them, so comparing the vector also checks that
// order.
std::vector<std::pair<uint64_t, std::string>> entries(const IdMap<std::string>& m) {
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& [id, value] : m) out.emplace_back(id, value);
  return out;
}

TEST(SegmentedVector, ElementsStayWhereTheyAreWhileItGrows) {
  SegmentedVector<std::string> v;
  v.push_back("first");
  const std::string* first = &v[0];
  for (int i = 1; i < 5000; ++i) v.push_back(std::to_string(i));
  EXPECT_EQ(first, &v[0]);
  EXPECT_EQ(*first, "first");
  // Segment 0 holds 16 elements and each later segment twice as many, so segment 1 spans 16..47
  // and segment 2 starts at 48. Indices 15, 16, 47 and 48 sit on either side of those boundaries.
  for (int i : {1, 15, 16, 17, 47, 48, 4999}) EXPECT_EQ(v[i], std::to_string(i));

  SegmentedVector<std::string> copy = v;
  // Only v loses elements 16..4999; the copy made above holds its own elements, so it still has
  // all 5000.
  v.truncate(16);
  EXPECT_EQ(v.size(), 16u);
  EXPECT_EQ(v.back(), "15");
  v.push_back("again");
  EXPECT_EQ(v[16], "again");
  EXPECT_EQ(copy.size(), 5000u);
  EXPECT_EQ(copy[4999], "4999");
  SegmentedVector<std::string> moved = std::move(copy);
  EXPECT_EQ(moved[17], "17");
}

// An element whose copy throws once the countdown reaches zero.
struct CopyCountdown {
  static inline int live = 0;
  // At -1 the countdown is off; at n, n more copies succeed and the next one throws.
  static inline int copies_left = -1;
  CopyCountdown() { ++live; }
  CopyCountdown(const CopyCountdown&) {
    if (copies_left >= 0 && copies_left-- == 0) throw std::runtime_error("copy failed");
    ++live;
  }
  ~CopyCountdown() { --live; }
};

TEST(SegmentedVector, AFailedCopyDestroysWhatItCopied) {
  {
    SegmentedVector<CopyCountdown> v;
    for (int i = 0; i < 100; ++i) v.emplace_back();
    CopyCountdown::copies_left = 50;  // past the first segment
    // With 50 copies allowed, the 51st copy (index 50) throws. It lies in segment 2, which starts
    // at index 48, so two full segments and part of a third must be freed.
    EXPECT_THROW(SegmentedVector<CopyCountdown> copy(v), std::runtime_error);
    CopyCountdown::copies_left = -1;
    // Only the 100 originals remain live, so the 50 copies made before the throw were destroyed.
    EXPECT_EQ(CopyCountdown::live, 100);
  }
  EXPECT_EQ(CopyCountdown::live, 0);
}

TEST(IdMap, NearIdsAreDenseFarOnesSparseAndIterationAscends) {
  IdMap<std::string> m;
  const uint64_t far = IdMap<std::string>::kDenseReach * 3;
  EXPECT_TRUE(m.insert(far, "far"));
  EXPECT_TRUE(m.insert(3, "three"));
  EXPECT_TRUE(m.insert(0, "zero"));
  // A duplicate id returns false but still replaces the stored value, as at(3) below shows.
  EXPECT_FALSE(m.insert(3, "THREE"));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(3), "THREE");
  EXPECT_EQ(m.find(1), nullptr);
  EXPECT_THROW(m.at(1), std::out_of_range);
  EXPECT_EQ(entries(m), (std::vector<std::pair<uint64_t, std::string>>{{0, "zero"}, {3, "THREE"}, {far, "far"}}));

  // Ids inserted after a side-map id keep iteration in ascending order.
  for (uint64_t id = 4; id < far + 5; id += 500) m.insert(id, "x");
  EXPECT_EQ(m.at(far), "far");
  uint64_t last = 0;
  size_t count = 0;
  // Every entry must be visited once, in strictly ascending id order, including the far id among
  // those added around it.
  m.for_each([&](uint64_t id, const std::string&) {
    EXPECT_TRUE(count == 0 || id > last);
    last = id;
    ++count;
  });
  EXPECT_EQ(count, m.size());
}

// Callers keep a reference to a solution while they insert others, so no
// insert may move a value, whether it sits in the table or the side map.
TEST(IdMap, ValuesStayWhereTheyAreWhileTheTableGrows) {
  IdMap<std::string> m;
  const uint64_t far = IdMap<std::string>::kDenseReach + 10;
  m.insert(far, std::string(64, 'f'));
  m.insert(far + 7, "beyond");
  const std::string* kept = m.find(far);
  for (uint64_t id = 0; id < far + 600; id += 100) m.insert(id, "x");
  // The pointer taken before the loop must still match after the further inserts: no insert may
  // move a stored value.
  EXPECT_EQ(m.find(far), kept);
  EXPECT_EQ(*kept, std::string(64, 'f'));
  EXPECT_EQ(m.at(far + 7), "beyond");
  EXPECT_EQ(m.size(), 19u);
  std::vector<uint64_t> ids;
  for (const auto& [id, value] : m) ids.push_back(id);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.size(), m.size());

  // undo_trial takes the map back to this mark, rolling back both the overwrite of far and the new
  // far+1 entry.
  size_t mark = m.open_trial();
  m.insert(far, "changed");
  m.insert(far + 1, "new");
  m.undo_trial(mark);
  EXPECT_EQ(m.at(far), std::string(64, 'f'));
  EXPECT_FALSE(m.contains(far + 1));
}

TEST(IdMap, TrialsUndoNewestFirstAndNest) {
  IdMap<std::string> m;
  m.insert(1, "one");
  m.insert(5000, "far");
  const auto before = entries(m);

  // The inner trial's close keeps its changes within the outer trial, so undoing outer later also
  // removes 2 and 9000 and restores the replaced values.
  size_t outer = m.open_trial();
  m.insert(1, "uno");
  m.insert(2, "two");
  m.open_trial();
  m.insert(2, "dos");
  m.insert(5000, "lejos");
  m.insert(9000, "new far");
  m.close_trial();  // kept, but the outer trial can still undo it
  size_t dropped = m.open_trial();
  // A clear inside a trial is undone like inserts: undoing to dropped brings back every entry,
  // including those from the closed inner trial.
  m.clear();
  EXPECT_TRUE(m.empty());
  m.undo_trial(dropped);
  EXPECT_EQ(m.at(2), "dos");
  EXPECT_EQ(m.at(9000), "new far");
  m.undo_trial(outer);
  EXPECT_EQ(entries(m), before);
  EXPECT_EQ(m.size(), 2u);

  // A committed trial keeps its changes and stops recording.
  m.open_trial();
  m.insert(7, "seven");
  m.close_trial();
  // Undoing this fresh trial rolls back nothing, because the committed trial above stopped
  // recording and 7 stays.
  size_t again = m.open_trial();
  m.undo_trial(again);
  EXPECT_EQ(m.at(7), "seven");
}

}  // namespace
}  // namespace ormik
