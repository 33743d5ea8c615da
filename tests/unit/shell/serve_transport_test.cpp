#include "app/serve_transport.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <variant>

#include "command/ipc_protocol.hpp"
#include "support/crowd.hpp"
#include "support/test_child.hpp"
#include "util/json.hpp"

using pmf::app::serve::Access;
using pmf::app::serve::check_access;
using pmf::app::serve::RequestFacts;
using pmf::app::serve::ServeOptions;
using pmf::app::serve::ServeTransport;

TEST(ServeAccess, OnlyThisLoopbackOriginWithTheTokenGetsIn) {
  constexpr int port = 4321;
  const std::string token = "t0ken";
  struct Case {
    const char* what;
    RequestFacts facts;
    bool needs_token;
    Access want;
  };
  using O = std::optional<std::string_view>;
  const Case cases[] = {
      {"page asset", {O("127.0.0.1:4321"), {}, {}, {}}, false, Access::allowed},
      {"localhost name", {O("localhost:4321"), O("http://localhost:4321"), {}, O("t0ken")}, true, Access::allowed},
      {"same-origin call",
       {O("127.0.0.1:4321"), O("http://127.0.0.1:4321"), O("same-origin"), O("t0ken")},
       true,
       Access::allowed},
      {"no host", {{}, {}, {}, O("t0ken")}, true, Access::bad_host},
      {"rebinding host", {O("evil.example:4321"), {}, {}, O("t0ken")}, false, Access::bad_host},
      {"other port", {O("127.0.0.1:4322"), {}, {}, {}}, false, Access::bad_host},
      {"foreign origin", {O("127.0.0.1:4321"), O("http://evil.example"), {}, O("t0ken")}, true, Access::bad_origin},
      {"https origin", {O("127.0.0.1:4321"), O("https://127.0.0.1:4321"), {}, O("t0ken")}, true, Access::bad_origin},
      {"opaque origin", {O("127.0.0.1:4321"), O("null"), {}, O("t0ken")}, true, Access::bad_origin},
      {"cross-site fetch", {O("127.0.0.1:4321"), {}, O("cross-site"), O("t0ken")}, true, Access::bad_origin},
      {"no token", {O("127.0.0.1:4321"), O("http://127.0.0.1:4321"), {}, {}}, true, Access::bad_token},
      {"wrong token", {O("127.0.0.1:4321"), {}, {}, O("t0kem")}, true, Access::bad_token},
      {"token prefix", {O("127.0.0.1:4321"), {}, {}, O("t0ke")}, true, Access::bad_token},
      {"token longer", {O("127.0.0.1:4321"), {}, {}, O("t0ken!")}, true, Access::bad_token},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_access(c.facts, token, port, c.needs_token), c.want) << c.what;
  }
  // An empty server token never matches, not even an empty one.
  EXPECT_EQ(check_access({O("127.0.0.1:1"), {}, {}, O("")}, "", 1, true), Access::bad_token);
}

