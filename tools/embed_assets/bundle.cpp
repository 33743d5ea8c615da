#include "bundle.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <exception>
#include <fstream>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "phf_builder.hpp"

namespace pmf::embed {
namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<unsigned char> brotli_compress(std::string_view in, int quality) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(in.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                             reinterpret_cast<const std::uint8_t*>(in.data()), &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// Files are independent, and the high qualities are slow: one worker a core.
std::vector<std::vector<unsigned char>> compress_all(const std::vector<InputFile>& files, int quality) {
  std::vector<std::vector<unsigned char>> out(files.size());
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::atomic<bool> failed{false};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < files.size() && !failed;) {
      try {
        out[i] = brotli_compress(files[i].content, quality);
      } catch (...) {
        if (!failed.exchange(true)) failure = std::current_exception();
      }
    }
  };
  const unsigned n = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < n; ++i) workers.emplace_back(work);
  work();
  for (auto& t : workers) t.join();
  if (failure) std::rethrow_exception(failure);
  return out;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return std::move(ss).str();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Octal escapes always take three digits, so no following character can be
// read as part of one.
void write_literal(std::ostream& out, std::span<const unsigned char> bytes) {
  constexpr std::size_t kLine = 96;
  std::size_t col = 0;
  out << "\"";
  for (unsigned char c : bytes) {
    if (col >= kLine) {
      out << "\"\n    \"";
      col = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << static_cast<char>(c);
      ++col;
    } else {
      const char esc[5] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7)), 0};
      out << esc;
      col += 4;
    }
  }
  out << "\"";
}

std::span<const unsigned char> as_bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

void write_view(std::ostream& out, std::string_view s) {
  out << "std::string_view(";
  write_literal(out, as_bytes(s));
  out << ", " << s.size() << ")";
}

void write_disps(std::ostream& out, const char* name, const std::vector<config::Displacement>& d) {
  out << "constexpr Displacement " << name << "[] = {";
  for (std::size_t i = 0; i < d.size(); ++i)
    out << (i % 6 ? " " : "\n    ") << "{" << d[i].d1 << "u, " << d[i].d2 << "u},";
  if (d.empty()) out << "{0u, 0u}";
  out << "\n};\n";
}

}  // namespace

std::string csp_sha256(std::string_view content) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(content.data()), content.size(), digest);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
  const std::string low = lower(html);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string_view tag = std::string_view(low).substr(pos, tag_end - pos);
    const std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    const bool has_src = tag.find(" src=") != std::string_view::npos || tag.find("\tsrc=") != std::string_view::npos ||
                         tag.find("\nsrc=") != std::string_view::npos;
    if (!has_src && tag.back() != '/') out.emplace_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 1;
  }
  return out;
}

void AssetBundle::build_views() {
  entries_.clear();
  for (const auto& f : files) entries_.push_back({f.key, config::AssetBytes(f.compressed)});
  script_records_.clear();
  for (const auto& h : script_hashes) script_records_.push_back({config::CspHashKind::script, h});
  page_records_.clear();
  for (const auto& p : pages) {
    auto& recs = page_records_.emplace_back();
    for (const auto& h : p.hashes) recs.push_back({config::CspHashKind::script, h});
  }
  page_entries_.clear();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    page_entries_.push_back({pages[i].key, std::span<const config::CspHash>(page_records_[i])});
  }
  table_ = config::AssetTable{{hash_key, disps, entries_}, script_records_, {page_hash_key, page_disps, page_entries_}};
}

AssetBundle bundle_files(std::vector<InputFile> files, int quality) {
  AssetBundle b;
  std::vector<std::string> keys;
  keys.reserve(files.size());
  for (const auto& f : files) keys.push_back(f.key);
  const PhfLayout layout = build_phf(keys);
  b.hash_key = layout.hash_key;
  b.disps = layout.disps;

  std::vector<std::vector<unsigned char>> compressed = compress_all(files, quality);
  std::vector<PageHashes> pages;
  for (std::size_t slot : layout.slots) {
    const InputFile& f = files[slot];
    b.files.push_back({f.key, std::move(compressed[slot]), f.content.size()});
    if (ends_with(f.key, ".js")) b.script_hashes.push_back(csp_sha256(f.content));
    if (ends_with(f.key, ".html")) {
      PageHashes p{f.key, {}};
      for (const auto& s : inline_scripts(f.content)) p.hashes.push_back(csp_sha256(s));
      std::sort(p.hashes.begin(), p.hashes.end());
      pages.push_back(std::move(p));
    }
  }
  std::sort(b.script_hashes.begin(), b.script_hashes.end());

  // The page map shares the asset map's hash key when it can.
  std::vector<std::string> page_keys;
  for (const auto& p : pages) page_keys.push_back(p.key);
  auto page_layout = try_build_phf(page_keys, b.hash_key);
  if (!page_layout) page_layout = build_phf(page_keys);
  b.page_hash_key = page_layout->hash_key;
  b.page_disps = page_layout->disps;
  for (std::size_t slot : page_layout->slots) b.pages.push_back(std::move(pages[slot]));

  b.build_views();
  return b;
}

