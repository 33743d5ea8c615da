/*
 * Runs three HTTP servers in one process, api and s3 over TLS and control in plain HTTP, around
 * state guarded by mu. Requests pass through dispatch(), which sets the Date, applies a matching
 * fault and calls the route or the storage handler; control requests are neither recorded nor
 * faulted. start() must register routes and bind ports before its threads listen, and stop() must
 * wake waiting requests before it joins them. Waiting uses its own mutex and a generation counter,
 * so a hung request does not hold mu. reset() returns the farm to its starting state while the
 * servers keep running.
 */
#include "farm.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "certs.hpp"
#include "crypto.hpp"

#ifndef FARM_EMU_FIXTURES_DIR
// Used only when the build does not define a directory. Being relative, it then depends on where
// the process is started.
#define FARM_EMU_FIXTURES_DIR "fixtures"
#endif

namespace farm_emu {
namespace fs = std::filesystem;

namespace {

// Object bytes are on disk already; the log keeps only their start.
constexpr std::size_t kMaxRecordedApiBody = 1 << 20;
constexpr std::size_t kMaxRecordedS3Body = 4096;
// Beyond this many entries record() drops the oldest ones, while its per-route counts go on.
constexpr std::size_t kMaxRecorded = 5000;
// dispatch() strips this from api paths before matching, so the api route patterns are matched
// without it.
constexpr const char* kApiBase = "/api/v2";

// A worker for every connection that finds none idle: open event streams
// and hung requests each hold theirs, so they cannot starve the others.
class ElasticPool final : public httplib::TaskQueue {
 public:
  explicit ElasticPool(std::size_t warm) {
    // The starting workers are created here, and enqueue() adds more when they are all taken.
    for (std::size_t i = 0; i < warm; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ElasticPool() override { shutdown(); }
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    // Work offered after shutdown is dropped, since no worker may be left to run it.
    if (shutdown_) return;
    queue_.push_back(std::move(fn));
    // A woken worker counts as idle until it runs, but its job is then still in the queue, so the
    // comparison holds. With two idle workers and two jobs not yet picked up, a third job makes 3
    // > 2 and starts a thread.
    if (queue_.size() > idle_) threads_.emplace_back([this] { work(); });
    cv_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      // The destructor calls this too, so a second call has to return before the joining.
      if (shutdown_) return;
      shutdown_ = true;
    }
    cv_.notify_all();
    // No lock is needed here: with shutdown_ set, enqueue() adds no more threads. Holding mu_
    // would deadlock, as the workers need it to finish.
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return shutdown_ || !queue_.empty(); });
      --idle_;
      // An empty queue after the wait can only mean shutdown. Jobs still queued at that point are
      // run first.
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      // The job runs without the lock, otherwise only one worker could be active at a time and
      // enqueue() would block behind it.
      lk.unlock();
      fn();
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;  // only grows under mu_, joined at shutdown
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

// Empty segments are skipped, so /accounts//7/ gives accounts and 7. Route patterns and request
// paths go through the same split, which lets dispatch() compare them piece by piece.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Taken from the raw request target, so the log shows the query as the client encoded it.
std::string raw_query_of(const httplib::Request& req) {
  auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

json read_json_file(const fs::path& p) {
  std::ifstream in(p);
  // A file that cannot be opened gives null, which load_fixtures() replaces with an empty value. A
  // file with broken JSON throws instead.
  if (!in) return nullptr;
  return json::parse(in);
}

}  // namespace

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

std::int64_t system_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// Day and month names come from fixed tables because HTTP requires the English ones, whatever the
// locale. 0 gives Thu, 01 Jan 1970 00:00:00 GMT.
std::string http_date(std::int64_t unix_secs) {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string iso8601(std::int64_t unix_secs) {
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Works in a single pass, so the ampersands it writes are not escaped again. Quotes are covered
// too, which makes the result usable in attribute values.
std::string xml_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Builds the answers for both faults and an account's login_answer. json wins over body, and an
// explicit content_type overrides the type that either implies.
Canned canned_from_json(const json& j) {
  Canned c;
  c.status = j.value("status", 200);
  if (j.contains("json")) {
    c.body = j.at("json").dump();
  } else if (j.contains("body")) {
    c.body = j.at("body").get<std::string>();
    c.content_type = "text/plain";
  }
  if (j.contains("content_type")) c.content_type = j.at("content_type").get<std::string>();
  if (j.contains("retry_after")) {
    const auto& ra = j.at("retry_after");
    // A number such as 5 is written out as 5. A string is taken as it is, because dump() would put
    // JSON quotes into the header.
    c.headers.emplace_back("Retry-After", ra.is_string() ? ra.get<std::string>() : ra.dump());
  }
  if (j.contains("headers")) {
    for (auto& [k, v] : j.at("headers").items())
      c.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
  }
  return c;
}

// A {} segment stands for any single path segment. Registration order is precedence, since
// dispatch() stops at the first route that fits.
void route(std::vector<Route>& routes, const std::string& method, const std::string& pattern, Handler h) {
  routes.push_back(Route{method, split_path(pattern), std::move(h)});
}

Farm::Farm(Config c) : cfg(std::move(c)) {
  if (cfg.fixtures_dir.empty()) cfg.fixtures_dir = FARM_EMU_FIXTURES_DIR;
  fs::create_directories(cfg.data_dir + "/objects");
  fs::create_directories(cfg.data_dir + "/parts");
  // Both secrets are made once per process and must exist before reset(), which enters the farm
  // key among the valid credentials. Later resets keep them.
  farm_key_secret = random_text(40, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/+");
  jwt_secret = random_hex(32);
  reset();
}

Farm::~Farm() { stop(); }

// Each server has its own clock: system time plus an offset. Both keep running, and a test can
// move them apart to produce clock skew.
std::int64_t Farm::api_now() const { return system_now() + api_offset_secs; }
std::int64_t Farm::s3_now() const { return system_now() + s3_offset_secs; }

void Farm::load_fixtures() {
  fs::path dir(cfg.fixtures_dir);
  fixtures = json::object();
  for (const char* name : {"render_jobs", "render_details", "qc_reports", "chat_dialogues", "plugins", "software"}) {
    json j = read_json_file(dir / (std::string(name) + ".json"));
    // Every listed name ends up present even without a file, which the fixture replacement route
    // relies on when it checks names.
    fixtures[name] = j.is_null() ? json::object() : j;
  }
  // These two must be arrays, so a missing file or one of another shape becomes an empty list.
  if (!fixtures["render_jobs"].is_array()) fixtures["render_jobs"] = json::array();
  if (!fixtures["chat_dialogues"].is_array()) fixtures["chat_dialogues"] = json::array();
}

void Farm::reset() {
  {
    // All of this happens under one lock, so no request that takes mu sees a half-cleared farm.
    // Addresses, certificates and signing secrets are left alone.
    std::lock_guard lk(mu);
    accounts.clear();
    next_account_id = 1001;
    access_tokens.clear();
    refresh_tokens.clear();
    revoked_families.clear();
    sts.clear();
    // The farm's own key goes back in right after the clearing, because presigned_url() signs with
    // it. It never expires.
    sts[farm_key_id] = StsCreds{farm_key_secret, "", 0, "", INT64_MAX};
    forget_sts_secrets = false;
    part_urls_sign_checksum = true;
    objects.clear();
    read_quirks.clear();
    mpus.clear();
    leases.clear();
    sidecar_signs.clear();
    sidecar_omit_suffixes.clear();
    update_offer.reset();
    bundles.clear();
    lease_beats.clear();
    lease_ttl_secs = 300;
    complete_pages.clear();
    issued_signatures.clear();
    revoked_signatures.clear();
    faults.clear();
    requests.clear();
    api_offset_secs = 0;
    s3_offset_secs = 0;
    date_header_override.reset();
    access_ttl_secs = 3600;
    refresh_ttl_secs = 30 * 24 * 3600;
    sts_ttl_secs = 3600;
    download_ttl_secs = 3600;
    max_skew_secs = 900;
    load_fixtures();
    render_keys.clear();
    create_answers = CreateAnswers{};
    resolve_route_missing = false;
    next_render_job_id = 910001;
    made_jobs.clear();
    board_posts.clear();
    job_outputs.clear();
    // Passing an error code keeps a failed removal from throwing in the middle of the reset.
    std::error_code ec;
    for (const char* sub : {"/objects", "/parts"}) {
      fs::remove_all(cfg.data_dir + sub, ec);
      fs::create_directories(cfg.data_dir + sub, ec);
    }
    // This comes after the clearing and the new id counter, so the demo account gets id 1001.
    if (cfg.demo) {
      add_demo_account();
      publish_demo_bundles();
    }
  }
  realtime_reset();
  put_rate_reset();
  // Requests still waiting on a fault from before the reset are let go here, after the lock on mu
  // has ended.
  release_hangs();
}

void Farm::add_demo_account() {
  add_account(json{{"username", "demo"},
                   {"password", "demo-password"},
                   {"email", "demo@plovermantic.example"},
                   {"credits", 250.0},
                   {"features", {{"ui_v2", true}}}});
}

Account& Farm::add_account(const json& fields) {
  Account a;
  a.id = fields.value("id", next_account_id);
  // An explicit id pushes the counter past itself: 2000 makes the next one 2001, while 5 leaves
  // 1001 in place. Generated ids thus stay clear of chosen ones.
  next_account_id = std::max(next_account_id, a.id + 1);
  a.username = fields.value("username", "user" + std::to_string(a.id));
  a.password = fields.value("password", "password");
  a.email = fields.value("email", a.username + "@example.test");
  a.space_prefix = fields.value("space_prefix", "u" + std::to_string(a.id) + "/");
  apply_account_options(a, fields);
  return accounts[a.id] = a;
}

// Shared by creation and update. Only members present in the JSON are written, and null clears
// those optional settings that test for it.
void Farm::apply_account_options(Account& a, const json& s) {
  auto str = [&](const char* k, std::string& v) {
    if (s.contains(k)) v = s.at(k).get<std::string>();
  };
  str("username", a.username);
  str("password", a.password);
  str("email", a.email);
  str("space_prefix", a.space_prefix);
  str("token_shape", a.token_shape);
  str("refresh_shape", a.refresh_shape);
  str("username_member", a.username_member);
  str("prefix_member", a.prefix_member);
  str("sts_form", a.sts_form);
  str("hub_token_shape", a.hub_token_shape);
  str("hub_exp", a.hub_exp);
  if (s.contains("hub_ttl_secs")) a.hub_ttl_secs = s.at("hub_ttl_secs").get<std::int64_t>();
  if (s.contains("hub_url")) {
    if (s.at("hub_url").is_null())
      a.hub_url.reset();
    else
      a.hub_url = s.at("hub_url").get<std::string>();
  }
  if (s.contains("credits")) a.credits = s.at("credits").get<double>();
  if (s.contains("features")) a.features = s.at("features");
  if (s.contains("opaque_tokens")) a.opaque_tokens = s.at("opaque_tokens").get<bool>();
  if (s.contains("rotate_refresh")) a.rotate_refresh = s.at("rotate_refresh").get<bool>();
  if (s.contains("profile_envelope")) a.profile_envelope = s.at("profile_envelope").get<bool>();
  if (s.contains("sts_camel")) a.sts_camel = s.at("sts_camel").get<bool>();
  if (s.contains("accelerate")) a.accelerate = s.at("accelerate").get<bool>();
  if (s.contains("profile_extra")) a.profile_extra = s.at("profile_extra");
  if (s.contains("profile_id")) a.profile_id = s.at("profile_id");
  // Only the presence of this member counts, so even false clears the id. It comes after
  // profile_id and wins when both are sent.
  if (s.contains("profile_id_reset")) a.profile_id.reset();
  if (s.contains("access_ttl_secs")) {
    if (s.at("access_ttl_secs").is_null())
      a.access_ttl_secs.reset();
    else
      a.access_ttl_secs = s.at("access_ttl_secs").get<std::int64_t>();
  }
  if (s.contains("login_answer")) {
    if (s.at("login_answer").is_null())
      a.login_answer.reset();
    else
      a.login_answer = canned_from_json(s.at("login_answer"));
  }
}

// Both token forms are stored in access_tokens under their full text, and bearer() looks them up
// there, so an opaque token and a JWT expire and are revoked in the same way.
std::string Farm::issue_access_token(const Account& a, const std::string& family) {
  std::int64_t now = api_now();
  // The account's own lifetime goes first, then the farm-wide one.
  std::int64_t exp = now + a.access_ttl_secs.value_or(access_ttl_secs);
  std::string token;
  if (a.opaque_tokens) {
    token = "opq_" + random_hex(24);
  } else {
    json header{{"alg", "HS256"}, {"typ", "JWT"}};
    // The random jti keeps two tokens issued to one account in the same second apart. Without it
    // they would be equal and share one map entry.
    json payload{{"sub", std::to_string(a.id)}, {"exp", exp}, {"iat", now}, {"jti", random_hex(8)}};
    // HS256 signs the encoded text of header and payload joined by a dot, so the signature must be
    // computed over exactly the text that is sent.
    std::string signing_input = base64url_encode(header.dump()) + "." + base64url_encode(payload.dump());
    token = signing_input + "." + base64url_encode(hmac_sha256_raw(jwt_secret, signing_input));
  }
  access_tokens[token] = AccessToken{a.id, family, exp, false};
  return token;
}

std::string Farm::issue_refresh_token(const Account& a, const std::string& family) {
  std::string token = "rt_" + random_hex(24);
  refresh_tokens[token] = RefreshToken{a.id, family, api_now() + refresh_ttl_secs, false};
  return token;
}

// The family stays in the set, which covers refresh tokens and also any access token issued to
// that family later. The flag marks the tokens that exist now.
void Farm::revoke_family(const std::string& family) {
  revoked_families.insert(family);
  for (auto& [_, t] : access_tokens)
    if (t.family == family) t.revoked = true;
}

std::string Farm::space_prefix_trimmed(const Account& a) const {
  std::string p = a.space_prefix;
  while (!p.empty() && p.front() == '/') p.erase(p.begin());
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

bool Farm::key_in_space(const Account& a, const std::string& key) const {
  std::string p = space_prefix_trimmed(a);
  // The slash keeps neighbours apart: with the prefix u100, the key u1001/x is outside. An empty
  // prefix owns no keys at all, not every key.
  return !p.empty() && starts_with(key, p + "/");
}

// Keys can hold slashes, dots or more characters than a file name allows. Hashing gives each a
// flat name of 64 hex digits.
std::string Farm::object_file(const std::string& key) const { return cfg.data_dir + "/objects/" + sha256_hex(key); }

std::string Farm::part_file(const std::string& upload_id, int part) const {
  return cfg.data_dir + "/parts/" + sha256_hex(upload_id) + "-" + std::to_string(part);
}

std::string Farm::presigned_url(const std::string& method, const std::string& key, const Pairs& query,
                                const Pairs& signed_headers, std::int64_t expires_secs) {
  // The path carries the bucket, so host and port stay the same for every object. The signature
  // uses the storage clock, which means a moved s3 offset also moves the start of the URL's
  // lifetime.
  sigv4::PresignInput in;
  in.method = method;
  in.host = s3_host;
  in.raw_path = "/" + bucket + "/" + sigv4::uri_encode(key, true);
  in.query = query;
  in.signed_headers = signed_headers;
  in.access_key_id = farm_key_id;
  in.secret = farm_key_secret;
  in.region = region;
  in.now = s3_now();
  in.expires_secs = expires_secs;
  std::string q = sigv4::presign_query(in);
  auto sig = q.find("X-Amz-Signature=");
  // 16 is the length of the parameter name with its equals sign, and 64 is the length of a SHA-256
  // signature in hex. The list lets a signature be recognised later as one issued here.
  if (sig != std::string::npos) issued_signatures.push_back(q.substr(sig + 16, 64));
  return "https://" + s3_host + in.raw_path + "?" + q;
}

void Farm::send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Invalid UTF-8 is replaced instead of throwing, because recorded request bodies can contain
  // arbitrary bytes.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void Farm::send_message(httplib::Response& res, int status, const std::string& message) {
  send_json(res, status, json{{"message", message}});
}

json Farm::body_json(const Call& c) {
  // No body counts as an empty object, so routes whose members are all optional can be called
  // without one.
  if (c.req.body.empty()) return json::object();
  try {
    return json::parse(c.req.body);
  } catch (const json::exception&) {
    throw BadRequest("request body is not JSON");
  }
}

std::string Farm::string_member(const json& j, const char* name) {
  if (!j.is_object() || !j.contains(name) || !j[name].is_string())
    throw BadRequest(std::string("missing string member ") + name);
  return j[name].get<std::string>();
}

// Returns the account id, or writes a 401 and returns nothing, in which case the caller should
// just return. It takes mu itself. Revocation is tested before expiry, so a token that is both is
// reported as revoked.
std::optional<std::int64_t> Farm::bearer(Call& c) {
  std::string auth = c.req.get_header_value("Authorization");
  if (!starts_with(auth, "Bearer ")) {
    send_message(c.res, 401, "Unauthenticated.");
    return std::nullopt;
  }
  std::string token = auth.substr(7);
  std::lock_guard lk(mu);
  auto it = access_tokens.find(token);
  if (it == access_tokens.end()) {
    send_message(c.res, 401, "Unauthenticated.");
    return std::nullopt;
  }
  if (it->second.revoked || revoked_families.count(it->second.family)) {
    send_message(c.res, 401, "token revoked");
    return std::nullopt;
  }
  // The expiry second itself is already too late: a token issued at 1000 for 3600 seconds works
  // through 4599 and fails at 4600.
  if (api_now() >= it->second.exp) {
    send_message(c.res, 401, "token expired");
    return std::nullopt;
  }
  // Tokens outlive a deleted account in the map, so the account has to be checked as well.
  if (!accounts.count(it->second.account)) {
    send_message(c.res, 401, "Unauthenticated.");
    return std::nullopt;
  }
  return it->second.account;
}

void Farm::record(const std::string& server_name, const httplib::Request& req) {
  Recorded r;
  r.server = server_name;
  r.method = req.method;
  r.path = req.path;
  r.query = raw_query_of(req);
  for (const auto& [k, v] : req.headers) {
    // The HTTP library adds these entries itself; the client did not send them.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
    r.headers.emplace_back(k, v);
  }
  // The full size is noted before the body is cut to the limit for its server.
  r.body_size = req.body.size();
  r.body = req.body.substr(0, server_name == "s3" ? kMaxRecordedS3Body : kMaxRecordedApiBody);
  using namespace std::chrono;
  r.time_ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  std::lock_guard lk(mu);
  // The number is given under the same lock as the append, so the log is in sequence order and a
  // poller using since misses nothing.
  r.seq = next_seq++;
  ++request_counts[r.server + " " + r.method + " " + (starts_with(r.path, "/api/v2") ? r.path : std::string())];
  requests.push_back(std::move(r));
  while (requests.size() > kMaxRecorded) requests.pop_front();
}

// Finds the first live fault for a request and uses up one of its hits. The result is a copy, so
// the request keeps its fault even if the list is cleared meanwhile.
std::optional<Fault> Farm::take_fault(const std::string& server_name, const std::string& method,
                                      const std::string& path, const std::string& base) {
  // The path without the base is tried as well, so a fault on /login also hits /api/v2/login.
  std::string rel = (!base.empty() && starts_with(path, base)) ? path.substr(base.size()) : path;
  std::lock_guard lk(mu);
  for (auto& f : faults) {
    // A spent fault stays in the list, so its hit count can still be read.
    if (f.remaining == 0 || f.server != server_name) continue;
    if (!f.method.empty() && upper(f.method) != method) continue;
    bool hit = f.prefix ? (starts_with(path, f.path) || starts_with(rel, f.path)) : (path == f.path || rel == f.path);
    if (!hit) continue;
    ++f.hits;
    // A negative count is left alone, which makes the fault permanent.
    if (f.remaining > 0) --f.remaining;
    return f;
  }
  return std::nullopt;
}

void Farm::hang_until_released() { wait_released(hang_ticket()); }

// A ticket is the current generation. release_hangs() raises the number, so each ticket taken
// before it counts as released, even if the wait begins only afterwards.
std::uint64_t Farm::hang_ticket() {
  std::lock_guard lk(hang_mu_);
  return hang_generation_;
}

void Farm::wait_released(std::uint64_t ticket) {
  std::unique_lock lk(hang_mu_);
  hang_cv_.wait(lk, [&] { return stopping_.load() || hang_generation_ != ticket; });
}

// Only the shutdown ends this pause early; a release of hung requests does not.
void Farm::pause_for(int ms) {
  std::unique_lock lk(hang_mu_);
  hang_cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_.load(); });
}

void Farm::release_hangs() {
  {
    std::lock_guard lk(hang_mu_);
    // The counter changes under the mutex, so a waiter cannot check the old value and then fall
    // asleep after the notification has passed.
    ++hang_generation_;
  }
  hang_cv_.notify_all();
}

// The order is fixed: record, set the Date, then apply the fault as delay, hang, hold and canned
// answer, and last the cut, which works on whatever answer was produced.
void Farm::dispatch(const std::string& server_name, std::vector<Route>& routes, const std::string& base,
                    const httplib::Request& req, httplib::Response& res) {
  bool control = server_name == "control";
  // Taken before the request is recorded: a release that a test sends once
  // it sees the request frees it, however late the request reaches its wait.
  const std::uint64_t ticket = hang_ticket();
  if (!control) record(server_name, req);
  {
    // The override and the offsets can be changed by the control server at any moment, hence the
    // lock. It ends before the waits below, so a delayed request does not block the others.
    std::lock_guard lk(mu);
    if (server_name == "api" && date_header_override)
      res.set_header("Date", *date_header_override);
    else
      res.set_header("Date", http_date(server_name == "s3" ? s3_now() : api_now()));
  }
  std::optional<Fault> fault;
  if (!control) fault = take_fault(server_name, req.method, req.path, base);
  if (fault && fault->delay_ms > 0) {
    std::unique_lock lk(hang_mu_);
    hang_cv_.wait_for(lk, std::chrono::milliseconds(fault->delay_ms), [&] { return stopping_.load(); });
  }
  // A hang ends before any route runs, so the request changes no farm state beyond the log and the
  // fault's counters.
  if (fault && fault->hang) {
    wait_released(ticket);
    // Drop the connection without an answer.
    res.set_content_provider(1, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
    return;
  }
  // A held request waits for the release, then gets the route's answer.
  if (fault && fault->hold) wait_released(ticket);
  // A canned answer replaces the route completely, so the handler's side effects do not happen
  // either.
  if (fault && fault->answer) {
    // The canned answer goes as it is: the library would cut it to the
    // request's range, or answer 416 for a range past its end.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.status = fault->answer->status;
    for (const auto& [k, v] : fault->answer->headers) {
      res.headers.erase(k);  // a canned Date replaces the farm's
      res.set_header(k, v);
    }
    res.set_content(fault->answer->body, fault->answer->content_type);
  } else if (server_name == "s3") {
    s3_request(req, res);
  } else {
    std::string path = req.path;
    // An api path outside the base skips the search and ends as a 404.
    bool under_base = base.empty() || starts_with(path, base);
    std::string rel = under_base ? path.substr(base.size()) : path;
    auto segs = split_path(rel);
    const Route* found = nullptr;
    bool path_known = false;
    if (under_base) {
      for (const auto& r : routes) {
        if (r.segments.size() != segs.size()) continue;
        bool ok = true;
        for (std::size_t i = 0; i < segs.size() && ok; ++i) ok = r.segments[i] == "{}" || r.segments[i] == segs[i];
        if (!ok) continue;
        // Remembers that the path fits under some other method, which makes the answer a 405
        // instead of a 404.
        path_known = true;
        // HEAD is served by the GET handler.
        if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) {
          found = &r;
          break;
        }
      }
    }
    if (!found) {
      send_message(res, path_known ? 405 : 404, "common.requested-resource-not-found");
    } else {
      Call call{req, res, {}};
      // Parameters are collected in the order of their placeholders, so params[0] is the first {}
      // of the pattern.
      for (std::size_t i = 0; i < segs.size(); ++i)
        if (found->segments[i] == "{}") call.params.push_back(segs[i]);
      // The specific handlers must come first: JSON errors are also std::exception and would
      // otherwise end as a 500.
      try {
        found->handler(call);
      } catch (const BadRequest& e) {
        send_message(res, 400, e.what());
      } catch (const json::exception& e) {
        send_message(res, 422, std::string("invalid request: ") + e.what());
      } catch (const std::exception& e) {
        send_message(res, 500, std::string("emulator failure: ") + e.what());
      }
    }
  }
  if (fault && fault->cut && res.content_provider_ && !res.is_chunked_content_provider_) {
    // A streamed answer (a stored object) keeps its length and stops at half of it.
    std::size_t half = res.content_length_ / 2;
    // Offsets count from the start of the answer. The last piece is shortened to end at the half,
    // and the next call returns false, which drops the connection.
    res.content_provider_ = [inner = std::move(res.content_provider_), half](std::size_t off, std::size_t len,
                                                                             httplib::DataSink& sink) {
      if (off >= half) return false;
      return inner(off, std::min(len, half - off), sink);
    };
  } else if (fault && fault->cut) {
    // The provider runs after this function has returned, so the body is moved into shared
    // ownership that the callback keeps alive.
    auto body = std::make_shared<std::string>(std::move(res.body));
    // A body of 0 or 1 bytes has no useful half, so 64 filler bytes take its place and 32 of them
    // are sent.
    if (body->size() < 2) *body = std::string(64, '{');
    std::size_t half = body->size() / 2;
    std::string ct = res.get_header_value("Content-Type");
    // The type is set again together with the provider, and keeping the old header would send it
    // twice.
    res.headers.erase("Content-Type");
    res.body.clear();
    // The full length is announced but only half is sent: a body of 100 bytes stops after 50, so
    // the client can tell that it was cut.
    res.set_content_provider(body->size(), ct.empty() ? "application/octet-stream" : ct,
                             [body, half](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                               if (off >= half) return false;
                               sink.write(body->data() + off, std::min(len, half - off));
                               return true;
                             });
  }
}

// Applies the settings and catch-all handlers of one server; the routing itself is done in
// dispatch(). The routes are captured by reference, so they must live as long as the server.
void Farm::serve(httplib::Server& srv, const std::string& server_name, std::vector<Route>& routes,
                 const std::string& base) {
  // Hung requests and kept-alive connections each hold a worker; storage
  // clients keep a hundred and more connections open at once.
  std::size_t workers = server_name == "control" ? 8 : server_name == "s3" ? 256 : 64;
  // Only the api pool grows beyond its starting size. The other two keep a fixed number of
  // workers, which limits how many of their requests can run at once.
  if (server_name == "api")
    srv.new_task_queue = [workers] { return new ElasticPool(workers); };
  else
    srv.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // The library's default closes a connection after 5 requests: a new TLS
  // handshake every 5 requests would make the benchmarks measure handshakes.
  srv.set_keep_alive_max_count(100000);
  // Paused uploads may go quiet mid-body for a while.
  srv.set_read_timeout(30);
  // Headers and body leave in separate writes: without this, Nagle and the
  // peer's delayed ACK hold every small answer for 40 ms.
  srv.set_tcp_nodelay(true);
  // Recorded so that start() can raise the library's listen backlog of 5:
  // bursts of connects from parallel tests overflowed it, and each dropped
  // SYN costs its client a second or more.
  // SO_REUSEPORT lets an outage hold the port with a socket that does not
  // listen while the server is down, and bind it again beside that socket.
  srv.set_socket_options([this, server_name](socket_t sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    listen_fds_.push_back(sock);
    if (server_name == "s3") s3_listen_fd_ = sock;
  });
  auto h = [this, server_name, &routes, base](const httplib::Request& req, httplib::Response& res) {
    dispatch(server_name, routes, base, req, res);
  };
  // The library matches the decoded path, and "." stops at a line feed:
  // a key holding one (a valid object key) would fall through to a 404.
  const std::string any = "[\\s\\S]*";
  srv.Get(any, h);
  srv.Post(any, h);
  srv.Put(any, h);
  if (server_name == "s3") {
    // A body is read here (at the set rate, if any) and then answered as
    // any request; an empty one takes the handler above.
    srv.Put(any, [this, server_name, &routes, base](const httplib::Request& req, httplib::Response& res,
                                                    const httplib::ContentReader& reader) {
      // Counted until the object has landed, so a test that waits for 0
      // sees every body a killed client got across stored.
      struct Storing {
        Farm& farm;
        explicit Storing(Farm& f) : farm(f) {
          std::lock_guard lk(farm.pace_mu_);
          ++farm.pace_.storing;
        }
        ~Storing() {
          std::lock_guard lk(farm.pace_mu_);
          --farm.pace_.storing;
        }
        Storing(const Storing&) = delete;
        Storing& operator=(const Storing&) = delete;
      } storing(*this);
      std::string body;
      // A body that did not arrive completely is not dispatched, so it is neither recorded nor
      // stored. The counter above still goes down on this way out.
      if (!read_paced_body(reader, body)) return;
      // The request is const and its body was read separately, so a copy carries both into
      // dispatch().
      httplib::Request whole = req;
      whole.body = std::move(body);
      dispatch(server_name, routes, base, whole, res);
    });
  }
  srv.Patch(any, h);
  srv.Delete(any, h);
  srv.Options(any, h);
}

// Returns only when all three servers are running. Certificates come first because the TLS servers
// load them when constructed, and the ports are bound before any thread starts so that the
// addresses are known.
void Farm::start() {
  CertFiles certs = generate_certificates(cfg.data_dir);
  // Made absolute so that a client started in another directory can still open it.
  ca_file = fs::absolute(certs.ca_file).string();
  api_srv_ = std::make_unique<httplib::SSLServer>(certs.cert_file.c_str(), certs.key_file.c_str());
  s3_srv_ = std::make_unique<httplib::SSLServer>(certs.cert_file.c_str(), certs.key_file.c_str());
  control_srv_ = std::make_unique<httplib::Server>();
  if (!api_srv_->is_valid() || !s3_srv_->is_valid()) throw std::runtime_error("TLS server setup failed");

  register_api_routes();
  register_control_routes();
  register_render_control_routes();
  register_upload_control_routes();
  register_put_rate_routes();
  register_sidecar_routes();
  register_realtime_control_routes();
  register_outage_routes();
  serve(*api_srv_, "api", api_routes_, kApiBase);
  serve(*s3_srv_, "s3", s3_routes_, "");
  serve(*control_srv_, "control", control_routes_, "");

  int api_port = cfg.api_port;
  // Port 0 asks for any free port. A chosen port that cannot be bound becomes -1 and is caught by
  // the check below.
  if (api_port == 0)
    api_port = api_srv_->bind_to_any_port(cfg.host);
  else if (!api_srv_->bind_to_port(cfg.host, api_port))
    api_port = -1;
  int s3_port = s3_srv_->bind_to_any_port(cfg.host);
  int control_port = control_srv_->bind_to_any_port(cfg.host);
  if (api_port <= 0 || s3_port <= 0 || control_port <= 0) throw std::runtime_error("cannot bind to " + cfg.host);
  // Calling listen again on a socket that already listens raises its backlog, so this has to
  // follow the binding.
  for (int fd : listen_fds_) ::listen(fd, 1024);
  auto hostport = [&](int port) { return cfg.host + ":" + std::to_string(port); };
  {
    std::lock_guard lk(mu);
    api_host = hostport(api_port);
    s3_host = hostport(s3_port);
    control_host = hostport(control_port);
  }
  // The order of this list matters: stop() finds the control server's thread by its index,
  // kControlThread.
  for (auto* srv : {static_cast<httplib::Server*>(api_srv_.get()), static_cast<httplib::Server*>(s3_srv_.get()),
                    control_srv_.get()}) {
    threads_.emplace_back([srv] { srv->listen_after_bind(); });
  }
  // stop() is a no-op on a server that is not running yet; do not report ready before.
  for (auto* srv : {static_cast<httplib::Server*>(api_srv_.get()), static_cast<httplib::Server*>(s3_srv_.get()),
                    control_srv_.get()}) {
    while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Wakes every kind of waiter first, then stops the servers and joins. A request still waiting
// would otherwise keep its worker, and with it the join, from finishing.
void Farm::stop() {
  {
    // Set under the mutex although it is also read through load(): a waiter between its check and
    // its sleep would otherwise miss the notification.
    std::lock_guard lk(hang_mu_);
    stopping_ = true;
  }
  hang_cv_.notify_all();
  { std::lock_guard lk(pace_mu_); }
  // Taking and dropping pace_mu_ just before this closes the same gap for threads waiting on this
  // condition.
  pace_cv_.notify_all();
  realtime_stop();
  // The control server ends first: once its handlers are done, no outage
  // switch replaces the other servers' threads while they are joined here.
  if (control_srv_) control_srv_->stop();
  // The size check covers a start() that threw before it created its threads.
  if (threads_.size() > kControlThread && threads_[kControlThread].joinable()) threads_[kControlThread].join();
  for (auto* srv : {static_cast<httplib::Server*>(api_srv_.get()), static_cast<httplib::Server*>(s3_srv_.get())}) {
    if (srv) srv->stop();
  }
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // Emptied so that a second call, such as the destructor's after an explicit stop(), finds
  // nothing to join.
  threads_.clear();
  std::lock_guard outage(outage_mu_);
  // These sockets are closed last, after the control thread has been joined.
  for (int fd : outage_holds_) ::close(fd);
  outage_holds_.clear();
}

// Gathers what a client needs to connect. Call it after start(), which fills in the addresses and
// ca_file; the client needs that file to verify certificates generated on this machine.
json Farm::ready_line() const {
  std::lock_guard lk(mu);
  json j{{"api_host", api_host},
         {"api_base", "https://" + api_host + kApiBase},
         {"ca_file", ca_file},
         {"s3_endpoint", s3_host},
         {"control", control_host},
         {"control_url", "http://" + control_host},
         {"bucket", bucket},
         {"region", region},
         {"pid", static_cast<long>(::getpid())}};
  j["updater_pubkey"] = updater_pubkey;
  // The login is included only when reset() has created the demo account, and must match the one
  // in add_demo_account().
  if (cfg.demo) {
    j["demo_username"] = "demo";
    j["demo_password"] = "demo-password";
  }
  return j;
}

}  // namespace farm_emu
