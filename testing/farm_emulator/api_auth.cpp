// Sign-in, token rotation, sign-out, profile and credits.
#include "crypto.hpp"
#include "farm.hpp"

namespace farm_emu {
namespace {

// Puts a token where the account's shape says: "data.x" or top-level "x".
void place(json& body, const std::string& shape, const std::string& name, const std::string& value) {
  // With "none" the answer goes out without this token.
  if (shape == "none") return;
  if (starts_with(shape, "data.")) {
    // An object already there is kept, so the access and the refresh token can share it:
    // "data.token" sets body["data"]["token"].
    if (!body.contains("data") || !body["data"].is_object()) body["data"] = json::object();
    body["data"][shape.substr(5)] = value;
  } else {
    body[shape.empty() ? name : shape] = value;
  }
}

json token_answer(const Account& a, const std::string& access, const std::optional<std::string>& refresh) {
  json body = json::object();
  place(body, a.token_shape, "token", access);
  if (refresh) place(body, a.refresh_shape, "refresh_token", *refresh);
  body["token_type"] = "Bearer";
  return body;
}

}  // namespace

void Farm::register_auth_routes() {
  route(api_routes_, "POST", "/auth/credentials", [this](Call& c) {
    json body = body_json(c);
    std::string username = body.value("username", "");
    std::string password = body.value("password", "");
    std::lock_guard lk(mu);
    Account* acc = nullptr;
    // Without a break, the last account visited wins if two share a username.
    for (auto& [_, a] : accounts)
      if (a.username == username) acc = &a;
    // A canned answer comes before the password check, so it is sent whatever password was given.
    if (acc && acc->login_answer) {
      const Canned& ans = *acc->login_answer;
      c.res.status = ans.status;
      for (const auto& [k, v] : ans.headers) c.res.set_header(k, v);
      c.res.set_content(ans.body, ans.content_type);
      return;
    }
    if (!acc || acc->password != password) {
      send_json(c.res, 401, json{{"message", "Invalid credentials"}, {"error_code", "auth.failed"}});
      return;
    }
    // Both tokens carry the same family, which ties them together: a logout by the access token
    // revokes the family the refresh route checks.
    std::string family = random_hex(8);
    std::string access = issue_access_token(*acc, family);
    std::string refresh = issue_refresh_token(*acc, family);
    send_json(c.res, 200, token_answer(*acc, access, refresh));
  });

  route(api_routes_, "POST", "/auth/refresh", [this](Call& c) {
    json body;
    // A body refused with BadRequest, like a missing or non-string token, goes on to the token
    // lookup as an empty string instead of ending the request here.
    try {
      body = body_json(c);
    } catch (const BadRequest&) {
      body = json::object();
    }
    std::string rt = body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string()
                         ? body["refresh_token"].get<std::string>()
                         : "";
    std::lock_guard lk(mu);
    auto it = refresh_tokens.find(rt);
    if (it == refresh_tokens.end()) {
      send_message(c.res, 401, "invalid refresh token");
      return;
    }
    RefreshToken& tok = it->second;
    // Checked before reuse, so a token replayed after its family was revoked is answered as
    // revoked, not as reused again.
    if (revoked_families.count(tok.family)) {
      send_message(c.res, 401, "refresh token revoked");
      return;
    }
    // A used token has already been traded for a newer one, so a second showing revokes the whole
    // family, the newer token included.
    if (tok.used) {
      revoke_family(tok.family);
      send_message(c.res, 401, "refresh token reuse detected; the session was revoked");
      return;
    }
    // A token counts as expired from the moment exp itself, not just after it.
    if (api_now() >= tok.exp) {
      send_message(c.res, 401, "refresh token expired");
      return;
    }
    auto acc = accounts.find(tok.account);
    if (acc == accounts.end()) {
      send_message(c.res, 401, "invalid refresh token");
      return;
    }
    std::string access = issue_access_token(acc->second, tok.family);
    std::optional<std::string> next;
    // Without rotation the same refresh token stays usable until it expires or its family is
    // revoked, and the answer carries no refresh token.
    if (acc->second.rotate_refresh) {
      tok.used = true;
      next = issue_refresh_token(acc->second, tok.family);
    }
    send_json(c.res, 200, token_answer(acc->second, access, next));
  });

  route(api_routes_, "POST", "/auth/logout", [this](Call& c) {
    std::string auth = c.req.get_header_value("Authorization");
    std::lock_guard lk(mu);
    // A missing or unknown token still gets the 200 below; 7 is the length of "Bearer ".
    if (starts_with(auth, "Bearer ")) {
      auto it = access_tokens.find(auth.substr(7));
      if (it != access_tokens.end()) revoke_family(it->second.family);
    }
    send_json(c.res, 200, json{{"data", nullptr}, {"message", "logged out"}});
  });

  route(api_routes_, "GET", "/auth/profile", [this](Call& c) {
    auto id = bearer(c);
    // When bearer() yields no account, the handler adds nothing to the answer.
    if (!id) return;
    std::lock_guard lk(mu);
    const Account& a = accounts.at(*id);
    json p = json::object();
    p["id"] = a.profile_id ? *a.profile_id : json(a.id);
    p["email"] = a.email;
    p[a.username_member] = a.username;
    p["credits"] = a.credits;
    p[a.prefix_member] = a.space_prefix;
    p["features"] = a.features;
    // Merged last, so an extra member replaces a standard one of the same name.
    for (auto& [k, v] : a.profile_extra.items()) p[k] = v;
    send_json(c.res, 200, a.profile_envelope ? json{{"data", p}} : p);
  });

  route(api_routes_, "GET", "/user/credits", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    std::lock_guard lk(mu);
    send_json(c.res, 200, json{{"data", {{"credits", accounts.at(*id).credits}}}});
  });
}

}  // namespace farm_emu
