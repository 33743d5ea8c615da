// Plug-in bundles come from the network: our walk of the archive's
// directory, its consistency rules, the name rules, the collision keys and
// the root pass must refuse (pmf::util::Error) or accept, never fail otherwise;
// an accepted bundle is unpacked into a temporary folder, after which
// nothing may exist outside the staging folder, the bytes written stay
// within the expansion limits, and the files the unpacking lists are the
// files it wrote, with their checksums.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "command/cmd_error.hpp"
#include "dcc/install/bundle_names.hpp"
#include "dcc/install/extract.hpp"
#include "dcc/install/zip_walk.hpp"
#include "fuzz_check.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pmf::dcc;
using namespace pmf::dcc::install;

// The names pass: answers the bundle's root, when every name is safe and
// no two collide; none otherwise.
bool names_pass(const ZipDirectory& dir, std::optional<std::string>& root) {
  std::vector<CleanName> clean;
  std::map<std::string, int> keys;
  for (const auto& e : dir.entries) {
    (void)entry_display_name(e.name);
    auto c = clean_entry_name(e.name);
    if (!c) return false;
    for (const auto& part : c->components) {
      PMF_FUZZ_CHECK(!part.empty() && part != "." && part != "..");
      PMF_FUZZ_CHECK(part.find_first_of("/\\:") == std::string::npos);
    }
    if (!keys.emplace(collision_key(*c), 0).second) return false;
    clean.push_back(std::move(*c));
  }
  std::vector<RootEntry> roots;
  for (std::size_t i = 0; i < dir.entries.size(); ++i) roots.push_back({dir.entries[i].name, &clean[i]});
  root = single_root(roots);
  return true;
}

// Small limits, so that a bomb the fuzzer finds stays small and the ratio
// is met by small archives.
constexpr ExtractLimits kLimits{4 << 20, 2};

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void unpack_and_check(std::string_view bytes, const std::optional<std::string>& root) {
  std::string tmpl = (fs::temp_directory_path() / "pmf-bundle-fuzz-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return;
  const fs::path work = tmpl, archive = work / "bundle.zip", staging = work / "staging";
  std::ofstream(archive, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::optional<BundleFiles> listed;
  try {
    listed = extract_plugin_bundle(archive, staging, root, kLimits);
  } catch (const pmf::util::Error&) {
  } catch (const std::system_error&) {
  } catch (const pmf::command::CmdError& e) {
    PMF_FUZZ_CHECK(e.code == pmf::command::Code::dcc_bundle_too_large);
  }
  for (const auto& e : fs::directory_iterator(work)) PMF_FUZZ_CHECK(e.path() == archive || e.path() == staging);
  std::uint64_t written = 0;
  std::size_t files = 0;
  std::error_code walk;
  if (fs::exists(staging))
    for (auto it = fs::recursive_directory_iterator(staging, walk); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) {
        written += it->file_size();
        ++files;
      }
  // Within one read of the limit however the headers lie.
  PMF_FUZZ_CHECK(written <= kLimits.max_total_bytes + (1 << 16));
  if (listed) {
    PMF_FUZZ_CHECK(listed->size() == files);
    for (const auto& [rel, digest] : *listed)
      PMF_FUZZ_CHECK(pmf::util::sha256_hex(file_bytes(staging / rel)) == digest);
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  MemoryZipBytes src(bytes);
  ZipDirectory dir;
  try {
    dir = read_zip_directory(src);
    check_zip_consistency(dir, src);
  } catch (const pmf::util::Error&) {
    return 0;
  }
  for (const auto& e : dir.entries) {
    PMF_FUZZ_CHECK(e.range_begin <= e.range_end && e.range_end <= dir.cd_offset);
    (void)e.unix_mode();
  }
  std::optional<std::string> root;
  if (!names_pass(dir, root)) return 0;
  unpack_and_check(bytes, std::nullopt);
  if (root) unpack_and_check(bytes, root);
  return 0;
}
