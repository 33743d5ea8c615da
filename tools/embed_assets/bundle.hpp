#pragma once
// The built page folder turned into the asset table's data: every file
// Brotli-compressed, placed by the perfect-hash builder, with the sorted
// content-security-policy hashes of its scripts.
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/asset_table.hpp"

namespace pmf::embed {

struct BundledFile {
  std::string key;  // "/assets/main-1a2b3c4d.js"
  std::vector<unsigned char> compressed;
  std::size_t raw_size = 0;
};

struct PageHashes {
  std::string key;                  // "/index.html"
  std::vector<std::string> hashes;  // its inline scripts, sorted
};

struct InputFile {
  std::string key;
  std::string content;
};

// Owns the data; table() views it. Movable (the views point into vectors'
// heap storage), not copyable.
class AssetBundle {
 public:
  AssetBundle() = default;
  AssetBundle(AssetBundle&&) = default;
  AssetBundle& operator=(AssetBundle&&) = default;
  AssetBundle(const AssetBundle&) = delete;
  AssetBundle& operator=(const AssetBundle&) = delete;

  std::uint64_t hash_key = 0;
  std::vector<config::Displacement> disps;
  std::vector<BundledFile> files;          // in slot order
  std::vector<std::string> script_hashes;  // "'sha256-...'" of every ".js", sorted, repeats kept
  std::uint64_t page_hash_key = 0;
  std::vector<config::Displacement> page_disps;
  std::vector<PageHashes> pages;  // HTML files, in slot order

  config::AssetTable table() const { return table_; }
  void build_views();  // after the fields above are set

 private:
  std::vector<config::PhfEntry<config::AssetBytes>> entries_;
  std::vector<config::CspHash> script_records_;
  std::vector<std::vector<config::CspHash>> page_records_;
  std::vector<config::PhfEntry<std::span<const config::CspHash>>> page_entries_;
  config::AssetTable table_;
};

// "'sha256-<base64 of the SHA-256 digest>'".
std::string csp_sha256(std::string_view content);

// Bodies of the <script> elements of an HTML text that have no src attribute.
std::vector<std::string> inline_scripts(std::string_view html);

AssetBundle bundle_files(std::vector<InputFile> files, int quality);
// Every regular file under dir, keyed by "/" and its relative path.
AssetBundle bundle_folder(const std::filesystem::path& dir, int quality);

// The C++ source of the pmf_assets library (see config/embedded_assets.hpp).
void write_source(const AssetBundle& bundle, std::span<const unsigned char> icon_png, std::ostream& out);

}  // namespace pmf::embed
