#pragma once
// The local farm: its state and its three servers (farm API over HTTPS, object
// storage over HTTPS with the same CA, and the plain-HTTP control API).
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sigv4.hpp"

namespace farm_emu {

using json = nlohmann::json;
using Pairs = sigv4::Pairs;

// A prepared answer: status, body, content type and extra headers.
struct Canned {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  Pairs headers;
};
// From {status, json | body, content_type, retry_after, headers}.
Canned canned_from_json(const json& j);

struct Fault {
  int id = 0;
  std::string server = "api";  // "api" or "s3"
  std::string method;          // empty: any
  std::string path;            // exact, or a prefix when `prefix`
  bool prefix = false;
  std::optional<Canned> answer;
  int delay_ms = 0;
  bool hang = false;
  bool hold = false;  // wait for the release, then answer as the route does
  bool cut = false;
  int remaining = -1;  // -1: for ever
  int hits = 0;
};

struct Account {
  std::int64_t id = 0;
  std::string username, password, email;
  std::string space_prefix;
  double credits = 0;
  json features = json::object();
  // sign-in answer
  std::string token_shape = "data.token";            // data.token | token | data.access_token | access_token
  std::string refresh_shape = "data.refresh_token";  // data.refresh_token | refresh_token | none
  bool opaque_tokens = false;
  bool rotate_refresh = true;
  std::optional<Canned> login_answer;
  std::optional<std::int64_t> access_ttl_secs;
  // profile answer
  std::string username_member = "username";    // username | user_name
  std::string prefix_member = "space_prefix";  // space_prefix | spacePrefix | folder_name
  bool profile_envelope = true;
  std::optional<json> profile_id;  // replaces `id` (any JSON, null included)
  json profile_extra = json::object();
  // temporary storage credentials
  std::string sts_form = "nested";  // nested | flat
  bool sts_camel = false;
  bool accelerate = false;
  // hub token answer
  std::string hub_token_shape = "data";  // data | bare | hubUrl | array
  std::string hub_exp = "farm";          // farm (farm clock + hub_ttl_secs) | absent | past
  std::int64_t hub_ttl_secs = 3600;
  std::optional<std::string> hub_url;  // replaces the emulator's own hub address
};

struct AccessToken {
  std::int64_t account = 0;
  std::string family;
  std::int64_t exp = 0;
  bool revoked = false;
};
struct RefreshToken {
  std::int64_t account = 0;
  std::string family;
  std::int64_t exp = 0;
  bool used = false;
};
struct StsCreds {
  std::string secret, token;
  std::int64_t account = 0;  // 0: the farm's own signing key
  std::string prefix;
  std::int64_t exp = 0;
};
struct ObjectMeta {
  std::uint64_t size = 0;
  std::string etag;  // quoted
  std::int64_t mtime = 0;
  std::string crc32;        // checksum text, when known
  std::string crc64nvme{};  // checksum text, when known
};
// Read-side behaviour of one object (tests of the download engine).
struct ReadQuirk {
  std::string checksum = "auto";              // auto | crc32 | crc64nvme | both | none
  std::optional<std::string> checksum_value;  // replaces the reported value
  bool ignore_range = false;                  // answer ranged GETs with the whole object
  std::optional<std::uint64_t> cut_after;     // full Content-Length, then close after N bytes
  std::optional<std::uint64_t> stall_after;   // send N bytes, then go quiet
  int stall_ms = 0;                           // 0: until released
  bool replace_on_head = false;               // a HEAD answer is followed by a new version
  int remaining = -1;                         // GETs the cut/stall apply to; -1 for ever
};
struct MpuPart {
  std::string etag;
  std::uint64_t size = 0;
  std::string crc32;
};
struct Mpu {
  std::string key;
  std::int64_t account = 0;
  std::map<int, MpuPart> parts;
};
struct PartOnDisk;
struct AssembledObject;
struct Recorded {
  std::uint64_t seq = 0;
  std::string server, method, path, query;
  Pairs headers;
  std::string body;
  std::size_t body_size = 0;
  std::int64_t time_ms = 0;
};

// The event hub and the ordered job-event log (api_realtime.cpp).
struct HubToken {
  std::int64_t account = 0;
  std::string topic;
  std::int64_t valid_until = 0;  // farm clock
};
struct HubFrame {
  std::string bytes;  // lines end in "\n" unless raw
  bool raw = false;
  bool event = false;  // counts for close_after_events
};
struct HubStream {
  std::uint64_t id = 0;
  std::int64_t account = 0;
  std::deque<HubFrame> outbox;
  bool closing = false;
  std::uint64_t events_sent = 0;
  std::uint64_t keepalives_sent = 0;
  std::int64_t opened_ms = 0;  // Unix milliseconds
  std::chrono::steady_clock::time_point opened;
  int stall_ms = 0;  // quiet for this long after the head
};
struct StreamOptions {
  int keepalive_ms = 15000;
  std::string line_end = "lf";  // lf | crlf | cr
  bool bom = false;
  std::size_t split_bytes = 0;           // 0: each frame in one write
  std::uint64_t close_after_events = 0;  // 0: never
  int stall_ms = 0;
  int status = 0;  // 0: stream; otherwise answer the GET with it
};
struct PollOptions {
  std::string list_member = "events";  // events | jobs (of /jobs/updates)
  bool last_seq = true;
  bool numbers_as_text = false;
  bool envelope = true;
  std::string etag = "normal";  // normal | none | bad-byte
};
struct RealtimeState {
  std::mutex mu;  // never held together with Farm::mu
  std::condition_variable cv;
  std::map<std::string, HubToken> tokens;
  std::map<std::uint64_t, std::shared_ptr<HubStream>> streams;
  std::uint64_t next_stream = 1;
  std::uint64_t streams_opened = 0;
  std::int64_t next_seq = 1;
  std::map<std::int64_t, std::vector<json>> log;                // per account, seq order
  std::map<std::int64_t, std::map<std::int64_t, json>> active;  // account -> job -> last event
  StreamOptions stream_options;
  PollOptions poll_options;
  bool stopping = false;
};

// One idempotency key of render creates, per account.
struct RenderKey {
  std::optional<std::int64_t> job_id;
  std::string state = "pending";  // pending | created | void
  int creates = 0;                // create requests received under it
  int held = 0;                   // creates held before their commit now
};
// How the create routes answer (control POST /render/answers).
struct CreateAnswers {
  std::string shape = "data.id";  // data.id | id | none
  std::optional<json> id_value;   // answered instead of the real id (0, 42.0, ...)
  std::string mode = "normal";    // normal | hold | delay | hang
  int delay_ms = 0;
  int remaining = -1;  // creates it applies to; -1 for ever
};

struct Config {
  std::string host = "127.0.0.1";
  int api_port = 0;
  std::string data_dir;
  std::string fixtures_dir;
  bool demo = false;
};

// One request as a handler sees it.
struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  std::vector<std::string> params;  // the {} segments of the route
};
using Handler = std::function<void(Call&)>;

