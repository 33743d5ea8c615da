// A project upload run: order and drive the files, decide the verdict, run
// the completion with its retries and send the last progress event.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <numeric>
#include <set>

#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "api/upload_calls.hpp"
#include "command/code_text.hpp"
#include "log/log.hpp"
#include "state/db_health.hpp"
#include "transport/byte_budget.hpp"
#include "transport/failure.hpp"
#include "transport/upload/internal.hpp"
#include "transport/upload/lane_rows.hpp"
#include "transport/upload/ledger_writes.hpp"
#include "util/best_effort.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/random_bytes.hpp"

namespace pmf::transport::upload {
namespace {

using Kind = FileOutcome::Kind;
using Results = std::vector<std::pair<std::string, FileOutcome>>;

FileOutcome drive_one(UploadOrchestrator& o, const UploadFileSpec& spec) {
  if (o.cancelled()) return FileOutcome::cancelled();
  FileOutcome out;
  try {
    out = upload_one_file(o, spec);
  } catch (const std::exception& e) {
    const FileError failed = file_error_of(e);
    const std::optional<command::Code>& code = failed.code;
    std::string text = failure_text(e);
    if (!code && state::is_database_full(e)) o.data_disk_full.store(true);
    if (o.cancelled() && !(code && is_fatal_code(*code))) {
      out = FileOutcome::cancelled();
    } else {
      RecordedError rec = record_file_error(o.first_error, o.untyped, failed);
      if (!rec.tolerable) {
        log::error(
            kLogTarget, "upload_one_file errored (pre-terminal, fatal) → Failed",
            {log::text("key", spec.key), log::text("code", command::log_code(code)), log::display("error", text)});
        out = FileOutcome::failed();
      } else {
        log::warn(
            kLogTarget, "upload_one_file errored (pre-terminal, tolerable) → Unsent",
            {log::text("key", spec.key), log::text("reason", command::log_code(code)), log::display("error", text)});
        o.ledger->mark_unsent(spec.key, code);
        out = FileOutcome::unsent(failed.failure());
      }
    }
  }
  if (out.kind == Kind::complete || out.kind == Kind::unsent || out.kind == Kind::failed) o.attempted.fetch_add(1);
  return out;
}

bool single_put_file(const UploadFileSpec& f) { return part_count(f.size, f.part_size) < 2; }

// The bytes of a multipart file's parts that the ledger keeps up for its
// open upload (0 for a single PUT, a file done or another size).
std::uint64_t stored_part_bytes(const state::ResumeStore& store, const UploadFileSpec& f) {
  if (single_put_file(f)) return 0;
  std::uint64_t stored = 0;
  util::best_effort([&] {
    auto row = store.select_upload_job(f.key);
    if (!row || !row->id || row->upload_id.empty() || row->is(state::UploadJobState::complete) ||
        static_cast<std::uint64_t>(row->total_size) != f.size)
      return;
    for (const auto& p : store.select_upload_parts(*row->id)) stored += static_cast<std::uint64_t>(p.size);
  });
  return stored;
}

// The parts an earlier run got up count from the start: a run held by its
// pause before a file starts shows what is stored, not nothing.
void count_stored_parts(UploadOrchestrator& o, const std::vector<UploadFileSpec>& files) {
  if (!o.progress) return;
  std::uint64_t total = 0;
  for (const auto& f : files) {
    const std::uint64_t stored = stored_part_bytes(o.store, f);
    if (stored == 0) continue;
    std::lock_guard l(o.ahead_mu);
    o.counted_ahead[f.key] = stored;
    total += stored;
  }
  if (total == 0) return;
  o.progress->bytes_done.fetch_add(total);
  o.progress->emit_progress(false);
}

// The bytes single-PUT files of a lane hold in memory at once (each reads
// its file whole): as many as eight of the largest held before more files
// went in flight, so many small files go at once and few large ones.
constexpr std::uint64_t kSinglePutMemoryMiB = 128;

Results drive_lane(UploadOrchestrator& o, const std::vector<UploadFileSpec>& lane, std::uint64_t limit) {
  Results results;
  std::mutex mu;
  const std::uint64_t workers = std::max<std::uint64_t>(std::min<std::uint64_t>(limit, lane.size()), 1);
  auto singles_left = static_cast<std::size_t>(std::count_if(lane.begin(), lane.end(), single_put_file));
  // Seats for every single-PUT file that may run at once, taken before any
  // starts: a batch then never leaves without a file that was merely slow to
  // begin.
  SingleSignSeats seats(*o.uploader, std::min<std::size_t>(singles_left, workers));
  // The files that start at once sign together; the ones after them are
  // signed ahead while those are in flight, far enough ahead that the
  // workers do not catch up with a signing on its way.
  std::optional<SignAhead> ahead;
  if (singles_left > workers)
    ahead.emplace(o, lane, static_cast<std::size_t>(workers), 4 * static_cast<std::size_t>(workers));
  util::sync::Semaphore memory(kSinglePutMemoryMiB);
  util::run_bounded(lane.size(), workers, [&](std::size_t i) {
    if (ahead) ahead->started(i);
    util::sync::SemaphorePermit held;
    if (single_put_file(lane[i])) held = memory.acquire(byte_budget_permits(lane[i].size, memory.total()));
    FileOutcome out = drive_one(o, lane[i]);
    held.release();
    std::lock_guard l(mu);
    results.emplace_back(lane[i].key, out);
    if (single_put_file(lane[i]) && --singles_left < seats.held()) seats.give_back_one();
  });
  return results;
}

bool paged_completion() {
  const char* v = std::getenv("PMF_PMFSPACES_COMPLETE_PAGED");
  if (!v) return true;
  std::string s(v);
  if (s == "1") return true;
  std::string lower = s;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "true";
}

struct CompletionAnswer {
  bool synced = false;
  std::vector<std::string> missing;
};

// Keys the farm reports missing are uploaded again by the next run: their
// ledger rows go, so no "complete" row stands for an object that is not there.
void forget_missing_keys(UploadOrchestrator& o, const std::vector<std::string>& missing) {
  for (const auto& key : missing) {
    try {
      if (auto row = o.store.select_upload_job(key); row && row->id) o.store.delete_upload_job(*row->id);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "could not forget the ledger row of a missing key",
                {log::text("key", key), log::display("error", failure_text(e))});
    }
  }
}

UploadRunState completion_phase(UploadOrchestrator& o, const std::vector<std::string>& expected,
                                std::vector<std::string>& missing) {
  const RetryPolicy& policy = o.tuning.retry;
  std::optional<std::string> last_error;
  // The farm holding the space's lease for another holder: the starter is
  // told so, not merely that the bytes wait for confirmation.
  bool locked = false;
  for (std::uint32_t attempt = 1;; ++attempt) {
    bool away = false;
    std::chrono::milliseconds asked{0};
    auto token = o.lease_cell ? o.lease_cell->get() : std::nullopt;
    std::string prefix = api::ensure_trailing_slash(o.project_prefix);
    try {
      CompletionAnswer a;
      if (paged_completion()) {
        auto r = api::complete_upload_paged(token, *o.api, prefix, next_upload_session_id(), expected, {});
        a = {r.synced, std::move(r.critical_missing)};
      } else {
        auto r = api::complete_upload_plain(*o.api, prefix, expected, token);
        a = {r.synced, std::move(r.missing)};
      }
      policy.answered();
      if (!a.missing.empty()) {
        forget_missing_keys(o, a.missing);
        missing = std::move(a.missing);
        return {UploadRunState::Kind::incomplete_retryable, static_cast<std::uint32_t>(missing.size())};
      }
      if (a.synced) return {UploadRunState::Kind::complete};
      last_error = "farm-sync not yet confirmed (synced=false)";
      locked = false;
    } catch (const std::exception& e) {
      auto code = find_coded_error(e);
      if (code && is_fatal_code(*code)) {
        log::error(kLogTarget, "finalize errored with a FATAL code → Failed (not retried)",
                   {log::text("prefix", o.project_prefix), log::text("code", command::code_text(*code))});
        o.first_error.keep(code);
        return {UploadRunState::Kind::failed};
      }
      last_error = failure_text(e);
      locked = code == api::kProjectLockedCode;
      away = farm_away(e);
      asked = asked_wait(e);
      // The lease the farm holds may be one this application made (in a run
      // that is gone): the next attempt goes under it, never locked out by it.
      if (locked && o.lease_cell)
        if (auto kept = kept_lease_token(o); kept && kept != token) o.lease_cell->set(std::move(*kept));
      log::warn(
          kLogTarget, "finalize attempt errored (transient); retrying",
          {log::text("prefix", o.project_prefix), log::num("attempt", attempt), log::display("error", *last_error)});
    }
    // A farm that is away is waited for; other failures get their attempts.
    if (!policy.retry_after(attempt, away, o.cancel.get_token(), asked)) break;
  }
  log::warn(kLogTarget, "finalize exhausted retries; bytes are up → sync-deferred",
            {log::text("prefix", o.project_prefix), log::display("error", last_error.value_or(""))});
  if (locked) o.first_error.keep(api::kProjectLockedCode);
  return {UploadRunState::Kind::sync_deferred};
}

// A launch killed mid-run left the farm holding the lease under the token
// the ledger kept; the run after it carries that token in its creations and
// its completion, so it rejoins the lease instead of waiting for it to lapse.
void rejoin_kept_lease(UploadOrchestrator& o) {
  if (!o.lease_cell || o.lease_cell->get()) return;
  if (auto kept = kept_lease_token(o)) o.lease_cell->set_if_empty(std::move(*kept));
}

}  // namespace

