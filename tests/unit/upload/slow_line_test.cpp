// Uploads on a slow line, against the emulator's exact pacing (storage reads
// the PUT bodies at a shared rate, as an uplink carries them): a folder of
// small files and a file of large parts both go through whole, no body cut
// while it moves; the rate and the time left are the line's, and the bar
// moves with the bytes; a pause stops the bodies on their way.
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "log/testing.hpp"
#include "support/case_name.hpp"
#include "transport/signed_url.hpp"
#include "transport/upload/integrity.hpp"
#include "transport/upload/internal.hpp"
#include "upload_test_util.hpp"

using namespace pmf::test;
using namespace std::chrono_literals;
using RunKind = up::UploadRunState::Kind;
using Clock = std::chrono::steady_clock;

namespace {

struct Timed {
  double at;  // seconds since the run started
  pmf::transport::ProgressEvent e;
};

std::vector<Timed> timed_events(const TestRun& run, Clock::time_point start) {
  std::lock_guard l(*run.events_mu);
  std::vector<Timed> out;
  for (std::size_t i = 0; i < run.events->size(); ++i)
    out.push_back({std::chrono::duration<double>((*run.times)[i] - start).count(), (*run.events)[i]});
  return out;
}

std::uint64_t bytes_read(const FarmEmulatorProcess& farm) {
  return farm.control_ok("GET", "/storage/put-rate")["bytes_read"].get<std::uint64_t>();
}

class SlowLineTest : public UploadTest {
 protected:
  // The line at `rate` bytes per second, and an HTTP client whose
  // connections are opened to it.
  void line(double rate, double per_connection = 0) {
    farm().control_ok("POST", "/storage/put-rate",
                      {{"shared_bytes_per_sec", rate}, {"per_connection_bytes_per_sec", per_connection}});
    api_ = up::bearer_upload_api(pmf::util::http::build_upload_http_client(), farm().api_base(), token_);
  }
  void TearDown() override { farm().control_ok("POST", "/storage/put-rate", json::object()); }

