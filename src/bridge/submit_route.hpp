#pragma once
// POST "/autopackage": a plug-in hands a scene to the submission pipeline,
// waiting for the outcome, or ("Prefer: respond-async") getting 202 and the
// place to poll.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/body.hpp"
#include "bridge/http_types.hpp"
#include "bridge/submitter.hpp"

namespace pmf::bridge {

struct BridgeState;

// The first Prefer header is visible text and holds "respond-async" (any
// letter case) anywhere.
bool wants_respond_async(const HeaderList& headers);

// None while signed out; owner|id for a UUID-form id, else
// owner|client|id (an absent client counts as "").
std::optional<std::string> join_key(const std::optional<std::string>& owner,
                                    const std::optional<std::string>& client_id, const std::string& submission_id);

// A byte below 0x20 other than a tab, or 0x7F, cannot stand in a header.
bool is_header_value(std::string_view v);

// The handler, after the body was read. `state` is kept by accepted-mode
// tasks.
BridgeResponse handle_autopackage(const std::shared_ptr<const BridgeState>& state, const BridgeRequest& req,
                                  const AutopackageReq& body);

// The application's news of a submission that a plug-in may follow at
// GET /jobs/{id}: kept (paused too), or its end, for the posts of `user`
// (none: signed out), worded in the page's language; none: it is on its
// way again (queued).
void follow_submission(const BridgeState& state, const std::string& id, std::optional<std::int64_t> user,
                       const std::optional<PluginSubmitOutcome>& news);

// "plugin-submit-ready" {"submissionId"}; a failure to emit is dropped.
void emit_plugin_submit_ready(const BridgeState& state, const std::string& submission_id);

}  // namespace pmf::bridge
