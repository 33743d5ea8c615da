#pragma once
// The transfer history (table transfers): its rows, the reads of the
// commands and the writes of its one writer, the transfers recorder.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pmf::state {

class Pool;

enum class TransferKind : std::uint8_t { upload = 0, plugin = 1, output = 2, folder = 3, autodl = 4, keys = 5 };

std::string_view transfer_kind_str(TransferKind k);
// Exact, case-sensitive.
std::optional<TransferKind> transfer_kind_from_str(std::string_view s);

// A row's `state`. Rows of uploads and downloads run, then end complete,
// partial, failed, sync-deferred or interrupted (cut off, or left open by an
// earlier launch). A plug-in submission's row carries the submission's own
// steps instead, received to submitted.
enum class TransferState : std::uint8_t {
  running,
  complete,
  partial,
  failed,
  sync_deferred,
  interrupted,
  received,
  uploading,
  creating,
  packaged,
  submitted,
  retrying,
  cancelled,  // a plug-in submission the user stopped before it became a job
  unknown,    // a stored text that no build wrote; never written
};

// The stored text, which the page's JSON and the logs show too; "unknown"
// for `unknown`.
std::string_view transfer_state_text(TransferState s);

// What the recorder knows of an open row beyond the table (never stored).
struct LiveProgress {
  std::string current_file;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  double bytes_per_sec = 0;
  double eta_seconds = -1;  // the engine's time left; -1 while it cannot tell
  std::int64_t last_progress_at = 0;
  bool waiting = false;          // the run waits for the farm or its storage to answer
  bool waiting_storage = false;  // for its storage
  std::uint32_t files_done = 0;
  std::uint32_t files_total = 0;
};

struct TransferRow {
  std::int64_t id = 0;
  std::string kind;
  std::optional<std::string> engine_id;
  std::optional<std::int64_t> backend_job_id;
  std::optional<std::string> label, prefix, dest;
  std::uint64_t bytes_total = 0, bytes_done = 0;
  std::uint32_t files_total = 0, files_done = 0, files_failed = 0;
  TransferState state = TransferState::running;
  bool paused = false;
  std::optional<std::string> reason_code;
  std::optional<std::string> reason_params;  // JSON of the code's placeholder values
  std::int64_t started_at = 0;
  std::optional<std::int64_t> updated_at, finished_at;
  std::optional<std::string> target;
  bool guide_seen = false;
  std::optional<LiveProgress> live;
};

// The rows transfers_list asks for (kinds are texts: the caller checked them).
struct TransferListFilter {
  std::vector<std::string> kinds;
  std::optional<bool> active;
  std::optional<std::int64_t> since;
  std::uint32_t limit = 0;
};

// A row as a recorded run starts it.
struct NewTransferRow {
  TransferKind kind = TransferKind::upload;
  std::string engine_id;
  std::optional<std::int64_t> job_id;
  std::optional<std::string> label, prefix, dest;
  std::int64_t bytes_total = 0;
  std::uint32_t files_total = 0;
  TransferState state = TransferState::running;
  std::optional<std::string> owner;
  std::optional<std::string> entries_json;
};

// Why a row ended badly: a message key such as "downloads.disk-full", or the
// engine's own text; with the JSON of the key's placeholder values when its
// words need some (kept only beside a reason).
struct TransferReason {
  std::optional<std::string> code;
  std::optional<std::string> params_json;
};

struct TransferTotals {
  std::int64_t bytes_done = 0, bytes_total = 0;
  std::uint32_t files_done = 0, files_total = 0;
};

// Every failure carries the statement's context text ("find transfer", ...).
// A write of TransferState::unknown is refused (std::invalid_argument).
class TransfersStore {
 public:
  // Opens its pool (NORMAL, 2), applies the schema and the six ALTERs;
  // with history on it closes interrupted rows and prunes old ones.
  // Any failure ends the open (the caller runs without history).
  static TransfersStore open(const std::string& db_path, bool history_on, std::int64_t now);
  TransfersStore(std::shared_ptr<Pool> pool, bool history_on) : pool_(std::move(pool)), history_on_(history_on) {}

