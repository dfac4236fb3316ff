/*
 * Checks how PyErr values are built: the makers set the error type themselves and strip one
 * leading type-name prefix from the message, and core errors become TypeError carrying their
 * displayed text, both as bare errors and inside results.
 */
#include "core/pyerr.h"

#include <gtest/gtest.h>

namespace ormik::core {
namespace {

TEST(PyErrValues, MakersChooseTheTypeAndStripOnePrefix) {
  PyErr a = pyerr_from_message("TypeError: NameError: x");
  EXPECT_EQ(a.type, PyErrType::TypeError);
  EXPECT_EQ(a.message, "NameError: x");
  PyErr b = pyerr_from_str("ValueError: bad");
  // The ValueError prefix is stripped, yet the type is still TypeError: the maker, not the prefix,
  // picks the type.
  EXPECT_EQ(b.type, PyErrType::TypeError);
  EXPECT_EQ(b.message, "bad");
  PyErr c = pyerr_not_implemented("NotImplementedError: later");
  EXPECT_EQ(c.type, PyErrType::NotImplementedError);
  EXPECT_EQ(c.message, "later");
  EXPECT_EQ(pyerr_from_message("plain text").message, "plain text");
}

TEST(PyErrValues, CoreErrorsBecomeTheirDisplayedText) {
  PyErr e = core_error_to_pyerr(CoreError(CoreError::FreeVariable{"x"}));
  EXPECT_EQ(e.type, PyErrType::TypeError);
  EXPECT_EQ(e.message, display_core_error(CoreError(CoreError::FreeVariable{"x"})));

  PyResult<int> ok = core_error_to_pyerr(Result<int>(3));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  PyResult<void> bad = core_error_to_pyerr(Result<void>(CoreError(CoreError::LambdaNeedsAnnotation{})));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().type, PyErrType::TypeError);
}

}  // namespace
}  // namespace ormik::core
