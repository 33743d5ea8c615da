// A file of one part: one signed PUT of the bytes whose size and CRC were
// checked, with the ledger row "single-put".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "command/code_text.hpp"
#include "log/log.hpp"
#include "transport/failure.hpp"
#include "transport/signed_url.hpp"
#include "transport/upload/integrity.hpp"
#include "transport/upload/internal.hpp"
#include "transport/upload/lane_rows.hpp"
#include "transport/upload/ledger_writes.hpp"
#include "util/best_effort.hpp"
#include "util/error.hpp"
#include "util/http/status.hpp"

namespace pmf::transport::upload {
namespace {

bool is_source_changed_error(const std::exception& e) { return find_failure(e) == Failure::source_changed; }

}  // namespace

state::UploadJobRow begun_single_put_row(const UploadOrchestrator& o, const UploadFileSpec& spec, std::uint64_t size,
                                         std::uint32_t crc, std::uint64_t modified) {
  return state::UploadJobRow{std::nullopt,
                             o.project_prefix,
                             spec.key,
                             "single-put",
                             static_cast<std::int64_t>(spec.part_size),
                             static_cast<std::int64_t>(size),
                             crc,
                             spec.source_path,
                             static_cast<std::int64_t>(size),
                             static_cast<std::int64_t>(modified),
                             std::nullopt,
                             state::UploadJobState::uploading,
                             0};
}

std::string read_whole(const std::string& path, std::uint64_t size, FileStamp* seen) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    try {
      throw std::system_error(errno, std::generic_category());
    } catch (...) {
      util::rethrow_with_context("open " + path);
    }
  }
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got_total = 0;
  try {
    if (seen) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category());
      *seen = stamp_of(st);
    }
    while (got_total < bytes.size()) {
      ssize_t got = ::pread(fd, bytes.data() + got_total, bytes.size() - got_total, static_cast<off_t>(got_total));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category());
      if (got == 0) break;
      got_total += static_cast<std::size_t>(got);
    }
  } catch (...) {
    ::close(fd);
    util::rethrow_with_context("read part bytes");
  }
  ::close(fd);
  bytes.resize(got_total);
  return bytes;
}

namespace {

// One file sent in one PUT. The steps share the file, its CRC and the failure
// of its last failed attempt.
struct SinglePut {
  UploadOrchestrator& o;
  const UploadFileSpec& spec;
  const std::optional<FileStamp>& seen;  // as the send found the file
  const std::optional<Fingerprint> start;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  // The bytes the CRC was taken from, for the first attempt; later attempts
  // read the file again.
  std::optional<std::string> first;
  FileError failed;

