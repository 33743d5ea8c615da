#include "app/serve_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string_view>

namespace pmf::app::serve {
namespace {

using Clock = std::chrono::steady_clock;

// What a closing connection still reads so that its answer is not lost to a
// reset (a refused request's body is left unread).
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr int kStopCheckMs = 100;

int poll_one(socket_t sock, short events, int timeout_ms) {
  pollfd p{sock, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    if ((p.revents & events) == 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return -1;
    return r;
  }
}

int millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// A socket stream that hands out at most the head budget until the blank
// line that ends the head, then at most the body budget.
class BoundedStream final : public httplib::Stream {
 public:
  BoundedStream(socket_t sock, ConnectionLimits limits, int read_ms, int write_ms)
      : sock_(sock), limits_(limits), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override { return begin_ < end_ || poll_one(sock_, POLLIN, read_ms_) > 0; }
  bool is_writable() const override { return poll_one(sock_, POLLOUT, write_ms_) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    const std::size_t allowed = in_head_ ? limits_.head_bytes - used_ : limits_.body_bytes - used_;
    if (allowed == 0) return -1;
    size = std::min(size, allowed);
    if (begin_ == end_) {
      if (poll_one(sock_, POLLIN, read_ms_) <= 0) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    std::size_t n = std::min(size, end_ - begin_);
    const bool was_head = in_head_;
    if (in_head_) n = take_head(n);
    std::copy_n(buf_ + begin_, n, ptr);
    begin_ += n;
    // The body's budget starts after the head's last byte.
    used_ = was_head && !in_head_ ? 0 : used_ + n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  // How many of the next n bytes are head: all of them, or up to and
  // including the blank line that ends it.
  std::size_t take_head(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      tail_ = (tail_ << 8) | static_cast<unsigned char>(buf_[begin_ + i]);
      if (tail_ == 0x0d0a0d0au) {  // "\r\n\r\n"
        in_head_ = false;
        return i + 1;
      }
    }
    return n;
  }

  template <class F>
  void address(F get, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  socket_t sock_;
  ConnectionLimits limits_;
  int read_ms_, write_ms_;
  char buf_[4096];
  std::size_t begin_ = 0, end_ = 0;
  bool in_head_ = true;
  std::size_t used_ = 0;
  std::uint32_t tail_ = 0;
};

// Waits for the request's first byte, as httplib's own keep-alive wait does,
// giving up when the server stops.
bool wait_for_request(socket_t sock, time_t timeout_sec, const std::atomic<socket_t>& listener) {
  const auto end = Clock::now() + std::chrono::seconds(timeout_sec);
  while (listener != INVALID_SOCKET) {
    int r = poll_one(sock, POLLIN, kStopCheckMs);
    if (r != 0) return r > 0;
    if (Clock::now() >= end) return false;
  }
  return false;
}

void linger_close(socket_t sock, const std::atomic<socket_t>& listener) {
  ::shutdown(sock, SHUT_WR);
  const auto end = Clock::now() + kLingerTime;
  char sink[4096];
  std::size_t drained = 0;
  while (drained < kLingerBytes && Clock::now() < end) {
    int r = poll_one(sock, POLLIN, kStopCheckMs);
    if (r < 0) break;
    if (r == 0) {
      if (listener == INVALID_SOCKET) break;
      continue;
    }
    ssize_t n = ::recv(sock, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(sock);
}

}  // namespace

void BoundedServer::raise_listen_backlog(int backlog) {
  if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, backlog);
}

void BoundedServer::stop_listening() {
  // The loop and every connection's wait look at svr_sock_ and end once it
  // is invalid; the shutdown wakes an accept that waits.
  socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
  if (sock == INVALID_SOCKET) return;
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  if (wait_for_request(sock, keep_alive_timeout_sec_, svr_sock_)) {
    BoundedStream strm(sock, limits_, millis(read_timeout_sec_, read_timeout_usec_),
                       millis(write_timeout_sec_, write_timeout_usec_));
    bool closed = false;
    ok = process_request(strm, /*close_connection=*/true, closed, nullptr);
  }
  linger_close(sock, svr_sock_);
  return ok;
}

}  // namespace pmf::app::serve