  std::vector<up::UploadFileSpec> files_of(int count, std::size_t size, std::uint64_t part, const std::string& tag) {
    std::vector<up::UploadFileSpec> files;
    for (int i = 0; i < count; ++i) {
      std::string name = tag + std::to_string(i) + ".bin";
      files.push_back(spec(name, dir_.write(name, size, 90 + i), part));
    }
    return files;
  }
};

// A folder of small files at a shared slow rate once went all at once, each
// body taken into its socket whole and then carried at a crawl, so the
// no-progress limit cut bodies that were still moving; and the figures were
// those of the sockets, not of the line. Now the files in flight follow the
// line, nothing moving is cut, and what the messages say holds: from the
// moment the line is measured, the rate within 20 % of the line's and the
// time left within 25 % of what it took; the bar never stands still for
// long while bytes move, within a part too.
namespace {
struct ProgressFollowsTheLineAndNoBodyIsCutCase {
  const char* name;
  int files;
  std::size_t size;
  std::uint64_t part;
  double check_from;  // seconds: the first bodies' bursts have left the rate's window
};
}  // namespace

class ProgressFollowsTheLineAndNoBodyIsCut
    : public SlowLineTest,
      public ::testing::WithParamInterface<ProgressFollowsTheLineAndNoBodyIsCutCase> {
 public:
  using Case = ProgressFollowsTheLineAndNoBodyIsCutCase;
  static constexpr double kRate = 1 << 20;  // about 8 Mbit/s, every PUT together
  static inline const std::vector<Case> cases = {{"one file of two parts", 1, 8 << 20, 4 << 20, 3.0},
                                                 {"a folder of small files", 40, 256 << 10, 16 << 20, 6.5}};
};

TEST_P(ProgressFollowsTheLineAndNoBodyIsCut, Each) {
  const auto& c = GetParam();
  auto files = files_of(c.files, c.size, c.part, "line");
  line(kRate);
  auto run = engine(files);
  // Shorter than a small body takes when every file of the folder shares
  // the line, longer than one takes when a few do.
  run->orch->storage_stall_limit = 4s;
  const auto start = Clock::now();
  auto result = up::run_project_upload(*run->orch, files);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ASSERT_EQ(result.state.kind, RunKind::complete) << result.failed_reason.value_or("");
  for (const auto& f : files) EXPECT_EQ(object_meta(f.key)["crc32"], up::checksum_text(crc_of_file(f.source_path)));
  std::size_t bodies = 0;
  for (const auto& f : files) bodies += up::part_count(f.size, f.part_size);
  EXPECT_EQ(count_requests(farm(), "PUT", "/line"), bodies) << "a body was cut and sent again";
  EXPECT_EQ(run->last_event().stalls, 0u);
  const double line_secs = double(c.files) * double(c.size) / kRate;
  EXPECT_LE(secs, 1.5 * line_secs) << "the line stood idle";

  const auto events = timed_events(*run, start);
  if (std::getenv("PMF_DEBUG_LINE"))
    for (const auto& [at, e] : events)
      std::printf("%7.3f %10llu %12.0f %8.2f %u\n", at, (unsigned long long)e.bytes_completed, e.bytes_per_sec,
                  e.eta_seconds, e.files_completed);
  double last_move = 0, longest_still = 0, worst_rate = 0, worst_eta = 0;
  std::uint64_t shown = 0;
  for (const auto& [at, e] : events) {
    if (e.finished) continue;
    if (e.bytes_completed > shown) {
      longest_still = std::max(longest_still, at - last_move);
      last_move = at;
      shown = e.bytes_completed;
    }
    const double truth = secs - at;
    if (at < c.check_from || truth < 0.5) continue;
    ASSERT_GT(e.bytes_per_sec, 0) << "at " << at << " s the line carried bytes but the run said 0 B/s";
    ASSERT_GE(e.eta_seconds, 0) << "at " << at << " s the time left was unknown";
    worst_rate = std::max(worst_rate, std::abs(e.bytes_per_sec / kRate - 1));
    // A floor for the run's last moments, whose completion the bytes do not tell.
    worst_eta = std::max(worst_eta, std::abs(e.eta_seconds - truth) / std::max(truth, 3.0));
  }
  EXPECT_LT(worst_rate, 0.2) << "the rate strays from the line's";
  EXPECT_LT(worst_eta, 0.25) << "the time left strays from what the line took";
  EXPECT_LT(longest_still, 1.5) << "the bar stood still while bytes moved";
}

INSTANTIATE_TEST_SUITE_P(Cases, ProgressFollowsTheLineAndNoBodyIsCut,
                         ::testing::ValuesIn(ProgressFollowsTheLineAndNoBodyIsCut::cases), pmf::test::ByCaseName());

// A small body goes out with its request head in one write, and the socket
// takes it whole at once: what it counts as carried is what the line
// acknowledged, asked of the socket while the body is out (on a timer, not at
// each of libcurl's calls), so it follows the line and moves while it goes.
TEST_F(SlowLineTest, ASmallBodyCountsWhatTheLineCarried) {
  constexpr double kRate = 16 << 10;
  constexpr std::size_t kSize = 60 << 10;
  auto files = files_of(1, kSize, 16 << 20, "crawl");
  line(kRate);
  auto run = engine(files);
  std::string bytes = up::read_whole(files[0].source_path, kSize);
  ASSERT_EQ(bytes.size(), kSize);
  const std::string checksum = up::checksum_text(up::crc32_update(0, bytes.data(), bytes.size()));
  const auto urls = up::sign_single_batch(*run->uploader, {{files[0].key, checksum}});
  ASSERT_EQ(urls.size(), 1u);
  pmf::util::http::Request r;
  r.method = "PUT";
  r.url = urls[0].url;
  if (pmf::transport::url_signs_header(r.url, "x-amz-checksum-crc32"))
    r.headers.push_back({"x-amz-checksum-crc32", checksum});
  r.body = std::move(bytes);
  std::vector<std::pair<double, std::uint64_t>> told;  // (seconds, carried)
  const auto start = Clock::now();
  r.on_progress = [&](const pmf::util::http::Progress& p) {
    told.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), p.upload_carried);
  };
  ASSERT_EQ(api_->http().send(r).status, 200);
  ASSERT_FALSE(told.empty());
  EXPECT_EQ(told.back().second, kSize);
  // What the sockets' buffers hold on both sides is ahead of the line's
  // count; the body as a whole at once is not.
  constexpr double kAhead = 32 << 10;
  std::set<std::uint64_t> steps;
  for (const auto& [at, carried] : told) {
    if (carried < kSize) steps.insert(carried);
    EXPECT_LE(double(carried), 1.25 * kRate * at + kAhead) << "at " << at << " s more counted than the line carried";
  }
  EXPECT_GE(steps.size(), 4u) << "the count stood still while the line carried the body";
}

// Parts larger than the line carries within the pacer's horizon once went
// one at a time, and the pacer never learnt that a second connection would
// carry more: on a line whose every connection is held well below the line
// (a long path, a lossy line) one file took four times the line's time. Now
// the parts go together while each one added raises the rate, up to the
// file's three; a line that one connection fills still carries two at most.
namespace {
struct PartsBeyondTheHorizonGoTogetherWhereEachConnectionIsHeldCase {
  const char* name;
  double per_connection;  // bytes per second, 0: none
  int least_at_once, most_at_once;
};
}  // namespace

