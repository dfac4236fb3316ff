#include "platform/interner/interner.h"

#include <deque>
#include <mutex>
#include <unordered_map>

namespace ormik {
namespace {

struct Table {
  std::mutex mu;
  std::deque<std::string> texts;  // stable addresses; never shrinks
  std::unordered_map<std::string_view, uint32_t> ids;
  // Set once before the table is shared: the default symbol reads it without
  // the lock, and reading `texts` unlocked would race with interning.
  const std::string* empty = nullptr;
};

// Leaked on purpose: symbols may be read from static destructors.
Table& table() {
  static Table* t = [] {
    auto* t = new Table;
    t->texts.emplace_back();
    t->empty = &t->texts.back();
    t->ids.emplace(std::string_view(*t->empty), 0);
    return t;
  }();
  return *t;
}

}  // namespace

Symbol::Symbol() : Symbol(table().empty, 0) {}

Symbol Symbol::intern(std::string_view text) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  auto it = t.ids.find(text);
  if (it != t.ids.end()) return Symbol(&t.texts[it->second], it->second);
  auto id = static_cast<uint32_t>(t.texts.size());
  t.texts.emplace_back(text);
  t.ids.emplace(std::string_view(t.texts.back()), id);
  return Symbol(&t.texts.back(), id);
}

Symbol Symbol::from_id(uint32_t id) {
  Table& t = table();
  std::lock_guard<std::mutex> lock(t.mu);
  return Symbol(&t.texts.at(id), id);
}

}  // namespace ormik
