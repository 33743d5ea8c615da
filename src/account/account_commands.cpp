#include "account/account_commands.hpp"

#include <chrono>
#include <cmath>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "api/records.hpp"
#include "auth/claims.hpp"
#include "auth/keychain.hpp"
#include "command/command_args.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "settings/last_screen.hpp"
#include "state/bell_store.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "transfers/recorder.hpp"
#include "util/http/status.hpp"
#include "util/json_read.hpp"

namespace pmf::account {

namespace {

constexpr std::string_view kTarget = "pmf_desktop_lib::auth::cmd";
constexpr std::string_view kFixedSentence =
    "Signing in did not complete. Try again; if it keeps happening, contact support.";

api::ApiClient& client_of(context::AppContext& ctx) {
  if (!ctx.api) throw command::CmdError("internal", "the farm API client is not available");
  return *ctx.api;
}

std::string owner_text(const std::optional<std::int64_t>& id) { return id ? std::to_string(*id) : std::string(); }

bool ui_v2_of(const api::Profile& p) {
  if (!p.features || !p.features->is_object()) return false;
  auto it = p.features->find("ui_v2");
  return it != p.features->end() && it->is_boolean() && it->get<bool>();
}

OrderedJson user_view(const api::Profile& p, bool ui_v2, bool with_credits) {
  OrderedJson o = OrderedJson::object();
  o["user"] = api::write_user(p.user);
  o["space_prefix"] = p.space_prefix;
  if (with_credits) {
    o["credits"] = (p.credits && std::isfinite(*p.credits)) ? OrderedJson(*p.credits) : OrderedJson(nullptr);
  }
  OrderedJson f = OrderedJson::object();
  f["ui_v2"] = ui_v2;
  o["features"] = std::move(f);
  return o;
}

}  // namespace

// --- settings helpers ---

bool read_ui_v2_flag(context::AppContext& ctx) {
  return state::read_ui_v2_flag(ctx.settings_store).value_or(false);
}

void forget_last_screen(context::AppContext& ctx) { settings::forget_last_screen(ctx.settings_store); }

void store_bell_owner(context::AppContext& ctx, std::optional<std::int64_t> id) {
  try {
    ctx.settings_store.set_app_setting("bell_owner", id ? std::to_string(*id) : std::string());
  } catch (const std::exception& e) {
    log::warn("pmf_desktop_lib::bell", "bell: could not store the owner", {log::display("error", error_chain_text(e))});
  }
}

void read_bell_owner(context::AppContext& ctx) {
  ctx.bell_store.set_owner(std::nullopt);
  if (!read_ui_v2_flag(ctx)) return;
  try {
    auto v = ctx.settings_store.get_app_setting("bell_owner");
    if (v && state::parse_bell_owner(*v)) store_bell_owner(ctx, std::nullopt);
  } catch (const std::exception& e) {
    log::warn("pmf_desktop_lib::bell", "bell: owner unreadable (showing nothing)",
              {log::display("error", error_chain_text(e))});
  }
}

void clear_session_slot(context::AppContext& ctx) { ctx.session_user.lock()->reset(); }

// --- account switch ---

std::optional<bool> forget_other_accounts(context::AppContext& ctx, const api::Profile& profile) {
  api::ApiClient& client = client_of(ctx);
  auto key = api::current_account_key(client);
  // The key is the current token's own, so an opaque-token session still
  // takes its profile; a stored "tok:" stamp of another token never would.
  if (!key || !auth::account_key_matches(*key, profile.user.id, *key)) {
    log::warn(kTarget, "profile answer for another account than the one signed in now — ignored");
    return std::nullopt;
  }
  const auto& id = profile.user.id;
  std::string owner = owner_text(id);
  bool ui_v2 = ui_v2_of(profile);
  try {
    ctx.settings_store.set_app_setting("ui_v2_last", ui_v2 ? "1" : "0");
  } catch (const std::exception& e) {
    log::warn("pmf_desktop_lib::ui_flag", "ui_flag: could not store ui_v2_last (keeping the previous value)",
              {log::display("error", error_chain_text(e))});
  }
  // Last screen.
  std::optional<std::string> stored_owner;
  bool read_ok = true;
  try {
    stored_owner = ctx.settings_store.get_app_setting("last_screen_owner");
  } catch (const std::exception& e) {
    read_ok = false;
    log::warn("pmf_desktop_lib::last_screen", "last_screen: could not read the owner (forgetting)",
              {log::display("error", error_chain_text(e))});
  }
  if (!(read_ok && stored_owner && id && *stored_owner == owner)) {
    forget_last_screen(ctx);
    try {
      ctx.settings_store.set_app_setting("last_screen_owner", owner);
    } catch (const std::exception& e) {
      log::warn("pmf_desktop_lib::last_screen", "last_screen: could not store the owner",
                {log::display("error", error_chain_text(e))});
    }
  }
  // Bell.
  std::optional<std::int64_t> bell_id = (id && *id > 0) ? id : std::nullopt;
  ctx.bell_store.set_owner(bell_id);
  if (read_ui_v2_flag(ctx)) {
    try {
      std::int64_t rows = ctx.bell_store.pool().with([&](state::Connection& c) -> std::int64_t {
        try {
          if (bell_id) return c.execute("DELETE FROM bell_items WHERE owner IS NULL OR owner != ?", *bell_id);
          return c.execute("DELETE FROM bell_items");
        } catch (...) {
          rethrow_with_context("delete other owners' bell_items");
        }
      });
      if (rows > 0)
        log::info("pmf_desktop_lib::bell", "bell: another account's items forgotten",
                  {log::num("rows", static_cast<double>(rows))});
    } catch (const std::exception& e) {
      log::warn("pmf_desktop_lib::bell", "bell: could not forget other owners", {log::display("error", error_chain_text(e))});
    }
    store_bell_owner(ctx, bell_id);
  }
  *ctx.session_user.lock() = context::SessionUser{id, profile.space_prefix};
  transfers::set_session_owner(ctx.transfers_recorder, id ? std::optional<std::string>(owner) : std::nullopt, true);
  if (id) {
    constexpr std::string_view kRt = "pmf_desktop_lib::realtime::cmd";
    bool unchanged = false;
    try {
      auto rt = ctx.settings_store.get_app_setting("realtime_owner");
      unchanged = rt && *rt == owner;
    } catch (const std::exception&) {
    }
    try {
      ctx.realtime_store.delete_other_users_live_jobs(*id);
    } catch (const std::exception& e) {
      log::warn(kRt, "could not drop other accounts' live_jobs rows", {log::display("error", error_chain_text(e))});
    }
    if (!unchanged) {
      bool reset = false;
      try {
        ctx.realtime_store.reset_cursor_for_account_switch();
        reset = true;
      } catch (const std::exception& e) {
        log::warn(kRt, "could not reset the realtime cursor", {log::display("error", error_chain_text(e))});
      }
      if (reset) {
        try {
          ctx.settings_store.set_app_setting("realtime_owner", owner);
        } catch (const std::exception& e) {
          log::warn(kRt, "could not store the realtime owner", {log::display("error", error_chain_text(e))});
        }
      }
    }
  }
  return ui_v2;
}

// --- sign-out ---

void sign_out_locally(context::AppContext& ctx, SignOutMode mode) {
  auto owner_none = [&] { transfers::set_session_owner(ctx.transfers_recorder, std::nullopt, false); };
  switch (mode) {
    case SignOutMode::WipeFirst: {
      std::optional<std::string> failure;
      if (ctx.api) failure = api::sign_out_wipe_tokens(*ctx.api);
      clear_session_slot(ctx);
      forget_last_screen(ctx);
      read_bell_owner(ctx);
      owner_none();
      // A token left in the store would sign the user back in at the next
      // start: say so instead of answering success.
      if (failure) throw command::CmdError("internal", "sign-out could not remove the stored token: " + *failure);
      return;
    }
    case SignOutMode::WipeLast:
      read_bell_owner(ctx);
      forget_last_screen(ctx);
      clear_session_slot(ctx);
      owner_none();
      if (ctx.api) {
        if (auto failure = api::sign_out_wipe_tokens(*ctx.api))
          log::warn(kTarget, "sign-out: a stored token could not be removed", {log::display("error", *failure)});
      }
      return;
    case SignOutMode::KeepTokens:
      clear_session_slot(ctx);
      read_bell_owner(ctx);
      owner_none();
      return;
  }
}

// --- sign-in ---

command::CmdError login_failure_sentence(context::AppContext& ctx, std::exception_ptr failure) {
  std::optional<command::CmdError> candidate;
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const command::CmdError& e) {
    if (e.code == "auth.refresh-failed")
      candidate = command::CmdError("auth.refresh-failed",
                                "Could not renew the session with Plover Mantic Farm. Try again in a moment.");
    text = e.message;
  } catch (const std::exception& e) {
    text = error_chain_text(e);
    if (auto found = command::find_cmd_error(e)) {
      if (found->code == "auth.refresh-failed")
        candidate = command::CmdError("auth.refresh-failed",
                                  "Could not renew the session with Plover Mantic Farm. Try again in a moment.");
    } else if (auto t = api::find_transport_error(e)) {
      command::CmdError ne = api::network_error(*t);
      if (ne.code == "net.unreachable") candidate = ne;
    }
  } catch (...) {
  }
  if (candidate && read_ui_v2_flag(ctx)) {
    log::warn(kTarget, "auth_login: no answer / refresh-failed (v2 fixed sentence)", {log::display("error", text)});
    return *candidate;
  }
  return command::into_command_error(failure);
}

