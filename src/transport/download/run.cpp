// A job's manifest to its terminal outcome: up to `parallel` ranged files
// and `single_stream_parallel` others at once.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>

#include "command/code_text.hpp"
#include "log/log.hpp"
#include "transport/download/finisher.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/ledger_writer.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/safe_path.hpp"
#include "transport/download/step_util.hpp"
#include "transport/failure.hpp"
#include "util/locked.hpp"
#include "util/run_bounded.hpp"
#include "util/runtime.hpp"

namespace pmf::transport::download {

namespace {
constexpr std::size_t kPresignBatch = 500;

util::Locked<std::set<std::string>>& user_cancels() {
  static util::Locked<std::set<std::string>> ids;
  return ids;
}

void discard_unfinished(DownloadRunContext& run) {
  std::vector<std::string> paths;
  try {
    paths = run.store->discard_unfinished_files(run.job_id);
  } catch (const std::exception& e) {
    log::warn(kOrchestratorLogTarget, "cancelled download's unfinished rows not removed — a resume may take them up",
              {log::text("job_id", run.job_id), log::text("error", util::error_chain_text(e))});
    return;
  }
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::remove(part_path_for(p), ec);
  }
  log::info(kOrchestratorLogTarget, "download cancelled by the user: unfinished files discarded",
            {log::text("job_id", run.job_id), log::num("files", paths.size())});
}
}  // namespace

void mark_user_cancel(const std::string& job_id) { user_cancels().lock()->insert(job_id); }

bool take_user_cancel(const std::string& job_id) { return user_cancels().lock()->erase(job_id) > 0; }

// One transaction: workers inserting a row each would contend for the write
// lock with the run's ledger writer.
bool insert_rows_up_front(DownloadRunContext& run, const std::vector<DownloadEntry>& manifest) {
  std::vector<state::DownloadFileRow> rows;
  rows.reserve(manifest.size());
  for (const auto& e : manifest) rows.push_back(new_file_row(run, e));
  try {
    run.store->insert_download_files(rows);
    return true;
  } catch (const std::exception& e) {
    log::warn(kOrchestratorLogTarget, "download rows not created up front — each file creates its own",
              {log::text("error", util::error_chain_text(e))});
    return false;
  }
}

void sort_for_run(std::vector<DownloadEntry>& m) {
  std::stable_sort(m.begin(), m.end(), [](const DownloadEntry& a, const DownloadEntry& b) {
    if (a.size != b.size) return a.size > b.size;
    return a.key < b.key;
  });
}

