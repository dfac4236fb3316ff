/*
 * Exercises an e-graph library with a small arithmetic test language. It covers the union-find,
 * hash-consing, congruence repair on rebuild, a constant-folding analysis, parsing and matching of
 * patterns, rewrites with conditions and custom appliers, the runner's limits, backoff and goals,
 * and cost-based extraction. TLang supplies the node operations the EGraph template needs, and
 * Fold supplies the analysis hooks. The helpers add_text and rules turn pattern text into ground
 * terms and rewrite lists, so most tests build their graphs from short s-expressions. Invariant
 * checks are switched on at static initialization, so every rebuild in every test verifies the
 * graph.
 */
#include "platform/egraph/egraph.h"

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <ostream>
#include <tuple>
#include <string>
#include <vector>

#include "platform/egraph/extract.h"
#include "platform/egraph/pattern.h"
#include "platform/egraph/rewrite.h"
#include "platform/egraph/runner.h"

namespace ormik::egraph {

// Found by argument-dependent lookup, so it must not sit in the unnamed namespace.
void PrintTo(Id id, std::ostream* os) { *os << "#" << id.value; }

namespace {

// Every rebuild in these tests verifies the e-graph's invariants.
const bool kChecksOn = [] {
  // The lambda runs once while this file's statics are initialized, so the checks are already on
  // when the first test body runs.
  set_invariant_checks(true);
  return true;
}();

// A small language: integers, symbols, binary + and *, and calls f(...).
struct TNode {
  // The enumerator order matters: compare looks at kind first, so within a class Num sorts before
  // Sym, then Add, Mul and Call. The sorting and tie-break tests rely on this.
  enum class Kind : uint8_t { Num, Sym, Add, Mul, Call };
  Kind kind = Kind::Num;
  int64_t num = 0;
  Symbol sym;  // the name of a Sym or a Call
  // Child class ids. Their count is the node's arity, which matches and from_op both check.
  std::vector<Id> kids;
  friend bool operator==(const TNode&, const TNode&) = default;
};

struct TLang {
  using Node = TNode;
  static std::span<const Id> children(const Node& n) { return n.kids; }
  // The same ids as children, but writable, for callers that replace child ids in place.
  static std::span<Id> children_mut(Node& n) { return n.kids; }
  // Compares every field except the child ids themselves, so f(a) matches f(b) but not f(a, b).
  static bool matches(const Node& a, const Node& b) {
    return a.kind == b.kind && a.num == b.num && a.sym == b.sym && a.kids.size() == b.kids.size();
  }
  // A total order: kind, then number, then symbol id, then the child ids compared
  // lexicographically. Symbols order by intern id, not by spelling.
  static std::strong_ordering compare(const Node& a, const Node& b) {
    if (auto c = a.kind <=> b.kind; c != 0) return c;
    if (auto c = a.num <=> b.num; c != 0) return c;
    if (auto c = a.sym.id() <=> b.sym.id(); c != 0) return c;
    return a.kids <=> b.kids;
  }
  static size_t hash(const Node& n) {
    // Multiplication binds tighter than ^, so this is (kind * 1000003) ^ num ^ (symbol id << 20).
    // Nodes equal under operator== therefore always hash alike.
    size_t h = static_cast<size_t>(n.kind) * 1000003u ^ static_cast<size_t>(n.num) ^ (size_t{n.sym.id()} << 20);
    // Folds the children in order, so two children c0 and c1 give ((h * 31 + c0) * 31 + c1).
    // Swapped children usually hash differently.
    for (Id c : n.kids) h = h * 31 + c.value;
    return h;
  }
  // The zero-children check comes first, so even "+" with no children becomes a Sym leaf rather
  // than an error.
  static Expected<Node, OpParseError> from_op(std::string_view op, std::vector<Id> kids) {
    if (kids.empty()) {
      int64_t v = 0;
      // The text becomes a Num only if from_chars consumes all of it. "-3" gives Num -3, while
      // "7x" stops early and falls through to Sym.
      auto [end, ec] = std::from_chars(op.data(), op.data() + op.size(), v);
      if (ec == std::errc() && end == op.data() + op.size()) return Node{TNode::Kind::Num, v, {}, {}};
      return Node{TNode::Kind::Sym, 0, Symbol::intern(op), {}};
    }
    if (op == "+" || op == "*") {
      // The error carries the operator and the children. The pattern parser reports it as "no node
      // `+` with 1 child".
      if (kids.size() != 2) return OpParseError{std::string(op), std::move(kids)};
      return Node{op == "+" ? TNode::Kind::Add : TNode::Kind::Mul, 0, {}, std::move(kids)};
    }
    // Any other operator that has children becomes a Call named by the operator, with any arity.
    return Node{TNode::Kind::Call, 0, Symbol::intern(op), std::move(kids)};
  }
  static std::string display(const Node& n) {
    switch (n.kind) {
      case TNode::Kind::Num: return std::to_string(n.num);
      case TNode::Kind::Add: return "+";
      case TNode::Kind::Mul: return "*";
      default: return n.sym.string();
    }
  }
};

// These build nodes directly instead of going through from_op. Child ids must already exist in the
// graph they are added to.
TNode num_node(int64_t v) { return {TNode::Kind::Num, v, {}, {}}; }
TNode sym_node(std::string_view s) { return {TNode::Kind::Sym, 0, Symbol::intern(s), {}}; }
TNode add_node(Id a, Id b) { return {TNode::Kind::Add, 0, {}, {a, b}}; }
TNode mul_node(Id a, Id b) { return {TNode::Kind::Mul, 0, {}, {a, b}}; }
TNode call_node(std::string_view f, std::vector<Id> kids) { return {TNode::Kind::Call, 0, Symbol::intern(f), std::move(kids)}; }

// Constant folding as a lattice: unknown < a constant < conflict.
struct Const {
  // Lattice order: Unknown below Known below Conflict. Two different constants meet at Conflict.
  enum class State : uint8_t { Unknown, Known, Conflict };
  State state = State::Unknown;
  int64_t value = 0;
  friend bool operator==(const Const&, const Const&) = default;
};
Const known(int64_t v) { return {Const::State::Known, v}; }
const Const kConflict{Const::State::Conflict, 0};

struct Fold {
  using Data = Const;
  // Tells the e-graph that merge acts as a lattice join.
  static constexpr bool merge_is_join = true;

