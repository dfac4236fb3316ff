/*
 * Tests the cache with a one-argument identity op whose tensor arguments all wrap the address of
 * one dummy int. The tests check that the first stored program wins and that a poisoned lock makes
 * lookup and insert fail.
 */
#include "backends/jax/program_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backends/jax/pipeline.h"
#include "platform/sync/process_lock_testing.h"

namespace ormik::backends::jax {
namespace {

using core::Expr;
using core::ExprList;
using frontend::OpDefPtr;
namespace mk = core::mk;

Expr vec3() { return mk::tensor_t(mk::float_t(64), mk::shape({3})); }

OpDefPtr identity() {
  return std::make_shared<const frontend::OpDef>(frontend::OpDef{
      "f", core::LamData{{"x"}, mk::var("x"), std::nullopt},
      core::PiData{{}, {mk::explicit_("x", vec3())}, vec3(), std::nullopt}, core::env_new(), {}, {}, {}});
}

// Tensor handles here stand for nothing; they are released at once.
class ProgramCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs a release hook whose release callback does nothing, so handles wrapping `object_`
    // can be released without freeing anything; TearDown removes the hook again.
    core::set_tensor_release_hook([](void*) {}, [] { return true; });
  }
  void TearDown() override { core::set_tensor_release_hook(nullptr); }

  Expr tensor(Expr ty) { return mk::in_memory_tensor(core::make_tensor_handle(&object_), std::move(ty)); }

  int object_ = 0;
};

// The programs differ only in their source text, which the tests read back to tell which one the
// cache kept.
CompiledProgramPtr some_program(std::string source) {
  return std::make_shared<const CompiledJaxProgram>(
      CompiledJaxProgram{JaxModule("main", std::move(source), vec3(), false), {}});
}

TEST_F(ProgramCacheTest, TheFirstProgramStoredWins) {
  ProgramCache cache;
  const OpDefPtr f = identity();
  const ExprList args = {tensor(vec3())};
  const OpCallProbe probe = make_op_call_probe(f, opdef_key_hash(*f), arg_terms_view(args));
  auto missing = cache.lookup(probe);
  ASSERT_TRUE(missing);
  // A miss is a successful result holding a null pointer, not an error.
  EXPECT_EQ(*missing, nullptr);
  auto first = cache.insert(make_op_call_key(probe), some_program("first"));
  // This key equals the first one because both come from the same probe, so the cache returns the
  // program stored as "first" and drops "second".
  auto second = cache.insert(make_op_call_key(probe), some_program("second"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*second)->module.source(), "first");
  auto found = cache.lookup(probe);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->module.source(), "first");
  // Both inserts together leave a single entry.
  EXPECT_EQ(*cache.size(), 1u);
}

TEST_F(ProgramCacheTest, APoisonedCacheRefusesEveryUse) {
  ProgramCache cache;
  const OpDefPtr f = identity();
  const ExprList args = {tensor(vec3())};
  const OpCallProbe probe = make_op_call_probe(f, opdef_key_hash(*f), arg_terms_view(args));
  // Poisons the cache's own lock; from then on lookup and insert both fail with the lock's message
  // instead of reading the map.
  ASSERT_TRUE(sync::poison_by_unwinding(cache.process_lock()));
  auto found = cache.lookup(probe);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "JAX program cache lock is poisoned");
  auto stored = cache.insert(make_op_call_key(probe), some_program("p"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message, "JAX program cache lock is poisoned");
}

}  // namespace
}  // namespace ormik::backends::jax
