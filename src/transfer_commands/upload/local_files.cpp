#include "transfer_commands/upload/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "command/cmd_error.hpp"
#include "command/ipc_protocol.hpp"
#include "log/log.hpp"
#include "util/runtime.hpp"

namespace pmf::transfer_commands::upload {

namespace {

constexpr std::size_t kMaxPaths = 10000;
constexpr std::size_t kMaxFiles = 200000;
// Folders below this many levels of the picked one are left out: a tree
// thousands of levels deep is no project, and its paths outgrow what the
// file system can open.
constexpr std::uint32_t kMaxDepth = 64;
constexpr std::size_t kProgressEvery = 500;
constexpr std::size_t kMaxScenePaths = 256;
constexpr std::size_t kPerFile = 4 * 1024 * 1024;
constexpr std::size_t kBudget = 16 * 1024 * 1024;
constexpr std::string_view kLogTarget = "pmf_desktop_lib::transport::cmd";

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 0;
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
  std::string dumped = util::Json(std::string(in)).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
  return util::Json::parse(dumped).get<std::string>();
}

bool is_dir_following(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& folder, const char* name) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder + name;
  return folder + "/" + name;
}

}  // namespace

util::OrderedJson local_paths_kind(const std::vector<std::string>& paths) {
  if (paths.size() > kMaxPaths)
    throw command::CmdError(
        command::Code::uploads_too_many_paths,
        std::to_string(paths.size()) + " paths dropped (at most " + std::to_string(kMaxPaths) + ")");
  return run_local_file_work(command::Code::uploads_enumerate_panicked, [&] {
    util::OrderedJson out = util::OrderedJson::array();
    for (const auto& p : paths) {
      util::OrderedJson o;
      o["path"] = p;
      o["isDir"] = is_dir_following(p);
      out.push_back(std::move(o));
    }
    return out;
  });
}

namespace {

// One folder's listing: its files and subfolders in the order the file
// system gave them, and the failure that ended it, if any.
struct Listing {
  std::string path;
  std::uint32_t depth = 0;  // below the picked folder
  std::vector<DirFile> files;
  std::vector<std::string> folders;
  std::optional<command::CmdError> error;
  std::exception_ptr failure;     // anything else the listing threw
  std::vector<std::size_t> subs;  // node ids of `folders`, once queued
  bool listed = false;
};

void list_folder(Listing& l) {
  l.listed = true;
  DIR* d = ::opendir(l.path.c_str());
  if (!d) {
    l.error.emplace(command::Code::uploads_readdir_failed, l.path + ": " + std::strerror(errno));
    return;
  }
  int fd = ::dirfd(d);
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) l.error.emplace(command::Code::uploads_readdir_failed, std::strerror(errno));
      return;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
    struct stat st {};
    bool have_stat = false;
    if (type == DT_UNKNOWN || type == DT_REG) {
      // The size is not in a Linux listing: one lstat per file, never following links.
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        l.error.emplace(command::Code::uploads_readdir_failed, std::strerror(errno));
        return;
      }
      have_stat = true;
      if (S_ISLNK(st.st_mode))
        type = DT_LNK;
      else if (S_ISDIR(st.st_mode))
        type = DT_DIR;
    }
    if (type == DT_LNK) continue;
    if (type == DT_DIR) {
      l.folders.push_back(join(l.path, e->d_name));
      continue;
    }
    if (!have_stat && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      l.error.emplace(command::Code::uploads_readdir_failed, std::strerror(errno));
      return;
    }
    std::string path = join(l.path, e->d_name);
    if (!is_valid_utf8(path)) path = lossy_utf8(path);
    l.files.push_back({std::move(path), static_cast<std::uint64_t>(st.st_size)});
  }
}

// Queues a listed folder's subfolders as nodes, those within the depth
// limit; answers how many lie past it and are left out.
std::uint64_t add_subfolders(std::deque<Listing>& nodes, Listing& l, std::deque<std::size_t>* queue) {
  if (l.depth >= kMaxDepth) return l.folders.size();
  for (auto& f : l.folders) {
    l.subs.push_back(nodes.size());
    if (queue) queue->push_back(nodes.size());
    nodes.emplace_back();
    nodes.back().path = f;
    nodes.back().depth = l.depth + 1;
  }
  return 0;
}

// Lists folders on a few runtime workers, the calling thread among them,
// so the walk goes on even when no other worker can start. It stops early
// at a failure or past the file limit; the ordered pass then lists whatever
// it left.
class ParallelWalk {
 public:
  explicit ParallelWalk(const std::string& dir) {
    nodes_.emplace_back();
    nodes_.back().path = dir;
    queue_.push_back(0);
  }

  // on_count(files listed so far) is called with growing counts, one call
  // at a time, from any of the workers.
  void run(const std::function<void(std::uint64_t)>& on_count) {
    unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    std::size_t workers = std::min<std::size_t>(kWalkThreads, hw);
    std::vector<std::future<void>> others;
    for (std::size_t k = 1; k < workers; ++k)
      others.push_back(util::Runtime::shared().spawn_with_result([this, &on_count] { work(on_count); }));
    std::exception_ptr own;
    try {
      work(on_count);
    } catch (...) {
      own = std::current_exception();
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    for (auto& f : others) {
      try {
        f.get();
      } catch (...) {
        if (!own) own = std::current_exception();
      }
    }
    if (own) std::rethrow_exception(own);
  }

  std::deque<Listing>& nodes() { return nodes_; }

 private:
  static constexpr std::size_t kWalkThreads = 8;

  void work(const std::function<void(std::uint64_t)>& on_count) {
    std::unique_lock lk(mu_);
    for (;;) {
      while (queue_.empty() && busy_ > 0 && !stop_) cv_.wait(lk);
      if (queue_.empty() || stop_) {
        cv_.notify_all();
        return;
      }
      Listing* l = &nodes_[queue_.front()];
      queue_.pop_front();
      ++busy_;
      lk.unlock();
      try {
        list_folder(*l);
      } catch (...) {
        l->failure = std::current_exception();
      }
      lk.lock();
      --busy_;
      add_subfolders(nodes_, *l, &queue_);
      files_ += l->files.size();
      if (l->error || l->failure || files_ > kMaxFiles) stop_ = true;
      const std::uint64_t n = files_;
      cv_.notify_all();
      lk.unlock();
      {
        std::lock_guard progress(progress_mu_);
        if (n > reported_) {
          reported_ = n;
          on_count(n);
        }
      }
      lk.lock();
    }
  }

  std::mutex progress_mu_;
  std::uint64_t reported_ = 0;  // under progress_mu_
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Listing> nodes_;  // references stay valid as it grows
  std::deque<std::size_t> queue_;
  std::size_t busy_ = 0;
  std::uint64_t files_ = 0;
  bool stop_ = false;
};

}  // namespace

