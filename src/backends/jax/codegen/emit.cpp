// Emission of functions, statements, indexing, loops and atoms.
#include "backends/jax/codegen/emit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/builtins.h"
#include "core/expr_show.h"
#include "platform/base/format.h"

namespace ormik::backends::jax {

// A tensor of tuples or records (the result of mapping a function that
// returns one) is held as a tuple or dict of stacked arrays, so its elements
// and slices come out of a tuple or record of tensors.
bool is_tree_type(const Expr& ty) {
  // A bare tuple or record type counts as well; a tensor of floats gives false, a tensor whose
  // element type is a tuple gives true.
  const Expr* elem = &ty;
  if (const auto* tensor = as<Expr::TensorT>(ty)) elem = &*tensor->elem;
  return as<Expr::TupleT>(*elem) != nullptr || as<Expr::RecordT>(*elem) != nullptr;
}

// Recurses only through tuples and records; a list anywhere at those levels is enough, while the
// inside of a tensor type is not examined.
bool has_list_type(const Expr& ty) {
  if (as<Expr::ListT>(ty)) return true;
  if (const auto* tuple = as<Expr::TupleT>(ty)) {
    for (const Expr& e : tuple->elems)
      if (has_list_type(e)) return true;
  }
  if (const auto* record = as<Expr::RecordT>(ty)) {
    for (const auto& field : record->fields)
      if (has_list_type(field.second)) return true;
  }
  return false;
}

namespace {

// Every code-generation failure in this file is reported through this helper as a Python error
// carrying the message.
[[gnu::cold]] PyErr codegen_error(std::string message) { return core::pyerr_from_message(std::move(message)); }

// The message names 64 levels while the check compares against `kMaxCodegenNesting`; the two have
// to agree for the message to be accurate.
constexpr std::string_view kLiteralTooDeep = "JAX codegen cannot emit a literal nested more than 64 levels deep";
constexpr std::string_view kFunctionsTooDeep = "JAX codegen cannot emit functions nested more than 64 levels deep";
constexpr std::string_view kNotCounterShaped =
    "JAX backend only supports counter-shaped `loopy` that can lower to `jax.lax.fori_loop`";
constexpr std::string_view kDynamicIndex = "JAX dynamic TensorIndex";
constexpr std::string_view kTakeSelector = "JAX dynamic TensorIndex Take selector";

// Separators go only between items, so an empty list appends nothing and one item appends just
// itself.
void append_joined(std::string& out, const std::vector<std::string>& items, std::string_view sep) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(sep);
    out.append(items[i]);
  }
}

// Non-finite values have no literal in Python; these calls are their text.
void append_python_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("float(\"nan\")");
  } else if (std::isinf(v)) {
    out.append(v < 0 ? "-float(\"inf\")" : "float(\"inf\")");
  } else {
    // Finite values take the shared float text.
    core::append_float_text(out, v);
  }
}

// Declared ahead because `append_elems` and `append_value` call each other.
PyResult<void> append_value(CodegenEmitter& em, std::string& out, const CoreValue& value, uint32_t depth);

PyResult<void> append_elems(CodegenEmitter& em, std::string& out, const CoreValueList& elems, uint32_t depth) {
  for (size_t i = 0; i < elems.size(); ++i) {
    if (i) out.append(", ");
    TRY(append_value(em, out, elems[i], depth));
  }
  return {};
}

// Scalars (variables, ints, floats, strings) are written before the depth check, so only
// containers count toward the nesting limit. For `[[1]]`, the outer list is seen at depth 0, the
// inner at depth 1 and the int at depth 2.
PyResult<void> append_value(CodegenEmitter& em, std::string& out, const CoreValue& value, uint32_t depth) {
  if (const auto* var = std::get_if<CoreValue::Var>(&value.v)) {
    out.append(codegen_identifier(em, var->name));
    return {};
  }
  if (const auto* i = std::get_if<CoreValue::Int>(&value.v)) {
    // The cast to `long long` gives `format` a standard integer type.
    format_value(out, static_cast<long long>(i->value));
    return {};
  }
  if (const auto* f = std::get_if<CoreValue::Float>(&value.v)) {
    append_python_float(out, f->value);
    return {};
  }
  if (const auto* s = std::get_if<CoreValue::String>(&value.v)) {
    std::string error;
    if (!codegen_quote_string(out, s->value, error)) {
      return codegen_error(format("failed to quote JAX string: {}", error));
    }
    return {};
  }
  // The check is `>=` against a depth that starts at 0, so at most `kMaxCodegenNesting` containers
  // can be nested.
  if (depth >= kMaxCodegenNesting) return codegen_error(std::string(kLiteralTooDeep));
  if (const auto* list = std::get_if<CoreValue::List>(&value.v)) {
    out.push_back('[');
    TRY(append_elems(em, out, list->elems, depth + 1));
    out.push_back(']');
    return {};
  }
  if (const auto* tensor = std::get_if<CoreValue::Tensor>(&value.v)) {
    // A tensor literal becomes `jnp.asarray([...])` over its elements; an inner tensor element is
    // written as its own `jnp.asarray(...)` call.
    out.append("jnp.asarray([");
    TRY(append_elems(em, out, tensor->elems, depth + 1));
    out.append("])");
    return {};
  }
  if (const auto* tuple = std::get_if<CoreValue::Tuple>(&value.v)) {
    out.push_back('(');
    TRY(append_elems(em, out, tuple->elems, depth + 1));
    // A one-element tuple needs a trailing comma in Python, e.g. `(x,)`; an empty tuple stays
    // `()`.
    if (tuple->elems.size() == 1) out.push_back(',');
    out.push_back(')');
    return {};
  }
  // The record is the only alternative left; its fields become a Python dict with quoted string
  // keys, in stored order.
  const auto& record = std::get<CoreValue::Record>(value.v);
  out.push_back('{');
  for (size_t i = 0; i < record.fields.size(); ++i) {
    if (i) out.append(", ");
    std::string error;
    if (!codegen_quote_string(out, record.fields[i].first, error)) {
      return codegen_error(format("failed to quote JAX field: {}", error));
    }
    out.append(": ");
    TRY(append_value(em, out, record.fields[i].second, depth + 1));
  }
  out.push_back('}');
  return {};
}

