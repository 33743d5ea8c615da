// The plug-in marker and the deferred-install marker are files anyone can
// edit: any bytes must read as a marker, no marker, or a failure, and a
// marker with a version must mean a healthy folder; a record of files read
// from it names only paths below the folder, and written again reads back
// the same.
#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dcc/companions.hpp"
#include "dcc/marker.hpp"
#include "dcc/marker_files.hpp"
#include "fuzz_check.hpp"

namespace {

using pmf::platform::path;

// Serves one file's bytes; nothing else exists.
class OneFile final : public pmf::platform::FileSystem {
 public:
  explicit OneFile(std::string bytes) : bytes_(std::move(bytes)) {}
  std::optional<pmf::platform::FileMeta> metadata(const path&) override { return pmf::platform::FileMeta{}; }
  std::vector<pmf::platform::DirEntry> list(const path&) override { throw std::runtime_error("no"); }
  void rename(const path&, const path&) override { throw std::runtime_error("no"); }
  void remove_all(const path&) override { throw std::runtime_error("no"); }
  void remove_file(const path&) override { throw std::runtime_error("no"); }
  void create_dirs(const path&) override { throw std::runtime_error("no"); }
  std::string read_file(const path&) override { return bytes_; }
  void write_file(const path&, std::string_view) override { throw std::runtime_error("no"); }
  void write_file_atomic(const path&, std::string_view) override { throw std::runtime_error("no"); }

 private:
  std::string bytes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pmf::dcc;
  const std::string text(reinterpret_cast<const char*>(data), size);
  OneFile fs(text);

  const auto marker = parse_plugin_marker(text);
  const FolderHealth health = marker_text_health(text);
  PMF_FUZZ_CHECK(read_marker_version(fs, "/p") == health);
  PMF_FUZZ_CHECK(read_plugin_marker(fs, "/p") == marker);
  if (marker && !marker->plugin_version.empty()) PMF_FUZZ_CHECK(health == FolderHealth::healthy);
  if (marker) {
    // What the serializer writes reads back as the same marker.
    const std::string again = serialize_plugin_marker(*marker);
    PMF_FUZZ_CHECK(parse_plugin_marker(again) == marker);
  }

  const MarkerFilesRecord record = read_marker_files(text);
  if (record.kind != MarkerFilesRecord::Kind::valid) PMF_FUZZ_CHECK(record.files.empty());
  for (const auto& [rel, digest] : record.files) {
    PMF_FUZZ_CHECK(!rel.empty() && rel.front() != '/' && rel.find('\\') == std::string::npos);
    PMF_FUZZ_CHECK(rel != ".." && rel.find("../") == std::string::npos && !rel.ends_with("/.."));
    PMF_FUZZ_CHECK(digest.size() == 64);
  }
  if (marker && record.kind == MarkerFilesRecord::Kind::valid && !record.files.empty()) {
    const std::string again = serialize_plugin_marker(*marker, record.files);
    PMF_FUZZ_CHECK(parse_plugin_marker(again) == marker);
    auto back = read_marker_files(again);
    auto want = record.files;
    std::sort(back.files.begin(), back.files.end());
    std::sort(want.begin(), want.end());
    PMF_FUZZ_CHECK(back.kind == MarkerFilesRecord::Kind::valid && back.files == want);
  }

  try {
    const DeferredMarker d = parse_deferred_marker(fs, "/m");
    (void)deferred_backup_path(d);
  } catch (const std::exception&) {
  }
  return 0;
}
