// One object by one streamed GET into its ".part" file, resumable from the
// bytes on disk.
#include "log/log.hpp"
#include "transport/byte_budget.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/finisher.hpp"
#include "transport/download/ledger_writer.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/safe_path.hpp"
#include "transport/download/step_util.hpp"
#include "transport/failure.hpp"
#include "util/best_effort.hpp"

namespace pmf::transport::download {

namespace {

// The row writes of one file step, queued on the run's ledger writer; the
// run stores them before it ends, so no step waits for a commit.
class FileRowWrites {
 public:
  FileRowWrites(LedgerWriter& l, std::int64_t id) : l_(l), id_(id) {}
  FileRowWrites(const FileRowWrites&) = delete;
  FileRowWrites& operator=(const FileRowWrites&) = delete;
  void state(state::DownloadFileState s) { l_.set_state(id_, s); }
  void bytes_done(std::uint64_t n) { l_.set_bytes_done(id_, n); }
  void error(std::string_view text) { l_.set_error(id_, text); }
  void checksum_kind(const std::optional<ChecksumHeader>& c) {
    if (c)
      l_.set_checksum_kind(id_, checksum_kind_text(c->kind), c->value);
    else
      l_.set_checksum_kind(id_, "none", std::nullopt);
  }

 private:
  LedgerWriter& l_;
  std::int64_t id_;
};

struct ShortRead {};
struct RestartFromZero {};

// The checksum of a whole answer, folded in as its bytes are written, so
// the file is not read back to verify it. Only the kind the answer names.
struct Fold {
  std::optional<ChecksumKind> kind;
  std::uint64_t crc = 0;
  void add(const char* p, std::size_t n) {
    if (!kind) return;
    crc = *kind == ChecksumKind::crc64nvme ? crc64nvme_update(crc, p, n)
                                           : crc32_update(static_cast<std::uint32_t>(crc), p, n);
  }
};

// Verifies the ".part" file; the run's finisher renames it. Throws the
// integrity error on a mismatch (after deleting the file). `folded` is the
// checksum of a whole answer's bytes as written; a resumed file is read
// back, its first bytes being an earlier attempt's.
void verify_part(DownloadRunContext& run, const DownloadEntry& entry, FileRowWrites& rows,
                 const std::filesystem::path& part, bool resumed, const std::optional<ChecksumHeader>& get_checksum,
                 std::uint64_t final_len, const Fold* folded = nullptr) {
  std::optional<ChecksumHeader> expected;
  std::optional<ObjectHead> head;
  if (resumed) {
    head = head_object(*run.signer, entry.key, run.cancelled.get_token());
    expected = head->checksum;
  } else {
    expected = get_checksum;
  }
  rows.checksum_kind(expected);
  expected = usable_checksum(expected, entry.key);
  CompareResult r = CompareResult::no_expected;
  if (expected) {
    if (!resumed && folded && folded->kind == expected->kind) {
      r = compare_checksum(expected->kind, folded->crc, expected->kind, expected->value);
    } else if (expected->kind == ChecksumKind::crc64nvme) {
      r = compare_checksum(ChecksumKind::crc64nvme, file_crc64nvme(part).first, expected->kind, expected->value);
    } else {
      r = compare_checksum(ChecksumKind::crc32, file_crc32(part).first, expected->kind, expected->value);
    }
  }
  if (r == CompareResult::no_expected) {
    // Size and version are all there is to go on: both must hold.
    bool size_ok = final_len == entry.size;
    bool version_ok = true;
    if (head) {
      version_ok = (head->etag.empty() || entry.etag.empty() || head->etag == entry.etag) &&
                   (!head->has_size || head->size == final_len);
    }
    if (!version_ok && size_ok)
      throw TransferError(Failure::object_changed, "the object changed during its download: " + entry.key);
    if (!size_ok || !version_ok)
      throw TransferError(Failure::incomplete, "downloaded size does not match the object: " + entry.key);
    log::info(kOrchestratorLogTarget, "download verified by size+ETag only (no whole-object checksum available)",
              {log::text("key", entry.key)});
  } else if (r == CompareResult::mismatch) {
    util::best_effort([&] { std::filesystem::remove(part); });
    rows.bytes_done(0);
    throw TransferError(Failure::integrity, "integrity mismatch: " + entry.key);
  }
}

// One file's streamed download: the attempts, the resume point between
// them, and the file's share of the run's byte count.
struct SingleStream {
  SingleStream(DownloadRunContext& r, const DownloadEntry& e, std::int64_t id, const std::filesystem::path& final_to,
               std::uint64_t ledger_done)
      : run(r),
        entry(e),
        file_id(id),
        final_path(final_to),
        part(part_path_for(final_to)),
        // Without a checkpoint there is nothing to resume from: no look at
        // the ".part" file, whose name lookup waits on the folder's lock
        // behind every file the other workers create there.
        resume_at(ledger_done == 0 ? 0 : std::min(file_len_or_zero(part), ledger_done)),
        rows(r.ledger(), id),
        retry(r.tuning.retry),
        piece(std::max<std::uint64_t>(1, r.tuning.piece_bytes)) {}

