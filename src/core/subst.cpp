#include "core/subst.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/small_pool.h"
#include "platform/base/stack_guard.h"

namespace ormik::core {

// ---------------------------------------------------------------------------
// Free names. One walk that counts the binders in scope, rather than sets
// built per node and merged, so the cost is linear in the term.

namespace {

// Whether two names are equal; inline, since the walks compare names far
// more often than they do anything else with them.
inline bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// A multiset of names, for the walks' own bookkeeping: the names bound
// around the node being walked, and the names a walk has already passed on.
// Both seldom hold more than a few names, so a short list searched by
// comparison beats hashing every variable met; a let chain binds a name per
// statement, so past kListMax the names move to a hash map.
class NameCounts {
 public:
  bool empty() const { return size_ == 0 && map_.empty(); }
  bool contains(std::string_view n) const {
    if (spilled_) return map_.count(n) != 0;
    for (size_t i = 0; i < size_; ++i) {
      if (same_name(list_[i], n)) return true;
    }
    return false;
  }
  void add(std::string_view n) {
    if (!spilled_ && size_ < kListMax) {
      list_[size_++] = n;
      return;
    }
    if (!spilled_) {
      for (size_t i = 0; i < size_; ++i) ++map_[list_[i]];
      size_ = 0;
      spilled_ = true;
    }
    ++map_[n];
  }
  // Removes one of the copies of `n`, which must be present.
  void remove(std::string_view n) {
    if (spilled_) {
      auto it = map_.find(n);
      if (--it->second == 0) map_.erase(it);
      return;
    }
    for (size_t i = size_; i-- > 0;) {
      if (same_name(list_[i], n)) {
        std::copy(list_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  list_.begin() + static_cast<std::ptrdiff_t>(size_), list_.begin() + static_cast<std::ptrdiff_t>(i));
        --size_;
        return;
      }
    }
  }
  // Adds `n` unless present; whether it was added.
  bool add_new(std::string_view n) {
    if (spilled_) return map_.try_emplace(n, 1).second;
    if (contains(n)) return false;
    add(n);
    return true;
  }

 private:
  static constexpr size_t kListMax = 16;
  std::array<std::string_view, kListMax> list_;
  size_t size_ = 0;
  std::unordered_map<std::string_view, uint32_t> map_;
  bool spilled_ = false;
};

// The walk keeps its own work list rather than recursing: terms can be far
// deeper than the C stack (an evaluated let value is a whole chain of sums).
// Binders push the binding of their names, the walk of their scope and the
// unbinding, so each name is bound exactly while its scope is walked.
// `Out` takes each free occurrence through `insert(const std::string&)`.
template <class Out>
class FreeNameWalk {
 public:
  // With `subst`, solved unknowns are read through as their solutions, so
  // the walk sees the names of the zonked term without building it.
  explicit FreeNameWalk(Out& out, const Subst* subst = nullptr) : out_(out), subst_(subst) { todo_.reserve(16); }

  void walk(const Expr& e) {
    visit(e);
    run();
  }
  // Whether the walk read through a solved unknown.
  bool met_solved() const { return met_solved_; }
  // The telescope from parameter `from` (implicit ones first), then the result.
  void walk_telescope(const PiData& pi, size_t from) {
    push_telescope(pi, from);
    run();
  }
  void walk_under(const std::vector<std::string>& names, const Expr& body) {
    begin();
    for (const std::string& n : names) bind(n);
    visit(body);
    for (const std::string& n : names) unbind(n);
    end();
    run();
  }

 private:
  enum class Op : uint8_t { Visit, Bind, Unbind };
  struct Item {
    Op op;
    const Expr* e;
    const std::string* name;
  };

  // Items pushed between begin() and end() run in the order pushed.
  void begin() { mark_.push_back(todo_.size()); }
  void end() {
    std::reverse(todo_.begin() + static_cast<std::ptrdiff_t>(mark_.back()), todo_.end());
    mark_.pop_back();
  }
  void visit(const Expr& e) { todo_.push_back(Item{Op::Visit, &e, nullptr}); }
  void bind(const std::string& n) { todo_.push_back(Item{Op::Bind, nullptr, &n}); }
  void unbind(const std::string& n) { todo_.push_back(Item{Op::Unbind, nullptr, &n}); }

