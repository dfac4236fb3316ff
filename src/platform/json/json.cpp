/*
 * Turns an in-memory JSON value tree into indented text. Writer walks the tree recursively,
 * appending to one output string. The first string or key that is not valid UTF-8 stops the walk
 * and records a reason, which write_pretty returns in place of the text. append_quoted does the
 * escaping for both values and keys.
 */
#include "platform/json/json.h"

#include "platform/pretty/unicode.h"

namespace ormik::json {

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

struct Writer {
  std::string out;
  std::string error;

  void indent(int depth) { out.append(static_cast<size_t>(depth) * 2, ' '); }

  // The check runs before quoting because append_quoted requires valid UTF-8. On failure the
  // partial output is left behind, and write_pretty discards it.
  bool string(std::string_view s) {
    if (!pretty::is_valid_utf8(s)) {
      error = "string is not valid UTF-8";
      return false;
    }
    append_quoted(out, s);
    return true;
  }

  bool value(const Value& v, int depth) {
    if (std::holds_alternative<std::nullptr_t>(v.v)) {
      out += "null";
    } else if (const bool* b = std::get_if<bool>(&v.v)) {
      out += *b ? "true" : "false";
    } else if (const int64_t* i = std::get_if<int64_t>(&v.v)) {
      out += std::to_string(*i);
    } else if (const std::string* s = std::get_if<std::string>(&v.v)) {
      return string(*s);
    } else if (const Array* a = std::get_if<Array>(&v.v)) {
      // Empty containers stay on one line with no indent inside.
      if (a->empty()) {
        out += "[]";
        return true;
      }
      out += "[\n";
      for (size_t k = 0; k < a->size(); ++k) {
        indent(depth + 1);
        if (!value((*a)[k], depth + 1)) return false;
        // A comma follows every element except the last. The closing bracket goes on its own line
        // at the parent's depth.
        out += k + 1 < a->size() ? ",\n" : "\n";
      }
      indent(depth);
      out += "]";
    } else {
      const Object& o = std::get<Object>(v.v);
      if (o.empty()) {
        out += "{}";
        return true;
      }
      out += "{\n";
      size_t k = 0;
      for (const auto& [key, member] : o) {
        indent(depth + 1);
        if (!string(key)) return false;
        out += ": ";
        if (!value(member, depth + 1)) return false;
        // k counts members already written, because map iteration gives no index to compare with
        // the size.
        out += ++k < o.size() ? ",\n" : "\n";
      }
      indent(depth);
      out += "}";
    }
    return true;
  }
};

}  // namespace

Expected<std::string, ErrorText> write_pretty(const Value& value) {
  Writer w;
  if (!w.value(value, 0)) return ErrorText{std::move(w.error)};
  return std::move(w.out);
}

}  // namespace ormik::json
