// The training program built from hand-made method definitions: its
// signature, the refusals of methods that do not fit together, and the
// program text, which must also pass the type check it is installed after.
#include "python/frontend/learn.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/test_support.h"
#include "passes/type_checker/entry.h"

namespace ormik::frontend {
namespace {

using core::Expr;
using core::ExprList;
namespace mk = core::mk;

Expr f32() { return mk::float_t(32); }
Expr f64() { return mk::float_t(64); }
Expr i64() { return mk::int_t(64); }
Expr v(const char* name) { return mk::var(name); }
// The shape is a literal list of dimensions, so an empty list gives a rank-0 tensor, such as the
// `b` field's Tensor[f32][[]] in the record test.
Expr tensor(Expr elem, ExprList dims) { return mk::tensor_t(std::move(elem), mk::list(std::move(dims))); }
Expr vec3(Expr elem) { return tensor(std::move(elem), {mk::int_(3)}); }
// The single dimension is the variable `n`, the same name as the implicit from `implicit_n`, so
// loss's first parameter has batch dimension B = n.
Expr batch_of(Expr elem) { return tensor(std::move(elem), {v("n")}); }

// One explicit parameter. `method` moves its type into the signature, so each Param is used once.
struct Param {
  const char* name;
  Expr type;
};

// A method as the frontend makes one: ranks from the annotations, the body a
// placeholder (only signatures matter to the builder).
OpDef method(const char* name, std::vector<core::ImplicitParam> implicits, std::vector<Param> params, Expr result) {
  std::vector<core::ExplicitParam> explicit_params;
  std::vector<std::string> names;
  for (auto& p : params) {
    const auto* t = core::as<Expr::TensorT>(p.type);
    const auto* shape = t ? core::as<Expr::List>(*t->shape) : nullptr;
    // Rank is the length of a literal shape list: vec3 gives 1 and tensor(f32(), {}) gives 0. A
    // non-tensor type, or a tensor over a shape variable, gets kAnyRank, which the builder
    // recomputes for predict's first parameter.
    const uint64_t rank = shape ? shape->elems.size() : core::kAnyRank;
    names.push_back(p.name);
    explicit_params.push_back(mk::explicit_(p.name, std::move(p.type), rank));
  }
  // Body parameter names follow the declaration order, and both the lambda and the signature have
  // no location. The env is fresh and the trailing members are empty, so the builder sees only the
  // signature.
  return OpDef{
      name,
      core::LamData{std::move(names), core::ExprBox(mk::todo()), std::nullopt},
      core::PiData{std::move(implicits), std::move(explicit_params), core::ExprBox(std::move(result)), std::nullopt},
      core::env_new(),
      {},
      {},
      {},
  };
}

// A method that returns `body` over its parameters.
OpDef method(const char* name, std::vector<core::ImplicitParam> implicits, std::vector<Param> params, Expr result,
             Expr body) {
  // The first overload builds the signature, then the placeholder body is overwritten through its
  // box, so both overloads give identical signatures.
  OpDef def = method(name, std::move(implicits), std::move(params), std::move(result));
  *def.body.body = std::move(body);
  return def;
}

// A fresh vector per call, because each `method` call moves its implicits into the signature.
std::vector<core::ImplicitParam> implicit_n() {
  std::vector<core::ImplicitParam> out;
  out.push_back(mk::implicit("n", i64()));
  return out;
}

// predict(x: Tensor[T][[3]], p: P) -> T; loss[n](yhat, y: Tensor[T][[n]]) -> T;
// update(w: S, g: S) -> S, with T = f32 unless changed.
struct Model {
  OpDef predict;
  OpDef loss;
  OpDef update;
  std::optional<OpDef> inflate;
  std::optional<OpDef> deflate;

