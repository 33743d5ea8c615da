// One large object as a grid of chunks fetched in parallel into a
// pre-sized ".part" file, resumable chunk by chunk.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "log/log.hpp"
#include "transport/byte_budget.hpp"
#include "transport/download/chunk_grid.hpp"
#include "transport/download/chunk_sync.hpp"
#include "transport/download/file_io.hpp"
#include "transport/download/orchestrator.hpp"
#include "transport/download/piece_writes.hpp"
#include "transport/download/safe_path.hpp"
#include "transport/download/step_util.hpp"
#include "transport/failure.hpp"
#include "util/best_effort.hpp"
#include "util/run_bounded.hpp"

namespace pmf::transport::download {

namespace {

std::atomic<std::uint64_t> g_recheck_bytes{0};
std::atomic<std::uint64_t> g_budget_wait_ns{0}, g_write_turn_ns{0};

void add_ns(std::atomic<std::uint64_t>& sum, std::chrono::steady_clock::time_point from,
            std::chrono::steady_clock::time_point to) {
  sum.fetch_add(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()),
                std::memory_order_relaxed);
}

// A file whose bytes_done equals the bytes of its done chunks had each of
// them synced before it was recorded (record_synced_chunks_done); a ledger
// marked any other way, as by an older build, is read back.
bool ledger_vouches(const DownloadRunContext& run, const std::string& key,
                    const std::vector<state::DownloadChunkRow>& done) {
  std::int64_t sum = 0;
  for (const auto& r : done) {
    if (!r.crc32) return false;
    sum += r.length;
  }
  auto row = run.store->select_download_file(run.job_id, key);
  return row && row->bytes_done == sum;
}

// Compares done chunks with the bytes on disk before anything is fetched,
// unless the ledger vouches for them.
void recheck_done_chunks(DownloadRunContext& run, const std::string& key, std::int64_t file_id,
                         const std::filesystem::path& part) {
  std::vector<state::DownloadChunkRow> done;
  for (auto& r : run.store->select_download_chunks(file_id))
    if (r.state == state::DownloadChunkState::done) done.push_back(r);
  if (done.empty()) return;
  if (ledger_vouches(run, key, done)) {
    std::uint64_t bytes = 0;
    for (const auto& r : done) bytes += static_cast<std::uint64_t>(r.length);
    run.progress->bytes_done.fetch_add(bytes);
    run.progress->emit_progress(false);
    log::info(
        kOrchestratorLogTarget, "ranged resume: done chunks were synced before they were recorded — not read back",
        {log::text("key", key), log::num("chunks", static_cast<std::uint64_t>(done.size())), log::num("bytes", bytes)});
    return;
  }
  log::info(kOrchestratorLogTarget, "ranged resume: re-verifying done chunks against their CRC",
            {log::text("key", key), log::num("chunks", static_cast<std::uint64_t>(done.size()))});
  auto started = std::chrono::steady_clock::now();
  File f(part, File::Mode::read);
  std::vector<char> buf(static_cast<std::size_t>(std::max<std::uint64_t>(1, run.tuning.piece_bytes)));
  std::uint64_t refetch = 0;
  for (const auto& row : done) {
    // Read back while paused too, as a done file is: only fetches wait.
    if (run.is_cancelled()) throw Cancelled();
    std::uint32_t crc = 0;
    std::uint64_t remaining = static_cast<std::uint64_t>(row.length);
    std::uint64_t at = static_cast<std::uint64_t>(row.offset);
    bool complete = true;
    while (remaining > 0) {
      std::size_t got =
          f.pread_some(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf.size())), at);
      if (got == 0) {
        complete = false;
        break;
      }
      g_recheck_bytes += got;
      crc = crc32_update(crc, buf.data(), got);
      at += got;
      remaining -= got;
    }
    if (complete && row.crc32 && *row.crc32 == crc) {
      run.progress->count_found(static_cast<std::uint64_t>(row.length));
    } else {
      util::with_context("reset download_chunk", [&] { run.store->reset_download_chunk(file_id, row.chunk_index); });
      ++refetch;
    }
  }
  // What was read back may still be in memory only: synced now, the
  // ledger vouches for it from here on.
  f.sync();
  run.store->mark_done_chunks_synced(file_id);
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  std::initializer_list<log::Field> fields = {log::text("key", key),
                                              log::num("verified", static_cast<std::uint64_t>(done.size())),
                                              log::num("refetch", refetch), log::num("ms", ms)};
  if (refetch > 0)
    log::warn(kOrchestratorLogTarget, "ranged resume: done chunks no longer on disk — fetching them again", fields);
  else
    log::info(kOrchestratorLogTarget, "ranged resume: done chunks re-verified against their CRC", fields);
}

