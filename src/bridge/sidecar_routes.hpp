#pragma once
// The four routes through which plug-ins exchange small JSON files with the
// application in the autopack folder, keyed by a submission id that passed
// is_valid_job_id:
//   {id}_analyze.json, {id}_scene_info.json   written by the plug-in
//   {id}_confirm_request.json                 written here (and by the panel)
//   {id}_confirm_result.json                  written by the plug-in
#include <filesystem>
#include <optional>
#include <string>

#include "bridge/http_types.hpp"
#include "util/json.hpp"

namespace pmf::bridge {

struct BridgeState;

BridgeResponse job_analyze_handler(const BridgeState& state, const BridgeRequest& req, const std::string& id);
// `body` is the posted document, already read as JSON.
BridgeResponse job_action_request_handler(const BridgeState& state, const BridgeRequest& req, const std::string& id,
                                          const util::Json& body);
// Delivers the queued request once: the file is claimed by a rename, so a
// request written meanwhile is never removed unseen and two deliveries never
// hand out one request twice. HEAD only looks (200 or 204, no body).
BridgeResponse job_pending_actions_handler(const BridgeState& state, const BridgeRequest& req, const std::string& id);
BridgeResponse job_confirm_status_handler(const BridgeState& state, const BridgeRequest& req, const std::string& id);

// Takes the request file away and answers its document: none when there is
// none or it is not whole yet (then the file goes back, unless a newer one
// took its place). Where the folder refuses the claim, the request is
// answered in place and stays for the next call.
std::optional<util::Json> take_confirm_request(const std::filesystem::path& file);

// At the bridge's start: removes the temporary files of request writes
// whose process is gone, and settles the claims a crash left between a
// delivery's claim and its answer. A claim that holds a whole request goes
// back under its name (delivered by the next call), unless a newer request
// took its place; any other claim is removed.
void settle_leftover_claims(const std::filesystem::path& autopack_dir);

}  // namespace pmf::bridge
