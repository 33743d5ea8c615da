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
namespace pmf::command {
class Host;
}

namespace pmf::auto_download {

// The application log folder of this user, or none.
std::optional<std::filesystem::path> resolve_log_dir();

util::OrderedJson log_dir_get(const std::optional<std::filesystem::path>& log_dir);
util::OrderedJson open_log_dir(platform::Desktop& desktop, const std::optional<std::filesystem::path>& log_dir);
util::OrderedJson reveal_in_folder(context::AppContext& ctx, platform::Desktop& desktop, const std::string& path);

// The commands: this user's log folder and the running desktop.
util::OrderedJson log_dir_get_for_page();
util::OrderedJson open_log_dir_for_page(command::Host& host);
util::OrderedJson reveal_in_folder_for_page(command::Host& host, context::AppContext& ctx, const std::string& path);

}  // namespace pmf::auto_download
