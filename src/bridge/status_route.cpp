/*
 * Answers a poll with what the registry holds for this id and the account signed in now, after the
 * guard has let the request through.
 */
#include "bridge/status_route.hpp"

#include "api/client.hpp"
#include "bridge/guard.hpp"
#include "bridge/plugin_words.hpp"
#include "bridge/registry.hpp"
#include "bridge/state.hpp"

namespace pmf::bridge {

BridgeResponse job_status_body(const BridgeState& state, const BridgeRequest& req, const std::string& id) {
  if (auto refused = check_bridge_request(state.token, req.headers)) return *refused;
  // Read anew at each poll, so a change of account since the post changes the key the lookup uses.
  auto caller = api::current_account_key(*state.api);
  const std::string locale = answer_locale(state);
  const OutsideWords words{code_words(kUnconfirmedCode, nullptr, locale),
                           plugin_words(PluginSubmitOutcome{AnswerState::kept, "", false, kKeptForSignInCode}, locale)};
  auto found = state.jobs->find_job_status(id, caller, words);
  // The 404 body carries "failed" as its status.
  if (!found)
    return json_response(
        404, util::Json{{"msg", "job " + id + " not found"}, {"status", answer_state_text(AnswerState::failed)}});
  return json_response(200, found->to_json());
}

}  // namespace pmf::bridge