  // The pointers point into this Model, so it must outlive any build that uses them. An absent
  // inflate or deflate becomes null, which keeps the two both null or both set.
  LearnHelpers helpers() const {
    return {&predict, &loss, &update, inflate ? &*inflate : nullptr, deflate ? &*deflate : nullptr};
  }
};

// Predict maps a 3-vector and the given parameters to f32, mse compares batches of n, and sgd
// works on f32 leaves with no optimizer state. Tests replace one or two methods of this model to
// probe a single check.
Model linear_model(Expr params) {
  return Model{
      method("predict_linear", {}, {{"x", vec3(f32())}, {"w", std::move(params)}}, f32()),
      method("mse", implicit_n(), {{"yhat", batch_of(f32())}, {"y", batch_of(f32())}}, f32()),
      method("sgd", {}, {{"w", f32()}, {"g", f32()}}, f32()),
      std::nullopt,
      std::nullopt,
  };
}

std::string show(const Expr& e) { return core::fmt_expr(e); }

// Wrapping a cloned signature in a Pi makes it print as a type, so it can be compared with the
// `types` entries recorded for each helper.
std::string signature_text(const OpDef& def) { return show(Expr(Expr::Pi{core::clone_pi_data(def.signature)})); }

// Success yields "built: " plus the signature, so one string comparison covers both outcomes.
// Callers compare either the prefix or the whole error text.
std::string build_error(const Model& m) {
  auto built = build_learn_program(m.helpers());
  if (built) return "built: " + signature_text(*built);
  return core::display_core_error(built.error());
}

// The check `install_learn` runs before installing the program.
std::string check_program(const OpDef& def) {
  const Expr expected = Expr(Expr::Pi{core::clone_pi_data(def.signature)});
  const Expr term = Expr(Expr::Lam{core::clone_lam_data(def.body)});
  // Checks the lambda body against the declared Pi under the program's own types and env, where
  // the helpers are bound. This is why the helpers must be captured with matching types.
  auto checked = core::type_check_against(expected, term, def.types, def.env);
  return checked ? "ok" : core::display_core_error(checked.error());
}

TEST(LearnProgram, SignatureOfARecordModel) {
  Model m = linear_model(mk::record_t({{"w", vec3(f32())}, {"b", tensor(f32(), {})}}));
  auto built = build_learn_program(m.helpers());
  ASSERT_TRUE(built) << core::display_core_error(built.error());
  const OpDef& def = *built;
  EXPECT_EQ(def.name, "learn");
  // batch_size comes last, after revs; it is the one parameter given a bound default below.
  EXPECT_EQ(def.body.params, (std::vector<std::string>{"xs", "ys", "p", "revs", "batch_size"}));
  EXPECT_EQ(signature_text(def),
            "[n: i64]\n"
            "(\n"
            "  xs: Tensor[f32][[n, 3]],\n"
            "  ys: Tensor[f32][[n]],\n"
            "  p: {w: Tensor[f32][[3]], b: Tensor[f32][[]]},\n"
            "  revs: i64,\n"
            "  batch_size: i64\n"
            ")\n"
            "-> {w: Tensor[f32][[3]], b: Tensor[f32][[]]}");
  std::vector<uint64_t> ranks;
  for (const auto& p : def.signature.explicit_params) ranks.push_back(p.rank);
  // xs is Tensor[f32][[n, 3]], so its rank is 2, and ys has rank 1. The record p, revs and
  // batch_size each count as rank 0.
  EXPECT_EQ(ranks, (std::vector<uint64_t>{2, 1, 0, 0, 0}));
  EXPECT_FALSE(def.signature.loc);
  EXPECT_FALSE(def.body.loc);

  ASSERT_EQ(def.bound_args.size(), 1u);
  // Only batch_size is bound, to the default kLearnDefaultBatchSize, which makes K =
  // smaller(batch_size, n) equal n unless a smaller size is passed.
  core::expect_expr(def.bound_args.at("batch_size"), mk::int_(9223372036854775807));

  // The helpers under their role names, each bound to itself and typed by
  // its signature; predict's first rank remapped from "any".
  std::vector<std::string> names;
  // Each captured helper is renamed to its role name, and the expected list loss, predict, update
  // is alphabetical, so this also fixes the iteration order of `captured`.
  for (const auto& [name, helper] : def.captured) {
    names.push_back(name);
    EXPECT_EQ(helper->name, name);
    const Expr* bound = core::env_lookup(def.env, name);
    ASSERT_NE(bound, nullptr);
    core::expect_expr(*bound, v(name.c_str()));
    const Expr* type = def.types.find(name);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(show(*type), signature_text(*helper));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"loss", "predict", "update"}));
  // predict's first parameter has rank 1 here, the length of its [3] shape, so it maps over the
  // rows of xs.
  EXPECT_EQ(def.captured.at("predict")->signature.explicit_params[0].rank, 1u);
  EXPECT_EQ(check_program(def), "ok");
}

