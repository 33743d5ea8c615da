#include "platform/process_claim.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "util/error.hpp"

namespace pmf::platform {

struct ProcessClaim::Impl {
  std::string path;
};

namespace {

// flock conflicts between two descriptors of one process too: each path is
// opened once per process, and its holders share that descriptor. The
// registry owns it, so a claim taken again while the last one is going
// keeps the lock instead of meeting it.
struct Held {
  int fd = -1;
  std::weak_ptr<ProcessClaim> claim;
};
std::mutex g_mu;
std::map<std::string, Held>& held() {
  static auto* map = new std::map<std::string, Held>();
  return *map;
}

}  // namespace

ProcessClaim::ProcessClaim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ProcessClaim::~ProcessClaim() {
  std::lock_guard lock(g_mu);
  auto it = held().find(impl_->path);
  // Taken again meanwhile: the new claim keeps the descriptor.
  if (it == held().end() || !it->second.claim.expired()) return;
  ::close(it->second.fd);
  held().erase(it);
}

std::shared_ptr<ProcessClaim> ProcessClaim::take(const std::filesystem::path& path) {
  const std::string key = path.lexically_normal().string();
  std::lock_guard lock(g_mu);
  auto it = held().find(key);
  if (it != held().end()) {
    if (auto claim = it->second.claim.lock()) return claim;
  } else {
    const int fd = ::open(key.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw util::Error("cannot open " + key + ": " + std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) return nullptr;
      throw util::Error("cannot lock " + key + ": " + std::strerror(err));
    }
    it = held().emplace(key, Held{fd, {}}).first;
  }
  std::shared_ptr<ProcessClaim> claim(new ProcessClaim(std::make_unique<Impl>(Impl{key})));
  it->second.claim = claim;
  return claim;
}

}  // namespace pmf::platform
