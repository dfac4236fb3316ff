// Reading a decorated function. The steps run in a fixed order and the
// first failing one ends the call with its error:
//
//   source      inspect.getsourcelines, textwrap.dedent, co_filename
//   parse       `ast` (a syntax error names the function and a byte range)
//   find        the first top-level definition named `__name__`
//   module      aliases, records and the enclosing class's type parameters
//   signature   type parameters, parameters, return annotation
//   body        statements and expressions, never failing
//   syntax      the first construct the core does not express, refused
//   scope       module attributes and free names resolved through Python
//
// Nothing is kept from a failed call.
#include "python/frontend/parser/parse_function_py.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "frontend/intrinsics.h"
#include "frontend/parser/lower.h"
#include "frontend/parser/source.h"
#include "passes/type_checker/entry.h"
#include "platform/base/format.h"
#include "python/binding/pyerr.h"
#include "python/binding/ref.h"
#include "python/frontend/parser/ast_adapter.h"
#include "python/frontend/parser/resolve_py.h"

namespace ormik::frontend {

namespace {

using binding::fetch_pyerr;
using binding::Ref;
using core::Expr;
using core::PyResult;
using core::pyerr_from_message;
using core::pyerr_from_str;
namespace mk = core::mk;

// A body longer than this nests its lets deeper than the core's recursive
// walkers should go.
constexpr size_t kMaxStatements = 5000;

// The lets a body nests: one per statement, and one per target of a
// chained assignment.
size_t nested_bindings(const syntax::StmtList& body) {
  size_t n = 0;
  for (const auto& s : body) {
    const auto* a = syntax::as<syntax::Assign>(s);
    n += a ? std::max<size_t>(a->targets.size(), 1) : 1;
  }
  return n;
}

PyResult<Ref> import_module(const char* name) {
  Ref m = Ref::steal(PyImport_ImportModule(name));
  if (!m) return fetch_pyerr();
  return m;
}

PyResult<Ref> get_attr(PyObject* o, const char* name) {
  Ref r = Ref::steal(PyObject_GetAttrString(o, name));
  if (!r) return fetch_pyerr();
  return r;
}

PyResult<std::string> utf8(PyObject* s) {
  Py_ssize_t size = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &size);
  if (!p) return fetch_pyerr();
  return std::string(p, static_cast<size_t>(size));
}

PyResult<std::string> str_attr(PyObject* o, const char* name) {
  TRY_ASSIGN(Ref r, get_attr(o, name));
  return utf8(r.get());
}

PyResult<Ref> call_one(PyObject* module, const char* function, PyObject* arg) {
  TRY_ASSIGN(Ref f, get_attr(module, function));
  Ref r = Ref::steal(PyObject_CallFunctionObjArgs(f.get(), arg, nullptr));
  if (!r) return fetch_pyerr();
  return r;
}

// `inspect.getsourcelines(function)`: the lines joined, and the first line.
PyResult<SourceLines> read_source_lines(PyObject* inspect, PyObject* function) {
  TRY_ASSIGN(Ref result, call_one(inspect, "getsourcelines", function));
  if (!PyTuple_Check(result.get()) || PyTuple_Size(result.get()) != 2) {
    return pyerr_from_str("inspect.getsourcelines() did not return a pair of lines and a line number");
  }
  PyObject* lines = PyTuple_GetItem(result.get(), 0);
  PyObject* first = PyTuple_GetItem(result.get(), 1);
  if (!PyList_Check(lines)) return pyerr_from_str("inspect.getsourcelines() did not return a list of lines");
  SourceLines out;
  for (Py_ssize_t i = 0; i < PyList_Size(lines); ++i) {
    PyObject* line = PyList_GetItem(lines, i);
    if (!PyUnicode_Check(line)) return pyerr_from_str("inspect.getsourcelines() returned a line that is not a str");
    TRY_ASSIGN(std::string text, utf8(line));
    out.text += text;
  }
  out.first_line = PyLong_AsUnsignedLongLong(first);
  if (PyErr_Occurred()) return fetch_pyerr();
  return out;
}

struct TrimmedSource {
  std::string text;
  // Per line of `text`: whether it kept its indentation.
  std::vector<bool> untrimmed;
};

// The source with the first line's indentation removed from every line
// that starts with it; lines left of it (comments, the inside of a string
// or of brackets) are kept as written. None when the first line is not
// indented.
std::optional<TrimmedSource> trim_definition_margin(std::string_view text) {
  std::string_view margin;
  bool found = false;
  size_t pos = 0;
  while (pos < text.size() && !found) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    const size_t lead = line.find_first_not_of(" \t");
    if (lead != std::string_view::npos && line.find_first_not_of(" \t\r\f\v") != std::string_view::npos) {
      margin = line.substr(0, lead);
      found = true;
    }
    pos = end + 1;
  }
  if (margin.empty()) return std::nullopt;
  TrimmedSource out;
  out.text.reserve(text.size());
  pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, next - pos);
    const bool trimmed = line.substr(0, margin.size()) == margin;
    if (trimmed) line.remove_prefix(margin.size());
    out.untrimmed.push_back(!trimmed);
    out.text += line;
    pos = next;
  }
  return out;
}

