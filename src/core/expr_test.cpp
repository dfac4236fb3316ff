/*
 * Tests the core expression terms: which nodes carry locations, how literals are classified, deep
 * copies, node reuse across threads, and the total order and equality over terms. Deep terms are
 * also copied, dropped, compared and printed without recursion. In-memory tensor handles are
 * watched through a release hook that counts releases and records their threads. The TensorHandles
 * fixture installs the hook before each test. On teardown it drains queued releases, checks that
 * none remain, and removes the hook. Deep cases run inside run_with_stack on a small stack, so
 * recursion as deep as the term would overflow it.
 */
#include "core/expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/test_thread.h"

namespace ormik::core {
namespace {

// Builds a location in "f.py" spanning lines [line, line] and columns [col, col + 1]; for example,
// at_line(1, 5) gives column span {5, 6}.
SourceLoc at_line(uint64_t line, uint64_t col = 1) {
  return SourceLoc{line, col, {line, line}, {col, col + 1}, Symbol::intern("f.py")};
}

// Stand-in for Python objects: counts releases through the hook, and the
// threads they ran on. The lock probe is a per-thread flag, as the binding
// layer's is; the test's thread holds the "lock" unless a test says not.
int g_released = 0;
// One entry per release, so a test can check which thread ran it.
std::vector<std::thread::id> g_release_threads;
// Thread-local, so each new thread starts out holding the lock; a thread that must not hold it has
// to clear its own flag.
thread_local bool t_holds_lock = true;
void count_release(void*) {
  ++g_released;
  g_release_threads.push_back(std::this_thread::get_id());
}
bool holds_lock() { return t_holds_lock; }

class TensorHandles : public ::testing::Test {
 protected:
  // The counters are globals that outlive a test, so they are reset before the hook is installed
  // with the lock probe.
  void SetUp() override {
    g_released = 0;
    g_release_threads.clear();
    t_holds_lock = true;
    set_tensor_release_hook(count_release, holds_lock);
  }
  // Drains before checking, so releases queued by threads without the lock are run here and cannot
  // leak into the next test.
  void TearDown() override {
    drain_tensor_releases();
    EXPECT_EQ(pending_tensor_releases(), 0u);
    set_tensor_release_hook(nullptr);
  }
};

// A tensor type of 32-bit floats with shape {n}, used as the declared type of in-memory tensors.
Expr f32_vec(int64_t n) { return mk::tensor_t(mk::float_t(32), mk::shape({n})); }

// A node reports only its own location: an app built from located children but given no location
// of its own still yields nullptr.
TEST(ExprBasics, LocationsAreTheNodesOwn) {
  EXPECT_EQ(expr_loc(mk::u()), nullptr);
  EXPECT_EQ(expr_loc(mk::bool_t()), nullptr);
  EXPECT_EQ(expr_loc(mk::string_t()), nullptr);
  EXPECT_EQ(expr_loc(mk::unknown(3)), nullptr);
  EXPECT_EQ(expr_loc(mk::var("x")), nullptr);
  Expr a = mk::app(mk::var("f", at_line(1)), {mk::var("x", at_line(2))}, at_line(3));
  ASSERT_NE(expr_loc(a), nullptr);
  EXPECT_EQ(expr_loc(a)->line, 3u);
  EXPECT_EQ(expr_loc(mk::app(mk::var("f", at_line(1)), {mk::var("x", at_line(2))})), nullptr);
}

TEST(ExprBasics, MakeIndexAtHasNoLocations) {
  // Builds x[0] with a single At selector; neither the node nor its index 0 carries a location.
  Expr e = make_index_at(mk::var("x"), 0);
  auto* ti = as<Expr::TensorIndex>(e);
  ASSERT_NE(ti, nullptr);
  EXPECT_FALSE(ti->loc.has_value());
  ASSERT_EQ(ti->selectors.size(), 1u);
  auto* sel = std::get_if<IndexSelector::At>(&ti->selectors[0].v);
  ASSERT_NE(sel, nullptr);
  EXPECT_TRUE(expr_eq(*sel->index, mk::int_(0)));
  EXPECT_EQ(expr_loc(*sel->index), nullptr);
  EXPECT_TRUE(expr_eq(*ti->receiver, mk::var("x")));
}

TEST(ExprBasics, NumericLiterals) {
  struct Case {
    Expr e;
    bool numeric;
  };
  // Empty containers and nestings of ints, floats and tuples count as numeric; a string field, a
  // tensor literal, a call or a variable do not.
  Case cases[] = {
      {mk::list({}), true},
      {mk::tuple({}), true},
      {mk::record({}), true},
      {mk::list({mk::int_(1), mk::float_(2.5), mk::tuple({mk::int_(1), mk::int_(2)})}), true},
      {mk::record({{"a", mk::string("s")}}), false},
      {mk::tensor({mk::int_(1), mk::int_(2)}), false},
      {mk::call("__neg__", {mk::int_(1)}), false},
      {mk::var("n"), false},
  };
  // The printed term names the failing case.
  for (const auto& c : cases) EXPECT_EQ(is_numeric_literal(c.e), c.numeric) << fmt_expr(c.e);
}

// Literal lists nest as deep as the user writes them: the tests keep to a
// small stack, and a non-literal at the bottom is still found.
TEST(ExprBasics, DeeplyNestedLiteralsOnASmallStack) {
  // Each level is a two-element container of [i, previous], alternating tuple (even i) and list
  // (odd i), so the bottom lies 100000 levels down.
  auto nested = [](Expr bottom) {
    for (int i = 0; i < 100000; ++i) {
      ExprList elems;  // an initializer list would copy the term
      elems.push_back(mk::int_(i));
      elems.push_back(std::move(bottom));
      bottom = i % 2 ? mk::list(std::move(elems)) : mk::tuple(std::move(elems));
    }
    return bottom;
  };
  const Expr numbers = nested(mk::float_(0.5));
  const Expr named = nested(mk::var("n"));
  // 256 << 10 is 262144 bytes, that is 256 KiB.
  run_with_stack(256 << 10, [&] {
    EXPECT_TRUE(is_numeric_literal(numbers));
    EXPECT_TRUE(is_constant_literal(numbers));
    // Only the variable at the bottom differs, so false here shows that the walk reached the
    // bottom.
    EXPECT_FALSE(is_numeric_literal(named));
    EXPECT_FALSE(is_constant_literal(named));
  });
}

// Nodes freed on one thread are reused by it; threads that end hand their
// free nodes back. Terms built from reused nodes must come out whole.
TEST(ExprBasics, NodesFreedOnOtherThreadsAreReusedSafely) {
  // 3000 tensor types shaped {seed, i}, each distinct, so a wrong or reused node shows up as a
  // mismatch.
  auto build = [](int seed) {
    ExprList elems;
    for (int i = 0; i < 3000; ++i) elems.push_back(mk::tensor_t(mk::float_t(32), mk::shape({seed, i})));
    return mk::list(std::move(elems));
  };
  // Rebuilds each expected element and compares it, so a term only partly overwritten fails.
  auto intact = [](const Expr& e, int seed) {
    const auto* list = as<Expr::List>(e);
    if (!list || list->elems.size() != 3000) return false;
    for (int i = 0; i < 3000; ++i) {
      if (!expr_eq(list->elems[i], mk::tensor_t(mk::float_t(32), mk::shape({seed, i})))) return false;
    }
    return true;
  };
  ExprList made;
  // All four lists are built on the test thread, so their nodes come from that thread.
  for (int t = 0; t < 4; ++t) made.push_back(build(t));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Thread t touches only made[t], and made is not resized while the threads run.
    threads.emplace_back([&made, &build, &intact, t] {
      Expr mine = std::move(made[t]);
      EXPECT_TRUE(intact(mine, t));
      mine = build(t + 10);  // drops the other thread's nodes here, then reuses them
      EXPECT_TRUE(intact(mine, t + 10));
      made[t] = std::move(mine);
    });
  }
  for (auto& th : threads) th.join();
  // Lists built on threads that have since ended must still be whole after the join.
  for (int t = 0; t < 4; ++t) EXPECT_TRUE(intact(made[t], t + 10));
  // Clearing drops those lists' nodes on the test thread; the next build then reuses them and must
  // come out whole.
  made.clear();
  const Expr again = build(99);
  EXPECT_TRUE(intact(again, 99));
}

// The integer 25 is taken as a position in the variant order, and that position names
// InMemoryTensor.
TEST(ExprBasics, KindNamesFollowVariantOrder) {
  EXPECT_EQ(expr_kind_name(mk::var("x")), "Var");
  EXPECT_EQ(expr_kind_name(mk::todo()), "Todo");
  EXPECT_EQ(expr_kind_name(25), "InMemoryTensor");
  EXPECT_EQ(expr_kind_name(mk::unknown(1)), "Unknown");
}

TEST(ExprBasics, CopiesAreDeepAndKeepNameLocs) {
  Expr let = mk::let({"a", "b"}, mk::var("t"), mk::var("a"));
  as<Expr::Let>(let)->name_locs = {at_line(1), at_line(2)};
  // The original's name and body are changed after cloning; the copy keeping "a", its body and
  // both name locations shows the copy is deep.
  Expr copy = clone_expr(let);
  as<Expr::Let>(let)->names[0] = "changed";
  *as<Expr::Let>(let)->body = mk::int_(1);
  auto* c = as<Expr::Let>(copy);
  EXPECT_EQ(c->names[0], "a");
  ASSERT_EQ(c->name_locs.size(), 2u);
  EXPECT_EQ(c->name_locs[1]->line, 2u);
  EXPECT_TRUE(expr_eq(*c->body, mk::var("a")));
}

// Steps down the first child that has children of its own, to the bottom.
size_t spine_length(const Expr& e, const Expr** bottom = nullptr) {
  size_t n = 0;
  const Expr* cur = &e;
  for (;;) {
    const Expr* next = nullptr;
    for_each_child(*cur, [&next](const Expr& c) {
      if (!next && c.has_children()) next = &c;
    });
    if (!next) break;
    cur = next;
    ++n;
  }
  // The last node reached, which the caller checks is the bottom.
  if (bottom) *bottom = cur;
  return n;
}

// Terms deep enough to overflow any stack if copies or drops recursed,
// handled on a thread with a 256 KiB stack: each shape of nesting, with an
// in-memory tensor at the bottom whose handle must be released exactly once.
TEST_F(TensorHandles, DeepTermsCopyAndDropWithoutRecursion) {
  // Only the address matters; every handle points at it.
  int object = 0;
  const size_t n = 30000;
  // Each build makes exactly one handle, so each shape expects exactly one release.
  auto bottom = [&] { return mk::in_memory_tensor(make_tensor_handle(&object), mk::u()); };
  const std::vector<std::pair<const char*, std::function<Expr()>>> shapes = {
      {"let chain", [&] {
         Expr e = bottom();
         for (size_t i = 0; i < n; ++i) e = mk::let({"x"}, mk::int_(1), std::move(e));
         return e;
       }},
      {"left-nested sums", [&] {
         Expr e = bottom();
         for (size_t i = 0; i < n; ++i) {
           ExprList args;  // an initializer list would copy the term
           args.push_back(std::move(e));
           args.push_back(mk::int_(1));
           e = mk::call("__add__", std::move(args));
         }
         return e;
       }},
      {"nested lists", [&] {
         Expr e = bottom();
         for (size_t i = 0; i < n; ++i) {
           ExprList elems;
           elems.push_back(std::move(e));
           e = mk::list(std::move(elems));
         }
         return e;
       }},
      {"Pi results", [&] {
         Expr e = bottom();
         // No implicit parameters and one explicit a of int 64; the result type is the next level.
         for (size_t i = 0; i < n; ++i) e = mk::pi({}, {mk::explicit_("a", mk::int_t(64))}, std::move(e));
         return e;
       }},
  };
  for (const auto& [what, build] : shapes) {
    SCOPED_TRACE(what);
    // Reset per shape, since the expectation below is one release per shape.
    g_released = 0;
    run_with_stack(256 << 10, [&] {
      Expr term = build();
      // Copy construction, then copy assignment over a unit term, so three terms hold the chain at
      // once.
      Expr copy = term;
      Expr assigned = mk::u();
      assigned = copy;
      const Expr* copy_bottom = nullptr;
      EXPECT_EQ(spine_length(copy, &copy_bottom), n);
      EXPECT_EQ(spine_length(assigned), n);
      EXPECT_EQ(spine_length(term), n);
      // The copy's bottom must still be the in-memory tensor pointing at the same object.
      ASSERT_TRUE(is<Expr::InMemoryTensor>(*copy_bottom));
      EXPECT_EQ(as<Expr::InMemoryTensor>(*copy_bottom)->handle->object, &object);
      // A copy from inside the term itself.
      const Expr* inner = nullptr;
      for_each_child(term, [&inner](const Expr& c) {
        if (!inner && c.has_children()) inner = &c;
      });
      // The source lives inside the term being overwritten, so it must survive the drop of the old
      // term; the depth falls by one.
      term = *inner;
      EXPECT_EQ(spine_length(term), n - 1);
      Expr moved = std::move(copy);
      EXPECT_EQ(spine_length(moved), n);
    });
    // All copies are gone by now, and one release in total shows that they shared the handle and
    // released it once.
    EXPECT_EQ(g_released, 1);
  }
}

// Small random terms over few names and numbers, so that equal and nearly
// equal pairs are common.
Expr random_term(std::mt19937& rng, int depth) {
  // Uniform choice in [0, n).
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Zero to two names drawn from a and b; duplicates are allowed.
  auto names = [&] {
    std::vector<std::string> out;
    for (int i = pick(3); i > 0; --i) out.push_back(pick(2) ? "a" : "b");
    return out;
  };
  auto list = [&] {
    ExprList out;
    for (int i = pick(3); i > 0; --i) out.push_back(random_term(rng, depth - 1));
    return out;
  };
  // Leaves: variable a or b, int -1 to 1, a signed zero, unknown 0 or 1, or unit.
  if (depth <= 0) {
    switch (pick(5)) {
      case 0: return mk::var(pick(2) ? "a" : "b");
      case 1: return mk::int_(pick(3) - 1);
      // Signed zeros, which equality and order tell apart.
      case 2: return mk::float_(pick(2) ? -0.0 : 0.0);
      case 3: return mk::unknown(static_cast<uint64_t>(pick(2)));
      default: return mk::u();
    }
  }
  // The default case gives a leaf, so terms can stop before the depth runs out.
  switch (pick(12)) {
    case 0: return mk::lam(names(), random_term(rng, depth - 1));
    case 1: return mk::let(names(), random_term(rng, depth - 1), random_term(rng, depth - 1));
    case 2: {
      std::vector<ImplicitParam> imp;
      for (int i = pick(2); i > 0; --i) imp.push_back(mk::implicit(pick(2) ? "n" : "m", random_term(rng, depth - 1)));
      std::vector<ExplicitParam> exp;
      for (int i = pick(3); i > 0; --i) {
        exp.push_back(mk::explicit_(pick(2) ? "x" : "y", random_term(rng, depth - 1), static_cast<uint64_t>(pick(2))));
      }
      return mk::pi(std::move(imp), std::move(exp), random_term(rng, depth - 1));
    }
    case 3: return mk::app(random_term(rng, depth - 1), list());
    case 4: {
      std::vector<IndexSelector> sel;
      for (int i = pick(3); i > 0; --i) {
        switch (pick(4)) {
          case 0: sel.push_back(mk::all()); break;
          case 1: sel.push_back(mk::at(random_term(rng, depth - 1))); break;
          case 2: sel.push_back(mk::take(random_term(rng, depth - 1))); break;
          default:
            sel.push_back(mk::slice(pick(2) ? mk::default_start() : mk::bound(random_term(rng, depth - 1)),
                                    pick(2) ? mk::default_stop() : mk::bound(random_term(rng, depth - 1))));
        }
      }
      return mk::index(random_term(rng, depth - 1), std::move(sel));
    }
    case 5: return mk::tensor_t(random_term(rng, depth - 1), random_term(rng, depth - 1));
    case 6: return mk::list(list());
    case 7: return mk::tuple(list());
    case 8: {
      RecordFields fs;
      for (int i = pick(3); i > 0; --i) fs.emplace_back(pick(2) ? "p" : "q", random_term(rng, depth - 1));
      return mk::record(std::move(fs));
    }
    case 9: return mk::if_(random_term(rng, depth - 1), random_term(rng, depth - 1), random_term(rng, depth - 1));
    case 10: return mk::list_t(random_term(rng, depth - 1));
    default: return random_term(rng, 0);
  }
}

// Where the stack runs low, equality and order go on without recursion and
// must agree with the recursive walk, on random pairs and on pairs of terms
// far deeper than any stack.
TEST(ExprOrder, TheWalkWithoutRecursionAgreesWithTheRecursiveOne) {
  // A fixed seed keeps the pairs the same on each run.
  std::mt19937 rng(7);
  std::vector<std::pair<Expr, Expr>> pairs;
  for (int i = 0; i < 1000; ++i) {
    Expr a = random_term(rng, 4);
    // About one pair in four pairs a term with a copy of itself, so equal pairs are common.
    pairs.emplace_back(a, rng() % 4 == 0 ? a : random_term(rng, 4));
  }
  std::vector<Ordering> orders;
  std::vector<bool> equal;
  // The results are first taken on the normal stack, and each check there confirms that equality
  // matches an Equal order.
  for (const auto& [a, b] : pairs) {
    orders.push_back(expr_cmp(a, b));
    equal.push_back(expr_eq(a, b));
    ASSERT_EQ(equal.back(), orders.back() == Ordering::Equal) << fmt_expr(a) << " vs " << fmt_expr(b);
  }
  run_with_stack(256 << 10, [&] {
    // The checks run at the stack limit, so both calls take the path without recursion; the
    // results must match those recorded above.
    at_stack_limit([&] {
      for (size_t i = 0; i < pairs.size(); ++i) {
        ASSERT_EQ(expr_cmp(pairs[i].first, pairs[i].second), orders[i])
            << fmt_expr(pairs[i].first) << " vs " << fmt_expr(pairs[i].second);
        ASSERT_EQ(expr_eq(pairs[i].first, pairs[i].second), equal[i]);
      }
    });
  });

  // Nested lists 10,000 deep that differ only at the bottom.
  auto nested = [](int64_t bottom) {
    Expr e = mk::int_(bottom);
    for (int i = 0; i < 10000; ++i) {
      ExprList elems;
      elems.push_back(std::move(e));
      elems.push_back(mk::var("x"));
      e = mk::list(std::move(elems));
    }
    return e;
  };
  const Expr one = nested(1);
  const Expr two = nested(2);
  const Expr one_again = nested(1);
  run_with_stack(256 << 10, [&] {
    // The bottoms 1 and 2 decide the order, so 1 < 2 makes one Less than two.
    EXPECT_EQ(expr_cmp(one, two), Ordering::Less);
    EXPECT_EQ(expr_cmp(two, one), Ordering::Greater);
    EXPECT_FALSE(expr_eq(one, two));
    EXPECT_TRUE(expr_eq(one, one_again));
    EXPECT_EQ(expr_cmp(one, one_again), Ordering::Equal);
    // Printed cut off where the stack runs low, never past it.
    std::string text = fmt_expr(one);
    EXPECT_NE(text.find("..."), std::string::npos);
  });
}

TEST_F(TensorHandles, CopiesShareTheHandle) {
  int object = 0;
  Expr copy = mk::u();
  {
    Expr t = mk::in_memory_tensor(make_tensor_handle(&object), f32_vec(3));
    // Cloning shares the handle with t, so dropping t at the end of the scope releases nothing.
    copy = clone_expr(t);
    EXPECT_TRUE(expr_eq(t, copy));
    EXPECT_EQ(expr_cmp(t, copy), Ordering::Equal);
  }
  EXPECT_EQ(g_released, 0);  // the copy keeps the object alive
  EXPECT_EQ(as<Expr::InMemoryTensor>(copy)->handle->object, &object);
  // Dropping the last holder releases the object once.
  copy = mk::u();
  EXPECT_EQ(g_released, 1);
}

// A handle dropped where the reference cannot be released now (a thread
// without the interpreter lock) is queued and released the next time a
// thread holding the lock drains; nothing waits for the lock.
TEST_F(TensorHandles, ReleasesWaitForAThreadHoldingTheLock) {
  int object = 0;
  // The tensor is made and dropped within the lambda.
  auto drop_one = [&] { Expr t = mk::in_memory_tensor(make_tensor_handle(&object), f32_vec(1)); };

  drop_one();  // holding the lock: at once
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(pending_tensor_releases(), 0u);

  // With the probe reporting no lock, both drops are queued instead of released.
  t_holds_lock = false;
  drop_one();
  drop_one();
  EXPECT_EQ(g_released, 1);
  EXPECT_EQ(pending_tensor_releases(), 2u);
  t_holds_lock = true;
  drain_tensor_releases();
  EXPECT_EQ(g_released, 3);
  EXPECT_EQ(pending_tensor_releases(), 0u);

  // Dropped on another thread (which does not hold the lock): released on
  // the draining one.
  Expr shared = mk::in_memory_tensor(make_tensor_handle(&object), f32_vec(1));
  // The term is moved in, so its only reference dies on the new thread; that thread clears its own
  // flag, since it starts out holding the lock.
  std::thread([held = std::move(shared)]() mutable {
    t_holds_lock = false;
    held = mk::u();
  }).join();
  EXPECT_EQ(g_released, 3);
  EXPECT_EQ(pending_tensor_releases(), 1u);
  drain_tensor_releases();
  EXPECT_EQ(g_released, 4);
  // The release runs on the thread that drained, not on the thread that dropped the handle.
  EXPECT_EQ(g_release_threads.back(), std::this_thread::get_id());

  // Without a probe no thread counts as holding the lock.
  set_tensor_release_hook(count_release);
  drop_one();
  EXPECT_EQ(g_released, 4);
  drain_tensor_releases();
  EXPECT_EQ(g_released, 5);
}

// Two handles to one object are still different terms.
TEST_F(TensorHandles, SeparateHandlesForOneObjectDiffer) {
  int object = 0;
  Expr a = mk::in_memory_tensor(make_tensor_handle(&object), f32_vec(3));
  Expr b = mk::in_memory_tensor(make_tensor_handle(&object), f32_vec(3));
  EXPECT_FALSE(expr_eq(a, b));
  EXPECT_NE(expr_cmp(a, b), Ordering::Equal);
  // The order between a and b must be the reverse of that between b and a.
  EXPECT_EQ(expr_cmp(a, b), expr_cmp(b, a) == Ordering::Less ? Ordering::Greater : Ordering::Less);
}

TEST_F(TensorHandles, EraseReplacesTensorsEverywhere) {
  int object = 0;
  auto t = [&] { return mk::in_memory_tensor(make_tensor_handle(&object), f32_vec(2), at_line(9)); };
  Expr e = mk::app(mk::var("f"),
                   {t(), mk::record({{"a", t()}}),
                    mk::pi({}, {mk::explicit_("x", t())}, mk::u()),
                    mk::index(mk::var("v"), {mk::at(t()), mk::slice(mk::bound(t()), mk::default_stop())})});
  // Each in-memory tensor becomes its type, f32_vec(2): in arguments, record fields, pi parameter
  // types, At selectors and slice bounds. Their five handles are released, and location
  // differences do not affect the comparison below.
  erase_in_memory_tensors(e);
  EXPECT_EQ(g_released, 5);
  Expr ty = f32_vec(2);
  Expr want = mk::app(mk::var("f"),
                      {ty, mk::record({{"a", ty}}), mk::pi({}, {mk::explicit_("x", ty)}, mk::u()),
                       mk::index(mk::var("v"), {mk::at(ty), mk::slice(mk::bound(ty), mk::default_stop())})});
  EXPECT_TRUE(expr_eq(e, want)) << fmt_expr(e);

  // A term without tensors comes out unchanged.
  Expr plain = mk::list({mk::int_(1), mk::var("x")});
  Expr before = plain;
  erase_in_memory_tensors(plain);
  EXPECT_TRUE(expr_eq(plain, before));
}

// --- ordering ---------------------------------------------------------------

double neg_nan() { return -std::numeric_limits<double>::quiet_NaN(); }

// Each pair shows a rule, for example: lambdas compare name lists before bodies, shortest or
// byte-wise first. Floats run -NaN < -inf < … < inf < NaN, with -0 < 0. Float types compare by
// width, then by the format flag. Bytes compare unsigned. A default bound sorts first. All sorts
// before At. Record field order counts.
TEST(ExprOrder, PairsInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Each pair is strictly increasing.
  std::pair<Expr, Expr> pairs[] = {
      {mk::var("x"), mk::qvar("x", "m")},
      {mk::var("a"), mk::var("ab")},
      {mk::var("ab"), mk::var("b")},
      {mk::var("z"), mk::lam({"a"}, mk::var("a"))},  // variant index decides
      {mk::lam({"a"}, mk::var("z")), mk::lam({"a", "b"}, mk::var("a"))},
      {mk::lam({"a", "b"}, mk::var("z")), mk::lam({"b"}, mk::var("a"))},
      {mk::lam({"a"}, mk::var("a")), mk::lam({"a"}, mk::var("b"))},
      {mk::int_(-1), mk::int_(0)},
      {mk::unknown(2), mk::unknown(10)},
      {mk::float_(-0.0), mk::float_(0.0)},
      {mk::float_(neg_nan()), mk::float_(-inf)},
      {mk::float_(-inf), mk::float_(-1.0)},
      {mk::float_(1.0), mk::float_(inf)},
      {mk::float_(inf), mk::float_(nan)},
      {mk::float_t(16), mk::float_t(64)},
      {mk::float_t(16), mk::float_t(16, true)},  // same width, other format
      {mk::float_t(64), mk::float_t(16, true)},
      {mk::string("a"), mk::string("\xc3\xa9")},  // bytes compare unsigned
      {mk::index(mk::var("x"), {mk::slice(mk::default_start(), mk::default_stop())}),
       mk::index(mk::var("x"), {mk::slice(mk::bound(mk::int_(0)), mk::default_stop())})},
      {mk::index(mk::var("x"), {mk::slice(mk::bound(mk::int_(0)), mk::bound(mk::int_(1)))}),
       mk::index(mk::var("x"), {mk::slice(mk::bound(mk::int_(0)), mk::bound(mk::int_(2)))})},
      {mk::index(mk::var("x"), {mk::all()}), mk::index(mk::var("x"), {mk::at(mk::int_(0))})},
      {mk::index(mk::var("x"), {mk::at(mk::int_(0))}), mk::index(mk::var("x"), {mk::at(mk::int_(1))})},
      {mk::pi({}, {mk::explicit_("n", mk::int_t(64), 1)}, mk::u()),
       mk::pi({}, {mk::explicit_("n", mk::int_t(64), kAnyRank)}, mk::u())},
      {mk::record({{"a", mk::int_(1)}, {"b", mk::int_(2)}}), mk::record({{"b", mk::int_(2)}, {"a", mk::int_(1)}})},
      {mk::record({{"a", mk::int_(1)}}), mk::record({{"b", mk::int_(1)}})},
      {mk::index(mk::var("x"), {mk::take(mk::var("i"))}), mk::index(mk::var("x"), {mk::take(mk::var("j"))})},
  };
  for (const auto& [lo, hi] : pairs) {
    SCOPED_TRACE(fmt_expr(lo) + " < " + fmt_expr(hi));
    EXPECT_EQ(expr_cmp(lo, hi), Ordering::Less);
    EXPECT_EQ(expr_cmp(hi, lo), Ordering::Greater);
    EXPECT_FALSE(expr_eq(lo, hi));
  }
}

// Locations and name locations are ignored. Floats compare by value identity rather than by ==:
// NaN equals NaN, while 0.0 and -0.0 differ.
TEST(ExprOrder, EqualityIgnoresLocations) {
  Expr a = mk::let({"a", "b"}, mk::var("t", at_line(1)), mk::var("a", at_line(2)), at_line(3));
  Expr b = mk::let({"a", "b"}, mk::var("t"), mk::var("a"));
  as<Expr::Let>(a)->name_locs = {at_line(4), at_line(5)};
  EXPECT_TRUE(expr_eq(a, b));
  EXPECT_EQ(expr_cmp(a, b), Ordering::Equal);
  EXPECT_TRUE(expr_eq(mk::todo(at_line(1)), mk::todo()));
  double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(expr_eq(mk::float_(nan), mk::float_(nan)));
  EXPECT_FALSE(expr_eq(mk::float_(0.0), mk::float_(-0.0)));
}

// expr_eq must agree with expr_cmp on every pair, and the order must be a
// total order (antisymmetric, transitive) over a mixed pool of terms.
TEST(ExprOrder, EqualityAgreesWithOrderOnAPool) {
  ExprList pool = {
      mk::var("x"), mk::qvar("x", "q"), mk::qvar("x", "r"), mk::int_(0), mk::int_(-3), mk::float_(0.0),
      mk::float_(-0.0), mk::float_(std::nan("")), mk::string(""), mk::string("ab"), mk::u(), mk::bool_t(),
      mk::todo(), mk::int_t(32), mk::int_t(64), mk::float_t(32), mk::float_t(16, true), mk::list({}),
      mk::list({mk::int_(1)}), mk::tuple({mk::int_(1)}), mk::tuple_t({}), f32_vec(3), f32_vec(4),
      mk::call("f", {mk::var("x")}), mk::call("f", {mk::var("x"), mk::int_(1)}),
      mk::if_(mk::var("c"), mk::int_(1), mk::int_(2)), mk::if_(mk::var("c"), mk::int_(1), mk::int_(3)),
      mk::lam({"a"}, mk::var("a")), mk::let({"a"}, mk::int_(1), mk::var("a")),
      mk::pi({mk::implicit("n", mk::int_t(64))}, {}, mk::u()), mk::record_t({{"a", mk::int_t(32)}}),
      mk::index(mk::var("x"), {mk::take(mk::var("i"))}), mk::list_t(mk::int_t(32)), mk::unknown(0),
  };
  // Filled with clones, so set lookups cannot match on identity alone.
  std::set<Expr, ExprLess> ordered;
  for (const Expr& a : pool) {
    ordered.insert(clone_expr(a));
    for (const Expr& b : pool) {
      Ordering ab = expr_cmp(a, b);
      EXPECT_EQ(expr_eq(a, b), ab == Ordering::Equal) << fmt_expr(a) << " vs " << fmt_expr(b);
      // Needs Less and Greater to be each other's negation and Equal to be zero.
      EXPECT_EQ(static_cast<int>(ab), -static_cast<int>(expr_cmp(b, a)));
      for (const Expr& c : pool) {
        // Transitivity is checked on every triple of pool terms.
        if (ab == Ordering::Less && expr_cmp(b, c) == Ordering::Less) {
          EXPECT_EQ(expr_cmp(a, c), Ordering::Less);
        }
      }
    }
  }
  // The pool terms are all distinct, so the set must hold one per term.
  EXPECT_EQ(ordered.size(), pool.size());
  for (const Expr& a : pool) EXPECT_EQ(ordered.count(clone_expr(a)), 1u);
}

// The file, the start column and the end of the column span each decide the order when all else is
// equal.
TEST(ExprOrder, SourceLocations) {
  SourceLoc a = at_line(1, 5);
  SourceLoc b = at_line(1, 5);
  EXPECT_EQ(source_loc_cmp(a, b), Ordering::Equal);
  b.file = Symbol::intern("g.py");
  EXPECT_EQ(source_loc_cmp(a, b), Ordering::Less);
  b = at_line(1, 6);
  EXPECT_EQ(source_loc_cmp(a, b), Ordering::Less);
  b = at_line(1, 5);
  b.columns.second = 9;
  EXPECT_EQ(source_loc_cmp(b, a), Ordering::Greater);
}

}  // namespace
}  // namespace ormik::core
