/*
 * Runs download tests against an emulated farm: one emulator process and one signed-in token serve
 * the whole suite, while each test gets a fresh temporary folder, ledger, HTTP client and signing
 * API. A test seeds objects through the emulator's control API, may add faults or read quirks,
 * then runs the engine through make_run or start_job. Both write to the same ledger, so a second
 * run under the same job id meets the rows the first one left. Results are read back from disk,
 * the ledger, the recorded events and the emulator's request log.
 */
#pragma once
// A farm emulator, a signed-in signer and a real ledger file for the
// download engine's tests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>

#include "state/download_store.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/signed_sign_api.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/safe_path.hpp"

namespace pmf::transport::download::test {

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The same length and seed give the same bytes in each run. The remainder is 0 to 93, so
// characters go from '!' (33) to '~' (126).
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  // Printable, so that bodies can be seeded through the JSON control API.
  for (char& c : s) c = static_cast<char>('!' + rng() % 94);
  return s;
}

inline std::string sign_in(pmf::test::FarmEmulatorProcess& farm) {
  auto cli = farm.api_client();
  auto r =
      cli->Post("/api/v2/auth/credentials", R"({"username":"demo","password":"demo-password"})", "application/json");
  if (!r || r->status != 200) throw std::runtime_error("sign-in failed");
  return nlohmann::json::parse(r->body)["data"]["token"].get<std::string>();
}

class DownloadFixture : public ::testing::Test {
 protected:
  static inline std::unique_ptr<pmf::test::FarmEmulatorProcess> farm_;
  static inline std::string token_;

