/*
 * Turns farm operations into HTTP exchanges and their answers into records. Most functions fill an
 * ApiRequest and hand it to api_json_call with a reader. Those that must judge the status or body
 * themselves use api_call, or api_post_json, and unpack the answer with envelope_payload. Failures
 * leave as exceptions, so a returned value means the exchange was accepted. The plug-in lookup
 * also keeps a cache in client.shared, touched under plugin_mu. Render lists run from
 * fetch_render_pages through read_render_row, and write_render_job_meta turns such a record back
 * into JSON.
 */
#include "api/endpoints.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "api/errors.hpp"
#include "log/log.hpp"
#include "state/live_job.hpp"
#include "util/digest.hpp"
#include "util/http/status.hpp"
#include "util/json_read.hpp"
#include "util/json_text.hpp"
#include "util/unix_time.hpp"

namespace pmf::api {

namespace {
constexpr std::string_view kLogTarget = "pmf_desktop_lib::api::client";
}  // namespace

// --- sign-in ---

command::CmdError map_login_error(int status, const std::optional<std::string>& error_code, std::string_view message,
                                  std::optional<std::uint64_t> retry_after) {
  // The order of the tests below decides the result: 202, 423 and 429 win over the farm's error
  // code, the code wins over a bare 401 or 422, and the rest is a server error. A 401 with
  // "auth.account_disabled" gives auth_account_disabled, while a 401 without a known code gives
  // auth_invalid_credentials.
  std::string text = "login HTTP " + std::to_string(status) + ": " + std::string(message);
  using command::Code;
  auto make = [&](Code code) { return command::CmdError(code, text); };
  // 202 is a 2xx status, yet it reaches this mapping because login accepts nothing but 200.
  if (status == 202) return make(Code::auth_mfa_required);
  // The wait is attached for these two statuses alone; for the others retry_after is dropped.
  if (status == 423 || status == 429) {
    command::CmdError e = make(status == 423 ? Code::auth_lockout : Code::auth_throttled);
    e.retry_after_secs = retry_after;
    return e;
  }
  // The farm's own spellings of its refusals, read into the page's codes.
  if (error_code == "auth.failed") return make(Code::auth_invalid_credentials);
  if (error_code == "auth.account_disabled") return make(Code::auth_account_disabled);
  if (error_code == "auth.account_not_verified") return make(Code::auth_account_not_verified);
  if (status == 401 || status == 422) return make(Code::auth_invalid_credentials);
  return make(Code::auth_server_error);
}

// Sent without authorisation, since this call is what obtains the token. A 200 can still fail
// here: its body has to be JSON and hold an access token, while the refresh token may be absent.
TokenPair login(const ApiClient& client, const std::string& username, const std::string& password) {
  util::http::Response resp =
      api_post_json(client, "/auth/credentials", util::Json{{"username", username}, {"password", password}},
                    /*authorised=*/false);
  auto retry_after = parse_retry_after(resp);
  if (resp.status != 200) {
    // A refusal whose body is not JSON is read as null, so the status still picks the error
    // instead of a parse failure taking its place.
    util::Json body = util::try_parse_json(resp.body).value_or(util::Json(nullptr));
    // Capped before use because the farm's text goes into both the log line and the thrown error.
    std::string message = cap_body_text(json_message_field(body), 512);
    log::debug(kLogTarget, "auth: login non-200", {log::num("status", resp.status), log::text("message", message)});
    throw map_login_error(resp.status, json_error_code(body), message, retry_after);
  }
  util::Json body = read_json_body(resp, "login: non-JSON response");
  auto access = json_token_field(body, {"token", "access_token"});
  if (!access) throw util::Error("login 200 but no token in response");
  auto refresh = json_token_field(body, {"refresh_token"});
  // The log gets the token's length and whether a refresh token came, not the tokens themselves.
  // It has to run before the return, which moves the tokens out.
  log::debug(kLogTarget, "auth: login 200, token extracted from envelope",
             {log::num("status", resp.status), log::num("token_bytes", static_cast<double>(access->size())),
              log::flag("has_refresh", refresh.has_value())});
  return TokenPair{std::move(*access), std::move(refresh)};
}

Profile fetch_profile(const ApiClient& client, std::optional<std::chrono::steady_clock::time_point> deadline) {
  ApiRequest r;
  r.path = "/auth/profile";
  r.deadline = deadline;
  return api_json_call(client, r, read_profile);
}

util::Json fetch_profile_json(const ApiClient& client) {
  ApiRequest r;
  r.path = "/auth/profile";
  util::http::Response resp = api_call(client, r);
  // The body is read ahead of the status test because the error for a refused call takes its
  // message from it.
  util::Json body = util::without_duplicate_marks(read_json_body(resp, "profile: non-JSON response"));
  if (!util::http::is_2xx(resp.status)) throw farm_answer_error(resp, json_message_field(body));
  // Returned by value, so the result does not depend on the local body.
  return envelope_payload(body);
}

// A refused or non-JSON answer throws, but an accepted one without a numeric credits member gives
// 0 and a warning. The caller cannot tell that 0 from an empty balance; the log can.
double fetch_user_credits(const ApiClient& client) {
  ApiRequest r;
  r.path = "/user/credits";
  util::http::Response resp = api_call(client, r);
  util::Json body = read_json_body(resp, "credits: non-JSON response");
  if (!util::http::is_2xx(resp.status)) throw farm_answer_error(resp, json_message_field(body));
  // v may refer into body, so body has to stay alive and unchanged while v is read.
  const util::Json& v = envelope_payload(body);
  if (v.is_object()) {
    auto it = v.find("credits");
    if (it != v.end() && it->is_number()) return it->get<double>();
  }
  // Still 0 for the caller, but a changed answer must not pass unseen.
  const char* shape = v.type_name();
  // For an object the log names what stood in the member's place: a credits value of "12" is
  // logged as "string", since text is not converted here, and an absent one as "no member".
  if (v.is_object()) {
    auto it = v.find("credits");
    shape = it == v.end() ? "no member" : it->type_name();
  }
  log::warn(kLogTarget, "credits: answer without a numeric credits member — reading 0", {log::display("shape", shape)});
  return 0;
}

// --- uploads ---

MpuCreateResp mpu_create(const ApiClient& client, const MpuCreateReq& req) {
  ApiRequest r;
  r.method = Method::post;
  r.path = "/uploads/mpu/create";
  r.body = write_mpu_create_req(req);
  return api_json_call(client, r, read_mpu_create_resp);
}

// The key comes before the upload id here, while mpu_list_parts and mpu_sign_parts take the upload
// id first. Both are strings, so swapped arguments would still compile.
void mpu_abort(const ApiClient& client, const std::string& key, const std::string& upload_id) {
  ApiRequest r;
  r.method = Method::post;
  r.path = "/uploads/mpu/abort";
  r.body = util::Json{{"uploadId", upload_id}, {"key", key}};
  // Only the status counts; the body of the answer is not decoded.
  check_response_status(api_call(client, r));
}

std::optional<std::vector<ListedPart>> mpu_list_parts(const ApiClient& client, const std::string& upload_id,
                                                      const std::string& key) {
  ApiRequest r;
  r.path = "/uploads/mpu/list-parts";
  r.query = {{"uploadId", upload_id}, {"key", key}};
  util::http::Response resp = api_call(client, r);
  // A farm that cannot serve now says so by its status, whatever its body.
  if (cannot_serve_status(resp.status)) check_response_status(resp);
  // Read before the 404 test, so a 404 means an unknown upload only when its body is JSON as well.
  util::Json body = read_json_body(resp);
  // None is kept apart from an empty list, which would mean a known upload with no parts yet.
  if (resp.status == 404) return std::nullopt;
  if (!util::http::is_2xx(resp.status)) throw farm_answer_error(resp, json_message_field(body));
  return decode_payload(envelope_payload(body), read_list_parts_resp);
}

std::vector<SignedPart> mpu_sign_parts(const ApiClient& client, const std::string& upload_id, const std::string& key,
                                       const std::vector<PartChecksum>& parts, std::uint64_t part_size) {
  // Starting from an explicit array makes an empty parts list go out as []; a default Json would
  // be null.
  util::Json list = util::Json::array();
  for (const auto& p : parts) list.push_back({{"partNumber", p.part_number}, {"crc32", p.crc32}});
  ApiRequest r;
  r.method = Method::post;
  r.path = "/uploads/mpu/sign-batch";
  r.body = util::Json{{"uploadId", upload_id}, {"key", key}, {"parts", std::move(list)}, {"partSize", part_size}};
  return api_json_call(client, r, read_sign_batch_resp);
}

// Number, size and etag must all agree before a part counts as the same.
bool listed_part_matches(const ListedPart& listed, const LocalPart& local) {
  // Etags may come with or without their surrounding quotes, so "abc" in quotes equals a bare abc.
  // Nothing else is normalised: letter case still matters. The views point into the two arguments
  // and copy nothing.
  auto strip = [](std::string_view e) {
    while (!e.empty() && e.front() == '"') e.remove_prefix(1);
    while (!e.empty() && e.back() == '"') e.remove_suffix(1);
    return e;
  };
  return listed.part_number == local.part_number && listed.size == local.size &&
         strip(listed.etag) == strip(local.etag);
}

// Writes the JSON text by hand and builds a document only when some string cannot be written. The
// status is not checked here: the caller gets the raw answer and can pass it to sign_single_puts.
util::http::Response build_sign_batch_body(const ApiClient& client, const std::string& path,
                                           const std::vector<std::pair<std::string, std::string>>& files,
                                           bool authorised) {
  ApiRequest r;
  r.method = Method::post;
  r.path = path;
  r.authorised = authorised;
  std::string text = "{\"files\":[";
  // 96 bytes a file is just a starting size; longer entries make the text grow as usual.
  text.reserve(files.size() * 96);
  bool written = true;
  // Each pair is (key, crc32), though the object written for it puts crc32 first, as the fallback
  // below does too.
  for (const auto& [k, c] : files) {
    // The text ends in '[' only before the first entry and in '}' after each later one, so this
    // puts commas between entries and none in front. No files gives {"files":[]}.
    if (text.back() != '[') text += ',';
    text += "{\"crc32\":";
    // Once one string fails, written stays false and the later ones are not tried. The half-made
    // text is then dropped, so its gaps do no harm.
    written = written && util::append_json_string(text, c);
    text += ",\"key\":";
    written = written && util::append_json_string(text, k);
    text += '}';
  }
  text += "]}";
  if (written) {
    r.body_text = std::move(text);
  } else {
    // Not UTF-8: the document refuses it as every other body would.
    util::OrderedJson list = util::OrderedJson::array();
    for (const auto& [k, c] : files) list.push_back({{"crc32", c}, {"key", k}});
    r.body = util::OrderedJson{{"files", std::move(list)}};
  }
  return api_call(client, r);
}

// Works on an answer already received, so batches sent to different paths share one decoder. The
// cannot-serve test comes first so that a body that is not JSON does not hide that status behind a
// parse failure.
std::vector<SignedPutUrl> sign_single_puts(const util::http::Response& answer) {
  if (cannot_serve_status(answer.status)) check_response_status(answer);
  util::Json body = read_json_body(answer);
  if (!util::http::is_2xx(answer.status)) throw farm_answer_error(answer, json_message_field(body));
  return decode_payload(envelope_payload(body), read_single_put_sign_resp);
}

std::vector<SignedPutUrl> sign_sidecar_puts(const ApiClient& client,
                                            const std::vector<std::pair<std::string, std::string>>& files) {
  return sign_single_puts(build_sign_batch_body(client, "/render/plugin/sign-sidecars", files, true));
}

bool release_upload_lease(const ApiClient& client, const std::string& project_prefix, const std::string& lease_token) {
  util::http::Response resp =
      api_post_json(client, "/uploads/lease/release",
                    util::Json{{"projectPrefix", project_prefix}, {"leaseToken", lease_token}}, true);
  // Lenient on purpose of the status: a 2xx answer with an empty or unreadable body ends as false
  // below rather than as an exception.
  util::Json body = util::try_parse_json(resp.body).value_or(util::Json(nullptr));
  if (!util::http::is_2xx(resp.status)) throw farm_answer_error(resp, json_message_field(body));
  const util::Json& v = envelope_payload(body);
  if (v.is_object()) {
    auto it = v.find("released");
    if (it != v.end() && it->is_boolean()) return it->get<bool>();
  }
  return false;
}

// The casts keep one byte each, highest first, whatever the machine's own byte order. For crc 1
// the bytes are 00 00 00 01 and the text is "AAAAAQ==".
std::string crc32_checksum_text(std::uint32_t crc) {
  char b[4] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16), static_cast<char>(crc >> 8),
               static_cast<char>(crc)};
  // The length is given because the bytes may hold zeros, at which a C string would end.
  return util::base64_encode(std::string_view(b, 4));
}

