/*
 * Brings automatic downloads up to date at start-up, in two stages on the calling thread. The
 * first compares the submitted farm jobs before and after the resume and lists again those that
 * the resume added. The second picks runs with recently finished files and sorts them by the shape
 * of their id: "autodl-" runs get a new listing of their farm job, page runs have their files
 * checked by the download engine. Every job reports a JobRule, and the loop in
 * autodl_boot_reverify carries the retry ones into the next attempt after a growing wait.
 */
#include "auto_download/boot.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <vector>

#include "api/client.hpp"
#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "api/records.hpp"
#include "auto_download/output_dir.hpp"
#include "auto_download/pass.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "log/log.hpp"
#include "transfer_commands/download/download_commands.hpp"
#include "transport/download/prefix_download.hpp"
#include "util/error.hpp"
#include "util/warn_on_failure.hpp"

namespace pmf::auto_download {

namespace dl = transport::download;

namespace {

// False for empty text, which autodl_farm_job_id relies on to turn down a bare "autodl-" or a lone
// sign.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Both done and skip drop the job from the list; retry alone keeps it for the next attempt.
enum class JobRule : std::uint8_t { done, retry, skip };

void log_not_started(const std::string& job_id, const command::CmdError& e) {
  log::warn(kAutodlLogTarget, "download boot re-verify not started: " + e.text(), {log::text("job_id", job_id)});
}

JobRule busy(const std::string& job_id) {
  log::info(kAutodlLogTarget, "download boot re-verify: the folder is busy, later", {log::text("job_id", job_id)});
  return JobRule::retry;
}

// A run started from the page: its recent done files checked again by the
// engine, unless the run or its folder is busy.
JobRule reverify_page_run(const AutoDownloadTrigger& t, const state::DownloadJobRef& job, const std::string& key) {
  context::AppContext& ctx = *t.ctx;
  if (t.owner_map) transfers::remember_engine_owner(ctx.engine_owners, job.job_id, key);
  // The key was read once for this attempt, so the whole check runs under the account whose
  // workspace the job was matched against.
  api::ApiClient pinned = api::pin_client_to_account(*ctx.api, key);
  try {
    // The local lookup comes first, so a run with nothing to check costs no network request. An
    // entry in download_cancels counts as a run still active, which is put off rather than
    // disturbed.
    if (ctx.download_store.select_done_files_to_reverify(job.job_id).empty()) return JobRule::done;
    if (ctx.download_cancels.lock()->count(job.job_id)) return busy(job.job_id);
    api::StsSession sts = api::fetch_sts_session(pinned);
    // Tested again because this session is newer than the one the caller matched against. The
    // throw ends in the catch below, so the job is retried and the loop over the other jobs goes
    // on.
    if (!dl::prefix_in_workspace(sts.prefix, job.prefix))
      throw command::CmdError(command::Code::aws_forbidden_prefix, "download prefix escapes the workspace");
    auto manifest = dl::fetch_download_manifest(pinned, sts, job.prefix, dl::answering_listing_policy(ctx.clock));
    auto ledger = dl::load_download_ledger(ctx.download_store, job.job_id, manifest);
    if (ledger.to_reverify.empty()) return JobRule::done;
    if (dl::reverify_done_downloads(std::move(ledger.to_reverify),
                                    transfer_commands::download::download_services(t.ctx, pinned), job.job_id,
                                    job.prefix, job.dest_root, is_output_prefix(job.prefix)))
      return JobRule::done;
    return busy(job.job_id);
  } catch (...) {
    log_not_started(job.job_id, command::caught_error());
    return JobRule::retry;
  }
}

JobRule apply_job_rule(const AutoDownloadTrigger& t, const state::DownloadJobRef& job, const std::string& workspace,
                       const std::string& key) {
  // The workspace ends in a slash, so "ws1/" does not match a job under "ws10/".
  if (job.prefix.rfind(workspace, 0) != 0) return JobRule::skip;
  // The caller has already dropped ids of kind none, so what is not autodl here is a page run.
  if (reverify_candidate_kind(job.job_id) != CandidateKind::autodl) return reverify_page_run(t, job, key);
  // The kind test looks at the "autodl-" start alone; "autodl-x" or "autodl-0" gets this far and
  // is skipped here.
  auto farm_job = autodl_farm_job_id(job.job_id);
  if (!farm_job) return JobRule::skip;
  try {
    // A run cut off is taken up even when none of its done files is left
    // to check: its pass fetches again what is gone.
    const auto& store = t.ctx->download_store;
    if (store.select_done_files_to_reverify(job.job_id).empty() &&
        std::ranges::none_of(store.select_download_files(job.job_id), dl::left_to_fetch))
      return JobRule::done;
  } catch (const std::exception&) {
    return JobRule::retry;
  }
  try {
    autodl_relist(t, *farm_job, true, std::nullopt, std::nullopt);
    return JobRule::done;
  } catch (const std::exception& e) {
    log::warn(kAutodlLogTarget, "auto-download job " + std::to_string(*farm_job) +
                                    ": boot re-verify not started: " + util::error_chain_text(e));
    return JobRule::retry;
  }
}

}  // namespace

// Jobs sent by the resume are found as a set difference: with {4, 7} before and {4, 7, 9} after,
// job 9 is the one looked at.
void autodl_boot_nudge(const AutoDownloadTrigger& t, const std::function<void()>& resume) {
  context::AppContext& ctx = *t.ctx;
  auto run_resume = [&] {
    if (resume) util::warn_on_failure(kAutodlLogTarget, "auto-download start-up resume failed", resume);
  };
  if (!t.settings_group || ctx.settings_store.ui_v2_cached().load() != state::kUiV2On) {
    run_resume();
    return;
  }
  // Taken before the resume, so a listing made while the resume runs already counts as fresh.
  std::int64_t start = t.clock().unix_now();
  std::optional<std::set<std::int64_t>> before;
  // A failed read must not cost the user the resume: it still runs below, and only the comparison
  // is given up.
  try {
    before = ctx.render_store.select_submitted_backend_ids();
  } catch (const std::exception& e) {
    log::warn(kAutodlLogTarget, "auto-download boot nudge skipped: " + util::error_chain_text(e));
  }
  run_resume();
  if (!before) return;
  std::set<std::int64_t> after;
  try {
    after = ctx.render_store.select_submitted_backend_ids();
  } catch (const std::exception& e) {
    log::warn(kAutodlLogTarget, "auto-download boot nudge skipped: " + util::error_chain_text(e));
    return;
  }
  for (std::int64_t id : after) {
    if (before->count(id)) continue;
    const std::string skipped = "auto-download job " + std::to_string(id) + " (resumed at boot) skipped: ";
    try {
      // A job never listed counts as listed at 0 and so is listed now. With start at 1000, a
      // listing at 1000 is fresh and one at 999 is not.
      std::int64_t listed = ctx.realtime_store.select_last_listed_at(id).value_or(0);
      if (listed >= start) continue;
    } catch (const std::exception& e) {
      log::warn(kAutodlLogTarget, skipped + util::error_chain_text(e));
      continue;
    }
    try {
      autodl_relist(t, id, true, std::nullopt, std::nullopt);
    } catch (const std::exception& e) {
      log::warn(kAutodlLogTarget, skipped + util::error_chain_text(e));
    }
  }
}

// The "fold-" form is 5 characters plus 16 lowercase hex digits, 21 in all. The "out-" form takes
// 1 to 18 digits without a leading zero, so "out-12" passes and "out-012" does not.
CandidateKind reverify_candidate_kind(std::string_view id) {
  if (id.rfind("autodl-", 0) == 0) return CandidateKind::autodl;
  if (id.size() > 4 && id.substr(0, 4) == "job-" && all_digits(id.substr(4))) return CandidateKind::page;
  if (id.size() == 21 && id.substr(0, 5) == "fold-" &&
      std::all_of(id.begin() + 5, id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return CandidateKind::page;
  if (id.size() > 4 && id.size() <= 22 && id.substr(0, 4) == "out-" && all_digits(id.substr(4)) && id[4] != '0')
    return CandidateKind::page;
  return CandidateKind::none;
}

std::optional<std::int64_t> autodl_farm_job_id(std::string_view id) {
  if (id.rfind("autodl-", 0) != 0) return std::nullopt;
  std::string_view rest = id.substr(7);
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no leading plus: "+12" is parsed as
  // "12". A minus is put back, so "-5" parses and then fails the test for at least 1. A number too
  // large for 64 bits fails through ec.
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (!all_digits(rest)) return std::nullopt;
  std::string text = (negative ? "-" : "") + std::string(rest);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

// Empty pieces are dropped, so leading, doubled and trailing slashes do not shift the position of
// the output folder. A prefix that stops at the output folder has two pieces and is refused.
bool is_output_prefix(std::string_view prefix) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (from <= prefix.size()) {
    std::size_t slash = prefix.find('/', from);
    std::string_view piece =
        prefix.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (!piece.empty()) pieces.push_back(piece);
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return pieces.size() >= 3 && pieces[1] == kOutputFolder;
}

void autodl_boot_reverify(const AutoDownloadTrigger& t) {
  context::AppContext& ctx = *t.ctx;
  // Another process on this data folder checks these files: not here.
  if (!context::claim_take_up(ctx)) return;
  const Tuning& tuning = t.timing();
  std::vector<state::DownloadJobRef> list;
  try {
    for (auto& c :
         ctx.download_store.select_jobs_with_recent_done(t.clock().unix_now() - tuning.reverify_look_back_secs))
      if (reverify_candidate_kind(c.job_id) != CandidateKind::none) list.push_back(std::move(c));
  } catch (const std::exception& e) {
    log::warn(kAutodlLogTarget, "auto-download boot re-verify skipped: " + util::error_chain_text(e));
    return;
  }
  std::chrono::seconds delay = tuning.reverify_base_delay;
  for (int attempt = 1; attempt <= tuning.reverify_attempts; ++attempt) {
    std::vector<state::DownloadJobRef> retry;
    // Account and session are read anew on each attempt, so a sign-in that comes after start-up is
    // picked up. Without a session the whole list waits, and the attempt still counts.
    std::optional<std::string> key = ctx.api ? api::current_account_key(*ctx.api) : std::nullopt;
    std::optional<api::StsSession> sts;
    if (key) {
      try {
        sts = api::fetch_sts_session(api::pin_client_to_account(*ctx.api, *key));
      } catch (const std::exception& e) {
        log::info(kAutodlLogTarget, "auto-download boot re-verify: no storage session: " + util::error_chain_text(e));
      }
    }
    if (!sts) {
      retry = list;
    } else {
      std::string workspace = api::ensure_trailing_slash(sts->prefix);
      for (const auto& job : list)
        if (apply_job_rule(t, job, workspace, *key) == JobRule::retry) retry.push_back(job);
    }
    list = std::move(retry);
    if (list.empty()) return;
    // The last attempt ends here, before the sleep, since no further try would follow the wait.
    if (attempt == tuning.reverify_attempts) {
      log::warn(kAutodlLogTarget, "auto-download boot re-verify gave up for this run",
                {log::num("jobs", static_cast<std::uint64_t>(list.size()))});
      return;
    }
    log::info(kAutodlLogTarget, "auto-download boot re-verify: retrying",
              {log::num("jobs", static_cast<std::uint64_t>(list.size())),
               log::display("wait", std::to_string(delay.count()) + "s")});
    t.clock().sleep_for(delay);
    // Doubles up to the maximum: a base of 5 s with a maximum of 15 s would wait 5, 10, 15, 15.
    delay = std::min(delay * 2, tuning.reverify_max_delay);
  }
}

// The re-verify may sleep between attempts, so it goes second and does not hold up the resume.
void run_startup_task(const AutoDownloadTrigger& trigger, const std::function<void()>& resume) {
  autodl_boot_nudge(trigger, resume);
  autodl_boot_reverify(trigger);
}

}  // namespace pmf::auto_download
