#pragma once
// The confirmation panel's three commands for one plug-in submission: what
// the panel shows, the user's answer handed to the plug-in, and the
// plug-in's outcome. Files in the autopack folder named by the id; nothing
// else is touched.
#include <string>

#include "util/json.hpp"

namespace pmf::panel {

// {"findings", "scene_info", "capabilities"}: each may be null; the
// plug-in's findings and scene information keep the order of its files.
util::OrderedJson plugin_submit_load(const std::string& autopack_dir, const std::string& submission_id);
// Writes "<id>_confirm_request.json" ({"action","payload"}, compact) in place.
void plugin_submit_action(const std::string& autopack_dir, const std::string& submission_id, const std::string& action,
                          const util::Json& payload);
// "<id>_confirm_result.json" as the plug-in wrote it (its members in the
// file's order), or null while the plug-in has not answered.
util::OrderedJson plugin_submit_result(const std::string& autopack_dir, const std::string& submission_id);

// The page's commands: the same over the autopack folder of this process
// ("autopack" in the application's data folder).
util::OrderedJson plugin_submit_load_for_page(const std::string& submission_id);
void plugin_submit_action_for_page(const std::string& submission_id, const std::string& action,
                                   const util::Json& payload);
util::OrderedJson plugin_submit_result_for_page(const std::string& submission_id);

// The autopack folder; CmdError "internal" "app_data_dir: ..." when the
// application data folder does not resolve.
std::string autopack_dir();

// A file's JSON in the file's member order, or null when it is missing,
// unreadable or malformed.
util::OrderedJson read_json_or_null(const std::string& path);

}  // namespace pmf::panel
