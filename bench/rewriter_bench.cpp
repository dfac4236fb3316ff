// The tensor rewriter over whole definition bodies.
//
// A model body of about 300 nodes in the shape the mapper leaves (two
// matrix-vector layers with a bias and an elementwise step between them, a
// convolution over windows of a padding definition, an average pool over a
// zero-padded input, lets binding each stage) is rewritten by `rewriter_rewrite_function`;
// the time per rewrite is reported beside one `type_check_infer` of the same
// body in the same run. The goal is well under 100 ms per rewrite, aiming at
// 10 ms.
//
// Then bodies built to be expensive, each of which should return in under a
// second: long let chains, deep nesting, many loops side by side, doubling
// lets, nested and recursive helper calls, and many names for one value.
//
// Last, a flat sum of n matrix-vector products, `sum(v * m, -1) + ...` as the
// mapper leaves it (each `+` a map over the sum so far and the next product),
// at n = 20, 40, 80 and 160: the median time per rewrite and its growth from
// each n to the next, which should stay near 2x (the walk is linear).
//
//   rewriter_bench [repeats [name]]   (default 5; only bodies whose name holds `name`)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backends/jax/rewriter/driver.h"
#include "passes/type_checker/entry.h"

namespace {

using namespace ormik;
using namespace ormik::backends::jax::rewriter;
using core::Expr;
namespace mk = core::mk;

Expr v(const std::string& name) { return mk::var(name); }
Expr i(int64_t value) { return mk::int_(value); }
Expr tensor(std::initializer_list<int64_t> dims) { return mk::tensor_t(mk::float_t(32), mk::shape(dims)); }
template <class... A>
Expr call(const std::string& name, A... args) {
  core::ExprList list;
  (list.push_back(std::move(args)), ...);
  return mk::call(name, std::move(list));
}
Expr lam(std::vector<std::string> params, Expr body) { return mk::lam(std::move(params), std::move(body)); }
Expr let(const std::string& name, Expr value, Expr body) { return mk::let({name}, std::move(value), std::move(body)); }
Expr window(Expr receiver, Expr r0, Expr r1, Expr c0, Expr c1) {
  std::vector<core::IndexSelector> sel;
  sel.push_back(mk::slice(mk::bound(std::move(r0)), mk::bound(std::move(r1))));
  sel.push_back(mk::slice(mk::bound(std::move(c0)), mk::bound(std::move(c1))));
  return mk::index(std::move(receiver), std::move(sel));
}
// `input` ([n, n]) with p zeros around it, as concatenations.
Expr zero_padded(Expr input, int64_t p, int64_t n) {
  const Expr zero = mk::float_(0.0);
  Expr rows = call("map",
                   lam({"row"}, call("concat", call("concat", call("replicate", i(p), zero), v("row")),
                                     call("replicate", i(p), zero))),
                   std::move(input));
  auto zero_rows = [&] { return call("replicate", i(p), call("replicate", i(n + 2 * p), zero)); };
  return call("concat", call("concat", zero_rows(), std::move(rows)), zero_rows());
}

struct Body {
  core::Scope types;
  core::Env env = core::env_new();
  RwDefinitions definitions;
  Expr term = mk::todo();
  Expr type = mk::todo();

