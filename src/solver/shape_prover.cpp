// The shape-equation prover.
//
// Both sides of an equation become node lists of a four-node language
// (numbers, unknowns, symbols, applications by operator name) and go into
// one e-graph whose analysis folds constants. Seventeen one-way rewrite
// rules then run by equality saturation under fixed limits; the equation
// is proven when the two roots end in one class.
//
// Three things keep a "true" honest:
// - folding uses checked arithmetic, so an overflowing operation simply has
//   no constant rather than a wrapped one;
// - integer division floors, as evaluation and the generated code do;
//   "div-add-same" runs only for a dividend known to be non-negative and a
//   positive constant divisor, where flooring and truncation agree, so no
//   reading of division makes one of its proofs false;
// - should two different constants still meet in one class, the e-graph
//   holds a contradiction and the answer is false.
// The run also stops as soon as the roots meet: classes never split, so
// the answer cannot change after that.
//
// Before any of this, an equation between polynomials (sums, differences
// and products of literals, symbols and unknowns) is decided by comparing
// normal forms (solver/polynomial.h): exactly, and at once, where the rules
// would miss identities or spend their whole node budget on a false one.
#include "solver/shape_prover.h"

#include "platform/base/stack_guard.h"
#include "platform/base/tree.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "core/builtins.h"
#include "platform/base/int_arith.h"
#include "platform/egraph/pattern.h"
#include "solver/polynomial.h"

namespace ormik::solver {

using core::CoreError;
using core::Expr;
using core::Result;
using egraph::Id;

// ---------------------------------------------------------------------------
// Expr to ShapeTerm

void ShapeTerm::copy_from(const ShapeTerm& o) {
  if (!std::holds_alternative<App>(o.v)) {
    v = o.v;
    return;
  }
  tree_copy(*this, o, [](ShapeTerm& to, const ShapeTerm& from) { to.v = from.v; });
}

void ShapeTerm::drop_children() noexcept {
  tree_drop(
      *this,
      [](ShapeTerm& t, std::vector<ShapeTerm>& out) {
        auto* app = std::get_if<App>(&t.v);
        if (!app) return;
        if (app->head && std::holds_alternative<App>(app->head->v)) out.push_back(std::move(*app->head));
        for (ShapeTerm& a : app->args)
          if (std::holds_alternative<App>(a.v)) out.push_back(std::move(a));
      },
      [](ShapeTerm& t) { t.v.emplace<Int>(Int{0}); });
}

Result<ShapeTerm> shape_term_from_expr(const Expr& e) {
  if (stack_is_low()) [[unlikely]] return core::nested_too_deeply();
  if (const auto* v = core::as<Expr::Var>(e)) return ShapeTerm{ShapeTerm::Var{v->name}};
  if (const auto* u = core::as<Expr::Unknown>(e)) return ShapeTerm{ShapeTerm::Unknown{u->id}};
  if (const auto* i = core::as<Expr::Int>(e)) return ShapeTerm{ShapeTerm::Int{i->value}};
  if (const auto* app = core::as<Expr::App>(e)) {
    TRY_ASSIGN(ShapeTerm head, shape_term_from_expr(*app->head));
    std::vector<ShapeTerm> args;
    args.reserve(app->args.size());
    for (const Expr& a : app->args) {
      TRY_ASSIGN(ShapeTerm t, shape_term_from_expr(a));
      args.push_back(std::move(t));
    }
    return ShapeTerm{ShapeTerm::App{Box<ShapeTerm>(std::move(head)), std::move(args)}};
  }
  return CoreError{CoreError::UnsupportedCoreExpression{std::string(kShapeProverComponent),
                                                        std::string(core::expr_kind_name(e))}};
}

// ---------------------------------------------------------------------------
// The node language

namespace {

constexpr uint64_t kMix = 0x9e3779b97f4a7c15ULL;

uint64_t mix(uint64_t h, uint64_t x) {
  h ^= x + kMix + (h << 6) + (h >> 2);
  return h;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, after an optional sign already stripped; none when empty or
// past 64 bits.
std::optional<uint64_t> parse_magnitude(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint64_t m = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (m > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    m = m * 10 + d;
  }
  return m;
}

std::optional<int64_t> parse_signed(std::string_view token) {
  bool negative = false;
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  const std::optional<uint64_t> m = parse_magnitude(token);
  if (!m) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (*m > kMaxPositive) return std::nullopt;
    return static_cast<int64_t>(*m);
  }
  if (*m > kMaxPositive + 1) return std::nullopt;
  // Two's complement negation of the magnitude, done unsigned.
  return static_cast<int64_t>(~*m + 1);
}

std::optional<uint64_t> parse_unsigned(std::string_view token) {
  if (!token.empty() && token[0] == '+') token.remove_prefix(1);
  return parse_magnitude(token);
}

}  // namespace

ShapeChildren::ShapeChildren(std::vector<Id> ids) : size_(ids.size()) {
  if (size_ <= kInline) {
    std::copy(ids.begin(), ids.end(), inline_);
  } else {
    heap_ = std::move(ids);
  }
}

bool operator==(const ShapeChildren& a, const ShapeChildren& b) {
  const std::span<const Id> x = a.ids();
  const std::span<const Id> y = b.ids();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

bool operator==(const ShapeLang& a, const ShapeLang& b) {
  if (a.v.index() != b.v.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v);
        if constexpr (std::is_same_v<T, ShapeLang::Num>) return x.value == y.value;
        if constexpr (std::is_same_v<T, ShapeLang::Unknown>) return x.id == y.id;
        if constexpr (std::is_same_v<T, ShapeLang::Symbol>) return x.name == y.name;
        if constexpr (std::is_same_v<T, ShapeLang::Application>) return x.op == y.op && x.children == y.children;
      },
      a.v);
}