  DownloadRunContext& run;
  const DownloadEntry& entry;
  const std::int64_t file_id;
  const std::filesystem::path& final_path;
  const std::filesystem::path part;
  std::uint64_t resume_at;
  FileRowWrites rows;
  const RetryPolicy& retry;
  const std::uint64_t piece;
  std::uint32_t attempt = 0;
  bool resigned = false;
  // The bytes of this file in the run's count: what is on disk to build on.
  // A fetch that starts the file over takes back what it had counted.
  std::uint64_t counted = 0;
  // Of those, found on disk at the start: done, yet nothing the line moved.
  std::uint64_t found = 0;

  FileOutcome download();

  void count_found(std::uint64_t n) {
    run.progress->count_found(n);
    counted = found = n;
  }
  void count_to(std::uint64_t n) {
    if (n < counted && found > 0) {
      // A start over takes the found bytes back first.
      const std::uint64_t back = std::min(found, counted - n);
      run.progress->uncount_found(back);
      counted -= back;
      found -= back;
    }
    if (n > counted)
      run.progress->bytes_done.fetch_add(n - counted);
    else
      run.progress->sub_bytes(counted - n);
    counted = n;
    run.progress->emit_progress(false);
  }
  // Verified: the finisher syncs, renames, marks it done and counts it.
  FileOutcome done() {
    run.finisher().hand_over({file_id, entry.key, part, final_path, entry.size});
    return FileOutcome::done;
  }
  FileOutcome leave_resumable(const std::string& text) {
    rows.state(state::DownloadFileState::in_progress);
    rows.error(text);
    return FileOutcome::unfinished;
  }
  std::optional<FileOutcome> verify_if_all_on_disk();
  FileOutcome fetch_once();
  std::optional<FileOutcome> after_short_read();
  std::optional<FileOutcome> after_range_refused();
  std::optional<FileOutcome> after_failed_fetch(const std::exception_ptr& err);
};

// One GET's answer into the ".part" file, a piece at a time, each piece
// within the run's byte budget and counted as it lands.
struct PieceWriter {
  explicit PieceWriter(SingleStream& stream) : s(stream) {}

  SingleStream& s;
  std::uint64_t position = 0;
  bool resumed = false;
  std::optional<ChecksumHeader> checksum;
  std::optional<File> file;
  std::string buffer;
  Fold fold;

  void write_piece(std::size_t n) {
    DownloadRunContext& run = s.run;
    if (!pause_gate(run)) throw Cancelled();
    auto permit = acquire_byte_budget(*run.byte_budget, n, run.cancelled.get_token());
    if (!permit) throw Cancelled();
    file->pwrite_all(buffer.data(), n, position);
    fold.add(buffer.data(), n);
    buffer.erase(0, n);
    position += n;
    permit.release();
    s.count_to(position);
    s.rows.bytes_done(position);
  }
  void on_head(const RangedResponse& h) {
    const DownloadEntry& entry = s.entry;
    bool from_zero = s.resume_at == 0 || h.status == 200;
    resumed = !from_zero;
    checksum = h.checksum;
    // Without a whole-object checksum only the ETag ties a fresh answer to
    // the listed object: one that names no version or another one must not
    // touch the file.
    bool sum_known = h.checksum && whole_object_checksum_text(h.checksum->kind, h.checksum->value);
    if (h.status == 200 && !sum_known && !entry.etag.empty() && h.etag != entry.etag)
      throw TransferError(Failure::object_changed,
                          "GET " + entry.key + " \u2192 answer is not the listed version of the object");
    file.emplace(s.part, File::Mode::write_create);
    // Only a file that holds bytes is cut: cutting a new, empty one to zero
    // has the file system write its bytes back when it is closed (its guard
    // for files rewritten in place), on this worker, before the finisher's
    // sync would.
    if (from_zero && file->len() > 0) file->set_len(0);
    position = from_zero ? 0 : s.resume_at;
    s.count_to(position);
    fold = {};
    if (from_zero && sum_known) fold.kind = h.checksum->kind;
    buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(s.piece, entry.size > 0 ? entry.size : s.piece)));
  }
  void on_block(std::string_view block) {
    buffer.append(block);
    while (buffer.size() >= s.piece) write_piece(static_cast<std::size_t>(s.piece));
  }
};

