#include "passes/type_checker/call_shortcut.h"

#include <array>

#include "core/elaborator/pass.h"
#include "core/state.h"

namespace ormik::core {
namespace {

using passes::TypeChecker;

// The head's Pi type when the head is a name that is not a primitive (the
// type checker's handlers take primitives even from a shadowing local).
const Expr::Pi* called_pi(const Expr::App& app, const Scope& scope) {
  const auto* head = as<Expr::Var>(*app.head);
  if (!head) return nullptr;
  const auto& primitives = passes::primitive_table(TypeChecker{});
  if (primitives.contains(head->name)) return nullptr;
  const Expr* head_type = lookup_var_type(head->name, scope);
  return head_type ? as<Expr::Pi>(*head_type) : nullptr;
}

bool is_scalar_type(const Expr& type) {
  const ExprKind k = kind_of(type);
  return k == ExprKind::IntT || k == ExprKind::FloatT || k == ExprKind::Bool;
}

// A literal 0 or 1: broadcasting matches it with any extent.
bool is_broadcast_extent(const Expr& dim) {
  const auto* i = as<Expr::Int>(dim);
  return i && (i->value == 0 || i->value == 1);
}

bool same_extent(const Expr& a, const Expr& b) {
  const auto* x = as<Expr::Int>(a);
  const auto* y = as<Expr::Int>(b);
  return x && y && x->value == y->value;
}

const ExprList& dims_of(const Expr::TensorT& t) { return as<Expr::List>(*t.shape)->elems; }

// What the general check does with such a call, done on the literals alone.
// It makes an unknown for each implicit parameter and checks each argument,
// in order, against its parameter's type with those unknowns in place:
// - an argument with more dimensions than its parameter's rank word
//   broadcasts: the dimensions meet from the back; a literal 0 or 1 on
//   either side matches anything, an open unknown takes the found
//   dimension, and other literals must be equal;
// - any other argument must have as many dimensions as expected, meeting
//   from the front: an open unknown takes the found dimension (even 0 or 1),
//   equal literals match, and a found 0 or 1 matches anything.
// An unknown keeps the found dimension that first solved it, location and
// all. The arguments' leading dimensions beyond their rank words are then
// broadcast against one another and lead the result's dimensions
// (compute_map_app_result). Whatever the general check would refuse, or
// leave open, is declined.
class DimensionCall {
 public:
  static constexpr size_t kMaxImplicits = 8;
  static constexpr size_t kMaxArgs = 8;

  explicit DimensionCall(const Expr::Pi& pi) : pi_(pi) {}

  // Whether every implicit parameter is a dimension that no explicit
  // parameter shadows, each name once.
  bool implicits_are_dimensions() const {
    const auto& implicits = pi_.implicit_params;
    if (implicits.size() > kMaxImplicits) return false;
    for (size_t i = 0; i < implicits.size(); ++i) {
      const auto* t = as<Expr::IntT>(*implicits[i].ty);
      if (!t || t->bits != 64) return false;
      for (size_t j = 0; j < i; ++j) {
        if (implicits[j].name == implicits[i].name) return false;
      }
      for (const ExplicitParam& p : pi_.explicit_params) {
        if (p.name == implicits[i].name) return false;
      }
    }
    return true;
  }

  // Checks one argument of settled type against its parameter.
  bool match(const ExplicitParam& param, const Expr& found_type) {
    const Expr::TensorT* expected = tensor_over_dimensions(*param.ty);
    const auto* found = as<Expr::TensorT>(found_type);
    if (!expected || !found || !is_settled_type(found_type) || !expr_eq(*found->elem, *expected->elem)) {
      return false;
    }
    const ExprList& e = dims_of(*expected);
    const ExprList& f = dims_of(*found);
    if (f.size() > param.rank) {
      if (e.size() > f.size()) return false;
      for (size_t i = e.size(), j = f.size(); i > 0; --i, --j) {
        const Expr* want = value(e[i - 1]);
        const Expr& got = f[j - 1];
        if ((want && is_broadcast_extent(*want)) || is_broadcast_extent(got)) continue;
        if (!want) {
          solve(e[i - 1], got);
        } else if (!same_extent(*want, got)) {
          return false;
        }
      }
    } else {
      if (e.size() != f.size()) return false;
      for (size_t i = 0; i < e.size(); ++i) {
        const Expr* want = value(e[i]);
        if (!want) {
          solve(e[i], f[i]);
        } else if (!same_extent(*want, f[i]) && !is_broadcast_extent(f[i])) {
          return false;
        }
      }
    }
    prefixes_[args_++] = Prefix{f.data(), f.size() > param.rank ? f.size() - param.rank : 0};
    return true;
  }

  // The result type once every argument matched.
  std::optional<Expr> result() const {
    if (args_ == 0) return std::nullopt;
    size_t longest = 0;
    for (size_t i = 1; i < args_; ++i) {
      const Prefix& current = prefixes_[longest];
      const Prefix& next = prefixes_[i];
      if (!prefixes_broadcast(current.size < next.size ? current : next,
                              current.size < next.size ? next : current)) {
        return std::nullopt;
      }
      if (next.size > current.size) longest = i;
    }
    ExprList dims;
    const size_t mapped = prefixes_[longest].size;
    const Expr& type = *pi_.result;
    const Expr::TensorT* t = tensor_over_dimensions(type);
    if (!t && !is_scalar_type(type)) return std::nullopt;
    dims.reserve(mapped + (t ? dims_of(*t).size() : 0));
    for (size_t k = 0; k < mapped; ++k) dims.push_back(mapped_dimension(mapped - 1 - k));
    if (!t) {
      if (dims.empty()) return type;
      return mk::tensor_t(type, mk::list(std::move(dims)));
    }
    for (const Expr& d : dims_of(*t)) {
      const Expr* v = value(d);
      if (!v) return std::nullopt;
      dims.push_back(*v);
    }
    const Loc& list_loc = as<Expr::List>(*t->shape)->loc;
    return mk::tensor_t(*t->elem, mk::list(std::move(dims), list_loc), t->loc);
  }