std::span<const Id> ShapeLang::children(const ShapeLang& n) {
  if (const auto* app = std::get_if<Application>(&n.v)) return app->children.ids();
  return {};
}

std::span<Id> ShapeLang::children_mut(ShapeLang& n) {
  if (auto* app = std::get_if<Application>(&n.v)) return app->children.ids();
  return {};
}

bool ShapeLang::matches(const ShapeLang& a, const ShapeLang& b) {
  const auto* x = std::get_if<Application>(&a.v);
  const auto* y = std::get_if<Application>(&b.v);
  if (x && y) return x->children.size() == y->children.size() && x->op == y->op;
  return a == b;
}

std::strong_ordering ShapeLang::compare_op(const ShapeLang& a, const ShapeLang& b) {
  if (auto c = a.v.index() <=> b.v.index(); c != 0) return c;
  // Searches call this often: plain tests rather than a visit.
  if (const auto* x = std::get_if<Application>(&a.v)) {
    const ormik::Symbol y = std::get<Application>(b.v).op;
    if (x->op == y) return std::strong_ordering::equal;
    // Bytes compared unsigned, a proper prefix first.
    const int c = x->op.str().compare(y.str());
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (const auto* x = std::get_if<Num>(&a.v)) return x->value <=> std::get<Num>(b.v).value;
  if (const auto* x = std::get_if<Unknown>(&a.v)) return x->id <=> std::get<Unknown>(b.v).id;
  return std::get<Symbol>(a.v).name.id() <=> std::get<Symbol>(b.v).name.id();
}

std::strong_ordering ShapeLang::compare(const ShapeLang& a, const ShapeLang& b) {
  if (auto c = compare_op(a, b); c != 0) return c;
  // Children element by element, a proper prefix first.
  const std::span<const Id> x = children(a);
  const std::span<const Id> y = children(b);
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

size_t ShapeLang::hash(const ShapeLang& n) {
  uint64_t h = n.v.index();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Num>) h = mix(h, static_cast<uint64_t>(x.value));
        if constexpr (std::is_same_v<T, Unknown>) h = mix(h, x.id);
        if constexpr (std::is_same_v<T, Symbol>) h = mix(h, x.name.id());
        if constexpr (std::is_same_v<T, Application>) {
          h = mix(h, x.op.id());
          for (Id c : x.children.ids()) h = mix(h, c.value);
        }
      },
      n.v);
  return static_cast<size_t>(h);
}

ShapeLang shape_lang_from_op(std::string_view token, std::vector<Id> children) {
  if (!children.empty()) return ShapeLang{ShapeLang::Application{ormik::Symbol::intern(token), std::move(children)}};
  if (auto v = parse_signed(token)) return ShapeLang{ShapeLang::Num{*v}};
  if (auto u = parse_unsigned(token)) return ShapeLang{ShapeLang::Unknown{*u}};
  return ShapeLang{ShapeLang::Symbol{ormik::Symbol::intern(token)}};
}

Expected<ShapeLang, egraph::OpParseError> ShapeLang::from_op(std::string_view token, std::vector<Id> children) {
  return shape_lang_from_op(token, std::move(children));
}