// The length of a well-formed UTF-8 sequence starting at `i`, or 0.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  // The ranges follow the UTF-8 well-formedness table. C0, C1 and F5 upward never start a
  // sequence; E0 needs a second byte of at least A0 and F0 one of at least 90, which rules out
  // overlong forms; ED stops at 9F, which excludes surrogates; F4 stops at 8F, which keeps code
  // points within U+10FFFF. `at` yields 0 past the end, so a truncated sequence also gives 0. For
  // example, C3 A9 gives 2 and ED A0 80 gives 0.
  const auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  const auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    const unsigned c = at(k);
    return k < s.size() && c >= lo && c <= hi;
  };
  const unsigned c = at(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// ---------------------------------------------------------------------------
// Indexing

bool is_literal_bound(const AnfSliceBound& bound) {
  // A default bound counts as literal; a bound given as a value counts only when that value is an
  // int constant, so a variable bound is dynamic.
  const auto* value = std::get_if<AnfSliceBound::Value>(&bound.v);
  return !value || std::holds_alternative<CoreValue::Int>(value->value.v);
}

// An `At` selector with a variable index still counts as direct; only a `Take` selector or a slice
// bound that is not literal sends the index to `dynamic_index`.
bool is_direct(const std::vector<AnfIndexSelector>& selectors) {
  for (const AnfIndexSelector& s : selectors) {
    if (std::holds_alternative<AnfIndexSelector::Take>(s.v)) return false;
    if (const auto* slice = std::get_if<AnfIndexSelector::Slice>(&s.v)) {
      if (!is_literal_bound(slice->start) || !is_literal_bound(slice->stop)) return false;
    }
  }
  return true;
}

PyResult<std::string> bound_text(CodegenEmitter& em, const AnfSliceBound& bound) {
  // A default start or default stop both become `None`, which Python's `slice` reads as open.
  if (const auto* value = std::get_if<AnfSliceBound::Value>(&bound.v)) return codegen_value(em, value->value);
  return std::string("None");
}

// The rank of a Take selector's index: a tensor literal's, or that of the
// variable's tensor type in scope.
PyResult<uint64_t> take_index_rank(CodegenEmitter& em, const CoreValue& index) {
  // A tensor literal's rank comes from its nesting; a variable's rank is its type's shape length,
  // and the shape has to be a concrete list for that to be known.
  if (std::optional<uint64_t> rank = tensor_value_rank(index)) return *rank;
  if (const auto* var = std::get_if<CoreValue::Var>(&index.v)) {
    if (const Expr* ty = codegen_lookup_type(em, var->name)) {
      const auto* tensor = as<Expr::TensorT>(*ty);
      if (!tensor) return codegen_error(format("{} requires a tensor index, found `{}`", kTakeSelector, *ty));
      const auto* shape = as<Expr::List>(*tensor->shape);
      if (!shape) {
        return codegen_error(format("{} requires a concrete index shape, found `{}`", kTakeSelector, *tensor->shape));
      }
      return static_cast<uint64_t>(shape->elems.size());
    }
  }
  return codegen_error(format("{} requires a known tensor index type, found `{}`", kTakeSelector, index));
}

// A slice of static extent at dynamic starts, then the At axes squeezed, then
// the gathers, the last first so the earlier axis numbers stay valid. With
// `leaf`, the receiver is one array of a tensor of tuples or records, whose
// axes past the indexed tensor's are kept whole.
PyResult<std::string> dynamic_index(CodegenEmitter& em, const std::string& receiver,
                                    const std::vector<AnfIndexSelector>& selectors, const Expr& ty,
                                    bool leaf = false) {
  // The result type's dimensions give the static slice sizes. For `x[i, j:, :]` with a result of
  // dims `[d1, d2]`: the `At` adds start `i` with size 1 and records axis 0 for squeezing; the
  // slice adds start `j` with size `d1`; `All` adds start 0 with size `d2`. The emitted text is
  // `jnp.squeeze(jax.lax.dynamic_slice(x, (i, j, 0), (1, d1, d2)), axis=(0,))`.
  TRY_ASSIGN(std::vector<std::string> dims, codegen_check_concrete_result(em, kDynamicIndex, ty));
  const size_t rank = dims.size();
  std::vector<std::string> starts, sizes, squeezed;
  std::vector<std::pair<size_t, std::string>> takes;
  size_t k = 0;
  size_t not_at = 0;  // selectors so far that keep their axis
  // Consumes the next result axis, whose static extent becomes the slice size; going past the
  // result rank is reported as an error instead of indexing `dims` out of range.
  auto next_axis = [&](std::string start) -> PyResult<void> {
    if (k >= rank) {
      return codegen_error(format("{} slice has more result axes than its result type", kDynamicIndex));
    }
    starts.push_back(std::move(start));
    sizes.push_back(dims[k]);
    ++k;
    return {};
  };
  for (size_t p = 0; p < selectors.size(); ++p) {
    const AnfIndexSelector& selector = selectors[p];
    if (const auto* slice = std::get_if<AnfIndexSelector::Slice>(&selector.v)) {
      std::string start = "0";
      if (std::holds_alternative<AnfSliceBound::DefaultStop>(slice->start.v)) {
        return codegen_error(format("{} cannot use default stop as a slice start", kDynamicIndex));
      }
      if (const auto* value = std::get_if<AnfSliceBound::Value>(&slice->start.v)) {
        TRY_ASSIGN(start, codegen_value(em, value->value));
      }
      TRY(next_axis(std::move(start)));
      ++not_at;
    } else if (std::holds_alternative<AnfIndexSelector::All>(selector.v)) {
      TRY(next_axis("0"));
      ++not_at;
    } else if (const auto* at = std::get_if<AnfIndexSelector::At>(&selector.v)) {
      // An `At` consumes a receiver axis but no result axis, so `k` stays put and `not_at` is not
      // increased.
      TRY_ASSIGN(std::string start, codegen_value(em, at->index));
      starts.push_back(std::move(start));
      sizes.push_back("1");
      squeezed.push_back(format("{}", p));
    } else {
      // A `Take` keeps the whole receiver axis in the slice and gathers later. Its axis number in
      // the squeezed array is `not_at`, and its index rank counts as that many result axes.
      const auto& take = std::get<AnfIndexSelector::Take>(selector.v);
      starts.push_back("0");
      sizes.push_back(format("jnp.shape({})[{}]", receiver, p));
      const size_t axis = not_at++;
      TRY_ASSIGN(uint64_t index_rank, take_index_rank(em, take.indices));
      // Together with the check in `next_axis`, this keeps `k <= rank`, so `rank - k` never wraps.
      if (index_rank > rank - k) {
        return codegen_error(format("{} Take selector shape exceeds result rank", kDynamicIndex));
      }
      k += index_rank;
      TRY_ASSIGN(std::string index, codegen_value(em, take.indices));
      takes.emplace_back(axis, std::move(index));
    }
  }
  // Receiver axes past the last selector are kept whole, sized from the remaining result
  // dimensions.
  for (; k < rank; ++k) {
    starts.push_back("0");
    sizes.push_back(dims[k]);
  }
  const size_t axes = starts.size();
  // For a leaf, the leaf's own trailing axes are appended: zeros to the starts and its shape past
  // `axes` to the sizes. A leaf of shape (5, 2) indexed by one `At` gets starts `(i,) + (0,)` and
  // sizes `(1,) + (2,)`.
  std::string expr =
      leaf ? format("jax.lax.dynamic_slice({}, {} + (0,) * (jnp.ndim({}) - {}), {} + tuple(jnp.shape({})[{}:]))",
                    receiver, codegen_tuple(std::move(starts)), receiver, axes, codegen_tuple(std::move(sizes)),
                    receiver, axes)
           : format("jax.lax.dynamic_slice({}, {}, {})", receiver, codegen_tuple(std::move(starts)),
                    codegen_tuple(std::move(sizes)));
  // Squeeze positions are selector positions, which here equal axes of the sliced array because
  // each selector keeps one axis until the squeeze.
  if (!squeezed.empty()) expr = format("jnp.squeeze({}, axis={})", expr, codegen_tuple(std::move(squeezed)));
  for (size_t i = takes.size(); i-- > 0;) {
    expr = format("jnp.take({}, {}, axis={})", expr, takes[i].second, takes[i].first);
  }
  return expr;
}

// Whether an index reads an axis of extent 0 at a run-time position. A loop
// over nothing (`[x[i] for i in iota(n)]` at n = 0) is still traced once by
// `jax.vmap`, and JAX refuses any position into an empty axis.
// Gives the receiver's rank when it does.
std::optional<size_t> indexes_empty_axis_at_run_time(const CodegenEmitter& em, const AnfStmtKind::Index& index) {
  // Only a variable receiver whose type has a concrete shape list is examined; anything else is
  // reported as not reading an empty axis.
  const auto* var = std::get_if<CoreValue::Var>(&index.receiver.v);
  const Expr* ty = var ? codegen_lookup_type(em, var->name) : nullptr;
  const auto* tensor = ty ? as<Expr::TensorT>(*ty) : nullptr;
  const auto* shape = tensor ? as<Expr::List>(*tensor->shape) : nullptr;
  if (!shape) return std::nullopt;
  const size_t rank = shape->elems.size();
  // Literal int positions and literal slices into an empty axis are left alone; a run-time `At`, a
  // non-literal slice bound or any `Take` on an axis of extent 0 gives the rank.
  for (size_t p = 0; p < index.selectors.size() && p < shape->elems.size(); ++p) {
    const auto* dim = as<Expr::Int>(shape->elems[p]);
    if (!dim || dim->value != 0) continue;
    const AnfIndexSelector& s = index.selectors[p];
    if (const auto* at = std::get_if<AnfIndexSelector::At>(&s.v)) {
      if (!std::holds_alternative<CoreValue::Int>(at->index.v)) return rank;
    } else if (const auto* slice = std::get_if<AnfIndexSelector::Slice>(&s.v)) {
      if (!is_literal_bound(slice->start) || !is_literal_bound(slice->stop)) return rank;
    } else if (std::holds_alternative<AnfIndexSelector::Take>(s.v)) {
      return rank;
    }
  }
  return std::nullopt;
}

// Picks one of three forms in turn: zeros for a run-time read of an empty axis, `dynamic_index`
// for non-direct selectors, or plain Python subscripting. A tensor of tuples or records applies
// the chosen form to each leaf through `tree_map`.
PyResult<std::string> index_text(CodegenEmitter& em, const AnfStmtKind::Index& index, const Expr& ty) {
  TRY_ASSIGN(std::string receiver, codegen_value(em, index.receiver));
  if (std::optional<size_t> rank = indexes_empty_axis_at_run_time(em, index)) {
    // Every position is out of range there and the value is never used:
    // zeros of the result's shape let the trace go on. The arrays of a
    // tensor of tuples or records keep their elements' own axes.
    std::vector<std::string> dims;
    // A result that is not a tensor leaves `dims` empty, so the zeros get shape `()`.
    if (as<Expr::TensorT>(ty)) {
      TRY_ASSIGN(dims, codegen_check_concrete_result(em, kDynamicIndex, ty));
    }
    if (!is_tree_type(ty)) return format("jnp.zeros_like({}, shape={})", receiver, codegen_tuple(std::move(dims)));
    // Each leaf keeps its axes from position `rank` onward, i.e. its elements' own axes past the
    // indexed tensor's.
    return format(
        "jax.tree_util.tree_map(lambda __ormik_leaf: jnp.zeros_like(__ormik_leaf, shape={} + "
        "__ormik_leaf.shape[{}:]), {})",
        codegen_tuple(std::move(dims)), *rank, receiver);
  }
  if (!is_direct(index.selectors)) {
    if (!is_tree_type(ty)) return dynamic_index(em, receiver, index.selectors, ty);
    TRY_ASSIGN(std::string expr, dynamic_index(em, "__ormik_leaf", index.selectors, ty, true));
    return format("jax.tree_util.tree_map(lambda __ormik_leaf: {}, {})", expr, receiver);
  }
  std::vector<std::string> items;
  items.reserve(index.selectors.size());
  for (const AnfIndexSelector& selector : index.selectors) {
    TRY_ASSIGN(std::string item, codegen_index_selector(em, selector));
    items.push_back(std::move(item));
  }
  if (is_tree_type(ty)) {
    return format("jax.tree_util.tree_map(lambda __ormik_leaf: __ormik_leaf[{}], {})", codegen_tuple(std::move(items)),
                  receiver);
  }
  // For example, `x` with selectors `i` and a slice becomes `x[(i, slice(0, 3))]`.
  receiver.push_back('[');
  receiver.append(codegen_tuple(std::move(items)));
  receiver.push_back(']');
  return receiver;
}

// ---------------------------------------------------------------------------
// Loops

const AnfStatement* first_bound(const std::vector<AnfStatement>& statements, std::string_view name) {
  // Takes the first statement that binds `name`, in statement order.
  for (const AnfStatement& s : statements) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool is_var(const CoreValue& value, std::string_view name) {
  const auto* var = std::get_if<CoreValue::Var>(&value.v);
  return var && var->name == name;
}

bool is_int(const CoreValue& value, int64_t n) {
  const auto* i = std::get_if<CoreValue::Int>(&value.v);
  return i && i->value == n;
}

// The limit of a counter-shaped condition `state[0] < limit`, or null. A
// limit computed inside the condition has no name where the loop line reads
// it, so such a condition is not counter-shaped either.
const CoreValue* counter_limit(const AnfFunction& cond) {
  // The condition's first formal is the loop state; its result has to be a name bound to `__lt__`
  // with two arguments, whose first reads the counter.
  if (cond.formals.empty()) return nullptr;
  const std::string& state = cond.formals[0].first;
  const auto* result = std::get_if<CoreValue::Var>(&cond.result.v);
  if (!result) return nullptr;
  const AnfStatement* test = first_bound(cond.statements, result->name);
  if (!test) return nullptr;
  const auto* lt = as<AnfStmtKind::App>(test->kind);
  if (!lt || lt->callee != "__lt__" || lt->args.size() != 2) return nullptr;
  if (!codegen_reads_loop_counter(cond.statements, lt->args[0], state)) return nullptr;
  const CoreValue& limit = lt->args[1];
  // A variable limit is accepted only when neither a condition statement nor a condition formal
  // binds it, so it names a value from outside the condition; a constant limit is always accepted.
  if (const auto* var = std::get_if<CoreValue::Var>(&limit.v)) {
    if (first_bound(cond.statements, var->name)) return nullptr;
    for (const auto& formal : cond.formals) {
      if (formal.first == var->name) return nullptr;
    }
  }
  return &limit;
}

// Exactly one iteration: init (c, carry) with the literal limit c + 1.
bool runs_once(const CoreValue& init, const CoreValue& limit) {
  const auto* tuple = std::get_if<CoreValue::Tuple>(&init.v);
  const auto* stop = std::get_if<CoreValue::Int>(&limit.v);
  if (!tuple || tuple->elems.size() != 2 || !stop) return false;
  const auto* start = std::get_if<CoreValue::Int>(&tuple->elems[0].v);
  // Excluding the smallest int64 keeps `stop->value - 1` from overflowing.
  return start && stop->value != std::numeric_limits<int64_t>::min() && stop->value - 1 == start->value;
}

// The condition and body are emitted as definitions before the loop line that uses them; a
// condition whose limit is not counter-shaped is refused after they are emitted.
PyResult<void> emit_loop(CodegenEmitter& em, const AnfStatement& st, const AnfStmtKind::Loop& loop, size_t indent) {
  TRY(codegen_emit_function(em, *loop.cond, indent));
  TRY(codegen_emit_function(em, *loop.body, indent));
  const CoreValue* limit = counter_limit(*loop.cond);
  if (!limit) return codegen_error(std::string(kNotCounterShaped));

  const std::string n = codegen_identifier(em, st.name);
  const std::string body = codegen_identifier(em, loop.body->name);
  TRY_ASSIGN(std::string init, codegen_value(em, loop.init));
  // With init `(0, c)` and limit 1, the body is called once on the init tuple and no `fori_loop`
  // is generated.
  if (runs_once(loop.init, *limit)) {
    const std::string& init_name = name_table_derived(em.names, st.name, DerivedName::LoopInit);
    codegen_push_line(em.lines, indent, format("{} = {}", init_name, init));
    codegen_push_line(em.lines, indent, format("{} = {}({})", n, body, init_name));
    return {};
  }
  TRY_ASSIGN(std::string m, codegen_value(em, *limit));
  const std::string fori_body = name_table_derived(em.names, st.name, DerivedName::ForiBody);
  const std::string init_name = name_table_derived(em.names, st.name, DerivedName::LoopInit);
  // `fori_loop` passes `(i, carry)` and keeps only the carry, so this wrapper rebuilds the state
  // tuple the body expects and returns its second part; the counter comes from `fori_loop` itself.
  codegen_push_line(em.lines, indent, format("def {}(i, carry):", fori_body));
  codegen_push_line(em.lines, indent + 4, "state = (i, carry)");
  codegen_push_line(em.lines, indent + 4, format("next_state = {}(state)", body));
  codegen_push_line(em.lines, indent + 4, "return next_state[1]");
  codegen_push_line(em.lines, indent, format("{} = {}", init_name, init));
  // The loop's value is the pair (limit, final carry): the counter runs from the init's first part
  // up to the limit `m`.
  std::string fori = format("({}, jax.lax.fori_loop({}[0], {}, {}, {}[1]))", m, init_name, m, fori_body, init_name);
  if (const auto* stop = std::get_if<CoreValue::Int>(&limit->v); stop && stop->value <= 0) {
    // A limit of 0 or less mostly runs nothing (a training program's empty
    // remainder batch), yet JAX traces a fori_loop body anyway and fails on
    // the empty shapes it sees there: skip the loop when the start is a plain
    // int at or past the limit. Only the reserved `int` is named, since user
    // names may shadow any other builtin.
    fori = format("({}, {}[1]) if {}[0].__class__ is int and {}[0] >= {} else {}", m, init_name, init_name, init_name,
                  m, fori);
  }
  // The name bound here is the statement's own, the same one the rest of the function reads.
  codegen_push_line(em.lines, indent, format("{} = {}", n, fori));
  return {};
}

// ---------------------------------------------------------------------------
// Statements

PyResult<void> emit_assignment(CodegenEmitter& em, const AnfStatement& st, size_t indent, std::string expr) {
  // Used by a cast whose dtype text is `None`: the value is bound unchanged, with no conversion.
  std::string line = codegen_identifier(em, st.name);
  line.append(" = ");
  line.append(expr);
  codegen_push_line(em.lines, indent, std::move(line));
  return {};
}

// The dimensions of a tensor type, outer levels first, when every one is a
// literal; none for any other type.
std::optional<std::string> literal_shape_text(const Expr& type) {
  // Dimensions of nested tensor types are joined outer first: a tensor of shape (2,) whose
  // elements are tensors of shape (3,) gives `(2, 3)`, and one dimension gives `(4,)`. A tensor
  // with an empty shape yields no text.
  std::vector<std::string> dims;
  for (const Expr* t = &type; const auto* tensor = as<Expr::TensorT>(*t); t = &*tensor->elem) {
    const auto* list = as<Expr::List>(*tensor->shape);
    if (!list) return std::nullopt;
    for (const Expr& d : list->elems) {
      const auto* n = as<Expr::Int>(d);
      if (!n) return std::nullopt;
      dims.push_back(format("{}", static_cast<long long>(n->value)));
    }
  }
  if (dims.empty()) return std::nullopt;
  std::string text = "(";
  append_joined(text, dims, ", ");
  text.append(dims.size() == 1 ? ",)" : ")");
  return text;
}

// The case numbers follow the order of alternatives in the statement kind: Value, App, Cast,
// Index, Adapt, Map, Loop, then Where, which the default branch handles.
PyResult<void> emit_statement(CodegenEmitter& em, const AnfStatement& st, size_t indent) {
  switch (st.kind.v.index()) {
    case 0: {  // Value
      std::string line = codegen_identifier(em, st.name);
      line.append(" = ");
      TRY(codegen_append_value(em, line, as<AnfStmtKind::Value>(st.kind)->value));
      codegen_push_line(em.lines, indent, std::move(line));
      return {};
    }
    case 1: {  // App
      const auto& app = *as<AnfStmtKind::App>(st.kind);
      const std::string& n = codegen_identifier(em, st.name);
      TRY_ASSIGN(std::string expr, codegen_emit_app(em, app.callee, app.args, st.ty));
      codegen_push_line(em.lines, indent, format("{} = {}", n, expr));
      return {};
    }
    case 2: {  // Cast
      const auto& cast = *as<AnfStmtKind::Cast>(st.kind);
      // A dtype text of `None` means the target needs no conversion.
      TRY_ASSIGN(std::string dtype, codegen_cast_dtype(cast.target));
      const std::string& n = codegen_identifier(em, st.name);
      TRY_ASSIGN(std::string value, codegen_value(em, cast.value));
      if (dtype == "None") return emit_assignment(em, st, indent, std::move(value));
      // NumPy takes a Python int to float32 through float64, rounding twice
      // past 2 ** 53; an int64 array converts in one rounding, as here.
      constexpr int64_t kExactInFloat64 = int64_t{1} << 53;
      if (const auto* i = std::get_if<CoreValue::Int>(&cast.value.v);
          i && dtype == "jnp.float32" && (i->value > kExactInFloat64 || i->value < -kExactInFloat64)) {
        // The float's value as a double is exact, so writing it as a literal involves no further
        // rounding.
        const CoreValue once{CoreValue::Float{static_cast<double>(static_cast<float>(i->value))}};
        TRY_ASSIGN(value, codegen_value(em, once));
      }
      // A number checked against a tensor type stands for a tensor of that
      // shape filled with it, not for a 0-d array.
      const bool number =
          std::holds_alternative<CoreValue::Int>(cast.value.v) || std::holds_alternative<CoreValue::Float>(cast.value.v);
      if (number) {
        // For example, int 0 cast to a float32 tensor of shape (2, 3) becomes `jnp.full((2, 3), 0,
        // dtype=jnp.float32)`.
        if (std::optional<std::string> shape = literal_shape_text(cast.target)) {
          codegen_push_line(em.lines, indent, format("{} = jnp.full({}, {}, dtype={})", n, *shape, value, dtype));
          return {};
        }
      }
      // NumPy refuses to convert a Python float that is NaN, infinite or
      // out of range, or an int past a narrower integer, straight to an
      // integer dtype; converting it as an array instead wraps as arrays do.
      // The barrier keeps JAX from folding that conversion with NumPy while
      // tracing: XLA converts as it does an argument's array (a float
      // saturates, NaN is 0), where NumPy's result for a float no int of the
      // type holds is the platform's.
      const bool int64_literal = std::holds_alternative<CoreValue::Int>(cast.value.v) && dtype == "jnp.int64";
      // For example, a Python float `1.5` cast to `jnp.int32` takes the barrier path, while a
      // tensor variable takes the plain `jnp.asarray` below.
      if (!int64_literal && codegen_is_python_number(em, cast.value) && dtype.starts_with("jnp.int")) {
        codegen_push_line(em.lines, indent,
                          format("{} = jax.lax.optimization_barrier(jnp.asarray({})).astype({})", n, value, dtype));
        return {};
      }
      codegen_push_line(em.lines, indent, format("{} = jnp.asarray({}, dtype={})", n, value, dtype));
      return {};
    }
    case 3: {  // Index
      const std::string& n = codegen_identifier(em, st.name);
      TRY_ASSIGN(std::string expr, index_text(em, *as<AnfStmtKind::Index>(st.kind), st.ty));
      codegen_push_line(em.lines, indent, format("{} = {}", n, expr));
      return {};
    }
    case 4: {  // Adapt
      // The function is emitted before the line that maps it over the leaves of every given tree
      // in step.
      const auto& adapt = *as<AnfStmtKind::Adapt>(st.kind);
      TRY(codegen_emit_function(em, *adapt.function, indent));
      std::string line = codegen_identifier(em, st.name);
      line.append(" = jax.tree_util.tree_map(");
      line.append(codegen_identifier(em, adapt.function->name));
      for (const CoreValue& tree : adapt.trees) {
        line.append(", ");
        TRY(codegen_append_value(em, line, tree));
      }
      line.push_back(')');
      codegen_push_line(em.lines, indent, std::move(line));
      return {};
    }
    case 5: {  // Map
      // Every argument is mapped along axis 0; arguments marked for broadcast are first widened to
      // the mapped extent by `codegen_map_size_text`.
      const auto& map = *as<AnfStmtKind::Map>(st.kind);
      TRY(codegen_emit_function(em, *map.function, indent));
      const std::string& n = codegen_identifier(em, st.name);
      const std::string& fn = codegen_identifier(em, map.function->name);
      std::vector<std::string> texts;
      texts.reserve(map.args.size());
      for (const AnfMapArg& arg : map.args) {
        TRY_ASSIGN(std::string text, codegen_value(em, arg.value));
        texts.push_back(std::move(text));
      }
      // A row that is a tuple or record comes from a tuple or dict of stacked arrays.
      std::vector<bool> trees(map.args.size(), false);
      // The bound covers both lists, so a mismatch between argument and formal counts leaves the
      // extra arguments treated as non-tree.
      for (size_t i = 0; i < map.args.size() && i < map.function->formals.size(); ++i) {
        trees[i] = is_tree_type(map.function->formals[i].second);
      }
      std::vector<std::string> args;
      args.reserve(map.args.size());
      for (size_t i = 0; i < map.args.size(); ++i) {
        TRY_ASSIGN(std::string text, codegen_map_size_text(map.args[i], i, texts, trees));
        args.push_back(std::move(text));
      }
      std::string line = format("{} = jax.vmap({}, in_axes={})(", n, fn,
                                codegen_tuple(std::vector<std::string>(map.args.size(), "0")));
      append_joined(line, args, ", ");
      line.push_back(')');
      codegen_push_line(em.lines, indent, std::move(line));
      return {};
    }
    case 6: return emit_loop(em, st, *as<AnfStmtKind::Loop>(st.kind), indent);
    default: {  // Where
      // The condition is the same for every leaf; only the branch leaves are paired up by
      // `tree_map`.
      const auto& where = *as<AnfStmtKind::Where>(st.kind);
      std::string line = codegen_identifier(em, st.name);
      // Branches that are tuples, records or lists are selected leaf by leaf:
      // `jnp.where` takes arrays only.
      const bool tree = is_tree_type(st.ty) || has_list_type(st.ty);
      if (tree) {
        line.append(
            " = jax.tree_util.tree_map(lambda __ormik_where_true, __ormik_where_false: jnp.where(");
        TRY(codegen_append_value(em, line, where.cond));
        line.append(", __ormik_where_true, __ormik_where_false), ");
      } else {
        line.append(" = jnp.where(");
        TRY(codegen_append_value(em, line, where.cond));
        line.append(", ");
      }
      TRY(codegen_append_value(em, line, where.on_true));
      line.append(", ");
      TRY(codegen_append_value(em, line, where.on_false));
      line.push_back(')');
      codegen_push_line(em.lines, indent, std::move(line));
      return {};
    }
  }
}

// Whether the atom may hold a plain Python number: it may be one, or it is a
// tuple or record with a part that may be one.
bool holds_python_number(const CodegenEmitter& em, const CoreValue& atom) {
  // Looks through nested tuples and records but not through lists or tensors.
  if (codegen_is_python_number(em, atom)) return true;
  if (const auto* tuple = std::get_if<CoreValue::Tuple>(&atom.v)) {
    return std::any_of(tuple->elems.begin(), tuple->elems.end(),
                       [&](const CoreValue& e) { return holds_python_number(em, e); });
  }
  if (const auto* record = std::get_if<CoreValue::Record>(&atom.v)) {
    return std::any_of(record->fields.begin(), record->fields.end(),
                       [&](const auto& field) { return holds_python_number(em, field.second); });
  }
  return false;
}

// Comparisons are the builtins carrying the comparison flag.
bool is_comparison(std::string_view callee) { return core::builtin_has(core::builtin_id(callee), core::kComparison); }

// What stays a Python number (or a tuple or record holding one) in the
// generated code: a literal and a copy of one, + and - of one, a comparison
// of two (a Python bool), a part of a tuple or record holding one, and the
// result of a function returning one.
bool binds_python_number(const CodegenEmitter& em, const AnfStatement& st) {
  if (const auto* value = as<AnfStmtKind::Value>(st.kind)) return holds_python_number(em, value->value);
  // Indexing a value that holds a Python number (such as a tuple of ints) is taken to give one as
  // well.
  if (const auto* index = as<AnfStmtKind::Index>(st.kind)) return holds_python_number(em, index->receiver);
  const auto* app = as<AnfStmtKind::App>(st.kind);
  if (!app) return false;
  if (app->callee == "__neg__" || app->callee == "__pos__") {
    return app->args.size() == 1 && holds_python_number(em, app->args[0]);
  }
  if (is_comparison(app->callee)) {
    return app->args.size() == 2 && codegen_is_python_number(em, app->args[0]) &&
           codegen_is_python_number(em, app->args[1]);
  }
  if (app->callee == "__tuple_get__" || app->callee == "__getattr__") {
    return !app->args.empty() && holds_python_number(em, app->args[0]);
  }
  // Works only for functions emitted earlier, since `emit_function_lines` records a function only
  // after its return line.
  return em.python_functions.contains(app->callee);
}

// Statements are emitted in order, and `emitted` grows only after each one, so while a statement
// is being written `codegen_lookup_type` sees just the statements before it. Python-number facts
// are recorded after the statement too, so a statement never relies on its own binding.
PyResult<void> emit_function_lines(CodegenEmitter& em, const AnfFunction& fn, size_t indent) {
  std::string def = "def ";
  def.append(codegen_identifier(em, fn.name));
  def.push_back('(');
  for (size_t i = 0; i < fn.formals.size(); ++i) {
    if (i) def.append(", ");
    def.append(codegen_identifier(em, fn.formals[i].first));
  }
  def.append("):");
  codegen_push_line(em.lines, indent, std::move(def));
  if (fn.formals.empty() && !fn.statements.empty()) codegen_push_line(em.lines, indent + 4, "pass");
  // The innermost scope is the one `codegen_emit_function` pushed for this function; nested
  // emissions push and pop their own, so the index stays valid across the loop.
  const size_t scope = em.scopes.size() - 1;
  for (const AnfStatement& st : fn.statements) {
    TRY(emit_statement(em, st, indent + 4));
    ++em.scopes[scope].emitted;
    if (binds_python_number(em, st)) em.python_numbers.insert(st.name);
  }
  std::string ret = "return ";
  TRY(codegen_append_value(em, ret, fn.result));
  codegen_push_line(em.lines, indent + 4, std::move(ret));
  if (holds_python_number(em, fn.result)) em.python_functions.insert(fn.name);
  // `try_emplace` keeps the first function registered under a name.
  em.functions.try_emplace(fn.name, &fn);
  return {};
}

}  // namespace

// Indents by prefixing spaces; each nesting level in this file adds 4.
void codegen_push_line(std::vector<std::string>& lines, size_t indent, std::string line) {
  // In place: a line built by appending usually has the room already.
  if (indent != 0) line.insert(0, indent, ' ');
  lines.push_back(std::move(line));
}

const std::string& codegen_identifier(CodegenEmitter& em, std::string_view name) {
  return name_table_identifier(em.names, name);
}

// The scope is popped whether emission succeeds or fails, so an error leaves `em.scopes` as it
// was.
PyResult<void> codegen_emit_function(CodegenEmitter& em, const AnfFunction& fn, size_t indent) {
  if (em.scopes.size() > kMaxCodegenNesting) return codegen_error(std::string(kFunctionsTooDeep));
  em.scopes.push_back(CodegenScope{&fn, 0});
  PyResult<void> r = emit_function_lines(em, fn, indent);
  em.scopes.pop_back();
  return r;
}

// Int and float constants are Python numbers; a variable is one only if its binding was recorded
// in `python_numbers`, which is keyed by name alone.
bool codegen_is_python_number(const CodegenEmitter& em, const CoreValue& atom) {
  if (std::holds_alternative<CoreValue::Int>(atom.v) || std::holds_alternative<CoreValue::Float>(atom.v)) return true;
  const auto* var = std::get_if<CoreValue::Var>(&atom.v);
  return var && em.python_numbers.contains(var->name);
}

bool codegen_holds_python_number(const CodegenEmitter& em, const CoreValue& atom) {
  return holds_python_number(em, atom);
}

// Searches innermost scope first, and within a scope the latest emitted statement first and then
// the formals from last to first, so a later binding shadows an earlier one and statements shadow
// formals.
const Expr* codegen_lookup_type(const CodegenEmitter& em, std::string_view name) {
  for (size_t s = em.scopes.size(); s-- > 0;) {
    const CodegenScope& scope = em.scopes[s];
    for (size_t j = scope.emitted; j-- > 0;) {
      if (scope.function->statements[j].name == name) return &scope.function->statements[j].ty;
    }
    const AnfFormals& formals = scope.function->formals;
    for (size_t j = formals.size(); j-- > 0;) {
      if (formals[j].first == name) return &formals[j].second;
    }
  }
  return nullptr;
}

// Depth starts at 0 here and in `codegen_append_value`, so each call gets the full nesting
// allowance.
PyResult<std::string> codegen_value(CodegenEmitter& em, const CoreValue& value) {
  std::string out;
  TRY(append_value(em, out, value, 0));
  return out;
}

PyResult<void> codegen_append_value(CodegenEmitter& em, std::string& out, const CoreValue& value) {
  return append_value(em, out, value, 0);
}

// An `At` writes its index value as is, and `All` becomes `slice(None)`; a `Take` has no direct
// form and has to go through `dynamic_index`.
PyResult<std::string> codegen_index_selector(CodegenEmitter& em, const AnfIndexSelector& selector) {
  if (std::holds_alternative<AnfIndexSelector::All>(selector.v)) return std::string("slice(None)");
  if (const auto* at = std::get_if<AnfIndexSelector::At>(&selector.v)) return codegen_value(em, at->index);
  if (const auto* slice = std::get_if<AnfIndexSelector::Slice>(&selector.v)) {
    TRY_ASSIGN(std::string start, bound_text(em, slice->start));
    TRY_ASSIGN(std::string stop, bound_text(em, slice->stop));
    return format("slice({}, {})", start, stop);
  }
  return codegen_error("JAX TensorIndex Take selectors must be lowered before direct indexing");
}

// Gives `()` for no items, `(a,)` for one and `(a, b)` for more, matching Python tuple syntax.
std::string codegen_tuple(std::vector<std::string> items) {
  if (items.empty()) return "()";
  std::string out = "(";
  append_joined(out, items, ", ");
  if (items.size() == 1) out.push_back(',');
  out.push_back(')');
  return out;
}

// Wraps each item in `int(...)`, e.g. `int(a), int(b)`, with no brackets.
std::string codegen_int_list(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.append(", ");
    out.append("int(");
    out.append(items[i]);
    out.push_back(')');
  }
  return out;
}

