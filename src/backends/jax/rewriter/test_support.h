// Fixtures shared by the rewriter's unit tests (not part of the library):
// core terms in the shape the mapper leaves them, the driver's side of an
// elaboration, and lookups into the e-graph.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends/jax/rewriter/elaborate.h"
#include "core/error.h"
#include "platform/egraph/pattern.h"

namespace ormik::backends::jax::rewriter::rw_test {

using core::Expr;
namespace mk = core::mk;

// Every rebuild in the rewriter's tests verifies the e-graph's invariants,
// its facts included.
inline const bool kInvariantChecksOn = [] {
  egraph::set_invariant_checks(true);
  return true;
}();

inline Expr f32(std::initializer_list<int64_t> dims) { return mk::tensor_t(mk::float_t(32), mk::shape(dims)); }
inline Expr v(const std::string& name) { return mk::var(name); }
inline Expr i(int64_t value) { return mk::int_(value); }

// Calls built without an initializer list of terms, which would copy them.
template <class... A>
Expr call(const std::string& name, A... args) {
  core::ExprList list;
  (list.push_back(std::move(args)), ...);
  return mk::call(name, std::move(list));
}
inline Expr mul(Expr a, Expr b) { return call("__mul__", std::move(a), std::move(b)); }
inline Expr add(Expr a, Expr b) { return call("__add__", std::move(a), std::move(b)); }
inline Expr sub(Expr a, Expr b) { return call("__sub__", std::move(a), std::move(b)); }
inline Expr div(Expr a, Expr b) { return call("__truediv__", std::move(a), std::move(b)); }
inline Expr lam(std::vector<std::string> params, Expr body) { return mk::lam(std::move(params), std::move(body)); }
template <class... A>
Expr map(Expr fn, A... args) {
  return call("map", std::move(fn), std::move(args)...);
}
// receiver[r0 : r1, c0 : c1]
inline Expr window(Expr receiver, Expr r0, Expr r1, Expr c0, Expr c1) {
  std::vector<core::IndexSelector> sel;
  sel.push_back(mk::slice(mk::bound(std::move(r0)), mk::bound(std::move(r1))));
  sel.push_back(mk::slice(mk::bound(std::move(c0)), mk::bound(std::move(c1))));
  return mk::index(std::move(receiver), std::move(sel));
}
// `input` with p0 rows of `width` zeros above and below and p1 zeros on
// each side of every row, written as concatenations; `zeros` are the four
// fillers, in the order the pattern names them.
inline Expr zero_padded(Expr input, Expr p0, Expr p1, int64_t width, const core::ExprList& zeros) {
  Expr rows = map(lam({"row"}, call("concat", call("concat", call("replicate", p1, zeros[1]), v("row")),
                                     call("replicate", p1, zeros[2]))),
                  std::move(input));
  auto zero_rows = [&](const Expr& zero) { return call("replicate", p0, call("replicate", i(width), zero)); };
  return call("concat", call("concat", zero_rows(zeros[0]), std::move(rows)), zero_rows(zeros[3]));
}
inline Expr zero_padded(Expr input, int64_t p0, int64_t p1, int64_t width) {
  const Expr zero = mk::float_(0.0);
  return zero_padded(std::move(input), i(p0), i(p1), width, {zero, zero, zero, zero});
}

// The driver's side: the function's local types, its environment and the
// program's definitions.
struct Program {
  core::Scope types;
  core::Env env = core::env_new();
  std::shared_ptr<RwDefinitions> definitions = std::make_shared<RwDefinitions>();

  Program& local(const std::string& name, Expr type) {
    types.insert(name, std::move(type));
    return *this;
  }
  // A definition `name(params) = body` of type `signature`, also visible to
  // the function as a local name of that type.
  Program& define(const std::string& name, std::vector<std::string> params, Expr body, Expr signature) {
    (*definitions)[name] = std::make_shared<frontend::OpDef>(
        frontend::OpDef{name, core::LamData{std::move(params), std::move(body), std::nullopt},
                        core::clone_pi_data(*core::as<Expr::Pi>(signature)), core::env_new(), {}, {}, {}});
    return local(name, std::move(signature));
  }
  RwElabContext context() const { return rw_elab_context_new(types, env, definitions); }
};

inline const RwNode* find_node(const RwEGraph& g, Id c, RwKind kind) {
  for (const RwNode& n : g.nodes(c)) {
    if (n.kind() == kind) return &n;
  }
  return nullptr;
}

inline bool holds(const RwEGraph& g, Id c, RwKind kind) { return find_node(g, c, kind) != nullptr; }

inline std::string symbol_of(const RwEGraph& g, Id c) {
  for (const RwNode& n : g.nodes(c)) {
    if (rw_kind_payload(n.kind()) == RwPayload::Symbol) return n.symbol().string();
  }
  return "<none>";
}

inline size_t matches_in(const RwEGraph& g, Id c, std::string_view pattern) {
  auto p = egraph::parse_pattern<RwLang>(pattern);
  EXPECT_TRUE(p.has_value()) << pattern;
  return p ? egraph::search_class(*p, g, c).count : 0;
}

// Elaborates `term` (which must outlive `ctx`) and rebuilds.
inline Id elaborate(RwElabContext& ctx, const Expr& term, const Expr* expected = nullptr) {
  auto r = rw_elaborate_expr(ctx, term, expected);
  EXPECT_TRUE(r.has_value()) << (r ? "" : core::display_core_error(r.error()));
  ctx.egraph.rebuild();
  return r ? ctx.egraph.find(*r) : Id{};
}

// The class of a type as elaboration enters it.
inline Id type_class(RwElabContext& ctx, const Expr& type) {
  auto r = rw_elaborate_type(ctx, type);
  EXPECT_TRUE(r.has_value());
  ctx.egraph.rebuild();
  return r ? ctx.egraph.find(*r) : Id{};
}

}  // namespace ormik::backends::jax::rewriter::rw_test
