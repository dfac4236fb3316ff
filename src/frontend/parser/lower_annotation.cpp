// Annotations become core types; the values inside them (shapes, dimension
// arithmetic, arguments of generic records) become core terms.
//
//   int float bool str       IntT 64, FloatT 64, Bool, StringT
//   list[T] / List[T]        ListT
//   tuple[A, B] / (A, B)     TupleT
//   Tensor[E]                TensorT(E, Todo): the shape is left open
//   <tensor form>[S]         the same element with shape S (replacing any)
//   Rec / Rec[A, B]          the record's fields, type parameters substituted
//   alias                    a copy of the alias's type
//   any other name           a type variable, left to elaboration
#include <algorithm>

#include "core/subst.h"
#include "frontend/parser/lower.h"
#include "frontend/parser/source.h"
#include "passes/common/map_app_result.h"
#include "platform/base/format.h"

namespace ormik::frontend {

using core::Expr;
using core::ExprList;
using core::Loc;
using core::PyErr;
using core::pyerr_from_message;
using core::pyerr_from_str;
using core::PyResult;
namespace mk = core::mk;

namespace {

Loc loc_of(const LoweringContext& ctx, const syntax::Expr& e) { return span_from_range(ctx, e.range); }

// Forms with no case are reported by their offsets, for example "unsupported annotation syntax at
// 10..17".
PyErr range_error(const char* what, syntax::Range r) {
  return pyerr_from_message(format("{} at {}..{}", what, r.start, r.end));
}

// Gives a copied term (an alias's type) the use site's location when its kind has a location
// field; kinds without one are returned unchanged.
Expr located(Expr e, Loc loc) {
  if (Loc* field = core::expr_loc_field(e)) *field = std::move(loc);
  return e;
}

// Complex literals count too, so a record argument like `Rec[2j]` reaches the type-level path and
// its error there.
bool is_numeric_constant(const syntax::Expr& e) {
  const auto* c = syntax::as<syntax::Constant>(e);
  return c && (c->kind == syntax::ConstKind::Int || c->kind == syntax::ConstKind::Float ||
               c->kind == syntax::ConstKind::Complex);
}

// Every node of a tree parsed from a quoted annotation, moved into the
// enclosing source: shifted by `delta`, or all given the string's range.
void relocate(syntax::Expr& e, std::optional<uint32_t> delta, syntax::Range whole);

void relocate_all(syntax::ExprList& es, std::optional<uint32_t> delta, syntax::Range whole) {
  for (auto& e : es) relocate(e, delta, whole);
}
void relocate_box(syntax::ExprBox& b, std::optional<uint32_t> delta, syntax::Range whole) {
  if (b) relocate(*b, delta, whole);
}
void relocate_opt(std::optional<syntax::ExprBox>& b, std::optional<uint32_t> delta, syntax::Range whole) {
  if (b) relocate_box(*b, delta, whole);
}
// With no delta every node gets the whole string's range, so errors point at the quoted
// annotation; with delta 23, a node at 0..3 in the text moves to 23..26.
syntax::Range moved(syntax::Range r, std::optional<uint32_t> delta, syntax::Range whole) {
  if (!delta) return whole;
  return {r.start + *delta, r.end + *delta};
}

// Kinds with no case below get only their own range moved.
void relocate(syntax::Expr& e, std::optional<uint32_t> delta, syntax::Range whole) {
  e.range = moved(e.range, delta, whole);
  std::visit(
      [&](auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, syntax::BinOp>) {
          relocate_box(n.left, delta, whole);
          relocate_box(n.right, delta, whole);
        } else if constexpr (std::is_same_v<T, syntax::UnaryOp> || std::is_same_v<T, syntax::Starred>) {
          if constexpr (std::is_same_v<T, syntax::UnaryOp>) relocate_box(n.operand, delta, whole);
          else relocate_box(n.value, delta, whole);
        } else if constexpr (std::is_same_v<T, syntax::Compare>) {
          relocate_box(n.left, delta, whole);
          relocate_all(n.comparators, delta, whole);
        } else if constexpr (std::is_same_v<T, syntax::IfExp>) {
          relocate_box(n.test, delta, whole);
          relocate_box(n.body, delta, whole);
          relocate_box(n.orelse, delta, whole);
        } else if constexpr (std::is_same_v<T, syntax::Attribute>) {
          relocate_box(n.value, delta, whole);
        } else if constexpr (std::is_same_v<T, syntax::Subscript>) {
          relocate_box(n.value, delta, whole);
          relocate_box(n.index, delta, whole);
        } else if constexpr (std::is_same_v<T, syntax::Slice>) {
          relocate_opt(n.lower, delta, whole);
          relocate_opt(n.upper, delta, whole);
          relocate_opt(n.step, delta, whole);
        } else if constexpr (std::is_same_v<T, syntax::Call>) {
          relocate_box(n.func, delta, whole);
          relocate_all(n.args, delta, whole);
        } else if constexpr (std::is_same_v<T, syntax::ListComp>) {
          relocate_box(n.elt, delta, whole);
          for (auto& g : n.generators) {
            // Comprehension clauses carry a range of their own, apart from their target, iterable
            // and conditions.
            g.range = moved(g.range, delta, whole);
            relocate_box(g.target, delta, whole);
            relocate_box(g.iter, delta, whole);
            relocate_all(g.ifs, delta, whole);
          }
        } else if constexpr (std::is_same_v<T, syntax::List> || std::is_same_v<T, syntax::Tuple>) {
          relocate_all(n.elts, delta, whole);
        }
      },
      e.v);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A quoted annotation: its text (leading white space stripped) parsed alone
// as one expression, then lowered as if written unquoted.
PyResult<Expr> lower_quoted_annotation(const syntax::Expr& e, const syntax::Constant& c,
                                       const LoweringContext& ctx, const RecordTable& records) {
  // Text that is not valid UTF-8 is refused before any parse is tried.
  if (!c.valid_text) return pyerr_from_str("invalid string annotation: the string is not valid UTF-8");
  // The parser is optional in the context; without it a quoted annotation fails instead of being
  // read as a name.
  if (!ctx.parse_expression) return pyerr_from_str("invalid string annotation: no parser available");
  std::string_view text = c.text;
  size_t stripped = 0;
  while (stripped < text.size() && is_blank(text[stripped])) ++stripped;
  // The stripped count is kept so the offset delta below still lands on the first kept character.
  text.remove_prefix(stripped);
  // A failure of the parser call itself propagates as is; a parse that yields no expression
  // carries its syntax error text instead.
  TRY_ASSIGN(ParsedExpression parsed, ctx.parse_expression(text));
  if (!parsed.expr) return pyerr_from_message(format("invalid string annotation: {}", parsed.syntax_error));
  // Offsets within the text map onto the file only when the string is
  // written as its value between one pair of quotes on one line.
  std::optional<uint32_t> delta;
  // The written form must lie inside the source and be long enough for a pair of quotes.
  if (e.range.end <= ctx.source.size() && e.range.end >= e.range.start + 2) {
    std::string_view written(ctx.source.data() + e.range.start, e.range.end - e.range.start);
    const char q = written.front();
    // Prefixed strings (`r"int"`), triple quotes and strings with escapes fail this test, since
    // the text between the outer quotes then differs from the value; their nodes all take the
    // whole string's range.
    if ((q == '"' || q == '\'') && written.back() == q && written.find('\n') == std::string_view::npos &&
        written.substr(1, written.size() - 2) == c.text) {
      // For `"  int"` starting at 20: the quote takes one offset and two blanks were stripped, so
      // delta is 20 + 1 + 2 = 23 and `int` at 0..3 maps to 23..26.
      delta = e.range.start + 1 + static_cast<uint32_t>(stripped);
    }
  }
  relocate(*parsed.expr, delta, e.range);
  return lower_annotation(*parsed.expr, ctx, records);
}

const char* scalar_type_name(const std::string& id) {
  for (const char* n : {"int", "float", "bool", "str"})
    if (id == n) return n;
  return nullptr;
}

// Callers pass only names accepted by scalar_type_name, so anything other than int, float or bool
// here is "str"; Bool and StringT carry no location.
Expr scalar_type(std::string_view id, Loc loc) {
  if (id == "int") return mk::int_t(64, std::move(loc));
  if (id == "float") return mk::float_t(64, false, std::move(loc));
  if (id == "bool") return mk::bool_t();
  return mk::string_t();
}

const Expr::Var* as_var(const Expr& e) { return core::as<Expr::Var>(e); }

// True only when the lowered base is a plain variable, that is, a name not resolved as a scalar,
// record or alias.
bool var_named(const Expr& e, std::initializer_list<const char*> names) {
  const auto* v = as_var(e);
  if (!v) return false;
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return v->name == n; });
}

