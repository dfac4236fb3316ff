/*
 * Builds the `learn` op, a training loop written as core terms, from the helper ops predict, loss
 * and update, plus inflate and deflate for an optimizer state. build_learn_program checks the
 * helpers' arities and types against each other, merges their implicits and renames those that a
 * program name would capture. It then declares the parameters xs, ys, p, revs and batch_size and
 * binds the helpers into the program. The body runs revs epochs, each a loop over full batches
 * followed by a loop over the leftover rows; each step takes the gradient of loss after predict
 * through __ormik_vjp__ and hands it to update.
 */
#include "python/frontend/learn.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>

#include "core/expr.h"
#include "core/shape_eq.h"
#include "core/unify.h"
#include "core/valof/valof.h"
#include "passes/common/index.h"
#include "passes/common/map_app_result.h"
#include "platform/base/format.h"

namespace ormik::frontend {

using core::CoreError;
using core::ElabState;
using core::Expr;
using core::ExprList;
using core::PiData;
using core::Result;
namespace mk = core::mk;

namespace {

// Most checks here fail through this as InvalidArguments; a wrong helper arity uses
// WrongArgumentCount instead.
[[gnu::cold]] CoreError invalid(std::string detail) { return CoreError::InvalidArguments{std::move(detail)}; }

Expr clone(const Expr& e) { return core::clone_expr(e); }
Expr var(const char* name) { return mk::var(name); }
// Indexes the parameter `state` of the nearest enclosing loop lambda, since an inner loop's
// `state` shadows an outer one's.
Expr state_at(uint64_t i) { return core::make_index_at(var("state"), i); }

// `name` in a one-name `let` without name location.
Expr let1(const char* name, Expr value, Expr body) { return mk::let({name}, std::move(value), std::move(body)); }

// A counter-shaped loop: from (0, carry) while state[0] < bound.
Expr counter_loop(Expr carry, Expr bound, Expr body) {
  // The body must return the next (counter, carry) pair; each body built in this file adds 1 to
  // state[0].
  return mk::call("loopy", {mk::tuple({mk::int_(0), std::move(carry)}),
                            mk::lam({"state"}, mk::call("__lt__", {state_at(0), std::move(bound)})),
                            mk::lam({"state"}, std::move(body))});
}

Result<void> check_arity(const char* name, const OpDef* helper, uint64_t expected) {
  // A null helper passes, which build_learn_program relies on for inflate and deflate when there
  // is no optimizer state.
  if (!helper) return {};
  const uint64_t got = helper->signature.explicit_params.size();
  if (got != expected) return CoreError(CoreError::WrongArgumentCount{expected, got, mk::var(name)});
  return {};
}

// The parameter type P's leaves, adapted by `leaf`, with records and tuples
// rebuilt around them. `terms` are the trees read in parallel.
template <class Leaf>
Expr adapt_over(const Expr& params, const ExprList& terms, const Leaf& leaf) {
  // Records and tuples recurse and are rebuilt; any other type, a tensor included, is a leaf
  // passed whole to `leaf`. For P = {w, b: (f32, f32)} and terms [p], the result is {w:
  // leaf([p.w]), b: (leaf([p.b[0]]), leaf([p.b[1]]))}; with two terms, each leaf gets both trees
  // read at the same path.
  if (const auto* record = core::as<Expr::RecordT>(params)) {
    core::RecordFields fields;
    fields.reserve(record->fields.size());
    for (const auto& [name, type] : record->fields) {
      ExprList reads;
      reads.reserve(terms.size());
      for (const Expr& t : terms) reads.push_back(learn_expr_getattr(clone(t), name));
      fields.emplace_back(name, adapt_over(type, reads, leaf));
    }
    return mk::record(std::move(fields));
  }
  if (const auto* tuple = core::as<Expr::TupleT>(params)) {
    ExprList elems;
    elems.reserve(tuple->elems.size());
    for (size_t i = 0; i < tuple->elems.size(); ++i) {
      ExprList reads;
      reads.reserve(terms.size());
      for (const Expr& t : terms) reads.push_back(core::make_index_at(clone(t), i));
      elems.push_back(adapt_over(tuple->elems[i], reads, leaf));
    }
    return mk::tuple(std::move(elems));
  }
  return leaf(terms);
}

// Produces adapt(helper, t1, ..., tn) with the helper named as a variable; the terms are borrowed,
// so they are cloned.
Expr adapt_leaf(const char* helper, const ExprList& terms) {
  ExprList args{var(helper)};
  for (const Expr& t : terms) args.push_back(clone(t));
  return mk::call("adapt", std::move(args));
}

// Recomputes only the first explicit parameter's rank from its type with passes::mapping_rank;
// build_learn_program applies it to predict alone.
core::PiData with_first_rank_remapped(const core::PiData& signature) {
  core::PiData copy = core::clone_pi_data(signature);
  if (!copy.explicit_params.empty()) {
    auto& first = copy.explicit_params.front();
    first.rank = passes::mapping_rank(*first.ty);
  }
  return copy;
}

core::ExplicitParam learn_param(const char* name, Expr type) {
  const uint64_t rank = passes::mapping_rank(type);
  return mk::explicit_(name, std::move(type), rank);
}

// Every name the program binds or calls besides the helpers' sizes: its
// parameters, helpers, loop variables and primitives.
constexpr std::array<std::string_view, 34> kProgramNames = {
    "xs", "ys", "p", "revs", "batch_size", "predict", "loss", "update", "inflate", "deflate",
    "learn_state", "state", "full_batches", "full_batch_state", "remainder_batches", "batch_state", "next_p",
    "batch_indices", "xs_batch", "ys_batch", "gradients", "candidate_p", "loopy", "__lt__", "__add__", "__sub__",
    "__mul__", "__truediv__", "smaller", "shuffle", "iota", "__ormik_vjp__", "cast", "adapt"};

// Linear search over the 34 names; a name added to the built body but left out of this list could
// be captured by a helper implicit.
bool is_program_name(std::string_view name) {
  return std::find(kProgramNames.begin(), kProgramNames.end(), name) != kProgramNames.end();
}

// A helper's implicit size is written into `learn`'s signature and, as the
// batch dimension, into its body, where a program name would capture it (a
// loss[revs] would read the epoch count as its batch). Such implicits are
// renamed, with a trailing "_" until the name is free; the others keep
// their names, which call errors show.
core::RenameList rename_captured_implicits(std::vector<core::ImplicitParam>& implicits) {
  core::RenameList renames;
  // A name counts as taken if it is a program name or any implicit's current name, renamed ones
  // included: with implicits revs and revs_, revs becomes revs__ and revs_ keeps its name.
  auto taken = [&](std::string_view name) {
    if (is_program_name(name)) return true;
    for (const auto& implicit : implicits)
      if (implicit.name == name) return true;
    return false;
  };
  for (auto& implicit : implicits) {
    if (!is_program_name(implicit.name)) continue;
    std::string fresh = implicit.name + "_";
    while (taken(fresh)) fresh += "_";
    renames.push_back({implicit.name, fresh});
    implicit.name = std::move(fresh);
  }
  // Types may mention other implicits, so all of them are rewritten once every name is settled;
  // the caller applies the returned list to each helper type it copies.
  for (auto& implicit : implicits) implicit.ty = core::ExprBox(core::rename_vars(*implicit.ty, renames));
  return renames;
}

}  // namespace

// ---------------------------------------------------------------------------
// Checks

Result<void> collect_predict_scalar_leaves(const Expr& type, ExprList& leaves) {
  // A tensor contributes its element type, not itself: {w: tensor of f32, b: f32} yields [f32,
  // f32]. Empty records and tuples are refused, so each successful call adds at least one leaf.
  if (const auto* tensor = core::as<Expr::TensorT>(type)) return collect_predict_scalar_leaves(*tensor->elem, leaves);
  if (const auto* record = core::as<Expr::RecordT>(type)) {
    if (record->fields.empty()) return invalid("`predict` parameter records must have at least one field");
    for (const auto& field : record->fields) TRY(collect_predict_scalar_leaves(field.second, leaves));
    return {};
  }
  if (const auto* tuple = core::as<Expr::TupleT>(type)) {
    if (tuple->elems.empty()) return invalid("`predict` parameter tuples must have at least one element");
    for (const Expr& elem : tuple->elems) TRY(collect_predict_scalar_leaves(elem, leaves));
    return {};
  }
  leaves.push_back(clone(type));
  return {};
}

Result<void> learn_signature_mismatch(std::string_view helper, std::string_view description, const Expr& expected,
                                      const Expr& found, ElabState& state) {
  // Unifies on a copy and commits it only on success, so a failed check leaves `state` untouched.
  ElabState trial = state;
  auto unified = core::unify_exprs(expected, found, trial);
  if (!unified) {
    return invalid(format("`{}` {}; expected `{}`, found `{}`: {}", helper, description, expected, found,
                          unified.error()));
  }
  core::state_replace(state, std::move(trial));
  return {};
}

Result<PiData> collect_learn_op_params(const PiData& signature, ElabState& state) {
  // Each implicit becomes a fresh unknown in `state`, bound by name while the explicit and result
  // types are evaluated, so helpers instantiated into one state can be unified with each other;
  // the result keeps no implicits.
  core::Env env = core::env_new();
  for (const auto& implicit : signature.implicit_params) {
    TRY_ASSIGN(Expr type, core::valof_expr(*implicit.ty, env));
    const uint64_t id = core::state_fresh_var(state, std::move(type));
    core::env_bind(env, implicit.name, mk::unknown(id));
  }
  std::vector<core::ExplicitParam> explicit_params;
  explicit_params.reserve(signature.explicit_params.size());
  for (const auto& param : signature.explicit_params) {
    TRY_ASSIGN(Expr type, core::valof_expr(*param.ty, env));
    explicit_params.push_back(mk::explicit_(param.name, std::move(type), param.rank));
  }
  TRY_ASSIGN(Expr result, core::valof_expr(*signature.result, env));
  return PiData{{}, std::move(explicit_params), core::ExprBox(std::move(result)), signature.loc};
}

// Splits the loss input into its batch dimension and one sample: shape [B, 10] over f32 gives B
// and a [10] tensor of f32, while shape [B] gives B and a bare f32. A shape that is not a literal
// list is refused.
Result<LossBatch> check_loss_first_param(const Expr& type) {
  const auto* tensor = core::as<Expr::TensorT>(type);
  if (!tensor) return invalid(format("`loss` first parameter must be a batched tensor, found `{}`", type));
  const auto* shape = core::as<Expr::List>(*tensor->shape);
  if (!shape) {
    return invalid(format("`loss` first parameter must have an explicit leading batch dimension, found `{}`", type));
  }
  if (shape->elems.empty()) return invalid("`loss` first parameter must have at least one batch dimension");
  Expr batch = clone(shape->elems.front());
  if (shape->elems.size() == 1) return LossBatch{std::move(batch), clone(*tensor->elem)};
  ExprList rest;
  rest.reserve(shape->elems.size() - 1);
  for (size_t i = 1; i < shape->elems.size(); ++i) rest.push_back(clone(shape->elems[i]));
  Expr sample = mk::tensor_t(clone(*tensor->elem), mk::list(std::move(rest), shape->loc), tensor->loc);
  return LossBatch{std::move(batch), std::move(sample)};
}

// Merges by name in first-seen order; a repeated name needs a structurally equal type, because no
// unification is tried here.
Result<void> unify_learn_helper_implicits(const PiData& signature, std::vector<core::ImplicitParam>& merged) {
  for (const auto& implicit : signature.implicit_params) {
    const core::ImplicitParam* seen = nullptr;
    for (const auto& m : merged) {
      if (m.name == implicit.name) {
        seen = &m;
        break;
      }
    }
    if (!seen) {
      merged.push_back(mk::implicit(implicit.name, clone(*implicit.ty)));
    } else if (!core::expr_eq(*seen->ty, *implicit.ty)) {
      return invalid(format("learn helper implicit `{}` has incompatible types `{}` and `{}`", implicit.name,
                            *seen->ty, *implicit.ty));
    }
  }
  return {};
}

// Registers a copy of the helper under `name`: the environment binds it to a variable of that
// name, `types` gets its Pi type, and `captured` holds the copy, replacing any earlier helper of
// that name.
void learn_add_helper_definition(OpDef& program, std::string name, const OpDef& helper, bool remap_first_rank) {
  auto copy = std::make_shared<OpDef>(helper);
  copy->name = name;
  if (remap_first_rank) copy->signature = with_first_rank_remapped(helper.signature);
  core::env_bind(program.env, name, mk::var(name));
  program.types.insert(name, Expr(Expr::Pi{core::clone_pi_data(copy->signature)}));
  program.captured.insert_or_assign(std::move(name), std::move(copy));
}

// ---------------------------------------------------------------------------
// Term builders

Expr learn_expr_smaller(const Expr& batch) { return mk::call("smaller", {var("batch_size"), clone(batch)}); }

// If k, the value of smaller(batch_size, B), is 4 and division rounds down, B = 10 gives 2 full
// batches, a span of 8 rows and a remainder of 2.
Expr learn_expr_full_batches(const Expr& batch) {
  return mk::call("__truediv__", {clone(batch), learn_expr_smaller(batch)});
}

Expr learn_expr_full_batch_span(const Expr& batch) {
  return mk::call("__mul__", {learn_expr_full_batches(batch), learn_expr_smaller(batch)});
}

Expr learn_expr_remainder(const Expr& batch) {
  return mk::call("__sub__", {clone(batch), learn_expr_full_batch_span(batch)});
}

// Ceiling of remainder / k: with the numbers above, (2 + 4 - 1) / 4 = 1 step, and an exact fit
// gives (0 + 3) / 4 = 0 steps.
Expr learn_expr_ceil_div(const Expr& batch) {
  Expr k_minus_one = mk::call("__sub__", {learn_expr_smaller(batch), mk::int_(1)});
  Expr numerator = mk::call("__add__", {learn_expr_remainder(batch), std::move(k_minus_one)});
  return mk::call("__truediv__", {std::move(numerator), learn_expr_smaller(batch)});
}

Expr learn_expr_take_rows(Expr tensor, Expr indices) {
  return mk::index(std::move(tensor), {mk::take(std::move(indices))});
}

Expr learn_expr_getattr(Expr term, std::string field) {
  return mk::call("__getattr__", {std::move(term), mk::string(std::move(field))});
}

Expr learn_expr_adapt_inflate(const Expr& params, const Expr& term) {
  return adapt_over(params, {clone(term)}, [](const ExprList& t) { return adapt_leaf("inflate", t); });
}

Expr learn_expr_adapt_deflate(const Expr& params, const Expr& term) {
  return adapt_over(params, {clone(term)}, [](const ExprList& t) { return adapt_leaf("deflate", t); });
}

Expr learn_expr_adapt_update(const Expr& params, const Expr& term, const Expr& grads) {
  return adapt_over(params, {clone(term), clone(grads)}, [](const ExprList& t) { return adapt_leaf("update", t); });
}

Expr learn_expr_mul_first(const Expr& state, Expr factor) {
  return mk::call("__mul__", {core::make_index_at(clone(state), 0), std::move(factor)});
}

// With an optimizer state, term[1] holds state leaves and is deflated back leaf by leaf; otherwise
// it already holds the parameters.
Expr learn_expr_second_deflated(const Expr& term, const Expr& params, bool with_optimizer_state) {
  Expr second = core::make_index_at(clone(term), 1);
  if (!with_optimizer_state) return second;
  return learn_expr_adapt_deflate(params, second);
}

Expr build_learn_batch_step(const LearnStepTypes& types, Expr start, Expr count) {
  // Rows start .. start + count of a permutation drawn anew at every step.
  Expr stop = mk::call("__add__", {clone(start), std::move(count)});
  // xs and ys are indexed by the same batch_indices, which keeps each input with its target.
  Expr permutation = mk::call("shuffle", {mk::call("iota", {clone(types.batch)})});
  Expr batch_indices =
      mk::index(std::move(permutation), {mk::slice(mk::bound(std::move(start)), mk::bound(std::move(stop)))});

  // The gradient is taken at the parameters: the carried value as it is, or deflated from the
  // optimizer state.
  Expr carried = state_at(1);
  Expr point = types.with_optimizer_state ? learn_expr_adapt_deflate(types.params, carried) : clone(carried);
  // The objective refers to xs_batch and ys_batch, which the let chain below binds before
  // gradients.
  Expr objective = mk::lam({"candidate_p"}, mk::call("loss", {mk::call("predict", {var("xs_batch"), var("candidate_p")}),
                                                              var("ys_batch")}));
  Expr seed = mk::call("cast", {mk::int_(1), clone(types.loss)});
  Expr gradients = mk::call("__ormik_vjp__", {std::move(objective), std::move(point), std::move(seed)});

  // With an optimizer state, update runs per leaf on a state leaf and its gradient leaf; without
  // one, a single adapt call gives update the whole carried tree and the whole gradient tree.
  Expr next_p = types.with_optimizer_state
                    ? learn_expr_adapt_update(types.params, carried, var("gradients"))
                    : mk::call("adapt", {var("update"), std::move(carried), var("gradients")});
  Expr next_state = mk::tuple({mk::call("__add__", {state_at(0), mk::int_(1)}), var("next_p")});

  return let1("batch_indices", std::move(batch_indices),
              let1("xs_batch", learn_expr_take_rows(var("xs"), var("batch_indices")),
                   let1("ys_batch", learn_expr_take_rows(var("ys"), var("batch_indices")),
                        let1("gradients", std::move(gradients),
                             let1("next_p", std::move(next_p), std::move(next_state))))));
}

// ---------------------------------------------------------------------------
// The program

Result<OpDef> build_learn_program(const LearnHelpers& h) {
  // Whether inflate is given selects the optimizer mode, and in that mode deflate is used as well.
  const bool with_optimizer_state = h.inflate != nullptr;
  // predict takes (input, params) and loss takes (a batch of predictions, targets), as the
  // indexing below assumes.
  TRY(check_arity("predict", h.predict, 2));
  TRY(check_arity("loss", h.loss, 2));
  TRY(check_arity("update", h.update, 2));
  TRY(check_arity("inflate", h.inflate, 1));
  TRY(check_arity("deflate", h.deflate, 1));

  const PiData& predict = h.predict->signature;
  const PiData& loss = h.loss->signature;
  // P is the tree that every adapt walk follows; the input type is one row of xs.
  const Expr& params = *predict.explicit_params[1].ty;
  const Expr& input = *predict.explicit_params[0].ty;

  ExprList leaves;
  TRY(collect_predict_scalar_leaves(params, leaves));
  if (leaves.empty()) return invalid("`predict` parameter type must contain at least one scalar leaf");

  // S and T below only validate: the program takes every type as declared.
  ElabState leaf_state = core::elab_state_new();
  // Each leaf is unified with the running scalar, which is zonked after each step so that later
  // leaves meet the solved type.
  Expr scalar = std::move(leaves.front());
  for (size_t i = 1; i < leaves.size(); ++i) {
    TRY(learn_signature_mismatch("predict", "parameter scalar leaves must all have the same type", scalar, leaves[i],
                                 leaf_state));
    scalar = core::zonk_expr(scalar, leaf_state.subst);
  }
  TRY(core::solve_pending(leaf_state));
  scalar = core::zonk_expr(scalar, leaf_state.subst);

  // update, inflate and deflate share one state so their instantiated implicits are solved
  // together. With an optimizer, inflate maps scalar to S, deflate maps S back, and update maps S
  // to S; without one, update maps scalar to scalar. update's second parameter is not checked.
  ElabState sig_state = core::elab_state_new();
  TRY_ASSIGN(PiData update, collect_learn_op_params(h.update->signature, sig_state));
  if (with_optimizer_state) {
    TRY_ASSIGN(PiData inflate, collect_learn_op_params(h.inflate->signature, sig_state));
    TRY_ASSIGN(PiData deflate, collect_learn_op_params(h.deflate->signature, sig_state));
    TRY(learn_signature_mismatch("inflate", "parameter must accept the model parameter scalar type", scalar,
                                 *inflate.explicit_params[0].ty, sig_state));
    // S is read after inflate's parameter was unified, so variables solved there already appear in
    // it.
    const Expr state_scalar = core::zonk_expr(*inflate.result, sig_state.subst);
    TRY(learn_signature_mismatch("deflate", "parameter must accept the optimizer state scalar type", state_scalar,
                                 *deflate.explicit_params[0].ty, sig_state));
    TRY(learn_signature_mismatch("deflate", "return type must be the model parameter scalar type", scalar,
                                 *deflate.result, sig_state));
    TRY(learn_signature_mismatch("update", "first parameter must accept the optimizer state scalar type",
                                 state_scalar, *update.explicit_params[0].ty, sig_state));
    TRY(learn_signature_mismatch("update", "return type must be the optimizer state scalar type", state_scalar,
                                 *update.result, sig_state));
  } else {
    TRY(learn_signature_mismatch("update", "first parameter must accept the model parameter scalar type", scalar,
                                 *update.explicit_params[0].ty, sig_state));
    TRY(learn_signature_mismatch("update", "return type must be the model parameter scalar type", scalar,
                                 *update.result, sig_state));
  }
  TRY(core::solve_pending(sig_state));

  TRY_ASSIGN(LossBatch batch, check_loss_first_param(*loss.explicit_params[0].ty));
  // This is a structural comparison, not unification, so the sample and predict's result must
  // match as written.
  if (!core::expr_eq(batch.sample, *predict.result)) {
    return invalid(format(
        "`loss` first parameter must be `predict`'s return type with one leading batch dimension; expected `{}`, "
        "found `{}`",
        passes::prepend_tensor_dims(clone(*predict.result), {clone(batch.batch)}), *loss.explicit_params[0].ty));
  }

  std::vector<core::ImplicitParam> implicits;
  // The merge order predict, loss, update, inflate, deflate becomes the program's implicit order.
  for (const OpDef* helper : {h.predict, h.loss, h.update, h.inflate, h.deflate}) {
    if (helper) TRY(unify_learn_helper_implicits(helper->signature, implicits));
  }

  const core::RenameList renames = rename_captured_implicits(implicits);
  auto own = [&](const Expr& type) { return core::rename_vars(type, renames); };
  const Expr B = own(batch.batch);
  const Expr P = own(params);

  std::vector<core::ExplicitParam> explicit_params;
  // xs is the input type with B prepended; ys and the result keep loss's second parameter type and
  // P, each passed through `own`.
  explicit_params.push_back(learn_param("xs", passes::prepend_tensor_dims(own(input), {clone(B)})));
  explicit_params.push_back(learn_param("ys", own(*loss.explicit_params[1].ty)));
  explicit_params.push_back(learn_param("p", clone(P)));
  explicit_params.push_back(mk::explicit_("revs", mk::int_t(64), 0));
  explicit_params.push_back(mk::explicit_("batch_size", mk::int_t(64), 0));
  OpDef program{
      "learn",
      core::LamData{{"xs", "ys", "p", "revs", "batch_size"}, core::ExprBox(mk::todo()), std::nullopt},
      PiData{std::move(implicits), std::move(explicit_params), core::ExprBox(clone(P)), std::nullopt},
      core::env_new(),
      {},
      {},
      {},
  };

  learn_add_helper_definition(program, "predict", *h.predict, true);
  learn_add_helper_definition(program, "loss", *h.loss, false);
  learn_add_helper_definition(program, "update", *h.update, false);
  if (with_optimizer_state) {
    learn_add_helper_definition(program, "inflate", *h.inflate, false);
    learn_add_helper_definition(program, "deflate", *h.deflate, false);
  }
  program.bound_args.emplace("batch_size", mk::int_(kLearnDefaultBatchSize));

  const Expr L = own(*loss.result);
  const LearnStepTypes step{B, L, P, with_optimizer_state};
  // `state` in this step's start term is the inner loop's own counter, so full-batch step i starts
  // at row i * k and takes k rows.
  Expr full_batch_loop =
      counter_loop(state_at(1), var("full_batches"),
                   build_learn_batch_step(step, learn_expr_mul_first(var("state"), learn_expr_smaller(B)),
                                          learn_expr_smaller(B)));
  // Continues from the full-batch loop's final carry, starting at the fixed full-batch span and
  // taking the remainder rows.
  Expr remainder_loop =
      counter_loop(core::make_index_at(var("full_batch_state"), 1), var("remainder_batches"),
                   build_learn_batch_step(step, learn_expr_full_batch_span(B), learn_expr_remainder(B)));
  // The closing state[0] + 1 uses the revs loop's counter, since the inner loops appear only
  // inside let values.
  Expr epoch =
      let1("full_batches", learn_expr_full_batches(B),
           let1("full_batch_state", std::move(full_batch_loop),
                let1("remainder_batches", learn_expr_ceil_div(B),
                     let1("batch_state", std::move(remainder_loop),
                          let1("next_p", core::make_index_at(var("batch_state"), 1),
                               mk::tuple({mk::call("__add__", {state_at(0), mk::int_(1)}), var("next_p")}))))));
  // With an optimizer, p is inflated leaf by leaf into the starting state, and the final carry is
  // deflated back to P.
  Expr initial = with_optimizer_state ? learn_expr_adapt_inflate(P, var("p")) : var("p");
  // learn_state is the revs loop's final (counter, carry) pair; the op returns its carry.
  Expr body = let1("learn_state", counter_loop(std::move(initial), var("revs"), std::move(epoch)),
                   learn_expr_second_deflated(var("learn_state"), P, with_optimizer_state));

  *program.body.body = std::move(body);
  return program;
}

}  // namespace ormik::frontend
