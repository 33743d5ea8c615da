// One part of a multipart upload: source check, CRC, pause gate, budget,
// then up to max_attempts signed PUTs streamed straight from the file (more
// while the farm is away, for the policy's patience).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "log/log.hpp"
#include "transport/failure.hpp"
#include "transport/signed_url.hpp"
#include "transport/upload/integrity.hpp"
#include "transport/upload/internal.hpp"
#include "util/error.hpp"
#include "util/http/status.hpp"

namespace pmf::transport::upload {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool etag_ok(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
  return true;
}

// The part's ETag from storage's answer; a refusal throws its kind. A
// refused signature is dropped from the cache so the retry signs anew.
std::string etag_of_answer(const PartJob& job, const util::http::Response& resp) {
  UploadOrchestrator& o = *job.orch;
  std::string n = std::to_string(job.part_number);
  if (resp.status == 400)
    throw TransferError(Failure::bad_digest, "part " + n + " PUT 400 (BadDigest / malformed) — integrity rejection");
  if (resp.status == 403 && names_unsigned_headers(resp.body))
    throw TransferError(Failure::headers_not_signed,
                        "part " + n +
                            " PUT 403: storage refused a header its signed URL does not sign "
                            "(HeadersNotSigned) — not retried");
  if (resp.status == 403) {
    {
      std::lock_guard l(o.uploader->url_mu);
      o.uploader->url_cache.erase({job.handle->upload_id, job.part_number});
    }
    throw TransferError(Failure::signature_refused,
                        "part " + n + " PUT 403 (presign expired / revoked) — re-sign on retry");
  }
  if (!util::http::is_2xx(resp.status))
    throw TransferError(storage_answer_failure(resp.status),
                        "part " + n + " PUT failed: " + util::http::status_text(resp.status));
  auto etag = resp.header("ETag");
  if (!etag || !etag_ok(*etag)) throw TransferError(Failure::storage_error, "part " + n + " PUT 200 but no ETag");
  return std::string(*etag);
}

// One attempt; throws the attempt's failure.
std::string put_part(const PartJob& job, const std::string& url, const std::string& checksum, std::uint64_t length,
                     PartPacer::Slot& slot) {
  UploadOrchestrator& o = *job.orch;
  check_storage_url(url);
  PartSource src = lookup_part_source(*o.uploader, *job.key);
  Fd f;
  f.fd = ::open(src.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    try {
      throw std::system_error(errno, std::generic_category());
    } catch (...) {
      util::rethrow_with_context("open " + src.path);
    }
  }
  std::uint64_t start = src.part_size * (job.part_number - 1);
  std::uint64_t sent = 0;
  util::http::Request r;
  r.method = "PUT";
  r.url = url;
  // Only a header the URL signs may go: storage refuses any other x-amz-*
  // header of a presigned request (HeadersNotSigned).
  if (url_signs_header(url, "x-amz-checksum-crc32")) r.headers.push_back({"x-amz-checksum-crc32", checksum});
  util::http::StreamBody body;
  body.length = length;
  // Each call fills the transport's whole buffer in as few reads as the
  // file allows.
  body.read = [&](char* dest, std::size_t max) -> std::size_t {
    std::size_t filled = 0;
    while (filled < max && sent < length) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max - filled, length - sent));
      ssize_t got = ::pread(f.fd, dest + filled, want, static_cast<off_t>(start + sent));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw std::system_error(errno, std::generic_category(), "read part bytes");
      if (got == 0) throw util::Error("read part bytes: the file ended early");
      sent += static_cast<std::uint64_t>(got);
      filled += static_cast<std::size_t>(got);
    }
    return filled;
  };
  body.rewind = [&] {
    sent = 0;
    return true;
  };
  r.body = std::move(body);
  limit_storage_request(o, r);
  BodyStop stop(o);
  if (stop.held()) throw PausedCut("part " + std::to_string(job.part_number) + " held by the pause");
  r.stop = stop.token();
  // Its bytes move the figures and the line's pacer as the line carries
  // them; they count as done on the answer.
  ProgressEmitter::Sending sending(*o.progress, job.rel ? *job.rel : *job.key);
  r.on_progress = [&sending, &slot, &stop, length](const util::http::Progress& p) {
    sending.sent(p.upload_carried);
    slot.on_wire(p.upload_carried);
    if (p.upload_carried >= length) stop.all_carried();
  };
  util::http::Response resp;
  slot.attempt_started();
  try {
    resp = o.api->http().send(r);
  } catch (...) {
    slot.attempt_ended();
    if (stop.cut_by_pause() && !o.cancelled())
      throw PausedCut("part " + std::to_string(job.part_number) + " cut by the pause");
    rethrow_as_line_failure("PUT part " + std::to_string(job.part_number));
  }
  slot.attempt_ended();
  std::string etag = etag_of_answer(job, resp);
  sending.landed(length);
  return etag;
}

std::string obtain_url(const PartJob& job, const std::string& checksum) {
  MultipartUploader& up = *job.orch->uploader;
  {
    std::lock_guard l(up.url_mu);
    auto it = up.url_cache.find({job.handle->upload_id, job.part_number});
    if (it != up.url_cache.end()) return it->second;
  }
  PartSource src = lookup_part_source(up, *job.key);
  std::string url = sign_part_url(up, job.handle->upload_id, *job.key, job.part_number, checksum, src.part_size);
  std::lock_guard l(up.url_mu);
  up.url_cache[{job.handle->upload_id, job.part_number}] = url;
  return url;
}

