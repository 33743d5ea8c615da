// The engine against the real emulator: outcomes per storage answer, pause,
// cancel, lease sharing, the farm's missing keys, stale rows, the unsafe
// answers the engine refuses, conditional completes and the poisoning rule.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "api/endpoints.hpp"
#include "command/cmd_error.hpp"
#include "log/testing.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "support/case_name.hpp"
#include "transport/upload/internal.hpp"
#include "upload_test_util.hpp"

using namespace pmf::test;
using namespace std::chrono_literals;
using Kind = up::FileOutcome::Kind;
using RunKind = up::UploadRunState::Kind;
using JobState = pmf::state::UploadJobState;

TEST_F(UploadTest, RunUploadsSingleAndMultipartFilesAndCompletes) {
  std::vector<up::UploadFileSpec> files = {spec("a.bin", dir_.write("a.bin", 1000, 1)),
                                           spec("empty.bin", dir_.write("empty.bin", 0, 2)),
                                           spec("big.bin", dir_.write("big.bin", 300 * 1024 + 7, 3))};
  auto run = engine(files);
  auto result = up::run_project_upload(*run->orch, files);
  EXPECT_EQ(result.state.kind, RunKind::complete) << up::debug_text(result.state);
  ASSERT_EQ(result.outcomes.size(), 3u);
  for (const auto& [k, o] : result.outcomes) EXPECT_EQ(o.kind, Kind::complete) << k;
  for (const auto& f : files) {
    json meta = object_meta(f.key);
    ASSERT_FALSE(meta.is_null()) << f.key;
    EXPECT_EQ(meta["crc32"], up::checksum_text(crc_of_file(f.source_path))) << f.key;
    EXPECT_EQ(store_->select_upload_job(f.key)->state, JobState::complete);
  }
  EXPECT_EQ(store_->select_upload_parts(*store_->select_upload_job(prefix_ + "/big.bin")->id).size(), 5u);
  EXPECT_TRUE(run->cell->get().has_value()) << "the first creation stored the lease token";
  auto last = run->last_event();
  EXPECT_TRUE(last.finished);
  EXPECT_EQ(pmf::transport::outcome_text(last.outcome), "complete");
  EXPECT_EQ(last.files_completed, 3u);
  EXPECT_EQ(last.bytes_completed, 1000u + 300 * 1024 + 7);
  EXPECT_EQ(count_requests(farm(), "POST", "/uploads/complete/commit"), 1u);
  // Exactly one creation carried the project prefix.
  std::size_t with_prefix = 0;
  json creates = farm().requests("/uploads/mpu/create", "POST");
  for (const auto& r : creates)
    if (json::parse(r["body"].get<std::string>()).contains("projectPrefix")) ++with_prefix;
  EXPECT_EQ(with_prefix, 1u);
}

namespace {
struct OutcomePerStorageAnswerCase {
  const char* name;
  bool multipart;
  json fault;  // on the storage server, for PUTs under the project
  Kind outcome;
  std::optional<std::string> reason;
  std::uint64_t untyped;
  std::optional<std::size_t> puts = std::nullopt;  // parts (1: the single PUT), where each is sent once
};
}  // namespace

class OutcomePerStorageAnswer : public UploadTest, public ::testing::WithParamInterface<OutcomePerStorageAnswerCase> {
 public:
  using Case = OutcomePerStorageAnswerCase;
  static inline const json not_signed = {
      {"status", 403},
      {"content_type", "application/xml"},
      {"body",
       "<Error><Code>AccessDenied</Code><Message>There were headers present in the request which were "
       "not signed</Message><HeadersNotSigned>x-amz-checksum-crc32</HeadersNotSigned></Error>"}};
  static inline std::vector<Case> cases = {
      {"single 400", false, {{"status", 400}, {"body", "bad"}}, Kind::failed, "aws.bad-digest", 0},
      {"multipart 400", true, {{"status", 400}, {"body", "bad"}}, Kind::failed, "aws.bad-digest", 0},
      {"single 403 once then re-signed", false, {{"status", 403}, {"count", 1}}, Kind::complete, std::nullopt, 0},
      {"multipart 403 once then re-signed", true, {{"status", 403}, {"count", 1}}, Kind::complete, std::nullopt, 0},
      {"single 403 always", false, {{"status", 403}}, Kind::failed, "aws.forbidden-revoked", 0},
      {"single 503 twice then ok", false, {{"status", 503}, {"count", 2}}, Kind::complete, std::nullopt, 0},
      // Storage's trouble is told as its kind, on either path, and counts
      // towards poisoning the run as a failure without a kind did.
      {"multipart 503 always", true, {{"status", 503}}, Kind::unsent, "transfers.storage-busy", 1},
      {"single 503 always", false, {{"status", 503}}, Kind::unsent, "transfers.storage-busy", 1},
      {"multipart 429 always", true, {{"status", 429}}, Kind::unsent, "transfers.storage-busy", 1},
      {"multipart 500 always", true, {{"status", 500}}, Kind::unsent, "transfers.storage-error", 1},
      {"single 502 always", false, {{"status", 502}}, Kind::unsent, "transfers.storage-error", 1},
      {"multipart 2xx without ETag", true, {{"status", 200}, {"body", ""}}, Kind::unsent, "transfers.storage-error", 1},
      {"single stall", false, {{"hang", true}}, Kind::unsent, "transfers.timed-out", 1},
      // Refused: the same request is refused again, so it is sent once.
      {"single 404", false, {{"status", 404}}, Kind::unsent, "transfers.refused", 1, 1},
      {"multipart 404", true, {{"status", 404}}, Kind::unsent, "transfers.refused", 1, 1},
      // A header the URL does not sign is refused for good: the part, and
      // the single PUT, is sent once and never re-signed, and no other part
      // of the file goes after it (the first goes alone until the line is
      // measured).
      {"multipart 403 HeadersNotSigned", true, not_signed, Kind::failed, "aws.headers-not-signed", 0, 1},
      {"single 403 HeadersNotSigned", false, not_signed, Kind::failed, "aws.headers-not-signed", 0, 1},
  };
};

TEST_P(OutcomePerStorageAnswer, Each) {
  const Case& c = GetParam();
  std::string path = dir_.write("f.bin", c.multipart ? 200 * 1024 : 5000, 7);
  auto files = std::vector{spec("f.bin", path)};
  json fault = c.fault;
  fault["server"] = "s3";
  fault["method"] = "PUT";
  fault["path_prefix"] = "/pmf-emu-bucket/" + prefix_ + "/";
  farm().add_fault(fault);
  auto run = engine(files);
  // A short limit only where the stall is the point: elsewhere a loaded
  // machine must not turn a slow answer into a stall.
  if (c.fault.contains("hang")) run->orch->storage_stall_limit = 300ms;
  auto result = up::run_project_upload(*run->orch, files);
  farm().control_ok("DELETE", "/faults");
  if (c.puts) {
    // Every PUT the engine sent was answered before the run ended, and the
    // storage records a PUT before it answers: the list is complete.
    std::map<std::string, std::size_t> per_part;
    const json seen = farm().control_ok("GET", "/requests");
    for (const auto& r : seen["requests"]) {
      if (r["method"] != "PUT" || r["path"].get<std::string>().find("/f.bin") == std::string::npos) continue;
      const std::string query = r["query"].get<std::string>();
      const auto at = query.find("partNumber=");
      ++per_part[at == std::string::npos ? "single" : query.substr(at, query.find('&', at) - at)];
    }
    EXPECT_GE(per_part.size(), 1u);
    EXPECT_LE(per_part.size(), *c.puts);
    for (const auto& [part, n] : per_part) EXPECT_EQ(n, 1u) << part << " sent " << n << " times";
  }
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_EQ(result.outcomes[0].second.kind, c.outcome) << up::debug_text(result.outcomes[0].second);
  EXPECT_EQ(result.failed_reason, c.reason);
  EXPECT_EQ(run->orch->untyped.load(), c.untyped);
  auto row = store_->select_upload_job(files[0].key);
  ASSERT_TRUE(row);
  JobState want_state = c.outcome == Kind::complete ? JobState::complete
                        : c.outcome == Kind::failed ? JobState::failed
                                                    : JobState::unsent;
  EXPECT_EQ(row->state, want_state);
  if (c.outcome == Kind::unsent) {
    EXPECT_EQ(row->attempts, 1);
    // The file's own line in the run's end names the cause.
    auto omitted = up::omitted_key_of_outcome(files[0].key, result.outcomes[0].second);
    ASSERT_TRUE(omitted);
    EXPECT_EQ(omitted->reason, c.reason.value_or("unsent"));
  }
  if (c.outcome == Kind::complete) {
    EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(path)));
  } else {
    EXPECT_TRUE(farm().control_ok("GET", "/mpus")["mpus"].empty()) << "no multipart upload left open";
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, OutcomePerStorageAnswer, ::testing::ValuesIn(OutcomePerStorageAnswer::cases),
                         pmf::test::ByCaseName());

