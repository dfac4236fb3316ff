// Environments: the scope in which substitution and evaluation replace
// variables, and the source of fresh binder names.
//
// An Env is a value. A binder works on a copy of the environment it was given
// and drops the copy when its scope ends; both halves are persistent
// structures, so a copy takes constant time and a later change to one copy
// never shows in another.
//
// `used_names` only grows. It holds the free names of every term ever bound
// and every name `fresh_name` handed out, which is what keeps a renamed
// binder from capturing a name that a substituted term brings in.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "core/expr.h"
#include "core/state.h"
#include "platform/persistent/persistent.h"

namespace ormik::core {

using Bindings = PersistentMap<std::string, Expr, StringHash, std::equal_to<>>;
using NameSet = PersistentSet<std::string, StringHash, std::equal_to<>>;
// Names in byte order (std::string compares as unsigned bytes).
using FreeNames = std::set<std::string, std::less<>>;

struct Env {
  Bindings bindings;
  NameSet used_names;
};

Env env_new();

// Binds `name` to `value` (replacing an old binding) and marks every free
// name of `value` used. The name itself is not marked.
void env_bind(Env& env, std::string name, Expr value);

// The base when it is unused, else the first of base0, base1, ... that is
// unused. Either way the base is then bound to `Var` of the result and the
// result to itself, so later occurrences of the base follow the renaming and
// the result is never handed out again under this environment.
std::string fresh_name(Env& env, std::string_view base);

// The same, except that a made-up candidate (base followed by a counter) is
// also skipped when it is in `avoid`, the names free in the binder's scope:
// the binding of the result to itself would make the binder capture them.
// The base itself is chosen exactly as above.
std::string fresh_name(Env& env, std::string_view base, const FreeNames& avoid);

// The term bound to `name`, or null. Qualifiers play no part: callers look a
// variable up by its name alone.
const Expr* env_lookup(const Env& env, std::string_view name);

// A new environment binding every name of `scope` to its term with solved
// unknowns substituted. Used names are not carried over: the result's used
// names are the free names of the zonked terms.
Env env_from_scope(const Env& scope, const Subst& subst);

// Every bound term with solved unknowns substituted.
Bindings zonk_bindings(const Bindings& bindings, const Subst& subst);

}  // namespace ormik::core
