/*
 * Reports which job folders exist under the download root and how much finished output they hold.
 * The scan reads the root once, keeps the folders with the highest job ids, then walks them in
 * that order; the single-job count walks the first finished folder among its candidates. Both
 * walks go down through open directory descriptors and draw on a ScanBudget of entries and time.
 * Reaching a limit is no error: the answer holds what was counted so far and a flag that says it
 * is incomplete. The commands at the end supply the configured root and turn results into JSON.
 */
#include "auto_download/local_output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <queue>

#include "auto_download/output_dir.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "util/utf8.hpp"

namespace pmf::auto_download {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Call take() once for each entry looked at. After a refusal exhausted stays set, so the caller
// can tell a stop by budget from a natural end.
struct ScanBudget {
  Clock::time_point deadline;
  std::size_t entries_left = 0;
  bool exhausted = false;
  bool take() {
    if (entries_left == 0 || Clock::now() >= deadline) {
      exhausted = true;
      return false;
    }
    --entries_left;
    return true;
  }
};

struct Counters {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// One walk of a job's folder: what it counted, under the budget it takes from.
struct Walk {
  // A reference, so that walks of several folders in one scan drain the same allowance, while the
  // file count in c starts anew for each.
  ScanBudget& budget;
  const Tuning& t;
  Counters c;
  bool capped = false;  // the count stopped at a cap (count_output_dir)
};

// One directory's entries through the descriptor of its parent, never
// following a link below it; the kind and size come from one lstat per
// entry. The download root itself may be a link: it is the user's choice.
class Dir {
 public:
  enum class Link { refuse, follow };
  explicit Dir(int at, const char* name, Link link = Link::refuse) {
    int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link == Link::refuse ? O_NOFOLLOW : 0));
    // On success the stream owns the descriptor and closedir closes it; if fdopendir fails, it
    // must be closed here or it leaks.
    if (fd >= 0) {
      d_ = ::fdopendir(fd);
      if (!d_) ::close(fd);
    }
  }
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  bool ok() const { return d_ != nullptr; }
  // Valid only when ok() holds.
  int fd() const { return ::dirfd(d_); }
  // The next entry other than "." and ".."; false at the end.
  bool next(const char*& name, struct stat& st) {
    // The name points into the stream's own buffer and lasts until the next read of this
    // directory. A walk into a subfolder opens its own stream, so it does not disturb it. An entry
    // whose status cannot be read, such as one deleted meanwhile, is passed over.
    while (dirent* e = ::readdir(d_)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      if (::fstatat(fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      name = e->d_name;
      return true;
    }
    return false;
  }

 private:
  DIR* d_ = nullptr;
};

// Matches by ending: "a.exr.part" and a bare ".part" are in progress, "a.part1" is not.
bool in_progress_name(const char* name) {
  std::size_t n = std::strlen(name);
  return n >= 5 && std::strcmp(name + n - 5, ".part") == 0;
}

// Complete (true) or cut short (false).
bool scan_output_dir(Walk& w, int at, const char* name, int depth) {
  Dir d(at, name);
  // A folder that cannot be opened counts as complete and empty, so it does not mark the scan as
  // truncated.
  if (!d.ok()) return true;
  const char* entry = nullptr;
  struct stat st {};
  while (d.next(entry, st)) {
    // Tested before the entry's kind is known: once the cap is reached, one more entry of any kind
    // cuts the folder short. Exactly as many files as the cap, with nothing after them, is still
    // complete.
    if (w.c.files >= w.t.files_per_folder_cap) return false;
    if (!w.budget.take()) return false;
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      // At depth 0 subfolders are left out without being reported as cut short; a depth of 2
      // counts the folder and two levels below it.
      if (depth > 0 && !scan_output_dir(w, d.fd(), entry, depth - 1)) return false;
      continue;
    }
    if (in_progress_name(entry)) continue;
    w.c.files += 1;
    w.c.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  return true;
}

// Unlike scan_output_dir, this sets capped for the file cap only when a further finished file
// turns up. With a cap of 2, two files followed by a link are a full count here but a cut one
// there.
void count_output_dir(Walk& w, int at, const char* name, int depth) {
  Dir d(at, name);
  if (!d.ok()) return;
  const char* entry = nullptr;
  struct stat st {};
  while (d.next(entry, st)) {
    // Stops the outer levels once a nested walk has hit a limit.
    if (w.capped) return;
    if (!w.budget.take()) {
      w.capped = true;
      return;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) count_output_dir(w, d.fd(), entry, depth - 1);
      continue;
    }
    if (in_progress_name(entry)) continue;
    if (w.c.files >= w.t.files_per_folder_cap) {
      w.capped = true;
      return;
    }
    w.c.files += 1;
    w.c.bytes += static_cast<std::uint64_t>(st.st_size);
  }
}

struct Found {
  std::int64_t job_id;
  std::string name;
};
// Lower ranks first out of the bounded queue: the lowest id, among equal
// ids the greatest name.
struct DropFirst {
  bool operator()(const Found& a, const Found& b) const {
    if (a.job_id != b.job_id) return a.job_id > b.job_id;
    return a.name < b.name;
  }
};

std::vector<fs::path> candidates_of(const state::RealtimeStore& folders, const fs::path& root, std::int64_t id,
                                    const std::optional<std::string>& scene_name) {
  // A stored folder name wins over one made from the scene, so a job keeps its folder when the
  // scene name passed in differs.
  std::optional<std::string> name = folders.select_autodl_folder_name(id);
  return job_folder_candidates(root, id, name ? *name : folder_name_from_scene(id, scene_name));
}

template <class F>
auto with_failure_code(command::Code code, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const std::exception& e) {
    throw command::CmdError(code, e.what());
  }
}

}  // namespace

