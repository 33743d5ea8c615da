// One file to its outcome: source checks, single PUT below two parts, else
// resume or create the multipart upload, the missing parts, the full-object
// CRC folded from the part CRCs, and the complete call.
#include <algorithm>
#include <set>

#include "api/cmd.hpp"
#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "api/s3_list.hpp"
#include "api/upload_calls.hpp"
#include "command/code_text.hpp"
#include "log/log.hpp"
#include "transport/failure.hpp"
#include "transport/upload/integrity.hpp"
#include "transport/upload/internal.hpp"
#include "transport/upload/ledger_writes.hpp"
#include "util/best_effort.hpp"
#include "util/error.hpp"
#include "util/sync/sleep.hpp"
#include "util/unix_time.hpp"

namespace pmf::transport::upload {
namespace {

std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

bool parts_cover_object(const std::vector<CompletedPart>& parts, std::uint32_t count, std::uint64_t size) {
  if (parts.size() != count) return false;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].part_number != i + 1) return false;
    total += parts[i].size;
  }
  return total == size;
}

// Parts of a resumed upload that the farm still lists and whose bytes still
// match the source.
std::vector<CompletedPart> confirmed_parts(UploadOrchestrator& o, const UploadFileSpec& spec,
                                           const state::UploadJobRow& row, const std::vector<api::ListedPart>& listed,
                                           const std::optional<Fingerprint>& start) {
  std::vector<state::UploadPartRow> stored;
  try {
    stored = o.store.select_upload_parts(*row.id);
  } catch (...) {
    util::rethrow_with_context("select upload_parts");
  }
  std::vector<CompletedPart> kept;
  std::size_t candidates = 0;
  for (const auto& sp : stored) {
    bool match = std::any_of(listed.begin(), listed.end(), [&](const api::ListedPart& lp) {
      return lp.size && lp.part_number == sp.part_number && *lp.size == static_cast<std::uint64_t>(sp.size) &&
             strip_quotes(lp.etag) == strip_quotes(sp.etag);
    });
    if (!match) continue;
    ++candidates;
    try {
      std::uint64_t offset = (sp.part_number - 1) * spec.part_size;
      if (read_part_crc(spec.source_path, offset, static_cast<std::uint64_t>(sp.size)) == sp.crc32)
        kept.push_back(CompletedPart{sp.etag, static_cast<std::uint64_t>(sp.size), sp.part_number, sp.crc32});
    } catch (const std::exception&) {
      // Unreadable part: not kept, so it is sent again.
    }
  }
  log::info(
      kLogTarget, "resumed MPU: kept only the parts whose bytes still match the source",
      {log::text("key", spec.key), log::num("row_mtime", row.source_mtime),
       log::num("mtime", start ? start->modified : 0), log::num("listed", candidates), log::num("kept", kept.size())});
  return kept;
}

void forget_lease_token(UploadOrchestrator& o, const std::string& prefix, const std::string& token) {
  try {
    o.store.forget_lease_token(prefix, token);
  } catch (const std::exception&) {
    // A stale token left behind is refused again and forgotten then.
  }
}

void keep_lease_token(UploadOrchestrator& o, const std::string& prefix, const std::string& token) {
  try {
    o.store.save_lease_token(prefix, token);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "lease token not kept in the ledger — a crash now waits for the lease to lapse",
              {log::display("error", failure_text(e))});
  }
}

// Clean-up of an upload this run does not use (a stale row's, a given-up
// one's): one that another live run holds is left to it.
void abort_unless_held(UploadOrchestrator& o, const std::string& key, const std::string& upload_id) {
  if (held_by_another(&o, key, upload_id) == HeldBy::another_run) {
    log::info(kLogTarget, "open upload left to the live run that holds it",
              {log::text("key", key), log::text("upload_id", upload_id)});
    return;
  }
  util::best_effort([&] { api::mpu_abort(*o.api, key, upload_id); });
}