// Python stores a private name of a class body (`__w`, not a dunder) as
// `_{class}__w`, the class name stripped of its leading underscores; the
// instances and dataclass fields carry that name, so the record field must.
std::string class_body_name(std::string_view class_name, const std::string& name) {
  const size_t stripped = class_name.find_first_not_of('_');
  if (stripped == std::string_view::npos || !name.starts_with("__") || name.ends_with("__")) return name;
  return format("_{}{}", class_name.substr(stripped), name);
}

}  // namespace

// A name is tried as a scalar first, then as a record, then as an alias, so a record or alias
// named `int` is never reached; attributes such as `torch.float32` are lowered as type-level
// values.
PyResult<Expr> lower_annotation(const syntax::Expr& e, const LoweringContext& ctx, const RecordTable& records) {
  if (const auto* c = syntax::as<syntax::Constant>(e); c && c->kind == syntax::ConstKind::Str) {
    return lower_quoted_annotation(e, *c, ctx, records);
  }
  if (const auto* n = syntax::as<syntax::Name>(e)) {
    Loc loc = loc_of(ctx, e);
    if (scalar_type_name(n->id)) return scalar_type(n->id, std::move(loc));
    if (records.find(n->id) != records.end()) return lower_record_annotation(n->id, {}, records, std::move(loc));
    if (auto it = ctx.aliases.find(n->id); it != ctx.aliases.end()) return located(it->second, std::move(loc));
    return mk::var(n->id, std::move(loc));
  }
  if (syntax::as<syntax::Attribute>(e)) return lower_type_level_value(e, ctx);
  // A bare tuple `(A, B)` is a tuple type, each element lowered as an annotation.
  if (const auto* t = syntax::as<syntax::Tuple>(e)) {
    ExprList elems;
    elems.reserve(t->elts.size());
    for (const auto& x : t->elts) {
      TRY_ASSIGN(Expr ty, lower_annotation(x, ctx, records));
      elems.push_back(std::move(ty));
    }
    return mk::tuple_t(std::move(elems), loc_of(ctx, e));
  }
  if (const auto* s = syntax::as<syntax::Subscript>(e)) {
    Loc loc = loc_of(ctx, e);
    // A subscripted record takes each tuple element of the index as an argument, or the index
    // alone when it is not a tuple.
    if (const auto* base = syntax::as<syntax::Name>(*s->value); base && records.find(base->id) != records.end()) {
      std::vector<const syntax::Expr*> raw;
      if (const auto* t = syntax::as<syntax::Tuple>(*s->index)) {
        for (const auto& x : t->elts) raw.push_back(&x);
      } else {
        raw.push_back(&*s->index);
      }
      ExprList args;
      for (const syntax::Expr* a : raw) {
        // Arithmetic, calls, attributes and numbers are dimension values (`Rec[n + 1]`); names,
        // tuples, subscripts and strings are lowered as types, so a bare `n` becomes a type
        // variable.
        const bool value_like = syntax::as<syntax::BinOp>(*a) || syntax::as<syntax::UnaryOp>(*a) ||
                                syntax::as<syntax::Call>(*a) || syntax::as<syntax::Attribute>(*a) ||
                                is_numeric_constant(*a);
        TRY_ASSIGN(Expr arg, value_like ? lower_type_level_value(*a, ctx) : lower_annotation(*a, ctx, records));
        args.push_back(std::move(arg));
      }
      return lower_record_annotation(base->id, std::move(args), records, std::move(loc));
    }
    // The base is lowered first so aliases resolve; `list`, `Tuple` and the like come back as
    // plain variables since no other case takes them.
    TRY_ASSIGN(Expr base, lower_annotation(*s->value, ctx, records));
    if (var_named(base, {"list", "List"})) {
      TRY_ASSIGN(Expr elem, lower_annotation(*s->index, ctx, records));
      return mk::list_t(std::move(elem), std::move(loc));
    }
    if (var_named(base, {"tuple", "Tuple"})) {
      TRY_ASSIGN(ExprList elems, lower_annotation_args(*s->index, ctx, records));
      return mk::tuple_t(std::move(elems), std::move(loc));
    }
    if (var_named(base, {"Tensor"})) {
      TRY_ASSIGN(Expr elem, lower_annotation(*s->index, ctx, records));
      return mk::tensor_t(std::move(elem), mk::todo(loc), loc);
    }
    // A base already lowered to a tensor type (an alias, or `Tensor[float]`) takes the index as
    // its shape: `Tensor[float][3, 4]` keeps the float element and replaces the open shape with
    // the tuple (3, 4).
    if (auto* t = core::as<Expr::TensorT>(base)) {
      TRY_ASSIGN(Expr shape, lower_type_level_value(*s->index, ctx));
      return mk::tensor_t(std::move(*t->elem), std::move(shape), std::move(loc));
    }
    // The message shows the lowered base term.
    return pyerr_from_message(format("unsupported annotation form `{}`", base));
  }
  // Lists, calls, operators and other forms at the top of an annotation fall here.
  return range_error("unsupported annotation syntax", e.range);
}

