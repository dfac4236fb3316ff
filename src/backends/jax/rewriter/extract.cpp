/*
 * Turns the cheapest term of an e-graph class back into a core expression. `rw_cost` prices each
 * node for the extractor. `rw_extract_best` takes the extractor's flat term, whose last entry is
 * the root. It rejects nodes meant only for matching, checks the tree size against a limit, and
 * then walks the term recursively through `rw_extract_expr`. That walk carries a binder scope
 * mapping binder indices to chosen names, plus an `RwExtractNaming` shared by the whole walk. The
 * naming holds the sorted free names, a counter for fresh names and the recursion depth. Binder
 * names reuse the part of each binder token before `#` unless that clashes with a name already in
 * scope, a sibling or a free name. Types, axes and slice bounds have their own extractors, and
 * those start from an empty scope.
 */
#include "backends/jax/rewriter/extract.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "backends/jax/rewriter/driver.h"
#include "core/builtins.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"

namespace ormik::backends::jax::rewriter {

using core::BuiltinId;
using core::Expr;
using core::ExprList;
using core::Result;
using egraph::Cost;
using egraph::saturating_add;
namespace mk = core::mk;

// Cost of one node given the costs already chosen for its children. Most kinds add an own cost to
// the saturating sum of their children: elementwise arithmetic adds 3, reductions 20, indexing 25,
// `map` 50 and everything else 1. For example, `(+ a b)` over two leaves costs 3 + 1 + 1 = 5.
// Binders and the three fused kinds cost 0 whatever their children cost. `Seq`, `Pad2d` and
// `Window2d` cost `kRwMatchingOnlyCost` and ignore their children.
Cost rw_cost(const RwNode& node, std::span<const Cost> child_costs) {
  auto plus_children = [&](Cost own) {
    for (Cost c : child_costs) own = saturating_add(own, c);
    return own;
  };
  switch (node.kind()) {
    case RwKind::Binder:
    case RwKind::DotGeneral:
    case RwKind::ConvGeneralDilated:
    case RwKind::ReduceWindowAvg:
      return 0;
    case RwKind::Seq:
    case RwKind::Pad2d:
    case RwKind::Window2d:
      return kRwMatchingOnlyCost;
    case RwKind::TensorIndex: return plus_children(25);
    case RwKind::Add:
    case RwKind::Sub:
    case RwKind::Mul:
    case RwKind::Div:
      return plus_children(3);
    case RwKind::Sum:
    case RwKind::Avg:
    case RwKind::Max:
    case RwKind::Min:
      return plus_children(20);
    case RwKind::Map: return plus_children(50);
    default: return plus_children(1);
  }
}

namespace {

// These three kinds have no conversion to a core expression; `convert` errors on them.
bool is_matching_only(RwKind k) { return k == RwKind::Seq || k == RwKind::Pad2d || k == RwKind::Window2d; }

}  // namespace

Result<Expr> rw_extract_best(const RwEGraph& g, Id root, size_t max_nodes) {
  // The caller's limit never exceeds `kRwMaxExtractedNodes`.
  max_nodes = std::min(max_nodes, kRwMaxExtractedNodes);
  const RwCostFunction cost;
  const egraph::Extractor<RwLang, RwAnalysis> extractor(g, cost);
  auto best = extractor.extract(root);
  if (!best) return rewriter_error(std::move(best.error().message));
  const RwFlatTerm& term = best->term;
  // A best term containing any matching-only node is refused as a whole before any conversion
  // starts.
  if (std::any_of(term.begin(), term.end(), [](const RwNode& n) { return is_matching_only(n.kind()); })) {
    return rewriter_error("matching-only semantic nodes cannot be extracted");
  }
  // The size of the tree the flat term stands for, before building any of it.
  std::vector<size_t> size(term.size());
  // `size[c.value]` is read for each child, so every child must come earlier in the term than its
  // parent. A subterm used twice counts twice. For `(* x x)` with a leaf `x` this gives 1 + 1 + 1
  // = 3. Clamping to `max_nodes + 1` keeps the sums from overflowing when sharing would make the
  // tree exponentially large.
  for (size_t k = 0; k < term.size(); ++k) {
    size[k] = 1;
    for (Id c : term[k].children()) size[k] = std::min(size[k] + size[c.value], max_nodes + 1);
  }
  if (size.back() > max_nodes) return rewriter_error(format("extracted term has more than {} nodes", max_nodes));
  // Free names are collected first so that no fresh binder name can capture one of them.
  RwExtractNaming naming = rw_extract_naming(term);
  // The last entry is the root, and it starts with no binders in scope.
  return rw_extract_expr(term, static_cast<uint32_t>(term.size() - 1), RwBinderScope{}, naming);
}

// ---------------------------------------------------------------------------
// Conversion

namespace {

const RwNode& node_at(const RwFlatTerm& term, uint32_t index) { return term[index]; }
// Index in the flat term of the `i`-th child of `n`.
uint32_t child(const RwNode& n, size_t i) { return n.children()[i].value; }
std::string display(const RwFlatTerm& term, uint32_t index) { return rw_lang_display(node_at(term, index)); }

Expr call(std::string_view name, ExprList args) { return mk::call(std::string(name), std::move(args)); }

// Each child from `first` on, by `convert`.
template <class F>
Result<ExprList> convert_children(const RwNode& n, size_t first, size_t last, F&& convert) {
  ExprList out;
  out.reserve(last - first);
  for (size_t i = first; i < last; ++i) {
    TRY_ASSIGN(Expr e, convert(child(n, i)));
    out.push_back(std::move(e));
  }
  return out;
}

Result<double> parse_float_atom(std::string_view text) {
  double value = 0;
  // The number must fill the whole atom: both a conversion error and trailing text are errors
  // naming the atom.
  const auto [ptr, ec] = read_double(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return rewriter_error_fmt(text, std::make_error_code(ec).message());
  if (ptr != text.data() + text.size()) return rewriter_error_fmt(text, "unexpected characters after the number");
  return value;
}

// A scope with `names` for `binders` in front of `outer`.
RwBinderScope enter(const RwBinderScope& outer, std::span<const Id> binders, std::vector<std::string> names) {
  // The new binders go in front of the outer entries, so a front-to-back search finds the
  // innermost binding first and shadowing works. `names` must have at least one entry per binder.
  RwBinderScope inner;
  inner.entries.reserve(binders.size() + outer.entries.size());
  for (size_t i = 0; i < binders.size(); ++i) inner.entries.emplace_back(binders[i].value, std::move(names[i]));
  inner.entries.insert(inner.entries.end(), outer.entries.begin(), outer.entries.end());
  return inner;
}

Result<Expr> convert_lam(const RwFlatTerm& term, const RwNode& n, const RwBinderScope& scope,
                         RwExtractNaming& naming) {
  if (n.child_count() == 0) return rewriter_error("empty lambda node");
  // Every child but the last is a binder; the last is the body. One child means a lambda with no
  // parameters.
  const std::span<const Id> binders = n.children().first(n.child_count() - 1);
  std::vector<std::string> names = rw_extract_binder_names(term, binders, scope, naming, "__rw_arg");
  // Copied before `names` is moved into the inner scope, because the lambda also needs them as its
  // parameter list.
  std::vector<std::string> params = names;
  const RwBinderScope inner = enter(scope, binders, std::move(names));
  TRY_ASSIGN(Expr body, rw_extract_expr(term, child(n, n.child_count() - 1), inner, naming));
  return mk::lam(std::move(params), std::move(body));
}

Result<Expr> convert_let(const RwFlatTerm& term, const RwNode& n, const RwBinderScope& scope,
                         RwExtractNaming& naming) {
  if (n.child_count() == 0) return rewriter_error("empty let node");
  if (n.child_count() == 1) return rewriter_error("let node missing body");
  // Children are the value, then the binders, then the body.
  const std::span<const Id> binders = n.children().subspan(1, n.child_count() - 2);
  std::vector<std::string> names = rw_extract_binder_names(term, binders, scope, naming, "__rw_let");
  // The value is converted in the outer scope, so the let's own binders are not visible in it.
  TRY_ASSIGN(Expr value, rw_extract_expr(term, child(n, 0), scope, naming));
  std::vector<std::string> let_names = names;
  const RwBinderScope inner = enter(scope, binders, std::move(names));
  TRY_ASSIGN(Expr body, rw_extract_expr(term, child(n, n.child_count() - 1), inner, naming));
  return mk::let(std::move(let_names), std::move(value), std::move(body));
}

Result<Expr> convert_fused(const RwFlatTerm& term, const RwNode& n, const RwBinderScope& scope,
                           RwExtractNaming& naming) {
  auto expr = [&](uint32_t i) { return rw_extract_expr(term, i, scope, naming); };
  const size_t count = n.child_count();
  switch (n.kind()) {
    case RwKind::DotGeneral: {
      // Seven children: two operands, four axis lists, then the result type.
      if (count != 7) return rewriter_error(format("dot_general expects 7 children, got {}", count));
      TRY_ASSIGN(ExprList args, convert_children(n, 0, 2, expr));
      for (size_t i = 2; i < 6; ++i) {
        // Axis lists are `Axes` nodes, converted to list literals with an empty scope.
        TRY_ASSIGN(Expr axes, rw_extract_axes_list(term, child(n, i)));
        args.push_back(std::move(axes));
      }
      TRY_ASSIGN(Expr type, rw_extract_type(term, child(n, 6)));
      args.push_back(std::move(type));
      return call(core::builtin_name(BuiltinId::DotGeneral), std::move(args));
    }
    case RwKind::ConvGeneralDilated: {
      // Seven operand children followed by the result type.
      if (count != 8) return rewriter_error(format("conv_general_dilated expects 8 children, got {}", count));
      TRY_ASSIGN(ExprList args, convert_children(n, 0, 7, expr));
      TRY_ASSIGN(Expr type, rw_extract_type(term, child(n, 7)));
      args.push_back(std::move(type));
      return call(core::builtin_name(BuiltinId::ConvGeneralDilated), std::move(args));
    }
    // Only `ReduceWindowAvg` reaches this case: `convert` sends just the three fused kinds here.
    default: {
      if (count != 5) return rewriter_error(format("reduce_window_avg expects 5 children, got {}", count));
      TRY_ASSIGN(ExprList args, convert_children(n, 0, 4, expr));
      TRY_ASSIGN(Expr type, rw_extract_type(term, child(n, 4)));
      args.push_back(std::move(type));
      return call(core::builtin_name(BuiltinId::ReduceWindowAvg), std::move(args));
    }
  }
}

Result<Expr> convert(const RwFlatTerm& term, uint32_t index, const RwBinderScope& scope, RwExtractNaming& naming) {
  const RwNode& n = node_at(term, index);
  auto expr = [&](uint32_t i) { return rw_extract_expr(term, i, scope, naming); };
  auto children = [&]() { return convert_children(n, 0, n.child_count(), expr); };
  auto builtin = [&](BuiltinId id) -> Result<Expr> {
    TRY_ASSIGN(ExprList args, children());
    return call(core::builtin_name(id), std::move(args));
  };
  auto reducer = [&](BuiltinId id) {
    // Child 0 is the reduced operand and child 1 its `Axes` node.
    return rw_extract_reducer_app(core::builtin_name(id), term, child(n, 0), child(n, 1), scope, naming);
  };
  switch (n.kind()) {
    case RwKind::FreeVar:
    case RwKind::Op:
      return mk::var(n.symbol().string());
    case RwKind::BoundVar: {
      const uint32_t binder = child(n, 0);
      // Entries are ordered innermost first, so the first match is the closest binder with that
      // index.
      for (const auto& [at, name] : scope.entries) {
        if (at == binder) return mk::var(name);
      }
      return rewriter_error(format("unbound binder token {}", binder));
    }
    case RwKind::Binder: return rewriter_error("binder token cannot be extracted as a value");
    case RwKind::Unknown: return mk::unknown(n.unknown_id());
    case RwKind::Int: return mk::int_(n.int_value());
    case RwKind::Float: {
      // Float atoms keep their value as text, which is parsed back here.
      TRY_ASSIGN(double value, parse_float_atom(n.symbol().str()));
      return mk::float_(value);
    }
    case RwKind::String: return mk::string(n.symbol().string());
    case RwKind::List: {
      TRY_ASSIGN(ExprList elems, children());
      return mk::list(std::move(elems));
    }
    case RwKind::Tensor: {
      TRY_ASSIGN(ExprList elems, children());
      return mk::tensor(std::move(elems));
    }
    case RwKind::Tuple: {
      TRY_ASSIGN(ExprList elems, children());
      return mk::tuple(std::move(elems));
    }
    case RwKind::Record: {
      core::RecordFields fields;
      for (Id c : n.children()) {
        // Each child must be a `Field` node with a string name and a value.
        TRY_ASSIGN(auto field, rw_extract_record_field(term, c.value, scope, naming));
        fields.push_back(std::move(field));
      }
      return mk::record(std::move(fields));
    }
    case RwKind::Lam: return convert_lam(term, n, scope, naming);
    case RwKind::Let: return convert_let(term, n, scope, naming);
    case RwKind::App: {
      if (n.child_count() == 0) return rewriter_error("empty app node");
      TRY_ASSIGN(Expr head, expr(child(n, 0)));
      TRY_ASSIGN(ExprList args, convert_children(n, 1, n.child_count(), expr));
      return mk::app(std::move(head), std::move(args));
    }
    case RwKind::If: {
      TRY_ASSIGN(Expr c, expr(child(n, 0)));
      TRY_ASSIGN(Expr t, expr(child(n, 1)));
      TRY_ASSIGN(Expr e, expr(child(n, 2)));
      return mk::if_(std::move(c), std::move(t), std::move(e));
    }
    case RwKind::TensorIndex: {
      if (n.child_count() == 0) return rewriter_error("empty tensor index node");
      TRY_ASSIGN(Expr receiver, expr(child(n, 0)));
      std::vector<core::IndexSelector> selectors;
      for (size_t i = 1; i < n.child_count(); ++i) {
        // Every child after the receiver is one selector.
        TRY_ASSIGN(core::IndexSelector s, rw_extract_index_selector(term, child(n, i), scope, naming));
        selectors.push_back(std::move(s));
      }
      return mk::index(std::move(receiver), std::move(selectors));
    }
    case RwKind::Add: return builtin(BuiltinId::Add);
    case RwKind::Sub: return builtin(BuiltinId::Sub);
    case RwKind::Mul: return builtin(BuiltinId::Mul);
    case RwKind::Div: return builtin(BuiltinId::Truediv);
    case RwKind::Iota: return builtin(BuiltinId::Iota);
    case RwKind::Concat: return builtin(BuiltinId::Concat);
    case RwKind::Replicate: return builtin(BuiltinId::Replicate);
    case RwKind::Sum: return reducer(BuiltinId::Sum);
    case RwKind::Avg: return reducer(BuiltinId::Avg);
    case RwKind::Max: return reducer(BuiltinId::Max);
    case RwKind::Min: return reducer(BuiltinId::Min);
    case RwKind::Map: {
      // A `map` needs at least one child before it is converted like any other builtin call.
      if (n.child_count() == 0) return rewriter_error("empty map node");
      return builtin(BuiltinId::Map);
    }
    case RwKind::DotGeneral:
    case RwKind::ConvGeneralDilated:
    case RwKind::ReduceWindowAvg:
      return convert_fused(term, n, scope, naming);
    case RwKind::Seq:
    case RwKind::Pad2d:
    case RwKind::Window2d:
      // These kinds are normally refused earlier by `rw_extract_best`; this error covers other
      // callers of `rw_extract_expr`.
      return rewriter_error(format("semantic rewrite node `{}` is not directly extractable", display(term, index)));
    default: return rewriter_error(format("cannot extract rewriter node `{}`", display(term, index)));
  }
}

}  // namespace

// The names of free variables and ops in the term, sorted and without duplicates so
// `rw_extract_fresh_binder` can binary-search them.
RwExtractNaming rw_extract_naming(const RwFlatTerm& term) {
  RwExtractNaming naming;
  for (const RwNode& n : term) {
    if (n.kind() == RwKind::FreeVar || n.kind() == RwKind::Op) naming.free_names.push_back(n.symbol().string());
  }
  std::sort(naming.free_names.begin(), naming.free_names.end());
  naming.free_names.erase(std::unique(naming.free_names.begin(), naming.free_names.end()), naming.free_names.end());
  return naming;
}

Result<Expr> rw_extract_expr(const RwFlatTerm& term, uint32_t index, const RwBinderScope& scope,
                             RwExtractNaming& naming) {
  // Refuses once the depth counter reaches `kRwMaxWalkDepth` or the stack runs low. The counter is
  // restored after `convert` returns, whether or not it succeeded.
  if (naming.depth >= kRwMaxWalkDepth || stack_is_low()) return rewriter_error(std::string(kNestedTooDeeply));
  ++naming.depth;
  Result<Expr> out = convert(term, index, scope, naming);
  --naming.depth;
  return out;
}

// The binder's name without its `#` suffix: `x#1` gives `x`. A token with no `#` is returned
// whole.
Result<std::string> rw_extract_binder_token(const RwFlatTerm& term, uint32_t index) {
  const RwNode& n = node_at(term, index);
  if (n.kind() != RwKind::Binder) return rewriter_error(format("expected binder token, found `{}`", display(term, index)));
  const std::string_view text = n.symbol().str();
  return std::string(text.substr(0, text.find('#')));
}

std::string rw_extract_fresh_binder(const RwFlatTerm& term, uint32_t binder, std::vector<std::string>& used,
                                    RwExtractNaming& naming, std::string_view prefix) {
  // A name is taken if it is already in scope, already given to a sibling, or any free name of the
  // term.
  auto taken = [&](const std::string& name) {
    return std::find(used.begin(), used.end(), name) != used.end() ||
           std::binary_search(naming.free_names.begin(), naming.free_names.end(), name);
  };
  Result<std::string> token = rw_extract_binder_token(term, binder);
  // A child that is not a binder token still gets a name, made from the prefix and the shared
  // counter. For example, an inner `x#1` under an outer `x` becomes `__rw_arg0` when the counter
  // is still 0.
  std::string name = token ? std::move(*token) : format("{}{}", prefix, naming.counter++);
  while (taken(name)) name = format("{}{}", prefix, naming.counter++);
  // Recorded as used, so later siblings of the same binder list cannot repeat it.
  used.push_back(name);
  return name;
}

std::vector<std::string> rw_extract_binder_names(const RwFlatTerm& term, std::span<const Id> binders,
                                                 const RwBinderScope& scope, RwExtractNaming& naming,
                                                 std::string_view prefix) {
  std::vector<std::string> used;
  used.reserve(scope.entries.size() + binders.size());
  // Every name in scope, including shadowed ones, is reserved, so an extracted binder never
  // shadows an outer name.
  for (const auto& entry : scope.entries) used.push_back(entry.second);
  std::vector<std::string> names;
  names.reserve(binders.size());
  for (Id b : binders) names.push_back(rw_extract_fresh_binder(term, b.value, used, naming, prefix));
  return names;
}

Result<core::IndexSelector> rw_extract_index_selector(const RwFlatTerm& term, uint32_t index,
                                                      const RwBinderScope& scope, RwExtractNaming& naming) {
  const RwNode& n = node_at(term, index);
  // Accepts the op `index_all`, an application of `index_at` or `index_take` to one expression, an
  // application of `index_slice` to two bounds, or an `IndexSlice` node.
  if (n.kind() == RwKind::Op && n.symbol().str() == "index_all") return mk::all();
  if (n.kind() == RwKind::App) {
    if (n.child_count() == 0) return rewriter_error("empty index selector app");
    const RwNode& head = node_at(term, child(n, 0));
    if (head.kind() != RwKind::Op) return rewriter_error(format("expected op atom, found `{}`", display(term, child(n, 0))));
    const std::string_view op = head.symbol().str();
    if (op == "index_at" || op == "index_take") {
      if (n.child_count() != 2) return rewriter_error(format("{} expects one child", op));
      TRY_ASSIGN(Expr e, rw_extract_expr(term, child(n, 1), scope, naming));
      return op == "index_at" ? mk::at(std::move(e)) : mk::take(std::move(e));
    }
    if (op == "index_slice") {
      if (n.child_count() != 3) return rewriter_error("index_slice expects two children");
      TRY_ASSIGN(core::SliceBound start, rw_extract_slice_bound(term, child(n, 1), scope, naming));
      TRY_ASSIGN(core::SliceBound stop, rw_extract_slice_bound(term, child(n, 2), scope, naming));
      return mk::slice(std::move(start), std::move(stop));
    }
    return rewriter_error(format("unknown index selector op `{}`", op));
  }
  if (n.kind() == RwKind::IndexSlice) {
    TRY_ASSIGN(core::SliceBound start, rw_extract_slice_bound(term, child(n, 0), scope, naming));
    TRY_ASSIGN(core::SliceBound stop, rw_extract_slice_bound(term, child(n, 1), scope, naming));
    return mk::slice(std::move(start), std::move(stop));
  }
  return rewriter_error(format("cannot extract index selector `{}`", display(term, index)));
}

Result<core::SliceBound> rw_extract_slice_bound(const RwFlatTerm& term, uint32_t index, const RwBinderScope& scope,
                                                RwExtractNaming& naming) {
  const RwNode& n = node_at(term, index);
  // The two default ops mark open slice ends; any other node becomes an explicit bound expression.
  if (n.kind() == RwKind::Op && n.symbol().str() == "default_start") return mk::default_start();
  if (n.kind() == RwKind::Op && n.symbol().str() == "default_stop") return mk::default_stop();
  TRY_ASSIGN(Expr e, rw_extract_expr(term, index, scope, naming));
  return mk::bound(std::move(e));
}

Result<std::string> rw_extract_string_atom(const RwFlatTerm& term, uint32_t index) {
  const RwNode& n = node_at(term, index);
  if (n.kind() != RwKind::String) return rewriter_error(format("expected string atom, found `{}`", display(term, index)));
  return n.symbol().string();
}

Result<std::pair<std::string, Expr>> rw_extract_record_field(const RwFlatTerm& term, uint32_t index,
                                                             const RwBinderScope& scope, RwExtractNaming& naming) {
  const RwNode& n = node_at(term, index);
  // A field node has exactly two children: a string name, then the value.
  if (n.kind() != RwKind::Field) return rewriter_error(format("expected record field node, found `{}`", display(term, index)));
  if (n.child_count() != 2) return rewriter_error(format("record field expects 2 children, got {}", n.child_count()));
  TRY_ASSIGN(std::string name, rw_extract_string_atom(term, child(n, 0)));
  TRY_ASSIGN(Expr value, rw_extract_expr(term, child(n, 1), scope, naming));
  return std::make_pair(std::move(name), std::move(value));
}

Result<std::pair<std::string, Expr>> rw_extract_record_type_field(const RwFlatTerm& term, uint32_t index) {
  const RwNode& n = node_at(term, index);
  if (n.kind() != RwKind::Field) {
    return rewriter_error(format("expected record type field node, found `{}`", display(term, index)));
  }
  if (n.child_count() != 2) return rewriter_error(format("record type field expects 2 children, got {}", n.child_count()));
  TRY_ASSIGN(std::string name, rw_extract_string_atom(term, child(n, 0)));
  TRY_ASSIGN(Expr type, rw_extract_type(term, child(n, 1)));
  return std::make_pair(std::move(name), std::move(type));
}

Result<Expr> rw_extract_reducer_app(std::string_view reducer, const RwFlatTerm& term, uint32_t operand, uint32_t axes,
                                    const RwBinderScope& scope, RwExtractNaming& naming) {
  // The axes become separate trailing arguments, so `(sum x (axes 0 1))` becomes `sum(x, 0, 1)`.
  TRY_ASSIGN(Expr e, rw_extract_expr(term, operand, scope, naming));
  TRY_ASSIGN(ExprList list, rw_extract_axes(term, axes));
  ExprList args;
  args.reserve(list.size() + 1);
  args.push_back(std::move(e));
  for (Expr& a : list) args.push_back(std::move(a));
  return call(reducer, std::move(args));
}

Result<ExprList> rw_extract_axes(const RwFlatTerm& term, uint32_t index) {
  const RwNode& n = node_at(term, index);
  if (n.kind() != RwKind::Axes) return rewriter_error(format("expected axes node, found `{}`", display(term, index)));
  // Axes are converted with an empty scope and their own naming, so a bound variable among them
  // fails as unbound.
  RwExtractNaming naming;
  return convert_children(n, 0, n.child_count(),
                          [&](uint32_t i) { return rw_extract_expr(term, i, RwBinderScope{}, naming); });
}

Result<Expr> rw_extract_axes_list(const RwFlatTerm& term, uint32_t index) {
  // Fused primitives take each axis set as one list argument rather than as trailing arguments.
  TRY_ASSIGN(ExprList axes, rw_extract_axes(term, index));
  return mk::list(std::move(axes));
}

namespace {

Result<Expr> float_type(std::string_view text) {
  // A `bf` prefix marks a bfloat and anything else must start with `f`. The digits that follow are
  // the bit width: `f32` gives 32, and `bf16` gives 16 with the bfloat flag set.
  const bool bfloat = text.substr(0, 2) == "bf";
  if (!bfloat && text.substr(0, 1) != "f") return rewriter_error(format("invalid float type atom `{}`", text));
  auto bits = rw_parse_u8(text.substr(bfloat ? 2 : 1));
  if (!bits) {
    return rewriter_error(format(bfloat ? "invalid bfloat type `{}`: {}" : "invalid float type `{}`: {}", text,
                                 bits.error()));
  }
  return mk::float_t(*bits, bfloat);
}

}  // namespace

Result<Expr> rw_extract_type(const RwFlatTerm& term, uint32_t index) {
  // Type recursion is bounded only by the stack check; it has no depth counter.
  if (stack_is_low()) return rewriter_error(std::string(kNestedTooDeeply));
  const RwNode& n = node_at(term, index);
  auto type = [&](uint32_t i) { return rw_extract_type(term, i); };
  switch (n.kind()) {
    case RwKind::TypeU: return mk::u();
    case RwKind::BoolT: return mk::bool_t();
    case RwKind::IntT: return mk::int_t(n.bits());
    case RwKind::FloatT: return float_type(n.symbol().str());
    case RwKind::StringT: return mk::string_t();
    case RwKind::TensorT: {
      TRY_ASSIGN(Expr elem, type(child(n, 0)));
      const uint32_t shape = child(n, 1);
      const RwNode& s = node_at(term, shape);
      RwExtractNaming naming;
      auto dim = [&](uint32_t i) { return rw_extract_expr(term, i, RwBinderScope{}, naming); };
      // A `Shape` node lists one expression per dimension and becomes a list of dimensions.
      if (s.kind() == RwKind::Shape) {
        TRY_ASSIGN(ExprList dims, convert_children(s, 0, s.child_count(), dim));
        return mk::tensor_t(std::move(elem), mk::list(std::move(dims)));
      }
      // An `OpaqueShape` holds one expression that stands for the whole shape.
      if (s.kind() == RwKind::OpaqueShape) {
        TRY_ASSIGN(Expr dims, dim(child(s, 0)));
        return mk::tensor_t(std::move(elem), std::move(dims));
      }
      return rewriter_error(format("expected shape node, found `{}`", display(term, shape)));
    }
    case RwKind::ListT: {
      TRY_ASSIGN(Expr elem, type(child(n, 0)));
      return mk::list_t(std::move(elem));
    }
    case RwKind::RecordT: {
      core::RecordFields fields;
      for (Id c : n.children()) {
        TRY_ASSIGN(auto field, rw_extract_record_type_field(term, c.value));
        fields.push_back(std::move(field));
      }
      return mk::record_t(std::move(fields));
    }
    case RwKind::TupleT: {
      TRY_ASSIGN(ExprList elems, convert_children(n, 0, n.child_count(), type));
      return mk::tuple_t(std::move(elems));
    }
    default: return rewriter_error(format("cannot extract type node `{}`", display(term, index)));
  }
}

}  // namespace ormik::backends::jax::rewriter
