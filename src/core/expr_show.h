// The expression printer's document and the literal text it shares with the
// other printers of the core (render_expr and fmt_expr live in expr.h).
#pragma once

#include <string>
#include <string_view>

#include "core/expr.h"
#include "platform/pretty/pretty.h"

namespace ormik::core {

// The layout document of a term, built in `arena`. It borrows the term's
// names and field names, so the term must outlive every rendering of it.
pretty::Doc show_expr(pretty::Arena& arena, const Expr& e);

// Shortest round-trip text of a float: plain decimal with at least one digit
// after the point for magnitudes in [1e-4, 1e16) and zero ("3.0", "-0.0"),
// otherwise "1e16", "1.5e-5"; "NaN", "inf", "-inf".
void append_float_text(std::string& out, double v);

// `s` between double quotes: quote and backslash get a backslash, newline,
// carriage return, tab and NUL print as \n \r \t \0, and the non-printable
// characters as \u{hex}; with `escape_combining` so do combining marks,
// which would otherwise fuse with the character before them.
void append_quoted(std::string& out, std::string_view s, bool escape_combining);

}  // namespace ormik::core