PyResult<ExprList> lower_annotation_args(const syntax::Expr& index, const LoweringContext& ctx,
                                         const RecordTable& records) {
  ExprList out;
  // `tuple[()]` gives an empty element list, hence an empty tuple type; `tuple[int]` gives one
  // element.
  if (const auto* t = syntax::as<syntax::Tuple>(index)) {
    for (const auto& x : t->elts) {
      TRY_ASSIGN(Expr ty, lower_annotation(x, ctx, records));
      out.push_back(std::move(ty));
    }
    return out;
  }
  TRY_ASSIGN(Expr ty, lower_annotation(index, ctx, records));
  out.push_back(std::move(ty));
  return out;
}

PyResult<Expr> lower_record_annotation(std::string_view name, ExprList args, const RecordTable& records, Loc loc) {
  auto it = records.find(name);
  if (it == records.end()) return pyerr_from_message(format("unknown record annotation `{}`", name));
  const RecordDecl& decl = it->second;
  // n is how many type parameters the record declares, k how many arguments were given.
  const size_t n = decl.type_params.size();
  const size_t k = args.size();
  const char* plural = n == 1 ? "" : "s";
  // Each field type has the parameters substituted by the arguments: with `Pair[T]` holding `x:
  // T`, `Pair[int]` gives field x of IntT 64; a non-generic record with no arguments keeps its
  // fields through an empty environment.
  if (k == n) {
    core::Env env = core::env_new();
    for (size_t i = 0; i < n; ++i) core::env_bind(env, decl.type_params[i].name, std::move(args[i]));
    core::RecordFields fields;
    fields.reserve(decl.fields.size());
    for (const auto& [field, ty] : decl.fields) fields.emplace_back(field, core::subst_expr(ty, env));
    return mk::record_t(std::move(fields), std::move(loc));
  }
  // Only a generic record used bare gets the hint, built from its parameter names: "expected 2
  // type arguments, for example `Pair[A, B]`".
  if (k == 0) {
    std::string params;
    for (size_t i = 0; i < n; ++i) {
      if (i) params += ", ";
      params += decl.type_params[i].name;
    }
    return pyerr_from_message(
        format("uninstantiated generic record annotation `{}`; expected {} type argument{}, for example `{}[{}]`",
               name, n, plural, name, params));
  }
  // Any other count mismatch, too many or too few, is reported with both counts.
  return pyerr_from_message(format("record annotation `{}` expects {} type argument{}, got {}", name, n, plural, k));
}

