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
#include "bench_rows.hpp"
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
    d.state = state::DownloadFileState::done;
    done.push_back(std::move(d));
  }
  // The disk is not what is measured here: the probe answers the size.
  transfer_commands::spaces::FileProbe probe = [](const std::filesystem::path&) {
    return std::optional<std::uint64_t>(1'000'000);
  };

  std::size_t planned = 0, here = 0, missing = 0;
  auto plan = pmf::bench::repeat_rounds("planning", pmf::bench::bench_rounds(), [&] {
    auto t = steady_clock::now();
    auto match = transfer_commands::spaces::match_keys_to_listing(listing, chosen);
    auto placed = transfer_commands::spaces::place_entries(std::move(match.plan), base, "/dest");
    auto result = transfer_commands::spaces::drop_already_here(placed.placed, done, probe);
    double ms = duration<double>(steady_clock::now() - t).count() * 1000;
    planned = result.plan.size();
    here = result.already_here;
    missing = match.missing.size();
    return std::map<std::string, double>{{"ms", ms}};
  });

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
  std::size_t parsed = 0;
  auto parse = pmf::bench::repeat_rounds("listing XML", pmf::bench::bench_rounds(), [&] {
    auto t = steady_clock::now();
    parsed = 0;
    for (const auto& x : pages) parsed += api::parse_recursive_listing(x).objects.size();
    return std::map<std::string, double>{{"ms", duration<double>(steady_clock::now() - t).count() * 1000}};
  });

  std::printf(
      "spaces_download_keys planning: %zu keys against %zu listed objects and %zu done files: %.1f ms, median "
      "(target < 1000 ms) — %zu to fetch, %zu already here, %zu missing\n",
      chosen.size(), listing.size(), done.size(), plan["ms"].median, planned, here, missing);
  std::printf("spaces_download_keys listing XML: %zu pages, %zu objects read in %.1f ms, median\n", pages.size(),
              parsed, parse["ms"].median);
  pmf::bench::GoalTable goals;
  goals.add("200 keys, 200 000 listed, 200 000 done", "planning ms", plan["ms"], 1000);
  goals.add("200 listing pages of 1000", "XML reading ms", parse["ms"], 0, pmf::bench::GoalTable::Kind::information);
  goals.print("the spaces planning");
  return 0;
}
