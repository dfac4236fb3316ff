// What the two elaboration files share; not for use outside them.
//
// Internal steps return `Step`: the class, or nothing after a failure whose
// CoreError (or node-limit stop) is kept in the context's share. Frames on
// the recursive path stay small that way.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "backends/jax/rewriter/elaborate.h"

namespace ormik::backends::jax::rewriter {

namespace elab_detail {

using Step = std::optional<Id>;

// Where a term's names get their meaning.
struct Frame {
  RwScopes scopes;
  core::Scope local_types;
  core::Env env;
  uint32_t inline_id = 0;
};

// A term that a name stands for, with the frame it is elaborated in.
// `identity` is equal for two substitutions exactly when their terms are one
// node whose names mean the same in both frames.
struct Substitution {
  const core::Expr* term;
  Frame frame;
  uint32_t identity;
};

// One level of the inline stack: a definition inlined at a call site.
struct InlineLevel {
  uint32_t parent;
  const core::Expr::App* site;
  std::vector<std::string> names;  // the whole stack up to this level
};

// What is known of a term node without a context.
struct NodeFacts {
  // Names occurring free (bound by no lambda or let inside), by symbol id.
  std::vector<Symbol> free;
  // Applies `rand`, `randn` or `shuffle`, directly or through a definition.
  bool random = false;
};

struct KeyHash {
  size_t operator()(const std::vector<uint64_t>& k) const noexcept;
};

}  // namespace elab_detail

struct RwElabShare {
  std::optional<core::CoreError> error;
  bool node_limit = false;

  // Elaboration results by (node, expected type, what its names mean).
  std::unordered_map<std::vector<uint64_t>, Id, elab_detail::KeyHash> memo;
  // Inferred types by (node, local types of the names it depends on).
  std::unordered_map<std::vector<uint64_t>, core::Result<core::Expr>, elab_detail::KeyHash> inferred;

  // Terms kept by structure: every type entered, every expected type, the
  // solutions of implicit parameters. The map's keys have stable addresses.
  std::map<core::Expr, uint32_t, core::ExprLess> exprs;
  std::vector<const core::Expr*> expr_by_id;
  std::vector<std::optional<std::vector<Symbol>>> expr_free;  // by id, on demand
  // Closed types (no names) do not depend on the context.
  std::unordered_map<uint32_t, std::pair<Id, std::optional<uint64_t>>> closed_types;

  std::unordered_map<const core::Expr*, elab_detail::NodeFacts> node_facts;
  std::map<std::string, bool, std::less<>> random_definitions;

  std::vector<elab_detail::Substitution> substitutions;
  std::map<std::vector<uint64_t>, uint32_t> substitution_ids;

  std::vector<elab_detail::InlineLevel> inline_levels;  // [0]: the empty stack
  std::map<std::pair<uint32_t, const core::Expr::App*>, uint32_t> inline_ids;
  uint32_t inline_id = 0;

  // Binders by (binding site, parameter index, innermost inlined call).
  std::map<std::tuple<const void*, size_t, const void*>, Id> binders;

  // Terms made here (mapped applications); elaborated terms must keep their
  // addresses while the context lives.
  std::deque<core::Expr> arena;

  Symbol todo_op;
};

namespace elab_detail {

Step fail(RwElabContext& ctx, core::CoreError e);
// The node limit has been passed: nothing more is added.
bool over_limit(const RwElabContext& ctx);
Id add(RwElabContext& ctx, RwNode node);
Id add_with_data(RwElabContext& ctx, RwNode node, const RwData& partial);
void merge_data(RwElabContext& ctx, Id c, const RwData& partial);

// The stable copy of a term kept by structure, and its id.
std::pair<const core::Expr*, uint32_t> intern_expr(RwElabContext& ctx, const core::Expr& e);
const NodeFacts& node_facts(RwElabContext& ctx, const core::Expr& e);

// Makes a substitution of `term` (which must outlive the context) in the
// current frame; returns its index.
uint32_t make_substitution(RwElabContext& ctx, const core::Expr& term);
Frame current_frame(const RwElabContext& ctx);
// Enters a frame; the destructor restores the one that was current.
class FrameSwitch {
 public:
  FrameSwitch(RwElabContext& ctx, const Frame& frame);
  ~FrameSwitch();
  FrameSwitch(const FrameSwitch&) = delete;
  FrameSwitch& operator=(const FrameSwitch&) = delete;

 private:
  RwElabContext& ctx_;
  Frame saved_;
  std::vector<std::string> saved_stack_;
};
// The inline stack with `name`, inlined at `site`, pushed on the current one.
uint32_t inline_child(RwElabContext& ctx, const core::Expr::App& site, const std::string& name);
void set_inline(RwElabContext& ctx, uint32_t id);

// `type_check_infer` of the term under the current local types and
// environment, memoised.
const core::Result<core::Expr>& infer_type(RwElabContext& ctx, const core::Expr& term);
// `rw_expected_type_of`, seeing through substituted names.
core::Expr expected_type(const RwElabContext& ctx, const core::Expr& term, const core::Expr* expected);
bool is_todo(const core::Expr& e);

Step elab(RwElabContext& ctx, const core::Expr& term, const core::Expr* expected);
Step elab_type(RwElabContext& ctx, const core::Expr& type);
Step annotate(RwElabContext& ctx, Id c, const core::Expr& term, const core::Expr* expected);
Step elab_lambda(RwElabContext& ctx, const core::LamData& lam, std::span<const core::Expr> param_types,
                 const core::Expr* body_type);
Step elab_axes(RwElabContext& ctx, std::span<const core::Expr> axes);
Step elab_axes_argument(RwElabContext& ctx, const core::Expr& term);
Step elab_named_app(RwElabContext& ctx, const core::Expr::App& app, const core::Expr* expected);
Step elab_generic_app(RwElabContext& ctx, const core::Expr::App& app);
Step elab_binary(RwElabContext& ctx, const core::Expr& a, const core::Expr& b, const core::Expr* expected,
                 RwBinaryNodeMaker make, bool type_untyped_operands);

// Turns a step's failure into the CoreError the public operations return.
core::CoreError take_error(RwElabContext& ctx);

}  // namespace elab_detail
}  // namespace ormik::backends::jax::rewriter