  void push_telescope(const PiData& pi, size_t from) {
    const size_t total = pi.implicit_params.size() + pi.explicit_params.size();
    begin();
    for (size_t i = from; i < total; ++i) {
      visit(param_type(pi, i));
      bind(param_name(pi, i));
    }
    visit(*pi.result);
    for (size_t i = from; i < total; ++i) unbind(param_name(pi, i));
    end();
  }

  void run() {
    while (!todo_.empty()) {
      const Item item = todo_.back();
      todo_.pop_back();
      switch (item.op) {
        case Op::Bind: bound_.add(*item.name); break;
        case Op::Unbind: bound_.remove(*item.name); break;
        case Op::Visit: step(*item.e); break;
      }
    }
  }

  void step(const Expr& e) {
    switch (kind_of(e)) {
      case ExprKind::Var: {
        const std::string& n = as<Expr::Var>(e)->name;
        if (bound_.empty() || !bound_.contains(n)) out_.insert(n);
        return;
      }
      case ExprKind::Lam: {
        const auto& n = *as<Expr::Lam>(e);
        begin();
        for (const std::string& x : n.params) bind(x);
        visit(*n.body);
        for (const std::string& x : n.params) unbind(x);
        end();
        return;
      }
      case ExprKind::Let: {
        const auto& n = *as<Expr::Let>(e);
        begin();
        visit(*n.value);
        for (const std::string& x : n.names) bind(x);
        visit(*n.body);
        for (const std::string& x : n.names) unbind(x);
        end();
        return;
      }
      case ExprKind::Pi: push_telescope(*as<Expr::Pi>(e), 0); return;
      case ExprKind::Unknown: {
        // A solution is put in place under the binders around the unknown.
        if (!subst_) return;
        const Expr& solved = resolve_solved(e, *subst_);
        if (&solved != &e) {
          met_solved_ = true;
          visit(solved);
        }
        return;
      }
      default:
        // Every other variant binds nothing: its children in any order.
        for_each_child(e, [this](const Expr& c) { visit(c); });
        return;
    }
  }

  static const std::string& param_name(const PiData& pi, size_t i) {
    const size_t ni = pi.implicit_params.size();
    return i < ni ? pi.implicit_params[i].name : pi.explicit_params[i - ni].name;
  }
  static const Expr& param_type(const PiData& pi, size_t i) {
    const size_t ni = pi.implicit_params.size();
    return i < ni ? *pi.implicit_params[i].ty : *pi.explicit_params[i - ni].ty;
  }

