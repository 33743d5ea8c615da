/*
 * Gives the upload tests a shared fixture that drives the real upload engine against an emulated
 * farm and storage. The emulator and HTTP client live for the whole suite, while sign-in, resume
 * store and folder are made anew for each test. A test writes a file, describes it with spec,
 * hands the specs to engine and runs the orchestrator it gets back. Progress messages land in the
 * TestRun under its mutex, and the helpers ask the emulator afterwards what it received.
 */
#pragma once
// One emulator per suite, the demo account signed in, a fresh ledger and
// project folder per test, and an engine built the way a starter builds it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "state/resume_store.hpp"
#include "support/farm_emulator_process.hpp"
#include "transport/upload/engine.hpp"
#include "transport/upload/farm_api.hpp"
#include "transport/upload/integrity.hpp"
#include "util/http/client.hpp"

namespace pmf::test {

using nlohmann::json;
namespace up = pmf::transport::upload;

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp writes the chosen name over the six X's in place, so it needs this writable string
    // and not a temporary's c_str().
    std::string tmpl = (std::filesystem::temp_directory_path() / "pmf-upload-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes `size` pseudo-random bytes (seeded) and answers the path.
  std::string write(const std::string& name, std::size_t size, unsigned seed = 1) const {
    std::string bytes(size, '\0');
    // The standard fixes mt19937's sequence, so a seed gives the same bytes on every run;
    // different seeds keep files of equal size apart.
    std::mt19937 gen(seed);
    for (auto& c : bytes) c = static_cast<char>(gen());
    // The temporary stream closes at the end of this statement, so the bytes are flushed before
    // the caller gets the path.
    std::ofstream(file(name), std::ios::binary) << bytes;
    return file(name);
  }

 private:
  std::filesystem::path path_;
};

// How many requests of `method` the farm saw whose path holds `path_part`.
inline std::size_t count_requests(const FarmEmulatorProcess& farm, const std::string& method,
                                  const std::string& path_part) {
  // Each recorded request counts, so a part sent twice adds two. The path is matched as a
  // substring: "/line" takes in "/line0.bin" and "/line1.bin" together.
  std::size_t n = 0;
  json all = farm.control_ok("GET", "/requests");
  for (const auto& r : all["requests"])
    if (r["method"] == method && r["path"].get<std::string>().find(path_part) != std::string::npos) ++n;
  return n;
}

inline std::uint32_t crc_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return up::crc32_update(0, b.data(), b.size());
}

// A run's engine with its cells; events are kept in order.
struct TestRun {
  // Shared pointers, so that a test can give the cell and lock of one run to another through
  // engine's arguments.
  std::shared_ptr<transport::upload::LeaseCell> cell = std::make_shared<transport::upload::LeaseCell>();
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  std::shared_ptr<up::MultipartUploader> uploader;
  std::unique_ptr<up::UploadOrchestrator> orch;
  std::shared_ptr<std::vector<pmf::transport::ProgressEvent>> events =
      std::make_shared<std::vector<pmf::transport::ProgressEvent>>();
  // When each event reached the sink.
  std::shared_ptr<std::vector<std::chrono::steady_clock::time_point>> times =
      std::make_shared<std::vector<std::chrono::steady_clock::time_point>>();
  // Guards both events and times; hold it to read either while the run may still be sending.
  std::shared_ptr<std::mutex> events_mu = std::make_shared<std::mutex>();
  pmf::transport::ProgressEvent last_event() const {
    std::lock_guard l(*events_mu);
    // Needs at least one event: back() on an empty vector is undefined.
    return events->back();
  }
};