// Works in two stages: the keys go up in pages, each answered with a token, and then one commit
// names all the tokens. A page that fails throws, so the commit is not sent for a partial list.
CompleteCommitResp complete_upload_paged(std::optional<std::string> lease_token, const ApiClient& client,
                                         const std::string& project_prefix, const std::string& session_id,
                                         const std::vector<std::string>& keys,
                                         const std::vector<OmittedEntry>& omitted) {
  constexpr std::size_t kPage = 20000;
  // Rounds up: 45000 keys give (45000 + 19999) / 20000 = 3 pages, and 20000 give 1. An empty list
  // still makes one page, so that the omitted entries are sent and the commit has a token.
  std::size_t pages = keys.empty() ? 1 : (keys.size() + kPage - 1) / kPage;
  std::vector<std::string> tokens;
  for (std::size_t p = 0; p < pages; ++p) {
    util::Json present = util::Json::array();
    // The minimum cuts the last page short: with 45000 keys, page 2 runs from 40000 to 44999.
    for (std::size_t i = p * kPage; i < std::min(keys.size(), (p + 1) * kPage); ++i) present.push_back(keys[i]);
    util::Json om = util::Json::array();
    // Omitted entries travel whole with the first page; repeating them on later pages would report
    // them more than once.
    if (p == 0)
      for (const auto& e : omitted) om.push_back(write_omitted_entry(e));
    ApiRequest r;
    r.method = Method::post;
    r.path = "/uploads/complete/page";
    r.body = util::Json{{"projectPrefix", project_prefix},
                        {"sessionId", session_id},
                        {"pageIndex", p},
                        {"presentKeys", std::move(present)},
                        {"omitted", std::move(om)}};
    // Pages are sent one after another, so the tokens stand in page order.
    tokens.push_back(api_json_call(client, r, read_manifest_page_resp).page_token);
  }
  ApiRequest r;
  r.method = Method::post;
  r.path = "/uploads/complete/commit";
  util::Json body = {{"projectPrefix", project_prefix}, {"sessionId", session_id}, {"pageTokens", tokens}};
  // Without a lease the member is left out rather than sent as null.
  if (lease_token) body["leaseToken"] = *lease_token;
  r.body = std::move(body);
  return api_json_call(client, r, read_complete_commit_resp);
}

