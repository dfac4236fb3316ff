#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/elaborator/pass.h"

namespace ormik::passes {

struct InstantiatedBody {
  Expr term;
  // Finished instances, in name order; the caller runs each through the
  // pipeline as a definition of its own.
  HelperInstances instances;
};

// The definition's body with every call of one of `definitions` replaced by
// a call of an instance made for that call site. Instances are numbered from
// `counter`, written back only on success; on error no instance is returned.
// With `expected` (the definition's declared result), sizes that only it
// fixes, such as n of a helper `zeros[n](x) -> [[n]]`, reach the instances.
Result<InstantiatedBody> run_instantiate_helpers_pass(const Expr& term, const Scope& scope, const Env& env,
                                                      const Definitions& definitions,
                                                      const std::string& definition_name,
                                                      uint64_t& counter, const Expr* expected = nullptr);

}  // namespace ormik::passes