  static void SetUpTestSuite() {
    // The emulator has to be up first: the CA path and the sign-in both come from it.
    farm_ = std::make_unique<pmf::test::FarmEmulatorProcess>(
        pmf::test::FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
    ::setenv("PMF_EXTRA_CA_FILE", farm_->ca_file().c_str(), 1);
    token_ = sign_in(*farm_);
  }
  static void TearDownTestSuite() { farm_.reset(); }

  void SetUp() override {
    // The emulator outlives the test, so faults, quirks and logged requests of the previous one
    // would otherwise change this one's answers and GET counts.
    farm_->control_ok("DELETE", "/faults");
    farm_->control_ok("DELETE", "/objects/read-quirks");
    farm_->control_ok("DELETE", "/requests");
    // The process id keeps parallel test processes apart, the counter the tests within one
    // process.
    dir_ = std::filesystem::temp_directory_path() /
           ("pmf-dl-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::remove_all(dir_);
    // Also creates dir_ itself, which must exist before the ledger is opened in it.
    std::filesystem::create_directories(dir_ / "dest");
    store_.emplace(state::DownloadStore::open((dir_ / "ledger.db").string()));
    http_ = util::http::build_shared_http_client();
    api_ = pmf::test::sign_api_with_token(farm_->api_base(), *http_, token_);
    services_.sign_api = api_;
    services_.http = *http_;
    // The budget, store and cancels are passed as pointers to fixture members, so a started job
    // must have ended before its test returns.
    services_.byte_budget = &budget_;
    services_.pauses = std::make_shared<PauseSwitchRegistry>();
    services_.store = &*store_;
    services_.cancels = &cancels_;
    services_.dest_locks = std::make_shared<DestLockRegistry>();
    services_.clock = pmf::platform::system_clock();
  }
  void TearDown() override {
    // The probe is not part of the fixture; one set by a test would stay for the next.
    set_free_space_probe({});
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dest() const { return dir_ / "dest"; }
  // The answer carries the object's "size" and "etag", which entry_of and left_in_progress read.
  nlohmann::json seed(const std::string& key, const std::string& body) {
    return farm_->control_ok("POST", "/objects", {{"key", key}, {"body", body}});
  }
  void quirk(nlohmann::json q) { farm_->control_ok("POST", "/objects/read-quirks", q); }
  // A storage fault of the object's GETs and a read quirk of it; either may be null.
  void disturb(const std::string& key, const nlohmann::json& fault, const nlohmann::json& read_quirk) {
    if (!fault.is_null()) {
      nlohmann::json f = fault;
      f["server"] = "s3";
      f["method"] = "GET";
      // As a prefix this also matches longer keys that begin with `key`.
      f["path_prefix"] = "/pmf-emu-bucket/" + key;
      farm_->add_fault(f);
    }
    if (!read_quirk.is_null()) {
      nlohmann::json q = read_quirk;
      q["key"] = key;
      quirk(q);
    }
  }
  // A file an earlier run of `job_id` left in progress: `part_bytes` in its .part file,
  // `done` bytes counted in the ledger.
  void left_in_progress(const std::string& job_id, const std::string& key, const nlohmann::json& seeded,
                        const std::string& part_bytes, std::int64_t done) {
    // The key "u1001/r/full.bin" lands at r/full.bin under dest().
    auto final_path = dest() / relative_key(key, "u1001/");
    std::filesystem::create_directories(final_path.parent_path());
    std::ofstream(part_path_for(final_path), std::ios::binary) << part_bytes;
    state::DownloadFileRow row;
    row.job_id = job_id;
    row.prefix = "u1001/";
    row.key = key;
    row.local_path = final_path.string();
    row.expected_size = seeded["size"].get<std::int64_t>();
    row.expected_etag = seeded["etag"].get<std::string>();
    auto id = store_->insert_download_file(row);
    // `done` may be less than the .part holds: with 1,500,000 bytes on disk and 400,000 counted,
    // the resume asks for the range from 400000.
    store_->update_bytes_done(id, done);
    store_->update_download_file_state(id, state::DownloadFileState::in_progress);
  }
  DownloadEntry entry_of(const std::string& key, const nlohmann::json& seeded, bool ranged = false) {
    DownloadEntry e = make_entry(key, seeded["etag"].get<std::string>(), seeded["size"].get<std::uint64_t>());
    // False leaves make_entry's own choice in place; it does not force a single stream.
    if (ranged) e.is_ranged = true;
    return e;
  }

  // Back-offs of no length: a jitter of 0 draws the wait's shortest end.
  static DownloadTuning fast_tuning() {
    DownloadTuning t;
    t.retry.jitter = [] { return std::uint64_t{0}; };
    // Attempts only: the tables count them (a farm away is waited for in the tests that say so).
    t.retry.away_patience = std::chrono::milliseconds(0);
    // Small chunks let modest bodies span several: 600,000 bytes make two of 262,144 and a last
    // one of 75,712.
    t.range_chunk = 256 * 1024;
    t.piece_bytes = 64 * 1024;
    return t;
  }

  // `totals`: the bytes and files the run's progress starts from.
  std::shared_ptr<DownloadRunContext> make_run(const std::string& job_id, DownloadTuning tuning = fast_tuning(),
                                               std::string prefix = "u1001/",
                                               std::pair<std::uint64_t, std::uint32_t> totals = {0, 0}) {
    // An upsert, so that calling again with the same job id continues that job.
    store_->upsert_download_job(job_id, prefix, dest().string());
    auto progress = std::make_shared<ProgressEmitter>(
        [this](const ProgressEvent& e) {
          // Events may arrive on another thread than the test's.
          std::lock_guard lk(events_mu_);
          events_.push_back(e);
        },
        totals.first, totals.second);
    auto signer = new_download_signer(api_, *http_, pmf::platform::system_clock());
    // Shorter than the 4000 ms stall some tests ask for, so such a GET is given up and fetched
    // again.
    signer->timeout = std::chrono::seconds(2);
    // Kept so that a test can change the timeout after the context is built.
    last_signer_ = signer;
    return build_run_context(signer, budget_, *store_, progress, job_id, prefix, dest(), tuning);
  }

  RunSummary run(std::vector<DownloadEntry> manifest, const std::string& job_id = "job-1",
                 DownloadTuning tuning = fast_tuning()) {
    // The context ends with this call; a test that needs first_error or the progress counters
    // calls make_run itself.
    auto ctx = make_run(job_id, tuning);
    return run_download(std::move(manifest), *ctx);
  }

  // A job started as the commands start one, with the fast tuning.
  DownloadStartResult start_job(const std::string& job_id, const std::filesystem::path& folder,
                                std::vector<DownloadEntry> manifest,
                                std::function<void(const RunSummary&)> on_end = {}) {
    // The run may go on after start() returns, so its end is learned through `on_end`. With an
    // empty sink, events_ records nothing of it.
    return DownloadJobStart{.job_id = job_id,
                            .prefix = "u1001/",
                            .dest = folder,
                            .manifest = std::move(manifest),
                            .tuning = fast_tuning(),
                            .services = services_,
                            .sink = {},
                            .on_end = std::move(on_end)}
        .start();
  }

  // Counts since the log was last cleared. An empty suffix counts each storage GET; HEADs are left
  // out.
  std::size_t s3_gets(const std::string& key_suffix) const {
    std::size_t n = 0;
    for (const auto& r : farm_->requests("", "GET"))
      if (r["server"] == "s3" && r["path"].get<std::string>().ends_with(key_suffix)) ++n;
    return n;
  }

  std::filesystem::path dir_;
  // Static because each test gets a new fixture object.
  static inline int counter_ = 0;
  std::optional<state::DownloadStore> store_;
  std::optional<util::http::Client> http_;
  std::shared_ptr<DownloadSignApi> api_;
  std::shared_ptr<DownloadSigner> last_signer_;
  util::sync::Semaphore budget_{2048};
  CancelsMap cancels_;
  DownloadServices services_;
  std::mutex events_mu_;
  std::vector<ProgressEvent> events_;
};

}  // namespace pmf::transport::download::test
