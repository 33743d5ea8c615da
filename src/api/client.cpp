/*
 * Sends JSON requests to the farm under the signed-in account's token and renews that token when
 * the farm answers 401. api_call sends once through send_api_request, and on a 401 lets
 * refresh_tokens swap the token pair and sends a second time, provided the account is still the
 * same. Client copies share one TokenState, in which session_epoch moves when a session starts or
 * is wiped and generation moves after a successful refresh. Code that reads a token slowly or
 * waits on the network takes the epoch first and compares it before installing its result, so an
 * old session's token can't land in a new one. Where both token locks are held together, access_mu
 * is taken before refresh_mu.
 */
#include "api/client.hpp"

#include <charconv>
#include <future>

#include "api/errors.hpp"
#include "auth/claims.hpp"
#include "auth/keychain.hpp"
#include "auth/token_store.hpp"
#include "command/cmd_error.hpp"
#include "log/log.hpp"
#include "util/http/status.hpp"
#include "util/json_read.hpp"
#include "util/runtime.hpp"

namespace pmf::api {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::api::client";

// Bytes of 0x80 and above match no range here, so UTF-8 text is percent-encoded byte by byte.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The high four bits pick the first digit and the low four the second: '/' is 0x2F, so 2 and 15
// give "%2F".
void append_pct(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The cast truncates, so 0.4 ms left becomes 0, and a deadline already past gives a negative
// number. Both are raised to 1 ms so that the transport gets a positive limit and the call ends by
// timing out.
std::chrono::milliseconds send_limit(const ApiRequest& r) {
  if (!r.deadline) return kJsonCallLimit;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*r.deadline - std::chrono::steady_clock::now());
  return left < std::chrono::milliseconds(1) ? std::chrono::milliseconds(1) : left;
}

command::CmdError account_changed() {
  return command::CmdError(command::Code::auth_account_changed,
                           "the signed-in account changed — not sent under the other account");
}

}  // namespace

std::string_view method_name(Method m) {
  switch (m) {
    case Method::get:
      return "GET";
    case Method::post:
      return "POST";
    case Method::del:
      return "DELETE";
  }
  return "GET";
}

// A slash inside the segment is encoded too, so a value can't add path levels: "a b/c" becomes
// "a%20b%2Fc".
std::string encode_path_segment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (unreserved(c))
      out += static_cast<char>(c);
    else
      append_pct(out, c);
  }
  // "." and ".." are unreserved but would climb; spell them encoded.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

// Differs from the path encoding in two characters: a space becomes '+', and '~' becomes "%7E". A
// real '+' is written "%2B", which keeps it apart from a space.
std::string form_urlencode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == ' ')
      out += '+';
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
             c == '.' || c == '_')
      out += static_cast<char>(c);
    else
      append_pct(out, c);
  }
  return out;
}

// Slashes around the prefix are dropped, those of the key are not. With the prefix "/u7/", the key
// "u7/a" passes, while "u70/a", "u7" and "/u7/a" fail; the slash test after the prefix is what
// keeps "u70" out. An empty prefix matches nothing rather than everything.
bool key_within_prefix(std::string_view prefix, std::string_view key) {
  while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.empty()) return false;
  return key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix && key[prefix.size()] == '/';
}

// --- ApiClient ---

ApiClient::ApiClient(std::string base_url, util::http::Client http, std::shared_ptr<auth::TokenStore> token_store,
                     std::shared_ptr<const platform::Clock> clock)
    : base_url_(std::move(base_url)),
      http_(std::move(http)),
      tokens_(std::make_shared<TokenState>()),
      clock_(std::make_shared<ServerClock>()),
      reach_(std::make_shared<FarmReach>()),
      shared(std::make_shared<Shared>()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  tokens_->token_store = std::move(token_store);
  shared->clock = std::move(clock);
}