// Parses "bytes first-last/total".
std::optional<std::pair<std::uint64_t, std::uint64_t>> content_range_span(const std::string& v) {
  auto sp = v.find(' ');
  auto dash = v.find('-');
  auto slash = v.find('/');
  if (sp == std::string::npos || dash == std::string::npos || slash == std::string::npos) return std::nullopt;
  try {
    std::uint64_t first = std::stoull(v.substr(sp + 1, dash - sp - 1));
    std::uint64_t last = std::stoull(v.substr(dash + 1, slash - dash - 1));
    if (last < first) return std::nullopt;
    return std::make_pair(first, last - first + 1);
  } catch (const std::exception&) {
    // Not numbers: no usable range.
    return std::nullopt;
  }
}

// `version` is the ETag the chunks must name; `sum_known` says whether a
// whole-object checksum will judge the bytes afterwards. `writes` writes
// the file's pieces while the worker receives the next ones.
void fetch_chunk(DownloadRunContext& run, const ChunkSpan& span, const SignedGetUrl& url,
                 const std::filesystem::path& part, ChunkSync& synced, PieceWrites& writes, const std::string& version,
                 bool sum_known) {
  // Held before the request: a paused run asks storage for nothing.
  if (!pause_gate(run)) throw Cancelled();
  const std::uint64_t piece = std::max<std::uint64_t>(1, run.tuning.piece_bytes);
  std::optional<File> file;
  // Declared after the file: its pieces are written before the file closes.
  std::optional<PieceWrites::Chunk> pieces;
  std::string buffer;
  std::uint32_t crc = 0;
  std::uint64_t written = 0;
  auto write_piece = [&](std::size_t n) {
    if (!pause_gate(run)) throw Cancelled();
    auto t0 = std::chrono::steady_clock::now();
    auto permit = acquire_byte_budget(*run.byte_budget, n, run.cancelled.get_token());
    if (!permit) throw Cancelled();
    auto t1 = std::chrono::steady_clock::now();
    add_ns(g_budget_wait_ns, t0, t1);
    crc = crc32_update(crc, buffer.data(), n);
    // The piece goes whole to the writers; the few bytes past it stay.
    std::string rest(buffer, n);
    buffer.resize(n);
    t1 = std::chrono::steady_clock::now();
    pieces->write(std::exchange(buffer, std::move(rest)), span.offset + written, std::move(permit));
    add_ns(g_write_turn_ns, t1, std::chrono::steady_clock::now());
    written += n;
    buffer.reserve(static_cast<std::size_t>(piece));
  };
  auto short_chunk = [&](std::uint64_t got) {
    return TransferError(Failure::incomplete, "short chunk at offset " + std::to_string(span.offset) + ": expected " +
                                                  std::to_string(span.length) + " bytes, got " + std::to_string(got));
  };
  auto on_head = [&](const RangedResponse& h) {
    // Only a partial answer for exactly this span may touch the file: a
    // whole-object 200 would overwrite other chunks.
    if (h.status != 206) throw short_chunk(0);
    if (h.content_range) {
      auto cr = content_range_span(*h.content_range);
      if (!cr || cr->first != span.offset || cr->second != span.length) throw short_chunk(0);
    }
    // Without a checksum to judge the bytes, a chunk that names no version
    // cannot be told from one of another object.
    if (!version.empty() && (h.etag ? *h.etag != version : !sum_known))
      throw TransferError(Failure::object_changed, "GET " + url.key + " \u2192 object changed during download");
    file.emplace(part, File::Mode::write_existing);
    pieces.emplace(writes, *file);
    buffer.reserve(static_cast<std::size_t>(piece));
  };
  auto on_block = [&](std::string_view block) {
    if (written + buffer.size() + block.size() > span.length) throw short_chunk(written + buffer.size() + block.size());
    buffer.append(block);
    while (buffer.size() >= piece) write_piece(static_cast<std::size_t>(piece));
  };
  ranged_get(ByteRange::between(span.offset, span.offset + span.length - 1), *run.signer, url, std::nullopt,
             run.cancelled.get_token(), on_head, on_block);
  if (!file) throw short_chunk(0);
  while (!buffer.empty()) write_piece(std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(piece)));
  {
    auto t0 = std::chrono::steady_clock::now();
    pieces->wait();
    add_ns(g_write_turn_ns, t0, std::chrono::steady_clock::now());
  }
  file->start_writeback(span.offset, written);
  file->close();
  if (written != span.length) throw short_chunk(written);
  synced.landed(span, crc);
}

}  // namespace

