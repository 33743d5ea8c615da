#include "realtime/reconcile.hpp"

#include <set>

#include "api/client.hpp"
#include "api/errors.hpp"
#include "api/poll_body.hpp"
#include "realtime/hub.hpp"

namespace pmf::realtime {

namespace {

api::ApiRequest poll_request(const PollContext& poll, std::string path, std::stop_token stop) {
  api::ApiRequest req;
  req.method = api::Method::get;
  req.path = std::move(path);
  req.authorised = true;
  req.deadline = std::chrono::steady_clock::now() + poll.request_limit;
  req.stop = std::move(stop);
  return req;
}

// The answer's JSON, or the farm's error as a CmdError.
util::Json checked_body(const util::http::Response& resp, std::string_view non_json_context) {
  util::Json body = api::read_json_body(resp, non_json_context);
  if (resp.status < 200 || resp.status > 299) throw api::map_http_error(resp.status, api::json_message_field(body));
  return body;
}

}  // namespace

std::optional<std::string> usable_etag(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
  }
  return std::string(*header);
}

AppliedList apply_polled_events(PollContext& poll, const util::Json& events, std::uint64_t generation, bool replayed,
                                std::stop_token stop) {
  AppliedList out;
  if (!events.is_array()) return out;
  std::vector<LiveJobEvent> jobs;
  auto land_jobs = [&] {
    if (jobs.empty()) return true;
    bool all = false;
    bool ran = poll.store.with_cursor_generation(generation, [&] {
      AppliedJobs applied = apply_live_job_events(*poll.hub, jobs, replayed);
      out.applied += applied.changed;
      all = applied.all;
    });
    jobs.clear();
    return ran && all;
  };
  for (const util::Json& element : events) {
    if (stop.stop_requested()) {
      out.complete = false;
      return out;
    }
    FarmEvent event = parse_realtime_event(kRenderJobUpdate, element);
    if (std::holds_alternative<farm::Unknown>(event)) continue;
    auto* job = std::get_if<LiveJobEvent>(&event);
    if (job) {
      jobs.push_back(std::move(*job));
      if (jobs.size() < kPolledJobsPerCommit) continue;
    }
    // Any other event keeps its place after the jobs before it.
    bool ran = land_jobs() && (job || poll.store.with_cursor_generation(generation, [&] {
                 if (apply_live_job_event(*poll.hub, event, replayed)) ++out.applied;
               }));
    if (!ran) {
      out.complete = false;
      return out;
    }
  }
  if (stop.stop_requested() || !land_jobs()) out.complete = false;
  return out;
}

namespace {

// Reads the log after `since` and applies it; the cursor moves to the
// answer's last_seq once every element landed. `conditional`: the ETag of
// the last fully applied answer goes with it (only for the cursor's read:
// it names the log's version, not the range asked for).
std::size_t read_updates(PollContext& poll, std::uint64_t generation, std::int64_t since, bool conditional,
                         std::stop_token stop) {
  std::optional<std::string> etag;
  if (conditional) etag = *poll.etag.lock();
  api::ApiRequest req = poll_request(poll, "/jobs/updates", stop);
  req.query.emplace_back("since_seq", std::to_string(since));
  if (etag) req.headers.push_back({"If-None-Match", *etag});
  util::http::Response resp = api::api_call(*poll.api, req);
  if (resp.status == 304 || resp.status == 429) return 0;
  std::optional<std::string> new_etag = usable_etag(resp.header("etag"));
  api::PollBody body = api::parse_poll_body(checked_body(resp, "jobs/updates: non-JSON"), since);
  AppliedList applied = apply_polled_events(poll, body.events, generation, true, stop);
  if (!applied.complete) return applied.applied;
  if (body.last_seq > poll.store.select_realtime_cursor())
    poll.store.advance_realtime_cursor(body.last_seq, generation);
  // Only now: an answer whose events did not all land must be fetched again
  // in full, not met with a 304.
  if (new_etag) *poll.etag.lock() = std::move(new_etag);
  return applied.applied;
}

// The oldest applied sequence among the stored jobs of the signed-in user
// that are still running yet missing from the snapshot: they ended (or left
// it) while no stream was read, and what the log holds after it tells how.
std::optional<std::int64_t> oldest_unlisted_running_job(const PollContext& poll, const util::Json& snapshot) {
  std::set<std::int64_t> listed;
  if (snapshot.is_array()) {
    for (const util::Json& element : snapshot) {
      FarmEvent event = parse_realtime_event(kRenderJobUpdate, element);
      if (const auto* job = std::get_if<LiveJobEvent>(&event)) listed.insert(job->job_id);
    }
  }
  std::optional<std::int64_t> oldest;
  for (const state::LiveJobEvent& row : running_live_jobs(poll)) {
    if (listed.count(row.job_id)) continue;
    if (!oldest || row.seq < *oldest) oldest = row.seq;
  }
  return oldest;
}

}  // namespace

std::vector<state::LiveJobEvent> running_live_jobs(const PollContext& poll) {
  SignedInUser who = signed_in_user_id(*poll.hub);
  std::vector<state::LiveJobEvent> rows =
      who.kind == SignedInUser::Kind::known ? poll.store.select_live_jobs(who.id) : poll.store.select_all_live_jobs();
  std::erase_if(rows, [](const state::LiveJobEvent& row) { return state::is_terminal(row.status.state); });
  return rows;
}

std::size_t poll_active_jobs(PollContext& poll, std::uint64_t generation, std::stop_token stop) {
  util::http::Response resp = api::api_call(*poll.api, poll_request(poll, "/jobs/active", stop));
  api::PollBody body = api::parse_poll_body(checked_body(resp, "jobs/active: non-JSON"), 0);
  AppliedList applied = apply_polled_events(poll, body.events, generation, false, stop);
  if (!applied.complete) return applied.applied;
  // Jumping to the snapshot's last_seq would skip the end of a job the
  // snapshot no longer lists: the log is read from before it instead.
  std::optional<std::int64_t> oldest = oldest_unlisted_running_job(poll, body.events);
  if (oldest && *oldest < body.last_seq) return applied.applied + read_updates(poll, generation, *oldest, false, stop);
  // An unset cursor is set even at 0: from then on the log is read, and a
  // job that ends before the next read is not lost to a snapshot.
  std::optional<std::int64_t> cursor = poll.store.select_realtime_cursor_if_set();
  if (!cursor || body.last_seq > *cursor) poll.store.advance_realtime_cursor(body.last_seq, generation);
  return applied.applied;
}

std::size_t poll_job_updates(PollContext& poll, std::stop_token stop) {
  std::uint64_t generation = poll.store.lock_realtime_cursor();
  std::optional<std::int64_t> cursor = poll.store.select_realtime_cursor_if_set();
  if (!cursor) return poll_active_jobs(poll, generation, stop);
  return read_updates(poll, generation, *cursor, true, stop);
}

}  // namespace pmf::realtime
