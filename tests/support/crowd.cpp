/*
 * Puts connection load on a loopback server and provides the measures to judge it by. Crowd runs a
 * background thread that keeps idle connections, slow heads and slow or large bodies open,
 * replacing those the server closes, until its destructor stops and joins it. flood_headers
 * instead drives one connection with header lines and reports how the server reacted. The
 * remaining functions read this process's resident memory and turn timing samples into a quantile
 * and an upper bound.
 */
#include "support/crowd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <map>
#include <string_view>

namespace pmf::test {

// Returns a connected socket that the caller must close, or -1. With `from`, the source address is
// fixed while its port, left at zero, is picked by the kernel.
int connect_loopback(int port, const char* from) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Whether the server has closed the connection (or failed it).
bool gone(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char sink[4096];
  // Reads and discards what the server sent, so a connection with an unread answer counts as alive
  // until that is drained and the close shows.
  ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
}

}  // namespace

// The thread starts during construction, so the members run() uses must be declared before
// thread_.
Crowd::Crowd(Options o) : o_(o), thread_([this] { run(); }) {}

Crowd::~Crowd() {
  // Has to precede the join, since run() leaves its loops only on this flag.
  stop_ = true;
  thread_.join();
}

void Crowd::run() {
  std::vector<int> idle, slow, bodies;
  // Of each body's connection, what it sent of the part sent at once.
  std::map<int, std::size_t> at_once;
  const std::string filler(std::min<std::size_t>(o_.body_at_once, 64 * 1024), ' ');
  // There is no closing blank line: after these bytes the trickle adds 'x' to the X-Slow value, so
  // the head does not end.
  const std::string head = "GET /capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::size_t next_byte = 0;
  auto refill = [&](std::vector<int>& v, std::size_t want, std::string_view first = {}) {
    for (auto it = v.begin(); it != v.end();) {
      if (gone(*it)) {
        ::close(*it);
        // The kernel reuses descriptor numbers, so a stale count would make a new connection look
        // as if its part were already sent.
        at_once.erase(*it);
        it = v.erase(it);
      } else {
        ++it;
      }
    }
    while (v.size() < want && !stop_) {
      int fd = connect_loopback(o_.port);
      // Gives up for this round only; the next round tries again.
      if (fd < 0) break;
      if (!first.empty()) ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
      ++opened_;
      v.push_back(fd);
    }
  };
  while (!stop_) {
    refill(idle, o_.idle);
    refill(slow, o_.slow);
    refill(bodies, o_.bodies, o_.body_head);
    open_ = idle.size() + slow.size() + bodies.size();
    // One more byte of an endless head on every slow connection, and of
    // every slow body.
    const char byte = next_byte < head.size() ? head[next_byte] : 'x';
    ++next_byte;
    // MSG_DONTWAIT keeps one full socket from holding up the others. Errors are ignored because
    // the next refill drops closed connections.
    for (int fd : slow) ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (o_.body_at_once == 0)
      for (int fd : bodies) ::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    auto until = std::chrono::steady_clock::now() + o_.trickle;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      // The large parts go as fast as the server takes them.
      bool sent = false;
      for (int fd : bodies) {
        std::size_t& done = at_once[fd];
        if (done >= o_.body_at_once) continue;
        // With body_at_once at 100000 the filler is 65536 bytes, and once that is taken at most
        // 34464 are offered. A partial send just advances the count.
        ssize_t n =
            ::send(fd, filler.data(), std::min(filler.size(), o_.body_at_once - done), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          done += static_cast<std::size_t>(n);
          sent = true;
        }
      }
      // Sleeps only when no socket took anything, which avoids spinning and still notices stop_
      // soon.
      if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  for (int fd : idle) ::close(fd);
  for (int fd : slow) ::close(fd);
  for (int fd : bodies) ::close(fd);
  open_ = 0;
}

FloodResult flood_headers(int port, std::uint64_t total_bytes, std::size_t line_bytes, std::chrono::seconds limit) {
  FloodResult r;
  int fd = connect_loopback(port);
  if (fd < 0) return r;
  // The name, colon and space take 9 bytes and the line end 2, hence 11: a line_bytes of 100 gives
  // 89 letters. At 11 or less one letter remains, making 12 bytes.
  std::string line = "X-Flood: " + std::string(line_bytes > 11 ? line_bytes - 11 : 1, 'f') + "\r\n";
  const std::string start = "GET /capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  std::string out = start;
  std::size_t at = 0;
  std::string in;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool sending = true;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    // The short wait lets the loop check the time limit even when the socket stays silent.
    if (::poll(&p, 1, 100) < 0 && errno != EINTR) break;
    if (p.revents & POLLOUT) {
      // The buffer first holds the request line and Host, then the flood line again and again. It
      // is swapped only when fully sent, so a partial send never cuts a line.
      if (at == out.size()) {
        out = line;
        at = 0;
      }
      ssize_t n = ::send(fd, out.data() + at, out.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<std::size_t>(n);
        r.sent += static_cast<std::uint64_t>(n);
        if (r.sent >= total_bytes) {
          // The flood is over: the head ends, and the answer is awaited.
          ::send(fd, "\r\n", 2, MSG_NOSIGNAL);
          sending = false;
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // Reading goes on after a failed send, as an answer may already be waiting.
        sending = false;
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[8192];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        r.closed = true;
        break;
      }
    }
    if (!sending && in.find("\r\n\r\n") != std::string::npos && !r.closed) {
      // An answer came in whole; wait a moment longer only to see a close.
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 2000) > 0) {
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        r.closed = n == 0 || (n < 0 && errno != EAGAIN);
      }
      break;
    }
  }
  // The prefix is 9 characters long and the code 3, hence the minimum of 12.
  if (in.rfind("HTTP/1.1 ", 0) == 0 && in.size() >= 12) r.status = std::stoi(in.substr(9, 3));
  ::close(fd);
  return r;
}

std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The kernel reports kB, so "VmRSS: 2048 kB" gives 2097152. The number parser skips the
    // leading blanks and stops at the unit.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Uses the nearest rank, without interpolation: for ten samples, 0.5 gives rank 5, index 4, and
// 0.95 gives rank 10, index 9. The samples are taken by value because they get sorted.
std::chrono::microseconds quantile(std::vector<std::chrono::microseconds> d, double q) {
  if (d.empty()) return {};
  std::sort(d.begin(), d.end());
  auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(d.size())));
  return d[std::min(d.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Scales the median, which a few slow outliers hardly move. The floor keeps very fast quiet runs
// from giving a bound that scheduling noise would break.
std::chrono::microseconds crowd_bound(const std::vector<std::chrono::microseconds>& quiet) {
  return std::max<std::chrono::microseconds>(kCrowdFactor * quantile(quiet, 0.5), kCrowdFloor);
}

}  // namespace pmf::test