// The copy keeps pointing at the same token state, server clock and reach record, so a sign-in or
// refresh through either client is seen by both.
ApiClient ApiClient::with_http(util::http::Client http) const {
  ApiClient c = *this;
  c.http_ = std::move(http);
  return c;
}

ApiClient ApiClient::with_watch(std::shared_ptr<ExchangeWatch> watch) const {
  ApiClient c = *this;
  c.watch_ = std::move(watch);
  return c;
}

// Only the copy is pinned. send_api_request compares the pin with the key of the token it is about
// to use, on each authorised send, so work begun for one account stops with an error once another
// has signed in.
ApiClient pin_client_to_account(const ApiClient& client, std::string account_key) {
  ApiClient c = client;
  c.pinned_ = std::move(account_key);
  return c;
}

void ApiClient::start_session(const std::string& access, const std::optional<std::string>& refresh) const {
  {
    std::unique_lock a(tokens_->access_mu);
    // The epoch moves under access_mu together with the cache. resolve_bearer and
    // install_rotated_tokens compare it under the same lock, so a token they obtained for the
    // previous session is dropped instead of overwriting this one.
    tokens_->session_epoch.fetch_add(1);
    tokens_->access_cache = access;
    {
      std::unique_lock r(tokens_->refresh_mu);
      // An absent refresh token is assigned as well, so the slot doesn't keep the one of the
      // session before.
      tokens_->refresh_slot = refresh;
    }
    // Lifts the bar that a sign-out put on reading tokens from the store.
    tokens_->signed_out.store(false);
  }
  log::debug(kLogTarget, "auth: session replaced (epoch moved, caches primed)",
             {log::num("bytes", static_cast<double>(access.size()))});
}

bool ApiClient::has_cached_access_token() const {
  std::shared_lock a(tokens_->access_mu);
  return tokens_->access_cache.has_value();
}

// Looks at memory only, unlike current_account_key, which may read the credential store. The token
// is copied out so that its key is worked out after the lock is released.
std::optional<std::string> ApiClient::cached_account_key() const {
  std::optional<std::string> token;
  {
    std::shared_lock a(tokens_->access_mu);
    token = tokens_->access_cache;
  }
  if (!token) return std::nullopt;
  return auth::token_account_key(*token);
}

// --- token state ---

std::optional<std::string> resolve_bearer(const ApiClient& client) {
  // Memory comes first and the store second; a token found in the store is put in the cache for
  // later calls. The store is read without holding access_mu, so a slow keyring doesn't block
  // other requests, and the state has to be checked again afterwards.
  TokenState& t = client.tokens();
  {
    std::shared_lock a(t.access_mu);
    if (t.access_cache) {
      log::debug(kLogTarget, "bearer: token resolved", {log::text("source", "cache")});
      return t.access_cache;
    }
  }
  // Must be read before the signed_out flag and the store: a sign-out that begins after this point
  // then shows as a changed epoch below, even if the store still handed out its token.
  std::uint64_t epoch = t.session_epoch.load();
  if (t.signed_out.load()) {
    log::debug(kLogTarget, "bearer: signed out — keychain fallback closed", {log::text("source", "none")});
    return std::nullopt;
  }
  std::optional<std::string> stored = t.token_store ? t.token_store->read_access_token() : std::nullopt;
  if (!stored) {
    log::debug(kLogTarget, "bearer: NO token in cache or keychain", {log::text("source", "none")});
    return std::nullopt;
  }
  std::unique_lock a(t.access_mu);
  if (t.session_epoch.load() != epoch) {
    a.unlock();
    log::debug(kLogTarget, "bearer: signed out during the keychain read — token dropped",
               {log::text("source", "store")});
    return std::nullopt;
  }
  // A refresh can fill the cache without moving the epoch while the store was being read. Its
  // token is the newer one, so it wins over the stored one.
  if (t.access_cache) return t.access_cache;
  t.access_cache = *stored;
  a.unlock();
  log::debug(kLogTarget, "bearer: token resolved (cache re-primed)",
             {log::text("source", "store"), log::num("bytes", static_cast<double>(stored->size()))});
  return stored;
}