class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The emulator has to be up first, because the two variables below are filled from its CA file
    // and its storage endpoint.
    farm_ = std::make_unique<FarmEmulatorProcess>(FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
    ::setenv("PMF_EXTRA_CA_FILE", farm_->ca_file().c_str(), 1);
    // Storage listings (the open uploads of a key) go to the emulator too.
    ::setenv("PMF_S3_ENDPOINT", farm_->s3_endpoint().c_str(), 1);
    client_ = std::make_unique<util::http::Client>(util::http::build_upload_http_client());
  }
  static void TearDownTestSuite() {
    client_.reset();
    farm_.reset();
  }
  void SetUp() override {
    // The emulator outlives the test, so what an earlier test left in it is cleared before signing
    // in.
    farm_->reset();
    auto cli = farm_->api_client();
    auto r = cli->Post("/api/v2/auth/credentials", json{{"username", "demo"}, {"password", "demo-password"}}.dump(),
                       "application/json");
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a token.
    ASSERT_TRUE(r && r->status == 200);
    token_ = json::parse(r->body)["data"]["token"];
    api_ = up::bearer_upload_api(*client_, farm_->api_base(), token_);
    store_ = std::make_unique<state::ResumeStore>(
        state::ResumeStore::open(dir_.file("ledger" + std::to_string(++ledgers_) + ".sqlite3")));
  }

  static FarmEmulatorProcess& farm() { return *farm_; }

  up::UploadFileSpec spec(const std::string& rel, const std::string& path, std::uint64_t part_size = 64 * 1024) {
    up::UploadFileSpec s;
    s.key = prefix_ + "/" + rel;
    s.source_path = path;
    s.rel = rel;
    // Read from the disk, so the file must be written before its spec is made; file_size throws
    // when it is missing.
    s.size = std::filesystem::file_size(path);
    s.part_size = part_size;
    return s;
  }

  std::unique_ptr<TestRun> engine(const std::vector<up::UploadFileSpec>& files, up::UploadTuning tuning = fast_tuning(),
                                  std::shared_ptr<transport::upload::LeaseCell> cell = nullptr,
                                  std::shared_ptr<std::mutex> lock = nullptr) {
    auto run = std::make_unique<TestRun>();
    // Without a cell or lock passed in, the run keeps the fresh ones TestRun made.
    if (cell) run->cell = cell;
    if (lock) run->lock = lock;
    run->uploader = up::new_multipart_client(api_, prefix_, run->cell, run->lock);
    run->uploader->single_window = std::chrono::milliseconds(5);
    std::uint64_t total = 0;
    for (const auto& f : files) {
      // Each file's source is registered under the same key its spec carries, and the sizes add up
      // to the total the emitter is given.
      up::register_part_source(*run->uploader, f.key, {f.source_path, f.part_size});
      total += f.size;
    }
    // The sink holds the shared pointers and not the run, so a late message still has somewhere to
    // go after the TestRun is gone.
    auto events = run->events;
    auto times = run->times;
    auto mu = run->events_mu;
    auto emitter = pmf::transport::new_progress_emitter(
        [events, times, mu](const pmf::transport::ProgressEvent& e) {
          // Both pushes happen under one lock, so times[i] always belongs to events[i].
          std::lock_guard l(*mu);
          events->push_back(e);
          times->push_back(std::chrono::steady_clock::now());
        },
        total, static_cast<std::uint32_t>(files.size()));
    run->orch = up::new_upload_orchestrator(run->uploader, api_, budget_, *store_, emitter, prefix_, run->cell, tuning);
    return run;
  }

  static up::UploadTuning fast_tuning() {
    up::UploadTuning t;
    t.retry.clock = pmf::platform::system_clock();
    t.retry.base_ms = 1;
    t.retry.max_ms = 5;
    t.retry.max_attempts = 3;
    // The waits between attempts are not what these tests look at.
    t.retry.jitter = [] { return std::uint64_t{0}; };
    return t;
  }

  json object_meta(const std::string& key) const {
    // The listing goes by prefix, so asking for "a/f1" may bring "a/f1.bin" as well; only the
    // exact key is taken.
    auto list = farm_->control_ok("GET", "/objects?prefix=" + key);
    for (const auto& o : list["objects"])
      if (o["key"] == key) return o;
    // A null json: indexing the result with ["crc32"] gives null again, so a comparison with a
    // checksum fails instead of throwing.
    return nullptr;
  }

  static inline std::unique_ptr<FarmEmulatorProcess> farm_;
  static inline std::unique_ptr<util::http::Client> client_;
  std::string token_;
  int ledgers_ = 0;
  std::shared_ptr<up::UploadApi> api_;
  // Declared before store_, so the ledger is destroyed before its folder is removed.
  TempFolder dir_;
  std::unique_ptr<state::ResumeStore> store_;
  // Must stay above budget_, which is built from it, since members are initialised in the order
  // they are declared.
  util::sync::Semaphore semaphore_{2048};
  std::shared_ptr<up::ByteBudget> budget_ = std::make_shared<up::ByteBudget>(semaphore_);
  std::string prefix_ = "u1001/proj";
};

}  // namespace pmf::test