struct Route {
  std::string method;
  std::vector<std::string> segments;  // "{}" matches one segment
  Handler handler;
};

class Farm {
 public:
  explicit Farm(Config cfg);
  ~Farm();
  Farm(const Farm&) = delete;
  Farm& operator=(const Farm&) = delete;

  // Makes the certificates, binds the three ports and starts serving.
  void start();
  // Stops serving; releases hung requests first.
  void stop();
  json ready_line() const;

  // ---- state, guarded by mu ----
  mutable std::mutex mu;
  Config cfg;
  std::string api_host, s3_host, control_host, ca_file;
  std::string bucket = "pmf-emu-bucket";
  std::string region = "eu-emu-1";
  std::string farm_key_id = "AKIAFARMEMULATOR0001";
  std::string farm_key_secret;
  std::string jwt_secret;

  std::map<std::int64_t, Account> accounts;
  std::int64_t next_account_id = 1001;
  std::map<std::string, AccessToken> access_tokens;
  std::map<std::string, RefreshToken> refresh_tokens;
  std::set<std::string> revoked_families;
  std::map<std::string, StsCreds> sts;
  bool forget_sts_secrets = false;      // the storage refuses every session's signature
  bool part_urls_sign_checksum = true;  // off: part URLs leave x-amz-checksum-crc32 unsigned
  std::map<std::string, ObjectMeta> objects;
  std::map<std::string, Mpu> mpus;
  std::map<std::string, std::string> leases;  // project prefix -> lease token
  // Sidecars signed for plug-in submissions: where each bare key was put,
  // the crc32 the client announced; and key endings whose URL is left out.
  struct SidecarSign {
    std::int64_t account = 0;
    std::string key, stored_key, crc32;
  };
  std::vector<SidecarSign> sidecar_signs;
  std::vector<std::string> sidecar_omit_suffixes;
  std::map<std::string, std::int64_t> lease_beats;  // project prefix -> last beat (s3 clock)
  std::int64_t lease_ttl_secs = 300;
  // Paged completion: session id -> page tokens issued, keys per token.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> complete_pages;
  // Signatures of presigned URLs issued, and those revoked since.
  std::vector<std::string> issued_signatures;
  std::set<std::string> revoked_signatures;
  std::vector<Fault> faults;
  int next_fault_id = 1;
  std::map<std::string, ReadQuirk> read_quirks;
  std::deque<Recorded> requests;
  std::uint64_t next_seq = 1;
  // Every request since the last DELETE /requests, by server and route
  // (the list above keeps only the latest).
  std::map<std::string, std::uint64_t> request_counts;

