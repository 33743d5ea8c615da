#include "transfer_commands/upload/boot_resume.hpp"

#include <algorithm>
#include <atomic>
#include <set>
#include <tuple>
#include <unordered_set>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "auth/claims.hpp"
#include "command/ipc_protocol.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfer_commands/ledger/control.hpp"
#include "transfer_commands/upload/farm_seam.hpp"
#include "transfer_commands/upload/heartbeat.hpp"
#include "transfer_commands/upload/keys.hpp"
#include "transfer_commands/upload/manifest.hpp"
#include "transfer_commands/upload/registries.hpp"
#include "transfer_commands/upload/resume_runs.hpp"
#include "transfer_commands/upload/upload_start.hpp"
#include "transfers/handle.hpp"
#include "transport/upload/shared_lease.hpp"
#include "util/error.hpp"
#include "util/runtime.hpp"

namespace pmf::transfer_commands::upload {
namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::transport::cmd";
constexpr const char* kResumeAll = kResumeAllId;

bool autopackage_key(std::string_view key, std::string_view tag, std::size_t digits) {
  auto seg = split_segments(key);
  for (std::size_t i = 0; i + 3 < seg.size(); ++i) {
    if (seg[i] != "autopackage" || seg[i + 1].empty() || seg[i + 2] != tag || seg[i + 3].size() != digits) continue;
    if (std::all_of(seg[i + 3].begin(), seg[i + 3].end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      return true;
  }
  return false;
}

std::optional<transport::upload::Fingerprint> stamp_of(const std::string& path) {
  try {
    return transport::upload::source_fingerprint(path);
  } catch (const std::exception&) {
    // Unreadable: no stamp, so the file is not resumed.
    return std::nullopt;
  }
}

bool same_source(const transport::upload::Fingerprint& now, std::int64_t size, std::int64_t mtime) {
  return static_cast<std::int64_t>(now.size) == size && mtime != 0 && static_cast<std::int64_t>(now.modified) == mtime;
}

struct Selection {
  ResumeSet set;
  // Changed ledger rows, deleted only once the prefix is known to be the
  // account's and just before its files are driven.
  std::map<std::string, std::vector<std::int64_t>> stale_rows;
  // Every manifest row's key, in manifest order, for matching history rows.
  std::vector<std::string> manifest_keys;
};

Selection select_resumable(const state::ResumeStore& store) {
  Selection sel;
  std::unordered_set<std::string> seen;
  for (const auto& row : store.jobs_pending()) {
    std::string lead = row.project_prefix + "/";
    std::string rel = row.key.compare(0, lead.size(), lead) == 0 ? row.key.substr(lead.size()) : row.key;
    bool pinned = is_plugin_pinned_key(row.key);
    auto now = stamp_of(row.source_path);
    transport::upload::UploadFileSpec spec;
    spec.key = row.key;
    spec.source_path = row.source_path;
    spec.rel = rel;
    if (now && !same_source(*now, row.source_size, row.source_mtime)) {
      if (pinned) {
        log::info(kLogTarget,
                  "boot-resume: a plugin-pinned (_cas/_sub) file changed across the restart — not resumed (B2807)",
                  {log::text("key", row.key)});
        if (row.id) sel.stale_rows[row.project_prefix].push_back(*row.id);
        seen.insert(row.key);
        continue;
      }
      log::info(kLogTarget,
                "boot-resume: an interrupted row describes a different source — dropping it, the file restarts fresh "
                "(B2819)",
                {log::text("key", row.key), log::text("row_state", state::upload_job_state_text(row.state)),
                 log::num("row_size", static_cast<double>(row.source_size)),
                 log::num("size", static_cast<double>(now->size))});
      if (row.id) sel.stale_rows[row.project_prefix].push_back(*row.id);
      spec.size = now->size;
      spec.part_size = part_size_for(now->size);
    } else {
      spec.size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.total_size, 0));
      spec.part_size = static_cast<std::uint64_t>(std::max<std::int64_t>(row.part_size, 0));
      if (pinned && row.source_mtime != 0)
        spec.pinned = transport::upload::Fingerprint{static_cast<std::uint64_t>(row.source_size),
                                                     static_cast<std::uint64_t>(row.source_mtime)};
    }
    sel.set[row.project_prefix].push_back(std::move(spec));
    seen.insert(row.key);
  }

  for (const auto& root : store.select_upload_roots()) {
    auto key = manifest_row_key(root.project_prefix, root.rel);
    if (key) sel.manifest_keys.push_back(*key);
    if (!key || seen.count(*key) || is_plugin_pinned_key(*key)) continue;
    auto job = util::with_context("select upload_job", [&] { return store.select_upload_job(*key); });
    transport::upload::UploadFileSpec spec;
    spec.key = *key;
    spec.source_path = root.source_path;
    spec.rel = root.rel;
    spec.size = static_cast<std::uint64_t>(std::max<std::int64_t>(root.size, 0));
    if (job) {
      if (!job->is(state::UploadJobState::complete)) continue;
      auto now = stamp_of(root.source_path);
      if (!now || same_source(*now, job->source_size, job->source_mtime)) continue;
      log::info(kLogTarget,
                "boot-resume: a 'complete' row describes a different source — re-driving the current bytes (B2819)",
                {log::text("key", *key), log::num("row_size", static_cast<double>(job->source_size)),
                 log::num("size", static_cast<double>(now->size))});
      spec.size = now->size;
    }
    spec.part_size = part_size_for(spec.size);
    // Two manifest rels naming one key ("a//b", "a/b") are one file.
    seen.insert(*key);
    sel.set[root.project_prefix].push_back(std::move(spec));
  }

  for (auto& [_, list] : sel.set) {
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  }
  return sel;
}

// The resume task's claim: an entry under "resume:all" from the selection to
// the task's end. A second call meanwhile finds it and joins the running
// resume instead of starting one. `registering` is set with the entry, so
// that a joiner that finds the entry waits for its runs.
bool claim_resume(transport::RunningUploads& uploads, util::sync::Watch<bool>& registering) {
  auto runs = uploads.lock();
  if (runs->count(kResumeAll)) return false;
  (*runs)[kResumeAll] = std::make_shared<transport::RunningUpload>();
  registering.set(true);
  return true;
}

std::unordered_set<std::string> keys_of_live_runs(transport::RunningUploads& uploads) {
  std::unordered_set<std::string> out;
  auto runs = uploads.lock();
  for (const auto& [id, run] : *runs)
    if (run && id != kResumeAll)
      for (const auto& k : run->keys) out.insert(k);
  return out;
}

template <class V>
void move_invalid_prefixes(std::map<std::string, V>& own, std::map<std::string, V>& others) {
  for (auto it = own.begin(); it != own.end();) {
    auto next = std::next(it);
    if (!valid_space_prefix(it->first)) others.insert(own.extract(it));
    it = next;
  }
}

util::OrderedJson nothing_resumed() {
  util::OrderedJson answer;
  answer["resumed"] = util::OrderedJson::array();
  answer["runs"] = util::OrderedJson::array();
  return answer;
}

// A second call while the resume task runs joins it: the answer names the
// files and the runs being resumed, which the page attaches to (the page that
// made the first call may have reloaded), and its channel hears the resume
// from then on, as the first one did. Joined once the first call has
// registered its runs (boot_resume_uploads waits for that).
util::OrderedJson join_running_resume(const transfers::EngineOwners& owners, const api::ApiClient* api,
                                      transport::RunningUploads& uploads,
                                      const transport::PauseSwitchRegistry& switches,
                                      transport::UploadChannels& channels,
                                      std::shared_ptr<command::ipc::PageChannel> on_progress) {
  util::OrderedJson answer = nothing_resumed();
  if (!transfer_commands::ledger::engine_belongs_to_account(owners, api, kResumeAll)) return answer;
  {
    auto runs = uploads.lock();
    auto it = runs->find(kResumeAll);
    if (it == runs->end() || !it->second) return answer;
    for (const auto& k : it->second->keys) answer["resumed"].push_back(k);
    for (const auto& id : it->second->runs)
      if (auto r = runs->find(id); r != runs->end() && r->second)
        answer["runs"].push_back(resume_run_json(switches, id, *r->second));
  }
  if (!answer["runs"].empty() && on_progress) set_upload_channel(channels, kResumeAll, std::move(on_progress));
  return answer;
}

}  // namespace

