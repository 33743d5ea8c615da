#pragma once
// What the user dropped or picked: folder or not, the files under a folder
// and the text of scene files. Reads only; no account, no network.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace pmf::command {
struct CommandContext;
class Args;
}  // namespace pmf::command

namespace pmf::transport::upload_cmd {

struct DirFile {
  std::string path;
  std::uint64_t size = 0;
};

OrderedJson local_paths_kind(const std::vector<std::string>& paths);
// on_scan(found, done); throws CmdError.
std::vector<DirFile> enumerate_dir_files(const std::string& dir,
                                         const std::function<void(std::uint64_t, bool)>& on_scan);
OrderedJson scan_scene_texts(const std::vector<std::string>& paths);

OrderedJson cmd_local_paths_kind(command::CommandContext&, const command::Args& args);
OrderedJson cmd_enumerate_dir_files(command::CommandContext&, const command::Args& args);
OrderedJson cmd_scan_scene_texts(command::CommandContext&, const command::Args& args);

}  // namespace pmf::transport::upload_cmd
