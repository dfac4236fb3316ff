// Types that a decorated function's annotations may name without defining
// them, gathered before its signature is lowered:
//
//   1. scalar aliases at the top of its source file (`Scalar = float`);
//   4. record classes among its globals, from each class's own source, in
//      sweeps until no sweep makes progress (a record whose fields use a
//      record not yet known succeeds in a later sweep);
//   5. record classes at the top of its file, which see everything found
//      before them and replace what the globals gave;
//   6. the type parameters of the top-level class that encloses a method.
//
// Field types are located in the text they were parsed from: the file for
// steps 5 and 6, the class's own source for step 4.
#include <algorithm>
#include <initializer_list>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/subst.h"
#include "frontend/parser/lower.h"
#include "frontend/parser/source.h"
#include "platform/base/stack_guard.h"
#include "python/binding/attrs.h"
#include "python/binding/pyerr.h"
#include "python/frontend/parser/ast_adapter.h"
#include "python/frontend/parser/parse_function_py.h"
#include "python/frontend/parser/resolve_py.h"

namespace ormik::frontend {

using binding::fetch_pyerr;
using binding::Ref;
using core::Expr;
using core::PyErr;
using core::PyResult;

namespace {

LoweringContext source_context(std::string text, Symbol file, uint64_t first_line, uint64_t indent,
                               const AliasTable& aliases) {
  LoweringContext ctx;
  ctx.source = std::move(text);
  ctx.file = file;
  ctx.line_starts = line_starts(ctx.source);
  ctx.first_line = first_line;
  ctx.indent = indent;
  ctx.aliases = aliases;
  ctx.parse_expression = [](std::string_view t) { return parse_python_expression(t); };
  return ctx;
}

// A whole source parsed for its types; none when it does not parse (a file
// edited since import, a class source that is not valid on its own).
//
// Every decoration reads its whole file, and the source of every record
// class among its globals, so a file of many ops would be parsed once per
// op, quadratic in its length: the trees of the texts parsed last are kept,
// keyed by the exact text, up to a budget of text. Failures are not kept
// (a tree cut short by the thread's stack may parse whole on another thread).
// The walkers over a tree trust the reader to have refused what this
// thread's stack cannot hold, so a tree is only given to a caller with at
// least as much stack left as the one that read it had.
using SharedModule = std::shared_ptr<const syntax::Module>;

// Trees take about ten times their text.
constexpr size_t kParsedTextBytesKept = 4 * 1024 * 1024;

struct ParsedText {
  std::string text;
  SharedModule tree;
  size_t stack_left;  // the least stack left under which the text was read
};

struct ParsedTexts {
  std::mutex mutex;
  std::list<ParsedText> entries;  // newest first
  // Keys view the texts held by `entries`, whose nodes never move.
  std::unordered_map<std::string_view, std::list<ParsedText>::iterator> index;
  size_t bytes = 0;
};

ParsedTexts& parsed_texts() {
  static ParsedTexts* cache = new ParsedTexts();  // never destroyed: used until exit
  return *cache;
}

SharedModule cached_tree(std::string_view text, size_t stack_left) {
  ParsedTexts& cache = parsed_texts();
  std::lock_guard lock(cache.mutex);
  auto found = cache.index.find(text);
  if (found == cache.index.end() || stack_left < found->second->stack_left) return nullptr;
  cache.entries.splice(cache.entries.begin(), cache.entries, found->second);
  return found->second->tree;
}

void keep_tree(std::string_view text, SharedModule tree, size_t stack_left) {
  ParsedTexts& cache = parsed_texts();
  std::lock_guard lock(cache.mutex);
  if (auto found = cache.index.find(text); found != cache.index.end()) {
    found->second->stack_left = std::min(found->second->stack_left, stack_left);
    return;
  }
  cache.entries.push_front(ParsedText{std::string(text), std::move(tree), stack_left});
  cache.index.emplace(cache.entries.front().text, cache.entries.begin());
  cache.bytes += text.size();
  // The newest tree stays, whatever its size.
  while (cache.bytes > kParsedTextBytesKept && cache.entries.size() > 1) {
    const std::string& oldest = cache.entries.back().text;
    cache.bytes -= oldest.size();
    cache.index.erase(oldest);
    cache.entries.pop_back();
  }
}

PyResult<SharedModule> parse_types(std::string_view text) {
  const size_t stack_left = stack_remaining();
  if (SharedModule tree = cached_tree(text, stack_left)) return tree;
  PyResult<ParsedModule> parsed = parse_python_module(text, ParseMode::Module);
  if (!parsed) {
    if (!binding::pyerr_is_droppable(parsed.error())) return std::move(parsed).error();
    return SharedModule();
  }
  if (!parsed->module || parsed->module->too_deep) return SharedModule();
  auto tree = std::make_shared<const syntax::Module>(std::move(*parsed->module));
  keep_tree(text, tree, stack_left);
  return tree;
}

const syntax::ClassDef* find_class(const syntax::Module& m, std::string_view name) {
  for (const auto& s : m.body) {
    if (const auto* c = syntax::as<syntax::ClassDef>(s); c && c->name == name) return c;
  }
  return nullptr;
}

// The file line a top-level statement starts at.
uint64_t line_of(const LoweringContext& file_ctx, const syntax::Stmt& s) {
  return span_from_range(file_ctx, s.range.start, s.range.start).line;
}

// A name the file defines more than once (a script re-running a cell, a
// class edited and defined again below) means, to a function, what it meant
// where the function stands: the last definition above it. Definitions
// below it count only for names it has none above for.
struct FileOrder {
  const LoweringContext& file_ctx;
  uint64_t function_line;
  std::set<std::string, std::less<>> defined_above;