  // Computes a node's value from its children's current class data. A Num is known, + and * of two
  // known values are known, any conflicting child gives Conflict, and everything else is Unknown.
  Data make(const EGraph<TLang, Fold>& g, const TNode& n) const {
    switch (n.kind) {
      case TNode::Kind::Num: return known(n.num);
      case TNode::Kind::Add:
      case TNode::Kind::Mul: {
        const Const& a = g.data(n.kids[0]);
        const Const& b = g.data(n.kids[1]);
        if (a.state == Const::State::Conflict || b.state == Const::State::Conflict) return kConflict;
        if (a.state != Const::State::Known || b.state != Const::State::Known) return {};
        // Doing the arithmetic in uint64_t makes overflow wrap instead of being signed overflow.
        // For example, known(3) + known(1) gives known(4).
        auto x = static_cast<uint64_t>(a.value), y = static_cast<uint64_t>(b.value);
        return known(static_cast<int64_t>(n.kind == TNode::Kind::Add ? x + y : x * y));
      }
      default: return {};
    }
  }
  // The two flags report whether the result differs from the value kept and from the value
  // absorbed, as each branch shows. Equal values change neither side.
  MergeResult merge(Data& kept, Data absorbed) const {
    if (kept == absorbed) return {};
    // Unknown absorbed into a known value leaves kept as it was. Only the absorbed side's view
    // changes.
    if (absorbed.state == Const::State::Unknown) return {false, true};
    if (kept.state == Const::State::Unknown) {
      kept = absorbed;
      return {true, false};
    }
    // Two different constants, for example 10 and 11, give Conflict with {true, true}. A side that
    // was already Conflict reports no change for itself.
    MergeResult r{kept.state != Const::State::Conflict, absorbed.state != Const::State::Conflict};
    kept = kConflict;
    return r;
  }
  // Once a class holds a known constant, the matching Num literal is added and united into it, so
  // the literal can be found by lookup. If the literal is already there, hash-consing returns its
  // id and the union is a no-op.
  void modify(EGraph<TLang, Fold>& g, Id id) const {
    if (g.data(id).state != Const::State::Known) return;
    g.unite(id, g.add(num_node(g.data(id).value)));
  }
};

using Plain = EGraph<TLang>;
using Folding = EGraph<TLang, Fold>;

// Adds a ground term written as a pattern text.
template <class G>
Id add_text(G& g, std::string_view text) {
  // The pattern must be ground, since it is instantiated with an empty substitution.
  auto p = parse_pattern<TLang>(text);
  EXPECT_TRUE(p.has_value()) << text;
  return instantiate(g, *p, Subst({}, {}));
}

// Builds one rewrite per (name, left, right) row, for the analysis of the graph type G.
template <class G>
std::vector<Rewrite<TLang, typename G::Analysis>> rules(
    std::initializer_list<std::tuple<const char*, const char*, const char*>> table) {
  std::vector<Rewrite<TLang, typename G::Analysis>> out;
  for (auto [name, lhs, rhs] : table) {
    auto rw = make_rewrite<TLang, typename G::Analysis>(name, lhs, rhs);
    // gtest evaluates the streamed message only when the expectation fails, so error() is read
    // only for a rewrite that did not build.
    EXPECT_TRUE(rw.has_value()) << name << ": " << rw.error().message;
    out.push_back(std::move(*rw));
  }
  return out;
}

TEST(EGraphUnionFind, MergedSetsShareARootAndCompressionKeepsIt) {
  UnionFind uf;
  // make_set hands out ids in sequence, starting at 0.
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(uf.make_set(), Id{i});
  // Each merge puts its second argument's set under its first, so the chain ends with 3 as the
  // root of 0, 1, 2 and 3. Set 4 stays alone.
  uf.merge(Id{1}, Id{0});
  uf.merge(Id{2}, Id{1});
  uf.merge(Id{3}, Id{2});
  EXPECT_EQ(uf.find(Id{0}), Id{3});
  EXPECT_EQ(uf.find_compress(Id{0}), Id{3});
  EXPECT_EQ(uf.find(Id{1}), Id{3});
  EXPECT_TRUE(uf.is_root(Id{3}));
  EXPECT_FALSE(uf.is_root(Id{0}));
  EXPECT_EQ(uf.find(Id{4}), Id{4});
}

// Adding a structurally equal node returns the existing class instead of creating a new one.
TEST(EGraphCore, HashConsingSharesEqualSubterms) {
  Plain g;
  Id x = g.add(sym_node("x"));
  Id y = g.add(sym_node("y"));
  Id s1 = g.add(add_node(x, y));
  Id s2 = g.add(add_node(x, y));
  Id m = g.add(mul_node(s1, s2));
  EXPECT_EQ(s1, s2);
  EXPECT_EQ((std::vector<Id>{x, y, s1, m}), (std::vector<Id>{Id{0}, Id{1}, Id{2}, Id{3}}));  // insertion order
  EXPECT_EQ(g.node_count(), 4u);
  EXPECT_EQ(g.class_count(), 4u);

  EXPECT_EQ(g.lookup(add_node(x, y)), s1);
  // Lookup is purely structural. y + x is a different node from x + y, because the graph knows
  // nothing about commutativity.
  EXPECT_EQ(g.lookup(add_node(y, x)), std::nullopt);
  // In a flat term, child ids index earlier entries of the vector itself: mul(Id{2}, Id{2}) refers
  // to flat[2], the sum.
  std::vector<TNode> flat{sym_node("x"), sym_node("y"), add_node(Id{0}, Id{1}), mul_node(Id{2}, Id{2})};
  // Every node of the term already exists, so add_term returns m and adds nothing.
  EXPECT_EQ(g.add_term(flat), m);
  EXPECT_EQ(g.node_count(), 4u);
}

TEST(EGraphCore, UnionThenRebuildRestoresCongruenceUpwards) {
  Plain g;
  Id a = g.add(sym_node("a"));
  Id b = g.add(sym_node("b"));
  Id fa = g.add(call_node("f", {a}));
  Id fb = g.add(call_node("f", {b}));
  Id gfa = g.add(call_node("g", {fa}));
  Id gfb = g.add(call_node("g", {fb}));
  // unite returns true only when the two classes were distinct. Uniting them again in reverse
  // order reports false.
  EXPECT_TRUE(g.unite(a, b));
  EXPECT_FALSE(g.unite(b, a));
  EXPECT_NE(g.find(fa), g.find(fb));  // congruence waits for the rebuild
  // f(b)'s key names the absorbed b: it counts once the rebuild re-keys it
  // (here into f(a)), not twice meanwhile.
  EXPECT_EQ(g.node_count(), 5u);
  // Hash-consing still finds the original f(a) before the rebuild.
  EXPECT_EQ(g.add(call_node("f", {a})), fa);
  EXPECT_EQ(g.node_count(), 5u);
  // Rebuild closes congruence transitively. Merging a with b makes f(a) and f(b) congruent, and
  // that in turn makes g(f(a)) and g(f(b)) congruent.
  EXPECT_EQ(g.rebuild(), 2u);
  EXPECT_EQ(g.find(fa), g.find(fb));
  EXPECT_EQ(g.find(gfa), g.find(gfb));
  // The remaining classes are {a, b}, {f}, and {g}.
  EXPECT_EQ(g.class_count(), 3u);
  EXPECT_EQ(g.node_count(), 4u);  // a, b, one f and one g: no stale keys
  EXPECT_EQ(g.nodes(fa).size(), 1u);
}

// Nodes are united in an order unlike their sorted order. The check shows that rebuild leaves each
// class sorted by TLang::compare, whose first key is the kind.
TEST(EGraphCore, ClassNodesAreSortedByTheLanguageOrder) {
  Plain g;
  Id x = g.add(sym_node("x"));
  Id m = g.add(mul_node(x, x));
  g.unite(m, g.add(add_node(x, x)));
  g.unite(m, g.add(sym_node("z")));
  g.unite(m, g.add(num_node(7)));
  g.rebuild();
  std::vector<TNode::Kind> kinds;
  for (const TNode& n : g.nodes(m)) kinds.push_back(n.kind);
  EXPECT_EQ(kinds, (std::vector<TNode::Kind>{TNode::Kind::Num, TNode::Kind::Sym, TNode::Kind::Add, TNode::Kind::Mul}));
}

// x is Unknown at first, so neither parent can fold, and e stays Unknown.
TEST(EGraphAnalysis, ConstantsPropagateThroughParentsAndModifyAddsThem) {
  Folding g;
  Id x = g.add(sym_node("x"));
  Id inc = g.add(add_node(x, g.add(num_node(1))));
  Id e = g.add(mul_node(inc, g.add(num_node(2))));
  EXPECT_EQ(g.data(e), Const{});
  // Merging Known 3 into Unknown x re-runs make on x's parents during rebuild: inc becomes 3 + 1 =
  // 4, and e becomes 4 * 2 = 8.
  g.unite(x, g.add(num_node(3)));
  g.rebuild();
  EXPECT_EQ(g.data(inc), known(4));
  EXPECT_EQ(g.data(e), known(8));
  // modify added the literal 8 to e's class, so a plain lookup of the number finds e.
  EXPECT_EQ(g.lookup(num_node(8)), g.find(e));
  // Folding at add time: 2 + 3 lands in the class of 5 at once.
  Id five = add_text(g, "5");
  // make folds (+ 2 3) to known 5 as the node is added, and modify unites it with the existing 5
  // without waiting for a rebuild.
  Id sum = add_text(g, "(+ 2 3)");
  EXPECT_EQ(g.find(sum), g.find(five));
}

// p and q become 10 and 11, so ap folds to 15 and mq to 55.
TEST(EGraphAnalysis, AChangeOnEitherSideOfAUnionReachesThatSidesParents) {
  Folding g;
  Id p = g.add(sym_node("p"));
  Id q = g.add(sym_node("q"));
  Id five = g.add(num_node(5));
  Id ap = g.add(add_node(p, five));
  Id mq = g.add(mul_node(q, five));
  g.unite(p, g.add(num_node(10)));
  g.unite(q, g.add(num_node(11)));
  g.rebuild();
  ASSERT_EQ(g.data(ap), known(15));
  ASSERT_EQ(g.data(mq), known(55));
  // Known 10 meets Known 11, giving Conflict with both flags set. Parents on both sides are
  // re-analysed, and make returns Conflict for any parent that has a conflicting child.
  g.unite(p, q);
  g.rebuild();
  EXPECT_EQ(g.data(p), kConflict);
  EXPECT_EQ(g.data(ap), kConflict);
  EXPECT_EQ(g.data(mq), kConflict);
}

TEST(EGraphAnalysis, SettingDataReanalysesParentsAtTheNextRebuild) {
  Folding g;
  Id x = g.add(sym_node("x"));
  Id e = g.add(add_node(x, g.add(num_node(1))));
  // set_data marks the graph dirty. The parent e is recomputed only at the next rebuild, giving 4
  // + 1 = 5.
  g.set_data(x, known(4));
  EXPECT_FALSE(g.is_clean());
  g.rebuild();
  EXPECT_EQ(g.data(e), known(5));
}

// Variables are listed once each, in order of first appearance. Blanks and newlines separate
// tokens, and printing normalises the spacing.
TEST(EGraphPattern, ParsesVariablesAndPrintsBack) {
  struct Case {
    const char* text;
    std::vector<const char*> vars;
    const char* printed;
  };
  for (const Case& c : std::vector<Case>{
           {"?a", {"?a"}, "?a"},
           {"7", {}, "7"},
           {" ( +  ?a\n0 ) ", {"?a"}, "(+ ?a 0)"},
           {"(f ?x (g ?y ?x) (h))", {"?x", "?y"}, "(f ?x (g ?y ?x) h)"},  // (h) is the leaf h
       }) {
    auto p = parse_pattern<TLang>(c.text);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().message;
    std::vector<std::string> vars;
    for (Var v : p->vars()) vars.push_back(v.name.string());
    EXPECT_EQ(vars, std::vector<std::string>(c.vars.begin(), c.vars.end())) << c.text;
    EXPECT_EQ(pattern_to_string(*p), c.printed);
  }
}

// Positions are byte offsets into the text. In "(f ())" byte 3 is the inner "(", and in "?a)" byte
// 2 is the stray ")".
TEST(EGraphPattern, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"", "empty pattern"},
           {"  ", "empty pattern"},
           {"(+ ?a 0", "missing `)` for the list at byte 0"},
           {"?a)", "unexpected `)` after the pattern at byte 2"},
           {")", "unbalanced `)` at byte 0"},
           {"(f ())", "empty list at byte 3"},
           {"(?f a)", "variable `?f` cannot be an operator, at byte 1"},
           {"((f) a)", "expected an operator, found `(` at byte 1"},
           {"(f ?)", "a variable needs a name after `?` at byte 3"},
           {"a b", "unexpected `b` after the pattern at byte 2"},
           {"(+ a)", "no node `+` with 1 child at byte 0"},
           {"(* a b c)", "no node `*` with 3 children at byte 0"},
       }) {
    auto p = parse_pattern<TLang>(c.text);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().message, c.message) << c.text;
  }
  // parse_var takes a single variable token: it must start with "?" and hold no blanks or
  // parentheses.
  EXPECT_TRUE(parse_var("?row_start").has_value());
  EXPECT_EQ(parse_var("row").error().message, "a variable begins with `?`");
  EXPECT_EQ(parse_var("?a b").error().message, "a variable cannot hold blanks or parentheses");
}

