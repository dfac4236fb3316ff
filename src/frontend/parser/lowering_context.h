// LoweringContext and RecordDecl: the per-function state that lowering a
// decorated function's source reads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expr.h"
#include "core/pyerr.h"
#include "frontend/parser/syntax.h"
#include "platform/interner/interner.h"

namespace ormik::frontend {

// The record type a Python class declares: its type parameters (each typed
// `Todo`) and its annotated fields in body order.
struct RecordDecl {
  std::vector<core::ImplicitParam> type_params;
  core::RecordFields fields;
};

using RecordTable = std::map<std::string, RecordDecl, std::less<>>;
using AliasTable = std::map<std::string, core::Expr, std::less<>>;

// A quoted annotation parsed on its own: the expression, or the parser's
// description of its first syntax error.
struct ParsedExpression {
  std::optional<syntax::Expr> expr;
  std::string syntax_error;
};
// Parses one expression (eval mode). Errors other than syntax errors (the
// interpreter's own, such as MemoryError) come back as they are.
using ExpressionParser = std::function<core::PyResult<ParsedExpression>(std::string_view text)>;

class RefusalLog;

struct LoweringContext {
  const syntax::FunctionDef* function_def = nullptr;
  // The dedented text that was parsed; every byte range refers to it.
  std::string source;
  Symbol file;
  // Byte offset of every line start of `source`; never empty.
  std::vector<uint32_t> line_starts;
  std::vector<core::ImplicitParam> class_type_params;
  // The file line of the first source line, and the indentation dedenting
  // removed: together they map ranges back to file positions.
  uint64_t first_line = 1;
  uint64_t indent = 0;
  // Lines of `source` that kept their indentation when a method's text was
  // trimmed line by line (a continuation or string line left of the
  // method): their columns are the file's as they stand. Empty otherwise.
  std::vector<bool> untrimmed_lines;
  // Whether the file named `file` holds the lines of `source` where they
  // were found; when not, it is another program's text, and lines shown
  // under messages come from `source`.
  bool file_holds_source = true;
  RecordTable records;
  AliasTable aliases;
  // Parses quoted annotations; without it they are invalid.
  ExpressionParser parse_expression;
  // Where lowering notes what each construct it cannot express was; none
  // in contexts that only lower.
  RefusalLog* refusals = nullptr;
};

}  // namespace ormik::frontend
