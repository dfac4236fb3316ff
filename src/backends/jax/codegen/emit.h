// Emission of A-normal form as Python source over `jax` and `jnp`: one
// Python function per `AnfFunction`, nested functions right before the
// statement that uses them, one line (or a few) per statement.
//
// Every failure is a Python `TypeError` value (core::PyErr) carrying the
// failing check's message; the first one abandons the module.
//
// The generated text always compiles: names go through the module's name
// table (names.h), strings are escaped, non-finite floats are spelled as
// calls of `float`, and nesting is bounded well below what CPython accepts
// (200 brackets in one statement, 100 indentation levels).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backends/jax/anf/anf.h"
#include "backends/jax/codegen/names.h"
#include "core/pyerr.h"

namespace ormik::backends::jax {

using core::PyErr;
using core::PyResult;

// How deep literals, static shape expressions and nested functions may go.
inline constexpr uint32_t kMaxCodegenNesting = 64;

// One function being emitted; the statements before `emitted` are in scope.
struct CodegenScope {
  const AnfFunction* function;
  size_t emitted = 0;
};

struct CodegenEmitter {
  std::vector<std::string> lines;
  // The functions being emitted, innermost last. Read only to find the type
  // of a Take selector's index.
  std::vector<CodegenScope> scopes;
  NameTable names;
  // Names bound anywhere in the module to a plain Python number (a literal,
  // + and - of one, a comparison of two, ...), or to a tuple or record
  // holding one. Arithmetic on two of them would run in Python, not JAX. A
  // name bound otherwise elsewhere may be listed too: all that costs is an
  // extra conversion.
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> python_numbers;
  // Functions emitted so far whose result may be such a number, or a tuple
  // or record holding one: a call of one binds a name of `python_numbers`.
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> python_functions;
  // The functions emitted so far, by name, for the types of their formals.
  std::unordered_map<std::string, const AnfFunction*, TransparentStringHash, std::equal_to<>> functions;
};

// Appends `line` behind `indent` blanks.
void codegen_push_line(std::vector<std::string>& lines, size_t indent, std::string line);

// The identifier of an A-normal-form name in this module.
const std::string& codegen_identifier(CodegenEmitter& em, std::string_view name);

// The function's lines at `indent`: "def", statements, "return".
PyResult<void> codegen_emit_function(CodegenEmitter& em, const AnfFunction& fn, size_t indent);

// Whether the atom may be a plain Python number when the code runs: a number
// literal, or a name in `python_numbers`.
bool codegen_is_python_number(const CodegenEmitter& em, const CoreValue& atom);

// Whether the atom may be or hold (in a tuple or record) a plain Python number.
bool codegen_holds_python_number(const CodegenEmitter& em, const CoreValue& atom);

// The type a name has in the scopes, innermost first; null when none has it.
const Expr* codegen_lookup_type(const CodegenEmitter& em, std::string_view name);

// ---------------------------------------------------------------------------
// Atoms and text forms

PyResult<std::string> codegen_value(CodegenEmitter& em, const CoreValue& value);
// The same, appended to `out`.
PyResult<void> codegen_append_value(CodegenEmitter& em, std::string& out, const CoreValue& value);
// A direct-indexing selector: "slice(None)", an index, "slice(a, b)".
PyResult<std::string> codegen_index_selector(CodegenEmitter& em, const AnfIndexSelector& selector);

// "()", "(a,)", "(a, b)".
std::string codegen_tuple(std::vector<std::string> items);
// An axis argument: "None", "int(a)", "(int(a), int(b),)".
std::string codegen_int_tuple(const std::vector<std::string>& items);
// "int(a), int(b)".
std::string codegen_int_list(const std::vector<std::string>& items);
// The nesting depth of a tensor literal along its first elements; nothing
// for an atom that is not a tensor literal.
std::optional<uint64_t> tensor_value_rank(const CoreValue& value);

// The text of a JSON-escaped, double-quoted Python string; nothing for text
// that is not valid UTF-8 (`error` then says where).
bool codegen_quote_string(std::string& out, std::string_view text, std::string& error);

// Whether values of `ty` are held as a tuple or dict of arrays: a tuple or
// record, or a tensor of them (stacked leaf by leaf).
bool is_tree_type(const Expr& ty);
// Whether a list stands anywhere outside a tensor: bare, or in a tuple or
// record. At run time it is a Python list.
bool has_list_type(const Expr& ty);

// ---------------------------------------------------------------------------
// Loops and maps

// Whether `atom` is the counter of a loop whose state parameter is `state`:
// the state itself, or bound in `statements` to element 0 of the state.
bool codegen_reads_loop_counter(const std::vector<AnfStatement>& statements, const CoreValue& atom,
                                std::string_view state);

// The text of mapped argument `index`, stretched along its leading axis
// when it has a broadcast target. `trees[i]` tells that argument i is a
// tuple or record of stacked arrays, stretched leaf by leaf.
PyResult<std::string> codegen_map_size_text(const AnfMapArg& arg, size_t index,
                                            const std::vector<std::string>& texts,
                                            const std::vector<bool>& trees);

// ---------------------------------------------------------------------------
// Primitive applications

// The expression of `callee(args...)` whose result has `result_type`.
PyResult<std::string> codegen_emit_app(CodegenEmitter& em, std::string_view callee, const CoreValueList& args,
                                       const Expr& result_type);

// The argument text at `index`, or "`{}` missing argument {}".
PyResult<std::string> codegen_arg(const std::vector<std::string>& texts, std::string_view callee, size_t index);
// "(a op b)".
PyResult<std::string> codegen_infix(const std::vector<std::string>& texts, std::string_view callee,
                                    std::string_view op);
PyResult<std::string> codegen_shape_arg(const std::vector<std::string>& texts, std::string_view op, size_t index);

// The dtype text of a cast target; "None" when the target is still open.
PyResult<std::string> codegen_cast_dtype(const Expr& type);
PyResult<std::string> codegen_float_dtype(const Expr& type);

PyResult<std::string> codegen_check_float_result(std::string_view name, const Expr& type);
PyResult<std::string> codegen_check_int_vector_result(CodegenEmitter& em, std::string_view name,
                                                      const Expr& type);
PyResult<std::vector<std::string>> codegen_check_concrete_result(CodegenEmitter& em, std::string_view label,
                                                                 const Expr& type);
// A static shape term as a Python integer expression.
PyResult<std::string> codegen_emit_shape_expr(CodegenEmitter& em, std::string_view label, const Expr& term);

}  // namespace ormik::backends::jax
