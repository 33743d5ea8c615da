// Hostile local peers: connections that idle or trickle, header floods,
// bodies left unread, and child processes started while a plug-in's
// connection is open. None of them may stall a caller with the token, grow
// the process, be read as a request, or reach a child.
#include "support/crowd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "bridge/body.hpp"
#include "bridge_fixture.hpp"
#include "platform/process_spawner.hpp"

namespace pmf::test {
namespace {

using namespace std::chrono_literals;
using Micros = std::chrono::microseconds;

// One call per connection, as a plug-in polls; a call the bridge does not
// answer within three seconds counts as three seconds.
std::vector<Micros> timed_calls(const BridgeClient& c, int n, std::chrono::milliseconds gap) {
  std::vector<Micros> out;
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    int status = 0;
    try {
      BridgeConnection conn(c.port(), 3s);
      status = conn.exchange(c.render(Request{.target = "/capabilities", .headers = {}, .body = std::nullopt})).status;
    } catch (const std::exception& e) {
      ADD_FAILURE() << "call " << i << ": " << e.what();
    }
    out.push_back(std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - t0));
    EXPECT_EQ(status, 200) << "call " << i;
    std::this_thread::sleep_for(gap);
  }
  return out;
}

// Everything the bridge sends on one connection until it closes it.
std::string send_and_read_to_end(int port, const std::string& bytes, std::chrono::seconds limit) {
  int fd = connect_loopback(port);
  std::string in;
  if (fd < 0) return in;
  std::size_t at = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, static_cast<short>(POLLIN | (at < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if ((p.revents & POLLOUT) && at < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0)
        at += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        at = bytes.size();
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        in.append(buf, static_cast<std::size_t>(n));
      else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        break;
    }
  }
  ::close(fd);
  return in;
}

std::size_t answers_in(const std::string& bytes) {
  std::size_t n = 0;
  for (auto at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

TEST_F(BridgeTest, SlowAndIdleConnectionsNeverDelayACallWithTheToken) {
  auto& c = start();
  const auto bound = crowd_bound(timed_calls(c, 9, 20ms));
  Crowd crowd({.port = c.port(), .idle = 200, .slow = 200});
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && crowd.open() < 400; ++i) std::this_thread::sleep_for(10ms);
    return crowd.open() >= 400;
  }());
  // Over seven seconds: past the bridge's head and idle limits, while the
  // crowd opens a new connection for each one the bridge drops.
  auto times = timed_calls(c, 35, 200ms);
  EXPECT_LT(quantile(times, kCrowdQuantile), bound)
      << "call at the quantile " << quantile(times, kCrowdQuantile).count() << " us, slowest "
      << quantile(times, 1.0).count() << " us, bound " << bound.count() << " us";
  EXPECT_GT(crowd.opened(), 400u) << "the bridge dropped none of the crowd";
}

// A plug-in with the token that sends its head and then trickles its body
// holds no worker while the body comes: more of them than the bridge has
// workers leave every call prompt.
TEST_F(BridgeTest, SlowBodiesWithTheTokenNeverDelayACall) {
  auto& c = start();
  const auto bound = crowd_bound(timed_calls(c, 9, 20ms));
  const std::string head = "POST /jobs/x/actions HTTP/1.1\r\nHost: 127.0.0.1\r\nx-pmf-bridge-token: " + c.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  Crowd crowd({.port = c.port(), .bodies = 150, .body_head = head});
  ASSERT_TRUE([&] {
    for (int i = 0; i < 1000 && crowd.open() < 150; ++i) std::this_thread::sleep_for(10ms);
    return crowd.open() >= 150;
  }());
  auto times = timed_calls(c, 10, 100ms);
  EXPECT_LT(quantile(times, kCrowdQuantile), bound)
      << "call at the quantile " << quantile(times, kCrowdQuantile).count() << " us, slowest "
      << quantile(times, 1.0).count() << " us, bound " << bound.count() << " us";
}