PyResult<Expr> lower_type_level_value(const syntax::Expr& e, const LoweringContext& ctx) {
  Loc loc = loc_of(ctx, e);
  // Operators become calls of their dunder names, operands lowered first: `n + 1` gives
  // `__add__(n, 1)`.
  if (const auto* b = syntax::as<syntax::BinOp>(e)) {
    TRY_ASSIGN(Expr left, lower_type_level_value(*b->left, ctx));
    TRY_ASSIGN(Expr right, lower_type_level_value(*b->right, ctx));
    return mk::call(std::string(binop_name(b->op)), exprs(std::move(left), std::move(right)), std::move(loc));
  }
  if (const auto* u = syntax::as<syntax::UnaryOp>(e)) {
    TRY_ASSIGN(Expr operand, lower_type_level_value(*u->operand, ctx));
    return mk::call(std::string(unaryop_name(u->op)), exprs(std::move(operand)), std::move(loc));
  }
  if (syntax::as<syntax::Call>(e)) return lower_type_level_call(e, ctx);
  if (const auto* c = syntax::as<syntax::Constant>(e)) {
    switch (c->kind) {
      case syntax::ConstKind::Int:
        // Integers beyond the signed 64-bit range are refused rather than truncated.
        if (!c->fits_i64) return pyerr_from_str("integer literal does not fit in i64");
        return mk::int_(c->int_value, std::move(loc));
      case syntax::ConstKind::Float: return mk::float_(c->float_value, std::move(loc));
      case syntax::ConstKind::Complex: return pyerr_from_str("complex literals are not supported");
      // Strings, None and other constants leave the if-chain and reach the final error.
      default: break;
    }
  } else if (const auto* a = syntax::as<syntax::Attribute>(e)) {
    TRY_ASSIGN(Expr value, lower_type_level_value(*a->value, ctx));
    // `x.shape` becomes `__getattr__(x, "shape")`, the attribute name as a string term.
    return mk::call("__getattr__", exprs(std::move(value), mk::string(a->attr)), std::move(loc));
  } else if (const auto* n = syntax::as<syntax::Name>(e)) {
    return mk::var(n->id, std::move(loc));
  } else if (const auto* l = syntax::as<syntax::List>(e)) {
    ExprList elems;
    for (const auto& x : l->elts) {
      TRY_ASSIGN(Expr v, lower_type_level_value(x, ctx));
      elems.push_back(std::move(v));
    }
    return mk::list(std::move(elems), std::move(loc));
  } else if (const auto* t = syntax::as<syntax::Tuple>(e)) {
    ExprList elems;
    for (const auto& x : t->elts) {
      TRY_ASSIGN(Expr v, lower_type_level_value(x, ctx));
      elems.push_back(std::move(v));
    }
    return mk::tuple(std::move(elems), std::move(loc));
  }
  return range_error("unsupported type-level value syntax", e.range);
}