  void define(const std::string& name, std::vector<std::string> params, Expr body, Expr signature) {
    definitions[name] = std::make_shared<frontend::OpDef>(
        frontend::OpDef{name, core::LamData{std::move(params), std::move(body), std::nullopt},
                        core::clone_pi_data(*core::as<Expr::Pi>(signature)), core::env_new(), {}, {}, {}});
    types.insert(name, std::move(signature));
  }
};

// sum(map(\row. map(\x w. x * w, input, row), weights), -1) + bias
Expr dense(const std::string& input, const std::string& weights, const std::string& bias) {
  Expr rows = call("map", lam({"row"}, call("map", lam({"xi", "wi"}, call("__mul__", v("xi"), v("wi"))), v(input), v("row"))),
                   v(weights));
  return call("__add__", call("sum", std::move(rows), i(-1)), v(bias));
}

Body model() {
  Body b;
  b.types.insert("x", tensor({128}));
  b.types.insert("w1", tensor({64, 128}));
  b.types.insert("b1", tensor({64}));
  b.types.insert("w2", tensor({32, 64}));
  b.types.insert("b2", tensor({32}));
  b.types.insert("w3", tensor({10, 32}));
  b.types.insert("b3", tensor({10}));
  b.types.insert("img", tensor({3, 8, 8}));
  b.types.insert("k", tensor({4, 3, 3, 3}));
  b.types.insert("kb", tensor({4}));
  b.types.insert("pic", tensor({8, 8}));
  // pad(ic): one channel with a border of zeros.
  b.define("pad", {"ic"}, zero_padded(v("ic"), 1, 8),
           mk::pi({}, {mk::explicit_("ic", tensor({8, 8}), 2)}, tensor({10, 10})));
  Expr relu = call("map", lam({"z"}, call("larger", v("z"), mk::float_(0.0))), v("h1"));
  Expr product = call("sum",
                      call("__mul__",
                           window(call("pad", v("ic")), v("r"), call("__add__", v("r"), i(3)), v("c"),
                                  call("__add__", v("c"), i(3))),
                           v("kc")),
                      i(-2), i(-1));
  Expr cols = call("map", lam({"c"}, std::move(product)), call("seq", i(0), i(8), i(1)));
  Expr rows = call("map", lam({"r"}, std::move(cols)), call("seq", i(0), i(8), i(1)));
  Expr channels = call("sum", call("map", lam({"ic", "kc"}, std::move(rows)), v("img"), v("ko")), i(-3));
  Expr conv = call("map", lam({"ko", "bo"}, call("__add__", std::move(channels), v("bo"))), v("k"), v("kb"));
  Expr pool_body = call("avg", window(zero_padded(v("pic"), 1, 8), v("r"), call("__add__", v("r"), i(2)), v("c"),
                                      call("__add__", v("c"), i(2))),
                        i(-2), i(-1));
  Expr pool = call("map", lam({"r"}, call("map", lam({"c"}, std::move(pool_body)), call("seq", i(0), i(10), i(2)))),
                   call("seq", i(0), i(10), i(2)));
  Expr relu2 = call("map", lam({"z"}, call("larger", v("z"), mk::float_(0.0))), v("h2"));
  Expr scaled = call("map", lam({"o"}, call("__mul__", call("__sub__", v("o"), mk::float_(0.25)), mk::float_(0.5))),
                     v("h3"));
  b.term = let("h1", dense("x", "w1", "b1"),
               let("a1", std::move(relu),
                   let("h2", dense("a1", "w2", "b2"),
                       let("a2", std::move(relu2), let("h3", dense("a2", "w3", "b3"),
                       let("out", std::move(scaled),
                           let("feat", std::move(conv), let("pooled", std::move(pool),
                                                            mk::tuple({v("out"), v("feat"), v("pooled")})))))))));
  b.type = mk::tuple_t({tensor({10}), tensor({4, 8, 8}), tensor({5, 5})});
  return b;
}

size_t count_nodes(const Expr& e) {
  size_t n = 1;
  core::any_child(e, [&](const Expr& c) {
    n += count_nodes(c);
    return false;
  });
  return n;
}

template <class F>
double median_ms(int repeats, F&& f) {
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

template <class F>
double best_ms(int repeats, F&& f) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

// Whether the result calls a fused primitive; long let chains are followed
// in a loop, which the rewriter's own (depth-bounded) search does not do.
bool fused(const Expr& e) {
  const Expr* at = &e;
  while (const auto* l = core::as<Expr::Let>(*at)) {
    const core::Result<bool> r = rewriter_contains_fused_call(*l->value);
    if (r && *r) return true;
    at = l->body.get();
  }
  const core::Result<bool> r = rewriter_contains_fused_call(*at);
  return r && *r;
}

const char* g_only = nullptr;

void report(const char* name, const Body& b, int repeats) {
  if (g_only && !std::strstr(name, g_only)) return;
  Expr out = mk::todo();
  const double rewrite = best_ms(repeats, [&] {
    out = *rewriter_rewrite_function(b.term, b.type, b.types, b.env, b.definitions);
  });
  std::printf("%-34s %7zu nodes  rewrite %9.3f ms  %s\n", name, count_nodes(b.term), rewrite,
              fused(out) ? "fused" : "unchanged");
}

Expr product(const std::string& a, const std::string& b) {
  return call("sum", call("__mul__", v(a), v(b)), i(0), i(1));
}

// sum(v * m, -1) + ... (n terms) in the mapper's shape:
//   map(\(a, b) => a + b, <the sum of the first n - 1>, <the n-th product>)
// where each product is sum(map(\(r) => map(\(x, w) => x * w, v, r), m), -1).
// Binders are numbered as the mapper numbers them, one counter for the body.
Body flat_sum(int n) {
  Body b;
  b.types.insert("v", tensor({16}));
  b.types.insert("m", tensor({8, 16}));
  b.type = tensor({8});
  int counter = 0;
  auto name = [&] { return "map_arg__" + std::to_string(++counter); };
  auto product = [&] {
    const std::string r = name(), x = name(), w = name();
    return call("sum", call("map", lam({r}, call("map", lam({x, w}, call("__mul__", v(x), v(w))), v("v"), v(r))), v("m")),
                i(-1));
  };
  Expr e = product();
  for (int k = 1; k < n; ++k) {
    Expr next = product();
    const std::string a = name(), c = name();
    e = call("map", lam({a, c}, call("__add__", v(a), v(c))), std::move(e), std::move(next));
  }
  b.term = std::move(e);
  return b;
}

Body matrices() {
  Body b;
  for (const char* n : {"a", "b", "c"}) b.types.insert(n, tensor({2, 3}));
  b.types.insert("s", mk::float_t(32));
  b.type = mk::float_t(32);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  g_only = argc > 2 ? argv[2] : nullptr;

  const Body m = model();
  Expr rewritten = mk::todo();
  const double rewrite = best_ms(repeats, [&] {
    rewritten = *rewriter_rewrite_function(m.term, m.type, m.types, m.env, m.definitions);
  });
  bool inferred = false;
  const double infer = best_ms(repeats, [&] { inferred = core::type_check_infer(m.term, m.types, m.env).has_value(); });
  std::printf("model body: %zu nodes\n", count_nodes(m.term));
  std::printf("  rewrite           %9.3f ms  (%s)\n", rewrite, fused(rewritten) ? "fused calls in the result" : "nothing fused");
  std::printf("  type_check_infer  %9.3f ms  (%s)\n", infer, inferred ? "typed" : "failed");
  std::printf("  ratio             %9.1f x\n", rewrite / infer);
  if (std::getenv("ORMIK_BENCH_SHOW")) std::printf("%s\n", core::fmt_expr(rewritten).c_str());
  std::printf("\n");

  std::printf("bodies built to be expensive (best of %d):\n", repeats);
  {
    Body b = matrices();
    Expr e = product("a", "b");
    for (int k = 0; k < 10000; ++k) e = let("z" + std::to_string(k), v("a"), std::move(e));
    b.term = std::move(e);
    report("10,000 lets", b, repeats);
  }
  {
    Body b = matrices();
    Expr e = product("a", "b");
    for (int k = 0; k < 5000; ++k) e = call("__add__", v("s"), std::move(e));
    b.term = std::move(e);
    report("5,000 nested additions", b, repeats);
  }
  {
    Body b = matrices();
    core::ExprList xs;
    for (int k = 0; k < 4545; ++k) xs.push_back(call("__add__", v("s"), product(k % 2 ? "a" : "c", "b")));
    b.term = mk::list(std::move(xs));
    b.type = mk::list_t(mk::float_t(32));
    report("4,545 loops side by side", b, repeats);
  }
  {
    Body b = matrices();
    core::ExprList xs;
    for (int k = 0; k < 2000; ++k) xs.push_back(product(k % 2 ? "a" : "c", "b"));
    b.term = mk::tuple(std::move(xs));
    core::ExprList ts;
    for (int k = 0; k < 2000; ++k) ts.push_back(mk::float_t(32));
    b.type = mk::tuple_t(std::move(ts));
    report("2,000 typed loops side by side", b, repeats);
  }
  for (int n : {12, 30}) {
    Body b = matrices();
    const std::string last = "x" + std::to_string(n);
    Expr e = product(last, last);
    for (int k = n; k > 0; --k) {
      const std::string prev = k == 1 ? "a" : "x" + std::to_string(k - 1);
      e = let("x" + std::to_string(k), call("__add__", v(prev), v(prev)), std::move(e));
    }
    b.term = std::move(e);
    // The body's final type check is itself exponential in n; time the
    // attempt on the whole chain alone for the long one.
    if (n <= 12) {
      report("12 doubling lets", b, repeats);
      continue;
    }
    RewriteOutcome out{RewriteOutcome::NotCandidate{}};
    const double ms = best_ms(repeats, [&] {
      RewriterState state = rewriter_state_new(b.types, b.env, b.definitions);
      out = rewriter_rewrite_term(state, b.term, &b.type);
    });
    std::printf("%-34s %7zu nodes  attempt %9.3f ms  %s\n", "30 doubling lets, one attempt", count_nodes(b.term), ms,
                std::holds_alternative<RewriteOutcome::Rejected>(out.v) ? "rejected" : "not rejected");
  }
  {
    Body b = matrices();
    b.define("sq", {"y"}, call("__mul__", v("y"), v("y")), mk::pi({}, {mk::explicit_("y", tensor({2, 3}), 2)}, tensor({2, 3})));
    Expr e = v("a");
    for (int k = 0; k < 30; ++k) e = call("sq", std::move(e));
    b.term = call("sum", call("__mul__", std::move(e), v("b")), i(0), i(1));
    report("30 nested helper calls", b, repeats);
  }
  {
    Body b = matrices();
    // g(v, m) = sum(map(\row. map(\x k. x * k, g(v, m), row), m), -1)
    b.types.insert("v", tensor({3}));
    b.types.insert("m", tensor({3, 3}));
    const Expr sig = mk::pi({}, {mk::explicit_("v", tensor({3}), 1), mk::explicit_("m", tensor({3, 3}), 2)}, tensor({3}));
    b.define("g", {"v", "m"},
             call("sum",
                  call("map", lam({"row"}, call("map", lam({"xi", "k"}, call("__mul__", v("xi"), v("k"))),
                                                call("g", v("v"), v("m")), v("row"))),
                       v("m")),
                  i(-1)),
             sig);
    Expr e = call("g", v("v"), v("m"));
    for (int k = 0; k < 30; ++k) e = call("__add__", std::move(e), call("g", v("v"), v("m")));
    b.term = std::move(e);
    b.type = tensor({3});
    report("30 calls of a recursive helper", b, repeats);
  }
  {
    Body b = matrices();
    Expr e = product("y200", "y200");
    for (int k = 200; k > 0; --k) e = let("y" + std::to_string(k), v(k == 1 ? "a" : "y" + std::to_string(k - 1)), std::move(e));
    b.term = std::move(e);
    report("200 names for one value", b, repeats);
  }

  if (!g_only || std::strstr("flat sum", g_only)) {
    std::printf("\nflat sum of n matrix-vector products (median of %d):\n", repeats);
    double previous = 0;
    for (int n : {20, 40, 80, 160}) {
      const Body b = flat_sum(n);
      Expr out = mk::todo();
      const double ms = median_ms(repeats, [&] {
        out = *rewriter_rewrite_function(b.term, b.type, b.types, b.env, b.definitions);
      });
      size_t fused_calls = 0;
      std::function<void(const Expr&)> count = [&](const Expr& e) {
        if (const auto* app = core::as<Expr::App>(e)) {
          if (rewriter_is_bare_name(*app->head, "__jax_dot_general")) ++fused_calls;
        }
        core::any_child(e, [&](const Expr& c) {
          count(c);
          return false;
        });
      };
      count(out);
      std::printf("  n = %3d  %7zu nodes  rewrite %9.3f ms", n, count_nodes(b.term), ms);
      if (previous > 0) std::printf("  (%.2fx)", ms / previous);
      std::printf("  %zu of %d products fused\n", fused_calls, n);
      previous = ms;
    }
  }
  return 0;
}
