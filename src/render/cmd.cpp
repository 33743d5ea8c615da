/*
 * Answers the page's render commands: the locally stored job list, the credits, resuming pending
 * jobs, and the farm's job metadata with QC summaries. The local list comes from the render store
 * and is narrowed to the signed-in account. The metadata merges two farm lists by job id, then
 * adds QC results as an optional extra whose failure is only logged. QC answers pass through a
 * tolerant reader that skips what it cannot use.
 */
#include "render/cmd.hpp"

#include <charconv>
#include <filesystem>
#include <map>
#include <set>

#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "render/driver.hpp"
#include "render/resume.hpp"
#include "state/render_registries.hpp"
#include "util/error.hpp"
#include "util/http/client.hpp"
#include "util/http/transport_failure.hpp"
#include "util/json_read.hpp"

namespace pmf::render {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::render::cmd";
// The limit applies to the rows read, before foreign and repeated ones are dropped, so the page
// may get fewer.
constexpr std::int64_t kListed = 50;

// The file name of the row's scene, as the page names the job; none when
// the payload cannot be read.
std::optional<std::string> scene_name_of(const state::RenderJobRow& r) {
  const auto payload = util::try_parse_json(r.payload_json);
  if (!payload || !payload->is_object()) return std::nullopt;
  const auto it = payload->find("scene_path");
  if (it == payload->end() || !it->is_string()) return std::nullopt;
  std::string name = std::filesystem::path(it->get<std::string>()).filename().string();
  // A path ending in a slash has no file name and counts as unreadable.
  if (name.empty()) return std::nullopt;
  return name;
}

util::OrderedJson view_of(const state::RenderJobRow& r) {
  util::OrderedJson v = util::OrderedJson::object();
  v["job_id"] = r.job_id;
  v["dcc"] = r.dcc;
  const auto scene = scene_name_of(r);
  // Absent values are written as null, so each row carries the same keys.
  v["scene_name"] = scene ? util::OrderedJson(*scene) : util::OrderedJson(nullptr);
  v["state"] = state::render_job_state_text(r.state);
  v["backend_job_id"] = r.backend_job_id ? util::OrderedJson(*r.backend_job_id) : util::OrderedJson(nullptr);
  // The page words the failure by its code; the stored text is the log's.
  auto code = shown_error_code(r);
  v["last_error_code"] = code ? util::OrderedJson(command::code_text(*code)) : util::OrderedJson(nullptr);
  return v;
}

// Accepts a key only in the exact form to_string would write. "42" gives 42; "42x" stops early and
// "007" reads back as "7", so both are refused. Thus two different keys cannot yield the same id.
std::optional<std::int64_t> canonical_id(const std::string& key) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  if (ec != std::errc() || ptr != key.data() + key.size()) return std::nullopt;
  if (std::to_string(v) != key) return std::nullopt;
  return v;
}

// The QC request; its failure as the text of the debug line.
std::vector<std::pair<std::int64_t, util::Json>> fetch_qc(const api::ApiClient& client, const std::string& ids,
                                                          std::chrono::milliseconds limit) {
  api::ApiRequest r;
  r.path = "/render/qc-reports";
  r.query.emplace_back("ids", ids);
  r.deadline = std::chrono::steady_clock::now() + limit;
  util::http::Response resp;
  try {
    resp = api::api_call(client, r);
  } catch (const std::exception& e) {
    auto transport = util::http::find_transport_error(e);
    // Only a timeout is reworded, with the limit cut to whole seconds (2500 ms reads as "2s");
    // other failures travel unchanged.
    if (transport && transport->kind() == util::http::TransportError::Kind::timeout) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
      throw util::Error("qc-reports: timed out after " + std::to_string(secs) + "s");
    }
    throw;
  }
  // The body is parsed before the status is looked at, because the error mapping takes its message
  // from the JSON. An error answer that is not JSON is therefore reported as "non-JSON", without
  // its status.
  auto body = pmf::util::try_parse_json(resp.body);
  if (!body) throw util::Error("qc-reports: non-JSON");
  if (resp.status < 200 || resp.status > 299) throw api::map_http_error(resp.status, api::json_message_field(*body));
  return read_qc_summaries(*body);
}

}  // namespace

