// Messages, source snippets and report preparation of CoreError.
//
// Errors nest through their cause/inner boxes, and a chain can be as deep as
// the term that produced it. Everything here walks the chain with a loop
// rather than by recursion, so only the (shallow) leaf kinds are handled by
// per-kind code and no walk grows the stack with the chain's depth.
#include "core/error.h"

#include <cstdio>
#include <string_view>

#include "core/state.h"
#include "platform/base/format.h"
#include "platform/base/stack_guard.h"
#include "platform/base/text.h"
#include "platform/base/tree.h"

namespace ormik::core {

const CoreError* core_error_cause(const CoreError& e) {
  if (const auto* x = as<CoreError::CannotApply>(e)) return x->cause.get();
  if (const auto* x = as<CoreError::CannotHaveType>(e)) return x->cause.get();
  if (const auto* x = as<CoreError::ExpectedGot>(e)) return x->cause.get();
  if (const auto* x = as<CoreError::Located>(e)) return x->inner.get();
  if (const auto* x = as<CoreError::Context>(e)) return x->inner.get();
  if (const auto* x = as<CoreError::CannotType>(e)) return x->cause.get();
  return nullptr;
}

static_assert(std::is_same_v<std::variant_alternative_t<5, CoreError::Variant>, CoreError::CannotApply> &&
              std::is_same_v<std::variant_alternative_t<6, CoreError::Variant>, CoreError::CannotHaveType> &&
              std::is_same_v<std::variant_alternative_t<10, CoreError::Variant>, CoreError::ExpectedGot> &&
              std::is_same_v<std::variant_alternative_t<23, CoreError::Variant>, CoreError::Located> &&
              std::is_same_v<std::variant_alternative_t<24, CoreError::Variant>, CoreError::Context> &&
              std::is_same_v<std::variant_alternative_t<26, CoreError::Variant>, CoreError::CannotType>);

void CoreError::copy_chain_from(const CoreError& o) {
  tree_copy(*this, o, [](CoreError& to, const CoreError& from) { to.v = from.v; });
}

void CoreError::drop_chain() noexcept {
  tree_drop(
      *this,
      [](CoreError& e, std::vector<CoreError>& out) {
        ErrorBox* box = nullptr;
        if (auto* x = as<CannotApply>(e)) box = &x->cause;
        if (auto* x = as<CannotHaveType>(e)) box = &x->cause;
        if (auto* x = as<ExpectedGot>(e)) box = &x->cause;
        if (auto* x = as<Located>(e)) box = &x->inner;
        if (auto* x = as<Context>(e)) box = &x->inner;
        if (auto* x = as<CannotType>(e)) box = &x->cause;
        if (box && *box && (*box)->has_cause()) out.push_back(std::move(**box));
      },
      [](CoreError& e) { e.v.emplace<LambdaNeedsAnnotation>(); });
}

namespace {

// The term an error shows and locates for CannotApply/CannotHaveType: a
// chain of lets is shown by its final body, which is where the value is.
const Expr& peel_lets(const Expr& e) {
  const Expr* cur = &e;
  while (const auto* let = as<Expr::Let>(*cur)) {
    if (!let->body) break;
    cur = let->body.get();
  }
  return *cur;
}


bool is_wrapper(const CoreError& e) {
  return as<CoreError::ExpectedGot>(e) || as<CoreError::Located>(e) || as<CoreError::Context>(e);
}

bool points_at_term(const CoreError& e) {
  return as<CoreError::CannotApply>(e) || as<CoreError::CannotHaveType>(e) || as<CoreError::CannotType>(e);
}

// Skips ExpectedGot/Located/Context; null only when a box is empty.
const CoreError* skip_wrappers(const CoreError* e) {
  while (e && is_wrapper(*e)) e = core_error_cause(*e);
  return e;
}

// Messages of the kinds that hold no further error.
struct LeafMessage {
  std::string& out;

