#include "platform/interner/interner.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace ormik {
namespace {

TEST(Interner, EqualTextsShareOneSymbolInFirstInternedOrder) {
  Symbol a = Symbol::intern("interner-test-a");
  Symbol b = Symbol::intern("interner-test-b");
  EXPECT_EQ(Symbol::intern(std::string("interner-test-") + "a"), a);
  EXPECT_NE(a, b);
  EXPECT_LT(a.id(), b.id());
  EXPECT_EQ(b.str(), "interner-test-b");
  EXPECT_EQ(Symbol::from_id(a.id()), a);
  EXPECT_EQ(Symbol().str(), "");
  EXPECT_EQ(Symbol::intern(""), Symbol());
}

// Texts stay where they are while others are interned, and threads racing on
// the same texts agree on their symbols.
TEST(Interner, ConcurrentInterningAgrees) {
  const char* first = Symbol::intern("interner-test-stable").str().data();
  std::vector<std::vector<uint32_t>> ids(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ids.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) ids[t].push_back(Symbol::intern("interner-race-" + std::to_string(i)).id());
    });
  }
  for (auto& th : threads) th.join();
  for (size_t t = 1; t < ids.size(); ++t) EXPECT_EQ(ids[t], ids[0]);
  EXPECT_EQ(Symbol::intern("interner-test-stable").str().data(), first);
}

// The default (empty) symbol is made without the lock, so making it must not
// read the table that interning grows (a data race a thread sanitizer shows).
TEST(Interner, DefaultSymbolWhileOthersIntern) {
  std::thread writer([] {
    for (int i = 0; i < 5000; ++i) Symbol::intern("interner-default-race-" + std::to_string(i));
  });
  size_t empty = 0;
  for (int i = 0; i < 5000; ++i) empty += Symbol().str().empty() && Symbol().id() == 0;
  writer.join();
  EXPECT_EQ(empty, 5000u);
}

}  // namespace
}  // namespace ormik