 private:
  // An argument's dimensions in front of those its rank word takes.
  struct Prefix {
    const Expr* dims = nullptr;
    size_t size = 0;
  };

  // A tensor type over a scalar element and a non-empty list of dimensions,
  // each a literal or an implicit parameter's name; else null.
  const Expr::TensorT* tensor_over_dimensions(const Expr& type) const {
    const auto* t = as<Expr::TensorT>(type);
    if (!t || !is_scalar_type(*t->elem)) return nullptr;
    const auto* dims = as<Expr::List>(*t->shape);
    if (!dims || dims->elems.empty()) return nullptr;
    for (const Expr& d : dims->elems) {
      if (is<Expr::Int>(d)) continue;
      const auto* v = as<Expr::Var>(d);
      if (!v || v->qualifier || implicit_index(v->name) == kNone) return nullptr;
    }
    return t;
  }

  static constexpr size_t kNone = ~size_t{0};

  size_t implicit_index(const std::string& name) const {
    for (size_t i = 0; i < pi_.implicit_params.size(); ++i) {
      if (pi_.implicit_params[i].name == name) return i;
    }
    return kNone;
  }

  // An expected dimension as it stands: the literal, or the dimension that
  // solved the implicit parameter it names; null while that is open.
  const Expr* value(const Expr& dim) const {
    if (const auto* v = as<Expr::Var>(dim)) return solved_[implicit_index(v->name)];
    return &dim;
  }

  void solve(const Expr& dim, const Expr& found) {
    solved_[implicit_index(as<Expr::Var>(dim)->name)] = &found;
  }

  // Both lists of leading dimensions, paired from the back.
  static bool prefixes_broadcast(const Prefix& shorter, const Prefix& longer) {
    for (size_t i = shorter.size, j = longer.size; i > 0; --i, --j) {
      const Expr& a = shorter.dims[i - 1];
      const Expr& b = longer.dims[j - 1];
      if (!is_broadcast_extent(a) && !is_broadcast_extent(b) && !same_extent(a, b)) return false;
    }
    return true;
  }

  // The result's leading dimension `from_inner` places from the inner end:
  // the first in argument order that does not broadcast, else the first.
  const Expr& mapped_dimension(size_t from_inner) const {
    const Expr* first = nullptr;
    for (size_t i = 0; i < args_; ++i) {
      const Prefix& p = prefixes_[i];
      if (p.size <= from_inner) continue;
      const Expr& d = p.dims[p.size - 1 - from_inner];
      if (!first) first = &d;
      if (!is_broadcast_extent(d)) return d;
    }
    return *first;
  }

  const Expr::Pi& pi_;
  std::array<const Expr*, kMaxImplicits> solved_{};
  std::array<Prefix, kMaxArgs> prefixes_{};
  size_t args_ = 0;
};

// Equal settled types: the parameter's is settled too. A settled tensor
// type's shape is a list; its dimensions beyond the rank word would be
// mapped over, which the other shortcut does.
const Expr* settled_call_type(const Expr::Pi& pi, const ExprList& args, const Scope& scope) {
  if (!pi.implicit_params.empty() || !is_settled_type(*pi.result)) return nullptr;
  for (size_t i = 0; i < args.size(); ++i) {
    const ExplicitParam& param = pi.explicit_params[i];
    const Expr* arg_type = shortcut_argument_type(args[i], scope);
    if (!arg_type || !is_settled_type(*arg_type) || !expr_eq(*arg_type, *param.ty)) return nullptr;
    if (const auto* t = as<Expr::TensorT>(*arg_type)) {
      if (dims_of(*t).size() > param.rank) return nullptr;
    }
  }
  return pi.result.get();
}

std::optional<Expr> dimension_call_type(const Expr::Pi& pi, const ExprList& args, const Scope& scope) {
  if (args.size() > DimensionCall::kMaxArgs) return std::nullopt;
  DimensionCall call(pi);
  if (!call.implicits_are_dimensions()) return std::nullopt;
  for (size_t i = 0; i < args.size(); ++i) {
    const Expr* arg_type = shortcut_argument_type(args[i], scope);
    if (!arg_type || !call.match(pi.explicit_params[i], *arg_type)) return std::nullopt;
  }
  return call.result();
}

}  // namespace

const Expr* shortcut_argument_type(const Expr& arg, const Scope& scope) {
  if (const auto* t = as<Expr::InMemoryTensor>(arg)) return t->ty.get();
  if (const auto* v = as<Expr::Var>(arg)) return lookup_var_type(v->name, scope);
  return nullptr;
}

std::optional<Expr> call_shortcut_type(const Expr& term, const Scope& scope) {
  const auto* app = as<Expr::App>(term);
  const Expr::Pi* pi = app ? called_pi(*app, scope) : nullptr;
  if (!pi || pi->explicit_params.size() != app->args.size()) return std::nullopt;
  if (const Expr* type = settled_call_type(*pi, app->args, scope)) return *type;
  return dimension_call_type(*pi, app->args, scope);
}

}  // namespace ormik::core
