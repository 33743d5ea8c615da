#pragma once
// The render request of a plug-in submission: the plug-in's scene
// description normalized into the farm's vocabulary, completed with the
// sidecar keys, and handed to the render queue as a RenderRequest.
#include <optional>
#include <string>

#include "dcc/kind.hpp"
#include "render/queue.hpp"
#include "util/json.hpp"

namespace pmf::submission {

// The objects the sidecars were stored under (farm-chosen keys).
struct SidecarKeys {
  std::string scene_info_key;
  std::string analyze_key;
  std::string files_key;
  std::optional<std::string> manifest_key;
  bool operator==(const SidecarKeys&) const = default;
};

// The members of the payload, each a pure rule over the description.
std::int64_t priority_of(const util::Json& value);
std::string software_of(const util::Json& info, dcc::DccKind kind);
std::string renderer_of(const util::Json& info, dcc::DccKind kind);
std::optional<std::string> camera_name_from_value(const util::Json& v);
std::optional<std::string> compose_output_name(const util::Json& info);
std::string normalize_output_file_name(const std::string& name);
// Throws CmdError "render.scene-info-invalid".
void houdini_output_name(const util::Json& info);

// The renderer a Maya ASCII scene sets; none when the file cannot be read,
// is not UTF-8 throughout or sets none. Streams the file: a match longer
// than the 1 MiB carry-over is not seen.
std::optional<std::string> read_maya_ascii_renderer(const std::string& scene_path, std::size_t chunk = 4 << 20,
                                                    std::size_t carry = 1 << 20);

render::RenderRequest build_render_payload(const std::string& scene_file, const std::string& space_prefix,
                                           const std::string& scene_key, util::Json scene_info, const SidecarKeys& keys,
                                           dcc::DccKind kind);

}  // namespace pmf::submission