TEST(EGraphPattern, RepeatedVariablesBindOneClassAndLeavesMatchByValue) {
  Plain g;
  Id a = add_text(g, "a");
  Id b = add_text(g, "b");
  Id same = add_text(g, "(+ (f a) a)");
  Id differ = add_text(g, "(+ (f a) b)");
  Id times0 = add_text(g, "(* b 0)");
  add_text(g, "(* b 1)");
  g.rebuild();

  // ?x appears twice, so both positions must bind the same class. (+ (f a) b) does not match while
  // a and b are separate.
  auto nonlinear = parse_pattern<TLang>("(+ (f ?x) ?x)");
  auto ms = search(*nonlinear, g);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].eclass, same);
  ASSERT_EQ(ms[0].count, 1u);
  // subst(0) is the first substitution found in the matched class.
  EXPECT_EQ(ms[0].subst(0)[Var{Symbol::intern("?x")}], a);

  // The leaf 0 in a pattern matches only a Num node with value 0, so (* b 1) is not matched.
  auto zero = parse_pattern<TLang>("(* ?y 0)");
  auto zs = search(*zero, g);
  ASSERT_EQ(zs.size(), 1u);
  EXPECT_EQ(zs[0].eclass, times0);

  // Once a and b are one class, the two sums are congruent, and the single match reports their
  // shared canonical class.
  g.unite(a, b);
  g.rebuild();
  ms = search(*nonlinear, g);
  ASSERT_EQ(ms.size(), 1u);  // the two sums are now one class
  EXPECT_EQ(ms[0].eclass, g.find(differ));
}

