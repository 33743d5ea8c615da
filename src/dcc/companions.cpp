/*
 * Moves whole plug-in folders between their live place, staging, backup and trash by renaming
 * them. swap_into_place renames the target to its backup and then the staging folder to the
 * target; rollback_to_backup reverses that, and restore_from_backup does so only when the target
 * is gone. Old trees leave through discard_tree, which renames before it deletes. Companion names
 * derive from the target's last component, which is how is_companion_path recognises them later.
 * Swap and rollback throw with context, while discard_staging and mark_ledger_failed log and go
 * on.
 */
#include "dcc/companions.hpp"

#include "dcc/flat_json.hpp"
#include "log/log.hpp"
#include "platform/windows_paths.hpp"
#include "util/best_effort.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace pmf::dcc {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::install";

// The path without trailing separators, so parent and name are its own.
fs::path trimmed(const fs::path& p) {
  // For "/plug/Foo/" the standard parent is "/plug/Foo" and the filename is empty, which would put
  // companions inside the plug-in folder; trimmed, they are "/plug" and "Foo". The size test keeps
  // "/" itself.
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// Empty for a path that names no folder of its own, such as "/", "." or ".."; companion_name then
// falls back to the bare suffix.
std::string last_name(const fs::path& p) {
  const fs::path t = trimmed(p);
  const fs::path name = t.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return name.native();
}

std::string text(const fs::path& p) { return platform::path_text(p); }

// Inside `outer` by components (or the same folder).
bool within(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  // The length test must come first, because std::equal reads as many components of `inner` as
  // `outer` has. Comparing components keeps "/a/bc" from counting as inside "/a/b".
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// "." + N + suffix; the suffix alone when the target has no last component.
std::string companion_name(const fs::path& target, std::string_view suffix) {
  const std::string n = last_name(target);
  return n.empty() ? std::string(suffix) : "." + n + std::string(suffix);
}

}  // namespace

fs::path companion_path(const fs::path& target, std::string_view suffix) {
  return trimmed(target).parent_path() / companion_name(target, suffix);
}

// Named after the target, not after `what`: staging "/work/.Foo.staging" of target "/plug/Foo"
// goes to "/work/.Foo.trash". Staging and backup folders lying side by side therefore share one
// trash name.
fs::path trash_beside(const fs::path& what, const fs::path& target) {
  return trimmed(what).parent_path() / companion_name(target, kTrashSuffix);
}

void discard_tree(platform::FileSystem& files, const fs::path& what, const fs::path& target) {
  // A link, dangling or not, goes as a link: its target is never entered.
  if (!files.occupied(what)) return;
  const fs::path trash = trash_beside(what, target);
  // Clears the name for the rename. If this deletion throws, `what` has not been moved yet.
  if (files.occupied(trash)) files.remove_all(trash);
  // From here on `what` is gone under its old name, so a failure to delete the trash no longer
  // counts as a failure of the call.
  files.rename(what, trash);
  try {
    files.remove_all(trash);
  } catch (const std::exception&) {
    // Left for the companion sweep of the next recovery.
  }
}

void discard_staging(platform::FileSystem& files, const fs::path& what, const fs::path& target) noexcept {
  try {
    discard_tree(files, what, target);
    return;
  } catch (const std::exception&) {
    // Its rename refused: removed where it is below.
  }
  // Deleting in place is not one step and can leave half a tree, so it comes only after the rename
  // has failed.
  try {
    files.remove_all(what);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "a staging folder could not be removed; the next recovery sweeps it",
              {log::display("staging", text(what)), log::display("error", util::error_chain_text(e))});
  }
}

void mark_ledger_failed(const state::DccStore& store, std::int64_t id, std::string_view message,
                        std::int64_t now) noexcept {
  try {
    store.ledger_mark_failed(id, message, now);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "the install ledger did not take the failure; its row stays as it was",
              {log::num("row", id), log::display("error", util::error_chain_text(e))});
  }
}

fs::path backup_folder_for(const fs::path& target, const std::optional<fs::path>& root) {
  if (root) return *root / companion_name(target, kBackupSuffix);
  return companion_path(target, kBackupSuffix);
}

