// What a body may not contain, in the user's words. Lowering leaves every
// construct the core language does not express as a `Todo` (or, for an
// operator no built-in implements, as an application the check knows by
// its place); beside it, it notes here what the construct was and what to
// write instead, so that decoration can refuse the first one by name at its
// line before any name is resolved.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/expr.h"
#include "frontend/parser/syntax.h"

namespace ormik::frontend {

struct Refusal {
  // The construct, as a noun phrase: "an `if` statement".
  std::string what;
  // What to write instead; empty when there is nothing to suggest.
  std::string hint;
  // For an operator no built-in implements: the name its application
  // heads ("__mod__"), which an op of that name in the function's scope
  // would implement.
  std::string op_name;
};

// The refusals of one decorated function, by the location of the term that
// stands for the construct.
class RefusalLog {
 public:
  void note(const core::Loc& loc, Refusal refusal);
  bool empty() const { return entries_.empty(); }
  const Refusal* find(const core::SourceLoc& loc) const;
  // Drops the refusals of applications of `op_name`: the function's scope
  // implements that operator.
  void forgive(std::string_view op_name);
  // The operator names among the refusals, each once.
  std::vector<std::string> operator_names() const;

 private:
  std::vector<std::pair<core::SourceLoc, Refusal>> entries_;
};

// A statement of the body that lowering turns into a placeholder; `last`:
// the body's final statement.
Refusal refused_statement(const syntax::Stmt& s, bool last);
// An assignment target that is not a name or a tuple of names.
Refusal refused_target(const syntax::Expr& target);
// An expression that lowering turns into a `Todo`, read off its own node.
Refusal refused_expression(const syntax::Expr& e);
// The operators that lower to applications no built-in implements; none
// for the others.
std::optional<Refusal> refused_operator(syntax::BinOpKind op);
std::optional<Refusal> refused_operator(syntax::UnaryOpKind op);
Refusal refused_keywords();
Refusal refused_record_call(std::string_view record, size_t fields, size_t args);
Refusal refused_comprehension(const syntax::ListComp& comp);
Refusal refused_zip();
Refusal refused_stepped_slice();
Refusal refused_list_index();

// What to write instead of a construct that only the type check refuses
// (an attribute read on a tensor, `x.T`), read off the reported error;
// empty when there is nothing to suggest.
std::string type_error_hint(const core::CoreError& error);

}  // namespace ormik::frontend