// A create whose answer was lost (cut, timed out, or the process killed
// before the ledger named it) may still have opened an upload at the farm:
// storage's listing of the key's open uploads finds it. Every one of them
// but `ours` and those other live runs hold is given back. Best effort:
// answers whether every upload was accounted for (false when the listing
// failed, or another run's create in flight leaves one unattributed).
bool abort_unknown_uploads(UploadOrchestrator& o, const std::string& key, const std::string& ours) {
  try {
    api::StsSession sts = api::fetch_sts_session(*o.api);
    bool settled = true;
    for (const auto& u : api::list_open_uploads(o.api->http(), sts, key, util::unix_now_secs())) {
      if (u.key != key || u.upload_id == ours) continue;
      HeldBy by = held_by_another(&o, key, u.upload_id);
      if (by != HeldBy::nobody) {
        log::info(kLogTarget, "open upload left to the live run that holds it",
                  {log::text("key", key), log::text("upload_id", u.upload_id)});
        if (by == HeldBy::another_create) settled = false;
        continue;
      }
      log::info(kLogTarget, "aborting an open upload the ledger does not know",
                {log::text("key", key), log::text("upload_id", u.upload_id)});
      util::best_effort([&] { api::mpu_abort(*o.api, key, u.upload_id); });
    }
    return settled;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "open uploads of the key not listed — one whose create answer was lost may stay open",
              {log::text("key", key), log::display("error", failure_text(e))});
    return false;
  }
}

// The create call with the retries of any transient step. A refusal that
// another try cannot change (a fatal key, a project lock) goes at once.
// `lost` tells whether some attempt failed after it may have reached the farm.
api::MpuCreateResp create_with_retries(UploadOrchestrator& o, const api::MpuCreateReq& req, bool& lost) {
  const RetryPolicy& policy = o.tuning.retry;
  for (std::uint32_t attempt = 1;; ++attempt) {
    try {
      api::MpuCreateResp resp = api::mpu_create(*o.api, req);
      policy.answered();
      return resp;
    } catch (const std::exception& e) {
      auto code = find_coded_error(e);
      if (code && (is_fatal_code(*code) || code == api::kProjectLockedCode)) throw;
      // Marked before a cancel ends the retries: the farm may have opened an
      // upload whose answer never came.
      lost = true;
      // A farm that is away is waited for; other failures get their attempts.
      if (o.cancelled() || !policy.retry_after(attempt, farm_away(e), o.cancel.get_token(), asked_wait(e))) throw;
      log::warn(kLogTarget, "mpu create failed (transient); retried",
                {log::text("key", req.key), log::num("attempt", attempt), log::display("error", failure_text(e))});
    }
  }
}

// The complete call, sent again while the farm is away (for the policy's
// patience): a complete that never reached it leaves every part up.
api::MpuCompleteAnswer complete_with_retries(UploadOrchestrator& o, const MultipartHandle& handle,
                                             const std::vector<api::CompletePartRef>& refs, const std::string& crc,
                                             std::uint64_t size) {
  const RetryPolicy& policy = o.tuning.retry;
  for (std::uint32_t attempt = 1;; ++attempt) {
    try {
      api::MpuCompleteAnswer answer = api::mpu_complete(*o.api, handle.upload_id, handle.key, refs, crc, size);
      policy.answered();
      return answer;
    } catch (const std::exception& e) {
      const bool away = farm_away(e);
      if (!away || o.cancelled() || !policy.retry_after(attempt, away, o.cancel.get_token(), asked_wait(e))) throw;
      log::warn(kLogTarget, "mpu complete failed while the farm is away; retried",
                {log::text("key", handle.key), log::num("attempt", attempt), log::display("error", failure_text(e))});
    }
  }
}

// The first create of a run goes under the run's lease token. Refused as
// locked, it is asked again under the token this application keeps for the
// project (a lease of its own never locks its upload out), then as a run
// without one: a token the farm no longer honours (its lease lapsed) is
// forgotten, and is no reason to stop.
api::MpuCreateResp create_under_own_lease(UploadOrchestrator& o, api::MpuCreateReq& req,
                                          const std::string& lease_prefix, bool& lost) {
  std::vector<std::optional<std::string>> refused;
  req.existing_token = o.uploader->lease_cell->get();
  for (;;) {
    try {
      return create_with_retries(o, req, lost);
    } catch (const std::exception& e) {
      if (find_coded_error(e) != api::kProjectLockedCode) throw;
      if (req.existing_token) forget_lease_token(o, lease_prefix, *req.existing_token);
      refused.push_back(req.existing_token);
      const auto untried = [&](const std::optional<std::string>& t) {
        return std::find(refused.begin(), refused.end(), t) == refused.end();
      };
      if (auto kept = kept_lease_token(o); kept && untried(kept))
        req.existing_token = std::move(kept);
      else if (untried(std::nullopt))
        req.existing_token.reset();
      else
        throw;
    }
  }
}

