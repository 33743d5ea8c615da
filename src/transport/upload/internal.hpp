#pragma once
// Between the files of the upload engine only.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "transport/upload/engine.hpp"
#include "transport/upload/live_uploads.hpp"
#include "util/run_bounded.hpp"

namespace pmf::transport::upload {

inline constexpr const char* kLogTarget = "pmf_desktop_lib::transport::orchestrator";

struct CompletedPart {
  std::string etag;
  std::uint64_t size = 0;
  std::uint32_t part_number = 0;
  std::uint32_t crc32 = 0;
};

struct MultipartHandle {
  std::string key;
  std::string upload_id;
  std::vector<CompletedPart> parts;
  LiveUploadHold hold;  // the upload is this run's while the handle lives
};

// What the parts of a file saw of its source.
enum class SourceSeen : std::uint8_t { unchanged, vanished, changed };

// Shared cells of one multipart file.
struct FileCells {
  std::atomic<bool> cancel{false};
  std::atomic<SourceSeen> source_change{SourceSeen::unchanged};

  // The failure of a part: kept as the run's first-error slot keeps codes
  // (one without a code leaves the file's failure without one).
  void keep(const FileError& e) {
    if (!e.code) return;
    std::lock_guard l(mu_);
    if (outranks_error(error_.code, *e.code)) error_ = e;
  }
  FileError error() const {
    std::lock_guard l(mu_);
    return error_;
  }

 private:
  mutable std::mutex mu_;
  FileError error_;
};

struct PartJob {
  std::optional<Fingerprint> expected;
  FileCells* cells = nullptr;
  UploadOrchestrator* orch = nullptr;
  const std::string* key = nullptr;
  const std::string* path = nullptr;
  const MultipartHandle* handle = nullptr;
  std::uint64_t size = 0;
  std::uint64_t part_size = 0;
  std::int64_t job_id = 0;
  std::uint32_t part_number = 0;
  const std::string* rel = nullptr;  // the file as the run names it
};

// The fingerprint with what `utime` cannot set back: the change time and
// the file's identity. A rewrite whose time was put back (`cp -p`, `touch
// -r`), or another file renamed over it, shows here.
struct FileStamp {
  Fingerprint fp;
  std::uint64_t changed = 0;  // ctime, ns
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};
FileStamp stamp_of(const struct stat& st);
// None when the file cannot be stat'ed.
std::optional<FileStamp> file_stamp(const std::string& path);
// The file against its stamp: vanished when it cannot be stat'ed, changed
// when any of the stamp differs. Without a stamp, as
// check_source_fingerprint.
std::optional<SourceChange> check_source_stamp(const std::string& path, const std::optional<FileStamp>& seen);
std::optional<CompletedPart> upload_part(const PartJob& job);
// `seen`: the file as its send found it.
FileOutcome upload_single_put(const std::optional<FileStamp>& seen, UploadOrchestrator& o, const UploadFileSpec& spec,
                              std::uint64_t size);
MultipartHandle create_or_resume_mpu(const std::optional<Fingerprint>& start, UploadOrchestrator& o,
                                     const UploadFileSpec& spec);
void mark_job_skipped(const state::ResumeStore& store, const std::string& key);
// Whether storage holds `size` bytes of this CRC under the file's key and
// the file holds them still: a send whose answer was lost may have got up.
// Not knowing answers false, so the file is sent.
bool holds_these_bytes(UploadOrchestrator& o, const UploadFileSpec& spec, std::uint64_t size, std::uint32_t crc);
// The lease token this application keeps for the run's project: a lease it
// made, in this run or in one that is gone. None when none is kept or the
// ledger cannot be read.
std::optional<std::string> kept_lease_token(UploadOrchestrator& o);

Fingerprint fingerprint_of(const struct stat& st);
// At most size + 1 bytes of the file, so a file that grew shows as one byte
// too many; `seen`, when given, gets the stamp of the file they were read
// from, taken before them. Throws with the context "open {path}" or "read
// part bytes".
std::string read_whole(const std::string& path, std::uint64_t size, FileStamp* seen = nullptr);
// The "begun" ledger row of a single-PUT file about to be sent.
state::UploadJobRow begun_single_put_row(const UploadOrchestrator& o, const UploadFileSpec& spec, std::uint64_t size,
                                         std::uint32_t crc, std::uint64_t modified);

// Signing coalescers; a failure reaches every waiter as its text, without
// its message key.
std::string sign_part_url(MultipartUploader& up, const std::string& upload_id, const std::string& key,
                          std::uint32_t part_number, const std::string& checksum, std::uint64_t part_size);
// `stop`: the run's cancel, which also ends a wait for a URL signed ahead.
std::string sign_single_url(MultipartUploader& up, const std::string& key, const std::string& checksum,
                            std::stop_token stop);
// One POST "/uploads/sign-batch" of (key, checksum text) pairs.
struct SignedSingle {
  std::string key;
  std::string url;
};
std::vector<SignedSingle> sign_single_batch(MultipartUploader& up,
                                            const std::vector<std::pair<std::string, std::string>>& files);
// Signing ahead of need: the keys of these that no file asked for yet are
// claimed (answered), and a file that asks meanwhile waits for the claim to
// end; keep_signed_ahead ends it, keeping the URLs signed for the (key,
// checksum text) pairs. The first attempt of a file whose bytes still have
// that checksum takes its URL without a round trip; any other signs anew.
std::vector<std::string> claim_signing_ahead(MultipartUploader& up, const std::vector<std::string>& keys);
// The bytes of a small file that the signing ahead read for its checksum,
// with the fingerprint the file had before they were read, kept for the
// file's first attempt: taken once, and only by a send that found the file
// with that same fingerprint (a file written since holds other bytes).
struct ReadAhead {
  FileStamp seen;
  std::string bytes;
};
void keep_read_ahead(MultipartUploader& up, const std::string& key, FileStamp seen, std::string bytes);
std::optional<ReadAhead> take_read_ahead(MultipartUploader& up, const std::string& key,
                                         const std::optional<Fingerprint>& start);
// The stamp under which the key's bytes were read ahead, which stay kept.
std::optional<FileStamp> read_ahead_stamp(MultipartUploader& up, const std::string& key);
void keep_signed_ahead(MultipartUploader& up, const std::vector<std::string>& claimed,
                       const std::vector<std::pair<std::string, std::string>>& files, std::vector<SignedSingle> urls);
// Signs the single-PUT files of a lane ahead of the workers, in batches:
// at a far farm a file then costs its PUT alone on the workers' path. It
// reads each file for its checksum (the worker signs its own when the bytes
// changed since), skips files the ledger holds as complete, reads the next
// batch while the last one's signing is on its way, waits while the run is
// paused, and stops with the lane once its signing requests answered.
class SignAhead {
 public:
  // `first`: the lane index from which to sign (the files before it start
  // at once and sign together); each batch holds the next files of the
  // lane, up to 64, and goes once a worker started within `lead` files of
  // its first.
  SignAhead(UploadOrchestrator& o, const std::vector<UploadFileSpec>& lane, std::size_t first, std::size_t lead);
  ~SignAhead();
  SignAhead(const SignAhead&) = delete;
  SignAhead& operator=(const SignAhead&) = delete;
  // A worker starts the lane's file i.
  void started(std::size_t i);