// Names are tried in the given order, each first inside "data" and then at the top level. With the
// names "token", "access_token", the answer {"data":{"access_token":"b"},"token":"a"} gives "a". A
// field that isn't a string counts as absent.
std::optional<std::string> json_token_field(const util::Json& answer, std::initializer_list<std::string_view> names) {
  const util::Json* data = nullptr;
  if (answer.is_object()) {
    auto it = answer.find("data");
    if (it != answer.end() && it->is_object()) data = &*it;
  }
  for (auto n : names) {
    std::string key(n);
    if (data) {
      auto it = data->find(key);
      if (it != data->end() && it->is_string()) return it->get<std::string>();
    }
    if (answer.is_object()) {
      auto it = answer.find(key);
      if (it != answer.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return std::nullopt;
}

// Answers false and changes nothing when the session moved since `epoch` was read. The comparison
// and the writes share one hold of access_mu, so no sign-in or sign-out can come between them.
bool install_rotated_tokens(const ApiClient& client, const std::string& access,
                            const std::optional<std::string>& refresh, std::uint64_t epoch) {
  TokenState& t = client.tokens();
  std::unique_lock a(t.access_mu);
  if (t.session_epoch.load() != epoch) return false;
  t.access_cache = access;
  t.signed_out.store(false);
  // An answer without a new refresh token leaves the current one in use.
  if (refresh) {
    std::unique_lock r(t.refresh_mu);
    t.refresh_slot = refresh;
  }
  return true;
}

// Wipes in two rounds around the store deletion, which can be slow and runs without a lock. A
// failure to delete is returned as text instead of thrown, so the tokens in memory are cleared
// either way.
std::optional<std::string> clear_access_cache(const ApiClient& client) {
  TokenState& t = client.tokens();
  {
    std::unique_lock a(t.access_mu);
    // Closing the store fallback and moving the epoch come before the deletion: a resolve_bearer
    // already reading the store then drops what it read, and a new one doesn't start reading.
    t.signed_out.store(true);
    t.session_epoch.fetch_add(1);
  }
  std::optional<std::string> failure;
  if (t.token_store) {
    try {
      failure = auth::delete_token_pair_blocking(*t.token_store);
    } catch (const std::exception& e) {
      failure = util::error_chain_text(e);
    }
  }
  // Set again because an install that took the epoch after the first move may have cleared the
  // flag meanwhile. The second epoch move below likewise invalidates work begun during the
  // deletion.
  t.signed_out.store(true);
  {
    std::unique_lock a(t.access_mu);
    t.access_cache.reset();
    t.session_epoch.fetch_add(1);
  }
  log::debug(kLogTarget, "auth: access cache cleared");
  {
    std::unique_lock r(t.refresh_mu);
    t.refresh_slot.reset();
  }
  // A session-only sign-in had turned this off; from here on rotated pairs are written to the
  // store again unless the next sign-in says otherwise.
  t.remember.store(true);
  return failure;
}

namespace {

// refresh_tokens wipes the session for reuse_detected and expired only. After no_refresh_token or
// failed the tokens stay as they are.
enum class Outcome { refreshed, reuse_detected, expired, no_refresh_token, failed };

// The text is filled for Outcome::failed alone; the other outcomes have fixed messages in
// refresh_tokens.
struct Attempt {
  Outcome outcome;
  std::string text;
};

// Makes one refresh exchange and sorts the result, leaving it to refresh_tokens to wipe or throw.
// The caller holds the gate and passes the epoch it read under it.
Attempt refresh_attempt(const ApiClient& client, std::uint64_t e0) {
  TokenState& t = client.tokens();
  if (t.signed_out.load()) return {Outcome::no_refresh_token, {}};
  std::optional<std::string> rt;
  {
    std::shared_lock r(t.refresh_mu);
    rt = t.refresh_slot;
  }
  // The slot in memory goes before the store, since a session kept only in memory has its refresh
  // token nowhere else.
  if (!rt && t.token_store) {
    try {
      rt = t.token_store->read_refresh_token();
    } catch (const std::exception&) {
      // An unreadable entry is no refresh token: the caller answers "re-login".
      rt.reset();
    }
  }
  if (!rt) return {Outcome::no_refresh_token, {}};

  ApiRequest req;
  req.method = Method::post;
  req.path = "/auth/refresh";
  req.body = util::Json{{"refresh_token", *rt}};
  // The refresh token travels in the body, so no bearer is attached and no account check is made;
  // the access token is presumably spent by now, which is why this runs.
  req.authorised = false;
  // Our own limit: the gate is held across this request.
  req.deadline = std::chrono::steady_clock::now() + kRefreshLimit;
  util::http::Response resp;
  try {
    resp = send_api_request(client, std::nullopt, req).response;
  } catch (const std::exception& e) {
    return {Outcome::failed, util::error_chain_text(e)};
  }
  util::Json body = util::try_parse_json(resp.body).value_or(util::Json(nullptr));
  if (util::http::is_2xx(resp.status)) {
    auto access = json_token_field(body, {"token", "access_token"});
    if (!access) return {Outcome::failed, "refresh 200 but no token in response"};
    auto refresh = json_token_field(body, {"refresh_token"});
    // Memory is updated before the store, so a session that has ended is noticed before anything
    // is written to disk.
    if (!install_rotated_tokens(client, *access, refresh, e0)) {
      log::debug(kLogTarget, "refresh: signed out while on the wire — rotated pair discarded");
      return {Outcome::no_refresh_token, {}};
    }
    // A session meant for this run only leaves no rotated pair in the store.
    if (!t.remember.load()) return {Outcome::refreshed, {}};
    try {
      if (t.token_store) auth::store_token_pair_blocking(*t.token_store, *access, refresh);
    } catch (const std::exception& e) {
      return {Outcome::failed, "persist rotated tokens: " + util::error_chain_text(e)};
    }
    // The session may have ended during the store write, after the sign-out had already deleted
    // its entries. The pair just written is then removed again, or it would outlive its session.
    if (t.session_epoch.load() != e0) {
      if (t.token_store) auth::delete_token_pair_blocking(*t.token_store);
      return {Outcome::no_refresh_token, {}};
    }
    return {Outcome::refreshed, {}};
  }
  // The farm's refusal ends the session, while other error statuses, a 500 for instance, count as
  // a failed attempt that can be repeated later.
  if (resp.status == 401 || resp.status == 403) {
    std::string msg = json_message_field(body);
    if (msg.find("reuse") != std::string::npos) return {Outcome::reuse_detected, {}};
    return {Outcome::expired, {}};
  }
  return {Outcome::failed,
          "refresh HTTP " + std::to_string(resp.status) + ": " + cap_body_text(json_message_field(body), 512)};
}

}  // namespace

// The gate lets one refresh run at a time, and `generation` is the value the caller saw before its
// request failed. If two calls get a 401 at generation 4, the first refreshes and moves it to 5;
// the second then enters, sees 5 instead of 4 and returns at once to use the new token. Without
// that test it would spend the fresh refresh token for nothing.
void refresh_tokens(const ApiClient& client, std::uint64_t generation) {
  TokenState& t = client.tokens();
  auto gate = t.gate.acquire(1);
  if (t.generation.load() != generation) return;
  std::uint64_t e0 = t.session_epoch.load();
  Attempt a = refresh_attempt(client, e0);
  // A refusal that arrives after the session changed concerns the old session's token. Throwing
  // here keeps the switch below from wiping the tokens of whoever has signed in since.
  bool moved = t.session_epoch.load() != e0;
  if (moved && (a.outcome == Outcome::reuse_detected || a.outcome == Outcome::expired ||
                a.outcome == Outcome::no_refresh_token)) {
    throw command::CmdError(command::Code::auth_account_changed,
                            "the session changed while its token was being refreshed");
  }
  switch (a.outcome) {
    case Outcome::refreshed:
      // Moves on success only, so after a failure the next caller waiting at the gate makes its
      // own attempt.
      t.generation.fetch_add(1);
      return;
    case Outcome::reuse_detected:
      clear_access_cache(client);
      throw command::CmdError(command::Code::auth_reuse_detected,
                              "refresh token reuse detected; the session was revoked — re-login");
    case Outcome::expired:
      clear_access_cache(client);
      throw command::CmdError(command::Code::auth_expired, "refresh token expired — re-login");
    case Outcome::no_refresh_token:
      throw command::CmdError(command::Code::auth_expired, "no refresh token — re-login");
    case Outcome::failed:
      throw command::CmdError(command::Code::auth_refresh_failed, a.text);
  }
}

// Waits for a running refresh for a limited time, then wipes regardless. A refresh still on the
// wire finds the epoch moved when it tries to install its pair and discards it.
std::optional<std::string> sign_out_wipe_tokens(const ApiClient& client) {
  TokenState& t = client.tokens();
  auto gate = t.gate.acquire_until(1, std::chrono::steady_clock::now() + kSignOutGateWait);
  if (!gate) {
    log::warn("pmf_desktop_lib::auth::refresh", "signout: a refresh held the gate past the wait — wiping anyway");
  }
  return clear_access_cache(client);
}

// Can read the credential store and fill the cache through resolve_bearer. A store that throws is
// answered like having no token.
std::optional<std::string> current_account_key(const ApiClient& client) {
  try {
    auto token = resolve_bearer(client);
    if (!token) return std::nullopt;
    return auth::token_account_key(*token);
  } catch (const std::exception&) {
    // No readable token: no account.
    return std::nullopt;
  }
}

SignedInUserProvider make_signed_in_user_provider(AccountKeySource account_key) {
  // The source is asked on each call, not once here, so the provider follows account switches. A
  // missing source, no account or a key without a numeric user id all give none.
  return [source = std::move(account_key)]() -> std::optional<std::int64_t> {
    if (!source) return std::nullopt;
    auto key = source();
    if (!key) return std::nullopt;
    return parse_sub_user_id(*key);
  };
}

// "sub:42" gives 42, "sub:+7" gives 7 and "sub:-7" gives -7. A key without the prefix, "sub:"
// alone and "sub:4x" give none.
std::optional<std::int64_t> parse_sub_user_id(std::string_view key) {
  constexpr std::string_view prefix = "sub:";
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = key.substr(prefix.size());
  bool negative = false;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign so that INT64_MIN fits.
  std::string text = negative ? "-" + std::string(rest) : std::string(rest);
  std::int64_t v = 0;
  // from_chars accepts a leading '-' but not a '+', which is why the plus sign was dropped above.
  // A number beyond 64 bits sets ec and gives none.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// Checks the shape only: 36 characters, hex digits of either case in groups of 8-4-4-4-12. Braces
// and undashed forms are refused, and the version digits are not looked at.
bool looks_like_uuid(std::string_view text) {
  constexpr std::size_t kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (std::size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= text.size() || text[at] != '-') return false;
      ++at;
    }
    for (std::size_t i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= text.size()) return false;
      char c = text[at];
      bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return false;
    }
  }
  // Anything left after the last group makes the text no match.
  return at == text.size();
}

// --- the pipeline ---

namespace {

// An exception_ptr can be examined only by throwing it again. Failures that farm_gave_no_answer
// doesn't recognise leave the reach record as it was.
void note_unanswered(FarmReach& reach, const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    if (farm_gave_no_answer(e)) reach.unanswered();
  } catch (...) {
    // Not the transport's: it says nothing of the farm.
  }
}

}  // namespace