// --- downloads ---

DownloadSignBatchResp sign_download_batch(const ApiClient& client, const std::vector<std::string>& keys,
                                          const std::vector<std::string>* head_keys,
                                          std::optional<std::int64_t> local_now) {
  // Read once, so the clock difference and the new expiry are counted from the same instant.
  std::int64_t now = local_now ? *local_now : util::unix_now_secs();
  DownloadSignBatchResp resp;
  std::int64_t server_now = 0;
  try {
    util::Json body = {{"keys", keys}};
    if (head_keys) body["headKeys"] = *head_keys;
    ApiRequest r;
    r.method = Method::post;
    r.path = "/downloads/sign-batch";
    r.body = std::move(body);
    resp = api_json_call(client, r, read_download_sign_batch_resp);
    // The instant now as the farm's clock would show it; the difference of the two is the offset
    // taken out below.
    server_now = client.server_clock().now(now);
  } catch (...) {
    util::rethrow_with_context("downloads/sign-batch");
  }
  // The farm's expiry is on the farm's clock; keep it on ours.
  std::int64_t expiry = now + 900;
  if (resp.expires_at > 0) {
    // With now 1000, server_now 1300 and a farm expiry of 2200, 900 seconds are left, so the local
    // expiry is 1900.
    std::int64_t local_expiry = now + (resp.expires_at - server_now);
    // An expiry that is not ahead of now, such as a farm time of 1200 in that example, is ignored
    // and the 900 second default stays.
    if (local_expiry > now) expiry = local_expiry;
  }
  resp.expires_at = expiry;
  return resp;
}