std::uint64_t recheck_bytes_read() { return g_recheck_bytes.load(); }

ChunkWaitSecs chunk_wait_secs() {
  return {double(g_budget_wait_ns.load()) / 1e9, double(g_write_turn_ns.load()) / 1e9};
}

namespace {

FileOutcome after_head_failed(DownloadRunContext& run, const DownloadEntry& entry, std::int64_t file_id,
                              const std::exception_ptr& err) {
  const bool permanent = fails_the_file(err);
  std::string text = util::error_chain_text(err);
  log::warn(
      kOrchestratorLogTarget, "ranged download HEAD failed",
      {log::text("key", entry.key), status_field(err), log::flag("permanent", permanent), log::text("error", text)});
  keep_first_error(run, classify_download_error(err));
  util::best_effort([&] { run.store->set_download_file_error(file_id, text); });
  if (permanent) {
    util::best_effort(
        [&] { run.store->update_download_file_state(file_id, state::DownloadFileState::failed_permanent); });
    return FileOutcome::failed;
  }
  return FileOutcome::unfinished;
}

// Sizes the ".part" file for the grid and checks its done chunks. Chunks of
// another version of the object start over; an outcome when the file cannot
// go on in this run.
std::optional<FileOutcome> ready_part_file(DownloadRunContext& run, const DownloadEntry& entry, std::int64_t file_id,
                                           const std::filesystem::path& part, const ObjectHead& head) {
  bool etag_changed = !head.etag.empty() && head.etag != entry.etag;
  if (etag_changed || (head.has_size && head.size != entry.size)) {
    util::best_effort([&] { std::filesystem::remove(part); });
    run.store->reset_download_chunks(file_id);
  }
  // A grid cut from the listing's size cannot hold an object of another
  // size: the file starts over from what storage lists now.
  if (head.has_size && head.size != entry.size) throw ObjectRelisted{make_entry(entry.key, head.etag, head.size)};
  if (file_len_or_zero(part) < entry.size) run.store->reset_download_chunks(file_id);
  {
    File f(part, File::Mode::write_create);
    if (f.len() != entry.size) f.set_len(entry.size);
    f.preallocate(entry.size);
    f.close();
  }
  try {
    recheck_done_chunks(run, entry.key, file_id, part);
  } catch (...) {
    if (is_cancelled_error(std::current_exception())) {
      util::best_effort([&] { run.store->update_download_file_state(file_id, state::DownloadFileState::in_progress); });
      return FileOutcome::unfinished;
    }
    throw;
  }
  return std::nullopt;
}

void seed_chunk_rows(DownloadRunContext& run, std::int64_t file_id, const std::vector<ChunkSpan>& grid) {
  for (const auto& s : grid) {
    util::best_effort([&] {
      util::with_context("seed download_chunk", [&] {
        run.store->seed_download_chunk(file_id,
                                       state::DownloadChunkRow{s.chunk_index, static_cast<std::int64_t>(s.offset),
                                                               static_cast<std::int64_t>(s.length), std::nullopt,
                                                               state::DownloadChunkState::pending});
      });
    });
  }
}

// The rounds of parallel chunk fetches of one file: each round fetches what
// the ledger does not hold done yet; a round with errors is judged whole.
struct ChunkRounds {
  ChunkRounds(DownloadRunContext& r, const DownloadEntry& e, std::int64_t id, const std::filesystem::path& p,
              const std::vector<ChunkSpan>& g, ChunkSync& s, std::string etag, bool sum)
      : run(r), entry(e), file_id(id), part(p), grid(g), synced(s), version(std::move(etag)), sum_known(sum) {}