PyResult<Expr> lower_type_level_call(const syntax::Expr& e, const LoweringContext& ctx) {
  // Callers reach this only with a Call node, checked in lower_type_level_value.
  const auto& call = std::get<syntax::Call>(e.v);
  if (call.has_keywords) return pyerr_from_str("keyword arguments are not supported in type-level expressions");
  ExprList args;
  // Arguments are lowered before the callee, so an error in an argument is reported first.
  for (const auto& a : call.args) {
    TRY_ASSIGN(Expr v, lower_type_level_value(a, ctx));
    args.push_back(std::move(v));
  }
  Loc loc = loc_of(ctx, e);
  // A method call puts its receiver first: `x.reshape(3)` becomes the call `reshape(x, 3)`.
  if (const auto* m = syntax::as<syntax::Attribute>(*call.func)) {
    TRY_ASSIGN(Expr receiver, lower_type_level_value(*m->value, ctx));
    args.insert(args.begin(), std::move(receiver));
    return mk::call(m->attr, std::move(args), std::move(loc));
  }
  // Any other callee is lowered as a value and applied to the arguments.
  TRY_ASSIGN(Expr head, lower_type_level_value(*call.func, ctx));
  return mk::app(std::move(head), std::move(args), std::move(loc));
}

// A tensor parameter takes the dimensions an argument of its type brings
// (every level of a tensor of tensors).
uint64_t parameter_rank(const Expr& ty) {
  // Records and type variables take rank 0; every non-tensor type takes kAnyRank.
  if (core::is<Expr::RecordT>(ty) || core::is<Expr::Var>(ty)) return 0;
  if (!core::is<Expr::TensorT>(ty)) return core::kAnyRank;
  return passes::mapping_rank(ty);
}

