// The event hub (server-sent events with its own token), the ordered log of
// job events behind "/jobs/updates" and the active-jobs snapshot, and their
// control routes.
#include <algorithm>

#include "crypto.hpp"
#include "farm.hpp"

namespace farm_emu {
namespace {

using Clock = std::chrono::steady_clock;

// Wall-clock milliseconds, used for the reported opened_ms. The waits in pump_stream run on the
// steady Clock instead, so a change of system time can't stretch or shorten them.
std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Decides whether a job leaves the active snapshot. The words are matched anywhere in the
// lower-cased text, so "Completed" and "job_failed" both end a job, while "done" must be the whole
// status. An empty status counts as still active.
bool terminal_status(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* w : {"complete", "finish", "fail", "cancel", "error"})
    if (s.find(w) != std::string::npos) return true;
  return s == "done";
}

// One event frame: optional id and name lines, one data line per line of text.
std::string event_frame(const std::string& name, const std::string& id, const std::string& data) {
  std::string out;
  if (!id.empty()) out += "id: " + id + "\n";
  if (!name.empty()) out += "event: " + name + "\n";
  std::size_t start = 0;
  // Text "a\nb" becomes "data: a\ndata: b\n", and the closing empty line then ends the frame.
  // Empty text still gives one empty data line, because the loop writes before it tests for the
  // end.
  for (;;) {
    auto nl = data.find('\n', start);
    out += "data: " + data.substr(start, nl == std::string::npos ? std::string::npos : nl - start) + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out + "\n";
}

// Frames are built with plain "\n" and converted here just before sending. "lf" and "crlf" are
// recognised by name; other mode text gives a bare "\r".
std::string with_line_ends(const std::string& text, const std::string& mode) {
  if (mode == "lf") return text;
  std::string end = mode == "crlf" ? "\r\n" : "\r";
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += end;
    else
      out.push_back(c);
  }
  return out;
}

// Turns 50 into "50" for the listed members and leaves values that are already text alone. It
// works on a copy because the search in the log needs seq to stay a number.
json as_text_numbers(const json& e) {
  json out = e;
  for (const char* k : {"job_id", "user_id", "seq", "frame", "total_frames", "ts", "percent"})
    if (out.contains(k) && out[k].is_number()) out[k] = out[k].dump();
  return out;
}

// The version of an account's log: a client that applied it has nothing new
// to read until the log grows.
std::string etag_for(std::int64_t account, std::int64_t last) {
  return "\"" + std::to_string(account) + "-" + std::to_string(last) + "\"";
}

}  // namespace

// Puts the event state back to its start while streams may still be open. They are marked closing
// rather than erased, since their own release callback takes them out of the map. The stream id
// counter and the opened total keep running.
void Farm::realtime_reset() {
  {
    std::lock_guard lk(rt_.mu);
    rt_.tokens.clear();
    for (auto& [_, s] : rt_.streams) s->closing = true;
    rt_.next_seq = 1;
    rt_.log.clear();
    rt_.active.clear();
    rt_.stream_options = StreamOptions{};
    rt_.poll_options = PollOptions{};
  }
  rt_.cv.notify_all();
}

// Ends the streams for shutdown. Unlike closing, this makes pump_stream return false without a
// proper end of the response, and realtime_reset does not clear the flag.
void Farm::realtime_stop() {
  {
    std::lock_guard lk(rt_.mu);
    rt_.stopping = true;
  }
  rt_.cv.notify_all();
}

