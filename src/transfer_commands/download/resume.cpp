#include "transfer_commands/download/resume.hpp"

#include <limits>
#include <set>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfers/handle.hpp"
#include "transfers/store.hpp"
#include "transport/download/dest_lock.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/orchestrator.hpp"
#include "util/runtime.hpp"
#include "util/unix_time.hpp"

namespace pmf::transfer_commands::download {

using namespace transport::download;

namespace {

bool resumable_state(const state::DownloadFileRow& r) {
  using S = state::DownloadFileState;
  return r.is(S::pending) || r.is(S::in_progress) || r.is(S::verifying);
}

transfers::TransferTotals history_totals(const LedgerTotals& t) {
  return transfers::TransferTotals{t.done_bytes, t.total_bytes, t.files_done, t.files_total};
}

transport::UploadOutcome outcome_of(const LedgerTotals& t) {
  if (t.files_done >= t.files_total) return transport::UploadOutcome::complete;
  return t.files_done > 0 ? transport::UploadOutcome::partial : transport::UploadOutcome::failed;
}

struct ResumeTask {
  std::shared_ptr<context::AppContext> ctx;
  std::vector<ResumeJob> jobs;
  std::vector<transfers::TransferRow> history;
  std::optional<std::string> owner;
  DownloadServices services;
  std::shared_ptr<transport::ProgressEmitter> progress;
  std::function<void()> on_end;
  std::stop_token stop;  // the context's task group

  void run_job(ResumeJob& job) {
    auto& ctx_ref = *ctx;
    auto run = build_run_context(new_download_signer(services.sign_api, services.http), *services.byte_budget,
                                 *services.store, progress, job.job_id, job.prefix, job.dest_root, DownloadTuning{});
    run->global_pause = services.global_pause;
    std::stop_callback on_stop(stop, [cancel = run->cancelled]() mutable { cancel.request_stop(); });
    if (ctx_ref.download_cancels.lock()->count(job.job_id)) return;
    auto locked = lock_destination({}, job.dest_root, job.job_id, services.dest_locks);
    if (!std::holds_alternative<DestLease>(locked)) return;
    DestLease lease = std::move(std::get<DestLease>(locked));
    {
      auto map = ctx_ref.download_cancels.lock();
      if (map->count(job.job_id)) return;
      (*map)[job.job_id] = run->cancelled;
    }
    std::optional<transfers::TransferHandle> handle;
    std::optional<LedgerTotals> before;
    const std::string dest_text = job.dest_root.string();
    for (const auto& row : history) {
      if (row.engine_id != job.job_id || row.prefix != job.prefix || row.dest != dest_text) continue;
      before = read_ledger_totals(*services.store, job.job_id);
      if (before)
        handle = transfers::begin_resumed_transfer(ctx_ref.transfers_recorder, row, owner, history_totals(*before));
      break;
    }
    transport::PauseSwitchRegistry::Guard guard =
        transport::PauseSwitchRegistry::acquire(services.pauses, transport::TransferFamily::download, job.job_id);
    run->job_pause = guard.sw();
    follow_pauses(*run);
    // Each job reports its own end; the next one starts in flight again.
    progress->clear_run_status();
    run_download(std::move(job.files), *run);
    if (handle) {
      auto after = read_ledger_totals(*services.store, job.job_id);
      if (after)
        transfers::finish_transfer_with_outcome(*handle, history_totals(*after), outcome_of(*after));
      else
        transfers::finish_transfer_with_outcome(*handle, history_totals(*before), transport::UploadOutcome::partial);
    }
    transport::remove_cancel_entry(ctx_ref.download_cancels, job.job_id, run->cancelled);
    lease.release();
    run.reset();
  }