  // Whether the definition of `name` by `s` is the one the function sees
  // (so far in the walk).
  bool seen(const syntax::Stmt& s, const std::string& name) {
    if (line_of(file_ctx, s) < function_line) {
      defined_above.insert(name);
      return true;
    }
    return !defined_above.count(name);
  }
};

AliasTable module_aliases(const syntax::Module& m, FileOrder order) {
  // An alias of an alias copies what the other meant where it stands.
  AliasTable walked, aliases;
  for (const auto& s : m.body) {
    const auto* a = syntax::as<syntax::Assign>(s);
    if (!a || a->targets.size() != 1) continue;
    const auto* target = syntax::as<syntax::Name>(a->targets[0]);
    const auto* value = syntax::as<syntax::Name>(a->value);
    if (!target || !value) continue;
    std::optional<Expr> type;
    if (value->id == "int") type = core::mk::int_t(64);
    else if (value->id == "float") type = core::mk::float_t(64);
    else if (value->id == "bool") type = core::mk::bool_t();
    else if (value->id == "str") type = core::mk::string_t();
    else if (auto it = walked.find(value->id); it != walked.end()) type = it->second;
    if (!type) continue;
    if (order.seen(s, target->id)) aliases.insert_or_assign(target->id, *type);
    walked.insert_or_assign(target->id, std::move(*type));
  }
  return aliases;
}

struct Candidate {
  Ref name;  // the global's name
  Ref cls;
};

// Globals that are classes with a readable, non-empty `__annotations__`.
PyResult<std::vector<Candidate>> record_candidates(PyObject* globals) {
  std::vector<Candidate> out;
  TRY_ASSIGN(binding::DictItems items, binding::DictItems::of(globals));
  Ref key, value;
  for (;;) {
    TRY_ASSIGN(bool more, items.next(key, value));
    if (!more) break;
    if (!PyUnicode_Check(key.get()) || !PyType_Check(value.get())) continue;
    Ref annotations = Ref::steal(PyObject_GetAttrString(value.get(), "__annotations__"));
    if (!annotations) {
      if (!binding::drop_pending_error()) return fetch_pyerr();
      continue;
    }
    if (PyDict_Check(annotations.get()) && PyDict_Size(annotations.get()) > 0) out.push_back({key, value});
  }
  return out;
}

// A candidate's global name and its class's `__name__` (when readable; an
// `Exception` while reading it only leaves the name out).
PyResult<std::vector<std::string>> names_of(const Candidate& c) {
  std::vector<std::string> out;
  std::string text;
  if (binding::utf8_of(c.name.get(), text)) out.push_back(text);
  else if (!binding::drop_pending_error()) return fetch_pyerr();
  Ref class_name = Ref::steal(PyObject_GetAttrString(c.cls.get(), "__name__"));
  if (class_name && binding::utf8_of(class_name.get(), text)) out.push_back(text);
  else if (!binding::drop_pending_error()) return fetch_pyerr();
  return out;
}

PyResult<std::set<std::string, std::less<>>> candidate_names(const std::vector<Candidate>& candidates) {
  std::set<std::string, std::less<>> out;
  for (const Candidate& c : candidates) {
    TRY_ASSIGN(std::vector<std::string> names, names_of(c));
    out.insert(names.begin(), names.end());
  }
  return out;
}

PyResult<void> forget_candidate(const Candidate& c, std::set<std::string, std::less<>>& waiting) {
  TRY_ASSIGN(std::vector<std::string> names, names_of(c));
  for (const std::string& n : names) waiting.erase(n);
  return {};
}

enum class Outcome { Recorded, Dropped, Retry };

// Where the class a global names under its own name was defined: its file
// and the lines of its source (from its first decorator).
struct ClassOrigin {
  std::string file;
  uint64_t first_line;
  uint64_t last_line;
};
using ClassOrigins = std::map<std::string, ClassOrigin, std::less<>>;

// False before 3.13: `inspect` then places a class at the first definition
// of its qualified name, whichever one the name holds, so an origin's lines
// do not tell the file's definitions apart.
bool origin_lines_known() { return Py_Version >= 0x030D0000; }

// Whether a field's type names a record class that a later try may still
// record (a plain name it does not know yet lowers to a variable, not to an
// error): the class then waits for it, so that `from m import Outer, Inner`
// reads like `from m import Inner, Outer`. A class's own names and type
// parameters never make it wait.
bool names_a_waiting_record(const RecordDecl& decl, const std::set<std::string, std::less<>>& waiting,
                            std::initializer_list<std::string_view> own) {
  for (const auto& field : decl.fields) {
    for (const std::string& used : core::expr_free_names(field.second)) {
      if (!waiting.count(used)) continue;
      bool skip = false;
      for (std::string_view n : own) skip = skip || n == used;
      for (const auto& p : decl.type_params) skip = skip || p.name == used;
      if (!skip) return true;
    }
  }
  return false;
}

// One try of a candidate class from its own source.
PyResult<Outcome> try_record_class(const Candidate& c, const AliasTable& aliases, RecordTable& records,
                                   const std::set<std::string, std::less<>>& waiting, ClassOrigins& origins) {
  // A failure that is an `Exception` only means "not now": the candidate is
  // tried again in the next sweep. Anything else ends the decoration.
  auto retry_unless_fatal = [](PyErr err) -> PyResult<Outcome> {
    if (!binding::pyerr_is_droppable(err)) return err;
    return Outcome::Retry;
  };
  Ref class_name = Ref::steal(PyObject_GetAttrString(c.cls.get(), "__name__"));
  if (!class_name) return retry_unless_fatal(fetch_pyerr());
  std::string name;
  if (!binding::utf8_of(class_name.get(), name)) return retry_unless_fatal(fetch_pyerr());
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  if (!inspect) return retry_unless_fatal(fetch_pyerr());
  Ref textwrap = Ref::steal(PyImport_ImportModule("textwrap"));
  if (!textwrap) return retry_unless_fatal(fetch_pyerr());
  Ref lines = Ref::steal(PyObject_CallMethod(inspect.get(), "getsourcelines", "O", c.cls.get()));
  if (!lines) {
    PyErr err = fetch_pyerr();
    if (!binding::pyerr_is_droppable(err)) return err;
    return Outcome::Dropped;  // no source (a class made by `type`, at a prompt)
  }
  if (!PyTuple_Check(lines.get()) || PyTuple_Size(lines.get()) != 2 || !PyList_Check(PyTuple_GetItem(lines.get(), 0))) {
    return Outcome::Retry;
  }
  std::string text;
  PyObject* list = PyTuple_GetItem(lines.get(), 0);
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    std::string line;
    if (!binding::utf8_of(PyList_GetItem(list, i), line)) return retry_unless_fatal(fetch_pyerr());
    text += line;
  }
  uint64_t first_line = PyLong_AsUnsignedLongLong(PyTuple_GetItem(lines.get(), 1));
  if (PyErr_Occurred()) return retry_unless_fatal(fetch_pyerr());
  Ref source = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!source) return retry_unless_fatal(fetch_pyerr());
  Ref dedented_obj = Ref::steal(PyObject_CallMethod(textwrap.get(), "dedent", "O", source.get()));
  if (!dedented_obj) return retry_unless_fatal(fetch_pyerr());
  std::string dedented;
  if (!binding::utf8_of(dedented_obj.get(), dedented)) return retry_unless_fatal(fetch_pyerr());
  Ref file_obj = Ref::steal(PyObject_CallMethod(inspect.get(), "getfile", "O", c.cls.get()));
  if (!file_obj) return retry_unless_fatal(fetch_pyerr());
  std::string file;
  if (!binding::utf8_of(file_obj.get(), file)) return retry_unless_fatal(fetch_pyerr());