// Source text dedented and parsed; when a comment or the inside of a
// string left of the definition keeps dedent from removing anything, though
// the function is valid Python, parsed with the first line's margin trimmed
// instead.
struct ParsedSource {
  ParsedModule parsed;
  std::string text;
  // Per line of `text`: whether it kept its indentation (none when dedent
  // did the work).
  std::vector<bool> untrimmed;
};

PyResult<ParsedSource> parse_source(PyObject* textwrap, const std::string& text) {
  Ref text_obj = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!text_obj) return fetch_pyerr();
  TRY_ASSIGN(Ref dedented_obj, call_one(textwrap, "dedent", text_obj.get()));
  ParsedSource out;
  TRY_ASSIGN(out.text, utf8(dedented_obj.get()));
  TRY_ASSIGN(out.parsed, parse_python_module(out.text, ParseMode::Function));
  if (out.parsed.module) return out;
  if (std::optional<TrimmedSource> trimmed = trim_definition_margin(text)) {
    TRY_ASSIGN(ParsedModule retried, parse_python_module(trimmed->text, ParseMode::Function));
    if (retried.module) {
      out.parsed = std::move(retried);
      out.text = std::move(trimmed->text);
      out.untrimmed = std::move(trimmed->untrimmed);
    }
  }
  return out;
}

const syntax::FunctionDef* find_definition(const syntax::Module& m, std::string_view name) {
  for (const auto& s : m.body) {
    if (const auto* f = syntax::as<syntax::FunctionDef>(s); f && f->name == name) return f;
  }
  return nullptr;
}

// A message with the source snippet of `range` appended.
core::PyErr located_error(std::string message, const LoweringContext& ctx, syntax::Range range) {
  core::fmt_source_snippet(message, mk::todo(span_from_range(ctx, range)));
  return pyerr_from_message(std::move(message));
}

// Module types from the function's source file, which is read as text at
// every decoration; a file that cannot be read gives none. Nor does a file
// that does not hold the function's own lines where `inspect` found them
// (code compiled under the name of a file that holds other text, its lines
// kept by hand in `linecache`): its types are another program's.
PyResult<void> collect_module_types_step(LoweringContext& ctx, PythonScope& scope, const SourceLines& lines,
                                         const std::string& name, const std::string& qualname) {
  std::optional<std::string> text = read_source_file(ctx.file.string());
  ctx.file_holds_source = text && holds_lines_at(*text, lines.text, lines.first_line);
  if (!ctx.file_holds_source) return {};
  TRY_ASSIGN(PyObject* globals, scope.globals());
  TRY_ASSIGN(ModuleTypes types, collect_module_types(ctx, *text, name, qualname, globals));
  ctx.class_type_params = std::move(types.class_type_params);
  ctx.records = std::move(types.records);
  ctx.aliases = std::move(types.aliases);
  return {};
}

