/*
 * Gives each name of a module its own Python identifier, held in a NameTable. sanitize_identifier
 * turns a name into ASCII text, and is_reserved_identifier tests that text against two sorted
 * tables after a cheap length and prefix filter. assign then takes the candidate, or its first
 * free numbered form, and records it in the shared `taken` set. Both plain and derived names draw
 * from that one set, so the order of calls decides who keeps the bare text.
 */
#include "backends/jax/codegen/names.h"

#include <algorithm>
#include <array>

#include "platform/base/format.h"

namespace ormik::backends::jax {
namespace {

// The cast to unsigned char keeps bytes of 0x80 and above out of every range, so only ASCII
// letters and digits count.
bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Sorted, for binary search.
constexpr std::array<std::string_view, 35> kKeywords = {
    "False",  "None",   "True",    "and",      "as",       "assert", "async",  "await",    "break",
    "class",  "continue", "def",   "del",      "elif",     "else",   "except", "finally",  "for",
    "from",   "global", "if",      "import",   "in",       "is",     "lambda", "nonlocal", "not",
    "or",     "pass",   "raise",   "return",   "try",      "while",  "with",   "yield"};

// What the templates read (`max(...)` in static shapes, `tuple(...)`,
// `range(...)` for the axes of a tensor of tuples, `zip(...)` pairing the
// items of lists, `jnp.shape`, the prelude's functions, `float("inf")`) and
// the parameters of the template
// lambdas that evaluate arguments in their body. Sorted.
constexpr std::array<std::string_view, 25> kTemplateNames = {
    "__debug__",
    "__ormik_conv_out",
    "__ormik_leaf",
    "__ormik_other",
    "__ormik_reduce_window_avg",
    "__ormik_reduce_window_avg_impl",
    "__ormik_rng_keys",
    "__ormik_rng_leaves",
    "__ormik_rng_perm",
    "__ormik_rng_treedef",
    "__ormik_vjp_active",
    "__ormik_where_false",
    "__ormik_where_true",
    "float",
    "int",
    "jax",
    "jnp",
    "len",
    "list",
    "max",
    "min",
    "range",
    "slice",
    "tuple",
    "zip"};

// Longer than every keyword, and not `__debug__` nor of the templates' own
// prefix: most names (all generated ones) are no reserved text at a glance.
constexpr size_t kLongestKeyword = 8;
constexpr std::string_view kLongReservedPrefix = "__ormik_";

// A cheap filter run before the binary searches: "main__tmp0" has ten characters and no "__ormik_"
// prefix, so it is rejected at once. "__ormik_rng_key" passes the filter yet is in neither table.
constexpr bool may_be_reserved(std::string_view text) {
  return text.size() <= kLongestKeyword || text == "__debug__" || text.starts_with(kLongReservedPrefix);
}

constexpr bool all_may_be_reserved() {
  for (std::string_view k : kKeywords) {
    if (!may_be_reserved(k)) return false;
  }
  for (std::string_view t : kTemplateNames) {
    if (!may_be_reserved(t)) return false;
  }
  return true;
}
// The build fails if a table entry longer than eight characters is added without the prefix, since
// the filter would then hide it from is_reserved_identifier.
static_assert(all_may_be_reserved(), "the quick test of is_reserved_identifier must keep every reserved text");
// The order is byte order, which is why "False", "None" and "True" sort before every lowercase
// keyword.
static_assert(std::is_sorted(kKeywords.begin(), kKeywords.end()) &&
                  std::is_sorted(kTemplateNames.begin(), kTemplateNames.end()),
              "the reserved texts are found by binary search");

// If the candidate is reserved or taken, it tries candidate_0, candidate_1 and so on, and keeps
// the first text that is free. For example, "max" is reserved and becomes "max_0", and a later
// name "max_0" finds that taken and becomes "max_0_0".
const std::string& assign(NameTable& table, std::string candidate, std::string& slot) {
  // Because of the short-circuit, a reserved text is never inserted into `taken`.
  if (is_reserved_identifier(candidate) || !table.taken.insert(candidate).second) {
    for (uint64_t n = 0;; ++n) {
      std::string numbered = format("{}_{}", candidate, n);
      if (!is_reserved_identifier(numbered) && table.taken.insert(numbered).second) {
        candidate = std::move(numbered);
        break;
      }
    }
  }
  // `slot` is a value inside an unordered_map, and rehashing does not move map elements, so the
  // returned reference lasts as long as the table.
  slot = std::move(candidate);
  return slot;
}

}  // namespace

std::string sanitize_identifier(std::string_view name) {
  // Most names (all generated ones) are identifiers already.
  if (is_python_identifier(name)) return std::string(name);
  std::string out;
  out.reserve(name.size() + 1);
  // Set once a byte of 0x80 or more has been turned into "_". Continuation bytes after it are
  // dropped, so "\xce\xb1" gives one "_". A continuation byte that follows ASCII gets its own "_".
  bool in_multibyte = false;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      in_multibyte = false;
      out.push_back(is_ascii_alpha(c) || is_ascii_digit(c) ? ch : '_');
    } else if ((c & 0xC0) == 0x80 && in_multibyte) {
      // A continuation byte: its character already became one "_".
    } else {
      in_multibyte = true;
      out.push_back('_');
    }
  }
  // The result is empty only when the name is empty.
  if (out.empty()) return "_";
  // "1x" becomes "_1x" and "9" becomes "_9".
  if (is_ascii_digit(static_cast<unsigned char>(out[0]))) out.insert(out.begin(), '_');
  return out;
}

// Only ASCII is accepted, so any name with a byte of 0x80 or more is sanitised.
bool is_python_identifier(std::string_view text) {
  if (text.empty()) return false;
  const auto first = static_cast<unsigned char>(text[0]);
  if (!is_ascii_alpha(first) && first != '_') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_';
  });
}

bool is_python_keyword(std::string_view text) {
  return std::binary_search(kKeywords.begin(), kKeywords.end(), text);
}

bool is_reserved_identifier(std::string_view text) {
  if (!may_be_reserved(text)) return false;
  return is_python_keyword(text) || std::binary_search(kTemplateNames.begin(), kTemplateNames.end(), text);
}

// The transparent hash lets the lookup use the string_view without building a string. On a miss,
// an empty slot is inserted first, and assign fills it.
const std::string& name_table_identifier(NameTable& table, std::string_view name) {
  if (auto it = table.plain.find(name); it != table.plain.end()) return it->second;
  std::string& slot = table.plain.try_emplace(std::string(name)).first->second;
  return assign(table, sanitize_identifier(name), slot);
}

// The key is one tag byte followed by the name, so the LoopInit and ForiBody entries of one
// statement stay apart.
const std::string& name_table_derived(NameTable& table, std::string_view name, DerivedName kind) {
  std::string key;
  key.reserve(name.size() + 1);
  key.push_back(static_cast<char>(kind));
  key.append(name);
  if (auto it = table.derived.find(key); it != table.derived.end()) return it->second;
  // This registers the statement's own name first if it is new. The copy is needed because the
  // returned reference points into `plain`.
  std::string candidate = name_table_identifier(table, name);
  candidate.append(kind == DerivedName::LoopInit ? "__init" : "__fori_body");
  // The derived text competes in `taken` like any other. In the tests, "main__tmp0__init" was
  // already held by a plain name, so the derived name became "main__tmp0__init_0".
  std::string& slot = table.derived[std::move(key)];
  return assign(table, std::move(candidate), slot);
}

}  // namespace ormik::backends::jax
