/*
 * Checks the perfect-hash map from both ends: build_phf computes a layout from a list of keys, and
 * PhfMap looks keys up in it. Random key sets of several sizes are built and searched for present,
 * absent and nearly matching keys. Layouts must also repeat exactly from one build to the next,
 * and repeated or missing keys are covered as edge cases.
 */
#include "config/phf.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "phf_builder.hpp"

namespace {

using pmf::config::PhfEntry;
using pmf::config::PhfMap;

std::vector<std::string> random_keys(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> len(0, 40), ch('a', 'z');
  std::set<std::string> keys;
  // The set drops repeats, which build_phf would refuse, so the loop runs until n distinct keys
  // exist.
  while (keys.size() < n) {
    std::string k = "/";
    for (int i = len(rng); i > 0; --i) k.push_back(static_cast<char>(ch(rng)));
    keys.insert(k);
  }
  std::vector<std::string> out(keys.begin(), keys.end());
  // Set order is sorted; shuffling keeps the test from depending on sorted input.
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

// A map whose value is the key's index in `keys`.
struct BuiltMap {
  pmf::embed::PhfLayout layout;
  std::vector<PhfEntry<std::size_t>> entries;
  PhfMap<std::size_t> map() const { return {layout.hash_key, layout.disps, entries}; }
};

BuiltMap build(const std::vector<std::string>& keys) {
  BuiltMap b{pmf::embed::build_phf(keys), {}};
  // layout.slots lists, slot by slot, the index of the key stored there. Entries must follow that
  // order, because a lookup computes a slot and not a key index.
  for (std::size_t slot : b.layout.slots) b.entries.push_back({keys[slot], slot});
  return b;
}

TEST(PerfectHash, FindsEveryKeyAndNothingElse) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 196u, 3000u}) {
    const auto keys = random_keys(n, static_cast<unsigned>(n));
    const BuiltMap b = build(keys);
    const auto map = b.map();
    // One displacement pair per five keys, rounded up: 5 keys need 1, 6 need 2 and 196 need 40.
    EXPECT_EQ(b.layout.disps.size(), (n + 4) / 5) << n;
    ASSERT_EQ(b.entries.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t* v = map.find(keys[i]);
      ASSERT_NE(v, nullptr) << keys[i];
      EXPECT_EQ(*v, i);
    }
    const std::set<std::string> present(keys.begin(), keys.end());
    // Another seed gives other keys, but short ones can coincide, so those present are skipped.
    for (const auto& k : random_keys(500, 1000 + static_cast<unsigned>(n))) {
      if (!present.count(k)) {
        EXPECT_EQ(map.find(k), nullptr) << k;
      }
    }
    for (const auto& k : keys) {
      std::string upper = k;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper != k) {
        EXPECT_EQ(map.find(upper), nullptr) << upper;
      }
      if (!present.count(k + "x")) {
        EXPECT_EQ(map.find(k + "x"), nullptr) << k << "x";
      }
      // Every key has at least its slash, so the subtraction can't wrap; for "/" alone this looks
      // up the empty string.
      const std::string shorter = k.substr(0, k.size() - 1);
      if (!present.count(shorter)) {
        EXPECT_EQ(map.find(shorter), nullptr) << shorter;
      }
    }
  }
}

TEST(PerfectHash, SameKeysGiveTheSameLayout) {
  const auto keys = random_keys(400, 7);
  const auto a = pmf::embed::build_phf(keys);
  const auto b = pmf::embed::build_phf(keys);
  EXPECT_EQ(a.hash_key, b.hash_key);
  EXPECT_EQ(a.slots, b.slots);
  ASSERT_EQ(a.disps.size(), b.disps.size());
  for (std::size_t i = 0; i < a.disps.size(); ++i) {
    EXPECT_EQ(a.disps[i].d1, b.disps[i].d1);
    EXPECT_EQ(a.disps[i].d2, b.disps[i].d2);
  }
}

TEST(PerfectHash, RepeatedKeyIsRefused) {
  const std::vector<std::string> keys = {"/a", "/b", "/a"};
  EXPECT_THROW(pmf::embed::build_phf(keys), std::runtime_error);
}

TEST(PerfectHash, EmptyMapAnswersNothing) {
  // With no entries there is no slot to compare, so find must answer null without indexing
  // anything.
  const PhfMap<int> empty{};
  EXPECT_EQ(empty.find(""), nullptr);
  EXPECT_EQ(empty.find("/index.html"), nullptr);
  EXPECT_TRUE(pmf::embed::build_phf(std::vector<std::string>{}).disps.empty());
}

}  // namespace