DeferredMarker parse_deferred_marker(platform::FileSystem& files, const fs::path& marker) {
  const std::string bytes = util::with_context("read " + text(marker), [&] {
    std::string b = files.read_file(marker);
    // Checked inside the read step, so bad bytes are reported under "read M" and not as a parse
    // failure.
    if (!util::is_valid_utf8(b)) throw util::Error("stream did not contain valid UTF-8");
    return b;
  });
  return util::with_context("parse deferred marker", [&] {
    const FlatObject o = read_flat_object(bytes);
    // Any repeated key is refused, not just the two used below. The loops name the first key that
    // equals an earlier one: for a, b, a the match is i = 2, j = 0 and the message names `a`.
    if (o.repeated_key) {
      for (std::size_t i = 0; i < o.members.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
          if (o.members[i].key == o.members[j].key) throw util::Error("duplicate field `" + o.members[i].key + "`");
    }
    const FlatMember* s = o.last("staging");
    const FlatMember* t = o.last("target");
    if (!s) throw util::Error("missing field `staging`");
    if (!t) throw util::Error("missing field `target`");
    if (s->kind != FlatMember::Kind::string || t->kind != FlatMember::Kind::string)
      throw util::Error("invalid type: expected a string");
    return DeferredMarker{s->text, t->text};
  });
}

// Staging "/work/.Foo.staging" with target "/plug/Foo" gives "/work/.Foo.backup". A staging path
// without a parent gives no root, and the backup is looked for beside the target.
fs::path deferred_backup_path(const DeferredMarker& d) {
  const fs::path staging_parent = trimmed(d.staging).parent_path();
  std::optional<fs::path> root;
  if (!staging_parent.empty()) root = staging_parent;
  return backup_folder_for(d.target, root);
}

std::optional<fs::path> swap_into_place(platform::FileSystem& files, const fs::path& staging, const fs::path& target,
                                        const std::optional<fs::path>& backup_root,
                                        const std::function<void(const fs::path&)>& after_backup) {
  std::optional<fs::path> backup;
  // With nothing at the target there is nothing to back up: only the parent folder is made,
  // after_backup is not called and the answer is nullopt.
  if (!files.metadata(target)) {
    const fs::path parent = trimmed(target).parent_path();
    if (!parent.empty()) files.create_dirs(parent);
  } else {
    // The rename below needs its destination folder to be there.
    if (backup_root) files.create_dirs(*backup_root);
    const fs::path b = backup_folder_for(target, backup_root);
    const std::string ctx = "backup " + text(target) + " -> " + text(b);
    if (files.occupied(b)) {
      // A stale backup that stays would be renamed back over the live folder
      // by a later rollback: refuse before touching the target.
      util::with_context(ctx, [&] { discard_tree(files, b, target); });
    }
    util::with_context(ctx, [&] { files.rename(target, b); });
    backup = b;
    // Runs while the target is missing. If it throws, staging stays where it is and the target
    // lies in its backup.
    if (after_backup) after_backup(b);
  }
  // When this rename fails the exception replaces the return value, so a caller learns of the
  // backup only through after_backup and has to roll back itself.
  util::with_context("swap " + text(staging) + " -> " + text(target), [&] { files.rename(staging, target); });
  return backup;
}

// The backup must be there before the call, since the target is discarded before the rename;
// restore_from_backup checks this first.
void rollback_to_backup(platform::FileSystem& files, const fs::path& backup, const fs::path& target) {
  try {
    discard_tree(files, target, target);
  } catch (const std::exception&) {
    // The rename below then fails with its own text.
  }
  util::with_context("rollback " + text(backup) + " -> " + text(target), [&] { files.rename(backup, target); });
}

void restore_from_backup(platform::FileSystem& files, const state::LedgerRow& row, const fs::path& fallback,
                         const fs::path& target) {
  const fs::path b = row.backup_path ? fs::path(*row.backup_path) : fallback;
  // An existing target is left alone, whatever its content, and without a backup there is nothing
  // to put back.
  if (files.metadata(target) || !files.metadata(b)) return;
  try {
    rollback_to_backup(files, b, target);
    log::info(kLogTarget, "deferred swap: restored the plugin dir from its backup",
              {log::display("target", row.target_dir)});
  } catch (const std::exception& e) {
    log::error(kLogTarget, "deferred swap: could NOT restore the plugin dir from its backup",
               {log::display("target", row.target_dir), log::display("backup", text(b)),
                log::display("error", util::error_chain_text(e))});
  }
}

bool has_deferred_row(const fs::path& target, const std::vector<state::LedgerRow>& rows) {
  const std::string t = text(target);
  for (const auto& r : rows)
    if (r.state == state::LedgerState::deferred && r.target_dir == t) return true;
  return false;
}

bool is_companion_path(const fs::path& candidate, const fs::path& target, std::string_view suffix,
                       const std::optional<fs::path>& work_dir) {
  const std::string name = util::utf8_lossy(last_name(candidate));
  if (name.empty() || name != util::utf8_lossy(companion_name(target, suffix))) return false;
  const auto c = platform::path_components(text(trimmed(candidate)));
  const auto t = platform::path_components(text(trimmed(target)));
  // The name alone is not enough: for target "/work/.Foo.staging/Foo" the folder
  // "/work/.Foo.staging" has the right staging name, yet deleting it would take the target along.
  if (c == t || within(t, c)) return false;
  const auto c_parent = platform::path_components(text(trimmed(candidate).parent_path()));
  if (c_parent == platform::path_components(text(trimmed(target).parent_path()))) return true;
  // Only a direct child of the work folder counts. "/work/.Foo.staging" for target "/plug/Foo"
  // passes with work folder "/work" and fails without one.
  return work_dir && c_parent == platform::path_components(text(trimmed(*work_dir)));
}

}  // namespace pmf::dcc