OrderedJson auth_login(context::AppContext& ctx, const std::string& username, const std::string& password,
                       bool remember) {
  try {
    api::ApiClient& client = client_of(ctx);
    api::TokenPair pair;
    try {
      pair = api::login(client, username, password);
    } catch (...) {
      throw login_failure_sentence(ctx, std::current_exception());
    }
    client.tokens().remember.exchange(remember);
    auth::TokenStore* store = client.tokens().token_store.get();
    if (remember) {
      try {
        if (store) {
          store->write_access_token(pair.access);
          if (pair.refresh) store->write_refresh_token(*pair.refresh);
          // A refresh entry of an earlier session may be another account's.
          else store->delete_refresh_token();
        }
      } catch (...) {
        throw command::into_command_error(std::current_exception());
      }
      log::debug(kTarget, "auth_login: keychain write ok (remember)");
    } else {
      if (store) auth::delete_token_pair_blocking(*store);
      log::debug(kTarget, "auth_login: session-only (keychain cleared, RAM tokens)");
    }
    client.start_session(pair.access, pair.refresh);
    sign_out_locally(ctx, SignOutMode::KeepTokens);
    api::Profile profile;
    try {
      profile = api::fetch_profile(client);
    } catch (...) {
      throw login_failure_sentence(ctx, std::current_exception());
    }
    log::debug(kTarget, "auth_login: profile ok", {log::text("space_prefix", profile.space_prefix)});
    auto flag = forget_other_accounts(ctx, profile);
    if (!flag)
      throw command::CmdError("auth.account-changed", "another account signed in while this sign-in completed — sign in again");
    // The automatic plug-in management run joins here when that subsystem lands.
    return user_view(profile, *flag, /*with_credits=*/true);
  } catch (const command::CmdError& e) {
    if (e.code == "internal" && read_ui_v2_flag(ctx)) {
      log::warn(kTarget, "auth_login: internal (v2 fixed sentence)", {log::display("error", e.message)});
      throw command::CmdError("internal", std::string(kFixedSentence));
    }
    throw;
  } catch (...) {
    command::CmdError e = command::into_command_error(std::current_exception());
    if (e.code == "internal" && read_ui_v2_flag(ctx)) {
      log::warn(kTarget, "auth_login: internal (v2 fixed sentence)", {log::display("error", e.message)});
      throw command::CmdError("internal", std::string(kFixedSentence));
    }
    throw e;
  }
}