// The first create of a run waits while another run's first create of the
// project is out (the two would race for one lease), but only until the
// lease token is known or project_turn_wait has passed: a create that a farm
// holds without answering must not keep every upload of the space behind it.
// One that goes without the turn meets the other's lease as its own
// (create_under_own_lease).
std::unique_lock<std::mutex> take_project_turn(UploadOrchestrator& o) {
  std::unique_lock turn(*o.uploader->project_lock, std::defer_lock);
  const auto until = std::chrono::steady_clock::now() + o.project_turn_wait;
  while (!turn.try_lock()) {
    if (o.uploader->lease_cell->get() || std::chrono::steady_clock::now() >= until) break;
    if (!util::sync::interruptible_sleep(std::chrono::milliseconds(20), o.cancel.get_token())) break;
  }
  return turn;
}

}  // namespace

MultipartHandle create_or_resume_mpu(const std::optional<Fingerprint>& start, UploadOrchestrator& o,
                                     const UploadFileSpec& spec) {
  MultipartUploader& up = *o.uploader;
  PartSource src = lookup_part_source(up, spec.key);
  bool first;
  {
    std::lock_guard l(up.first_mu);
    first = !up.first_creation_started;
    up.first_creation_started = true;
  }
  api::MpuCreateReq req{spec.key, up.content_type, src.part_size, spec.size, std::nullopt, std::nullopt};
  // The row goes first, without an upload id: a launch killed before the
  // answer is named leaves this mark, and the next run looks for what the
  // create opened. An older row (other upload id or grid) goes with its parts.
  if (auto old = o.store.select_upload_job(spec.key); old && old->id) o.store.delete_upload_job(*old->id);
  const std::int64_t row_id = o.store.insert_upload_job(state::UploadJobRow{
      std::nullopt, o.project_prefix, spec.key, "", static_cast<std::int64_t>(spec.part_size),
      static_cast<std::int64_t>(spec.size), std::nullopt, spec.source_path, static_cast<std::int64_t>(spec.size),
      start ? static_cast<std::int64_t>(start->modified) : 0, std::nullopt, state::UploadJobState::uploading, 0});
  auto drop_row = [&] {
    try {
      o.store.delete_upload_job(row_id);
    } catch (const std::exception&) {
      // The mark stays; the next run looks for the key's open uploads again.
    }
  };
  bool lost = false;
  api::MpuCreateResp resp;
  const std::string lease_prefix = api::ensure_trailing_slash(up.project_prefix);
  LiveUploadHold creating(&o, spec.key, "");
  try {
    if (first) {
      const auto turn = take_project_turn(o);
      req.project_prefix = lease_prefix;
      resp = create_under_own_lease(o, req, lease_prefix, lost);
    } else {
      resp = create_with_retries(o, req, lost);
    }
  } catch (...) {
    // Without a lost answer nothing was opened; with one, the mark goes only
    // once the key's open uploads are given back.
    if (!lost || abort_unknown_uploads(o, spec.key, "")) drop_row();
    throw;
  }
  if (resp.lease_token) {
    up.lease_cell->set(*resp.lease_token);
    keep_lease_token(o, lease_prefix, *resp.lease_token);
  }
  // Parts and complete follow the handle's key: an answer for another key
  // would put bytes where the ledger does not look.
  if (resp.key != spec.key) {
    util::best_effort([&] { api::mpu_abort(*o.api, resp.key, resp.upload_id); });
    drop_row();
    throw util::Error("mpu create answered the key " + resp.key + " for " + spec.key);
  }
  try {
    o.store.set_upload_id(row_id, resp.upload_id);
  } catch (...) {
    util::best_effort([&] { api::mpu_abort(*o.api, spec.key, resp.upload_id); });
    throw;
  }
  MultipartHandle handle{resp.key, resp.upload_id, {}, LiveUploadHold(&o, spec.key, resp.upload_id)};
  if (lost) abort_unknown_uploads(o, spec.key, resp.upload_id);
  return handle;
}