  FileOutcome run();
  // The ledger's row of the key: done when it proves the same bytes are up.
  std::optional<FileOutcome> done_by_ledger_row() const;
  // One attempt; throws its failure.
  void put(const std::string& checksum);
  // The PUT and its retries. None when the retries ran out; `failed` then
  // holds the last attempt's failure.
  std::optional<FileOutcome> put_with_retries();
  // A file whose every attempt failed: failed when the error is fatal, else
  // unsent and retryable.
  FileOutcome after_retries() const;
};

void SinglePut::put(const std::string& checksum) {
  std::string url = sign_single_url(*o.uploader, spec.key, checksum, o.cancel.get_token());
  check_storage_url(url);
  PartSource src = lookup_part_source(*o.uploader, spec.key);
  std::string bytes;
  bool crc_of_these = false;
  if (first) {
    bytes = std::move(*first);
    first.reset();
    crc_of_these = true;
  } else {
    bytes = read_whole(src.path, size);
  }
  if (bytes.size() != size || (!crc_of_these && crc32_update(0, bytes.data(), bytes.size()) != crc))
    throw TransferError(Failure::source_changed,
                        "single PUT " + spec.key + ": the file changed after its checksum was taken");
  util::http::Request r;
  r.method = "PUT";
  r.url = url;
  if (url_signs_header(url, "x-amz-checksum-crc32")) r.headers.push_back({"x-amz-checksum-crc32", checksum});
  r.body = std::move(bytes);
  limit_storage_request(o, r);
  // As many files go at once as the line carries; signed already, so that
  // the files that start together sign together.
  std::optional<PartPacer::Slot> slot = o.pacer.admit(size, o.cancel.get_token(), PartPacer::Body::file);
  if (!slot) throw util::Error("single PUT " + spec.key + ": cancelled while waiting for the line");
  BodyStop stop(o);
  if (stop.held()) throw PausedCut("single PUT " + spec.key + " held by the pause");
  r.stop = stop.token();
  // Its bytes move the figures and the line's pacer as the line carries
  // them; they count as done on the answer.
  ProgressEmitter::Sending sending(*o.progress, spec.rel);
  r.on_progress = [&sending, &slot, &stop, size = size](const util::http::Progress& p) {
    sending.sent(p.upload_carried);
    slot->on_wire(p.upload_carried);
    if (p.upload_carried >= size) stop.all_carried();
  };
  util::http::Response resp;
  slot->attempt_started();
  try {
    resp = o.api->http().send(r);
  } catch (...) {
    slot->attempt_ended();
    if (stop.cut_by_pause() && !o.cancelled()) throw PausedCut("single PUT " + spec.key + " cut by the pause");
    rethrow_as_line_failure("single PUT " + spec.key);
  }
  slot->attempt_ended();
  if (resp.status == 400)
    throw TransferError(Failure::bad_digest,
                        "single PUT " + spec.key + " 400 (BadDigest / malformed) — integrity rejection");
  if (resp.status == 403 && names_unsigned_headers(resp.body))
    throw TransferError(Failure::headers_not_signed, "single PUT " + spec.key +
                                                         " 403: storage refused a header its signed URL does not "
                                                         "sign (HeadersNotSigned) — not retried");
  if (resp.status == 403)
    throw TransferError(Failure::signature_refused, "single PUT " + spec.key + " 403 (presign expired / revoked)");
  if (!util::http::is_2xx(resp.status))
    throw TransferError(storage_answer_failure(resp.status),
                        "single PUT " + spec.key + " failed: " + util::http::status_text(resp.status));
  sending.landed(size);
}

// The file is up; `uncounted` of its bytes are not in the progress yet.
// Its worker goes on to the next file without waiting for the message, which
// is throttled: a message for each of thousands of small files a second cost
// more than their PUTs.
FileOutcome done(UploadOrchestrator& o, std::uint64_t uncounted) {
  if (uncounted > 0) o.progress->bytes_done.fetch_add(uncounted);
  o.progress->files_ended();
  return FileOutcome::complete();
}

// Same size and time, or the same CRC, whose row is then renewed; a row of
// another source is dropped.
std::optional<FileOutcome> SinglePut::done_by_ledger_row() const {
  const state::ResumeStore& store = o.store;
  std::optional<std::optional<state::UploadJobRow>> held;
  if (o.lane_rows) held = o.lane_rows->take(spec.key);
  std::optional<state::UploadJobRow> row = held ? std::move(*held) : store.select_upload_job(spec.key);
  if (!row) return std::nullopt;
  bool same_size = start && row->source_size == static_cast<std::int64_t>(size) &&
                   start->size == static_cast<std::uint64_t>(row->source_size);
  bool same_time = row->source_mtime != 0 && start && start->modified == static_cast<std::uint64_t>(row->source_mtime);
  bool changed = false;
  if (row->is(state::UploadJobState::complete) && same_size && same_time) return done(o, size);
  // Begun and never ended: the PUT may have got up with its answer lost.
  if (row->is(state::UploadJobState::uploading) && row->upload_id == "single-put" && same_size &&
      row->full_object_crc && holds_these_bytes(o, spec, size, *row->full_object_crc)) {
    log::info(kLogTarget, "the file is in storage from a send whose answer was lost — not sent again",
              {log::text("key", spec.key)});
    o.ledger->set_state(spec.key, state::UploadJobState::complete);
    return done(o, size);
  }
  if (row->is(state::UploadJobState::complete) && same_size) {
    std::optional<std::uint32_t> crc;
    try {
      crc = read_part_crc(spec.source_path, 0, size);
    } catch (const std::exception&) {
      // Unreadable: no checksum, so the file is sent again.
    }
    if (crc && row->full_object_crc && *row->full_object_crc == *crc) {
      // Ledger upkeep: the file is there either way.
      util::best_effort([&] {
        if (row->id) store.delete_upload_job(*row->id);
        state::UploadJobRow fresh{std::nullopt,
                                  o.project_prefix,
                                  spec.key,
                                  row->upload_id,
                                  row->part_size,
                                  static_cast<std::int64_t>(size),
                                  *crc,
                                  spec.source_path,
                                  static_cast<std::int64_t>(size),
                                  static_cast<std::int64_t>(start->modified),
                                  std::nullopt,
                                  state::UploadJobState::complete,
                                  0};
        store.insert_upload_job(fresh);
      });
      return done(o, size);
    }
    changed = true;
  } else if (!(same_size && same_time)) {
    changed = true;
  }
  if (changed) {
    log::info(kLogTarget,
              "resume row describes a different source (size/mtime) — dropping it, uploading the current bytes",
              {log::text("key", spec.key), log::text("row_state", state::upload_job_state_text(row->state)),
               log::num("row_size", row->source_size), log::num("size", size)});
    // Ledger upkeep: the current bytes are uploaded either way.
    util::best_effort([&] {
      if (row->id) store.delete_upload_job(*row->id);
    });
  }
  return std::nullopt;
}

std::optional<FileOutcome> SinglePut::put_with_retries() {
  const std::string checksum = checksum_text(crc);
  const RetryPolicy& policy = o.tuning.retry;
  for (std::uint32_t attempt = 1;; ++attempt) {
    // Against the whole stamp: a file whose bytes were read ahead was found
    // as that read found it, and a rewrite with its time put back shows here.
    if (auto c = check_source_stamp(spec.source_path, seen)) {
      o.ledger->set_state(spec.key, state::UploadJobState::skipped);
      return FileOutcome::skipped(*c);
    }
    bool sent = false;
    bool away = false;
    std::chrono::milliseconds asked{0};
    bool of_storage = false;
    try {
      put(checksum);
      sent = true;
    } catch (const PausedCut&) {
      // No attempt of the file: it goes again after Resume.
      --attempt;
      if (wait_if_paused(*o.global_pause, *o.own_pause, o.cancel.get_token()) || o.cancelled())
        return FileOutcome::cancelled();
      continue;
    } catch (const std::exception& e) {
      if (is_source_changed_error(e)) {
        log::info(kLogTarget, "source changed under the single PUT — skipping", {log::text("key", spec.key)});
        o.ledger->set_state(spec.key, state::UploadJobState::skipped);
        return FileOutcome::skipped(SourceChange::changed);
      }
      // A cancel that cut the request short is no failure of the file.
      if (o.cancelled()) return FileOutcome::cancelled();
      note_if_stalled(o, e);
      log::warn(kLogTarget, "single-PUT failed",
                {log::text("key", spec.key), log::num("attempt", attempt),
                 log::num("max_attempts", policy.max_attempts), log::display("error", failure_text(e))});
      failed = file_error_of(e);
      if (auto f = find_failure(e); f && !is_retried(*f)) {
        policy.answered();  // refused: the farm is there
        break;
      }
      away = farm_away(e);
      asked = asked_wait(e);
      of_storage = storage_away(e);
    }
    if (sent) {
      policy.answered();
      o.ledger->set_state(spec.key, state::UploadJobState::complete);
      return done(o, 0);
    }
    // A farm that is away is waited for; other failures get their attempts.
    if (!policy.retry_after(attempt, away, o.cancel.get_token(), asked, of_storage)) {
      if (o.cancelled()) return FileOutcome::cancelled();
      break;
    }
  }
  return std::nullopt;
}

FileOutcome SinglePut::after_retries() const {
  RecordedError rec = record_file_error(o.first_error, o.untyped, failed);
  if (!rec.tolerable) {
    log::error(kLogTarget, "SINGLE-PUT FILE FAILED (fatal class) after retries",
               {log::text("key", spec.key), log::text("code", command::log_code(failed.code))});
    o.ledger->set_state(spec.key, state::UploadJobState::failed);
    return FileOutcome::failed();
  }
  log::warn(kLogTarget, "SINGLE-PUT FILE UNSENT (tolerable tail) after retries — retryable",
            {log::text("key", spec.key), log::text("reason", command::log_code(failed.code))});
  o.ledger->mark_unsent(spec.key, failed.code);
  return FileOutcome::unsent(failed.failure());
}

FileOutcome SinglePut::run() {
  if (o.cancelled()) return FileOutcome::cancelled();
  if (auto outcome = done_by_ledger_row()) return *outcome;
  // One read gives the CRC and the bytes of the first attempt: the signing
  // ahead's read when the file is still the one it read (its time put back
  // or not), else the file's own.
  try {
    std::optional<ReadAhead> ahead = take_read_ahead(*o.uploader, spec.key, start);
    if (ahead && seen && ahead->seen == *seen && ahead->bytes.size() == size)
      first = std::move(ahead->bytes);
    else
      first = read_whole(spec.source_path, size);
    crc = crc32_update(0, first->data(), std::min<std::size_t>(first->size(), static_cast<std::size_t>(size)));
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "single-PUT CRC read failed — unsent (tolerable, retryable)",
              {log::text("key", spec.key), log::display("error", failure_text(e))});
    record_file_error(o.first_error, o.untyped, std::nullopt);
    return FileOutcome::unsent();
  }
  // Stored before the body goes: a kill once it is up leaves a row that the
  // next run checks against storage, instead of sending it again.
  o.ledger->begin(begun_single_put_row(o, spec, size, crc, start ? start->modified : 0));
  if (wait_if_paused(*o.global_pause, *o.own_pause, o.cancel.get_token()) || o.cancelled())
    return FileOutcome::cancelled();
  BudgetLease lease = acquire_byte_budget(*o.budget, size);

  if (auto outcome = put_with_retries()) return *outcome;
  return after_retries();
}

}  // namespace

FileOutcome upload_single_put(const std::optional<FileStamp>& seen, UploadOrchestrator& o, const UploadFileSpec& spec,
                              std::uint64_t size) {
  return SinglePut{.o = o,
                   .spec = spec,
                   .seen = seen,
                   .start = seen ? std::optional(seen->fp) : std::nullopt,
                   .size = size,
                   .crc = 0,
                   .first = {},
                   .failed = {}}
      .run();
}

}  // namespace pmf::transport::upload