// Every byte is already on disk (stopped between the last piece and the
// rename): a ranged GET past the end could only be refused, so verify.
std::optional<FileOutcome> SingleStream::verify_if_all_on_disk() {
  if (entry.size == 0 || resume_at < entry.size) return std::nullopt;
  try {
    {
      File f(part, File::Mode::write_existing);
      f.set_len(entry.size);
    }
    verify_part(run, entry, rows, part, true, std::nullopt, entry.size);
    return done();
  } catch (const TransferError& e) {
    if (e.failure() == Failure::integrity) {
      keep_first_error(run, Failure::integrity);
      rows.state(state::DownloadFileState::failed_permanent);
      rows.error(e.what());
      return FileOutcome::failed;
    }
    resume_at = 0;
  } catch (const std::exception&) {
    if (is_cancelled_error(std::current_exception())) return leave_resumable("cancelled");
    resume_at = 0;  // fetch it again from the start
  }
  return std::nullopt;
}

// One GET from `resume_at` to the end, verified and handed over. Throws
// ShortRead when the answer ended early, RestartFromZero when the range was
// refused, or what the fetch threw.
FileOutcome SingleStream::fetch_once() {
  // Held before the request: a paused run asks storage for nothing.
  if (!pause_gate(run)) throw Cancelled();
  SignedGetUrl url = signed_get_url(*run.signer, entry.key);
  PieceWriter w(*this);
  ByteRange range = resume_at == 0 ? ByteRange::none() : ByteRange::from(resume_at);
  std::optional<std::string> if_range;
  if (resume_at > 0) if_range = entry.etag;
  try {
    ranged_get(
        range, *run.signer, url, if_range, run.cancelled.get_token(), [&](const RangedResponse& h) { w.on_head(h); },
        [&](std::string_view block) { w.on_block(block); });
  } catch (const FetchError& e) {
    // The range starts at or past the end: what is on disk cannot be
    // continued, so start over.
    if (resume_at > 0 && e.status() == 416) throw RestartFromZero{};
    throw;
  }
  if (!w.file) throw TransferError(Failure::storage_error, "GET " + entry.key + " \u2192 answer without a body");
  while (!w.buffer.empty()) w.write_piece(std::min<std::size_t>(w.buffer.size(), static_cast<std::size_t>(piece)));
  // A whole answer that ended at another length than the listed size is
  // not the object: its bytes are no start to resume from.
  bool wrong_length = !w.resumed && w.position != entry.size;
  // Bytes of an older, longer attempt must not survive past the new end.
  if (wrong_length)
    w.file->set_len(0);
  else if (w.file->len() > w.position)
    w.file->set_len(w.position);
  // Its writeback begins as it closes, so the batch's sync finds the bytes
  // on their way and commits the files' blocks together.
  if (!wrong_length) w.file->start_writeback(0, w.position);
  w.file->close();
  if (wrong_length) {
    rows.bytes_done(0);
    count_to(0);
    // Storage holds the object at another size than listed: the file
    // starts over from what it lists now.
    if (auto now = relisted_entry(run, entry)) throw ObjectRelisted{std::move(*now)};
    if (w.position > entry.size)
      throw TransferError(Failure::storage_error,
                          "GET " + entry.key + " \u2192 answer is longer than the listed object");
  }
  if (w.position < entry.size) throw ShortRead{};
  verify_part(run, entry, rows, part, w.resumed, w.checksum, w.position, &w.fold);
  return done();
}