std::string ShapeLang::display(const ShapeLang& n) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Num>) return std::to_string(x.value);
        if constexpr (std::is_same_v<T, Unknown>) return std::to_string(x.id);
        if constexpr (std::is_same_v<T, Symbol>) return x.name.string();
        if constexpr (std::is_same_v<T, Application>) return x.op.string();
      },
      n.v);
}

std::string_view shape_lang_kind_name(const ShapeLang& n) {
  static constexpr std::string_view kNames[] = {"Num", "Unknown", "Symbol", "Application"};
  return kNames[n.v.index()];
}

// ---------------------------------------------------------------------------
// Lowering to node lists

Result<uint32_t> lower_shape_term_node(const ShapeTerm& t, ShapeNodeList& out) {
  if (stack_is_low()) [[unlikely]] return core::nested_too_deeply();
  auto push = [&out](ShapeLang n) {
    out.push_back(std::move(n));
    return static_cast<uint32_t>(out.size() - 1);
  };
  if (const auto* i = std::get_if<ShapeTerm::Int>(&t.v)) return push(ShapeLang{ShapeLang::Num{i->value}});
  if (const auto* v = std::get_if<ShapeTerm::Var>(&t.v)) {
    return push(ShapeLang{ShapeLang::Symbol{ormik::Symbol::intern(v->name)}});
  }
  if (const auto* u = std::get_if<ShapeTerm::Unknown>(&t.v)) return push(ShapeLang{ShapeLang::Unknown{u->id}});
  const auto& app = std::get<ShapeTerm::App>(t.v);
  const auto* head = std::get_if<ShapeTerm::Var>(&app.head->v);
  if (!head) {
    return CoreError{CoreError::UnsupportedExpression{std::string(kShapeProverComponent), "App(rator!=Var)"}};
  }
  std::vector<Id> children;
  children.reserve(app.args.size());
  for (const ShapeTerm& a : app.args) {
    TRY_ASSIGN(uint32_t id, lower_shape_term_node(a, out));
    children.push_back(Id{id});
  }
  return push(ShapeLang{ShapeLang::Application{ormik::Symbol::intern(head->name), std::move(children)}});
}

Result<ShapeNodeList> shape_term_to_rec_expr(const ShapeTerm& t) {
  ShapeNodeList out;
  TRY(lower_shape_term_node(t, out));
  return out;
}

// ---------------------------------------------------------------------------
// Constant folding

std::optional<int64_t> shape_checked_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<int64_t> shape_checked_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<int64_t> shape_checked_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

namespace {

constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();

// A constant of the class, unless the class holds a contradiction.
std::optional<int64_t> constant_of(const ShapeEGraph& g, Id id) {
  const ShapeConstData& d = g.data(id);
  if (d.conflict) return std::nullopt;
  return d.constant;
}

bool nonneg_of(const ShapeEGraph& g, Id id) { return g.data(id).nonneg; }

bool positive_constant(const ShapeEGraph& g, Id id) {
  const std::optional<int64_t> c = constant_of(g, id);
  return c && *c > 0;
}

}  // namespace

std::optional<int64_t> shape_const_fold_binary(const ShapeEGraph& g, Id a, Id b, ShapeArith op) {
  const std::optional<int64_t> x = constant_of(g, a);
  const std::optional<int64_t> y = constant_of(g, b);
  if (!x || !y) return std::nullopt;
  switch (op) {
    case ShapeArith::Add: return shape_checked_add(*x, *y);
    case ShapeArith::Sub: return shape_checked_sub(*x, *y);
    case ShapeArith::Mul: return shape_checked_mul(*x, *y);
    case ShapeArith::Div:
      if (*y == 0 || (*x == kMinInt && *y == -1)) return std::nullopt;
      return floor_div(*x, *y);
  }
  return std::nullopt;
}