// A refused signing batch ends its waiters Unsent with the readable reason:
// its key ("auth.expired") stays with the batch, so the files stay resumable.
TEST_F(UploadTest, SigningFailureEndsEveryWaiterUnsentWithItsText) {
  std::vector<up::UploadFileSpec> files;
  for (int i = 0; i < 3; ++i)
    files.push_back(spec("s" + std::to_string(i), dir_.write("s" + std::to_string(i), 100 + i, i)));
  files.push_back(spec("m.bin", dir_.write("m.bin", 200 * 1024, 9)));
  farm().add_fault({{"path", "/uploads/sign-batch"}, {"status", 401}, {"json", {{"message", "token expired"}}}});
  farm().add_fault({{"path", "/uploads/mpu/sign-batch"}, {"status", 401}, {"json", {{"message", "token expired"}}}});
  auto run = engine(files);
  run->uploader->single_window = 100ms;  // the three single PUTs share batches
  auto result = up::run_project_upload(*run->orch, files);
  for (const auto& [k, o] : result.outcomes) {
    EXPECT_EQ(o.kind, Kind::unsent) << k;
    auto row = store_->select_upload_job(k);
    ASSERT_TRUE(row) << k;
    EXPECT_EQ(row->state, JobState::unsent) << k;
  }
  EXPECT_EQ(result.state.kind, RunKind::incomplete_retryable);
  EXPECT_EQ(result.state.failed, 4u);
}

class PauseStopsNewBytesWithinOnePartAndResumeGoesOn : public UploadTest, public ::testing::WithParamInterface<bool> {
 public:
};

TEST_P(PauseStopsNewBytesWithinOnePartAndResumeGoesOn, Each) {
  bool own = GetParam();
  auto files = std::vector{spec("p.bin", dir_.write("p.bin", 20 * 64 * 1024, 5))};
  // Each part takes a while at storage, so the switch is flipped while the
  // file is still going even on a loaded machine.
  farm().add_fault(
      {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "/"}, {"delay_ms", 100}});
  auto tuning = fast_tuning();
  tuning.part_concurrency = 1;
  auto run = engine(files, tuning);
  auto global = std::make_shared<pmf::util::sync::Watch<bool>>(false);
  auto mine = std::make_shared<pmf::util::sync::Watch<bool>>(false);
  up::with_pause_watch(*run->orch, global);
  up::with_own_pause(*run->orch, mine);
  auto& sw = own ? *mine : *global;
  std::thread t([&] {
    while (run->orch->progress->bytes_done.load() == 0) std::this_thread::sleep_for(1ms);
    sw.set(true);
  });
  auto fut = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, files); });
  t.join();
  std::this_thread::sleep_for(300ms);
  std::size_t puts = count_requests(farm(), "PUT", "/p.bin");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(count_requests(farm(), "PUT", "/p.bin"), puts) << "nothing sent while paused";
  EXPECT_LE(puts, 3u) << "at most the part in flight went on";
  EXPECT_EQ(fut.wait_for(0ms), std::future_status::timeout);
  sw.set(false);
  auto result = fut.get();
  EXPECT_EQ(result.state.kind, RunKind::complete);
  // Every part once, and once more the one part the pause may have cut on
  // its way (on a loaded machine its body can still be in the socket).
  const std::size_t all = count_requests(farm(), "PUT", "/p.bin");
  EXPECT_GE(all, 20u);
  EXPECT_LE(all, 21u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PauseStopsNewBytesWithinOnePartAndResumeGoesOn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           const auto& own = info.param;
                           return pmf::test::case_name(own ? "per-transfer switch" : "global switch");
                         });

// A storage PUT that moves no byte is given up after the stall limit (a small
// one here; 30 s by default), tried again and told in the progress. The stall lasts until released, so only
// the stall limit can end it. A slow machine may see a healthy PUT go quiet
// for as long as well: that one is retried the same way, and the attempts
// are many enough that no such run ends short of complete.
class StalledStoragePutIsRetriedAndToldInTheProgress : public UploadTest, public ::testing::WithParamInterface<bool> {
 public:
};

TEST_P(StalledStoragePutIsRetriedAndToldInTheProgress, Each) {
  bool multipart = GetParam();
  std::string path = dir_.write("st.bin", multipart ? 200 * 1024 : 5000, 9);
  auto files = std::vector{spec("st.bin", path)};
  farm().add_fault({{"server", "s3"},
                    {"method", "PUT"},
                    {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "/"},
                    {"hang", true},
                    {"count", 1}});
  auto tuning = fast_tuning();
  tuning.retry.max_attempts = 100;
  auto run = engine(files, tuning);
  EXPECT_EQ(run->orch->storage_stall_limit, 30s);
  run->orch->storage_stall_limit = 1s;
  auto result = up::run_project_upload(*run->orch, files);
  json faults = farm().control_ok("GET", "/faults");
  farm().control_ok("DELETE", "/faults");
  EXPECT_EQ(result.state.kind, RunKind::complete) << result.failed_reason.value_or("");
  ASSERT_EQ(faults["faults"].size(), 1u);
  EXPECT_EQ(faults["faults"][0]["hits"], 1) << "a PUT went to the stalling storage";
  EXPECT_GE(run->last_event().stalls, 1u);
  EXPECT_GT(count_requests(farm(), "PUT", "/st.bin"), multipart ? 4u : 1u) << "the stalled PUT was sent again";
  EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(path)));
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledStoragePutIsRetriedAndToldInTheProgress, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           const auto& multipart = info.param;
                           return pmf::test::case_name(multipart ? "multipart" : "single PUT");
                         });

// On a slow line (the storage reads the bodies at a low shared rate) every
// part goes once and none is cut: a PUT takes as long as its share of the
// line needs while its bytes move (the no-progress limit, shorter here than
// a part takes, never ends one), no stall is counted, and the run sends a
// few parts at a time, as many as the line carries within the pacer's
// horizon, never all of them at once. The progress tells the line's rate.
// One part takes longer than a whole-request limit of 60 s and 1 ms per KiB
// would allow: no such limit may come back.
namespace {
struct ASlowLineSendsAFewPartsAtATimeAndCutsNoneCase {
  const char* name;
  int files;
  std::size_t size;
  std::uint64_t part;
  double rate;  // bytes per second, every PUT together
  std::chrono::milliseconds horizon;
  int least_at_once, most_at_once;  // part PUTs the storage read at once
};
}  // namespace

class ASlowLineSendsAFewPartsAtATimeAndCutsNone
    : public UploadTest,
      public ::testing::WithParamInterface<ASlowLineSendsAFewPartsAtATimeAndCutsNoneCase> {
 public:
  using Case = ASlowLineSendsAFewPartsAtATimeAndCutsNoneCase;
  static inline const std::vector<Case> cases = {
      // About 34 Mbit/s. The horizon holds two parts from two thirds of the
      // rate on (a loaded machine's storage reads below the rate it was set
      // to), three only at the whole of it, four never.
      {"one file", 1, 8 << 20, 2 << 20, 4 << 20, 1500ms, 2, 3},
      {"a folder of three", 3, 4 << 20, 2 << 20, 4 << 20, 1500ms, 2, 3},
      // A part of 1 MiB at 16 KiB/s: 64 s, beyond 60 s + 1 ms per KiB (61 s).
      {"a part beyond a minute", 1, (1 << 20) + 100, 1 << 20, 16 << 10, 1100ms, 1, 1},
  };
};

TEST_P(ASlowLineSendsAFewPartsAtATimeAndCutsNone, Each) {
  const auto& c = GetParam();
  std::vector<up::UploadFileSpec> files;
  std::uint64_t total = 0, parts = 0;
  for (int i = 0; i < c.files; ++i) {
    std::string name = "slow" + std::to_string(i) + ".bin";
    files.push_back(spec(name, dir_.write(name, c.size, 70 + i), c.part));
    total += c.size;
    parts += up::part_count(c.size, c.part);
  }
  farm().control_ok("POST", "/storage/put-rate", {{"shared_bytes_per_sec", c.rate}});
  // Connections of its own, opened to the slow storage.
  api_ = up::bearer_upload_api(pmf::util::http::build_upload_http_client(), farm().api_base(), token_);
  auto run = engine(files);
  run->orch->storage_stall_limit = 2s;
  run->orch->pacer.horizon = c.horizon;
  auto started = std::chrono::steady_clock::now();
  auto result = up::run_project_upload(*run->orch, files);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  json pace = farm().control_ok("GET", "/storage/put-rate");
  farm().control_ok("POST", "/storage/put-rate", json::object());
  EXPECT_EQ(result.state.kind, RunKind::complete) << result.failed_reason.value_or("");
  for (const auto& f : files) EXPECT_EQ(object_meta(f.key)["crc32"], up::checksum_text(crc_of_file(f.source_path)));
  EXPECT_EQ(count_requests(farm(), "PUT", "/slow"), parts) << "a part PUT was cut and sent again";
  EXPECT_EQ(run->last_event().stalls, 0u);
  // Judged against what the storage read over the run: a loaded machine's
  // storage reads below the rate it was set to, and then the pacer is right
  // to hold one part. A pacer that holds one where two fit still fails.
  const double read_rate = pace["bytes_read"].get<double>() / secs;
  const bool two_fit = read_rate * std::chrono::duration<double>(c.horizon).count() >= 2.2 * double(c.part);
  EXPECT_GE(pace["peak_reading"].get<int>(), two_fit ? c.least_at_once : 1)
      << "the line carries more than one part at a time (the storage read " << read_rate << " B/s)";
  EXPECT_LE(pace["peak_reading"].get<int>(), c.most_at_once) << "parts at once beyond what the line carries";
  const double line_secs = double(total) / c.rate;
  EXPECT_GE(secs, 0.9 * line_secs) << "the storage read faster than its rate";
  EXPECT_LE(secs, 3 * line_secs) << "the line stood idle";
  std::vector<double> rates;
  {
    std::lock_guard l(*run->events_mu);
    for (const auto& e : *run->events)
      if (!e.finished && e.bytes_per_sec > 0) rates.push_back(e.bytes_per_sec);
  }
  ASSERT_GE(rates.size(), 3u);
  std::sort(rates.begin(), rates.end());
  double median = rates[rates.size() / 2];
  EXPECT_GE(median, 0.5 * std::min(c.rate, read_rate));
  EXPECT_LE(median, 2 * c.rate);
}