TEST(LearnProgram, ScalarInputRankIsRemappedToZero) {
  Model m = linear_model(f32());
  // A scalar input has no literal shape, so `method` gives it kAnyRank, as the next line asserts.
  m.predict = method("predict", {}, {{"x", f32()}, {"w", f32()}}, f32());
  ASSERT_EQ(m.predict.signature.explicit_params[0].rank, core::kAnyRank);
  auto built = build_learn_program(m.helpers());
  ASSERT_TRUE(built) << core::display_core_error(built.error());
  // The rank is recomputed as 0 both in the captured copy and in the Pi stored in `types`; the two
  // must agree for the program's type check.
  EXPECT_EQ(built->captured.at("predict")->signature.explicit_params[0].rank, 0u);
  const auto* pi = core::as<Expr::Pi>(*built->types.find("predict"));
  ASSERT_NE(pi, nullptr);
  EXPECT_EQ(pi->explicit_params[0].rank, 0u);
  // With a scalar sample, xs gains only the batch dimension: Tensor[f32][[n]].
  EXPECT_EQ(signature_text(*built),
            "[n: i64]\n(xs: Tensor[f32][[n]], ys: Tensor[f32][[n]], p: f32, revs: i64, batch_size: i64)\n-> f32");
}

TEST(LearnProgram, RefusesMethodsThatDoNotFit) {
  struct Case {
    const char* what;
    std::function<void(Model&)> change;
    std::string error;
  };
  // Each case starts from linear_model(f32()) and changes one or two methods. The error text is
  // compared in full, including the check that fails first.
  const std::vector<Case> cases = {
      {"a three-parameter update, before the empty record",
       [](Model& m) {
         // The arity error wins over the empty-record error, so update's parameter count is
         // checked before predict's parameter leaves are collected. Arity errors also carry no
         // "invalid arguments:" prefix.
         m.predict = method("predict", {}, {{"x", vec3(f32())}, {"p", mk::record_t({})}}, f32());
         m.update = method("update", {}, {{"w", f32()}, {"g", f32()}, {"h", f32()}}, f32());
       },
       "`update` expects 2 arguments, but got 3"},
      {"mixed leaf types",
       [](Model& m) {
         // The first leaf, f32, sets the expected scalar type, and the f64 leaf then fails to
         // unify with it.
         m.predict = method("predict", {}, {{"x", vec3(f32())}, {"p", mk::tuple_t({vec3(f32()), f64()})}}, f32());
       },
       "invalid arguments: `predict` parameter scalar leaves must all have the same type; expected `f32`, found "
       "`f64`: `f32` != `f64`"},
      {"an empty record",
       [](Model& m) {
         // An empty record is refused even when it is nested inside a non-empty one.
         m.predict = method("predict", {}, {{"x", vec3(f32())}, {"p", mk::record_t({{"w", mk::record_t({})}})}}, f32());
       },
       "invalid arguments: `predict` parameter records must have at least one field"},
      {"an empty tuple",
       [](Model& m) {
         m.predict = method("predict", {}, {{"x", vec3(f32())}, {"p", mk::tuple_t({f32(), mk::tuple_t({})})}}, f32());
       },
       "invalid arguments: `predict` parameter tuples must have at least one element"},
      {"update over another scalar",
       [](Model& m) { m.update = method("update", {}, {{"w", f64()}, {"g", f64()}}, f64()); },
       "invalid arguments: `update` first parameter must accept the model parameter scalar type; expected `f32`, "
       "found `f64`: `f32` != `f64`"},
      {"a loss over a scalar",
       [](Model& m) { m.loss = method("loss", {}, {{"yhat", f32()}, {"y", f32()}}, f32()); },
       "invalid arguments: `loss` first parameter must be a batched tensor, found `f32`"},
      {"a loss whose shape is no literal list",
       [](Model& m) {
         // The shape is the variable `s`, not a literal list, so no leading batch dimension can be
         // read from it.
         m.loss = method("loss", {}, {{"yhat", mk::tensor_t(f32(), v("s"))}, {"y", batch_of(f32())}}, f32());
       },
       "invalid arguments: `loss` first parameter must have an explicit leading batch dimension, found "
       "`Tensor[f32][s]`"},
      {"a loss over an empty shape",
       [](Model& m) { m.loss = method("loss", {}, {{"yhat", tensor(f32(), {})}, {"y", f32()}}, f32()); },
       "invalid arguments: `loss` first parameter must have at least one batch dimension"},
      {"a loss over another sample type",
       [](Model& m) {
         // Prefixing predict's f32 result with the batch dimension gives Tensor[f32][[n]]; the
         // extra dimension 2 makes the shapes differ.
         m.loss = method("loss", implicit_n(), {{"yhat", tensor(f32(), {v("n"), mk::int_(2)})}, {"y", batch_of(f32())}},
                         f32());
       },
       "invalid arguments: `loss` first parameter must be `predict`'s return type with one leading batch dimension; "
       "expected `Tensor[f32][[n]]`, found `Tensor[f32][[n, 2]]`"},
      {"clashing implicits",
       [](Model& m) {
         std::vector<core::ImplicitParam> n_type;
         n_type.push_back(mk::implicit("n", mk::u()));
         // Both predict and loss declare an implicit named `n`, but with the types U and i64, so
         // merging them fails.
         m.predict = method("predict", std::move(n_type), {{"x", vec3(f32())}, {"w", f32()}}, f32());
       },
       "invalid arguments: learn helper implicit `n` has incompatible types `U` and `i64`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m = linear_model(f32());
    // A fresh model per case keeps one case's changes out of the next.
    c.change(m);
    EXPECT_EQ(build_error(m), c.error);
  }
}

TEST(LearnProgram, EqualImplicitsMerge) {
  Model m = linear_model(f32());
  // predict and loss both declare n: i64, and the structurally equal duplicate collapses to one
  // implicit.
  m.predict = method("predict", implicit_n(), {{"x", vec3(f32())}, {"w", f32()}}, f32());
  auto built = build_learn_program(m.helpers());
  ASSERT_TRUE(built) << core::display_core_error(built.error());
  ASSERT_EQ(built->signature.implicit_params.size(), 1u);
  EXPECT_EQ(built->signature.implicit_params[0].name, "n");
}

TEST(LearnProgram, OptimizerStateChecks) {
  // inflate: f32 -> (f32, f32); deflate back; update over the pair.
  const Expr pair = mk::tuple_t({f32(), f32()});
  Model m = linear_model(vec3(f32()));
  m.inflate = method("inflate", {}, {{"w", f32()}}, core::clone_expr(pair));
  m.deflate = method("deflate", {}, {{"s", core::clone_expr(pair)}}, f32());
  m.update = method("update", {}, {{"s", core::clone_expr(pair)}, {"g", f32()}}, core::clone_expr(pair));
  // Only the prefix is checked; the test is about refusals, not the signature.
  EXPECT_EQ(build_error(m).substr(0, 6), "built:");

  // Each bad variant copies the good model and breaks one method, so each error comes from that
  // method alone.
  Model bad = m;
  bad.update = method("update", {}, {{"s", core::clone_expr(pair)}, {"g", f32()}}, f32());
  EXPECT_EQ(build_error(bad),
            "invalid arguments: `update` return type must be the optimizer state scalar type; expected "
            "`Tuple(f32, f32)`, found `f32`: `Tuple(f32, f32)` != `f32`");
  bad = m;
  bad.deflate = method("deflate", {}, {{"s", f32()}}, f32());
  EXPECT_EQ(build_error(bad),
            "invalid arguments: `deflate` parameter must accept the optimizer state scalar type; expected "
            "`Tuple(f32, f32)`, found `f32`: `Tuple(f32, f32)` != `f32`");
  bad = m;
  bad.inflate = method("inflate", {}, {{"w", f64()}}, core::clone_expr(pair));
  EXPECT_EQ(build_error(bad),
            "invalid arguments: `inflate` parameter must accept the model parameter scalar type; expected `f32`, "
            "found `f64`: `f32` != `f64`");
  bad = m;
  bad.deflate = method("deflate", {}, {{"s", core::clone_expr(pair)}}, f64());
  EXPECT_EQ(build_error(bad),
            "invalid arguments: `deflate` return type must be the model parameter scalar type; expected `f32`, "
            "found `f64`: `f32` != `f64`");
  bad = m;
  bad.inflate = method("inflate", {}, {{"w", f32()}, {"z", f32()}}, core::clone_expr(pair));
  // An extra inflate parameter fails the arity check with 2 arguments against 1, before any type
  // unification.
  EXPECT_EQ(build_error(bad), "`inflate` expects 1 arguments, but got 2");
}

TEST(LearnProgram, PlainTensorBody) {
  Model m = linear_model(vec3(f32()));
  // Real bodies are given so that `check_program` type checks actual calls, not placeholders.
  m.predict = method("predict", {}, {{"x", vec3(f32())}, {"w", vec3(f32())}}, f32(),
                     mk::call("sum", {mk::call("__mul__", {v("x"), v("w")})}));
  m.loss = method("loss", implicit_n(), {{"yhat", batch_of(f32())}, {"y", batch_of(f32())}}, f32(),
                  mk::call("sum", {mk::call("__sub__", {v("yhat"), v("y")})}));
  m.update = method("update", {}, {{"w", f32()}, {"g", f32()}}, f32(), mk::call("__sub__", {v("w"), v("g")}));
  auto built = build_learn_program(m.helpers());
  ASSERT_TRUE(built) << core::display_core_error(built.error());
  // With no inflate, p enters the loop unchanged. P is a single tensor, so update is adapted once
  // over the whole of it, and the seed is cast(1, f32) from loss's f32 result.
  EXPECT_EQ(show(*built->body.body), R"(learn_state = loopy(
  (0, p),
  \(state,) => state[0] < revs,
  \(state,) =>
    full_batches = n / smaller(batch_size, n)
    full_batch_state = loopy(
      (0, state[1]),
      \(state,) => state[0] < full_batches,
      \(state,) =>
        batch_indices = shuffle(iota(n))[state[0] * smaller(batch_size, n
        ):(state[0] * smaller(batch_size, n)) + smaller(batch_size, n)]
        xs_batch = xs[take(batch_indices)]
        ys_batch = ys[take(batch_indices)]
        gradients = __ormik_vjp__(
          \(candidate_p,) => loss(predict(xs_batch, candidate_p), ys_batch),
          state[1],
          cast(1, f32)
        )
        next_p = adapt(update, state[1], gradients)
        (state[0] + 1, next_p)
    )
    remainder_batches = ((n - ((n / smaller(batch_size, n)) * smaller(
      batch_size,
      n
    ))) + (smaller(batch_size, n) - 1)) / smaller(batch_size, n)
    batch_state = loopy(
      (0, full_batch_state[1]),
      \(state,) => state[0] < remainder_batches,
      \(state,) =>
        batch_indices = shuffle(iota(n))[(n / smaller(batch_size, n)) * smaller(
          batch_size,
          n
        ):((n / smaller(batch_size, n)) * smaller(batch_size, n
        )) + (n - ((n / smaller(batch_size, n)) * smaller(batch_size, n)))]
        xs_batch = xs[take(batch_indices)]
        ys_batch = ys[take(batch_indices)]
        gradients = __ormik_vjp__(
          \(candidate_p,) => loss(predict(xs_batch, candidate_p), ys_batch),
          state[1],
          cast(1, f32)
        )
        next_p = adapt(update, state[1], gradients)
        (state[0] + 1, next_p)
    )
    next_p = batch_state[1]
    (state[0] + 1, next_p)
)
learn_state[1])");

  EXPECT_EQ(check_program(*built), "ok");
}

