// The parser: the interpreter's own `ast` module, run through the C API and
// copied into the plain tree of syntax.h (implemented in ast_py.cpp).
//
// A syntax error is an outcome, not an error: its description is
// "{message} at byte range {start}..{end}" (offsets into the parsed text).
// Any other exception of the parse (MemoryError, RecursionError, ...) comes
// back as the fetched exception, unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/pyerr.h"
#include "frontend/parser/lowering_context.h"
#include "frontend/parser/syntax.h"

namespace ormik::frontend {

enum class ParseMode {
  // A decorated function's source: top-level function definitions in full,
  // with their bodies.
  Function,
  // A whole file or a class's source, for its module-level types: only
  // top-level assignments and class definitions (bodies and type
  // parameters) are converted, never a function's body.
  Module,
};

struct ParsedModule {
  std::optional<syntax::Module> module;
  std::string syntax_error;
};

core::PyResult<ParsedModule> parse_python_module(std::string_view text, ParseMode mode);

// One expression, parsed alone (eval mode): a quoted annotation.
core::PyResult<ParsedExpression> parse_python_expression(std::string_view text);

}  // namespace ormik::frontend
