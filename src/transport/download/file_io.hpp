#pragma once
// Plain file operations of the downloads: positional writes, lengths,
// durable renames and the volume's free space. A failure throws its local
// cause as a TransferError (transport/failure.hpp) with the std::system_error
// of its errno beneath, so a full disk or a folder gone is told as such.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pmf::transport::download {

class File {
 public:
  enum class Mode { read, write_create, write_existing };
  File(const std::filesystem::path& p, Mode mode);
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  void pwrite_all(const char* data, std::size_t len, std::uint64_t offset);
  // Bytes read; 0 at the end.
  std::size_t pread_some(char* data, std::size_t len, std::uint64_t offset);
  void set_len(std::uint64_t len);
  // Reserves blocks for [0, len) so parallel writes into the file do not
  // allocate as they go; a file system without the call is left as it is.
  void preallocate(std::uint64_t len);
  std::uint64_t len() const;
  // Starts writing back the range without waiting, so the one sync at the
  // end finds little left to write.
  void start_writeback(std::uint64_t offset, std::uint64_t len);
  // Bytes and length on stable storage.
  void sync();
  void close();

 private:
  int fd_ = -1;
  std::string name_;  // the file name, for the tests' refusals
};

// Makes the folders from `root` down to `folder` (which lies below it), each
// one opened from its parent's descriptor without following a link, so a
// folder replaced by a link to elsewhere is never entered; the root itself
// may be a link (the user chose it). Answers the first folder that is a
// link, or none. A folder that cannot be made or opened ends the walk
// quietly: the write that follows tells why. That write opens by path
// (File refuses a link in the file's own place): a link put in between the
// walk and the write is not caught.
std::optional<std::filesystem::path> linked_folder_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& folder);

// 0 when the file is missing or its metadata cannot be read.
std::uint64_t file_len_or_zero(const std::filesystem::path& p);
// The rename that replaces the target, after the source's bytes reached
// stable storage and `before_rename` returned (what must be stored before
// the new name exists); returns once the folder entry is synced too.
// Renames into one folder at about the same time share one folder sync.
void rename_into_place(const std::filesystem::path& from, const std::filesystem::path& to,
                       const std::function<void()>& before_rename);
// The rename alone, for a source whose bytes were synced already; the new
// name survives a crash once its folder is synced (sync_folder).
void rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);
// Returns once the folder's entries are on stable storage; callers at
// about the same time share one sync. Throws the local cause when the sync
// failed.
void sync_folder(const std::filesystem::path& dir);
// The file's bytes and length on stable storage, and nothing else of the
// volume: what others wrote there is not this call's to wait for. Syncs of
// many files issued at once from several threads share the file system's
// journal commits.
void sync_file_data(const std::filesystem::path& p);

// Benchmarks measure the engine without its syncs (File::sync and the
// folder syncs of rename_into_place); on unless a benchmark turns it off.
void set_syncs_for_benchmarks(bool on);
// Tests make every sync of file bytes or folders fail with this errno, as a
// disk that refuses writes would, or only the syncs of the file or folder of
// one name; 0 syncs as usual.
void fail_syncs_for_tests(int err, std::string only_name = {});
// Tests watch every sync of file bytes or of a folder as it starts and once
// it returned: the file's name or the folder's path. None: no watch.
struct SyncStep {
  std::string name;
  bool folder = false;
  bool returned = false;
};
void watch_syncs_for_tests(std::function<void(const SyncStep&)> watch);

// Seconds the file calls took, summed over the threads since the process
// started: where a run's time went, for benchmarks. `final_syncs` are those
// of rename_into_place, also counted in `syncs`.
struct FileCallSecs {
  double writes = 0, syncs = 0, final_syncs = 0, preallocate = 0;
};
FileCallSecs file_call_secs();

// Free bytes of the volume of a folder, or none when it cannot be read.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
std::optional<std::uint64_t> volume_free_bytes(const std::filesystem::path& folder);
// Tests replace the probe; an empty function restores statvfs.
void set_free_space_probe(FreeSpaceProbe probe);

}  // namespace pmf::transport::download