// Makes one exchange without retrying and returns an answer of any status, together with the key
// of the account it was sent under. The account checks come before the send, so a refused request
// never leaves.
SentRequest send_api_request(const ApiClient& client, const std::optional<std::string>& expected_key,
                             const ApiRequest& r) {
  util::http::Request req;
  req.method = std::string(method_name(r.method));
  req.url = client.base_url() + r.path;
  if (r.method == Method::get) {
    if (!r.query.empty()) {
      req.url += '?';
      bool first = true;
      for (const auto& [k, v] : r.query) {
        if (!first) req.url += '&';
        first = false;
        // Names and values are encoded separately, so "a b&c" under q is sent as q=a+b%26c and its
        // '&' can't start another parameter.
        req.url += form_urlencode(k) + "=" + form_urlencode(v);
      }
    }
  } else {
    // Ready-made text wins over a JSON value and is sent unchanged. With neither, the body is the
    // JSON text null, so it still fits the content type.
    req.body = r.body_text ? *r.body_text : r.body ? r.body->dump() : std::string("null");
    req.headers.push_back({"Content-Type", "application/json"});
  }
  for (const auto& h : r.headers) req.headers.push_back(h);
  std::optional<std::string> key;
  if (r.authorised) {
    auto token = resolve_bearer(client);
    if (!token)
      throw command::CmdError(command::Code::auth_no_token,
                              "not signed in — no auth token available; please sign in again");
    key = auth::token_account_key(*token);
    const auto& pinned = client.pinned_account_key();
    // The pin comes from the client copy, expected_key from the retry in api_call. Both are
    // compared with the very token that goes into the header below; resolving it a second time
    // could pick up another account's.
    if ((pinned && *pinned != *key) || (expected_key && *expected_key != *key)) throw account_changed();
    req.headers.push_back(util::http::secret_header("Authorization", "Bearer " + *token));
  }
  // Worked out after the token was resolved, so time spent in the credential store counts against
  // the deadline.
  req.timeout = send_limit(r);
  req.stop = r.stop;
  util::http::Response resp;
  try {
    // Lives exactly as long as the send, and ends on an exception as well as on an answer.
    std::optional<ExchangeWatch::Waiting> waiting;
    if (client.watch()) waiting.emplace(*client.watch());
    resp = client.http().send(req);
  } catch (...) {
    note_unanswered(client.reach(), std::current_exception());
    util::rethrow_with_context(std::string(method_name(r.method)) + " " + r.path);
  }
  // An answer of any status is noted here, with false for a status that means the farm can't serve
  // now. Only a missing answer goes through note_unanswered.
  client.reach().answered(!cannot_serve_status(resp.status));
  if (resp.status == 429 || resp.status == 503)
    if (auto wait = parse_retry_after(resp)) client.reach().asked_to_wait(std::chrono::seconds(*wait));
  if (util::http::is_2xx(resp.status)) client.server_clock().observe_date(resp.header("Date"));
  return SentRequest{std::move(resp), std::move(key)};
}