namespace {

// A file whose content was verified and is not what the check saw is
// skipped as changed before anything is sent.
std::optional<FileOutcome> skip_if_source_moved(UploadOrchestrator& o, const UploadFileSpec& spec,
                                                const std::optional<Fingerprint>& start) {
  if (spec.pinned && (!start || start->size != spec.pinned->size || start->modified != spec.pinned->modified)) {
    log::info(kLogTarget, "source changed since its content was verified — skipping as changed",
              {log::text("key", spec.key)});
    mark_job_skipped(o.store, spec.key);
    return FileOutcome::skipped(SourceChange::changed);
  }
  return std::nullopt;
}

// The ledger's upload of the key, with the parts that still stand, when it
// describes the same source and grid and the farm still lists it; any other
// row is dropped and what it opened at the farm given back.
std::optional<MultipartHandle> resume_from_ledger(UploadOrchestrator& o, const UploadFileSpec& spec,
                                                  const std::optional<Fingerprint>& start) {
  auto row = o.store.select_upload_job(spec.key);
  if (!row) return std::nullopt;
  // A row without an upload id is a create whose answer never reached the
  // ledger: what it opened at the farm is found and given back.
  const bool cut_short = row->upload_id.empty();
  if (cut_short) abort_unknown_uploads(o, spec.key, "");
  bool resumable = !cut_short && row->upload_id != "single-put" && start &&
                   row->source_size == static_cast<std::int64_t>(spec.size) && start->size == spec.size &&
                   row->part_size == static_cast<std::int64_t>(spec.part_size);
  if (!resumable) {
    bool single = row->upload_id == "single-put";
    log::info(kLogTarget,
              "resume row describes a different (or unreadable) source or part grid — dropping it (aborting its MPU "
              "unless single-PUT), uploading the current bytes fresh",
              {log::text("key", spec.key), log::text("row_state", state::upload_job_state_text(row->state)),
               log::num("row_size", row->source_size), log::num("size", spec.size),
               log::num("row_part_size", row->part_size), log::num("part_size", spec.part_size),
               log::flag("readable", start.has_value()), log::flag("single_put_row", single)});
    if (!single && !cut_short) abort_unless_held(o, spec.key, row->upload_id);
    if (row->id) o.store.delete_upload_job(*row->id);
    return std::nullopt;
  }
  std::optional<std::vector<api::ListedPart>> listed;
  bool gone = false;
  try {
    listed = api::mpu_list_parts(*o.api, row->upload_id, spec.key);
    gone = !listed;
  } catch (const std::exception& e) {
    log::info(kLogTarget, "list-parts failed — giving the stored MPU up",
              {log::text("key", spec.key), log::display("error", failure_text(e))});
  }
  if (!listed) {
    // Given up: a new upload replaces it; one the farm still holds is
    // aborted so it does not keep storage.
    if (!gone) abort_unless_held(o, spec.key, row->upload_id);
    // Ledger upkeep: the file is uploaded anew either way.
    util::best_effort([&] {
      if (row->id) o.store.delete_upload_job(*row->id);
    });
    return std::nullopt;
  }
  return MultipartHandle{spec.key, row->upload_id, confirmed_parts(o, spec, *row, *listed, start),
                         LiveUploadHold(&o, spec.key, row->upload_id)};
}

// The file's bytes that are up count `kept` from now on: what the run
// counted for it when it began moves the figures only by the difference.
void settle_counted_ahead(UploadOrchestrator& o, const std::string& key, std::uint64_t kept) {
  std::uint64_t ahead = 0;
  {
    std::lock_guard l(o.ahead_mu);
    if (auto it = o.counted_ahead.find(key); it != o.counted_ahead.end()) {
      ahead = it->second;
      o.counted_ahead.erase(it);
    }
  }
  if (kept > ahead) {
    o.progress->bytes_done.fetch_add(kept - ahead);
    o.progress->emit_progress(false);
  } else if (ahead > kept) {
    o.progress->sub_bytes(ahead - kept);
    o.progress->emit_progress(false);
  }
}

// A file whose parts all got up and whose complete was asked for by a launch
// that ended before the answer reached the ledger: storage may hold the
// object (the CRC folded from its parts), and the file those bytes still.
std::optional<FileOutcome> done_by_lost_complete(UploadOrchestrator& o, const UploadFileSpec& spec,
                                                 const std::optional<Fingerprint>& start) {
  auto row = o.store.select_upload_job(spec.key);
  if (!row || !row->id || !row->is(state::UploadJobState::uploading) || !row->full_object_crc || !start ||
      row->upload_id.empty() || row->upload_id == "single-put" || start->size != spec.size ||
      row->source_size != static_cast<std::int64_t>(spec.size) ||
      !holds_these_bytes(o, spec, spec.size, *row->full_object_crc))
    return std::nullopt;
  log::info(kLogTarget, "the file is in storage from a complete whose answer was lost — not sent again",
            {log::text("key", spec.key)});
  o.store.update_upload_job_state(*row->id, state::UploadJobState::complete);
  settle_counted_ahead(o, spec.key, spec.size);
  o.progress->files_ended();
  return FileOutcome::complete();
}

// The part numbers still to send. Parts an earlier run got up count as done
// from the start of this one.
std::vector<std::uint32_t> pending_parts(UploadOrchestrator& o, const MultipartHandle& handle, std::uint32_t count) {
  std::set<std::uint32_t> have;
  std::uint64_t kept_bytes = 0;
  for (const auto& p : handle.parts) {
    have.insert(p.part_number);
    kept_bytes += p.size;
  }
  settle_counted_ahead(o, handle.key, kept_bytes);
  std::vector<std::uint32_t> pending;
  for (std::uint32_t n = 1; n <= count; ++n)
    if (!have.count(n)) pending.push_back(n);
  return pending;
}

struct SentParts {
  std::vector<CompletedPart> fresh;
  std::size_t failed = 0;
};

// A file of two parts or more whose upload is open: the steps share the
// file, its upload, its ledger row and the cells its parts report to.
struct MultipartFile {
  UploadOrchestrator& o;
  const UploadFileSpec& spec;
  const std::optional<Fingerprint>& start;
  const MultipartHandle& handle;
  std::int64_t job_id = 0;
  std::uint32_t count = 0;
  FileCells cells;

