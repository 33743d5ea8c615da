// embed_assets: the built page folder into the C++ source of the asset table.
//   embed_assets --dist DIR --out FILE.cpp [--icon PNG] [--quality 0..11]
// The output is rewritten only when its contents change, so an unchanged page
// does not recompile the table.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bundle.hpp"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as they are on disk, which the comparison in write_if_changed and
// the PNG both depend on.
std::string read_all(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Compares the whole text with the file on disk and leaves the file untouched, timestamp included,
// when they match. Otherwise the text goes to a sibling .tmp file that is renamed over the target,
// so a build never picks up a half-written source.
void write_if_changed(const fs::path& out, const std::string& text) {
  std::error_code ec;
  if (fs::exists(out, ec) && read_all(out) == text) return;
  fs::create_directories(out.parent_path());
  const fs::path tmp = out.string() + ".tmp";
  {
    // The inner block closes the stream before the rename. A failed open or write leaves the
    // stream in a failed state, so the flush check throws while the old output is still in place.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  fs::rename(tmp, out);
}

int usage() {
  std::fputs("usage: embed_assets --dist DIR --out FILE.cpp [--icon PNG] [--quality 0..11]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dist, out, icon;
  int quality = 11;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Each option takes a value, so an argument in last place is a usage error; this also keeps
    // the argv[++i] reads below in range.
    if (i + 1 >= argc) return usage();
    if (a == "--dist")
      dist = argv[++i];
    else if (a == "--out")
      out = argv[++i];
    else if (a == "--icon")
      icon = argv[++i];
    else if (a == "--quality")
      quality = std::stoi(argv[++i]);
    else
      return usage();
  }
  if (dist.empty() || out.empty() || quality < 0 || quality > 11) return usage();
  try {
    if (!fs::is_regular_file(dist / "index.html")) {
      throw std::runtime_error("the page folder " + dist.string() + " has no index.html");
    }
    const pmf::embed::AssetBundle bundle = pmf::embed::bundle_folder(dist, quality);
    // png has to outlive the write_source call, which gets only a span over its bytes; without
    // --icon that span is empty.
    const std::string png = icon.empty() ? std::string() : read_all(icon);
    std::ostringstream text;
    pmf::embed::write_source(bundle, {reinterpret_cast<const unsigned char*>(png.data()), png.size()}, text);
    write_if_changed(out, text.str());
    std::size_t raw = 0, packed = 0;
    for (const auto& f : bundle.files) raw += f.raw_size, packed += f.compressed.size();
    std::printf(
        "embed_assets: %zu files, %zu bytes -> %zu compressed, %zu displacement pairs, "
        "%zu script hashes\n",
        bundle.files.size(), raw, packed, bundle.disps.size(), bundle.script_hashes.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "embed_assets: %s\n", e.what());
    return 1;
  }
  return 0;
}
