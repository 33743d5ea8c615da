// upload_start with 100 000 picked files against the farm emulator: the time
// until the command answers, and until the first object byte reaches the
// storage (the first PUT the emulator records), in rounds (PMF_BENCH_ROUNDS,
// at least 3), each on a database of its own.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account/account_commands.hpp"
#include "auth/keychain.hpp"
#include "bench_rows.hpp"
#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "platform/credential_store.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/run_folder.hpp"
#include "transfer_commands/upload/registries.hpp"
#include "transfer_commands/upload/upload_start.hpp"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the place of the page's progress channel: each message is dropped and reported as sent, so
// no page is needed to run the upload.
class QuietChannel final : public pmf::command::ipc::PageChannel {
 public:
  std::uint64_t id() const override { return 1; }
  bool send_text(std::string) override { return true; }
};

// Fractional milliseconds on the steady clock, so a change of the wall time during a round can't
// distort a figure.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
  // Sets the number of files written, the list handed to the command and the labels of the printed
  // rows.
  constexpr int kFiles = 100000;
  ::setenv("PMF_TEST_BINARY_DIR", PMF_BENCH_BINARY_DIR, 0);
  pmf::test::FarmEmulatorProcess farm(pmf::test::FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  ::setenv("PMF_S3_ENDPOINT", farm.s3_endpoint().c_str(), 1);

  fs::path dir = pmf::test::temp_folder("pmf-bench-start");
  json entries = json::array();
  for (int i = 0; i < kFiles; ++i) {
    // Integer division puts 1000 files in each folder: file 1234 becomes proj/d1/f1234.bin, and
    // the last, 99999, lands in d99.
    std::string rel = "proj/d" + std::to_string(i / 1000) + "/f" + std::to_string(i) + ".bin";
    fs::path p = dir / "files" / rel;
    // Only the first file of each thousand creates the folder; the 999 after it rely on that, so
    // this divisor must match the one in the path.
    if (i % 1000 == 0) fs::create_directories(p.parent_path());
    // The single byte written here must agree with the size of 1 given in the entry below.
    std::ofstream(p, std::ios::binary) << "x";
    entries.push_back({{"path", p.string()}, {"rel", rel}, {"size", 1}});
  }

  // Declared outside the rounds because the manifest timing further down uses the last round's
  // context and its database.
  std::shared_ptr<pmf::context::AppContext> ctx;
  int round = 0;
  bool every_byte_seen = true;
  auto res = pmf::bench::repeat_rounds("upload_start", pmf::bench::bench_rounds(), [&] {
    fs::path home = dir / ("round-" + std::to_string(++round));
    fs::create_directories(home);
    auto store = std::make_shared<pmf::auth::KeychainStore>(
        pmf::platform::make_file_credential_store((home / "credentials").string()));
    ctx = pmf::context::init_app_context(farm.api_base(), (home / "resume.sqlite3").string(), store,
                                         pmf::platform::system_clock());
    pmf::account::auth_login(*ctx, "demo", "demo-password", false);
    // The poll below takes any PUT in the emulator's list for this round's first byte, so the list
    // is emptied before the clock starts.
    farm.control_ok("DELETE", "/requests");

    auto t0 = Clock::now();
    pmf::transfer_commands::upload::start_upload_run(ctx, entries, std::nullopt, std::make_shared<QuietChannel>(),
                                                     nullptr);
    double answer_ms = ms_since(t0);
    // Stays at -1 when no PUT shows up within the 120 seconds, which then turns the exit status to
    // failure.
    double first_byte_ms = -1;
    while (ms_since(t0) < 120000) {
      // The figure includes this control call and up to one sleep of about 2 ms, so it is slightly
      // later than the PUT itself.
      auto puts = farm.control_ok("GET", "/requests?server=s3&method=PUT");
      if (!puts["requests"].empty()) {
        first_byte_ms = ms_since(t0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    every_byte_seen = every_byte_seen && first_byte_ms > 0;
    for (auto& [id, run] : *ctx->running_uploads.lock())
      if (run) run->cancel.request_stop();
    while (!ctx->running_uploads.lock()->empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::map<std::string, double>{{"answer ms", answer_ms}, {"first byte ms", first_byte_ms}};
  });
  std::printf("upload_start, %d entries: answer %.0f ms, first object byte on the wire %.0f ms (medians)\n", kFiles,
              res["answer ms"].median, res["first byte ms"].median);

  // Where the answer's time goes: the page's list read, one status read per
  // file, the manifest transaction.
  auto t1 = Clock::now();
  auto decoded = pmf::state::deserialize_upload_entries(entries);
  double decode_ms = ms_since(t1);
  t1 = Clock::now();
  struct stat st {};
  // The results overwrite one another in the same struct; only the time of the calls matters.
  for (const auto& e : decoded) ::stat(e.path.c_str(), &st);
  double stat_ms = ms_since(t1);
  std::vector<pmf::state::UploadRootRow> rows;
  // The rows are built before the clock is restarted, which keeps their allocation out of the
  // manifest figure.
  for (const auto& e : decoded) rows.push_back({"u1001/other/", e.path, e.rel, 1});
  t1 = Clock::now();
  ctx->resume_store.upsert_upload_roots(rows);
  double manifest_ms = ms_since(t1);
  std::printf("  of which (measured apart): entries read %.0f ms, status reads %.0f ms, manifest %.0f ms\n", decode_ms,
              stat_ms, manifest_ms);

  pmf::bench::GoalTable goals;
  const std::string row = std::to_string(kFiles) + " picked files";
  goals.add(row, "answer ms (information)", res["answer ms"], 0, pmf::bench::GoalTable::Kind::information);
  goals.add(row, "first object byte ms (information)", res["first byte ms"], 0,
            pmf::bench::GoalTable::Kind::information);
  goals.print("the upload start");
  // The context goes first because its database and credentials lie under the folder removed next.
  ctx.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The times never fail the run; only a round without a recorded PUT does.
  return every_byte_seen ? 0 : 1;
}