std::optional<std::string> kept_lease_token(UploadOrchestrator& o) {
  try {
    return o.store.select_lease_token(api::ensure_trailing_slash(o.project_prefix));
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "kept lease token not read — the run asks for a new lease",
              {log::display("error", failure_text(e))});
    return std::nullopt;
  }
}

std::string debug_text(const UploadRunState& s) {
  switch (s.kind) {
    case UploadRunState::Kind::scanning:
      return "Scanning";
    case UploadRunState::Kind::uploading:
      return "Uploading";
    case UploadRunState::Kind::incomplete_retryable:
      return "IncompleteRetryable { failed: " + std::to_string(s.failed) + " }";
    case UploadRunState::Kind::sync_deferred:
      return "SyncDeferred";
    case UploadRunState::Kind::complete:
      return "Complete";
    case UploadRunState::Kind::failed:
      return "Failed";
  }
  return "?";
}

std::vector<UploadFileSpec> schedule_order(std::vector<UploadFileSpec> files) {
  std::vector<std::size_t> idx(files.size());
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
  std::vector<UploadFileSpec> out;
  out.reserve(files.size());
  for (std::size_t i : idx) out.push_back(std::move(files[i]));
  return out;
}

std::string next_upload_session_id() {
  static std::atomic<std::uint64_t> counter{0};
  const util::KeyBytes bytes = util::fresh_key_bytes();
  char n[18];
  std::snprintf(n, sizeof n, "-%016llx", static_cast<unsigned long long>(counter.fetch_add(1)));
  return util::hex_lower(bytes.data(), bytes.size()) + n;
}