  // The missing parts, then the complete call.
  FileOutcome run();
  // Sends the pending parts, a bounded number at once; a failed part stops
  // the rest of the file through `cells`.
  SentParts send_parts(const std::vector<std::uint32_t>& pending);
  // The outcome of a file whose parts did not all get up: skipped when its
  // source changed, cancelled by the user, unsent when the error is
  // tolerable, else failed. None when every part got up.
  std::optional<FileOutcome> outcome_of_stopped_parts(std::size_t failed_parts);
  // Completes the upload from every part, in order, with the full-object CRC
  // folded from the parts' CRCs; never when the parts do not cover the
  // object or the source changed meanwhile.
  FileOutcome complete_upload(std::vector<CompletedPart> parts);
};

SentParts MultipartFile::send_parts(const std::vector<std::uint32_t>& pending) {
  std::mutex results_mu;
  SentParts sent;
  util::run_bounded(pending.size(), o.tuning.part_concurrency, [&](std::size_t i) {
    PartJob job{start,     &cells,         &o,     &spec.key,  &spec.source_path, &handle,
                spec.size, spec.part_size, job_id, pending[i], &spec.rel};
    std::optional<CompletedPart> part;
    try {
      part = upload_part(job);
    } catch (const std::exception& e) {
      log::warn(kLogTarget, "part task failed", {log::text("key", spec.key), log::display("error", failure_text(e))});
      cells.cancel.store(true);
    }
    std::lock_guard l(results_mu);
    if (part) {
      sent.fresh.push_back(std::move(*part));
    } else {
      ++sent.failed;
    }
  });
  return sent;
}

std::optional<FileOutcome> MultipartFile::outcome_of_stopped_parts(std::size_t failed_parts) {
  if (SourceSeen seen = cells.source_change.load(); seen != SourceSeen::unchanged) {
    util::best_effort([&] { api::mpu_abort(*o.api, spec.key, handle.upload_id); });
    util::best_effort([&] { o.store.update_upload_job_state(job_id, state::UploadJobState::skipped); });
    return FileOutcome::skipped(seen == SourceSeen::vanished ? SourceChange::vanished : SourceChange::changed);
  }
  if (!cells.cancel.load() && failed_parts == 0) return std::nullopt;
  util::best_effort([&] { api::mpu_abort(*o.api, spec.key, handle.upload_id); });
  if (auto change = check_source_fingerprint(spec.source_path, start)) {
    log::info(kLogTarget, "part failed and the source changed — skipping, not failing",
              {log::text("key", spec.key), log::text("reason", source_change_name(*change))});
    util::best_effort([&] { o.store.update_upload_job_state(job_id, state::UploadJobState::skipped); });
    return FileOutcome::skipped(*change);
  }
  const FileError failed = cells.error();
  const std::optional<command::Code>& key = failed.code;
  // Parts stopped by the user's cancel carry no failure of the file: the
  // row stays as it is and nothing counts against the run.
  if (o.cancelled() && !(key && is_fatal_code(*key))) return FileOutcome::cancelled();
  RecordedError rec = record_file_error(o.first_error, o.untyped, failed);
  if (rec.tolerable) {
    log::warn(kLogTarget, "MULTIPART FILE UNSENT (tolerable tail) — aborting MPU, retryable",
              {log::text("key", spec.key), log::text("reason", command::log_code(key)),
               log::num("failed_parts", failed_parts)});
    // Ledger upkeep: the outcome stands without it.
    util::best_effort([&] { o.store.mark_job_unsent(job_id, command::code_string(key)); });
    return FileOutcome::unsent(failed.failure());
  }
  log::error(
      kLogTarget, "MULTIPART FILE FAILED (fatal class) — aborting MPU",
      {log::text("key", spec.key), log::text("code", command::log_code(key)), log::num("failed_parts", failed_parts)});
  util::best_effort([&] { o.store.update_upload_job_state(job_id, state::UploadJobState::failed); });
  return FileOutcome::failed();
}

FileOutcome MultipartFile::complete_upload(std::vector<CompletedPart> parts) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const CompletedPart& a, const CompletedPart& b) { return a.part_number < b.part_number; });
  if (!parts_cover_object(parts, count, spec.size)) {
    log::error(kLogTarget, "part list does not cover the object — aborting MPU, never completing",
               {log::text("key", spec.key), log::text("code", code_of(Failure::parts_incomplete)),
                log::num("parts", parts.size()), log::num("n_parts", count)});
    util::best_effort([&] { api::mpu_abort(*o.api, spec.key, handle.upload_id); });
    util::best_effort([&] { o.store.update_upload_job_state(job_id, state::UploadJobState::failed); });
    record_file_error(o.first_error, o.untyped, failure_code(Failure::parts_incomplete));
    return FileOutcome::failed();
  }
  std::vector<CrcPiece> pieces;
  for (const auto& p : parts) pieces.push_back({p.crc32, p.size});
  const std::uint32_t full = crc32_combine_parts(pieces);
  try {
    o.store.update_full_crc(job_id, full);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "full-object CRC ledger write failed",
              {log::text("key", spec.key), log::display("error", failure_text(e))});
  }
  if (auto change = check_source_fingerprint(spec.source_path, start)) {
    log::info(kLogTarget, "source changed before complete — aborting MPU, skipping",
              {log::text("key", spec.key), log::text("reason", source_change_name(*change))});
    util::best_effort([&] { api::mpu_abort(*o.api, spec.key, handle.upload_id); });
    util::best_effort([&] { o.store.update_upload_job_state(job_id, state::UploadJobState::skipped); });
    return FileOutcome::skipped(*change);
  }
  std::vector<api::CompletePartRef> refs;
  for (const auto& p : parts) refs.push_back({p.part_number, p.etag});
  if (complete_with_retries(o, handle, refs, checksum_text(full), spec.size) ==
      api::MpuCompleteAnswer::conditional_rejection) {
    // Another writer owns the object: counted done as before, but our open
    // upload is given back.
    log::info(kLogTarget, "complete: conditional rejection (peer owns this key) → yield, treat as done",
              {log::text("key", spec.key)});
    util::best_effort([&] { api::mpu_abort(*o.api, spec.key, handle.upload_id); });
  }
  o.store.update_upload_job_state(job_id, state::UploadJobState::complete);
  o.progress->files_ended();
  return FileOutcome::complete();
}

