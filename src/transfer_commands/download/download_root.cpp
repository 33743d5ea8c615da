/*
 * Settles the folder automatic downloads go to, and writes a default back only when no usable one
 * is stored. One overload works on the base folders it is given; the other feeds it the
 * platform's.
 */
#include "transfer_commands/download/download_root.hpp"

#include <filesystem>
#include <system_error>

#include "command/cmd_error.hpp"
#include "log/log.hpp"
#include "platform/known_folders.hpp"
#include "util/unicode_trim.hpp"
#include "util/utf8.hpp"

namespace pmf::transfer_commands::download {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "pmf_desktop_lib::realtime::cmd";
}

state::AutoDownloadConfig default_download_folder(const state::RealtimeStore& store,
                                                  const platform::KnownFolders& known) {
  auto stored = store.select_auto_download_config();
  state::AutoDownloadConfig cfg =
      stored.value_or(state::AutoDownloadConfig{true, std::nullopt, state::AutoDownloadMode::ticked});
  // A folder of white space alone counts as none and falls through. A usable one returns here,
  // before anything is stored or made.
  if (cfg.dest_folder && !util::trim_unicode_ws(*cfg.dest_folder).empty()) return cfg;
  std::optional<fs::path> fallback;
  for (const std::string* base : {&known.downloads, &known.documents, &known.profile}) {
    if (!base->empty()) {
      fallback = fs::path(*base) / kDefaultRootName;
      break;
    }
  }
  // With every base empty nothing is stored, and a blank folder text is handed back as none.
  if (!fallback) {
    cfg.dest_folder.reset();
    return cfg;
  }
  cfg.dest_folder = util::utf8_lossy(fallback->string());
  // Stored before the directory is made: a failed creation is only logged, and the caller still
  // gets this folder.
  store.set_auto_download_config(cfg.enabled, cfg.dest_folder);
  std::error_code ec;
  fs::create_directories(*fallback, ec);
  if (ec)
    log::warn(kLogTarget, "could not create the default download folder",
              {log::text("dir", *cfg.dest_folder), log::display("error", ec.message())});
  return cfg;
}

state::AutoDownloadConfig default_download_folder(const state::RealtimeStore& store) {
  return default_download_folder(store, platform::known_folders());
}

}  // namespace pmf::transfer_commands::download
