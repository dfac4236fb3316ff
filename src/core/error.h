// CoreError: the single error type of the compiler core. Every fallible
// operation of the core, the elaborator, the passes and the lowering returns
// its value or a CoreError (`Result<T>`); errors travel as results, never as
// exceptions.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/expr.h"
#include "platform/base/expected.h"

namespace ormik::core {

struct CoreError;
using ErrorBox = Box<CoreError>;

struct CoreError {
  struct FreeVariable { std::string name; };
  struct LambdaNeedsAnnotation {};
  struct HasNoType { Expr expr; };
  struct WrongArgumentCount { uint64_t expected; uint64_t got; Expr callee; };
  struct NotAFunction { Expr expr; };
  struct CannotApply { ErrorBox cause; Expr func; Expr arg; };
  struct CannotHaveType { ErrorBox cause; Expr ty; Expr term; };
  struct SuffixLongerThanFull { uint64_t suffix_len; uint64_t full_len; };
  struct PrefixLongerThanFull { uint64_t prefix_len; uint64_t full_len; };
  struct NotEqual { Expr left; Expr right; };
  struct ExpectedGot { ErrorBox cause; Expr expected; Expr got; };
  struct CircularReference { uint64_t unknown; Expr expr; };
  struct UnexpectedExpression { Expr got; std::string context; std::string expected; };
  struct InputRankTooLow { Expr expr; std::string op_name; };
  struct CannotInferInputShape { Expr expr; std::string op_name; };
  struct NonIntegerDimensions { Expr expr; std::string op_name; };
  struct UnableToSolve { Expr left; Expr right; };
  struct UnableToSolveShape { Expr left; Expr right; };
  struct LambdaArityMismatch { std::string detail; };
  struct UnsupportedCoreExpression { std::string component; std::string kind; };
  struct UnsupportedExpression { std::string component; std::string detail; };
  struct TypeMismatch { Expr term; Expr ty; };
  struct InvalidArguments { std::string detail; };
  struct Located { ErrorBox inner; std::optional<Expr> expr; std::optional<Expr> term; };
  struct Context { ErrorBox inner; std::string message; };
  // A walker refused a term nested deeper than the thread's stack allows
  // (platform/base/stack_guard.h). Reported alone: wrapping it at every
  // level on the way out would show the whole absurd term.
  struct NestedTooDeeply {};
  // A term that fails as a whole, reported at it: an application whose
  // refusal concerns no argument in particular, or a let's value that fails
  // in no part of its own.
  struct CannotType { ErrorBox cause; Expr term; };

  using Variant =
      std::variant<FreeVariable, LambdaNeedsAnnotation, HasNoType, WrongArgumentCount, NotAFunction,
                   CannotApply, CannotHaveType, SuffixLongerThanFull, PrefixLongerThanFull, NotEqual,
                   ExpectedGot, CircularReference, UnexpectedExpression, InputRankTooLow,
                   CannotInferInputShape, NonIntegerDimensions, UnableToSolve, UnableToSolveShape,
                   LambdaArityMismatch, UnsupportedCoreExpression, UnsupportedExpression, TypeMismatch,
                   InvalidArguments, Located, Context, NestedTooDeeply, CannotType>;
  Variant v;

  template <class T,
            class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                     !std::is_same_v<std::decay_t<T>, CoreError>>>
  CoreError(T&& x) : v(std::forward<T>(x)) {}
  // Chains of causes are copied and dropped without recursion on the C
  // stack (platform/base/tree.h).
  CoreError(const CoreError& o) : v(o.has_cause() ? Variant(LambdaNeedsAnnotation{}) : o.v) {
    if (o.has_cause()) copy_chain_from(o);
  }
  CoreError(CoreError&&) noexcept = default;
  CoreError& operator=(const CoreError& o) {
    if (this != &o) {
      CoreError copy(o);
      v = std::move(copy.v);
    }
    return *this;
  }
  CoreError& operator=(CoreError&&) noexcept = default;
  ~CoreError() {
    if (has_cause()) drop_chain();
  }

  // Whether the kind holds a cause or inner error (CannotApply,
  // CannotHaveType, ExpectedGot, Located, Context, CannotType).
  bool has_cause() const {
    const size_t i = v.index();
    return i == 5 || i == 6 || i == 10 || i == 23 || i == 24 || i == 26;
  }

 private:
  void copy_chain_from(const CoreError& o);
  void drop_chain() noexcept;
};

template <class T>
using Result = Expected<T, CoreError>;
// Results pass up every frame of a deep recursion: the error stays behind a
// pointer, so a frame on the success path holds little more than the value.
static_assert(sizeof(Result<void>) == sizeof(void*));
// The bound is a variant of a term and a pointer, not the term plus a word:
// libc++ lays such a variant out one word wider than libstdc++.
static_assert(sizeof(Result<Expr>) <= sizeof(std::variant<Expr, void*>));

// The error of a walker that refuses a term nested too deeply.
[[gnu::cold]] inline CoreError nested_too_deeply() { return CoreError::NestedTooDeeply{}; }
inline bool is_nested_too_deeply(const CoreError& e) {
  return std::holds_alternative<CoreError::NestedTooDeeply>(e.v);
}

template <class T>
const T* as(const CoreError& e) {
  return std::get_if<T>(&e.v);
}
template <class T>
T* as(CoreError& e) {
  return std::get_if<T>(&e.v);
}

// The error one level down (cause or inner) for the kinds that hold one.
const CoreError* core_error_cause(const CoreError& e);

// The message of an error (no report preparation).
void fmt_core_error(std::string& out, const CoreError& e);
// The text shown to users: the prepared error's message.
void display_core_error(std::string& out, const CoreError& e);
std::string display_core_error(const CoreError& e);
inline void format_value(std::string& out, const CoreError& e) { display_core_error(out, e); }

// "\n  --> file:line:col-col" with the source line and carets, or nothing
// when the term has no location.
void fmt_source_snippet(std::string& out, const Expr& e);

// The error worth reporting: wrappers (ExpectedGot, Located, Context)
// dropped, the innermost CannotApply/CannotHaveType/CannotType kept.
CoreError prepare_error_for_report(const CoreError& e);
// The same, moving the parts of an error that is given away.
CoreError prepare_error_for_report(CoreError&& e);
// Whether the error, wrappers aside, is a CannotApply, CannotHaveType or
// CannotType: the kinds that point at a term, of which a report shows the
// innermost.
bool points_at_a_term(const CoreError& e);
const SourceLoc* error_first_loc(const CoreError& e);
// The prepared error, wrapped in Located with copies of `expr` and `term`
// (either may be null) when it, `expr` or `term` has a location.
CoreError attach_error_exprs(CoreError e, const Expr* expr, const Expr* term);
CoreError core_error_context(CoreError e, std::string_view message);
inline CoreError clone_core_error(const CoreError& e) { return e; }
std::vector<std::pair<std::string, Expr>> fields_to_todo_placeholders(
    std::vector<std::pair<std::string, Expr>> fields);

struct ElabState;
// A copy of the error with solved unknowns substituted into its terms.
CoreError map_error_exprs(const CoreError& e, const ElabState& state);

// Text at the Python boundary: one leading exception-class prefix removed.
std::string_view strip_error_prefix(std::string_view text);

// A broken invariant of the module's own tables (not a user's error):
// callers raise it as the module's internal error, never as an ordinary
// exception.
struct InternalError {
  std::string message;
};

}  // namespace ormik::core
