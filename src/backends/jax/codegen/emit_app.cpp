// Emission of primitive applications: one Python expression over JAX per
// callee, the dtype texts, the checks some primitives make on their result
// type, and static shape expressions.
#include <optional>
#include <utility>

#include "backends/jax/anf/lower.h"
#include "backends/jax/codegen/emit.h"
#include "core/builtins.h"
#include "platform/base/format.h"
#include "solver/polynomial.h"

namespace ormik::backends::jax {
namespace {

[[gnu::cold]] PyErr codegen_error(std::string message) { return core::pyerr_from_message(std::move(message)); }

using core::BuiltinId;
using core::CodegenForm;

[[gnu::cold]] PyErr missing(std::string_view callee, size_t index) {
  return codegen_error(format("`{}` missing argument {}", callee, index));
}

// The texts from `from` on.
std::vector<std::string> rest(const std::vector<std::string>& texts, size_t from) {
  if (from >= texts.size()) return {};
  return std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(from), texts.end());
}

std::string joined(const std::vector<std::string>& items, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out.append(", ");
    out.append(items[i]);
  }
  return out;
}

// `text` with each "{}" taking the next argument text, in order.
PyResult<std::string> fill(const std::vector<std::string>& a, std::string_view callee, std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (size_t i = 0;; ++i) {
    pos = ormik::detail::format_literal(out, text, pos);
    if (pos == std::string_view::npos) return out;
    if (i >= a.size()) return missing(callee, i);
    out.append(a[i]);
  }
}

PyResult<std::string> reduction(const std::vector<std::string>& texts, std::string_view callee,
                                std::string_view fn, std::string_view keyword) {
  if (texts.empty()) return missing(callee, 0);
  return format("{}({}, {}={})", fn, texts[0], keyword, codegen_int_tuple(rest(texts, 1)));
}

[[gnu::cold]] PyErr wrong_arity(std::string_view callee, size_t expected, size_t got, std::string_view what) {
  return codegen_error(format("`{}` expects {} {}, got {}", callee, expected, what, got));
}

const Expr& element_type(const Expr& type) {
  const Expr* e = &type;
  while (const auto* tensor = as<Expr::TensorT>(*e)) e = tensor->elem.get();
  return *e;
}

bool has_integer_element(const Expr& type) { return is<Expr::IntT>(element_type(type)); }

bool has_narrow_integer_element(const Expr& type) {
  const auto* i = as<Expr::IntT>(element_type(type));
  return i && i->bits < 64;
}

bool has_bool_element(const Expr& type) { return is<Expr::Bool>(element_type(type)); }

// Whether a point of this type has an integer or boolean leaf, through which
// JAX pulls back only its empty `float0` cotangent.
bool has_discrete_leaf(const Expr& type) {
  const Expr& elem = element_type(type);
  if (is<Expr::IntT>(elem) || is<Expr::Bool>(elem)) return true;
  if (const auto* record = as<Expr::RecordT>(elem)) {
    for (const auto& field : record->fields) {
      if (has_discrete_leaf(field.second)) return true;
    }
  }
  if (const auto* tuple = as<Expr::TupleT>(elem)) {
    for (const Expr& e : tuple->elems) {
      if (has_discrete_leaf(e)) return true;
    }
  }
  return false;
}

// The pulled-back cotangent `grad` of the point `point` (of type `type`):
// a `float0` leaf becomes a zero of the point's leaf, which the program can
// compute with and which comes back with the point's declared type.
std::string vjp_result(std::string grad, const std::string& point, const Expr& type) {
  if (!has_discrete_leaf(type)) return grad;
  return format(
      "jax.tree_util.tree_map(lambda __ormik_vjp_grad, __ormik_vjp_point: "
      "jnp.zeros(jnp.shape(__ormik_vjp_point), jnp.result_type(__ormik_vjp_point)) "
      "if __ormik_vjp_grad.dtype == jax.dtypes.float0 else __ormik_vjp_grad, {}, {})",
      grad, point);
}

// A reduction's call text with the result's element type as its `dtype`.
PyResult<std::string> with_dtype(std::string call, const Expr& result_type) {
  TRY_ASSIGN(std::string dtype, codegen_cast_dtype(result_type));
  call.insert(call.size() - 1, format(", dtype={}", dtype));
  return call;
}

// exp, log and sqrt are typed T -> T, but JAX computes them in floats for
// integer and boolean inputs: bring such a result back to its declared type.
PyResult<std::string> keep_element_type(PyResult<std::string> call, const Expr& result_type) {
  if (!call) return call;
  const Expr& elem = element_type(result_type);
  if (!is<Expr::IntT>(elem) && !is<Expr::Bool>(elem)) return call;
  TRY_ASSIGN(std::string dtype, codegen_cast_dtype(elem));
  return format("{}.astype({})", *call, dtype);
}