// --- storage credentials ---

StsSession fetch_sts_session(const ApiClient& client) {
  ApiRequest r;
  r.path = "/aws/sts/session";
  return api_json_call(client, r, read_sts_session);
}

// --- render details and public lookups ---

void check_job_id(std::int64_t id) {
  if (id < 1 || id > 999999999999999999LL)
    throw command::CmdError(command::Code::job_not_found, "job id " + std::to_string(id));
}

util::Json render_api_call(const ApiClient& client, Method method, const std::string& path,
                           std::vector<std::pair<std::string, std::string>> query,
                           std::optional<util::OrderedJson> body, std::chrono::milliseconds limit) {
  ApiRequest r;
  r.method = method;
  r.path = path;
  r.query = std::move(query);
  r.body = std::move(body);
  // Uses the steady clock, so setting the system time during the call does not move the deadline.
  r.deadline = std::chrono::steady_clock::now() + limit;
  util::http::Response resp = api_call(client, r);
  auto retry = parse_retry_after(resp);
  // An unreadable body becomes null: a refusal is then mapped from its status, and a 2xx falls
  // through to api_bad_response.
  util::Json parsed = util::try_parse_json(resp.body).value_or(util::Json(nullptr));
  if (!util::http::is_2xx(resp.status)) {
    command::CmdError e = parse_api_error_body(resp.status, parsed);
    if (resp.status == 429) e.retry_after_secs = retry;
    throw e;
  }
  if (parsed.is_object()) {
    // Stricter than envelope_payload: a body without data, or with a null one, is an error here
    // and not taken as the payload itself.
    auto it = parsed.find("data");
    if (it != parsed.end() && !it->is_null()) return util::without_duplicate_marks(*it);
  }
  throw command::CmdError(command::Code::api_bad_response,
                          "HTTP " + std::to_string(resp.status) + ": " + path + " answered without a data envelope");
}

