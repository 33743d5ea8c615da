#pragma once
// A static perfect-hash map (CHD: compress, hash, displace) over SipHash-1-3.
// The map is three constants made by the build: a hash key, the displacement
// pairs and the entry array. A lookup is one hash, one probe and one compare.
#include <cstdint>
#include <span>
#include <string_view>

#include "config/siphash.hpp"

namespace pmf::config {

struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
};

struct PhfHashes {
  std::uint32_t g = 0;   // picks the displacement pair
  std::uint32_t f1 = 0;  // multiplied by d1
  std::uint32_t f2 = 0;  // added
};

constexpr PhfHashes phf_hashes(std::uint64_t hash_key, std::string_view key) {
  const Hash128 h = siphash13_128(0, hash_key, key);
  return PhfHashes{static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                   static_cast<std::uint32_t>(h.h2)};
}

// Slot of a key: (d2 + f1*d1 + f2) mod n in wrapping 32-bit arithmetic.
// Needs a non-empty displacement list and n > 0.
constexpr std::uint32_t phf_index(const PhfHashes& h, std::span<const Displacement> disps, std::uint32_t n) {
  const Displacement d = disps[h.g % static_cast<std::uint32_t>(disps.size())];
  return (d.d2 + h.f1 * d.d1 + h.f2) % n;
}

template <class V>
struct PhfEntry {
  std::string_view key;
  V value;
};

template <class V>
struct PhfMap {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> disps;
  std::span<const PhfEntry<V>> entries;

  // The entry's value, or null when the key is not in the map.
  constexpr const V* find(std::string_view key) const {
    if (entries.empty() || disps.empty()) return nullptr;
    const auto i = phf_index(phf_hashes(hash_key, key), disps, static_cast<std::uint32_t>(entries.size()));
    const PhfEntry<V>& e = entries[i];
    return e.key == key ? &e.value : nullptr;
  }
};

}  // namespace pmf::config