// Gives `None` for no items, `int(a)` alone for one, and `(int(a), int(b),)` for more.
std::string codegen_int_tuple(const std::vector<std::string>& items) {
  if (items.empty()) return "None";
  if (items.size() == 1) return format("int({})", items[0]);
  return format("({},)", codegen_int_list(items));
}

// Follows only the first element at each level: `[[1, 2], [3, 4]]` gives 2, and an empty tensor
// stops at rank 1.
std::optional<uint64_t> tensor_value_rank(const CoreValue& value) {
  const auto* tensor = std::get_if<CoreValue::Tensor>(&value.v);
  if (!tensor) return std::nullopt;
  uint64_t rank = 1;
  while (!tensor->elems.empty()) {
    tensor = std::get_if<CoreValue::Tensor>(&tensor->elems[0].v);
    if (!tensor) break;
    ++rank;
  }
  return rank;
}

bool codegen_quote_string(std::string& out, std::string_view text, std::string& error) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      error = format("invalid UTF-8 at byte {}", i);
      return false;
    }
    if (len > 1) {
      quoted.append(text.substr(i, len));
      i += len;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i++]);
    switch (c) {
      case '"': quoted.append("\\\""); break;
      case '\\': quoted.append("\\\\"); break;
      case '\n': quoted.append("\\n"); break;
      case '\r': quoted.append("\\r"); break;
      case '\t': quoted.append("\\t"); break;
      case '\b': quoted.append("\\b"); break;
      case '\f': quoted.append("\\f"); break;
      default:
        if (c < 0x20) {
          quoted.append("\\u00");
          quoted.push_back(kHex[c >> 4]);
          quoted.push_back(kHex[c & 0xF]);
        } else {
          quoted.push_back(static_cast<char>(c));
        }
    }
  }
  quoted.push_back('"');
  out.append(quoted);
  return true;
}