bool is_plugin_pinned_key(std::string_view key) {
  return autopackage_key(key, "_cas", 32) || autopackage_key(key, "_sub", 8);
}

std::vector<std::string> spec_group_keys(const ResumeSet& set) {
  std::vector<std::string> out;
  for (const auto& [_, list] : set)
    for (const auto& s : list) out.push_back(s.key);
  return out;
}

std::optional<std::size_t> longest_prefix_row(const std::vector<transfers::TransferRow>& rows, std::string_view key) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& p = rows[i].prefix;
    if (!p || p->size() > key.size() || key.compare(0, p->size(), *p) != 0) continue;
    if (!best || p->size() > rows[*best].prefix->size()) best = i;
  }
  return best;
}

std::string common_key_folder(const std::vector<std::string>& keys) {
  auto common = common_folder_segments(std::vector<std::string_view>(keys.begin(), keys.end()));
  std::string out;
  for (auto s : common) out.append(s).push_back('/');
  return out;
}

namespace {

struct ResumeAccount {
  std::string account;
  api::ApiClient client;
  std::string space;  // the profile's space prefix, without a trailing "/"
};

// The signed-in account whose uploads resume, with its space. None (the
// uploads wait) when signed out, without a profile, or when the account
// changed while the profile was read.
// `api` and `upload_api` are the farm clients, none before the sign-in work.
std::optional<ResumeAccount> resume_account(const api::ApiClient* api, const api::ApiClient* upload_api,
                                            std::size_t groups) {
  auto account = api ? api::current_account_key(*api) : std::nullopt;
  if (!account) {
    log::info(kLogTarget, "upload boot-resume: signed out — interrupted uploads wait",
              {log::num("groups", static_cast<double>(groups))});
    return std::nullopt;
  }
  api::ApiClient client = api::pin_client_to_account(*upload_api, *account);
  api::Profile profile;
  try {
    profile = api::fetch_profile(client);
  } catch (const std::exception& e) {
    log::info(kLogTarget, "upload boot-resume: no profile — interrupted uploads wait",
              {log::num("groups", static_cast<double>(groups)), log::display("error", util::error_chain_text(e))});
    return std::nullopt;
  }
  auto again = api::current_account_key(*api);
  if (!again || *again != *account || !auth::account_key_matches(*account, profile.user.id, *account)) {
    log::warn(kLogTarget,
              "upload boot-resume: the signed-in account changed during the profile read — nothing resumed");
    return std::nullopt;
  }
  std::string space = profile.space_prefix;
  while (!space.empty() && space.back() == '/') space.pop_back();
  return ResumeAccount{std::move(*account), std::move(client), std::move(space)};
}

// The groups of the account's space that no live run of this launch drives;
// the space's stale rows are deleted, other accounts' uploads kept.
ResumeSet own_groups(transport::RunningUploads& uploads, const state::ResumeStore& ledger, Selection& sel,
                     const std::string& space) {
  // A space prefix with "..", "\" or empty segments owns nothing.
  bool space_ok = !space.empty() && valid_space_prefix(space);
  ResumeSet own, others;
  std::map<std::string, std::vector<std::int64_t>> own_stale, other_stale;
  if (space_ok) {
    std::tie(own, others) = api::partition_by_prefix(std::move(sel.set), space);
    std::tie(own_stale, other_stale) = api::partition_by_prefix(std::move(sel.stale_rows), space);
  } else {
    others = std::move(sel.set);
    other_stale = std::move(sel.stale_rows);
  }
  // A stored prefix such as "u1001/../u2002" reads as the account's by its
  // leading text, yet its keys name another space.
  move_invalid_prefixes(own, others);
  move_invalid_prefixes(own_stale, other_stale);
  if (!others.empty() || !other_stale.empty())
    log::warn(kLogTarget, "upload boot-resume: interrupted uploads of another account — kept, not resumed",
              {log::num("groups", static_cast<double>(std::max(others.size(), other_stale.size())))});

  // Files that a live run of this launch drives stay with it.
  auto live = keys_of_live_runs(uploads);
  for (auto& [prefix, list] : own)
    std::erase_if(list, [&](const transport::upload::UploadFileSpec& s) { return live.count(s.key) > 0; });
  std::erase_if(own, [](const auto& kv) { return kv.second.empty(); });

  for (const auto& [prefix, ids] : own_stale) {
    for (auto id : ids) util::with_context("delete job", [&] { ledger.delete_upload_job(id); });
  }
  return own;
}

void spawn_resume_task(util::TaskGroup& tasks, std::shared_ptr<ResumeTask> task, std::stop_source cancel) {
  tasks.spawn([task, cancel](std::stop_token stop) mutable {
    std::stop_callback on_stop(stop, [&cancel, shutdown = task->shutdown] {
      shutdown->store(true);
      cancel.request_stop();
    });
    finish_upload_run(*task);
    forget_running_upload(task->ctx->running_uploads, task->ctx->upload_channels, kResumeAll);
  });
}

// Every file of the row is stored: by its manifest keys when it has any,
// else by the count of stored files under its folder.
bool row_all_stored(const state::ResumeStore& store, const transfers::TransferRow& row,
                    const std::vector<std::string>& own_keys) {
  if (!own_keys.empty()) {
    for (const auto& k : own_keys) {
      auto job = store.select_upload_job(k);
      if (!job || !job->is(state::UploadJobState::complete)) return false;
    }
    return true;
  }
  return row.prefix && row.files_total > 0 &&
         store.count_completed_under(*row.prefix) >= static_cast<std::int64_t>(row.files_total);
}

// An interrupted row that no run takes up settles now rather than offer a
// resume that finds nothing: complete when every file of it is stored (the
// launch ended after its last file, before its row was finished), otherwise
// ended by its counts, since none of its files can go on from here. A row
// whose files this resume or a live run drives is left to them.
// What settling the rows left reads and writes: the history, the ledger and
// the live runs, whose files are theirs.
struct SettleSight {
  const transfers::TransfersRecorder& recorder;
  const state::ResumeStore& ledger;
  transport::RunningUploads& uploads;
};
void settle_rows_left(const SettleSight& on, const std::vector<transfers::TransferRow>& rows,
                      const std::vector<std::string>& manifest_keys, const std::set<std::int64_t>& taken,
                      const std::optional<std::string>& owner) {
  if (!owner || !on.recorder.is_recording()) return;
  auto live = keys_of_live_runs(on.uploads);
  for (const auto& row : rows) {
    if (row.state != transfers::TransferState::interrupted || row.kind != "upload" || taken.count(row.id)) continue;
    std::vector<std::string> own;
    for (const auto& k : manifest_keys)
      if (auto at = longest_prefix_row(rows, k); at && rows[*at].id == row.id) own.push_back(k);
    if (std::any_of(own.begin(), own.end(), [&](const std::string& k) { return live.count(k) > 0; })) continue;
    bool stored = false;
    try {
      stored = row_all_stored(on.ledger, row, own);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "an interrupted row could not be checked against the ledger — left as it is",
                {log::num("row", static_cast<double>(row.id)), log::display("error", util::error_chain_text(e))});
      continue;
    }
    using O = transport::UploadOutcome;
    transfers::TransferTotals t{row.bytes_done, row.bytes_total, row.files_done, row.files_total};
    O outcome = O::complete;
    std::optional<std::string> reason;
    if (stored) {
      t.bytes_done = t.bytes_total;
      t.files_done = t.files_total;
    } else {
      outcome = t.files_done == 0 ? O::failed : O::partial;
      reason = command::code_string(kNotResumableReason);
    }
    log::info(kLogTarget, "upload boot-resume: an interrupted row with nothing left to send settles",
              {log::num("row", static_cast<double>(row.id)), log::flag("all_stored", stored)});
    if (auto h = transfers::begin_resumed_transfer(on.recorder, row, owner, t))
      transfers::finish_transfer_with_outcome(*h, t, outcome, std::move(reason));
  }
}

