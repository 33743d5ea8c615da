// The table compiled into pmf_assets against the folder it was built from.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "config/embedded_assets.hpp"

namespace {

namespace fs = std::filesystem;

// Walks the folder on disk and looks up each file, then compares the key lists, so that neither a
// missing file nor a surplus one goes unnoticed.
TEST(EmbeddedTable, HoldsEveryFileOfThePageFolder) {
  const fs::path dist = PMF_EMBEDDED_DIST_DIR;
  ASSERT_TRUE(fs::is_regular_file(dist / "index.html")) << dist;
  const pmf::config::AssetTable table = pmf::config::embedded_asset_table();
  std::vector<std::string> keys;
  std::size_t scripts = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    // Keys are relative to the folder, with a leading slash and forward slashes on every platform.
    const std::string key = "/" + fs::relative(e.path(), dist).generic_string();
    keys.push_back(key);
    if (e.path().extension() == ".js") ++scripts;
    std::ifstream f(e.path(), std::ios::binary);
    const std::string want{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    const auto got = table.get(key);
    ASSERT_TRUE(got) << key << " (rebuild if the page folder changed since the last build)";
    EXPECT_EQ(std::string(got->begin(), got->end()), want) << key;
  }
  // Directory iteration has no fixed order, while the embedded keys are expected sorted.
  std::sort(keys.begin(), keys.end());
  const auto embedded = pmf::config::embedded_asset_keys();
  EXPECT_EQ(std::vector<std::string>(embedded.begin(), embedded.end()), keys);
  // One record per .js file, even when two files have equal content.
  EXPECT_EQ(table.script_hashes.size(), scripts);
  EXPECT_TRUE(std::is_sorted(table.script_hashes.begin(), table.script_hashes.end(),
                             [](const auto& a, const auto& b) { return a.text < b.text; }));
  // Equality here also means that the index page has no inline script, since each would add a hash
  // of its own.
  EXPECT_EQ(table.csp_hashes("/index.html").size(), scripts);
}

}  // namespace