util::http::Response api_call(const ApiClient& client, const ApiRequest& request) {
  TokenState& t = client.tokens();
  // Both counters are read before the first send. Read after the 401, they could already include
  // another caller's refresh or a new sign-in, and this call would refresh again needlessly or
  // miss the change of account.
  std::uint64_t generation = t.generation.load();
  std::uint64_t epoch = t.session_epoch.load();
  SentRequest first = send_api_request(client, std::nullopt, request);
  if (!request.authorised || first.response.status != 401) return std::move(first.response);

  // Detached from this caller: the refresh runs to its end even when the
  // caller gives up on it. Its failure comes back as a value, and this
  // caller throws a CmdError of its own: an exception object handed between
  // threads is freed by whichever lets go of it last, after the other read it.
  ApiClient copy = client;
  // The task keeps its own client, because `client` may be gone by the time it ends if this caller
  // has timed out.
  std::future<std::optional<command::CmdError>> task =
      util::Runtime::shared().spawn_with_result([copy, generation]() -> std::optional<command::CmdError> {
        try {
          refresh_tokens(copy, generation);
          return std::nullopt;
        } catch (const command::CmdError& failure) {
          return failure;  // its code and values, copied on this thread
        }
      });
  // The request's own bound covers the refresh it waits for: a slow refresh
  // goes on for later calls, this one ends at its deadline.
  if (request.deadline && task.wait_until(*request.deadline) != std::future_status::ready)
    throw util::http::TransportError(util::http::TransportError::Kind::timeout,
                                     std::string(method_name(request.method)) + " " + request.path +
                                         ": the token refresh did not finish within the request's time limit");
  std::optional<command::CmdError> refused;
  try {
    // get throws a future_error when the task was dropped without leaving a result, which becomes
    // an ordinary error here.
    refused = task.get();
  } catch (const std::future_error& e) {
    throw util::Error(std::string("refresh task failed: ") + e.what());
  }
  if (refused) throw command::CmdError(std::move(*refused));
  std::optional<std::string> expected;
  // A "sub:" key names the user and stays the same across a refresh, so the second send can insist
  // on it: a request first sent as "sub:42" isn't repeated once "sub:43" has signed in.
  if (first.account_key && first.account_key->rfind("sub:", 0) == 0) {
    expected = first.account_key;
  } else if (t.session_epoch.load() != epoch) {
    // An opaque key cannot match the refreshed token; the epoch tells
    // whether a sign-in or sign-out came in between.
    throw account_changed();
  }
  // There is no second refresh: another 401 goes back to the caller as the response.
  return send_api_request(client, expected, request).response;
}

