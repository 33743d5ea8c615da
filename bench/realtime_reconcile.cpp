// Live jobs against the farm emulator on loopback, with one page subscribed
// through the headless desktop, in one run:
// (a) 10 000 events of 1 000 jobs in one "/jobs/updates" answer, applied
//     from cursor 1, against the same rows upserted in a plain loop on a
//     fresh database file;
// (b) event-to-page latency of 1 000 events published 5 ms apart, against
//     a bare libcurl reader of the same hub stream.
//
// (c) what the live picture costs the farm with the application's own
//     timings, other accounts' events interleaved: requests besides the
//     stream per pushed event, the time until a terminal event pushed to
//     nobody (the stream left open) is stored, and requests besides the
//     stream per idle client-minute, with no job running and with one
//     running job that sends nothing.
// (d) the application's own job with every push lost, the cursor unset at
//     sign-in (the farm's counter at 0) and past 0: seconds until its end is
//     stored; and requests besides the stream per client minute with the
//     stream cut every 20 s and no job running.
//
// PMF_BENCH_EVENTS (10000), PMF_BENCH_JOBS (1000) and PMF_BENCH_LIVE (1000)
// shrink the run; PMF_BENCH_ROUNDS (5) sets how many interleaved rounds (a)
// takes, of which the median ratio is the figure; PMF_BENCH_ONLY=a, =b, =c or =d
// runs one part; PMF_BENCH_PUSHED (200) and PMF_BENCH_IDLE_SECS (120, each
// idle phase) size (c).
#include <curl/curl.h>
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/account_commands.hpp"
#include "api/client.hpp"
#include "auth/keychain.hpp"
#include "bench_rows.hpp"
#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "headless_desktop.hpp"
#include "platform/credential_store.hpp"
#include "realtime/reconcile.hpp"
#include "realtime/session.hpp"
#include "realtime/subscribe.hpp"
#include "state/realtime_store.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/run_folder.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace pmf;

namespace {

// An unset variable gives def. A set one must begin with a number, since std::stoull throws
// otherwise.
std::uint64_t env_num(const char* name, std::uint64_t def) {
  const char* v = std::getenv(name);
  return v ? std::stoull(v) : def;
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Polls pred on the calling thread, 2 ms apart. The last call after the deadline catches a
// condition that came true during the final sleep. The limit does not interrupt pred itself, so a
// predicate that sends a request can overrun it.
bool wait_for(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// The seq of a JSON text's "seq" member, read without a parser (the bare
// reader does no more than this).
std::optional<std::int64_t> seq_in(std::string_view text) {
  // The key with its quotes and colon is 6 characters long, hence at + 6 below. The digits must
  // follow at once: "seq":42 gives 42, while a space after the colon gives nullopt.
  auto at = text.find("\"seq\":");
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  // Tells a real 0 apart from a member without digits, which must not count as seq 0.
  bool any = false;
  for (std::size_t i = at + 6; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    any = true;
  }
  return any ? std::optional<std::int64_t>(v) : std::nullopt;
}

// The page: every message the headless desktop delivers, by seq.
struct PageClock {
  // Guards the members below: the page listener writes them while the benchmark's own thread reads
  // them.
  std::mutex mu;
  // Filled with emplace, so a seq that is delivered twice keeps its first arrival time.
  std::map<std::int64_t, Clock::time_point> first_seen;
  // The newest message of each job, overwritten on each delivery; part (a) compares it with the
  // stored rows.
  std::map<std::int64_t, json> last_by_job;
  std::size_t messages = 0;
};

// A bare libcurl reader of the hub stream that timestamps its data lines.
class BareReader {
 public:
  BareReader(std::string url, std::string token, std::string ca)
      : url_(std::move(url)), token_(std::move(token)), ca_(std::move(ca)) {}
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // The flag has to be set before the join, because an open stream ends only when on_progress sees
  // it. The joinable test makes a call without start(), or a second call, harmless.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool connected() const { return connected_; }
  // Returns a copy made under the lock, so the caller can search it while the reader thread goes
  // on adding.
  std::map<std::int64_t, Clock::time_point> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  // libcurl hands over chunks that can end in the middle of a line. The bytes collect in buf_,
  // complete lines are taken off the front, and the rest waits for the next call.
  static std::size_t on_data(char* data, std::size_t size, std::size_t n, void* self) {
    auto* r = static_cast<BareReader*>(self);
    // Taken once before the parsing, so all events of one chunk share an arrival time and the scan
    // adds nothing to the latency.
    auto now = Clock::now();
    // Set by the first body bytes, so connected() means that the hub has really sent something,
    // not just that a socket is open.
    r->connected_ = true;
    r->buf_.append(data, size * n);
    std::size_t nl;
    while ((nl = r->buf_.find('\n')) != std::string::npos) {
      // This view points into buf_, so it must not be used after the erase at the end of the loop.
      std::string_view line(r->buf_.data(), nl);
      if (line.starts_with("data:")) {
        if (auto seq = seq_in(line)) {
          std::lock_guard lk(r->mu_);
          r->seen_.emplace(*seq, now);
        }
      }
      r->buf_.erase(0, nl + 1);
    }
    // Any other number would tell libcurl that the write failed and end the transfer.
    return size * n;
  }
  // A non-zero return makes libcurl abort the transfer, which is how stop() ends a stream that the
  // server keeps open. On a silent stream libcurl calls this about once a second, so stop() can
  // take that long.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<BareReader*>(self)->stop_ ? 1 : 0;
  }
  // Runs one blocking transfer on the reader thread and does not reconnect: once the server closes
  // the stream, seen_ stops growing.
  void run() {
    CURL* e = curl_easy_init();
    curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token_).c_str());
    h = curl_slist_append(h, "Accept: text/event-stream");
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    // libcurl leaves the progress callback uncalled unless this option is 0, and without the
    // callback stop() would wait for the server to close.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(e);
    curl_slist_free_all(h);
    curl_easy_cleanup(e);
  }
  std::string url_, token_, ca_;
  std::thread thread_;
  // Atomic because they cross threads: stop_ goes from the caller to the reader, connected_ the
  // other way.
  std::atomic<bool> stop_{false}, connected_{false};
  // Touched by the reader thread alone, so it needs no lock; seen_ is shared and is guarded by
  // mu_.
  std::string buf_;
  std::mutex mu_;
  std::map<std::int64_t, Clock::time_point> seen_;
};