util::Json render_api_get(const ApiClient& client, std::int64_t job_id, std::string_view suffix,
                          std::chrono::milliseconds limit) {
  check_job_id(job_id);
  // The suffix is appended as it stands and has to bring its own slash: job 42 with "/x" gives
  // "/render/42/x", and an empty suffix gives "/render/42".
  return render_api_call(client, Method::get, "/render/" + std::to_string(job_id) + std::string(suffix), {},
                         std::nullopt, limit);
}

util::Json render_api_post(const ApiClient& client, std::int64_t job_id, std::string_view suffix,
                           util::OrderedJson body, std::chrono::milliseconds limit) {
  check_job_id(job_id);
  return render_api_call(client, Method::post, "/render/" + std::to_string(job_id) + std::string(suffix), {},
                         std::move(body), limit);
}

util::Json fetch_common_software(const ApiClient& client, const std::string& dcc,
                                 std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop) {
  ApiRequest r;
  // The name is encoded as one path segment, so characters with a meaning in a path do not change
  // which address is asked.
  r.path = "/common/software/" + encode_path_segment(dcc);
  r.authorised = false;
  r.deadline = deadline;
  r.stop = std::move(stop);
  util::http::Response resp = api_call(client, r);
  // Tested before the body is read, so a refusal is reported by its status even when its body is
  // not JSON.
  if (!util::http::is_2xx(resp.status))
    throw util::Error("common/software/" + dcc + ": HTTP " + util::http::status_text(resp.status));
  return util::without_duplicate_marks(read_json_body(resp, "common/software/" + dcc + ": non-JSON response"));
}

}  // namespace pmf::api