// Called repeatedly by the HTTP server for one open stream; a call waits until it has one piece to
// send, then writes it. The piece is chosen under rt_.mu but written after the lock is dropped, so
// a slow client can't block the control routes. False aborts the connection, true asks for another
// call.
bool Farm::pump_stream(const std::shared_ptr<HubStream>& s, httplib::DataSink& sink, bool& started,
                       Clock::time_point& last_write) {
  std::string out;
  bool done = false;
  std::size_t split = 0;
  {
    std::unique_lock lk(rt_.mu);
    if (!started) {
      started = true;
      last_write = Clock::now();
      // With a byte order mark to send, out is no longer empty and the loop below is skipped, so
      // the mark goes out at once, even during a stall.
      if (rt_.stream_options.bom) out = "\xEF\xBB\xBF";
    }
    const auto quiet_until = s->opened + std::chrono::milliseconds(s->stall_ms);
    while (out.empty() && !done) {
      if (rt_.stopping) return false;
      auto now = Clock::now();
      bool quiet = now < quiet_until;
      // Tested before the outbox, so a closing stream ends without sending what is still queued,
      // and a stall does not hold up the close.
      if (s->closing) {
        done = true;
        break;
      }
      const StreamOptions& o = rt_.stream_options;
      if (!quiet && !s->outbox.empty()) {
        HubFrame f = std::move(s->outbox.front());
        s->outbox.pop_front();
        out = f.raw ? f.bytes : with_line_ends(f.bytes, o.line_end);
        // With a limit of 2, the second event sets closing but is still written by this call; the
        // next call then ends the stream. Raw frames are not counted, and a limit of 0 means no
        // limit.
        if (f.event && ++s->events_sent == o.close_after_events && o.close_after_events > 0) s->closing = true;
        break;
      }
      // Counted from the last write of any kind, so events push the next keepalive back. The floor
      // of 1 ms keeps a zero or negative setting from making the deadline already past on each
      // pass.
      auto next_keepalive = last_write + std::chrono::milliseconds(std::max(1, o.keepalive_ms));
      if (!quiet && now >= next_keepalive) {
        out = with_line_ends(":\n", o.line_end);
        ++s->keepalives_sent;
        break;
      }
      // Sleeps until the stall ends or the keepalive is due. A notify wakes it earlier, and the
      // loop then reads the options and flags again, so changed settings take effect on streams
      // that are already waiting.
      rt_.cv.wait_until(lk, quiet ? quiet_until : next_keepalive);
    }
    split = rt_.stream_options.split_bytes;
  }
  if (!out.empty()) {
    // With split_bytes 4, a 10-byte frame goes out as writes of 4, 4 and 2 bytes, which cuts
    // through lines and characters. Zero sends the piece whole and also keeps the step from being
    // 0.
    std::size_t step = split == 0 ? out.size() : split;
    for (std::size_t i = 0; i < out.size(); i += step)
      if (!sink.write(out.data() + i, std::min(step, out.size() - i))) return false;
    last_write = Clock::now();
  }
  if (done) sink.done();
  return true;
}