INSTANTIATE_TEST_SUITE_P(Cases, ASlowLineSendsAFewPartsAtATimeAndCutsNone,
                         ::testing::ValuesIn(ASlowLineSendsAFewPartsAtATimeAndCutsNone::cases),
                         pmf::test::ByCaseName());

TEST_F(UploadTest, UserCancelEndsPartialNeverPoisoned) {
  std::vector<up::UploadFileSpec> files;
  for (int i = 0; i < 20; ++i) {
    auto s = spec("s" + std::to_string(i), dir_.write("s" + std::to_string(i), 200 * 1024 + i, i), 1 << 20);
    files.push_back(s);
  }
  for (int i = 0; i < 8; ++i)
    files.push_back(spec("m" + std::to_string(i), dir_.write("m" + std::to_string(i), 150 * 1024, 50 + i)));
  // The multipart files' parts never get an answer and never time out:
  // only the cancel can end their transfers. The single-PUT files are up
  // before it comes.
  farm().add_fault(
      {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "/m"}, {"hang", true}});
  auto run = engine(files);
  run->orch->storage_stall_limit = std::chrono::hours(1);
  auto fut = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, files); });
  // Every multipart file has a part at the storage.
  farm().wait_for_requests([&](const json& all) {
    std::set<std::string> moving;
    for (const auto& r : all) {
      std::string path = r["path"];
      auto at = path.find("/" + prefix_ + "/m");
      if (r["method"] == "PUT" && at != std::string::npos) moving.insert(path.substr(at));
    }
    return moving.size() == 8;
  });
  // and every single-PUT file is up (they go beside the multipart ones).
  for (int waited = 0; run->orch->progress->files_done.load() < 20 && waited < 3000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(run->orch->progress->files_done.load(), 20u);
  run->orch->cancel.request_stop();
  // A cancel cuts the transfers short: the run ends while the storage still
  // holds every part unanswered (nothing else could end them).
  auto result = fut.get();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(object_meta(prefix_ + "/m" + std::to_string(i)).is_null());
  EXPECT_EQ(result.state.kind, RunKind::incomplete_retryable);
  EXPECT_EQ(result.state.failed, 8u);
  EXPECT_NE(result.failed_reason, "uploads.poisoned");
  EXPECT_EQ(run->orch->untyped.load(), 0u);
  for (int i = 0; i < 8; ++i) {
    auto row = store_->select_upload_job(prefix_ + "/m" + std::to_string(i));
    if (row) {
      EXPECT_EQ(row->attempts, 0) << "a cancel is no attempt";
    }
  }
  EXPECT_EQ(pmf::transport::outcome_text(run->last_event().outcome), "partial");
  EXPECT_TRUE(farm().control_ok("GET", "/mpus")["mpus"].empty()) << "cancelled uploads are aborted";
  farm().control_ok("DELETE", "/faults");
}

// Whatever ends a run, its last progress message adds up: files done, failed
// and skipped make the total, and a run that is not complete names its first
// reason and the keys it left out.
namespace {
struct OutcomesCountsAndReasonsAgreeCase {
  const char* name;
  json fault;
  const char* outcome;
  std::uint32_t done;
  std::optional<std::string> reason;  // nullopt: any, but present
};
}  // namespace

class OutcomesCountsAndReasonsAgree : public UploadTest,
                                      public ::testing::WithParamInterface<OutcomesCountsAndReasonsAgreeCase> {
 public:
  using Case = OutcomesCountsAndReasonsAgreeCase;
  static inline std::vector<Case> cases = {
      // Storage acknowledges every PUT but keeps nothing: the farm's
      // completion reports them missing, however often they go again.
      {"lying ack",
       {{"server", "s3"}, {"method", "PUT"}, {"status", 200}, {"headers", {{"ETag", "\"x\""}}}},
       "partial",
       0,
       "uploads.keys-missing"},
      {"signing 500 for good",
       {{"path", "/uploads/sign-batch"}, {"status", 500}, {"json", {{"message", "boom"}}}},
       "failed",
       0,
       std::nullopt},
      {"storage 503 for good", {{"server", "s3"}, {"method", "PUT"}, {"status", 503}}, "failed", 0, std::nullopt},
      // Every byte is up, but the farm holds the space's lease for another
      // holder: the starter learns why the run was not confirmed.
      {"lease held elsewhere",
       {{"path_prefix", "/uploads/complete"}, {"status", 409}, {"json", {{"message", "uploads.project-locked"}}}},
       "sync-deferred",
       20,
       "uploads.project-locked"},
  };
};

TEST_P(OutcomesCountsAndReasonsAgree, Each) {
  const Case& c = GetParam();
  std::vector<up::UploadFileSpec> files;
  for (int i = 0; i < 20; ++i)
    files.push_back(spec("f" + std::to_string(i), dir_.write("f" + std::to_string(i), 3000 + i, 60 + i)));
  json fault = c.fault;
  if (fault.value("server", "api") == "s3") fault["path_prefix"] = "/pmf-emu-bucket/" + prefix_ + "/";
  farm().add_fault(fault);
  auto run = engine(files);
  auto result = up::run_project_upload(*run->orch, files);
  auto last = run->last_event();
  EXPECT_EQ(pmf::transport::outcome_text(last.outcome), c.outcome);
  EXPECT_EQ(last.files_completed, c.done);
  EXPECT_EQ(last.files_completed + last.failed + last.skipped, last.total_files);
  ASSERT_TRUE(last.failed_reason.has_value());
  if (c.reason) {
    EXPECT_EQ(last.failed_reason, c.reason);
  }
  EXPECT_EQ(last.omitted_keys.size(), last.failed) << "every key not done is named";
  EXPECT_EQ(result.failed_reason, last.failed_reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, OutcomesCountsAndReasonsAgree,
                         ::testing::ValuesIn(OutcomesCountsAndReasonsAgree::cases), pmf::test::ByCaseName());

class KeyTheFarmReportsMissingIsUploadedAgainInTheRun : public UploadTest,
                                                        public ::testing::WithParamInterface<const char*> {
 public:
  void TearDown() override { ::unsetenv("PMF_PMFSPACES_COMPLETE_PAGED"); }
};

// A key the farm does not hold goes again within the run, whether its row
// said it was done (an object deleted since) or storage answered a PUT it
// did not keep; the run ends complete, its figures whole.
TEST_P(KeyTheFarmReportsMissingIsUploadedAgainInTheRun, Each) {
  const char* paged = GetParam();
  ::setenv("PMF_PMFSPACES_COMPLETE_PAGED", paged, 1);
  auto files = std::vector{spec("gone.bin", dir_.write("gone.bin", 4000, 4))};
  EXPECT_EQ(up::run_project_upload(*engine(files)->orch, files).state.kind, RunKind::complete);
  auto cli = farm().api_client();
  httplib::Headers h{{"Authorization", "Bearer " + token_}};
  ASSERT_EQ(cli->Delete("/api/v2/aws/objects", h, json{{"key", files[0].key}}.dump(), "application/json")->status, 200);
  auto second = up::run_project_upload(*engine(files)->orch, files);
  EXPECT_EQ(second.state.kind, RunKind::complete);
  EXPECT_FALSE(object_meta(files[0].key).is_null());
  auto row = store_->select_upload_job(files[0].key);
  EXPECT_TRUE(row && row->is(pmf::state::UploadJobState::complete));

  std::vector<up::UploadFileSpec> many;
  for (int i = 0; i < 20; ++i)
    many.push_back(spec("lied" + std::to_string(i), dir_.write("lied" + std::to_string(i), 3000 + i, 60 + i)));
  farm().add_fault({{"server", "s3"},
                    {"method", "PUT"},
                    {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "/lied"},
                    {"status", 200},
                    {"headers", {{"ETag", "\"x\""}}},
                    {"count", 2}});
  auto run = engine(many);
  auto result = up::run_project_upload(*run->orch, many);
  EXPECT_EQ(result.state.kind, RunKind::complete) << up::debug_text(result.state);
  const auto last = run->last_event();
  EXPECT_EQ(pmf::transport::outcome_text(last.outcome), "complete");
  EXPECT_EQ(last.files_completed, 20u);
  EXPECT_EQ(last.bytes_completed, last.total_bytes);
  for (const auto& f : many) EXPECT_FALSE(object_meta(f.key).is_null()) << f.key;
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyTheFarmReportsMissingIsUploadedAgainInTheRun, ::testing::Values("1", "0"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           const auto& paged = info.param;
                           return pmf::test::case_name(paged);
                         });

// A create answer that is cut, or a passing refusal, is retried; an upload
// that the lost answer opened is given back, so the farm keeps none open.
namespace {
struct CutOrTransientCreateIsRetriedAndLeavesNoOpenUploadCase {
  const char* name;
  json fault;
};
}  // namespace

class CutOrTransientCreateIsRetriedAndLeavesNoOpenUpload
    : public UploadTest,
      public ::testing::WithParamInterface<CutOrTransientCreateIsRetriedAndLeavesNoOpenUploadCase> {
 public:
  using Case = CutOrTransientCreateIsRetriedAndLeavesNoOpenUploadCase;
  static inline std::vector<Case> cases = {
      {"cut answer", {{"cut", true}, {"count", 1}}},
      {"503 twice", {{"status", 503}, {"json", {{"message", "busy"}}}, {"count", 2}}},
      {"500 page", {{"status", 500}, {"body", "<html>oops</html>"}, {"content_type", "text/html"}, {"count", 1}}},
  };
};

TEST_P(CutOrTransientCreateIsRetriedAndLeavesNoOpenUpload, Each) {
  const Case& c = GetParam();
  // The project's lease is taken first, so the run's creations carry its token.
  auto cell = std::make_shared<pmf::transport::upload::LeaseCell>();
  auto lock = std::make_shared<std::mutex>();
  auto first = std::vector{spec("first.bin", dir_.write("first.bin", 200 * 1024, 1))};
  ASSERT_EQ(up::run_project_upload(*engine(first, fast_tuning(), cell, lock)->orch, first).state.kind,
            RunKind::complete);
  farm().control_ok("DELETE", "/requests");
  json fault = c.fault;
  fault["path"] = "/uploads/mpu/create";
  farm().add_fault(fault);
  auto files = std::vector{spec("c.bin", dir_.write("c.bin", 200 * 1024 + 3, 2))};
  auto result = up::run_project_upload(*engine(files, fast_tuning(), cell, lock)->orch, files);
  EXPECT_EQ(result.state.kind, RunKind::complete) << result.failed_reason.value_or("");
  EXPECT_EQ(count_requests(farm(), "POST", "/uploads/mpu/create"), fault["count"].get<std::size_t>() + 1);
  EXPECT_TRUE(farm().control_ok("GET", "/mpus")["mpus"].empty());
  EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(files[0].source_path)));
}

