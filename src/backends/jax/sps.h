// Random-key threading: the step between A-normal form and source
// generation that gives every function drawing random numbers an explicit
// JAX key. Until it is built, programs that draw random numbers are refused
// here, and every other program passes unchanged.
#pragma once

#include <string_view>
#include <vector>

#include "backends/jax/anf/anf.h"

namespace ormik::backends::jax {

// Whether the entry `entry` now takes a key and returns (key, value). With
// no application of `rand`, `randn` or `shuffle` anywhere in `functions`
// (lifted functions included): false, the list untouched. Otherwise the
// back-end error "random functions are not supported yet".
Result<bool> run_jax_sps(std::vector<AnfFunction>& functions, std::string_view entry);

}  // namespace ormik::backends::jax
