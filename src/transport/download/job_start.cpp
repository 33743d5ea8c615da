#include "transport/download/job_start.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "command/cmd_error.hpp"
#include "log/log.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/safe_path.hpp"

namespace pmf::transport::download {

namespace fs = std::filesystem;

void to_json(util::OrderedJson& j, const DownloadStartResult& r) {
  j["job_id"] = r.job_id;
  j["total_files"] = r.total_files;
  j["total_bytes"] = r.total_bytes;
}

void reset_download_job_ledger(const state::DownloadStore& store, const std::string& job_id, const std::string& prefix,
                               const fs::path& dest) {
  std::optional<std::pair<std::string, std::string>> row =
      util::with_context("select download_job", [&] { return store.select_download_job(job_id); });
  if (!row) return;
  if (row->first == prefix && row->second == dest.string()) return;
  std::size_t files = store.select_download_files(job_id).size();
  store.delete_job_files(job_id);
  log::info(kLogTarget, "stable-id download points elsewhere now — its old ledger rows were dropped",
            {log::text("id", job_id), log::num("files", static_cast<std::uint64_t>(files))});
}

namespace {

// Bytes a file already holds on disk, allocated (a preallocated ".part"
// file holds all of its size); 0 when it is not there.
std::uint64_t allocated_bytes(const fs::path& p) {
  struct stat st {};
  if (p.empty() || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

}  // namespace

// The folder exists and the manifest is not empty; the volume holds what is
// still to write, with 5 % to spare. Answers the job's totals.
DownloadStartResult DownloadJobStart::check_folder_and_space() const {
  std::error_code ec;
  fs::create_directories(dest, ec);
  if (ec) throw command::CmdError(command::Code::downloads_dest_invalid, dest.string() + ": " + ec.message());
  if (manifest.empty())
    throw command::CmdError(command::Code::downloads_empty_selection, "nothing to download under this prefix");
  DownloadStartResult result{job_id, static_cast<std::uint32_t>(manifest.size()), 0};
  for (const auto& e : manifest) result.total_bytes += e.size;
  if (auto free = volume_free_bytes(dest)) {
    unsigned __int128 need = static_cast<unsigned __int128>(bytes_to_write()) * 105 / 100;
    if (static_cast<unsigned __int128>(*free) < need) {
      throw command::CmdError(command::Code::downloads_disk_full,
                              "need ~" + std::to_string(static_cast<std::uint64_t>(need)) +
                                  " bytes (with 5% headroom) but only " + std::to_string(*free) +
                                  " free on the target volume")
          .with_params({{"folder", dest.string()}});
    }
  }
  return result;
}

// What the run still has to write: each file's size, less what an earlier
// run of this transfer left of it on disk (the file itself once done, or
// its ".part" file).
std::uint64_t DownloadJobStart::bytes_to_write() const {
  const state::DownloadStore& store = *services.store;
  std::map<std::string, state::DownloadFileRow> rows;
  try {
    auto job = store.select_download_job(job_id);
    if (job && job->first == prefix && job->second == dest.string())
      for (auto& r : store.select_download_files(job_id)) rows.emplace(r.key, std::move(r));
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "download start: earlier rows not read — counting every file whole",
              {log::text("id", job_id), log::text("error", util::error_chain_text(e))});
  }
  std::uint64_t need = 0;
  for (const auto& e : manifest) {
    std::uint64_t held = 0;
    if (auto it = rows.find(e.key); it != rows.end() && !it->second.local_path.empty()) {
      const fs::path local(it->second.local_path);
      held = std::max(it->second.is(state::DownloadFileState::done) ? allocated_bytes(local) : 0,
                      allocated_bytes(part_path_for(local)));
    }
    need += e.size - std::min(held, e.size);
  }
  return need;
}

DestLease DownloadJobStart::lock_folder() {
  auto locked = lock_destination(std::move(on_release), dest, job_id, services.dest_locks);
  if (auto* refused = std::get_if<DestRefused>(&locked)) {
    throw command::CmdError(command::Code::downloads_already_running,
                            dest.string() + " is already being downloaded into by " + refused->holder +
                                " \u2014 try again after it finishes or is cancelled");
  }
  return std::move(std::get<DestLease>(locked));
}

// The job's row, then its run: progress, signer and the global pause.
std::shared_ptr<DownloadRunContext> DownloadJobStart::build_run(const DownloadStartResult& totals) {
  const state::DownloadStore& store = *services.store;
  // A reused id must not inherit rows that point at another folder.
  reset_download_job_ledger(store, job_id, prefix, dest);
  util::with_context("upsert download_job", [&] { store.upsert_download_job(job_id, prefix, dest.string()); });
  auto progress = new_progress_emitter(std::move(sink), totals.total_bytes, totals.total_files);
  auto signer = new_download_signer(services.sign_api, services.http, services.clock);
  auto run = build_run_context(signer, *services.byte_budget, store, progress, job_id, prefix, dest, tuning);
  if (services.global_pause) run->global_pause = services.global_pause;
  return run;
}

// Every file's row before the answer: a launch that ends right after it
// leaves the whole job to the next one's take-up.
void DownloadJobStart::write_rows(DownloadRunContext& run) {
  sort_for_run(manifest);
  run.colliding_keys = find_path_collisions(dest, prefix, manifest);
  run.rows_in_ledger = insert_rows_up_front(run, manifest);
}

// A stable-id job running again shares the earlier run's cancel flag, and a
// job listed after its start the flag reserved then; otherwise this run's
// flag is the one a cancel finds.
void DownloadJobStart::take_cancel_flag(DownloadRunContext& run) const {
  auto map = services.cancels->lock();
  if (cancel) {
    // A successor that took the entry over meanwhile keeps it.
    run.cancelled = *cancel;
    map->try_emplace(job_id, *cancel);
    return;
  }
  auto it = map->find(job_id);
  if (it != map->end() && tuning.stable_id)
    run.cancelled = it->second;
  else
    (*map)[job_id] = run.cancelled;
}

DownloadStartResult DownloadJobStart::start() && {
  DownloadStartResult result = check_folder_and_space();
  auto shared_lease = std::make_shared<DestLease>(lock_folder());
  auto run = build_run(result);
  auto guard = std::make_shared<PauseSwitchRegistry::Guard>(
      PauseSwitchRegistry::acquire(services.pauses, TransferFamily::download, job_id));
  run->job_pause = guard->sw();
  follow_pauses(*run);
  write_rows(*run);
  take_cancel_flag(*run);
  CancelsMap* cancels = services.cancels;
  spawn_run_task(services, run,
                 [run, manifest = std::move(manifest), guard, shared_lease, cancels, on_end = std::move(on_end),
                  keep_alive = services.keep_alive]() mutable {
                   RunSummary summary = run_download(std::move(manifest), *run);
                   remove_cancel_entry(*cancels, run->job_id, run->cancelled);
                   shared_lease->release();
                   guard.reset();
                   if (on_end) on_end(summary);
                 });
  return result;
}

void spawn_run_task(const DownloadServices& sv, const std::shared_ptr<DownloadRunContext>& run,
                    std::function<void()> task) {
  auto linked = [cancel = run->cancelled, task = std::move(task)](std::stop_token stop) {
    std::stop_callback on_stop(stop, [cancel]() mutable { cancel.request_stop(); });
    task();
  };
  if (sv.tasks)
    sv.tasks->spawn(std::move(linked));
  else
    util::Runtime::shared().spawn([linked = std::move(linked)] { linked({}); });
}

}  // namespace pmf::transport::download
