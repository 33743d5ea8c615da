// Planning a download of 200 chosen keys (100 folders, 100 files) against a
// listing of 200 000 objects with 200 000 done files recorded for the
// destination: matching, local placement and the already-here rule. Must
// grow with the listing, not with listing x keys (target: under 1 s). The
// XML reading of the 200 listing pages is timed on its own.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "api/s3_list.hpp"
#include "transfer_commands/spaces/key_plan.hpp"

using namespace std::chrono;
using namespace pmf;

int main() {
  const int folders = 2000, per = 100;
  const std::string base = "u1001/projects/big/";
  std::vector<api::ListedObject> listing;
  listing.reserve(folders * per);
  for (int f = 0; f < folders; ++f)
    for (int i = 0; i < per; ++i) {
      std::string key = base + "shot" + std::to_string(10000 + f) + "/frame_" + std::to_string(100000 + i) + ".exr";
      listing.push_back(
          {key, 1'000'000, "\"" + std::to_string(f * per + i) + "\"", std::string("2026-01-02T03:04:05.000Z")});
    }
  std::vector<std::string> chosen;
  for (int k = 0; k < 100; ++k) chosen.push_back(base + "shot" + std::to_string(10000 + k * 20) + "/");
  for (int k = 0; k < 100; ++k)
    chosen.push_back(base + "shot" + std::to_string(10001 + k * 20) + "/frame_" + std::to_string(100000 + k) + ".exr");

  // Every object was fetched once before; half of them have changed since.
  std::vector<state::DownloadFileRow> done;
  done.reserve(listing.size());
  for (std::size_t i = 0; i < listing.size(); ++i) {
    state::DownloadFileRow d;
    d.job_id = "job-1";
    d.key = listing[i].key;
    d.local_path = "/dest/" + listing[i].key.substr(base.size());
    d.expected_etag = i % 2 ? *listing[i].etag : "\"old\"";
    d.expected_size = static_cast<std::int64_t>(listing[i].size);
    d.state = "done";
    done.push_back(std::move(d));
  }
  // The disk is not what is measured here: the probe answers the size.
  transfer_commands::spaces::FileProbe probe = [](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(1'000'000);
  };

  double best = 1e9;
  std::size_t planned = 0, here = 0, missing = 0;
  for (int r = 0; r < 3; ++r) {
    auto t = steady_clock::now();
    auto match = transfer_commands::spaces::match_keys_to_listing(listing, chosen);
    auto placed = transfer_commands::spaces::place_entries(std::move(match.plan), base, "/dest");
    auto result = transfer_commands::spaces::drop_already_here(placed.placed, done, probe);
    best = std::min(best, duration<double>(steady_clock::now() - t).count());
    planned = result.plan.size();
    here = result.already_here;
    missing = match.missing.size();
  }

  // The same listing as 200 storage pages of 1000 objects.
  std::vector<std::string> pages;
  for (std::size_t p = 0; p < listing.size(); p += 1000) {
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult>";
    for (std::size_t i = p; i < p + 1000; ++i)
      x += "<Contents><Key>" + listing[i].key + "</Key><LastModified>" + *listing[i].last_modified +
           "</LastModified><ETag>" + *listing[i].etag + "</ETag><Size>" + std::to_string(listing[i].size) +
           "</Size></Contents>";
    pages.push_back(x + "<NextContinuationToken>t</NextContinuationToken></ListBucketResult>");
  }
  auto t = steady_clock::now();
  std::size_t parsed = 0;
  for (const auto& x : pages) parsed += api::parse_recursive_listing(x).objects.size();
  double parse = duration<double>(steady_clock::now() - t).count();

  std::printf(
      "spaces_download_keys planning: %zu keys against %zu listed objects and %zu done files: %.1f ms "
      "(target < 1000 ms) — %zu to fetch, %zu already here, %zu missing\n",
      chosen.size(), listing.size(), done.size(), best * 1000, planned, here, missing);
  std::printf("spaces_download_keys listing XML: %zu pages, %zu objects read in %.1f ms\n", pages.size(), parsed,
              parse * 1000);
  return 0;
}
