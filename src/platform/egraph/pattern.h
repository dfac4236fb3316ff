// Patterns over an e-graph's language, and e-matching.
//
// A pattern is a small term whose leaves may be variables (`?a`). Its text
// form is an s-expression: an atom, or "(" operator child... ")". Atoms that
// begin with "?" are variables; every other atom and every operator goes to
// the language's `from_op` with the already parsed children, so numbers,
// symbols and operators mean whatever the language says.
//
// Matching is non-linear: a variable that occurs twice binds one class.
// Leaf literals match by value (the language's `matches` compares payloads).
//
// A pattern is compiled once into a short program for a backtracking
// matcher over registers that hold class ids. Register 0 is the class being
// searched. `Bind` scans the nodes of one register's class for nodes that
// match a pattern node and writes their children into fresh registers;
// `Compare` requires two registers to name one class (a repeated variable).
// Instructions follow the pattern depth-first, left to right, so a
// repeated variable is checked as soon as both of its places are bound.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/expected.h"
#include "platform/egraph/egraph.h"
#include "platform/interner/interner.h"

namespace ormik::egraph {

// A pattern variable; its name includes the leading "?".
struct Var {
  Symbol name;
  friend bool operator==(Var a, Var b) { return a.name == b.name; }
};
void format_value(std::string& out, Var v);

// "?" followed by at least one character, none of them blank or a
// parenthesis. The error says what is wrong, without repeating the text.
Expected<Var, EGraphError> parse_var(std::string_view text);

// The bindings of one match: the i-th variable is bound to the i-th id.
// A view; it does not own the variables or the ids.
class Subst {
 public:
  Subst(std::span<const Var> vars, std::span<const Id> ids) : vars_(vars), ids_(ids) {}

  std::optional<Id> find(Var v) const {
    for (size_t i = 0; i < vars_.size(); ++i) {
      if (vars_[i] == v) return ids_[i];
    }
    return std::nullopt;
  }
  // An unbound variable is a bug of the rule (rewrites are checked when
  // they are made), so it stops the process.
  Id operator[](Var v) const {
    if (auto id = find(v)) return *id;
    fatal("substitution has no binding for a variable");
  }
  std::span<const Var> vars() const { return vars_; }
  std::span<const Id> ids() const { return ids_; }

 private:
  std::span<const Var> vars_;
  std::span<const Id> ids_;
};

// All matches of a pattern in one class: `count` substitutions of
// `vars.size()` ids each, back to back. `vars` belongs to the searched
// pattern, which must outlive the matches.
struct SearchMatches {
  Id eclass;
  std::span<const Var> vars;
  std::vector<Id> ids;
  size_t count = 0;

  Subst subst(size_t i) const { return Subst(vars, std::span<const Id>(ids).subspan(i * vars.size(), vars.size())); }
};

inline size_t total_substs(std::span<const SearchMatches> matches) {
  size_t n = 0;
  for (const SearchMatches& m : matches) n += m.count;
  return n;
}

template <Language L>
using PatternNode = std::variant<Var, typename L::Node>;

namespace detail {
struct MatchStep {
  enum class Op : uint8_t { Bind, Compare };
  Op op;
  uint32_t reg;    // Bind: register whose class is scanned; Compare: one side
  uint32_t other;  // Bind: first register receiving children; Compare: other side
  uint32_t node;   // Bind: index of the pattern node
};

struct SexpToken {
  enum class Kind : uint8_t { Open, Close, Atom };
  Kind kind;
  std::string_view text;
  size_t offset;
};
std::vector<SexpToken> tokenize_sexp(std::string_view text);

// Patterns nest at most this deep; deeper text is refused rather than
// risking the stack.
inline constexpr size_t kMaxPatternDepth = 512;
}  // namespace detail

template <Language L>
class Pattern;

template <Language L>
Expected<Pattern<L>, EGraphError> make_pattern(std::vector<PatternNode<L>> nodes);

template <Language L>
class Pattern {
 public:
  // Children before parents; the root is last. Children of nodes are
  // indices into this list.
  std::span<const PatternNode<L>> nodes() const { return nodes_; }
  // Each variable once, in order of first occurrence from the left.
  std::span<const Var> vars() const { return vars_; }
  bool binds(Var v) const {
    for (Var w : vars_) {
      if (w == v) return true;
    }
    return false;
  }

