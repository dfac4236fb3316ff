// The training program of a `Model` subclass: a definition "learn" made
// from the compiled predict, loss and update methods (and inflate and
// deflate, which come together or not at all) that runs `revs` epochs of
// mini-batch gradient descent and returns the trained parameters.
//
// The builder first checks that the methods' signatures fit together, so a
// mismatch is reported at class definition naming the method, then writes
// the program as an ordinary core term:
//
//   learn_state = loopy((0, p'), \state => state[0] < revs, \state =>
//     full_batches = B / K
//     full_batch_state = loopy((0, state[1]), \state => state[0] < full_batches,
//                              \state => STEP(start = state[0] * K, count = K))
//     remainder_batches = (R + (K - 1)) / K
//     batch_state = loopy((0, full_batch_state[1]), \state => state[0] < remainder_batches,
//                         \state => STEP(start = F, count = R))
//     next_p = batch_state[1]
//     (state[0] + 1, next_p))
//   learn_state[1]'
//
// with K = smaller(batch_size, B), F = (B / K) * K and R = B - F; p' is p
// inflated leaf by leaf and the result deflated when the model has
// optimizer state. All three loops are counter-shaped, so the JAX back end
// emits them as `fori_loop`s. STEP draws a permutation, takes the batch's
// rows, differentiates the loss at the current parameters and updates them
// leaf by leaf.
//
// Every builder walks the declared type P of the parameters, never the terms,
// and every term made here is without location.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/opdef.h"
#include "core/state.h"

namespace ormik::frontend {

// The compiled methods a training program is made from. `inflate` and
// `deflate` are both null or both set.
struct LearnHelpers {
  const OpDef* predict = nullptr;
  const OpDef* loss = nullptr;
  const OpDef* update = nullptr;
  const OpDef* inflate = nullptr;
  const OpDef* deflate = nullptr;
};

// The default of "batch_size": the largest signed 64-bit integer, so that
// one batch holds the whole data set.
inline constexpr int64_t kLearnDefaultBatchSize = 9223372036854775807;

// The "learn" definition, or the first failing check's error.
core::Result<OpDef> build_learn_program(const LearnHelpers& helpers);

// ---------------------------------------------------------------------------
// The checks, in the order `build_learn_program` runs them.

// Appends the scalar leaves of `type` to `leaves`: tensors by their element
// type, records field by field, tuples element by element; any other type is
// a leaf. Empty records and tuples are refused.
core::Result<void> collect_predict_scalar_leaves(const core::Expr& type, core::ExprList& leaves);

// Unifies `expected` with `found` in a trial copy of `state`, committed on
// success; on failure the state is left as it was and the error names the
// helper and what it must satisfy.
core::Result<void> learn_signature_mismatch(std::string_view helper, std::string_view description,
                                            const core::Expr& expected, const core::Expr& found,
                                            core::ElabState& state);

// A helper's signature with its implicit parameters made unknowns of
// `state` (in order, each typed by its evaluated declared type) and every
// explicit parameter type and the result evaluated under them. The result
// has no implicit parameters.
core::Result<core::PiData> collect_learn_op_params(const core::PiData& signature, core::ElabState& state);

// The batch dimension B and the sample type of loss's first parameter type,
// which must be a tensor over a non-empty literal shape list.
struct LossBatch {
  core::Expr batch;
  core::Expr sample;
};
core::Result<LossBatch> check_loss_first_param(const core::Expr& type);

// Appends the implicit parameters of `signature` to `merged`, skipping a
// name already there with a structurally equal type; another type under a
// taken name is an error.
core::Result<void> unify_learn_helper_implicits(const core::PiData& signature,
                                                std::vector<core::ImplicitParam>& merged);

// Adds `helper` to the program under `name`: bound to itself in `env`,
// typed by its signature in `types`, a renamed copy in `captured`. With
// `remap_first_rank`, the first parameter's rank is recomputed from its type
// (in both the type and the copy) so that predict maps over the batch.
void learn_add_helper_definition(OpDef& program, std::string name, const OpDef& helper, bool remap_first_rank);

// ---------------------------------------------------------------------------
// Term builders.

// smaller(batch_size, B): the effective batch size K.
core::Expr learn_expr_smaller(const core::Expr& batch);
// B / K: the number of full batches N.
core::Expr learn_expr_full_batches(const core::Expr& batch);
// N * K: the samples the full batches cover, F.
core::Expr learn_expr_full_batch_span(const core::Expr& batch);
// B - F: the samples left over, R.
core::Expr learn_expr_remainder(const core::Expr& batch);
// (R + (K - 1)) / K: 1 when samples are left over, else 0.
core::Expr learn_expr_ceil_div(const core::Expr& batch);

// `tensor`[Take `indices`].
core::Expr learn_expr_take_rows(core::Expr tensor, core::Expr indices);
// __getattr__(`term`, "`field`").
core::Expr learn_expr_getattr(core::Expr term, std::string field);
// The leafwise adaptations over the parameter type `params`: `adapt` of
// inflate, deflate or update at each leaf, records and tuples rebuilt.
core::Expr learn_expr_adapt_inflate(const core::Expr& params, const core::Expr& term);
core::Expr learn_expr_adapt_deflate(const core::Expr& params, const core::Expr& term);
core::Expr learn_expr_adapt_update(const core::Expr& params, const core::Expr& term, const core::Expr& grads);
// __mul__(`state`[0], `factor`): the start of a full batch.
core::Expr learn_expr_mul_first(const core::Expr& state, core::Expr factor);
// `term`[1], deflated over `params` when the model has optimizer state.
core::Expr learn_expr_second_deflated(const core::Expr& term, const core::Expr& params, bool with_optimizer_state);

// What one mini-batch step needs: B, the loss type L, the parameter type P,
// and whether the loop carries optimizer state.
struct LearnStepTypes {
  const core::Expr& batch;
  const core::Expr& loss;
  const core::Expr& params;
  bool with_optimizer_state;
};

// One gradient step on the rows `start` to `start + count` of a fresh
// permutation, over the loop state "state": the pair (counter + 1, updated
// parameters).
core::Expr build_learn_batch_step(const LearnStepTypes& types, core::Expr start, core::Expr count);

}  // namespace ormik::frontend
