#pragma once
// The log folder and the file manager: the folder's path, opening it, and
// showing a downloaded item, only inside the download folder. Each throws
// command::CmdError.
#include <filesystem>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace pmf::context {
class AppContext;
}
namespace pmf::platform {
class Desktop;
}

namespace pmf::auto_download {

// The application log folder of this user, or none.
std::optional<std::filesystem::path> resolve_log_dir();

util::OrderedJson log_dir_get(const std::optional<std::filesystem::path>& log_dir);
util::OrderedJson open_log_dir(platform::Desktop& desktop, const std::optional<std::filesystem::path>& log_dir);
util::OrderedJson reveal_in_folder(context::AppContext& ctx, platform::Desktop& desktop, const std::string& path);

}  // namespace pmf::auto_download