  TRY_ASSIGN(SharedModule module, parse_types(dedented));
  auto lines_read = static_cast<uint64_t>(PyList_Size(list));
  const syntax::ClassDef* cls = module ? find_class(*module, name) : nullptr;
  if (!cls) {
    TRY_ASSIGN(std::optional<SourceLines> whole, source_from_decorator(inspect.get(), c.cls.get(), first_line));
    if (whole) {
      Ref whole_text = Ref::steal(
          PyUnicode_FromStringAndSize(whole->text.data(), static_cast<Py_ssize_t>(whole->text.size())));
      if (!whole_text) return retry_unless_fatal(fetch_pyerr());
      Ref whole_dedented = Ref::steal(PyObject_CallMethod(textwrap.get(), "dedent", "O", whole_text.get()));
      if (!whole_dedented) return retry_unless_fatal(fetch_pyerr());
      std::string whole_source;
      if (!binding::utf8_of(whole_dedented.get(), whole_source)) return retry_unless_fatal(fetch_pyerr());
      TRY_ASSIGN(SharedModule retried, parse_types(whole_source));
      if (const syntax::ClassDef* found = retried ? find_class(*retried, name) : nullptr) {
        module = std::move(retried);
        cls = found;
        text = std::move(whole->text);
        dedented = std::move(whole_source);
        first_line = whole->first_line;
        lines_read = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
        if (!text.empty() && text.back() != '\n') ++lines_read;
      }
    }
  }
  if (!cls) return Outcome::Dropped;
  const uint64_t indent = removed_indent(text, dedented);
  LoweringContext ctx = source_context(std::move(dedented), Symbol::intern(file), first_line, indent, aliases);
  PyResult<std::optional<RecordDecl>> decl = lower_field_annotations(ctx, *cls, records);
  if (!decl) return retry_unless_fatal(std::move(decl).error());
  if (!*decl) return Outcome::Dropped;
  std::string global_name;
  if (!binding::utf8_of(c.name.get(), global_name)) return retry_unless_fatal(fetch_pyerr());
  if (names_a_waiting_record(**decl, waiting, {name, global_name})) return Outcome::Retry;
  if (global_name != name && !records.count(name)) records.insert_or_assign(name, **decl);
  if (global_name == name) origins.insert_or_assign(name, ClassOrigin{std::move(file), first_line, first_line + lines_read - 1});
  records.insert_or_assign(std::move(global_name), std::move(**decl));
  return Outcome::Recorded;
}