  std::int64_t api_offset_secs = 0;
  std::int64_t s3_offset_secs = 0;
  std::optional<std::string> date_header_override;
  std::int64_t access_ttl_secs = 3600;
  std::int64_t refresh_ttl_secs = 30 * 24 * 3600;
  std::int64_t sts_ttl_secs = 3600;
  std::int64_t download_ttl_secs = 3600;
  std::int64_t max_skew_secs = 900;
  json fixtures;  // render jobs and details, QC reports, chat, plug-ins, software
  // Render creates: keys per (account, key), jobs they made (newest first),
  // posts to job boards (job id text -> items).
  std::map<std::pair<std::int64_t, std::string>, RenderKey> render_keys;
  CreateAnswers create_answers;
  bool resolve_route_missing = false;
  std::int64_t next_render_job_id = 910001;
  std::vector<json> made_jobs;
  std::map<std::string, json> board_posts;
  // Canned answers of GET /jobs/{id}/outputs by job id text: {status, body}.
  std::map<std::string, json> job_outputs;
  // Updates: one offered package (set through the control API), signed with
  // a key pair made at start for this emulator only, never the release key.
  struct UpdateOffer {
    std::string version, notes, pub_date, package, signature;
  };
  std::optional<UpdateOffer> update_offer;
  std::string updater_pubkey;  // base64 of the minisign public-key text
  // A registry URL that begins with this names the emulator's own API host.
  static constexpr std::string_view kOwnHost = "https://{api_host}";
  // Plug-in bundles served at /plugins/bundles/{name} (control POST /plugins/bundles).
  struct Bundle;
  std::map<std::string, std::shared_ptr<Bundle>> bundles;

  // ---- clocks (lock-free reads of the offsets are not needed: call under mu or not) ----
  std::int64_t api_now() const;
  std::int64_t s3_now() const;

  // ---- helpers for handlers (they lock mu themselves where needed) ----
  static void send_json(httplib::Response& res, int status, const json& body);
  static void send_message(httplib::Response& res, int status, const std::string& message);
  static json body_json(const Call& c);  // throws BadRequest
  // The string member `name` of the object `j`; throws BadRequest otherwise.
  static std::string string_member(const json& j, const char* name);
  // The bearer's account id, or none after answering 401.
  std::optional<std::int64_t> bearer(Call& c);
  Account& add_account(const json& fields);  // under mu
  void apply_account_options(Account& a, const json& fields);
  std::string issue_access_token(const Account& a, const std::string& family);   // under mu
  std::string issue_refresh_token(const Account& a, const std::string& family);  // under mu
  void revoke_family(const std::string& family);                                 // under mu
  std::string space_prefix_trimmed(const Account& a) const;
  bool key_in_space(const Account& a, const std::string& key) const;
  std::string presigned_url(const std::string& method, const std::string& key, const Pairs& query,
                            const Pairs& signed_headers, std::int64_t expires_secs);  // under mu
  std::string object_file(const std::string& key) const;
  std::string part_file(const std::string& upload_id, int part) const;
  // Joins `parts` into the object file with `lk` (on mu) released, then, on
  // mu again, records `made` as `key` and drops the upload and its part files.
  // False when the upload went meanwhile. Throws what the join throws.
  bool commit_joined_object(std::unique_lock<std::mutex>& lk, const std::string& upload_id, const std::string& key,
                            const std::vector<PartOnDisk>& parts, const AssembledObject& made);
  void reset();  // back to the state at start

  struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

 private:
  void register_api_routes();
  void register_auth_routes();
  void register_storage_routes();
  void register_spaces_routes();
  void register_render_routes();
  void register_render_job_routes();
  void register_render_control_routes();
  // The job row of an id text (made jobs first, then the fixture), under mu.
  const json* find_job(const std::string& id_text) const;
  // Waits ms (woken early only by stop).
  void pause_for(int ms);
  void register_update_routes();
  void register_realtime_routes();
  void register_realtime_control_routes();
  void realtime_reset();  // closes open streams too
  void realtime_stop();
  // Writes what is due on one open stream; false ends the connection.
  bool pump_stream(const std::shared_ptr<HubStream>& s, httplib::DataSink& sink, bool& started,
                   std::chrono::steady_clock::time_point& last_write);
  RealtimeState rt_;
  void register_plugin_routes();
  std::shared_ptr<void> updater_key_;  // the signing key (EVP_PKEY)
  std::string updater_key_id_;