// `Todo` checks against every type, so what the core cannot express would
// otherwise pass the check and fail only at the first call, without a
// location; and left to name resolution, a statement that binds a name
// (`if` ...: y = ...) would be reported as that name's absence. So the first
// such construct is refused here, by name, with what to write instead.
PyResult<void> refuse_unsupported_syntax(PythonScope& scope, RefusalLog& log, const std::string& name,
                                         const Expr& body) {
  // An operator that an op of the function's scope implements (a global
  // `__mod__`) is the user's own, not a refusal.
  for (const std::string& op : log.operator_names()) {
    TRY_ASSIGN(Ref found, scope.lookup(op));
    if (found) log.forgive(op);
  }
  const Expr* hit = first_unsupported_syntax(body, &log);
  if (!hit) return {};
  const core::SourceLoc* at = core::expr_loc(*hit);
  const Refusal* refusal = at ? log.find(*at) : nullptr;
  std::string message = format("unsupported Python syntax in `{}`", name);
  if (refusal) format_to(message, ": {}", refusal->what);
  core::fmt_source_snippet(message, *hit);
  if (refusal && !refusal->hint.empty()) format_to(message, "\n{}", refusal->hint);
  return pyerr_from_message(std::move(message));
}

}  // namespace

PyResult<std::optional<SourceLines>> source_from_decorator(PyObject* inspect, PyObject* object,
                                                           uint64_t first_line) {
  // Only exceptions that plainly mean "no source" are dropped.
  auto none_unless_fatal = [](core::PyErr err) -> PyResult<std::optional<SourceLines>> {
    if (!binding::pyerr_is_droppable(err)) return err;
    return std::optional<SourceLines>();
  };
  if (first_line < 2) return std::optional<SourceLines>();
  PyResult<Ref> target = call_one(inspect, "unwrap", object);
  if (!target) return none_unless_fatal(std::move(target).error());
  PyResult<Ref> found = call_one(inspect, "findsource", target->get());
  if (!found) return none_unless_fatal(std::move(found).error());
  if (!PyTuple_Check(found->get()) || PyTuple_Size(found->get()) != 2) return std::optional<SourceLines>();
  PyObject* list = PyTuple_GetItem(found->get(), 0);
  if (!PyList_Check(list)) return std::optional<SourceLines>();
  const auto first = static_cast<size_t>(first_line - 1);
  if (first >= static_cast<size_t>(PyList_Size(list))) return std::optional<SourceLines>();
  std::vector<std::string> file_lines;
  file_lines.reserve(first + 1);
  for (size_t i = 0; i <= first; ++i) {
    PyResult<std::string> line = utf8(PyList_GetItem(list, static_cast<Py_ssize_t>(i)));
    if (!line) return none_unless_fatal(std::move(line).error());
    file_lines.push_back(std::move(*line));
  }
  std::optional<size_t> at = decorator_line_above(file_lines, first);
  if (!at) return std::optional<SourceLines>();
  // The block as `inspect` reads one that starts where it should: from the
  // `@` it runs to the end of the definition, which the block read from the
  // expression line may stop short of.
  Ref rest = Ref::steal(PyList_GetSlice(list, static_cast<Py_ssize_t>(*at), PyList_Size(list)));
  if (!rest) return none_unless_fatal(fetch_pyerr());
  PyResult<Ref> block = call_one(inspect, "getblock", rest.get());
  if (!block) return none_unless_fatal(std::move(block).error());
  if (!PyList_Check(block->get())) return std::optional<SourceLines>();
  SourceLines whole;
  for (Py_ssize_t i = 0; i < PyList_Size(block->get()); ++i) {
    PyResult<std::string> line = utf8(PyList_GetItem(block->get(), i));
    if (!line) return none_unless_fatal(std::move(line).error());
    whole.text += *line;
  }
  whole.first_line = *at + 1;
  return std::optional<SourceLines>(std::move(whole));
}

