#include "account/account_commands.hpp"

#include <chrono>
#include <cmath>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "api/records.hpp"
#include "auth/claims.hpp"
#include "auth/keychain.hpp"
#include "context/app_context.hpp"
#include "dcc/auto_manage_request.hpp"
#include "log/log.hpp"
#include "state/app_settings.hpp"
#include "state/bell_store.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transfer_commands/upload/heartbeat.hpp"
#include "transfer_commands/upload/upload_commands.hpp"
#include "transfers/recorder.hpp"
#include "util/http/status.hpp"
#include "util/json_read.hpp"

namespace pmf::account {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::auth::cmd";
// How long a sign-out waits for the uploads it stops to give back what
// they hold at the farm.
constexpr std::chrono::seconds kSignOutTransfersWait{15};
// How long it waits for the farm to take back a lease no run gave back.
constexpr std::chrono::seconds kLeaseGiveBackLimit{3};
constexpr std::string_view kFixedSentence =
    "Signing in did not complete. Try again; if it keeps happening, contact support.";

std::string owner_text(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : std::string(); }

bool ui_v2_of(const api::Profile& p) {
  if (!p.features || !p.features->is_object()) return false;
  auto it = p.features->find("ui_v2");
  return it != p.features->end() && it->is_boolean() && it->get<bool>();
}

// A failure as the log shows it: a CmdError's message, else the chain.
std::string failure_text(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const command::CmdError& e) {
    return e.message;
  } catch (...) {
    return util::error_chain_text(failure);
  }
}

util::OrderedJson user_view(const api::Profile& p, bool ui_v2, bool with_credits) {
  util::OrderedJson o = util::OrderedJson::object();
  o["user"] = api::write_user(p.user);
  o["space_prefix"] = p.space_prefix;
  if (with_credits) {
    o["credits"] =
        (p.credits && std::isfinite(*p.credits)) ? util::OrderedJson(*p.credits) : util::OrderedJson(nullptr);
  }
  util::OrderedJson f = util::OrderedJson::object();
  f["ui_v2"] = ui_v2;
  o["features"] = std::move(f);
  return o;
}

}  // namespace

void clear_session_slot(util::Locked<std::optional<context::SessionUser>>& session_user) {
  session_user.lock()->reset();
}

// --- account switch ---

std::optional<bool> forget_other_accounts(context::AppContext& ctx, const api::Profile& profile) {
  api::ApiClient& client = context::farm_client(ctx.api);
  auto key = api::current_account_key(client);
  // The key is the current token's own, so an opaque-token session still
  // takes its profile; a stored "tok:" stamp of another token never would.
  if (!key || !auth::account_key_matches(*key, profile.user.id, *key)) {
    log::warn(kLogTarget, "profile answer for another account than the one signed in now — ignored");
    return std::nullopt;
  }
  context::SwitchedAccount account{profile.user.id, owner_text(profile.user.id), profile.space_prefix,
                                   ui_v2_of(profile)};
  ctx.account_switch.run(ctx, account);
  return account.ui_v2;
}

// --- sign-out ---

void sign_out_locally(context::AppContext& ctx, SignOutMode mode) {
  auto owner_none = [&] { transfers::set_session_owner(ctx.transfers_recorder, std::nullopt, false); };
  switch (mode) {
    case SignOutMode::wipe_first: {
      std::optional<std::string> failure;
      if (ctx.api) failure = api::sign_out_wipe_tokens(*ctx.api);
      clear_session_slot(ctx.session_user);
      state::forget_last_screen(ctx.settings_store);
      state::read_bell_owner(ctx.bell_store, ctx.settings_store);
      owner_none();
      // A token left in the store would sign the user back in at the next
      // start: say so instead of answering success.
      if (failure)
        throw command::CmdError(command::Code::internal, "sign-out could not remove the stored token: " + *failure);
      return;
    }
    case SignOutMode::wipe_last:
      state::read_bell_owner(ctx.bell_store, ctx.settings_store);
      state::forget_last_screen(ctx.settings_store);
      clear_session_slot(ctx.session_user);
      owner_none();
      if (ctx.api) {
        if (auto failure = api::sign_out_wipe_tokens(*ctx.api))
          log::warn(kLogTarget, "sign-out: a stored token could not be removed", {log::display("error", *failure)});
      }
      return;
    case SignOutMode::keep_tokens:
      clear_session_slot(ctx.session_user);
      state::read_bell_owner(ctx.bell_store, ctx.settings_store);
      owner_none();
      return;
  }
}

// --- sign-in ---