namespace {

// One signing request per file would serialise a run of small files on the
// signing gate: the GET URLs are signed in batches up front. A failure here
// only leaves each file to sign its own.
void presign_in_batches(DownloadRunContext& run, const std::vector<DownloadEntry>& manifest) {
  for (std::size_t i = 0; i < manifest.size(); i += kPresignBatch) {
    std::vector<std::string> keys;
    for (std::size_t j = i; j < std::min(manifest.size(), i + kPresignBatch); ++j) keys.push_back(manifest[j].key);
    try {
      sign_download_batch(*run.signer, keys, false);
    } catch (const std::exception&) {
      // Presigning only saves round trips: each file signs its own URL then.
      break;
    }
  }
}

// One file to its outcome; an error before the file reached one fails it.
FileOutcome download_file(DownloadRunContext& run, const DownloadEntry& entry) {
  if (run.is_cancelled()) return FileOutcome::unfinished;
  try {
    FileOutcome o = plan_file_download(run, entry);
    if (o == FileOutcome::done) run.store->finished_in_process().insert(run.job_id, entry.key);
    return o;
  } catch (...) {
    auto err = std::current_exception();
    auto fe = find_fetch_error(err);
    log::warn(kOrchestratorLogTarget, "download FAILED (errored before a terminal)",
              {log::text("key", entry.key),
               fe && fe->status() ? log::num("status", static_cast<std::uint64_t>(*fe->status()))
                                  : log::display("status", "none"),
               log::text("error", util::error_chain_text(err))});
    keep_first_error(run, classify_download_error(err));
    return FileOutcome::failed;
  }
}

// The keys the ledger holds done for the job; none when it cannot be read.
std::set<std::string> done_keys(const DownloadRunContext& run) {
  std::set<std::string> done;
  try {
    for (const auto& r : run.store->select_download_files(run.job_id))
      if (r.is(state::DownloadFileState::done)) done.insert(r.key);
  } catch (const std::exception& e) {
    log::warn(kOrchestratorLogTarget, "done rows not read ahead — the files go in their usual order",
              {log::text("job_id", run.job_id), log::text("error", util::error_chain_text(e))});
  }
  return done;
}

// Two lanes at once: ranged files, each with streams of its own, and the
// files of one GET; a ranged file never holds a small file's place.
void download_in_lanes(DownloadRunContext& run, const std::vector<DownloadEntry>& manifest, RunSummary& summary) {
  std::mutex results_mu;
  std::vector<std::size_t> ranged, single;
  for (std::size_t i = 0; i < manifest.size(); ++i) (manifest[i].is_ranged ? ranged : single).push_back(i);
  // Done files first in their lane: their check reads the disk only, so a
  // paused run counts them while the fetches ahead of them would wait.
  const std::set<std::string> done = done_keys(run);
  for (auto* files : {&ranged, &single})
    std::stable_partition(files->begin(), files->end(), [&](std::size_t i) { return done.count(manifest[i].key) > 0; });
  auto lane = [&](const std::vector<std::size_t>& files, std::uint64_t at_once) {
    util::run_bounded(files.size(), std::max<std::uint64_t>(1, at_once), [&](std::size_t k) {
      const std::size_t i = files[k];
      FileOutcome o = download_file(run, manifest[i]);
      std::lock_guard lk(results_mu);
      summary.results.emplace_back(manifest[i].key, o);
    });
  };
  if (ranged.empty() || single.empty()) {
    lane(ranged, run.tuning.parallel);
    lane(single, run.tuning.single_stream_parallel);
  } else {
    auto ranged_lane = util::Runtime::shared().spawn_with_result([&] { lane(ranged, run.tuning.parallel); });
    lane(single, run.tuning.single_stream_parallel);
    ranged_lane.get();
  }
}

// The run's status once every file has its outcome: complete, or partial
// with the first error (cancelled when the user stopped it).
void report_run_status(DownloadRunContext& run, RunSummary& summary) {
  for (const auto& [k, o] : summary.results)
    if (o != FileOutcome::done) ++summary.failed;
  if (summary.failed == 0) {
    summary.complete = true;
    run.progress->set_run_status(UploadOutcome::complete, 0, 0, std::nullopt, {});
    return;
  }
  std::optional<command::Code> first;
  {
    std::lock_guard lk(run.first_error_mu);
    first = run.first_error;
  }
  // A run the user stopped says so: the history shows it cancelled, not failed.
  const std::optional<std::string> reason =
      run.is_cancelled() && !(first && is_fatal_code(*first)) ? "cancelled" : command::code_string(first);
  log::warn(kOrchestratorLogTarget, "download folder finished INCOMPLETE",
            {log::text("job_id", run.job_id), log::text("prefix", run.prefix), log::num("failed", summary.failed),
             log::text("failed_reason", reason.value_or(""))});
  run.progress->set_run_status(UploadOutcome::partial, 0, summary.failed, reason, {});
}

}  // namespace

RunSummary run_download(std::vector<DownloadEntry> manifest, DownloadRunContext& run) {
  // Until the end below, a restart takes the job's recently done files up
  // again to check them: this run may be cut off after marking them done.
  util::best_effort([&] { run.store->set_job_run_ended(run.job_id, false); });
  sort_for_run(manifest);
  run.colliding_keys = find_path_collisions(run.dest_root, run.prefix, manifest);
  if (manifest.size() > 1 && !run.is_cancelled()) presign_in_batches(run, manifest);
  if (manifest.size() > 1 && !run.is_cancelled() && !run.rows_in_ledger) insert_rows_up_front(run, manifest);
  RunSummary summary;
  download_in_lanes(run, manifest, summary);
  // Verified files the finisher could not make final are left resumable.
  // Before the flush: the finisher's marks go through the ledger writer.
  for (const auto& [key, err] : run.finisher().drain()) {
    keep_first_error(run, classify_download_error(err));
    for (auto& [k, o] : summary.results)
      if (k == key) o = FileOutcome::unfinished;
  }
  run.ledger().flush();
  util::best_effort([&] { run.store->set_job_run_ended(run.job_id, true); });
  // Taken at every end, so a mark never outlives its run.
  if (take_user_cancel(run.job_id) && run.is_cancelled()) discard_unfinished(run);
  report_run_status(run, summary);
  return summary;
}

}  // namespace pmf::transport::download
