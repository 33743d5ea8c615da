#pragma once
// Restart-safe ledger of downloads: download_jobs, download_files and the
// chunk ledger of ranged files, plus the in-memory set of files that a run
// of this process finished (never persisted).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pmf::state {

class Pool;

// The states of a download_files row and of a ranged file's chunk row. The
// stored texts are the ledger's format: a file written by an older build
// reads the same. A text no build wrote reads as `unknown`, which is never
// written (the writers refuse it).
enum class DownloadFileState : std::uint8_t { pending, in_progress, verifying, done, failed_permanent, unknown };
enum class DownloadChunkState : std::uint8_t { pending, done, unknown };
// The stored texts, for logs and tests.
std::string_view download_file_state_text(DownloadFileState state);
std::string_view download_chunk_state_text(DownloadChunkState state);

struct DownloadFileRow {
  std::optional<std::int64_t> id;  // absent on a row built for insert
  std::string job_id;
  std::string prefix;
  std::string key;
  std::string local_path;
  std::int64_t expected_size = 0;
  std::string expected_etag;
  std::optional<std::string> expected_crc32;
  std::string checksum_kind = "unknown";
  std::int64_t bytes_done = 0;
  DownloadFileState state = DownloadFileState::pending;
  bool is_ranged = false;
  std::optional<std::string> last_error;
  bool is(DownloadFileState s) const { return state == s; }
  bool operator==(const DownloadFileRow&) const = default;
};

struct DownloadChunkRow {
  std::uint32_t chunk_index = 0;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::optional<std::uint32_t> crc32;
  DownloadChunkState state = DownloadChunkState::pending;
  bool operator==(const DownloadChunkRow&) const = default;
};

struct DownloadFileRef {
  std::string job_id;
  std::string key;
  std::string local_path;
  std::int64_t updated_at = 0;
};

// One write of a file row, for `apply_download_file_writes`.
struct DownloadFileWrite {
  enum class Kind { state, bytes_done, last_error, checksum_kind } kind = Kind::state;
  std::int64_t id = 0;
  std::string text;                  // last_error or checksum kind
  std::optional<std::string> value;  // expected checksum of checksum_kind
  std::int64_t bytes_done = 0;
  DownloadFileState state = DownloadFileState::pending;
};

struct DownloadJobRef {
  std::string job_id;
  std::string prefix;
  std::string dest_root;
  bool operator==(const DownloadJobRef&) const = default;
};

// (job_id, key) pairs that a download run of this process ended done.
class FinishedInProcess {
 public:
  void insert(std::string job_id, std::string key);
  bool contains(const std::string& job_id, const std::string& key) const;

 private:
  mutable std::mutex mu_;
  std::set<std::pair<std::string, std::string>> set_;
};

class DownloadStore {
 public:
  // A run's 16 file or chunk workers, its ledger writer and one more
  // caller never queue for a connection.
  static constexpr std::size_t kConnections = 18;
  // Opens its pool (NORMAL, kConnections) and applies the schema and its
  // one migration.
  static DownloadStore open(const std::string& db_path);
  explicit DownloadStore(std::shared_ptr<Pool> pool)
      : pool_(std::move(pool)), finished_(std::make_shared<FinishedInProcess>()) {}

  Pool& pool() const { return *pool_; }
  FinishedInProcess& finished_in_process() const { return *finished_; }

  void upsert_download_job(std::string_view job_id, std::string_view prefix, std::string_view dest_root) const;
  std::optional<std::pair<std::string, std::string>> select_download_job(std::string_view job_id) const;
  void delete_job_files(std::string_view job_id) const;
  // A cancelled job's files not done: their rows (and chunks) go in one
  // transaction, so no resume takes them up; answers their local paths.
  std::vector<std::string> discard_unfinished_files(std::string_view job_id) const;
  std::vector<DownloadJobRef> select_jobs_with_pending() const;
  // Jobs with files done since `since`. With `cut_off_only`, only those whose
  // latest run was cut off before its end: a run that ended has nothing left
  // to take up (the start-up re-verify still looks at every one).
  std::vector<DownloadJobRef> select_jobs_with_recent_done(std::int64_t since, bool cut_off_only = false) const;
  void set_job_run_ended(std::string_view job_id, bool ended) const;
  // A folder start answered before its listing: the job is marked listing
  // until its run begins (or it ends without one). The jobs still marked
  // listing with no file are those a launch left while they listed.
  void mark_job_listing(std::string_view job_id) const;
  std::vector<DownloadJobRef> select_listing_jobs() const;

  std::optional<DownloadFileRow> select_download_file(std::string_view job_id, std::string_view key) const;
  std::vector<DownloadFileRow> select_download_files(std::string_view job_id) const;
  bool has_download_files(std::string_view job_id) const;
  // Every job's rows in state 'verifying': verified files a run was making
  // final when it stopped.
  std::vector<DownloadFileRow> select_verifying_files() const;
  // Find or insert by (job_id, key): an existing row wins and is left unchanged.
  std::int64_t insert_download_file(const DownloadFileRow& file) const;
  // The same for many rows in one transaction: all of them or none.
  void insert_download_files(const std::vector<DownloadFileRow>& files) const;
  void reset_download_file(std::int64_t id, std::string_view local_path, std::int64_t expected_size,
                           std::string_view expected_etag, bool is_ranged) const;
  // Throws std::invalid_argument for `unknown` (as do the inserts, the
  // batched writes and the chunk seed for a row in that state).
  void update_download_file_state(std::int64_t id, DownloadFileState state) const;
  void set_download_file_error(std::int64_t id, std::string_view last_error) const;
  void update_bytes_done(std::int64_t id, std::int64_t bytes_done) const;
  void record_checksum_kind(std::int64_t id, std::string_view checksum_kind,
                            const std::optional<std::string>& expected_crc32) const;

  // The writes in their order, in one transaction: all of them or none.
  // Same statements as the single-write methods above.
  void apply_download_file_writes(const std::vector<DownloadFileWrite>& writes) const;

  std::vector<DownloadChunkRow> select_download_chunks(std::int64_t file_id) const;
  void seed_download_chunk(std::int64_t file_id, const DownloadChunkRow& chunk) const;
  void reset_download_chunk(std::int64_t file_id, std::uint32_t chunk_index) const;
  void reset_download_chunks(std::int64_t file_id) const;
  void record_chunk_done(std::int64_t file_id, std::uint32_t chunk_index, std::optional<std::uint32_t> crc32) const;
  // Chunks whose bytes reached stable storage before the call, 'done' with
  // their CRC-32, and the file row's bytes_done set to the bytes of all its
  // done chunks, in one transaction. So a ranged file whose bytes_done
  // equals its done chunks' bytes had each of them synced before it was
  // marked; one marked another way leaves the two apart.
  void record_synced_chunks_done(std::int64_t file_id,
                                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& chunks) const;
  // bytes_done = the bytes of the file's done chunks, once they were read
  // back intact and synced.
  void mark_done_chunks_synced(std::int64_t file_id) const;

  std::vector<DownloadFileRow> select_done_files_in_folder(std::string_view dest_root) const;
  // Keys of recently finished files to compare with their checksums again.
  // A file that is missing on disk is included (it must be fetched again);
  // one modified after it was marked done is left alone.
  std::set<std::string> select_done_files_to_reverify(std::string_view job_id) const;
  std::set<std::string> select_done_files_to_reverify_in_folder(std::string_view dest_root) const;

 private:
  std::vector<DownloadFileRef> drop_finished_in_process(std::vector<DownloadFileRef> rows) const;

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<FinishedInProcess> finished_;
};

}  // namespace pmf::state