PyResult<core::ExplicitParam> lower_parameter(const LoweringContext& ctx, const syntax::Parameter& p) {
  // Defaults and missing annotations are refused before any type is lowered.
  if (p.has_default) return pyerr_from_message(format("parameter `{}` cannot have a default value", p.name));
  if (!p.annotation) return pyerr_from_message(format("parameter `{}` must be annotated", p.name));
  TRY_ASSIGN(Expr ty, lower_annotation(*p.annotation, ctx, ctx.records));
  // Read before the type moves into the call: arguments have no set order.
  const uint64_t rank = parameter_rank(ty);
  return mk::explicit_(p.name, std::move(ty), rank);
}

PyResult<core::ImplicitParam> lower_type_param(const syntax::TypeParam& tp, Loc loc) {
  switch (tp.kind) {
    case syntax::TypeParamKind::TypeVarTuple:
      return pyerr_from_message(format("type variable tuple `{}` is not supported", tp.name));
    case syntax::TypeParamKind::ParamSpec:
      return pyerr_from_message(format("param spec `{}` is not supported", tp.name));
    case syntax::TypeParamKind::TypeVar: break;
  }
  if (tp.has_default) return pyerr_from_message(format("implicit parameter `{}` cannot have a default", tp.name));
  return mk::implicit(tp.name, mk::todo(std::move(loc)));
}

PyResult<std::optional<RecordDecl>> lower_field_annotations(const LoweringContext& ctx, const syntax::ClassDef& cls,
                                                             const RecordTable& records) {
  RecordDecl decl;
  for (const auto& stmt : cls.body) {
    // Only `name: T` statements count; methods, plain assignments and attribute targets in the
    // body are skipped.
    const auto* ann = syntax::as<syntax::AnnAssign>(stmt);
    if (!ann) continue;
    const auto* target = syntax::as<syntax::Name>(ann->target);
    if (!target) continue;
    TRY_ASSIGN(Expr ty, lower_annotation(ann->annotation, ctx, records));
    // The field takes the name Python stores for it, so private names match the instances'
    // attributes.
    std::string name = class_body_name(cls.name, target->id);
    // Annotating a name again gives it a new type where it first stood, as
    // in the class's annotations.
    auto same = std::find_if(decl.fields.begin(), decl.fields.end(), [&](const auto& f) { return f.first == name; });
    if (same != decl.fields.end()) {
      same->second = std::move(ty);
    } else {
      decl.fields.emplace_back(std::move(name), std::move(ty));
    }
  }
  // A class with no annotated field is no record, and its type parameters are then never lowered
  // or checked.
  if (decl.fields.empty()) return std::optional<RecordDecl>();
  // Type parameters are lowered after the fields, in declaration order, each located at its own
  // range.
  for (const auto& tp : cls.type_params) {
    TRY_ASSIGN(core::ImplicitParam p, lower_type_param(tp, span_from_range(ctx, tp.range)));
    decl.type_params.push_back(std::move(p));
  }
  return std::optional<RecordDecl>(std::move(decl));
}

}  // namespace ormik::frontend