AssetBundle bundle_folder(const std::filesystem::path& dir, int quality) {
  std::vector<InputFile> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(e.path(), dir).generic_string();
    files.push_back({"/" + rel, read_file(e.path())});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return bundle_files(std::move(files), quality);
}

void write_source(const AssetBundle& b, std::span<const unsigned char> icon_png, std::ostream& out) {
  out << "// Generated by embed_assets; do not edit.\n"
         "#include \"config/embedded_assets.hpp\"\n\n"
         "namespace pmf::config {\nnamespace {\n\n";
  for (std::size_t i = 0; i < b.files.size(); ++i) {
    out << "// " << b.files[i].key << " (" << b.files[i].raw_size << " bytes)\n";
    out << "constexpr unsigned char kAsset" << i << "[" << b.files[i].compressed.size() + 1 << "] =\n    ";
    write_literal(out, b.files[i].compressed);
    out << ";\n";
  }
  out << "\nconstexpr PhfEntry<AssetBytes> kAssetEntries[] = {\n";
  for (std::size_t i = 0; i < b.files.size(); ++i) {
    out << "    {";
    write_view(out, b.files[i].key);
    out << ", AssetBytes(kAsset" << i << ", " << b.files[i].compressed.size() << ")},\n";
  }
  if (b.files.empty()) out << "    {}\n";
  out << "};\n";
  write_disps(out, "kAssetDisps", b.disps);

  out << "\nconstexpr CspHash kScriptHashes[] = {\n";
  for (const auto& h : b.script_hashes) out << "    {CspHashKind::script, \"" << h << "\"},\n";
  if (b.script_hashes.empty()) out << "    {}\n";
  out << "};\n";

  for (std::size_t i = 0; i < b.pages.size(); ++i) {
    out << "constexpr CspHash kPageHashes" << i << "[] = {";
    for (const auto& h : b.pages[i].hashes) out << "{CspHashKind::script, \"" << h << "\"}, ";
    out << (b.pages[i].hashes.empty() ? "{}};\n" : "};\n");
  }
  out << "constexpr PhfEntry<std::span<const CspHash>> kPageEntries[] = {\n";
  for (std::size_t i = 0; i < b.pages.size(); ++i) {
    out << "    {";
    write_view(out, b.pages[i].key);
    out << ", std::span<const CspHash>(kPageHashes" << i << ", " << b.pages[i].hashes.size() << ")},\n";
  }
  if (b.pages.empty()) out << "    {}\n";
  out << "};\n";
  write_disps(out, "kPageDisps", b.page_disps);

  std::vector<std::string> keys;
  for (const auto& f : b.files) keys.push_back(f.key);
  std::sort(keys.begin(), keys.end());
  out << "\nconstexpr std::string_view kKeys[] = {\n";
  for (const auto& k : keys) {
    out << "    ";
    write_view(out, k);
    out << ",\n";
  }
  if (keys.empty()) out << "    {}\n";
  out << "};\n\nconstexpr unsigned char kIconPng[" << icon_png.size() + 1 << "] =\n    ";
  write_literal(out, icon_png);
  out << ";\n\n}  // namespace\n\n";

  const auto n_or = [](std::size_t n, const char* name) {
    return std::string("std::span(") + name + ", " + std::to_string(n) + ")";
  };
  out << "AssetTable embedded_asset_table() {\n"
      << "  return AssetTable{{" << b.hash_key << "ULL, " << n_or(b.disps.size(), "kAssetDisps") << ", "
      << n_or(b.files.size(), "kAssetEntries") << "},\n"
      << "                    " << n_or(b.script_hashes.size(), "kScriptHashes") << ",\n"
      << "                    {" << b.page_hash_key << "ULL, " << n_or(b.page_disps.size(), "kPageDisps") << ", "
      << n_or(b.pages.size(), "kPageEntries") << "}};\n}\n\n"
      << "std::span<const std::string_view> embedded_asset_keys() { return " << n_or(keys.size(), "kKeys") << "; }\n\n"
      << "std::span<const unsigned char> embedded_window_icon_png() { return std::span(kIconPng, " << icon_png.size()
      << "); }\n\n}  // namespace pmf::config\n";
}

}  // namespace pmf::embed
