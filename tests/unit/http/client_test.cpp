// The built HTTP clients against real loopback servers.
#include "util/http/client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <variant>
#include <vector>

#include "http_test_support.hpp"
#include "log/testing.hpp"
#include "support/run_folder.hpp"

namespace pmf::util::http::test {
namespace {

using namespace std::chrono_literals;
using Kind = TransportError::Kind;
using SteadyClock = std::chrono::steady_clock;

Kind kind_of_failure(const Client& c, const Request& r) {
  try {
    c.send(r);
  } catch (const TransportError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "request to " << r.url << " succeeded";
  return Kind::other;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("PMF_EXTRA_CA_FILE");
    auto& s = plain_.server();
    s.Get("/ua", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("User-Agent"), "text/plain");
    });
    // An answer without a body: its status arrives with the head alone.
    s.Get("/created", [](const httplib::Request&, httplib::Response& res) { res.status = 201; });
    s.Get(R"(/r/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_header("X-Final", "yes");
        res.set_content("done", "text/plain");
      } else {
        res.set_header("X-Hop", std::to_string(n));
        res.set_redirect(plain_.url("/r/" + std::to_string(n - 1)), 302);
      }
    });
    s.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    s.Get("/landed", [this](const httplib::Request&, httplib::Response& res) {
      ++landed_;
      res.set_content("landed", "text/plain");
    });
    s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      release_.wait_for(10s);
      res.set_content("late", "text/plain");
    });
    s.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("first-", 6);
        // The rest only comes once the client has seen the first piece.
        streamed_early_ = release_.wait_for(5s);
        sink.write("second", 6);
        sink.done();
        return true;
      });
    });
    s.Get("/stream-hang", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](std::size_t, httplib::DataSink& sink) {
        sink.write("head", 4);
        release_.wait_for(10s);
        sink.done();
        return true;
      });
    });
    // About a second of trickle; ends early once the client has gone.
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 200; ++i) {
          if (!sink.write("x", 1)) return false;
          std::this_thread::sleep_for(5ms);
        }
        sink.done();
        return true;
      });
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
      std::string info = req.method + " len=" + req.get_header_value("Content-Length") +
                         " type=" + req.get_header_value("Content-Type") + " expect=" + req.get_header_value("Expect") +
                         " auth=" + req.get_header_value("Authorization") + " body=" + req.body;
      res.set_content(info, "text/plain");
    };
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Delete("/echo", echo);
    s.Patch("/echo", echo);
    s.Put("/moved",
          [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain_.url("/echo"), 307); });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("slow", "text/plain");
    });
    // Three seconds of one byte every 100 ms: slow, but never stalled.
    s.Get("/drip", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 30; ++i) {
          if (!sink.write("d", 1)) return false;
          std::this_thread::sleep_for(100ms);
        }
        sink.done();
        return true;
      });
    });
    // A keep-alive line now and then: under a byte a second on average, yet
    // never silent for as long as the limit the test gives it.
    s.Get("/keepalive", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](std::size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 4; ++i) {
          if (!sink.write(":", 1)) return false;
          std::this_thread::sleep_for(1500ms);
        }
        sink.done();
        return true;
      });
    });
    s.Get("/up", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(tls_->url("/hello", "https"), 302);
    });

    pki_ = std::make_unique<TestPki>(make_temp_dir());
    tls_ = std::make_unique<Running<httplib::SSLServer>>(pki_->server_pem.c_str(), pki_->server_key.c_str());
    auto& t = tls_->server();
    t.Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls ok", "text/plain"); });
    t.Get("/to-http",
          [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(plain_.url("/landed"), 302); });
    t.Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(tls_->url("/hello", "https"), 302);
    });
    // Each server's handlers name the other's port.
    plain_.bind();
    tls_->bind();
    plain_.start();
    tls_->start();
  }

  void TearDown() override {
    release_.open();
    ::unsetenv("PMF_EXTRA_CA_FILE");
    // Handlers of both servers read tls_: they end before it goes.
    plain_.stop();
    tls_->stop();
    tls_.reset();
    std::error_code ec;
    if (pki_) fs::remove_all(pki_->dir, ec);
  }

  static fs::path make_temp_dir() { return pmf::test::temp_folder("pmf-http-test"); }

  Client trusting_client() {
    ::setenv("PMF_EXTRA_CA_FILE", pki_->ca_pem.c_str(), 1);
    Client c = build_shared_http_client();
    ::unsetenv("PMF_EXTRA_CA_FILE");
    return c;
  }

  // Declared first: the servers' handler threads use these until they stop.
  Gate release_;
  std::atomic<int> landed_{0};
  std::atomic<bool> streamed_early_{false};
  Running<httplib::Server> plain_;
  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<Running<httplib::SSLServer>> tls_;
};