  void operator()(const CoreError::FreeVariable& x) { format_to(out, "free variable `{}`", x.name); }
  void operator()(const CoreError::LambdaNeedsAnnotation&) {
    out.append("lambda needs a type annotation");
  }
  void operator()(const CoreError::HasNoType& x) { format_to(out, "`{}` does not have a type", x.expr); }
  void operator()(const CoreError::WrongArgumentCount& x) {
    format_to(out, "`{}` expects {} arguments, but got {}", x.callee, x.expected, x.got);
  }
  void operator()(const CoreError::NotAFunction& x) { format_to(out, "`{}` is not a function", x.expr); }
  void operator()(const CoreError::SuffixLongerThanFull& x) {
    format_to(out, "suffix shape is longer than full shape: suffix_len={}, full_len={}", x.suffix_len,
              x.full_len);
  }
  void operator()(const CoreError::PrefixLongerThanFull& x) {
    format_to(out, "prefix shape is longer than full shape: prefix_len={}, full_len={}", x.prefix_len,
              x.full_len);
  }
  void operator()(const CoreError::NotEqual& x) { format_to(out, "`{}` != `{}`", x.left, x.right); }
  void operator()(const CoreError::CircularReference& x) {
    format_to(out, "circular reference: unknown `?{}` occurs in `{}`", x.unknown, x.expr);
  }
  void operator()(const CoreError::UnexpectedExpression& x) {
    format_to(out, "unexpected expression in {}: expected {}, got `{}`", x.context, x.expected, x.got);
  }
  void operator()(const CoreError::InputRankTooLow& x) {
    format_to(out, "`{}` input must be a tensor of rank 1 or above, got `{}`", x.op_name, x.expr);
  }
  void operator()(const CoreError::CannotInferInputShape& x) {
    format_to(out, "cannot infer `{}` input shape from `{}`", x.op_name, x.expr);
  }
  void operator()(const CoreError::NonIntegerDimensions& x) {
    format_to(out, "`{}` dimensions must be integers, got `{}`", x.op_name, x.expr);
  }
  void operator()(const CoreError::UnableToSolve& x) {
    format_to(out, "unable to solve: `{}` == `{}`", x.left, x.right);
  }
  void operator()(const CoreError::UnableToSolveShape& x) {
    format_to(out, "unable to solve: `{}` == `{}`", x.left, x.right);
  }
  void operator()(const CoreError::LambdaArityMismatch& x) {
    format_to(out, "mismatched lambda arity: {}", x.detail);
  }
  void operator()(const CoreError::UnsupportedCoreExpression& x) {
    format_to(out, "unsupported core expression for {}: {}", x.component, x.kind);
  }
  void operator()(const CoreError::UnsupportedExpression& x) {
    format_to(out, "unsupported {} expression: {}", x.component, x.detail);
  }
  // The missing blank before the type is the message as users have always
  // seen it; keep it.
  void operator()(const CoreError::TypeMismatch& x) {
    format_to(out, "`{}` cannot have the type`{}`", x.term, x.ty);
  }
  void operator()(const CoreError::InvalidArguments& x) { format_to(out, "invalid arguments: {}", x.detail); }
  void operator()(const CoreError::NestedTooDeeply&) { out.append(kNestedTooDeeply); }

