// The `ast` adapter: runs `ast.parse` and copies the nodes that lowering
// reads into the plain tree of syntax.h.
//
// Node kinds are told apart by class identity (the classes are looked up
// once per parse). Positions become byte offsets into the parsed text:
// `ast` columns are UTF-8 byte offsets within their line, so an offset is
// the line's start plus the column. Two positions `ast` does not give are
// worked out from the text: a definition starts at its first decorator's
// `@`, and a comprehension clause at its `for` (or `async`).
//
// Only what lowering can read is converted; every other node becomes an
// `Other` with its range. Nesting is bounded: a node deeper than
// `syntax::kMaxNesting` is not entered, and the module records where that
// happened so the caller can refuse the source cleanly.
#include <string>
#include <vector>

#include "frontend/parser/source.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"
#include "platform/base/text.h"
#include "python/binding/error.h"
#include "python/binding/pyerr.h"
#include "python/binding/python.h"
#include "python/binding/ref.h"
#include "python/frontend/parser/ast_adapter.h"

namespace ormik::frontend {

namespace {

using binding::fetch_pyerr;
using binding::Ref;
using core::PyErr;
using core::PyResult;
using syntax::Range;

// Attribute names of `ast` nodes, interned once per process and kept.
struct FieldNames {
// Each name in this list is used twice: `ORMIK_DECLARE` turns it into a field of `FieldNames`, and
// `ORMIK_INTERN` turns it into the attribute string through `#n`. A field's identifier is
// therefore also the `ast` attribute it reads, and adding a name here is all it takes to make a
// new interned name available as `n_.name`.
#define ORMIK_AST_FIELDS(X)                                                                               \
  X(lineno) X(col_offset) X(end_lineno) X(end_col_offset) X(id) X(value) X(left) X(op) X(right) X(operand) \
  X(ops) X(comparators) X(test) X(body) X(orelse) X(attr) X(slice) X(lower) X(upper) X(step) X(func) X(args) \
  X(keywords) X(elt) X(generators) X(target) X(iter) X(ifs) X(is_async) X(elts) X(name) X(posonlyargs)       \
  X(vararg) X(kwonlyargs) X(kw_defaults) X(kwarg) X(defaults) X(arg) X(annotation) X(returns)                \
  X(decorator_list) X(type_params) X(default_value) X(targets) X(msg) X(offset) X(end_offset)
#define ORMIK_DECLARE(n) PyObject* n = nullptr;
  ORMIK_AST_FIELDS(ORMIK_DECLARE)
#undef ORMIK_DECLARE
};

// Built on the first successful call and cached in the static, so every later parse reuses the
// same interned strings; they are never released. If any intern fails, null comes back with the
// Python error still set, `names` stays null, and the next call tries again from the start.
const FieldNames* field_names() {
  static FieldNames* names = nullptr;
  if (names) return names;
  auto* made = new FieldNames;
#define ORMIK_INTERN(n)                                  \
  made->n = PyUnicode_InternFromString(#n);              \
  if (!made->n) {                                        \
    delete made;                                         \
    return nullptr;                                      \
  }
  ORMIK_AST_FIELDS(ORMIK_INTERN)
#undef ORMIK_INTERN
  names = made;
  return names;
}

// The `ast` classes of one parse. Kinds missing from the running
// interpreter (type parameters before 3.12) stay null.
struct Kinds {
  // `ast` itself plus its `parse` and `walk` functions, owned by this struct for the length of one
  // parse.
  Ref module_ast, parse, walk;
  PyObject* NamedExpr = nullptr;
  PyObject *Module = nullptr, *Expression = nullptr;
  PyObject *Name = nullptr, *Constant = nullptr, *BinOp = nullptr, *UnaryOp = nullptr, *Compare = nullptr,
           *IfExp = nullptr, *Attribute = nullptr, *Subscript = nullptr, *Slice = nullptr, *Call = nullptr,
           *ListComp = nullptr, *List = nullptr, *Tuple = nullptr, *Starred = nullptr;
  PyObject *FunctionDef = nullptr, *AsyncFunctionDef = nullptr, *ClassDef = nullptr, *Expr = nullptr,
           *Return = nullptr, *Assign = nullptr, *AnnAssign = nullptr;
  PyObject *TypeVar = nullptr, *TypeVarTuple = nullptr, *ParamSpec = nullptr;
  // The operator tables are sized to the syntax tree's enums: 13 binary, 4 unary and 10 comparison
  // operators. A class's index in its table is the enum value that `op_kind` produces.
  PyObject* binops[13] = {};
  PyObject* unaryops[4] = {};
  PyObject* cmpops[10] = {};
  // Holds the references behind every raw class pointer above, so those pointers stay valid for as
  // long as this `Kinds` lives.
  std::vector<Ref> owned;
};

// Runs once per parse. Imports `ast` and looks up `parse`, `walk` and every node and operator
// class that the reader compares types against. The first failure comes back as the fetched Python
// error.
PyResult<Kinds> load_kinds() {
  Kinds k;
  k.module_ast = Ref::steal(PyImport_ImportModule("ast"));
  if (!k.module_ast) return fetch_pyerr();
  k.parse = Ref::steal(PyObject_GetAttrString(k.module_ast.get(), "parse"));
  if (!k.parse) return fetch_pyerr();
  k.walk = Ref::steal(PyObject_GetAttrString(k.module_ast.get(), "walk"));
  if (!k.walk) return fetch_pyerr();
  k.owned.reserve(64);
  // Stores a new reference to the class in `slot` and keeps it alive in `owned`. For an optional
  // kind, only an AttributeError counts as "absent": the slot stays null and the load succeeds.
  // Any other failure returns false with the error still set, and the caller fetches it.
  auto load = [&](const char* name, PyObject*& slot, bool optional) -> bool {
    PyObject* cls = PyObject_GetAttrString(k.module_ast.get(), name);
    if (!cls) {
      if (optional && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return true;
      }
      return false;
    }
    k.owned.push_back(Ref::steal(cls));
    slot = cls;
    return true;
  };
  struct Entry {
    const char* name;
    PyObject** slot;
  };
  // `NamedExpr` is required here because `first_named_expr` compares against it on every
  // expression statement.
  const Entry required[] = {
      {"Module", &k.Module},       {"Expression", &k.Expression},   {"Name", &k.Name},
      {"Constant", &k.Constant},   {"BinOp", &k.BinOp},             {"UnaryOp", &k.UnaryOp},
      {"Compare", &k.Compare},     {"IfExp", &k.IfExp},             {"Attribute", &k.Attribute},
      {"Subscript", &k.Subscript}, {"Slice", &k.Slice},             {"Call", &k.Call},
      {"ListComp", &k.ListComp},   {"List", &k.List},               {"Tuple", &k.Tuple},
      {"Starred", &k.Starred},     {"FunctionDef", &k.FunctionDef}, {"AsyncFunctionDef", &k.AsyncFunctionDef},
      {"ClassDef", &k.ClassDef},   {"Expr", &k.Expr},               {"Return", &k.Return},
      {"Assign", &k.Assign},       {"AnnAssign", &k.AnnAssign},     {"NamedExpr", &k.NamedExpr},
  };
  for (const Entry& e : required)
    if (!load(e.name, *e.slot, false)) return fetch_pyerr();
  const Entry optional[] = {{"TypeVar", &k.TypeVar}, {"TypeVarTuple", &k.TypeVarTuple}, {"ParamSpec", &k.ParamSpec}};
  for (const Entry& e : optional)
    if (!load(e.name, *e.slot, true)) return fetch_pyerr();
  // In the order of the syntax tree's enums.
  const char* binops[] = {"Add",    "Sub",    "Mult",  "MatMult", "Div",    "Mod",     "Pow",
                          "LShift", "RShift", "BitOr", "BitXor",  "BitAnd", "FloorDiv"};
  for (size_t i = 0; i < std::size(binops); ++i)
    if (!load(binops[i], k.binops[i], false)) return fetch_pyerr();
  const char* unaryops[] = {"Invert", "Not", "UAdd", "USub"};
  for (size_t i = 0; i < std::size(unaryops); ++i)
    if (!load(unaryops[i], k.unaryops[i], false)) return fetch_pyerr();
  const char* cmpops[] = {"Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "Is", "IsNot", "In", "NotIn"};
  for (size_t i = 0; i < std::size(cmpops); ++i)
    if (!load(cmpops[i], k.cmpops[i], false)) return fetch_pyerr();
  return k;
}

// Nodes are matched by exact class identity against `Kinds`, so an instance of a subclass of an
// `ast` class would not match its base.
PyObject* type_of(PyObject* o) { return reinterpret_cast<PyObject*>(Py_TYPE(o)); }

// The name of a node's `ast` class; empty when it cannot be read.
std::string class_name(PyObject* node) {
  Ref name = Ref::steal(PyObject_GetAttrString(type_of(node), "__name__"));
  std::string out;
  if (!name || !binding::utf8_of(name.get(), out)) PyErr_Clear();
  return out;
}

// The backslash counts as blank so that a line continuation between `for` and a comprehension's
// target is skipped like whitespace.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\\'; }

// Walks one `ast` tree and builds the syntax tree. `Kinds` and `FieldNames` are borrowed and must
// outlive the reader. The reader keeps the line-start offsets of `text`, the current expression
// depth, and where nesting first went too deep.
class Reader {
 public:
  Reader(std::string_view text, const Kinds& k, const FieldNames& n)
      : text_(text), starts_(line_starts(text)), k_(k), n_(n) {}

  // Both results are meaningful only after `module` or `expr` has run, because only `expr` records
  // them.
  std::optional<Range> too_deep() const { return too_deep_; }
  bool too_deep_for_stack() const { return too_deep_for_stack_; }

  // The parse mode picks the scope of the top-level statements: `Function` reads full function
  // definitions, while `Module` reads only assignments and classes.
  PyResult<syntax::Module> module(PyObject* tree, ParseMode mode) {
    syntax::Module m;
    TRY_ASSIGN(m.body, stmts(tree, mode == ParseMode::Function ? Scope::FunctionSource : Scope::ModuleTop));
    m.too_deep = too_deep_;
    m.too_deep_for_stack = too_deep_for_stack_;
    return m;
  }

  PyResult<syntax::Expr> expr(PyObject* node);

 private:
  // Where a statement stands decides what of it is converted.
  enum class Scope { FunctionSource, FunctionBody, ModuleTop, ClassBody };

  // ---- attribute reads
  PyResult<Ref> get(PyObject* o, PyObject* name) {
    Ref r = Ref::steal(PyObject_GetAttr(o, name));
    if (!r) return fetch_pyerr();
    return r;
  }
  // A field that may be None, or missing on older interpreters.
  PyResult<Ref> get_optional(PyObject* o, PyObject* name) {
    // A missing attribute and a `None` value both come back as an empty `Ref`, so callers cannot
    // and need not tell them apart. Any other exception is fetched as an error.
    Ref r = Ref::steal(PyObject_GetAttr(o, name));
    if (!r) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_pyerr();
      PyErr_Clear();
      return Ref();
    }
    if (r.get() == Py_None) return Ref();
    return r;
  }
  // A `None` value reads as 0, which `offset` maps to byte 0.
  PyResult<long long> get_int(PyObject* o, PyObject* name) {
    TRY_ASSIGN(Ref r, get(o, name));
    if (r.get() == Py_None) return 0LL;
    long long v = PyLong_AsLongLong(r.get());
    if (v == -1 && PyErr_Occurred()) return fetch_pyerr();
    return v;
  }
  PyResult<std::string> get_str(PyObject* o, PyObject* name) {
    TRY_ASSIGN(Ref r, get(o, name));
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(r.get(), &size);
    if (!p) return fetch_pyerr();
    return std::string(p, static_cast<size_t>(size));
  }
  // The items of a list field, borrowed from `holder`.
  PyResult<std::vector<PyObject*>> get_list(PyObject* o, PyObject* name, Ref& holder) {
    TRY_ASSIGN(holder, get(o, name));
    if (!PyList_Check(holder.get())) return core::pyerr_from_str("`ast` node field is not a list");
    const Py_ssize_t size = PyList_Size(holder.get());
    std::vector<PyObject*> items;
    items.reserve(static_cast<size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) items.push_back(PyList_GetItem(holder.get(), i));
    return items;
  }

  // ---- positions
  uint32_t offset(long long lineno, long long col) const {
    if (lineno < 1) return 0;
    if (static_cast<size_t>(lineno) > starts_.size()) return static_cast<uint32_t>(text_.size());
    long long at = static_cast<long long>(starts_[static_cast<size_t>(lineno - 1)]) + (col < 0 ? 0 : col);
    return static_cast<uint32_t>(std::min<long long>(at, static_cast<long long>(text_.size())));
  }
  // The start always exists. The end is used only when both end fields are present and non-None;
  // otherwise the range is empty at its start. The end is never allowed before the start.
  PyResult<Range> range_of(PyObject* node) {
    TRY_ASSIGN(long long line, get_int(node, n_.lineno));
    TRY_ASSIGN(long long col, get_int(node, n_.col_offset));
    TRY_ASSIGN(Ref end_line, get_optional(node, n_.end_lineno));
    TRY_ASSIGN(Ref end_col, get_optional(node, n_.end_col_offset));
    Range r;
    r.start = offset(line, col);
    r.end = r.start;
    if (end_line && end_col) {
      long long el = PyLong_AsLongLong(end_line.get());
      long long ec = PyLong_AsLongLong(end_col.get());
      if (PyErr_Occurred()) return fetch_pyerr();
      r.end = std::max(r.start, offset(el, ec));
    }
    return r;
  }
  // Back from `pos` over blanks (and opening parentheses when asked).
  uint32_t skip_back(uint32_t pos, bool parens) const {
    while (pos > 0 && (is_blank(text_[pos - 1]) || (parens && text_[pos - 1] == '('))) --pos;
    return pos;
  }
  // True when the `word.size()` bytes ending at `pos` spell `word`, and false when `pos` is too
  // near the start of the text. What comes before those bytes is not checked.
  bool word_before(uint32_t pos, std::string_view word) const {
    return pos >= word.size() && text_.substr(pos - word.size(), word.size()) == word;
  }

  // ---- children
  PyResult<syntax::ExprBox> child(PyObject* node, PyObject* name) {
    TRY_ASSIGN(Ref c, get(node, name));
    TRY_ASSIGN(syntax::Expr e, expr(c.get()));
    return syntax::ExprBox(std::move(e));
  }
  // A field that is `None` or missing becomes `std::nullopt` instead of an error, as a slice's
  // omitted bounds need.
  PyResult<std::optional<syntax::ExprBox>> optional_child(PyObject* node, PyObject* name) {
    TRY_ASSIGN(Ref c, get_optional(node, name));
    if (!c) return std::optional<syntax::ExprBox>();
    TRY_ASSIGN(syntax::Expr e, expr(c.get()));
    return std::optional<syntax::ExprBox>(syntax::ExprBox(std::move(e)));
  }
  PyResult<syntax::ExprList> children(PyObject* node, PyObject* name) {
    Ref holder;
    TRY_ASSIGN(std::vector<PyObject*> items, get_list(node, name, holder));
    syntax::ExprList out;
    out.reserve(items.size());
    for (PyObject* item : items) {
      TRY_ASSIGN(syntax::Expr e, expr(item));
      out.push_back(std::move(e));
    }
    return out;
  }
  // The range of the first `name := value` anywhere inside the node, also
  // inside the parts that are kept only as their range.
  PyResult<std::optional<Range>> first_named_expr(PyObject* node) {
    Ref nodes = Ref::steal(PyObject_CallFunctionObjArgs(k_.walk.get(), node, nullptr));
    if (!nodes) return fetch_pyerr();
    Ref it = Ref::steal(PyObject_GetIter(nodes.get()));
    if (!it) return fetch_pyerr();
    while (Ref n = Ref::steal(PyIter_Next(it.get()))) {
      // Only an exact `NamedExpr` counts; every other node is dropped and the walk moves on.
      if (type_of(n.get()) != k_.NamedExpr) continue;
      TRY_ASSIGN(Range r, range_of(n.get()));
      return std::optional<Range>(r);
    }
    // `PyIter_Next` returns null both at the end of the walk and on failure, and only the error
    // indicator tells the two apart.
    if (PyErr_Occurred()) return fetch_pyerr();
    return std::optional<Range>();
  }
  // A node kept only as its range (a field lowering never reads).
  PyResult<syntax::Expr> opaque(PyObject* node) {
    TRY_ASSIGN(Range r, range_of(node));
    return syntax::Expr{syntax::Other{}, r};
  }

  // Looks up the operator node's class in `table`; its index is cast to the enum `E`. A class not
  // found in the table is an error rather than an `Other`, because every operator that `ast` can
  // produce is loaded.
  template <size_t N, class E>
  PyResult<E> op_kind(PyObject* op, PyObject* const (&table)[N]) {
    PyObject* t = type_of(op);
    for (size_t i = 0; i < N; ++i)
      if (table[i] == t) return static_cast<E>(i);
    return core::pyerr_from_str("unknown `ast` operator");
  }

  PyResult<syntax::Constant> constant(PyObject* node, bool& known);
  PyResult<syntax::Comprehension> comprehension(PyObject* node);
  // Converts the `body` list of `node`. This serves a `Module` node as well as function and class
  // definitions.
  PyResult<syntax::StmtList> stmts(PyObject* node, Scope scope);
  // What a node that lowering does not read was: its class, or for
  // `and`/`or` its operator's.
  PyResult<std::string> other_kind(PyObject* node);
  PyResult<syntax::Stmt> stmt(PyObject* node, Scope scope);
  PyResult<syntax::FunctionDef> function_def(PyObject* node, Range range);
  PyResult<std::vector<syntax::Parameter>> parameters(PyObject* args, PyObject* field);
  PyResult<std::vector<syntax::TypeParam>> type_params(PyObject* node);

  std::string_view text_;
  // Computed once per reader from the whole text and shared by every position conversion.
  std::vector<uint32_t> starts_;
  const Kinds& k_;
  const FieldNames& n_;
  // The number of `expr` calls currently active. `Level` in `expr` keeps it balanced.
  uint32_t depth_ = 0;
  // Only the first spot where nesting was cut off is kept; later ones are ignored.
  std::optional<Range> too_deep_;
  // True when that cut came from a low stack while the depth was still under `kMaxNesting`.
  bool too_deep_for_stack_ = false;
};

// Sets `known` to false for a constant value of a kind not handled below; the caller then leaves
// the node as `Other`. For `Complex` and `Bytes` only the kind is recorded, with no value.
PyResult<syntax::Constant> Reader::constant(PyObject* node, bool& known) {
  TRY_ASSIGN(Ref value, get(node, n_.value));
  PyObject* o = value.get();
  syntax::Constant c;
  known = true;
  using K = syntax::ConstKind;
  // `bool` is a subclass of `int`: it is tested first.
  if (o == Py_None) {
    c.kind = K::None;
  } else if (PyBool_Check(o)) {
    c.kind = K::Bool;
    c.bool_value = o == Py_True;
  } else if (PyLong_Check(o)) {
    c.kind = K::Int;
    int overflow = 0;
    // An integer outside the signed 64-bit range sets `fits_i64` false and leaves `int_value`
    // untouched; it is not an error.
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) {
      c.fits_i64 = false;
    } else if (v == -1 && PyErr_Occurred()) {
      return fetch_pyerr();
    } else {
      c.int_value = v;
    }
  } else if (PyFloat_Check(o)) {
    c.kind = K::Float;
    c.float_value = PyFloat_AsDouble(o);
  } else if (PyComplex_Check(o)) {
    c.kind = K::Complex;
  } else if (PyUnicode_Check(o)) {
    c.kind = K::Str;
    Py_ssize_t size = 0;
    const char* p = PyUnicode_AsUTF8AndSize(o, &size);
    if (p) {
      c.text.assign(p, static_cast<size_t>(size));
    } else if (PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) {
      // The constant stays a `Str` with empty text and `valid_text` false, so the string is
      // refused later rather than failing the parse.
      PyErr_Clear();  // a lone surrogate: no UTF-8 form
      c.valid_text = false;
    } else {
      return fetch_pyerr();
    }
  } else if (PyBytes_Check(o)) {
    c.kind = K::Bytes;
  } else if (o == Py_Ellipsis) {
    c.kind = K::Ellipsis;
  } else {
    known = false;
  }
  return c;
}

// Converts one comprehension clause's target, iterable, conditions and async flag, then works out
// the clause's range from the text around the target.
PyResult<syntax::Comprehension> Reader::comprehension(PyObject* node) {
  TRY_ASSIGN(syntax::ExprBox target, child(node, n_.target));
  TRY_ASSIGN(syntax::ExprBox iter, child(node, n_.iter));
  TRY_ASSIGN(syntax::ExprList ifs, children(node, n_.ifs));
  TRY_ASSIGN(long long is_async, get_int(node, n_.is_async));
  syntax::Comprehension c{std::move(target), std::move(iter), std::move(ifs), is_async != 0, {}};
  // `ast` gives a clause no position: it runs from its `for` (or `async`)
  // to the end of its last condition or of its iterable.
  uint32_t start = c.target->range.start;
  // Example: in "[x for y in z]" the target `y` starts at 7. Stepping back over the blank gives 6,
  // and "for" ends there, so the start becomes 3. With no conditions, the end is the end of `z`,
  // 13, so the range is 3..13. Opening parentheses are skipped as well, so "for (y)" still finds
  // `for`.
  uint32_t before = skip_back(start, true);
  if (word_before(before, "for")) {
    start = before - 3;
    uint32_t before_for = skip_back(start, false);
    // `async` is looked for only when the clause is async, and only in front of the `for` that was
    // found. If no `for` is found, the clause starts at its target.
    if (c.is_async && word_before(before_for, "async")) start = before_for - 5;
  }
  c.range = {start, c.ifs.empty() ? c.iter->range.end : c.ifs.back().range.end};
  return c;
}

// Converts one expression node into `syntax::Expr`, keeping its range. Every kind that lowering
// does not read becomes `Other`, labelled with its class name.
PyResult<syntax::Expr> Reader::expr(PyObject* node) {
  TRY_ASSIGN(Range range, range_of(node));
  syntax::Expr out{syntax::Other{}, range};
  // A thread with a small stack runs out well before the level cap.
  if (depth_ >= syntax::kMaxNesting || stack_is_low()) [[unlikely]] {
    // Once nesting goes too deep, the node becomes an `Other` with no kind, its children are never
    // read, and the walk continues with the node's siblings.
    if (!too_deep_) {
      too_deep_ = range;
      too_deep_for_stack_ = depth_ < syntax::kMaxNesting;
    }
    return out;
  }
  // Decrements the depth on every exit, including the early returns that `TRY_ASSIGN` makes on
  // errors. Without it, one failed child would leave the depth too high for the rest of the tree.
  struct Level {
    uint32_t& depth;
    ~Level() { --depth; }
  } level{++depth_};

  PyObject* t = type_of(node);
  if (t == k_.Name) {
    TRY_ASSIGN(std::string id, get_str(node, n_.id));
    out.v = syntax::Name{std::move(id)};
  } else if (t == k_.Constant) {
    bool known = false;
    TRY_ASSIGN(syntax::Constant c, constant(node, known));
    // A constant of a kind that `constant` does not handle stays an `Other` with an empty kind.
    if (known) out.v = std::move(c);
  } else if (t == k_.BinOp) {
    TRY_ASSIGN(syntax::ExprBox left, child(node, n_.left));
    TRY_ASSIGN(Ref op, get(node, n_.op));
    // The extra parentheses keep the comma in the template arguments from splitting the macro's
    // arguments.
    TRY_ASSIGN(syntax::BinOpKind kind, (op_kind<13, syntax::BinOpKind>(op.get(), k_.binops)));
    TRY_ASSIGN(syntax::ExprBox right, child(node, n_.right));
    out.v = syntax::BinOp{kind, std::move(left), std::move(right)};
  } else if (t == k_.UnaryOp) {
    TRY_ASSIGN(Ref op, get(node, n_.op));
    TRY_ASSIGN(syntax::UnaryOpKind kind, (op_kind<4, syntax::UnaryOpKind>(op.get(), k_.unaryops)));
    TRY_ASSIGN(syntax::ExprBox operand, child(node, n_.operand));
    out.v = syntax::UnaryOp{kind, std::move(operand)};
  } else if (t == k_.Compare) {
    TRY_ASSIGN(syntax::ExprBox left, child(node, n_.left));
    Ref holder;
    // The operator nodes are borrowed from `holder`, which is kept alive until every operator has
    // been matched.
    TRY_ASSIGN(std::vector<PyObject*> ops, get_list(node, n_.ops, holder));
    std::vector<syntax::CmpOpKind> kinds;
    for (PyObject* op : ops) {
      TRY_ASSIGN(syntax::CmpOpKind kind, (op_kind<10, syntax::CmpOpKind>(op, k_.cmpops)));
      kinds.push_back(kind);
    }
    TRY_ASSIGN(syntax::ExprList comparators, children(node, n_.comparators));
    out.v = syntax::Compare{std::move(left), std::move(kinds), std::move(comparators)};
  } else if (t == k_.IfExp) {
    TRY_ASSIGN(syntax::ExprBox test, child(node, n_.test));
    TRY_ASSIGN(syntax::ExprBox body, child(node, n_.body));
    TRY_ASSIGN(syntax::ExprBox orelse, child(node, n_.orelse));
    out.v = syntax::IfExp{std::move(test), std::move(body), std::move(orelse)};
  } else if (t == k_.Attribute) {
    TRY_ASSIGN(syntax::ExprBox value, child(node, n_.value));
    TRY_ASSIGN(std::string attr, get_str(node, n_.attr));
    out.v = syntax::Attribute{std::move(value), std::move(attr)};
  } else if (t == k_.Subscript) {
    TRY_ASSIGN(syntax::ExprBox value, child(node, n_.value));
    TRY_ASSIGN(syntax::ExprBox index, child(node, n_.slice));
    out.v = syntax::Subscript{std::move(value), std::move(index)};
  } else if (t == k_.Slice) {
    syntax::Slice s;
    TRY_ASSIGN(s.lower, optional_child(node, n_.lower));
    TRY_ASSIGN(s.upper, optional_child(node, n_.upper));
    TRY_ASSIGN(s.step, optional_child(node, n_.step));
    out.v = std::move(s);
  } else if (t == k_.Call) {
    TRY_ASSIGN(syntax::ExprBox func, child(node, n_.func));
    TRY_ASSIGN(syntax::ExprList args, children(node, n_.args));
    Ref holder;
    TRY_ASSIGN(std::vector<PyObject*> keywords, get_list(node, n_.keywords, holder));
    // Only whether the call has any keyword arguments is recorded; their names and values are not
    // converted.
    out.v = syntax::Call{std::move(func), std::move(args), !keywords.empty()};
  } else if (t == k_.ListComp) {
    TRY_ASSIGN(syntax::ExprBox elt, child(node, n_.elt));
    Ref holder;
    TRY_ASSIGN(std::vector<PyObject*> gens, get_list(node, n_.generators, holder));
    std::vector<syntax::Comprehension> generators;
    for (PyObject* g : gens) {
      TRY_ASSIGN(syntax::Comprehension c, comprehension(g));
      generators.push_back(std::move(c));
    }
    out.v = syntax::ListComp{std::move(elt), std::move(generators)};
  } else if (t == k_.List) {
    TRY_ASSIGN(syntax::ExprList elts, children(node, n_.elts));
    out.v = syntax::List{std::move(elts)};
  } else if (t == k_.Tuple) {
    TRY_ASSIGN(syntax::ExprList elts, children(node, n_.elts));
    out.v = syntax::Tuple{std::move(elts)};
  } else if (t == k_.Starred) {
    TRY_ASSIGN(syntax::ExprBox value, child(node, n_.value));
    out.v = syntax::Starred{std::move(value)};
  } else {
    TRY_ASSIGN(std::string kind, other_kind(node));
    out.v = syntax::Other{std::move(kind)};
  }
  return out;
}

// `and` and `or` are both `BoolOp`, so the operator's class name ("And" or "Or") is reported
// instead, which tells them apart.
PyResult<std::string> Reader::other_kind(PyObject* node) {
  std::string kind = class_name(node);
  if (kind == "BoolOp") {
    TRY_ASSIGN(Ref op, get(node, n_.op));
    kind = class_name(op.get());
  }
  return kind;
}

PyResult<syntax::StmtList> Reader::stmts(PyObject* node, Scope scope) {
  Ref holder;
  TRY_ASSIGN(std::vector<PyObject*> items, get_list(node, n_.body, holder));
  syntax::StmtList out;
  out.reserve(items.size());
  for (PyObject* item : items) {
    TRY_ASSIGN(syntax::Stmt s, stmt(item, scope));
    out.push_back(std::move(s));
  }
  return out;
}

// Converts each `arg` node of one parameter list (`posonlyargs`, `args` or `kwonlyargs`) into its
// name, its annotation when present, and its range. Defaults are filled in later by
// `function_def`.
PyResult<std::vector<syntax::Parameter>> Reader::parameters(PyObject* args, PyObject* field) {
  Ref holder;
  TRY_ASSIGN(std::vector<PyObject*> items, get_list(args, field, holder));
  std::vector<syntax::Parameter> out;
  for (PyObject* a : items) {
    syntax::Parameter p;
    TRY_ASSIGN(p.name, get_str(a, n_.arg));
    TRY_ASSIGN(Ref ann, get_optional(a, n_.annotation));
    if (ann) {
      TRY_ASSIGN(syntax::Expr e, expr(ann.get()));
      p.annotation = std::move(e);
    }
    TRY_ASSIGN(p.range, range_of(a));
    out.push_back(std::move(p));
  }
  return out;
}

// A missing or `None` `type_params` field gives no type parameters. A parameter that is neither
// `TypeVarTuple` nor `ParamSpec` keeps the default `kind` of `syntax::TypeParam`. Only the
// presence of a non-None default is recorded.
PyResult<std::vector<syntax::TypeParam>> Reader::type_params(PyObject* node) {
  std::vector<syntax::TypeParam> out;
  TRY_ASSIGN(Ref list, get_optional(node, n_.type_params));
  if (!list) return out;
  if (!PyList_Check(list.get())) return core::pyerr_from_str("`ast` node field is not a list");
  for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
    PyObject* tp = PyList_GetItem(list.get(), i);
    syntax::TypeParam p;
    PyObject* t = type_of(tp);
    if (t == k_.TypeVarTuple) {
      p.kind = syntax::TypeParamKind::TypeVarTuple;
    } else if (t == k_.ParamSpec) {
      p.kind = syntax::TypeParamKind::ParamSpec;
    }
    TRY_ASSIGN(p.name, get_str(tp, n_.name));
    TRY_ASSIGN(Ref def, get_optional(tp, n_.default_value));
    p.has_default = static_cast<bool>(def);
    TRY_ASSIGN(p.range, range_of(tp));
    out.push_back(std::move(p));
  }
  return out;
}

PyResult<syntax::FunctionDef> Reader::function_def(PyObject* node, Range range) {
  syntax::FunctionDef f;
  TRY_ASSIGN(f.name, get_str(node, n_.name));
  TRY_ASSIGN(f.type_params, type_params(node));
  TRY_ASSIGN(Ref args, get(node, n_.args));
  TRY_ASSIGN(f.posonly, parameters(args.get(), n_.posonlyargs));
  TRY_ASSIGN(f.args, parameters(args.get(), n_.args));
  TRY_ASSIGN(f.kwonly, parameters(args.get(), n_.kwonlyargs));
  // Defaults belong to the last positional parameters, and to the
  // keyword-only ones whose entry in kw_defaults is not None.
  Ref holder;
  TRY_ASSIGN(std::vector<PyObject*> defaults, get_list(args.get(), n_.defaults, holder));
  const size_t positional = f.posonly.size() + f.args.size();
  // Example: one positional-only parameter, two ordinary ones and two defaults give positional =
  // 3, and `i` runs over 1 and 2, marking both of `f.args`. `std::min` keeps the start at 0 when
  // there are more defaults than parameters.
  for (size_t i = positional - std::min(positional, defaults.size()); i < positional; ++i) {
    (i < f.posonly.size() ? f.posonly[i] : f.args[i - f.posonly.size()]).has_default = true;
  }
  Ref kw_holder;
  TRY_ASSIGN(std::vector<PyObject*> kw_defaults, get_list(args.get(), n_.kw_defaults, kw_holder));
  // `kw_defaults` has one entry per keyword-only parameter, matched by index; a `None` entry means
  // that parameter has no default.
  for (size_t i = 0; i < f.kwonly.size() && i < kw_defaults.size(); ++i) {
    f.kwonly[i].has_default = kw_defaults[i] != Py_None;
  }
  TRY_ASSIGN(Ref vararg, get_optional(args.get(), n_.vararg));
  TRY_ASSIGN(Ref kwarg, get_optional(args.get(), n_.kwarg));
  f.has_vararg = static_cast<bool>(vararg);
  f.has_kwarg = static_cast<bool>(kwarg);
  TRY_ASSIGN(Ref returns, get_optional(node, n_.returns));
  if (returns) {
    TRY_ASSIGN(syntax::Expr e, expr(returns.get()));
    f.returns = std::move(e);
  }
  Ref dec_holder;
  TRY_ASSIGN(std::vector<PyObject*> decorators, get_list(node, n_.decorator_list, dec_holder));
  for (PyObject* d : decorators) {
    TRY_ASSIGN(Range r, range_of(d));
    f.decorators.push_back(r);
  }
  // The definition's range starts at its first decorator's `@`.
  f.range = range;
  if (!f.decorators.empty()) {
    // Example: for "@deco\ndef f()", the decorator expression starts at 1 and the byte before it
    // is '@', so the definition starts at 0. When no '@' sits directly before the decorator after
    // skipping blanks, the decorator's own start is used instead.
    uint32_t at = skip_back(f.decorators.front().start, false);
    f.range.start = at > 0 && text_[at - 1] == '@' ? at - 1 : f.decorators.front().start;
  }
  // The body is read in `FunctionBody` scope, where a nested definition becomes an `OtherStmt` and
  // is not converted.
  TRY_ASSIGN(f.body, stmts(node, Scope::FunctionBody));
  return f;
}

// What gets converted depends on `scope`. Statements the scope does not read stay `OtherStmt`:
// with an empty kind in source, module and class scope, and labelled with their class name inside
// a function body.
PyResult<syntax::Stmt> Reader::stmt(PyObject* node, Scope scope) {
  TRY_ASSIGN(Range range, range_of(node));
  syntax::Stmt out{syntax::OtherStmt{}, range};
  PyObject* t = type_of(node);
  switch (scope) {
    case Scope::FunctionSource:
      if (t == k_.FunctionDef || t == k_.AsyncFunctionDef) {
        TRY_ASSIGN(syntax::FunctionDef f, function_def(node, range));
        // The statement's range is widened to the definition's range, so it starts at the first
        // decorator.
        out.range = f.range;
        out.v = std::move(f);
      }
      return out;
    case Scope::FunctionBody:
      if (t == k_.Expr) {
        TRY_ASSIGN(Ref value, get(node, n_.value));
        TRY_ASSIGN(syntax::Expr e, expr(value.get()));
        // Searched separately because parts of `e` may have been kept only as `Other` or cut off
        // by depth, and an assignment expression there would otherwise go unseen.
        TRY_ASSIGN(std::optional<Range> named, first_named_expr(value.get()));
        out.v = syntax::ExprStmt{std::move(e), named};
      } else if (t == k_.Return) {
        syntax::Return r;
        TRY_ASSIGN(Ref value, get_optional(node, n_.value));
        if (value) {
          TRY_ASSIGN(syntax::Expr e, expr(value.get()));
          r.value = std::move(e);
        }
        out.v = std::move(r);
      } else if (t == k_.Assign) {
        TRY_ASSIGN(syntax::ExprList targets, children(node, n_.targets));
        TRY_ASSIGN(Ref value, get(node, n_.value));
        TRY_ASSIGN(syntax::Expr e, expr(value.get()));
        out.v = syntax::Assign{std::move(targets), std::move(e)};
      } else if (t == k_.AnnAssign) {
        // The annotation of a local plays no part in lowering.
        TRY_ASSIGN(Ref target, get(node, n_.target));
        TRY_ASSIGN(syntax::Expr target_e, expr(target.get()));
        TRY_ASSIGN(Ref ann, get(node, n_.annotation));
        TRY_ASSIGN(syntax::Expr ann_e, opaque(ann.get()));
        syntax::AnnAssign a{std::move(target_e), std::move(ann_e), std::nullopt};
        TRY_ASSIGN(Ref value, get_optional(node, n_.value));
        if (value) {
          TRY_ASSIGN(syntax::Expr e, expr(value.get()));
          a.value = std::move(e);
        }
        out.v = std::move(a);
      } else {
        out.v = syntax::OtherStmt{class_name(node)};
      }
      return out;
    case Scope::ModuleTop:
      if (t == k_.Assign) {
        // Only `Name = Name` can define an alias: other values stay opaque,
        // which keeps a large literal at module level cheap.
        TRY_ASSIGN(syntax::ExprList targets, children(node, n_.targets));
        TRY_ASSIGN(Ref value, get(node, n_.value));
        syntax::Expr e;
        if (type_of(value.get()) == k_.Name) {
          TRY_ASSIGN(e, expr(value.get()));
        } else {
          TRY_ASSIGN(e, opaque(value.get()));
        }
        out.v = syntax::Assign{std::move(targets), std::move(e)};
      } else if (t == k_.ClassDef) {
        syntax::ClassDef c;
        TRY_ASSIGN(c.name, get_str(node, n_.name));
        TRY_ASSIGN(c.type_params, type_params(node));
        TRY_ASSIGN(c.body, stmts(node, Scope::ClassBody));
        out.v = std::move(c);
      }
      return out;
    // A class field's annotation is converted in full, unlike a local's annotation in a function
    // body, because the field's type is what module scope is read for.
    case Scope::ClassBody:
      if (t == k_.AnnAssign) {
        // A field: its default value plays no part.
        TRY_ASSIGN(Ref target, get(node, n_.target));
        TRY_ASSIGN(syntax::Expr target_e, expr(target.get()));
        TRY_ASSIGN(Ref ann, get(node, n_.annotation));
        TRY_ASSIGN(syntax::Expr ann_e, expr(ann.get()));
        out.v = syntax::AnnAssign{std::move(target_e), std::move(ann_e), std::nullopt};
      }
      return out;
  }
  // Reached only for a `scope` value outside the enum, since every case above returns.
  return out;
}

// A syntax error's message and byte range. `SyntaxError` positions count
// characters (from 1) within their line; ranges here are bytes.
std::string describe_syntax_error(PyObject* error, std::string_view text, const FieldNames& n) {
  auto read_int = [&](PyObject* name) -> long long {
    Ref v = Ref::steal(PyObject_GetAttr(error, name));
    long long out = v && PyLong_Check(v.get()) ? PyLong_AsLongLong(v.get()) : 0;
    PyErr_Clear();
    return out;
  };
  std::string message = "invalid syntax";
  if (Ref msg = Ref::steal(PyObject_GetAttr(error, n.msg)); msg && PyUnicode_Check(msg.get())) {
    Py_ssize_t size = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(msg.get(), &size)) message.assign(p, static_cast<size_t>(size));
  }
  PyErr_Clear();
  const std::vector<uint32_t> starts = line_starts(text);
  // Turns a 1-based character column into a byte offset within its line. A column of 1 or less
  // gives the line's first byte. For example, column 3 on the line "aé = (" asks for the offset of
  // the third character, after 'a' and the two-byte 'é', which is 3. A line outside the text gives
  // the text's length.
  auto byte_at = [&](long long line, long long column) -> uint32_t {
    if (line < 1 || static_cast<size_t>(line) > starts.size()) return static_cast<uint32_t>(text.size());
    std::string_view rest = text.substr(starts[static_cast<size_t>(line - 1)]);
    std::string_view this_line = rest.substr(0, rest.find('\n'));
    const uint64_t chars = column > 1 ? static_cast<uint64_t>(column - 1) : 0;
    return starts[static_cast<size_t>(line - 1)] + byte_offset_of_char(this_line, chars);
  };
  const long long line = read_int(n.lineno);
  const uint32_t start = byte_at(line, read_int(n.offset));
  uint32_t end = start;
  const long long end_line = read_int(n.end_lineno);
  const long long end_offset = read_int(n.end_offset);
  // The end is used only when both end fields are positive, and it is never placed before the
  // start.
  if (end_line > 0 && end_offset > 0) end = std::max(start, byte_at(end_line, end_offset));
  return format("{} at byte range {}..{}", message, start, end);
}