PyResult<OpDef> parse_op_function(PyObject* function, UnsupportedSyntax unsupported) {
  TRY_ASSIGN(Ref inspect, import_module("inspect"));
  TRY_ASSIGN(Ref textwrap, import_module("textwrap"));
  TRY_ASSIGN(std::string name, str_attr(function, "__name__"));
  TRY_ASSIGN(std::string qualname, str_attr(function, "__qualname__"));

  TRY_ASSIGN(SourceLines lines, read_source_lines(inspect.get(), function));
  TRY_ASSIGN(Ref code, get_attr(function, "__code__"));
  // `getsourcelines` read the source of the innermost function behind
  // wrapper functions that set `__wrapped__` (`functools.wraps`): its file,
  // closure and globals are the ones that source's names mean, not the
  // wrapper's. (An object without code of its own, such as a staticmethod,
  // has failed just above.)
  TRY_ASSIGN(Ref unwrapped, call_one(inspect.get(), "unwrap", function));
  function = unwrapped.get();
  TRY_ASSIGN(code, get_attr(function, "__code__"));
  TRY_ASSIGN(std::string file, str_attr(code.get(), "co_filename"));

  TRY_ASSIGN(ParsedSource source, parse_source(textwrap.get(), lines.text));
  const syntax::FunctionDef* def_syntax =
      source.parsed.module ? find_definition(*source.parsed.module, name) : nullptr;
  // Python 3.13 may have begun the source below the first decorator's `@`.
  if (!def_syntax) {
    TRY_ASSIGN(std::optional<SourceLines> whole, source_from_decorator(inspect.get(), function, lines.first_line));
    if (whole) {
      TRY_ASSIGN(ParsedSource retried, parse_source(textwrap.get(), whole->text));
      if (retried.parsed.module) def_syntax = find_definition(*retried.parsed.module, name);
      if (def_syntax) {
        source = std::move(retried);
        lines = std::move(*whole);
        def_syntax = find_definition(*source.parsed.module, name);
      }
    }
  }
  if (!source.parsed.module) {
    return pyerr_from_message(
        format("failed to parse Python function source for `{}`: {}", name, source.parsed.syntax_error));
  }
  if (!def_syntax) return pyerr_from_message(format("failed to locate a function definition for `{}` in source", name));

  LoweringContext ctx;
  ctx.function_def = def_syntax;
  ctx.source = std::move(source.text);
  ctx.file = Symbol::intern(file);
  ctx.line_starts = line_starts(ctx.source);
  ctx.first_line = lines.first_line;
  // What dedent removed, which equals `common_indent` of the text whenever
  // the indentation is consistent.
  ctx.indent = removed_indent(lines.text, ctx.source);
  ctx.untrimmed_lines = std::move(source.untrimmed);
  ctx.parse_expression = [](std::string_view t) { return parse_python_expression(t); };
  RefusalLog refusals;
  ctx.refusals = &refusals;
  uint64_t todo_counter = 0;

  // Deeper sources never reach the recursive walkers of the core.
  if (source.parsed.module->too_deep) {
    std::string message =
        source.parsed.module->too_deep_for_stack
            ? format("Python source of `{}` is nested too deeply for this thread's stack", name)
            : format("Python source of `{}` is nested too deeply (more than {} levels)", name, syntax::kMaxNesting);
    return located_error(std::move(message), ctx, *source.parsed.module->too_deep);
  }
  if (nested_bindings(def_syntax->body) > kMaxStatements) {
    return pyerr_from_message(format("function `{}` has more than {} statements", name, kMaxStatements));
  }

  PythonScope scope(function);
  TRY(collect_module_types_step(ctx, scope, lines, name, qualname));

  std::vector<core::ImplicitParam> implicit = ctx.class_type_params;
  for (const auto& tp : def_syntax->type_params) {
    TRY_ASSIGN(core::ImplicitParam p, lower_type_param(tp, span_from_range(ctx, tp.range)));
    implicit.push_back(std::move(p));
  }
  std::set<std::string, std::less<>> implicit_names;
  for (const auto& p : implicit) {
    if (!implicit_names.insert(p.name).second) {
      return pyerr_from_message(
          format("duplicate implicit parameter `{}` from class and method type parameters", p.name));
    }
  }
  if (def_syntax->has_vararg || def_syntax->has_kwarg) {
    return pyerr_from_str("variadic function parameters are not supported");
  }
  std::vector<core::ExplicitParam> explicit_params;
  std::vector<std::string> params;
  for (const auto* group : {&def_syntax->posonly, &def_syntax->args, &def_syntax->kwonly}) {
    for (const auto& p : *group) {
      TRY_ASSIGN(core::ExplicitParam lowered, lower_parameter(ctx, p));
      explicit_params.push_back(std::move(lowered));
      params.push_back(p.name);
    }
  }
  if (!def_syntax->returns) return pyerr_from_str("function return type annotation is required");
  TRY_ASSIGN(Expr result, lower_annotation(*def_syntax->returns, ctx, ctx.records));
  const core::SourceLoc whole = span_from_range(ctx, def_syntax->range);
  core::PiData signature{std::move(implicit), std::move(explicit_params), std::move(result), whole};
  TRY(resolve_module_attrs_in_params(scope, ctx, def_syntax->name, signature));

  Expr body = lower_body(def_syntax->body, ctx, todo_counter);
  if (unsupported == UnsupportedSyntax::Refuse) TRY(refuse_unsupported_syntax(scope, refusals, def_syntax->name, body));
  inline_builtin_aliases(body, params);
  TRY(resolve_module_attrs(scope, ctx, def_syntax->name, body, BoundNames(params.begin(), params.end())));
  OpDef def{def_syntax->name, core::LamData{std::move(params), std::move(body), whole}, std::move(signature),
            core::env_new(), {}, {}, {}};
  TRY(resolve_free_names(scope, ctx, def));
  // A shape written as a captured name or a module attribute
  // (`Tensor[float][S]`) is a literal list only now: the parameter consumes
  // all of its dimensions.
  for (core::ExplicitParam& p : def.signature.explicit_params) {
    if (core::is<Expr::TensorT>(*p.ty)) p.rank = parameter_rank(*p.ty);
  }
  return def;
}

