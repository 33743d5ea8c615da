#include "dcc/install/staged_install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>

#include "command/cmd_error.hpp"
#include "dcc/companions.hpp"
#include "dcc/install/extract.hpp"
#include "dcc/install/install_lock.hpp"
#include "dcc/install/legacy.hpp"
#include "dcc/install/pause_points.hpp"
#include "dcc/marker.hpp"
#include "log/log.hpp"
#include "util/best_effort.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pmf::dcc::install {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "pmf_desktop_lib::dcc::install";

std::string text(const fs::path& p) { return platform::path_text(p); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The staging folder: "." + N + ".staging" in W when there is one, else beside T.
fs::path staging_folder(const PluginTarget& t) {
  if (t.work_dir) return *t.work_dir / companion_path(t.plugin_dir, kStagingSuffix).filename();
  return companion_path(t.plugin_dir, kStagingSuffix);
}

// The extraction, in the install's own task. What the archive holds that
// may not be unpacked (unsafe names, links, a damaged or foreign layout) is
// the bundle's refusal; the file system's own failures pass as they are; an
// unexpected fault there is "join extract".
MarkerFiles extract_to_staging(int fd, const fs::path& staging, const std::optional<std::string>& root,
                               const ExtractLimits& limits) {
  try {
    return extract_plugin_bundle(fd, staging, root, limits);
  } catch (const std::system_error&) {
    throw;
  } catch (const command::CmdError&) {
    throw;
  } catch (const std::runtime_error& e) {
    if (util::find_in_chain<std::system_error>(e)) throw;
    throw command::CmdError(command::Code::dcc_bundle_refused, util::error_chain_text(e));
  } catch (...) {
    util::rethrow_with_context("join extract");
  }
}

// A failure of the install that is none of ours (the file system, the
// ledger): what it means for the user, decided by its kind. A folder that
// refuses writes or a full disk names the folder to act on; a file standing
// where a folder of the path goes is named, since only moving it helps.
command::CmdError install_refusal(platform::FileSystem& files, const std::exception& e, const fs::path& plugin_dir) {
  if (const auto* ours = dynamic_cast<const command::CmdError*>(&e)) return *ours;
  const std::string why = util::error_chain_text(e);
  if (const auto* sys = util::find_in_chain<std::system_error>(e)) {
    const std::error_code err = sys->code();
    if (err == std::errc::not_a_directory || err == std::errc::file_exists) {
      if (auto file = file_in_place_of_folder(files, plugin_dir))
        return command::CmdError(command::Code::dcc_file_in_the_way, why).with_params({{"path", text(*file)}});
    }
    const fs::path folder = plugin_dir.has_parent_path() ? plugin_dir.parent_path() : plugin_dir;
    const util::Json params{{"path", text(folder)}};
    if (err == std::errc::no_space_on_device || err == std::error_code(EDQUOT, std::generic_category()))
      return command::CmdError(command::Code::dcc_disk_full, why).with_params(params);
    if (err == std::errc::permission_denied || err == std::errc::operation_not_permitted ||
        err == std::errc::read_only_file_system)
      return command::CmdError(command::Code::dcc_folder_denied, why).with_params(params);
  }
  return command::CmdError(command::Code::dcc_install_failed, why);
}

struct Attempt {
  const DccHost& host;
  const state::DccStore& store;
  const StagedInstallRequest& req;
  std::int64_t id = 0;
  fs::path t, staging;
  bool moved_to_backup = false;  // this call renamed T to the backup

  void record(state::LedgerState state, const std::optional<std::string>& staging_path = std::nullopt,
              const std::optional<std::string>& backup_path = std::nullopt) {
    store.ledger_set_state(id, state, staging_path, backup_path, host.now());
  }

  std::string marker_text(const std::string& digest, const MarkerFiles& files) const {
    return serialize_plugin_marker(
        PluginMarker{req.plugin_version, std::string(kind_token(req.kind)), req.dcc_version, host.now(), digest},
        files);
  }

  InstallOutcome run();
  void clean_up(std::exception_ptr failure) noexcept;
};

InstallOutcome Attempt::run() {
  auto& files = host.files();
  const PluginTarget& target = req.target;

  Fd archive;
  archive.fd = ::open(req.archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (archive.fd < 0) {
    const int err = errno;
    util::with_context("open " + text(req.archive), [&] { throw std::system_error(err, std::system_category()); });
  }
  const std::string digest = sha256_of_fd(archive.fd);
  if (digest.size() != req.expected_sha256.size() || lower(req.expected_sha256) != digest)
    throw command::CmdError(command::Code::dcc_bundle_damaged,
                            "checksum mismatch: expected " + req.expected_sha256 + ", got " + digest);

  if (target.work_dir) files.create_dirs(*target.work_dir);
  staging = staging_folder(target);
  // Recorded before its first byte: a kill or a failure while unpacking
  // leaves nothing the recovery or the clean-up does not know of.
  record(state::LedgerState::downloaded, text(staging));
  install_pause_point("downloaded");
  discard_tree(files, staging, t);  // what an interrupted attempt left
  MarkerFiles placed = extract_to_staging(archive.fd, staging, target.bundle_root, req.limits);
  // A marker the bundle carries is replaced by this one, so not recorded.
  std::erase_if(placed, [](const auto& f) { return f.first == kMarkerFile; });
  // The marker goes in before the tree moves: whatever stands at T is whole.
  const std::string marker = marker_text(digest, placed);
  files.write_file_atomic(staging / std::string(kMarkerFile), marker);
  record(state::LedgerState::staged);
  install_pause_point("staged");

  if (req.dcc_running) {
    write_pointer_files(files, target.pointers);
    (void)write_deferred_install(files, staging, t);
    record(state::LedgerState::deferred);
    install_pause_point("deferred");
    return InstallOutcome::deferred;
  }

  // A marker left by an earlier deferral is read only for a deferred row whose folders it names.
  util::best_effort([&] { files.remove_file(companion_path(t, kDeferredSuffix)); });
  std::optional<fs::path> backup;
  if (files.metadata(t)) {
    const fs::path b = backup_folder_for(t, target.work_dir);
    // A backup left by an earlier install must go before it is recorded:
    // a rollback would otherwise put that stale folder over the live one.
    if (files.occupied(b))
      util::with_context("backup " + text(t) + " -> " + text(b), [&] { discard_tree(files, b, t); });
    record(state::LedgerState::swapping, std::nullopt, text(b));
    install_pause_point("swapping");
  }
  backup = swap_into_place(files, staging, t, target.work_dir, [&](const fs::path&) {
    moved_to_backup = true;
    install_pause_point("between renames");
  });
  install_pause_point("swapped into place");
  record(state::LedgerState::swapped, std::nullopt, backup ? std::optional(text(*backup)) : std::nullopt);
  install_pause_point("swapped");
  write_pointer_files(files, target.pointers);
  if (req.kind == DccKind::max3ds) sweep_legacy_max_loaders(host);
  install_pause_point("pointers");
  if (backup) util::best_effort([&] { discard_tree(files, *backup, t); });  // a leftover is swept at the next start
  install_pause_point("backup removed");
  store.ledger_mark_installed(id, marker, host.now());
  install_pause_point("installed");
  return InstallOutcome::installed;
}

void Attempt::clean_up(std::exception_ptr failure) noexcept {
  auto& files = host.files();
  std::optional<state::LedgerRow> row;
  try {
    row = store.ledger_get(id);
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "install clean-up: the ledger row is unreadable; the next start's recovery decides it",
              {log::num("row", id), log::display("error", util::error_chain_text(e))});
  }
  if (row) {
    // Only a backup this call made is put back: anything else at that path
    // is not the plug-in this call replaced.
    if (moved_to_backup && row->backup_path && files.metadata(*row->backup_path)) {
      try {
        rollback_to_backup(files, *row->backup_path, t);
      } catch (const std::exception& e) {
        log::error(kLogTarget, "install clean-up: could NOT restore the plugin dir from its backup",
                   {log::display("target", row->target_dir), log::display("backup", *row->backup_path),
                    log::display("error", util::error_chain_text(e))});
      }
    }
    if (row->staging_path) discard_staging(files, *row->staging_path, t);
  }
  mark_ledger_failed(store, id, util::error_chain_text(failure), host.now());
}

}  // namespace