namespace {

using pmf::command::ipc::BadCallMessage;
using pmf::command::ipc::CallMessage;

// Calls held by on_call until released, to see how many got a worker.
struct HeldCalls {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  bool released = false;
};

// A transport whose calls answer with the call's own id and command (a call
// that cannot be read, with its reason), and whose page is one HTML asset
// with a policy. With `held`, every call waits until the calls are released.
struct Served {
  HeldCalls* held;
  ServeTransport transport;
  explicit Served(HeldCalls* hold = nullptr, pmf::util::http::BodyBound bodies = {})
      : held(hold), transport([this, bodies] {
          ServeOptions o;
          o.call_bodies = bodies;
          o.assets = [](std::string_view path) -> std::optional<pmf::platform::PageResource> {
            std::string body = "<html>" + std::string(path) + "</html>";
            return pmf::platform::PageResource{{body.begin(), body.end()}, "text/html", "default-src 'self'"};
          };
          o.on_call = [this](const std::string& client, std::variant<CallMessage, BadCallMessage> call,
                             std::function<void(std::string)> answer) {
            if (auto* bad = std::get_if<BadCallMessage>(&call)) {
              if (!bad->id) return answer("");
              return answer(pmf::command::ipc::answer_message(*bad->id, false, pmf::command::ipc::rejection(*bad)));
            }
            auto c = std::get<CallMessage>(std::move(call));
            std::string text =
                pmf::util::Json{{"kind", "answer"}, {"id", c.id}, {"ok", true}, {"value", client + ":" + c.cmd}}.dump();
            if (!held) return answer(std::move(text));
            std::thread([h = held, text, answer] {
              std::unique_lock lk(h->mu);
              ++h->arrived;
              h->cv.notify_all();
              h->cv.wait(lk, [&] { return h->released; });
              lk.unlock();
              answer(text);
            }).detach();
          };
          return o;
        }()) {
    transport.start();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", transport.port());
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(transport.port()); }
};

// One loopback connection driven byte by byte, for what a browser never sends.
struct Raw {
  int fd = -1;
  std::string got;
  explicit Raw(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Generous limits: they only keep a broken server from hanging the test.
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  bool send_all(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads until `want` shows up (true) or the connection ends (false).
  bool read_until(std::string_view want) {
    char buf[4096];
    while (got.find(want) == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // True when the peer ends the connection (rather than the read limit).
  bool read_to_end() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
      if (n < 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
};

std::string stream_request(const Served& s, const std::string& client) {
  return "GET /__pmf/stream?token=" + s.transport.token() + "&client=" + client +
         " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.transport.port()) + "\r\n\r\n";
}

}  // namespace

TEST(ServeTransport, ServesThePageWithItsPolicyAndRefusesForeignHosts) {
  Served s;
  EXPECT_EQ(s.transport.url(), s.origin() + "/?token=" + s.transport.token());
  EXPECT_GE(s.transport.token().size(), 32u);
  auto cli = s.client();
  auto page = cli.Get("/jobs");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<html>/jobs</html>");
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");

  auto rebound = cli.Get("/", {{"Host", "evil.example:" + std::to_string(s.transport.port())}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
}

// A stop (or the destructor) that comes before the accept loop has begun
// still ends it, and a stopped transport no longer accepts connections.
TEST(ServeTransport, StopRightAfterStartEndsTheAcceptLoop) {
  for (int round = 0; round < 20; ++round) {
    Served s;
    if (round % 2 == 0) continue;  // the destructor stops it
    const int port = s.transport.port();
    s.transport.stop();
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(std::chrono::seconds(5));
    EXPECT_FALSE(cli.Get("/")) << "round " << round;
  }
}

TEST(ServeTransport, InvokeNeedsTheTokenAndTheOwnOrigin) {
  Served s;
  auto cli = s.client();
  const std::string body = R"({"client":"c1","call":{"id":7,"cmd":"os_platform","args":{}}})";
  const httplib::Headers good{{"x-pmf-token", s.transport.token()}, {"Origin", s.origin()}};

  auto ok = cli.Post("/__pmf/invoke", good, body, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(pmf::util::Json::parse(ok->body),
            pmf::util::Json::parse(R"({"kind":"answer","id":7,"ok":true,"value":"c1:os_platform"})"));

  struct Case {
    const char* what;
    httplib::Headers headers;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"no token", {{"Origin", s.origin()}}, body, 403},
      {"wrong token", {{"x-pmf-token", "nope"}, {"Origin", s.origin()}}, body, 403},
      {"other origin", {{"x-pmf-token", s.transport.token()}, {"Origin", "http://evil.example"}}, body, 403},
      {"not json", good, "{", 400},
      {"call not an object", good, R"({"client":"c1","call":"x"})", 400},
      {"no client", good, R"({"call":{"id":1,"cmd":"x"}})", 400},
      {"unanswerable call", good, R"({"client":"c1","call":{"cmd":"x"}})", 400},
  };
  for (const auto& c : cases) {
    auto r = cli.Post("/__pmf/invoke", c.headers, c.body, "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }
}

TEST(ServeTransport, StreamCarriesQueuedAndLaterMessagesToItsClientOnly) {
  Served s;
  EXPECT_TRUE(s.transport.send("c1", R"({"kind":"channel","channel":1,"message":"early"})", 0));
  EXPECT_TRUE(s.transport.send("c2", R"({"kind":"channel","channel":1,"message":"other"})", 0));

  auto cli = s.client();
  std::string refused_body;
  auto refused = cli.Get("/__pmf/stream?token=wrong&client=c1");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);

  std::string got;
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    s.transport.broadcast(R"({"kind":"event","event":"e","payload":null})");
  });
  auto r = cli.Get("/__pmf/stream?token=" + s.transport.token() + "&client=c1", [&](const char* data, std::size_t n) {
    got.append(data, n);
    return got.find("\"event\"") == std::string::npos;  // stop after the event
  });
  later.join();
  EXPECT_NE(got.find("data: {\"kind\":\"channel\",\"channel\":1,\"message\":\"early\"}\n\n"), std::string::npos) << got;
  EXPECT_NE(got.find("data: {\"kind\":\"event\",\"event\":\"e\",\"payload\":null}\n\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("other"), std::string::npos) << got;

  // The stream ended: channels made before it reach nothing any more (the
  // page drops them when its stream breaks); those made after it do. The
  // server learns of the end from a write to the stream that fails (the
  // first ones may still fit in the socket's buffer).
  for (int i = 0; i < 500 && s.transport.streams_ended("c1") == 0; ++i) {
    s.transport.send("c1", R"({"kind":"channel","channel":1,"message":"into the void"})", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(s.transport.streams_ended("c1"), 1u);
  EXPECT_FALSE(s.transport.send("c1", R"({"kind":"channel","channel":1,"message":"late"})", 0));
  EXPECT_TRUE(s.transport.send("c1", R"({"kind":"channel","channel":2,"message":"new"})", 1));
  EXPECT_TRUE(s.transport.send("c2", R"({"kind":"channel","channel":1,"message":"still"})", 0));
}

TEST(ServeTransport, DeepJsonIsAnsweredWithoutBeingFollowed) {
  Served s;
  auto cli = s.client();
  const httplib::Headers good{{"x-pmf-token", s.transport.token()}, {"Origin", s.origin()}};
  auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string too_deep =
      R"({"kind":"answer","id":8,"ok":false,"value":"call message nests deeper than 512 levels"})";
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;  // empty: not looked at
  };
  const Case cases[] = {
      {"deep arguments", R"({"client":"c1","call":{"id":8,"cmd":"x","args":{"v":)" + arrays(100'000) + "}}}", 200,
       too_deep},
      {"deep member beside the call", R"({"client":"c1","junk":)" + arrays(100'000) + R"(,"call":{"id":8,"cmd":"x"}})",
       200, too_deep},
      {"deep call", R"({"client":"c1","call":)" + arrays(100'000) + "}", 400, ""},
      {"arguments within the bound", R"({"client":"c1","call":{"id":9,"cmd":"x","args":{"v":)" + arrays(500) + "}}}",
       200, R"({"kind":"answer","id":9,"ok":true,"value":"c1:x"})"},
  };
  for (const auto& c : cases) {
    auto r = cli.Post("/__pmf/invoke", good, c.body, "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (!c.answer.empty()) {
      EXPECT_EQ(pmf::util::Json::parse(r->body), pmf::util::Json::parse(c.answer)) << c.what;
    }
  }
}

// A call over one message comes as pieces, each but the last taken with 204;
// a body over the bound is answered with the code the page words.
TEST(ServeTransport, ACallOverOneMessageComesInPiecesAndABodyOverTheBoundIsToldWhy) {
  Served s;
  auto cli = s.client();
  const httplib::Headers good{{"x-pmf-token", s.transport.token()}, {"Origin", s.origin()}};
  const std::string text =
      pmf::util::Json{{"id", 5}, {"cmd", "upload_start"}, {"args", {{"v", std::string(5 << 20, 'v')}}}}.dump();
  const std::size_t half = text.size() / 2;
  for (std::size_t k = 0; k < 2; ++k) {
    pmf::util::Json piece = {
        {"id", 5}, {"piece", k}, {"pieces", 2}, {"text", text.substr(k * half, k ? text.npos : half)}};
    auto r =
        cli.Post("/__pmf/invoke", good, pmf::util::Json{{"client", "c1"}, {"call", piece}}.dump(), "application/json");
    ASSERT_TRUE(r) << "piece " << k;
    EXPECT_EQ(r->status, k == 0 ? 204 : 200);
    if (k == 1) {
      EXPECT_EQ(pmf::util::Json::parse(r->body),
                pmf::util::Json::parse(R"({"kind":"answer","id":5,"ok":true,"value":"c1:upload_start"})"));
    }
  }

  Raw raw(s.transport.port());
  ASSERT_GE(raw.fd, 0);
  ASSERT_TRUE(raw.send_all("POST /__pmf/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.transport.port()) +
                           "\r\nx-pmf-token: " + s.transport.token() + "\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(64 * pmf::app::serve::kMaxCallBodyBytes) + "\r\n\r\n"));
  EXPECT_TRUE(raw.read_until("\"shell.call-too-large\"")) << raw.got;
  EXPECT_EQ(raw.got.substr(0, 12), "HTTP/1.1 413");
}

TEST(ServeTransport, CallsKeepTheirWorkersWhileEveryStreamIsOpen) {
  using pmf::app::serve::kCallWorkers;
  using pmf::app::serve::kMaxEventStreams;
  HeldCalls held;
  Served s(&held);
  // Three times the streams allowed: each one past the limit ends the oldest.
  std::vector<std::unique_ptr<Raw>> streams;
  for (std::size_t i = 0; i < 3 * kMaxEventStreams; ++i) {
    auto& r = streams.emplace_back(std::make_unique<Raw>(s.transport.port()));
    ASSERT_TRUE(r->send_all(stream_request(s, "page" + std::to_string(i))));
    ASSERT_TRUE(r->read_until(": open\n\n")) << "stream " << i << ": " << r->got;
    if (i >= kMaxEventStreams) {
      auto& oldest = streams[i - kMaxEventStreams];
      ASSERT_TRUE(oldest->read_to_end()) << "stream " << i - kMaxEventStreams << " was not ended";
      EXPECT_NE(oldest->got.find("\r\n0\r\n\r\n"), std::string::npos) << "ended cleanly";
      oldest.reset();
    }
  }
  // With the newest streams open, as many calls as there are call workers
  // are all taken up at once.
  std::vector<std::thread> callers;
  std::vector<int> status(kCallWorkers, 0);
  for (std::size_t i = 0; i < kCallWorkers; ++i) {
    callers.emplace_back([&, i] {
      auto cli = s.client();
      auto r = cli.Post("/__pmf/invoke", {{"x-pmf-token", s.transport.token()}},
                        R"({"client":"c","call":{"id":)" + std::to_string(i) + R"(,"cmd":"x"}})", "application/json");
      status[i] = r ? r->status : -1;
    });
  }
  {
    std::unique_lock lk(held.mu);
    const bool all = held.cv.wait_for(lk, std::chrono::seconds(120), [&] { return held.arrived == kCallWorkers; });
    EXPECT_TRUE(all) << held.arrived << " of " << kCallWorkers << " calls taken up";
    held.released = true;
  }
  held.cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), static_cast<long>(kCallWorkers));
  // And the streams still listen.
  s.transport.broadcast(R"({"kind":"event","event":"e","payload":null})");
  for (std::size_t i = 2 * kMaxEventStreams; i < streams.size(); ++i)
    EXPECT_TRUE(streams[i]->read_until("\"event\":\"e\"")) << "stream " << i;
}

namespace {

using Micros = std::chrono::microseconds;

// Calls with the token, one connection each; a call not answered within
// three seconds counts as three seconds.
std::vector<Micros> timed_calls(Served& s, int n, std::chrono::milliseconds gap) {
  std::vector<Micros> out;
  for (int i = 0; i < n; ++i) {
    httplib::Client cli("127.0.0.1", s.transport.port());
    cli.set_connection_timeout(std::chrono::seconds(3));
    cli.set_read_timeout(std::chrono::seconds(3));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = cli.Post("/__pmf/invoke", {{"x-pmf-token", s.transport.token()}},
                      R"({"client":"c","call":{"id":)" + std::to_string(i) + R"(,"cmd":"x"}})", "application/json");
    out.push_back(std::chrono::duration_cast<Micros>(std::chrono::steady_clock::now() - t0));
    EXPECT_TRUE(r && r->status == 200) << "call " << i;
    std::this_thread::sleep_for(gap);
  }
  return out;
}

// Stream requests with the token, each of its own page, that never read
// what the server sends: each connection is dropped and opened again after
// five seconds, whatever became of its request.
class StreamCrowd {
 public:
  StreamCrowd(const Served& s, std::size_t n)
      : thread_([this, &s, n] {
          using Clock = std::chrono::steady_clock;
          std::vector<std::pair<int, Clock::time_point>> open;
          std::size_t serial = 0;
          while (!stop_) {
            const auto now = Clock::now();
            for (auto it = open.begin(); it != open.end();) {
              if (now - it->second < std::chrono::seconds(5)) {
                ++it;
                continue;
              }
              ::close(it->first);
              it = open.erase(it);
            }
            while (open.size() < n && !stop_) {
              int fd = pmf::test::connect_loopback(s.transport.port());
              if (fd < 0) break;
              const std::string req = stream_request(s, "crowd" + std::to_string(serial++));
              ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
              open.emplace_back(fd, Clock::now());
              ++opened_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          for (auto& [fd, _] : open) ::close(fd);
        }) {}
  ~StreamCrowd() {
    stop_ = true;
    thread_.join();
  }
  std::uint64_t opened() const { return opened_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> opened_{0};
  std::thread thread_;
};

}  // namespace

TEST(ServeTransport, SlowAndIdleConnectionsNeverDelayACall) {
  Served s;
  const auto bound = pmf::test::crowd_bound(timed_calls(s, 9, std::chrono::milliseconds(20)));
  pmf::test::Crowd crowd({.port = s.transport.port(), .idle = 200, .slow = 200});
  for (int i = 0; i < 1000 && crowd.open() < 400; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(crowd.open(), 400u);
  // Over seven seconds: past the head and idle limits, while the crowd
  // opens a new connection for each one the server drops.
  auto times = timed_calls(s, 35, std::chrono::milliseconds(200));
  EXPECT_LT(pmf::test::quantile(times, pmf::test::kCrowdQuantile), bound)
      << "call at the quantile " << pmf::test::quantile(times, pmf::test::kCrowdQuantile).count() << " us, slowest "
      << pmf::test::quantile(times, 1.0).count() << " us, bound " << bound.count() << " us";
  EXPECT_GT(crowd.opened(), 400u) << "the server dropped none of the crowd";
}

// Calls with the token whose bodies trickle hold no call worker while the
// body comes: more of them than there are call workers leave every call
// prompt.
TEST(ServeTransport, SlowBodiesWithTheTokenNeverDelayACall) {
  Served s;
  const auto bound = pmf::test::crowd_bound(timed_calls(s, 9, std::chrono::milliseconds(20)));
  const std::string head = "POST /__pmf/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.transport.port()) +
                           "\r\nx-pmf-token: " + s.transport.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n";
  const std::size_t n = 2 * pmf::app::serve::kCallWorkers;
  pmf::test::Crowd crowd({.port = s.transport.port(), .bodies = n, .body_head = head});
  for (int i = 0; i < 1000 && crowd.open() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(crowd.open(), n);
  auto times = timed_calls(s, 10, std::chrono::milliseconds(100));
  EXPECT_LT(pmf::test::quantile(times, pmf::test::kCrowdQuantile), bound)
      << "call at the quantile " << pmf::test::quantile(times, pmf::test::kCrowdQuantile).count() << " us, slowest "
      << pmf::test::quantile(times, 1.0).count() << " us, bound " << bound.count() << " us";
}

// Call bodies held at once stay within the server's bounds: one that
// would pass a bound is answered 503 with an error the page words, and a
// call sent whole is answered as ever.
TEST(ServeTransport, CallBodiesPastTheirBoundsAreToldTheServerIsBusy) {
  Served s(nullptr, {.all = 10000, .per_peer = 7000});
  const std::string head = "POST /__pmf/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.transport.port()) +
                           "\r\nx-pmf-token: " + s.transport.token() +
                           "\r\nContent-Type: application/json\r\nContent-Length: 5000\r\n\r\n";
  auto call = [&] {
    auto r = s.client().Post("/__pmf/invoke", {{"x-pmf-token", s.transport.token()}},
                             R"({"client":"c","call":{"id":1,"cmd":"x"}})", "application/json");
    return r ? r->status : 0;
  };
  std::vector<std::unique_ptr<Raw>> slow;
  // A call's answer comes after the server took what was sent before it.
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<Raw>(s.transport.port()));
    ASSERT_TRUE(slow.back()->send_all(head + "{" + std::string(3999, ' ')));
    ASSERT_EQ(call(), 200);
  }
  ASSERT_TRUE(slow[1]->read_until("\"retryAfterSecs\":1}"));
  const std::string& got = slow[1]->got;
  EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 503") << got;
  EXPECT_NE(got.find("\r\nRetry-After: 1\r\n"), std::string::npos) << got;
  const auto body = pmf::util::Json::parse(got.substr(got.find("\r\n\r\n") + 4));
  EXPECT_EQ(body["code"], "shell.busy");
  EXPECT_EQ(body["retryAfterSecs"], 1);
  EXPECT_EQ(call(), 200);
}

// The page's kept-alive connection is no stranger's: idle strangers far
// past the waiting cap, and the crowd's new ones, never push it out.
TEST(ServeTransport, ThePagesKeptConnectionOutlastsIdleStrangers) {
  Served s;
  Raw page(s.transport.port());
  auto call = [&](int id) {
    const std::string body = R"({"client":"c","call":{"id":)" + std::to_string(id) + R"(,"cmd":"x"}})";
    page.got.clear();
    return page.send_all("POST /__pmf/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.transport.port()) +
                         "\r\nx-pmf-token: " + s.transport.token() +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body) &&
           page.read_until(R"("value":"c:x"})");
  };
  int id = 0;
  ASSERT_TRUE(call(++id));
  pmf::test::Crowd crowd({.port = s.transport.port(), .idle = 400});
  // A second between calls (well within the idle limit): hundreds of
  // strangers arrive meanwhile, each past the cap dropping the oldest.
  int after_drops = 0;
  for (int i = 0; i < 60 && after_drops < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    after_drops += crowd.opened() > 600;
    ASSERT_TRUE(call(++id)) << "call " << id << " found its connection closed";
  }
  EXPECT_EQ(after_drops, 3) << "the server dropped no stranger";
}

TEST(ServeTransport, StreamsOpeningWithoutPauseNeverDelayACall) {
  Served s;
  const auto bound = pmf::test::crowd_bound(timed_calls(s, 9, std::chrono::milliseconds(20)));
  StreamCrowd streams(s, 600);
  for (int i = 0; i < 1000 && streams.opened() < 1200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto times = timed_calls(s, 25, std::chrono::milliseconds(100));
  EXPECT_LT(pmf::test::quantile(times, pmf::test::kCrowdQuantile), bound)
      << "call at the quantile " << pmf::test::quantile(times, pmf::test::kCrowdQuantile).count() << " us, slowest "
      << pmf::test::quantile(times, 1.0).count() << " us, bound " << bound.count() << " us";
}

// A page holds one stream: its reconnect ends the stream it left behind,
// while another page's stream stays.
TEST(ServeTransport, ANewStreamOfAClientEndsItsOlderOne) {
  Served s;
  Raw other(s.transport.port()), first(s.transport.port()), second(s.transport.port());
  ASSERT_TRUE(other.send_all(stream_request(s, "other")));
  ASSERT_TRUE(other.read_until(": open\n\n"));
  ASSERT_TRUE(first.send_all(stream_request(s, "page")));
  ASSERT_TRUE(first.read_until(": open\n\n"));
  ASSERT_TRUE(second.send_all(stream_request(s, "page")));
  ASSERT_TRUE(second.read_until(": open\n\n"));
  ASSERT_TRUE(first.read_to_end()) << "the older stream was not ended";
  EXPECT_NE(first.got.find("\r\n0\r\n\r\n"), std::string::npos);
  s.transport.broadcast(R"({"kind":"event","event":"e","payload":null})");
  EXPECT_TRUE(second.read_until("\"event\":\"e\""));
  EXPECT_TRUE(other.read_until("\"event\":\"e\""));
}

// The checks see the fields as sent: a token with trailing white space or
// written percent-encoded is another token; HTTP/1.1 asks for one Host.
TEST(ServeTransport, HeadChecksSeeTheFieldsAsSent) {
  Served s;
  const std::string token = s.transport.token();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.transport.port()) + "\r\n";
  char first[4];
  std::snprintf(first, sizeof first, "%%%02X", static_cast<unsigned char>(token[0]));
  const std::string body = R"({"client":"c1","call":{"id":7,"cmd":"x","args":{}}})";
  auto invoke = [&](const std::string& fields) {
    return "POST /__pmf/invoke HTTP/1.1\r\n" + fields +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  const struct {
    const char* what;
    std::string bytes;
    const char* status;
  } rows[] = {
      {"the token", invoke(host + "x-pmf-token: " + token + "\r\n"), "200"},
      {"a trailing space", invoke(host + "x-pmf-token: " + token + " \r\n"), "403"},
      {"percent-encoded", invoke(host + "x-pmf-token: " + first + token.substr(1) + "\r\n"), "403"},
      {"no Host", invoke("x-pmf-token: " + token + "\r\n"), "400"},
      {"two Hosts", invoke(host + host + "x-pmf-token: " + token + "\r\n"), "400"},
      {"a stream with the token as its query", stream_request(s, "q"), "200"},
  };
  for (const auto& r : rows) {
    Raw raw(s.transport.port());
    ASSERT_TRUE(raw.send_all(r.bytes)) << r.what;
    raw.read_until("\r\n\r\n");
    EXPECT_EQ(raw.got.substr(0, 12), std::string("HTTP/1.1 ") + r.status) << r.what << ": " << raw.got;
  }
  const auto flood = pmf::test::flood_headers(s.transport.port(), 100u << 20);
  EXPECT_EQ(flood.status, 431);
  EXPECT_TRUE(flood.closed);
  EXPECT_LT(flood.sent, 16u << 20);
}

namespace {

constexpr const char* kChildEnv = "PMF_SERVE_TRANSPORT_CHILD";

long peak_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

}  // namespace

// The server in a process of its own, so that its peak memory is its own:
// hostile requests each offer far more than a call may be, and each is
// refused, or cut off, before the server reads more than its limits.
TEST(ServeTransport, HostileRequestsAreRefusedBeforeTheirBodiesAreRead) {
  int port_pipe[2];
  ASSERT_EQ(::pipe(port_pipe), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The read end goes first: it may be fd 3 itself.
  posix_spawn_file_actions_addclose(&fa, port_pipe[0]);
  posix_spawn_file_actions_adddup2(&fa, port_pipe[1], 3);
  const pid_t pid = pmf::test::spawn_test_child("ServeTransportChild.*", kChildEnv, "1", &fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(port_pipe[1]);
  ASSERT_GT(pid, 0);
  char text[16] = {};
  ASSERT_GT(::read(port_pipe[0], text, sizeof text - 1), 0) << "the child did not start its server";
  ::close(port_pipe[0]);
  const int port = std::atoi(text);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const long before = peak_rss_kib(pid);

  const std::string plain(64 * 1024, 'a');
  const std::string chunk = "10000\r\n" + plain + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    const std::string* filler;
    const char* status;  // nullptr: the connection is only cut
  };
  const std::string gib = "Content-Length: 1073741824\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string tok = "x-pmf-token: child-token\r\n";
  const Case cases[] = {
      {"no token, 1 GiB", "POST /__pmf/invoke HTTP/1.1\r\nHost: " + host + "\r\n" + gib + "\r\n", &plain, "403"},
      {"no token, chunked", "POST /__pmf/invoke HTTP/1.1\r\nHost: " + host + "\r\n" + chunked + "\r\n", &chunk, "403"},
      {"foreign host", "POST /__pmf/invoke HTTP/1.1\r\nHost: evil.example\r\n" + tok + gib + "\r\n", &plain, "403"},
      {"foreign origin",
       "POST /__pmf/invoke HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example\r\n" + tok + chunked + "\r\n",
       &chunk, "403"},
      {"token, 1 GiB", "POST /__pmf/invoke HTTP/1.1\r\nHost: " + host + "\r\n" + tok + gib + "\r\n", &plain, "413"},
      {"token, endless chunks", "POST /__pmf/invoke HTTP/1.1\r\nHost: " + host + "\r\n" + tok + chunked + "\r\n",
       &chunk, "413"},
      {"body to a page path", "POST /index.html HTTP/1.1\r\nHost: " + host + "\r\n" + gib + "\r\n", &plain, "405"},
      {"body with a page request", "GET / HTTP/1.1\r\nHost: " + host + "\r\n" + chunked + "\r\n", &chunk, "400"},
      {"endless request line", "GET /", &plain, nullptr},
      {"endless header", "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Long: ", &plain, nullptr},
  };
  // Far more than any limit: a server that read it all would show it.
  constexpr std::size_t kOffered = 256u << 20;
  for (const auto& c : cases) {
    Raw r(port);
    ASSERT_GE(r.fd, 0) << c.what;
    std::thread reader([&] { r.read_to_end(); });
    std::size_t sent = 0;
    if (r.send_all(c.head)) {
      while (sent < kOffered && r.send_all(*c.filler)) sent += c.filler->size();
    }
    reader.join();
    EXPECT_LT(sent, kOffered / 4) << c.what << ": the server went on reading";
    if (c.status) {
      EXPECT_EQ(r.got.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.what << ": " << r.got;
    }
  }
  const long after = peak_rss_kib(pid);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_GT(before, 0);
  // ThreadSanitizer's shadow memory multiplies whatever the server touches;
  // reading the offered bodies would still be far above either limit.
#if defined(__SANITIZE_THREAD__)
  constexpr long kGrowthKib = 192 * 1024;
#else
  constexpr long kGrowthKib = 64 * 1024;
#endif
  EXPECT_LT(after - before, kGrowthKib) << "peak memory grew from " << before << " KiB to " << after << " KiB";
}

TEST(ServeTransportChild, ServesUntilKilled) {
  if (std::getenv(kChildEnv) == nullptr) GTEST_SKIP() << "runs only as the child above";
  ServeOptions o;
  o.token = "child-token";
  o.assets = [](std::string_view) { return std::optional<pmf::platform::PageResource>(); };
  o.on_call = [](const std::string&, std::variant<CallMessage, BadCallMessage>,
                 std::function<void(std::string)> answer) { answer(""); };
  ServeTransport t(std::move(o));
  t.start();
  const std::string port = std::to_string(t.port()) + " ";
  if (::write(3, port.data(), port.size()) != static_cast<ssize_t>(port.size())) std::_Exit(2);
  ::close(3);
  for (;;) ::pause();
}