TEST(LearnProgram, LeafwiseBodyWithOptimizerState) {
  // P = (Tensor[f32][[3]], {u: f32}); the loop carries optimizer states.
  const Expr params = mk::tuple_t({vec3(f32()), mk::record_t({{"u", f32()}})});
  Model m = linear_model(core::clone_expr(params));
  m.loss = method("loss", implicit_n(), {{"yhat", batch_of(f32())}, {"y", batch_of(f32())}}, f64());
  m.inflate = method("inflate", {}, {{"w", f32()}}, mk::tuple_t({f32(), f32()}));
  m.deflate = method("deflate", {}, {{"s", mk::tuple_t({f32(), f32()})}}, f32());
  // update takes and returns the optimizer state (f32, f32), while its gradient stays f32.
  m.update = method("update", {}, {{"s", mk::tuple_t({f32(), f32()})}, {"g", f32()}}, mk::tuple_t({f32(), f32()}));
  auto built = build_learn_program(m.helpers());
  ASSERT_TRUE(built) << core::display_core_error(built.error());
  // The seed is cast to loss's type (f64), not to the parameters'.
  EXPECT_EQ(show(*built->body.body), R"(learn_state = loopy(
  (0, (adapt(inflate, p[0]), {u = adapt(inflate, p[1].u)})),
  \(state,) => state[0] < revs,
  \(state,) =>
    full_batches = n / smaller(batch_size, n)
    full_batch_state = loopy(
      (0, state[1]),
      \(state,) => state[0] < full_batches,
      \(state,) =>
        batch_indices = shuffle(iota(n))[state[0] * smaller(batch_size, n
        ):(state[0] * smaller(batch_size, n)) + smaller(batch_size, n)]
        xs_batch = xs[take(batch_indices)]
        ys_batch = ys[take(batch_indices)]
        gradients = __ormik_vjp__(
          \(candidate_p,) => loss(predict(xs_batch, candidate_p), ys_batch),
          (adapt(deflate, state[1][0]), {u = adapt(deflate, state[1][1].u)}),
          cast(1, f64)
        )
        next_p = (
          adapt(update, state[1][0], gradients[0]),
          {u = adapt(update, state[1][1].u, gradients[1].u)}
        )
        (state[0] + 1, next_p)
    )
    remainder_batches = ((n - ((n / smaller(batch_size, n)) * smaller(
      batch_size,
      n
    ))) + (smaller(batch_size, n) - 1)) / smaller(batch_size, n)
    batch_state = loopy(
      (0, full_batch_state[1]),
      \(state,) => state[0] < remainder_batches,
      \(state,) =>
        batch_indices = shuffle(iota(n))[(n / smaller(batch_size, n)) * smaller(
          batch_size,
          n
        ):((n / smaller(batch_size, n)) * smaller(batch_size, n
        )) + (n - ((n / smaller(batch_size, n)) * smaller(batch_size, n)))]
        xs_batch = xs[take(batch_indices)]
        ys_batch = ys[take(batch_indices)]
        gradients = __ormik_vjp__(
          \(candidate_p,) => loss(predict(xs_batch, candidate_p), ys_batch),
          (adapt(deflate, state[1][0]), {u = adapt(deflate, state[1][1].u)}),
          cast(1, f64)
        )
        next_p = (
          adapt(update, state[1][0], gradients[0]),
          {u = adapt(update, state[1][1].u, gradients[1].u)}
        )
        (state[0] + 1, next_p)
    )
    next_p = batch_state[1]
    (state[0] + 1, next_p)
)
(adapt(deflate, learn_state[1][0]), {u = adapt(deflate, learn_state[1][1].u)}))");
  // The vjp sees deflated parameters, while update and the loop carry the inflated ones; this must
  // still type check.
  EXPECT_EQ(check_program(*built), "ok");
}