  std::span<const detail::MatchStep> program() const { return program_; }
  std::span<const uint32_t> var_registers() const { return var_regs_; }
  uint32_t register_count() const { return reg_count_; }

 private:
  friend Expected<Pattern<L>, EGraphError> make_pattern<L>(std::vector<PatternNode<L>> nodes);
  std::vector<PatternNode<L>> nodes_;
  std::vector<Var> vars_;
  std::vector<detail::MatchStep> program_;
  std::vector<uint32_t> var_regs_;  // register of each variable, as in vars_
  uint32_t reg_count_ = 1;
};

// Checks a node list (non-empty; every child index below its parent's) and
// compiles it. Shared sub-patterns are matched separately at each use.
template <Language L>
Expected<Pattern<L>, EGraphError> make_pattern(std::vector<PatternNode<L>> nodes) {
  using Node = typename L::Node;
  if (nodes.empty()) return EGraphError{"empty pattern"};
  if (nodes.size() >= UINT32_MAX) return EGraphError{"pattern too large"};
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (const Node* n = std::get_if<Node>(&nodes[i])) {
      for (Id c : L::children(*n)) {
        if (c.value >= i) return EGraphError{format("pattern node {} has child {}, which does not come before it", i, c.value)};
      }
    }
  }
  Pattern<L> p;
  struct Todo {
    uint32_t node;
    uint32_t reg;
  };
  std::vector<Todo> stack{{static_cast<uint32_t>(nodes.size() - 1), 0}};
  uint64_t regs = 1;
  while (!stack.empty()) {
    Todo t = stack.back();
    stack.pop_back();
    if (const Var* v = std::get_if<Var>(&nodes[t.node])) {
      size_t k = 0;
      while (k < p.vars_.size() && !(p.vars_[k] == *v)) ++k;
      if (k == p.vars_.size()) {
        p.vars_.push_back(*v);
        p.var_regs_.push_back(t.reg);
      } else {
        p.program_.push_back({detail::MatchStep::Op::Compare, t.reg, p.var_regs_[k], 0});
      }
      continue;
    }
    std::span<const Id> kids = L::children(std::get<Node>(nodes[t.node]));
    uint64_t out = regs;
    regs += kids.size();
    if (regs >= UINT32_MAX) return EGraphError{"pattern too large"};
    p.program_.push_back({detail::MatchStep::Op::Bind, t.reg, static_cast<uint32_t>(out), t.node});
    for (size_t k = kids.size(); k-- > 0;) stack.push_back({kids[k].value, static_cast<uint32_t>(out + k)});
  }
  p.reg_count_ = static_cast<uint32_t>(regs);
  p.nodes_ = std::move(nodes);
  return p;
}

