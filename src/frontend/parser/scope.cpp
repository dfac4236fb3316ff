/*
 * Finds where the names in a lowered definition are free, shows source lines under messages, and
 * walks terms to replace module attribute reads or find chosen applications. Each walk keeps a set
 * of bound names that Binding objects grow on entering a lambda or let and shrink on leaving it,
 * so a callback always sees the names bound where its term stands. Let chains are walked by a loop
 * rather than by recursion, and a Pi either starts from its own parameter names or is skipped.
 * Location messages first try to read the location's file, then fall back to the function's own
 * source text put back at its indentation.
 */
#include "frontend/parser/scope.h"

#include <memory>
#include <vector>

#include "core/subst.h"
#include "frontend/parser/source.h"
#include "platform/base/format.h"
#include "platform/base/text.h"

namespace ormik::frontend {

using core::Expr;
using core::ExprKind;
using core::PyResult;

// Parameters are applied last to first, explicit then implicit, and each erases its own name
// before adding its type's free names. So with `(n: Int, x: T[n])`, `x` is dropped and `T` and `n`
// added, then `n` is dropped again. A name used in its own type, as in `x: F[x]`, stays free.
core::FreeNames definition_free_names(const core::PiData& signature, const Expr& body) {
  core::FreeNames names = core::expr_free_names(body);
  names.merge(core::expr_free_names(*signature.result));
  auto bind = [&](const std::string& name, const Expr& type) {
    names.erase(name);
    names.merge(core::expr_free_names(type));
  };
  for (auto p = signature.explicit_params.rbegin(); p != signature.explicit_params.rend(); ++p) bind(p->name, *p->ty);
  for (auto p = signature.implicit_params.rbegin(); p != signature.implicit_params.rend(); ++p) bind(p->name, *p->ty);
  return names;
}

namespace {

// Linear membership test over a binder's names.
bool binds(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

// Only whether `name` itself is bound matters to the search, so a binder of
// that name ends it instead of growing a set of bound names.
const core::SourceLoc* find_free_use(const Expr& e, std::string_view name) {
  switch (core::kind_of(e)) {
    case ExprKind::Var: {
      const auto& v = *core::as<Expr::Var>(e);
      // Only a located use counts, so a variable made up by lowering with no location is never
      // reported.
      return v.name == name && v.loc ? &*v.loc : nullptr;
    }
    case ExprKind::Lam: {
      const auto& l = *core::as<Expr::Lam>(e);
      return binds(l.params, name) ? nullptr : find_free_use(*l.body, name);
    }
    case ExprKind::Let: {
      // Let chains are walked by a loop. Each value is searched before its names are bound, so
      // `let x = x` still reports the inner `x`; once the name is bound, the rest of the chain
      // cannot hold a free use.
      const Expr* cur = &e;
      while (const auto* let = core::as<Expr::Let>(*cur)) {
        if (const core::SourceLoc* hit = find_free_use(*let->value, name)) return hit;
        if (binds(let->names, name)) return nullptr;
        cur = let->body.get();
      }
      return find_free_use(*cur, name);
    }
    case ExprKind::Pi: {
      const auto& pi = *core::as<Expr::Pi>(e);
      // Each parameter's type is searched first; if any parameter is named `name`, the result type
      // is skipped.
      bool bound = false;
      for (const auto& p : pi.implicit_params) {
        if (const core::SourceLoc* hit = find_free_use(*p.ty, name)) return hit;
        bound = bound || p.name == name;
      }
      for (const auto& p : pi.explicit_params) {
        if (const core::SourceLoc* hit = find_free_use(*p.ty, name)) return hit;
        bound = bound || p.name == name;
      }
      return bound ? nullptr : find_free_use(*pi.result, name);
    }
    default: {
      const core::SourceLoc* hit = nullptr;
      core::any_child(e, [&](const Expr& c) { return (hit = find_free_use(c, name)) != nullptr; });
      return hit;
    }
  }
}

}  // namespace

std::optional<core::SourceLoc> expr_free_var_location(const Expr& e, std::string_view name,
                                                      const BoundNames& bound) {
  // A name already bound by the caller cannot be free anywhere inside `e`.
  if (bound.count(name)) return std::nullopt;
  const core::SourceLoc* hit = find_free_use(e, name);
  return hit ? std::optional<core::SourceLoc>(*hit) : std::nullopt;
}

std::optional<core::SourceLoc> free_name_location(const core::PiData& signature, const core::LamData& body,
                                                  std::string_view name) {
  // Every parameter name is bound in every part searched.
  for (const auto& p : signature.implicit_params)
    if (p.name == name) return std::nullopt;
  for (const auto& p : signature.explicit_params)
    if (p.name == name) return std::nullopt;
  const BoundNames none;
  // The search order decides which use is reported first: the body, then the result, then each
  // explicit and each implicit parameter's type.
  if (auto hit = expr_free_var_location(*body.body, name, none)) return hit;
  if (auto hit = expr_free_var_location(*signature.result, name, none)) return hit;
  for (const auto& p : signature.explicit_params)
    if (auto hit = expr_free_var_location(*p.ty, name, none)) return hit;
  for (const auto& p : signature.implicit_params)
    if (auto hit = expr_free_var_location(*p.ty, name, none)) return hit;
  return std::nullopt;
}

std::string snippet_text(std::string_view line, const core::SourceLoc& loc) {
  // Columns are 1-based bytes; a 0 column is clamped to byte 0 instead of wrapping around.
  const uint64_t start_byte = loc.columns.first > 0 ? loc.columns.first - 1 : 0;
  const uint64_t end_byte = loc.columns.second > 0 ? loc.columns.second - 1 : 0;
  // Byte offsets become character counts, so the carets line up under multi-byte text. On an ASCII
  // line with columns (5, 8), this gives four spaces and three carets.
  const uint64_t start = chars_before(line, start_byte);
  const uint64_t end = chars_starting_before(line, end_byte);
  std::string out(line);
  out += '\n';
  out.append(start, ' ');
  // An empty or reversed span still gets one caret.
  out.append(end > start ? end - start : 1, '^');
  return out;
}

std::optional<std::string> source_line_snippet(const LoweringContext& ctx, const core::SourceLoc& loc) {
  std::string_view line;
  // A record field's type is located in the record class's own file, which
  // need not be the function's: its line is read from there, and the
  // function's source text stands in for its own file only.
  const bool own_file = loc.file.string().empty() || loc.file == ctx.file;
  // The file on disk is read for another file always, and for the own file only when the context
  // says the file holds this source.
  if (!own_file || ctx.file_holds_source) {
    if (std::optional<std::string> text = read_source_file(own_file ? ctx.file.string() : loc.file.string())) {
      // A file that cannot be read, or a line past its end, falls through to the in-memory source
      // below, which then applies only to the own file.
      if (loc.line > 0 && nth_line(*text, loc.line, line)) return snippet_text(line, loc);
    }
  }
  if (!own_file || loc.line < ctx.first_line) return std::nullopt;
  if (!nth_line(ctx.source, loc.line - ctx.first_line + 1, line)) return std::nullopt;
  // The stored source lost its indentation, so the removed spaces are put back and the columns,
  // counted against the file's line, still point at the right place.
  std::string indented(removed_from_line(ctx, loc.line - ctx.first_line), ' ');
  indented += line;
  return snippet_text(indented, loc);
}

std::string with_location(std::string message, const LoweringContext& ctx, const core::SourceLoc& loc) {
  message += " at ";
  message += loc.file.str();
  // The location is always printed; the snippet is added only when a line could be found.
  format_to(message, ":{}:{}", loc.line, loc.column);
  if (std::optional<std::string> snippet = source_line_snippet(ctx, loc)) {
    message += '\n';
    message += *snippet;
  }
  return message;
}

bool holds_in_memory_tensor(const Expr& e) {
  if (core::is<Expr::InMemoryTensor>(e)) return true;
  // Recurses through every child kind, so an array nested in a list, tuple or record is found.
  return core::any_child(e, [](const Expr& c) { return holds_in_memory_tensor(c); });
}

const Expr* getattr_receiver(const Expr& e, std::string_view* attr) {
  const auto* app = core::as<Expr::App>(e);
  // Same shape test as a read: exactly two arguments, a `__getattr__` head and a string name.
  if (!app || app->args.size() != 2) return nullptr;
  const auto* head = core::as<Expr::Var>(*app->head);
  const auto* name = core::as<Expr::String>(app->args[1]);
  if (!head || head->name != "__getattr__" || !name) return nullptr;
  if (attr) *attr = name->value;
  return &app->args[0];
}

namespace {

// Names entered by a binder for the extent of its scope.
class Binding {
 public:
  // Only the names this binder newly inserts are recorded. If an outer scope already binds `x` and
  // a lambda binds `x` and `y`, only `y` is removed when the lambda's scope ends, so `x` stays
  // bound.
  Binding(BoundNames& bound, const std::vector<std::string>& names) : bound_(bound) {
    for (const auto& n : names)
      if (bound_.insert(n).second) added_.push_back(n);
  }
  ~Binding() {
    for (const auto& n : added_) bound_.erase(n);
  }