// Recognises the state itself, or a name bound in `statements` to its first part, either through
// `__tuple_get__(state, 0)` or through an index with one `At 0` selector; any other derivation of
// the counter is not recognised.
bool codegen_reads_loop_counter(const std::vector<AnfStatement>& statements, const CoreValue& atom,
                                std::string_view state) {
  const auto* var = std::get_if<CoreValue::Var>(&atom.v);
  if (!var) return false;
  if (var->name == state) return true;
  for (const AnfStatement& s : statements) {
    if (s.name != var->name) continue;
    if (const auto* app = as<AnfStmtKind::App>(s.kind)) {
      if (app->callee == "__tuple_get__" && app->args.size() == 2 && is_var(app->args[0], state) &&
          is_int(app->args[1], 0)) {
        return true;
      }
    } else if (const auto* index = as<AnfStmtKind::Index>(s.kind)) {
      if (is_var(index->receiver, state) && index->selectors.size() == 1) {
        const auto* at = std::get_if<AnfIndexSelector::At>(&index->selectors[0].v);
        if (at && is_int(at->index, 0)) return true;
      }
    }
  }
  return false;
}

// An argument without broadcast is passed through. Otherwise its leading axis is broadcast to a
// literal size or to another argument's leading extent, with its remaining axes kept: a `(1, 4)`
// argument with size 5 becomes `jnp.broadcast_to(x, (5,) + tuple(jnp.shape(x)[1:]))`, i.e. shape
// (5, 4).
PyResult<std::string> codegen_map_size_text(const AnfMapArg& arg, size_t index, const std::vector<std::string>& texts,
                                            const std::vector<bool>& trees) {
  const std::string& text = texts[index];
  if (!arg.broadcast) return text;
  std::string extent;
  if (const auto* size = std::get_if<MapExtent::Size>(&arg.broadcast->v)) {
    extent = format("{}", static_cast<long long>(size->size));
  } else {
    // A source index past the argument list is reported as an error instead of reading `texts` out
    // of range.
    const uint64_t source = std::get<MapExtent::Arg>(arg.broadcast->v).index;
    if (source >= texts.size()) {
      return codegen_error(format("map broadcast target argument {} is out of bounds", source));
    }
    // Every leaf of a stacked tuple or record shares its leading extent.
    extent = source < trees.size() && trees[source]
                 ? format("jnp.shape(jax.tree_util.tree_leaves({})[0])[0]", texts[source])
                 : format("jnp.shape({})[0]", texts[source]);
  }
  // A tree argument is broadcast leaf by leaf, each leaf keeping its own trailing axes.
  if (index < trees.size() && trees[index]) {
    return format(
        "jax.tree_util.tree_map(lambda __ormik_leaf: jnp.broadcast_to(__ormik_leaf, ({},) + "
        "tuple(jnp.shape(__ormik_leaf)[1:])), {})",
        extent, text);
  }
  return format("jnp.broadcast_to({}, ({},) + tuple(jnp.shape({})[1:]))", text, extent, text);
}

}  // namespace ormik::backends::jax