// One class holds two sums and a product, and a separate class holds a third sum.
TEST(EGraphPattern, EveryMatchingNodeOfAClassGivesASubstitutionUpToTheLimit) {
  Plain g;
  Id s = add_text(g, "(+ a b)");
  g.unite(s, add_text(g, "(+ c d)"));
  g.unite(s, add_text(g, "(* a b)"));
  add_text(g, "(+ e f)");
  g.rebuild();
  auto p = parse_pattern<TLang>("(+ ?x ?y)");
  // search returns one entry per matching class, and count is the number of substitutions in that
  // class: 2 from the merged class and 1 from (+ e f), 3 in all.
  auto all = search(*p, g);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].eclass, g.find(s));
  EXPECT_EQ(all[0].count, 2u);
  EXPECT_EQ(total_substs(all), 3u);
  // The third argument caps the total number of substitutions across classes, so a cap of 2 yields
  // 2 of the 3.
  EXPECT_EQ(total_substs(search(*p, g, 2)), 2u);
  EXPECT_EQ(search_class(*p, g, s).count, 2u);
}

// TLang with the optional operator order, so that e-matching finds
// candidates by binary search.
struct TLangOp : TLang {
  // This order is the prefix of TLang::compare without the children. Nodes sorted by compare are
  // therefore also sorted by compare_op, and the nodes that share an operator form one contiguous
  // run.
  static std::strong_ordering compare_op(const TNode& a, const TNode& b) {
    if (auto c = a.kind <=> b.kind; c != 0) return c;
    if (auto c = a.num <=> b.num; c != 0) return c;
    return a.sym.id() <=> b.sym.id();
  }
};

TEST(EGraphPattern, BinarySearchOverClassNodesFindsTheSameMatches) {
  // The same construction is used for both graphs, so both assign the same ids and the id lists
  // can be compared directly.
  auto build = [](auto& g) {
    Id root = g.add(sym_node("root"));
    for (int i = 0; i < 6; ++i) {
      Id a = g.add(sym_node("a" + std::to_string(i)));
      // Each loop adds four nodes to root's class: a sum, a product, a call, and a number. With
      // the root symbol that makes 25 nodes, and the sums and products point back at root itself.
      g.unite(root, g.add(add_node(a, root)));
      g.unite(root, g.add(mul_node(a, root)));
      g.unite(root, g.add(call_node(i % 2 ? "f" : "g", {a})));
      g.unite(root, g.add(num_node(i)));
    }
    g.rebuild();
    return root;
  };
  EGraph<TLang> scan;
  EGraph<TLangOp> bisect;
  Id r1 = build(scan);
  Id r2 = build(bisect);
  ASSERT_GT(scan.nodes(r1).size(), 20u);
  // "(+ ?x (+ ?x ?y))" matches because root's sums have root as their second child.
  for (const char* text : {"(+ ?x ?y)", "(* ?x (* ?y ?z))", "(f ?x)", "(g ?x)", "3", "root", "(+ ?x (+ ?x ?y))"}) {
    auto p1 = parse_pattern<TLang>(text);
    auto p2 = parse_pattern<TLangOp>(text);
    ASSERT_TRUE(p1.has_value() && p2.has_value()) << text;
    auto m1 = search_class(*p1, scan, r1);
    auto m2 = search_class(*p2, bisect, r2);
    EXPECT_GT(m1.count, 0u) << text;
    EXPECT_EQ(m1.count, m2.count) << text;
    EXPECT_EQ(m1.ids, m2.ids) << text;
  }
}