PyResult<OpDef> decorate_function(PyObject* function) {
  TRY_ASSIGN(OpDef def, parse_op_function(function));
  // A call of an op is an application of its name, so an op named after a
  // built-in would be elaborated as that built-in (a primitive's handler),
  // and inside the compiled program its name would shadow the built-in its
  // own body uses.
  if (is_primitive_of_any_pass(def.name)) {
    return pyerr_from_message(
        format("`{}` is the name of a built-in; give the decorated function another name", def.name));
  }
  const Expr expected = Expr(Expr::Pi{core::clone_pi_data(def.signature)});
  // Checking the body elaborates the parameter types but takes the result
  // type as it is: a result that is no type (a shape of floats, a bare
  // integer) would pass here and fail at every call.
  if (auto signature = core::type_check_infer(expected, def.types, def.env); !signature) {
    return core::core_error_to_pyerr(signature.error());
  }
  const Expr term = Expr(Expr::Lam{core::clone_lam_data(def.body)});
  auto checked = core::type_check_against(expected, term, def.types, def.env);
  if (!checked) {
    std::string message = core::display_core_error(checked.error());
    if (std::string hint = type_error_hint(checked.error()); !hint.empty()) format_to(message, "\n{}", hint);
    return pyerr_from_message(std::move(message));
  }
  return def;
}

}  // namespace ormik::frontend