namespace {

// Single PUTs get a lane of their own when they may run wider than whole
// files, so a queue of small files does not wait behind large ones.
Results upload_in_lanes(UploadOrchestrator& o, const std::vector<UploadFileSpec>& ordered) {
  const UploadTuning& t = o.tuning;
  std::uint64_t file_limit = std::max<std::uint64_t>(t.file_concurrency, 1);
  std::uint64_t single_limit = std::max<std::uint64_t>(t.single_put_concurrency, 1);
  if (t.single_put_concurrency <= t.file_concurrency) return drive_lane(o, ordered, file_limit);
  std::vector<UploadFileSpec> multi, single;
  for (auto& f : ordered) (single_put_file(f) ? single : multi).push_back(f);
  Results single_results;
  auto other = util::Runtime::shared().spawn_with_result([&] { single_results = drive_lane(o, single, single_limit); });
  Results outcomes = drive_lane(o, multi, file_limit);
  other.get();
  outcomes.insert(outcomes.end(), single_results.begin(), single_results.end());
  return outcomes;
}

std::uint32_t count_of(const Results& outcomes, Kind k) {
  return static_cast<std::uint32_t>(
      std::count_if(outcomes.begin(), outcomes.end(), [&](const auto& r) { return r.second.kind == k; }));
}

struct RunVerdict {
  UploadRunState state;
  std::vector<std::string> missing;  // keys the farm does not hold after completion
  bool cancelled_before_completion = false;
  bool poisoned = false;
};

// The run's terminal state from its files' outcomes; only a run whose every
// file is up asks the farm to take the upload.
RunVerdict judge_run(UploadOrchestrator& o, const Results& outcomes, bool ledger_lost) {
  auto count = [&](Kind k) { return count_of(outcomes, k); };
  std::uint64_t attempted = o.attempted.load(), untyped = o.untyped.load();
  std::uint64_t untyped10 = untyped > UINT64_MAX / 10 ? UINT64_MAX : untyped * 10;
  RunVerdict v;
  // Files sent without their rows cannot be resumed or told done: the run
  // fails with the full disk as its cause rather than end complete.
  v.poisoned = (attempted >= 20 && untyped10 > attempted) || ledger_lost;
  if (v.poisoned) {
    if (ledger_lost)
      log::error(kLogTarget, "upload ledger rows lost to a full data disk → Failed",
                 {log::num("attempted", attempted)});
    else if (count(Kind::failed) == 0)
      log::error(kLogTarget,
                 "PROJECT POISONED — untyped-failure fraction over threshold → Failed (not a tolerable tail)",
                 {log::num("attempted", attempted), log::num("untyped", untyped)});
    v.state = {UploadRunState::Kind::failed};
  } else if (count(Kind::failed) > 0) {
    v.state = {UploadRunState::Kind::failed};
  } else if (count(Kind::cancelled) > 0) {
    v.state = {UploadRunState::Kind::incomplete_retryable, count(Kind::cancelled) + count(Kind::unsent)};
  } else if (count(Kind::unsent) > 0) {
    v.state = {UploadRunState::Kind::incomplete_retryable, count(Kind::unsent)};
  } else if (wait_if_paused(*o.global_pause, *o.own_pause, o.cancel.get_token()) || o.cancelled()) {
    // Every file is up, but the run was paused: parts in flight may finish,
    // the farm is not asked to take the upload before Resume. Cancelled
    // meanwhile, it ends cancelled; its files are up for the next run.
    v.state = {UploadRunState::Kind::incomplete_retryable, 0};
    v.cancelled_before_completion = true;
  } else {
    std::vector<std::string> expected;
    for (const auto& [k, out] : outcomes)
      if (out.kind == Kind::complete) expected.push_back(k);
    v.state = completion_phase(o, expected, v.missing);
  }
  return v;
}

// The files the run's end names as not done, with their reasons, at most
// 500; `failed_keys` gets the first 20 failed keys for the log.
std::vector<OmittedKeyInfo> omitted_keys(const UploadOrchestrator& o, const Results& outcomes,
                                         const std::vector<std::string>& missing, std::string& failed_keys) {
  std::vector<OmittedKeyInfo> omitted;
  for (const auto& k : o.left_out)
    if (omitted.size() < 500) omitted.push_back(k);
  std::size_t n_failed_keys = 0;
  for (const auto& [k, out] : outcomes) {
    if (omitted.size() < 500)
      if (auto om = omitted_key_of_outcome(k, out)) omitted.push_back(std::move(*om));
    // A failed file is left out too, and said so. (A cancel is the user's,
    // not a loss: its run reads cancelled, its files are not listed.)
    if (omitted.size() < 500 && out.kind == Kind::failed) omitted.push_back({k, "failed"});
    if (out.kind == Kind::failed && n_failed_keys < 20) {
      failed_keys += (n_failed_keys++ ? "," : "") + k;
    }
  }
  for (const auto& k : missing)
    if (omitted.size() < 500) omitted.push_back({k, "missing"});
  return omitted;
}

// The reason the run's end carries: the first error, "cancelled" for a run
// the user stopped, "uploads.poisoned" for a poisoned one, or its cause when
// the ledger's disk was full.
std::optional<std::string> run_reason(UploadOrchestrator& o, const Results& outcomes, const RunVerdict& v) {
  std::optional<command::Code> reason = o.first_error.get();
  // A run the user stopped says so: the history shows it cancelled, not failed.
  if ((count_of(outcomes, Kind::cancelled) > 0 || v.cancelled_before_completion) && !v.poisoned &&
      !(reason && is_fatal_code(*reason)))
    return "cancelled";
  // The poisoning key replaces an empty slot or a tolerable key other than
  // the quota refusal, and the farm's absence that a run waited out its
  // patience for: that one says why the files stayed, and that they can go
  // again.
  const RetryPolicy& retry = o.tuning.retry;
  const bool gave_up_waiting = retry.away_patience.count() > 0 && retry.spell->on();
  if (v.poisoned && !(reason && (is_fatal_code(*reason) || reason == command::Code::uploads_quota_exceeded ||
                                 (gave_up_waiting && is_away_code(*reason)))))
    reason = o.data_disk_full.load() ? failure_code(Failure::data_disk_full) : command::Code::uploads_poisoned;
  if (!reason) return std::nullopt;
  return command::code_string(*reason);
}

// The files' sends, with the ledger and the lane rows they share; true in
// `ledger_lost` once a row was lost to a full data disk.
Results send_files(UploadOrchestrator& o, const std::vector<UploadFileSpec>& ordered, bool& ledger_lost) {
  // The single-PUT rows of the lanes, stored before the completion reads
  // the ledger (the writer stores what is queued as it goes).
  LedgerWrites ledger(o.store);
  std::vector<std::string> single_keys;
  for (const auto& f : ordered)
    if (single_put_file(f)) single_keys.push_back(f.key);
  LaneRows rows(o.store, std::move(single_keys));
  struct Lent {
    UploadOrchestrator& o;
    ~Lent() {
      o.ledger = nullptr;
      o.lane_rows = nullptr;
    }
  } lent{o};
  o.ledger = &ledger;
  o.lane_rows = &rows;
  PauseCut::Watching pauses(o.pause_cut, o.global_pause, o.own_pause);
  Results outcomes = upload_in_lanes(o, ordered);
  ledger.flush();
  ledger_lost = ledger_lost || ledger.lost_to_full_disk();
  return outcomes;
}

// Completions in a run: storage may answer a PUT that it did not keep, so
// the keys the farm finds missing go again before the run gives up on them.
constexpr int kCompletionsOfMissingKeys = 3;

// Sends again the files whose keys the farm's completion found missing and
// asks it again, while rounds are left.
void send_missing_again(UploadOrchestrator& o, const std::vector<UploadFileSpec>& ordered, Results& outcomes,
                        RunVerdict& verdict, bool& ledger_lost) {
  for (int round = 1; round < kCompletionsOfMissingKeys && !verdict.missing.empty() && !o.cancelled(); ++round) {
    const std::set<std::string> missing(verdict.missing.begin(), verdict.missing.end());
    std::vector<UploadFileSpec> again;
    for (const auto& f : ordered)
      if (missing.count(f.key)) again.push_back(f);
    log::warn(kLogTarget, "the farm does not hold files whose PUTs storage answered — sending them again",
              {log::num("files", static_cast<std::uint64_t>(again.size())), log::num("round", round)});
    // Not done after all: out of the figures until they land again.
    for (const auto& f : again) {
      o.progress->sub_bytes(f.size);
      if (o.progress->files_done.load() > 0) o.progress->files_done.fetch_sub(1);
    }
    o.progress->emit_progress(false);
    Results resent = send_files(o, again, ledger_lost);
    std::map<std::string, FileOutcome> by_key(resent.begin(), resent.end());
    for (auto& [key, out] : outcomes)
      if (auto it = by_key.find(key); it != by_key.end()) out = it->second;
    if (ledger_lost) o.data_disk_full.store(true);
    verdict = judge_run(o, outcomes, ledger_lost);
  }
}

}  // namespace