// Unites `(+ ?a ?b)` with ?b when ?a's class holds the constant 0.
class DropZeroApplier final : public Applier<TLang, Fold> {
 public:
  // Records the rule name, then unites the match with ?b's class. The canonical id is reported as
  // changed only when the union actually merged two classes.
  void apply_one(Folding& g, Id eclass, const Subst& s, Symbol rule, std::vector<Id>& changed) const override {
    rules_seen.push_back(rule.string());
    if (g.unite(eclass, s[b_])) changed.push_back(g.find(eclass));
  }
  // Declares which variables the applier reads, so that make_rewrite can check them against the
  // searcher.
  std::vector<Var> vars() const override { return {b_}; }
  // Mutable because apply_one is const.
  mutable std::vector<std::string> rules_seen;

 private:
  Var b_{Symbol::intern("?b")};
};

class IsZero final : public Condition<TLang, Fold> {
 public:
  explicit IsZero(const char* var) : v_{Symbol::intern(var)} {}
  // Passes only when the class bound to the variable is known to be exactly 0.
  bool check(const Folding& g, Id, const Subst& s) const override { return g.data(s[v_]) == known(0); }
  std::vector<Var> vars() const override { return {v_}; }

 private:
  Var v_;
};

TEST(EGraphRewrite, ConditionsFilterWhatCustomAppliersSee) {
  Folding g;
  Id zero_x = add_text(g, "(+ 0 x)");
  Id one_y = add_text(g, "(+ 1 y)");
  auto applier = std::make_shared<DropZeroApplier>();
  auto rw = make_rewrite<TLang, Fold>("drop-zero", *parse_pattern<TLang>("(+ ?a ?b)"), applier,
                                      std::make_shared<IsZero>("?a"));
  ASSERT_TRUE(rw.has_value()) << rw.error().message;
  g.rebuild();
  auto matches = search_rewrite(*rw, g);
  // The searcher matches both sums. The condition filters before the applier runs.
  EXPECT_EQ(total_substs(matches), 2u);
  std::vector<Id> changed;
  // Only (+ 0 x) passes IsZero, so exactly one application runs and the applier sees the rule name
  // once.
  EXPECT_EQ(apply_rewrite(g, *rw, matches, changed), 1u);
  g.rebuild();
  EXPECT_EQ(g.find(zero_x), g.find(add_text(g, "x")));
  EXPECT_NE(g.find(one_y), g.find(add_text(g, "y")));
  EXPECT_EQ(applier->rules_seen, std::vector<std::string>{"drop-zero"});
}

TEST(EGraphRewrite, RefusesVariablesTheSearcherDoesNotBind) {
  auto bad = make_rewrite<TLang, NoAnalysis>("bad", "(+ ?a ?b)", "(* ?a ?c)");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "rewrite `bad`: the applier reads `?c`, which its searcher does not bind");

  auto cond = make_rewrite<TLang, Fold>("guarded", *parse_pattern<TLang>("(+ ?a ?x)"),
                                        std::make_shared<DropZeroApplier>(), std::make_shared<IsZero>("?a"));
  // The checks cover the searcher against both the applier's variables and the condition's
  // variables.
  ASSERT_FALSE(cond.has_value());  // the applier reads ?b
  auto cond2 = make_rewrite<TLang, Fold>("guarded", *parse_pattern<TLang>("(+ ?x ?b)"),
                                         std::make_shared<DropZeroApplier>(), std::make_shared<IsZero>("?a"));
  ASSERT_FALSE(cond2.has_value());
  EXPECT_EQ(cond2.error().message, "rewrite `guarded`: the condition reads `?a`, which its searcher does not bind");

  auto unparsable = make_rewrite<TLang, NoAnalysis>("r", "(+ ?a)", "?a");
  ASSERT_FALSE(unparsable.has_value());
  // A parse failure on either side is wrapped with the rule name and the side that failed.
  EXPECT_EQ(unparsable.error().message, "rewrite `r`: left side: no node `+` with 1 child at byte 0");
}

TEST(EGraphRunner, LimitDecisionTable) {
  using namespace std::chrono_literals;
  // The limits, in the order the cases use them, are iterations, nodes, and time.
  const RunLimits limits{30, 10000, 5s};
  struct Case {
    size_t iteration;
    size_t nodes;
    std::chrono::nanoseconds elapsed;
    std::optional<StopReason> expected;
  };
  // Iterations and time stop at the limit (30, 5s). Nodes stop only above it: 10000 is allowed and
  // 10001 stops. When several limits are hit, iterations are checked first, then nodes, then time.
  for (const Case& c : std::vector<Case>{
           {0, 0, 0ns, std::nullopt},
           {29, 10000, 4999ms, std::nullopt},
           {30, 0, 0ns, StopReason::IterationLimit},
           {0, 10001, 0ns, StopReason::NodeLimit},
           {0, 0, 5s, StopReason::TimeLimit},
           {30, 10001, 5s, StopReason::IterationLimit},  // iterations first
           {0, 10001, 5s, StopReason::NodeLimit},        // then nodes
       }) {
    EXPECT_EQ(limit_reached(limits, c.iteration, c.nodes, c.elapsed), c.expected)
        << c.iteration << " " << c.nodes << " " << c.elapsed.count();
  }
}