 private:
  BoundNames& bound_;
  std::vector<std::string> added_;
};

PyResult<void> replace(Expr& e, BoundNames& bound, const AttrResolver& resolve);

PyResult<void> replace_all(core::ExprList& xs, BoundNames& bound, const AttrResolver& resolve) {
  for (Expr& x : xs) TRY(replace(x, bound, resolve));
  return {};
}

PyResult<void> replace_fields(core::RecordFields& fs, BoundNames& bound, const AttrResolver& resolve) {
  for (auto& f : fs) TRY(replace(f.second, bound, resolve));
  return {};
}

PyResult<void> replace_bound(core::SliceBound& b, BoundNames& bound, const AttrResolver& resolve) {
  if (auto* x = std::get_if<core::ExprBox>(&b.v)) return replace(**x, bound, resolve);
  return {};
}

PyResult<void> replace(Expr& e, BoundNames& bound, const AttrResolver& resolve) {
  // A read is offered to the resolver first, together with the bound set, so the resolver decides
  // what shadowing means. A term it returns replaces the read and nothing inside it is visited;
  // nullopt lets the App case walk it.
  if (getattr_receiver(e)) {
    TRY_ASSIGN(std::optional<Expr> value, resolve(e, bound));
    if (value) {
      e = std::move(*value);
      return {};
    }
  }
  switch (core::kind_of(e)) {
    case ExprKind::Lam: {
      auto& l = *core::as<Expr::Lam>(e);
      Binding scope(bound, l.params);
      return replace(*l.body, bound, resolve);
    }
    case ExprKind::Let: {
      auto& l = *core::as<Expr::Let>(e);
      // The value is walked before the let's names are bound, since they do not scope over their
      // own value.
      TRY(replace(*l.value, bound, resolve));
      Binding scope(bound, l.names);
      return replace(*l.body, bound, resolve);
    }
    // A Pi does not inherit the outer bound names; its parameters start a fresh set of their own.
    case ExprKind::Pi: return replace_module_attrs_in_params(*core::as<Expr::Pi>(e), resolve);
    case ExprKind::App: {
      auto& a = *core::as<Expr::App>(e);
      TRY(replace(*a.head, bound, resolve));
      return replace_all(a.args, bound, resolve);
    }
    case ExprKind::TensorIndex: {
      auto& t = *core::as<Expr::TensorIndex>(e);
      TRY(replace(*t.receiver, bound, resolve));
      // Only At indices, Take index lists and expression slice bounds hold terms to visit; other
      // selector forms are left alone.
      for (core::IndexSelector& s : t.selectors) {
        if (auto* at = std::get_if<core::IndexSelector::At>(&s.v)) {
          TRY(replace(*at->index, bound, resolve));
        } else if (auto* take = std::get_if<core::IndexSelector::Take>(&s.v)) {
          TRY(replace(*take->indices, bound, resolve));
        } else if (auto* sl = std::get_if<core::IndexSelector::Slice>(&s.v)) {
          TRY(replace_bound(sl->start, bound, resolve));
          TRY(replace_bound(sl->stop, bound, resolve));
        }
      }
      return {};
    }
    case ExprKind::TensorT: {
      auto& t = *core::as<Expr::TensorT>(e);
      TRY(replace(*t.elem, bound, resolve));
      return replace(*t.shape, bound, resolve);
    }
    case ExprKind::ListT: return replace(*core::as<Expr::ListT>(e)->elem, bound, resolve);
    case ExprKind::Tensor: return replace_all(core::as<Expr::Tensor>(e)->elems, bound, resolve);
    case ExprKind::List: return replace_all(core::as<Expr::List>(e)->elems, bound, resolve);
    case ExprKind::Tuple: return replace_all(core::as<Expr::Tuple>(e)->elems, bound, resolve);
    case ExprKind::TupleT: return replace_all(core::as<Expr::TupleT>(e)->elems, bound, resolve);
    case ExprKind::RecordT: return replace_fields(core::as<Expr::RecordT>(e)->fields, bound, resolve);
    case ExprKind::Record: return replace_fields(core::as<Expr::Record>(e)->fields, bound, resolve);
    case ExprKind::If: {
      auto& i = *core::as<Expr::If>(e);
      TRY(replace(*i.cond, bound, resolve));
      TRY(replace(*i.then, bound, resolve));
      return replace(*i.else_, bound, resolve);
    }
    case ExprKind::InMemoryTensor: return replace(*core::as<Expr::InMemoryTensor>(e)->ty, bound, resolve);
    // Kinds not listed, leaves among them, are not walked.
    default: return {};
  }
}

}  // namespace

namespace {

PyResult<const Expr*> first_app(const Expr& e, BoundNames& bound, const ApplicationPicker& pick) {
  if (const auto* app = core::as<Expr::App>(e)) {
    // An application is offered before its head and arguments, so the outermost match wins.
    TRY_ASSIGN(bool picked, pick(*app, bound));
    if (picked) return &e;
  }
  const Expr* hit = nullptr;
  auto search = [&](const Expr& child) -> PyResult<bool> {
    TRY_ASSIGN(hit, first_app(child, bound, pick));
    return hit != nullptr;
  };
  switch (core::kind_of(e)) {
    case ExprKind::Lam: {
      const auto& l = *core::as<Expr::Lam>(e);
      Binding scope(bound, l.params);
      TRY(search(*l.body));
      return hit;
    }
    case ExprKind::Let: {
      // A body is a chain of lets as long as the function: walk it by a loop.
      const Expr* cur = &e;
      // Each let's Binding is kept alive in `scopes`, so its names stay bound for the rest of the
      // chain and are erased only when this call returns.
      std::vector<std::unique_ptr<Binding>> scopes;
      while (const auto* let = core::as<Expr::Let>(*cur)) {
        TRY_ASSIGN(bool found, search(*let->value));
        if (found) return hit;
        scopes.push_back(std::make_unique<Binding>(bound, let->names));
        cur = let->body.get();
      }
      TRY(search(*cur));
      return hit;
    }
    // A Pi is never searched, so applications inside a type are never picked.
    case ExprKind::Pi: return hit;
    default: {
      PyResult<void> failed;
      core::any_child(e, [&](const Expr& c) {
        PyResult<bool> found = search(c);
        // An error from the search is kept in `failed`, and returning true makes any_child stop at
        // that point.
        if (!found) {
          failed = std::move(found).error();
          return true;
        }
        return *found;
      });
      if (!failed) return std::move(failed).error();
      return hit;
    }
  }
}

}  // namespace

// Starts from an empty bound set, so only binders inside `e` count as bound.
PyResult<const Expr*> first_application(const Expr& e, const ApplicationPicker& pick) {
  BoundNames bound;
  return first_app(e, bound, pick);
}

bool is_method_call(const Expr::App& app) {
  const auto* head = core::as<Expr::Var>(*app.head);
  // A head without a location marks a name lowering put in; the application itself must be located
  // and have at least one argument.
  return head && !head->loc && app.loc && !app.args.empty();
}

PyResult<void> replace_module_attrs(Expr& e, const BoundNames& bound, const AttrResolver& resolve) {
  // Works on a copy, so the caller's set is never changed.
  BoundNames scope = bound;
  return replace(e, scope, resolve);
}

PyResult<void> replace_module_attrs_in_params(core::PiData& signature, const AttrResolver& resolve) {
  BoundNames bound;
  // All parameter names are bound before any type is walked, so every parameter's type sees them
  // all.
  for (const auto& p : signature.implicit_params) bound.insert(p.name);
  for (const auto& p : signature.explicit_params) bound.insert(p.name);
  for (auto& p : signature.implicit_params) TRY(replace(*p.ty, bound, resolve));
  for (auto& p : signature.explicit_params) TRY(replace(*p.ty, bound, resolve));
  return replace(*signature.result, bound, resolve);
}

}  // namespace ormik::frontend