TEST_F(HttpClientTest, UserAgentsAreExact) {
  EXPECT_EQ(build_shared_http_client().send(get(plain_.url("/ua"))).body, "pmf-desktop/0.1.50");
  EXPECT_EQ(build_upload_http_client().send(get(plain_.url("/ua"))).body, "pmf-desktop-upload/0.1.50");
}

TEST_F(HttpClientTest, FollowsTenRedirectsButNotEleven) {
  Client c = build_shared_http_client();
  Response r = c.send(get(plain_.url("/r/10")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.effective_url, plain_.url("/r/0"));
  EXPECT_EQ(r.header("x-final"), "yes") << "headers are the final response's";
  EXPECT_EQ(r.header("X-Hop"), std::nullopt);
  EXPECT_EQ(kind_of_failure(c, get(plain_.url("/r/11"))), Kind::redirect_refused);
}

TEST_F(HttpClientTest, TlsWithExtraRootAndNoDowngradeRedirect) {
  Client c = trusting_client();
  Response ok = c.send(get(tls_->url("/hello", "https")));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "tls ok");

  EXPECT_EQ(c.send(get(tls_->url("/to-https", "https"))).body, "tls ok");
  EXPECT_EQ(c.send(get(plain_.url("/up"))).body, "tls ok") << "http to https is fine";

  try {
    c.send(get(tls_->url("/to-http", "https")));
    ADD_FAILURE() << "redirect to plain http was followed";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), Kind::redirect_refused) << e.what();
  }
  EXPECT_EQ(landed_.load(), 0);

  // Verification stays on: without the extra root the server is refused.
  EXPECT_EQ(kind_of_failure(build_shared_http_client(), get(tls_->url("/hello", "https"))), Kind::tls);
}

TEST_F(HttpClientTest, StreamedBodyArrivesBeforeItEnds) {
  Client c = build_shared_http_client();
  Request r = get(plain_.url("/stream"));
  std::string got;
  int head_status = 0;
  r.on_head = [&](const Response& head) {
    head_status = head.status;
    EXPECT_TRUE(got.empty());
  };
  r.on_body = [&](std::string_view chunk) {
    got += chunk;
    if (got.find("first-") != std::string::npos) release_.open();
  };
  Response res = c.send(r);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(got, "first-second");
  EXPECT_TRUE(res.body.empty());
  EXPECT_TRUE(streamed_early_.load()) << "the first piece reached the callback before the end";
}

