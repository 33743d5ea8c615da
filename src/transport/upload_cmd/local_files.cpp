/*
 * Looks at dropped or picked paths on the local disk and turns what it finds into JSON. The folder
 * walk keeps its own stack, skips symbolic links and reports its count through a callback; the
 * page variant wraps that walk, forwards the counts to a channel and converts the list. Scene
 * texts are read separately, within a limit per file and a budget for the whole call. Too many
 * paths or files throw, whereas a scene file that cannot be read is left out.
 */
#include "transport/upload_cmd/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "command/cmd_error.hpp"
#include "command/ipc_protocol.hpp"
#include "log/log.hpp"

namespace pmf::upload_cmd {

namespace {

constexpr std::size_t kMaxPaths = 10000;
constexpr std::size_t kMaxFiles = 200000;
constexpr std::size_t kProgressEvery = 500;
constexpr std::size_t kMaxScenePaths = 256;
// The per-file limit is a quarter of the whole budget: four texts of 4 MiB each use up the 16 MiB,
// and later paths are not opened.
constexpr std::size_t kPerFile = 4 * 1024 * 1024;
constexpr std::size_t kBudget = 16 * 1024 * 1024;
constexpr std::string_view kTarget = "pmf_desktop_lib::transport::cmd";

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) { ++i; continue; }
    // The lead byte gives the number of continuation bytes: 0xC3 gives 1, 0xE2 gives 2, 0xF0 gives
    // 3. A stray continuation byte such as 0x80 gives 0 and is refused.
    std::size_t n = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 0;
    // Also catches a sequence cut off at the end: a lead byte 0xC3 at index 4 of a 5-byte string
    // gives 4 + 1 >= 5.
    if (n == 0 || i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view in) {
  if (is_valid_utf8(in)) return std::string(in);
  // The JSON library does the repair: dumping with the replace handler swaps bad bytes for U+FFFD,
  // and parsing the dump gives the plain string back.
  std::string dumped = Json(std::string(in)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return Json::parse(dumped).get<std::string>();
}

// stat follows links, so a link to a folder counts as a folder; a path that is missing or cannot
// be examined counts as not one.
bool is_dir_following(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& folder, const char* name) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder + name;
  return folder + "/" + name;
}

}  // namespace

OrderedJson local_paths_kind(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxPaths)
    throw command::CmdError("uploads.too-many-paths",
                        std::to_string(paths.size()) + " paths dropped (at most " + std::to_string(kMaxPaths) + ")");
  OrderedJson out = OrderedJson::array();
  for (const auto& p : paths) {
    OrderedJson o;
    o["path"] = p;
    o["isDir"] = is_dir_following(p);
    out.push_back(std::move(o));
  }
  return out;
}

// Depth-first walk in the order the system lists entries, so the result is not sorted. A folder
// that cannot be opened or read ends the whole walk with an exception. The final on_scan call has
// done set, and comes for an empty folder too.
std::vector<DirFile> enumerate_dir_files(const std::string& dir,
                                         const std::function<void(std::uint64_t, bool)>& on_scan) {
  if (!is_dir_following(dir)) throw command::CmdError("uploads.not-a-dir", dir + " is not a directory");
  std::vector<DirFile> files;
  std::vector<std::string> stack{dir};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(folder.c_str());
    if (!d) throw command::CmdError("uploads.readdir-failed", folder + ": " + std::strerror(errno));
    int fd = ::dirfd(d);
    // Closes the listing on every way out of this pass, including the throws below.
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    for (;;) {
      // readdir returns null both at the end and on an error; only errno, cleared beforehand,
      // tells them apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        if (errno != 0) throw command::CmdError("uploads.readdir-failed", std::strerror(errno));
        break;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      unsigned char type = e->d_type;
      struct stat st {};
      bool have_stat = false;
      // Some file systems report no entry type; the mode from fstatat then decides, and it also
      // corrects an entry that changed since it was listed.
      if (type == DT_UNKNOWN || type == DT_REG) {
        // The size is not in a Linux listing: one lstat per file, never following links.
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
          throw command::CmdError("uploads.readdir-failed", std::strerror(errno));
        have_stat = true;
        if (S_ISLNK(st.st_mode)) type = DT_LNK;
        else if (S_ISDIR(st.st_mode)) type = DT_DIR;
      }
      // Skipping links keeps the walk inside the chosen folder and free of cycles. The starting
      // folder itself may be a link.
      if (type == DT_LNK) continue;
      if (type == DT_DIR) {
        stack.push_back(join(folder, e->d_name));
        continue;
      }
      if (!have_stat && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        throw command::CmdError("uploads.readdir-failed", std::strerror(errno));
      std::string path = join(folder, e->d_name);
      // Only the listed path is repaired for JSON. The stack keeps the raw bytes, so a subfolder
      // with an invalid name can still be opened.
      if (!is_valid_utf8(path)) path = lossy_utf8(path);
      files.push_back({std::move(path), static_cast<std::uint64_t>(st.st_size)});
      if (files.size() > kMaxFiles)
        throw command::CmdError("uploads.too-many-files", "folder has more than " + std::to_string(kMaxFiles) + " files");
      if (files.size() % kProgressEvery == 0) on_scan(files.size(), false);
    }
  }
  on_scan(files.size(), true);
  return files;
}

