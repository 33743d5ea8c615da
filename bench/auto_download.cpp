// Automatic download, in one run:
// (a) the scan of the download root (output_dirs_scan's walk) over 1 000 job
//     folders of 50 files, some of them ".part", against
//     `find ROOT -type f ! -name '*.part' -printf '%s\n'` over the same tree
//     (same totals); then 6 000 folders with the production limits: wall
//     time and `truncated`;
// (b) the 10 000-event reconcile of live jobs with the auto-download hook
//     installed and no job ticked, against the same reconcile without it:
//     ratio, passes spawned, peak runtime threads.
//
// Each part in interleaved rounds (PMF_BENCH_ROUNDS, at least 3; 5 for the
// scan). PMF_BENCH_ONLY=a or =b runs one part.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "account/account_commands.hpp"
#include "auth/keychain.hpp"
#include "auto_download/local_output.hpp"
#include "auto_download/trigger.hpp"
#include "bench_rows.hpp"
#include "context/app_context.hpp"
#include "platform/credential_store.hpp"
#include "realtime/reconcile.hpp"
#include "state/realtime_store.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/run_folder.hpp"
#include "util/runtime.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace pmf;
using namespace pmf::util;

namespace {

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

fs::path make_temp(const char* stem) { return pmf::test::temp_folder(stem); }

// The common shape of three independent counts of one tree: what make_tree wrote, what find
// printed and what the scan answered. Only finished files belong in it; ".part" files are left out
// of both fields.
struct Totals {
  std::uint64_t files = 0, bytes = 0;
};

// Job folders "<id>_shot" of 50 files each: 45 finished (sizes 1..4 KiB,
// a third of them one level down), 5 ".part".
Totals make_tree(const fs::path& root, int folders) {
  Totals t;
  // One buffer serves every file. It must stay at least as long as the largest size below, 1024 +
  // 3071 = 4095 bytes, because write takes `size` bytes from it.
  std::string body(4096, 'x');
  for (int j = 1; j <= folders; ++j) {
    fs::path dir = root / (std::to_string(j) + "_shot");
    fs::create_directories(dir / "pass");
    for (int f = 0; f < 50; ++f) {
      bool part = f >= 45;
      // Sizes vary by folder and file but are the same in every run: job 1, file 0 gives 1024 + 50
      // = 1074 bytes.
      std::size_t size = 1024 + static_cast<std::size_t>((j * 50 + f) % 3072);
      // Files whose number divides by 3 go into "pass", so both walks have to descend. Of the 45
      // finished files that is 15, and ".part" files land on both levels too.
      fs::path p = (f % 3 == 0 ? dir / "pass" : dir) / ("f" + std::to_string(f) + (part ? ".exr.part" : ".exr"));
      std::ofstream(p, std::ios::binary).write(body.data(), static_cast<std::streamsize>(size));
      if (!part) {
        t.files += 1;
        t.bytes += size;
      }
    }
  }
  return t;
}

Totals run_find(const fs::path& root) {
  Totals t;
  std::string cmd = "find '" + root.string() + "' -type f ! -name '*.part' -printf '%s\\n'";
  FILE* p = ::popen(cmd.c_str(), "r");
  // A find that cannot start answers zero totals, which part_a then reports as different from the
  // tree it made.
  if (!p) return t;
  // Each line holds one decimal size, at most 20 digits and a newline, so one fgets call reads
  // exactly one file's line.
  char line[64];
  while (std::fgets(line, sizeof line, p)) {
    t.files += 1;
    t.bytes += std::strtoull(line, nullptr, 10);
  }
  ::pclose(p);
  return t;
}

// Both sides read a warm tree: one walk before either is timed.
void warm(const fs::path& root) { run_find(root); }

int part_a(pmf::bench::GoalTable& goals) {
  // Turns 1 only when a count or the truncated flag is wrong. A missed time limit shows in the
  // goal table and leaves the exit code alone.
  int rc = 0;
  fs::path root = make_temp("pmf-bench-autodl-a");
  Totals made = make_tree(root, 1000);
  warm(root);
  // Every folder answered, so that the totals compare with find's (the
  // command itself answers at most 500 folders).
  auto_download::Tuning all = auto_download::Tuning::production();
  all.answered_entries_cap = all.kept_folders_cap;
  Totals scan_totals, find_totals;
  bool truncated = false;
  std::vector<double> ratios, loads;
  double scan_ms = 0, find_ms = 0;
  for (std::uint64_t round = 0; round < pmf::bench::bench_rounds(5); ++round) {
    auto s0 = Clock::now();
    auto scan = auto_download::scan_output_dirs(root, all);
    auto s1 = Clock::now();
    // find runs right after the scan in the same round, so a drifting machine load weighs on both
    // sides of the ratio. Its time includes starting the shell and parsing the output.
    Totals f = run_find(root);
    auto s2 = Clock::now();
    scan_ms = ms_between(s0, s1);
    find_ms = ms_between(s1, s2);
    ratios.push_back(scan_ms / find_ms);
    loads.push_back(pmf::bench::load_now());
    std::printf("(a) round %llu: scan %.1f ms, find %.1f ms (load %.1f)\n", static_cast<unsigned long long>(round + 1),
                scan_ms, find_ms, loads.back());
    // Totals restart each round, so the comparison after the loop sees the last round's scan and
    // find, not a sum over rounds.
    scan_totals = {};
    for (const auto& e : scan.entries) {
      scan_totals.files += e.files;
      scan_totals.bytes += e.bytes;
    }
    truncated = scan.truncated;
    find_totals = f;
  }
  // Scan and find could agree and both miss files, so the count is also held against what was
  // written: 1 000 folders x 45 finished files = 45 000.
  bool same = scan_totals.files == find_totals.files && scan_totals.bytes == find_totals.bytes &&
              scan_totals.files == made.files;
  // The limit applies to the median round: ratios of 1.2, 1.3, 1.4, 1.6 and 1.7 meet 1.5 through
  // their median of 1.4.
  goals.add("(a) 1 000 job folders x 50 files", "scan/find", pmf::bench::round_figures(ratios, loads), 1.5);
  std::printf("    totals: scan %llu files %llu bytes, find %llu files %llu bytes: %s; truncated %s\n",
              static_cast<unsigned long long>(scan_totals.files), static_cast<unsigned long long>(scan_totals.bytes),
              static_cast<unsigned long long>(find_totals.files), static_cast<unsigned long long>(find_totals.bytes),
              same ? "same" : "DIFFERENT", truncated ? "yes" : "no");
  if (!same || truncated) rc = 1;
  // The error_code overload keeps a failed cleanup from throwing and losing the results.
  std::error_code ec;
  fs::remove_all(root, ec);

  // The totals of this tree are not kept: a scan cut short by its limits has nothing to compare
  // them with.
  root = make_temp("pmf-bench-autodl-a6");
  make_tree(root, 6000);
  warm(root);
  std::vector<double> big_ms;
  loads.clear();
  for (std::uint64_t round = 0; round < pmf::bench::bench_rounds(); ++round) {
    auto s0 = Clock::now();
    auto big = auto_download::scan_output_dirs(root, auto_download::Tuning::production());
    auto s1 = Clock::now();
    big_ms.push_back(ms_between(s0, s1));
    loads.push_back(pmf::bench::load_now());
    std::printf("    6 000 job folders, production limits: %.1f ms (load %.1f), %zu entries, truncated %s\n",
                big_ms.back(), loads.back(), big.entries.size(), big.truncated ? "yes" : "NO");
    // The reverse of the check on the small tree: here a scan that is not truncated fails the run,
    // since the production limits are expected to stop it.
    if (!big.truncated) rc = 1;
  }
  goals.add("(a) 6 000 job folders, production limits", "scan ms", pmf::bench::round_figures(big_ms, loads), 3200);
  fs::remove_all(root, ec);
  return rc;
}

struct ReconcileRun {
  // Both times start at the same moment. The first ends when the poll returns, the second when the
  // hook calls have ended too, so passes_ms is never the smaller.
  double reconcile_ms = 0, passes_ms = 0;
  std::size_t applied = 0;
  std::uint64_t ended = 0;     // hook calls that ended, declined at the hook or as a pass
  std::uint64_t declined = 0;  // of them, declined (at the hook or in a pass)
  std::uint64_t spawned = 0;   // of them, ended as a pass
  std::size_t peak_threads = 0;
};

// Each call builds its own home folder, database and context, so no state saved by one run reaches
// the next. The farm is shared, which lets both variants read the same events.
ReconcileRun reconcile_once(pmf::test::FarmEmulatorProcess& farm, bool with_hook) {
  fs::path home = make_temp("pmf-bench-autodl-b");
  auto creds =
      std::make_shared<auth::KeychainStore>(platform::make_file_credential_store((home / "credentials").string()));
  auto ctx = context::init_app_context(farm.api_base(), (home / "resume.sqlite3").string(), creds,
                                       pmf::platform::system_clock());
  account::auth_login(*ctx, "demo", "demo-password", false);
  // Set with and without the hook, so the trigger on the hub is the only difference between the
  // two runs.
  ctx->realtime_store.set_auto_download_config(true, (home / "out").string());
  auto hub = realtime::build_hub(ctx);
  // The counters are shared pointers captured by value: a pass that reports after the wait below
  // has given up still finds them alive.
  auto passes = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto declined = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto spawned = std::make_shared<std::atomic<std::uint64_t>>(0);
  if (with_hook) {
    auto trigger = auto_download::new_auto_download_trigger(ctx);
    trigger->observer = [passes, declined, spawned](std::int64_t, auto_download::PassOutcome o) {
      if (o == auto_download::PassOutcome::declined)
        declined->fetch_add(1);
      else
        spawned->fetch_add(1);
      // Counted last, so once `passes` reaches the awaited number, the declined and spawned counts
      // already include those calls.
      passes->fetch_add(1);
    };
    hub->autodl = trigger;
  }
  // Puts the cursor on seq 1, the single event part_b posts first, so that the batch of 10 000
  // lies beyond it.
  ctx->realtime_store.advance_realtime_cursor(1, ctx->realtime_store.lock_realtime_cursor());
  realtime::PollContext poll(ctx->api, hub, ctx->realtime_store);
  std::atomic<bool> sampling{true};
  // Starts from the current count, so a run that ends before the first sample still has a figure.
  // Only the sampler writes it afterwards, so its compare and store need no exchange loop.
  std::atomic<std::size_t> peak{Runtime::shared().threads()};
  // Samples about every 500 microseconds, so a shorter peak can go unseen. It holds references to
  // locals and must be joined before they go.
  std::thread sampler([&] {
    while (sampling) {
      std::size_t n = Runtime::shared().threads();
      if (n > peak) peak = n;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });
  ReconcileRun r;
  auto t0 = Clock::now();
  r.applied = realtime::poll_job_updates(poll);
  auto t1 = Clock::now();
  // Waits for one ended hook call per applied event, up to 120 seconds; on a timeout `ended` stays
  // short and part_b fails the run. Without the hook the counter would stay at 0, hence the
  // condition.
  if (with_hook)
    while (passes->load() < r.applied && ms_between(t1, Clock::now()) < 120'000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taken before the sampler is stopped, so that its last sleep and the join are not counted.
  auto t2 = Clock::now();
  sampling = false;
  sampler.join();
  r.reconcile_ms = ms_between(t0, t1);
  r.passes_ms = ms_between(t0, t2);
  r.ended = passes->load();
  r.declined = declined->load();
  r.spawned = spawned->load();
  r.peak_threads = peak;
  std::error_code ec;
  ctx.reset();
  fs::remove_all(home, ec);
  return r;
}

int part_b(pmf::bench::GoalTable& goals) {
  const std::uint64_t n_events = 10000, n_jobs = 1000;
  pmf::test::FarmEmulatorProcess farm({.demo = true, .extra_args = {}});
  ::setenv("PMF_EXTRA_CA_FILE", farm.ca_file().c_str(), 1);
  farm.control_ok("POST", "/jobs/events", {{"account_id", 5}, {"job_id", 1}, {"status", "JobStarted"}});  // seq 1
  json events = json::array();
  for (std::uint64_t i = 0; i < n_events; ++i) {
    // Events go round the jobs: i = 1000 is job 1 again at step 1. Each job gets ten events: one
    // JobStarted, eight InRendering and, from i = 9000 on, one Completed.
    std::int64_t job = static_cast<std::int64_t>(i % n_jobs) + 1;
    std::uint64_t step = i / n_jobs;
    std::string status = step == 0 ? "JobStarted" : i + n_jobs >= n_events ? "Completed" : "InRendering";
    events.push_back({{"account_id", 1001},
                      {"job_id", job},
                      {"status", status},
                      {"percent", double(step)},
                      {"frame", step},
                      {"total_frames", 100},
                      {"ts", 1700000000 + i}});
  }
  farm.control_ok("POST", "/jobs/events", {{"events", events}});
  std::vector<double> ratios, loads;
  int rc = 0;
  for (std::uint64_t round = 0; round < pmf::bench::bench_rounds(); ++round) {
    ReconcileRun plain = reconcile_once(farm, false);
    ReconcileRun hooked = reconcile_once(farm, true);
    // Compares the time until the poll returns, not passes_ms: the goal is what the hook adds to
    // the reconcile itself.
    ratios.push_back(hooked.reconcile_ms / plain.reconcile_ms);
    loads.push_back(pmf::bench::load_now());
    std::printf(
        "(b) round %llu, reconcile of %llu events: without the hook %.1f ms; with the hook %.1f ms (%.1f ms until "
        "every pass ended); ratio %.2f (load %.1f)\n",
        static_cast<unsigned long long>(round + 1), static_cast<unsigned long long>(n_events), plain.reconcile_ms,
        hooked.reconcile_ms, hooked.passes_ms, ratios.back(), loads.back());
    std::printf(
        "    applied %zu / %zu, hook calls ended %llu (declined %llu), passes spawned %llu, peak runtime threads "
        "%zu (without the hook %zu)\n",
        hooked.applied, plain.applied, static_cast<unsigned long long>(hooked.ended),
        static_cast<unsigned long long>(hooked.declined), static_cast<unsigned long long>(hooked.spawned),
        hooked.peak_threads, plain.peak_threads);
    // Fails when hook calls and applied events differ in number, or when the two runs did not
    // apply equally many events, which would make their ratio meaningless.
    if (hooked.ended != hooked.applied || hooked.applied != plain.applied) rc = 1;
  }
  goals.add("(b) reconcile of " + std::to_string(n_events) + " events", "with the hook / without",
            pmf::bench::round_figures(ratios, loads), 1.5);
  return rc;
}

}  // namespace

int main() {
  // Unset and empty mean the same: both parts run.
  const std::string only = std::getenv("PMF_BENCH_ONLY") ? std::getenv("PMF_BENCH_ONLY") : "";
  int rc = 0;
  pmf::bench::GoalTable goals;
  // The results are or-ed, so a failure in the first part survives a good second one, and the
  // table is still printed.
  if (only.empty() || only == "a") rc |= part_a(goals);
  if (only.empty() || only == "b") rc |= part_b(goals);
  goals.print("the automatic download");
  return rc;
}
