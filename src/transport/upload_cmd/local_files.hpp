#pragma once
// What the user dropped or picked: folder or not, the files under a folder
// and the text of scene files. Reads only; no account, no network.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace pmf::command::ipc {
class PageChannel;
}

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

// The page's enumerate_dir_files: the files with their sizes, the count so
// far sent to `on_scan` as {"found", "done"}.
OrderedJson enumerate_dir_files_for_page(const std::string& dir,
                                         const std::shared_ptr<command::ipc::PageChannel>& on_scan);

}  // namespace pmf::transport::upload_cmd
