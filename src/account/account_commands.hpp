#pragma once
// Sign-in, sign-out, session state, current user and the account switch.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "command/cmd_error.hpp"
#include "util/json.hpp"
#include "util/locked.hpp"

namespace pmf::context {
class AppContext;
struct SessionUser;
}  // namespace pmf::context
namespace pmf::api {
class ApiClient;
struct Profile;
}  // namespace pmf::api
namespace pmf::auth {
class TokenStore;
}
namespace pmf::state {
class AppSettingsStore;
}
namespace pmf::dcc {
struct AutoManageRequester;
}

namespace pmf::account {

enum class SignOutMode : std::uint8_t { wipe_first = 0, wipe_last = 1, keep_tokens = 2 };

// Command bodies (throw CmdError).
util::OrderedJson auth_login(context::AppContext& ctx, const std::string& username, const std::string& password,
                             bool remember);
// The page's sign-in: after a successful one, an app_start management run
// is asked for and not waited for.
util::OrderedJson auth_login_for_page(context::AppContext& ctx, const dcc::AutoManageRequester& auto_manage,
                                      const std::string& username, const std::string& password, bool remember);
util::OrderedJson auth_logout(context::AppContext& ctx);
// "signed_in", "signed_out" or "offline".
std::string auth_session_state(context::AppContext& ctx);
util::OrderedJson auth_current_user(context::AppContext& ctx);

// Only WipeFirst can fail (a credential entry that could not be deleted).
void sign_out_locally(context::AppContext& ctx, SignOutMode mode);
// None when the profile belongs to another account than the one signed in
// now; otherwise runs the account switch's steps (context::AccountSwitch)
// and answers the profile's version-2 interface flag.
std::optional<bool> forget_other_accounts(context::AppContext& ctx, const api::Profile& profile);
command::CmdError login_failure_sentence(const state::AppSettingsStore& settings, std::exception_ptr failure);
// True when nobody is signed in (nothing stored, nothing in memory); either
// may be none (no credential store, no farm client yet).
bool read_keychain_session(auth::TokenStore* tokens, const api::ApiClient* api);
void clear_session_slot(util::Locked<std::optional<context::SessionUser>>& session_user);

}  // namespace pmf::account
