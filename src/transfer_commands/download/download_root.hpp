#pragma once
// The download root of automatic downloads, which the page's downloads of
// chosen files default to as well.
#include <string_view>

#include "state/realtime_store.hpp"

namespace pmf::platform {
struct KnownFolders;
}

namespace pmf::transfer_commands::download {

inline constexpr std::string_view kDefaultRootName = "PloverMantic";

// The configuration with the download root settled: a stored root that is
// not blank stays as stored; otherwise the default (Downloads, Documents,
// then the profile, joined with "PloverMantic") is stored and made. Throws
// command::CmdError.
state::AutoDownloadConfig default_download_folder(const state::RealtimeStore& store,
                                                  const platform::KnownFolders& known);
state::AutoDownloadConfig default_download_folder(const state::RealtimeStore& store);

}  // namespace pmf::transfer_commands::download
