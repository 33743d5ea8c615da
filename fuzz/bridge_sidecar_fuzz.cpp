// Scene info sidecars: whatever the file holds, derive_submission_id answers
// an id; one read from the file always passes the id rule, and a derived
// one is the stem, '-' and eight lower-hex digits.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/ids.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One scratch folder per process, removed at exit.
  static const struct Scratch {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("pmf-sidecar-fuzz-" + std::to_string(::getpid()));
    Scratch() { std::filesystem::create_directories(path); }
    ~Scratch() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } scratch;
  const std::filesystem::path& dir = scratch.path;
  {
    std::ofstream out(dir / "shot_scene_info.json", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string scene = (dir / "shot.max").string();
  auto id = pmf::bridge::derive_submission_id(scene);
  if (!id.derived) {
    PMF_FUZZ_CHECK(pmf::bridge::is_valid_job_id(id.id));
  } else {
    PMF_FUZZ_CHECK(id.id == pmf::bridge::derived_submission_id(scene));
    PMF_FUZZ_CHECK(id.id.size() == 4 + 1 + 8 && id.id.rfind("shot-", 0) == 0);
    for (char c : id.id.substr(5)) PMF_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  return 0;
}