 private:
  void loop();
  // Drops the files the ledger holds as complete; answers, for each file
  // kept, whether the ledger holds no row of it.
  std::vector<bool> skip_complete(std::vector<const UploadFileSpec*>& todo, std::vector<std::string>& keys) const;
  // One batch's signing; its claim ends whatever the answer.
  void sign(const std::vector<std::string>& claimed,
            const std::vector<std::pair<std::string, std::string>>& files) const;
  UploadOrchestrator& o_;
  const std::vector<UploadFileSpec>& lane_;
  const std::size_t first_, lead_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t started_ = 0;  // one past the highest lane index started
  // The started_ the loop waits for (0: it does not wait): the workers wake
  // it once a batch's worth of files started, not at every file.
  std::size_t wakes_at_ = 0;
  // Stopped with the lane or by the run's cancel, so that neither a wait
  // for workers nor the pause gate holds the lane's end.
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> on_cancel_;
  std::future<void> task_;  // last
};
// The seats of single-PUT files that may still ask for a URL: a batch whose
// window holds as many requests as there are seats cannot grow, so it goes
// at once instead of sleeping out the window. A lane takes its seats before
// any file starts (as many single-PUT files as may run at once) and gives
// one back only when fewer such files are left, so a file that is slow to
// start still has its seat and the batch waits for it.
class SingleSignSeats {
 public:
  SingleSignSeats(MultipartUploader& up, std::size_t seats);
  ~SingleSignSeats();
  SingleSignSeats(const SingleSignSeats&) = delete;
  SingleSignSeats& operator=(const SingleSignSeats&) = delete;
  std::size_t held() const { return held_; }
  void give_back_one();

 private:
  MultipartUploader& up_;
  std::size_t held_;
};

// The stop of one storage PUT: the run's cancel, or a pause while its body
// is still on its way. A body the line has carried whole waits for its
// answer through a pause: storage gets nothing more from it.
class BodyStop {
 public:
  explicit BodyStop(UploadOrchestrator& o);
  BodyStop(const BodyStop&) = delete;
  BodyStop& operator=(const BodyStop&) = delete;
  // Paused before the body went: it waits at the gate instead.
  bool held() const { return held_; }
  std::stop_token token() const { return stop_.get_token(); }
  void all_carried() { carried_.store(true); }
  bool cut_by_pause() const { return by_pause_.load(); }

 private:
  std::stop_source stop_;
  std::atomic<bool> carried_{false}, by_pause_{false};
  bool held_ = false;
  std::stop_callback<std::function<void()>> on_cancel_, on_pause_;
};
// A body cut, or held, by a pause: no attempt of its file, which goes again
// after Resume.
class PausedCut : public util::Error {
 public:
  using util::Error::Error;
};

// Refuses a signed URL that is not https (file bytes never go in clear).
void check_storage_url(const std::string& url);
// The limit of one storage PUT: only the no-progress one. A slow line may
// take as long as it needs while bytes move.
void limit_storage_request(const UploadOrchestrator& o, util::http::Request& r);
// After a failed storage PUT: a stall is told in the progress.
void note_if_stalled(const UploadOrchestrator& o, const std::exception& e);

}  // namespace pmf::transport::upload