namespace {

// Writes the new pair into the credential store. A store that refuses (a
// keyring whose unlock or creation the user cancelled, a locked collection)
// does not fail the sign-in: the tokens stay in memory for this run, nothing
// half-written stays behind, and a token refresh writes nothing either.
// Answers whether the pair is stored.
bool store_tokens_or_fall_back(api::ApiClient& client, auth::TokenStore& store, const api::TokenPair& pair) {
  try {
    store.write_access_token(pair.access);
    if (pair.refresh) store.write_refresh_token(*pair.refresh);
    // A refresh entry of an earlier session may be another account's.
    else
      store.delete_refresh_token();
    return true;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "auth_login: the credential store refused; signed in for this run only",
              {log::display("error", util::error_chain_text(e))});
  }
  client.tokens().remember.exchange(false);
  if (auto failure = auth::delete_token_pair_blocking(store))
    log::warn(kLogTarget, "auth_login: a stored token could not be removed", {log::display("error", *failure)});
  return false;
}

}  // namespace

command::CmdError login_failure_sentence(const state::AppSettingsStore& settings, std::exception_ptr failure) {
  // The new page tree says "no answer" in its own sentences; the old one
  // shows the failure as it is.
  command::CmdError farm = command::into_command_error(failure, command::TransportAnswer::unreachable);
  bool no_answer = farm.code == command::Code::auth_refresh_failed || farm.code == command::Code::net_unreachable;
  if (no_answer && state::read_ui_v2_flag(settings).value_or(false)) {
    log::warn(kLogTarget, "auth_login: no answer / refresh-failed (v2 fixed sentence)",
              {log::display("error", failure_text(failure))});
    if (farm.code == command::Code::auth_refresh_failed)
      return command::CmdError(command::Code::auth_refresh_failed,
                               "Could not renew the session with Plover Mantic Farm. Try again in a moment.");
    return farm;
  }
  return command::into_command_error(failure);
}

util::OrderedJson auth_login(context::AppContext& ctx, const std::string& username, const std::string& password,
                             bool remember) {
  try {
    api::ApiClient& client = context::farm_client(ctx.api);
    api::TokenPair pair;
    try {
      pair = api::login(client, username, password);
    } catch (...) {
      throw login_failure_sentence(ctx.settings_store, std::current_exception());
    }
    client.tokens().remember.exchange(remember);
    auth::TokenStore* store = client.tokens().token_store.get();
    bool remembered = remember;
    if (remember) {
      if (store) remembered = store_tokens_or_fall_back(client, *store, pair);
      if (remembered) log::debug(kLogTarget, "auth_login: keychain write ok (remember)");
    } else {
      if (store) auth::delete_token_pair_blocking(*store);
      log::debug(kLogTarget, "auth_login: session-only (keychain cleared, RAM tokens)");
    }
    client.start_session(pair.access, pair.refresh);
    sign_out_locally(ctx, SignOutMode::keep_tokens);
    api::Profile profile;
    try {
      profile = api::fetch_profile(client);
    } catch (...) {
      throw login_failure_sentence(ctx.settings_store, std::current_exception());
    }
    log::debug(kLogTarget, "auth_login: profile ok", {log::text("space_prefix", profile.space_prefix)});
    auto flag = forget_other_accounts(ctx, profile);
    if (!flag)
      throw command::CmdError(command::Code::auth_account_changed,
                              "another account signed in while this sign-in completed — sign in again");
    util::OrderedJson view = user_view(profile, *flag, /*with_credits=*/true);
    // Only a refused store is told: the page says the sign-in lasts for this run.
    if (!remembered && remember) view["remembered"] = false;
    return view;
  } catch (...) {
    command::CmdError e = command::caught_error();
    if (e.code == command::Code::internal && state::read_ui_v2_flag(ctx.settings_store).value_or(false)) {
      log::warn(kLogTarget, "auth_login: internal (v2 fixed sentence)", {log::display("error", e.message)});
      throw command::CmdError(command::Code::internal, std::string(kFixedSentence));
    }
    throw e;
  }
}

util::OrderedJson auth_login_for_page(context::AppContext& ctx, const dcc::AutoManageRequester& auto_manage,
                                      const std::string& username, const std::string& password, bool remember) {
  util::OrderedJson user = auth_login(ctx, username, password, remember);
  auto_manage(dcc::AutoManageTrigger::app_start);
  return user;
}

