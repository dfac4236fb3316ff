/*
 * Turns a core term into classes of an e-graph for the rewriter. `elab` dispatches on the node's
 * kind through `elab_term` and then attaches a value's type, rank and draw flag in `annotate`.
 * Results are memoised by a key made of the node's address, the expected type, the inline level,
 * and the meaning and local type of every name the node may depend on. A single-name let whose
 * value draws nothing is elaborated twice, once with binders and once with the name standing for
 * its value, and the two classes are united. The first error is kept in the shared state, and
 * crossing the node limit sets a flag that ends further work. The `rw_*` functions at the end turn
 * a failed step into that error.
 */
#include "backends/jax/rewriter/elaborate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "backends/jax/rewriter/elaborate_detail.h"
#include "core/builtins.h"
#include "core/subst.h"
#include "core/valof/valof.h"
#include "passes/type_checker/entry.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"

namespace ormik::backends::jax::rewriter {

using core::CoreError;
using core::Expr;
using core::Result;
namespace mk = core::mk;

void RwElabShareDeleter::operator()(RwElabShare* s) const { delete s; }

namespace elab_detail {

namespace {

// The component named in every error this file makes.
constexpr std::string_view kComponent = "jax-rewriter";

// Added to each element in KeyHash's combining step.
constexpr uint64_t kMix = 0x9e3779b97f4a7c15ULL;

// A node's address as an integer, so it can sit in a memo key.
uint64_t ptr_bits(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// A name's meaning in a key: not in scope, a binder, or a substitution.
uint64_t resolution_code(const RwElabContext& ctx, std::string_view name) {
  // 0 for a name not in scope. A binder gives tag 1 in the high half with the binder's id below,
  // so binder 5 gives 0x100000005. A substitution gives tag 2 with its shared identity, so two
  // substitutions of equal keys resolve alike and can share memo entries.
  const RwScopeEntry* e = ctx.scopes.find(name);
  if (!e) return 0;
  if (e->kind == RwScopeEntry::Kind::Binder) return (uint64_t{1} << 32) | e->binder.value;
  return (uint64_t{2} << 32) | ctx.share->substitutions[e->substitution].identity;
}

bool contains_symbol(const std::vector<Symbol>& names, Symbol s) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

bool is_random_head(std::string_view name) { return core::builtin_has(core::builtin_id(name), core::kRandom); }

}  // namespace

// Seeded with the length, then each element is folded in with shifts of the running value. The
// order counts, so {1, 2} and {2, 1} usually hash apart.
size_t KeyHash::operator()(const std::vector<uint64_t>& k) const noexcept {
  uint64_t h = k.size();
  for (uint64_t x : k) h ^= x + kMix + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

// Only the first error is kept, and none once the node limit is hit. Stopping at the limit makes
// callers fail in turn, and take_error should report the limit rather than those follow-on
// failures. The empty return lets callers write `return fail(...)`.
Step fail(RwElabContext& ctx, CoreError e) {
  if (!ctx.share->error && !ctx.share->node_limit) ctx.share->error = std::move(e);
  return std::nullopt;
}

bool over_limit(const RwElabContext& ctx) { return ctx.share->node_limit; }

// The node is still added and its id returned. Crossing kRwNodeLimit only sets the flag, which
// `elab` and `elab_type` check on entry.
Id add(RwElabContext& ctx, RwNode node) {
  Id id = ctx.egraph.add(std::move(node));
  if (ctx.egraph.node_count() > kRwNodeLimit) ctx.share->node_limit = true;
  return id;
}

// The class's data is merged with `partial` and written back only when the merge reports a change
// to what it keeps.
void merge_data(RwElabContext& ctx, Id c, const RwData& partial) {
  RwData d = ctx.egraph.data(c);
  if (rw_analysis_merge(d, partial).kept_changed) ctx.egraph.set_data(c, std::move(d));
}

Id add_with_data(RwElabContext& ctx, RwNode node, const RwData& partial) {
  Id id = add(ctx, std::move(node));
  merge_data(ctx, id, partial);
  return id;
}

// Terms are looked up by `e`, and a new one is stored as a clone under the next id. The stored
// copy's address is kept in `expr_by_id` and used as the term's stable form from then on. Its free
// names are filled in lazily by expr_free_by_id.
std::pair<const Expr*, uint32_t> intern_expr(RwElabContext& ctx, const Expr& e) {
  RwElabShare& s = *ctx.share;
  auto it = s.exprs.find(e);
  if (it == s.exprs.end()) {
    it = s.exprs.emplace(core::clone_expr(e), static_cast<uint32_t>(s.expr_by_id.size())).first;
    s.expr_by_id.push_back(&it->first);
    s.expr_free.emplace_back();
  }
  return {&it->first, it->second};
}

namespace {

// The free names of an interned term, computed once per id on first use.
const std::vector<Symbol>& expr_free_by_id(RwElabContext& ctx, uint32_t id) {
  RwElabShare& s = *ctx.share;
  if (!s.expr_free[id]) s.expr_free[id] = node_facts(ctx, *s.expr_by_id[id]).free;
  return *s.expr_free[id];
}

// Whether a definition's body draws random numbers; a definition reached
// again while its own body is scanned contributes nothing, and a name
// defined two ways counts as drawing.
bool definition_is_random(RwElabContext& ctx, std::string_view name) {
  // A name the program defines two ways may mean either definition.
  if (ctx.ambiguous_names && ctx.ambiguous_names->count(name)) return true;
  // An unknown name, or one with no definition, draws nothing.
  if (!ctx.definitions) return false;
  auto def = ctx.definitions->find(name);
  if (def == ctx.definitions->end() || !def->second) return false;
  auto known = ctx.share->random_definitions.find(name);
  if (known != ctx.share->random_definitions.end()) return known->second;
  // Marked as not drawing before its body is scanned. A recursive call reached during the scan
  // reads false and ends, rather than scanning the body again without end.
  ctx.share->random_definitions.emplace(std::string(name), false);
  const bool random = node_facts(ctx, *def->second->body.body).random;
  ctx.share->random_definitions[std::string(name)] = random;
  return random;
}

}  // namespace

// Post-order over the term with an explicit stack: terms may be deeper than
// the C stack allows recursion.
const NodeFacts& node_facts(RwElabContext& ctx, const Expr& root) {
  // Facts are keyed by node address, so they hold for as long as the term lives unchanged at that
  // address.
  auto& table = ctx.share->node_facts;
  if (auto it = table.find(&root); it != table.end()) return it->second;
  struct Item {
    const Expr* e;
    bool expanded;
  };
  std::vector<Item> stack{{&root, false}};
  std::vector<const Expr*> kids;
  while (!stack.empty()) {
    Item it = stack.back();
    // A node pushed twice, through a shared child, is done the first time and skipped after.
    if (table.count(it.e)) {
      stack.pop_back();
      continue;
    }
    kids.clear();
    core::any_child(*it.e, [&](const Expr& c) {
      kids.push_back(&c);
      return false;
    });
    // On its first visit a node pushes its children that have no facts yet and stays on the stack.
    // Its own facts are computed on the second visit, after all its children's.
    if (!it.expanded) {
      stack.back().expanded = true;
      for (const Expr* k : kids) {
        if (!table.count(k)) stack.push_back({k, false});
      }
      continue;
    }
    stack.pop_back();
    NodeFacts f;
    const Expr& e = *it.e;
    // For a lambda or a let, only names free in the body are filtered by its binders. A let's
    // value keeps every free name, so the let binds nothing in its own value.
    const std::vector<std::string>* bound = nullptr;
    const Expr* bound_in = nullptr;
    if (const auto* lam = core::as<Expr::Lam>(e)) {
      bound = &lam->params;
      bound_in = lam->body.get();
    } else if (const auto* let = core::as<Expr::Let>(e)) {
      bound = &let->names;
      bound_in = let->body.get();
    }
    for (const Expr* k : kids) {
      const NodeFacts& kf = table.at(k);
      f.random = f.random || kf.random;
      for (Symbol s : kf.free) {
        if (k == bound_in && std::find(bound->begin(), bound->end(), s.str()) != bound->end()) continue;
        f.free.push_back(s);
      }
    }
    // A variable adds its own name, qualified or not.
    if (const auto* v = core::as<Expr::Var>(e)) f.free.push_back(Symbol::intern(v->name));
    // With at most one child the list is already free of duplicates. Otherwise the names are
    // sorted by symbol id and made unique.
    if (kids.size() > 1) {
      std::sort(f.free.begin(), f.free.end(), [](Symbol a, Symbol b) { return a.id() < b.id(); });
      f.free.erase(std::unique(f.free.begin(), f.free.end()), f.free.end());
    }
    if (const auto* app = core::as<Expr::App>(e)) {
      if (const auto* head = core::as<Expr::Var>(*app->head)) {
        // A call draws when its head is a random builtin or an unqualified name whose definition
        // draws. Qualified heads are only checked as builtins.
        if (is_random_head(head->name) || (!head->qualifier && definition_is_random(ctx, head->name))) {
          f.random = true;
        }
      }
    }
    table.emplace(&e, std::move(f));
  }
  return table.at(&root);
}

namespace {

// The key of `term` with expected type id `expected` (0: none) in the
// current frame: the node, the expected type, the inline stack (which fixes
// the environment), and for every name its elaboration may depend on (its
// free names, those of the expected type, and those of their local types)
// the name, its local type and, unless `typing_only`, its meaning in scope.
void build_key(RwElabContext& ctx, const Expr& term, uint32_t expected, std::vector<uint64_t>& key,
               bool typing_only = false) {
  // Layout: address, expected id (0 for none, else the interned id plus 1), inline id. Then for
  // each name: its symbol id, its resolution code unless `typing_only`, and its local type's id
  // plus 1 (0 when it has none).
  key.clear();
  key.push_back(ptr_bits(&term));
  key.push_back(expected);
  key.push_back(ctx.share->inline_id);
  std::vector<Symbol> names = node_facts(ctx, term).free;
  if (expected != 0) {
    for (Symbol s : expr_free_by_id(ctx, expected - 1)) {
      if (!contains_symbol(names, s)) names.push_back(s);
    }
  }
  // `names` grows during the loop, because each local type's free names are appended. The index
  // loop survives the reallocation. Example: for `x` with x : Tensor[f32][[n]], the names become
  // [x, n], and both get entries.
  for (size_t i = 0; i < names.size(); ++i) {
    const Symbol name = names[i];
    key.push_back(name.id());
    if (!typing_only) key.push_back(resolution_code(ctx, name.str()));
    const Expr* lt = ctx.local_types.find(name.str());
    if (!lt) {
      key.push_back(0);
      continue;
    }
    const uint32_t tid = intern_expr(ctx, *lt).second;
    key.push_back(uint64_t{tid} + 1);
    for (Symbol s : expr_free_by_id(ctx, tid)) {
      if (!contains_symbol(names, s)) names.push_back(s);
    }
  }
}

}  // namespace

const Result<Expr>& infer_type(RwElabContext& ctx, const Expr& term) {
  // Inference reads local types and the environment, never the scope.
  std::vector<uint64_t> key;
  // The typing-only key leaves out resolution codes, so the same term under differently resolved
  // but equally typed names shares one inference.
  build_key(ctx, term, 0, key, true);
  auto& memo = ctx.share->inferred;
  auto it = memo.find(key);
  if (it == memo.end()) {
    // A failed inference is memoised too. The caller gets a reference into the memo.
    it = memo.emplace(std::move(key), core::type_check_infer(term, ctx.local_types, ctx.env)).first;
  }
  return it->second;
}

Frame current_frame(const RwElabContext& ctx) {
  // A copy of the scopes, the local types and the environment, with the inline id. It is stored
  // with a substitution so its term can later be elaborated where it was written.
  return Frame{ctx.scopes, ctx.local_types, ctx.env, ctx.share->inline_id};
}

uint32_t make_substitution(RwElabContext& ctx, const Expr& term) {
  std::vector<uint64_t> key;
  build_key(ctx, term, 0, key);
  RwElabShare& s = *ctx.share;
  // Substitutions with equal keys share one identity, the number given when that key was first
  // seen. Each call still appends its own record and returns that record's index.
  auto [it, fresh] = s.substitution_ids.try_emplace(std::move(key), static_cast<uint32_t>(s.substitution_ids.size()));
  s.substitutions.push_back(Substitution{&term, current_frame(ctx), it->second});
  return static_cast<uint32_t>(s.substitutions.size() - 1);
}

// The inline stack is refreshed from the level's names along with the id.
void set_inline(RwElabContext& ctx, uint32_t id) {
  ctx.share->inline_id = id;
  ctx.inline_stack = ctx.share->inline_levels[id].names;
}

uint32_t inline_child(RwElabContext& ctx, const Expr::App& site, const std::string& name) {
  RwElabShare& s = *ctx.share;
  // One level per parent level and call site, numbered by its index in `inline_levels`. Its names
  // are the parent's plus `name`. This only finds or makes the level; set_inline enters it.
  auto [it, fresh] = s.inline_ids.try_emplace({s.inline_id, &site}, static_cast<uint32_t>(s.inline_levels.size()));
  if (fresh) {
    std::vector<std::string> names = s.inline_levels[s.inline_id].names;
    names.push_back(name);
    s.inline_levels.push_back(InlineLevel{s.inline_id, &site, std::move(names)});
  }
  return it->second;
}

// Enters `frame` for its lifetime, and the destructor puts back the frame and inline stack saved
// here.
FrameSwitch::FrameSwitch(RwElabContext& ctx, const Frame& frame)
    : ctx_(ctx), saved_(current_frame(ctx)), saved_stack_(ctx.inline_stack) {
  ctx.scopes = frame.scopes;
  ctx.local_types = frame.local_types;
  ctx.env = frame.env;
  set_inline(ctx, frame.inline_id);
}

FrameSwitch::~FrameSwitch() {
  ctx_.scopes = std::move(saved_.scopes);
  ctx_.local_types = std::move(saved_.local_types);
  ctx_.env = std::move(saved_.env);
  ctx_.share->inline_id = saved_.inline_id;
  ctx_.inline_stack = std::move(saved_stack_);
}

bool is_todo(const Expr& e) { return core::is<Expr::Todo>(e); }

Expr expected_type(const RwElabContext& ctx, const Expr& term, const Expr* expected) {
  if (expected) return core::clone_expr(*expected);
  // A substituted name says what its term says, where that term was written.
  const Expr* t = &term;
  const RwScopes* scopes = &ctx.scopes;
  const core::Scope* local_types = &ctx.local_types;
  for (;;) {
    if (core::is<Expr::String>(*t)) return mk::string_t();
    if (const auto* m = core::as<Expr::InMemoryTensor>(*t)) return core::clone_expr(*m->ty);
    if (core::is<Expr::Int>(*t)) return mk::int_t(64);
    const auto* v = core::as<Expr::Var>(*t);
    if (!v || v->qualifier) return mk::todo();
    const RwScopeEntry* e = scopes->find(v->name);
    if (e && e->kind == RwScopeEntry::Kind::Substituted) {
      const Substitution& s = ctx.share->substitutions[e->substitution];
      t = s.term;
      scopes = &s.frame.scopes;
      local_types = &s.frame.local_types;
      continue;
    }
    if (const Expr* lt = local_types->find(v->name)) return core::clone_expr(*lt);
    return mk::todo();
  }
}

namespace {

// Elaboration recurses along the term (let chains and inlined bodies
// included); a term deeper than the stack allows is refused.
[[gnu::cold]] Step too_deep(RwElabContext& ctx) {
  // Reports the nesting limit as an UnsupportedExpression of this component.
  return fail(ctx, CoreError::UnsupportedExpression{std::string(kComponent), std::string(kNestedTooDeeply)});
}

// The rank of a value of type `t`: the length of a literal shape, 0 for a
// known type that is not a tensor, none otherwise.
std::optional<uint64_t> rank_of_type(const Expr& t, const core::Env& env) {
  // Example: Tensor[f32][[2, 3]] gives 2. A shape that does not evaluate to a literal list gives
  // none, as does a type that does not evaluate.
  Result<Expr> v = core::valof_expr(t, env);
  if (!v) return std::nullopt;
  switch (core::kind_of(*v)) {
    case core::ExprKind::TensorT: {
      Result<Expr> shape = core::valof_expr(*core::as<Expr::TensorT>(*v)->shape, env);
      if (!shape) return std::nullopt;
      if (const auto* l = core::as<Expr::List>(*shape)) return l->elems.size();
      return std::nullopt;
    }
    case core::ExprKind::IntT:
    case core::ExprKind::FloatT:
    case core::ExprKind::Bool:
    case core::ExprKind::StringT:
    case core::ExprKind::RecordT:
    case core::ExprKind::TupleT:
      return 0;
    default:
      return std::nullopt;
  }
}

Id binder_for(RwElabContext& ctx, const void* site, size_t index, const std::string& name) {
  RwElabShare& s = *ctx.share;
  // The call site of the current inline level goes into the binder's key. A lambda elaborated
  // twice at one level reuses its binder, while a helper body inlined at two call sites gets
  // separate binders.
  const void* call = s.inline_levels[s.inline_id].site;
  auto [it, fresh] = s.binders.try_emplace({site, index, call}, Id{});
  if (fresh) {
    // The counter suffix keeps the binder symbols of equal names distinct, e.g. `x#0` and `x#1`.
    const uint64_t n = ctx.binder_counter++;
    RwData d;
    d.sort = RwSort::Binder;
    it->second = add_with_data(ctx, RwNode::symbol(RwKind::Binder, Symbol::intern(format("{}#{}", name, n))), d);
  }
  return it->second;
}

// Opens one binder: the name's local type and scope entry.
void open_binder(RwElabContext& ctx, const std::string& name, const Expr& type, RwScopeEntry entry,
                 std::vector<RwSavedBinding>& saved) {
  // Only the old local type is saved. The scope entry is overwritten, and callers restore scopes
  // by copying back their own saved `outer`.
  const Expr* old = ctx.local_types.find(name);
  saved.push_back(RwSavedBinding{name, old ? std::optional<Expr>(core::clone_expr(*old)) : std::nullopt});
  ctx.local_types.insert(name, core::clone_expr(type));
  ctx.scopes.insert(name, entry);
}

RwNode node_of(RwKind kind, const std::vector<Id>& kids) { return RwNode(kind, std::span<const Id>(kids)); }

Step elab_let(RwElabContext& ctx, const Expr::Let& let, const Expr* expected) {
  // The value's type, when inference finds one.
  Expr value_type = mk::todo();
  if (const Result<Expr>& t = infer_type(ctx, *let.value)) value_type = core::clone_expr(*t);
  Step value = elab(ctx, *let.value, &value_type);
  if (!value) return std::nullopt;
  core::ExprList name_types;
  if (let.names.size() == 1) {
    name_types.push_back(core::clone_expr(value_type));
  } else {
    Result<Expr> v = core::valof_expr(value_type, ctx.env);
    const auto* tuple = v ? core::as<Expr::TupleT>(*v) : nullptr;
    for (size_t i = 0; i < let.names.size(); ++i) {
      name_types.push_back(tuple && tuple->elems.size() == let.names.size() ? core::clone_expr(tuple->elems[i])
                                                                            : mk::todo());
    }
  }
  // Children of the let node: the value, one binder per name, then the body.
  std::vector<Id> kids{*value};
  Step body;
  {
    const RwScopes outer = ctx.scopes;
    std::vector<RwSavedBinding> saved;
    for (size_t i = 0; i < let.names.size(); ++i) {
      Id b = binder_for(ctx, &let, i, let.names[i]);
      kids.push_back(b);
      open_binder(ctx, let.names[i], name_types[i], RwScopeEntry{RwScopeEntry::Kind::Binder, b, 0}, saved);
    }
    body = elab(ctx, *let.body, expected);
    // Scopes go back first by copy. The local types are then restored from what open_binder saved.
    ctx.scopes = outer;
    rw_elaborate_restore_bindings(ctx, std::move(saved));
  }
  if (!body) return std::nullopt;
  kids.push_back(*body);
  const Id let_class = add(ctx, node_of(RwKind::Let, kids));
  // The body with the name standing for the value, so that rules match
  // through the let; not when that would copy a random draw.
  if (let.names.size() == 1 && !node_facts(ctx, *let.value).random) {
    const uint32_t sub = make_substitution(ctx, *let.value);
    const RwScopes outer = ctx.scopes;
    std::vector<RwSavedBinding> saved;
    open_binder(ctx, let.names[0], value_type, RwScopeEntry{RwScopeEntry::Kind::Substituted, Id{}, sub}, saved);
    Step substituted = elab(ctx, *let.body, expected);
    ctx.scopes = outer;
    rw_elaborate_restore_bindings(ctx, std::move(saved));
    if (!substituted) return std::nullopt;
    // The let node and the substituted body become one class, so extraction may pick either form.
    ctx.egraph.unite(let_class, *substituted);
  }
  return let_class;
}

Step elab_slice_bound(RwElabContext& ctx, const core::SliceBound& b) {
  // Default bounds become named leaves, so equal defaults share a class.
  if (std::holds_alternative<core::SliceBound::DefaultStart>(b.v)) {
    return add(ctx, RwNode::symbol(RwKind::Op, Symbol::intern("default_start")));
  }
  if (std::holds_alternative<core::SliceBound::DefaultStop>(b.v)) {
    return add(ctx, RwNode::symbol(RwKind::Op, Symbol::intern("default_stop")));
  }
  return elab(ctx, *std::get<core::ExprBox>(b.v), nullptr);
}

Step elab_tensor_index(RwElabContext& ctx, const Expr::TensorIndex& index) {
  // The receiver and every selector are elaborated with no expected type.
  Step receiver = elab(ctx, *index.receiver, nullptr);
  if (!receiver) return std::nullopt;
  std::vector<Id> kids{*receiver};
  for (const core::IndexSelector& sel : index.selectors) {
    // All becomes `index_all` and a slice becomes IndexSlice(start, stop). At and Take become an
    // App of `index_at` or `index_take` over their argument.
    if (std::holds_alternative<core::IndexSelector::All>(sel.v)) {
      kids.push_back(add(ctx, RwNode::symbol(RwKind::Op, Symbol::intern("index_all"))));
      continue;
    }
    if (const auto* sl = std::get_if<core::IndexSelector::Slice>(&sel.v)) {
      Step start = elab_slice_bound(ctx, sl->start);
      if (!start) return std::nullopt;
      Step stop = elab_slice_bound(ctx, sl->stop);
      if (!stop) return std::nullopt;
      kids.push_back(add(ctx, RwNode(RwKind::IndexSlice, {*start, *stop})));
      continue;
    }
    const auto* at = std::get_if<core::IndexSelector::At>(&sel.v);
    const Expr& e = at ? *at->index : *std::get<core::IndexSelector::Take>(sel.v).indices;
    const Id head = add(ctx, RwNode::symbol(RwKind::Op, Symbol::intern(at ? "index_at" : "index_take")));
    Step arg = elab(ctx, e, nullptr);
    if (!arg) return std::nullopt;
    kids.push_back(add(ctx, RwNode(RwKind::App, {head, *arg})));
  }
  return add(ctx, node_of(RwKind::TensorIndex, kids));
}

Step elab_elements(RwElabContext& ctx, RwKind kind, const core::ExprList& elems,
                   const core::ExprList* expected_elems) {
  std::vector<Id> kids;
  kids.reserve(elems.size());
  for (size_t i = 0; i < elems.size(); ++i) {
    // An element past the end of the expected list, or with no expected list, gets no expected
    // type.
    const Expr* want = expected_elems && i < expected_elems->size() ? &(*expected_elems)[i] : nullptr;
    Step c = elab(ctx, elems[i], want);
    if (!c) return std::nullopt;
    kids.push_back(*c);
  }
  return add(ctx, node_of(kind, kids));
}

Step elab_fields(RwElabContext& ctx, RwKind kind, const core::RecordFields& fields, const core::RecordFields* expected,
                 bool types) {
  std::vector<Id> kids;
  kids.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    const Expr* want = nullptr;
    if (expected) {
      // A field's expected type is found by name. A field the expected record lacks gets none.
      for (const auto& [n, t] : *expected) {
        if (n == name) {
          want = &t;
          break;
        }
      }
    }
    // Each field becomes Field(label, value) with the label as a String node. With `types` set,
    // the values are elaborated as types (a record type).
    const Id label = add(ctx, RwNode::symbol(RwKind::String, Symbol::intern(name)));
    Step v = types ? elab_type(ctx, value) : elab(ctx, value, want);
    if (!v) return std::nullopt;
    kids.push_back(add(ctx, RwNode(RwKind::Field, {label, *v})));
  }
  return add(ctx, node_of(kind, kids));
}

// The term's node and children; the caller annotates.
Step elab_term(RwElabContext& ctx, const Expr& term, const Expr* expected) {
  switch (core::kind_of(term)) {
    case core::ExprKind::Var: {
      const auto& v = *core::as<Expr::Var>(term);
      // A qualified name is a free name spelled `qualifier::name` and never looks at the scope.
      if (v.qualifier) return add(ctx, RwNode::symbol(RwKind::FreeVar, Symbol::intern(*v.qualifier + "::" + v.name)));
      // (A substituted name never gets here: `elab` enters its term.)
      const RwScopeEntry* e = ctx.scopes.find(v.name);
      // A binder in scope gives a node over that binder's class. An unbound name is a free name by
      // its text.
      if (e && e->kind == RwScopeEntry::Kind::Binder) return add(ctx, RwNode(RwKind::BoundVar, {e->binder}));
      return add(ctx, RwNode::symbol(RwKind::FreeVar, Symbol::intern(v.name)));
    }
    case core::ExprKind::Lam: {
      const auto& lam = *core::as<Expr::Lam>(term);
      const auto* pi = expected ? core::as<Expr::Pi>(*expected) : nullptr;
      if (!pi) return elab_lambda(ctx, lam, {}, nullptr);
      core::ExprList params;
      for (const core::ExplicitParam& p : pi->explicit_params) params.push_back(core::clone_expr(*p.ty));
      return elab_lambda(ctx, lam, params, pi->result.get());
    }
    case core::ExprKind::Let: return elab_let(ctx, *core::as<Expr::Let>(term), expected);
    case core::ExprKind::App: return elab_named_app(ctx, *core::as<Expr::App>(term), expected);
    case core::ExprKind::TensorIndex: return elab_tensor_index(ctx, *core::as<Expr::TensorIndex>(term));
    case core::ExprKind::Tensor: return elab_elements(ctx, RwKind::Tensor, core::as<Expr::Tensor>(term)->elems, nullptr);
    case core::ExprKind::List: return elab_elements(ctx, RwKind::List, core::as<Expr::List>(term)->elems, nullptr);
    case core::ExprKind::Tuple: {
      const auto* want = expected ? core::as<Expr::TupleT>(*expected) : nullptr;
      return elab_elements(ctx, RwKind::Tuple, core::as<Expr::Tuple>(term)->elems, want ? &want->elems : nullptr);
    }
    case core::ExprKind::Record: {
      const auto* want = expected ? core::as<Expr::RecordT>(*expected) : nullptr;
      return elab_fields(ctx, RwKind::Record, core::as<Expr::Record>(term)->fields, want ? &want->fields : nullptr,
                         false);
    }
    case core::ExprKind::If: {
      const auto& n = *core::as<Expr::If>(term);
      // The condition has no expected type, while both branches get the if's own.
      Step c = elab(ctx, *n.cond, nullptr);
      if (!c) return std::nullopt;
      Step t = elab(ctx, *n.then, expected);
      if (!t) return std::nullopt;
      Step e = elab(ctx, *n.else_, expected);
      if (!e) return std::nullopt;
      return add(ctx, RwNode(RwKind::If, {*c, *t, *e}));
    }
    case core::ExprKind::Unknown: return add(ctx, RwNode::unknown(core::as<Expr::Unknown>(term)->id));
    case core::ExprKind::Int: return add(ctx, RwNode::int_literal(core::as<Expr::Int>(term)->value));
    case core::ExprKind::Float:
      // Floats go in by their text, so equal values share one symbol.
      return add(ctx, RwNode::symbol(RwKind::Float, Symbol::intern(rw_float_text(core::as<Expr::Float>(term)->value))));
    case core::ExprKind::String:
      return add(ctx, RwNode::symbol(RwKind::String, Symbol::intern(core::as<Expr::String>(term)->value)));
    case core::ExprKind::Todo: return add(ctx, RwNode::symbol(RwKind::Op, ctx.share->todo_op));
    case core::ExprKind::InMemoryTensor: return add(ctx, RwNode::symbol(RwKind::Op, Symbol::intern("InMemoryTensor")));
    // Every kind not listed here is elaborated as a type.
    default: return elab_type(ctx, term);
  }
}

// Terms whose classes `elab` leaves unannotated, since they are types and not values.
bool is_type_term(const Expr& e) {
  switch (core::kind_of(e)) {
    case core::ExprKind::Pi:
    case core::ExprKind::TensorT:
    case core::ExprKind::ListT:
    case core::ExprKind::RecordT:
    case core::ExprKind::U:
    case core::ExprKind::Bool:
    case core::ExprKind::IntT:
    case core::ExprKind::FloatT:
    case core::ExprKind::StringT:
    case core::ExprKind::TupleT:
      return true;
    default:
      return false;
  }
}

// The type's node over its parts; `type` is a stable (interned) term.
Step elab_type_node(RwElabContext& ctx, const Expr& type) {
  switch (core::kind_of(type)) {
    case core::ExprKind::Pi: {
      const auto& pi = *core::as<Expr::Pi>(type);
      std::vector<Id> kids;
      // Children: the implicit parameters' types, the explicit parameters' types, then the result,
      // all elaborated as types.
      for (const core::ImplicitParam& p : pi.implicit_params) {
        Step c = elab_type(ctx, *p.ty);
        if (!c) return std::nullopt;
        kids.push_back(*c);
      }
      for (const core::ExplicitParam& p : pi.explicit_params) {
        Step c = elab_type(ctx, *p.ty);
        if (!c) return std::nullopt;
        kids.push_back(*c);
      }
      Step r = elab_type(ctx, *pi.result);
      if (!r) return std::nullopt;
      kids.push_back(*r);
      return add(ctx, node_of(RwKind::Pi, kids));
    }
    case core::ExprKind::TensorT: {
      const auto& t = *core::as<Expr::TensorT>(type);
      Step elem = elab_type(ctx, *t.elem);
      if (!elem) return std::nullopt;
      Id shape;
      if (const auto* dims = core::as<Expr::List>(*t.shape)) {
        std::vector<Id> kids;
        for (const Expr& d : dims->elems) {
          // Literal dimensions become integer nodes directly. Other dimensions are elaborated as
          // terms, so a named dimension resolves through scope.
          if (const auto* i = core::as<Expr::Int>(d)) {
            kids.push_back(add(ctx, RwNode::int_literal(i->value)));
            continue;
          }
          Step c = elab(ctx, d, nullptr);
          if (!c) return std::nullopt;
          kids.push_back(*c);
        }
        shape = add(ctx, node_of(RwKind::Shape, kids));
      } else {
        Step c = elab(ctx, *t.shape, nullptr);
        if (!c) return std::nullopt;
        shape = add(ctx, RwNode(RwKind::OpaqueShape, {*c}));
      }
      return add(ctx, RwNode(RwKind::TensorT, {*elem, shape}));
    }
    case core::ExprKind::ListT: {
      Step elem = elab_type(ctx, *core::as<Expr::ListT>(type)->elem);
      if (!elem) return std::nullopt;
      return add(ctx, RwNode(RwKind::ListT, {*elem}));
    }
    case core::ExprKind::RecordT:
      return elab_fields(ctx, RwKind::RecordT, core::as<Expr::RecordT>(type)->fields, nullptr, true);
    case core::ExprKind::TupleT: {
      std::vector<Id> kids;
      for (const Expr& e : core::as<Expr::TupleT>(type)->elems) {
        Step c = elab_type(ctx, e);
        if (!c) return std::nullopt;
        kids.push_back(*c);
      }
      return add(ctx, node_of(RwKind::TupleT, kids));
    }
    case core::ExprKind::U: return add(ctx, RwNode(RwKind::TypeU));
    case core::ExprKind::Bool: return add(ctx, RwNode(RwKind::BoolT));
    case core::ExprKind::IntT: return add(ctx, RwNode::int_type(core::as<Expr::IntT>(type)->bits));
    case core::ExprKind::FloatT: {
      const auto& f = *core::as<Expr::FloatT>(type);
      // The symbol is the type's short spelling, e.g. `f32` or `bf16`.
      return add(ctx, RwNode::symbol(RwKind::FloatT, Symbol::intern(format(f.bfloat ? "bf{}" : "f{}", unsigned{f.bits}))));
    }
    case core::ExprKind::StringT: return add(ctx, RwNode(RwKind::StringT));
    default: {
      // Unknowns, Todo, names and anything unevaluated: one opaque class per
      // printed type.
      const Id op = add(ctx, RwNode::symbol(RwKind::Op, Symbol::intern("opaque_type:" + core::fmt_expr(type))));
      return add(ctx, RwNode(RwKind::App, {op}));
    }
  }
}

}  // namespace

Step elab_type(RwElabContext& ctx, const Expr& type) {
  if (stack_is_low()) return too_deep(ctx);
  if (over_limit(ctx)) return std::nullopt;
  // Types go in by a stable copy: their dimensions are elaborated as terms,
  // which are memoised by node.
  const auto [stable, id] = intern_expr(ctx, type);
  // Only a closed type, one with no free names, has a class that does not depend on scope. Such a
  // class is cached by intern id with its rank, and a hit returns the class's current
  // representative.
  const bool closed = node_facts(ctx, *stable).free.empty();
  if (closed) {
    auto it = ctx.share->closed_types.find(id);
    if (it != ctx.share->closed_types.end()) return ctx.egraph.find(it->second.first);
  }
  Step c = elab_type_node(ctx, *stable);
  if (c && closed) ctx.share->closed_types.emplace(id, std::make_pair(*c, rank_of_type(*stable, ctx.env)));
  return c;
}

Step annotate(RwElabContext& ctx, Id c, const Expr& term, const Expr* expected) {
  // A term with no expected type is typed by expected_type. Either way the type is interned so a
  // cached rank can be found by its id.
  const auto [type, id] = expected ? intern_expr(ctx, *expected) : intern_expr(ctx, expected_type(ctx, term, nullptr));
  Step tc = elab_type(ctx, *type);
  if (!tc) return std::nullopt;
  std::optional<uint64_t> rank;
  auto closed = ctx.share->closed_types.find(id);
  if (closed != ctx.share->closed_types.end()) {
    rank = closed->second.second;
  } else {
    rank = rank_of_type(*type, ctx.env);
  }
  RwData d;
  d.sort = RwSort::Value;
  d.ty = RwFact<Id>::known(*tc);
  // An unknown rank is left unset rather than stored as a value.
  if (rank) d.rank = RwFact<uint64_t>::known(*rank);
  d.extractable = true;
  d.draws = node_facts(ctx, term).random;
  merge_data(ctx, c, d);
  return c;
}

Step elab(RwElabContext& ctx, const Expr& term, const Expr* expected) {
  if (stack_is_low()) return too_deep(ctx);
  if (over_limit(ctx)) return std::nullopt;
  // A substituted name is its term, elaborated where it was written.
  if (const auto* v = core::as<Expr::Var>(term); v && !v->qualifier) {
    const RwScopeEntry* e = ctx.scopes.find(v->name);
    if (e && e->kind == RwScopeEntry::Kind::Substituted) {
      // Copied, not referenced: elaborating the term may append to `substitutions` and move its
      // storage.
      const Substitution s = ctx.share->substitutions[e->substitution];
      FrameSwitch in(ctx, s.frame);
      return elab(ctx, *s.term, expected);
    }
  }
  uint32_t expected_id = 0;
  if (expected) {
    // The interned copy replaces `expected`, so the memo key's id and the pointer passed on name
    // one stable term.
    const auto [stable, id] = intern_expr(ctx, *expected);
    expected = stable;
    expected_id = id + 1;
  }
  std::vector<uint64_t> key;
  build_key(ctx, term, expected_id, key);
  // A hit returns the class's current representative, which may have changed through unions since
  // it was stored.
  if (auto hit = ctx.share->memo.find(key); hit != ctx.share->memo.end()) return ctx.egraph.find(hit->second);
  Step c = elab_term(ctx, term, expected);
  if (c && !is_type_term(term)) c = annotate(ctx, *c, term, expected);
  if (!c) return std::nullopt;
  // Only a successful result is memoised, so a failure is tried again on the next visit.
  ctx.share->memo.emplace(std::move(key), *c);
  return c;
}

Step elab_lambda(RwElabContext& ctx, const core::LamData& lam, std::span<const Expr> param_types,
                 const Expr* body_type) {
  std::vector<Id> kids;
  kids.reserve(lam.params.size() + 1);
  const RwScopes outer = ctx.scopes;
  std::vector<RwSavedBinding> saved;
  const Expr todo = mk::todo();
  for (size_t i = 0; i < lam.params.size(); ++i) {
    const Id b = binder_for(ctx, &lam, i, lam.params[i]);
    kids.push_back(b);
    open_binder(ctx, lam.params[i], i < param_types.size() ? param_types[i] : todo,
                RwScopeEntry{RwScopeEntry::Kind::Binder, b, 0}, saved);
  }
  Step body = elab(ctx, *lam.body, body_type);
  ctx.scopes = outer;
  rw_elaborate_restore_bindings(ctx, std::move(saved));
  if (!body) return std::nullopt;
  kids.push_back(*body);
  return add(ctx, node_of(RwKind::Lam, kids));
}

namespace {

// An axis written as a number: an integer literal, or a negated one, which
// the source's -3 becomes (`__neg__`(3)), read as the literal it stands for
// as indices read it. Anything else is no constant axis.
std::optional<int64_t> axis_literal(const Expr& a) {
  if (const auto* i = core::as<Expr::Int>(a)) return i->value;
  const auto* app = core::as<Expr::App>(a);
  if (!app || app->args.size() != 1) return std::nullopt;
  const auto* head = core::as<Expr::Var>(*app->head);
  const auto* i = core::as<Expr::Int>(app->args[0]);
  if (!head || head->qualifier || head->name != "__neg__" || !i) return std::nullopt;
  // Negating the smallest int64 would overflow, so it is not a constant axis.
  if (i->value == std::numeric_limits<int64_t>::min()) return std::nullopt;
  // Example: `__neg__`(3) reads as -3.
  return -i->value;
}

}  // namespace

Step elab_axes(RwElabContext& ctx, std::span<const Expr> axes) {
  std::vector<Id> kids;
  kids.reserve(axes.size());
  for (const Expr& a : axes) {
    if (const std::optional<int64_t> k = axis_literal(a)) {
      // Literal axes go in as integer nodes, so -3 is the literal -3 and not a negation call.
      kids.push_back(add(ctx, RwNode::int_literal(*k)));
      continue;
    }
    Step c = elab(ctx, a, nullptr);
    if (!c) return std::nullopt;
    kids.push_back(*c);
  }
  RwData d;
  // Only when every child is a constant integer does the class become an AxisSpec with those axes.
  // Otherwise empty data is merged.
  if (auto constants = rw_analysis_collect_const_ints(ctx.egraph, kids)) {
    d.sort = RwSort::AxisSpec;
    d.axes = RwFact<std::vector<int64_t>>::known(std::move(*constants));
    d.extractable = true;
  }
  return add_with_data(ctx, node_of(RwKind::Axes, kids), d);
}

Step elab_axes_argument(RwElabContext& ctx, const Expr& term) {
  // A list gives one axis per element. Any other term is a single axis.
  if (const auto* l = core::as<Expr::List>(term)) return elab_axes(ctx, l->elems);
  return elab_axes(ctx, std::span<const Expr>(&term, 1));
}

CoreError take_error(RwElabContext& ctx) {
  // The recorded error is moved out. Without one, the node limit or a generic failure is reported.
  if (ctx.share->error) return std::move(*ctx.share->error);
  return CoreError::UnsupportedExpression{std::string(kComponent),
                                          ctx.share->node_limit ? "the e-graph reached its node limit"
                                                                : "elaboration failed"};
}

}  // namespace elab_detail

using namespace elab_detail;

namespace {

Result<Id> finish(RwElabContext& ctx, Step s) {
  if (s) return *s;
  return take_error(ctx);
}

}  // namespace

RwElabContext rw_elab_context_new(core::Scope local_types, core::Env env,
                                  std::shared_ptr<const RwDefinitions> definitions) {
  RwElabContext ctx;
  ctx.local_types = std::move(local_types);
  ctx.env = std::move(env);
  ctx.definitions = std::move(definitions);
  ctx.share.reset(new RwElabShare());
  // Level 0 is the body itself: no parent, no call site, no inlined names.
  ctx.share->inline_levels.push_back(InlineLevel{0, nullptr, {}});
  ctx.share->todo_op = Symbol::intern("Todo");
  return ctx;
}

bool rw_elab_node_limit_reached(const RwElabContext& ctx) { return ctx.share->node_limit; }

Expected<Id, RwElabFailure> rw_elaborate_candidate(RwElabContext& ctx, const Expr& term, const Expr* expected) {
  Step s = elab(ctx, term, expected);
  if (s) return *s;
  // Hitting the node limit is told apart from a rejection and carries no error.
  if (ctx.share->node_limit) return RwElabFailure{RwElabStop::NodeLimit, std::nullopt};
  return RwElabFailure{RwElabStop::Rejected, take_error(ctx)};
}

Result<Id> rw_elaborate_expr(RwElabContext& ctx, const Expr& term, const Expr* expected) {
  return finish(ctx, elab(ctx, term, expected));
}

Result<Id> rw_elaborate_type(RwElabContext& ctx, const Expr& type) { return finish(ctx, elab_type(ctx, type)); }

Result<Id> rw_annotate_class_type(RwElabContext& ctx, Id c, const Expr& term, const Expr* expected) {
  return finish(ctx, annotate(ctx, c, term, expected));
}

Expr rw_expected_type_of(const RwElabContext& ctx, const Expr& term, const Expr* expected) {
  return expected_type(ctx, term, expected);
}

Result<Id> rw_elaborate_lambda(RwElabContext& ctx, const core::LamData& lam, std::span<const Expr> param_types,
                               const Expr* body_type) {
  return finish(ctx, elab_lambda(ctx, lam, param_types, body_type));
}

Result<Id> rw_elaborate_let(RwElabContext& ctx, const Expr::Let& let, const Expr* expected) {
  return finish(ctx, elab_let(ctx, let, expected));
}

Result<Id> rw_elaborate_tensor_index(RwElabContext& ctx, const Expr::TensorIndex& index) {
  return finish(ctx, elab_tensor_index(ctx, index));
}

Result<Id> rw_elaborate_slice_bound(RwElabContext& ctx, const core::SliceBound& bound) {
  return finish(ctx, elab_slice_bound(ctx, bound));
}

Result<Id> rw_elaborate_axes(RwElabContext& ctx, std::span<const Expr> axes) { return finish(ctx, elab_axes(ctx, axes)); }

Result<Id> rw_elaborate_axes_argument(RwElabContext& ctx, const Expr& term) {
  return finish(ctx, elab_axes_argument(ctx, term));
}

Id rw_add_node_with_data(RwElabContext& ctx, RwNode node, const RwData& partial) {
  return add_with_data(ctx, std::move(node), partial);
}

std::optional<RwScopeEntry> rw_scope_lookup(const RwScopes& scopes, std::string_view name) {
  if (const RwScopeEntry* e = scopes.find(name)) return *e;
  return std::nullopt;
}

void rw_elaborate_restore_bindings(RwElabContext& ctx, std::vector<RwSavedBinding> saved) {
  // Restored last first, so a name saved twice ends with its outermost type. Scopes are not
  // touched here.
  for (size_t i = saved.size(); i-- > 0;) {
    RwSavedBinding& b = saved[i];
    if (b.old_type) {
      ctx.local_types.insert(b.name, std::move(*b.old_type));
    } else {
      ctx.local_types.erase(b.name);
    }
  }
}

Result<Expr> rw_elaborate_map_slice_type(const Expr& type, const core::Env& env) {
  TRY_ASSIGN(Expr v, core::valof_expr(type, env));
  const auto* t = core::as<Expr::TensorT>(v);
  if (!t) return mk::todo();
  TRY_ASSIGN(Expr shape, core::valof_expr(*t->shape, env));
  const auto* dims = core::as<Expr::List>(shape);
  if (!dims || dims->elems.empty()) return mk::todo();
  // Example: [4] gives the element type f32, and [4, 2] gives Tensor[f32][[2]].
  if (dims->elems.size() == 1) return core::clone_expr(*t->elem);
  core::ExprList rest(dims->elems.begin() + 1, dims->elems.end());
  return mk::tensor_t(core::clone_expr(*t->elem), mk::list(std::move(rest)));
}

std::string rw_float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  const DecimalDigits d = shortest_digits(v);
  std::string out = d.negative ? "-" : "";
  const double a = std::fabs(v);
  // Scientific form for |v| ≥ 1e16 or 0 < |v| < 1e-4: the first digit, then a point and the rest,
  // then `e` and the exponent less one. Example: 2.5e-5 has digits "25" and exponent -4, giving
  // "2.5e-5".
  if (a >= 1e16 || (a != 0 && a < 1e-4)) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    format_to(out, "e{}", d.exponent - 1);
    return out;
  }
  // Plain decimal: the point sits after `exponent` digits.
  if (d.exponent <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent), '0');
    out += d.digits;
    return out;
  }
  const size_t whole = static_cast<size_t>(d.exponent);
  // Example: 100 has digits "1" and exponent 3, giving "100.0". 1.5 has digits "15" and exponent
  // 1, giving "1.5".
  if (d.digits.size() <= whole) {
    out += d.digits;
    out.append(whole - d.digits.size(), '0');
    out += ".0";
  } else {
    out.append(d.digits, 0, whole);
    out.push_back('.');
    out.append(d.digits, whole);
  }
  return out;
}

}  // namespace ormik::backends::jax::rewriter