FileOutcome MultipartFile::run() {
  SentParts sent = send_parts(pending_parts(o, handle, count));
  std::vector<CompletedPart> parts = handle.parts;
  parts.insert(parts.end(), sent.fresh.begin(), sent.fresh.end());
  std::optional<FileOutcome> stopped = outcome_of_stopped_parts(sent.failed);
  FileOutcome out = stopped ? *stopped : complete_upload(parts);
  // A file left out takes back the bytes its parts counted: its upload was
  // given back, so none of them got across.
  if (out.kind == FileOutcome::Kind::skipped) {
    std::uint64_t counted = 0;
    for (const auto& p : parts) counted += p.size;
    o.progress->sub_bytes(counted);
  }
  return out;
}

// A file whose bytes changed while it was sent goes again from what it
// holds then, this many times in all.
constexpr int kSendsOfAChangingFile = 3;

// One send of the file as `seen` found it: a single PUT below two parts,
// else its multipart upload, resumed or new.
FileOutcome send_file(UploadOrchestrator& o, const UploadFileSpec& spec, const std::optional<FileStamp>& seen) {
  const std::optional<Fingerprint> start = seen ? std::optional(seen->fp) : std::nullopt;
  const std::uint32_t count = part_count(spec.size, spec.part_size);
  if (count < 2) return upload_single_put(seen, o, spec, spec.size);
  if (auto done = done_by_lost_complete(o, spec, start)) return *done;

  std::optional<MultipartHandle> handle = resume_from_ledger(o, spec, start);
  if (!handle) handle = create_or_resume_mpu(start, o, spec);

  auto job_row = o.store.select_upload_job(spec.key);
  if (!job_row || !job_row->id) throw util::Error("job row missing after upsert for " + spec.key);
  return MultipartFile{
      .o = o, .spec = spec, .start = start, .handle = *handle, .job_id = *job_row->id, .count = count, .cells = {}}
      .run();
}

