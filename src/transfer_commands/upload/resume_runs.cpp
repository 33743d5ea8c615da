#include "transfer_commands/upload/resume_runs.hpp"

#include <future>
#include <set>

#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transfer_commands/upload/boot_resume.hpp"
#include "transfer_commands/upload/farm_seam.hpp"
#include "transfer_commands/upload/heartbeat.hpp"
#include "transfer_commands/upload/registries.hpp"
#include "transfer_commands/upload/upload_commands.hpp"
#include "transfer_commands/upload/upload_start.hpp"
#include "transport/running.hpp"
#include "transport/upload/shared_lease.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::transfer_commands::upload {
namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::transport::cmd";
using transport::upload::UploadFileSpec;

// The row's totals as the run takes it up: its files of this run counted
// anew, the rest as the row had them done.
transfers::TransferTotals reopened_totals(const transfers::TransferRow& row, const std::vector<UploadFileSpec>& own) {
  std::uint64_t sum = 0;
  for (const auto& s : own) sum += s.size;
  const std::uint64_t count = own.size();
  transfers::TransferTotals t;
  t.bytes_done = row.bytes_total > sum ? row.bytes_total - sum : 0;
  t.bytes_total = t.bytes_done + sum;
  t.files_done = row.files_total > count ? static_cast<std::uint32_t>(row.files_total - count) : 0;
  t.files_total = t.files_done + static_cast<std::uint32_t>(count);
  return t;
}

// Whether the row owns these files of the resume (the manifest may name
// more of its files, which are up already).
bool row_owns(const transfers::TransferRow& row, const std::vector<const UploadFileSpec*>& own,
              const std::vector<transfers::TransferRow>& rows, const std::vector<std::string>& manifest_keys) {
  std::vector<std::string> keys;
  std::size_t manifest_own = 0;
  for (const auto* s : own) keys.push_back(s->key);
  for (const auto& k : manifest_keys) {
    auto at = longest_prefix_row(rows, k);
    if (at && rows[*at].id == row.id) {
      keys.push_back(k);
      ++manifest_own;
    }
  }
  const bool own_root = row.prefix && *row.prefix == common_key_folder(keys);
  const std::uint64_t remaining = row.files_total > row.files_done ? row.files_total - row.files_done : 0;
  const bool fits = manifest_own == 0 ? remaining == own.size() : remaining >= own.size();
  if (fits && own_root) return true;
  log::info(kLogTarget, "transfers: a resumed upload's files are not this row's own — not recorded",
            {log::num("row", static_cast<double>(row.id)), log::flag("own_root", own_root), log::flag("fits", fits)});
  return false;
}

}  // namespace

std::vector<ResumeRun> plan_resume_runs(const std::string& prefix, std::vector<UploadFileSpec> specs,
                                        const std::vector<transfers::TransferRow>& rows,
                                        const std::vector<std::string>& manifest_keys,
                                        const std::function<bool(const std::string&)>& taken) {
  std::map<std::int64_t, std::vector<const UploadFileSpec*>> by_row;
  std::map<std::int64_t, std::size_t> position;
  for (const auto& s : specs) {
    if (auto at = longest_prefix_row(rows, s.key)) {
      by_row[rows[*at].id].push_back(&s);
      position[rows[*at].id] = *at;
    }
  }
  std::set<const UploadFileSpec*> owned;
  std::vector<ResumeRun> out;
  for (const auto& [id, own] : by_row) {
    const transfers::TransferRow& row = rows[position[id]];
    if (!row_owns(row, own, rows, manifest_keys)) continue;
    ResumeRun run;
    // The row's own id, so that its row and its run are named alike; one
    // in use already (or none) gives way to an id of the resume's own.
    const std::string& own_id = row.engine_id.value_or("");
    run.engine_id = !own_id.empty() && own_id.rfind("resume:", 0) != 0 && !taken(own_id)
                        ? own_id
                        : "resume:" + prefix + "#" + std::to_string(row.id);
    for (const auto* s : own) {
      run.specs.push_back(*s);
      owned.insert(s);
    }
    run.totals = reopened_totals(row, run.specs);
    run.label = row.label.value_or(transfer_label_for(run.specs));
    run.paused = row.paused;
    run.row = row;
    out.push_back(std::move(run));
  }
  ResumeRun rest;
  rest.engine_id = "resume:" + prefix;
  for (const auto& s : specs) {
    if (owned.count(&s)) continue;
    rest.specs.push_back(s);
    rest.totals.bytes_total += s.size;
    ++rest.totals.files_total;
  }
  if (!rest.specs.empty()) {
    rest.label = transfer_label_for(rest.specs);
    out.push_back(std::move(rest));
  }
  return out;
}