// A kept plug-in submission takes its own files up, and its run may not
// have begun yet (it waits for the artist's Resume, or for the farm).
bool kept_submissions_wait(const state::RenderJobStore& store) {
  try {
    // An unstamped row is never sent: it waits for nothing.
    for (const auto& row : store.inflight_pending())
      if (row.owner && row.owner->user_id) return true;
    return false;
  } catch (const std::exception& e) {
    log::warn(kLogTarget,
              "upload take-up: the kept submissions could not be read — files of no upload are left to them",
              {log::display("error", util::error_chain_text(e))});
    return true;
  }
}

// The files of no upload of the history (a kept submission's package among
// them) are left to the kept submissions: the runs without a row go, and
// their keys with them.
void leave_to_kept_submissions(std::vector<ResumeRun>& runs, std::vector<std::string>& keys) {
  std::set<std::string> left;
  std::erase_if(runs, [&](const ResumeRun& r) {
    if (r.row) return false;
    for (const auto& s : r.specs) left.insert(s.key);
    return true;
  });
  if (left.empty()) return;
  std::erase_if(keys, [&](const std::string& k) { return left.count(k) > 0; });
  log::info(kLogTarget, "upload take-up: files of no upload are left to the kept plug-in submissions",
            {log::num("files", static_cast<double>(left.size()))});
}