// `ast.parse(text, "<unknown>", mode)`; a syntax error is described, any
// other error fetched.
PyResult<Ref> run_parse(const Kinds& k, std::string_view text, const char* mode, std::string& syntax_error) {
  Ref source = Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!source) return fetch_pyerr();
  Ref tree = Ref::steal(PyObject_CallFunction(k.parse.get(), "Oss", source.get(), "<unknown>", mode));
  if (tree) return tree;
  if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) return fetch_pyerr();
  PyErr err = fetch_pyerr();
  PyObject* value = binding::pyerr_value(err);
  // A fetched SyntaxError without an exception value cannot be described, so it is passed on as an
  // error.
  if (!value) return err;
  syntax_error = describe_syntax_error(value, text, *field_names());
  return Ref();
}

}  // namespace

// Steps run in order: names, kinds, parse, then read. A syntax error returns with `module` empty.
// Nesting that went too deep is not an error here: it travels in the module's `too_deep` fields
// for the caller to act on.
PyResult<ParsedModule> parse_python_module(std::string_view text, ParseMode mode) {
  const FieldNames* names = field_names();
  if (!names) return fetch_pyerr();
  TRY_ASSIGN(Kinds kinds, load_kinds());
  ParsedModule out;
  TRY_ASSIGN(Ref tree, run_parse(kinds, text, "exec", out.syntax_error));
  if (!tree) return out;
  Reader reader(text, kinds, *names);
  TRY_ASSIGN(syntax::Module m, reader.module(tree.get(), mode));
  out.module = std::move(m);
  return out;
}

// Parses in eval mode, where the tree is an `Expression` whose `body` is the single expression to
// convert.
PyResult<ParsedExpression> parse_python_expression(std::string_view text) {
  const FieldNames* names = field_names();
  if (!names) return fetch_pyerr();
  TRY_ASSIGN(Kinds kinds, load_kinds());
  ParsedExpression out;
  TRY_ASSIGN(Ref tree, run_parse(kinds, text, "eval", out.syntax_error));
  if (!tree) return out;
  Reader reader(text, kinds, *names);
  Ref body = Ref::steal(PyObject_GetAttr(tree.get(), names->body));
  if (!body) return fetch_pyerr();
  TRY_ASSIGN(syntax::Expr e, reader.expr(body.get()));
  // Unlike the module path, this path turns too-deep nesting into a syntax error itself and drops
  // the partly converted expression. The message says whether the stack or the level cap was the
  // limit.
  if (reader.too_deep()) {
    out.syntax_error = reader.too_deep_for_stack()
                           ? std::string("expression nested too deeply for this thread's stack")
                           : format("expression nested too deeply (more than {} levels)", syntax::kMaxNesting);
    return out;
  }
  out.expr = std::move(e);
  return out;
}

}  // namespace ormik::frontend
