#include "transfer_commands/download/resume.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "command/cmd_error.hpp"
#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfers/handle.hpp"
#include "transfers/store.hpp"
#include "transport/download/dest_lock.hpp"
#include "transport/download/job_start.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/prefix_download.hpp"
#include "transport/pause_switches.hpp"
#include "transport/progress.hpp"
#include "transport/running.hpp"
#include "util/runtime.hpp"
#include "util/unix_time.hpp"

namespace pmf::transfer_commands::download {

using namespace transport::download;

namespace {

transfers::TransferTotals history_totals(const LedgerTotals& t) {
  return transfers::TransferTotals{t.done_bytes, t.total_bytes, t.files_done, t.files_total};
}

transport::UploadOutcome outcome_of(const LedgerTotals& t) {
  if (t.files_done >= t.files_total) return transport::UploadOutcome::complete;
  return t.files_done > 0 ? transport::UploadOutcome::partial : transport::UploadOutcome::failed;
}

// One resumed job, steerable from the answer on: its cancel flag and pause
// switch registered, its figures counted from what its ledger holds done.
struct ResumeRunJob {
  ResumeJob job;
  std::optional<transfers::TransferRow> row;
  CancelFlag cancel;
  std::optional<transport::PauseSwitchRegistry::Guard> pause;
  std::shared_ptr<transport::ProgressEmitter> progress;
  std::optional<transfers::TransferHandle> handle;
  std::optional<LedgerTotals> before;
  DestLease lease;
};

struct ResumeTask {
  std::shared_ptr<context::AppContext> ctx;
  std::shared_ptr<ResumeRunJob> job;
  DownloadServices services;
  std::function<void()> on_end;
  std::stop_token stop;  // the context's task group

  void run_job() {
    ResumeRunJob& j = *job;
    auto run =
        build_run_context(new_download_signer(services.sign_api, services.http, services.clock), *services.byte_budget,
                          *services.store, j.progress, j.job.job_id, j.job.prefix, j.job.dest_root, DownloadTuning{});
    run->global_pause = services.global_pause;
    run->cancelled = j.cancel;
    run->job_pause = j.pause->sw();
    follow_pauses(*run);
    std::stop_callback on_stop(stop, [cancel = run->cancelled]() mutable { cancel.request_stop(); });
    RunSummary summary = run_download(std::move(j.job.files), *run);
    if (j.handle) finish_row(summary.complete);
    j.lease.release();
    run.reset();
  }

  // The row ends as the run did: complete only when every file of the job is
  // done, and a run stopped by the user says so. A cancel drops the
  // unfinished files from the ledger: they still count in the row's total.
  void finish_row(bool run_complete) {
    ResumeRunJob& j = *job;
    auto after = read_ledger_totals(*services.store, j.job.job_id);
    if (!after) {
      transfers::finish_transfer_with_outcome(*j.handle, history_totals(*j.before), transport::UploadOutcome::partial);
      return;
    }
    LedgerTotals t = *after;
    if (t.files_total < j.before->files_total) {
      t.files_total = j.before->files_total;
      t.total_bytes = std::max(t.total_bytes, j.before->total_bytes);
    }
    transport::UploadOutcome outcome = outcome_of(t);
    std::optional<std::string> reason;
    if (!run_complete) {
      if (outcome == transport::UploadOutcome::complete) outcome = transport::UploadOutcome::partial;
      // A stop at quit is no one's word: the row keeps no reason.
      if (!stop.stop_requested()) reason = j.progress->snapshot().failed_reason;
    }
    transfers::finish_transfer_with_outcome(*j.handle, history_totals(t), outcome, std::move(reason));
  }

