#include "app/serve_transport.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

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
      {"same-origin call", {O("127.0.0.1:4321"), O("http://127.0.0.1:4321"), O("same-origin"), O("t0ken")}, true,
       Access::allowed},
      {"no host", {{}, {}, {}, O("t0ken")}, true, Access::bad_host},
      {"rebinding host", {O("evil.example:4321"), {}, {}, O("t0ken")}, false, Access::bad_host},
      {"other port", {O("127.0.0.1:4322"), {}, {}, {}}, false, Access::bad_host},
      {"foreign origin", {O("127.0.0.1:4321"), O("http://evil.example"), {}, O("t0ken")}, true, Access::bad_origin},
      {"https origin", {O("127.0.0.1:4321"), O("https://127.0.0.1:4321"), {}, O("t0ken")}, true,
       Access::bad_origin},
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

// A transport whose calls answer with the call's own id and command, and
// whose page is one HTML asset with a policy.
struct Served {
  ServeTransport transport;
  Served()
      : transport([] {
          ServeOptions o;
          o.assets = [](std::string_view path) -> std::optional<pmf::platform::PageResource> {
            std::string body = "<html>" + std::string(path) + "</html>";
            return pmf::platform::PageResource{{body.begin(), body.end()}, "text/html", "default-src 'self'"};
          };
          o.on_call = [](const std::string& client, const std::string& call, std::function<void(std::string)> answer) {
            auto c = pmf::Json::parse(call);
            if (!c.contains("id")) return answer("");
            std::thread([=] {
              answer(pmf::Json{{"kind", "answer"}, {"id", c["id"]}, {"ok", true},
                               {"value", client + ":" + c["cmd"].get<std::string>()}}
                         .dump());
            }).detach();
          };
          return o;
        }()) {
    transport.start();
  }
  httplib::Client client() { return httplib::Client("127.0.0.1", transport.port()); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(transport.port()); }
};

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

TEST(ServeTransport, InvokeNeedsTheTokenAndTheOwnOrigin) {
  Served s;
  auto cli = s.client();
  const std::string body = R"({"client":"c1","call":{"id":7,"cmd":"os_platform","args":{}}})";
  const httplib::Headers good{{"x-pmf-token", s.transport.token()}, {"Origin", s.origin()}};

  auto ok = cli.Post("/__pmf/invoke", good, body, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(pmf::Json::parse(ok->body), pmf::Json::parse(R"({"kind":"answer","id":7,"ok":true,"value":"c1:os_platform"})"));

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
  auto r = cli.Get("/__pmf/stream?token=" + s.transport.token() + "&client=c1",
                   [&](const char* data, std::size_t n) {
                     got.append(data, n);
                     return got.find("\"event\"") == std::string::npos;  // stop after the event
                   });
  later.join();
  EXPECT_NE(got.find("data: {\"kind\":\"channel\",\"channel\":1,\"message\":\"early\"}\n\n"), std::string::npos)
      << got;
  EXPECT_NE(got.find("data: {\"kind\":\"event\",\"event\":\"e\",\"payload\":null}\n\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("other"), std::string::npos) << got;

  // The stream ended: channels made before it reach nothing any more (the
  // page drops them when its stream breaks); those made after it do. The
  // server learns of the end at its next write to the stream.
  s.transport.send("c1", R"({"kind":"channel","channel":1,"message":"into the void"})", 0);
  for (int i = 0; i < 500 && s.transport.streams_ended("c1") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.transport.streams_ended("c1"), 1u);
  EXPECT_FALSE(s.transport.send("c1", R"({"kind":"channel","channel":1,"message":"late"})", 0));
  EXPECT_TRUE(s.transport.send("c1", R"({"kind":"channel","channel":2,"message":"new"})", 1));
  EXPECT_TRUE(s.transport.send("c2", R"({"kind":"channel","channel":1,"message":"still"})", 0));
}
