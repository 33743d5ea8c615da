// The loopback servers' own reading of request heads, and their connection
// handling: deadlines, caps, lanes, keep-alive and what a refused body does
// to its connection.
#include "util/http/loopback_server.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "support/crowd.hpp"

namespace pmf::util::http {
namespace {

using namespace std::chrono_literals;

RawHead parsed(std::string_view head) {
  auto r = parse_raw_head(head);
  if (auto* refusal = std::get_if<HeadRefusal>(&r)) {
    ADD_FAILURE() << refusal->status << " " << refusal->reason << " for " << head;
    return {};
  }
  return std::get<RawHead>(r);
}

TEST(RawHead, FieldsAreKeptAsSent) {
  RawHead h = parsed(
      "\r\nPOST /jobs/a%2Fb?x=%41 HTTP/1.1\r\nHost: 127.0.0.1:2546\r\nX-Token: abc \r\nX-Empty:\r\n"
      "X-Pct: %39z\r\nX-Tab:\t v\t\r\nx-token: second\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/jobs/a%2Fb?x=%41");
  EXPECT_EQ(h.version, "HTTP/1.1");
  EXPECT_EQ(h.first("X-TOKEN"), std::optional<std::string_view>("abc "));
  EXPECT_EQ(h.count("x-token"), 2u);
  EXPECT_EQ(h.first("x-empty"), std::optional<std::string_view>(""));
  EXPECT_EQ(h.first("x-pct"), std::optional<std::string_view>("%39z"));
  EXPECT_EQ(h.first("x-tab"), std::optional<std::string_view>("v\t"));
  EXPECT_EQ(h.first("x-missing"), std::nullopt);
  EXPECT_EQ(h.content_length, std::optional<std::uint64_t>(0));
}

TEST(RawHead, FramingAndConnection) {
  const struct {
    std::string fields;
    std::string version;
    std::optional<std::uint64_t> length;
    bool chunked, close;
  } rows[] = {
      {"", "HTTP/1.1", std::nullopt, false, false},
      {"Content-Length: 12\r\n", "HTTP/1.1", 12, false, false},
      {"Content-Length: 5, 5\r\nContent-Length: 5\r\n", "HTTP/1.1", 5, false, false},
      {"Transfer-Encoding: Chunked \r\n", "HTTP/1.1", std::nullopt, true, false},
      {"Connection: keep-alive, Close\r\n", "HTTP/1.1", std::nullopt, false, true},
      {"", "HTTP/1.0", std::nullopt, false, true},
      {"Connection: keep-alive\r\n", "HTTP/1.0", std::nullopt, false, false},
  };
  for (const auto& r : rows) {
    RawHead h = parsed("GET / " + r.version + "\r\nHost: h\r\n" + r.fields + "\r\n");
    EXPECT_EQ(h.content_length, r.length) << r.fields;
    EXPECT_EQ(h.chunked, r.chunked) << r.fields;
    EXPECT_EQ(h.wants_close, r.close) << r.fields << r.version;
  }
  // HTTP/1.0 may leave Host out.
  EXPECT_EQ(parsed("GET / HTTP/1.0\r\n\r\n").count("host"), 0u);
}

TEST(RawHead, RefusalsTable) {
  const std::string host = "Host: 127.0.0.1\r\n";
  const struct {
    const char* what;
    std::string head;
    int status;
  } rows[] = {
      {"no Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
      {"Host with a byte above 0x7F", "GET / HTTP/1.1\r\nHost: \xc3\xa9vil\r\n\r\n", 400},
      {"Host with a blank inside", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with a control byte", "GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", 400},
      {"bare LF", "GET / HTTP/1.1\n" + host + "\n", 400},
      {"bare CR in a value", "GET / HTTP/1.1\r\n" + host + "X: a\rb\r\n\r\n", 400},
      {"NUL in a value", "GET / HTTP/1.1\r\n" + host + std::string("X: a\0b\r\n\r\n", 10), 400},
      {"folded line", "GET / HTTP/1.1\r\n" + host + "X: a\r\n b\r\n\r\n", 400},
      {"blank before the colon", "GET / HTTP/1.1\r\n" + host + "X : a\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\n" + host + "X\r\n\r\n", 400},
      {"two lengths", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"a length that is no number", "POST / HTTP/1.1\r\n" + host + "Content-Length: -1\r\n\r\n", 400},
      {"a length past 18 digits", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1234567890123456789\r\n\r\n", 400},
      {"length and chunked", "POST / HTTP/1.1\r\n" + host + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       400},
      {"another coding", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"two codings", "POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       501},
      {"HTTP/2", "GET / HTTP/2.0\r\n" + host + "\r\n", 505},
      {"no version", "GET /\r\n" + host + "\r\n", 400},
      {"two blanks", "GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a control byte in the target", "GET /\x7f HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a method that is no token", "G(T / HTTP/1.1\r\n" + host + "\r\n", 400},
      {"a long field", "GET / HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'x') + "\r\n\r\n", 431},
      {"a long target", "GET /" + std::string(9000, 'x') + " HTTP/1.1\r\n" + host + "\r\n", 414},
  };
  for (const auto& r : rows) {
    auto got = parse_raw_head(r.head);
    ASSERT_TRUE(std::holds_alternative<HeadRefusal>(got)) << r.what;
    EXPECT_EQ(std::get<HeadRefusal>(got).status, r.status) << r.what;
  }
}

// However the bytes arrive, the end is found once, where it is.
TEST(RawHead, TheEndIsFoundWhateverTheChunks) {
  const std::string head = "\r\nGET / HTTP/1.1\r\nHost: h\r\nX: \r\n\r\n";
  const std::string bytes = head + "BODY";
  ASSERT_EQ(find_head_end(bytes), std::optional<std::size_t>(head.size()));
  for (std::size_t step = 1; step <= 7; ++step) {
    std::string buf;
    std::size_t scanned = 0;
    std::optional<std::size_t> end;
    for (std::size_t at = 0; at < bytes.size() && !end; at += step) {
      buf.append(bytes, at, step);
      end = find_head_end(buf, scanned);
      scanned = buf.size();
    }
    EXPECT_EQ(end, std::optional<std::size_t>(head.size())) << "step " << step;
  }
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: h\r\n"), std::nullopt);
  EXPECT_EQ(find_head_end("\r\n\r\n"), std::nullopt);  // empty lines before any request
}

// A chunked body ends where its framing says, whatever the pieces it comes
// in; framing that cannot be followed ends it where it breaks (the body's
// reader refuses it), and nothing after the end is taken.
TEST(ChunkedBody, TheEndIsFoundWhateverThePieces) {
  const struct {
    const char* what;
    std::string body;
    std::optional<std::size_t> end;  // none: it goes on
  } rows[] = {
      {"two chunks", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\nGET", 21},
      {"extension and trailer", "3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n", 23},
      {"upper-case size", "A\r\n0123456789\r\n0\r\n\r\n", 20},
      {"no end yet", "3\r\nabc\r\n0\r\n", std::nullopt},
      {"data still coming", "10\r\nabc", std::nullopt},
      {"no size", "x\r\nabc", 3},
      {"no line end after the data", "3\r\nabcX\r\n", 9},
      {"an endless size line", std::string(5000, '1'), 4097},
      {"a size line over the bound", std::string(4200, '1') + "\r\n", 4097},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(ChunkedBodyEnd().feed(r.body), r.end) << r.what;
    ChunkedBodyEnd piecewise;
    std::optional<std::size_t> end;
    for (std::size_t n = 1; n <= r.body.size() && !end; ++n)
      end = piecewise.feed(std::string_view(r.body).substr(0, n));
    EXPECT_EQ(end, r.end) << r.what << " byte by byte";
  }
}

TEST(RawHead, AnIncompleteHeadOverItsLimitsIsRefusedEarly) {
  HeadLimits l;
  EXPECT_EQ(incomplete_head_refusal("GET / HTTP/1.1\r\nHost: h\r\nX: abc", l), std::nullopt);
  EXPECT_EQ(incomplete_head_refusal("GET / HTTP/1.1\r\nX: " + std::string(9000, 'x'), l)->status, 431);
  EXPECT_EQ(incomplete_head_refusal("GET /" + std::string(9000, 'x'), l)->status, 414);
  std::string many = "GET / HTTP/1.1\r\n";
  while (many.size() <= l.head_bytes) many += "X: " + std::string(100, 'x') + "\r\n";
  EXPECT_EQ(incomplete_head_refusal(many, l)->status, 431);
}

// --- the server -------------------------------------------------------------

// Reads what arrives on a connection until `want` shows up or it closes.
struct Peer {
  int fd;
  std::string got;
  bool closed = false;
  explicit Peer(int port, const char* from = nullptr) : fd(test::connect_loopback(port, from)) {}
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::string_view s) const { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  bool read_until(std::string_view want, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.find(want) == std::string::npos && !closed) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0)
        got.append(buf, static_cast<std::size_t>(n));
      else
        closed = true;
    }
    return got.find(want) != std::string::npos;
  }
  bool wait_closed(std::chrono::milliseconds limit = 10s) {
    read_until(std::string(1, '\0'), limit);
    return closed;
  }
  std::size_t answers() const {
    std::size_t n = 0;
    for (auto at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
  }
};

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// One call on a connection of its own: its answer comes after the loop
// took what was sent before it.
bool settled_call(int port) {
  Peer c(port);
  c.send(get("/echo"));
  return c.read_until("|/echo");
}

struct Server {
  LoopbackServer server;
  explicit Server(LoopbackLimits limits, std::vector<LaneLimits> lanes = {LaneLimits{.workers = 4}})
      : server(limits, std::move(lanes)) {
    server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // The raw field, not the library's copy.
      res.set_content(std::string(LoopbackServer::current_head()->first("x-v").value_or("-")) + "|" + req.path,
                      "text/plain");
    });
    server.Post("/unread", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
      res.status = 413;
      res.set_content("no", "text/plain");
    });
    server.Post("/read", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
      std::string body;
      read([&](const char* d, std::size_t n) {
        body.append(d, n);
        return true;
      });
      res.set_content("got " + body, "text/plain");
    });
    EXPECT_TRUE(server.bind_and_listen("127.0.0.1", 0));
  }
  int port() const { return server.port(); }
};

TEST(LoopbackServer, KeepAliveServesPipelinedRequestsInOrderWithTheirRawFields) {
  Server s({});
  s.server.start();
  Peer p(s.port());
  p.send(get("/echo", "X-V: one \r\n") + get("/echo?a=%41", "X-V: %41\r\n") +
         "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc" + get("/echo", "Connection: close\r\n"));
  ASSERT_TRUE(p.wait_closed());
  EXPECT_EQ(p.answers(), 4u) << p.got;
  const auto one = p.got.find("one |/echo"), two = p.got.find("%41|/echo"), three = p.got.find("got abc"),
             four = p.got.find("-|/echo");
  EXPECT_TRUE(one < two && two < three && three < four && four != std::string::npos) << p.got;
}

// A body the handler did not read to its end ends the connection after the
// answer: its bytes are never read as a request of their own.
TEST(LoopbackServer, AnUnreadBodyEndsTheConnectionAfterItsAnswer) {
  Server s({});
  s.server.start();
  const std::string inner = get("/echo");
  char hex[16];
  std::snprintf(hex, sizeof hex, "%zx", inner.size());
  const struct {
    std::string framing, end;
  } rows[] = {{"Content-Length: " + std::to_string(inner.size()) + "\r\n\r\n", ""},
              {"Transfer-Encoding: chunked\r\n\r\n" + std::string(hex) + "\r\n", "\r\n0\r\n\r\n"}};
  for (const auto& [framing, end] : rows) {
    Peer p(s.port());
    p.send("POST /unread HTTP/1.1\r\nHost: h\r\n" + framing + inner + end);
    ASSERT_TRUE(p.wait_closed()) << framing;
    EXPECT_EQ(p.answers(), 1u) << p.got;
    EXPECT_NE(p.got.find("413"), std::string::npos) << p.got;
  }
}

TEST(LoopbackServer, HeadsMustEndInTimeAndIdleConnectionsAreClosed) {
  LoopbackLimits l;
  l.head_time = 300ms;
  l.idle_time = 300ms;
  Server s(l);
  s.server.start();
  Peer slow(s.port()), idle(s.port()), kept(s.port());
  slow.send("GET /echo HTTP/1.1\r\nHo");
  kept.send(get("/echo"));
  ASSERT_TRUE(kept.read_until("|/echo"));
  ASSERT_TRUE(slow.wait_closed(5s));
  EXPECT_EQ(slow.got.substr(0, 12), "HTTP/1.1 408") << slow.got;
  ASSERT_TRUE(idle.wait_closed(5s));
  EXPECT_EQ(idle.got, "");
  // A kept-alive connection waits as long for its next request.
  ASSERT_TRUE(kept.wait_closed(5s));
  EXPECT_EQ(s.server.stats().timed_out, 3u);
}

TEST(LoopbackServer, TooManyWaitingConnectionsDropTheOldestFirst) {
  LoopbackLimits l;
  l.max_waiting = 4;
  Server s(l);
  s.server.start();
  std::vector<std::unique_ptr<Peer>> idle;
  for (int i = 0; i < 10; ++i) idle.push_back(std::make_unique<Peer>(s.port()));
  Peer caller(s.port());
  caller.send(get("/echo"));
  ASSERT_TRUE(caller.read_until("|/echo", 2s));
  // The seven oldest made room, the caller's head was served at once; the
  // three newest still wait.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(idle[i]->wait_closed(5s)) << i;
  for (int i = 7; i < 10; ++i) EXPECT_FALSE(idle[i]->wait_closed(100ms)) << i;
  EXPECT_EQ(s.server.stats().dropped, 7u);
}

// A worker never waits for a peer's body: slow bodies past the lane's one
// worker leave it free for a caller, and each is served once it is whole.
TEST(LoopbackServer, ARequestReachesAWorkerOnlyWithItsWholeBody) {
  LoopbackLimits l;
  // Long: a worker held by a slow body would hold the lane this long.
  l.body_time = 120s;
  l.io_time = 120s;
  Server s(l, {LaneLimits{.workers = 1}});
  s.server.start();
  const struct {
    const char* what;
    std::string head;
    std::string body;
  } rows[] = {
      {"length", "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\n", "abcdef"},
      {"chunked", "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
       "3;x=y\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"},
  };
  for (const auto& r : rows) {
    std::vector<std::unique_ptr<Peer>> slow;
    for (int i = 0; i < 3; ++i) {
      slow.push_back(std::make_unique<Peer>(s.port()));
      slow.back()->send(r.head + r.body.substr(0, 1));
    }
    Peer caller(s.port());
    caller.send(get("/echo"));
    EXPECT_TRUE(caller.read_until("|/echo", 20s)) << r.what << ": a slow body held the worker";
    for (auto& p : slow) p->send(r.body.substr(1));
    for (auto& p : slow) EXPECT_TRUE(p->read_until("got abcdef", 20s)) << r.what << ": " << p->got;
  }
}

TEST(LoopbackServer, ABodyMustEndInTimeAndAnExpectationIsAnsweredOnce) {
  LoopbackLimits l;
  l.body_time = 300ms;
  Server s(l);
  s.server.start();
  Peer slow(s.port());
  slow.send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nab");
  ASSERT_TRUE(slow.wait_closed(20s));
  EXPECT_EQ(slow.got.substr(0, 12), "HTTP/1.1 408") << slow.got;
  EXPECT_EQ(s.server.stats().served, 0u);

  // A peer that waits to be told to send its body is told by the loop,
  // and not a second time by the library.
  Server patient({});
  patient.server.start();
  Peer p(patient.port());
  p.send("POST /read HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  ASSERT_TRUE(p.read_until("HTTP/1.1 100 Continue\r\n\r\n")) << p.got;
  p.send("abc");
  ASSERT_TRUE(p.read_until("got abc")) << p.got;
  EXPECT_EQ(p.got.find("100 Continue"), p.got.rfind("100 Continue")) << p.got;
}

// Strangers' bodies still arriving share one budget: past it the oldest of
// them makes room, and a body handed on gives its share back.
TEST(LoopbackServer, StrangersBodiesShareABudgetAndTheOldestMakesRoom) {
  LoopbackLimits l;
  l.stranger_body_bytes = 1000;
  Server s(l);
  s.server.start();
  const std::string head = "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 700\r\n\r\n";
  auto settled = [&] { return settled_call(s.port()); };
  Peer a(s.port()), b(s.port()), c(s.port());
  a.send(head + std::string(600, 'a'));
  ASSERT_TRUE(settled());
  b.send(head + std::string(600, 'b'));
  EXPECT_TRUE(a.wait_closed(20s)) << "the oldest body makes room";
  b.send(std::string(100, 'b'));
  EXPECT_TRUE(b.read_until("got " + std::string(700, 'b'), 20s)) << b.got;
  // b's share went back with its body: another 600 bytes fit.
  c.send(head + std::string(600, 'c'));
  ASSERT_TRUE(settled());
  c.send(std::string(100, 'c'));
  EXPECT_TRUE(c.read_until("got " + std::string(700, 'c'), 20s)) << c.got;
  EXPECT_EQ(s.server.stats().dropped, 1u);
}

// Bodies of connections on a trusted lane stay within their bounds, a
// peer's and the whole: a body still arriving that passes one is told to
// try again in the owner's words, and a body sent whole finds room: the
// oldest still arriving is told instead.
TEST(LoopbackServer, TrustedBodiesStayWithinTheirBoundsInAllAndPerPeer) {
  LoopbackLimits l;
  l.trusted_bodies = {.all = 2500, .per_peer = 1700};
  l.busy = {.content_type = "application/json", .body = R"({"busy":true})", .retry_after_secs = 7};
  Server s(l, {LaneLimits{.workers = 4, .trusted = true}});
  s.server.start();
  const std::string head = "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n";
  auto settled = [&] { return settled_call(s.port()); };
  std::map<std::string, std::unique_ptr<Peer>> p;
  auto slow = [&](const std::string& name, const char* from) {
    p[name] = std::make_unique<Peer>(s.port(), from);
    p[name]->send(head + std::string(600, name[0]));
    ASSERT_TRUE(settled()) << name;
  };
  auto told_busy = [&](const std::string& name) {
    Peer& x = *p[name];
    EXPECT_TRUE(x.read_until("{\"busy\":true}", 20s)) << name << ": " << x.got;
    EXPECT_EQ(x.got.substr(0, 12), "HTTP/1.1 503") << name << ": " << x.got;
    EXPECT_NE(x.got.find("\r\nRetry-After: 7\r\n"), std::string::npos) << x.got;
    EXPECT_NE(x.got.find("application/json\r\n"), std::string::npos) << x.got;
    EXPECT_TRUE(x.got.ends_with("\r\n\r\n{\"busy\":true}")) << x.got;
  };
  slow("a1", "127.0.0.1");
  slow("a2", "127.0.0.1");
  slow("a3", "127.0.0.1");  // the peer would hold 1800
  told_busy("a3");
  slow("b1", "127.0.0.2");
  slow("b2", "127.0.0.2");
  slow("c1", "127.0.0.3");  // 3000 in all, no peer past its own
  told_busy("c1");
  Peer prompt(s.port());
  prompt.send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 300\r\n\r\n" + std::string(300, 'p'));
  EXPECT_TRUE(prompt.read_until("got " + std::string(300, 'p'), 20s)) << prompt.got;
  told_busy("a1");
  // The rest was never refused, and ends as usual.
  p["b1"]->send(std::string(400, 'b'));
  EXPECT_TRUE(p["b1"]->read_until("got " + std::string(1000, 'b'), 20s)) << p["b1"]->got;
  EXPECT_EQ(s.server.stats().busy, 3u);
}

// A trusted body counts until its worker is done with it: the room a
// served one holds is not given to another meanwhile.
TEST(LoopbackServer, ATrustedBodyCountsUntilItsWorkerIsDone) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, in = false;
  LoopbackLimits l;
  l.trusted_bodies = {.all = 1000, .per_peer = 1000};
  Server s(l, {LaneLimits{.workers = 4, .trusted = true}});
  s.server.Post("/hold", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& read) {
    read([](const char*, std::size_t) { return true; });
    std::unique_lock lk(mu);
    in = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    res.set_content("held", "text/plain");
  });
  auto open = [&] {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  };
  // A failed check must not leave the worker held: the server's end waits for it.
  struct AtEnd {
    std::function<void()> f;
    ~AtEnd() { f(); }
  } at_end{open};
  s.server.start();
  Peer served(s.port());
  served.send("POST /hold HTTP/1.1\r\nHost: h\r\nContent-Length: 800\r\n\r\n" + std::string(800, 's'));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return in; }));
  }
  const std::string head = "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 400\r\n\r\n";
  Peer late(s.port());
  late.send(head + std::string(300, 'l'));
  EXPECT_TRUE(late.read_until("\r\n\r\n", 20s));
  EXPECT_EQ(late.got.substr(0, 12), "HTTP/1.1 503") << late.got;
  open();
  ASSERT_TRUE(served.read_until("held", 20s));
  // Its worker is done just after its answer: then the room is back.
  std::string last;
  for (int i = 0; i < 500; ++i) {
    Peer after(s.port());
    after.send(head + std::string(400, 'a'));
    if (after.read_until("\r\n\r\n", 20s) && after.got.starts_with("HTTP/1.1 200") &&
        after.read_until("got " + std::string(400, 'a'), 20s))
      return;
    last = after.got;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the room never came back: " << last;
}