class PartsBeyondTheHorizonGoTogetherWhereEachConnectionIsHeld
    : public SlowLineTest,
      public ::testing::WithParamInterface<PartsBeyondTheHorizonGoTogetherWhereEachConnectionIsHeldCase> {
 public:
  using Case = PartsBeyondTheHorizonGoTogetherWhereEachConnectionIsHeldCase;
  static constexpr double kRate = 2 << 20;
  static inline const std::vector<Case> cases = {{"each connection held to 0.3 MiB/s", 0.3 * (1 << 20), 3, 3},
                                                 {"a line one connection fills", 0, 1, 2}};
};

TEST_P(PartsBeyondTheHorizonGoTogetherWhereEachConnectionIsHeld, Each) {
  const auto& c = GetParam();
  auto files = files_of(1, 6 << 20, 2 << 20, "held");
  line(kRate, c.per_connection);
  auto run = engine(files);
  // Within the horizon the line carries less than a part.
  run->orch->pacer.horizon = 500ms;
  auto result = up::run_project_upload(*run->orch, files);
  json pace = farm().control_ok("GET", "/storage/put-rate");
  ASSERT_EQ(result.state.kind, RunKind::complete) << result.failed_reason.value_or("");
  EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(files[0].source_path)));
  EXPECT_EQ(count_requests(farm(), "PUT", "/held"), 3u) << "a part was cut and sent again";
  EXPECT_GE(pace["peak_reading"].get<int>(), c.least_at_once) << "parts went one by one on a line that carries more";
  EXPECT_LE(pace["peak_reading"].get<int>(), c.most_at_once) << "more parts at once than the line carries";
}

INSTANTIATE_TEST_SUITE_P(Cases, PartsBeyondTheHorizonGoTogetherWhereEachConnectionIsHeld,
                         ::testing::ValuesIn(PartsBeyondTheHorizonGoTogetherWhereEachConnectionIsHeld::cases),
                         pmf::test::ByCaseName());

// On pause the bodies on their way stop within two seconds (the storage
// receives nothing more), the figures stop, no attempt is counted, and
// Resume sends them again to the end; a folder's pause as a file's.
namespace {
struct APauseStopsTheBodiesOnTheirWayCase {
  const char* name;
  int files;
  std::size_t size;
  std::uint64_t part;
};
}  // namespace

class APauseStopsTheBodiesOnTheirWay : public SlowLineTest,
                                       public ::testing::WithParamInterface<APauseStopsTheBodiesOnTheirWayCase> {
 public:
  using Case = APauseStopsTheBodiesOnTheirWayCase;
  static constexpr double kRate = 1 << 20;
  static inline const std::vector<Case> cases = {{"one file of parts", 1, 6 << 20, 2 << 20},
                                                 {"a folder of small files", 24, 256 << 10, 16 << 20}};
};

TEST_P(APauseStopsTheBodiesOnTheirWay, Each) {
  const auto& c = GetParam();
  auto files = files_of(c.files, c.size, c.part, "held");
  line(kRate);
  auto run = engine(files);
  // A file of large parts sends them two at a time.
  run->orch->pacer.horizon = 4s;
  auto mine = std::make_shared<pmf::util::sync::Watch<bool>>(false);
  up::with_own_pause(*run->orch, mine);
  std::atomic<int> failed_attempts{0};
  pmf::log::testing::set_capture([&](const pmf::log::testing::CapturedEvent& e) {
    if (e.message == "part PUT failed" || e.message == "single-PUT failed") ++failed_attempts;
  });
  auto fut = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, files); });
  const std::uint64_t total = std::uint64_t(c.files) * c.size;
  for (auto end = Clock::now() + 30s; bytes_read(farm()) < total / 4 && Clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  mine->set(true);
  std::this_thread::sleep_for(2s);
  const std::uint64_t at_two = bytes_read(farm());
  const auto held = run->last_event();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(bytes_read(farm()), at_two) << "storage still received bytes 2 s after the pause";
  EXPECT_LT(at_two, total) << "the run was over before the pause";
  const auto later = run->last_event();
  EXPECT_EQ(later.bytes_completed, held.bytes_completed) << "the figures moved while paused";
  EXPECT_EQ(later.bytes_per_sec, 0);
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);
  mine->set(false);
  auto result = fut.get();
  pmf::log::testing::set_capture({});
  ASSERT_EQ(result.state.kind, RunKind::complete) << result.failed_reason.value_or("");
  for (const auto& f : files) EXPECT_EQ(object_meta(f.key)["crc32"], up::checksum_text(crc_of_file(f.source_path)));
  EXPECT_EQ(failed_attempts.load(), 0) << "a body the pause cut counted as a failed attempt";
  EXPECT_EQ(run->last_event().stalls, 0u);
  EXPECT_EQ(run->last_event().bytes_completed, total);
}

INSTANTIATE_TEST_SUITE_P(Cases, APauseStopsTheBodiesOnTheirWay,
                         ::testing::ValuesIn(APauseStopsTheBodiesOnTheirWay::cases), pmf::test::ByCaseName());

}  // namespace
