/*
 * Builds the names of dump files and writes the dumps themselves: generated source with its JSON
 * metadata, IR metadata, and before/after rewriter text. Each writer first checks the dump config,
 * opens the folder through open_dump_dir and writes whole files with fs::write_file_atomic; a
 * failure becomes one warning and a return, never an error to the caller. IR dumps are
 * deduplicated through a process-wide set of keys guarded by a process lock, and rewriter dumps
 * are numbered by one atomic counter shared by both overloads.
 */
#include "backends/jax/dump.h"

#include <atomic>
#include <set>

#include "platform/base/fnv.h"
#include "platform/base/format.h"
#include "platform/base/stderr_writer.h"
#include "platform/json/json.h"
#include "platform/pretty/unicode.h"
#include "platform/sync/process_lock.h"

namespace ormik::backends::jax {

// Digits are filled from the right, four bits at a time, so all 64 bits fit in the 16 places: 0xab
// gives "00000000000000ab".
std::string hash_hex(uint64_t hash) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, hash >>= 4) out[static_cast<size_t>(i)] = kHex[hash & 0xF];
  return out;
}

std::string text_hash_hex(std::string_view text) { return hash_hex(fnv1a_64(text)); }

// Each allowed ASCII byte is copied; anything else becomes one "_" per character, because
// decode_utf8 is relied on to move pos past the whole character, as this branch does not advance
// pos itself. "a b" gives "a_b".
std::string sanitize_dump_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t pos = 0; pos < name.size();) {
    char c = name[pos];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '.' || c == '_';
    if (keep) {
      out.push_back(c);
      ++pos;
    } else {
      pretty::decode_utf8(name, pos);
      out.push_back('_');
    }
  }
  // Every step appends a character, so the result is empty only for an empty name.
  return out.empty() ? "artifact" : out;
}

std::string source_dump_stem(std::string_view entry, uint64_t source_hash) {
  return format("{}_{}", sanitize_dump_name(entry), hash_hex(source_hash));
}

std::string ir_dump_stem(std::string_view entry, uint64_t source_hash, uint64_t arg_signature_hash) {
  return format("{}_{}", source_dump_stem(entry, source_hash), hash_hex(arg_signature_hash));
}

std::string rewriter_dump_file_name(uint64_t counter, std::string_view name) {
  std::string number = std::to_string(counter);
  // Numbers are zero-padded to four digits, so 42 gives "0042", while 10000 and above keep all
  // their digits.
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return format("{}_{}.rewriter.core.txt", number, sanitize_dump_name(name));
}

void dump_warning(std::string_view message) { write_stderr(format("[ORMIK JAX DUMP WARNING] {}\n", message)); }

std::optional<fs::UniqueFd> open_dump_dir(const std::string& dir) {
  // An empty path names no folder to the system; it stands for the current one.
  auto fd = fs::ensure_private_dir(dir.empty() ? std::string(".") : dir, {.user_link_allowed = true});
  if (!fd) {
    dump_warning(format("failed to create JAX dump dir `{}`: {}", lossy_text(dir), fd.error()));
    return std::nullopt;
  }
  return std::move(*fd);
}

void dump_jax_source(const JaxDumpConfig& config, std::string_view entry, std::string_view source,
                     uint64_t source_hash, bool returns_rng_pair) {
  // No folder configured means no dump and no warning.
  if (!config.dir) return;
  auto dir = open_dump_dir(*config.dir);
  if (!dir) return;
  std::string stem = source_dump_stem(entry, source_hash);
  // The source is written before its metadata, so a failed source write leaves no metadata file
  // behind.
  if (auto r = fs::write_file_atomic(dir->get(), stem + ".py", source); !r) {
    dump_warning(format("failed to write JAX source dump `{}.py`: {}", stem, r.error()));
    return;
  }
  // The written file lists these keys in byte order, as the dump tests expect.
  json::Object meta;
  meta["entry"] = entry;
  meta["returns_rng_pair"] = returns_rng_pair;
  meta["source_hash"] = hash_hex(source_hash);
  auto text = json::write_pretty(meta);
  // Encoding fails on text that is not valid UTF-8, such as a bad entry name.
  if (!text) {
    dump_warning(format("failed to encode JAX source dump metadata: {}", text.error().text));
    return;
  }
  if (auto r = fs::write_file_atomic(dir->get(), stem + ".meta.json", *text); !r)
    dump_warning(format("failed to write JAX source dump metadata `{}.meta.json`: {}", stem, r.error()));
}