 public:
  // Packs `files` (name -> bytes) into a ZIP and signs it (minisign, prehashed).
  UpdateOffer make_update_offer(const std::string& version, const std::string& notes,
                                const std::vector<std::pair<std::string, std::string>>& files);

 private:
  void register_control_routes();
  void register_upload_routes();
  void register_upload_control_routes();
  void register_sidecar_routes();
  void load_fixtures();  // under mu
  void add_demo_account();
  // The demo's plug-in bundles, published for the stand-in machine (under mu).
  void publish_demo_bundles();
  void serve(httplib::Server& srv, const std::string& server_name, std::vector<Route>& routes, const std::string& base);
  void dispatch(const std::string& server_name, std::vector<Route>& routes, const std::string& base,
                const httplib::Request& req, httplib::Response& res);
  std::optional<Fault> take_fault(const std::string& server_name, const std::string& method, const std::string& path,
                                  const std::string& base);
  void record(const std::string& server_name, const httplib::Request& req);
  void hang_until_released();
  // A hold taken now, so that a release between taking it and waiting on it
  // is not missed; then the wait for that release.
  std::uint64_t hang_ticket();
  void wait_released(std::uint64_t ticket);
  void s3_request(const httplib::Request& req, httplib::Response& res);
  void s3_read(const httplib::Request& req, httplib::Response& res, const std::string& key);
  void register_read_control_routes();
  // Header-signed S3 multipart calls (rclone): true when handled.
  bool s3_multipart_request(const httplib::Request& req, httplib::Response& res, const std::string& key,
                            const Pairs& query, std::int64_t account);

 public:
  // A lease held by another token and not expired (under mu).
  bool lease_blocks(const std::string& project, const std::string& token);

 private:
  std::vector<Route> api_routes_, s3_routes_, control_routes_;
  std::unique_ptr<httplib::SSLServer> api_srv_, s3_srv_;
  std::unique_ptr<httplib::Server> control_srv_;
  std::vector<std::thread> threads_;  // the api, storage and control servers', in that order
  static constexpr std::size_t kControlThread = 2;
  std::vector<int> listen_fds_;  // filled by the binds in start(), on its thread
  int s3_listen_fd_ = -1;
  std::mutex hang_mu_;
  std::condition_variable hang_cv_;
  std::uint64_t hang_generation_ = 0;
  std::atomic<bool> stopping_{false};
  // Storage PUT bodies read at a set rate (control /storage/put-rate).
  struct PutPace {
    double per_connection = 0;  // bytes per second; 0: no limit
    double shared = 0;
    std::chrono::steady_clock::time_point shared_next{};
    int reading = 0;  // bodies being read now
    int storing = 0;  // bodies being read or stored: 0 once every body taken has landed
    int peak_reading = 0;
    std::uint64_t bytes = 0;
  };
  std::mutex pace_mu_;
  std::condition_variable pace_cv_;
  PutPace pace_;
  void register_put_rate_routes();
  // Reads the whole body of a storage PUT at the set rates; false when the
  // client went or the farm stops.
  bool read_paced_body(const httplib::ContentReader& reader, std::string& body);
  void put_rate_reset();
  // Connections accepted from now on buffer as a line's would (set) or as
  // loopback's do (cleared).
  void line_buffers(bool line);

  // The API and storage ports closed (on) or listening again (off), the
  // state kept; false when it already was so.
  bool set_outage(bool on);
  void register_outage_routes();
  std::mutex outage_mu_;
  bool outage_ = false;  // under outage_mu_
  // Sockets bound to the API and storage ports, never listening, while an
  // outage lasts: a client is refused, and no other socket on this machine
  // (another process's outgoing connection, say) takes a port meanwhile.
  std::vector<int> outage_holds_;  // under outage_mu_

  friend void route(std::vector<Route>& routes, const std::string& method, const std::string& pattern, Handler h);
  void release_hangs();
};

void route(std::vector<Route>& routes, const std::string& method, const std::string& pattern, Handler h);
std::string http_date(std::int64_t unix_secs);
std::string iso8601(std::int64_t unix_secs);
std::string xml_escape(std::string_view s);
std::int64_t system_now();
bool starts_with(std::string_view s, std::string_view prefix);

}  // namespace farm_emu