// Under the claim of "resume:all": selects, plans and hands the runs to
// the resume task.
util::OrderedJson take_up_uploads(const std::shared_ptr<context::AppContext>& ctx,
                                  std::shared_ptr<command::ipc::PageChannel> on_progress) {
  util::OrderedJson answer = nothing_resumed();
  bool handed_over = false;
  struct Release {
    context::AppContext& ctx;
    bool& handed_over;
    ~Release() {
      if (!handed_over) ctx.running_uploads.lock()->erase(kResumeAll);
      ctx.upload_take_up_registering.set(false);
    }
  } release{*ctx, handed_over};

  std::optional<std::string> owner =
      transfer_commands::ledger::transfers_owner_id(ctx->transfers_recorder, ctx->api.get());
  const std::vector<transfers::TransferKind> kinds{transfers::TransferKind::upload};
  const SettleSight settle{ctx->transfers_recorder, ctx->resume_store, ctx->running_uploads};
  Selection sel = select_resumable(ctx->resume_store);
  if (sel.set.empty() && sel.stale_rows.empty()) {
    settle_rows_left(settle, transfers::select_resumable_transfers(ctx->transfers_recorder, owner, kinds),
                     sel.manifest_keys, {}, owner);
    return answer;
  }
  std::optional<ResumeAccount> account = resume_account(ctx->api.get(), ctx->upload_api.get(), sel.set.size());
  if (!account) return answer;
  ResumeSet own = own_groups(ctx->running_uploads, ctx->resume_store, sel, account->space);
  auto rows = transfers::select_resumable_transfers(ctx->transfers_recorder, owner, kinds);

  std::vector<std::string> keys = spec_group_keys(own);
  auto task = std::make_shared<ResumeTask>(ResumeTask{ctx, {}, std::move(account->client), {}});
  transfers::remember_engine_owner(ctx->engine_owners, kResumeAll, account->account);
  // Rows some resumed file falls under, taken up as their own run or not.
  std::set<std::int64_t> touched;
  for (const auto& [prefix, specs] : own)
    for (const auto& s : specs)
      if (auto at = longest_prefix_row(rows, s.key)) touched.insert(rows[*at].id);
  std::set<std::string> ids;
  auto taken = [&](const std::string& id) { return ids.count(id) > 0 || ctx->running_uploads.lock()->count(id) > 0; };
  std::vector<std::string> run_ids;
  const RunSteering steering{ctx->engine_owners, ctx->transfers_recorder, ctx->pause_switches,
                             std::shared_ptr<const util::sync::Watch<bool>>(ctx, &ctx->pause_switch),
                             context::upload_registries(ctx)};
  const bool kept = kept_submissions_wait(ctx->render_store);
  for (auto& [prefix, specs] : own) {
    auto planned = plan_resume_runs(prefix, std::move(specs), rows, sel.manifest_keys, taken);
    if (kept) leave_to_kept_submissions(planned, keys);
    for (auto& run : planned) {
      ids.insert(run.engine_id);
      run_ids.push_back(run.engine_id);
      task->runs[prefix].push_back(
          prepare_resume_run(steering, std::move(run), owner, account->account, task->shutdown));
    }
  }
  settle_rows_left(settle, rows, sel.manifest_keys, touched, owner);
  if (run_ids.empty()) return answer;

  std::stop_source cancel;
  {
    auto runs = ctx->running_uploads.lock();
    auto& mine = (*runs)[kResumeAll];
    mine->keys = keys;
    mine->runs = run_ids;
    cancel = mine->cancel;
  }
  if (on_progress) set_upload_channel(ctx->upload_channels, kResumeAll, std::move(on_progress));
  task->cancel_all = cancel.get_token();
  for (auto& k : keys) answer["resumed"].push_back(std::move(k));
  for (const auto& [prefix, runs] : task->runs)
    for (const auto& p : runs)
      answer["runs"].push_back(resume_run_json(*ctx->pause_switches, p.run.engine_id, *p.entry));
  handed_over = true;
  spawn_resume_task(ctx->tasks, std::move(task), cancel);
  return answer;
}

}  // namespace

