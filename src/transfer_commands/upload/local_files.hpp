#pragma once
// What the user dropped or picked: folder or not, the files under a folder
// and the text of scene files. Reads only; no account, no network.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "command/cmd_error.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace pmf::command::ipc {
class PageChannel;
}

namespace pmf::transfer_commands::upload {

struct DirFile {
  std::string path;
  std::uint64_t size = 0;
};

util::OrderedJson local_paths_kind(const std::vector<std::string>& paths);
// The files of a folder and its subfolders; the folders lying past the
// depth limit are left out and counted.
struct DirWalk {
  std::vector<DirFile> files;
  std::uint64_t too_deep = 0;
};
// on_scan(found, done); throws CmdError.
DirWalk walk_dir_files(const std::string& dir, const std::function<void(std::uint64_t, bool)>& on_scan);
std::vector<DirFile> enumerate_dir_files(const std::string& dir,
                                         const std::function<void(std::uint64_t, bool)>& on_scan);
util::OrderedJson scan_scene_texts(const std::vector<std::string>& paths);

// The blocking work of a local-file command. A failure that carries no
// CmdError is the work's own breakage, not the input's: it answers `code`
// ("uploads.enumerate-panicked", "uploads.scene-scan-panicked") with the
// failure's text instead of "internal".
template <class Fn>
auto run_local_file_work(command::Code code, Fn&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const std::exception& e) {
    if (command::find_cmd_error(e)) throw;
    throw command::CmdError(code, util::error_chain_text(e));
  }
}

// The page's enumerate_dir_files: the files with their sizes, the count so
// far sent to `on_scan` as {"found", "done"}.
util::OrderedJson enumerate_dir_files_for_page(const std::string& dir,
                                               const std::shared_ptr<command::ipc::PageChannel>& on_scan);

}  // namespace pmf::transfer_commands::upload
