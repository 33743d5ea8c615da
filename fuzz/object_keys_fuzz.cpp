// Object keys from the storage listing become local paths: every accepted
// key stays below the destination, with names this folder can hold, and
// the Windows rules give names Windows could create. Also the stored
// transfer ids and checksum texts read back for a download.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.hpp"
#include "transport/download/checksums.hpp"
#include "transport/download/safe_path.hpp"
#include "transport/download/transfer_ids.hpp"

namespace fs = std::filesystem;
namespace dl = pmf::transport::download;

namespace {

// Tells whether one path component can be a name here. The last component must also leave 5 bytes
// free within kMaxNameBytes.
bool fine_name(const std::string& name, bool last, bool windows) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is spelled out because the literal holds a NUL; without it the view would end
  // there and a NUL in a name would go unseen.
  if (name.find_first_of(std::string_view("\\/\0", 3)) != std::string::npos) return false;
  if (windows && (name.find(':') != std::string::npos || name.back() == '.' || name.back() == ' ')) return false;
  return name.size() + (last ? 5 : 0) <= dl::kMaxNameBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  static const fs::path root = "/srv/pmf-fuzz/Downloads/run 7";

  auto placed = dl::safe_download_path(root, key);
  if (auto* path = std::get_if<fs::path>(&placed)) {
    // This compares the texts only and touches no disk. A path outside root would come out with
    // ".." parts, which fine_name refuses.
    const fs::path rel = path->lexically_relative(root);
    PMF_FUZZ_CHECK(!rel.empty() && path->lexically_normal() == *path);
    // The names are counted first so that the loop below knows the last one: for "a/b/c" only "c",
    // the third of 3, gets the stricter length. The counter moves inside the check, so
    // PMF_FUZZ_CHECK must evaluate its argument exactly once.
    std::size_t names = 0;
    for (auto it = rel.begin(); it != rel.end(); ++it) ++names;
    std::size_t i = 0;
    for (const auto& part : rel) PMF_FUZZ_CHECK(fine_name(part.string(), ++i == names, false));
    PMF_FUZZ_CHECK(dl::part_path_for(*path).parent_path() == path->parent_path());
    (void)dl::collision_key(*path);
  } else {
    PMF_FUZZ_CHECK(!dl::unsafe_path_text(std::get<dl::UnsafePath>(placed)).empty());
  }
  auto for_windows = dl::windows_relative_path(key);
  if (auto* rel = std::get_if<std::string>(&for_windows)) {
    std::size_t start = 0;
    // Splitting by hand keeps empty names: "a//b" gives "a", "" and "b", and fine_name refuses the
    // empty one. A path iterator would hide the doubled slash.
    for (;;) {
      const std::size_t end = rel->find('/', start);
      const bool last = end == std::string::npos;
      PMF_FUZZ_CHECK(fine_name(rel->substr(start, last ? std::string::npos : end - start), last, true));
      if (last) break;
      start = end + 1;
    }
  }

  (void)dl::parse_transfer_id(key);
  for (auto kind : {dl::ChecksumKind::crc32, dl::ChecksumKind::crc64nvme}) {
    if (dl::whole_object_checksum_text(kind, key)) {
      PMF_FUZZ_CHECK(key.size() == (kind == dl::ChecksumKind::crc32 ? 8u : 12u));
    }
    (void)dl::compare_checksum(kind, 0, kind, std::string(key));
  }
  return 0;
}