  Pool& pool() const { return *pool_; }
  // Whether the open already closed the previous launch's rows.
  bool history_on() const { return history_on_; }

  // --- reads ---
  // Newest row of kind and engine for the owner (IS: none matches NULL).
  std::optional<TransferRow> find_transfer(TransferKind kind, const std::string& engine_id,
                                           const std::optional<std::string>& owner,
                                           bool open_or_interrupted_only) const;
  std::optional<TransferRow> get_transfer(std::int64_t id) const;
  // Outer none: no such row; inner none: a row without owner.
  std::optional<std::optional<std::string>> select_transfer_owner(std::int64_t id) const;
  // Rows of the owner not "complete", of the kinds, newest first.
  std::vector<TransferRow> select_resumable_transfers(const std::string& owner,
                                                      const std::vector<TransferKind>& kinds) const;
  // The owner's rows, newest change first.
  std::vector<TransferRow> list_transfers(const std::string& owner, const TransferListFilter& filter) const;
  // Kind and entries_json of the owner's row.
  std::optional<std::pair<std::string, std::optional<std::string>>> select_transfer_entries(
      std::int64_t id, const std::string& owner) const;
  // entries_json of the owner's upload row; none without row or entries.
  std::optional<std::string> select_upload_entries(std::int64_t id, const std::string& owner) const;
  // The engine of the owner's open row when its kind is one of `kinds`.
  std::optional<std::string> select_open_engine_id(std::int64_t id, const std::string& owner,
                                                   const std::vector<std::string>& kinds) const;
  // Newest upload row of the engine for the owner.
  std::optional<std::int64_t> find_upload_row(const std::string& engine_id,
                                              const std::optional<std::string>& owner) const;

  // --- writes (the recorder's writer only) ---
  std::int64_t insert_transfer(const NewTransferRow& row, std::int64_t now) const;
  // Open again with these totals; outcome and failures cleared, and the
  // pause too unless the run goes on as the row was left (a kept
  // submission listed again at a start keeps the pause it was left with).
  enum class Pause { clear, keep };
  void reopen_transfer(std::int64_t id, TransferState state, const TransferTotals& t, std::int64_t now,
                       Pause pause = Pause::clear) const;
  void repoint_transfer(std::int64_t id, const std::optional<std::string>& label,
                        const std::optional<std::string>& prefix, const std::optional<std::string>& dest) const;
  void update_transfer_progress(std::int64_t id, TransferState state, const TransferTotals& t, std::int64_t now) const;
  void finish_transfer(std::int64_t id, TransferState state, const TransferTotals& t, std::uint32_t files_failed,
                       const TransferReason& reason, std::optional<std::int64_t> job_id, std::int64_t now) const;
  void set_transfer_paused(std::int64_t id, bool paused, std::int64_t now) const;
  void set_transfer_target(std::int64_t id, const std::string& target) const;
  // Answers the number of rows changed (0: not the owner's upload row).
  std::int64_t set_transfer_guide_seen(std::int64_t id, const std::optional<std::string>& owner) const;
  void set_transfer_omitted(std::int64_t id, const std::string& entries_json) const;
  // Deletes the rows of every other owner (rows without one too); answers
  // the number deleted.
  std::int64_t delete_other_owners_transfers(const std::optional<std::string>& owner) const;
  // The interrupted rows of uploads and downloads that carry no reason, or
  // this one, carry `reason`; answers their ids.
  std::vector<std::int64_t> set_interrupted_reason(const TransferReason& reason) const;
  // The interrupted rows carrying the reason `code` lose it; answers their ids.
  std::vector<std::int64_t> clear_interrupted_reason(std::string_view code) const;
  // Open rows of an earlier launch become "interrupted"; a row paused then
  // keeps its pause, for the resume to keep it paused until the user says.
  void close_interrupted_transfers(std::int64_t now) const;
  // Finished rows older than a week, or beyond the newest 200, go.
  void prune_transfers(std::int64_t now) const;

 private:
  std::shared_ptr<Pool> pool_;
  bool history_on_;
};

}  // namespace pmf::state