std::vector<DirFile> enumerate_dir_files(const std::string& dir,
                                         const std::function<void(std::uint64_t, bool)>& on_scan) {
  return walk_dir_files(dir, on_scan).files;
}

DirWalk walk_dir_files(const std::string& dir, const std::function<void(std::uint64_t, bool)>& on_scan) {
  if (!is_dir_following(dir)) throw command::CmdError(command::Code::uploads_not_a_dir, dir + " is not a directory");
  std::uint64_t sent = 0;  // the last multiple of the progress step sent
  auto progress_to = [&](std::uint64_t n) {
    n = std::min<std::uint64_t>(n, kMaxFiles);
    for (std::uint64_t m = sent + kProgressEvery; m <= n; m += kProgressEvery) {
      on_scan(m, false);
      sent = m;
    }
  };
  ParallelWalk walk(dir);
  walk.run(progress_to);
  // The serial walk's order: a folder's files as listed, then the folder
  // found last first. Failures surface where that walk would meet them.
  auto& nodes = walk.nodes();
  DirWalk out;
  std::vector<DirFile>& files = out.files;
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    std::size_t id = stack.back();
    stack.pop_back();
    if (!nodes[id].listed) list_folder(nodes[id]);
    // Counted here, once per folder, in the order the walk meets them.
    out.too_deep += nodes[id].depth >= kMaxDepth ? nodes[id].folders.size() : 0;
    if (nodes[id].subs.empty()) add_subfolders(nodes, nodes[id], nullptr);
    Listing& l = nodes[id];
    for (auto& f : l.files) {
      files.push_back(std::move(f));
      if (files.size() > kMaxFiles)
        throw command::CmdError(command::Code::uploads_too_many_files,
                                "folder has more than " + std::to_string(kMaxFiles) + " files");
      progress_to(files.size());
    }
    if (l.failure) std::rethrow_exception(l.failure);
    if (l.error) throw *l.error;
    l.files = {};
    stack.insert(stack.end(), l.subs.begin(), l.subs.end());
  }
  if (out.too_deep > 0)
    log::info(kLogTarget, "enumerate_dir_files: folders past the depth limit left out",
              {log::num("folders", out.too_deep), log::num("depth", kMaxDepth)});
  on_scan(files.size(), true);
  return out;
}

namespace {

util::OrderedJson read_scene_texts(const std::vector<std::string>& paths) {
  util::OrderedJson out = util::OrderedJson::array();
  std::size_t total = 0;
  std::string buf;
  for (std::size_t i = 0; i < paths.size() && i < kMaxScenePaths && total < kBudget; ++i) {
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
    if (got == limit) {
      auto nl = text.rfind('\n');
      if (nl != std::string::npos) text.resize(nl);
    }
    total += text.size();
    util::OrderedJson o;
    o["path"] = paths[i];
    o["text"] = std::move(text);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace

util::OrderedJson scan_scene_texts(const std::vector<std::string>& paths) {
  return run_local_file_work(command::Code::uploads_scene_scan_panicked, [&] { return read_scene_texts(paths); });
}

util::OrderedJson enumerate_dir_files_for_page(const std::string& dir,
                                               const std::shared_ptr<command::ipc::PageChannel>& ch) {
  log::info(kLogTarget, "enumerate_dir_files: ENTER (scanning folder)", {log::text("dir", dir)});
  try {
    auto send = [&](util::OrderedJson m) {
      try {
        if (ch) ch->send(m);
      } catch (...) {
        // A page that cannot take progress must not stop the listing.
      }
    };
    DirWalk walk = run_local_file_work(command::Code::uploads_enumerate_panicked, [&] {
      return walk_dir_files(dir, [&](std::uint64_t found, bool done) {
        util::OrderedJson m;
        m["found"] = found;
        m["done"] = done;
        send(std::move(m));
      });
    });
    auto& files = walk.files;
    log::info(kLogTarget, "enumerate_dir_files: DONE", {log::num("count", static_cast<double>(files.size()))});
    // What lies past the depth limit, told once, after the count.
    if (walk.too_deep > 0) {
      util::OrderedJson m;
      m["tooDeep"] = walk.too_deep;
      m["depthLimit"] = kMaxDepth;
      send(std::move(m));
    }
    util::OrderedJson out = util::OrderedJson::array();
    for (auto& f : files) {
      util::OrderedJson o;
      o["path"] = std::move(f.path);
      o["size"] = f.size;
      out.push_back(std::move(o));
    }
    return out;
  } catch (const command::CmdError& e) {
    log::warn(kLogTarget, "enumerate_dir_files: FAILED — " + e.text(), {});
    throw;
  }
}

}  // namespace pmf::transfer_commands::upload
