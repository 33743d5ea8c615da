#pragma once
// The farm API client: one request pipeline for every farm endpoint, with
// the bearer token, the one refresh-and-resend after a 401, the account
// check that keeps work on the account it was started for, and the server
// clock. Copies are cheap and share the token state, the clock and (except
// the upload client) the connection pool.
//
// Every call blocks its thread (run it from a command body or a task of the
// runtime). Failures are exceptions: a command::CmdError (possibly beneath
// context texts) or a pmf::util::Error chain; command::into_command_error makes
// the page's CmdError of them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/reach.hpp"
#include "api/server_clock.hpp"
#include "platform/clock.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"
#include "util/json.hpp"
#include "util/sync/semaphore.hpp"

namespace pmf::auth {
class TokenStore;
}

namespace pmf::api {

enum class Method { get, post, del };
std::string_view method_name(Method m);

// Limits of our own (the HTTP client has only its connect limit): a stalled
// farm must not hold a caller, or the refresh gate, for ever.
inline constexpr std::chrono::seconds kJsonCallLimit{120};
inline constexpr std::chrono::seconds kRefreshLimit{30};
inline constexpr std::chrono::seconds kLogoutLimit{10};
inline constexpr std::chrono::seconds kSignOutGateWait{15};

struct ApiRequest {
  Method method = Method::get;
  std::string path;  // starts with "/"; outside values through encode_path_segment
  std::vector<std::pair<std::string, std::string>> query;  // GET only
  std::vector<util::http::Header> headers;
  // POST and DELETE only; none sends `null`. Members go out in the order
  // they hold (a Json converts in its sorted order).
  std::optional<util::OrderedJson> body;
  // Or a body written as JSON text already, sent as is.
  std::optional<std::string> body_text;
  bool authorised = true;
  // The whole call (both sends of a refresh) ends by then; none: each send
  // gets kJsonCallLimit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;
};

struct TokenState {
  std::shared_ptr<auth::TokenStore> token_store;
  // The refresh gate: one holder; the generation moves with each success.
  // A semaphore rather than a timed mutex: ThreadSanitizer does not see
  // the timed lock (pthread_mutex_clocklock) and so misreads its unlock.
  util::sync::Semaphore gate{1};
  std::atomic<std::uint64_t> generation{0};
  // Lock order: access_mu, then refresh_mu; never held across a wait.
  mutable std::shared_mutex access_mu;
  std::optional<std::string> access_cache;
  mutable std::shared_mutex refresh_mu;
  std::optional<std::string> refresh_slot;
  std::atomic<std::uint64_t> session_epoch{0};
  std::atomic<bool> signed_out{false};
  std::atomic<bool> remember{true};
};

// A usable plug-in release of the registry (all three texts non-empty, the
// URL https).
struct PluginRelease {
  std::string version;
  std::string sha256;
  std::string url;
};

class ApiClient {
 public:
  // `clock`: the registry cache's.
  ApiClient(std::string base_url, util::http::Client http, std::shared_ptr<auth::TokenStore> token_store,
            std::shared_ptr<const platform::Clock> clock);

  // The same client over another HTTP client (the upload client).
  ApiClient with_http(util::http::Client http) const;

  const std::string& base_url() const { return base_url_; }
  const util::http::Client& http() const { return http_; }
  TokenState& tokens() const { return *tokens_; }
  ServerClock& server_clock() const { return *clock_; }
  const std::optional<std::string>& pinned_account_key() const { return pinned_; }
  // Shared by every copy of this client.
  FarmReach& reach() const { return *reach_; }
  // The same client, counting its exchanges (and those of its copies) in
  // `watch`.
  ApiClient with_watch(std::shared_ptr<ExchangeWatch> watch) const;
  const std::shared_ptr<ExchangeWatch>& watch() const { return watch_; }

  // Installs a signed-in session (sign-in): the epoch moves, so reads and
  // refreshes started for the previous session keep nothing.
  void start_session(const std::string& access, const std::optional<std::string>& refresh) const;
  bool has_cached_access_token() const;
  std::optional<std::string> cached_account_key() const;

  struct Shared;

 private:
  friend ApiClient pin_client_to_account(const ApiClient&, std::string);
  std::string base_url_;
  util::http::Client http_;
  std::shared_ptr<TokenState> tokens_;
  std::shared_ptr<ServerClock> clock_;
  std::shared_ptr<FarmReach> reach_;
  std::shared_ptr<ExchangeWatch> watch_;
  std::optional<std::string> pinned_;