namespace {

// A plain blocking lock: it is held only for one lookup and insert or
// removal, and no interpreter code runs inside.
sync::ProcessLock& ir_dump_lock() {
  // The message is what the lock reports once poisoned, and it also feeds the error texts in
  // locks.cpp.
  static sync::ProcessLock lock("JAX IR dump cache lock is poisoned");
  return lock;
}
std::set<std::string, std::less<>>& ir_dumps_seen() {
  // The transparent std::less<> lets release_ir_dump_claim look keys up by string_view without
  // building a string.
  static auto* const seen = new std::set<std::string, std::less<>>();  // lives for the process
  return *seen;
}

}  // namespace

IrDumpClaim claim_ir_dump(std::string key) {
  auto guard = sync::acquire_blocking(ir_dump_lock());
  // A poisoned lock records nothing and reports Poisoned.
  if (!guard) return IrDumpClaim::Poisoned;
  // insert's second member is true only when the key was not already present.
  return ir_dumps_seen().insert(std::move(key)).second ? IrDumpClaim::First : IrDumpClaim::Seen;
}

void release_ir_dump_claim(std::string_view key) {
  auto guard = sync::acquire_blocking(ir_dump_lock());
  if (!guard) return;
  // A missing key, or a lock that cannot be taken, leaves the set unchanged.
  if (auto it = ir_dumps_seen().find(key); it != ir_dumps_seen().end()) ir_dumps_seen().erase(it);
}

std::optional<std::string> write_ir_dump_meta(int dir_fd, std::string_view stem, std::string_view entry,
                                              uint64_t source_hash, std::string_view arg_signature,
                                              std::string_view dialect, bool returns_rng_pair) {
  json::Object meta;
  meta["arg_signature"] = arg_signature;
  meta["arg_signature_hash"] = text_hash_hex(arg_signature);
  meta["dialect"] = dialect;
  meta["entry"] = entry;
  meta["returns_rng_pair"] = returns_rng_pair;
  meta["source_hash"] = hash_hex(source_hash);
  auto text = json::write_pretty(meta);
  // Failures are returned as warning text instead of printed, leaving the caller to warn.
  if (!text) return format("failed to encode JAX IR dump metadata: {}", text.error().text);
  if (auto r = fs::write_file_atomic(dir_fd, std::string(stem) + ".meta.json", *text); !r)
    return format("failed to write JAX IR dump metadata `{}.meta.json`: {}", stem, r.error());
  return std::nullopt;
}

namespace {
// fetch_add hands each rewriter dump a distinct number even across threads.
std::atomic<uint64_t> g_rewriter_dump_counter{0};
}

void dump_rewriter_core(const JaxDumpConfig& config, std::string_view name, const core::Expr& before,
                        const core::Expr& after) {
  // Both checks come before the counter is touched, so a dump that is off uses no number.
  if (!config.dir || !config.dump_rewriter) return;
  auto dir = open_dump_dir(*config.dir);
  if (!dir) return;
  // The number is taken before writing, so a failed write still consumes it.
  std::string file = rewriter_dump_file_name(g_rewriter_dump_counter.fetch_add(1), name);
  std::string text = format(";; before rewriter\n{}\n\n;; after rewriter\n{}\n", before, after);
  if (auto r = fs::write_file_atomic(dir->get(), file, text); !r)
    dump_warning(format("failed to write rewriter core dump `{}`: {}", file, r.error()));
}

void dump_rewriter_core(std::string_view name, const core::Expr& before, const core::Expr& after) {
  // Uses the process's dump configuration.
  dump_rewriter_core(jax_dump_config(), name, before, after);
}

}  // namespace ormik::backends::jax
