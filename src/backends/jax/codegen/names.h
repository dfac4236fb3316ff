// Python identifiers for the names of A-normal form.
//
// A name reaches the generated source sanitised: ASCII letters and digits
// stay, every other character becomes "_", an empty name becomes "_" and a
// leading digit gets a "_" in front. Sanitising alone merges distinct names
// (α and β, a.b and a_b) and lets a user's name shadow what the templates
// read (`max`, `jnp`, ...), so each module gives names their identifiers
// through one table: a name keeps its sanitised text unless that text is a
// hard keyword, a reserved name or already another name's; then the text
// followed by "_" and the smallest free number from 0. Names are entered in
// emission order, so equal programs give identical source.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace ormik::backends::jax {

// The sanitised text of a name (no uniqueness).
std::string sanitize_identifier(std::string_view name);

// A non-empty ASCII identifier: a letter or "_", then letters, digits, "_".
bool is_python_identifier(std::string_view text);

// The hard keywords of Python 3 (`if`, `None`, `lambda`, ...; not the soft
// ones such as `match` or `_`).
bool is_python_keyword(std::string_view text);

// Texts no name may take: the hard keywords, `__debug__`, and the names the
// generated templates read or bind around the arguments they evaluate.
bool is_reserved_identifier(std::string_view text);

// Names that emission derives from a loop statement's name.
enum class DerivedName : uint8_t { LoopInit, ForiBody };

struct TransparentStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct NameTable {
  std::unordered_map<std::string, std::string, TransparentStringHash, std::equal_to<>> plain;
  // Keyed by the derivation's tag byte followed by the statement's name.
  std::unordered_map<std::string, std::string, TransparentStringHash, std::equal_to<>> derived;
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> taken;
};

// The identifier of `name`, given on first sight. The reference stays valid
// for the table's lifetime.
const std::string& name_table_identifier(NameTable& table, std::string_view name);
// The identifier of the loop name derived from a statement's name: its
// candidate is the statement's identifier followed by "__init" or
// "__fori_body".
const std::string& name_table_derived(NameTable& table, std::string_view name, DerivedName kind);

}  // namespace ormik::backends::jax