  DownloadRunContext& run;
  const DownloadEntry& entry;
  const std::int64_t file_id;
  const std::filesystem::path& part;
  const std::vector<ChunkSpan>& grid;
  ChunkSync& synced;
  const std::string version;
  const bool sum_known;
  PieceWrites writes;
  bool resigned = false;
  std::uint32_t retry_rounds = 0;

  // None once every chunk is done, else the file's outcome.
  std::optional<FileOutcome> fetch_all() {
    for (;;) {
      std::vector<std::exception_ptr> errors = fetch_round();
      if (errors.empty()) {
        run.tuning.retry.answered();
        return std::nullopt;
      }
      if (auto outcome = after_failed_round(errors)) return outcome;
    }
  }

  std::vector<std::exception_ptr> fetch_round() {
    auto todo = chunks_to_fetch(grid, run.store->select_download_chunks(file_id));
    SignedGetUrl url;
    try {
      url = signed_get_url(*run.signer, entry.key);
    } catch (const std::exception& e) {
      // A farm that cannot sign now fails the round, which waits for it.
      if (!farm_away(e)) throw;
      return {std::current_exception()};
    }
    std::vector<std::exception_ptr> errors;
    std::mutex errors_mu;
    util::run_bounded(todo.size(), std::max<std::uint64_t>(1, run.tuning.parallel), [&](std::size_t i) {
      try {
        fetch_chunk(run, todo[i], url, part, synced, writes, version, sum_known);
      } catch (...) {
        std::lock_guard lk(errors_mu);
        errors.push_back(std::current_exception());
      }
    });
    for (auto& e : synced.drain()) errors.push_back(std::move(e));
    return errors;
  }

  // None to fetch again: a round that failed for a passing reason (a
  // stall, a cut answer, a busy storage), after the full-jitter back-off, a
  // few times; or a refused URL signed anew once.
  std::optional<FileOutcome> after_failed_round(const std::vector<std::exception_ptr>& errors) {
    bool permanent = false, changed = false, cancelled = false, local = false, away = false;
    std::chrono::milliseconds asked{0};
    bool of_storage = true;
    for (const auto& e : errors) {
      if (farm_away(e)) away = true;
      if (farm_away(e) && !storage_away(e)) of_storage = false;
      asked = std::max<std::chrono::milliseconds>(asked, asked_wait(e));
      const auto raised = raised_failure(e);
      if (raised == Failure::refused) permanent = true;
      if (raised == Failure::object_changed) changed = true;
      // This machine's disk or folder: no round now can help.
      if (raised && is_local(*raised)) local = true;
      if (is_cancelled_error(e)) cancelled = true;
    }
    if (changed) forget_done_chunks();
    const RetryPolicy& retry = run.tuning.retry;
    // A farm that is away is waited for; other failures get their rounds.
    if (!permanent && !changed && !cancelled && !local &&
        retry.retry_after(++retry_rounds, away, run.cancelled.get_token(), asked, of_storage)) {
      log::warn(kOrchestratorLogTarget, "ranged download chunks failed — fetching them again",
                {log::text("key", entry.key), log::num("round", retry_rounds), status_field(errors.front()),
                 log::text("error", util::error_chain_text(errors.front()))});
      return std::nullopt;
    }
    auto refused = std::find_if(errors.begin(), errors.end(), is_refused_get);
    if (refused != errors.end() && !resigned && !changed && !local) {
      resigned = true;
      log::warn(kOrchestratorLogTarget, "ranged download GET refused — re-signing the URL once",
                {log::text("key", entry.key), status_field(errors.front())});
      return std::nullopt;
    }
    const auto& first = errors.front();
    std::string text = util::error_chain_text(first);
    log::warn(kOrchestratorLogTarget, "ranged download FAILED",
              {log::text("key", entry.key), status_field(first), log::text("error", text),
               log::flag("permanent", permanent)});
    keep_first_error(run, classify_download_error(first));
    util::best_effort(
        [&] { run.store->set_download_file_error(file_id, is_cancelled_error(first) ? "cancelled" : text); });
    return permanent ? FileOutcome::failed : FileOutcome::unfinished;
  }