util::OrderedJson boot_resume_uploads(const std::shared_ptr<context::AppContext>& ctx,
                                      std::shared_ptr<command::ipc::PageChannel> on_progress) {
  // Another process on this data folder takes these files up: none here.
  if (!context::claim_take_up(*ctx)) return nothing_resumed();
  // A take-up under way (the start-up's own, or another page's) is joined
  // once it has registered its runs; one that let go without runs (no farm
  // yet) leaves the claim to this call.
  for (int round = 0; round < 2; ++round) {
    if (claim_resume(ctx->running_uploads, ctx->upload_take_up_registering))
      return take_up_uploads(ctx, std::move(on_progress));
    await_upload_take_up(ctx->upload_take_up_registering);
    if (ctx->running_uploads.lock()->count(kResumeAll) == 0) continue;
    return join_running_resume(ctx->engine_owners, ctx->api.get(), ctx->running_uploads, *ctx->pause_switches,
                               ctx->upload_channels, std::move(on_progress));
  }
  return nothing_resumed();
}

void await_upload_take_up(const util::sync::Watch<bool>& registering) {
  if (registering.wait_for([](bool registering) { return !registering; }, kUploadTakeUpWait)) return;
  log::warn(kLogTarget, "a take-up of uploads has not registered its runs in time — the call goes on without them");
}

}  // namespace pmf::transfer_commands::upload
