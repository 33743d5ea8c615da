#pragma once
// Reads and settling writes of the render-submission queue
// (render_submission_jobs) and of plug-in submissions in flight
// (plugin_submit_inflight).
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::state {

class Pool;
class Row;

// Owner of a row whose owner columns cannot be read: matches no account.
inline constexpr std::int64_t kUnreadableOwner = std::numeric_limits<std::int64_t>::min();

// Where a queued render job stands. Stored as text; `unknown` is a text no
// build of ours wrote, matched by no rule (neither sent nor to send).
enum class RenderJobState { pending, submitted, failed_permanent, unknown };

// The stored text of a state ("unknown" for `unknown`, which is never stored).
std::string_view render_job_state_text(RenderJobState s);

struct RenderJobRow {
  std::string job_id;
  std::string idempotency_key;
  std::string dcc;
  std::string space_prefix;
  std::string payload_json;
  std::optional<std::string> package_job_id;
  RenderJobState state = RenderJobState::pending;
  std::optional<std::int64_t> backend_job_id;
  std::int64_t attempts = 0;
  std::optional<std::string> last_error;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> owner_user_id;
  // The failure code of last_error, as the page words it; none on a row a
  // build before the column wrote, and beside a note.
  std::optional<std::string> last_error_code;
  bool operator==(const RenderJobRow&) const = default;
};

struct InflightOwner {
  std::optional<std::int64_t> user_id;
  std::string space_prefix;
  bool operator==(const InflightOwner&) const = default;
};

struct InflightSubmitRow {
  std::string sid;
  std::string scene_name;
  std::optional<std::string> client_id;
  bool sid_derived = false;
  std::int64_t attempts = 1;
  std::optional<std::string> last_error;
  std::int64_t created_at = 0;
  std::optional<InflightOwner> owner;  // absent: unstamped row
  // The code of what kept it, beside `last_error`: its words after a restart.
  std::optional<std::string> last_error_code;
  bool operator==(const InflightSubmitRow&) const = default;
};

// The queue's in-process state (state/render_registries.hpp).
class RenderRegistries;

RenderJobRow decode_render_job_row(const Row& r);
InflightSubmitRow decode_inflight_row(const Row& r);

class RenderJobStore {
 public:
  // Opens its pool (FULL, 4), applies the schema, adds the owner columns and
  // runs the start-up repair. Any migration failure ends the open.
  static RenderJobStore open(const std::string& db_path);
  explicit RenderJobStore(std::shared_ptr<Pool> pool);

  Pool& pool() const { return *pool_; }
  RenderRegistries& registries() const { return *registries_; }

  std::optional<RenderJobRow> select_render_job(std::string_view job_id) const;
  // Refuses a row in state `unknown` (std::invalid_argument).
  // One statement writing all fourteen columns, created_at and updated_at 0,
  // "ON CONFLICT(idempotency_key) DO NOTHING"; answers the rows written (0
  // when the key is taken). Context "enqueue render job".
  std::int64_t insert_render_job(const RenderJobRow& row) const;
  // Every pending row, oldest first (created_at, then insertion order).
  std::vector<RenderJobRow> select_pending_render_jobs() const;
  // The newest `limit` rows stamped with the user id, or unstamped with the
  // (non-empty) space prefix. Context "select the account's recent render jobs".
  std::vector<RenderJobRow> select_account_render_jobs(std::optional<std::int64_t> user_id,
                                                       std::string_view space_prefix, std::int64_t limit) const;
  // last_error of a row that is still pending, without a code; context
  // "note owner mismatch".
  void note_pending_render_job(std::string_view job_id, std::string_view note) const;
  std::vector<RenderJobRow> select_render_jobs_by_package(std::string_view package_job_id) const;
  std::vector<RenderJobRow> select_submission_copies(std::string_view package_job_id) const;
  // The sid's copies that its in-flight post queued (rowid above the row's
  // queue_mark), newest first; none when there is no row or it has no mark
  // (a row from before the mark). "select the copies of the in-flight post".
  std::optional<std::vector<RenderJobRow>> select_copies_of_inflight_post(std::string_view sid) const;
  // Clears the row's error: the tries before the job are over.
  void mark_submitted(std::string_view job_id, std::int64_t backend_job_id) const;
  // `error` is the failure's text for the log, `code` the page's word for it.
  void set_render_job_error(std::string_view job_id, std::string_view error, std::string_view code) const;
  void mark_failed_permanent(std::string_view job_id, std::string_view error, std::string_view code) const;
  bool is_backend_job_submitted(std::int64_t backend_job_id) const;
  // Moves on once a row stored as submitted (inserted so or marked).
  std::uint64_t submitted_changes() const { return submitted_changes_->load(); }
  std::set<std::int64_t> select_submitted_backend_ids() const;
  // The same, of the rows stamped with the user id.
  std::set<std::int64_t> select_submitted_backend_ids_of(std::int64_t user_id) const;
  std::optional<InflightSubmitRow> inflight_get(std::string_view sid) const;
  // `code`: what kept it, which its row says again after a restart.
  void inflight_note_error(std::string_view sid, std::string_view error, const std::optional<std::string>& code,
                           std::int64_t now) const;
  void inflight_unbump(std::string_view sid, std::int64_t now) const;
  // Inserts the row (attempts 1, no error, queue_mark = the queue's highest
  // rowid) or overwrites a row of the sid under the begin condition; answers
  // the rows changed (0: another account's unsettled row). "inflight begin".
  std::int64_t inflight_begin(std::string_view sid, std::string_view scene_name,
                              const std::optional<std::string>& client_id, bool sid_derived, std::int64_t created_at,
                              std::int64_t updated_at, std::optional<std::int64_t> owner_user_id) const;
  // Stamps the profile's owner on a row without prefix whose user id is
  // absent or the same; answers the rows changed. "inflight claim".
  std::int64_t inflight_claim(std::optional<std::int64_t> user_id, std::string_view space_prefix,
                              std::string_view sid) const;
  // attempts + 1; answers the new count, none when there is no row.
  std::optional<std::int64_t> inflight_bump(std::string_view sid, std::int64_t now) const;
  std::int64_t inflight_finish(std::string_view sid) const;
  // Every row, by created_at then sid. "inflight pending".
  std::vector<InflightSubmitRow> inflight_pending() const;
  std::optional<RenderJobRow> select_render_job_by_package(std::string_view package_job_id) const;

 private:
  std::vector<RenderJobRow> by_package(std::string_view context, std::string_view package_job_id) const;

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<RenderRegistries> registries_;
  std::shared_ptr<std::atomic<std::uint64_t>> submitted_changes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace pmf::state
