// The generated JAX module: a fixed prelude followed by one Python function
// per A-normal-form function, and the record that carries it to the runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends/jax/anf/anf.h"
#include "core/pyerr.h"

namespace ormik::backends::jax {

// The text every generated module begins with: the two imports (the first
// 35 bytes, which the runtime strips and provides itself) and the window
// average that the fused `__jax_reduce_window_avg` calls, with its gradient.
// 49 lines, each ending in a line feed.
extern const std::string_view JAX_PRELUDE;
// The imports' length at the start of the prelude.
inline constexpr size_t kJaxPreludeImportBytes = 35;

// One compiled call's module. Built once, then only read: the runtime keys
// its caches by `entry` and `source`.
class JaxModule {
 public:
  JaxModule(std::string entry, std::string source, Expr result_type, bool returns_rng_pair);
  // Copies share the source text. A move shares it too, so that no module
  // is ever left without one.
  JaxModule(const JaxModule&) = default;
  JaxModule& operator=(const JaxModule&) = default;
  JaxModule(JaxModule&& other) noexcept
      : entry_(std::move(other.entry_)),
        source_(other.source_),
        result_type_(std::move(other.result_type_)),
        returns_rng_pair_(other.returns_rng_pair_),
        source_hash_(other.source_hash_) {}
  JaxModule& operator=(JaxModule&& other) noexcept {
    entry_ = std::move(other.entry_);
    source_ = other.source_;
    result_type_ = std::move(other.result_type_);
    returns_rng_pair_ = other.returns_rng_pair_;
    source_hash_ = other.source_hash_;
    return *this;
  }

  const std::string& entry() const { return entry_; }
  const std::string& source() const { return *source_; }
  // The source text itself, which the runtime's cache keys share: a key made
  // from this module then matches it by address, without reading the text.
  const std::shared_ptr<const std::string>& shared_source() const { return source_; }
  // The core type of the entry's result.
  const Expr& result_type() const { return result_type_; }
  // The entry takes a random key first and returns (next key, value).
  bool returns_rng_pair() const { return returns_rng_pair_; }
  // 64-bit FNV-1a of `source`.
  uint64_t source_hash() const { return source_hash_; }

 private:
  std::string entry_;
  std::shared_ptr<const std::string> source_;
  Expr result_type_;
  bool returns_rng_pair_;
  uint64_t source_hash_;
};

// The prelude's lines, then each function's lines followed by one empty
// line, joined by line feeds: the text ends in one line feed after the last
// function (and is the prelude without its final line feed when there is no
// function). The first function that fails to emit gives the error.
core::PyResult<std::string> generate_jax_module_source(const std::vector<AnfFunction>& functions);

core::PyResult<JaxModule> assemble_jax_module(std::string_view entry, std::vector<AnfFunction> functions,
                                              Expr result_type, bool returns_rng_pair);

}  // namespace ormik::backends::jax
