#include "realtime/reconcile.hpp"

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
  for (const util::Json& element : events) {
    if (stop.stop_requested()) {
      out.complete = false;
      return out;
    }
    bool ran = poll.store.with_cursor_generation(generation, [&] {
      FarmEvent event = parse_realtime_event(kRenderJobUpdate, element);
      if (std::holds_alternative<farm::Unknown>(event)) return;
      if (apply_live_job_event(*poll.hub, event, replayed)) ++out.applied;
    });
    if (!ran) {
      out.complete = false;
      return out;
    }
  }
  return out;
}

std::size_t poll_active_jobs(PollContext& poll, std::uint64_t generation, std::stop_token stop) {
  util::http::Response resp = api::api_call(*poll.api, poll_request(poll, "/jobs/active", stop));
  api::PollBody body = api::parse_poll_body(checked_body(resp, "jobs/active: non-JSON"), 0);
  AppliedList applied = apply_polled_events(poll, body.events, generation, false, stop);
  if (!applied.complete) return applied.applied;
  std::int64_t cursor = poll.store.select_realtime_cursor();
  if (body.last_seq > cursor) poll.store.advance_realtime_cursor(body.last_seq, generation);
  return applied.applied;
}

std::size_t poll_job_updates(PollContext& poll, std::stop_token stop) {
  std::uint64_t generation = poll.store.lock_realtime_cursor();
  std::int64_t cursor = poll.store.select_realtime_cursor();
  if (cursor == 0) return poll_active_jobs(poll, generation, stop);
  std::optional<std::string> etag = *poll.etag.lock();
  api::ApiRequest req = poll_request(poll, "/jobs/updates", stop);
  req.query.emplace_back("since_seq", std::to_string(cursor));
  if (etag) req.headers.push_back({"If-None-Match", *etag});
  util::http::Response resp = api::api_call(*poll.api, req);
  if (resp.status == 304 || resp.status == 429) return 0;
  std::optional<std::string> new_etag = usable_etag(resp.header("etag"));
  api::PollBody body = api::parse_poll_body(checked_body(resp, "jobs/updates: non-JSON"), cursor);
  AppliedList applied = apply_polled_events(poll, body.events, generation, true, stop);
  if (!applied.complete) return applied.applied;
  if (body.last_seq > cursor) poll.store.advance_realtime_cursor(body.last_seq, generation);
  // Only now: an answer whose events did not all land must be fetched again
  // in full, not met with a 304.
  if (new_etag) *poll.etag.lock() = std::move(new_etag);
  return applied.applied;
}

}  // namespace pmf::realtime
