// A small JSON writer for the dump metadata: values are built in memory and
// printed with a two-space indent, one member per line, ": " after a key,
// object members in byte order of their keys, and no line feed after the
// last closing bracket.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/expected.h"

namespace ormik::json {

struct Value;
using Array = std::vector<Value>;
// Ordered by key bytes, which is the order members are written in.
using Object = std::map<std::string, Value, std::less<>>;

struct Value {
  std::variant<std::nullptr_t, bool, int64_t, std::string, Array, Object> v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(int64_t i) : v(i) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
};

// The value's text. Fails (with the reason) when a string or key is not
// valid UTF-8, which JSON cannot carry.
Expected<std::string, ErrorText> write_pretty(const Value& value);

// `s` as a JSON string literal: quote, backslash and control characters
// escaped ("\n", "\t", ..., "\u001f"); everything else, non-ASCII included,
// written as it is. `s` must be valid UTF-8.
void append_quoted(std::string& out, std::string_view s);

}  // namespace ormik::json
