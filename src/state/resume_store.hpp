#pragma once
// Restart-safe ledger of uploads: upload_jobs (one row per object key),
// upload_parts (landed parts) and upload_roots (the picked manifest).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace pmf::state {

class Pool;

// A file ending "unsent" this many times is no longer resumed by itself.
inline constexpr std::int64_t MAX_RUN_ROUNDS = 3;

// The state of an upload_jobs row. The stored texts are the ledger's format:
// a file written by an older build reads the same. A stored text that no
// build wrote reads as unknown, and unknown is never written.
enum class UploadJobState : std::uint8_t { uploading, unsent, complete, skipped, failed, unknown };
// The stored text of a state, for logs; "unknown" for unknown.
std::string_view upload_job_state_text(UploadJobState state);

struct UploadJobRow {
  std::optional<std::int64_t> id;  // absent on a row built for insert
  std::string project_prefix;
  std::string key;
  std::string upload_id;
  std::int64_t part_size = 0;
  std::int64_t total_size = 0;
  std::optional<std::uint32_t> full_object_crc;
  std::string source_path;
  std::int64_t source_size = 0;
  std::int64_t source_mtime = 0;
  std::optional<std::int64_t> sts_expiry;
  UploadJobState state = UploadJobState::uploading;
  std::int64_t attempts = 0;
  bool is(UploadJobState s) const { return state == s; }
  bool operator==(const UploadJobRow&) const = default;
};

// The state of an upload_parts row; a stored text that no build wrote reads
// as unknown, and unknown is never written.
enum class UploadPartState : std::uint8_t { completed, unknown };

struct UploadPartRow {
  std::uint32_t part_number = 0;
  std::string etag;
  std::uint32_t crc32 = 0;
  std::int64_t size = 0;
  UploadPartState state = UploadPartState::completed;
  bool operator==(const UploadPartRow&) const = default;
};

struct UploadRootRow {
  std::string project_prefix;
  std::string source_path;
  std::string rel;
  std::int64_t size = 0;
  bool operator==(const UploadRootRow&) const = default;
};

// One write of a single-PUT file's row, for `apply_upload_job_writes`; the
// row is named by its key.
struct UploadJobWrite {
  enum class Kind : std::uint8_t {
    // Inserts `row`; a row the key already has stays, with the CRC of `row`.
    begin,
    // Inserts `row` in place of any row the key has (its id stays).
    replace,
    state,   // the key's row takes `state`
    unsent,  // the key's row is unsent once more, with `last_error`
  };
  Kind kind = Kind::state;
  UploadJobRow row;  // begin, replace: the whole row; otherwise only its key
  UploadJobState state = UploadJobState::uploading;
  std::optional<std::string> last_error;
};

// One picked file as the page sends it (untrusted input).
struct UploadEntry {
  std::string path;
  std::string rel;
  std::optional<std::uint64_t> size;
  bool restat = false;
  bool operator==(const UploadEntry&) const = default;
};

// Reads the page's `entries` list; throws Error naming the refusal.
std::vector<UploadEntry> deserialize_upload_entries(const util::Json& value);

class ResumeStore {
 public:
  // Opens its pool (NORMAL, 4), applies the schema and adds the columns of
  // older files. A non-duplicate ALTER failure ends the open.
  static ResumeStore open(const std::string& db_path);
  explicit ResumeStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Pool& pool() const { return *pool_; }

  std::optional<UploadJobRow> select_upload_job(std::string_view key) const;
  // The rows of many keys, in their order, read on one connection.
  std::vector<std::optional<UploadJobRow>> select_upload_jobs(const std::vector<std::string>& keys) const;
  // Every write of a job's state refuses UploadJobState::unknown
  // (std::invalid_argument) before it touches the file; a batch holding one
  // writes nothing.
  //
  // Find or insert by key: an existing row wins and is left unchanged.
  std::int64_t insert_upload_job(const UploadJobRow& job) const;
  void mark_job_unsent(std::int64_t id, const std::optional<std::string>& last_error) const;
  void update_upload_job_state(std::int64_t id, UploadJobState state) const;
  void update_full_crc(std::int64_t id, std::uint32_t crc) const;
  // The writes in their order, in one transaction: all of them or none.
  void apply_upload_job_writes(const std::vector<UploadJobWrite>& writes) const;
  // Names the multipart upload of a row written before its create answered.
  void set_upload_id(std::int64_t id, const std::string& upload_id) const;
  void delete_upload_job(std::int64_t id) const;
  void insert_upload_part(std::int64_t job_id, const UploadPartRow& part) const;
  std::vector<UploadPartRow> select_upload_parts(std::int64_t job_id) const;
  std::vector<UploadJobRow> jobs_pending() const;
  std::vector<std::string> select_completed_keys(std::string_view project_prefix) const;
  // Rows in state complete whose key begins with `key_prefix`.
  std::int64_t count_completed_under(std::string_view key_prefix) const;
  // All roots or none: one transaction.
  void insert_roots(const std::vector<UploadRootRow>& roots) const;
  std::vector<UploadRootRow> select_upload_roots() const;
  void delete_upload_roots(std::string_view project_prefix) const;

  // The upload commands' manifest: each run writes and removes only its own
  // rows, so runs sharing a space never take each other's never-started
  // files away from the boot resume.
  //
  // One transaction. The first row of a (prefix, rel) pair in `rows` wins; a
  // pair already stored by an earlier start takes this start's source and
  // size, so a crash before the ledger row exists resumes the file just picked.
  void upsert_upload_roots(const std::vector<UploadRootRow>& rows) const;
  // One transaction: deletes the prefix's rows whose rel `matches`.
  void delete_upload_roots_where(std::string_view project_prefix,
                                 const std::function<bool(std::string_view rel)>& matches) const;
  // A cancelled run's files must not come back on the next launch: their
  // rows not yet complete are set aside ("skipped"), which the boot resume
  // does not select; a later start of the same file still resumes it.
  void set_aside_unfinished_jobs(const std::vector<std::string>& keys) const;

  // The lease token the farm last issued for a project prefix (the prefix
  // with its trailing "/"). Forgetting removes it only while it is still
  // `token`, so a newer lease stored meanwhile stays.
  void save_lease_token(std::string_view project_prefix, std::string_view token) const;
  std::optional<std::string> select_lease_token(std::string_view project_prefix) const;
  void forget_lease_token(std::string_view project_prefix, std::string_view token) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace pmf::state
