/*
 * Converts core values back into literal terms without locations, and renders them as one-line
 * debugging text. value_to_expr visits the variant, maps each scalar to the matching Expr node,
 * and recurses through record fields and, via values_to_exprs, through list, tensor and tuple
 * elements. Any Var at any depth makes the whole result empty. debug_core_value recurses the same
 * way: each branch writes a constructor name and an opening parenthesis, debug_list writes
 * bracketed, comma-separated elements, and one closing parenthesis is appended after every branch.
 */
#include "core/value.h"

#include "core/expr_show.h"
#include "platform/base/format.h"

namespace ormik::core {
namespace {

// Converts every element; nothing as soon as one has no term.
std::optional<ExprList> values_to_exprs(const CoreValueList& values) {
  ExprList out;
  out.reserve(values.size());
  for (const CoreValue& v : values) {
    std::optional<Expr> e = value_to_expr(v);
    // The first element without a term discards the partly built list, so a single Var anywhere
    // empties the whole conversion.
    if (!e) return std::nullopt;
    out.push_back(std::move(*e));
  }
  return out;
}

// Writes `[a, b]` with separators only between elements; an empty list gives `[]`, so an empty
// tensor prints as `Tensor([])`.
void debug_list(std::string& out, const CoreValueList& values) {
  out.push_back('[');
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(", ");
    debug_core_value(out, values[i]);
  }
  out.push_back(']');
}

}  // namespace

std::optional<Expr> value_to_expr(const CoreValue& value) {
  return std::visit(
      [](const auto& x) -> std::optional<Expr> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CoreValue::Var>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, CoreValue::Int>) {
          // Every node built here gets std::nullopt as its location, so the converted terms carry
          // no source positions.
          return Expr(Expr::Int{x.value, std::nullopt});
        } else if constexpr (std::is_same_v<T, CoreValue::Float>) {
          return Expr(Expr::Float{x.value, std::nullopt});
        } else if constexpr (std::is_same_v<T, CoreValue::String>) {
          return Expr(Expr::String{x.value, std::nullopt});
        } else if constexpr (std::is_same_v<T, CoreValue::Record>) {
          RecordFields fields;
          fields.reserve(x.fields.size());
          // Fields keep their stored order and names are copied unchanged; duplicate names pass
          // through as they are.
          for (const auto& [name, v] : x.fields) {
            std::optional<Expr> e = value_to_expr(v);
            if (!e) return std::nullopt;
            fields.emplace_back(name, std::move(*e));
          }
          return Expr(Expr::Record{std::move(fields), std::nullopt});
        } else {
          std::optional<ExprList> elems = values_to_exprs(x.elems);
          if (!elems) return std::nullopt;
          if constexpr (std::is_same_v<T, CoreValue::List>) {
            return Expr(Expr::List{std::move(*elems), std::nullopt});
          } else if constexpr (std::is_same_v<T, CoreValue::Tensor>) {
            return Expr(Expr::Tensor{std::move(*elems), std::nullopt});
          } else {
            return Expr(Expr::Tuple{std::move(*elems), std::nullopt});
          }
        }
      },
      value.v);
}

void debug_core_value(std::string& out, const CoreValue& value) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, CoreValue::Var>) {
          out.append("Var(");
          // Var names and String values are quoted with escapes, but combining marks are left as
          // they are.
          append_quoted(out, x.name, /*escape_combining=*/false);
        } else if constexpr (std::is_same_v<T, CoreValue::Int>) {
          out.append("Int(");
          // The cast selects the long long overload of format_value for the int64_t value.
          ormik::format_value(out, static_cast<long long>(x.value));
        } else if constexpr (std::is_same_v<T, CoreValue::Float>) {
          out.append("Float(");
          append_float_text(out, x.value);
        } else if constexpr (std::is_same_v<T, CoreValue::String>) {
          out.append("String(");
          append_quoted(out, x.value, /*escape_combining=*/false);
        } else if constexpr (std::is_same_v<T, CoreValue::List>) {
          out.append("List(");
          debug_list(out, x.elems);
        } else if constexpr (std::is_same_v<T, CoreValue::Tensor>) {
          out.append("Tensor(");
          debug_list(out, x.elems);
        } else if constexpr (std::is_same_v<T, CoreValue::Tuple>) {
          out.append("Tuple(");
          debug_list(out, x.elems);
        } else {
          out.append("Record([");
          for (size_t i = 0; i < x.fields.size(); ++i) {
            if (i > 0) out.append(", ");
            out.push_back('(');
            append_quoted(out, x.fields[i].first, /*escape_combining=*/false);
            out.append(", ");
            debug_core_value(out, x.fields[i].second);
            out.push_back(')');
          }
          out.push_back(']');
        }
        // Closes the parenthesis that every branch opened, so each alternative's text is balanced.
        out.push_back(')');
      },
      value.v);
}

}  // namespace ormik::core