struct Percentiles {
  double p50 = 0, p99 = 0, max = 0;
};
// Takes the vector by value, so sorting leaves the caller's order alone. An empty input gives
// zeros, which the caller has to tell apart from a real latency.
Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  // Picks the nearest rank without interpolation. With 1 000 values, q = 0.99 gives 0.99 * 999 +
  // 0.5 = 989.51, so v[989] is taken.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.50), at(0.99), v.back()};
}

// One round of (a): the app reconciles n events published after the current
// cursor, and the same rows go through a plain upsert loop on a fresh
// database file. Odd rounds time the baseline first, so a load that drifts
// during the run weighs on both sides alike.
struct RoundFigures {
  // app_ms times the one poll_job_updates call, base_ms the plain upsert loop over the same rows.
  double app_ms = 0, base_ms = 0;
  std::size_t applied = 0, page_messages = 0;
  std::uint64_t lag_replays = 0;
  std::int64_t cursor = 0;
  // same: the page's last message of each job agrees with the stored row. cursor_ok: the cursor
  // moved on by exactly the number of events published.
  bool same = false, cursor_ok = false;
};

// Builds each event twice, as JSON for the farm and as a row for the baseline. Only the reconcile
// call and the upsert loop are timed; publishing, opening the database and waiting for the page
// stay outside.
RoundFigures reconcile_round(pmf::test::FarmEmulatorProcess& farm, context::AppContext& ctx,
                             realtime::PollContext& poll, PageClock& page, const fs::path& home, std::uint64_t round,
                             std::uint64_t n_events, std::uint64_t n_jobs) {
  RoundFigures f;
  // Read before publishing, because the rows' seqs are worked out from it: event i is expected to
  // get from + i + 1. That holds only while the farm's counter equals the cursor and nothing else
  // publishes during the round.
  const std::int64_t from = ctx.realtime_store.select_realtime_cursor();
  json events = json::array();
  std::vector<state::LiveJobEvent> rows;
  for (std::uint64_t i = 0; i < n_events; ++i) {
    // The events go round the jobs. With 1 000 jobs, i = 2345 is job 346 at step 2.
    std::int64_t job = static_cast<std::int64_t>(i % n_jobs) + 1;
    std::uint64_t step = i / n_jobs;
    // Step 0 starts each job and the last n_jobs events complete them: with 10 000 events, i from
    // 9 000 on is Completed. Step 0 wins if there is only one event per job.
    std::string status = step == 0 ? "JobStarted" : i + n_jobs >= n_events ? "Completed" : "InRendering";
    // Timestamps keep rising from round to round: with 10 000 events, round 1 continues right
    // after the last value of round 0.
    std::int64_t ts = static_cast<std::int64_t>(1700000000 + round * n_events + i);
    events.push_back({{"account_id", 1001},
                      {"job_id", job},
                      {"status", status},
                      {"percent", double(step)},
                      {"frame", step},
                      {"total_frames", 100},
                      {"ts", ts}});
    rows.push_back(
        {job, 1001, status, double(step), std::int64_t(step), 100, std::nullopt, from + std::int64_t(i) + 1, ts});
  }
  farm.control_ok("POST", "/jobs/events", {{"events", events}});
  // The round number in the file name gives each baseline an empty database.
  auto base_store = state::RealtimeStore::open((home / ("baseline-" + std::to_string(round) + ".sqlite3")).string());
  auto baseline = [&] {
    auto b0 = Clock::now();
    for (const auto& r : rows) base_store.upsert_live_job(r);
    f.base_ms = ms_between(b0, Clock::now());
  };
  if (round % 2 == 1) baseline();
  // The replay counter and the page's message count run over the whole process, so each round
  // takes the difference from a value read before its poll.
  std::uint64_t lag_before = realtime::lag_replays_sent();
  std::size_t messages_before;
  {
    std::lock_guard lk(page.mu);
    messages_before = page.messages;
  }
  auto t0 = Clock::now();
  // A single call has to bring in all the events of the round; the cursor check below fails if it
  // stops short.
  f.applied = realtime::poll_job_updates(poll);
  f.app_ms = ms_between(t0, Clock::now());
  f.cursor = ctx.realtime_store.select_realtime_cursor();
  f.cursor_ok = f.cursor == from + static_cast<std::int64_t>(n_events);
  // The page's final picture: every job at its stored row.
  auto stored = ctx.realtime_store.select_live_jobs(1001);
  // Delivery to the page can finish after the poll has returned, so the comparison is repeated
  // until it holds or 30 s pass. This wait is not part of app_ms.
  f.same = wait_for(
      [&] {
        std::lock_guard lk(page.mu);
        // Comparing sizes first also catches a job that the page shows without a stored row, which
        // the loop over the stored rows would not notice.
        if (page.last_by_job.size() != stored.size()) return false;
        for (const auto& r : stored) {
          auto it = page.last_by_job.find(r.job_id);
          if (it == page.last_by_job.end() || it->second["seq"] != r.seq || it->second["status"] != r.status.text)
            return false;
        }
        return true;
      },
      std::chrono::seconds(30));
  {
    // Counted only after the wait, so messages that arrive after the poll returned are included.
    std::lock_guard lk(page.mu);
    f.page_messages = page.messages - messages_before;
  }
  f.lag_replays = realtime::lag_replays_sent() - lag_before;
  if (round % 2 == 0) baseline();
  return f;
}