OutputDirsScan scan_output_dirs(const std::optional<fs::path>& root, const Tuning& t) {
  OutputDirsScan out;
  if (!root) return out;
  Dir d(AT_FDCWD, root->c_str(), Dir::Link::follow);
  if (!d.ok()) return out;
  // The deadline covers both the read of the root and the walks. Root entries are limited by
  // root_entries_cap and take nothing from the entry allowance.
  ScanBudget budget{Clock::now() + t.dirs_scan_deadline, t.scan_budget_entries, false};
  std::priority_queue<Found, std::vector<Found>, DropFirst> kept;
  std::size_t examined = 0;
  const char* entry = nullptr;
  struct stat st {};
  while (d.next(entry, st)) {
    if (examined >= t.root_entries_cap || Clock::now() >= budget.deadline) {
      out.truncated = true;
      break;
    }
    ++examined;
    // The status is that of the entry itself, so a link in the root that points to a folder is
    // skipped too.
    if (!S_ISDIR(st.st_mode)) continue;
    std::string name = util::utf8_lossy(entry);
    auto id = job_id_from_folder_name(name);
    if (!id) continue;
    kept.push(Found{*id, std::move(name)});
    // The queue holds at most one folder over the cap before the least wanted goes: with a cap of
    // 2 and ids 3, 9, 5, folder 3 is dropped and 9 and 5 stay.
    if (kept.size() > t.kept_folders_cap) {
      kept.pop();
      out.truncated = true;
    }
  }
  std::vector<Found> folders;
  folders.reserve(kept.size());
  while (!kept.empty()) {
    folders.push_back(kept.top());
    kept.pop();
  }
  // The queue empties lowest id first. Turning that round puts the highest ids at the front, so
  // they are answered before a limit can end the loop.
  std::sort(folders.begin(), folders.end(), [](const Found& a, const Found& b) {
    if (a.job_id != b.job_id) return a.job_id > b.job_id;
    return a.name < b.name;
  });
  for (const auto& f : folders) {
    if (out.entries.size() >= t.answered_entries_cap || budget.entries_left == 0 || Clock::now() >= budget.deadline) {
      out.truncated = true;
      break;
    }
    Walk w{budget, t, {}, false};
    bool complete = scan_output_dir(w, d.fd(), f.name.c_str(), t.folder_depth);
    if (!complete) out.truncated = true;
    // A folder without finished files gets no entry, but if its walk was cut short the scan is
    // already marked truncated.
    if (w.c.files == 0) continue;
    out.entries.push_back(
        {f.job_id, f.name, util::utf8_lossy(job_folder(*root, f.name).string()), w.c.files, w.c.bytes, !complete});
  }
  if (budget.exhausted) out.truncated = true;
  return out;
}

