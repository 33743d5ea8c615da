#pragma once
// Farm endpoint operations over the pipeline of client.hpp. Each throws the
// pipeline's failures (CmdError beneath contexts, or context texts).
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "api/records.hpp"
#include "command/cmd_error.hpp"

namespace pmf::api {

// --- sign-in ---
struct TokenPair {
  std::string access;
  std::optional<std::string> refresh;
};
// POST /auth/credentials; a refused sign-in throws map_login_error's CmdError.
TokenPair login(const ApiClient& client, const std::string& username, const std::string& password);
command::CmdError map_login_error(int status, const std::optional<std::string>& error_code, std::string_view message,
                                  std::optional<std::uint64_t> retry_after);

Profile fetch_profile(const ApiClient& client,
                      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
double fetch_user_credits(const ApiClient& client);
// GET /auth/profile as the farm wrote it: `data` when the body is an object
// holding it, else the whole body. "profile: non-JSON response" for a body
// that is not JSON (whatever the status), then map_http_error for a status
// outside 2xx.
util::Json fetch_profile_json(const ApiClient& client);

// --- uploads ---
MpuCreateResp mpu_create(const ApiClient& client, const MpuCreateReq& req);
void mpu_abort(const ApiClient& client, const std::string& key, const std::string& upload_id);
// None when the farm answers 404: it no longer knows that upload.
std::optional<std::vector<ListedPart>> mpu_list_parts(const ApiClient& client, const std::string& upload_id,
                                                      const std::string& key);
struct PartChecksum {
  std::uint32_t part_number;
  std::string crc32;
};
std::vector<SignedPart> mpu_sign_parts(const ApiClient& client, const std::string& upload_id, const std::string& key,
                                       const std::vector<PartChecksum>& parts, std::uint64_t part_size);
struct LocalPart {
  std::uint32_t part_number;
  std::uint64_t size;
  std::string etag;
};
bool listed_part_matches(const ListedPart& listed, const LocalPart& local);
// POST {files:[{key,crc32}]} to path; the raw answer.
util::http::Response build_sign_batch_body(const ApiClient& client, const std::string& path,
                                           const std::vector<std::pair<std::string, std::string>>& files,
                                           bool authorised);
std::vector<SignedPutUrl> sign_single_puts(const util::http::Response& answer);
std::vector<SignedPutUrl> sign_sidecar_puts(const ApiClient& client,
                                            const std::vector<std::pair<std::string, std::string>>& files);
bool release_upload_lease(const ApiClient& client, const std::string& project_prefix, const std::string& lease_token);
// CRC-32 as the farm and object storage want it: base64 of the 4 big-endian bytes.
std::string crc32_checksum_text(std::uint32_t crc);

CompleteCommitResp complete_upload_paged(std::optional<std::string> lease_token, const ApiClient& client,
                                         const std::string& project_prefix, const std::string& session_id,
                                         const std::vector<std::string>& keys,
                                         const std::vector<OmittedEntry>& omitted);

// --- downloads ---
// POST "/downloads/sign-batch": GET addresses of `keys`, and HEAD addresses
// of `head_keys` when given. The answer's expiry is moved onto the local
// clock by the server-clock offset (a missing or past one: now + 900 s), so
// a skewed local clock neither rejects fresh addresses nor keeps expired
// ones. Caching is the caller's. Failures: context "downloads/sign-batch".
DownloadSignBatchResp sign_download_batch(const ApiClient& client, const std::vector<std::string>& keys,
                                          const std::vector<std::string>* head_keys,
                                          std::optional<std::int64_t> local_now = std::nullopt);

// --- storage credentials ---
StsSession fetch_sts_session(const ApiClient& client);

// --- render details and public lookups ---
// Farm job ids 1 to 999999999999999999; else "job.not-found", "job id {id}".
void check_job_id(std::int64_t job_id);
inline constexpr std::chrono::seconds kRenderCallLimit{30};
// One authorised exchange bounded by `limit`: the answer's non-null `data`,
// else a CmdError ("api.bad-response", the farm's mapped error with
// Retry-After seconds on 429, "net.unreachable", "internal").
util::Json render_api_call(const ApiClient& client, Method method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> query,
                           std::optional<util::OrderedJson> body, std::chrono::milliseconds limit = kRenderCallLimit);
// GET "/render/{id}{suffix}" after check_job_id (nothing is sent for a bad id).
util::Json render_api_get(const ApiClient& client, std::int64_t job_id, std::string_view suffix,
                          std::chrono::milliseconds limit = kRenderCallLimit);
// POST "/render/{id}{suffix}" with the body's members in their order.
util::Json render_api_post(const ApiClient& client, std::int64_t job_id, std::string_view suffix,
                           util::OrderedJson body, std::chrono::milliseconds limit = kRenderCallLimit);
// GET /common/software/{dcc} without the access token: the whole body.
// The deadline bounds the whole call; the stop token abandons it.
util::Json fetch_common_software(const ApiClient& client, const std::string& dcc,
                                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                                 std::stop_token stop = {});
// The registry's current release for a DCC (cached 600 s per name, also
// "no release", which a 404 answers too); a refusal ({status} in its
// params), or a release offered over plain http, is "dcc.download-failed".
// `ask_afresh` skips the cached answer (what the farm says then is cached
// for the others).
std::optional<PluginRelease> plugin_latest_version(const ApiClient& client, const std::string& dcc,
                                                   bool ask_afresh = false);
// The registry's body (untrusted input): none when a text is missing or
// blank; "dcc.download-failed" for a URL that is not https or a version that
// is not 1 to 64 of 0-9 A-Z a-z . _ + - (nor "." or ".."); "decode plugin
// registry body for D" when it does not decode. Texts trimmed, sha256 lower.
std::optional<PluginRelease> read_plugin_release(std::string_view body, std::string_view dcc);
bool is_plugin_version_text(std::string_view version);

struct RenderJobMeta {
  std::int64_t job_id = 0;
  std::optional<std::string> scene_name;
  std::optional<std::int64_t> job_priority;
  std::optional<std::string> gcpu_type;
  std::optional<double> cost;
  std::optional<std::string> created_at, job_status, start_frame, end_frame;
  std::optional<util::Json> qc;
  std::optional<std::string> render_software_display, engine_version_display, do_spaces_preview_url, scene_source;
  std::optional<util::Json> camera_v2;
  std::optional<double> render_progress, before_restart_credits_v2, credits_used;
  std::optional<std::string> completed_at, started_at;
  std::optional<std::uint32_t> tasks_total, tasks_done, tasks_failed;
};
std::optional<RenderJobMeta> read_render_row(const util::Json& row);
util::OrderedJson write_render_job_meta(const RenderJobMeta& m);
std::vector<RenderJobMeta> fetch_render_pages(const ApiClient& client, std::uint32_t page, bool recent);

}  // namespace pmf::api