namespace pmf::api {

namespace {
bool is_plugin_version_word(std::string_view v) {
  // "." and ".." consist of accepted characters but name directories, so they need their own
  // refusal.
  if (v.empty() || v.size() > 64 || v == "." || v == "..") return false;
  for (char c : v) {
    // The ranges are spelled out because isalnum depends on the locale; here a byte outside ASCII
    // is refused everywhere. "1.2.0+b3" passes, "1.2 b3" fails on the space.
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}
}  // namespace

bool is_plugin_version_text(std::string_view version) { return is_plugin_version_word(version); }

std::optional<PluginRelease> read_plugin_release(std::string_view body_text, std::string_view dcc) {
  PluginLatest body;
  try {
    util::Json v = util::parse_json_strict(body_text);
    util::RecordView rv(v, {{"latest_version"}, {"sha256"}, {"url"}});
    // The numbers are positions in the field list above and must follow any change to it. A
    // missing sha256 or url becomes an empty text further down and so gives no release.
    body.latest_version = rv.req_text(0);
    body.sha256 = rv.opt_text(1);
    body.url = rv.opt_text(2);
  } catch (...) {
    util::rethrow_with_context("decode plugin registry body for " + std::string(dcc));
  }
  auto trim = [](std::string s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.back())) s.pop_back();
    std::size_t i = 0;
    while (i < s.size() && ws(s[i])) ++i;
    return s.substr(i);
  };
  std::optional<PluginRelease> value;
  PluginRelease rel{trim(body.latest_version), trim(body.sha256.value_or("")), trim(body.url.value_or(""))};
  for (char& c : rel.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // An incomplete release is no release, not an error, so the two checks below run only on a
  // complete one.
  if (!rel.version.empty() && !rel.sha256.empty() && !rel.url.empty()) value = rel;
  // The checksum comes from the same answer, so only TLS keeps the plug-in's
  // code from being swapped on the way; a plain address is refused and not
  // kept, like any other refused lookup.
  if (value && !is_https_url(value->url))
    throw command::CmdError(command::Code::dcc_download_failed,
                            "plugin registry offered a release URL that is not https for " + std::string(dcc));
  // The version becomes part of a file name and of loader lines that the
  // DCC reads at its start: only a plain version word is taken.
  if (value && !is_plugin_version_word(value->version))
    throw command::CmdError(
        command::Code::dcc_download_failed,
        "plugin registry offered a release version that is not a plain version for " + std::string(dcc));
  return value;
}

// Looks in the cache, asks the registry if needed, then stores the answer, "no release" included.
// A refusal or an unacceptable release throws before the store, so the next call asks again.
std::optional<PluginRelease> plugin_latest_version(const ApiClient& client, const std::string& dcc, bool ask_afresh) {
  auto& shared = *client.shared;
  auto now = shared.clock->now();
  if (!ask_afresh) {
    // The lock ends with this block and is not held during the exchange, so a slow registry does
    // not block other lookups. Two callers that both miss will both ask, and the later store
    // stays.
    std::lock_guard l(shared.plugin_mu);
    auto it = shared.plugin_versions.find(dcc);
    // The cast drops fractions, so an entry aged 599.9 s still counts as 599 and is used, and one
    // of 600 s is not.
    if (it != shared.plugin_versions.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(now - it->second.fetched_at).count() <= 599)
      return it->second.value;
  }
  ApiRequest r;
  r.path = "/plugin/latest-version/" + encode_path_segment(dcc);
  r.authorised = false;
  util::http::Response resp = api_call(client, r);
  // The registry knows no plug-in of that name: nothing is published, an
  // answer like an empty release, not a registry that cannot be asked.
  if (resp.status != 404 && !util::http::is_2xx(resp.status))
    throw command::CmdError(command::Code::dcc_download_failed,
                            "plugin registry returned HTTP " + util::http::status_text(resp.status) + " for " + dcc)
        .with_params(util::Json{{"status", resp.status}});
  std::optional<PluginRelease> value = resp.status == 404 ? std::nullopt : read_plugin_release(resp.body, dcc);
  {
    std::lock_guard l(shared.plugin_mu);
    // The clock is read again, so the entry's age counts from the answer and not from before the
    // request.
    shared.plugin_versions[dcc] = ApiClient::Shared::PluginEntry{shared.clock->now(), value};
  }
  return value;
}

namespace {

// An empty string is blank too, as nothing is found in it.
bool blank(const std::string& s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }

// Takes a JSON number or text holding exactly one decimal number. The form is checked by hand
// because strtod alone would also accept "inf", hex, or the front of "12abc". " 1.5e3 " gives
// 1500.
std::optional<double> row_number(const util::Json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    auto b = t.find_first_not_of(" \t\n\r");
    if (b == std::string::npos) return std::nullopt;
    t = t.substr(b, t.find_last_not_of(" \t\n\r") - b + 1);
    // Sign, digits, optional fraction and exponent; nothing else.
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // Counts digits on both sides of the point together, so "5." and ".5" pass and "." does not.
    std::size_t digits = 0;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
      ++i;
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++digits;
    }
    if (!digits) return std::nullopt;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      std::size_t ed = 0;
      while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i, ++ed;
      // An exponent mark needs digits after it: "1e" is refused.
      if (!ed) return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    double d = std::strtod(t.c_str(), nullptr);
    // Text of a valid form can still overflow: "1e999" becomes infinity and is refused.
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// The pointer leads into o and lasts only as long as o does. A member that is present but null
// still gives a pointer, so callers test for null themselves.
const util::Json* member(const util::Json& o, const char* name) {
  auto it = o.find(name);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> text_of(const util::Json& o, const char* name) {
  auto* v = member(o, name);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}
std::optional<std::string> nonblank_of(const util::Json& o, const char* name) {
  auto t = text_of(o, name);
  // Blankness only decides whether the text is kept; the text itself is returned untrimmed.
  if (t && !blank(*t)) return t;
  return std::nullopt;
}
std::optional<double> number_of(const util::Json& o, const char* name) {
  auto* v = member(o, name);
  return v ? row_number(*v) : std::nullopt;
}
std::optional<std::uint32_t> count_of(const util::Json& o, const char* name) {
  auto n = number_of(o, name);
  // The range is tested before the cast, since casting a double that does not fit is undefined.
  // "12" and 12.0 give 12; -1 and 12.5 give none.
  if (!n || *n < 0 || *n > 4294967295.0 || std::floor(*n) != *n) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}
// Absent, null or blank count as missing.
bool missing(const util::Json* v) { return !v || v->is_null() || (v->is_string() && blank(v->get<std::string>())); }

}  // namespace

// Only a row that is no object or has no usable id is dropped. Other fields of the wrong type are
// left empty, so one odd value does not lose the job.
std::optional<RenderJobMeta> read_render_row(const util::Json& row) {
  if (!row.is_object()) return std::nullopt;
  auto* id = member(row, "id");
  if (!id || !(id->is_number_integer() || id->is_number_unsigned())) return std::nullopt;
  // A larger unsigned id would not fit the signed job_id and would come out as a different number.
  if (id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  RenderJobMeta m;
  m.job_id = id->get<std::int64_t>();
  m.scene_name = text_of(row, "scene_name");
  // The same overflow guard as for the id, but here it costs only the priority, not the row.
  if (auto* p = member(row, "job_priority");
      p && p->is_number_integer() &&
      !(p->is_number_unsigned() && p->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
    m.job_priority = p->get<std::int64_t>();
  m.gcpu_type = text_of(row, "gcpu_type");
  // The actual credits set the cost only when above 0; otherwise render_credits_v2 does, even at
  // 0. With 0 and 3.5 the cost is 3.5. Numbers given as text are not read for the cost, unlike for
  // credits_used.
  auto* arc = member(row, "actual_render_credits");
  auto* rc2 = member(row, "render_credits_v2");
  if (arc && arc->is_number() && arc->get<double>() > 0)
    m.cost = arc->get<double>();
  else if (rc2 && rc2->is_number())
    m.cost = rc2->get<double>();
  m.created_at = text_of(row, "created_at");
  m.job_status = text_of(row, "job_status");
  m.start_frame = text_of(row, "FrameRangeStart");
  m.end_frame = text_of(row, "FrameRangeEnd");
  m.render_software_display = nonblank_of(row, "render_software_display");
  m.engine_version_display = nonblank_of(row, "engine_version_display");
  m.do_spaces_preview_url = nonblank_of(row, "do_spaces_preview_url");
  m.scene_source = nonblank_of(row, "scene_source");
  if (auto* c = member(row, "camera_v2"); c && !missing(c)) m.camera_v2 = util::without_duplicate_marks(*c);
  m.render_progress = number_of(row, "render_progress");
  m.before_restart_credits_v2 = number_of(row, "before_restart_credits_v2");
  // When the member is present it decides alone: a null or unreadable value leaves credits_used
  // empty and does not fall back to the sum.
  if (auto* cu = member(row, "credits_used")) {
    m.credits_used = missing(cu) ? std::nullopt : row_number(*cu);
  } else {
    // Missing parts are skipped, but one unreadable part voids the sum rather than making it too
    // low: 4 and "1.5" give 5.5, 4 and "n/a" give none. The any flag keeps a true sum of 0 apart
    // from having no parts.
    double sum = 0;
    bool any = false, bad = false;
    for (const char* n : {"render_credits_v2", "before_restart_credits_v2"}) {
      auto* v = member(row, n);
      if (missing(v)) continue;
      auto d = row_number(*v);
      if (!d) {
        bad = true;
        break;
      }
      sum += *d;
      any = true;
    }
    if (!bad && any) m.credits_used = sum;
  }
  m.completed_at = nonblank_of(row, "completed_at");
  m.started_at = nonblank_of(row, "started_at");
  m.tasks_total = count_of(row, "tasks_total");
  m.tasks_done = count_of(row, "tasks_done");
  m.tasks_failed = count_of(row, "tasks_failed");
  return m;
}

util::OrderedJson write_render_job_meta(const RenderJobMeta& m) {
  util::OrderedJson o = util::OrderedJson::object();
  // Members written through opt are present even without a value, as null; those written through
  // put below are left out instead. Moving a field between the two changes what a reader of the
  // JSON sees.
  auto opt = [](const auto& v) { return v ? util::OrderedJson(*v) : util::OrderedJson(nullptr); };
  o["job_id"] = m.job_id;
  o["scene_name"] = opt(m.scene_name);
  o["job_priority"] = opt(m.job_priority);
  o["gcpu_type"] = opt(m.gcpu_type);
  o["cost"] = opt(m.cost);
  o["created_at"] = opt(m.created_at);
  o["job_status"] = opt(m.job_status);
  // Beside the farm's text, its state: the page words that, never the text.
  o["job_state"] = m.job_status ? util::OrderedJson(state::job_state_text(state::parse_job_state(*m.job_status)))
                                : util::OrderedJson(nullptr);
  o["start_frame"] = opt(m.start_frame);
  o["end_frame"] = opt(m.end_frame);
  auto put = [&](const char* k, const auto& v) {
    if (v) o[k] = util::OrderedJson(*v);
  };
  // Json and OrderedJson are different types, so the value crosses over as text. read_render_row
  // does not fill qc, so it appears only when other code has set it.
  if (m.qc) o["qc"] = util::OrderedJson::parse(m.qc->dump());
  put("render_software_display", m.render_software_display);
  put("engine_version_display", m.engine_version_display);
  put("do_spaces_preview_url", m.do_spaces_preview_url);
  put("scene_source", m.scene_source);
  if (m.camera_v2) o["camera_v2"] = util::OrderedJson::parse(m.camera_v2->dump());
  put("render_progress", m.render_progress);
  put("before_restart_credits_v2", m.before_restart_credits_v2);
  put("credits_used", m.credits_used);
  put("completed_at", m.completed_at);
  put("started_at", m.started_at);
  put("tasks_total", m.tasks_total);
  put("tasks_done", m.tasks_done);
  put("tasks_failed", m.tasks_failed);
  return o;
}

std::vector<RenderJobMeta> fetch_render_pages(const ApiClient& client, std::uint32_t page, bool recent) {
  ApiRequest r;
  r.path = recent ? "/render/recent" : "/render/history";
  r.query = {{"page", std::to_string(page)}};
  util::http::Response resp = api_call(client, r);
  util::Json body = read_json_body(resp, "render metadata: non-JSON");
  if (!util::http::is_2xx(resp.status)) throw farm_answer_error(resp, json_message_field(body));
  std::vector<RenderJobMeta> out;
  // Walks down to data.paginate.data by pointer without copying, so body has to outlive v. A
  // missing step or a wrong type gives an empty list, not an error.
  const util::Json* v = &body;
  for (const char* step : {"data", "paginate", "data"}) {
    if (!v->is_object()) return out;
    auto it = v->find(step);
    if (it == v->end()) return out;
    v = &*it;
  }
  if (!v->is_array()) return out;
  // Rows that read_render_row refuses are skipped, so the result can be shorter than the farm's
  // page; the order of the rest is kept.
  for (const auto& row : *v)
    if (auto m = read_render_row(row)) out.push_back(std::move(*m));
  return out;
}

}  // namespace pmf::api
