// Helpers shared by the passes' unit tests (not part of the library).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/elaborator/pass.h"
#include "core/error.h"
#include "core/shape_eq.h"
#include "core/state.h"
#include "core/test_support.h"
#include "passes/type_checker/entry.h"

namespace ormik::passes::testing {

using core::CoreError;
using core::ExprKind;
using core::expect_expr;
using core::IndexSelector;
using core::mk::int_;
namespace mk = core::mk;

inline Expr f32() { return mk::float_t(32); }
inline Expr f64() { return mk::float_t(64); }
inline Expr i64() { return mk::int_t(64); }
inline Expr v(std::string name) { return mk::var(std::move(name)); }
inline Expr tensor(Expr elem, ExprList dims) { return mk::tensor_t(std::move(elem), mk::list(std::move(dims))); }
inline Expr tensor(Expr elem, std::initializer_list<int64_t> dims) {
  return mk::tensor_t(std::move(elem), mk::shape(dims));
}

inline Scope scope_of(std::initializer_list<std::pair<const char*, Expr>> entries) {
  Scope s;
  for (const auto& [name, type] : entries) s.insert(name, type);
  return s;
}

// A helper definition `name`(params) -> result = body, as the frontend
// makes one (empty environment, scope and captured table).
inline frontend::OpDefPtr make_definition(std::string name, std::vector<core::ExplicitParam> params, Expr result,
                                          Expr body) {
  std::vector<std::string> names;
  for (const auto& p : params) names.push_back(p.name);
  return std::make_shared<const frontend::OpDef>(frontend::OpDef{
      std::move(name),
      core::LamData{std::move(names), std::move(body), std::nullopt},
      core::PiData{{}, std::move(params), std::move(result), std::nullopt},
      core::env_new(),
      {},
      {},
      {},
  });
}

// The definition's signature as the type its name has in a scope.
inline Expr definition_type(const frontend::OpDef& def) { return Expr(Expr::Pi{core::clone_pi_data(def.signature)}); }

// The instantiate_helpers state of a run over the definition "main".
inline InstantiationState instantiation_state(Definitions definitions, uint64_t counter = 0) {
  return InstantiationState{core::elab_state_new(), "main", counter, {}, std::move(definitions)};
}

inline std::string show(const Expr& e) { return core::fmt_expr(e); }
inline std::string show(const CoreError& e) { return core::display_core_error(e); }

template <class T>
std::string show(const Result<T>& r) {
  return r ? show(*r) : show(r.error());
}

// A pass run over one term: the state, and the result with solved unknowns
// substituted (type, term).
template <class P>
struct PassRun {
  typename P::State state{};
  Result<typename P::Out> out = CoreError(CoreError::InvalidArguments{"not run"});

  // The type (solved unknowns substituted), or the error's text.
  std::string type() const {
    if (!out) return show(out.error());
    const Expr& t = core::out_type(*out);
    return show(core::zonk_expr(t, core::elab_of(const_cast<typename P::State&>(state)).subst));
  }
  std::string term() const {
    if constexpr (P::kBuildsTerms) {
      if (!out) return show(out.error());
      return show(core::zonk_expr(out->term, core::elab_of(const_cast<typename P::State&>(state)).subst));
    } else {
      return "";
    }
  }
};

template <class P>
PassRun<P> infer_in(const Expr& term, const Scope& scope, const Env& env = core::env_new()) {
  PassRun<P> run;
  run.out = core::elaborator_infer(term, scope, env, P{}, run.state);
  return run;
}

// The type (with pending constraints solved) or the error text, per pass,
// when all four agree; otherwise a text naming the pass that differs.
inline std::string infer_everywhere(const Expr& term, const Scope& scope, const Env& env = core::env_new()) {
  auto settled = [](auto& run) -> std::string {
    if (!run.out) return run.type();
    auto solved = core::solve_pending(core::elab_of(run.state));
    if (!solved) return show(solved.error());
    return run.type();
  };
  auto tc = infer_in<TypeChecker>(term, scope, env);
  auto ac = infer_in<AddCasts>(term, scope, env);
  auto mp = infer_in<Mapper>(term, scope, env);
  auto ih = infer_in<InstantiateHelpers>(term, scope, env);
  const std::string a = settled(tc);
  const std::string b = settled(ac);
  const std::string c = settled(mp);
  const std::string d = settled(ih);
  if (b != a) return "add_casts differs: " + b + " vs " + a;
  if (c != a) return "mapper differs: " + c + " vs " + a;
  if (d != a) return "instantiate_helpers differs: " + d + " vs " + a;
  return a;
}

}  // namespace ormik::passes::testing
