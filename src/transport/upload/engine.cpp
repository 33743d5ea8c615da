/*
 * Holds the groundwork of an upload run: noticing a source file that changed, splitting a size
 * into parts, keeping the part sources by key, and wiring an orchestrator to its uploader, budget
 * and pause switches. Both source checks start from one stat call, whose result becomes a
 * Fingerprint (size and modification time) or the stricter FileStamp built on it. The part
 * functions are plain arithmetic and must be given the same part size for one file. The source map
 * is shared between threads and is reached here under sources_mu.
 */
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "command/cmd_error.hpp"
#include "transport/upload/internal.hpp"
#include "util/best_effort.hpp"
#include "util/error.hpp"
#include "util/http/transport_failure.hpp"

namespace pmf::transport::upload {

Fingerprint source_fingerprint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Thrown and caught on the spot so that rethrow_with_context has a current exception to put
    // the path on; errno is read before another call can overwrite it.
    try {
      throw std::system_error(errno, std::generic_category());
    } catch (...) {
      util::rethrow_with_context("fstat " + path);
    }
  }
  return fingerprint_of(st);
}

Fingerprint fingerprint_of(const struct stat& st) {
  std::uint64_t modified = 0;
  // A negative time cast to unsigned would wrap to a huge value, so it stays 0. A file modified
  // 1.5 s after the epoch gives 1500000000.
  if (st.st_mtim.tv_sec >= 0)
    modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ULL +
               static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return {static_cast<std::uint64_t>(st.st_size), modified};
}