// Strangers crowding in drop the oldest strangers, never a connection that
// was served on a trusted lane: a page's kept-alive connection stays.
TEST(LoopbackServer, AConnectionServedOnATrustedLaneKeepsItsPlace) {
  LoopbackLimits l;
  l.max_waiting = 4;
  l.max_per_peer = 6;
  l.idle_time = 120s;  // only making room closes a connection here
  Server s(l, {LaneLimits{.workers = 2}, LaneLimits{.workers = 2, .trusted = true}});
  s.server.set_classify([](const RawHead& h) { return h.first("x-token") ? 1u : 0u; });
  s.server.start();
  Peer member(s.port());
  member.send(get("/echo", "X-Token: t\r\n"));
  ASSERT_TRUE(member.read_until("|/echo"));
  // The crowd comes in two waves, so that the member is back in the loop
  // (it may come back just after the first strangers) long before the last.
  std::vector<std::unique_ptr<Peer>> crowd;
  for (int wave = 0; wave < 2; ++wave) {
    for (int i = 0; i < 20; ++i) crowd.push_back(std::make_unique<Peer>(s.port()));
    for (int i = 0; i < 2000 && s.server.stats().dropped < 16u * (wave + 1); ++i) std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(s.server.stats().dropped, 32u);
  member.got.clear();
  member.send(get("/echo", "X-V: again\r\nX-Token: t\r\n"));
  EXPECT_TRUE(member.read_until("again|/echo", 20s)) << "the trusted connection was dropped: " << member.got;
}

TEST(LoopbackServer, LanesAreChosenByTheHeadAndAFullLaneAnswers503) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int held = 0;
  Server s({}, {LaneLimits{.workers = 2}, LaneLimits{.workers = 1, .queue = 1}});
  s.server.set_classify([](const RawHead& h) { return h.target.starts_with("/hold") ? 1u : 0u; });
  s.server.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lk(mu);
    ++held;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    res.set_content("held", "text/plain");
  });
  s.server.start();
  Peer a(s.port()), b(s.port()), c(s.port());
  a.send(get("/hold"));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return held == 1; }));
  }
  b.send(get("/hold"));  // waits in the queue
  std::this_thread::sleep_for(100ms);
  c.send(get("/hold"));
  ASSERT_TRUE(c.read_until("\r\n\r\n"));
  EXPECT_EQ(c.got.substr(0, 12), "HTTP/1.1 503");
  // The other lane still serves.
  Peer d(s.port());
  d.send(get("/echo"));
  EXPECT_TRUE(d.read_until("|/echo", 2s));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(a.read_until("held"));
  EXPECT_TRUE(b.read_until("held"));
  EXPECT_EQ(s.server.stats().busy, 1u);
}

TEST(LoopbackServer, StopClosesWaitingConnectionsAndWaitsForServedOnes) {
  std::atomic<bool> in_handler{false};
  Server s({});
  s.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    in_handler = true;
    std::this_thread::sleep_for(300ms);
    res.set_content("done", "text/plain");
  });
  s.server.start();
  Peer idle(s.port()), busy(s.port());
  busy.send(get("/slow"));
  for (int i = 0; i < 500 && !in_handler; ++i) std::this_thread::sleep_for(10ms);
  s.server.stop();
  EXPECT_TRUE(busy.read_until("done", 2s));
  EXPECT_TRUE(idle.wait_closed(2s));
  EXPECT_LT(test::connect_loopback(s.port()), 0);
}

}  // namespace
}  // namespace pmf::util::http