INSTANTIATE_TEST_SUITE_P(Cases, CutOrTransientCreateIsRetriedAndLeavesNoOpenUpload,
                         ::testing::ValuesIn(CutOrTransientCreateIsRetriedAndLeavesNoOpenUpload::cases),
                         pmf::test::ByCaseName());

// The user cancels while a create is at the farm and its answer is then
// lost: the upload it opened is still found and given back.
TEST_F(UploadTest, ACreateAnswerLostAtTheUsersCancelLeavesNoOpenUpload) {
  farm().add_fault({{"path", "/uploads/mpu/create"}, {"hold", true}, {"cut", true}, {"count", 1}});
  auto files = std::vector{spec("x.bin", dir_.write("x.bin", 200 * 1024, 4))};
  auto run = engine(files);
  auto fut = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, files); });
  farm().wait_for_requests("POST", "/uploads/mpu/create", 1);
  run->orch->cancel.request_stop();
  farm().control_ok("POST", "/release-hangs");
  auto result = fut.get();
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_NE(result.outcomes[0].second.kind, Kind::complete);
  EXPECT_EQ(count_requests(farm(), "POST", "/uploads/mpu/create"), 1u) << "a cancelled run asks no more";
  auto row = store_->select_upload_job(files[0].key);
  if (row) {
    EXPECT_EQ(row->upload_id, "") << "a row left behind marks the lost create";
  } else {
    EXPECT_TRUE(farm().control_ok("GET", "/mpus")["mpus"].empty()) << "the upload the create opened is named nowhere";
  }
}

TEST_F(UploadTest, StaleOrUnlistableRowsAreReplacedAndTheirUploadsAborted) {
  auto files = std::vector{spec("r.bin", dir_.write("r.bin", 200 * 1024, 11))};
  // An open upload the farm still holds, and a row naming it with one part.
  auto created = pmf::api::mpu_create(*api_, {files[0].key, "application/octet-stream", 65536, files[0].size, {}, {}});
  pmf::state::UploadJobRow row{std::nullopt,
                               prefix_,
                               files[0].key,
                               created.upload_id,
                               65536,
                               static_cast<std::int64_t>(files[0].size),
                               std::nullopt,
                               files[0].source_path,
                               static_cast<std::int64_t>(files[0].size),
                               1,
                               std::nullopt,
                               JobState::uploading,
                               0};
  auto id = store_->insert_upload_job(row);
  store_->insert_upload_part(id, {1, "\"old\"", 1, 65536, pmf::state::UploadPartState::completed});
  farm().add_fault(
      {{"path", "/uploads/mpu/list-parts"}, {"status", 500}, {"json", {{"message", "boom"}}}, {"count", 1}});
  auto result = up::run_project_upload(*engine(files)->orch, files);
  EXPECT_EQ(result.state.kind, RunKind::complete);
  bool aborted_old = false;
  json aborts = farm().requests("/uploads/mpu/abort", "POST");
  for (const auto& r : aborts)
    if (json::parse(r["body"].get<std::string>())["uploadId"] == created.upload_id) aborted_old = true;
  EXPECT_TRUE(aborted_old);
  auto now = store_->select_upload_job(files[0].key);
  EXPECT_NE(now->upload_id, created.upload_id);
  for (const auto& p : store_->select_upload_parts(*now->id)) EXPECT_NE(p.etag, "\"old\"");
}

// A send that got up while its launch ended before the answer reached the
// ledger (the row still begun) is found in storage by the next run: counted
// done, not sent again. A row begun for other bytes is sent.
namespace {
struct ASendWhoseAnswerWasLostIsFoundInStorageNotSentAgainCase {
  const char* name;
  std::size_t size;  // one PUT, or parts of 64 KiB
  bool rewritten;    // the file holds other bytes of the same size now
};
}  // namespace

class ASendWhoseAnswerWasLostIsFoundInStorageNotSentAgain
    : public UploadTest,
      public ::testing::WithParamInterface<ASendWhoseAnswerWasLostIsFoundInStorageNotSentAgainCase> {
 public:
  using Case = ASendWhoseAnswerWasLostIsFoundInStorageNotSentAgainCase;
};

TEST_P(ASendWhoseAnswerWasLostIsFoundInStorageNotSentAgain, Each) {
  const Case& c = GetParam();
  const std::string name = std::string(c.name) + ".bin";
  const std::string path = dir_.write(name, c.size, 21);
  auto files = std::vector{spec(name, path)};
  ASSERT_EQ(up::run_project_upload(*engine(files)->orch, files).state.kind, RunKind::complete);
  store_->update_upload_job_state(*store_->select_upload_job(files[0].key)->id, JobState::uploading);
  if (c.rewritten) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    dir_.write(name, c.size, 22);
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // The row took the CRC of the bytes that went: the sent ones.
  }
  farm().control_ok("DELETE", "/requests");
  auto run = engine(files);
  auto result = up::run_project_upload(*run->orch, files);
  EXPECT_EQ(result.state.kind, RunKind::complete);
  EXPECT_EQ(count_requests(farm(), "PUT", "/" + name), c.rewritten ? 1u : 0u);
  EXPECT_EQ(count_requests(farm(), "POST", "/uploads/mpu/create"), 0u);
  EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(path)));
  EXPECT_EQ(store_->select_upload_job(files[0].key)->state, JobState::complete);
  EXPECT_EQ(run->last_event().files_completed, 1u);
  EXPECT_EQ(run->last_event().bytes_completed, c.size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ASendWhoseAnswerWasLostIsFoundInStorageNotSentAgain,
    ::testing::Values(ASendWhoseAnswerWasLostIsFoundInStorageNotSentAgainCase{"one-put", 5000, false},
                      ASendWhoseAnswerWasLostIsFoundInStorageNotSentAgainCase{"parts", 200 * 1024, false},
                      ASendWhoseAnswerWasLostIsFoundInStorageNotSentAgainCase{"one-put-rewritten", 5000, true}),
    pmf::test::ByCaseName());