// Whether the file's bytes changed during the send: the send saw it, or
// the file is not what it was when a send that got up began.
bool changed_while_sent(const UploadFileSpec& spec, const std::optional<Fingerprint>& start, const FileOutcome& out) {
  if (out.kind == FileOutcome::Kind::skipped) return out.change == SourceChange::changed;
  return out.kind == FileOutcome::Kind::complete &&
         check_source_fingerprint(spec.source_path, start) == SourceChange::changed;
}

// A send of bytes the file no longer holds is no part of the run: its count
// goes back out of the figures.
void take_back_send(UploadOrchestrator& o, const UploadFileSpec& spec, const FileOutcome& out) {
  if (out.kind == FileOutcome::Kind::complete) {
    o.progress->sub_bytes(spec.size);
    o.progress->files_done.fetch_sub(1);
    o.progress->emit_progress(false);
  }
  if (o.ledger) o.ledger->flush();
}

// Its ledger row, which describes those bytes, goes: the next send starts
// afresh.
void forget_send(UploadOrchestrator& o, const UploadFileSpec& spec, const FileOutcome& out) {
  take_back_send(o, spec, out);
  // Ledger upkeep: without the row the next send starts afresh either way.
  util::best_effort([&] {
    if (auto row = o.store.select_upload_job(spec.key); row && row->id) o.store.delete_upload_job(*row->id);
  });
}

