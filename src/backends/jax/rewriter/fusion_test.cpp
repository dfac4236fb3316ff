// Loops as users write them (as the frontend lowers them: -1 is __neg__(1)),
// taken through cast insertion and the mapper as the pipeline does, then
// through the rewriter: the forms that fuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/jax/rewriter/driver.h"
#include "backends/jax/rewriter/test_support.h"
#include "passes/add_casts/runner.h"
#include "passes/mapper/runner.h"

namespace ormik::backends::jax::rewriter {
namespace {

using namespace rw_test;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RwFusion, WrittenLoopsBecomeFusedCalls) {
  struct Case {
    std::string name;
    Program program;
    Expr body;
    Expr type;
    std::string fused;  // the primitive the result calls once
    std::string gone;   // the reducer it replaces
  };
  std::vector<Case> cases;
  {
    Program p = Program().local("v", f32({4})).local("m", f32({3, 4}));
    cases.push_back({"sum(v * m, -1)", p, call("sum", mul(v("v"), v("m")), call("__neg__", i(1))), f32({3}),
                     "__jax_dot_general(", "sum("});
  }
  {
    Program p = Program().local("a", f32({2, 4})).local("bt", f32({3, 4}));
    cases.push_back({"[sum(row * bt, -1) for row in a]", p,
                     map(lam({"row"}, call("sum", mul(v("row"), v("bt")), call("__neg__", i(1)))), v("a")), f32({2, 3}),
                     "__jax_dot_general(", "sum("});
  }
  {
    // pad(x) is x with a border of zeros; 2x2 windows with stride 2.
    Program p = Program().local("x", f32({4, 4}));
    p.define("pad", {"ch"}, zero_padded(v("ch"), 1, 1, 6), mk::pi({}, {mk::explicit_("ch", f32({4, 4}), 2)}, f32({6, 6})));
    Expr pool = map(lam({"r"}, map(lam({"c"}, call("avg", window(v("p"), v("r"), add(v("r"), i(2)), v("c"), add(v("c"), i(2))),
                                                   i(0), i(1))),
                                    call("seq", i(0), i(6), i(2)))),
                    call("seq", i(0), i(6), i(2)));
    cases.push_back({"p = pad(x); [[avg(p[r : r + 2, c : c + 2], 0, 1) for c in ...] for r in ...]", p,
                     mk::let({"p"}, call("pad", v("x")), std::move(pool)), f32({3, 3}), "__jax_reduce_window_avg(",
                     "avg(p["});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Program& p = c.program;
    auto cast = passes::run_add_casts_pass(c.type, c.body, p.types, p.env);
    ASSERT_TRUE(cast.has_value()) << core::display_core_error(cast.error());
    uint64_t counter = 0;
    auto mapped = passes::run_mapper_pass(*cast, p.types, p.env, counter);
    ASSERT_TRUE(mapped.has_value()) << core::display_core_error(mapped.error());
    core::Result<Expr> r = rewriter_rewrite_function(*mapped, c.type, p.types, p.env, *p.definitions);
    ASSERT_TRUE(r.has_value());
    const std::string text = core::fmt_expr(*r);
    EXPECT_EQ(occurrences(text, c.fused), 1u) << text;
    EXPECT_EQ(occurrences(text, c.gone), 0u) << text;
  }
}

}  // namespace
}  // namespace ormik::backends::jax::rewriter