// Requests of the client to the farm's API besides the hub stream.
std::size_t api_requests_besides_stream(pmf::test::FarmEmulatorProcess& farm) {
  // Counts over the farm's request log as it stands, so callers take one count before and one
  // after and use the difference.
  std::size_t n = 0;
  for (const auto& r : farm.requests())
    if (r["server"] == "api" && r["path"].get<std::string>().find("/realtime/hub") == std::string::npos) ++n;
  return n;
}

// Scales to a minute: 3 requests in 120 s give 1.5. secs must not be 0.
double idle_requests_per_minute(pmf::test::FarmEmulatorProcess& farm, std::uint64_t secs) {
  const std::size_t before = api_requests_besides_stream(farm);
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  return double(api_requests_besides_stream(farm) - before) * 60.0 / double(secs);
}

// Part (c), its figures in the goals; false when an event was never stored.
bool live_cost(pmf::test::FarmEmulatorProcess& farm, const std::shared_ptr<context::AppContext>& ctx,
               const std::shared_ptr<realtime::RealtimeHub>& hub, pmf::bench::GoalTable& goals) {
  const std::uint64_t pushed = env_num("PMF_BENCH_PUSHED", 200);
  // At least 1, because the rate divides by it.
  const std::uint64_t idle_secs = std::max<std::uint64_t>(1, env_num("PMF_BENCH_IDLE_SECS", 120));
  // Jobs the other parts left running end first: the idle phase starts with none.
  json ends = json::array();
  for (const auto& row : ctx->realtime_store.select_live_jobs(1001))
    if (!state::is_terminal(row.status.state))
      ends.push_back({{"account_id", 1001}, {"job_id", row.job_id}, {"status", "Completed"}});
  // Job 7000 comes last in the batch and is the marker that the wait below looks for. It also
  // keeps the batch from being empty when no job was left running.
  ends.push_back({{"account_id", 1001}, {"job_id", 7000}, {"status", "Completed"}});
  farm.control_ok("POST", "/jobs/events", {{"events", ends}});
  // The callback holds a plain pointer and does not keep the context alive by itself;
  // stop_and_wait() ends the client before this function returns to the owner of ctx.
  auto client = realtime::start_client(
      ctx, hub, realtime::SessionCalls{[c = ctx.get()] { account::clear_session_slot(c->session_user); }});
  // A job without a row counts as not stored yet, so this can be polled before the first event
  // arrives.
  auto stored = [&](std::int64_t job, const std::string& status) {
    auto row = ctx->realtime_store.select_live_job(job);
    return row && row->status == status;
  };
  wait_for(
      [&] { return farm.control_ok("GET", "/realtime/streams")["streams"].size() >= 1 && stored(7000, "Completed"); },
      std::chrono::seconds(60));
  // Read once the stream is up, so the first connection is not counted among the streams opened
  // meanwhile.
  const std::uint64_t streams_before = farm.control_ok("GET", "/realtime/streams")["opened"].get<std::uint64_t>();

  // (c1) pushed events, each after another account's event.
  const std::size_t before = api_requests_besides_stream(farm);
  for (std::uint64_t i = 1; i <= pushed; ++i) {
    // The other account's event takes a number from the farm's counter, so the seqs this client
    // receives have a gap before each of its own events.
    farm.control_ok("POST", "/jobs/events",
                    {{"account_id", 2002}, {"job_id", 8000 + std::int64_t(i % 7)}, {"status", "InRendering"}});
    farm.control_ok("POST", "/jobs/events",
                    {{"account_id", 1001},
                     {"job_id", 7001},
                     {"status", i == pushed ? "Completed" : "InRendering"},
                     {"percent", double(i * 100 / pushed)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The wait comes before the second count, so requests set off by the last events are included.
  // 10 requests for 200 events would give 0.050.
  bool all = wait_for([&] { return stored(7001, "Completed"); }, std::chrono::seconds(60));
  const double per_event = double(api_requests_besides_stream(farm) - before) / double(pushed);
  std::printf("(c) %llu pushed events, each after another account's: %.3f requests per event besides the stream%s\n",
              static_cast<unsigned long long>(pushed), per_event, all ? "" : "; the last one NOT stored");
  goals.add_value("(c) pushed events", "requests per pushed event besides the stream", per_event, 0, all);

  // (c2) a job's Completed pushed to nobody, the stream left open.
  farm.control_ok("POST", "/jobs/events",
                  {{"account_id", 1001}, {"job_id", 7002}, {"status", "JobStarted"}, {"percent", 15}});
  // The job has to be stored as running first; otherwise the time below would also cover learning
  // that it exists.
  wait_for([&] { return stored(7002, "JobStarted"); }, std::chrono::seconds(30));
  farm.control_ok("POST", "/jobs/events", {{"account_id", 2002}, {"job_id", 8100}, {"status", "InRendering"}});
  const auto lost_at = Clock::now();
  // With push false the event does not go out on the stream, so the client can store it only by
  // asking the farm.
  farm.control_ok("POST", "/jobs/events",
                  {{"account_id", 1001}, {"job_id", 7002}, {"status", "Completed"}, {"push", false}});
  // Waits well past the goal of 120 s, so a late result is still reported with its real time.
  bool seen = wait_for([&] { return stored(7002, "Completed"); }, std::chrono::seconds(300));
  const double seen_secs = ms_between(lost_at, Clock::now()) / 1000.0;
  std::printf("(c) a lost terminal event, the stream open: %s after %.1f s\n", seen ? "stored" : "NOT stored",
              seen_secs);
  goals.add_value("(c) a lost terminal event, the stream open", "seconds until stored", seen_secs, 120, seen);

  // (c3) idle: nothing running, then one running job that sends nothing.
  const double idle_none = idle_requests_per_minute(farm, idle_secs);
  farm.control_ok("POST", "/jobs/events", {{"account_id", 1001}, {"job_id", 7003}, {"status", "InRendering"}});
  // Lets the new job settle before the count starts, so that storing it is not charged to the idle
  // phase.
  wait_for([&] { return stored(7003, "InRendering"); }, std::chrono::seconds(30));
  const double idle_running = idle_requests_per_minute(farm, idle_secs);
  const std::uint64_t reconnects =
      farm.control_ok("GET", "/realtime/streams")["opened"].get<std::uint64_t>() - streams_before;
  std::printf(
      "(c) idle, over %llu s each: %.2f requests per client-minute besides the stream with no job running, "
      "%.2f with one silent running job; streams opened meanwhile %llu\n",
      static_cast<unsigned long long>(idle_secs), idle_none, idle_running, static_cast<unsigned long long>(reconnects));
  goals.add_value("(c) idle, no job running", "requests per client minute besides the stream", idle_none, 1, true);
  goals.add_value("(c) idle, one silent running job", "requests per client minute besides the stream", idle_running, 1,
                  true);
  // Stopped before the next part, which resets the farm and starts clients of its own.
  client->stop_and_wait();
  return all && seen;
}

// A fresh sign-in on a reset farm; `counter_past_zero`: another account's
// event first.
std::shared_ptr<context::AppContext> fresh_sign_in(pmf::test::FarmEmulatorProcess& farm, const fs::path& home,
                                                   const std::string& name, bool counter_past_zero) {
  // The reset comes first, then a folder with its own credentials and database, so neither a
  // session nor a cursor carries over from an earlier run.
  farm.reset();
  // Posted before the sign-in, so the farm's counter already stands past 0 when auth_login runs.
  if (counter_past_zero)
    farm.control_ok("POST", "/jobs/events", {{"account_id", 1001}, {"job_id", 8800}, {"status", "Completed"}});
  fs::create_directories(home / name);
  auto creds = std::make_shared<auth::KeychainStore>(
      platform::make_file_credential_store((home / name / "credentials").string()));
  auto ctx = context::init_app_context(farm.api_base(), (home / name / "resume.sqlite3").string(), creds,
                                       platform::system_clock());
  account::auth_login(*ctx, "demo", "demo-password", false);
  return ctx;
}

// Returns once the farm lists an open stream, or after 60 s, so that a measurement does not count
// the client's connection phase.
std::shared_ptr<realtime::RealtimeClient> start_live(pmf::test::FarmEmulatorProcess& farm,
                                                     const std::shared_ptr<context::AppContext>& ctx) {
  auto client =
      realtime::start_client(ctx, realtime::build_hub(ctx),
                             realtime::SessionCalls{[c = ctx.get()] { account::clear_session_slot(c->session_user); }});
  wait_for([&] { return farm.control_ok("GET", "/realtime/streams")["streams"].size() >= 1; },
           std::chrono::seconds(60));
  return client;
}

// (d1) seconds until the own job's end is stored; negative: never within 300 s.
double own_job_end_secs(pmf::test::FarmEmulatorProcess& farm, const fs::path& home, bool counter_past_zero) {
  auto ctx = fresh_sign_in(farm, home, counter_past_zero ? "own-past-0" : "own-unset", counter_past_zero);
  auto client = start_live(farm, ctx);
  // A local job row as the application keeps for its own submissions. Its owner, 1001, is the
  // account that the events below are posted for.
  state::RenderJobRow row;
  row.job_id = "bench-own";
  row.idempotency_key = "bench-own-key";
  row.dcc = "blender";
  row.space_prefix = "bench/";
  row.payload_json = "{}";
  row.owner_user_id = 1001;
  ctx->render_store.insert_render_job(row);
  const auto created = Clock::now();
  // Ties the local row to the farm's job 910001, the id that the events carry. The clock starts
  // just before, so the time runs from the submission.
  ctx->render_store.mark_submitted(row.job_id, 910001);
  // Neither the start nor the end is pushed, so the stream gives no hint of this job.
  for (const char* status : {"JobStarted", "Completed"})
    farm.control_ok("POST", "/jobs/events",
                    {{"account_id", 1001}, {"job_id", 910001}, {"status", status}, {"push", false}});
  bool seen = wait_for(
      [&] {
        auto r = ctx->realtime_store.select_live_job(910001);
        return r && state::is_terminal(r->status.state);
      },
      std::chrono::seconds(300));
  const double secs = ms_between(created, Clock::now()) / 1000.0;
  client->stop_and_wait();
  // A negative value marks a run that timed out; own_jobs_and_cuts() tests for >= 0 to tell
  // whether the row was measured.
  return seen ? secs : -1.0;
}

// (d2) requests besides the stream per client minute, the stream cut every 20 s.
double cut_stream_requests_per_minute(pmf::test::FarmEmulatorProcess& farm, const fs::path& home, std::uint64_t secs,
                                      std::uint64_t& cuts) {
  auto ctx = fresh_sign_in(farm, home, "cut", true);
  auto client = start_live(farm, ctx);
  const std::size_t before = api_requests_besides_stream(farm);
  const auto start = Clock::now();
  cuts = 0;
  // The time is tested only before each 20 s sleep, so the run goes on in whole steps: 120 s gives
  // six cuts, 30 s gives two and lasts 40 s.
  while (Clock::now() - start < std::chrono::seconds(secs)) {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    farm.control_ok("POST", "/realtime/close");
    ++cuts;
  }
  // Divides by the time that really passed, not by secs, because the last step can run past the
  // limit.
  const double per_minute =
      double(api_requests_besides_stream(farm) - before) * 60.0 / (ms_between(start, Clock::now()) / 1000.0);
  client->stop_and_wait();
  return per_minute;
}

// Each measurement here resets the farm, so this part has to come after those that work with the
// context signed in by main().
bool own_jobs_and_cuts(pmf::test::FarmEmulatorProcess& farm, const fs::path& home, pmf::bench::GoalTable& goals) {
  const double unset = own_job_end_secs(farm, home, false);
  const double past = own_job_end_secs(farm, home, true);
  std::printf(
      "(d) the own job's end, every push lost: cursor unset %.1f s, cursor past 0 %.1f s (-1: not stored in 300 s)\n",
      unset, past);
  goals.add_value("(d) own job, every push lost, cursor unset", "seconds until its end is stored", unset, 120,
                  unset >= 0);
  goals.add_value("(d) own job, every push lost, cursor past 0", "seconds until its end is stored", past, 120,
                  past >= 0);
  std::uint64_t cuts = 0;
  const double per_minute = cut_stream_requests_per_minute(farm, home, env_num("PMF_BENCH_IDLE_SECS", 120), cuts);
  std::printf(
      "(d) the stream cut every 20 s (%llu cuts), no job running: %.2f requests per client minute besides the "
      "stream\n",
      static_cast<unsigned long long>(cuts), per_minute);
  goals.add_value("(d) the stream cut every 20 s, no job running", "requests per client minute besides the stream",
                  per_minute, 1, true);
  return unset >= 0 && past >= 0;
}

}  // namespace

int main() {
  const std::uint64_t n_events = env_num("PMF_BENCH_EVENTS", 10000);
  const std::uint64_t n_jobs = env_num("PMF_BENCH_JOBS", 1000);
  const std::uint64_t n_live = env_num("PMF_BENCH_LIVE", 1000);
  const std::uint64_t n_rounds = std::max<std::uint64_t>(1, env_num("PMF_BENCH_ROUNDS", 5));
  // std::string must not be built from a null pointer, so an unset variable becomes an empty
  // string, which runs all four parts.
  const std::string only = std::getenv("PMF_BENCH_ONLY") ? std::getenv("PMF_BENCH_ONLY") : "";
  pmf::test::FarmEmulatorProcess farm({.demo = true, .extra_args = {}});
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  fs::path home = pmf::test::temp_folder("pmf-bench-rt");
  auto creds =
      std::make_shared<auth::KeychainStore>(platform::make_file_credential_store((home / "credentials").string()));
  auto ctx = context::init_app_context(farm.api_base(), (home / "resume.sqlite3").string(), creds,
                                       pmf::platform::system_clock());
  account::auth_login(*ctx, "demo", "demo-password", false);

  // One page, subscribed through a channel that the headless desktop delivers.
  shell::HeadlessDesktop desktop;
  desktop.create_window(shell::HeadlessDesktop::main_window_config());
  PageClock page;
  // Captures page by reference and stamps the arrival before parsing, so the JSON work does not
  // count as latency.
  desktop.set_page_listener([&](const shell::HeadlessDesktop::DeliveredMessage& m) {
    auto now = Clock::now();
    json j = json::parse(m.text);
    // A channel message can come wrapped in an envelope; the payload is then its "message" member,
    // otherwise the whole object.
    const json& msg = j.contains("message") ? j["message"] : j;
    std::lock_guard lk(page.mu);
    ++page.messages;
    // Other kinds are counted in messages but carry no job picture, so they leave both maps
    // untouched.
    if (msg.value("kind", "") != "job") return;
    page.first_seen.emplace(msg["seq"].get<std::int64_t>(), now);
    page.last_by_job[msg["backendJobId"].get<std::int64_t>()] = msg;
  });
  auto channel = command::ipc::make_channel(1, [&](std::string msg) {
    desktop.deliver_page_message("main", std::move(msg));
    return true;
  });
  realtime::realtime_subscribe_channel(ctx, channel);
  auto hub = realtime::build_hub(ctx);
  int rc = 0;
  pmf::bench::GoalTable goals;

  if (only.empty() || only == "a") {
    farm.control_ok("POST", "/jobs/events", {{"account_id", 5}, {"job_id", 1}, {"status", "JobStarted"}});  // seq 1
    // Brings the cursor level with the farm's counter, which reconcile_round() relies on: the
    // first event of round 0 is then expected at seq 2.
    ctx->realtime_store.advance_realtime_cursor(1, ctx->realtime_store.lock_realtime_cursor());
    realtime::PollContext poll(ctx->api, hub, ctx->realtime_store);
    std::vector<double> ratios, loads;
    for (std::uint64_t round = 0; round < n_rounds; ++round) {
      RoundFigures f = reconcile_round(farm, *ctx, poll, page, home, round, n_events, n_jobs);
      // Dividing within a round compares two times taken close together, so a slow machine affects
      // both; the load is kept beside each ratio.
      ratios.push_back(f.app_ms / f.base_ms);
      loads.push_back(pmf::bench::load_now());
      std::printf(
          "(a) round %llu: reconcile of %zu events (%zu applied) of %llu jobs: %.1f ms, %.0f events/s; "
          "cursor %lld\n",
          static_cast<unsigned long long>(round + 1), static_cast<std::size_t>(n_events), f.applied,
          static_cast<unsigned long long>(n_jobs), f.app_ms, 1000.0 * double(n_events) / f.app_ms,
          static_cast<long long>(f.cursor));
      std::printf("    page messages %zu, lag replays %llu, page picture equals the stored one: %s\n", f.page_messages,
                  static_cast<unsigned long long>(f.lag_replays), f.same ? "yes" : "NO");
      std::printf("    baseline upsert loop: %.1f ms; reconcile/baseline %.2f\n", f.base_ms, f.app_ms / f.base_ms);
      // Only a wrong result sets the exit status here; a slow one shows in the goal table.
      if (!f.same || !f.cursor_ok) rc = 1;
    }
    goals.add("(a) reconcile of " + std::to_string(n_events) + " events of " + std::to_string(n_jobs) + " jobs",
              "reconcile/baseline upsert loop", pmf::bench::round_figures(ratios, loads), 1.5);
  }

  if (only.empty() || only == "b") {
    auto client = realtime::start_client(
        ctx, hub, realtime::SessionCalls{[c = ctx.get()] { account::clear_session_slot(c->session_user); }});
    // The bare reader opens its own stream with a token of its own.
    auto api = farm.api_client();
    httplib::Headers auth = {{"Authorization", "Bearer " + *ctx->api->tokens().access_cache}};
    auto tok = api->Post("/api/v2/realtime/mercure-token", auth, "{}", "application/json");
    json t = json::parse(tok->body)["data"];
    // The topic is form-encoded because it travels as a query parameter and may hold reserved
    // characters.
    BareReader bare(t["hub_url"].get<std::string>() + "?topic=" + api::form_urlencode(t["topic"].get<std::string>()),
                    t["token"], farm.ca_file());
    bare.start();
    // Waits for two streams, the application's and the bare reader's, since a reader that joins
    // late would miss the first events.
    wait_for([&] { return farm.control_ok("GET", "/realtime/streams")["streams"].size() >= 2 && bare.connected(); },
             std::chrono::seconds(30));
    std::map<std::int64_t, Clock::time_point> published;
    for (std::uint64_t i = 0; i < n_live; ++i) {
      // Taken before the request, so both latencies include the publishing itself. The seq is
      // known only from the answer, so arrivals are matched to it afterwards.
      auto at = Clock::now();
      std::int64_t seq = farm.control_ok("POST", "/jobs/events",
                                         {{"account_id", 1001},
                                          {"job_id", 5000 + std::int64_t(i % 50)},
                                          {"status", "InRendering"},
                                          {"percent", double(i % 100)}})["seq"];
      published[seq] = at;
      // Sleeping until a point counted from the start of the request keeps the starts 5 ms apart
      // instead of adding the request time. After a slow request the next one follows at once,
      // without a burst to catch up.
      std::this_thread::sleep_until(at + std::chrono::milliseconds(5));
    }
    // The map is ordered by seq, so its last key is the highest one published.
    auto last_seq = published.rbegin()->first;
    wait_for(
        [&] {
          // bare.seen() takes the reader's own mutex while this one is held. That cannot deadlock,
          // because the reader thread never takes page.mu.
          std::lock_guard lk(page.mu);
          return page.first_seen.count(last_seq) && bare.seen().count(last_seq);
        },
        std::chrono::seconds(30));
    // An event that did not arrive adds no latency, so the percentiles cover arrivals only and the
    // vector sizes show how many are missing.
    std::vector<double> app_lat, bare_lat;
    auto bare_seen = bare.seen();
    {
      std::lock_guard lk(page.mu);
      for (const auto& [seq, at] : published) {
        if (auto it = page.first_seen.find(seq); it != page.first_seen.end())
          app_lat.push_back(ms_between(at, it->second));
        if (auto it = bare_seen.find(seq); it != bare_seen.end()) bare_lat.push_back(ms_between(at, it->second));
      }
    }
    // The reader has to be joined before it goes out of scope, since destroying a running
    // std::thread ends the program.
    bare.stop();
    client->stop_and_wait();
    Percentiles a = percentiles(app_lat), b = percentiles(bare_lat);
    std::printf("(b) event to page, %zu of %llu events: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", app_lat.size(),
                static_cast<unsigned long long>(n_live), a.p50, a.p99, a.max);
    std::printf("    bare libcurl reader, %zu events: p50 %.2f ms, p99 %.2f ms, max %.2f ms; p99 ratio %.2f\n",
                bare_lat.size(), b.p50, b.p99, b.max, b.p99 > 0 ? a.p99 / b.p99 : 0.0);
    // The page must have seen each published event; a percentile over fewer would hide the lost
    // ones, so the rows are then marked as not measured.
    const bool every = app_lat.size() == n_live;
    const std::string row = "(b) event to page, " + std::to_string(n_live) + " events 5 ms apart";
    goals.add_value(row, "p99 ms", a.p99, 50, every);
    // Without a bare p99 above 0 there is no ratio, so -1 is entered and the row counts as not
    // measured.
    goals.add_value(row, "p99 / bare libcurl reader's p99", b.p99 > 0 ? a.p99 / b.p99 : -1, 3, every && b.p99 > 0);
    if (!every) rc = 1;
  }
  if (only.empty() || only == "c") {
    std::printf("(c) load average at the start: %s\n", pmf::bench::load_averages().c_str());
    if (!live_cost(farm, ctx, hub, goals)) rc = 1;
    std::printf("(c) load average at the end: %s\n", pmf::bench::load_averages().c_str());
  }
  if (only.empty() || only == "d") {
    std::printf("(d) load average at the start: %s\n", pmf::bench::load_averages().c_str());
    if (!own_jobs_and_cuts(farm, home, goals)) rc = 1;
    std::printf("(d) load average at the end: %s\n", pmf::bench::load_averages().c_str());
  }
  realtime::realtime_broadcast(ctx->realtime_tx).close();
  // A missed goal is the table's to tell, as in every benchmark; the exit
  // status says whether each row could be measured.
  goals.print("the realtime benchmark");
  // The error_code form does not throw, so a failed cleanup leaves rc as the measurements set it.
  std::error_code ec;
  fs::remove_all(home, ec);
  return rc;
}