std::string_view install_outcome_text(InstallOutcome o) {
  return o == InstallOutcome::deferred ? "deferred" : "installed";
}

std::string sha256_of_fd(int fd) {
  util::Sha256Stream digest;
  char buf[8192];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      util::with_context("hash file", [&] { throw std::system_error(err, std::system_category()); });
    }
    if (n == 0) break;
    digest.update(std::string_view(buf, static_cast<std::size_t>(n)));
    at += n;
  }
  return digest.hex();
}

fs::path write_deferred_install(platform::FileSystem& files, const fs::path& staging, const fs::path& target) {
  const fs::path m = companion_path(target, kDeferredSuffix);
  util::OrderedJson o;
  o["staging"] = text(staging);
  o["target"] = text(target);
  const std::string body = o.dump();
  if (m.has_parent_path()) files.create_dirs(m.parent_path());
  util::with_context("write " + text(m), [&] { files.write_file_atomic(m, body); });
  return m;
}

void write_pointer_files(platform::FileSystem& files, const std::vector<PointerFile>& pointers) {
  for (const auto& p : pointers) {
    if (p.path.has_parent_path()) files.create_dirs(p.path.parent_path());
    util::with_context("write pointer " + text(p.path), [&] { files.write_file_atomic(p.path, p.text); });
  }
}

InstallOutcome staged_plugin_install(const DccHost& host, const state::DccStore& store,
                                     const StagedInstallRequest& req) {
  if (!req.in_support_window && !req.confirm)
    throw command::cmd_error_new(
        command::Code::dcc_needs_confirm,
        "version " + req.dcc_version + " is not on the farm support matrix — explicit confirmation required");
  const fs::path& t = req.target.plugin_dir;
  std::unique_lock lock(*install_lock(t));
  Attempt a{host, store, req, 0, t, {}, false};
  const std::string ledger_version = req.target.shared_install ? "*" : req.dcc_version;
  a.id = store.ledger_create(kind_token(req.kind), ledger_version, req.plugin_version, text(t), host.now());
  install_pause_point("planned");
  try {
    return a.run();
  } catch (const std::exception& e) {
    // The ledger keeps the failure as the page words it: its code first.
    const command::CmdError refusal = install_refusal(host.files(), e, t);
    a.clean_up(std::make_exception_ptr(refusal));
    throw refusal;
  } catch (...) {
    a.clean_up(std::current_exception());
    throw;
  }
}

}  // namespace pmf::dcc::install