// Stricter than the fingerprint: a file swapped for another of equal size and modification time
// still differs by inode or device, and setting the modification time back moves the change time.
FileStamp stamp_of(const struct stat& st) {
  std::uint64_t changed = 0;
  if (st.st_ctim.tv_sec >= 0)
    changed = static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1'000'000'000ULL +
              static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
  return {fingerprint_of(st), changed, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

// Returns nullopt when nothing changed. Without an earlier stamp the file is expected to be absent
// still, which the fingerprint check decides.
std::optional<SourceChange> check_source_stamp(const std::string& path, const std::optional<FileStamp>& seen) {
  if (!seen) return check_source_fingerprint(path, std::nullopt);
  const std::optional<FileStamp> now = file_stamp(path);
  if (!now) return SourceChange::vanished;
  if (*now != *seen) return SourceChange::changed;
  return std::nullopt;
}

std::optional<SourceChange> check_source_fingerprint(const std::string& path,
                                                     const std::optional<Fingerprint>& expected) {
  std::optional<Fingerprint> now;
  try {
    now = source_fingerprint(path);
  } catch (const std::exception&) {
    // Unreadable: treated as gone, below.
  }
  if (expected) {
    if (!now) return SourceChange::vanished;
    if (*now != *expected) return SourceChange::changed;
    return std::nullopt;
  }
  // Nothing was expected here, so a file that can be read now is the change, and one still missing
  // is none.
  return now ? std::optional(SourceChange::changed) : std::nullopt;
}

// Picks the smallest power of two that needs at most 9500 parts, held between 16 MiB and 5 GiB.
// For 200 GiB, q is 22605092, p stops at 32 MiB, and the file goes in 6400 parts. Once the 5 GiB
// cap is below q, the count can pass 9500.
std::uint64_t plan_part_size(std::uint64_t size) {
  constexpr std::uint64_t kMin = 16ULL << 20, kMax = 5ULL << 30;
  if (size == 0) return kMin;
  std::uint64_t q = size / 9500 + (size % 9500 ? 1 : 0);
  std::uint64_t p = 1;
  while (p < q) p <<= 1;
  return std::clamp(p, kMin, kMax);
}

// An empty file still counts as one part, and a part size of 0 is taken as 1 to avoid dividing by
// zero. 40 MiB in parts of 16 MiB gives 3.
std::uint32_t part_count(std::uint64_t size, std::uint64_t part_size) {
  if (size == 0) return 1;
  std::uint64_t ps = std::max<std::uint64_t>(part_size, 1);
  return static_cast<std::uint32_t>(size / ps + (size % ps ? 1 : 0));
}

std::pair<std::uint64_t, std::uint64_t> part_range(std::uint32_t part_number, std::uint64_t part_size,
                                                   std::uint64_t size) {
  // Part numbers start at 1; a 0 would wrap around. Part 3 of 40 MiB at 16 MiB starts at 32 MiB
  // and is 8 MiB long, and a part past the end has length 0.
  std::uint64_t offset = part_size * (part_number - 1);
  std::uint64_t length = offset < size ? std::min(part_size, size - offset) : 0;
  return {offset, length};
}

std::shared_ptr<MultipartUploader> new_multipart_client(std::shared_ptr<UploadApi> api, std::string project_prefix,
                                                        std::shared_ptr<LeaseCell> cell,
                                                        std::shared_ptr<std::mutex> project_lock) {
  return std::make_shared<MultipartUploader>(std::move(api), std::move(project_prefix), std::move(cell),
                                             std::move(project_lock));
}

void register_part_source(MultipartUploader& up, const std::string& key, PartSource source) {
  std::lock_guard l(up.sources_mu);
  auto [it, inserted] = up.sources.emplace(key, std::move(source));
  // emplace leaves an existing entry alone, so the first file registered under the key keeps its
  // source.
  if (!inserted)
    throw command::CmdError(command::Code::uploads_duplicate_key, "the upload lists the object key " + key + " twice");
}

PartSource lookup_part_source(MultipartUploader& up, const std::string& key) {
  std::lock_guard l(up.sources_mu);
  auto it = up.sources.find(key);
  if (it == up.sources.end()) throw util::Error("no PartSource registered for " + key);
  // Returned as a copy, so the caller can use it after the lock is gone.
  return it->second;
}

namespace {

// The run's progress reads its two pause switches as they stand now.
void follow_pauses(UploadOrchestrator& o) {
  if (!o.progress) return;
  // The probe holds the switches themselves, not the orchestrator, so it keeps them alive but does
  // not see one replaced later.
  o.progress->set_pause_probe([g = o.global_pause, w = o.own_pause] { return g->get() || w->get(); });
}

}  // namespace

std::unique_ptr<UploadOrchestrator> new_upload_orchestrator(
    std::shared_ptr<MultipartUploader> uploader, std::shared_ptr<UploadApi> api, std::shared_ptr<ByteBudget> budget,
    state::ResumeStore store, std::shared_ptr<ProgressEmitter> progress, std::string project_prefix,
    std::shared_ptr<LeaseCell> lease_cell, UploadTuning tuning) {
  auto o = std::make_unique<UploadOrchestrator>();
  o->project_prefix = std::move(project_prefix);
  o->tuning = tuning;
  o->uploader = std::move(uploader);
  o->api = std::move(api);
  o->budget = std::move(budget);
  o->store = std::move(store);
  o->progress = std::move(progress);
  o->lease_cell = std::move(lease_cell);
  // A part counts as done when storage answers it; the rate follows the
  // bytes on the wire.
  if (o->progress) o->progress->rate_from_wire();
  // Has to follow the move of progress above, since without it no probe is set.
  follow_pauses(*o);
  // While the farm is away the run says that it waits for it.
  if (o->progress)
    o->progress->set_waiting_probe([spell = o->tuning.retry.spell] { return spell->on(); },
                                   [spell = o->tuning.retry.spell] { return spell->storage(); });
  return o;
}

void with_pause_watch(UploadOrchestrator& o, std::shared_ptr<const util::sync::Watch<bool>> global_pause) {
  // The earlier probe still reads the old switch, hence the new one right after.
  o.global_pause = std::move(global_pause);
  follow_pauses(o);
}
void with_own_pause(UploadOrchestrator& o, std::shared_ptr<const util::sync::Watch<bool>> own_pause) {
  o.own_pause = std::move(own_pause);
  follow_pauses(o);
}

// Joins cancel and pause into one stop for a body. A token already stopped runs its callback here,
// inside the constructor.
BodyStop::BodyStop(UploadOrchestrator& o)
    : on_cancel_(o.cancel.get_token(), [this] { stop_.request_stop(); }), on_pause_(o.pause_cut.token(), [this] {
        // Once carried_ is set a pause leaves the body alone, while a cancel still stops it.
        if (carried_.load()) return;
        // Set before the stop, so that whoever the stop wakes can already read the reason.
        by_pause_.store(true);
        stop_.request_stop();
      }) {
  // Read after the pause's token was taken: a pause from now on stops it.
  held_ = o.pause_cut.paused();
}

void check_storage_url(const std::string& url) {
  if (url.rfind("https://", 0) != 0)
    throw util::Error("signed storage URL refused: not https (" + std::string(url.substr(0, url.find_first_of("?#"))) +
                      ")");
}

void limit_storage_request(const UploadOrchestrator& o, util::http::Request& r) {
  r.timeout.reset();
  r.stall_limit = o.storage_stall_limit;
}

void note_if_stalled(const UploadOrchestrator& o, const std::exception& e) {
  const auto* t = util::http::find_transport_error(e);
  // A timeout after a cancel is not counted as a stall of the line.
  if (!o.cancelled() && t && t->kind() == util::http::TransportError::Kind::timeout) o.progress->note_stall();
}

void mark_job_skipped(const state::ResumeStore& store, const std::string& key) {
  // Ledger upkeep: the file is skipped either way.
  util::best_effort([&] {
    auto row = store.select_upload_job(key);
    // A key without a stored row is left as it is.
    if (row && row->id) store.update_upload_job_state(*row->id, state::UploadJobState::skipped);
  });
}

}  // namespace pmf::transport::upload
