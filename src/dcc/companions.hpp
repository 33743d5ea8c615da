#pragma once
// The staging, backup and deferred-install companions of a plug-in folder
// and the primitives that move folders between them. A plug-in folder is
// never written into: it is swapped whole, and rolled back from its backup.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/host.hpp"
#include "state/dcc_store.hpp"

namespace pmf::dcc {

inline constexpr std::string_view kStagingSuffix = ".staging";
inline constexpr std::string_view kBackupSuffix = ".backup";
inline constexpr std::string_view kDeferredSuffix = ".deferred_install";
// A folder renamed here in one step is deleted from here: whoever reads the
// folder's old name afterwards finds the whole tree or nothing.
inline constexpr std::string_view kTrashSuffix = ".trash";

// "." + the target's last component + suffix, beside the target (the
// suffix alone when the target has no last component).
std::filesystem::path companion_path(const std::filesystem::path& target, std::string_view suffix);
// In `root` when given, else beside the target.
std::filesystem::path backup_folder_for(const std::filesystem::path& target,
                                        const std::optional<std::filesystem::path>& root);

// "." + the target's last component + ".trash", in the folder that holds
// `what` (so the rename never crosses file systems).
std::filesystem::path trash_beside(const std::filesystem::path& what, const std::filesystem::path& target);
// Renames `what` to its trash in one step, a trash left by an interrupted
// deletion removed first, then deletes the trash (best effort: a leftover
// is swept later). Nothing at `what` is not a failure. Throws the rename's
// failure, without context.
void discard_tree(platform::FileSystem& fs, const std::filesystem::path& what, const std::filesystem::path& target);
// A staging folder that no row will swap in any more: discarded, else (its
// rename refused) removed where it is. Best effort, never throws.
void discard_staging(platform::FileSystem& fs, const std::filesystem::path& what,
                     const std::filesystem::path& target) noexcept;
// Marks the install ledger's row failed; a store that refuses is logged and
// the caller's outcome stands (the row keeps its state for the next recovery).
void mark_ledger_failed(const state::DccStore& store, std::int64_t id, std::string_view message,
                        std::int64_t now) noexcept;

// The deferred-install marker (untrusted input: a file beside the folder).
struct DeferredMarker {
  std::string staging;
  std::string target;
};
// Throws "read M" over the cause, or "parse deferred marker" over the JSON
// reader's message (a key given twice, a byte-order mark, trailing text).
DeferredMarker parse_deferred_marker(platform::FileSystem& fs, const std::filesystem::path& marker);
// The backup of a deferred swap lies beside its staging folder.
std::filesystem::path deferred_backup_path(const DeferredMarker& d);

// Moves S onto T. When T exists it is renamed to its backup first (in
// `backup_root` when given); a backup left at that path by an earlier
// install is discarded before, and when it cannot be moved aside the swap
// fails ("backup T -> B") without touching T. Answers the backup made, if any.
// `after_backup`, when given, runs once T has become the backup (before the
// second rename), so a caller knows the live folder moved.
std::optional<std::filesystem::path> swap_into_place(
    platform::FileSystem& fs, const std::filesystem::path& staging, const std::filesystem::path& target,
    const std::optional<std::filesystem::path>& backup_root,
    const std::function<void(const std::filesystem::path& backup)>& after_backup = {});
// Discards whatever stands at T (best effort), then renames B to T. A
// backup is only ever made by one rename of a whole folder and only ever
// deleted through its trash, so what is found at B is whole.
void rollback_to_backup(platform::FileSystem& fs, const std::filesystem::path& backup,
                        const std::filesystem::path& target);
// Puts the backup (the row's, else the fallback) back when T is gone; logs.
void restore_from_backup(platform::FileSystem& fs, const state::LedgerRow& row,
                         const std::filesystem::path& fallback_backup, const std::filesystem::path& target);

// A row in state "deferred" whose target_dir is the target's text, byte for byte.
bool has_deferred_row(const std::filesystem::path& target, const std::vector<state::LedgerRow>& rows);

// True only when `candidate` may be deleted as the target's companion of
// that suffix: named exactly "." + N + suffix, lying beside the target or in
// its work folder, and neither the target nor a folder holding it.
bool is_companion_path(const std::filesystem::path& candidate, const std::filesystem::path& target,
                       std::string_view suffix, const std::optional<std::filesystem::path>& work_dir = std::nullopt);

}  // namespace pmf::dcc
