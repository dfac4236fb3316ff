// The printer of terms and types. `show_expr` builds a layout document and
// `render_expr` lays it out; every message shows its terms through
// `fmt_expr`, at 80 columns.
//
// Terms can be deep (a program in A-normal form is one long chain of lets),
// so the recursion keeps each level's frame small: the dispatcher only
// switches, and each variant's printer is kept out of line. Let chains are
// walked in a loop.
#include "core/expr_show.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "core/builtins.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"
#include "platform/pretty/unicode.h"

namespace ormik::core {
namespace {

using pretty::Arena;
using pretty::Doc;
using pretty::concat;
using pretty::group;
using pretty::hard_line;
using pretty::line;
using pretty::nest;
using pretty::soft_line;

// Expands to the GNU noinline attribute, so a variant printer's locals stay in its own frame and
// are not merged into the frame of `show` that calls it.
#define SHOW_OUT_OF_LINE [[gnu::noinline]]

// Declared ahead because every helper below recurses through it.
Doc show(Arena& a, const Expr& e);

// Static pieces and the term's own names are borrowed, never copied.
Doc lit(Arena& a, std::string_view s) { return pretty::text_ref(a, s); }

// items joined by "," + line, with no group of its own.
template <class Item>
Doc comma_list(Arena& a, size_t n, Item&& item) {
  // Empty when n is 0; the first item stands alone and each later one follows "," and a line.
  // Because there is no group here, the caller's group decides whether every line breaks or none
  // does. For example, n = 3 gives "a, b, c" flat.
  Doc acc = pretty::empty();
  for (size_t i = 0; i < n; ++i) {
    Doc d = item(i);
    acc = i == 0 ? d : concat(a, {acc, lit(a, ","), line(), d});
  }
  return acc;
}

// group(open + group(nest(2, soft line + items)) + soft line + close), or
// open + close with no items.
template <class Item>
Doc delimited(Arena& a, std::string_view open, size_t n, Item&& item, std::string_view close) {
  // With no items there is no soft line, so "[]" or "()" never breaks.
  if (n == 0) return concat(a, lit(a, open), lit(a, close));
  // The inner group lets the items stay on one line after the outer group has broken. At width 17,
  // "[aaaa, bbbb, cccc" still fits, so only the closing bracket moves to its own line.
  Doc items = group(a, nest(a, 2, concat(a, soft_line(), comma_list(a, n, item))));
  return group(a, concat(a, {lit(a, open), items, soft_line(), lit(a, close)}));
}

template <class Item>
Doc show_tuple(Arena& a, size_t n, Item&& item) {
  // The trailing comma in "(a,)" tells a one-element tuple apart from a parenthesised term.
  if (n == 0) return lit(a, "()");
  if (n == 1) return group(a, concat(a, {lit(a, "("), item(0), lit(a, ",)")}));
  return delimited(a, "(", n, item, ")");
}

template <class Item>
Doc show_arg_list(Arena& a, Doc head, size_t n, Item&& item) {
  // The list follows the head with no space: "f()", "f(a, b)".
  return concat(a, head, delimited(a, "(", n, item, ")"));
}

// Skips the first `from` arguments, so `from` must not exceed `args.size()`. `show_call` uses
// `from` = 1 after checking that there are at least two arguments.
Doc show_args(Arena& a, Doc head, const ExprList& args, size_t from = 0) {
  return show_arg_list(a, head, args.size() - from, [&](size_t i) { return show(a, args[from + i]); });
}

// Names always print as a tuple, so a single parameter shows as "(x,)".
Doc show_names(Arena& a, const std::vector<std::string>& names) {
  return show_tuple(a, names.size(), [&](size_t i) { return lit(a, names[i]); });
}

// ---------------------------------------------------------------------------
// Applications

// The infix symbol of an application head's name, or "". A built-in's is
// its registry row's; `%` is the one Python operator the printer shows
// infix although no built-in computes it.
std::string_view infix_symbol(std::string_view name) {
  // A built-in's symbol comes from its registry row even when that symbol is empty. An empty
  // symbol means the head prints as an ordinary call.
  const BuiltinId id = builtin_id(name);
  if (id != BuiltinId::None) return builtin_info(id).symbol;
  return name == "__mod__" ? "%" : "";
}

// Abs, Reduce and GetSlice come only from the name table below, because no `PrintForm` maps to
// them.
enum class SpecialForm : uint8_t { None, MethodReducer, Call, Abs, Reduce, GetAttr, GetSlice, Slice };

SpecialForm special_form(std::string_view name) {
  const BuiltinId id = builtin_id(name);
  if (id != BuiltinId::None) {
    switch (builtin_info(id).print) {
      case PrintForm::General: return SpecialForm::None;
      case PrintForm::Method: return SpecialForm::MethodReducer;
      case PrintForm::Call: return SpecialForm::Call;
      case PrintForm::GetAttr: return SpecialForm::GetAttr;
      case PrintForm::Slice: return SpecialForm::Slice;
    }
    // Reached only if the row's print form is none of the values the switch lists.
    return SpecialForm::None;
  }
  // Names of the source language that no built-in has, shown as the user
  // would write them.
  static constexpr std::pair<std::string_view, SpecialForm> kForms[] = {
      {"sin", SpecialForm::Call},           {"cos", SpecialForm::Call},
      {"tan", SpecialForm::Call},           {"ceil", SpecialForm::Call},
      {"tail", SpecialForm::Call},          {"floor", SpecialForm::Call},
      {"trace", SpecialForm::Call},         {"length", SpecialForm::Call},
      {"flatten", SpecialForm::Call},       {"transpose", SpecialForm::Call},
      {"unflatten", SpecialForm::Call},     {"flatten_3d", SpecialForm::Call},
      {"flatten_4d", SpecialForm::Call},    {"unflatten_3d", SpecialForm::Call},
      {"unflatten_4d", SpecialForm::Call},  {"__abs__", SpecialForm::Abs},
      {"reduce", SpecialForm::Reduce},      {"__getslice__", SpecialForm::GetSlice},
  };
  // A linear scan. It runs only for names that are not built-ins, so a built-in's own print form
  // always wins over this table.
  for (const auto& [n, form] : kForms) {
    if (n == name) return form;
  }
  return SpecialForm::None;
}

// The argument count is not checked. `__add__(a)` still counts as infix here, so as an operand it
// is parenthesised: "(__add__(a)) + b".
bool is_infix_app(const Expr& e) {
  const auto* app = as<Expr::App>(e);
  if (!app) return false;
  const auto* head = as<Expr::Var>(*app->head);
  return head && !infix_symbol(head->name).empty();
}

Doc parenthesised(Arena& a, Doc d) { return group(a, concat(a, {lit(a, "("), d, lit(a, ")")})); }

// A literal printed with a leading minus sign, which binds more loosely
// than `**` on its right and than indexing, calls and attributes after it.
bool is_negative_literal(const Expr& e) {
  // Checking the sign bit makes -0.0 count. A NaN is excluded because it always prints as "NaN"
  // with no sign.
  if (const auto* i = as<Expr::Int>(e)) return i->value < 0;
  if (const auto* f = as<Expr::Float>(e)) return std::signbit(f->value) && !std::isnan(f->value);
  return false;
}

// Operands of an infix application: binders, conditionals and other infix
// applications are parenthesised; there are no precedence levels.
Doc show_parens(Arena& a, const Expr& e) {
  // A negative literal is left bare here, so "-1 * x" and "x ** -2" keep no parentheses.
  Doc d = show(a, e);
  bool wrap = is<Expr::Lam>(e) || is<Expr::Let>(e) || is<Expr::Pi>(e) || is<Expr::If>(e) || is_infix_app(e);
  return wrap ? parenthesised(a, d) : d;
}

// A term that something is written right after (indexed, called, or the
// receiver of a method or attribute): bare, `(x + y)[0]` would read as
// `x + y[0]`, so what would take the suffix away from it is parenthesised.
// A conditional brings its own parentheses.
Doc show_receiver(Arena& a, const Expr& e) {
  Doc d = show(a, e);
  // Unlike `show_parens`, this wraps negative literals ("(-2)[:]") but not conditionals, whose own
  // parentheses already bind the suffix.
  bool wrap = is<Expr::Lam>(e) || is<Expr::Let>(e) || is<Expr::Pi>(e) || is_infix_app(e) || is_negative_literal(e);
  return wrap ? parenthesised(a, d) : d;
}

// A slice bound written as Todo was omitted in the source.
Doc show_bound(Arena& a, const Expr& e) { return is<Expr::Todo>(e) ? pretty::empty() : show(a, e); }

// x.sum(0, 1)
std::optional<Doc> show_method_call(Arena& a, std::string_view name, const ExprList& args) {
  // Needs exactly two arguments, with the second a tuple literal whose elements become the
  // method's arguments. Anything else, such as `sum(x, 0)`, falls back to the general call form.
  const auto* dims = args.size() == 2 ? as<Expr::Tuple>(args[1]) : nullptr;
  if (!dims) return std::nullopt;
  Doc head = concat(a, {show_receiver(a, args[0]), lit(a, "."), lit(a, name)});
  return show_args(a, head, dims->elems);
}

// x.reshape([2, 3])
std::optional<Doc> show_call(Arena& a, std::string_view name, const ExprList& args) {
  // The first argument becomes the receiver and the rest the arguments. With one argument the
  // general form is used, which is why `__abs__(x)` keeps its own name but `x.abs(y)` does not.
  if (args.size() < 2) return std::nullopt;
  Doc head = concat(a, {show_receiver(a, args[0]), lit(a, "."), lit(a, name)});
  return group(a, show_args(a, head, args, 1));
}

std::optional<Doc> show_reduce(Arena& a, const ExprList& args) {
  if (args.size() != 3) return std::nullopt;
  // Shows `reduce(f, init, xs)` as `reduce(xs, f, init)`. Any other argument count keeps the order
  // given.
  static constexpr size_t kOrder[] = {2, 0, 1};
  return show_arg_list(a, lit(a, "reduce"), 3, [&](size_t i) { return show(a, args[kOrder[i]]); });
}

// x.shape
std::optional<Doc> show_getattr(Arena& a, const ExprList& args) {
  // The attribute must be a string literal and is printed unquoted. A non-string, such as
  // `__getattr__(x, 3)`, falls back to the call form.
  const auto* attr = args.size() == 2 ? as<Expr::String>(args[1]) : nullptr;
  if (!attr) return std::nullopt;
  return group(a, concat(a, {show_receiver(a, args[0]), lit(a, "."), lit(a, attr->value)}));
}

// x[1:]
std::optional<Doc> show_slice_tuple_call(Arena& a, const ExprList& args) {
  // The bounds must be a two-element tuple, so `__getslice__(x, (1,))` falls back to the call
  // form.
  const auto* bounds = args.size() == 2 ? as<Expr::Tuple>(args[1]) : nullptr;
  if (!bounds || bounds->elems.size() != 2) return std::nullopt;
  return group(a, concat(a, {show_receiver(a, args[0]), lit(a, "["), show_bound(a, bounds->elems[0]), lit(a, ":"),
                             show_bound(a, bounds->elems[1]), lit(a, "]")}));
}

// 1:3
std::optional<Doc> show_slice_call(Arena& a, const ExprList& args) {
  if (args.size() != 2) return std::nullopt;
  return group(a, concat(a, {show_bound(a, args[0]), lit(a, ":"), show_bound(a, args[1])}));
}

SHOW_OUT_OF_LINE std::optional<Doc> show_special(Arena& a, std::string_view name, const ExprList& args) {
  // An empty result tells `show_app` to print the ordinary call form instead.
  switch (special_form(name)) {
    case SpecialForm::MethodReducer: return show_method_call(a, name, args);
    case SpecialForm::Call: return show_call(a, name, args);
    case SpecialForm::Abs: return show_call(a, "abs", args);
    case SpecialForm::Reduce: return show_reduce(a, args);
    case SpecialForm::GetAttr: return show_getattr(a, args);
    case SpecialForm::GetSlice: return show_slice_tuple_call(a, args);
    case SpecialForm::Slice: return show_slice_call(a, args);
    case SpecialForm::None: break;
  }
  return std::nullopt;
}

// Called only with exactly two arguments. The right operand goes through `show_parens`, which
// leaves negative literals bare: "(-1) ** -2".
SHOW_OUT_OF_LINE Doc show_infix(Arena& a, std::string_view symbol, const ExprList& args) {
  // -3.0 ** x would read as -(3.0 ** x).
  Doc left = symbol == "**" && is_negative_literal(args[0]) ? parenthesised(a, show(a, args[0]))
                                                            : show_parens(a, args[0]);
  return group(a, concat(a, {left, lit(a, " "), lit(a, symbol), lit(a, " "), show_parens(a, args[1])}));
}

SHOW_OUT_OF_LINE Doc show_general_app(Arena& a, const Expr::App& app) {
  // The head goes through `show_receiver`, so an applied lambda prints as "(\\(x,) => x)(1)".
  return show_args(a, show_receiver(a, *app.head), app.args);
}

SHOW_OUT_OF_LINE Doc show_app(Arena& a, const Expr::App& app) {
  // Only a variable head can be infix or special. The checks use only the variable's name, so a
  // qualified `operator.__add__` still prints as "a + b".
  if (const auto* head = as<Expr::Var>(*app.head)) {
    // An operator name with any count other than two, such as `__add__(a, b, c)`, skips the infix
    // form.
    if (std::string_view symbol = infix_symbol(head->name); !symbol.empty() && app.args.size() == 2) {
      return show_infix(a, symbol, app.args);
    }
    if (auto d = show_special(a, head->name, app.args)) return *d;
  }
  return show_general_app(a, app);
}

// ---------------------------------------------------------------------------
// Binders

SHOW_OUT_OF_LINE Doc show_lam(Arena& a, const Expr::Lam& lam) {
  // A let body goes on new lines indented by 2 under "=>". There is no group here, so the hard
  // line always breaks. Any other body joins the head on one line when it fits.
  Doc params = show_names(a, lam.params);
  if (is<Expr::Let>(*lam.body)) {
    return concat(a, {lit(a, "\\"), params, lit(a, " =>"), nest(a, 2, concat(a, hard_line(), show(a, *lam.body)))});
  }
  return group(a, concat(a, {lit(a, "\\"), params, lit(a, " => "), show(a, *lam.body)}));
}

SHOW_OUT_OF_LINE Doc show_binding(Arena& a, const Expr::Let& let) {
  // A single name is bare, while several names or none print as a tuple: "(a, b) = t", "() = t".
  Doc names = let.names.size() == 1 ? lit(a, let.names[0]) : show_names(a, let.names);
  Doc value = show(a, *let.value);
  // A value that is itself a let chain is fenced in parentheses on its own indented lines, since
  // its bindings would otherwise read as bindings of the outer chain.
  if (is<Expr::Let>(*let.value)) {
    value = concat(a, {lit(a, "("), nest(a, 2, concat(a, hard_line(), value)), hard_line(), lit(a, ")")});
  }
  // Every binding ends with a hard line, so the next binding or the final body starts on a fresh
  // line.
  return concat(a, {names, lit(a, " = "), value, hard_line()});
}

// Walks a chain of directly nested lets iteratively and calls `show` only for each value and the
// final non-let body. A chain of 20000 lets therefore adds no recursion depth.
SHOW_OUT_OF_LINE Doc show_let(Arena& a, const Expr::Let& first) {
  Doc acc = pretty::empty();
  const Expr::Let* let = &first;
  while (true) {
    acc = concat(a, acc, show_binding(a, *let));
    const auto* next = as<Expr::Let>(*let->body);
    if (!next) break;
    let = next;
  }
  return concat(a, acc, show(a, *let->body));
}

// Implicit parameters print in brackets and explicit ones in parentheses, with the two lists
// separated by a line.
SHOW_OUT_OF_LINE Doc show_pi(Arena& a, const Expr::Pi& pi) {
  const auto& implicit = pi.implicit_params;
  const auto& explicit_ = pi.explicit_params;
  Doc groups = pretty::empty();
  if (!implicit.empty()) {
    groups = delimited(a, "[", implicit.size(), [&](size_t i) {
      return concat(a, {lit(a, implicit[i].name), lit(a, ": "), show(a, *implicit[i].ty)});
    }, "]");
  }
  if (!explicit_.empty()) {
    Doc params = delimited(a, "(", explicit_.size(), [&](size_t i) {
      return concat(a, {lit(a, explicit_[i].name), lit(a, ": "), show(a, *explicit_[i].ty)});
    }, ")");
    groups = implicit.empty() ? params : concat(a, {groups, line(), params});
  }
  Doc result = show(a, *pi.result);
  // With no parameters at all, the type prints as "[] => result" rather than with an arrow.
  if (implicit.empty() && explicit_.empty()) return concat(a, lit(a, "[] => "), result);
  // One outer group, so when it breaks, the implicit list, the explicit list and the "-> result"
  // part each take their own line. Each bracketed list keeps its own group and may stay flat.
  return group(a, concat(a, {groups, line(), lit(a, "-> "), result}));
}

// ---------------------------------------------------------------------------
// Indexing and collections

Doc show_selector(Arena& a, const IndexSelector& s) {
  // The four selector forms are ":", a single index, "take(...)" and a slice.
  if (std::holds_alternative<IndexSelector::All>(s.v)) return lit(a, ":");
  if (const auto* at = std::get_if<IndexSelector::At>(&s.v)) return show(a, *at->index);
  if (const auto* take = std::get_if<IndexSelector::Take>(&s.v)) {
    return group(a, concat(a, {lit(a, "take("), show(a, *take->indices), lit(a, ")")}));
  }
  const auto& slice = std::get<IndexSelector::Slice>(s.v);
  // A bound that holds no expression is a default start or stop and prints as nothing: "1:", ":3".
  auto bound = [&](const SliceBound& b) {
    const auto* e = std::get_if<ExprBox>(&b.v);
    return e ? show(a, **e) : pretty::empty();
  };
  return group(a, concat(a, {bound(slice.start), lit(a, ":"), bound(slice.stop)}));
}

SHOW_OUT_OF_LINE Doc show_index(Arena& a, const Expr::TensorIndex& ix) {
  // The selectors have no soft lines of their own, so the brackets stay attached. Only the commas
  // may break, and no selectors gives "x[]".
  Doc selectors = comma_list(a, ix.selectors.size(), [&](size_t i) { return show_selector(a, ix.selectors[i]); });
  return group(a, concat(a, {show_receiver(a, *ix.receiver), lit(a, "["), selectors, lit(a, "]")}));
}

SHOW_OUT_OF_LINE Doc show_elems(Arena& a, std::string_view open, const ExprList& elems, std::string_view close) {
  return delimited(a, open, elems.size(), [&](size_t i) { return show(a, elems[i]); }, close);
}

SHOW_OUT_OF_LINE Doc show_tensor(Arena& a, const Expr::Tensor& t) {
  // The elements are wrapped as the one argument of a `Tensor` call: "Tensor([1, 2])",
  // "Tensor([])".
  return show_arg_list(a, lit(a, "Tensor"), 1, [&](size_t) { return show_elems(a, "[", t.elems, "]"); });
}

SHOW_OUT_OF_LINE Doc show_tuple_value(Arena& a, const ExprList& elems) {
  return show_tuple(a, elems.size(), [&](size_t i) { return show(a, elems[i]); });
}

SHOW_OUT_OF_LINE Doc show_tuple_type(Arena& a, const ExprList& elems) {
  // A tuple type prints as a call ("Tuple(i32, f32)"), unlike a tuple value's bare parentheses.
  return show_arg_list(a, lit(a, "Tuple"), elems.size(), [&](size_t i) { return show(a, elems[i]); });
}

SHOW_OUT_OF_LINE Doc show_list_type(Arena& a, const Expr& elem) {
  return show_arg_list(a, lit(a, "List"), 1, [&](size_t) { return show(a, elem); });
}

SHOW_OUT_OF_LINE Doc show_in_memory_tensor(Arena& a, const Expr::InMemoryTensor& t) {
  // Only the tensor's type is shown, never its data.
  return group(a, concat(a, {lit(a, "InMemoryTensor["), show(a, *t.ty), lit(a, "]")}));
}

SHOW_OUT_OF_LINE Doc show_record(Arena& a, const RecordFields& fields, bool is_type) {
  // An empty record and an empty record type both print "{}". Otherwise fields are separated by ":
  // " in types and " = " in values.
  if (fields.empty()) return lit(a, "{}");
  std::string_view sep = is_type ? ": " : " = ";
  return delimited(a, "{", fields.size(), [&](size_t i) {
    return concat(a, {lit(a, fields[i].first), lit(a, sep), show(a, fields[i].second)});
  }, "}");
}

SHOW_OUT_OF_LINE Doc show_tensor_type(Arena& a, const Expr::TensorT& t) {
  // The shape is shown as a term, so a list shape adds its own brackets: "Tensor[f32][[2, 3]]".
  return group(a, concat(a, {lit(a, "Tensor["), show(a, *t.elem), lit(a, "]["), show(a, *t.shape), lit(a, "]")}));
}

SHOW_OUT_OF_LINE Doc show_if(Arena& a, const Expr::If& e) {
  // Printed in Python order: the then branch, then the condition, then the else branch.
  return group(a, concat(a, {lit(a, "("), show(a, *e.then), lit(a, " if "), show(a, *e.cond), lit(a, " else "),
                             show(a, *e.else_), lit(a, ")")}));
}

// ---------------------------------------------------------------------------
// Atoms

// prefix followed by a number in decimal, copied into the arena.
SHOW_OUT_OF_LINE Doc numbered(Arena& a, std::string_view prefix, long long n) {
  // The longest prefix used is "bf", and a `long long` needs at most 20 characters, so 32 bytes
  // suffice.
  char buf[32];
  std::copy(prefix.begin(), prefix.end(), buf);
  auto r = std::to_chars(buf + prefix.size(), buf + sizeof buf, n);
  // The buffer is local, so its text is copied rather than borrowed with `lit`.
  return pretty::text(a, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

SHOW_OUT_OF_LINE Doc show_unknown(Arena& a, uint64_t id) {
  // Only the first byte is set to '?'; the digits of the id follow it, as in "?12".
  char buf[32] = {'?'};
  auto r = std::to_chars(buf + 1, buf + sizeof buf, id);
  return pretty::text(a, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

SHOW_OUT_OF_LINE Doc show_float(Arena& a, double v) {
  std::string s;
  append_float_text(s, v);
  // The string is a local, so `pretty::text` copies it into the arena.
  return pretty::text(a, s);
}

SHOW_OUT_OF_LINE Doc show_string(Arena& a, const std::string& v) {
  std::string s;
  // Two extra bytes are reserved for the quotes. Escapes may still grow the string.
  s.reserve(v.size() + 2);
  append_quoted(s, v, /*escape_combining=*/true);
  return pretty::text(a, s);
}

Doc show(Arena& a, const Expr& e) {
  // A term nested deeper than the stack allows is shown cut off.
  if (stack_is_low()) [[unlikely]] return lit(a, "...");
  // Each case's cast matches the kind just switched on.
  switch (kind_of(e)) {
    case ExprKind::Var: return lit(a, as<Expr::Var>(e)->name);
    case ExprKind::Lam: return show_lam(a, *as<Expr::Lam>(e));
    case ExprKind::Let: return show_let(a, *as<Expr::Let>(e));
    case ExprKind::Pi: return show_pi(a, *as<Expr::Pi>(e));
    case ExprKind::App: return show_app(a, *as<Expr::App>(e));
    case ExprKind::TensorIndex: return show_index(a, *as<Expr::TensorIndex>(e));
    case ExprKind::TensorT: return show_tensor_type(a, *as<Expr::TensorT>(e));
    case ExprKind::Tensor: return show_tensor(a, *as<Expr::Tensor>(e));
    case ExprKind::ListT: return show_list_type(a, *as<Expr::ListT>(e)->elem);
    case ExprKind::List: return show_elems(a, "[", as<Expr::List>(e)->elems, "]");
    case ExprKind::RecordT: return show_record(a, as<Expr::RecordT>(e)->fields, true);
    case ExprKind::Record: return show_record(a, as<Expr::Record>(e)->fields, false);
    case ExprKind::Unknown: return show_unknown(a, as<Expr::Unknown>(e)->id);
    case ExprKind::U: return lit(a, "U");
    case ExprKind::Bool: return lit(a, "Bool");
    case ExprKind::IntT: return numbered(a, "i", as<Expr::IntT>(e)->bits);
    // The bfloat flag picks the "bf" prefix, so a 16-bit bfloat shows as "bf16" and a plain 16-bit
    // float as "f16".
    case ExprKind::FloatT: return numbered(a, as<Expr::FloatT>(e)->bfloat ? "bf" : "f", as<Expr::FloatT>(e)->bits);
    case ExprKind::StringT: return lit(a, "String");
    case ExprKind::Int: return numbered(a, "", as<Expr::Int>(e)->value);
    case ExprKind::Float: return show_float(a, as<Expr::Float>(e)->value);
    case ExprKind::String: return show_string(a, as<Expr::String>(e)->value);
    case ExprKind::Todo: return lit(a, "Todo");
    case ExprKind::Tuple: return show_tuple_value(a, as<Expr::Tuple>(e)->elems);
    case ExprKind::TupleT: return show_tuple_type(a, as<Expr::TupleT>(e)->elems);
    case ExprKind::If: return show_if(a, *as<Expr::If>(e));
    case ExprKind::InMemoryTensor: return show_in_memory_tensor(a, *as<Expr::InMemoryTensor>(e));
  }
  // Reached only for a kind the switch does not list.
  return pretty::empty();
}

// One arena per thread, reset for each rendering, so printing a term
// allocates nothing once the arena has grown. A rendering that starts while
// another is under way on the same thread gets an arena of its own.
class ArenaLease {
 public:
  // A nested rendering gets a fresh arena owned by the lease and freed with it. Only the outermost
  // rendering resets and reuses the thread's cached arena.
  ArenaLease() {
    if (busy_) {
      own_.emplace();
      arena_ = &*own_;
    } else {
      busy_ = true;
      arena_ = &cached_;
      pretty::arena_reset(cached_);
    }
  }
  ~ArenaLease() {
    // Only the lease holding the cached arena clears `busy_`, so a nested lease ending first
    // leaves the outer one marked busy.
    if (arena_ != &cached_) return;
    // Do not keep the memory of an unusually large term for good.
    if (cached_.nodes.capacity() > (1u << 16) || cached_.owned_text.capacity() > (1u << 20)) {
      cached_ = pretty::Arena();
    }
    busy_ = false;
  }
  // A copy would clear `busy_` a second time, or point into another lease's arena.
  ArenaLease(const ArenaLease&) = delete;
  ArenaLease& operator=(const ArenaLease&) = delete;
  Arena& arena() { return *arena_; }

 private:
  static thread_local Arena cached_;
  static thread_local bool busy_;
  Arena* arena_;
  std::optional<Arena> own_;
};
thread_local Arena ArenaLease::cached_;
thread_local bool ArenaLease::busy_ = false;

// The document lives in the leased arena, so it must be built and rendered within the same lease.
// The next top-level lease resets that arena.
void render_into(std::string& out, const Expr& e, size_t width) {
  ArenaLease lease;
  Doc d = show(lease.arena(), e);
  // A width of 0 counts as 1, and anything above 10000 counts as 10000.
  pretty::render(lease.arena(), d, std::clamp<size_t>(width, 1, 10000), out);
}

void append_hex(std::string& out, uint32_t c) {
  char buf[8];
  // Lowercase hex with no prefix. The largest `uint32_t` has 8 hex digits, which fills the buffer
  // exactly.
  auto r = std::to_chars(buf, buf + sizeof buf, c, 16);
  out.append(buf, r.ptr);
}

}  // namespace

// Builds the document in the caller's arena and takes no lease, so the document lasts as long as
// that arena does.
Doc show_expr(Arena& arena, const Expr& e) { return show(arena, e); }

void append_float_text(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  DecimalDigits d = shortest_digits(v);
  // The sign comes from the digits rather than from `v < 0`, which is false for -0.0. The test
  // expects "-0.0".
  if (d.negative) out.push_back('-');
  double m = std::fabs(v);
  // The bounds are exact, so 9999999999999998.0 stays plain while 1e16 switches to exponent form.
  if (m >= 1e16 || (m != 0 && m < 1e-4)) {
    out.push_back(d.digits[0]);
    if (d.digits.size() > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    // The digits stand for 0.d1d2… × 10^exponent, so the scientific exponent is one less. For
    // 1.5e16 the digits are "15" with exponent 17, giving "1.5e16". For 1e-5 they are "1" with
    // exponent -4, giving "1e-5".
    ormik::format_value(out, d.exponent - 1);
    return;
  }
  // 0.d1d2... * 10^exponent in plain notation.
  auto n = static_cast<int>(d.digits.size());
  // For 0.0001 the digits are "1" with exponent -3, which gives "0." plus three zeros plus "1".
  if (d.exponent <= 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-d.exponent), '0');
    out.append(d.digits);
  } else if (d.exponent >= n) {
    out.append(d.digits);
    out.append(static_cast<size_t>(d.exponent - n), '0');
    out.append(".0");
  } else {
    // For 2.5 the digits are "25" with exponent 1, so the point goes after the first digit.
    out.append(d.digits, 0, static_cast<size_t>(d.exponent));
    out.push_back('.');
    out.append(d.digits, static_cast<size_t>(d.exponent));
  }
}

void append_quoted(std::string& out, std::string_view s, bool escape_combining) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    // Advances `pos` past one character. `start` keeps its first byte, so printable characters can
    // be copied as their original bytes.
    char32_t c = pretty::decode_utf8(s, pos);
    switch (c) {
      // Inside the switch, `continue` moves to the next character of the loop.
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '\n': out.append("\\n"); continue;
      case '\r': out.append("\\r"); continue;
      case '\t': out.append("\\t"); continue;
      case '\0': out.append("\\0"); continue;
      default: break;
    }
    if (!pretty::is_printable(c) || (escape_combining && pretty::is_combining(c))) {
      out.append("\\u{");
      append_hex(out, static_cast<uint32_t>(c));
      out.push_back('}');
    } else if (c == 0xFFFD) {
      // A decoded U+FFFD is written as its own UTF-8 encoding rather than as the source bytes.
      // This covers a literal U+FFFD in the input too, which encodes the same way.
      pretty::append_utf8(out, c);  // a malformed byte must not reach the output
    } else {
      out.append(s.substr(start, pos - start));
    }
  }
  out.push_back('"');
}

std::string render_expr(const Expr& e, size_t width) {
  std::string out;
  render_into(out, e, width);
  return out;
}

// Appends to `out` without clearing it first.
void fmt_expr(std::string& out, const Expr& e) { render_into(out, e, 80); }

std::string fmt_expr(const Expr& e) { return render_expr(e, 80); }

}  // namespace ormik::core