TEST_F(HttpClientTest, StopTokenWakesABlockedTransferAtOnce) {
  Client c = build_shared_http_client();
  for (const char* path : {"/hang", "/stream-hang"}) {
    SCOPED_TRACE(path);
    std::stop_source stop;
    Request r = get(plain_.url(path));
    r.stop = stop.get_token();
    r.on_body = [](std::string_view) {};
    std::atomic<SteadyClock::rep> stopped_at{0};
    std::thread canceller([&] {
      std::this_thread::sleep_for(100ms);
      stopped_at = SteadyClock::now().time_since_epoch().count();
      stop.request_stop();
    });
    EXPECT_EQ(kind_of_failure(c, r), Kind::cancelled);
    auto ended = SteadyClock::now();
    canceller.join();
    // Well under the one-second poll interval: the stop woke the transfer.
    EXPECT_LT(ended - SteadyClock::time_point(SteadyClock::duration(stopped_at.load())), 500ms);
  }
  std::stop_source already;
  already.request_stop();
  Request r = get(plain_.url("/ua"));
  r.stop = already.get_token();
  EXPECT_EQ(kind_of_failure(c, r), Kind::cancelled);
}

TEST_F(HttpClientTest, ClosedPortIsAConnectErrorAtOnce) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);  // nothing listens there now

  auto start = SteadyClock::now();
  EXPECT_EQ(kind_of_failure(build_shared_http_client(), get("http://127.0.0.1:" + std::to_string(port) + "/")),
            Kind::connect);
  EXPECT_LT(SteadyClock::now() - start, 2s);
}

TEST_F(HttpClientTest, OwnTimeoutEndsASlowRequest) {
  // "/hang" answers only once the test ends (or after 10 s, long before the
  // client's no-progress limit): a timeout is the request's own limit.
  Request r = get(plain_.url("/hang"));
  r.timeout = 200ms;
  EXPECT_EQ(kind_of_failure(build_shared_http_client(), r), Kind::timeout);
  // No overall limit of the client's own: a slow request without one completes.
  EXPECT_EQ(build_shared_http_client().send(get(plain_.url("/slow"))).body, "slow");
}

// The no-progress limit ends a silent transfer, before the answer or in
// the middle of its body, but never one that keeps moving, however long.
TEST_F(HttpClientTest, NoProgressLimitEndsOnlyStalledTransfers) {
  Client c = build_http_client("pmf-test", 1s);
  struct Case {
    const char* path;
    std::optional<std::chrono::seconds> own_limit;
    bool ends_stalled;
  } cases[] = {
      {"/hang", std::nullopt, true},         // no answer at all
      {"/stream-hang", std::nullopt, true},  // the head and 4 bytes, then silence
      {"/slow", std::nullopt, true},         // 1.5 s of silence before the answer
      {"/slow", 10s, false},                 // the request's own limit wins
      {"/drip", std::nullopt, false},        // 3 s, a byte every 100 ms
      {"/keepalive", 3s, false},             // 6 s, a byte every 1.5 s
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    Request r = get(plain_.url(k.path));
    r.stall_limit = k.own_limit;
    auto start = SteadyClock::now();
    if (k.ends_stalled) {
      EXPECT_EQ(kind_of_failure(c, r), Kind::timeout);
      // libcurl judges the speed over a window of a few seconds.
      EXPECT_LT(SteadyClock::now() - start, 8s);
    } else {
      EXPECT_EQ(c.send(r).status, 200);
    }
  }
}