// The answers below say what a failed attempt leaves: an outcome, or none
// to try again from the new `resume_at`.
std::optional<FileOutcome> SingleStream::after_short_read() {
  resume_at = file_len_or_zero(part);
  if (attempt < retry.max_attempts) return std::nullopt;
  log::warn(kOrchestratorLogTarget, "download retries exhausted on short reads — left resumable",
            {log::text("key", entry.key), log::num("attempts", attempt), log::num("bytes", resume_at)});
  keep_first_error(run, Failure::incomplete);
  rows.state(state::DownloadFileState::in_progress);
  return FileOutcome::unfinished;
}

std::optional<FileOutcome> SingleStream::after_range_refused() {
  resume_at = 0;
  // The range starts past the object's end: it may have shrunk since it was listed.
  if (auto now = relisted_entry(run, entry)) {
    count_to(0);
    throw ObjectRelisted{std::move(*now)};
  }
  if (attempt < retry.max_attempts) return std::nullopt;
  keep_first_error(run, Failure::incomplete);
  return leave_resumable("GET " + entry.key + " \u2192 416 Range Not Satisfiable");
}

std::optional<FileOutcome> SingleStream::after_failed_fetch(const std::exception_ptr& err) {
  std::string text = util::error_chain_text(err);
  if (is_cancelled_error(err)) return leave_resumable("cancelled");
  if (is_refused_get(err) && !resigned) {
    resigned = true;
    log::warn(kOrchestratorLogTarget, "download GET refused — re-signing the URL once",
              {log::text("key", entry.key), status_field(err)});
    resume_at = file_len_or_zero(part);
    return std::nullopt;
  }
  const auto raised = raised_failure(err);
  // A cause on this machine (its disk, its folder): no try now can help,
  // and the file goes on from its ".part" once the user mends it.
  if (raised && is_local(*raised)) {
    log::warn(kOrchestratorLogTarget, "download stopped by this computer — left resumable",
              {log::text("key", entry.key), log::text("error", text)});
    keep_first_error(run, *raised);
    return leave_resumable(text);
  }
  // Storage holds another version than the one listed: no try in this run
  // can finish the file; it stays resumable, as a ranged file's chunks do,
  // and a listing that names the new version starts it over.
  if (raised == Failure::object_changed) {
    log::warn(kOrchestratorLogTarget, "download stopped: the object changed — left resumable",
              {log::text("key", entry.key), log::text("error", text)});
    keep_first_error(run, *raised);
    return leave_resumable(text);
  }
  if (fails_the_file(err)) {
    log::warn(kOrchestratorLogTarget, "download FAILED (permanent)",
              {log::text("key", entry.key), status_field(err), log::text("error", text)});
    keep_first_error(run, classify_download_error(err));
    rows.state(state::DownloadFileState::failed_permanent);
    rows.error(text);
    return FileOutcome::failed;
  }
  // A farm that is away is waited for; other failures get their attempts.
  // Cancelled during the wait: the loop's next turn leaves it resumable.
  if (retry.retry_after(attempt, farm_away(err), run.cancelled.get_token(), asked_wait(err), storage_away(err)) ||
      run.is_cancelled()) {
    resume_at = file_len_or_zero(part);
    return std::nullopt;
  }
  log::warn(kOrchestratorLogTarget, "download retries exhausted — left resumable",
            {log::text("key", entry.key), status_field(err), log::num("attempts", attempt), log::text("error", text)});
  keep_first_error(run, classify_download_error(err));
  return leave_resumable(text);
}

FileOutcome SingleStream::download() {
  rows.state(state::DownloadFileState::in_progress);
  count_found(std::min(resume_at, entry.size));
  if (auto outcome = verify_if_all_on_disk()) return *outcome;
  for (;;) {
    if (run.is_cancelled()) return leave_resumable("cancelled");
    ++attempt;
    std::optional<FileOutcome> outcome;
    try {
      FileOutcome done = fetch_once();
      retry.answered();
      return done;
    } catch (const ShortRead&) {
      outcome = after_short_read();
    } catch (const RestartFromZero&) {
      outcome = after_range_refused();
    } catch (const ObjectRelisted&) {
      throw;
    } catch (...) {
      outcome = after_failed_fetch(std::current_exception());
    }
    if (outcome) return *outcome;
  }
}

}  // namespace

FileOutcome download_single_stream(DownloadRunContext& run, const DownloadEntry& entry, std::int64_t file_id,
                                   const std::filesystem::path& final_path, std::uint64_t ledger_done) {
  SingleStream stream(run, entry, file_id, final_path, ledger_done);
  return stream.download();
}

}  // namespace pmf::transport::download