OrderedJson auth_logout(context::AppContext& ctx) {
  if (ctx.api) {
    try {
      // Bounded: a stalled farm must not keep the tokens alive.
      api::api_post_json(*ctx.api, "/auth/logout", Json::object(), true,
                         std::chrono::steady_clock::now() + api::kLogoutLimit);
    } catch (const std::exception&) {
    }
  }
  sign_out_locally(ctx, SignOutMode::WipeFirst);
  return nullptr;
}

bool read_keychain_session(context::AppContext& ctx) {
  try {
    auto stored = ctx.token_store ? ctx.token_store->read_access_token() : std::nullopt;
    if (stored) return false;
  } catch (...) {
    throw command::into_command_error(std::current_exception());
  }
  return !(ctx.api && ctx.api->has_cached_access_token());
}

std::string auth_session_state(context::AppContext& ctx) {
  if (read_keychain_session(ctx)) {
    read_bell_owner(ctx);
    transfers::set_session_owner(ctx.transfers_recorder, std::nullopt, false);
    return "signed_out";
  }
  api::ApiClient& client = client_of(ctx);
  std::optional<api::Profile> profile;
  std::optional<command::CmdError> err;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  try {
    api::ApiRequest r;
    r.path = "/auth/profile";
    r.deadline = deadline;
    http::Response resp = api::api_call(client, r);
    auto body = try_parse_json(resp.body);
    if (http::is_2xx(resp.status)) {
      try {
        if (!body) throw Error("not JSON");
        profile = api::read_profile(api::envelope_payload(*body));
      } catch (const std::exception&) {
        err = command::CmdError("api.bad-response", "profile HTTP " + std::to_string(resp.status));
      }
    } else if (resp.status >= 500 && resp.status <= 599) {
      err = command::CmdError("api.server-error", "HTTP " + std::to_string(resp.status) + ": " +
                                                  api::json_message_field(body.value_or(Json(nullptr))));
    } else {
      err = api::parse_api_error_body(resp.status, body.value_or(Json(nullptr)));
    }
  } catch (...) {
    err = api::api_error_to_cmd_error(std::current_exception());
  }
  if (profile) return forget_other_accounts(ctx, *profile) ? "signed_in" : "offline";
  const std::string& code = err->code;
  if (code == "auth.expired" || code == "auth.reuse-detected") {
    try {
      sign_out_locally(ctx, SignOutMode::WipeLast);
    } catch (const std::exception&) {
    }
    return "signed_out";
  }
  if (code == "net.unreachable" || code == "api.server-error" || code == "auth.refresh-failed") {
    log::debug(kTarget, "auth_session_state: farm did not answer — offline", {log::text("code", code)});
    return "offline";
  }
  log::debug(kTarget, "auth_session_state: not signed in (tokens kept)", {log::text("code", code)});
  return "signed_out";
}

