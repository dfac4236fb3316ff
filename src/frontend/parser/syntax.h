// The Python syntax tree that lowering reads: a plain C++ copy of the kinds
// of the interpreter's `ast` that matter here, each node with its byte range
// in the parsed text. The adapter (python/frontend/parser/ast_py.cpp)
// builds it from `ast.parse`; tests build it by hand. Everything the
// lowering does not look into is an `Other` node that keeps only its range.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/base/box.h"

namespace ormik::frontend::syntax {

// Byte offsets into the parsed text; `end` is exclusive.
struct Range {
  uint32_t start = 0;
  uint32_t end = 0;
};

struct Expr;
using ExprBox = Box<Expr>;
using ExprList = std::vector<Expr>;

enum class BinOpKind : uint8_t {
  Add, Sub, Mult, MatMult, Div, Mod, Pow, LShift, RShift, BitOr, BitXor, BitAnd, FloorDiv
};
enum class UnaryOpKind : uint8_t { Invert, Not, UAdd, USub };
enum class CmpOpKind : uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };

enum class ConstKind : uint8_t { Str, Int, Float, Complex, Bool, None, Bytes, Ellipsis };

struct Name {
  std::string id;
};

struct Constant {
  ConstKind kind = ConstKind::None;
  // Str: the UTF-8 text. A string holding a lone surrogate has no UTF-8
  // form; it is kept as `valid_text` false with empty text.
  std::string text;
  bool valid_text = true;
  // Int: the value when it fits a signed 64-bit integer.
  int64_t int_value = 0;
  bool fits_i64 = true;
  // Float: the value.
  double float_value = 0.0;
  // Bool: the value.
  bool bool_value = false;
};

struct BinOp {
  BinOpKind op;
  ExprBox left;
  ExprBox right;
};

struct UnaryOp {
  UnaryOpKind op;
  ExprBox operand;
};

struct Compare {
  ExprBox left;
  std::vector<CmpOpKind> ops;
  ExprList comparators;
};

struct IfExp {
  ExprBox test;
  ExprBox body;
  ExprBox orelse;
};

struct Attribute {
  ExprBox value;
  std::string attr;
};

struct Subscript {
  ExprBox value;
  ExprBox index;
};

struct Slice {
  std::optional<ExprBox> lower;
  std::optional<ExprBox> upper;
  std::optional<ExprBox> step;
};

struct Call {
  ExprBox func;
  ExprList args;
  bool has_keywords = false;
};

// One `for ... in ... if ...` clause. `range` runs from `for` (or `async`)
// to the end of the last condition or of the iterable.
struct Comprehension {
  ExprBox target;
  ExprBox iter;
  ExprList ifs;
  bool is_async = false;
  Range range;
};

struct ListComp {
  ExprBox elt;
  std::vector<Comprehension> generators;
};

struct List {
  ExprList elts;
};

struct Tuple {
  ExprList elts;
};

struct Starred {
  ExprBox value;
};

// A node lowering does not look into. `kind` names its `ast` class
// ("Lambda", "Dict", ...), and for `and`/`or` the operator's ("And", "Or"),
// so that a refusal can say what it was; empty where only the range matters.
struct Other {
  std::string kind;
};

struct Expr {
  using Variant = std::variant<Name, Constant, BinOp, UnaryOp, Compare, IfExp, Attribute, Subscript,
                               Slice, Call, ListComp, List, Tuple, Starred, Other>;
  Variant v;
  Range range;
};

template <class T>
const T* as(const Expr& e) {
  return std::get_if<T>(&e.v);
}

// ---------------------------------------------------------------------------
// Function definitions and statements

enum class TypeParamKind : uint8_t { TypeVar, TypeVarTuple, ParamSpec };

struct TypeParam {
  TypeParamKind kind = TypeParamKind::TypeVar;
  std::string name;
  bool has_default = false;
  Range range;
};

struct Parameter {
  std::string name;
  std::optional<Expr> annotation;
  bool has_default = false;
  Range range;
};

struct Stmt;
using StmtList = std::vector<Stmt>;

struct FunctionDef {
  std::string name;
  std::vector<TypeParam> type_params;
  std::vector<Parameter> posonly;
  std::vector<Parameter> args;
  std::vector<Parameter> kwonly;
  bool has_vararg = false;
  bool has_kwarg = false;
  std::optional<Expr> returns;
  // Only the decorators' ranges matter: the definition's range starts at the
  // first one's `@`.
  std::vector<Range> decorators;
  StmtList body;
  Range range;
};

struct ExprStmt {
  Expr value;
  // Where the statement binds a name through `name := value`, if it does.
  std::optional<Range> named_expr;
};

struct Return {
  std::optional<Expr> value;
};

struct Assign {
  ExprList targets;
  Expr value;
};

struct AnnAssign {
  Expr target;
  Expr annotation;
  std::optional<Expr> value;
};

struct ClassDef {
  std::string name;
  std::vector<TypeParam> type_params;
  StmtList body;
};

// A statement lowering does not look into; `kind` names its `ast` class
// ("If", "For", "AugAssign", ...).
struct OtherStmt {
  std::string kind;
};

struct Stmt {
  using Variant = std::variant<FunctionDef, ExprStmt, Return, Assign, AnnAssign, ClassDef, OtherStmt>;
  Variant v;
  Range range;
};

template <class T>
const T* as(const Stmt& s) {
  return std::get_if<T>(&s.v);
}

struct Module {
  StmtList body;
  // The first node found nested deeper than the walkers accept, if any; the
  // tree holds an `Other` in its place.
  std::optional<Range> too_deep;
  // Whether the thread's stack, not the level cap, stopped the reading.
  bool too_deep_for_stack = false;
};

// Nesting the walkers accept below a statement.
inline constexpr uint32_t kMaxNesting = 1000;

}  // namespace ormik::frontend::syntax