TEST(LearnProgram, StepBuilders) {
  // The remainder step reads rows F to F + R; the full step K rows from
  // state[0] * K.
  const Expr b = mk::int_(8);
  const Expr loss_t = f32();
  const Expr params = f32();
  const LearnStepTypes types{b, loss_t, params, false};
  const Expr remainder = build_learn_batch_step(types, learn_expr_full_batch_span(b), learn_expr_remainder(b));
  // The step begins by binding batch_indices, a single slice of the shuffled indices.
  const auto* let = core::as<Expr::Let>(remainder);
  ASSERT_NE(let, nullptr);
  EXPECT_EQ(let->names, std::vector<std::string>{"batch_indices"});
  const auto* index = core::as<Expr::TensorIndex>(*let->value);
  ASSERT_NE(index, nullptr);
  ASSERT_EQ(index->selectors.size(), 1u);
  const auto* slice = std::get_if<core::IndexSelector::Slice>(&index->selectors[0].v);
  ASSERT_NE(slice, nullptr);
  // The slice starts at F, and its stop is built as __add__(start, count), here F + R.
  core::expect_expr(**std::get_if<core::ExprBox>(&slice->start.v), learn_expr_full_batch_span(b));
  core::expect_expr(**std::get_if<core::ExprBox>(&slice->stop.v),
                    mk::call("__add__", {learn_expr_full_batch_span(b), learn_expr_remainder(b)}));

  // The full-batch start is state[0] times the factor, so batch i begins at row i * K.
  core::expect_expr(learn_expr_mul_first(v("state"), v("k")),
                    mk::call("__mul__", {core::make_index_at(v("state"), 0), v("k")}));
  core::expect_expr(learn_expr_take_rows(v("xs"), v("i")), mk::index(v("xs"), {mk::take(v("i"))}));
  core::expect_expr(learn_expr_getattr(v("p"), "w"), mk::call("__getattr__", {v("p"), mk::string("w")}));
  // Every subterm is rebuilt inline rather than shared by name, so K appears four times in the
  // printed ceiling division.
  EXPECT_EQ(show(learn_expr_ceil_div(v("B"))),
            "((B - ((B / smaller(batch_size, B)) * smaller(batch_size, B))) + (smaller(\n"
            "  batch_size,\n  B\n) - 1)) / smaller(batch_size, B)");
}

}  // namespace
}  // namespace ormik::frontend
