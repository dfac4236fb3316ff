/*
 * Parses pattern variables and splits s-expression text into tokens. Each parenthesis is its own
 * token, blanks only separate, and any other run up to a blank or parenthesis is one atom, kept
 * with its byte offset for error messages.
 */
#include "platform/egraph/pattern.h"

namespace ormik::egraph {
namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_delimiter(char c) { return is_blank(c) || c == '(' || c == ')'; }
}  // namespace

void format_value(std::string& out, Var v) { out.append(v.name.str()); }

Expected<Var, EGraphError> parse_var(std::string_view text) {
  if (text.empty() || text.front() != '?') return EGraphError{"a variable begins with `?`"};
  if (text.size() == 1) return EGraphError{"a variable needs a name after `?`"};
  // The leading `?` is checked too and passes, so `?a?b` is a valid name while `?a(b` is refused.
  for (char c : text) {
    if (is_delimiter(c)) return EGraphError{"a variable cannot hold blanks or parentheses"};
  }
  return Var{Symbol::intern(text)};
}

namespace detail {

std::vector<SexpToken> tokenize_sexp(std::string_view text) {
  std::vector<SexpToken> out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (is_blank(c)) {
      ++i;
    } else if (c == '(' || c == ')') {
      out.push_back({c == '(' ? SexpToken::Kind::Open : SexpToken::Kind::Close, text.substr(i, 1), i});
      ++i;
    } else {
      size_t start = i;
      while (i < text.size() && !is_delimiter(text[i])) ++i;
      out.push_back({SexpToken::Kind::Atom, text.substr(start, i - start), start});
    }
  }
  return out;
}

}  // namespace detail
}  // namespace ormik::egraph