  void operator()() {
    try {
      run_job();
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "resume of a download job failed",
                {log::text("job_id", job->job.job_id), log::text("error", util::error_chain_text(e))});
    }
    transport::remove_cancel_entry(ctx->download_cancels, job->job.job_id, job->cancel);
    job->pause.reset();
    if (on_end) on_end();
  }
};

// The job's totals as its ledger holds them, with the files the run drives
// that have no row yet. Without `driven_done`, a done file the run drives
// again is left for the run to count as it finds or fetches it.
LedgerTotals job_totals(const state::DownloadStore& store, const ResumeJob& job, bool driven_done) {
  std::map<std::string, std::uint64_t> unlisted;
  for (const auto& f : job.files) unlisted.emplace(f.key, f.size);
  LedgerTotals t;
  for (const auto& r : store.select_download_files(job.job_id)) {
    auto size = static_cast<std::uint64_t>(r.expected_size);
    t.total_bytes += size;
    ++t.files_total;
    bool driven = unlisted.erase(r.key) > 0;
    if (r.is(state::DownloadFileState::done) && (driven_done || !driven)) {
      t.done_bytes += size;
      ++t.files_done;
    }
  }
  for (const auto& [key, size] : unlisted) {
    t.total_bytes += size;
    ++t.files_total;
  }
  return t;
}

std::string last_segment(const std::string& prefix) {
  std::string p = prefix;
  while (!p.empty() && p.back() == '/') p.pop_back();
  auto at = p.rfind('/');
  return at == std::string::npos ? p : p.substr(at + 1);
}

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
    log::warn(kLogTarget, "transfers: could not read the download ledger for a resumed job's row",
              {log::text("job_id", job_id), log::text("error", util::error_chain_text(e))});
    return std::nullopt;
  }
}

void finish_from_ledger(const transfers::TransferHandle& row, const state::DownloadStore& store,
                        const std::string& job_id) {
  if (auto t = read_ledger_totals(store, job_id))
    transfers::finish_transfer_with_outcome(row, history_totals(*t), outcome_of(*t));
}

void to_json(util::OrderedJson& j, const ResumedDownloads& r) {
  j["resumed"] = r.job_ids;
  j["runs"] = util::OrderedJson::array();
  for (const auto& run : r.runs)
    j["runs"].push_back({{"jobId", run.job_id}, {"label", run.label}, {"paused", run.paused}});
}

