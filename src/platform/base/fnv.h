// 64-bit FNV-1a: a small, stable hash of text (cache keys, file names).
#pragma once

#include <cstdint>
#include <string_view>

namespace ormik {

inline constexpr uint64_t kFnv64Basis = 0xcbf29ce484222325ull;
inline constexpr uint64_t kFnv64Prime = 0x100000001b3ull;

constexpr uint64_t fnv1a_64(std::string_view text, uint64_t hash = kFnv64Basis) {
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnv64Prime;
  }
  return hash;
}

}  // namespace ormik