PreparedRun prepare_resume_run(const RunSteering& on, ResumeRun run, const std::optional<std::string>& owner,
                               const std::string& account, const std::shared_ptr<const std::atomic<bool>>& shutdown) {
  PreparedRun p;
  const std::string id = run.engine_id;
  // Any "resume:" id is the resume's own, whose owner is recorded once.
  if (id.rfind("resume:", 0) != 0) transfers::remember_engine_owner(on.owners, id, account);
  std::vector<std::string> keys;
  keys.reserve(run.specs.size());
  for (const auto& s : run.specs) keys.push_back(s.key);
  p.entry = running_entry(std::stop_source(), std::move(keys), run.label);
  if (run.row) p.handle = transfers::begin_resumed_transfer(on.history, *run.row, owner, run.totals);
  p.pause = transport::PauseSwitchRegistry::acquire(on.switches, transport::TransferFamily::upload, id);
  if (run.paused) {
    p.pause->sw()->set(true);
    if (p.handle && on.history.is_recording()) on.history.send(transfers::msg::Paused{id, true});
  }
  p.progress = transport::new_progress_emitter(
      tee_to_resume_channel(on.registries, id, run_progress_sink(on.registries, id, p.handle, shutdown, p.entry)),
      run.totals.bytes_total, run.totals.files_total);
  // Counted from what the row had done, moving as the line carries bytes.
  p.progress->bytes_done.store(run.totals.bytes_done);
  p.progress->files_done.store(run.totals.files_done);
  p.progress->rate_from_wire();
  p.progress->set_pause_probe([global = on.global_pause, sw = p.pause->sw()] { return global->get() || sw->get(); });
  // Listed and attachable before the answer: the page steers it at once.
  p.entry->latest = p.progress->snapshot();
  register_running_upload(*on.registries.runs, id, p.entry);
  p.run = std::move(run);
  return p;
}

util::OrderedJson resume_run_json(const transport::PauseSwitchRegistry& switches, const std::string& engine_id,
                                  const transport::RunningUpload& entry) {
  util::OrderedJson j;
  j["jobId"] = engine_id;
  j["label"] = entry.label;
  j["files"] = entry.keys.size();
  j["paused"] = run_paused(switches, engine_id);
  return j;
}