// Parses the s-expression text of a pattern against language `L`. Errors
// name the problem and its byte offset, not the whole text.
template <Language L>
Expected<Pattern<L>, EGraphError> parse_pattern(std::string_view text) {
  using detail::SexpToken;
  struct Frame {
    std::string_view op;
    bool has_op = false;
    size_t offset = 0;
    std::vector<Id> children;
  };
  std::vector<PatternNode<L>> nodes;
  std::vector<Frame> stack;
  bool done = false;
  auto node_error = [](const OpParseError& e, size_t offset) {
    return EGraphError{format("{} at byte {}", describe(e), offset)};
  };
  auto attach = [&] {
    Id id{static_cast<uint32_t>(nodes.size() - 1)};
    if (stack.empty()) {
      done = true;
    } else {
      stack.back().children.push_back(id);
    }
  };
  for (const SexpToken& tok : detail::tokenize_sexp(text)) {
    if (done) return EGraphError{format("unexpected `{}` after the pattern at byte {}", tok.text, tok.offset)};
    switch (tok.kind) {
      case SexpToken::Kind::Open:
        if (!stack.empty() && !stack.back().has_op) {
          return EGraphError{format("expected an operator, found `(` at byte {}", tok.offset)};
        }
        if (stack.size() >= detail::kMaxPatternDepth) return EGraphError{format("pattern nested too deeply at byte {}", tok.offset)};
        stack.push_back(Frame{{}, false, tok.offset, {}});
        break;
      case SexpToken::Kind::Atom:
        if (!stack.empty() && !stack.back().has_op) {
          if (tok.text.front() == '?') {
            return EGraphError{format("variable `{}` cannot be an operator, at byte {}", tok.text, tok.offset)};
          }
          stack.back().op = tok.text;
          stack.back().has_op = true;
          break;
        }
        if (tok.text.front() == '?') {
          auto v = parse_var(tok.text);
          if (!v) return EGraphError{format("{} at byte {}", v.error().message, tok.offset)};
          nodes.emplace_back(*v);
        } else {
          auto n = L::from_op(tok.text, {});
          if (!n) return node_error(n.error(), tok.offset);
          nodes.emplace_back(std::move(*n));
        }
        attach();
        break;
      case SexpToken::Kind::Close: {
        if (stack.empty()) return EGraphError{format("unbalanced `)` at byte {}", tok.offset)};
        Frame f = std::move(stack.back());
        stack.pop_back();
        if (!f.has_op) return EGraphError{format("empty list at byte {}", f.offset)};
        auto n = L::from_op(f.op, std::move(f.children));
        if (!n) return node_error(n.error(), f.offset);
        nodes.emplace_back(std::move(*n));
        attach();
        break;
      }
    }
  }
  if (!stack.empty()) return EGraphError{format("missing `)` for the list at byte {}", stack.back().offset)};
  if (!done) return EGraphError{"empty pattern"};
  return make_pattern<L>(std::move(nodes));
}

// The pattern as s-expression text; parsing it gives the same pattern.
template <Language L>
std::string pattern_to_string(const Pattern<L>& p) {
  using Node = typename L::Node;
  std::string out;
  // Explicit stack of (node, next child) so deep patterns cost no recursion.
  struct Item {
    uint32_t node;
    size_t next;
  };
  std::vector<Item> stack{{static_cast<uint32_t>(p.nodes().size() - 1), 0}};
  while (!stack.empty()) {
    Item& it = stack.back();
    const PatternNode<L>& pn = p.nodes()[it.node];
    if (const Var* v = std::get_if<Var>(&pn)) {
      out.append(v->name.str());
      stack.pop_back();
      if (!stack.empty()) out.push_back(stack.back().next < L::children(std::get<Node>(p.nodes()[stack.back().node])).size() ? ' ' : ')');
      continue;
    }
    const Node& n = std::get<Node>(pn);
    std::span<const Id> kids = L::children(n);
    if (it.next == 0) {
      if (!kids.empty()) out.push_back('(');
      out.append(L::display(n));
      if (!kids.empty()) out.push_back(' ');
    }
    if (it.next < kids.size()) {
      uint32_t child = kids[it.next++].value;
      stack.push_back({child, 0});
      continue;
    }
    stack.pop_back();
    if (!stack.empty()) {
      const Item& parent = stack.back();
      out.push_back(parent.next < L::children(std::get<Node>(p.nodes()[parent.node])).size() ? ' ' : ')');
    }
  }
  return out;
}