util::OrderedJson auth_logout(context::AppContext& ctx) {
  struct SigningOut {
    std::atomic<bool>& flag;
    ~SigningOut() { flag.store(false); }
  } signing_out{ctx.signing_out};
  ctx.signing_out.store(true);
  // The account's transfers stop first, while its tokens still sign their
  // clean-up: an upload's multipart uploads are aborted and its lease given
  // back, instead of a run that fails half way and holds them open. A
  // submission from a 3D app stops the same way and is kept for its account.
  const auto stopped_ups = transfer_commands::upload::cancel_running_uploads(
      ctx.running_uploads, std::chrono::steady_clock::now() + kSignOutTransfersWait);
  const auto stopped_downs = transfer_commands::download::cancel_running_downloads(ctx.download_cancels);
  if (stopped_ups + stopped_downs > 0)
    log::info(kLogTarget, "sign-out: running transfers stopped",
              {log::num("uploads", stopped_ups), log::num("downloads", stopped_downs)});
  // A lease a run did not give back in time goes back here, as at the exit.
  const auto held = transfer_commands::upload::take_held_leases(ctx.shared_leases, ctx.resume_store);
  if (!held.empty() && ctx.api) transfer_commands::upload::release_held_leases(*ctx.api, held, kLeaseGiveBackLimit);
  if (ctx.api) {
    try {
      // Bounded: a stalled farm must not keep the tokens alive.
      api::api_post_json(*ctx.api, "/auth/logout", util::Json::object(), true,
                         std::chrono::steady_clock::now() + api::kLogoutLimit);
    } catch (const std::exception&) {
      // The farm's logout is a courtesy: the local sign-out below happens either way.
    }
  }
  sign_out_locally(ctx, SignOutMode::wipe_first);
  return nullptr;
}

bool read_keychain_session(auth::TokenStore* tokens, const api::ApiClient* api) {
  auto stored = tokens ? tokens->read_access_token() : std::nullopt;
  if (stored) return false;
  return !(api && api->has_cached_access_token());
}

std::string auth_session_state(context::AppContext& ctx) {
  if (read_keychain_session(ctx.token_store.get(), ctx.api.get())) {
    state::read_bell_owner(ctx.bell_store, ctx.settings_store);
    transfers::set_session_owner(ctx.transfers_recorder, std::nullopt, false);
    return "signed_out";
  }
  api::ApiClient& client = context::farm_client(ctx.api);
  std::optional<api::Profile> profile;
  std::optional<command::CmdError> err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  try {
    api::ApiRequest r;
    r.path = "/auth/profile";
    r.deadline = deadline;
    util::http::Response resp = api::api_call(client, r);
    auto body = util::try_parse_json(resp.body);
    if (util::http::is_2xx(resp.status)) {
      try {
        if (!body) throw util::Error("not JSON");
        profile = api::read_profile(api::envelope_payload(*body));
      } catch (const std::exception&) {
        err = command::CmdError(command::Code::api_bad_response, "profile HTTP " + std::to_string(resp.status));
      }
    } else if (resp.status >= 500 && resp.status <= 599) {
      err = command::CmdError(
          command::Code::api_server_error,
          "HTTP " + std::to_string(resp.status) + ": " + api::json_message_field(body.value_or(util::Json(nullptr))));
    } else {
      err = api::parse_api_error_body(resp.status, body.value_or(util::Json(nullptr)));
    }
  } catch (...) {
    err = command::into_command_error(std::current_exception(), command::TransportAnswer::unreachable);
  }
  if (profile) return forget_other_accounts(ctx, *profile) ? "signed_in" : "offline";
  const command::Code code = err->code;
  if (in_group(code, command::Group::signed_out)) {
    try {
      sign_out_locally(ctx, SignOutMode::wipe_last);
    } catch (const std::exception&) {
      // WipeLast logs its own failures and never throws.
    }
    return "signed_out";
  }
  if (in_group(code, command::Group::no_answer)) {
    log::debug(kLogTarget, "auth_session_state: farm did not answer — offline",
               {log::text("code", command::code_text(code))});
    return "offline";
  }
  log::debug(kLogTarget, "auth_session_state: not signed in (tokens kept)",
             {log::text("code", command::code_text(code))});
  return "signed_out";
}

util::OrderedJson auth_current_user(context::AppContext& ctx) {
  if (read_keychain_session(ctx.token_store.get(), ctx.api.get())) {
    state::read_bell_owner(ctx.bell_store, ctx.settings_store);
    transfers::set_session_owner(ctx.transfers_recorder, std::nullopt, false);
    return nullptr;
  }
  api::Profile profile;
  try {
    profile = api::fetch_profile(context::farm_client(ctx.api));
  } catch (const std::exception& e) {
    auto found = command::find_cmd_error(e);
    if (found && in_group(found->code, command::Group::signed_out)) {
      try {
        sign_out_locally(ctx, SignOutMode::wipe_last);
      } catch (const std::exception&) {
        // WipeLast logs its own failures and never throws.
      }
    }
    return nullptr;
  }
  auto flag = forget_other_accounts(ctx, profile);
  if (!flag) return nullptr;
  return user_view(profile, *flag, /*with_credits=*/false);
}

}  // namespace pmf::account
