/*
 * Sweeps one folder for temporary files whose writer is gone. Each name is split into NAME and
 * pid, then the caller's predicate and the process list decide whether the file goes. A file that
 * cannot be removed is logged and the sweep goes on.
 */
#include "bridge/temp_leftovers.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "log/log.hpp"
#include "platform/file_system.hpp"
#include "platform/process_list.hpp"

namespace pmf::bridge {

namespace {

constexpr std::string_view kLogTarget = "pmf_desktop_lib::bridge";
constexpr std::string_view kMark = ".tmp-";

std::optional<std::uint32_t> decimal(std::string_view s) {
  // Ten digits hold UINT32_MAX (4294967295) and keep the sum far from 64-bit overflow; 4294967296
  // passes here and is refused after the loop.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

}  // namespace

std::optional<std::pair<std::string_view, std::uint32_t>> temp_file_writer(std::string_view file) {
  // The last mark counts, so "a.tmp-1.tmp-20-3" gives NAME "a.tmp-1" and pid 20.
  const std::size_t mark = file.rfind(kMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view rest = file.substr(mark + kMark.size());
  const std::size_t dash = rest.find('-');
  // The part after the first dash must be one number: "x.tmp-12-3-4" is refused because of "3-4".
  if (dash == std::string_view::npos || !decimal(rest.substr(dash + 1))) return std::nullopt;
  const auto pid = decimal(rest.substr(0, dash));
  if (!pid) return std::nullopt;
  // The returned view points into the caller's text and is valid only as long as that is.
  return std::pair{file.substr(0, mark), *pid};
}

std::size_t remove_orphan_temp_files(const std::filesystem::path& dir,
                                     const std::function<bool(std::string_view name)>& whose) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  std::size_t removed = 0;
  for (; !ec && it != end; it.increment(ec)) {
    // Held in a local for the whole pass, since t->first is a view into it.
    const std::string file = it->path().filename().string();
    const auto t = temp_file_writer(file);
    if (!t || !whose(t->first) || platform::process_runs(t->second)) continue;
    std::error_code is_dir_ec;
    // is_directory follows links, so a link to a folder needs the second test to be unlinked as a
    // link; real folders are skipped.
    if (it->is_directory(is_dir_ec) && !it->is_symlink(is_dir_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      log::warn(kLogTarget, "a temporary file a crash left could not be removed",
                {log::display("path", platform::path_text(it->path())),
                 log::display("error", std::system_category().message(errno))});
    }
  }
  if (removed > 0)
    log::info(kLogTarget, "temporary files a crash left removed",
              {log::display("dir", platform::path_text(dir)), log::num("removed", removed)});
  return removed;
}

}  // namespace pmf::bridge
