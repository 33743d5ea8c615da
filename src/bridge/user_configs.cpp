/*
 * Builds the plug-in's view of the signed-in user. The handler checks the request, fetches the
 * profile and then the credits, and passes both to user_configs_body, which does no fetching
 * itself. Neither fetch failing with a std::exception fails the request: the answer is still 200,
 * with less in it.
 */
#include "bridge/user_configs.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "api/endpoints.hpp"
#include "bridge/guard.hpp"
#include "bridge/state.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

namespace pmf::bridge {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::local_http::server";

// The first of the keys that holds a JSON text.
std::optional<std::string> first_text(const util::Json& p, std::initializer_list<const char*> keys) {
  // Key order is priority. A value that is not text is passed over, but an empty text is taken and
  // ends the search.
  for (const char* k : keys) {
    auto it = p.find(k);
    if (it != p.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// 0 stands for no usable id: an absent key, a value that is not an integer, or one too large.
std::int64_t uwf_id_of(const util::Json& p) {
  auto it = p.find("uwf_id");
  if (it == p.end()) return 0;
  // (is_number_integer() holds for unsigned values too.)
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // A cast of 9223372036854775808 would turn negative, so anything above INT64_MAX becomes 0.
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(u) : 0;
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

}  // namespace

util::Json user_configs_body(const std::optional<util::Json>& profile, double credits,
                             const std::string& autopack_dir) {
  util::Json b = util::Json::object();
  b["autoPackPath"] = autopack_dir;
  b["display_cloud_type"] = "awss3";
  b["pmf_cloud_type"] = "awss3";
  b["user_languages"] = "en";
  // Tests that a profile came, not what it holds: a JSON null still counts as signed in.
  b["isSignedIn"] = profile.has_value();
  b["credits"] = profile ? credits : 0.0;
  std::string spaces, working, full_name, user_name, email;
  std::int64_t uwf = 0;
  if (profile && profile->is_object()) {
    const util::Json& p = *profile;
    spaces = first_text(p, {"space_prefix", "pmfspaces", "folder_name"}).value_or("");
    auto folder = first_text(p, {"working_folder_name", "working_folder_path"});
    // An empty folder or "0" means none is set: with space_prefix "ab" and working_folder_name "0"
    // the answer is "ab".
    working = (!folder || folder->empty() || *folder == "0") ? spaces : *folder;
    full_name = first_text(p, {"full_name"}).value_or("");
    user_name = first_text(p, {"user_name", "username"}).value_or("");
    email = first_text(p, {"email", "user_email"}).value_or("");
    uwf = uwf_id_of(p);
  }
  // Written outside the block above, so the keys are present, empty or 0, without a profile too.
  b["pmfspaces"] = spaces;
  b["working_folder_path"] = working;
  b["full_name"] = full_name;
  b["user_name"] = user_name;
  b["user_email"] = email;
  b["uwf_id"] = uwf;
  return b;
}

BridgeResponse handle_user_configs(const BridgeState& state, const BridgeRequest& req) {
  if (auto refused = check_bridge_request(state.token, req.headers)) return *refused;
  std::optional<util::Json> profile;
  try {
    profile = api::fetch_profile_json(*state.api);
  } catch (const std::exception& e) {
    log::debug(kLogTarget, "user_configs: profile fetch failed \xE2\x80\x94 serving the logged-out body",
               {log::display("error", util::error_chain_text(e))});
  }
  double credits = 0.0;
  // Without a profile the credits would be answered as 0.0 anyway, so the second request is
  // spared.
  if (profile) {
    try {
      credits = api::fetch_user_credits(*state.api);
    } catch (const std::exception&) {
      // Credits read 0.0; the rest of the body stands.
    }
  }
  return json_response(200, user_configs_body(profile, credits, state.autopack_dir));
}

}  // namespace pmf::bridge
