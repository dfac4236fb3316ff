// What the environment says about running JAX: the persistent compilation
// cache (read again by every set-up attempt until one succeeds) and the
// dumps (read once per process). Values are parsed here, without the
// interpreter; the set-up hands them to JAX.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/pyerr.h"

namespace ormik::backends::jax {

using core::PyResult;

// The variable's text; none when it is unset or empty. Fails when the value
// is not valid UTF-8.
PyResult<std::optional<std::string>> read_jax_cache_env(const char* name);

// The minimum compile time: a decimal float (optional sign; digits with an
// optional point and exponent, or inf, infinity or nan in any case; no
// blanks) that is finite and not below zero. `name` fills the messages.
PyResult<double> parse_min_compile_time_secs(std::string_view name, std::string_view text);
// The minimum entry size: a signed 64-bit decimal integer of -1 or more.
PyResult<int64_t> parse_min_entry_size_bytes(std::string_view name, std::string_view text);

struct JaxCacheConfig {
  // The folder as UTF-8 text: JAX hands it to XLA, which refuses a path
  // that is not valid Unicode, so a computed path shows each invalid byte
  // sequence as U+FFFD, and that is the folder made and checked here.
  std::string cache_dir;
  // Named by ORMIK_JAX_CACHE_DIR (a link the user owns is then followed).
  bool cache_dir_configured = false;
  // The per-user folder in the temporary directory, used when the current
  // directory cannot be determined.
  bool cache_dir_per_user = false;
  double min_compile_time_secs = 0.0;
  std::optional<int64_t> min_entry_size_bytes;
  std::optional<std::string> enable_xla_caches;  // passed to JAX unchecked
};

// Reads and checks the four cache variables, in order; the first error wins.
// Without ORMIK_JAX_CACHE_DIR the folder is "__pycache__/ormik-jax" in the
// current directory, or "ormik-cache-{uid}" in the temporary directory.
PyResult<JaxCacheConfig> read_jax_cache_config();

// Creates the cache folder privately and checks it; fails with "failed to
// create JAX persistent cache dir `{}`: {}".
PyResult<void> prepare_jax_cache_dir(const JaxCacheConfig& config);

struct JaxDumpConfig {
  // No dumps of any kind without a folder (raw path bytes); an empty one is
  // the current directory.
  std::optional<std::string> dir;
  bool dump_ir = false;
  bool dump_rewriter = false;
};

// Reads ORMIK_JAX_DUMP_DIR, ORMIK_JAX_DUMP_IR and ORMIK_JAX_DUMP_REWRITER
// now. An empty folder variable is set: it names the current directory.
JaxDumpConfig read_jax_dump_config();
// The process's dump settings, read on first use and then fixed.
const JaxDumpConfig& jax_dump_config();

// `bytes` as UTF-8 text for a message, each invalid sequence shown as U+FFFD.
std::string lossy_text(std::string_view bytes);

}  // namespace ormik::backends::jax