// Texts of transport failures reach logs and the page: no query, no user
// info, whatever libcurl or a caller put in them.
TEST_F(HttpClientTest, TransportFailureTextsHoldNoQueryOrCredentials) {
  std::vector<std::string> logged;
  std::mutex mu;
  log::testing::set_capture([&](const log::testing::CapturedEvent& e) {
    std::lock_guard lk(mu);
    std::string line = e.message;
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    logged.push_back(line);
  });
  const std::string signed_url = tls_->url("/hello?X-Amz-Signature=SIGVALUE&X-Amz-Security-Token=TOKVALUE", "https");
  // libcurl quotes a proxy URL it refuses, user info and all.
  for (const char* var : {"https_proxy", "HTTPS_PROXY"})
    ::setenv(var, "foo://proxyuser:PROXYSECRET@127.0.0.1:1/?X-Amz-Signature=PROXYSIG", 1);
  ::setenv("no_proxy", "", 1);
  ::setenv("NO_PROXY", "", 1);
  std::string text;
  try {
    build_shared_http_client().send(get(signed_url));
    ADD_FAILURE() << "sent through a proxy of an unknown scheme";
  } catch (const TransportError& e) {
    text = e.what();
  }
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(var);
  log::testing::set_capture({});
  EXPECT_NE(text.find("proxy"), std::string::npos) << text;
  EXPECT_NE(text.find("foo://127.0.0.1:1/"), std::string::npos) << text;
  logged.push_back(text);
  logged.push_back(TransportError(Kind::other, "PUT " + signed_url + " failed").what());
  EXPECT_EQ(logged.back(), "PUT " + tls_->url("/hello", "https") + " failed");
  for (const std::string& line : logged)
    for (const char* secret : {"SIGVALUE", "TOKVALUE", "PROXYSECRET", "proxyuser", "PROXYSIG"})
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(HttpClientTest, CopiesShareConnectionsBuiltClientsDoNot) {
  Client a = build_shared_http_client();
  Client a_copy = a;
  Client b = build_shared_http_client();
  std::string pa1 = a.send(get(plain_.url("/port"))).body;
  std::string pa2 = a.send(get(plain_.url("/port"))).body;
  std::string pa3 = a_copy.send(get(plain_.url("/port"))).body;
  std::string pb = b.send(get(plain_.url("/port"))).body;
  EXPECT_EQ(pa1, pa2) << "one client reuses its connection";
  EXPECT_EQ(pa1, pa3) << "a copy uses the same pool";
  EXPECT_NE(pa1, pb) << "another built client opens its own connection";
}

TEST_F(HttpClientTest, RequestBodiesAndMethods) {
  Client c = build_shared_http_client();
  struct Case {
    const char* method;
    bool stream;
    std::string expected;
  } cases[] = {
      {"POST", false, "POST len=5 type=application/json expect= auth=Bearer t body=hello"},
      {"PUT", true, "PUT len=5 type=application/json expect= auth=Bearer t body=hello"},
      {"PUT", false, "PUT len=5 type=application/json expect= auth=Bearer t body=hello"},
      {"PATCH", false, "PATCH len=5 type=application/json expect= auth=Bearer t body=hello"},
      {"DELETE", false, "DELETE len=5 type=application/json expect= auth=Bearer t body=hello"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method);
    Request r;
    r.method = k.method;
    r.url = plain_.url("/echo");
    r.headers = {{"Content-Type", "application/json"}, secret_header("Authorization", "Bearer t")};
    if (k.stream) {
      auto pos = std::make_shared<std::size_t>(0);
      r.body = StreamBody{5,
                          [pos](char* dest, std::size_t max) {
                            std::string_view all = "hello";
                            std::size_t n = std::min(max, all.size() - *pos);
                            all.copy(dest, n, *pos);
                            *pos += n;
                            return n;
                          },
                          {}};
    } else {
      r.body = std::string("hello");
    }
    EXPECT_EQ(c.send(r).body, k.expected);
  }

  // A large body goes without an Expect wait and without a made-up type.
  Request big;
  big.method = "POST";
  big.url = plain_.url("/echo");
  big.body = std::string(2 << 20, 'x');
  std::string answer = c.send(big).body;
  EXPECT_EQ(answer.substr(0, answer.find(" body=")), "POST len=2097152 type= expect= auth=");

  Request head;
  head.method = "HEAD";
  head.url = plain_.url("/ua");
  int head_status = 0;
  head.on_head = [&](const Response& h) { head_status = h.status; };
  Response head_res = c.send(head);
  EXPECT_EQ(head_status, 200) << "on_head runs at the end when there is no body";
  EXPECT_EQ(head_res.status, 200);
  EXPECT_TRUE(head_res.body.empty());

  Request empty_post;
  empty_post.method = "POST";
  empty_post.url = plain_.url("/echo");
  EXPECT_EQ(c.send(empty_post).body, "POST len=0 type= expect= auth= body=");
}

// A request's handle goes to the next request of its origin with what was
// set for it: whatever one request set (its method, its body, "no body", a
// time limit, no redirects) must not stay for the next.
TEST_F(HttpClientTest, AReusedHandleKeepsNothingOfTheLastRequest) {
  Client c = build_shared_http_client();
  auto with = [&](const char* method, const char* path, std::variant<std::monostate, std::string, StreamBody> body) {
    Request r = get(plain_.url(path));
    r.method = method;
    r.body = std::move(body);
    return r;
  };
  Request no_redirects = get(plain_.url("/r/1"));
  no_redirects.follow_redirects = false;
  Request limited = get(plain_.url("/hang"));
  limited.timeout = 200ms;
  auto pos = std::make_shared<std::size_t>(0);
  StreamBody stream{2,
                    [pos](char* dest, std::size_t) -> std::size_t {
                      if (*pos > 0) return 0;
                      *pos = 2;
                      dest[0] = 'h';
                      dest[1] = 'i';
                      return 2;
                    },
                    {}};
  struct Case {
    const char* name;
    Request first;
    const char* then;  // a GET of it answers
    const char* answer;
  } cases[] = {
      {"HEAD", with("HEAD", "/ua", {}), "/r/1", "done"},
      {"PUT of a small body", with("PUT", "/echo", std::string("hello")), "/r/1", "done"},
      {"PUT of a stream", with("PUT", "/echo", stream), "/r/1", "done"},
      {"POST", with("POST", "/echo", std::string("hello")), "/r/1", "done"},
      {"DELETE", with("DELETE", "/echo", std::string("x")), "/r/1", "done"},
      {"no redirects", no_redirects, "/r/1", "done"},
      {"a time limit", limited, "/slow", "slow"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      c.send(k.first);
    } catch (const TransportError&) {
      // The time limit's request ends so; the next one is the point.
    }
    Response after = c.send(get(plain_.url(k.then)));
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.body, k.answer);
  }
}