// Expects an object whose "data" member maps job ids to summaries: {"data": {"42": {...}, "x":
// {...}}} yields one pair, for 42. Any other shape gives an empty list rather than an error.
std::vector<std::pair<std::int64_t, util::Json>> read_qc_summaries(const util::Json& answer) {
  std::vector<std::pair<std::int64_t, util::Json>> out;
  if (!answer.is_object()) return out;
  auto data = answer.find("data");
  if (data == answer.end() || !data->is_object()) return out;
  for (auto it = data->begin(); it != data->end(); ++it) {
    if (auto id = canonical_id(it.key())) out.emplace_back(*id, pmf::util::without_duplicate_marks(it.value()));
  }
  return out;
}

util::OrderedJson render_jobs(context::AppContext& ctx) {
  auto key = api::current_account_key(context::farm_client(ctx.api));
  std::optional<std::int64_t> user_id = key ? api::parse_sub_user_id(*key) : std::nullopt;
  // Copied out under the lock, which is released at the end of this statement and so is not held
  // during the store read.
  std::optional<context::SessionUser> stored = *ctx.session_user.lock();
  std::string prefix;
  // The stored prefix is used only when its user is the one the account key names. If the two
  // differ or either id is missing, the prefix stays empty, so one user's prefix is not paired
  // with another's id.
  if (stored && stored->user_id && user_id && *stored->user_id == *user_id) prefix = stored->space_prefix;
  std::vector<state::RenderJobRow> rows = ctx.render_store.select_account_render_jobs(user_id, prefix, kListed);
  RowOwner owner{user_id, prefix};
  util::OrderedJson out = util::OrderedJson::array();
  std::set<std::int64_t> jobs;
  for (const auto& r : rows) {
    if (!row_belongs_to(r, owner)) continue;
    // The first row in the store's order wins for a backend job. Rows without a backend id are all
    // kept, since nothing shows them to be the same job. The owner test comes first, so a foreign
    // row cannot hide an own one.
    if (r.backend_job_id && !jobs.insert(*r.backend_job_id).second) continue;
    out.push_back(view_of(r));
  }
  return out;
}

double credits_check(context::AppContext& ctx) { return api::fetch_user_credits(context::farm_client(ctx.api)); }

std::uint64_t render_resume_all(context::AppContext& ctx) {
  RenderQueueDriver driver = context_render_driver(ctx);
  return pending_render_resume(driver);
}

// Merges both farm lists into a map keyed by job id, so a job in both appears once and the output
// is in ascending id order. One failed list is tolerated; the other still fills the answer.
util::OrderedJson render_job_meta(context::AppContext& ctx) {
  api::ApiClient& client = context::farm_client(ctx.api);
  std::map<std::int64_t, api::RenderJobMeta> jobs;
  std::exception_ptr history_failure;
  bool recent_failed = false;
  try {
    for (auto& m : api::fetch_render_pages(client, 1, false)) jobs[m.job_id] = std::move(m);
  } catch (...) {
    history_failure = std::current_exception();
  }
  try {
    // Fetched second on purpose of the merge: for a job in both lists this entry replaces the
    // earlier one.
    for (auto& m : api::fetch_render_pages(client, 1, true)) jobs[m.job_id] = std::move(m);
  } catch (...) {
    recent_failed = true;
  }
  // With both lists unreachable the user has not "no jobs": say why.
  if (history_failure && recent_failed)
    throw command::into_command_error(history_failure, command::TransportAnswer::unreachable);
  util::OrderedJson out = util::OrderedJson::array();
  if (jobs.empty()) return out;
  std::string ids;
  // Jobs 3, 7 and 12 give "3,7,12"; the empty test avoids a leading comma.
  for (const auto& [id, _] : jobs) ids += (ids.empty() ? "" : ",") + std::to_string(id);
  try {
    for (auto& [id, summary] : fetch_qc(client, ids, ctx.render_store.registries().limits.qc_request)) {
      auto it = jobs.find(id);
      // Summaries for ids that were not asked about are ignored, so the QC answer cannot add jobs.
      if (it != jobs.end()) it->second.qc = std::move(summary);
    }
  } catch (const std::exception& e) {
    log::debug(kLogTarget, "qc_reports failed for " + std::to_string(jobs.size()) +
                               " job(s), rendering without QC: " + util::error_chain_text(e));
  }
  for (const auto& [_, m] : jobs) out.push_back(api::write_render_job_meta(m));
  return out;
}

}  // namespace pmf::render
