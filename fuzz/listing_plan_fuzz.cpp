// From the storage's listing bytes to the files a cloud-space download
// writes: the objects read from the XML, matched to the chosen keys and
// placed under the destination. Whatever the listing names, a placed file
// lies below the destination and belongs to a chosen key.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api/s3_list.hpp"
#include "fuzz_check.hpp"
#include "transfer_commands/spaces/key_plan.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;

namespace {

// The key itself, or a key under a chosen folder key (ending in "/").
bool key_within(const std::string& key, const std::string& chosen) {
  return key == chosen || (!chosen.empty() && chosen.back() == '/' && key.rfind(chosen, 0) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string xml(reinterpret_cast<const char*>(data), size);
  pmf::api::ObjectPage page;
  try {
    page = pmf::api::parse_recursive_listing(xml);
  } catch (const pmf::util::Error&) {
    return 0;
  }
  const std::string base = "users/42/scenes/";
  std::vector<std::string> chosen = {base + "shot_010/", base + "notes.txt"};
  if (!page.objects.empty()) chosen.push_back(page.objects.front().key);

  const auto match = pmf::transfer_commands::spaces::match_keys_to_listing(page.objects, chosen);
  for (const auto& e : match.plan) {
    bool belongs = false;
    for (const auto& c : chosen) belongs = belongs || key_within(e.key, c);
    PMF_FUZZ_CHECK(belongs);
  }
  for (const auto& m : match.missing) {
    for (const auto& e : match.plan) PMF_FUZZ_CHECK(!key_within(e.key, m));
  }

  static const fs::path dest = "/srv/pmf-fuzz/Downloads";
  const std::size_t planned = match.plan.size();
  const auto placement = pmf::transfer_commands::spaces::place_entries(match.plan, base, dest);
  PMF_FUZZ_CHECK(placement.placed.size() + placement.unsafe.size() == planned);
  for (const auto& p : placement.placed) {
    const fs::path rel = p.target.lexically_relative(dest);
    PMF_FUZZ_CHECK(!rel.empty() && *rel.begin() != ".." && p.target.lexically_normal() == p.target);
  }
  return 0;
}
