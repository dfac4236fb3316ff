// Dumps of what the back end compiled and ran, written when the environment
// asks for them (JaxDumpConfig): the generated source of every newly loaded
// module, the compiler IR of every new (module, argument kinds) pair, and
// every definition before and after the rewriter, with small JSON files
// describing them.
//
// Dumping never fails a call: each operation writes at most one warning line
// "[ORMIK JAX DUMP WARNING] {}\n" to standard error and stops. The folder is
// made private and checked before use, and every file is written whole into
// a temporary file renamed onto its name (platform/fs), so no dump writes
// through a link planted in the folder.
//
// Names: "{entry}_{source hash}.py" with ".meta.json" beside it; the IR stem
// appends "_{argument signature hash}"; rewriter dumps are
// "{counter:04}_{definition}.rewriter.core.txt". Hashes are 64-bit FNV-1a
// as 16 lowercase hexadecimal digits; names keep ASCII letters, digits, "-",
// "." and "_", and every other character becomes "_".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backends/jax/config.h"
#include "core/expr.h"
#include "platform/fs/fs.h"

namespace ormik::backends::jax {

// 16 lowercase hexadecimal digits, zero-padded.
std::string hash_hex(uint64_t hash);
// FNV-1a-64 of `text`, as `hash_hex` writes it.
std::string text_hash_hex(std::string_view text);

// One "_" for every character (not byte) outside [A-Za-z0-9._-]; an empty
// name becomes "artifact".
std::string sanitize_dump_name(std::string_view name);
// "{dump name of entry}_{source hash}".
std::string source_dump_stem(std::string_view entry, uint64_t source_hash);
// The source stem, "_" and the argument-signature hash.
std::string ir_dump_stem(std::string_view entry, uint64_t source_hash, uint64_t arg_signature_hash);
// "{counter, at least four digits}_{dump name}.rewriter.core.txt".
std::string rewriter_dump_file_name(uint64_t counter, std::string_view name);

// Writes the warning line for `message`.
void dump_warning(std::string_view message);

// The dump folder, created (with its parents) and checked; none after one
// warning "failed to create JAX dump dir `{}`: {}" when it cannot be used.
// A link in its place is followed only when the user owns it. An empty
// `dir` is the current directory.
std::optional<fs::UniqueFd> open_dump_dir(const std::string& dir);

// "{stem}.py" with the whole source and "{stem}.meta.json" with `entry`,
// `returns_rng_pair` and `source_hash`. Nothing without a dump folder.
void dump_jax_source(const JaxDumpConfig& config, std::string_view entry, std::string_view source,
                     uint64_t source_hash, bool returns_rng_pair);

// The process-wide set of IR dumps already attempted, keyed by
// "{entry}:{source hash}:{short argument signature}". A key is added before
// its dump is attempted; it is removed only when a Ctrl-C ended the attempt,
// so that a later run dumps it after all.
enum class IrDumpClaim { First, Seen, Poisoned };
IrDumpClaim claim_ir_dump(std::string key);
void release_ir_dump_claim(std::string_view key);

// Writes "{stem}.meta.json" for an IR dump: `arg_signature`,
// `arg_signature_hash`, `dialect`, `entry`, `returns_rng_pair`,
// `source_hash`. The warning text on failure.
std::optional<std::string> write_ir_dump_meta(int dir_fd, std::string_view stem, std::string_view entry,
                                              uint64_t source_hash, std::string_view arg_signature,
                                              std::string_view dialect, bool returns_rng_pair);

// Writes a definition before and after the rewriter, each printed at width
// 80, when rewriter dumps are on. The counter is shared by the process.
void dump_rewriter_core(std::string_view name, const core::Expr& before, const core::Expr& after);
void dump_rewriter_core(const JaxDumpConfig& config, std::string_view name, const core::Expr& before,
                        const core::Expr& after);

}  // namespace ormik::backends::jax