// Two runs of one key in the process (a page upload nested in a resumed
// one): the second gives the stored upload up and its create answer is
// lost, yet its clean-up leaves the upload the first run is sending to.
TEST_F(UploadTest, CleanUpLeavesTheUploadAnotherLiveRunHolds) {
  const std::string path = dir_.write("k.bin", 200 * 1024, 6);
  auto files = std::vector{spec("k.bin", path)};
  // The first run's four parts wait at the storage.
  farm().add_fault({{"server", "s3"},
                    {"method", "PUT"},
                    {"path_prefix", "/pmf-emu-bucket/" + files[0].key},
                    {"hold", true},
                    {"count", 4}});
  auto first = engine(files);
  // All four at once, whatever rate the held bodies let the pacer measure.
  first->orch->pacer.opening_bytes = 1ULL << 30;
  auto held = std::async(std::launch::async, [&] { return up::run_project_upload(*first->orch, files); });
  farm().wait_for_requests("PUT", "/k.bin", 4);
  const std::string theirs = store_->select_upload_job(files[0].key)->upload_id;
  farm().add_fault(
      {{"path", "/uploads/mpu/list-parts"}, {"status", 500}, {"json", {{"message", "boom"}}}, {"count", 1}});
  farm().add_fault({{"path", "/uploads/mpu/create"}, {"cut", true}, {"count", 1}});
  auto second = engine(files);
  auto result = up::run_project_upload(*second->orch, files);
  EXPECT_EQ(result.state.kind, RunKind::complete) << result.failed_reason.value_or("");
  for (const auto& r : farm().requests("/uploads/mpu/abort", "POST"))
    EXPECT_NE(json::parse(r["body"].get<std::string>())["uploadId"], theirs) << "the live run's upload was aborted";
  farm().control_ok("POST", "/release-hangs");
  auto theirs_result = held.get();
  ASSERT_EQ(theirs_result.outcomes.size(), 1u);
  EXPECT_EQ(theirs_result.outcomes[0].second.kind, Kind::complete) << up::debug_text(theirs_result.outcomes[0].second);
  EXPECT_TRUE(farm().control_ok("GET", "/mpus")["mpus"].empty()) << "the lost create's upload was given back";
  EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(path)));
}

TEST_F(UploadTest, UnsafeFarmAnswersAreRefused) {
  // A signed URL over plain http: no byte goes there, no query reaches a text.
  auto files = std::vector{spec("h.bin", dir_.write("h.bin", 300, 3))};
  farm().add_fault(
      {{"path", "/uploads/sign-batch"},
       {"status", 200},
       {"json",
        {{"data", {{"urls", {{{"key", files[0].key}, {"url", "http://127.0.0.1:1/x?X-Amz-Signature=secret"}}}}}}}}});
  auto result = up::run_project_upload(*engine(files)->orch, files);
  EXPECT_EQ(result.outcomes[0].second.kind, Kind::unsent);
  farm().control_ok("DELETE", "/faults");
  // A creation answered for another key fails the file and gives the upload back.
  auto big = std::vector{spec("k.bin", dir_.write("k.bin", 200 * 1024, 3))};
  farm().add_fault({{"path", "/uploads/mpu/create"},
                    {"status", 200},
                    {"json", {{"data", {{"upload_id", "mpu_other"}, {"key", prefix_ + "/elsewhere"}}}}}});
  auto r2 = up::run_project_upload(*engine(big)->orch, big);
  EXPECT_EQ(r2.outcomes[0].second.kind, Kind::unsent);
  EXPECT_EQ(count_requests(farm(), "PUT", "/elsewhere"), 0u);
  // One key twice in a run is refused when the run is planned.
  auto dup = std::vector{files[0], files[0]};
  try {
    engine(dup);
    FAIL() << "duplicate key accepted";
  } catch (const pmf::command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::uploads_duplicate_key);
  }
}

// Part URLs that leave the checksum out of their signed headers: the parts
// go without it (storage would refuse it), once each.
class PartsCarryTheChecksumHeaderOnlyWhenTheirUrlSignsIt : public UploadTest,
                                                           public ::testing::WithParamInterface<bool> {
 public:
};

TEST_P(PartsCarryTheChecksumHeaderOnlyWhenTheirUrlSignsIt, Each) {
  bool signed_checksum = GetParam();
  farm().control_ok("POST", "/presign/options", {{"part_checksum_signed", signed_checksum}});
  std::string path = dir_.write("c.bin", 200 * 1024 + 5, 31);
  auto files = std::vector{spec("c.bin", path)};
  auto result = up::run_project_upload(*engine(files)->orch, files);
  EXPECT_EQ(result.state.kind, RunKind::complete) << result.failed_reason.value_or("");
  std::size_t puts = 0, with_header = 0;
  const json sent = farm().control_ok("GET", "/requests?server=s3&method=PUT");
  for (const auto& r : sent["requests"]) {
    ++puts;
    for (const auto& h : r["headers"])
      if (h[0].get<std::string>() == "x-amz-checksum-crc32") ++with_header;
  }
  EXPECT_EQ(puts, up::part_count(200 * 1024 + 5, files[0].part_size)) << "each part once";
  EXPECT_EQ(with_header, signed_checksum ? puts : 0u);
  EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(path)));
}

INSTANTIATE_TEST_SUITE_P(Cases, PartsCarryTheChecksumHeaderOnlyWhenTheirUrlSignsIt, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           const auto& signed_checksum = info.param;
                           return pmf::test::case_name(signed_checksum ? "signed" : "not signed");
                         });

TEST_F(UploadTest, TwoRunsShareOneLeaseHeartbeatKeepsItReleaseEnds) {
  farm().control_ok("POST", "/leases", {{"ttl_secs", 60}});
  pmf::transport::upload::SharedLeaseRegistry registry;
  auto a = pmf::transport::upload::join_shared_lease(registry, prefix_, "");
  auto b = pmf::transport::upload::join_shared_lease(registry, prefix_, "");
  up::LeaseHeartbeat beat(api_, prefix_, a->cell(), pmf::platform::system_clock(), 200ms);
  auto fa = std::vector{spec("la.bin", dir_.write("la.bin", 200 * 1024, 1))};
  auto fb = std::vector{spec("lb.bin", dir_.write("lb.bin", 200 * 1024, 2))};
  auto ra = engine(fa, fast_tuning(), a->cell(), a->project_lock());
  EXPECT_EQ(up::run_project_upload(*ra->orch, fa).state.kind, RunKind::complete);
  // Past the farm's ttl (its storage clock moved on): only heartbeats keep
  // the lease. Wait for one that the farm took after the move.
  farm().control_ok("POST", "/clock", {{"s3_offset_secs", 120}});
  std::uint64_t moved_at = 0;
  for (const auto& r : farm().requests()) moved_at = std::max(moved_at, r["seq"].get<std::uint64_t>());
  farm().wait_for_requests([&](const json& all) {
    std::size_t beats = 0;
    bool after = false;
    for (const auto& r : all)
      if (r["path"].get<std::string>().find("/uploads/lease/heartbeat") != std::string::npos) {
        ++beats;
        after = after || r["seq"].get<std::uint64_t>() > moved_at;
      }
    return after && beats >= 3;
  });
  auto rb = engine(fb, fast_tuning(), b->cell(), b->project_lock());
  EXPECT_EQ(up::run_project_upload(*rb->orch, fb).state.kind, RunKind::complete);
  auto token = a->cell()->get();
  ASSERT_TRUE(token);
  EXPECT_EQ(b->cell()->get(), token) << "one lease for both runs";
  EXPECT_GE(count_requests(farm(), "POST", "/uploads/lease/heartbeat"), 3u);
  // Another token is refused while the lease is kept alive.
  try {
    pmf::api::mpu_create(*api_, {prefix_ + "/x", "application/octet-stream", 1, 1, prefix_ + "/", "someone-else"});
    ADD_FAILURE() << "project-locked expected";
  } catch (const pmf::command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::uploads_project_locked);
  }
  EXPECT_TRUE(pmf::api::release_upload_lease(*api_, prefix_ + "/", *token));
  EXPECT_TRUE(farm().control_ok("POST", "/leases")["leases"].empty());
}