namespace detail {

// Runs the matcher program from step `pc`; false once `limit` matches are
// collected, which stops the search.
template <Language L, class A>
bool run_match(const Pattern<L>& p, const EGraph<L, A>& g, size_t pc, std::vector<Id>& regs, SearchMatches& out,
               size_t& found, size_t limit) {
  using Node = typename L::Node;
  if (pc == p.program().size()) {
    for (uint32_t r : p.var_registers()) out.ids.push_back(g.find(regs[r]));
    ++out.count;
    return ++found < limit;
  }
  const MatchStep& s = p.program()[pc];
  if (s.op == MatchStep::Op::Compare) {
    if (g.find(regs[s.reg]) != g.find(regs[s.other])) return true;
    return run_match(p, g, pc + 1, regs, out, found, limit);
  }
  const Node& want = std::get<Node>(p.nodes()[s.node]);
  const size_t arity = L::children(want).size();
  std::span<const Node> candidates = g.nodes(regs[s.reg]);
  if constexpr (requires(const Node& a) { L::compare_op(a, a); }) {
    // Class nodes are sorted, so the nodes with `want`'s operator are one
    // run. Small classes are cheaper to scan.
    constexpr size_t kScanBelow = 8;
    if (candidates.size() > kScanBelow) {
      auto less = [](const Node& a, const Node& b) { return L::compare_op(a, b) < 0; };
      auto first = std::lower_bound(candidates.begin(), candidates.end(), want, less);
      auto last = std::upper_bound(first, candidates.end(), want, less);
      candidates = candidates.subspan(static_cast<size_t>(first - candidates.begin()), static_cast<size_t>(last - first));
    }
  }
  for (const Node& n : candidates) {
    std::span<const Id> kids = L::children(n);
    if (kids.size() != arity || !L::matches(n, want)) continue;
    for (size_t k = 0; k < arity; ++k) regs[s.other + k] = kids[k];
    if (!run_match(p, g, pc + 1, regs, out, found, limit)) return false;
  }
  return true;
}

}  // namespace detail

// Matches of `p` in one class, at most `limit` substitutions.
template <Language L, class A>
SearchMatches search_class(const Pattern<L>& p, const EGraph<L, A>& g, Id eclass,
                           size_t limit = std::numeric_limits<size_t>::max()) {
  SearchMatches m{g.find(eclass), p.vars(), {}, 0};
  if (limit == 0) return m;
  std::vector<Id> regs(p.register_count());
  regs[0] = m.eclass;
  size_t found = 0;
  detail::run_match(p, g, 0, regs, m, found, limit);
  return m;
}

// Matches of `p` in every class, classes in id order, stopping once `limit`
// substitutions are collected. Expects a rebuilt e-graph.
template <Language L, class A>
std::vector<SearchMatches> search(const Pattern<L>& p, const EGraph<L, A>& g,
                                  size_t limit = std::numeric_limits<size_t>::max()) {
  std::vector<SearchMatches> out;
  if (limit == 0) return out;
  std::vector<Id> regs(p.register_count());
  size_t found = 0;
  bool more = true;
  g.for_each_class([&](Id id) {
    if (!more) return;
    SearchMatches m{id, p.vars(), {}, 0};
    regs[0] = id;
    more = detail::run_match(p, g, 0, regs, m, found, limit);
    if (m.count > 0) out.push_back(std::move(m));
  });
  return out;
}

// Adds the pattern's instance under `subst` and returns its class. Every
// variable of the pattern must be bound.
template <Language L, class A>
Id instantiate(EGraph<L, A>& g, const Pattern<L>& p, const Subst& subst) {
  using Node = typename L::Node;
  // Runs once per application: ordinary patterns need no heap buffer.
  std::array<Id, 32> small;
  std::vector<Id> large;
  std::span<Id> ids(small);
  if (p.nodes().size() > small.size()) {
    large.resize(p.nodes().size());
    ids = large;
  }
  size_t k = 0;
  for (const PatternNode<L>& pn : p.nodes()) {
    if (const Var* v = std::get_if<Var>(&pn)) {
      ids[k++] = subst[*v];
      continue;
    }
    Node n = std::get<Node>(pn);
    for (Id& c : L::children_mut(n)) c = ids[c.value];
    ids[k++] = g.add(std::move(n));
  }
  return g.find(ids[k - 1]);
}

}  // namespace ormik::egraph