  void operator()() {
    for (auto& job : jobs) {
      try {
        run_job(job);
      } catch (const std::exception& e) {
        log::warn(kCmdTarget, "resume of a download job failed",
                  {log::text("job_id", job.job_id), log::text("error", util::error_chain_text(e))});
      }
    }
    if (on_end) on_end();
  }
};

}  // namespace

std::optional<LedgerTotals> read_ledger_totals(const state::DownloadStore& store, const std::string& job_id) {
  try {
    LedgerTotals t;
    for (const auto& r : store.select_download_files(job_id)) {
      auto size = static_cast<std::uint64_t>(r.expected_size);
      t.total_bytes += size;
      ++t.files_total;
      if (r.is(state::DownloadFileState::done)) {
        t.done_bytes += size;
        ++t.files_done;
      }
    }
    return t;
  } catch (const std::exception& e) {
    log::warn(kCmdTarget, "transfers: could not read the download ledger for a resumed job's row",
              {log::text("job_id", job_id), log::text("error", util::error_chain_text(e))});
    return std::nullopt;
  }
}

void to_json(util::OrderedJson& j, const ResumedDownloads& r) { j["resumed"] = r.job_ids; }

ResumedDownloads download_resume_all(const std::shared_ptr<context::AppContext>& ctx_ptr,
                                     transport::ProgressSink on_progress, std::function<void()> on_end) {
  auto& ctx = *ctx_ptr;
  const auto& store = ctx.download_store;
  auto owner = transfer_commands::ledger::transfers_owner_id(ctx);
  std::set<std::string> running;
  {
    auto map = ctx.download_cancels.lock();
    for (const auto& [id, flag] : *map) running.insert(id);
  }
  std::vector<state::DownloadJobRef> jobs = store.select_jobs_with_pending();
  {
    std::set<std::string> pending_ids;
    for (const auto& j : jobs) pending_ids.insert(j.job_id);
    for (auto& j : store.select_jobs_with_recent_done(util::unix_now_secs() - 86'400, /*cut_off_only=*/true))
      if (!pending_ids.count(j.job_id)) jobs.push_back(std::move(j));
  }
  if (jobs.empty() || !ctx.api) return {};
  auto key = api::current_account_key(*ctx.api);
  if (!key) return {};
  api::ApiClient pinned = api::pin_client_to_account(*ctx.api, *key);
  std::string space;
  try {
    space = api::ensure_trailing_slash(api::fetch_sts_session(pinned).prefix);
  } catch (const std::exception&) {
    // Without storage credentials nothing can be resumed now; the next start tries again.
    return {};
  }

  std::vector<ResumeJob> picked;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
  for (const auto& j : jobs) {
    if (!j.prefix.starts_with(space) || running.count(j.job_id)) continue;
    auto rows = util::with_context("select download_files", [&] { return store.select_download_files(j.job_id); });
    std::set<std::string> recent = store.select_done_files_to_reverify(j.job_id);
    ResumeJob job{j.job_id, j.prefix, std::filesystem::path(j.dest_root), {}};
    for (const auto& r : rows) {
      if (!resumable_state(r) && !(r.is(state::DownloadFileState::done) && recent.count(r.key))) continue;
      job.files.push_back(
          DownloadEntry{r.key, r.expected_etag, static_cast<std::uint64_t>(r.expected_size), r.is_ranged});
      std::uint64_t size = static_cast<std::uint64_t>(r.expected_size);
      total_bytes = size > std::numeric_limits<std::uint64_t>::max() - total_bytes
                        ? std::numeric_limits<std::uint64_t>::max()
                        : total_bytes + size;
      ++total_files;
    }
    if (job.files.empty()) continue;
    transfers::remember_engine_owner(ctx.engine_owners, job.job_id, *key);
    picked.push_back(std::move(job));
  }
  ResumedDownloads resumed;
  for (const auto& j : picked) resumed.job_ids.push_back(j.job_id);
  if (picked.empty()) return resumed;

  ResumeTask task;
  task.ctx = ctx_ptr;
  task.jobs = std::move(picked);
  task.history =
      transfers::select_resumable_transfers(ctx.transfers_recorder, owner,
                                            {transfers::TransferKind::output, transfers::TransferKind::folder,
                                             transfers::TransferKind::autodl, transfers::TransferKind::keys});
  task.owner = owner;
  task.services = download_services(ctx_ptr, pinned);
  task.progress = transport::new_progress_emitter(std::move(on_progress), total_bytes, total_files);
  task.on_end = std::move(on_end);
  ctx.tasks.spawn([task = std::move(task)](std::stop_token stop) mutable {
    task.stop = std::move(stop);
    task();
  });
  return resumed;
}

}  // namespace pmf::transfer_commands::download