// Non-negativity. Symbols are dimension variables, which name sizes, so
// they count as non-negative; unknowns do not. Sums and products of
// non-negative terms are non-negative, and so is a non-negative term
// divided by a positive constant. Differences and negations are
// non-negative only through their constant.
ShapeConstData shape_const_make(const ShapeEGraph& g, const ShapeLang& n) {
  using core::BuiltinId;
  static const struct {
    ormik::Symbol add = ormik::Symbol::intern(core::builtin_name(BuiltinId::Add));
    ormik::Symbol sub = ormik::Symbol::intern(core::builtin_name(BuiltinId::Sub));
    ormik::Symbol mul = ormik::Symbol::intern(core::builtin_name(BuiltinId::Mul));
    ormik::Symbol truediv = ormik::Symbol::intern(core::builtin_name(BuiltinId::Truediv));
    ormik::Symbol neg = ormik::Symbol::intern(core::builtin_name(BuiltinId::Neg));
  } ops;
  ShapeConstData d;
  if (const auto* num = std::get_if<ShapeLang::Num>(&n.v)) {
    d.constant = num->value;
  } else if (std::holds_alternative<ShapeLang::Symbol>(n.v)) {
    d.nonneg = true;
  } else if (const auto* app = std::get_if<ShapeLang::Application>(&n.v)) {
    const std::span<const Id> c = app->children.ids();
    if (c.size() == 2) {
      if (app->op == ops.add) {
        d.constant = shape_const_fold_binary(g, c[0], c[1], ShapeArith::Add);
        d.nonneg = nonneg_of(g, c[0]) && nonneg_of(g, c[1]);
      } else if (app->op == ops.sub) {
        d.constant = shape_const_fold_binary(g, c[0], c[1], ShapeArith::Sub);
      } else if (app->op == ops.mul) {
        d.constant = shape_const_fold_binary(g, c[0], c[1], ShapeArith::Mul);
        d.nonneg = nonneg_of(g, c[0]) && nonneg_of(g, c[1]);
      } else if (app->op == ops.truediv) {
        d.constant = shape_const_fold_binary(g, c[0], c[1], ShapeArith::Div);
        d.nonneg = nonneg_of(g, c[0]) && positive_constant(g, c[1]);
      }
    } else if (c.size() == 1 && app->op == ops.neg) {
      const std::optional<int64_t> a = constant_of(g, c[0]);
      if (a && *a != kMinInt) d.constant = -*a;
    }
  }
  if (d.constant && *d.constant >= 0) d.nonneg = true;
  return d;
}

// A join: no constant < a constant < a conflict, and "non-negative" once
// either side knows it. Two different constants do not simply cancel into
// "no constant": the conflict is kept, so that the prover sees the e-graph
// claim a false equation and refuses to answer true.
egraph::MergeResult shape_const_merge(ShapeConstData& kept, ShapeConstData absorbed) {
  ShapeConstData joined = kept;
  joined.nonneg = kept.nonneg || absorbed.nonneg;
  if (kept.conflict || absorbed.conflict ||
      (kept.constant && absorbed.constant && *kept.constant != *absorbed.constant)) {
    joined.conflict = true;
    joined.constant.reset();
  } else if (!kept.constant) {
    joined.constant = absorbed.constant;
  }
  egraph::MergeResult r{joined != kept, joined != absorbed};
  kept = std::move(joined);
  return r;
}

void shape_const_modify(ShapeEGraph& g, Id id) {
  const std::optional<int64_t> c = constant_of(g, id);
  if (!c) return;
  const Id num = g.add(ShapeLang{ShapeLang::Num{*c}});
  g.unite(id, num);
}

// ---------------------------------------------------------------------------
// Rules

namespace {

using ShapeCondition = egraph::Condition<ShapeLang, ShapeConstFold>;

// (a + b) / b = a / b + 1 holds under floor division for every b other
// than 0 (where neither side has a value), but under truncating division
// only when the real quotient a / b is not strictly between -1 and 0. The
// condition asks for a case where both readings agree: a known
// non-negative and b a positive constant. Under truncation, (-1 + 2) / 2
// would fold to 0 while the rewrite made it -1 / 2 + 1 = 1.
class DivAddSameIsSound final : public ShapeCondition {
 public:
  DivAddSameIsSound() : a_(*egraph::parse_var("?a")), b_(*egraph::parse_var("?b")) {}
  bool check(const ShapeEGraph& g, Id, const egraph::Subst& s) const override {
    return nonneg_of(g, s[a_]) && !g.data(s[a_]).conflict && positive_constant(g, s[b_]);
  }
  std::vector<egraph::Var> vars() const override { return {a_, b_}; }

