// Process-wide string interner. A Symbol is a small handle to one interned
// text: equal texts give equal symbols, ids follow the order in which texts
// were first interned, and the text lives until the process ends, so a
// symbol's text can be read without a lock. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ormik {

class Symbol {
 public:
  // The empty text, interned first (id 0).
  Symbol();
  static Symbol intern(std::string_view text);
  // The symbol of an already interned id; ids come from `id()`.
  static Symbol from_id(uint32_t id);

  std::string_view str() const { return *text_; }
  const std::string& string() const { return *text_; }
  uint32_t id() const { return id_; }

  friend bool operator==(Symbol a, Symbol b) { return a.id_ == b.id_; }
  friend bool operator!=(Symbol a, Symbol b) { return a.id_ != b.id_; }

 private:
  Symbol(const std::string* text, uint32_t id) : text_(text), id_(id) {}
  const std::string* text_;
  uint32_t id_;
};

}  // namespace ormik

template <>
struct std::hash<ormik::Symbol> {
  size_t operator()(ormik::Symbol s) const noexcept { return std::hash<uint32_t>()(s.id()); }
};
