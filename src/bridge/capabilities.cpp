/*
 * Builds a document of renderers, version windows and priority tiers from constants, and serves it
 * with the farm's cached versions added. Small helpers shape the repeated rows, so rows of one
 * kind keep the same members. The fixed part is built anew for each call, which lets the handler
 * add to its own copy. The cached part is taken without waiting for the farm, and its key is
 * absent when the cache holds no document.
 */
#include "bridge/capabilities.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "bridge/farm_versions.hpp"
#include "bridge/guard.hpp"
#include "bridge/state.hpp"

namespace pmf::bridge {

namespace {

using Renderers = std::initializer_list<std::pair<const char*, const char*>>;

// Keeps the order of the rows: {"vray", "IMPLEMENT"} becomes {"key": "vray", "support":
// "IMPLEMENT"}.
util::Json renderer_list(Renderers rows) {
  util::Json a = util::Json::array();
  for (const auto& [key, support] : rows) a.push_back(util::Json{{"key", key}, {"support", support}});
  return a;
}

// Joined as text and not as a decimal number, so a minor of 10 would stay "10" and not shrink to
// 1.
std::string version_text(unsigned major, unsigned minor) { return std::to_string(major) + "." + std::to_string(minor); }

// The label is a member of its own, added only when given: the high tier carries the number 200 in
// nodes and "200+" in nodes_label, so nodes stays numeric.
util::Json cpu_tier(std::uint64_t nodes, double rate, const char* label = nullptr) {
  util::Json t{{"nodes", nodes}, {"rate", rate}};
  if (label) t["nodes_label"] = label;
  return t;
}

// The one source of all three GPU tiers, which keeps their rates equal; gpu_billing_note says the
// same in words and has to change with it.
util::Json gpu_tier() { return util::Json{{"queue", ""}, {"rate", 0.003}, {"unit", "OB-hr"}}; }

}  // namespace

util::Json build_capabilities_doc() {
  util::Json d = util::Json::object();
  d["protocol_versions"] = util::Json::array({"2.0.0", "1.0.0"});
  d["sidecar_schema_version_max"] = "2.0.0";
  // Keys that differ only in case are separate rows with their own level: mentalray is IMPLEMENT,
  // mentalRay is VALIDATE_ONLY. Do not merge them.
  d["supported_renderers"] = renderer_list({
      {"vray", "IMPLEMENT"},
      {"corona", "IMPLEMENT"},
      {"arnold", "IMPLEMENT"},
      {"redshift", "IMPLEMENT"},
      {"maxwell", "IMPLEMENT"},
      {"mentalray", "IMPLEMENT"},
      {"octane", "VALIDATE_ONLY"},
      {"fstorm", "VALIDATE_ONLY"},
      {"finalrender", "VALIDATE_ONLY"},
      {"a360", "VALIDATE_ONLY"},
      {"iray", "VALIDATE_ONLY"},
      {"irayplus", "VALIDATE_ONLY"},
      {"vue", "VALIDATE_ONLY"},
      {"mayaSoftware", "IMPLEMENT"},
      {"mentalRay", "VALIDATE_ONLY"},
      {"renderMan", "VALIDATE_ONLY"},
      {"ifmIrayPhotoreal", "VALIDATE_ONLY"},
      {"finalRender", "VALIDATE_ONLY"},
      {"mayaHardware2", "VALIDATE_ONLY"},
      {"mayaHardware", "VALIDATE_ONLY"},
  });
  d["supported_renderers_c4d"] = renderer_list({
      {"redshift", "IMPLEMENT"},
      {"arnold", "IMPLEMENT"},
      {"corona", "IMPLEMENT"},
      {"standard", "IMPLEMENT"},
      {"physical", "IMPLEMENT"},
      {"octane", "VALIDATE_ONLY"},
      {"vray", "VALIDATE_ONLY"},
      {"prorender", "BLOCKED"},
      {"preview_hardware", "BLOCKED"},
  });
  d["supported_renderers_blender"] = renderer_list({
      {"cycles", "IMPLEMENT"},
      {"eevee", "IMPLEMENT"},
      {"workbench", "IMPLEMENT"},
      {"octane", "VALIDATE_ONLY"},
      {"vray", "VALIDATE_ONLY"},
      {"luxcore", "VALIDATE_ONLY"},
      {"renderman", "VALIDATE_ONLY"},
      {"hydra_storm", "VALIDATE_ONLY"},
      {"radeon_prorender", "VALIDATE_ONLY"},
  });

  util::Json matrix = util::Json::object();
  // The years in map are texts, while min and max are numbers.
  matrix["3dsmax"] =
      util::Json{{"map", util::Json{{"25000", "2023"}, {"26000", "2024"}, {"27000", "2025"}, {"28000", "2026"}}},
                 {"min", std::uint64_t{2023}},
                 {"max", std::uint64_t{2027}}};
  matrix["maya"] = util::Json{{"min", std::uint64_t{2022}}, {"max", std::uint64_t{2027}}, {"py3_only", true}};
  // These bounds are texts, unlike maya's numbers. A reader has to compare major and minor as
  // numbers, since "10.0" sorts before "4.2" as text.
  matrix["blender"] = util::Json{{"min", version_text(4, 2)}, {"max", version_text(5, 2)}};
  matrix["houdini"] = util::Json{{"min", version_text(19, 5)}, {"max", version_text(21, 9)}};
  matrix["c4d"] = util::Json{{"min", std::uint64_t{23000}}};
  // The bounds come to 2023000 and 2027999, the latter being the last number that still gives 2027
  // when divided by 1000 without remainder.
  matrix["cinema4d"] =
      util::Json{{"min_epoch", std::uint64_t{2023 * 1000}}, {"max_epoch", std::uint64_t{2027 * 1000 + 999}}};
  d["dcc_version_matrix"] = std::move(matrix);

  d["render_priority_enum"] =
      util::Json{{"low", std::uint64_t{10}}, {"normal", std::uint64_t{20}}, {"high", std::uint64_t{30}}};
  d["render_priority_display"] = util::Json{
      {"low", cpu_tier(60, 0.004)}, {"normal", cpu_tier(100, 0.008)}, {"high", cpu_tier(200, 0.016, "200+")}};
  d["render_priority_display_gpu"] = util::Json{{"low", gpu_tier()}, {"normal", gpu_tier()}, {"high", gpu_tier()}};
  d["gpu_billing_note"] =
      "GPU rendering \xC2\xB7 same rate and same queue at every tier \xC2\xB7 billed per OctaneBench-hour, per second";
  d["gpu_model"] = "";
  d["gpu_model_by_dcc"] = util::Json{{"blender", "RTX 5090"}, {"c4d", "RTX 5090"}};
  d["distributed_blocked_renderers"] = util::Json::array({"Redshift", "Iray", "VRayRT"});
  return d;
}

BridgeResponse capabilities_handler(const BridgeState& state, const BridgeRequest& req) {
  // The guard comes first, so a refused request neither builds the document nor starts a refresh
  // through farm_versions_get.
  if (auto refused = check_bridge_request(state.token, req.headers)) return *refused;
  util::Json doc = build_capabilities_doc();
  if (auto versions = farm_versions_get(state.farm_versions, state.api)) doc["farm_versions"] = std::move(*versions);
  return json_response(200, doc);
}

}  // namespace pmf::bridge