namespace {

// Messages logged at or above info by the engine while alive.
class EngineLog {
 public:
  EngineLog() {
    pmf::log::testing::set_capture([this](const pmf::log::testing::CapturedEvent& e) {
      std::lock_guard l(mu_);
      lines_.push_back(e.message);
    });
  }
  ~EngineLog() { pmf::log::testing::set_capture({}); }
  bool has(std::string_view part) const {
    std::lock_guard l(mu_);
    for (const auto& m : lines_)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace

namespace {
struct CompleteAnsweredConditionallyCountsDoneAndGivesItsUploadBackCase {
  const char* name;
  json answer;
  Kind outcome;
  JobState row_state;
  bool aborted;  // our multipart upload given back at once
};
}  // namespace

class CompleteAnsweredConditionallyCountsDoneAndGivesItsUploadBack
    : public UploadTest,
      public ::testing::WithParamInterface<CompleteAnsweredConditionallyCountsDoneAndGivesItsUploadBackCase> {
 public:
  using Case = CompleteAnsweredConditionallyCountsDoneAndGivesItsUploadBackCase;
  static inline std::vector<Case> cases = {
      {"409 conditional-conflict",
       {{"status", 409}, {"json", {{"message", "uploads.conditional-conflict"}}}},
       Kind::complete,
       JobState::complete,
       true},
      {"412",
       {{"status", 412}, {"json", {{"message", "precondition failed"}}}},
       Kind::complete,
       JobState::complete,
       true},
      // Not a peer's object: the parts stay at the farm for the next run to complete.
      {"409 project-locked",
       {{"status", 409}, {"json", {{"message", "uploads.project-locked"}}}},
       Kind::unsent,
       JobState::unsent,
       false},
  };
};

TEST_P(CompleteAnsweredConditionallyCountsDoneAndGivesItsUploadBack, Each) {
  const Case& c = GetParam();
  auto files = std::vector{spec("c.bin", dir_.write("c.bin", 200 * 1024, 21))};
  // The peer's object the farm kept.
  farm().control_ok("POST", "/objects", {{"key", files[0].key}, {"body", "peer"}});
  json fault = c.answer;
  fault["path"] = "/uploads/mpu/complete";
  farm().add_fault(fault);
  EngineLog log;
  auto run = engine(files);
  auto result = up::run_project_upload(*run->orch, files);
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_EQ(result.outcomes[0].second.kind, c.outcome) << up::debug_text(result.outcomes[0].second);
  auto row = store_->select_upload_job(files[0].key);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, c.row_state);
  bool aborted = false;
  for (const auto& r : farm().requests("/uploads/mpu/abort", "POST"))
    if (json::parse(r["body"].get<std::string>())["uploadId"] == row->upload_id) aborted = true;
  EXPECT_EQ(aborted, c.aborted);
  EXPECT_EQ(farm().control_ok("GET", "/mpus")["mpus"].empty(), c.aborted);
  EXPECT_EQ(log.has("conditional rejection"), c.aborted);
  EXPECT_EQ(object_meta(files[0].key)["size"], 4) << "the peer's object stays";
}

INSTANTIATE_TEST_SUITE_P(Cases, CompleteAnsweredConditionallyCountsDoneAndGivesItsUploadBack,
                         ::testing::ValuesIn(CompleteAnsweredConditionallyCountsDoneAndGivesItsUploadBack::cases),
                         pmf::test::ByCaseName());

namespace {
enum class Extra { none, quota, digest, locked };
struct UntypedFailuresPoisonTheRunOnlyPastOneTenthOfTwentyAttemptedCase {
  const char* name;
  int ok, untyped;
  Extra extra;  // one more file failing with a message key
  RunKind state;
  std::uint32_t failed;
  std::optional<std::string> reason;
};
}  // namespace

class UntypedFailuresPoisonTheRunOnlyPastOneTenthOfTwentyAttempted
    : public UploadTest,
      public ::testing::WithParamInterface<UntypedFailuresPoisonTheRunOnlyPastOneTenthOfTwentyAttemptedCase> {
 public:
  using Case = UntypedFailuresPoisonTheRunOnlyPastOneTenthOfTwentyAttemptedCase;
  // The untyped files meet storage's 500: told as its kind, and counted as a
  // failure without a kind, since it says nothing of the file.
  static inline std::vector<Case> cases = {
      {"20 attempted, 3 untyped", 17, 3, Extra::none, RunKind::failed, 3, "uploads.poisoned"},
      {"20 attempted, 2 untyped: not over the tenth", 18, 2, Extra::none, RunKind::incomplete_retryable, 2,
       "transfers.storage-error"},
      {"19 attempted, all untyped: too few", 0, 19, Extra::none, RunKind::incomplete_retryable, 19,
       "transfers.storage-error"},
      {"quota refusal stays the reason", 16, 3, Extra::quota, RunKind::failed, 4, "uploads.quota-exceeded"},
      {"fatal key stays the reason", 16, 3, Extra::digest, RunKind::failed, 4, "aws.bad-digest"},
      {"another tolerable key gives way", 16, 3, Extra::locked, RunKind::failed, 4, "uploads.poisoned"},
  };
};

TEST_P(UntypedFailuresPoisonTheRunOnlyPastOneTenthOfTwentyAttempted, Each) {
  const Case& c = GetParam();
  // Sizes fall from the keyed file to the good ones, so with one file at a
  // time the keyed file's signing requests come first.
  std::vector<up::UploadFileSpec> files;
  std::size_t size = 4000;
  auto add = [&](const std::string& name) {
    files.push_back(spec(name, dir_.write(name, size, static_cast<unsigned>(size))));
    --size;
  };
  if (c.extra != Extra::none) add("keyed.bin");
  // A signing batch's failure reaches its files as text only, so the
  // farm's refusals come from the keyed file's own multipart creation.
  if (c.extra == Extra::quota || c.extra == Extra::locked) files[0].part_size = 2000;
  for (int i = 0; i < c.untyped; ++i) add("bad-" + std::to_string(i) + ".bin");
  for (int i = 0; i < c.ok; ++i) add("ok-" + std::to_string(i) + ".bin");
  farm().add_fault({{"server", "s3"},
                    {"method", "PUT"},
                    {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "/bad-"},
                    {"status", 500},
                    {"body", "boom"}});
  const int attempts = static_cast<int>(fast_tuning().retry.max_attempts);
  if (c.extra == Extra::quota)
    farm().add_fault({{"path", "/uploads/mpu/create"},
                      {"status", 403},
                      {"json", {{"message", "storage quota exceeded"}}},
                      {"count", attempts}});
  if (c.extra == Extra::locked)
    farm().add_fault({{"path", "/uploads/mpu/create"},
                      {"status", 409},
                      {"json", {{"message", "uploads.project-locked"}}},
                      {"count", attempts}});
  if (c.extra == Extra::digest)
    farm().add_fault({{"server", "s3"},
                      {"method", "PUT"},
                      {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "/keyed"},
                      {"status", 400},
                      {"body", "bad"}});
  up::UploadTuning tuning = fast_tuning();
  tuning.file_concurrency = 1;
  tuning.single_put_concurrency = 1;
  EngineLog log;
  auto run = engine(files, tuning);
  auto result = up::run_project_upload(*run->orch, files);
  EXPECT_EQ(run->orch->untyped.load(), static_cast<std::uint64_t>(c.untyped));
  EXPECT_EQ(result.state.kind, c.state) << up::debug_text(result.state);
  EXPECT_EQ(result.failed_reason, c.reason);
  auto last = run->last_event();
  EXPECT_EQ(last.failed, c.failed);
  EXPECT_EQ(last.failed_reason, c.reason);
  bool poisoned = c.state == RunKind::failed;
  EXPECT_EQ(log.has("PROJECT POISONED"), poisoned && c.extra != Extra::digest)
      << "the poisoning line is left out when a file already failed";
  EXPECT_EQ(
      farm().requests("/uploads/complete", "POST").size() + farm().requests("/uploads/complete/commit", "POST").size(),
      0u)
      << "a run with files not up never completes";
}

INSTANTIATE_TEST_SUITE_P(Cases, UntypedFailuresPoisonTheRunOnlyPastOneTenthOfTwentyAttempted,
                         ::testing::ValuesIn(UntypedFailuresPoisonTheRunOnlyPastOneTenthOfTwentyAttempted::cases),
                         pmf::test::ByCaseName());

// Which files share a signing batch depends on how many may run at once,
// never on how quickly each one starts: the window is far longer than the
// run may take, so only a batch that every seated file has joined goes. The
// files after those in flight at the start are signed ahead, in one batch.
TEST_F(UploadTest, SinglePutBatchGoesOnceEveryFileInFlightHasJoined) {
  struct Case {
    std::uint64_t at_once;
    std::vector<std::size_t> batches;  // sizes, smallest first
  };
  for (const Case& c : std::vector<Case>{{8, {8}}, {3, {3, 5}}}) {
    SCOPED_TRACE(c.at_once);
    farm().control_ok("DELETE", "/requests");
    std::vector<up::UploadFileSpec> files;
    for (int i = 0; i < 8; ++i) {
      std::string name = "w" + std::to_string(c.at_once) + "-" + std::to_string(i);
      files.push_back(spec(name, dir_.write(name, 3000, i)));
    }
    up::UploadTuning tuning = fast_tuning();
    tuning.file_concurrency = c.at_once;
    tuning.single_put_concurrency = c.at_once;
    auto run = engine(files, tuning);
    run->uploader->single_window = 20s;
    auto started = std::chrono::steady_clock::now();
    auto result = up::run_project_upload(*run->orch, files);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(result.state.kind, RunKind::complete);
    std::vector<std::size_t> sizes;
    for (const auto& b : farm().requests("/uploads/sign-batch", "POST"))
      sizes.push_back(json::parse(b["body"].get<std::string>())["files"].size());
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, c.batches);
  }
}

// A single PUT's begun row is stored before its body goes (a kill must not
// leave a stored file without a row): a ledger that another connection
// holds locked holds the PUTs, and once it is let go every row is stored,
// complete with its CRC, by the time the run ends.
TEST_F(UploadTest, ABusyLedgerHoldsTheSinglePutsAndTheRunEndsWithEveryRowStored) {
  std::vector<up::UploadFileSpec> files;
  for (int i = 0; i < 12; ++i) {
    std::string name = "busy-" + std::to_string(i);
    files.push_back(spec(name, dir_.write(name, 2000, 40 + i)));
  }
  pmf::state::ConnectOptions opts;
  opts.path = dir_.file("ledger" + std::to_string(ledgers_) + ".sqlite3");
  auto holder = pmf::state::Connection::open(opts);
  holder->exec_batch("BEGIN IMMEDIATE");
  auto run = engine(files);
  auto done = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, files); });
  // Held well within the ledger's lock wait, so no row is given up.
  std::this_thread::sleep_for(1s);
  std::size_t bodies = 0;
  for (const auto& r : farm().requests())
    if (r["method"] == "PUT" && r["path"].get<std::string>().find("/proj/busy-") != std::string::npos) ++bodies;
  EXPECT_EQ(bodies, 0u) << "a body went before its row was stored";
  holder->exec_batch("ROLLBACK");
  auto result = done.get();
  EXPECT_EQ(result.state.kind, RunKind::complete) << up::debug_text(result.state);
  for (const auto& f : files) {
    auto row = store_->select_upload_job(f.key);
    ASSERT_TRUE(row) << f.key;
    EXPECT_EQ(row->state, JobState::complete) << f.key;
    EXPECT_EQ(row->full_object_crc, crc_of_file(f.source_path)) << f.key;
  }
}