namespace {

// A cancel that was neither a shutdown nor a sign-out: the user's own.
bool by_user(const ResumeTask& t, const PreparedRun& p) {
  return p.entry->cancel.stop_requested() && !t.shutdown->load() && !p.entry->stopped_by_sign_out.load();
}

// A run that never reached its engine's end: its row ends as its counts
// say, unless a shutdown leaves it for the next launch.
void end_row_without_engine(const ResumeTask& t, const PreparedRun& p, bool cancelled) {
  if (!p.handle || t.shutdown->load()) return;
  const auto& c = p.run.totals;
  using O = transport::UploadOutcome;
  const O outcome = c.files_done >= c.files_total ? O::complete : c.files_done == 0 ? O::failed : O::partial;
  std::optional<std::string> reason;
  if (cancelled && outcome != O::complete)
    reason = p.entry->stopped_by_sign_out.load() ? command::code_string(kSignedOutReason) : std::string("cancelled");
  transfers::finish_transfer_with_outcome(*p.handle, c, outcome, std::move(reason));
}

// One run to its end; answers whether it completed.
bool drive_run(ResumeTask& t, PreparedRun& p, const std::string& prefix, transport::upload::SharedLeaseHolder& holder) {
  context::AppContext& ctx = *t.ctx;
  const std::string& id = p.run.engine_id;
  bool complete = false;
  try {
    auto seam = upload_api_over(t.client);
    auto uploader = transport::upload::new_multipart_client(seam, prefix, holder.cell(), holder.project_lock());
    for (const auto& s : p.run.specs)
      transport::upload::register_part_source(*uploader, s.key, {s.source_path, s.part_size});
    auto budget = std::make_shared<transport::upload::ByteBudget>(ctx.byte_budget);
    auto orch =
        transport::upload::new_upload_orchestrator(uploader, seam, budget, ctx.resume_store, p.progress, prefix,
                                                   holder.cell(), transport::upload::user_upload_tuning(ctx.clock));
    orch->cancel = p.entry->cancel;
    transport::upload::with_pause_watch(*orch,
                                        std::shared_ptr<const util::sync::Watch<bool>>(t.ctx, &ctx.pause_switch));
    transport::upload::with_own_pause(*orch, p.pause->sw());
    // A stop of the whole resume reaches every run in flight.
    std::stop_callback follow(t.cancel_all, [cancel = orch->cancel]() mutable { cancel.request_stop(); });
    transport::upload::UploadRunResult result = transport::upload::run_project_upload(*orch, p.run.specs);
    complete = result.state.kind == transport::upload::UploadRunState::Kind::complete;
    settle_run_traces(ctx.resume_store, prefix, p.run.specs, complete, by_user(t, p));
  } catch (const std::exception& e) {
    log::error(kLogTarget, "upload boot-resume (" + prefix + ") errored: " + util::error_chain_text(e),
               {log::text("engine_id", id)});
    end_row_without_engine(t, p, false);
  }
  forget_running_upload(ctx.running_uploads, ctx.upload_channels, id);
  p.pause.reset();
  return complete;
}

// The runs of one prefix side by side under its lease; answers whether all
// of them completed.
bool drive_prefix(ResumeTask& t, const std::string& prefix, std::vector<PreparedRun>& runs) {
  context::AppContext& ctx = *t.ctx;
  auto holder = transport::upload::join_shared_lease(ctx.shared_leases, prefix, "");
  std::stop_source heartbeat = transport::upload::spawn_lease_heartbeat(t.client, prefix, holder->cell(), ctx.clock);
  std::vector<std::future<bool>> others;
  for (std::size_t i = 1; i < runs.size(); ++i)
    others.push_back(util::Runtime::shared().spawn_with_result(
        [&t, &p = runs[i], &prefix, &holder] { return drive_run(t, p, prefix, *holder); }));
  bool all = drive_run(t, runs.front(), prefix, *holder);
  for (auto& f : others) all = f.get() && all;
  give_back_lease(t.client, *holder, ctx.resume_store, prefix, all);
  heartbeat.request_stop();
  return all;
}

}  // namespace

void finish_upload_run(ResumeTask& t) {
  for (auto& [prefix, runs] : t.runs) {
    if (runs.empty()) continue;
    if (t.cancel_all.stop_requested()) {
      // The user cancelled the whole resume: the prefixes not started yet
      // are cancelled too, and do not come back by themselves. A shutdown
      // leaves them for the next launch.
      for (auto& p : runs) {
        if (!t.shutdown->load()) {
          settle_run_traces(t.ctx->resume_store, prefix, p.run.specs, false, true);
          end_row_without_engine(t, p, true);
        }
        forget_running_upload(t.ctx->running_uploads, t.ctx->upload_channels, p.run.engine_id);
        p.pause.reset();
      }
      continue;
    }
    try {
      drive_prefix(t, prefix, runs);
    } catch (const std::exception& e) {
      for (auto& p : runs) forget_running_upload(t.ctx->running_uploads, t.ctx->upload_channels, p.run.engine_id);
      log::error(kLogTarget, "upload boot-resume (" + prefix + ") errored: " + util::error_chain_text(e));
    }
  }
}

}  // namespace pmf::transfer_commands::upload