OrderedJson scan_scene_texts(const std::vector<std::string>& paths) {
  OrderedJson out = OrderedJson::array();
  std::size_t total = 0;
  std::string buf;
  // Paths past the first 256 are ignored without an error, as are those left once the budget is
  // spent.
  for (std::size_t i = 0; i < paths.size() && i < kMaxScenePaths && total < kBudget; ++i) {
    // The loop condition holds total below the budget, so the subtraction cannot wrap, even if
    // replacement characters made earlier texts longer than their files. With 14 MiB used, the
    // limit is 2 MiB.
    const std::size_t limit = std::min(kPerFile, kBudget - total);
    // Non-blocking open and a regular-file check: a FIFO or device would
    // hang the thread or give endless junk.
    int fd = ::open(paths[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      continue;
    }
    buf.assign(limit, '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < limit) {
      ssize_t n = ::read(fd, buf.data() + got, limit - got);
      if (n < 0) {
        // A signal interrupted the read before any byte came; the same read is tried again.
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (failed) continue;
    buf.resize(got);
    std::string text = lossy_utf8(buf);
    // A full buffer may have cut the file in mid-line, so the last partial line goes: "a\nb\nc"
    // becomes "a\nb". Text without a newline stays whole.
    if (got == limit) {
      auto nl = text.rfind('\n');
      if (nl != std::string::npos) text.resize(nl);
    }
    total += text.size();
    OrderedJson o;
    o["path"] = paths[i];
    o["text"] = std::move(text);
    out.push_back(std::move(o));
  }
  return out;
}

OrderedJson enumerate_dir_files_for_page(const std::string& dir,
                                         const std::shared_ptr<command::ipc::PageChannel>& ch) {
  log::info(kTarget, "enumerate_dir_files: ENTER (scanning folder)", {log::text("dir", dir)});
  try {
    auto files = enumerate_dir_files(dir, [&](std::uint64_t found, bool done) {
      // A failed send must not end the scan, so whatever it throws is dropped here; a null channel
      // simply gets no progress.
      try {
        OrderedJson m;
        m["found"] = found;
        m["done"] = done;
        if (ch) ch->send(m);
      } catch (...) {
      }
    });
    log::info(kTarget, "enumerate_dir_files: DONE", {log::num("count", static_cast<double>(files.size()))});
    OrderedJson out = OrderedJson::array();
    for (auto& f : files) {
      OrderedJson o;
      o["path"] = std::move(f.path);
      o["size"] = f.size;
      out.push_back(std::move(o));
    }
    return out;
  } catch (const command::CmdError& e) {
    log::warn(kTarget, "enumerate_dir_files: FAILED — " + e.code + " " + e.message, {});
    // Logged here, then passed on unchanged, so the caller still gets the error code.
    throw;
  }
}

}  // namespace pmf::upload_cmd