// At a farm far away a small file costs its PUT alone: the files after the
// first ones in flight are signed ahead in batches, each file once, every
// batch before the PUTs of its files; a file that tries again signs anew.
TEST_F(UploadTest, SmallFilesAreSignedAheadOnceAndOnlyForTheirBytes) {
  constexpr int kFiles = 100;
  std::vector<up::UploadFileSpec> files;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "ahead-" + std::to_string(i);
    files.push_back(spec(name, dir_.write(name, 2000 + i, 50 + i)));
  }
  up::UploadTuning tuning = fast_tuning();
  tuning.single_put_concurrency = 4;
  tuning.file_concurrency = 2;
  auto run = engine(files, tuning);
  // The first PUT of one file is refused: its retry signs anew.
  farm().add_fault({{"server", "s3"},
                    {"method", "PUT"},
                    {"path_prefix", "/pmf-emu-bucket/" + files[70].key},
                    {"status", 503},
                    {"body", "busy"},
                    {"count", 1}});
  farm().control_ok("DELETE", "/requests");
  auto result = up::run_project_upload(*run->orch, files);
  ASSERT_EQ(result.state.kind, RunKind::complete);
  std::map<std::string, int> signed_times;
  std::map<std::string, std::int64_t> signed_at, first_put_at;
  std::size_t batches = 0;
  for (const auto& r : farm().requests()) {
    const std::string path = r["path"];
    if (r["method"] == "POST" && path.ends_with("/uploads/sign-batch")) {
      ++batches;
      const json body = json::parse(r["body"].get<std::string>());
      for (const auto& f : body["files"]) {
        const std::string key = f["key"].get<std::string>();
        ++signed_times[key];
        signed_at.emplace(key, r["seq"].get<std::int64_t>());
      }
    } else if (r["server"] == "s3" && r["method"] == "PUT") {
      first_put_at.emplace(path.substr(std::string("/pmf-emu-bucket/").size()), r["seq"].get<std::int64_t>());
    }
  }
  for (const auto& f : files) {
    const int expected = f.key == files[70].key ? 2 : 1;
    EXPECT_EQ(signed_times[f.key], expected) << f.key;
    ASSERT_TRUE(first_put_at.count(f.key)) << f.key;
    EXPECT_LT(signed_at[f.key], first_put_at[f.key]) << f.key;
  }
  // The four that start at once, then 96 ahead in batches of 64, and the
  // retry's own; a batch of the first four may leave before the slowest of
  // them joins. One file at a time would take some 25.
  EXPECT_LE(batches, 8u) << "each file signed on its own";
  for (const auto& f : files) EXPECT_FALSE(object_meta(f.key).is_null()) << f.key;
}

// Signing ahead keeps up with many small files only if a signing round
// trip and the reading of the next batch overlap: while one batch waits at
// the farm, the next one goes, and every file is still signed once.
TEST_F(UploadTest, TheNextBatchIsSignedWhileOneWaitsAtTheFarm) {
  std::vector<up::UploadFileSpec> files;
  for (int i = 0; i < 130; ++i) {
    std::string name = "overlap-" + std::to_string(i);
    files.push_back(spec(name, dir_.write(name, 100 + i, 200 + i)));
  }
  auto run = engine(files);
  farm().control_ok("DELETE", "/requests");
  farm().add_fault({{"method", "POST"}, {"path", "/uploads/sign-batch"}, {"hold", true}, {"count", 1}});
  auto is_signing = [](const json& r) {
    return r["method"] == "POST" && r["path"].get<std::string>().ends_with("/uploads/sign-batch");
  };
  auto signings = [&](const json& all) { return std::count_if(all.begin(), all.end(), is_signing); };
  bool overlapped = false;
  {
    up::SignAhead ahead(*run->orch, files, 0, files.size());
    // Released before the signing ends, however the wait went.
    struct Release {
      const pmf::test::FarmEmulatorProcess& farm;
      ~Release() { farm.control_ok("POST", "/release-hangs"); }
    } release{farm()};
    try {
      farm().wait_for_requests([&](const json& all) { return signings(all) >= 2; }, 30s);
      overlapped = true;
    } catch (const std::exception&) {
      // Told below: the second batch waited for the first one's answer.
    }
  }
  EXPECT_TRUE(overlapped) << "the next batch waited for the farm's answer to the last one";
  // The lane's end may stop it before the last batch: none is signed twice.
  std::map<std::string, int> signed_times;
  for (const auto& r : farm().requests())
    if (is_signing(r)) {
      const json body = json::parse(r["body"].get<std::string>());
      for (const auto& f : body["files"]) ++signed_times[f["key"].get<std::string>()];
    }
  EXPECT_GE(signed_times.size(), 128u);
  for (const auto& [key, times] : signed_times) EXPECT_EQ(times, 1) << key;
}

// A URL signed ahead serves one attempt of bytes of the checksum it signs:
// asked for other bytes, or a second time, the batching signs anew.
TEST_F(UploadTest, UrlSignedAheadServesOnlyItsBytesAndOnce) {
  struct Case {
    const char* name;
    const char* asked_checksum;
    bool served_ahead;
  };
  for (const Case& c : std::vector<Case>{{"same bytes", "AAAAAA==", true}, {"other bytes", "AAAAAQ==", false}}) {
    SCOPED_TRACE(c.name);
    const std::string key = prefix_ + "/taken-" + c.name;
    auto run = engine({});
    auto signed_urls = up::sign_single_batch(*run->uploader, {{key, "AAAAAA=="}});
    ASSERT_EQ(signed_urls.size(), 1u);
    const std::string ahead_url = signed_urls[0].url;
    up::keep_signed_ahead(*run->uploader, up::claim_signing_ahead(*run->uploader, {key}), {{key, "AAAAAA=="}},
                          signed_urls);
    farm().control_ok("DELETE", "/requests");
    const std::string first = up::sign_single_url(*run->uploader, key, c.asked_checksum, {});
    // The signature covers the checksum: a URL of other bytes differs.
    if (c.served_ahead)
      EXPECT_EQ(first, ahead_url);
    else
      EXPECT_NE(first, ahead_url);
    EXPECT_EQ(farm().requests("/uploads/sign-batch", "POST").size(), c.served_ahead ? 0u : 1u);
    (void)up::sign_single_url(*run->uploader, key, c.asked_checksum, {});
    EXPECT_EQ(farm().requests("/uploads/sign-batch", "POST").size(), c.served_ahead ? 1u : 2u);
  }
}

// The bytes the signing ahead read for a small file's checksum serve its
// send only while the file is as it was then: one written since goes with
// what it holds when its send begins, under that checksum, also when its
// size and time are put back (`cp -p`, `touch -r`) or another file of them
// is renamed over it.
TEST_F(UploadTest, BytesReadAheadServeOnlyAFileThatWasNotWrittenSince) {
  enum class Write : std::uint8_t { none, later_time, time_put_back, renamed_over };
  struct Case {
    const char* name;
    Write write;
    bool rewritten = true;
  };
  for (const Case& c : std::vector<Case>{{"unchanged", Write::none, false},
                                         {"rewritten", Write::later_time},
                                         {"time-put-back", Write::time_put_back},
                                         {"renamed-over", Write::renamed_over}}) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("read-ahead-") + c.name;
    std::string path = dir_.write(name, 1024, 31);
    auto files = std::vector{spec(name, path)};
    auto run = engine(files);
    farm().control_ok("DELETE", "/requests");
    {
      up::SignAhead ahead(*run->orch, files, 0, files.size());
      farm().wait_for_requests([](const json& all) { return !all.empty(); }, 30s);
    }
    ASSERT_EQ(farm().requests("/uploads/sign-batch", "POST").size(), 1u);
    if (c.rewritten) {
      struct stat before {};
      ASSERT_EQ(::stat(path.c_str(), &before), 0);
      const std::string written =
          c.write == Write::renamed_over ? dir_.write(name + ".new", 1024, 32) : dir_.write(name, 1024, 32);
      timespec times[2] = {before.st_atim, before.st_mtim};
      if (c.write == Write::later_time) times[1].tv_sec += 2;
      ASSERT_EQ(::utimensat(AT_FDCWD, written.c_str(), times, 0), 0);
      if (c.write == Write::renamed_over) {
        ASSERT_EQ(::rename(written.c_str(), path.c_str()), 0);
      }
      struct stat after {};
      ASSERT_EQ(::stat(path.c_str(), &after), 0);
      ASSERT_EQ(after.st_size, before.st_size);
      if (c.write != Write::later_time) {
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      }
    }
    auto result = up::run_project_upload(*run->orch, files);
    ASSERT_EQ(result.outcomes.size(), 1u);
    EXPECT_EQ(result.outcomes[0].second.kind, Kind::complete) << up::debug_text(result.outcomes[0].second);
    EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(path)));
    // The URL signed ahead went with the bytes it signs; other bytes sign anew.
    EXPECT_EQ(farm().requests("/uploads/sign-batch", "POST").size(), c.rewritten ? 2u : 1u);
  }
}

