#include "bridge/discovery.hpp"

#include <unistd.h>

#include <atomic>

#include "bridge/temp_leftovers.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pmf::bridge {

std::string serialize_discovery(const BridgeDiscovery& d) {
  util::OrderedJson j;
  j["port"] = d.port;
  j["token"] = d.token;
  j["pid"] = d.pid;
  j["started_at"] = d.started_at;
  j["version"] = d.version;
  return j.dump(2);
}

std::filesystem::path discovery_temp_path(const std::filesystem::path& data_dir) {
  static std::atomic<std::uint64_t> counter{0};
  return data_dir / ("bridge.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
}

void write_discovery_file(BridgeSystem& sys, const std::filesystem::path& data_dir, const BridgeDiscovery& d) {
  util::with_context("create state dir " + data_dir.string(), [&] { sys.create_dirs(data_dir); });
  const std::filesystem::path final_path = data_dir / "bridge.json";
  // What a start killed between its write and its rename left.
  (void)remove_orphan_temp_files(data_dir, [](std::string_view name) { return name == "bridge.json"; });
  // A name of its own, created exclusively: whatever a leftover temporary
  // file is (a link to another file included), it is never opened.
  const std::filesystem::path tmp_path = discovery_temp_path(data_dir);
  std::string bytes = util::with_context("serialize discovery", [&] { return serialize_discovery(d); });
  util::with_context("write " + tmp_path.string(), [&] { sys.write_owner_only(tmp_path, bytes); });
  try {
    sys.replace(tmp_path, final_path);
  } catch (...) {
    std::error_code ec;
    std::filesystem::remove(tmp_path, ec);
    util::rethrow_with_context("rename " + tmp_path.string() + " -> " + final_path.string());
  }
}

}  // namespace pmf::bridge