// Bodies with the token held at once stay within the bridge's bounds, per
// peer and in all: one that would pass a bound is told the bridge is busy,
// in its own answers' form, and calls go on being answered.
TEST_F(BridgeTest, BodiesWithTheTokenPastTheirBoundsAreToldTheBridgeIsBusy) {
  auto o = options();
  o.token_bodies = {.all = 10000, .per_peer = 7000};
  auto& c = start(std::move(o));
  const std::string head = "POST /jobs/x/actions HTTP/1.1\r\nHost: 127.0.0.1\r\nx-pmf-bridge-token: " + c.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n";
  std::vector<int> fds;
  // A call's answer comes after the bridge took what was sent before it.
  auto slow = [&](const char* from) {
    fds.push_back(connect_loopback(c.port(), from));
    const std::string bytes = head + "[" + std::string(3999, ' ');
    EXPECT_EQ(::send(fds.back(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(c.capabilities().status, 200);
  };
  const std::string busy =
      "\r\n\r\n{\"msg\":\"the application is busy with other requests, try again in a moment\",\"status\":\"failed\"}";
  // What the bridge answered, once its end is in (or the connection ends).
  auto answer_of = [&](int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; !got.ends_with("}") && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  };
  slow("127.0.0.1");
  slow("127.0.0.1");  // the peer past its 7000
  std::string first = answer_of(fds[1]);
  EXPECT_EQ(first.substr(0, 12), "HTTP/1.1 503") << first;
  EXPECT_NE(first.find("\r\nRetry-After: 1\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(busy)) << first;
  slow("127.0.0.2");
  slow("127.0.0.3");  // 12000 in all
  EXPECT_TRUE(answer_of(fds[3]).ends_with(busy));
  // A post with its body whole, and calls without one, are answered as ever.
  auto r = c.submit("");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["msg"], "scene_name is required");
  for (int fd : fds) ::close(fd);
}

TEST_F(BridgeTest, AHeaderFloodIsCutAtTheHeadCapWith431) {
  auto& c = start();
  const std::uint64_t before = resident_bytes();
  const FloodResult f = flood_headers(c.port(), 100u << 20);
  EXPECT_EQ(f.status, 431);
  EXPECT_TRUE(f.closed);
  // What the kernel's buffers take on top of the cap, not the flood.
  EXPECT_LT(f.sent, 16u << 20);
  EXPECT_LT(resident_bytes(), before + (50u << 20));
  EXPECT_EQ(c.capabilities().status, 200);
}

// A body the bridge refuses without reading it whole ends the connection
// after the answer: its rest is never taken for requests of their own.
TEST_F(BridgeTest, ARefusedBodyIsNeverReadAsFurtherRequests) {
  auto& c = start();
  std::string smuggled;
  while (smuggled.size() < (3u << 20))
    smuggled += "GET /capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\nx-pmf-bridge-token: " + c.token() + "\r\n\r\n";
  const std::string head = "POST /jobs/x/actions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", smuggled.size());
  const struct {
    const char* what;
    std::string bytes;
    int status;
  } rows[] = {
      {"chunked, over the cap",
       head + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + size + smuggled +
           "\r\n0\r\n\r\n",
       413},
      {"declared over the cap",
       head + "Content-Type: application/json\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" +
           smuggled,
       413},
      {"not JSON by its type",
       head + "Content-Type: text/plain\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       415},
  };
  for (const auto& r : rows) {
    const std::string got = send_and_read_to_end(c.port(), r.bytes, 20s);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(r.status)) << r.what;
    EXPECT_EQ(answers_in(got), 1u) << r.what << ": " << got.substr(0, 400);
  }
}

// The sockets of the process (and the kernel's view of whether each is a
// listener) whose local port is `port`.
std::vector<int> sockets_on_port(int port, bool listening) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    int accepting = 0;
    socklen_t alen = sizeof accepting;
    ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &alen);
    if (ntohs(a.sin_port) == port && (accepting != 0) == listening) out.push_back(fd);
  }
  return out;
}

TEST_F(BridgeTest, ChildProcessesInheritNoConnectionOfTheBridge) {
  auto& c = start();
  // A post whose body is still on its way: its connection is open in the
  // application while a child starts.
  int fd = connect_loopback(c.port());
  ASSERT_GE(fd, 0);
  const std::string head = "POST /jobs/x/actions HTTP/1.1\r\nHost: 127.0.0.1\r\nx-pmf-bridge-token: " + c.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n[1,";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::vector<int> accepted;
  for (int i = 0; i < 500 && accepted.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    accepted = sockets_on_port(c.port(), false);
    // The test's own end of the connection has the bridge's port as its
    // peer, not as its local port.
  }
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_TRUE(::fcntl(accepted[0], F_GETFD) & FD_CLOEXEC);
  for (int l : sockets_on_port(c.port(), true)) EXPECT_TRUE(::fcntl(l, F_GETFD) & FD_CLOEXEC);

  std::string listing;
  platform::ChildRun run;
  run.argv = {"/bin/ls", "-l", "/proc/self/fd"};
  run.time_limit = 20s;
  run.on_output = [&](std::string_view chunk) {
    listing.append(chunk);
    return true;
  };
  const auto exit = platform::run_child(run);
  ASSERT_EQ(exit.exit_status, std::optional<int>(0)) << exit.spawn_error;
  EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
  ::close(fd);
}

}  // namespace
}  // namespace pmf::test