 public:
  std::shared_ptr<Shared> shared;  // caches of other endpoints (plug-in registry)
};

struct ApiClient::Shared {
  struct PluginEntry {
    std::chrono::steady_clock::time_point fetched_at;
    std::optional<PluginRelease> value;
  };
  std::mutex plugin_mu;
  std::map<std::string, PluginEntry> plugin_versions;
  // The registry cache's clock (tests replace it).
  std::shared_ptr<const platform::Clock> clock;
};

ApiClient pin_client_to_account(const ApiClient& client, std::string account_key);

// --- the pipeline ---
struct SentRequest {
  util::http::Response response;
  std::optional<std::string> account_key;
};
SentRequest send_api_request(const ApiClient& client, const std::optional<std::string>& expected_key,
                             const ApiRequest& request);
util::http::Response api_call(const ApiClient& client, const ApiRequest& request);
// A status the farm cannot serve with (cannot_serve_status) as its
// FarmAnswerError, whatever the body; else the body as JSON (else
// NotFarmAnswer "non-JSON API response"), another non-2xx status as its
// FarmAnswerError, then the `data` payload (or the whole body).
util::Json api_json_call(const ApiClient& client, const ApiRequest& request);
// Decodes a payload; a mismatch becomes "API response shape mismatch".
template <class F>
auto decode_payload(const util::Json& payload, F&& decode) -> decltype(decode(payload)) {
  try {
    return decode(payload);
  } catch (...) {
    util::rethrow_with_context("API response shape mismatch");
  }
}
template <class F>
auto api_json_call(const ApiClient& client, const ApiRequest& request, F&& decode) -> decltype(decode(util::Json())) {
  util::Json payload = api_json_call(client, request);
  return decode_payload(payload, std::forward<F>(decode));
}

// The whole body as JSON, or NotFarmAnswer with the context as its text.
util::Json read_json_body(const util::http::Response& response, std::string_view context = "non-JSON API response");
// The payload of a JSON answer: `data` when the body is an object having it.
const util::Json& envelope_payload(const util::Json& body);
// 2xx: success, body unread; else the FarmAnswerError of the JSON message.
void check_response_status(const util::http::Response& response);
// POST of a JSON body through api_call; any status is answered.
util::http::Response api_post_json(const ApiClient& client, std::string path, util::Json body, bool authorised,
                                   std::optional<std::chrono::steady_clock::time_point> deadline = {});

// --- token state ---
std::optional<std::string> resolve_bearer(const ApiClient& client);
// The refresh task's body; throws a CmdError with auth.expired,
// auth.reuse-detected, auth.refresh-failed or auth.account-changed.
void refresh_tokens(const ApiClient& client, std::uint64_t generation);
// The local wipe; answers the store's failure text, if the delete failed
// (the in-memory steps run in every case).
std::optional<std::string> clear_access_cache(const ApiClient& client);
bool install_rotated_tokens(const ApiClient& client, const std::string& access,
                            const std::optional<std::string>& refresh, std::uint64_t epoch);
// The first JSON string among data.NAME then NAME, for each name in order.
std::optional<std::string> json_token_field(const util::Json& answer, std::initializer_list<std::string_view> names);
// Waits up to kSignOutGateWait for a refresh in flight, then wipes.
std::optional<std::string> sign_out_wipe_tokens(const ApiClient& client);

// --- account keys ---
std::optional<std::string> current_account_key(const ApiClient& client);
// The signed 64-bit integer after "sub:" (decimal, optional leading + or -),
// or none for every other text ("tok:" keys included).
std::optional<std::int64_t> parse_sub_user_id(std::string_view account_key);

// The numeric farm user id of the signed-in account, or none.
using SignedInUserProvider = std::function<std::optional<std::int64_t>()>;
// The account key of the access token held in memory ("sub:..." or
// "tok:..."), or none without a token. Supplied by the API client; reads
// neither the credential store nor the network.
using AccountKeySource = std::function<std::optional<std::string>()>;
SignedInUserProvider make_signed_in_user_provider(AccountKeySource account_key);
// Five hyphen-joined groups of 8, 4, 4, 4 and 12 hexadecimal digits.
bool looks_like_uuid(std::string_view text);

// --- paths ---
// Percent-encodes one path segment (everything but unreserved characters),
// so that outside text cannot add segments, a query or a fragment.
std::string encode_path_segment(std::string_view segment);
std::string form_urlencode(std::string_view text);
bool key_within_prefix(std::string_view prefix, std::string_view key);

}  // namespace pmf::api