void Farm::register_realtime_routes() {
  route(api_routes_, "POST", "/realtime/mercure-token", [this](Call& c) {
    auto id = bearer(c);
    if (!id) return;
    Account a;
    std::string host;
    {
      std::lock_guard lk(mu);
      a = accounts.at(*id);
      host = api_host;
    }
    std::string token = "hub_" + random_hex(24);
    // The hub compares this text exactly, "?live" included, so the client has to send it back
    // unchanged as the topic parameter.
    std::string topic = "/users/" + std::to_string(*id) + "/jobs?live";
    std::int64_t now = api_now();
    {
      std::lock_guard lk(rt_.mu);
      // The real expiry, kept apart from the one told to the client. With now 1000 and a lifetime
      // of 600 the hub accepts the token until 1600; "farm" reports 1600, "past" reports 940, and
      // other settings report nothing.
      rt_.tokens[token] = HubToken{*id, topic, now + a.hub_ttl_secs};
    }
    std::string url = a.hub_url.value_or("https://" + host + "/api/v2/realtime/hub");
    std::optional<std::int64_t> exp;
    if (a.hub_exp == "farm")
      exp = now + a.hub_ttl_secs;
    else if (a.hub_exp == "past")
      exp = now - 60;
    json payload;
    // In the array form the position gives the meaning, so the optional expiry has to come last.
    // The "bare" shape is the object form sent without the "data" wrapper.
    if (a.hub_token_shape == "array") {
      payload = json::array({token, url, topic});
      if (exp) payload.push_back(*exp);
    } else {
      payload = json{{"token", token}, {a.hub_token_shape == "hubUrl" ? "hubUrl" : "hub_url", url}, {"topic", topic}};
      if (exp) payload["exp"] = *exp;
    }
    send_json(c.res, 200, a.hub_token_shape == "bare" ? payload : json{{"data", payload}});
  });

  route(api_routes_, "GET", "/realtime/hub", [this](Call& c) {
    std::string auth = c.req.get_header_value("Authorization");
    std::string token = starts_with(auth, "Bearer ") ? auth.substr(7) : std::string();
    std::string topic = c.req.get_param_value("topic");
    std::int64_t now = api_now();
    auto s = std::make_shared<HubStream>();
    {
      std::lock_guard lk(rt_.mu);
      auto it = rt_.tokens.find(token);
      // The hub checks its own token rather than the API's bearer login. A token is refused from
      // the very second valid_until is reached.
      if (it == rt_.tokens.end() || it->second.topic != topic || it->second.valid_until <= now)
        return send_message(c.res, 401, "hub: token or topic refused");
      // Checked after the token, so a bad token still gets 401 while a status is forced. Zero
      // means no forced status.
      if (rt_.stream_options.status != 0)
        return send_message(c.res, rt_.stream_options.status, "hub: status set by the control API");
      s->id = rt_.next_stream++;
      s->account = it->second.account;
      s->opened_ms = now_ms();
      s->opened = Clock::now();
      // Copied once, so a later change of stall_ms affects new streams only; keepalive, line ends
      // and splitting are read from the shared options as the stream runs.
      s->stall_ms = rt_.stream_options.stall_ms;
      // From here on events are queued for this stream, even before the server first asks for
      // content. The release callback below removes it again when the response ends, however it
      // ends.
      rt_.streams[s->id] = s;
      ++rt_.streams_opened;
    }
    c.res.set_header("Cache-Control", "no-cache");
    auto started = std::make_shared<bool>(false);
    auto last_write = std::make_shared<Clock::time_point>();
    c.res.set_chunked_content_provider(
        "text/event-stream",
        [this, s, started, last_write](std::size_t, httplib::DataSink& sink) {
          return pump_stream(s, sink, *started, *last_write);
        },
        [this, s](bool) {
          std::lock_guard lk(rt_.mu);
          rt_.streams.erase(s->id);
        });
  });

  // Shared by the two job listings: updates reads the account's log after since_seq, otherwise the
  // snapshot of active jobs is sent. Options are copied under the lock together with the data, so
  // one answer is built from one consistent state.
  auto listing = [this](Call& c, bool updates) {
    auto id = bearer(c);
    if (!id) return;
    std::int64_t since = 0;
    if (updates) {
      try {
        since = std::stoll(c.req.get_param_value("since_seq"));
      } catch (const std::exception&) {
        throw BadRequest("since_seq must be a number");
      }
    }
    json list = json::array();
    std::int64_t last = 0;
    PollOptions o;
    {
      std::lock_guard lk(rt_.mu);
      o = rt_.poll_options;
      const auto& log = rt_.log[*id];
      // The newest number in the account's whole log, not the last one sent, so it is also right
      // when nothing new is found. Events posted with "log": false do not move it.
      if (!log.empty()) last = log.back()["seq"].get<std::int64_t>();
      if (updates) {
        // Binary search works because numbers are given out and appended under the same lock,
        // which keeps the log sorted. With entries 3, 5, 8 and since 5, the answer holds 8.
        auto from = std::upper_bound(log.begin(), log.end(), since,
                                     [](std::int64_t v, const json& e) { return v < e["seq"].get<std::int64_t>(); });
        for (auto it = from; it != log.end(); ++it) list.push_back(o.numbers_as_text ? as_text_numbers(*it) : *it);
      } else {
        for (const auto& [_, e] : rt_.active[*id]) list.push_back(o.numbers_as_text ? as_text_numbers(e) : e);
      }
    }
    if (updates && o.etag != "none") {
      std::string etag = etag_for(*id, last);
      // The comparison ignores since_seq: a matching tag gives 304 whatever position was asked
      // for. Modes other than "normal" may send a tag but do not answer 304.
      if (o.etag == "normal" && c.req.get_header_value("If-None-Match") == etag) {
        c.res.status = 304;
        c.res.set_header("ETag", etag);
        return;
      }
      // Puts a control byte right after the opening quote, to try clients with a header value they
      // may not be able to send back.
      c.res.set_header("ETag", o.etag == "bad-byte" ? "\"\x01" + etag.substr(1) : etag);
    }
    json payload{{updates ? o.list_member : std::string("jobs"), std::move(list)}};
    if (o.last_seq) payload["last_seq"] = last;
    send_json(c.res, 200, o.envelope ? json{{"data", std::move(payload)}} : payload);
  };
  route(api_routes_, "GET", "/jobs/updates", [listing](Call& c) { listing(c, true); });
  route(api_routes_, "GET", "/jobs/active", [listing](Call& c) { listing(c, false); });
}

