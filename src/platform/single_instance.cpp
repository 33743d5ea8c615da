/*
 * Keeps one running instance per identifier and passes later launches on to it. acquire tries a
 * file lock: the winner binds a Unix socket beside it, while a loser sends its encoded arguments
 * and working folder there and gets null once the holder answers "ok". The winner must then call
 * listen, which runs a poll loop in a task; until then connections wait unanswered in the socket's
 * queue. Destruction ends the task first, then removes the socket, and lets go of the lock last.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <thread>

#include "util/error.hpp"
#include "util/task_group.hpp"

namespace pmf::platform {
namespace {

// Bounds what the holder reads from one client; decode_launch checks it again for its own callers.
constexpr std::size_t kMaxMessage = 1 << 20;
constexpr std::uint32_t kMaxArgs = 4096;
constexpr auto kHandOverPatience = std::chrono::seconds(5);

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

// Sole owner of a descriptor, with -1 for none. Moving empties the source, so a descriptor is
// closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Low byte first whatever the machine's byte order: 258 is written as 02 01 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get_u32(const std::string& in, std::size_t& pos, std::uint32_t& v) {
  // pos must not be past the end, or the subtraction would wrap. The readers keep to this by
  // moving pos only over bytes they have checked.
  if (in.size() - pos < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(in[pos + i])) << (8 * i);
  pos += 4;
  return true;
}

bool get_string(const std::string& in, std::size_t& pos, std::string& s) {
  std::uint32_t n = 0;
  // The length is compared with what remains, so a large n cannot push a sum past its range.
  if (!get_u32(in, pos, n) || in.size() - pos < n) return false;
  s.assign(in, pos, n);
  pos += n;
  return true;
}

// The folder must be ours alone: a real directory (no link), owned by us,
// closed to everyone else. A folder of ours that is too open is tightened.
void make_private_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw util::Error(errno_text("cannot create " + path));
  }
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link fails the folder test below instead of
  // being followed.
  if (::lstat(path.c_str(), &st) != 0) throw util::Error(errno_text("cannot inspect " + path));
  if (!S_ISDIR(st.st_mode)) throw util::Error(path + " is not a folder");
  if (st.st_uid != ::getuid()) throw util::Error(path + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
    throw util::Error(errno_text("cannot restrict " + path));
  }
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence >=: with Linux's 108-byte sun_path the longest path is
  // 107 bytes.
  if (path.size() >= sizeof(addr.sun_path)) throw util::Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // May take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into an
    // error return; without it SIGPIPE could end the process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer shuts its side, within a limit; false on error,
// timeout (SO_RCVTIMEO) or an oversized message.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Tested before appending, so out does not grow past the limit; a message of exactly limit
    // bytes passes. After a false return out may hold a part of the message.
    if (out.size() + static_cast<std::size_t>(n) > limit) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One hand-over to the holder of the lock; false when nobody listens yet.
bool try_hand_over(const std::string& socket_path, const std::string& message) {
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) throw util::Error(errno_text("cannot create a socket"));
  const sockaddr_un addr = socket_address(socket_path);
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  set_timeout(s.get(), 5);
  if (!write_all(s.get(), message)) return false;
  ::shutdown(s.get(), SHUT_WR);
  // The holder reads until end of stream, so it answers only after the shutdown above. The reply
  // in turn ends when the holder closes its side.
  std::string reply;
  return read_all(s.get(), reply, 16) && reply == "ok";
}

}  // namespace

struct SingleInstance::Impl {
  std::string folder;
  std::string socket_path;
  Fd lock;
  Fd listener;
  Fd wake;  // eventfd that a stop writes to, ending the listener's poll
  // The listener's task: stopped and waited for before the socket goes.
  std::optional<util::TaskGroup> tasks;

  ~Impl() {
    tasks.reset();
    // The socket goes before the lock, so a successor's socket is never removed.
    if (listener) {
      ::unlink(socket_path.c_str());
      listener.reset();
    }
  }

  // Handles one client on the loop's thread, so the next one waits until on_launch returns.
  void serve_one(int fd, const std::function<void(LaunchRequest)>& on_launch) {
    // Takes the descriptor over at once, so each early return closes it.
    Fd conn(fd);
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, and a process of another user is dropped before
    // anything is read.
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      return;
    }
    // Shorter than the sender's 5 seconds, so that a silent client does not hold up the others for
    // long.
    set_timeout(conn.get(), 2);
    std::string bytes;
    LaunchRequest launch;
    if (!read_all(conn.get(), bytes, kMaxMessage) || !decode_launch(bytes, launch)) return;
    write_all(conn.get(), "ok");
    // Closed before the callback: the sender waits for end of stream after "ok" and would
    // otherwise sit there until on_launch is done.
    conn.reset();
    if (on_launch) on_launch(std::move(launch));
  }

  void loop(std::stop_token stop, std::function<void(LaunchRequest)> on_launch) {
    // Runs on the thread that asks for the stop, or right here if the stop came first. The counter
    // is not read back, so wake stays readable and the next poll returns at once in either case.
    std::stop_callback wake_poll(stop, [this] {
      std::uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    });
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the listener, so a stop wins over a connection that is waiting.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) serve_one(c, on_launch);
      }
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

const std::string& SingleInstance::folder() const { return impl_->folder; }

std::string instance_folder(const std::string& runtime_dir, const std::string& identifier) {
  return runtime_dir + "/" + identifier;
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const std::string& runtime_dir, const std::string& identifier,
                                                        const LaunchRequest& launch) {
  // The identifier becomes one folder name directly under runtime_dir, so a slash or a leading
  // dot, as in "..", is refused.
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier[0] == '.') {
    throw util::Error("bad instance identifier: " + identifier);
  }
  std::error_code ec;
  // The error is not looked at here: if the folder is missing, mkdir in make_private_folder fails
  // and throws with its reason.
  std::filesystem::create_directories(runtime_dir, ec);
  auto impl = std::make_unique<Impl>();
  impl->folder = instance_folder(runtime_dir, identifier);
  make_private_folder(impl->folder);
  impl->socket_path = impl->folder + "/instance.sock";
  (void)socket_address(impl->socket_path);  // too long a path fails here, before the lock
  const std::string lock_path = impl->folder + "/instance.lock";
  const std::string message = encode_launch(launch);

  const auto deadline = std::chrono::steady_clock::now() + kHandOverPatience;
  for (;;) {
    // Opened again on each pass and closed at its end unless the lock was won. O_CLOEXEC matters
    // because a flock lasts while any copy of the descriptor is open, so a started program that
    // inherited it would keep the lock.
    Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) throw util::Error(errno_text("cannot open " + lock_path));
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // A socket left by a crashed instance is ours to replace: we hold the lock.
      ::unlink(impl->socket_path.c_str());
      Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!s) throw util::Error(errno_text("cannot create a socket"));
      const sockaddr_un addr = socket_address(impl->socket_path);
      if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.get(), 16) != 0) {
        throw util::Error(errno_text("cannot listen on " + impl->socket_path));
      }
      // From here the lock lives as long as impl. If the eventfd below fails, ~Impl removes the
      // socket again.
      impl->lock = std::move(lock);
      impl->listener = std::move(s);
      impl->wake = Fd(::eventfd(0, EFD_CLOEXEC));
      if (!impl->wake) throw util::Error(errno_text("cannot create an event descriptor"));
      return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    // Only a lock held elsewhere leads to a hand-over; other failures would not go away by
    // waiting.
    if (errno != EWOULDBLOCK) throw util::Error(errno_text("cannot lock " + lock_path));
    // The holder may still be between taking the lock and listening.
    if (try_hand_over(impl->socket_path, message)) return nullptr;
    // Checked after an attempt, so at least one is made. With refused connections and 50 ms
    // pauses, that is up to about 100 tries in 5 seconds. Trying again also covers a holder that
    // ends meanwhile: the next pass can win the lock.
    if (std::chrono::steady_clock::now() > deadline) {
      throw util::Error("the running instance did not accept the hand-over");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void SingleInstance::listen(std::function<void(LaunchRequest)> on_launch) {
  if (impl_->tasks) throw util::Error("the instance listens already");
  impl_->tasks.emplace();
  // The raw pointer is good for the task's whole life, because ~Impl ends the task group before
  // any other member goes.
  impl_->tasks->spawn([impl = impl_.get(), fn = std::move(on_launch)](std::stop_token stop) mutable {
    impl->loop(stop, std::move(fn));
  });
}

// Writes the number of arguments, each argument after its length, then the folder after its
// length. One argument "a" with folder "/" takes 4 + 5 + 5 = 14 bytes.
std::string encode_launch(const LaunchRequest& launch) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
  for (const auto& a : launch.args) {
    put_u32(out, static_cast<std::uint32_t>(a.size()));
    out += a;
  }
  put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  return out;
}

bool decode_launch(const std::string& bytes, LaunchRequest& out) {
  if (bytes.size() > kMaxMessage) return false;
  std::size_t pos = 0;
  std::uint32_t count = 0;
  // The count is bounded before the resize, so a few bytes cannot ask for a huge vector.
  if (!get_u32(bytes, pos, count) || count > kMaxArgs) return false;
  LaunchRequest r;
  r.args.resize(count);
  for (auto& a : r.args) {
    if (!get_string(bytes, pos, a)) return false;
  }
  // Bytes left over after the folder make the message invalid. out is written only below, so a
  // refused message leaves it as it was.
  if (!get_string(bytes, pos, r.cwd) || pos != bytes.size()) return false;
  out = std::move(r);
  return true;
}

}  // namespace pmf::platform