 private:
  egraph::Var a_;
  egraph::Var b_;
};

struct RuleText {
  const char* name;
  const char* lhs;
  const char* rhs;
};

constexpr RuleText kRules[] = {
    {"add-zero-right", "(__add__ ?a 0)", "?a"},
    {"sub-zero-right", "(__sub__ ?a 0)", "?a"},
    {"sub-self", "(__sub__ ?a ?a)", "0"},
    {"add-self-to-mul-two", "(__add__ ?a ?a)", "(__mul__ 2 ?a)"},
    {"add-left-associated-self-to-mul-two", "(__add__ (__add__ ?a ?b) ?b)", "(__add__ ?a (__mul__ 2 ?b))"},
    {"sub-cancel-right", "(__sub__ (__add__ ?a ?b) ?b)", "?a"},
    {"add-sub-cancel-right", "(__add__ (__sub__ ?a ?b) ?b)", "?a"},
    {"add-sub-to-sub-over-add", "(__add__ (__sub__ ?a ?c) ?b)", "(__sub__ (__add__ ?a ?b) ?c)"},
    {"mul-one-right", "(__mul__ ?a 1)", "?a"},
    {"mul-zero-right", "(__mul__ ?a 0)", "0"},
    {"div-one", "(__truediv__ ?a 1)", "?a"},
    {"div-add-same", "(__truediv__ (__add__ ?a ?b) ?b)", "(__add__ (__truediv__ ?a ?b) 1)"},
    {"mul-assoc", "(__mul__ ?a (__mul__ ?b ?c))", "(__mul__ (__mul__ ?a ?b) ?c)"},
    {"add-assoc", "(__add__ ?a (__add__ ?b ?c))", "(__add__ (__add__ ?a ?b) ?c)"},
    {"sub-over-add", "(__sub__ (__add__ ?a ?b) ?c)", "(__add__ (__sub__ ?a ?c) ?b)"},
    {"add-comm", "(__add__ ?a ?b)", "(__add__ ?b ?a)"},
    {"mul-comm", "(__mul__ ?a ?b)", "(__mul__ ?b ?a)"},
};

}  // namespace

std::vector<ShapeRewrite> shape_rewrite_rules() {
  std::vector<ShapeRewrite> rules;
  rules.reserve(std::size(kRules));
  for (const RuleText& r : kRules) {
    std::shared_ptr<const ShapeCondition> condition;
    if (std::string_view(r.name) == "div-add-same") condition = std::make_shared<DivAddSameIsSound>();
    auto rw = egraph::make_rewrite<ShapeLang, ShapeConstFold>(r.name, r.lhs, r.rhs, condition);
    // The table is fixed; a rule that does not parse is a bug of this file.
    if (!rw) egraph::fatal(rw.error().message);
    rules.push_back(std::move(*rw));
  }
  return rules;
}

egraph::RunOptions shape_prover_run_options() {
  egraph::RunOptions o;
  o.limits = egraph::RunLimits{30, 10000, std::chrono::seconds(5)};
  o.backoff = egraph::BackoffOptions{1000, 5};
  return o;
}

// ---------------------------------------------------------------------------
// Proving

namespace {

bool holds_conflict(const ShapeEGraph& g) {
  bool found = false;
  g.for_each_class([&](Id id) { found = found || g.data(id).conflict; });
  return found;
}

}  // namespace

Result<ShapeProof> prove_shape_eq_traced(const Expr& lhs, const Expr& rhs, const egraph::RunOptions& options,
                                         bool stop_when_proven) {
  TRY_ASSIGN(ShapeTerm left, shape_term_from_expr(lhs));
  TRY_ASSIGN(ShapeTerm right, shape_term_from_expr(rhs));
  TRY_ASSIGN(ShapeNodeList left_nodes, shape_term_to_rec_expr(left));
  TRY_ASSIGN(ShapeNodeList right_nodes, shape_term_to_rec_expr(right));

  ShapeEGraph g;
  const Id l = g.add_term(left_nodes);
  const Id r = g.add_term(right_nodes);
  const std::vector<ShapeRewrite> rules = shape_rewrite_rules();

  egraph::RunOptions run = options;
  run.goal = nullptr;
  if (stop_when_proven) run.goal = [&g, l, r] { return g.find(l) == g.find(r); };
  ShapeProof proof;
  proof.report = egraph::run_rewrites(g, std::span<const ShapeRewrite>(rules), run);
  proof.proven = g.find(l) == g.find(r) && !holds_conflict(g);
  proof.nodes = g.node_count();
  proof.classes = g.class_count();
  return proof;
}

Result<bool> prove_shape_eq(const Expr& lhs, const Expr& rhs) {
  // Sums, differences and products of literals and symbols are decided at
  // once by their normal forms; the rules get the rest.
  if (std::optional<bool> decided = decide_by_normal_form(lhs, rhs)) return *decided;
  TRY_ASSIGN(ShapeProof proof, prove_shape_eq_traced(lhs, rhs, shape_prover_run_options()));
  return proof.proven;
}

}  // namespace ormik::solver