TEST_F(HttpClientTest, StreamBodyIsRewoundFor307) {
  Client c = build_shared_http_client();
  auto pos = std::make_shared<std::size_t>(0);
  int rewinds = 0;
  Request r;
  r.method = "PUT";
  r.url = plain_.url("/moved");
  r.body = StreamBody{3,
                      [pos](char* dest, std::size_t max) {
                        std::string_view all = "abc";
                        std::size_t n = std::min(max, all.size() - *pos);
                        all.copy(dest, n, *pos);
                        *pos += n;
                        return n;
                      },
                      [pos, &rewinds] {
                        *pos = 0;
                        ++rewinds;
                        return true;
                      }};
  Response res = c.send(r);
  EXPECT_EQ(res.body, "PUT len=3 type= expect= auth= body=abc");
  EXPECT_EQ(res.effective_url, plain_.url("/echo"));
  EXPECT_GE(rewinds, 1);
  // A body in memory goes along too.
  r.body = std::string("xyz");
  EXPECT_EQ(c.send(r).body, "PUT len=3 type= expect= auth= body=xyz");
}

// The server closes idle connections after a second; the pooled one is dead
// when the next request (with a streamed body) comes, which must still work.
TEST_F(HttpClientTest, DeadPooledConnectionIsReplaced) {
  Running<httplib::Server> brief;
  brief.server().set_keep_alive_timeout(1);
  brief.server().Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.remote_port) + " " + req.body, "text/plain");
  });
  brief.start();
  Client c = build_shared_http_client();
  auto put = [&] {
    auto pos = std::make_shared<std::size_t>(0);
    Request r;
    r.method = "PUT";
    r.url = brief.url("/echo");
    r.body = StreamBody{4,
                        [pos](char* dest, std::size_t max) {
                          std::size_t n = std::min<std::size_t>(max, 4 - *pos);
                          std::string_view("data").copy(dest, n, *pos);
                          *pos += n;
                          return n;
                        },
                        [pos] {
                          *pos = 0;
                          return true;
                        }};
    return c.send(r).body;
  };
  std::string first = put();
  std::this_thread::sleep_for(1500ms);
  std::string second = put();
  EXPECT_EQ(first.substr(first.find(' ')), " data");
  EXPECT_EQ(second.substr(second.find(' ')), " data");
  EXPECT_NE(first.substr(0, first.find(' ')), second.substr(0, second.find(' ')));
}