// A file waiting for the URL being signed ahead for it gives up at the
// user's cancel, however long that signing takes.
TEST_F(UploadTest, ACancelEndsTheWaitForAUrlSignedAhead) {
  const std::string key = prefix_ + "/ahead-cancelled";
  auto run = engine({});
  farm().control_ok("DELETE", "/requests");
  const auto claimed = up::claim_signing_ahead(*run->uploader, {key});
  ASSERT_EQ(claimed.size(), 1u);
  std::stop_source cancel;
  auto waiter = std::async(std::launch::async,
                           [&] { return up::sign_single_url(*run->uploader, key, "AAAAAA==", cancel.get_token()); });
  EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout) << "the file did not wait for the URL signed ahead";
  cancel.request_stop();
  const bool ended = waiter.wait_for(10s) == std::future_status::ready;
  // Whatever happened, the claim ends so that the waiter can return.
  up::keep_signed_ahead(*run->uploader, claimed, {}, {});
  EXPECT_TRUE(ended) << "the cancel did not end the wait";
  EXPECT_THROW(waiter.get(), pmf::util::Error);
  EXPECT_TRUE(farm().requests("/uploads/sign-batch", "POST").empty()) << "a cancelled file still asked for a URL";
}

// The first attempt of a single PUT sends the bytes its checksum was taken
// from; a retry reads the file again and refuses bytes that no longer match,
// even when size and modification time were kept: the file goes again from
// its new bytes, under their own checksum.
TEST_F(UploadTest, SinglePutRetryRereadsAndSendsBytesThatChangedUnderItAgain) {
  std::string path = dir_.write("s.bin", 5000, 11);
  auto files = std::vector{spec("s.bin", path)};
  farm().add_fault({{"server", "s3"},
                    {"method", "PUT"},
                    {"path_prefix", "/pmf-emu-bucket/" + prefix_ + "/"},
                    {"hang", true},
                    {"count", 1}});
  auto run = engine(files);
  auto fut = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, files); });
  while (count_requests(farm(), "PUT", "/s.bin") == 0) std::this_thread::sleep_for(2ms);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  dir_.write("s.bin", 5000, 12);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  farm().control_ok("DELETE", "/faults");  // the held PUT's connection drops: the attempt fails
  auto result = fut.get();
  ASSERT_EQ(result.outcomes.size(), 1u);
  EXPECT_EQ(result.outcomes[0].second.kind, Kind::complete) << up::debug_text(result.outcomes[0].second);
  EXPECT_EQ(store_->select_upload_job(files[0].key)->state, JobState::complete);
  EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(path)));
  EXPECT_EQ(count_requests(farm(), "PUT", "/s.bin"), 2u) << "the changed bytes went once, under their own checksum";
}

// A file written to while it is sent, in one PUT or in parts, is sent again
// from what it holds then, under a new upload of its own, so the cloud ends
// with the file's own bytes and the run's figures with its new size; bytes
// rewritten under the same size and time show as the part's bad digests and
// are a change of the file too. A file written to at every send is not sent
// after a few, with its own words, and stays unsent for the next start; the
// cloud then holds a version of it only when an earlier send got up, and
// the words say so.
namespace {
enum class Change { rewrite, append, same_stamp };
struct AFileWrittenToWhileItIsSentIsSentAgainCase {
  const char* name;
  std::size_t size;  // one PUT, or three parts of 64 KiB
  int changes;       // sends during which the file is written to
  bool up;
  std::optional<std::size_t> puts;  // storage PUTs of the file in all, where the line does not decide
  Change how = Change::rewrite;
  const char* reason = nullptr;  // of the file left unsent
};
}  // namespace

class AFileWrittenToWhileItIsSentIsSentAgain
    : public UploadTest,
      public ::testing::WithParamInterface<AFileWrittenToWhileItIsSentIsSentAgainCase> {
 public:
  using Case = AFileWrittenToWhileItIsSentIsSentAgainCase;
  static inline const Case cases[] = {
      {"one-put", 5000, 1, true, 2},
      {"parts", 150'000, 1, true, std::nullopt},
      {"parts-grown", 150'000, 1, true, std::nullopt, Change::append},
      {"parts-same-stamp", 150'000, 1, true, std::nullopt, Change::same_stamp},
      {"one-put-always", 5000, 3, false, 3, Change::rewrite, "older-version-stored"},
      {"parts-always", 150'000, 3, false, std::nullopt, Change::rewrite, "uploads.source-changed"}};
};

TEST_P(AFileWrittenToWhileItIsSentIsSentAgain, Each) {
  const Case& c = GetParam();
  const std::string name = std::string(c.name) + ".bin";
  unsigned seed = 300;  // each write of the file its own bytes
  std::string path = dir_.write(name, c.size, ++seed);
  auto files = std::vector{spec(name, path)};
  // A PUT waits for the test's release, then lands the bytes it carried
  // (or, for bytes rewritten in place, is refused as storage refuses the
  // checksum of the bytes it reads then).
  json hold = {{"server", "s3"}, {"method", "PUT"}, {"path_prefix", "/pmf-emu-bucket/" + files[0].key}, {"hold", true}};
  if (c.changes == 1) hold["count"] = 1;
  if (c.how == Change::same_stamp) hold["status"] = 400;
  farm().add_fault(hold);
  auto run = engine(files);
  auto fut = std::async(std::launch::async, [&] { return up::run_project_upload(*run->orch, files); });
  std::size_t size = c.size;
  for (int i = 1; i <= c.changes; ++i) {
    // Each send's first PUT is held while the file is written to.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (count_requests(farm(), "PUT", "/" + name) < static_cast<std::size_t>(i) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(2ms);
    if (count_requests(farm(), "PUT", "/" + name) < static_cast<std::size_t>(i)) {
      ADD_FAILURE() << "send " << i << " never came";
      break;
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    if (c.how == Change::append) {
      std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
      size += 1;
    } else if (c.how == Change::same_stamp) {
      dir_.write(name, size, ++seed);
      timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    } else {
      size = c.size + static_cast<std::size_t>(i);  // another size: the change shows whatever the clock's grain
      dir_.write(name, size, ++seed);
    }
    farm().control_ok("POST", "/release-hangs");
  }
  auto result = fut.get();
  farm().control_ok("DELETE", "/faults");
  ASSERT_EQ(result.outcomes.size(), 1u);
  const auto& out = result.outcomes[0].second;
  if (c.puts) {
    EXPECT_EQ(count_requests(farm(), "PUT", "/" + name), *c.puts);
  }
  EXPECT_TRUE(farm().control_ok("GET", "/mpus")["mpus"].empty()) << "an upload of older bytes stayed open";
  auto last = run->last_event();
  auto row = store_->select_upload_job(files[0].key);
  if (c.up) {
    EXPECT_EQ(out.kind, Kind::complete) << up::debug_text(out) << " " << last.failed_reason.value_or("");
    EXPECT_EQ(object_meta(files[0].key)["crc32"], up::checksum_text(crc_of_file(path)))
        << "the cloud keeps bytes the file no longer holds";
    EXPECT_EQ(pmf::transport::outcome_text(last.outcome), "complete");
    EXPECT_EQ(last.total_bytes, size);
    EXPECT_EQ(last.bytes_completed, size);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, JobState::complete);
  } else {
    EXPECT_EQ(out.kind, Kind::unsent) << up::debug_text(out);
    EXPECT_EQ(pmf::transport::outcome_text(last.outcome), "partial");
    EXPECT_EQ(last.failed, 1u);
    EXPECT_EQ(last.files_completed, 0u);
    EXPECT_EQ(last.bytes_completed, 0u);
    EXPECT_EQ(last.failed_reason, "uploads.source-changed");
    ASSERT_EQ(last.omitted_keys.size(), 1u);
    EXPECT_EQ(last.omitted_keys[0].reason, c.reason);
    const json stored = object_meta(files[0].key);
    EXPECT_EQ(stored.is_null(), c.reason != std::string("older-version-stored")) << stored.dump();
    // Unsent, for the next start's resume to send it again.
    ASSERT_TRUE(row) << "the file's row went, so the next start would not send it";
    EXPECT_EQ(row->state, JobState::unsent);
    EXPECT_EQ(row->attempts, 1);
    EXPECT_EQ(store_->pool().with([](pmf::state::Connection& db) {
      auto q = db.query("SELECT last_error FROM upload_jobs");
      auto r = q.next();
      return r ? r->text_at(0) : std::string();
    }),
              "uploads.source-changed");
    EXPECT_EQ(store_->jobs_pending().size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AFileWrittenToWhileItIsSentIsSentAgain,
                         ::testing::ValuesIn(AFileWrittenToWhileItIsSentIsSentAgain::cases), pmf::test::ByCaseName());