// The parser's exception is nested inside NotFarmAnswer, so the log's error chain still shows why
// the text wasn't JSON.
util::Json read_json_body(const util::http::Response& response, std::string_view context) {
  try {
    return util::parse_json_strict(response.body);
  } catch (...) {
    std::throw_with_nested(NotFarmAnswer(std::string(context)));
  }
}

// The result refers into `body`, which has to outlive it. A "data" member that is null is returned
// as null; only a missing one yields the whole body.
const util::Json& envelope_payload(const util::Json& body) {
  if (body.is_object()) {
    auto it = body.find("data");
    if (it != body.end()) return *it;
  }
  return body;
}

util::Json api_json_call(const ApiClient& client, const ApiRequest& request) {
  util::http::Response resp = api_call(client, request);
  // A farm that cannot serve now says so by its status, whatever its body
  // (an empty 429, a gateway's 503 page): it is waited for, not refused.
  if (cannot_serve_status(resp.status)) check_response_status(resp);
  // Parsed before the status test, so an error page that isn't JSON, such as a proxy's 404, is
  // reported as not the farm's answer rather than as a refusal by the farm.
  util::Json body = read_json_body(resp);
  if (!util::http::is_2xx(resp.status)) throw farm_answer_error(resp, json_message_field(body));
  return envelope_payload(body);
}

// Unlike api_json_call, accepts a body that isn't JSON: it is treated as null, and the error is
// then made from the response without a message taken from the body.
void check_response_status(const util::http::Response& response) {
  if (util::http::is_2xx(response.status)) return;
  util::Json body = util::try_parse_json(response.body).value_or(util::Json(nullptr));
  throw farm_answer_error(response, json_message_field(body));
}

// Hands back the raw response, so an error status is no exception here and the caller has to look
// at it. Not being signed in, a transport failure and a failed refresh do throw.
util::http::Response api_post_json(const ApiClient& client, std::string path, util::Json body, bool authorised,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  ApiRequest r;
  r.method = Method::post;
  r.path = std::move(path);
  r.body = std::move(body);
  r.authorised = authorised;
  r.deadline = deadline;
  return api_call(client, r);
}

}  // namespace pmf::api
