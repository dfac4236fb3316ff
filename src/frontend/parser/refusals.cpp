/*
 * Turns each construct that lowering cannot express into a Refusal: a noun phrase for the
 * construct, a hint on what to write instead, and, for an operator with no built-in, the name its
 * application heads. Statement and expression kinds known only by their `ast` class name are
 * looked up in two tables, while constants, comparisons, targets, comprehensions and operators are
 * read off their own syntax nodes. RefusalLog keeps the refusals by source location, so a later
 * step can find the one at a term's place, drop those of operators the scope implements, and list
 * the operator names still refused. type_error_hint runs after the type check instead: it follows
 * a reported error's causes and turns an attribute read on a non-record into advice.
 */
#include "frontend/parser/refusals.h"

#include <algorithm>
#include <optional>

#include "passes/common/index.h"
#include "platform/base/format.h"

namespace ormik::frontend {

namespace {

// Two locations match only when the file, the line span and the column span all agree;
// RefusalLog::find relies on this exact match.
bool same_place(const core::SourceLoc& a, const core::SourceLoc& b) {
  return a.file == b.file && a.lines == b.lines && a.columns == b.columns;
}

// One row of a lookup table: the `ast` class name matched against `kind`, then the noun phrase and
// the hint copied into a Refusal.
struct KindRefusal {
  std::string_view kind;
  std::string_view what;
  std::string_view hint;
};

// Shared hints, so rows that suggest the same rewrite use the same text.
constexpr std::string_view kConditional = "write a conditional expression instead: `a if c else b`";
constexpr std::string_view kComprehension = "write a comprehension instead: `[f(r) for r in x]`";
constexpr std::string_view kNoEffects = "an op computes a value and nothing else: leave it out";
constexpr std::string_view kOwnOp = "define an op of its own at module level with `@op`, and call it by name";

// Statements by their `ast` class.
constexpr KindRefusal kStatements[] = {
    {"If", "an `if` statement", kConditional},
    {"Match", "a `match` statement", kConditional},
    {"For", "a `for` loop", kComprehension},
    {"AsyncFor", "an `async for` loop", kComprehension},
    {"While", "a `while` loop", "write a comprehension over `iota(n)` or `seq(start, end, step)` instead"},
    {"With", "a `with` statement", "write the statements inside it without it"},
    {"AsyncWith", "an `async with` statement", "write the statements inside it without it"},
    {"Try", "a `try` statement", "an op cannot catch exceptions: write the statements inside it without it"},
    {"TryStar", "a `try` statement", "an op cannot catch exceptions: write the statements inside it without it"},
    {"Raise", "a `raise` statement", "an op cannot raise: check its arguments before the call"},
    {"Assert", "an `assert` statement", "an op cannot raise: check its arguments before the call"},
    {"FunctionDef", "a nested `def`", kOwnOp},
    {"AsyncFunctionDef", "a nested `async def`", kOwnOp},
    {"ClassDef", "a nested `class`", "define the class at module level"},
    {"AugAssign", "an augmented assignment (`x += y`)", "write `x = x + y` instead"},
    {"Delete", "a `del` statement", kNoEffects},
    {"Pass", "a `pass` statement", kNoEffects},
    {"Import", "an `import` statement", "import at module level"},
    {"ImportFrom", "an `import` statement", "import at module level"},
    {"Global", "a `global` statement", "read globals without declaring them; pass what changes as an argument"},
    {"Nonlocal", "a `nonlocal` statement", "pass what changes as an argument"},
    {"TypeAlias", "a `type` statement", "define the alias at module level"},
};

// Expressions lowering does not read, by their `ast` class (the operator's
// for `and` and `or`).
constexpr KindRefusal kExpressions[] = {
    {"And", "`and`", "write a conditional expression instead: `d if c else c` for `c and d`"},
    {"Or", "`or`", "write a conditional expression instead: `c if c else d` for `c or d`"},
    {"Lambda", "a `lambda`", "define an op of its own with `@op`, and call it by name"},
    {"NamedExpr", "an assignment expression (`:=`)", "assign with `=` in a statement of its own"},
    {"Dict", "a dict", "build a record: call a class with annotated fields with every field, in order"},
    {"DictComp", "a dict comprehension", "build a record: call a class with annotated fields with every field, in order"},
    {"Set", "a set", "write a list or a tensor instead"},
    {"SetComp", "a set comprehension", "write a list comprehension instead: `[f(e) for e in x]`"},
    {"GeneratorExp", "a generator expression", "write a list comprehension instead: `[f(e) for e in x]`"},
    {"Await", "`await`", ""},
    {"Yield", "`yield`", "return a value instead"},
    {"YieldFrom", "`yield from`", "return a value instead"},
    {"JoinedStr", "an f-string", ""},
    {"TemplateStr", "a template string", ""},
    {"Slice", "a slice outside brackets", ""},
};

// Table rows never carry an operator name, so `op_name` stays empty and forgive can never drop
// these refusals by name.
Refusal from(const KindRefusal& r) { return Refusal{std::string(r.what), std::string(r.hint), {}}; }

// Scans the rows in order and returns the first row whose kind matches; an unknown kind gives
// nullopt so the caller can fall back to a generic message.
template <size_t N>
std::optional<Refusal> by_kind(const KindRefusal (&table)[N], std::string_view kind) {
  for (const KindRefusal& r : table) {
    if (r.kind == kind) return from(r);
  }
  return std::nullopt;
}

// Only the constant kinds listed here get a specific phrase; a float, or any value the switch does
// not name, falls through to the generic "a constant".
Refusal refused_constant(const syntax::Constant& c) {
  using K = syntax::ConstKind;
  switch (c.kind) {
    case K::Bool:
      // The phrase quotes the literal that was written, so `True` and `False` each appear as
      // typed.
      return Refusal{c.bool_value ? "`True`" : "`False`", "write a comparison, or `cast(1, bool)`", {}};
    case K::None: return Refusal{"`None`", "return a value", {}};
    case K::Ellipsis: return Refusal{"`...`", "", {}};
    case K::Bytes: return Refusal{"a bytes literal", "", {}};
    case K::Complex: return Refusal{"an imaginary literal", "", {}};
    case K::Int: return Refusal{"an integer literal that does not fit in 64 bits", "", {}};
    case K::Str: return Refusal{"a string that holds a lone surrogate", "", {}};
    case K::Float: break;
  }
  return Refusal{"a constant", "", {}};
}

Refusal refused_compare(const syntax::Compare& c) {
  using K = syntax::CmpOpKind;
  // Anything but exactly one operator counts as chained; `a < b < c` holds two ops and is refused
  // here.
  if (c.ops.size() != 1) {
    return Refusal{"a chained comparison", "compare two values at a time: `a < b`, and choose with a conditional expression", {}};
  }
  // Only identity and membership tests are named; every other single operator gets the generic
  // "this comparison".
  switch (c.ops[0]) {
    case K::Is: return Refusal{"`is`", "write `==` instead", {}};
    case K::IsNot: return Refusal{"`is not`", "write `!=` instead", {}};
    case K::In: return Refusal{"`in`", "", {}};
    case K::NotIn: return Refusal{"`not in`", "", {}};
    default: break;
  }
  return Refusal{"this comparison", "", {}};
}

}  // namespace

// A refusal without a location is dropped, since find could never match it against a term.
void RefusalLog::note(const core::Loc& loc, Refusal refusal) {
  if (!loc) return;
  // Entries keep the order of their notes, and repeated places are all kept.
  entries_.emplace_back(*loc, std::move(refusal));
}

// Linear scan in note order, so when two refusals share a place the earlier one is returned.
const Refusal* RefusalLog::find(const core::SourceLoc& loc) const {
  for (const auto& [at, refusal] : entries_) {
    if (same_place(at, loc)) return &refusal;
  }
  return nullptr;
}

// Removes every entry whose operator name equals `op_name`, in one pass with erase_if; entries
// that do not match keep their order.
void RefusalLog::forgive(std::string_view op_name) {
  std::erase_if(entries_, [&](const auto& e) { return e.second.op_name == op_name; });
}

// Skips refusals that carry no operator name and keeps each name once, in the order it first
// appears.
std::vector<std::string> RefusalLog::operator_names() const {
  std::vector<std::string> out;
  for (const auto& [at, refusal] : entries_) {
    // The linear find over `out` removes duplicates: two `%` refusals give one "__mod__".
    if (!refusal.op_name.empty() && std::find(out.begin(), out.end(), refusal.op_name) == out.end()) {
      out.push_back(refusal.op_name);
    }
  }
  return out;
}

// The order of the checks matters: a `return` is judged first, then the table of statement kinds,
// and only then does `last` apply. So a final `x = 1` is refused as a body that does not end in a
// `return`, while a final `for` is still named as a loop.
Refusal refused_statement(const syntax::Stmt& s, bool last) {
  if (const auto* r = syntax::as<syntax::Return>(s)) {
    // A bare `return` is refused for its missing value wherever it stands.
    if (!r->value) return Refusal{"a `return` without a value", "return a value: `return ...`", {}};
    // A `return` with a value is refused here only because it is not where lowering accepts one,
    // so it is reported as early.
    return Refusal{"a `return` before the end of the body",
                   "return once, at the end; choose between values with a conditional expression", {}};
  }
  if (const auto* o = syntax::as<syntax::OtherStmt>(s)) {
    if (std::optional<Refusal> r = by_kind(kStatements, o->kind)) return *r;
  }
  if (last) return Refusal{"a body that does not end in a `return`", "end the body with `return ...`", {}};
  // Only an annotation with no value reaches this message; one with a value is not singled out
  // here.
  if (const auto* a = syntax::as<syntax::AnnAssign>(s); a && !a->value) {
    return Refusal{"an annotation without a value", "assign a value: `y: T = ...`", {}};
  }
  // An expression statement that reaches this point is reported as an assignment expression.
  if (syntax::as<syntax::ExprStmt>(s)) {
    return Refusal{"an assignment expression (`:=`)", "assign with `=` in a statement of its own", {}};
  }
  return Refusal{"this statement", "", {}};
}

Refusal refused_target(const syntax::Expr& target) {
  // Follows nested tuples and lists down to the first element that is not a plain name. For
  // example, with `a, (b, x[0])` the walk goes from the outer tuple to `(b, x[0])` and then to
  // `x[0]`, which is refused as an element assignment.
  const syntax::Expr* part = &target;
  // A tuple of targets is refused for its first part that is no name.
  while (true) {
    const syntax::ExprList* elts = nullptr;
    if (const auto* t = syntax::as<syntax::Tuple>(*part)) elts = &t->elts;
    if (const auto* l = syntax::as<syntax::List>(*part)) elts = &l->elts;
    if (!elts) break;
    auto bad = std::find_if(elts->begin(), elts->end(), [](const syntax::Expr& e) { return !syntax::as<syntax::Name>(e); });
    // Every element is a name, so `part` stays on this tuple or list, and the generic message at
    // the end applies.
    if (bad == elts->end()) break;
    part = &*bad;
  }
  if (syntax::as<syntax::Subscript>(*part)) {
    return Refusal{"an assignment to an element (`x[i] = ...`)", "build a new value instead", {}};
  }
  if (syntax::as<syntax::Attribute>(*part)) {
    return Refusal{"an assignment to a field (`p.w = ...`)", "build a new record instead: `P(w, b)`", {}};
  }
  if (syntax::as<syntax::Starred>(*part)) {
    return Refusal{"a starred assignment target (`*rest`)", "unpack into one name per element", {}};
  }
  return Refusal{"an assignment to something other than names", "assign to a name, or a tuple of names", {}};
}

// Constants and comparisons get their own readers; a starred expression and the tabled `ast` kinds
// are matched next, and anything else becomes "this expression".
Refusal refused_expression(const syntax::Expr& e) {
  if (const auto* c = syntax::as<syntax::Constant>(e)) return refused_constant(*c);
  if (const auto* c = syntax::as<syntax::Compare>(e)) return refused_compare(*c);
  if (syntax::as<syntax::Starred>(e)) {
    return Refusal{"a starred expression (`*x`)", "pass each value on its own", {}};
  }
  if (const auto* o = syntax::as<syntax::Other>(e)) {
    if (std::optional<Refusal> r = by_kind(kExpressions, o->kind)) return *r;
  }
  return Refusal{"this expression", "", {}};
}

// Each refused binary operator carries the dunder name its application heads, which
// RefusalLog::forgive and operator_names match against. Operators that lowering supports return
// nullopt.
std::optional<Refusal> refused_operator(syntax::BinOpKind op) {
  using K = syntax::BinOpKind;
  switch (op) {
    case K::Mod:
      return Refusal{"the operator `%`", "write `x - (x / y) * y` instead (`/` floors on integers)", "__mod__"};
    case K::FloorDiv: return Refusal{"the operator `//`", "write `/` instead, which floors on integers", "__floordiv__"};
    case K::LShift: return Refusal{"the operator `<<`", "", "__lshift__"};
    case K::RShift: return Refusal{"the operator `>>`", "", "__rshift__"};
    case K::BitOr: return Refusal{"the operator `|`", "", "__or__"};
    case K::BitXor: return Refusal{"the operator `^`", "", "__xor__"};
    case K::BitAnd: return Refusal{"the operator `&`", "", "__and__"};
    default: return std::nullopt;
  }
}

// `not` carries the name "not" instead of a dunder, so an op of that name in scope is what
// forgives it.
std::optional<Refusal> refused_operator(syntax::UnaryOpKind op) {
  using K = syntax::UnaryOpKind;
  switch (op) {
    case K::Invert:
      return Refusal{"the operator `~`", "write `-x - 1` for an integer, the opposite comparison for a boolean",
                     "__invert__"};
    case K::Not: return Refusal{"`not`", "write the opposite comparison instead: `a <= b` for `not a > b`", "not"};
    default: return std::nullopt;
  }
}

Refusal refused_keywords() {
  return Refusal{"keyword arguments", "pass every argument by position, in the order of the parameters", {}};
}

// The counts pick singular or plural. With record "P", 2 fields and 1 argument this gives
// "`P(...)` with 1 argument" and "build a `P` from all its 2 fields, in order".
Refusal refused_record_call(std::string_view record, size_t fields, size_t args) {
  return Refusal{format("`{}(...)` with {} argument{}", record, args, args == 1 ? "" : "s"),
                 format("build a `{}` from all its {} field{}, in order", record, fields, fields == 1 ? "" : "s"), {}};
}

// The checks run in a fixed order: more than one `for`, then `async`, then an `if`. A
// comprehension that passes them all is taken to have been refused for its target.
Refusal refused_comprehension(const syntax::ListComp& comp) {
  if (comp.generators.size() != 1) {
    return Refusal{"a comprehension with more than one `for`",
                   "nest comprehensions instead: `[[f(e) for e in r] for r in x]`", {}};
  }
  const syntax::Comprehension& clause = comp.generators[0];
  if (clause.is_async) return Refusal{"an `async` comprehension", "", {}};
  if (!clause.ifs.empty()) {
    return Refusal{"a comprehension with an `if`",
                   "choose inside it with a conditional expression: `[e if e > 0.0 else 0.0 for e in x]`", {}};
  }
  return Refusal{"a comprehension target other than names", "take each element into a name, or a tuple of names", {}};
}

Refusal refused_zip() {
  return Refusal{"this `zip`", "zip two or more values by position, one name each: `[a + b for a, b in zip(x, y)]`",
                 {}};
}

Refusal refused_stepped_slice() {
  return Refusal{"a slice with a step", "take every k-th element with a comprehension: `[x[i] for i in seq(0, n, k)]`",
                 {}};
}

namespace {

// The first attribute read in `e`, depth first.
const core::Expr* first_getattr(const core::Expr& e) {
  // A read matches only when the head is the variable `__getattr__` and there are exactly two
  // arguments, the second a string literal; that is the shape type_error_hint later unpacks.
  if (const auto* app = core::as<core::Expr::App>(e)) {
    const auto* head = core::as<core::Expr::Var>(*app->head);
    if (head && head->name == "__getattr__" && app->args.size() == 2 && core::is<core::Expr::String>(app->args[1])) {
      return &e;
    }
  }
  const core::Expr* hit = nullptr;
  // Each child is searched depth first; the callback reports a hit to any_child, and `hit` holds
  // that child's match.
  core::any_child(e, [&](const core::Expr& c) { return (hit = first_getattr(c)) != nullptr; });
  return hit;
}

}  // namespace

// Works from the prepared report rather than the raw error, so the terms it inspects are the ones
// the report shows.
std::string type_error_hint(const core::CoreError& error) {
  const core::CoreError report = core::prepare_error_for_report(error);
  const core::Expr* shown = nullptr;
  const core::CoreError* cur = &report;
  // Walks the causes down to the innermost error, which has none. Along the way `shown` keeps the
  // term of the deepest application or typing step seen, which is the term nearest the failure.
  while (cur && cur->has_cause()) {
    if (const auto* x = core::as<core::CoreError::CannotApply>(*cur)) shown = &x->arg;
    if (const auto* x = core::as<core::CoreError::CannotHaveType>(*cur)) shown = &x->term;
    if (const auto* x = core::as<core::CoreError::CannotType>(*cur)) shown = &x->term;
    cur = core::core_error_cause(*cur);
  }
  const auto* refusal = cur ? core::as<core::CoreError::InvalidArguments>(*cur) : nullptr;
  // A hint is given only when that innermost error is invalid arguments whose detail begins with
  // the not-a-record-receiver text, and only when a term was shown.
  if (!shown || !refusal || !refusal->detail.starts_with(passes::kNotARecordReceiver)) return {};
  const core::Expr* read = first_getattr(*shown);
  if (!read) return {};
  // Both casts are backed by the match first_getattr made: an App whose second argument is a
  // String.
  const auto& app = *core::as<core::Expr::App>(*read);
  const std::string& attr = core::as<core::Expr::String>(app.args[1])->value;
  constexpr std::string_view kNoAttributes = "a tensor has no attributes, only a record has fields";
  // A transpose gets a concrete rewrite naming the receiver and the read; for `x.T` it suggests
  // `permute(x, 1, 0)`.
  if (attr == "T" || attr == "mT") {
    return format("{}: write `permute({}, 1, 0)` for `{}`", kNoAttributes, app.args[0], *read);
  }
  if (attr == "shape" || attr == "ndim" || attr == "size") {
    return format("{}: take sizes from type parameters, as in `def f[n](x: Tensor[float][[n]])`", kNoAttributes);
  }
  if (attr == "dtype") return format("{}: the element type is the one the annotation names", kNoAttributes);
  // Any other attribute gets only the general statement, with no rewrite.
  return std::string(kNoAttributes);
}

Refusal refused_list_index() {
  return Refusal{"indexing with a list (`x[[0, 2]]`)",
                 "index with an integer tensor, or in a comprehension: `[x[i] for i in idx]`", {}};
}

}  // namespace ormik::frontend
