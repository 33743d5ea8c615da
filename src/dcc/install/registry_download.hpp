#pragma once
// The published plug-in of a DCC kind, asked of the farm's registry, and the
// download of its archive: https only, one attempt, at most 200 MiB, into a
// private folder of this application (never a name another user could
// plant a link at). Failures are CmdErrors the page translates.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "command/cmd_error.hpp"
#include "dcc/host.hpp"
#include "dcc/kind.hpp"

namespace pmf::dcc::install {

inline constexpr std::uint64_t kPluginSizeCap = 209'715'200;

// The registry's release for the kind (c4d for Cinema 4D). Nothing
// published: "dcc.not-published" {app}; any failure: "dcc.download-failed"
// "could not reach the plugin registry: ..." {app, stage: "registry"}.
// `ask_afresh` passes the registry's cache by; no `farm` client answers as
// an unreachable registry.
api::PluginRelease plugin_registry_check(const api::ApiClient* farm, DccKind kind, bool ask_afresh = false);

// A failure of the lookup, the download or the archive that a later
// attempt may not meet (no answer, a refusal, a cut or damaged download):
// automatic management tries again by itself after it.
bool may_pass_by_itself(const command::CmdError& e);

// The folder that downloaded archives go to: "PloverManticDesktop/
// plugin-downloads" in the host's data home, created with mode 0700. When
// that name is a link, not a folder or not the user's, a fresh folder made
// beside it ("plugin-downloads-XXXXXX", mode 0700) serves this process
// instead. Throws only when neither can be made.
std::filesystem::path private_download_dir(const DccHost& host);
// The checks for a given folder (made when missing): refused
// (pmf::util::Error) when it is a link, not a folder or not the user's.
std::filesystem::path private_download_dir_checked(const std::filesystem::path& dir);
// "pmf-plugin-{token}-{plugin version}-{dcc version}.zip" in the private
// folder (made or chosen as private_download_dir does), "…-{run key}.zip"
// with a run key.
std::filesystem::path plugin_archive_path(const DccHost& host, DccKind kind, std::string_view plugin_version,
                                          std::string_view dcc_version, std::string_view run_key = "");

// The run key of one download: eight hex digits that name its archive and
// part file in the private folder. While a key is held, the sweep leaves
// the files that carry it alone. Process-wide; any thread.
class ArchiveRunKey {
 public:
  ArchiveRunKey();
  ~ArchiveRunKey();
  ArchiveRunKey(const ArchiveRunKey&) = delete;
  ArchiveRunKey& operator=(const ArchiveRunKey&) = delete;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Removes from the private download folder of this host's data home (and
// the fresh folders beside it) every archive and part file ("pmf-plugin-
// *.zip", "….zip.part") that no key held in this process names: what a
// download or an install killed midway left. Another data home's downloads
// are never touched. Links go as links; other names and folders stay; an
// emptied fresh folder that this process does not use goes. Answers the
// files removed; a folder that is a link or not the user's is left alone.
// Failures are logged, never thrown.
std::size_t sweep_download_dir(const DccHost& host);

// GETs the URL with a new client of the shared settings and writes the body
// to "{dest}.part" (created 0600, never through a link; its folder must be
// private), flushed to disk, then renamed over `dest`: a reader of `dest`
// sees a whole archive or none. Every failure is "dcc.download-failed": "plugin URL must be
// https: U", "GET U: ...", "plugin payload N bytes exceeds the
// 209715200-byte cap", "read body: ...", "plugin payload exceeds the size
// cap" (a body that runs past the cap stops being read there), "write P: ...".
void plugin_download(const std::string& url, const std::filesystem::path& dest);
void plugin_download(const util::http::Client& client, const std::string& url, const std::filesystem::path& dest);

}  // namespace pmf::dcc::install
