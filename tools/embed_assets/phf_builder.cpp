/*
 * Turns a set of distinct strings into a perfect-hash layout with exactly one slot per key.
 * build_phf rejects repeats, then feeds hash keys from splitmix64 to try_build_phf until one
 * works. A try hashes the keys, groups them into buckets and searches, bucket by bucket, for a
 * displacement pair that sends all keys of the bucket to free slots.
 */
#include "phf_builder.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>
#include <unordered_set>

namespace pmf::embed {
namespace {

constexpr std::size_t kKeysPerBucket = 5;
constexpr int kMaxHashKeys = 4096;

std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

std::optional<PhfLayout> try_build_phf(std::span<const std::string> keys, std::uint64_t hash_key) {
  PhfLayout out;
  out.hash_key = hash_key;
  const std::size_t n = keys.size();
  if (n == 0) return out;
  if (n > UINT32_MAX) throw std::runtime_error("too many keys for a 32-bit perfect-hash map");
  // Rounds up: 11 keys give (11 + 4) / 5 = 3 buckets, and a single key still gets one.
  const std::size_t nb = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  const auto n32 = static_cast<std::uint32_t>(n);

  std::vector<config::PhfHashes> hashes(n);
  std::vector<std::vector<std::size_t>> buckets(nb);
  for (std::size_t i = 0; i < n; ++i) {
    hashes[i] = config::phf_hashes(hash_key, keys[i]);
    buckets[hashes[i].g % nb].push_back(i);
  }
  std::vector<std::size_t> order(nb);
  std::iota(order.begin(), order.end(), 0);
  // Large buckets are the hardest to fit, so they go while more slots are free. Stability keeps
  // equal sizes in index order, which makes the layout repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr std::size_t kFree = SIZE_MAX;
  out.slots.assign(n, kFree);
  out.disps.assign(nb, config::Displacement{});
  std::vector<std::uint64_t> stamp(n, 0);  // slots taken by the bucket being tried
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> tried;

  for (std::size_t b : order) {
    const auto& bucket = buckets[b];
    if (bucket.empty()) break;  // sorted by size: the rest are empty too
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n32 && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n32 && !placed; ++d2) {
        ++generation;
        tried.clear();
        bool ok = true;
        for (std::size_t k : bucket) {
          const std::uint32_t slot = (d2 + hashes[k].f1 * d1 + hashes[k].f2) % n32;
          // A slot can be lost to an earlier bucket or to another key of this same bucket. Raising
          // generation drops the marks of the previous pair without clearing stamp.
          if (out.slots[slot] != kFree || stamp[slot] == generation) {
            ok = false;
            break;
          }
          stamp[slot] = generation;
          tried.push_back(slot);
        }
        if (!ok) continue;
        // tried runs parallel to bucket, and slots are written only once the whole bucket fits, so
        // a rejected pair leaves nothing to undo.
        for (std::size_t j = 0; j < bucket.size(); ++j) out.slots[tried[j]] = bucket[j];
        out.disps[b] = config::Displacement{d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return out;
}

PhfLayout build_phf(std::span<const std::string> keys) {
  std::unordered_set<std::string_view> seen;
  for (const auto& k : keys) {
    // Equal keys hash alike under every hash key and would collide in each try, so the search
    // below could never succeed.
    if (!seen.insert(k).second) throw std::runtime_error("repeated key in perfect-hash map: " + k);
  }
  for (int attempt = 0; attempt < kMaxHashKeys; ++attempt) {
    if (auto layout = try_build_phf(keys, splitmix64(static_cast<std::uint64_t>(attempt)))) {
      return std::move(*layout);
    }
  }
  throw std::runtime_error("no perfect-hash layout found");
}

}  // namespace pmf::embed