TEST_F(HttpClientTest, CallbackFailuresReachTheCallerAsThrown) {
  Client c = build_shared_http_client();
  struct Mine : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  Request r = get(plain_.url("/ua"));
  r.on_body = [](std::string_view) { throw Mine("disk full"); };
  EXPECT_THROW(c.send(r), Mine);

  Request up;
  up.method = "PUT";
  up.url = plain_.url("/echo");
  up.body = StreamBody{10, [](char*, std::size_t) -> std::size_t { throw Mine("read failed"); }, {}};
  EXPECT_THROW(c.send(up), Mine);
  // The client is still usable afterwards.
  EXPECT_EQ(c.send(get(plain_.url("/ua"))).status, 200);
}

TEST_F(HttpClientTest, ProgressReportsUploadAndDownload) {
  Client c = build_shared_http_client();
  Request r;
  r.method = "POST";
  r.url = plain_.url("/echo");
  r.body = std::string(300000, 'y');
  Progress last;
  r.on_progress = [&](const Progress& p) { last = p; };
  Response res = c.send(r);
  EXPECT_EQ(last.upload_now, 300000u);
  EXPECT_EQ(last.upload_total, 300000u);
  EXPECT_EQ(last.download_now, res.body.size());
}

TEST_F(HttpClientTest, ManyThreadsShareOneClient) {
  Client c = build_shared_http_client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (c.send(get(plain_.url("/ua"))).body == "pmf-desktop/0.1.50") ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 160);
}

// Answers without a body, many at once on one client's pooled connections:
// each caller gets its own answer's status, never one read off a
// connection that another transfer has taken up meanwhile.
TEST_F(HttpClientTest, EveryBodilessAnswerKeepsItsStatusUnderConcurrency) {
  Client c = build_shared_http_client();
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      std::map<int, int> mine;
      for (int i = 0; i < 150; ++i) ++mine[c.send(get(plain_.url("/created"))).status];
      std::lock_guard lk(mu);
      for (auto [status, n] : mine) statuses[status] += n;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(statuses, (std::map<int, int>{{201, 16 * 150}}));
}

// Stops racing transfers at every stage on one client: each request ends
// either answered or cancelled, and the client keeps working.
TEST_F(HttpClientTest, StopsRacingTransfersLeaveTheClientSound) {
  Client c = build_shared_http_client();
  std::atomic<int> answered{0}, cancelled{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::stop_source stop;
        Request r = get(plain_.url(i % 2 ? "/trickle" : "/ua"));
        r.stop = stop.get_token();
        r.on_body = [](std::string_view) {};
        std::thread canceller([&stop, delay = (t * 7 + i * 3) % 20] {
          std::this_thread::sleep_for(std::chrono::milliseconds(delay));
          stop.request_stop();
        });
        try {
          c.send(r);
          ++answered;
        } catch (const TransportError& e) {
          (e.kind() == Kind::cancelled ? cancelled : other)++;
        }
        canceller.join();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(answered + cancelled, 200);
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(cancelled.load(), 100) << "every trickling stream was cancelled";
  EXPECT_EQ(c.send(get(plain_.url("/ua"))).body, "pmf-desktop/0.1.50");
}

}  // namespace
}  // namespace pmf::util::http::test