// A file that kept changing stays unsent across launches: its row says so,
// so the next start's resume sends it again instead of finding nothing of it
// (a send that never wrote a row leaves one behind now).
void keep_unsent(UploadOrchestrator& o, const UploadFileSpec& spec, const std::optional<Fingerprint>& start,
                 const FileOutcome& out) {
  take_back_send(o, spec, out);
  try {
    auto row = o.store.select_upload_job(spec.key);
    if (!row) {
      o.store.insert_upload_job(state::UploadJobRow{
          std::nullopt, o.project_prefix, spec.key, part_count(spec.size, spec.part_size) < 2 ? "single-put" : "",
          static_cast<std::int64_t>(spec.part_size), static_cast<std::int64_t>(spec.size), std::nullopt,
          spec.source_path, static_cast<std::int64_t>(spec.size),
          start ? static_cast<std::int64_t>(start->modified) : 0, std::nullopt, state::UploadJobState::unsent, 0});
      row = o.store.select_upload_job(spec.key);
    }
    if (row && row->id) o.store.mark_job_unsent(*row->id, std::string(code_of(Failure::source_changed)));
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "the row of a file that kept changing was not kept — the next start may not send it again",
              {log::text("key", spec.key), log::display("error", failure_text(e))});
  }
}

// The file as its send finds it; none when it cannot be stat'ed (the send's
// own checks say what that means). A small file read ahead is found as that
// read found it: its send checks the file against that whole stamp before
// its body goes, so a stat here would only repeat that check. A file whose
// content was verified is stat'ed: it is not checked after its send.
std::optional<FileStamp> found_stamp(UploadOrchestrator& o, const UploadFileSpec& spec) {
  if (!spec.pinned && part_count(spec.size, spec.part_size) < 2)
    if (auto read = read_ahead_stamp(*o.uploader, spec.key)) return read;
  return file_stamp(spec.source_path);
}

}  // namespace

FileOutcome upload_one_file(UploadOrchestrator& o, const UploadFileSpec& planned) {
  auto moving = o.progress->moving_file(planned.rel);
  std::optional<FileStamp> seen = found_stamp(o, planned);
  std::optional<Fingerprint> start = seen ? std::optional(seen->fp) : std::nullopt;
  if (auto skipped = skip_if_source_moved(o, planned, start)) return *skipped;
  UploadFileSpec spec = planned;
  // Written since it was planned (a take-up meets a file that was written
  // while the application was away): what it holds now goes, as after a
  // change during a send; one that keeps changing ends unsent below.
  if (start && start->size != spec.size) {
    log::info(kLogTarget, "source size differs from the planned size — sending what it holds now",
              {log::text("key", spec.key), log::num("spec_size", spec.size), log::num("size", start->size)});
    o.progress->resize_total(spec.size, start->size);
    spec.size = start->size;
  }
  // Some send got up before the file changed again: the cloud holds that
  // version under the key.
  bool older_stored = false;
  for (int send = 1;; ++send) {
    FileOutcome out = send_file(o, spec, seen);
    // A file whose content was verified is sent as verified or not at all.
    if (spec.pinned || !changed_while_sent(spec, start, out)) return out;
    older_stored = older_stored || out.kind == FileOutcome::Kind::complete;
    if (send == kSendsOfAChangingFile) {
      keep_unsent(o, spec, start, out);
      log::warn(kLogTarget, "source kept changing while it was sent — unsent, retryable",
                {log::text("key", spec.key), log::num("sends", send), log::flag("older_stored", older_stored)});
      record_file_error(o.first_error, o.untyped, failure_code(Failure::source_changed));
      return FileOutcome::unsent(Failure::source_changed, older_stored);
    }
    forget_send(o, spec, out);
    seen = file_stamp(spec.source_path);
    start = seen ? std::optional(seen->fp) : std::nullopt;
    const std::uint64_t size = start ? start->size : spec.size;
    log::info(kLogTarget, "source changed while it was sent — sending it again",
              {log::text("key", spec.key), log::num("send", send + 1), log::num("size", size)});
    // The run's total follows the file to its new size.
    if (size != spec.size) o.progress->resize_total(spec.size, size);
    spec.size = size;
  }
}

}  // namespace pmf::transport::upload