bool source_changed(const PartJob& job) {
  if (auto c = check_source_fingerprint(*job.path, job.expected)) {
    job.cells->source_change.store(*c == SourceChange::vanished ? SourceSeen::vanished : SourceSeen::changed);
    job.cells->cancel.store(true);
    return true;
  }
  return false;
}

// Storage refusing a part's checksum every time may mean that its bytes
// changed under it while the file kept its size and time: read again, they
// no longer give the CRC that was sent. A read that fails proves nothing.
bool bytes_moved(const PartJob& job, std::uint64_t offset, std::uint64_t length, std::uint32_t sent_crc) {
  try {
    return read_part_crc(*job.path, offset, length) != sent_crc;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "part bytes not read again after its bad digests — failed as refused",
              {log::text("key", *job.key), log::num("part", job.part_number), log::display("error", failure_text(e))});
    return false;
  }
}

// A part that got no etag fails its file: as a changed file when storage
// refused its checksum and its bytes are no longer those sent.
void fail_part(const PartJob& job, const FileError& failed, std::uint64_t offset, std::uint64_t length,
               std::uint32_t crc) {
  if (failed.failure() == Failure::bad_digest && bytes_moved(job, offset, length, crc)) {
    log::info(kLogTarget, "part refused as a bad digest and its bytes changed — the file changed, not the storage",
              {log::text("key", *job.key), log::num("part", job.part_number)});
    job.cells->source_change.store(SourceSeen::changed);
    job.cells->cancel.store(true);
    return;
  }
  job.cells->cancel.store(true);
  job.cells->keep(failed);
}

void record_part(const PartJob& job, const std::string& etag, std::uint32_t crc, std::uint64_t length) {
  try {
    job.orch->store.insert_upload_part(
        job.job_id, state::UploadPartRow{job.part_number, etag, crc, static_cast<std::int64_t>(length),
                                         state::UploadPartState::completed});
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "part ledger write failed — the part is up; a resume will re-PUT it",
              {log::text("key", *job.key), log::num("part", job.part_number), log::display("error", failure_text(e))});
  }
}

}  // namespace

std::optional<CompletedPart> upload_part(const PartJob& job) {
  UploadOrchestrator& o = *job.orch;
  if (job.cells->cancel.load() || o.cancelled()) return std::nullopt;
  if (source_changed(job)) return std::nullopt;
  auto [offset, length] = part_range(job.part_number, job.part_size, job.size);
  std::uint32_t crc = 0;
  try {
    crc = read_part_crc(*job.path, offset, length);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "part CRC read failed — failing file",
              {log::text("key", *job.key), log::num("part", job.part_number), log::display("error", failure_text(e))});
    job.cells->cancel.store(true);
    return std::nullopt;
  }
  if (wait_if_paused(*o.global_pause, *o.own_pause, o.cancel.get_token())) return std::nullopt;
  if (job.cells->cancel.load() || o.cancelled()) return std::nullopt;
  // As many parts go at once as the line carries (before the budget, so a
  // part waiting for the line holds none of it).
  std::optional<PartPacer::Slot> slot = o.pacer.admit(length, o.cancel.get_token());
  if (!slot) return std::nullopt;
  if (job.cells->cancel.load() || o.cancelled()) return std::nullopt;
  BudgetLease lease = acquire_byte_budget(*o.budget, length);

  const std::string checksum = checksum_text(crc);
  const RetryPolicy& policy = o.tuning.retry;
  FileError failed;
  bool ok = false;
  std::string etag;
  for (std::uint32_t attempt = 1;; ++attempt) {
    if (source_changed(job)) return std::nullopt;
    bool away = false;
    std::chrono::milliseconds asked{0};
    bool of_storage = false;
    try {
      etag = put_part(job, obtain_url(job, checksum), checksum, length, *slot);
      policy.answered();
      ok = true;
      break;
    } catch (const PausedCut&) {
      // No attempt of the part: it goes again, from its start, after Resume.
      --attempt;
      if (wait_if_paused(*o.global_pause, *o.own_pause, o.cancel.get_token())) return std::nullopt;
      if (job.cells->cancel.load() || o.cancelled()) return std::nullopt;
      continue;
    } catch (const std::exception& e) {
      if (o.cancelled()) return std::nullopt;
      note_if_stalled(o, e);
      log::warn(kLogTarget, "part PUT failed",
                {log::text("key", *job.key), log::num("part", job.part_number), log::num("attempt", attempt),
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
    // A farm that is away is waited for; other failures get their attempts.
    if (!policy.retry_after(attempt, away, o.cancel.get_token(), asked, of_storage)) {
      if (o.cancelled()) return std::nullopt;
      break;
    }
  }
  if (!ok) {
    fail_part(job, failed, offset, length, crc);
    return std::nullopt;
  }
  record_part(job, etag, crc, length);
  return CompletedPart{etag, length, job.part_number, crc};
}

}  // namespace pmf::transport::upload
