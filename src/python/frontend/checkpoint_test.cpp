/*
 * Pins the 0.1 s threshold from both sides, and the three-decimal millisecond text of the lines
 * that print.
 */
#include "python/frontend/checkpoint.h"

#include <gtest/gtest.h>

namespace ormik::frontend {
namespace {

using std::chrono::nanoseconds;

TEST(Checkpoint, OnlyStagesOfATenthOfASecondOrMorePrint) {
  EXPECT_EQ(checkpoint_line("f", "runtime", nanoseconds(99'900'000)), std::nullopt);
  // One nanosecond below the threshold still prints nothing, though its text would read 100.000
  // ms, so the cut is made on nanoseconds and not on the rounded text.
  EXPECT_EQ(checkpoint_line("f", "runtime", nanoseconds(99'999'999)), std::nullopt);
  EXPECT_EQ(checkpoint_line("f", "runtime", nanoseconds(100'000'000)),
            "[ormik checkpoints] `f` runtime: 100.000 ms\n");
  EXPECT_EQ(checkpoint_line("f", "Ormik compilation", nanoseconds(153'201'000)),
            "[ormik checkpoints] `f` Ormik compilation: 153.201 ms\n");
  // Whole seconds count even with a small remainder.
  EXPECT_EQ(checkpoint_line("g", "JAX compilation", nanoseconds(2'000'000'040)),
            "[ormik checkpoints] `g` JAX compilation: 2000.000 ms\n");
}

}  // namespace
}  // namespace ormik::frontend
