#pragma once
// Puts one downloaded plug-in archive in place for one DCC version so that
// no crash, failure or running DCC leaves a half-written plug-in folder:
// checksum, extraction into a staging folder, then renames with the old
// folder kept as a backup until the new one is complete. Every step is
// recorded in the install ledger before it is taken; while the DCC runs the
// swap is left to the deferred-install pass. Holds the folder's install
// lock from its ledger row to its last clean-up step. Blocking.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dcc/host.hpp"
#include "dcc/install/extract.hpp"
#include "dcc/kind.hpp"
#include "dcc/targets.hpp"
#include "state/dcc_store.hpp"

namespace pmf::dcc::install {

enum class InstallOutcome { installed, deferred };
// "installed" or "deferred".
std::string_view install_outcome_text(InstallOutcome o);

struct StagedInstallRequest {
  std::string expected_sha256;  // the registry's, hexadecimal, letter case ignored
  std::string dcc_version;
  std::string plugin_version;
  std::filesystem::path archive;
  DccKind kind = DccKind::blender;
  PluginTarget target;
  bool in_support_window = true;
  bool confirm = false;
  bool dcc_running = false;
  ExtractLimits limits;
};

// Throws the CmdError "dcc.needs-confirm" (before anything else) for a
// version outside the window without confirmation; "ledger create" /
// "ledger create fetch id" (nothing recorded); every later failure after
// the clean-up: the previous plug-in back at T when this call had moved it
// to the backup, the staging folder removed, the row 'failed' with the
// failure's chain text. The archive is opened once: the bytes hashed are
// the bytes unpacked.
//
// What a kill leaves, for the recovery: the staging folder is recorded
// before its first byte; the new tree gets its marker (with the record of
// its files) while it is still the staging folder, so whatever stands at T
// is one whole tree; a backup is made by one rename and deleted only
// through its trash. Once the row reads 'swapped' the new tree is in place
// and the recovery finishes the install.
InstallOutcome staged_plugin_install(const DccHost& host, const state::DccStore& store,
                                     const StagedInstallRequest& request);

// The deferred-install marker beside T: {"staging":S,"target":T}, compact.
// Answers its path; throws bare for its folder, "write M" for the file.
std::filesystem::path write_deferred_install(platform::FileSystem& fs, const std::filesystem::path& staging,
                                             const std::filesystem::path& target);
// Each file whole, in order, its folder made first; "write pointer P".
void write_pointer_files(platform::FileSystem& fs, const std::vector<PointerFile>& pointers);

// The archive's SHA-256 in lower-case hex, read from an open descriptor in
// pieces of 8192 bytes ("hash file" over a read failure).
std::string sha256_of_fd(int fd);

}  // namespace pmf::dcc::install
