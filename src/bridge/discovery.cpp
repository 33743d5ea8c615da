#include "bridge/discovery.hpp"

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

void write_discovery_file(BridgeSystem& sys, const std::filesystem::path& data_dir, const BridgeDiscovery& d) {
  util::with_context("create state dir " + data_dir.string(), [&] { sys.create_dirs(data_dir); });
  const std::filesystem::path final_path = data_dir / "bridge.json";
  const std::filesystem::path tmp_path = data_dir / "bridge.json.tmp";
  std::string bytes = util::with_context("serialize discovery", [&] { return serialize_discovery(d); });
  util::with_context("write " + tmp_path.string(), [&] { sys.write_owner_only(tmp_path, bytes); });
  util::with_context("rename " + tmp_path.string() + " -> " + final_path.string(),
               [&] { sys.replace(tmp_path, final_path); });
}

}  // namespace pmf::bridge