  Out& out_;
  const Subst* subst_;
  NameCounts bound_;
  bool met_solved_ = false;
  std::vector<Item, PoolAllocator<Item>> todo_;
  std::vector<size_t, PoolAllocator<size_t>> mark_;
};

}  // namespace

FreeNames expr_free_names(const Expr& e) {
  FreeNames out;
  FreeNameWalk<FreeNames>(out).walk(e);
  return out;
}

FreeNames expr_free_names_zonked(const Expr& e, const Subst& subst) {
  FreeNames out;
  FreeNameWalk<FreeNames>(out, &subst).walk(e);
  return out;
}

namespace {

// Adds names to a persistent set, each distinct name looked up there once:
// an ordered set of copies would cost an allocation per name met.
struct NameSetSink {
  NameSet& set;
  NameCounts seen{};
  void insert(const std::string& n) {
    if (seen.add_new(n) && !set.contains(n)) set.insert(n);
  }
};

}  // namespace

void add_free_names(const Expr& e, NameSet& names) {
  NameSetSink sink{names};
  FreeNameWalk<NameSetSink>(sink).walk(e);
}

namespace {

struct CallbackSink {
  const std::function<void(const std::string&)>& f;
  NameCounts seen{};
  void insert(const std::string& n) {
    if (seen.add_new(n)) f(n);
  }
};

}  // namespace

bool for_each_free_name_zonked(const Expr& e, const Subst& subst,
                               const std::function<void(const std::string&)>& f) {
  CallbackSink sink{f};
  FreeNameWalk<CallbackSink> walk(sink, &subst);
  walk.walk(e);
  return walk.met_solved();
}

// ---------------------------------------------------------------------------
// Binder scopes

BinderScope lam_scope(const std::vector<std::string>& bound, const Expr& body) {
  BinderScope s;
  s.body = &body;
  s.bound = &bound;
  return s;
}

BinderScope telescope_scope(const PiData& pi, size_t from) {
  BinderScope s;
  s.pi = &pi;
  s.from = from;
  return s;
}

std::string rename_binder(Env& env, const std::string& base, BinderScope& scope) {
  if (!env.used_names.contains(base)) return fresh_name(env, base);
  if (!scope.names) {
    FreeNames names;
    FreeNameWalk<FreeNames> walk(names);
    if (scope.pi) {
      walk.walk_telescope(*scope.pi, scope.from);
    } else {
      walk.walk_under(*scope.bound, *scope.body);
    }
    scope.names = std::move(names);
  }
  return fresh_name(env, base, *scope.names);
}

// ---------------------------------------------------------------------------
// Substitution. The cases with binders live in functions of their own so
// that the recursive dispatcher keeps a small frame on deep terms.

namespace {

ExprList subst_all(const ExprList& xs, const Env& env) {
  ExprList out;
  out.reserve(xs.size());
  for (const Expr& x : xs) out.push_back(subst_expr(x, env));
  return out;
}

RecordFields subst_fields(const RecordFields& fs, const Env& env) {
  RecordFields out;
  out.reserve(fs.size());
  for (const auto& f : fs) out.emplace_back(f.first, subst_expr(f.second, env));
  return out;
}

SliceBound subst_bound(const SliceBound& b, const Env& env) {
  if (const auto* e = std::get_if<ExprBox>(&b.v)) return SliceBound{ExprBox(subst_expr(**e, env))};
  return b;
}

// A bound variable becomes its term; the term takes the variable's location
// when it has none of its own and its variant can carry one.
[[gnu::noinline]] Expr subst_var(const Expr& e, const Expr::Var& v, const Env& env) {
  const Expr* bound = env_lookup(env, v.name);
  if (!bound) return e;
  Expr out = *bound;
  if (v.loc && !expr_loc(out)) {
    if (Loc* field = expr_loc_field(out)) *field = v.loc;
  }
  return out;
}

[[gnu::noinline]] Expr subst_lam(const Expr::Lam& n, const Env& env) {
  Env inner = env;
  BinderScope scope = lam_scope(n.params, *n.body);
  std::vector<std::string> params;
  params.reserve(n.params.size());
  for (const std::string& p : n.params) params.push_back(rename_binder(inner, p, scope));
  return Expr::Lam{{std::move(params), ExprBox(subst_expr(*n.body, inner)), n.loc}};
}

// A chain of lets is substituted in a loop, each copy hung below the last:
// lowered programs are long let chains. Each value is substituted under the
// environment as it stands before its own names are renamed into it.
[[gnu::noinline]] Expr subst_let_chain(const Expr& e, const Env& env) {
  Env inner = env;
  Expr out = Expr::U{};
  Expr* slot = &out;
  const Expr* cur = &e;
  while (const auto* n = as<Expr::Let>(*cur)) {
    ExprBox value(subst_expr(*n->value, inner));
    BinderScope scope = lam_scope(n->names, *n->body);
    std::vector<std::string> names;
    names.reserve(n->names.size());
    for (const std::string& x : n->names) names.push_back(rename_binder(inner, x, scope));
    *slot = Expr::Let{std::move(names), n->name_locs, std::move(value), ExprBox(Expr::U{}), n->loc};
    slot = as<Expr::Let>(*slot)->body.get();
    cur = n->body.get();
  }
  *slot = subst_expr(*cur, inner);
  return out;
}

[[gnu::noinline]] Expr subst_pi(const Expr::Pi& n, const Env& env) {
  Env inner = env;
  const size_t ni = n.implicit_params.size();
  std::vector<ImplicitParam> implicit_params;
  implicit_params.reserve(ni);
  for (size_t i = 0; i < ni; ++i) {
    BinderScope scope = telescope_scope(n, i + 1);
    implicit_params.push_back(subst_implicit_param(n.implicit_params[i], inner, scope));
  }
  std::vector<ExplicitParam> explicit_params;
  explicit_params.reserve(n.explicit_params.size());
  for (size_t i = 0; i < n.explicit_params.size(); ++i) {
    BinderScope scope = telescope_scope(n, ni + i + 1);
    explicit_params.push_back(subst_explicit_param(n.explicit_params[i], inner, scope));
  }
  return Expr::Pi{{std::move(implicit_params), std::move(explicit_params),
                   ExprBox(subst_expr(*n.result, inner)), n.loc}};
}

[[gnu::noinline]] Expr subst_index(const Expr::TensorIndex& n, const Env& env) {
  ExprBox receiver(subst_expr(*n.receiver, env));
  std::vector<IndexSelector> selectors;
  selectors.reserve(n.selectors.size());
  for (const IndexSelector& s : n.selectors) selectors.push_back(subst_selector(s, env));
  return Expr::TensorIndex{std::move(receiver), std::move(selectors), n.loc};
}

// The same substitution for terms nested deeper than the stack allows
// recursion: the term is copied (which needs no recursion) and rewritten in
// place from a work list, each entry with the environment of its scope.
// Environments are persistent, so an entry's copy takes constant time. A
// node's binders are renamed before any of its children is rewritten, so the
// scopes searched for captures are the original ones, as in the recursion.
// New names for the binders of a Lam or Let; the scope searched for
// captures binds the old ones.
std::vector<std::string> renamed(Env& env, const std::vector<std::string>& names, const Expr& body) {
  BinderScope scope = lam_scope(names, body);
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& x : names) out.push_back(rename_binder(env, x, scope));
  return out;
}

[[gnu::cold, gnu::noinline]] Expr subst_without_recursion(const Expr& e, const Env& env) {
  struct Item {
    Expr* x;
    Env env;
  };
  Expr out = e;
  std::vector<Item> todo;
  todo.push_back(Item{&out, env});
  while (!todo.empty()) {
    Item item = std::move(todo.back());
    todo.pop_back();
    Expr& x = *item.x;
    switch (kind_of(x)) {
      case ExprKind::Var: {
        // Not visited again: bound terms are inserted as they are.
        Expr replaced = subst_var(x, *as<Expr::Var>(x), item.env);
        x = std::move(replaced);
        break;
      }
      case ExprKind::Lam: {
        auto& n = *as<Expr::Lam>(x);
        n.params = renamed(item.env, n.params, *n.body);
        todo.push_back(Item{n.body.get(), std::move(item.env)});
        break;
      }
      case ExprKind::Let: {
        auto& n = *as<Expr::Let>(x);
        todo.push_back(Item{n.value.get(), item.env});
        n.names = renamed(item.env, n.names, *n.body);
        todo.push_back(Item{n.body.get(), std::move(item.env)});
        break;
      }
      case ExprKind::Pi: {
        auto& n = *as<Expr::Pi>(x);
        const size_t ni = n.implicit_params.size();
        for (size_t i = 0; i < ni; ++i) {
          todo.push_back(Item{n.implicit_params[i].ty.get(), item.env});
          BinderScope scope = telescope_scope(n, i + 1);
          n.implicit_params[i].name = rename_binder(item.env, n.implicit_params[i].name, scope);
        }
        for (size_t i = 0; i < n.explicit_params.size(); ++i) {
          todo.push_back(Item{n.explicit_params[i].ty.get(), item.env});
          BinderScope scope = telescope_scope(n, ni + i + 1);
          n.explicit_params[i].name = rename_binder(item.env, n.explicit_params[i].name, scope);
        }
        todo.push_back(Item{n.result.get(), std::move(item.env)});
        break;
      }
      default:
        for_each_child(x, [&](Expr& c) {
          if (c.has_children() || is<Expr::Var>(c)) todo.push_back(Item{&c, item.env});
        });
        break;
    }
  }
  return out;
}

}  // namespace