void Farm::register_realtime_control_routes() {
  auto& r = control_routes_;
  route(r, "POST", "/realtime/stream-options", [this](Call& c) {
    json b = body_json(c);
    {
      std::lock_guard lk(rt_.mu);
      StreamOptions& o = rt_.stream_options;
      // Members left out of the body keep their present value, so a test can change one setting at
      // a time.
      if (b.contains("keepalive_ms")) o.keepalive_ms = b["keepalive_ms"].get<int>();
      if (b.contains("line_end")) o.line_end = b["line_end"].get<std::string>();
      if (b.contains("bom")) o.bom = b["bom"].get<bool>();
      if (b.contains("split_bytes")) o.split_bytes = b["split_bytes"].get<std::size_t>();
      if (b.contains("close_after_events")) o.close_after_events = b["close_after_events"].get<std::uint64_t>();
      if (b.contains("stall_ms")) o.stall_ms = b["stall_ms"].get<int>();
      if (b.contains("status")) o.status = b["status"].get<int>();
    }
    rt_.cv.notify_all();
    send_json(c.res, 200, json{{"ok", true}});
  });
  route(r, "POST", "/realtime/close", [this](Call& c) {
    std::size_t n = 0;
    {
      std::lock_guard lk(rt_.mu);
      for (auto& [_, s] : rt_.streams) {
        s->closing = true;
        s->outbox.clear();
        ++n;
      }
    }
    rt_.cv.notify_all();
    send_json(c.res, 200, json{{"closed", n}});
  });
  route(r, "GET", "/realtime/streams", [this](Call& c) {
    std::lock_guard lk(rt_.mu);
    json list = json::array();
    // A closing stream stays in the map until its response is released, so it is filtered out
    // here. "opened" counts streams since the start, closed ones included.
    for (const auto& [_, s] : rt_.streams)
      if (!s->closing)
        list.push_back(json{{"id", s->id},
                            {"account", s->account},
                            {"events_sent", s->events_sent},
                            {"keepalives_sent", s->keepalives_sent},
                            {"opened_ms", s->opened_ms}});
    send_json(c.res, 200, json{{"streams", list}, {"opened", rt_.streams_opened}});
  });
  route(r, "POST", "/realtime/push", [this](Call& c) {
    json b = body_json(c);
    HubFrame f;
    if (b.contains("raw")) {
      f.bytes = b["raw"].get<std::string>();
      // Raw bytes skip the line-end conversion and the event count, which allows broken or partial
      // frames to be sent exactly as given.
      f.raw = true;
    } else {
      if (!b.contains("data")) throw BadRequest("data or raw is required");
      std::string data = b["data"].is_string() ? b["data"].get<std::string>() : b["data"].dump();
      f.bytes = event_frame(b.value("event", ""), "", data);
      f.event = true;
    }
    std::optional<std::int64_t> account;
    if (b.contains("account_id")) account = b["account_id"].get<std::int64_t>();
    std::size_t n = 0;
    {
      std::lock_guard lk(rt_.mu);
      for (auto& [_, s] : rt_.streams) {
        // Without account_id the frame goes to the open streams of all accounts.
        if (s->closing || (account && s->account != *account)) continue;
        s->outbox.push_back(f);
        ++n;
      }
    }
    rt_.cv.notify_all();
    send_json(c.res, 200, json{{"streams", n}});
  });
  route(r, "POST", "/jobs/options", [this](Call& c) {
    json b = body_json(c);
    std::lock_guard lk(rt_.mu);
    PollOptions& o = rt_.poll_options;
    if (b.contains("list_member")) o.list_member = b["list_member"].get<std::string>();
    if (b.contains("last_seq")) o.last_seq = b["last_seq"].get<bool>();
    if (b.contains("numbers_as_text")) o.numbers_as_text = b["numbers_as_text"].get<bool>();
    if (b.contains("envelope")) o.envelope = b["envelope"].get<bool>();
    if (b.contains("etag")) o.etag = b["etag"].get<std::string>();
    send_json(c.res, 200, json{{"ok", true}});
  });
  // One event, or {"events":[...]} for many: each gets the next sequence
  // number, goes into the log and the snapshot, and out to open streams.
  route(r, "POST", "/jobs/events", [this](Call& c) {
    json b = body_json(c);
    json items = b.contains("events") ? b["events"] : json::array({b});
    json seqs = json::array();
    std::int64_t now = api_now();
    {
      std::lock_guard lk(rt_.mu);
      // The batch is handled under one lock, so a poll sees none or all of it, and its numbers are
      // consecutive.
      for (const json& in : items) {
        std::int64_t account = in.at("account_id").get<std::int64_t>();
        json e{{"job_id", in.at("job_id")}, {"user_id", account}, {"status", in.value("status", "")}};
        for (const char* k : {"percent", "frame", "total_frames", "message"})
          if (in.contains(k)) e[k] = in[k];
        std::int64_t seq = rt_.next_seq++;
        e["seq"] = seq;
        e["ts"] = in.value("ts", now);
        // "log": false and "push": false drop the event from one of the two paths, to imitate a
        // lost update. The number is used up all the same, so the client can notice a gap.
        if (in.value("log", true)) rt_.log[account].push_back(e);
        std::int64_t job = in.at("job_id").get<std::int64_t>();
        // The new entry replaces the old one completely: a percent given earlier is gone from the
        // snapshot if this event leaves it out.
        if (terminal_status(e["status"].get<std::string>()))
          rt_.active[account].erase(job);
        else
          rt_.active[account][job] = e;
        if (in.value("push", true)) {
          HubFrame f{event_frame("JOB_UPDATE", std::to_string(seq), e.dump()), false, true};
          for (auto& [_, s] : rt_.streams)
            if (!s->closing && s->account == account) s->outbox.push_back(f);
        }
        seqs.push_back(seq);
      }
    }
    rt_.cv.notify_all();
    send_json(c.res, 200, b.contains("events") ? json{{"seqs", seqs}} : json{{"seq", seqs[0]}});
  });
}

}  // namespace farm_emu