// Unites the class of `x` with a fresh number at each application, so the
// e-graph grows by one node per iteration forever; each application also
// moves the fake clock by a second.
class GrowApplier final : public Applier<TLang, NoAnalysis> {
 public:
  // Keeps a pointer to the test's clock, which must outlive the applier.
  explicit GrowApplier(std::chrono::nanoseconds* now) : now_(now) {}
  void apply_one(Plain& g, Id eclass, const Subst&, Symbol, std::vector<Id>& changed) const override {
    *now_ += std::chrono::seconds(1);
    // A fresh number each call makes a new node every time, so the graph never saturates.
    if (g.unite(eclass, g.add(num_node(next_++)))) changed.push_back(g.find(eclass));
  }
  std::vector<Var> vars() const override { return {}; }

 private:
  std::chrono::nanoseconds* now_;
  // Mutable because apply_one is const.
  mutable int64_t next_ = 0;
};

TEST(EGraphRunner, StopsAtEachLimitWithAFakeClock) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    RunLimits limits;
    StopReason expected;
    size_t iterations;
  };
  // x matches once per iteration, adding one node and one second. After three iterations there are
  // 1 + 3 nodes, which exceeds 3, and 3s, which passes 2500ms. An iteration limit of 0 stops
  // before the first iteration.
  for (const Case& c : std::vector<Case>{
           {"iterations", {3, 100, 100s}, StopReason::IterationLimit, 3},
           {"nodes", {100, 3, 100s}, StopReason::NodeLimit, 3},  // 1 + 3 nodes after the third
           {"time", {100, 100, 2500ms}, StopReason::TimeLimit, 3},
           {"no iterations", {0, 100, 100s}, StopReason::IterationLimit, 0},
       }) {
    std::chrono::nanoseconds now{0};
    Plain g;
    Id x = g.add(sym_node("x"));
    auto rw = make_rewrite<TLang, NoAnalysis>("grow", *parse_pattern<TLang>("x"), std::make_shared<GrowApplier>(&now));
    ASSERT_TRUE(rw.has_value());
    RunOptions opts{c.limits, std::nullopt, [&now] { return now; }, {}};
    RunReport r = run_rewrites(g, std::span<const Rewrite<TLang, NoAnalysis>>(&*rw, 1), opts);
    EXPECT_EQ(r.stop, c.expected) << c.name << ": " << stop_reason_name(r.stop);
    EXPECT_EQ(r.iterations.size(), c.iterations) << c.name;
    EXPECT_TRUE(g.is_clean()) << c.name;  // a cut-short iteration still rebuilds
    // Every new number is united into x's class, so the graph keeps a single class.
    EXPECT_EQ(g.class_count(), 1u) << c.name;
    EXPECT_EQ(g.find(x), g.class_ids()[0]);
  }
}

TEST(EGraphRunner, SearchesEveryRuleBeforeApplyingAny) {
  Plain g;
  Id fa = add_text(g, "(f a)");
  // The second rule can only match what the first one produces.
  auto rs = rules<Plain>({{"f-to-g", "(f ?x)", "(g ?x)"}, {"g-to-h", "(g ?x)", "(h ?x)"}});
  RunOptions one{{1, 100, std::chrono::seconds(100)}, std::nullopt, {}, {}};
  // With one iteration, both rules search the original graph before either applies. g-to-h finds
  // no g yet, so only g(a) is added.
  EXPECT_EQ(run_rewrites(g, std::span<const Rewrite<TLang, NoAnalysis>>(rs), one).stop, StopReason::IterationLimit);
  EXPECT_TRUE(g.lookup(call_node("g", {add_text(g, "a")})).has_value());
  EXPECT_FALSE(g.lookup(call_node("h", {add_text(g, "a")})).has_value());
  // Default options run until nothing changes, and h(a) ends up in f(a)'s class.
  RunReport r = run_rewrites(g, std::span<const Rewrite<TLang, NoAnalysis>>(rs), RunOptions{});
  EXPECT_EQ(r.stop, StopReason::Saturated);
  EXPECT_EQ(g.lookup(call_node("h", {add_text(g, "a")})), g.find(fa));
}

TEST(EGraphRunner, BackoffBookkeeping) {
  // One rule, with a match limit of 2 and a ban length of 3. backoff_record takes the rule, the
  // iteration, and the match count, and returns true when it bans the rule.
  BackoffState s = backoff_start({2, 3}, 1);
  EXPECT_EQ(backoff_match_limit(s, 0), 2u);
  EXPECT_FALSE(backoff_record(s, 0, 0, 2));  // at the limit is fine
  // 3 matches exceed the limit of 2, so the rule is banned from iteration 0 until 3, and its limit
  // doubles to 4.
  EXPECT_TRUE(backoff_record(s, 0, 0, 3));   // banned for 3: applies nothing at 0, 1, 2
  EXPECT_TRUE(backoff_is_banned(s, 0, 1));
  EXPECT_TRUE(backoff_is_banned(s, 0, 2));
  EXPECT_FALSE(backoff_is_banned(s, 0, 3));
  EXPECT_EQ(backoff_match_limit(s, 0), 4u);  // doubled
  EXPECT_FALSE(backoff_record(s, 0, 3, 4));
  // 5 matches exceed 4. The ban length doubles from 3 to 6, so the ban runs from 4 to 10.
  EXPECT_TRUE(backoff_record(s, 0, 4, 5));  // second ban: 6 long
  EXPECT_EQ(s.rules[0].banned_until, 10u);
  // Only a banned rule blocks stopping, so its ban is cut to the current iteration and the run
  // continues.
  EXPECT_FALSE(backoff_can_stop(s, 5));  // fast-forwarded rather than stopping
  EXPECT_EQ(s.rules[0].banned_until, 5u);
  EXPECT_FALSE(backoff_is_banned(s, 0, 6));
  EXPECT_TRUE(backoff_can_stop(s, 6));

  // Doubling these values would overflow. Both banned_until and the limit clamp at SIZE_MAX
  // instead of wrapping.
  BackoffState huge = backoff_start({SIZE_MAX / 2 + 1, SIZE_MAX}, 1);
  EXPECT_TRUE(backoff_record(huge, 0, 7, SIZE_MAX));
  EXPECT_EQ(huge.rules[0].banned_until, SIZE_MAX);  // saturates
  EXPECT_EQ(backoff_match_limit(huge, 0), SIZE_MAX);
}

