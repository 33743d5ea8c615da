#pragma once
// Detection cache of installed DCC versions (dcc_installations) and the
// crash-recoverable ledger of plug-in installs (plugin_install_ledger).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pmf::state {

class Pool;
class Row;

struct DccInstallationRow {
  std::string dcc;
  std::string version;
  std::string install_path;
  std::optional<std::string> executable;
  std::string os;
  std::string source_tier;
  std::string renderers_json = "[]";
  std::optional<std::string> active_renderer;
  bool is_supported = false;
  std::string raw_version;
  std::int64_t last_seen_at = 0;
  bool hidden = false;
  bool pinned = false;
  bool managed = true;
  bool operator==(const DccInstallationRow&) const = default;
};

// Where an install stands. Stored as text; `unknown` is a text no build of
// ours wrote (a newer one's, or damage): recovery treats it as cut off.
enum class LedgerState {
  planned,
  downloaded,
  staged,
  swapping,
  swapped,
  installed,
  failed,
  deferred,
  uninstalling,
  uninstalled,
  unknown
};

// The stored text of a state ("unknown" for `unknown`, which is never stored).
std::string_view ledger_state_text(LedgerState s);

struct LedgerRow {
  std::int64_t id = 0;
  std::string dcc;
  std::string dcc_version;
  std::string plugin_version;
  std::string target_dir;
  std::optional<std::string> staging_path;
  std::optional<std::string> backup_path;
  LedgerState state = LedgerState::unknown;
  std::optional<std::string> marker_json;
  std::optional<std::string> last_error;
  bool operator==(const LedgerRow&) const = default;
};

LedgerRow decode_ledger_row(const Row& r);

// A row's state and time before an uninstall marked it, to put back. The
// state stays the stored text, so an undo writes back even one we cannot read.
struct LedgerStamp {
  std::int64_t id = 0;
  std::string state;
  std::int64_t updated_at = 0;
};

class DccStore {
 public:
  // Opens its pool (FULL, 4), applies the schema, adds the lifecycle
  // columns and hides raw-keyed legacy rows. Any failure ends the open.
  static DccStore open(const std::string& db_path);
  explicit DccStore(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

  Pool& pool() const { return *pool_; }

  std::vector<DccInstallationRow> list_dcc_installations() const;
  void upsert_dcc_installation(const DccInstallationRow& row, std::int64_t now, bool pinned) const;
  // Answers the number of rows changed.
  std::int64_t set_managed(std::string_view dcc, const std::optional<std::string>& version, bool managed) const;
  // One installation by its whole key, compared exactly ("set managed").
  std::int64_t set_managed_row(std::string_view dcc, std::string_view version, std::string_view install_path,
                               bool managed) const;
  // One transaction: rows not seen at `scan_time` count one more miss; rows
  // missed twice are hidden. Pinned and hidden rows are left alone. Answers
  // the number hidden.
  std::int64_t mark_unseen(std::int64_t scan_time) const;

  std::vector<LedgerRow> ledger_pending_deferred() const;
  // Makes the row of (dcc, dcc_version, target_dir), or puts it back to
  // 'planned' with its paths, marker and error cleared; answers its id.
  std::int64_t ledger_create(std::string_view dcc, std::string_view dcc_version, std::string_view plugin_version,
                             std::string_view target_dir, std::int64_t now) const;
  // The most recently updated row of a folder.
  std::optional<LedgerRow> ledger_latest_for_target(std::string_view target_dir) const;
  void ledger_note_error(std::int64_t id, std::string_view note, std::int64_t now) const;
  std::vector<std::string> ledger_target_dirs() const;
  // Rows of installs cut off in an intermediate state.
  std::vector<LedgerRow> ledger_recover_incomplete() const;
  std::vector<std::string> ledger_backup_paths(std::string_view target_dir) const;
  // Every row of the folder, in id order ("ledger rows for target").
  std::vector<LedgerRow> ledger_rows_for_target(std::string_view target_dir) const;
  // Every row of the folder not yet 'uninstalled'; answers the count.
  std::int64_t ledger_mark_uninstalled(std::int64_t now, std::string_view target_dir) const;
  // An uninstall's intent, before its first file step: the folder's rows
  // not yet 'uninstalled' read 'uninstalling' (the recovery finishes such
  // an uninstall). One transaction; answers what they were.
  std::vector<LedgerStamp> ledger_begin_uninstall(std::string_view target_dir, std::int64_t now) const;
  // Puts back the rows an uninstall that failed had marked.
  void ledger_undo_uninstall(const std::vector<LedgerStamp>& stamps) const;
  // The uninstall's two records in one transaction: the folder's rows
  // 'uninstalled' (the count first) and the managed flag 0 (the version's
  // rows, every row of the kind without a version).
  std::pair<std::int64_t, std::int64_t> ledger_finish_uninstall(std::int64_t now, std::string_view target_dir,
                                                                std::string_view dcc,
                                                                const std::optional<std::string>& version) const;
  std::optional<LedgerRow> ledger_get(std::int64_t id) const;
  // Refuses `unknown` (std::invalid_argument): no state of that name is stored.
  void ledger_set_state(std::int64_t id, LedgerState state, const std::optional<std::string>& staging_path,
                        const std::optional<std::string>& backup_path, std::int64_t now) const;
  void ledger_mark_failed(std::int64_t id, std::string_view error, std::int64_t now) const;
  void ledger_mark_installed(std::int64_t id, std::string_view marker_json, std::int64_t now) const;
  // Clears last_error of the folder's 'failed' rows that have one; answers
  // the count ("ledger clear failed").
  std::int64_t ledger_clear_failed_errors(std::string_view target_dir) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace pmf::state