ImplicitParam subst_implicit_param(const ImplicitParam& p, Env& env, BinderScope& scope) {
  ExprBox ty(subst_expr(*p.ty, env));
  return ImplicitParam{rename_binder(env, p.name, scope), std::move(ty)};
}

ExplicitParam subst_explicit_param(const ExplicitParam& p, Env& env, BinderScope& scope) {
  ExprBox ty(subst_expr(*p.ty, env));
  return ExplicitParam{rename_binder(env, p.name, scope), std::move(ty), p.rank};
}

IndexSelector subst_selector(const IndexSelector& s, const Env& env) {
  if (const auto* at = std::get_if<IndexSelector::At>(&s.v))
    return IndexSelector{IndexSelector::At{ExprBox(subst_expr(*at->index, env))}};
  if (const auto* take = std::get_if<IndexSelector::Take>(&s.v))
    return IndexSelector{IndexSelector::Take{ExprBox(subst_expr(*take->indices, env))}};
  if (const auto* sl = std::get_if<IndexSelector::Slice>(&s.v)) {
    SliceBound start = subst_bound(sl->start, env);
    return IndexSelector{IndexSelector::Slice{std::move(start), subst_bound(sl->stop, env)}};
  }
  return s;
}

Expr subst_expr(const Expr& e, const Env& env) {
  if (stack_is_low()) [[unlikely]] return subst_without_recursion(e, env);
  switch (kind_of(e)) {
    case ExprKind::Var: return subst_var(e, *as<Expr::Var>(e), env);
    case ExprKind::Lam: return subst_lam(*as<Expr::Lam>(e), env);
    case ExprKind::Let: return subst_let_chain(e, env);
    case ExprKind::Pi: return subst_pi(*as<Expr::Pi>(e), env);
    case ExprKind::App: {
      const auto& n = *as<Expr::App>(e);
      return Expr::App{ExprBox(subst_expr(*n.head, env)), subst_all(n.args, env), n.loc};
    }
    case ExprKind::TensorIndex: return subst_index(*as<Expr::TensorIndex>(e), env);
    case ExprKind::TensorT: {
      const auto& n = *as<Expr::TensorT>(e);
      return Expr::TensorT{ExprBox(subst_expr(*n.elem, env)), ExprBox(subst_expr(*n.shape, env)), n.loc};
    }
    case ExprKind::ListT: {
      const auto& n = *as<Expr::ListT>(e);
      return Expr::ListT{ExprBox(subst_expr(*n.elem, env)), n.loc};
    }
    case ExprKind::Tensor: {
      const auto& n = *as<Expr::Tensor>(e);
      return Expr::Tensor{subst_all(n.elems, env), n.loc};
    }
    case ExprKind::List: {
      const auto& n = *as<Expr::List>(e);
      return Expr::List{subst_all(n.elems, env), n.loc};
    }
    case ExprKind::Tuple: {
      const auto& n = *as<Expr::Tuple>(e);
      return Expr::Tuple{subst_all(n.elems, env), n.loc};
    }
    case ExprKind::TupleT: {
      const auto& n = *as<Expr::TupleT>(e);
      return Expr::TupleT{subst_all(n.elems, env), n.loc};
    }
    case ExprKind::RecordT: {
      const auto& n = *as<Expr::RecordT>(e);
      return Expr::RecordT{subst_fields(n.fields, env), n.loc};
    }
    case ExprKind::Record: {
      const auto& n = *as<Expr::Record>(e);
      return Expr::Record{subst_fields(n.fields, env), n.loc};
    }
    case ExprKind::If: {
      const auto& n = *as<Expr::If>(e);
      return Expr::If{ExprBox(subst_expr(*n.cond, env)), ExprBox(subst_expr(*n.then, env)),
                      ExprBox(subst_expr(*n.else_, env)), n.loc};
    }
    case ExprKind::InMemoryTensor: {
      const auto& n = *as<Expr::InMemoryTensor>(e);
      return Expr::InMemoryTensor{n.handle, ExprBox(subst_expr(*n.ty, env)), n.loc};
    }
    default: return e;
  }
}

}  // namespace ormik::core
