// Assertions shared by the core's unit tests (not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "core/state.h"

namespace ormik::core {

inline void expect_expr(const Expr& got, const Expr& want) {
  EXPECT_TRUE(expr_eq(got, want)) << "got  " << fmt_expr(got) << "\nwant " << fmt_expr(want);
}

inline void expect_solved(const ElabState& s, uint64_t id, const Expr& want) {
  const Expr* got = s.subst.find(id);
  ASSERT_NE(got, nullptr) << "?" << id << " unsolved";
  expect_expr(*got, want);
}

// The error's own message, without report preparation.
inline std::string message(const CoreError& e) {
  std::string out;
  fmt_core_error(out, e);
  return out;
}

}  // namespace ormik::core