  // Bytes of two versions must never be joined in one file; the done
  // chunks' bytes, counted when they landed, go back out of the count.
  void forget_done_chunks() {
    util::best_effort([&] {
      std::uint64_t counted = 0;
      for (const auto& c : run.store->select_download_chunks(file_id))
        if (c.state == state::DownloadChunkState::done) counted += static_cast<std::uint64_t>(c.length);
      run.store->reset_download_chunks(file_id);
      run.progress->sub_bytes(counted);
    });
  }
};

// Checks the whole file against the object's checksum (folded from the
// chunks' CRCs where it is a CRC32) and puts it in place.
FileOutcome verify_and_place(DownloadRunContext& run, const DownloadEntry& entry, std::int64_t file_id,
                             const std::filesystem::path& part, const std::filesystem::path& final_path,
                             const ObjectHead& head) {
  if (file_len_or_zero(part) != entry.size)
    throw TransferError(Failure::incomplete, "ranged download: .part length differs from the object");
  auto expected = usable_checksum(head.checksum, entry.key);
  CompareResult r = CompareResult::no_expected;
  if (expected && expected->kind == ChecksumKind::crc32) {
    std::uint32_t crc = whole_object_crc32(run.store->select_download_chunks(file_id));
    r = compare_checksum(ChecksumKind::crc32, crc, expected->kind, expected->value);
  } else if (expected) {
    r = compare_checksum(ChecksumKind::crc64nvme, file_crc64nvme(part).first, expected->kind, expected->value);
  }
  if (r == CompareResult::mismatch) {
    // The run says why, as a single stream's mismatch does.
    keep_first_error(run, Failure::integrity);
    util::best_effort([&] { std::filesystem::remove(part); });
    util::best_effort(
        [&] { run.store->update_download_file_state(file_id, state::DownloadFileState::failed_permanent); });
    run.store->reset_download_chunks(file_id);
    return FileOutcome::failed;
  }
  if (r == CompareResult::no_expected) {
    log::info(kOrchestratorLogTarget, "download verified by size+ETag only (no whole-object checksum available)",
              {log::text("key", entry.key)});
  }
  // Marked verifying in a stored commit before the new name exists: a kill
  // between the rename and the done mark leaves a row the next start counts
  // done (settle_placed_files) rather than one that fetches the file again.
  rename_into_place(part, final_path,
                    [&] { run.store->update_download_file_state(file_id, state::DownloadFileState::verifying); });
  util::best_effort([&] { run.store->update_download_file_state(file_id, state::DownloadFileState::done); });
  run.progress->files_ended();
  return FileOutcome::done;
}

// The object's HEAD, asked again (with its signing) while the farm or its
// storage cannot serve it, as a chunk round would be.
ObjectHead head_while_away(DownloadRunContext& run, const DownloadEntry& entry) {
  const RetryPolicy& retry = run.tuning.retry;
  for (std::uint32_t attempt = 1;; ++attempt) {
    try {
      return head_object(*run.signer, entry.key, run.cancelled.get_token());
    } catch (const std::exception& e) {
      if (!farm_away(e) || run.is_cancelled() ||
          !retry.retry_after(attempt, true, run.cancelled.get_token(), asked_wait(e)))
        throw;
      log::warn(kOrchestratorLogTarget, "ranged download HEAD failed while the farm cannot serve it — asked again",
                {log::text("key", entry.key), log::num("attempt", attempt), log::text("error", e.what())});
    }
  }
}

}  // namespace

FileOutcome download_ranged(DownloadRunContext& run, const DownloadEntry& entry, std::int64_t file_id,
                            const std::filesystem::path& final_path) {
  const auto part = part_path_for(final_path);
  util::best_effort([&] { run.store->update_download_file_state(file_id, state::DownloadFileState::in_progress); });
  ObjectHead head;
  try {
    head = head_while_away(run, entry);
  } catch (...) {
    return after_head_failed(run, entry, file_id, std::current_exception());
  }
  record_checksum_kind(*run.store, head.checksum, file_id);
  if (auto outcome = ready_part_file(run, entry, file_id, part, head)) return *outcome;
  const auto grid = build_chunk_grid(entry.size, run.tuning.range_chunk);
  seed_chunk_rows(run, file_id, grid);
  ChunkSync synced(run, file_id, part);
  const bool sum_known = head.checksum && whole_object_checksum_text(head.checksum->kind, head.checksum->value);
  ChunkRounds rounds(run, entry, file_id, part, grid, synced, head.etag, sum_known);
  if (auto outcome = rounds.fetch_all()) return *outcome;
  return verify_and_place(run, entry, file_id, part, final_path, head);
}

}  // namespace pmf::transport::download