namespace {

// The ledger's jobs with files pending, or cut off in the last day.
std::vector<state::DownloadJobRef> unfinished_jobs(const state::DownloadStore& store) {
  std::vector<state::DownloadJobRef> jobs = store.select_jobs_with_pending();
  std::set<std::string> pending_ids;
  for (const auto& j : jobs) pending_ids.insert(j.job_id);
  for (auto& j : store.select_jobs_with_recent_done(util::unix_now_secs() - 86'400, /*cut_off_only=*/true))
    if (!pending_ids.count(j.job_id)) jobs.push_back(std::move(j));
  return jobs;
}

// Those of the account's space that no run of this process drives, each
// with the files to drive again: the unfinished ones, the recent done ones
// (the run reads them back against their checksums), and every done one
// that is gone or cut short, which starts over.
std::vector<ResumeJob> pick_jobs(const state::DownloadStore& store, const std::vector<state::DownloadJobRef>& jobs,
                                 const std::string& space, const std::set<std::string>& running) {
  std::vector<ResumeJob> picked;
  for (const auto& j : jobs) {
    if (!j.prefix.starts_with(space) || running.count(j.job_id)) continue;
    auto rows = util::with_context("select download_files", [&] { return store.select_download_files(j.job_id); });
    std::set<std::string> recent = store.select_done_files_to_reverify(j.job_id);
    ResumeJob job{j.job_id, j.prefix, std::filesystem::path(j.dest_root), {}};
    refetch_lost_done_files(store, j.job_id, rows);
    for (const auto& r : rows) {
      if (!left_to_fetch(r) && !(r.is(state::DownloadFileState::done) && recent.count(r.key))) continue;
      job.files.push_back(
          DownloadEntry{r.key, r.expected_etag, static_cast<std::uint64_t>(r.expected_size), r.is_ranged});
    }
    if (!job.files.empty()) picked.push_back(std::move(job));
  }
  return picked;
}

// Interrupted rows of the account whose job holds not one file in the
// ledger (a launch ended before it wrote them), each with its job, and not
// driven by any run here.
std::vector<std::pair<transfers::TransferRow, state::DownloadJobRef>> rows_without_files(
    const state::DownloadStore& store, const std::vector<transfers::TransferRow>& history,
    const std::set<std::string>& running) {
  std::vector<std::pair<transfers::TransferRow, state::DownloadJobRef>> out;
  for (const auto& row : history) {
    if (row.state != transfers::TransferState::interrupted || !row.engine_id || running.count(*row.engine_id)) continue;
    auto job = store.select_download_job(*row.engine_id);
    if (!job || row.prefix != job->first || row.dest != job->second) continue;
    if (store.has_download_files(*row.engine_id)) continue;
    out.push_back({row, state::DownloadJobRef{*row.engine_id, job->first, job->second}});
  }
  return out;
}

// Jobs a launch left while they listed that no history row names (its
// writer had not written the row yet), each with its job, not driven here.
std::vector<state::DownloadJobRef> listing_jobs_without_rows(const state::DownloadStore& store,
                                                             const std::vector<transfers::TransferRow>& history,
                                                             const std::set<std::string>& running) {
  std::vector<state::DownloadJobRef> out;
  for (auto& job : store.select_listing_jobs()) {
    if (running.count(job.job_id)) continue;
    const bool has_row = std::ranges::any_of(history, [&](const auto& row) { return row.engine_id == job.job_id; });
    if (!has_row) out.push_back(std::move(job));
  }
  return out;
}

// Each such row's job listed again, as its start listed it; a row of chosen
// keys cannot be, since the choice is not known here: it settles as failed
// rather than offer a resume that finds nothing. A listing that fails
// leaves the row for a later take-up; storage that cannot serve it yet is
// asked again on `clock`, as a start's listing is.
std::vector<ResumeJob> list_again(const transfers::TransfersRecorder& recorder, const std::optional<std::string>& owner,
                                  const api::ApiClient& client, const api::StsSession& sts,
                                  const std::vector<std::pair<transfers::TransferRow, state::DownloadJobRef>>& rows,
                                  const std::vector<state::DownloadJobRef>& unrecorded, const std::string& space,
                                  const std::shared_ptr<const platform::Clock>& clock) {
  std::vector<ResumeJob> listed;
  auto list = [&](const state::DownloadJobRef& job) {
    try {
      listed.push_back(ResumeJob{job.job_id, job.prefix, std::filesystem::path(job.dest_root),
                                 fetch_download_manifest(client, sts, job.prefix, answering_listing_policy(clock))});
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "an interrupted download without files could not be listed again — left for later",
                {log::text("job_id", job.job_id), log::text("error", util::error_chain_text(e))});
    }
  };
  // Only a folder start marks its job listing: never a run of chosen keys.
  for (const auto& job : unrecorded)
    if (job.prefix.starts_with(space)) list(job);
  for (const auto& [row, job] : rows) {
    if (!job.prefix.starts_with(space) || !owner || !recorder.store()) continue;
    auto asked = recorder.store()->select_transfer_entries(row.id, *owner);
    if (asked && asked->second) {
      transfers::TransferTotals t{0, row.bytes_total, 0, row.files_total};
      if (auto h = transfers::begin_resumed_transfer(recorder, row, owner, t))
        transfers::finish_transfer_with_outcome(*h, t, transport::UploadOutcome::failed,
                                                command::code_string(command::Code::downloads_manifest_failed));
      continue;
    }
    list(job);
  }
  return listed;
}

// One job made steerable before the answer: its row reopened (held, when
// its row was paused as the launch ended), its figures counted from its
// ledger, its pause switch and cancel flag registered (the ledger and the
// cancel flags are the services').
std::shared_ptr<ResumeRunJob> prepare_job(const transfers::TransfersRecorder& recorder, ResumeJob job,
                                          const std::vector<transfers::TransferRow>& history,
                                          const std::optional<std::string>& owner, const DownloadServices& services,
                                          const JobProgressSink& on_progress) {
  auto j = std::make_shared<ResumeRunJob>();
  const std::string id = job.job_id;
  const std::string dest_text = job.dest_root.string();
  for (const auto& row : history)
    if (row.engine_id == id && row.prefix == job.prefix && row.dest == dest_text) {
      j->row = row;
      break;
    }
  LedgerTotals counted = job_totals(*services.store, job, false);
  if (j->row) {
    j->before = job_totals(*services.store, job, true);
    j->handle = transfers::begin_resumed_transfer(recorder, *j->row, owner, history_totals(*j->before));
  } else if ((j->handle =
                  begin_folder_download_row(recorder,
                                            folder_download_row(describe_download_target(job.prefix, job.dest_root),
                                                                false, id, job.prefix, dest_text),
                                            owner))) {
    // Killed before its row was written: the run is listed from its ledger.
    j->before = job_totals(*services.store, job, true);
    const transfers::TransferTotals t = history_totals(*j->before);
    transfers::set_transfer_totals(*j->handle, t.bytes_total, t.files_total);
  }
  // Each job tells its own figures under its id; its history row hears them
  // as they go, and its end from the ledger.
  transport::ProgressSink sink = [on_progress, id, handle = j->handle](const transport::ProgressEvent& e) {
    if (on_progress) on_progress(id, e);
    if (handle && !e.finished) transfers::report_transfer_progress(*handle, transfers::transfer_report_of(e));
  };
  j->progress = transport::new_progress_emitter(std::move(sink), counted.total_bytes, counted.files_total);
  j->progress->bytes_done.store(counted.done_bytes);
  j->progress->files_done.store(counted.files_done);
  j->pause = transport::PauseSwitchRegistry::acquire(services.pauses, transport::TransferFamily::download, id);
  if (j->row && j->row->paused) {
    j->pause->sw()->set(true);
    if (j->handle && recorder.is_recording()) recorder.send(transfers::msg::Paused{id, true});
  }
  (*services.cancels->lock())[id] = j->cancel;
  j->job = std::move(job);
  return j;
}

}  // namespace

ResumedDownloads download_resume_all(const std::shared_ptr<context::AppContext>& ctx_ptr, JobProgressSink on_progress,
                                     std::function<void()> on_end) {
  auto& ctx = *ctx_ptr;
  // Another process on this data folder takes these jobs up: none here.
  if (!context::claim_take_up(ctx)) return {};
  auto owner = transfer_commands::ledger::transfers_owner_id(ctx.transfers_recorder, ctx.api.get());
  std::set<std::string> running;
  {
    auto map = ctx.download_cancels.lock();
    for (const auto& [id, flag] : *map) running.insert(id);
  }
  std::vector<state::DownloadJobRef> jobs = unfinished_jobs(ctx.download_store);
  auto history =
      transfers::select_resumable_transfers(ctx.transfers_recorder, owner,
                                            {transfers::TransferKind::output, transfers::TransferKind::folder,
                                             transfers::TransferKind::autodl, transfers::TransferKind::keys});
  auto without_files = rows_without_files(ctx.download_store, history, running);
  auto unrecorded = listing_jobs_without_rows(ctx.download_store, history, running);
  if ((jobs.empty() && without_files.empty() && unrecorded.empty()) || !ctx.api) return {};
  auto key = api::current_account_key(*ctx.api);
  if (!key) return {};
  api::ApiClient pinned = api::pin_client_to_account(*ctx.api, *key);
  api::StsSession sts;
  std::string space;
  try {
    sts = api::fetch_sts_session(pinned);
    space = api::ensure_trailing_slash(sts.prefix);
  } catch (const std::exception&) {
    // Without storage credentials nothing can be resumed now; the next start tries again.
    return {};
  }
  std::vector<ResumeJob> picked = pick_jobs(ctx.download_store, jobs, space, running);
  for (auto& job : list_again(ctx.transfers_recorder, owner, pinned, sts, without_files, unrecorded, space, ctx.clock))
    picked.push_back(std::move(job));
  ResumedDownloads resumed;
  if (picked.empty()) return resumed;

  DownloadServices services = download_services(ctx_ptr, pinned);
  for (auto& job : picked) {
    // The folder before the row: a job whose folder another run writes is
    // not taken up, and its row stays as it was for a later take-up.
    auto locked = lock_destination({}, job.dest_root, job.job_id, services.dest_locks);
    if (!std::holds_alternative<DestLease>(locked)) continue;
    transfers::remember_engine_owner(ctx.engine_owners, job.job_id, *key);
    auto j = prepare_job(ctx.transfers_recorder, std::move(job), history, owner, services, on_progress);
    j->lease = std::move(std::get<DestLease>(locked));
    resumed.job_ids.push_back(j->job.job_id);
    resumed.runs.push_back(ResumedDownloadRun{
        j->job.job_id, j->row && j->row->label ? *j->row->label : last_segment(j->job.prefix), j->pause->sw()->get()});
    ResumeTask task{ctx_ptr, std::move(j), services, on_end, {}};
    ctx.tasks.spawn([task = std::move(task)](std::stop_token stop) mutable {
      task.stop = std::move(stop);
      task();
    });
  }
  return resumed;
}

ResumedDownloads download_resume_all_for_page(const std::shared_ptr<context::AppContext>& ctx,
                                              std::shared_ptr<command::ipc::PageChannel> on_progress) {
  return download_resume_all(ctx, [on_progress](const std::string& job_id, const transport::ProgressEvent& e) {
    if (!on_progress) return;
    util::OrderedJson m = transport::to_json(e);
    m["jobId"] = job_id;
    try {
      on_progress->send(m);
    } catch (const std::exception&) {
      // A page that cannot take progress must not stop the download.
    }
  });
}

}  // namespace pmf::transfer_commands::download
