#pragma once
// Builds the CHD perfect-hash layout that config/phf.hpp looks keys up in.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/phf.hpp"

namespace pmf::embed {

struct PhfLayout {
  std::uint64_t hash_key = 0;
  std::vector<config::Displacement> disps;
  std::vector<std::size_t> slots;  // slots[i]: index into the keys of the entry in slot i
};

// Buckets of about five keys each, the largest placed first. Nothing when
// some bucket finds no displacement under this hash key.
std::optional<PhfLayout> try_build_phf(std::span<const std::string> keys, std::uint64_t hash_key);

// Tries hash keys from a fixed sequence, so the same keys give the same layout
// on every build. Throws std::runtime_error for a repeated key.
PhfLayout build_phf(std::span<const std::string> keys);

}  // namespace pmf::embed