OrderedJson auth_current_user(context::AppContext& ctx) {
  if (read_keychain_session(ctx)) {
    read_bell_owner(ctx);
    transfers::set_session_owner(ctx.transfers_recorder, std::nullopt, false);
    return nullptr;
  }
  api::Profile profile;
  try {
    profile = api::fetch_profile(client_of(ctx));
  } catch (const std::exception& e) {
    auto found = command::find_cmd_error(e);
    if (found && (found->code == "auth.expired" || found->code == "auth.reuse-detected")) {
      try {
        sign_out_locally(ctx, SignOutMode::WipeLast);
      } catch (const std::exception&) {
      }
    }
    return nullptr;
  }
  auto flag = forget_other_accounts(ctx, profile);
  if (!flag) return nullptr;
  return user_view(profile, *flag, /*with_credits=*/false);
}

// --- command table entries ---

namespace {
context::AppContext& ctx_of(const command::Args& args) { return *args.managed<context::AppContext>("ctx"); }
}  // namespace

OrderedJson cmd_auth_login(command::CommandContext&, const command::Args& args) {
  return auth_login(ctx_of(args), args.text("username"), args.text("password"), args.boolean("remember"));
}
OrderedJson cmd_auth_logout(command::CommandContext&, const command::Args& args) { return auth_logout(ctx_of(args)); }
OrderedJson cmd_auth_session_state(command::CommandContext&, const command::Args& args) {
  return auth_session_state(ctx_of(args));
}
OrderedJson cmd_auth_current_user(command::CommandContext&, const command::Args& args) {
  return auth_current_user(ctx_of(args));
}

}  // namespace pmf::account