  // Chained kinds are written by fmt_core_error's loop.
  void operator()(const CoreError::CannotApply&) {}
  void operator()(const CoreError::CannotHaveType&) {}
  void operator()(const CoreError::ExpectedGot&) {}
  void operator()(const CoreError::Located&) {}
  void operator()(const CoreError::Context&) {}
  void operator()(const CoreError::CannotType&) {}
};

// ---------------------------------------------------------------------------
// Snippets

uint64_t decimal_digits(uint64_t v) {
  uint64_t d = 1;
  while (v >= 10) {
    v /= 10;
    ++d;
  }
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Messages

void fmt_core_error(std::string& out, const CoreError& e) {
  // A CannotApply/CannotHaveType/CannotType writes its snippet after its
  // cause's whole message, so snippets collect here and are written
  // innermost first.
  std::vector<const Expr*> snippets;
  const CoreError* cur = &e;
  while (cur) {
    if (const auto* x = as<CoreError::CannotApply>(*cur)) {
      const Expr& shown = peel_lets(x->arg);
      format_to(out, "cannot apply `{}` to `{}`:\n", x->func, shown);
      snippets.push_back(&shown);
      cur = x->cause.get();
    } else if (const auto* x = as<CoreError::CannotHaveType>(*cur)) {
      const Expr& shown = peel_lets(x->term);
      format_to(out, "`{}` cannot have the type `{}`:\n", shown, x->ty);
      snippets.push_back(&shown);
      cur = x->cause.get();
    } else if (const auto* x = as<CoreError::CannotType>(*cur)) {
      const Expr& shown = peel_lets(x->term);
      format_to(out, "`{}` cannot be typed:\n", shown);
      snippets.push_back(&shown);
      cur = x->cause.get();
    } else if (const auto* x = as<CoreError::ExpectedGot>(*cur)) {
      format_to(out, "expected `{}`, got `{}`; caused by ", x->expected, x->got);
      cur = x->cause.get();
    } else if (const auto* x = as<CoreError::Located>(*cur)) {
      cur = x->inner.get();
    } else if (const auto* x = as<CoreError::Context>(*cur)) {
      format_to(out, "{}: ", x->message);
      cur = x->inner.get();
    } else {
      std::visit(LeafMessage{out}, cur->v);
      // A literal that fits no type is found after the check, outside every
      // term that could point at it: it shows its own place.
      if (const auto* x = as<CoreError::TypeMismatch>(*cur); x && snippets.empty()) snippets.push_back(&x->term);
      break;
    }
  }
  for (auto it = snippets.rbegin(); it != snippets.rend(); ++it) fmt_source_snippet(out, **it);
}

void display_core_error(std::string& out, const CoreError& e) {
  fmt_core_error(out, prepare_error_for_report(e));
}

std::string display_core_error(const CoreError& e) {
  std::string out;
  display_core_error(out, e);
  return out;
}

// ---------------------------------------------------------------------------
// Snippets
//
// Locations count UTF-8 bytes (the parser's offsets plus one), but the
// marker line is laid out in characters, so the columns are converted on the
// source line itself before the carets are placed. The location text keeps
// the columns as stored.

void fmt_source_snippet(std::string& out, const Expr& e) {
  const SourceLoc* loc = expr_loc(e);
  if (!loc) return;
  const bool one_line = loc->lines.first == loc->lines.second;
  if (one_line) {
    format_to(out, "\n  --> {}:{}:{}-{}", loc->file.str(), loc->line, loc->columns.first,
              loc->columns.second);
  } else {
    format_to(out, "\n  --> {}:{}:{}-{}:{}", loc->file.str(), loc->lines.first, loc->columns.first,
              loc->lines.second, loc->columns.second);
  }

  std::string text;
  // Columns count in the UTF-8 text Python read, after a byte-order mark.
  if (!read_file(loc->file.string(), text) || !decode_python_source(text)) return;
  std::string_view line;
  if (loc->line == 0 || !nth_line(text, loc->line, line)) return;

  const uint64_t n = count_chars(line);
  // A start column of 0 counts as the first column, and the span keeps its
  // length (columns (0, 3) still mark three characters).
  const uint64_t start_byte = loc->columns.first > 0 ? loc->columns.first - 1 : 0;
  const uint64_t span_bytes = loc->columns.second > loc->columns.first ? loc->columns.second - loc->columns.first : 0;
  const uint64_t end_byte = start_byte + span_bytes;
  const uint64_t start = chars_before(line, start_byte);
  const uint64_t lead = start < n ? start : n;
  uint64_t carets = n > lead ? n - lead : 1;
  if (one_line) {
    const uint64_t end = chars_starting_before(line, end_byte);
    const uint64_t span = end > start ? end - start : 0;
    if (span < carets) carets = span;
    if (carets == 0) carets = 1;
  }

  format_to(out, "\n  {} | {}\n  ", loc->line, line);
  out.append(decimal_digits(loc->line), ' ');
  out.append(" | ");
  out.append(lead, ' ');
  out.append(carets, '^');
}

// ---------------------------------------------------------------------------
// Report preparation and locations

CoreError prepare_error_for_report(const CoreError& e) {
  const CoreError* cur = skip_wrappers(&e);
  if (!cur) return CoreError::InvalidArguments{"error without a cause"};
  if (!points_at_term(*cur)) return *cur;
  // The innermost CannotApply/CannotHaveType under any wrappers is the one
  // worth reporting; it keeps its own terms and a cause stripped of wrappers.
  for (;;) {
    const CoreError* cause = skip_wrappers(core_error_cause(*cur));
    if (cause && points_at_term(*cause)) {
      cur = cause;
      continue;
    }
    if (!cause) return *cur;
    if (const auto* x = as<CoreError::CannotApply>(*cur)) {
      return CoreError::CannotApply{ErrorBox(*cause), x->func, x->arg};
    }
    if (const auto* x = as<CoreError::CannotType>(*cur)) return CoreError::CannotType{ErrorBox(*cause), x->term};
    const auto& x = std::get<CoreError::CannotHaveType>(cur->v);
    return CoreError::CannotHaveType{ErrorBox(*cause), x.ty, x.term};
  }
}

namespace {

ErrorBox* cause_box(CoreError& e) {
  if (auto* x = as<CoreError::CannotApply>(e)) return &x->cause;
  if (auto* x = as<CoreError::CannotHaveType>(e)) return &x->cause;
  if (auto* x = as<CoreError::ExpectedGot>(e)) return &x->cause;
  if (auto* x = as<CoreError::Located>(e)) return &x->inner;
  if (auto* x = as<CoreError::Context>(e)) return &x->inner;
  if (auto* x = as<CoreError::CannotType>(e)) return &x->cause;
  return nullptr;
}

// The error under the wrappers, moved out of them; none when a box is empty.
std::optional<CoreError> strip_wrappers(CoreError e) {
  while (is_wrapper(e)) {
    ErrorBox* box = cause_box(e);
    if (!*box) return std::nullopt;
    CoreError inner = std::move(**box);
    e = std::move(inner);
  }
  return e;
}

}  // namespace

bool points_at_a_term(const CoreError& e) {
  const CoreError* under = skip_wrappers(&e);
  return under && points_at_term(*under);
}

// The same steps as above on an error that is given away.
CoreError prepare_error_for_report(CoreError&& e) {
  std::optional<CoreError> cur = strip_wrappers(std::move(e));
  if (!cur) return CoreError::InvalidArguments{"error without a cause"};
  while (points_at_term(*cur)) {
    ErrorBox* box = cause_box(*cur);
    if (!*box) break;
    std::optional<CoreError> cause = strip_wrappers(std::move(**box));
    if (!cause) break;
    if (!points_at_term(*cause)) {
      **box = std::move(*cause);
      break;
    }
    CoreError inner = std::move(*cause);
    *cur = std::move(inner);
  }
  return std::move(*cur);
}

namespace {
const SourceLoc* first_of(const Expr& a) { return expr_loc(a); }
const SourceLoc* first_of(const Expr& a, const Expr& b) {
  const SourceLoc* l = expr_loc(a);
  return l ? l : expr_loc(b);
}
}  // namespace

const SourceLoc* error_first_loc(const CoreError& e) {
  // A Located tries its inner error first and its own terms only after, so
  // those fall back innermost first once the chain runs out.
  std::vector<const CoreError::Located*> located;
  const CoreError* cur = &e;
  const SourceLoc* found = nullptr;
  while (cur && !found) {
    const CoreError* next = nullptr;
    if (const auto* x = as<CoreError::CannotApply>(*cur)) {
      found = first_of(peel_lets(x->arg));
      next = x->cause.get();
    } else if (const auto* x = as<CoreError::CannotHaveType>(*cur)) {
      found = first_of(peel_lets(x->term));
      next = x->cause.get();
    } else if (const auto* x = as<CoreError::CannotType>(*cur)) {
      found = first_of(peel_lets(x->term));
      next = x->cause.get();
    } else if (const auto* x = as<CoreError::ExpectedGot>(*cur)) {
      found = first_of(x->got, x->expected);
      next = x->cause.get();
    } else if (const auto* x = as<CoreError::Located>(*cur)) {
      located.push_back(x);
      next = x->inner.get();
    } else if (const auto* x = as<CoreError::Context>(*cur)) {
      next = x->inner.get();
    } else if (const auto* x = as<CoreError::HasNoType>(*cur)) {
      found = first_of(x->expr);
    } else if (const auto* x = as<CoreError::NotAFunction>(*cur)) {
      found = first_of(x->expr);
    } else if (const auto* x = as<CoreError::UnexpectedExpression>(*cur)) {
      found = first_of(x->got);
    } else if (const auto* x = as<CoreError::InputRankTooLow>(*cur)) {
      found = first_of(x->expr);
    } else if (const auto* x = as<CoreError::CannotInferInputShape>(*cur)) {
      found = first_of(x->expr);
    } else if (const auto* x = as<CoreError::NonIntegerDimensions>(*cur)) {
      found = first_of(x->expr);
    } else if (const auto* x = as<CoreError::WrongArgumentCount>(*cur)) {
      found = first_of(x->callee);
    } else if (const auto* x = as<CoreError::CircularReference>(*cur)) {
      found = first_of(x->expr);
    } else if (const auto* x = as<CoreError::NotEqual>(*cur)) {
      found = first_of(x->left, x->right);
    } else if (const auto* x = as<CoreError::UnableToSolve>(*cur)) {
      found = first_of(x->left, x->right);
    } else if (const auto* x = as<CoreError::UnableToSolveShape>(*cur)) {
      found = first_of(x->left, x->right);
    } else if (const auto* x = as<CoreError::TypeMismatch>(*cur)) {
      found = first_of(x->term, x->ty);
    }
    cur = next;
  }
  for (auto it = located.rbegin(); it != located.rend() && !found; ++it) {
    const CoreError::Located& l = **it;
    if (l.term) found = expr_loc(*l.term);
    if (!found && l.expr) found = expr_loc(*l.expr);
  }
  return found;
}

// The elaborator attaches at every level an error passes on its way out, so
// both steps must cost what is kept, not the depth of the term: the owned
// error is prepared by moving its parts, and the terms are copied only into
// a Located that is returned.
CoreError attach_error_exprs(CoreError e, const Expr* expr, const Expr* term) {
  CoreError prepared = prepare_error_for_report(std::move(e));
  const bool located = error_first_loc(prepared) || (expr && expr_loc(*expr)) ||
                       (term && expr_loc(*term));
  if (!located) return prepared;
  return CoreError::Located{ErrorBox(std::move(prepared)), expr ? std::optional<Expr>(*expr) : std::nullopt,
                            term ? std::optional<Expr>(*term) : std::nullopt};
}

CoreError core_error_context(CoreError e, std::string_view message) {
  return CoreError::Context{ErrorBox(std::move(e)), std::string(message)};
}

std::vector<std::pair<std::string, Expr>> fields_to_todo_placeholders(
    std::vector<std::pair<std::string, Expr>> fields) {
  std::vector<std::pair<std::string, Expr>> out;
  out.reserve(fields.size());
  for (auto& [name, value] : fields) {
    const SourceLoc* loc = expr_loc(value);
    out.emplace_back(std::move(name), mk::todo(loc ? Loc(*loc) : std::nullopt));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Python boundary text

std::string_view strip_error_prefix(std::string_view text) {
  static constexpr std::string_view kPrefixes[] = {
      "TypeError: ", "NameError: ", "ValueError: ", "RuntimeError: ", "NotImplementedError: "};
  for (std::string_view p : kPrefixes) {
    if (text.substr(0, p.size()) == p) return text.substr(p.size());
  }
  return text;
}

// ---------------------------------------------------------------------------
// Errors with solved unknowns substituted

namespace {


// One level of an error chain mapped; `below` is the already mapped nested
// error (absent only for a kind without one, or an empty box).
struct MapOne {
  const Subst& subst;
  std::optional<CoreError>& below;

  Expr z(const Expr& e) const { return zonk_expr(e, subst); }
  std::optional<Expr> z(const std::optional<Expr>& e) const {
    return e ? std::optional<Expr>(z(*e)) : std::nullopt;
  }
  ErrorBox nested(const ErrorBox& original) const {
    return below ? ErrorBox(std::move(*below)) : original;
  }

  CoreError operator()(const CoreError::HasNoType& x) const { return x; }
  CoreError operator()(const CoreError::WrongArgumentCount& x) const {
    return CoreError::WrongArgumentCount{x.expected, x.got, z(x.callee)};
  }
  CoreError operator()(const CoreError::NotAFunction& x) const { return CoreError::NotAFunction{z(x.expr)}; }
  CoreError operator()(const CoreError::CannotApply& x) const {
    return CoreError::CannotApply{nested(x.cause), z(x.func), z(x.arg)};
  }
  CoreError operator()(const CoreError::CannotHaveType& x) const {
    return CoreError::CannotHaveType{nested(x.cause), z(x.ty), z(x.term)};
  }
  CoreError operator()(const CoreError::NotEqual& x) const { return CoreError::NotEqual{z(x.left), z(x.right)}; }
  CoreError operator()(const CoreError::ExpectedGot& x) const {
    return CoreError::ExpectedGot{nested(x.cause), z(x.expected), z(x.got)};
  }
  CoreError operator()(const CoreError::CircularReference& x) const {
    return CoreError::CircularReference{x.unknown, z(x.expr)};
  }
  CoreError operator()(const CoreError::UnexpectedExpression& x) const {
    return CoreError::UnexpectedExpression{z(x.got), x.context, x.expected};
  }
  CoreError operator()(const CoreError::InputRankTooLow& x) const {
    return CoreError::InputRankTooLow{z(x.expr), x.op_name};
  }
  CoreError operator()(const CoreError::CannotInferInputShape& x) const {
    return CoreError::CannotInferInputShape{z(x.expr), x.op_name};
  }
  CoreError operator()(const CoreError::NonIntegerDimensions& x) const {
    return CoreError::NonIntegerDimensions{z(x.expr), x.op_name};
  }
  CoreError operator()(const CoreError::UnableToSolve& x) const {
    return CoreError::UnableToSolve{z(x.left), z(x.right)};
  }
  CoreError operator()(const CoreError::UnableToSolveShape& x) const {
    return CoreError::UnableToSolveShape{z(x.left), z(x.right)};
  }
  CoreError operator()(const CoreError::TypeMismatch& x) const { return CoreError::TypeMismatch{z(x.term), z(x.ty)}; }
  CoreError operator()(const CoreError::Located& x) const {
    return CoreError::Located{nested(x.inner), z(x.expr), z(x.term)};
  }
  CoreError operator()(const CoreError::Context& x) const { return CoreError::Context{nested(x.inner), x.message}; }
  CoreError operator()(const CoreError::CannotType& x) const { return CoreError::CannotType{nested(x.cause), z(x.term)}; }
  // Kinds without terms are copied.
  template <class Other>
  CoreError operator()(const Other& x) const {
    return x;
  }
};

}  // namespace

// Error chains can be as deep as the term they arose in, so the chain is
// walked with a loop and rebuilt from the innermost error outwards.
CoreError map_error_exprs(const CoreError& e, const ElabState& state) {
  std::vector<const CoreError*> chain;
  for (const CoreError* cur = &e; cur; cur = core_error_cause(*cur)) chain.push_back(cur);
  std::optional<CoreError> below;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    CoreError mapped = std::visit(MapOne{state.subst, below}, (*it)->v);
    below = std::move(mapped);
  }
  return std::move(*below);
}

}  // namespace ormik::core