TEST(EGraphRunner, BannedRulesAreFastForwardedInsteadOfSaturating) {
  Plain g;
  add_text(g, "(+ a b)");
  add_text(g, "(+ c d)");
  auto rs = rules<Plain>({{"comm", "(+ ?x ?y)", "(+ ?y ?x)"}});
  // A match limit of 1 and a ban length of 2. Each of the two starting classes holds one sum.
  RunOptions opts{{30, 100, std::chrono::seconds(100)}, BackoffOptions{1, 2}, {}, {}};
  RunReport r = run_rewrites(g, std::span<const Rewrite<TLang, NoAnalysis>>(rs), opts);
  EXPECT_EQ(r.stop, StopReason::Saturated);
  // 0: 2 matches > 1, banned; nothing changed, so the ban ends at once.
  // 1: 2 <= 2, applied. 2: 4 > 2, banned; fast-forwarded. 3: 4 <= 4, nothing new.
  ASSERT_EQ(r.iterations.size(), 4u);
  EXPECT_EQ(r.iterations[0].banned, std::vector<uint32_t>{0});
  EXPECT_EQ(r.iterations[1].applied, 2u);
  EXPECT_EQ(r.iterations[2].banned, std::vector<uint32_t>{0});
  EXPECT_EQ(r.iterations[3].applied, 0u);
  for (const IterationReport& it : r.iterations) EXPECT_TRUE(it.skipped.empty());
  EXPECT_EQ(g.find(add_text(g, "(+ b a)")), g.find(add_text(g, "(+ a b)")));
}

// A single application of comm unites (+ a b) with (+ b a), so the goal holds after the first
// iteration.
TEST(EGraphRunner, StopsAsSoonAsTheGoalHolds) {
  Plain g;
  Id ab = add_text(g, "(+ a b)");
  Id ba = add_text(g, "(+ b a)");
  auto rs = rules<Plain>({{"comm", "(+ ?x ?y)", "(+ ?y ?x)"}});
  RunOptions opts;
  // The goal is a callback, checked against the live graph.
  opts.goal = [&] { return g.find(ab) == g.find(ba); };
  RunReport r = run_rewrites(g, std::span<const Rewrite<TLang, NoAnalysis>>(rs), opts);
  EXPECT_EQ(r.stop, StopReason::GoalReached);
  EXPECT_EQ(r.iterations.size(), 1u);
  EXPECT_TRUE(g.is_clean());
  // A goal that holds from the start ends the run before any iteration.
  EXPECT_TRUE(run_rewrites(g, std::span<const Rewrite<TLang, NoAnalysis>>(rs), opts).iterations.empty());
}

TEST(EGraphRunner, LimitsHoldDuringOneRulesApplication) {
  std::chrono::nanoseconds now{0};
  Plain g;
  for (int i = 0; i < 100; ++i) g.add(sym_node("x" + std::to_string(i)));
  // "?x" matches every class once; each application adds a node.
  auto rw = make_rewrite<TLang, NoAnalysis>("grow", *parse_pattern<TLang>("?x"), std::make_shared<GrowApplier>(&now));
  ASSERT_TRUE(rw.has_value());
  RunOptions opts{{30, 110, std::chrono::seconds(1000)}, std::nullopt, [&now] { return now; }, {}};
  RunReport r = run_rewrites(g, std::span<const Rewrite<TLang, NoAnalysis>>(&*rw, 1), opts);
  EXPECT_EQ(r.stop, StopReason::NodeLimit);
  EXPECT_EQ(r.iterations.size(), 1u);
  EXPECT_GT(g.node_count(), 110u);
  EXPECT_LT(g.node_count(), 200u);  // not all 100 applications ran
}

// add-assoc runs in one direction only. Together with the two commutativity rules it still reaches
// saturation on these small terms.
TEST(EGraphRunner, ProvesGoalsWithArithmeticRules) {
  auto rs = rules<Folding>({
      {"add-zero", "(+ ?a 0)", "?a"},
      {"mul-one", "(* ?a 1)", "?a"},
      {"add-comm", "(+ ?a ?b)", "(+ ?b ?a)"},
      {"add-assoc", "(+ ?a (+ ?b ?c))", "(+ (+ ?a ?b) ?c)"},
      {"mul-comm", "(* ?a ?b)", "(* ?b ?a)"},
  });
  struct Case {
    const char* lhs;
    const char* rhs;
    bool proven;
  };
  for (const Case& c : std::vector<Case>{
           {"(+ (+ a b) c)", "(+ c (+ b a))", true},
           {"(* (+ x 0) 1)", "x", true},
           {"(* 2 (+ x 3))", "(* (+ 3 x) 2)", true},
           {"(+ x 1)", "(+ x 2)", false},
           {"(f a)", "(f b)", false},
       }) {
    Folding g;
    Id l = add_text(g, c.lhs);
    Id r = add_text(g, c.rhs);
    RunReport rep = run_rewrites(g, std::span<const Rewrite<TLang, Fold>>(rs));
    EXPECT_EQ(rep.stop, StopReason::Saturated) << c.lhs;
    EXPECT_EQ(g.find(l) == g.find(r), c.proven) << c.lhs << " = " << c.rhs;
  }
}

// Costs by kind; leaves cost 1, `h` nothing at all.
class KindCost final : public CostFunction<TLang> {
 public:
  // Mul costs 5, Add 2, and anything else 1, plus the children's costs. h costs 0 whatever its
  // children cost, and "never" costs kMaxCost, which saturating_add keeps at the maximum.
  Cost cost(const TNode& n, std::span<const Cost> kids) const override {
    Cost own = 1;
    if (n.kind == TNode::Kind::Mul) own = 5;
    if (n.kind == TNode::Kind::Add) own = 2;
    if (n.kind == TNode::Kind::Call && n.sym.str() == "h") return 0;
    if (n.kind == TNode::Kind::Sym && n.sym.str() == "never") return kMaxCost;
    for (Cost k : kids) own = saturating_add(own, k);
    return own;
  }
};

