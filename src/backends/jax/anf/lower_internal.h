// What the lowering's own files share. Not for use outside src/backends/jax/anf.
//
// Lowering recurses along the term, as deep as the elaborator lets a term
// nest (about a thousand applications). A `Result` is as large as a
// CoreError (a few hundred bytes), so the recursive path passes failures as
// a pointer (null: success) and writes its value to an out-parameter; calls
// that produce a `Result` happen in small out-of-line helpers whose frames
// are gone before the walk goes deeper.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backends/jax/anf/lower.h"

namespace ormik::backends::jax::anf_detail {

using Failure = std::unique_ptr<CoreError>;

[[gnu::cold, gnu::noinline]] Failure fail(CoreError e);
[[gnu::cold, gnu::noinline]] Failure fail_backend(std::string message);

// The term's type under the context's scope (`type_check_infer`), the terms
// below it typed on the way and kept for when lowering meets them
// (infer.cpp). `term` must be part of the body being lowered, which
// outlives the context's memo of it.
[[gnu::noinline]] Failure infer_into(AnfContext& ctx, const Expr& term, Expr& out);
// The type of `name(args...)` without locations, for typing a construct
// whose arguments lowering takes apart. `borrowed`: the arguments are part
// of the body being lowered, so their types kept so far serve.
[[gnu::noinline]] Failure infer_rebuilt_into(AnfContext& ctx, const std::string& name, const ExprList& args,
                                             bool borrowed, Expr& out);
// The term evaluated under the context's environment (`valof_expr`).
[[gnu::noinline]] Failure valof_into(const AnfContext& ctx, const Expr& term, Expr& out);

// The type of `term` under the context's scope: a copy of `known` when the
// caller has just inferred it in this very scope (a let's value), so that
// no term is inferred twice; otherwise inferred.
Failure type_of(AnfContext& ctx, const Expr& term, const Expr* known, Expr& out);

Failure lower_expr(AnfContext& ctx, const Expr& term, CoreValue& out);
Failure lower_app(AnfContext& ctx, const Expr& term, CoreValue& out, const Expr* known_type = nullptr);
Failure lower_adapt(AnfContext& ctx, const ExprList& args, CoreValue& out);
Failure lower_function(std::string name, const core::LamData& lambda, AnfFormals formals,
                       const TypeMap& types, const Env& env, AnfFunction& out);

// Whether `bound`, a name's binding, is the name itself (a formal, a let's
// statement, a run-time parameter).
inline bool is_self_bound(const Expr& bound, const std::string& name) {
  const auto* var = as<Expr::Var>(bound);
  return var && !var->qualifier && var->name == name;
}

// A placeholder to assign a result to (neither allocates).
inline Expr blank_expr() { return Expr::U{}; }
inline CoreValue blank_value() { return CoreValue::Int{0}; }

}  // namespace ormik::backends::jax::anf_detail