// The class named in a qualified name "C.f": none for a plain function, a
// class nested in another, or anything defined inside a function.
std::optional<std::string> enclosing_class(const std::string& name, const std::string& qualname) {
  const std::string suffix = "." + name;
  if (qualname.size() <= suffix.size() || qualname.compare(qualname.size() - suffix.size(), suffix.size(), suffix)) {
    return std::nullopt;
  }
  std::string cls = qualname.substr(0, qualname.size() - suffix.size());
  if (cls.find('.') != std::string::npos || cls.find("<locals>") != std::string::npos) return std::nullopt;
  return cls;
}

// The class of that name that holds the method: the last one defined above
// it (a class defined again below is another class); the first one when
// none starts above it.
const syntax::ClassDef* enclosing_class_def(const syntax::Module& m, std::string_view name,
                                            const LoweringContext& file_ctx, uint64_t function_line) {
  const syntax::ClassDef* found = nullptr;
  for (const auto& s : m.body) {
    const auto* c = syntax::as<syntax::ClassDef>(s);
    if (!c || c->name != name) continue;
    if (found && line_of(file_ctx, s) >= function_line) break;
    found = c;
  }
  return found;
}

}  // namespace

PyResult<ModuleTypes> collect_module_types(const LoweringContext& ctx, const std::string& file_text,
                                           const std::string& name, const std::string& qualname,
                                           PyObject* globals) {
  ModuleTypes out;
  TRY_ASSIGN(SharedModule file, parse_types(file_text));
  // A file that does not parse is as good as unreadable.
  if (!file) return out;
  LoweringContext file_ctx = source_context(file_text, ctx.file, 1, 0, AliasTable());
  out.aliases = module_aliases(*file, FileOrder{file_ctx, ctx.first_line, {}});
  file_ctx.aliases = out.aliases;

  TRY_ASSIGN(std::vector<Candidate> candidates, record_candidates(globals));
  ClassOrigins origins;
  // The names of the candidates not recorded yet; once a sweep makes no
  // progress, nothing waits any more and a last sweep takes the classes
  // as they lower.
  bool waits = true;
  while (!candidates.empty()) {
    std::set<std::string, std::less<>> waiting;
    if (waits) {
      TRY_ASSIGN(waiting, candidate_names(candidates));
    }
    std::vector<Candidate> kept;
    bool progress = false;
    for (const Candidate& c : candidates) {
      TRY_ASSIGN(Outcome outcome, try_record_class(c, out.aliases, out.records, waiting, origins));
      if (outcome == Outcome::Recorded) {
        progress = true;
        if (waits) TRY(forget_candidate(c, waiting));
      }
      if (outcome == Outcome::Retry) kept.push_back(c);
    }
    candidates = std::move(kept);
    if (!progress) {
      if (!waits) break;
      waits = false;
    }
  }

  // Each class is lowered with the records as they stand where it is
  // defined. Of a name the file defines more than once, the function gets
  // the definition its global holds (it may be decorated long after a later
  // one ran), else the one it sees where it stands.
  RecordTable walked = out.records;
  FileOrder record_order{file_ctx, ctx.first_line, {}};
  for (const auto& s : file->body) {
    const auto* cls = syntax::as<syntax::ClassDef>(s);
    if (!cls) continue;
    TRY_ASSIGN(std::optional<RecordDecl> decl, lower_field_annotations(file_ctx, *cls, walked));
    if (!decl) continue;
    bool seen = false;
    if (auto live = origins.find(cls->name); live == origins.end()) {
      seen = record_order.seen(s, cls->name);
    } else if (live->second.file == ctx.file.str() && !origin_lines_known()) {
      // The nearest definition above the function, where there is one; else
      // the source `inspect` gave stands.
      seen = line_of(file_ctx, s) < record_order.function_line;
    } else if (live->second.file == ctx.file.str()) {
      // The class the name holds now is one of the file's: the definition
      // that lies within its source is the one.
      seen = line_of(file_ctx, s) >= live->second.first_line &&
             span_from_range(file_ctx, s.range.end, s.range.end).line <= live->second.last_line;
    }
    // A class the name holds now that is not one of the file's top-level
    // definitions (imported over the file's own, or defined in a block)
    // stays as read from its source.
    if (seen) out.records.insert_or_assign(cls->name, *decl);
    walked.insert_or_assign(cls->name, std::move(*decl));
  }

  if (std::optional<std::string> class_name = enclosing_class(name, qualname)) {
    if (const syntax::ClassDef* cls = enclosing_class_def(*file, *class_name, file_ctx, ctx.first_line)) {
      for (const auto& tp : cls->type_params) {
        TRY_ASSIGN(core::ImplicitParam p, lower_type_param(tp, span_from_range(file_ctx, tp.range)));
        out.class_type_params.push_back(std::move(p));
      }
    }
  }
  return out;
}

}  // namespace ormik::frontend