PyResult<std::string> emit_jaxlib(CodegenEmitter& em, const CoreValueList& args) {
  if (args.empty()) return codegen_error("`jaxlib` expects at least a target name");
  const auto* target = std::get_if<CoreValue::String>(&args[0].v);
  if (!target) return codegen_error(format("`jaxlib` target must be a compile-time string, found `{}`", args[0]));
  // Every piece, also the empty ones around a stray dot, must be an
  // identifier that is no keyword, or the module would not compile.
  const std::string_view path = target->value;
  for (size_t start = 0;;) {
    const size_t dot = path.find('.', start);
    const std::string_view piece = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!is_python_identifier(piece) || is_python_keyword(piece)) {
      return codegen_error(format("`jaxlib` target must be a dotted Python identifier path, found `{}`", path));
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string out(path);
  out.push_back('(');
  for (size_t i = 1; i < args.size(); ++i) {
    if (i > 1) out.append(", ");
    TRY(codegen_append_value(em, out, args[i]));
  }
  out.push_back(')');
  return out;
}

PyResult<std::string> emit_shape_expr(CodegenEmitter& em, std::string_view label, const Expr& term, uint32_t depth);

// A shape expression of literals as its 64-bit value, wrapping as lowering
// folds value arithmetic. Evaluation folds every other operator of literals
// before here, but not a power: emitted as Python arithmetic, it would be
// computed unbounded (`3 ** 99999999999` as an extent never ended, and an
// overflowing one failed in JAX instead of wrapping).
std::optional<int64_t> fold_shape_app(const Expr::App& app, uint32_t depth);

std::optional<int64_t> fold_shape_literals(const Expr& term, uint32_t depth) {
  if (const auto* i = as<Expr::Int>(term)) return i->value;
  if (const auto* app = as<Expr::App>(term)) return fold_shape_app(*app, depth);
  return std::nullopt;
}

std::optional<int64_t> fold_shape_app(const Expr::App& app, uint32_t depth) {
  const auto* head = as<Expr::Var>(*app.head);
  if (!head || head->qualifier || depth >= kMaxCodegenNesting) return std::nullopt;
  std::vector<int64_t> values;
  values.reserve(app.args.size());
  for (const Expr& arg : app.args) {
    std::optional<int64_t> v = fold_shape_literals(arg, depth + 1);
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  const BuiltinId id = core::builtin_id(head->name);
  if (values.size() == 1) return anf_fold_unary_int(id, values[0]);
  if (values.size() == 2) return anf_fold_int(id, values[0], values[1]);
  return std::nullopt;
}

PyResult<std::string> emit_shape_app(CodegenEmitter& em, std::string_view label, const Expr::App& app,
                                     uint32_t depth) {
  const auto* head = as<Expr::Var>(*app.head);
  if (!head) {
    return codegen_error(format("JAX dynamic TensorIndex cannot emit non-variable shape operator `{}`", *app.head));
  }
  if (head->qualifier) {
    return codegen_error(format("JAX dynamic TensorIndex cannot emit qualified shape operator `{}`", *app.head));
  }
  if (depth >= kMaxCodegenNesting) {
    return codegen_error("JAX codegen cannot emit a shape expression nested more than 64 levels deep");
  }
  const BuiltinId id = core::builtin_id(head->name);
  if (id == BuiltinId::Pow) {
    if (std::optional<int64_t> folded = fold_shape_app(app, depth)) return format("{}", static_cast<long long>(*folded));
  }
  std::vector<std::string> texts;
  texts.reserve(app.args.size());
  for (const Expr& arg : app.args) {
    TRY_ASSIGN(std::string text, emit_shape_expr(em, label, arg, depth + 1));
    texts.push_back(std::move(text));
  }
  const std::string& name = head->name;
  std::string_view tmpl;
  switch (id) {
    // Evaluation folds a negation only of a literal, so `-larger(n, 2)`
    // reaches here as a negation once n is known.
    case BuiltinId::Neg: {
      TRY_ASSIGN(std::string a, codegen_shape_arg(texts, name, 0));
      return format("(-{})", a);
    }
    case BuiltinId::Larger: tmpl = "max({}, {})"; break;
    case BuiltinId::Smaller: tmpl = "min({}, {})"; break;
    case BuiltinId::Add: tmpl = "({} + {})"; break;
    case BuiltinId::Sub: tmpl = "({} - {})"; break;
    case BuiltinId::Mul: tmpl = "({} * {})"; break;
    case BuiltinId::Truediv: tmpl = "({} // {})"; break;
    // `**` binds tighter than a minus on its left: -2 ** 0 is -1.
    case BuiltinId::Pow: tmpl = "(({}) ** {})"; break;
    case BuiltinId::TupleGet: tmpl = "{}[{}]"; break;
    default: return codegen_error(format("{} cannot emit shape expression `{}`", label, name));
  }
  TRY_ASSIGN(std::string a, codegen_shape_arg(texts, name, 0));
  TRY_ASSIGN(std::string b, codegen_shape_arg(texts, name, 1));
  return format(tmpl, a, b);
}

PyResult<std::string> emit_shape_expr(CodegenEmitter& em, std::string_view label, const Expr& term, uint32_t depth) {
  if (const auto* i = as<Expr::Int>(term)) return format("{}", static_cast<long long>(i->value));
  if (const auto* app = as<Expr::App>(term)) return emit_shape_app(em, label, *app, depth);
  return codegen_error(format("{} requires static shape dimensions, found `{}`", label, term));
}

}  // namespace

PyResult<std::string> codegen_arg(const std::vector<std::string>& texts, std::string_view callee, size_t index) {
  if (index >= texts.size()) return missing(callee, index);
  return texts[index];
}

PyResult<std::string> codegen_infix(const std::vector<std::string>& texts, std::string_view callee,
                                    std::string_view op) {
  if (texts.empty()) return missing(callee, 0);
  if (texts.size() < 2) return missing(callee, 1);
  // `**` binds tighter than a unary minus on its left: a negative literal
  // base must keep its sign, (-3.0) ** 2.0 being 9.0.
  if (op == "**" && texts[0].starts_with('-')) return format("(({}) {} {})", texts[0], op, texts[1]);
  return format("({} {} {})", texts[0], op, texts[1]);
}

PyResult<std::string> codegen_shape_arg(const std::vector<std::string>& texts, std::string_view op, size_t index) {
  if (index >= texts.size()) return codegen_error(format("shape expression `{}` missing argument {}", op, index));
  return texts[index];
}

PyResult<std::string> codegen_float_dtype(const Expr& type) {
  const auto* f = as<Expr::FloatT>(type);
  if (!f) return codegen_error(format("JAX codegen cannot cast to type `{}`", type));
  if (f->bfloat) {
    if (f->bits == 16) return std::string("jnp.bfloat16");
    return codegen_error(format("JAX backend only supports bfloat16, found bf{}", static_cast<unsigned>(f->bits)));
  }
  return format("jnp.float{}", static_cast<unsigned>(f->bits));
}

PyResult<std::string> codegen_cast_dtype(const Expr& type) {
  const Expr* e = &element_type(type);
  if (is<Expr::Bool>(*e)) return std::string("jnp.bool_");
  if (const auto* i = as<Expr::IntT>(*e)) return format("jnp.int{}", static_cast<unsigned>(i->bits));
  if (is<Expr::FloatT>(*e)) return codegen_float_dtype(*e);
  if (is<Expr::Var>(*e) || is<Expr::Unknown>(*e)) return std::string("None");
  return codegen_error(format("JAX codegen cannot cast to type `{}`", *e));
}

PyResult<std::string> codegen_check_float_result(std::string_view name, const Expr& type) {
  // A rank-0 draw is typed by its element alone: `rand([], lo, hi)` is a
  // float, and JAX draws it with the empty shape.
  if (is<Expr::FloatT>(type)) return codegen_float_dtype(type);
  const auto* tensor = as<Expr::TensorT>(type);
  if (!tensor) return codegen_error(format("JAX `{}` requires a tensor result type, found `{}`", name, type));
  const Expr& elem = *tensor->elem;
  if (is<Expr::FloatT>(elem)) return codegen_float_dtype(elem);
  if (is<Expr::Var>(elem) || is<Expr::Unknown>(elem)) {
    return codegen_error(
        format("JAX `{}` requires a resolved floating-point result element type, found `{}`", name, elem));
  }
  return codegen_error(format("JAX `{}` requires a floating-point result element type, found `{}`", name, elem));
}

PyResult<std::string> codegen_check_int_vector_result(CodegenEmitter& em, std::string_view name,
                                                      const Expr& type) {
  const std::string label = format("JAX `{}`", name);
  const auto* tensor = as<Expr::TensorT>(type);
  if (!tensor) return codegen_error(format("{} requires a tensor result type, found `{}`", label, type));
  if (!has_integer_element(type)) {
    return codegen_error(format("{} requires an integer tensor result type, found `{}`", label, *tensor->elem));
  }
  TRY_ASSIGN(std::vector<std::string> dims, codegen_check_concrete_result(em, label, type));
  if (dims.size() != 1) {
    return codegen_error(format("{} requires a one-dimensional tensor result type, found `{}`", label, type));
  }
  return std::move(dims[0]);
}

PyResult<std::vector<std::string>> codegen_check_concrete_result(CodegenEmitter& em, std::string_view label,
                                                                 const Expr& type) {
  const auto* tensor = as<Expr::TensorT>(type);
  if (!tensor) return codegen_error(format("{} requires a tensor result type, found `{}`", label, type));
  const auto* shape = as<Expr::List>(*tensor->shape);
  if (!shape) return codegen_error(format("{} requires a concrete result shape, found `{}`", label, *tensor->shape));
  std::vector<std::string> dims;
  dims.reserve(shape->elems.size());
  for (const Expr& dim : shape->elems) {
    TRY_ASSIGN(std::string text, codegen_emit_shape_expr(em, label, dim));
    dims.push_back(std::move(text));
  }
  return dims;
}

namespace {

// Whether every leaf of a dimension term is an integer literal.
bool all_leaves_literal(const Expr& term) {
  if (core::is<Expr::Int>(term)) return true;
  const auto* app = as<Expr::App>(term);
  if (!app) return false;
  for (const Expr& arg : app->args) {
    if (!all_leaves_literal(arg)) return false;
  }
  return true;
}

}  // namespace

PyResult<std::string> codegen_emit_shape_expr(CodegenEmitter& em, std::string_view label, const Expr& term) {
  // A window at a loop variable, x[i + 1 : i + 3], has the extent
  // (i + 3) - (i + 1): the variable cancels, and the size is static.
  if (!all_leaves_literal(term)) {
    const std::optional<solver::LinearForm> form = solver::linear_form(term, core::mk::int_(0));
    if (form && !form->unknown) return format("{}", static_cast<long long>(form->c));
  }
  return emit_shape_expr(em, label, term, 0);
}

namespace {

// A tensor of tuples or records (what mapping a helper that returns one
// gives) is held as a tuple or dict of stacked arrays, each leaf carrying the
// tensor's dimensions in front of its own. The shape primitives and reducers
// work on those leading dimensions of every leaf (shuffle, in its own case,
// too); handed the tuple or dict, JAX's functions refuse it.

// The tensor rank of `value` when it is a tensor of tuples or records, 0
// when it is a single tuple or record (which unsqueeze takes as a scalar);
// nothing for anything else.
std::optional<size_t> tree_tensor_rank(const CodegenEmitter& em, const CoreValue& value) {
  if (std::holds_alternative<CoreValue::Tuple>(value.v) || std::holds_alternative<CoreValue::Record>(value.v)) {
    return 0;
  }
  const auto* var = std::get_if<CoreValue::Var>(&value.v);
  const Expr* ty = var ? codegen_lookup_type(em, var->name) : nullptr;
  if (!ty) return std::nullopt;
  size_t rank = 0;
  while (const auto* tensor = as<Expr::TensorT>(*ty)) {
    const auto* shape = as<Expr::List>(*tensor->shape);
    if (!shape) return std::nullopt;
    rank += shape->elems.size();
    ty = tensor->elem.get();
  }
  if (!is<Expr::TupleT>(*ty) && !is<Expr::RecordT>(*ty)) return std::nullopt;
  return rank;
}

std::string tree_map_leaves(std::string_view body, const std::string& tree) {
  return format("jax.tree_util.tree_map(lambda __ormik_leaf: {}, {})", body, tree);
}

// The axes of a reduction over the leading `rank` dimensions of each leaf: the
// given ones counted from the front, or all of them.
std::string tree_reduce_axes(const std::vector<std::string>& a, size_t rank) {
  if (a.size() < 2) return format("tuple(range({}))", rank);
  std::string out = "(";
  for (size_t i = 1; i < a.size(); ++i) out.append(format("int({}) % {}, ", a[i], rank));
  out.push_back(')');
  return out;
}

// The primitive applied leaf by leaf when its tensor operand is a tensor of
// tuples or records, or nothing when it is not (or is not one of these).
std::optional<std::string> emit_tree_shape_prim(const CodegenEmitter& em, BuiltinId prim, const CoreValueList& args,
                                                const std::vector<std::string>& a) {
  size_t needed = 1;  // the arguments read
  switch (prim) {
    case BuiltinId::Permute:
    case BuiltinId::Sum:
    case BuiltinId::Max:
    case BuiltinId::Min:
    case BuiltinId::Avg: break;
    case BuiltinId::Concat:
    case BuiltinId::Reshape:
    case BuiltinId::Unsqueeze: needed = 2; break;
    case BuiltinId::ConcatDim: needed = 3; break;
    default: return std::nullopt;  // shuffle has its own case
  }
  if (args.size() < needed) return std::nullopt;
  const std::optional<size_t> rank = tree_tensor_rank(em, args[0]);
  if (!rank) return std::nullopt;
  const size_t r = *rank;
  switch (prim) {
    case BuiltinId::Concat:
    case BuiltinId::ConcatDim:
      return std::optional<std::string>(format(
          "jax.tree_util.tree_map(lambda __ormik_leaf, __ormik_other: jnp.concatenate([__ormik_leaf, "
          "__ormik_other], axis={}), {}, {})",
          prim == BuiltinId::Concat ? std::string("0") : format("int({})", a[2]), a[0], a[1]));
    case BuiltinId::Reshape:
      return std::optional<std::string>(tree_map_leaves(
          format("jnp.reshape(__ormik_leaf, tuple({}) + tuple(jnp.shape(__ormik_leaf)[{}:]))", a[1], r), a[0]));
    case BuiltinId::Permute: {
      std::string axes = "(";
      for (size_t i = 1; i < a.size(); ++i) axes.append(format("int({}), ", a[i]));
      axes.push_back(')');
      return std::optional<std::string>(tree_map_leaves(
          format("jnp.transpose(__ormik_leaf, axes={} + tuple(range({}, jnp.ndim(__ormik_leaf))))", axes, r), a[0]));
    }
    case BuiltinId::Unsqueeze:
      // -1 puts the new dimension after the tensor's last one, in front of
      // the leaf's own.
      return std::optional<std::string>(
          tree_map_leaves(format("jnp.expand_dims(__ormik_leaf, axis=int({}) % {})", a[1], r + 1), a[0]));
    case BuiltinId::Sum:
    case BuiltinId::Max:
    case BuiltinId::Min:
    case BuiltinId::Avg: {
      if (r == 0) return std::nullopt;
      const std::string axes = tree_reduce_axes(a, r);
      // Integer leaves keep their type, as the reducers do on a tensor.
      std::string body;
      if (prim == BuiltinId::Sum) {
        body = format("jnp.sum(__ormik_leaf, axis={}, dtype=__ormik_leaf.dtype if jnp.issubdtype(__ormik_leaf.dtype, "
                      "jnp.integer) or __ormik_leaf.dtype == jnp.bool_ else None)",
                      axes);
      } else if (prim == BuiltinId::Avg) {
        // A boolean average is true where any element is, as on a tensor.
        body = format("(jnp.mean(__ormik_leaf, axis={}, dtype=jnp.int64).astype(__ormik_leaf.dtype) if "
                      "jnp.issubdtype(__ormik_leaf.dtype, jnp.integer) else jnp.any(__ormik_leaf, axis={}) "
                      "if __ormik_leaf.dtype == jnp.bool_ else jnp.mean(__ormik_leaf, axis={}))",
                      axes, axes, axes);
      } else {
        body = format("jnp.{}(__ormik_leaf, axis={})", prim == BuiltinId::Max ? "max" : "min", axes);
      }
      return std::optional<std::string>(tree_map_leaves(body, a[0]));
    }
    default: return std::nullopt;
  }
}

// `value` broadcast to the leading dimensions `dims` followed by its own.
// A tuple or record (a tensor of them is a tuple or dict of stacked arrays)
// is broadcast leaf by leaf.
std::string stretched(const std::string& value, const std::string& dims, const Expr& result_type) {
  const Expr& elem = element_type(result_type);
  if (is<Expr::TupleT>(elem) || is<Expr::RecordT>(elem)) {
    return tree_map_leaves(
        format("jnp.broadcast_to(__ormik_leaf, {} + tuple(jnp.shape(__ormik_leaf)))", dims), value);
  }
  return format("jnp.broadcast_to({}, {} + tuple(jnp.shape({})))", value, dims, value);
}

bool is_arithmetic(BuiltinId id) {
  return id == BuiltinId::Add || id == BuiltinId::Sub || id == BuiltinId::Mul || id == BuiltinId::Truediv ||
         id == BuiltinId::Pow;
}

// On two plain Python numbers Python itself would compute: 1.0 / 0.0 and
// 0.0 ** -1.0 raise, (-8.0) ** 0.5 is complex and integers grow past 64
// bits. A JAX left operand of the operation's own type (both operands have
// it) gives JAX's results instead.
void as_jax_number(std::string& text, const Expr& result_type) {
  PyResult<std::string> dtype = codegen_cast_dtype(result_type);
  if (!dtype) return;
  text = *dtype == "None" ? format("jnp.asarray({})", text) : format("jnp.asarray({}, dtype={})", text, *dtype);
}

// As as_jax_number, for a type whose dtype is known; else unchanged.
void as_typed_jax_number(std::string& text, const Expr& type) {
  PyResult<std::string> dtype = codegen_cast_dtype(type);
  if (dtype && *dtype != "None") text = format("jnp.asarray({}, dtype={})", text, *dtype);
}

// `text`, a value of a tuple or record type, with each scalar leaf made a
// JAX number of its type: a plain Python number inside it would be
// computed with in Python by the callee (1.0 / 0.0 raised, and negating the
// smallest int64 gave 2 ** 63).
std::string as_typed_tree(const std::string& text, const Expr& type, size_t depth = 0) {
  if (const auto* tuple = as<Expr::TupleT>(type)) {
    const std::string name = format("__ormik_tree{}", depth);
    std::vector<std::string> parts;
    parts.reserve(tuple->elems.size());
    for (size_t i = 0; i < tuple->elems.size(); ++i) {
      parts.push_back(as_typed_tree(format("{}[{}]", name, i), tuple->elems[i], depth + 1));
    }
    return format("(lambda {}: {})({})", name, codegen_tuple(std::move(parts)), text);
  }
  if (const auto* record = as<Expr::RecordT>(type)) {
    const std::string name = format("__ormik_tree{}", depth);
    std::string fields = "{";
    for (const auto& [field, field_type] : record->fields) {
      std::string key;
      std::string error;
      if (!codegen_quote_string(key, field, error)) return text;
      if (fields.size() > 1) fields.append(", ");
      fields.append(key).append(": ").append(as_typed_tree(format("{}[{}]", name, key), field_type, depth + 1));
    }
    fields.push_back('}');
    return format("(lambda {}: {})({})", name, fields, text);
  }
  std::string out = text;
  if (is<Expr::Bool>(type) || is<Expr::IntT>(type) || is<Expr::FloatT>(type)) as_typed_jax_number(out, type);
  return out;
}

// The text of a built-in whose registry form is plain data, on operands of
// element type `leaf`. These forms apply to each scalar on its own, so a
// leafwise built-in (typed T -> T, or T, T -> T, for any T, a tuple or
// record included) is emitted by them leaf by leaf.
PyResult<std::string> form_text(BuiltinId id, std::string_view callee, const std::vector<std::string>& a,
                                const Expr& leaf) {
  const core::BuiltinInfo& info = core::builtin_info(id);
  switch (info.codegen) {
    case CodegenForm::Infix: return codegen_infix(a, callee, info.symbol);
    case CodegenForm::Division:
      // Integer division floors, as Python's `//` and the folding in lowering do.
      if (has_integer_element(leaf)) return fill(a, callee, "jnp.floor_divide({}, {})");
      return codegen_infix(a, callee, info.symbol);
    case CodegenForm::Call: return fill(a, callee, info.codegen_text);
    case CodegenForm::FloatCall: return keep_element_type(fill(a, callee, info.codegen_text), leaf);
    default: return codegen_error(format("`{}` is not applied leaf by leaf", callee));
  }
}

// One leaf of a leafwise built-in over a tuple or record.
PyResult<std::string> emit_leaf(BuiltinId prim, std::string_view callee, std::vector<std::string> a,
                                const Expr& leaf) {
  // The leaves of a literal tuple are Python numbers, which Python itself
  // would compute with.
  if (is_arithmetic(prim) && a.size() >= 2) as_jax_number(a[0], leaf);
  if (prim == BuiltinId::Neg && !a.empty() && has_integer_element(leaf)) as_jax_number(a[0], leaf);
  return form_text(prim, callee, a, leaf);
}

// A leafwise built-in over a tuple or record (or a tensor of them, a tuple
// or dict of stacked arrays), field by field: Python's `+` would concatenate
// two tuples, and JAX refuses the other operators on them.
PyResult<std::string> emit_tree_leafwise(BuiltinId prim, std::string_view callee, const std::vector<std::string>& a,
                                         const Expr& type, size_t depth = 0) {
  // A list is a Python list at run time, where `+` would concatenate and
  // the other operators fail: pair its items (the lengths must agree).
  if (const auto* list = as<Expr::ListT>(type)) {
    std::vector<std::string> items;
    std::string names;
    for (size_t k = 0; k < a.size(); ++k) {
      items.push_back(format("__ormik_item{}_{}", depth, k));
      names.append(items.back()).append(", ");
    }
    TRY_ASSIGN(std::string leaf, emit_tree_leafwise(prim, callee, items, *list->elem, depth + 1));
    if (a.size() == 1) return format("[{} for {} in {}]", leaf, items[0], a[0]);
    return format("[{} for ({}) in zip({}, strict=True)]", leaf, names, joined(a, 0, a.size()));
  }
  const Expr& elem = element_type(type);
  auto parts = [&a](const std::string& key) {
    std::vector<std::string> out;
    out.reserve(a.size());
    for (const std::string& text : a) out.push_back(format("{}[{}]", text, key));
    return out;
  };
  if (const auto* tuple = as<Expr::TupleT>(elem)) {
    std::string out = "(";
    for (size_t i = 0; i < tuple->elems.size(); ++i) {
      TRY_ASSIGN(std::string leaf, emit_tree_leafwise(prim, callee, parts(std::to_string(i)), tuple->elems[i], depth));
      out.append(leaf).append(", ");
    }
    out.push_back(')');
    return out;
  }
  if (const auto* record = as<Expr::RecordT>(elem)) {
    std::string out = "{";
    for (const auto& [name, field_type] : record->fields) {
      std::string key;
      std::string error;
      if (!codegen_quote_string(key, name, error)) return codegen_error(format("failed to quote JAX string: {}", error));
      TRY_ASSIGN(std::string leaf, emit_tree_leafwise(prim, callee, parts(key), field_type, depth));
      out.append(key).append(": ").append(leaf).append(", ");
    }
    out.push_back('}');
    return out;
  }
  return emit_leaf(prim, callee, a, elem);
}

// A built-in no form can emit: A-normal form makes statements of its own
// of these calls, so one reaching here is a fault of the compiler, not a
// call to hand to Python.
[[gnu::cold]] PyErr no_form(std::string_view callee) {
  return core::pyerr_internal(format("JAX codegen has no form for the built-in `{}`", callee));
}

PyResult<std::string> emit_special(CodegenEmitter& em, BuiltinId id, std::string_view callee,
                                   const CoreValueList& args, const std::vector<std::string>& a,
                                   const Expr& result_type);

}  // namespace

PyResult<std::string> codegen_emit_app(CodegenEmitter& em, std::string_view callee, const CoreValueList& args,
                                       const Expr& result_type) {
  const BuiltinId id = core::builtin_id(callee);
  const core::BuiltinInfo& info = core::builtin_info(id);
  if (info.codegen == CodegenForm::Escape) return emit_jaxlib(em, args);
  std::vector<std::string> a;
  a.reserve(args.size());
  for (const CoreValue& arg : args) {
    TRY_ASSIGN(std::string text, codegen_value(em, arg));
    a.push_back(std::move(text));
  }
  if (id == BuiltinId::None) {
    // A plain Python number passed on would be computed with in Python by
    // the callee: 1.0 / a raised for a of 0.0. It goes as a JAX number of
    // the formal's type.
    const auto fn = em.functions.find(callee);
    if (fn != em.functions.end()) {
      const AnfFormals& formals = fn->second->formals;
      for (size_t i = 0; i < a.size() && i < formals.size(); ++i) {
        const Expr& formal = formals[i].second;
        if (is<Expr::TupleT>(formal) || is<Expr::RecordT>(formal)) {
          if (codegen_holds_python_number(em, args[i])) a[i] = as_typed_tree(a[i], formal);
        } else if (codegen_is_python_number(em, args[i])) {
          as_typed_jax_number(a[i], formal);
        }
      }
    }
    std::string out = codegen_identifier(em, callee);
    out.push_back('(');
    out.append(joined(a, 0, a.size()));
    out.push_back(')');
    return out;
  }
  const size_t n = a.size();
  if (std::optional<std::string> tree = emit_tree_shape_prim(em, id, args, a)) return std::move(*tree);
  const bool leafwise = core::builtin_has(id, core::kLeafwise);
  if (leafwise && (is_tree_type(result_type) || has_list_type(result_type))) {
    return emit_tree_leafwise(id, callee, a, result_type);
  }
  if (is_arithmetic(id) && n >= 2 && codegen_is_python_number(em, args[0]) && codegen_is_python_number(em, args[1])) {
    as_jax_number(a[0], result_type);
  }
  // Python negates the smallest int64 to 2 ** 63, which no int64 holds;
  // lowering has already wrapped the negation of an integer literal.
  if (id == BuiltinId::Neg && n >= 1 && has_integer_element(result_type) &&
      !std::holds_alternative<CoreValue::Int>(args[0].v) && codegen_is_python_number(em, args[0])) {
    as_jax_number(a[0], result_type);
  }
  switch (info.codegen) {
    case CodegenForm::Infix:
    case CodegenForm::Division:
    case CodegenForm::Call:
    case CodegenForm::FloatCall: return form_text(id, callee, a, result_type);
    case CodegenForm::Reduction: return reduction(a, callee, info.codegen_text, "axis");
    case CodegenForm::Special: return emit_special(em, id, callee, args, a, result_type);
    case CodegenForm::None:
    case CodegenForm::Lowered:
    case CodegenForm::Escape: break;
  }
  return no_form(callee);
}

namespace {

// The built-ins whose form is a case of their own.
PyResult<std::string> emit_special(CodegenEmitter& em, BuiltinId id, std::string_view callee,
                                   const CoreValueList& args, const std::vector<std::string>& a,
                                   const Expr& result_type) {
  const size_t n = a.size();
  switch (id) {
    case BuiltinId::Sum: {
      // A sum keeps an integer element narrower than 64 bits, and a boolean
      // one (true where any element is); JAX's sum alone would widen both
      // to int64.
      TRY_ASSIGN(std::string sum, reduction(a, callee, "jnp.sum", "axis"));
      if (!has_narrow_integer_element(result_type) && !has_bool_element(result_type)) return sum;
      return with_dtype(std::move(sum), result_type);
    }
    case BuiltinId::Avg: {
      // A boolean average is true where any element is (false over none,
      // where the mean is NaN).
      if (has_bool_element(result_type)) return reduction(a, callee, "jnp.any", "axis");
      // The average keeps an integer element type; JAX's mean alone would
      // return floats.
      TRY_ASSIGN(std::string mean, reduction(a, callee, "jnp.mean", "axis"));
      if (!has_integer_element(result_type)) return mean;
      if (!has_narrow_integer_element(result_type)) return with_dtype(std::move(mean), result_type);
      // A narrow integer sum wraps long before the average leaves the range:
      // sum in 64 bits, then narrow the average, which always fits.
      TRY_ASSIGN(std::string dtype, codegen_cast_dtype(result_type));
      mean.insert(mean.size() - 1, ", dtype=jnp.int64");
      return format("{}.astype({})", mean, dtype);
    }
    case BuiltinId::Permute: {
      // transpose takes its axes as a sequence only: the bare int(...) of a
      // single axis, right for the reducers, failed on every rank-1 tensor.
      if (n == 2) return format("jnp.transpose({}, axes=(int({}),))", a[0], a[1]);
      return reduction(a, callee, "jnp.transpose", "axes");
    }
    // Both are typed Tensor[X][s] for a value of type X: the value's own
    // dimensions follow s, so a non-scalar value keeps its shape.
    case BuiltinId::Broadcast: {
      if (n < 1) return missing(callee, 0);
      if (n < 2) return missing(callee, 1);
      return stretched(a[0], format("tuple({})", a[1]), result_type);
    }
    case BuiltinId::Rep: {
      // The shape comes first, the value second.
      if (n < 2) return missing(callee, 1);
      return stretched(a[1], format("tuple({})", a[0]), result_type);
    }
    case BuiltinId::Replicate: {
      if (n < 1) return missing(callee, 0);
      if (n < 2) return missing(callee, 1);
      return stretched(a[1], format("(int({}),)", a[0]), result_type);
    }
    case BuiltinId::Iota: {
      TRY_ASSIGN(std::string extent, codegen_check_int_vector_result(em, callee, result_type));
      return format("jnp.arange({}, dtype=jnp.int64)", extent);
    }
    case BuiltinId::Seq: {
      TRY_ASSIGN(std::string extent, codegen_check_int_vector_result(em, callee, result_type));
      if (n < 3) return missing(callee, 2);
      return format("((jnp.arange({}, dtype=jnp.int64) * {}) + {})", extent, a[2], a[0]);
    }
    case BuiltinId::Adapt: return format("jax.tree_util.tree_map({})", joined(a, 0, n));
    case BuiltinId::Gather: return codegen_error("JAX codegen does not support legacy `gather`; use TensorIndex lowering");
    case BuiltinId::Rand: {
      if (n != 4) return codegen_error(format("`rand` expects 4 lowered arguments after SPS, got {}", n));
      TRY_ASSIGN(std::string dtype, codegen_check_float_result(callee, result_type));
      return format("jax.random.uniform({}, shape=tuple({}), minval={}, maxval={}, dtype={})", a[0], a[1], a[2],
                    a[3], dtype);
    }
    case BuiltinId::Randn: {
      if (n != 4) return codegen_error(format("`randn` expects 4 lowered arguments after SPS, got {}", n));
      TRY_ASSIGN(std::string t, codegen_check_float_result(callee, result_type));
      return format(
          "((jax.random.normal({}, shape=tuple({}), dtype={}) * jnp.sqrt(jnp.asarray({}, dtype={}))) + "
          "jnp.asarray({}, dtype={}))",
          a[0], a[1], t, a[3], t, a[2], t);
    }
    case BuiltinId::Shuffle: {
      if (n != 2) return codegen_error(format("`shuffle` expects 2 lowered arguments after SPS, got {}", n));
      if (!is<Expr::TensorT>(result_type)) {
        return codegen_error(format("JAX `shuffle` requires a tensor result type, found `{}`", result_type));
      }
      if (is_tree_type(result_type)) {
        // A tensor of tuples or records is a tuple or dict of stacked
        // arrays: one permutation of the rows, the one a plain tensor of
        // that length draws, reorders every leaf.
        return format(
            "(lambda __ormik_rng_perm: jax.tree_util.tree_map(lambda __ormik_leaf: jnp.take(__ormik_leaf, "
            "__ormik_rng_perm, axis=0), {}))(jax.random.permutation({}, "
            "jnp.shape(jax.tree_util.tree_leaves({})[0])[0]))",
            a[1], a[0], a[1]);
      }
      return format("jax.random.permutation({}, {}, axis=0)", a[0], a[1]);
    }
    case BuiltinId::RngSplit:
      if (n != 1) return wrong_arity(callee, 1, n, "lowered argument");
      return format("jax.random.split({})", a[0]);
    case BuiltinId::RngSplitBatch:
      if (n != 2) return wrong_arity(callee, 2, n, "lowered arguments");
      return format(
          "(lambda __ormik_rng_keys: (__ormik_rng_keys[0], __ormik_rng_keys[1:]))(jax.random.split({}, (int({}) + "
          "1)))",
          a[0], a[1]);
    case BuiltinId::RngSplitTree:
      if (n != 2) return wrong_arity(callee, 2, n, "lowered arguments");
      return format(
          "(lambda __ormik_rng_leaves, __ormik_rng_treedef: (lambda __ormik_rng_keys: (__ormik_rng_keys[0], "
          "jax.tree_util.tree_unflatten(__ormik_rng_treedef, list(__ormik_rng_keys[1:]))))(jax.random.split({}, "
          "(len(__ormik_rng_leaves) + 1))))(*jax.tree_util.tree_flatten({}))",
          a[0], a[1]);
    case BuiltinId::LeadingDim:
      if (n != 1) return wrong_arity(callee, 1, n, "lowered argument");
      return format("jnp.shape({})[0]", a[0]);
    case BuiltinId::Vjp:
      if (n < 3) return codegen_error(format("`__ormik_vjp__` expects at least 3 lowered arguments, got {}", n));
      if (n == 3) return vjp_result(format("jax.vjp({}, {})[1]({})[0]", a[0], a[1], a[2]), a[1], result_type);
      // The arguments between the function and the last two are its extra
      // leading arguments; only the primal is differentiated.
      return vjp_result(format("jax.vjp((lambda __ormik_vjp_active: {}({}, __ormik_vjp_active)), {})[1]({})[0]",
                               a[0], joined(a, 1, n - 2), a[n - 2], a[n - 1]),
                        a[n - 2], result_type);
    case BuiltinId::DotGeneral:
      if (n != 6) return wrong_arity(callee, 6, n, "lowered arguments");
      return format("jax.lax.dot_general({}, {}, ((tuple({}), tuple({})), (tuple({}), tuple({}))))", a[0], a[1],
                    a[2], a[3], a[4], a[5]);
    case BuiltinId::ConvGeneralDilated:
      if (n != 7) return wrong_arity(callee, 7, n, "lowered arguments");
      return format(
          "(lambda __ormik_conv_out: (jnp.squeeze(__ormik_conv_out, axis=0) + "
          "jnp.expand_dims(jnp.expand_dims({}, 1), 2)))(jax.lax.conv_general_dilated(jnp.expand_dims({}, 0), {}, "
          "(int({}), int({})), ((int({}), int({})), (int({}), int({}))), dimension_numbers=(\"NCHW\", \"OIHW\", "
          "\"NCHW\")))",
          a[2], a[0], a[1], a[3], a[4], a[5], a[5], a[6], a[6]);
    case BuiltinId::ReduceWindowAvg:
      if (n != 4) return wrong_arity(callee, 4, n, "lowered arguments");
      return format("__ormik_reduce_window_avg({}, tuple({}), tuple({}), tuple({}))", a[0], a[1], a[2], a[3]);
    default: break;
  }
  return no_form(callee);
}

}  // namespace

}  // namespace ormik::backends::jax
