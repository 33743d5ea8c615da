#pragma once
// The confirmation panel's three commands for one plug-in submission: what
// the panel shows, the user's answer handed to the plug-in, and the
// plug-in's outcome. Files in the autopack folder named by the id; nothing
// else is touched.
#include <string>

#include "util/json.hpp"

namespace pmf::panel {

// {"findings", "scene_info", "capabilities"}: each may be null.
OrderedJson plugin_submit_load(const std::string& autopack_dir, const std::string& submission_id);
// Writes "<id>_confirm_request.json" ({"action","payload"}, compact) in place.
void plugin_submit_action(const std::string& autopack_dir, const std::string& submission_id, const std::string& action,
                          const Json& payload);
// "<id>_confirm_result.json", or null while the plug-in has not answered.
Json plugin_submit_result(const std::string& autopack_dir, const std::string& submission_id);

// A file's JSON, or null when it is missing, unreadable or malformed.
Json read_json_or_null(const std::string& path);

}  // namespace pmf::panel
