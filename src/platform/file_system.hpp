#pragma once
// The file-system calls of plug-in detection and installation, behind one
// interface so that a test can make a chosen call fail (the tests run as
// root, where permissions cannot make a removal or a rename fail).
//
// Failures throw std::system_error carrying the operating system's code; its
// text is the system's message alone, callers add the operation and paths.
// Every call blocks; run it on a blocking task.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace pmf::platform {

using std::filesystem::path;

struct FileMeta {
  bool is_dir = false;
  bool is_file = false;
  bool is_symlink = false;  // only from link_metadata: the entry itself is a link
  std::filesystem::file_time_type modified{};
};

struct DirEntry {
  path full;                                   // the folder joined with the entry's name
  bool is_dir = false;                         // links followed
  bool is_symlink = false;                     // the entry itself is a link
  std::filesystem::file_time_type modified{};  // links followed
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Metadata with links followed; none when it cannot be read, whatever the
  // reason (nothing there, no access, a malformed path).
  virtual std::optional<FileMeta> metadata(const path& p) = 0;
  // The entry itself, a link not followed: a link whose target is gone is
  // something there. None when nothing stands at the name or it cannot be
  // read. `modified` is left unset. A file system without links (a test's
  // stand-in) may keep this default.
  virtual std::optional<FileMeta> link_metadata(const path& p) { return metadata(p); }
  // One level of a folder. Throws when the folder cannot be listed; an
  // entry whose details cannot be read is left out.
  virtual std::vector<DirEntry> list(const path& folder) = 0;
  virtual void rename(const path& from, const path& to) = 0;
  // A file, a link or a folder with everything below it. A link is removed
  // as a link and never entered. Nothing there is not a failure.
  virtual void remove_all(const path& p) = 0;
  // One file (or link); nothing there is a failure (ENOENT).
  virtual void remove_file(const path& p) = 0;
  // The folder with every missing ancestor.
  virtual void create_dirs(const path& p) = 0;
  virtual std::string read_file(const path& p) = 0;
  // Creates or truncates, then writes the bytes.
  virtual void write_file(const path& p, std::string_view bytes) = 0;
  // A temporary file in the same folder, synced, renamed over p, the folder
  // synced: a reader sees the old bytes or the new ones, never a part. A
  // file replaced keeps its permissions.
  virtual void write_file_atomic(const path& p, std::string_view bytes) = 0;

  bool exists(const path& p) { return metadata(p).has_value(); }
  // Anything stands at the name, a dangling link included.
  bool occupied(const path& p) { return link_metadata(p).has_value(); }
};

// A path as UTF-8 text; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const path& p);

// The machine's file system (process-wide, stateless).
FileSystem& machine_file_system();
std::shared_ptr<FileSystem> machine_file_system_ptr();

// Forwards every call to another file system; a test names calls that fail
// (with an errno) or throw a plain exception (a fault inside a task), and
// may run a hook before each call. Every call is logged.
class FaultyFileSystem : public FileSystem {
 public:
  enum class Op {
    metadata,
    link_metadata,
    list,
    rename,
    remove_all,
    remove_file,
    create_dirs,
    read_file,
    write_file,
    write_atomic
  };
  struct Call {
    Op op;
    std::string path;  // the first path of the call
  };

  explicit FaultyFileSystem(std::shared_ptr<FileSystem> target = machine_file_system_ptr())
      : target_(std::move(target)) {}

  // Calls of `op` whose first path equals `p` (any path when empty) fail
  // with `err`, `times` times (forever when negative). For metadata a
  // failure reads as "cannot be read".
  void fail(Op op, const path& p, int err = 5 /* EIO */, int times = -1);
  // The same calls throw std::logic_error("injected fault").
  void panic(Op op, const path& p, int times = -1);
  void clear();
  // Runs before every call (outside the wrapper's lock).
  void set_hook(std::function<void(Op, const path&)> hook);
  std::vector<Call> calls() const;

  std::optional<FileMeta> metadata(const path& p) override;
  std::optional<FileMeta> link_metadata(const path& p) override;
  std::vector<DirEntry> list(const path& folder) override;
  void rename(const path& from, const path& to) override;
  void remove_all(const path& p) override;
  void remove_file(const path& p) override;
  void create_dirs(const path& p) override;
  std::string read_file(const path& p) override;
  void write_file(const path& p, std::string_view bytes) override;
  void write_file_atomic(const path& p, std::string_view bytes) override;

 private:
  struct Rule {
    Op op;
    std::string path;
    int err;
    bool panic;
    int times;
  };
  // Logs the call, runs the hook, throws when a rule applies.
  void before(Op op, const path& p);

  std::shared_ptr<FileSystem> target_;
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  std::vector<Call> calls_;
  std::function<void(Op, const path&)> hook_;
};

}  // namespace pmf::platform