UploadRunResult run_project_upload(UploadOrchestrator& o, std::vector<UploadFileSpec> files) {
  count_stored_parts(o, files);
  rejoin_kept_lease(o);
  bool ledger_lost = false;
  const std::vector<UploadFileSpec> ordered = schedule_order(std::move(files));
  Results outcomes = send_files(o, ordered, ledger_lost);
  if (ledger_lost) o.data_disk_full.store(true);
  auto count = [&](Kind k) { return count_of(outcomes, k); };
  RunVerdict verdict = judge_run(o, outcomes, ledger_lost);
  send_missing_again(o, ordered, outcomes, verdict, ledger_lost);
  const UploadRunState& state = verdict.state;
  const std::vector<std::string>& missing = verdict.missing;
  // Keys the farm does not hold are not done, whatever their PUTs answered.
  if (!missing.empty()) {
    o.first_error.keep(command::Code::uploads_keys_missing);
    std::uint64_t n = std::min<std::uint64_t>(missing.size(), o.progress->files_done.load());
    o.progress->files_done.fetch_sub(n);
  }

  std::uint32_t skipped = count(Kind::skipped) + static_cast<std::uint32_t>(o.left_out.size());
  std::uint32_t completed = count(Kind::complete) - static_cast<std::uint32_t>(missing.size());
  std::uint32_t failed = 0;
  UploadOutcome outcome = UploadOutcome::failed;
  switch (state.kind) {
    case UploadRunState::Kind::incomplete_retryable:
      outcome = UploadOutcome::partial;
      failed = state.failed;
      break;
    case UploadRunState::Kind::sync_deferred:
      outcome = UploadOutcome::sync_deferred;
      break;
    case UploadRunState::Kind::complete:
      outcome = UploadOutcome::complete;
      break;
    // Every file not done counts, so done, failed and skipped add up.
    default:
      failed = count(Kind::unsent) + count(Kind::failed) + count(Kind::cancelled);
      break;
  }
  std::string failed_keys;
  std::vector<OmittedKeyInfo> omitted = omitted_keys(o, outcomes, missing, failed_keys);
  std::optional<std::string> reason = run_reason(o, outcomes, verdict);
  o.progress->set_run_status(outcome, skipped, failed, reason, std::move(omitted));
  log::info(kLogTarget, "PROJECT upload finished",
            {log::text("prefix", o.project_prefix), log::display("terminal", debug_text(state)),
             log::num("total", outcomes.size()), log::num("completed", completed), log::num("failed", failed),
             log::num("skipped", skipped), log::text("failed_reason", reason.value_or("")),
             log::text("failed_keys", failed_keys)});
  return UploadRunResult{std::move(outcomes), reason, state};
}

std::uint64_t bytes_held(const state::ResumeStore& store, const std::vector<UploadFileSpec>& files,
                         const UploadRunResult& r) {
  std::uint64_t held = 0;
  for (const auto& f : files) {
    const auto done = std::find_if(r.outcomes.begin(), r.outcomes.end(), [&](const auto& o) {
      return o.first == f.key && o.second.kind == FileOutcome::Kind::complete;
    });
    held += done != r.outcomes.end() ? f.size : stored_part_bytes(store, f);
  }
  return held;
}

}  // namespace pmf::transport::upload
