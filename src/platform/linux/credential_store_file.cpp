// Credential stand-ins without a Secret Service: in memory, and files only
// the user can read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>

#include "platform/credential_store.hpp"
#include "platform/owner_only_file.hpp"
#include "util/error.hpp"

namespace pmf::platform {

namespace {

// Keeps blobs in a map for as long as the object lives; the user argument of write is dropped. The
// methods that touch items_ lock mu_, and read hands out a copy, so a later write cannot change
// what a caller holds.
class MemoryStore final : public CredentialStore {
 public:
  std::optional<std::string> read(std::string_view target) override {
    std::lock_guard l(mu_);
    auto it = items_.find(std::string(target));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void write(std::string_view target, std::string_view, std::string_view blob) override {
    std::lock_guard l(mu_);
    items_[std::string(target)] = std::string(blob);
  }
  bool remove(std::string_view target) override {
    std::lock_guard l(mu_);
    return items_.erase(std::string(target)) > 0;
  }
  std::string_view backend_name() const override { return "memory"; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> items_;
};

// Takes the reason from errno when called, so call it before any cleanup that could change errno,
// such as close.
std::string errno_text(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Targets are our own fixed names; anything else is hex-encoded so that no
// target can name a path outside the folder.
std::string file_name_for(std::string_view target) {
  bool plain = !target.empty() && target != "." && target != "..";
  for (char c : target)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) plain = false;
  // "a.b" becomes "a.b.cred", while ".a" goes on to the hex form and becomes "x-2e61.cred". The
  // test of plain comes first because front() needs a non-empty target.
  if (plain && target.front() != '.') return std::string(target) + ".cred";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s = "x-";
  for (char c : target) {
    // The cast keeps bytes from 0x80 up from becoming a negative index. The high half goes first:
    // '/' is 0x2f and gives "2f".
    s += kHex[static_cast<unsigned char>(c) >> 4];
    s += kHex[static_cast<unsigned char>(c) & 15];
  }
  return s + ".cred";
}

class FileStore final : public CredentialStore {
 public:
  explicit FileStore(std::string folder) : folder_(std::move(folder)) {}

  std::optional<std::string> read(std::string_view target) override {
    std::lock_guard l(mu_);
    std::string path = folder_ + "/" + file_name_for(target);
    // With O_NOFOLLOW a symbolic link in place of the file makes the open fail, and read then
    // throws.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // Only a missing file counts as "no credential"; other failures throw, so callers can tell
      // the two apart.
      if (errno == ENOENT) return std::nullopt;
      throw util::Error(errno_text("open", path));
    }
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        std::string e = errno_text("read", path);
        ::close(fd);
        throw util::Error(e);
      }
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      // The limit is 1048576 bytes, and exactly that many still pass. Checking after each chunk
      // keeps out from growing more than 4096 bytes past it.
      if (out.size() > 1 << 20) {
        ::close(fd);
        throw util::Error("credential file too large: " + path);
      }
    }
    ::close(fd);
    return out;
  }

  // Writes the blob to a temporary file beside the target and renames it into place, so a failed
  // write leaves the old credential as it was. The user argument is not stored.
  void write(std::string_view target, std::string_view, std::string_view blob) override {
    std::lock_guard l(mu_);
    ensure_folder();
    std::string path = folder_ + "/" + file_name_for(target);
    // For "/d/a.cred", process 42 and a fresh store this gives "/d/a.cred.tmp42-0". The counter
    // moves on even when the write fails.
    std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    try {
      write_owner_only_file(tmp, blob, /*exclusive=*/true);
      replace_file(tmp, path);
    } catch (const std::exception& e) {
      ::unlink(tmp.c_str());
      throw util::Error("write credential " + tmp + ": " + e.what());
    }
  }

  bool remove(std::string_view target) override {
    std::lock_guard l(mu_);
    std::string path = folder_ + "/" + file_name_for(target);
    if (::unlink(path.c_str()) == 0) {
      // Syncs the folder so that the removal also lasts through a power loss.
      sync_folder();
      return true;
    }
    if (errno == ENOENT) return false;
    throw util::Error(errno_text("remove", path));
  }

  std::string_view backend_name() const override { return "file"; }

 private:
  // An existing folder is narrowed too: the tokens must not be readable by others.
  void ensure_folder() {
    try {
      // Called on each write; read and remove do not create the folder.
      make_owner_only_folder(folder_);
    } catch (const std::exception& e) {
      throw util::Error("credential folder: " + std::string(e.what()));
    }
  }
  // The qualified name is needed: inside the class, plain sync_folder would find this member,
  // which takes no argument.
  void sync_folder() { platform::sync_folder(folder_); }

  // Serialises the calls on this object and guards counter_; it does not hold off other processes.
  std::mutex mu_;
  std::string folder_;
  std::uint64_t counter_ = 0;
};

}  // namespace

std::shared_ptr<CredentialStore> make_memory_credential_store() { return std::make_shared<MemoryStore>(); }

std::shared_ptr<CredentialStore> make_file_credential_store(std::string folder) {
  return std::make_shared<FileStore>(std::move(folder));
}

namespace {
std::mutex g_wrap_mu;
CredentialStoreWrapper g_wrap;
}  // namespace

// Affects stores opened from now on; those already handed out stay as they are. An empty wrapper
// turns wrapping off.
void wrap_opened_credential_stores(CredentialStoreWrapper wrap) {
  std::lock_guard l(g_wrap_mu);
  g_wrap = std::move(wrap);
}

std::shared_ptr<CredentialStore> open_credential_store(const std::string& file_folder) {
  // Done before g_wrap_mu is taken, so slow D-Bus calls do not hold up
  // wrap_opened_credential_stores.
  std::shared_ptr<CredentialStore> s = make_secret_service_credential_store();
  if (!s) s = make_file_credential_store(file_folder);
  std::lock_guard l(g_wrap_mu);
  // The wrapper runs with g_wrap_mu held, so it must not call open_credential_store or
  // wrap_opened_credential_stores itself.
  return g_wrap ? g_wrap(std::move(s)) : s;
}

}  // namespace pmf::platform