LocalOutputCounts count_local_outputs(const std::vector<fs::path>& candidates, const Tuning& t) {
  LocalOutputCounts out;
  out.dir = first_finished_dir(candidates);
  if (!out.dir) return out;
  ScanBudget budget{Clock::now() + t.counts_deadline, t.scan_budget_entries, false};
  Walk w{budget, t, {}, false};
  // The folder itself is opened without following a link. If that fails, dir stays set and the
  // counts are zero.
  count_output_dir(w, AT_FDCWD, out.dir->c_str(), t.folder_depth);
  out.files = w.c.files;
  out.bytes = w.c.bytes;
  out.files_capped = w.capped;
  return out;
}

util::OrderedJson output_dirs_scan_json(const OutputDirsScan& s) {
  util::OrderedJson entries = util::OrderedJson::array();
  for (const auto& e : s.entries) {
    util::OrderedJson j;
    j["jobId"] = e.job_id;
    j["folder"] = e.folder;
    j["dir"] = e.dir;
    j["files"] = e.files;
    j["bytes"] = e.bytes;
    j["partial"] = e.partial;
    entries.push_back(std::move(j));
  }
  util::OrderedJson j;
  j["entries"] = std::move(entries);
  j["truncated"] = s.truncated;
  return j;
}

util::OrderedJson local_output_counts_json(const LocalOutputCounts& c) {
  util::OrderedJson j;
  j["present"] = c.dir.has_value();
  // Written as null rather than left out, so the key is there in both cases.
  j["dir"] = c.dir ? util::OrderedJson(*c.dir) : util::OrderedJson(nullptr);
  j["files"] = c.files;
  j["bytes"] = c.bytes;
  j["filesCapped"] = c.files_capped;
  return j;
}

util::OrderedJson output_dirs_scan(context::AppContext& ctx) {
  const Tuning& t = Tuning::production();
  auto cfg = default_download_folder(ctx.realtime_store);
  std::optional<fs::path> root;
  // With no folder configured the root stays empty and the answer is an empty list, not an error.
  if (cfg.dest_folder) root = fs::path(*cfg.dest_folder);
  return output_dirs_scan_json(
      with_failure_code(command::Code::shell_dirs_scan, [root, &t] { return scan_output_dirs(root, t); }));
}

util::OrderedJson output_local_counts(context::AppContext& ctx, std::int64_t id,
                                      const std::optional<std::string>& scene) {
  const Tuning& t = Tuning::production();
  auto cfg = default_download_folder(ctx.realtime_store);
  if (!cfg.dest_folder) return local_output_counts_json({});
  auto candidates = candidates_of(ctx.realtime_store, *cfg.dest_folder, id, scene);
  return local_output_counts_json(with_failure_code(command::Code::shell_local_state,
                                                    [candidates, &t] { return count_local_outputs(candidates, t); }));
}

// Tells presence alone and walks no folder, so it has no counts or cap to report.
util::OrderedJson output_local_state(context::AppContext& ctx, std::int64_t id,
                                     const std::optional<std::string>& scene) {
  auto cfg = default_download_folder(ctx.realtime_store);
  std::optional<std::string> dir;
  if (cfg.dest_folder) {
    auto candidates = candidates_of(ctx.realtime_store, *cfg.dest_folder, id, scene);
    dir = with_failure_code(command::Code::shell_local_state, [candidates] { return first_finished_dir(candidates); });
  }
  util::OrderedJson j;
  j["present"] = dir.has_value();
  j["dir"] = dir ? util::OrderedJson(*dir) : util::OrderedJson(nullptr);
  return j;
}

}  // namespace pmf::auto_download