TEST(EGraphExtract, PicksTheCheapestNodeAndSharesClasses) {
  Plain g;
  Id twice = add_text(g, "(* x 2)");
  g.unite(twice, add_text(g, "(+ x x)"));
  Id root = g.add(mul_node(twice, twice));
  g.rebuild();
  Extractor<TLang, NoAnalysis> ex(g, KindCost());
  auto best = ex.extract(root);
  ASSERT_TRUE(best.has_value());
  // (+ x x) costs 2 + 1 + 1 = 4, which beats (* x 2) at 5 + 1 + 1 = 7. The root product then costs
  // 5 + 4 + 4 = 13.
  EXPECT_EQ(best->cost, 5u + 2 * (2 + 1 + 1));
  // Children in the extracted term index earlier entries. A class used twice appears once and is
  // referenced twice.
  ASSERT_EQ(best->term.size(), 3u);  // x once, the sum once, the product
  EXPECT_EQ(best->term[0], sym_node("x"));
  EXPECT_EQ(best->term[1], add_node(Id{0}, Id{0}));
  EXPECT_EQ(best->term[2], mul_node(Id{1}, Id{1}));
}

TEST(EGraphExtract, TiesGoToTheFirstNodeInClassOrder) {
  Plain g;
  Id m = add_text(g, "(* a b)");
  g.unite(m, add_text(g, "(+ a b)"));
  g.unite(m, add_text(g, "(f a b)"));
  g.rebuild();
  // Under AstSize all three nodes cost 3. The tie goes to the first node in class order, and Add
  // sorts before Mul and Call.
  auto best = Extractor<TLang, NoAnalysis>(g, AstSize<TLang>()).extract(m);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->cost, 3u);
  EXPECT_EQ(best->term.back().kind, TNode::Kind::Add);  // Add < Mul < Call
}

TEST(EGraphExtract, CyclesNeverYieldATerm) {
  Plain g;
  // A class whose only finite-cost node would need the class itself.
  Id never = add_text(g, "never");
  Id f = g.add(call_node("f", {never}));
  g.unite(never, f);
  // A class whose cheapest choice (h costs 0) leads back to itself.
  Id y = add_text(g, "y");
  g.unite(y, g.add(call_node("h", {y})));
  // A class with a finite alternative to its cycle.
  Id z = add_text(g, "z");
  g.unite(z, g.add(call_node("f", {z})));
  g.rebuild();
  Extractor<TLang, NoAnalysis> ex(g, KindCost());
  // never's own cost is kMaxCost, and f(never) depends on never itself, so the class has no finite
  // cost.
  EXPECT_EQ(ex.best_cost(never), std::nullopt);
  EXPECT_EQ(ex.extract(never).error().message, format("class {} has no finite-cost term", g.find(never).value));
  // h(y) costs 0 regardless of its child, so the cheapest choice for y refers back to y. The best
  // cost exists, but extraction refuses to build the cyclic term.
  EXPECT_EQ(ex.best_cost(y), 0u);
  EXPECT_EQ(ex.extract(y).error().message, format("the best term of class {} is cyclic", g.find(y).value));
  auto zt = ex.extract(z);
  ASSERT_TRUE(zt.has_value());
  // f(z) costs 1 more than z, so the leaf z is chosen.
  EXPECT_EQ(zt->term, std::vector<TNode>{sym_node("z")});
}

// Class ids that run against the term (parents before children, as unions
// leave them) cost passes over every class a pass per level; the worklist
// prices each class of the chain once. KindCost prices the placeholder
// symbol "never" out of reach, so each level must take its f node.
TEST(EGraphExtract, TopDownChainsExtractWhole) {
  constexpr int kDepth = 3000;
  Plain g;
  // One placeholder class per level, the root's first; none has a price.
  const Id never = g.add(sym_node("never"));
  std::vector<Id> levels;
  // Each level starts as q(never, i). The number makes every level distinct, and never drives q's
  // cost to kMaxCost.
  for (int i = 0; i < kDepth; ++i) levels.push_back(g.add(call_node("q", {never, g.add(num_node(i))})));
  const Id bottom = g.add(sym_node("x"));
  // Level i is united with f(level i + 1), and the last level with f(x). The only finite path is
  // then x wrapped in kDepth f nodes.
  for (int i = 0; i + 1 < kDepth; ++i) g.unite(levels[i], g.add(call_node("f", {levels[i + 1]})));
  g.unite(levels[kDepth - 1], g.add(call_node("f", {bottom})));
  g.rebuild();
  // The root's class id is lower than its child's, which is the top-down order this test needs.
  ASSERT_LT(g.find(levels[0]).value, g.find(levels[1]).value);
  Extractor<TLang, NoAnalysis> ex(g, KindCost());
  auto best = ex.extract(levels[0]);
  ASSERT_TRUE(best.has_value());
  ASSERT_EQ(best->term.size(), static_cast<size_t>(kDepth) + 1);
  EXPECT_EQ(best->term.front(), sym_node("x"));
  for (size_t i = 1; i < best->term.size(); ++i) {
    // Entry i is an f node whose child is the entry just before it, with x at index 0.
    ASSERT_EQ(best->term[i], call_node("f", {Id{static_cast<uint32_t>(i - 1)}}));
  }
}

TEST(EGraphExtract, CostAdditionSaturates) {
  // Costs clamp at kMaxCost instead of wrapping, even when both operands are already at the
  // maximum.
  EXPECT_EQ(saturating_add(1, 2), 3u);
  EXPECT_EQ(saturating_add(kMaxCost - 1, 1), kMaxCost);
  EXPECT_EQ(saturating_add(kMaxCost, kMaxCost), kMaxCost);
}

}  // namespace
}  // namespace ormik::egraph
