/*
 * Checks write_pretty's layout, key order and string escaping, and that invalid UTF-8 makes it
 * fail for values and keys alike.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

namespace ormik::json {
namespace {

// "Zeta" comes first because uppercase letters sort before lowercase ones in byte order.
TEST(Json, ObjectMembersInKeyByteOrderWithTwoSpaceIndentAndNoFinalLineFeed) {
  Object o;
  o["source_hash"] = "42d6902bd2065b4d";
  o["returns_rng_pair"] = false;
  o["entry"] = "main";
  o["Zeta"] = int64_t{-3};
  o["nested"] = Object{{"b", Array{true, nullptr}}, {"a", Object{}}};
  o["list"] = Array{};
  auto text = write_pretty(o);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n"
            "  \"Zeta\": -3,\n"
            "  \"entry\": \"main\",\n"
            "  \"list\": [],\n"
            "  \"nested\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      true,\n"
            "      null\n"
            "    ]\n"
            "  },\n"
            "  \"returns_rng_pair\": false,\n"
            "  \"source_hash\": \"42d6902bd2065b4d\"\n"
            "}");
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The slash and byte 0x7f are not escaped, because only quote, backslash and bytes below 0x20
  // are. A valid multibyte UTF-8 sequence is copied byte for byte.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string_view("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"\xce\xb1\xce\xb2", "\"\xce\xb1\xce\xb2\""},
  };
  for (const Case& c : cases) {
    auto text = write_pretty(Value(c.in));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.out);
  }
}

TEST(Json, InvalidUtf8FailsInValuesAndKeys) {
  EXPECT_FALSE(write_pretty(Value("a\xff")));
  // The value here is a plain bool. The failure comes only from the key, which is not valid UTF-8.
  EXPECT_FALSE(write_pretty(Object{{"\xc0\xaf", 1 == 1}}));
  EXPECT_EQ(write_pretty(Value("\xff")).error().text, "string is not valid UTF-8");
}

}  // namespace
}  // namespace ormik::json
