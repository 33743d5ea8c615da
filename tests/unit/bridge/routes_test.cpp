// The routes over loopback through the plug-in's client: guard, router,
// bodies, ids, status and the sidecar files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "bridge/body.hpp"
#include "bridge/json_file.hpp"
#include "bridge/plugin_words.hpp"
#include "bridge/registry.hpp"
#include "bridge_fixture.hpp"

namespace pmf::test {
namespace {

constexpr const char* kForbidden = R"({"msg":"forbidden","status":"failed"})";
constexpr const char* kInvalidId = R"({"msg":"invalid id","status":"failed"})";

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST_F(BridgeTest, GuardOverTheWire) {
  auto& c = start();
  const std::string port = std::to_string(c.port());
  const std::string token = c.token();
  const std::string other = (token[0] == 'A' ? "B" : "A") + token.substr(1);
  // The token whose first character is written percent-encoded.
  char first[4];
  std::snprintf(first, sizeof first, "%%%02X", static_cast<unsigned char>(token[0]));
  const struct {
    Headers headers;
    bool host, token;
    int status;
  } rows[] = {
      {{}, true, true, 200},
      {{{"Host", "localhost:" + port}}, false, true, 200},
      {{{"Host", "[::1]:" + port}}, false, true, 200},
      {{{"Host", "example.com"}}, false, true, 403},
      {{{"Host", "LOCALHOST"}}, false, true, 403},
      {{{"Host", "127.0.0.2:" + port}}, false, true, 403},
      {{{"Host", ""}}, false, true, 403},                 // empty: its host part is no loopback name
      {{{"Host", "evil.example%0a"}}, false, true, 403},  // seen as sent, never decoded
      {{{"Host", "localhost%3A" + port}}, false, true, 403},
      // HTTP/1.1 asks for exactly one Host with a host name's bytes.
      {{}, false, true, 400},  // no Host
      {{{"Host", "\xc3\xa9vil.example"}}, false, true, 400},
      {{{"Host", "local host"}}, false, true, 400},
      {{{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, false, true, 400},
      {{{"Host", "evil.example"}, {"Host", "127.0.0.1"}}, false, true, 400},
      {{{"Origin", "http://localhost:" + port}}, true, true, 200},
      {{{"Origin", "null"}}, true, true, 403},
      {{{"Origin", "http://localhost.evil.example"}}, true, true, 403},
      {{{"Origin", ""}}, true, true, 403},
      {{}, true, false, 403},                               // no token
      {{{"X-Pmf-Bridge-Token", token}}, true, false, 200},  // any case
      {{{"x-pmf-bridge-token", token + "x"}}, true, false, 403},
      {{{"x-pmf-bridge-token", token.substr(1)}}, true, false, 403},
      {{{"x-pmf-bridge-token", other}}, true, false, 403},
      {{{"x-pmf-bridge-token", token.substr(0, 20) + "\x01" + token.substr(21)}}, true, false, 403},
      {{{"x-pmf-bridge-token", token + " "}}, true, false, 403},  // trailing space: another length
      {{{"x-pmf-bridge-token", token + "\t"}}, true, false, 403},
      {{{"x-pmf-bridge-token", first + token.substr(1)}}, true, false, 403},  // never percent-decoded
      {{{"x-pmf-bridge-token", ""}}, true, false, 403},
      {{{"x-pmf-bridge-token", token}, {"x-pmf-bridge-token", "bad"}}, true, false, 200},
      {{{"x-pmf-bridge-token", "bad"}, {"x-pmf-bridge-token", token}}, true, false, 403},
  };
  for (const auto& r : rows) {
    Request req;
    req.target = "/capabilities";
    req.headers = r.headers;
    req.host = r.host;
    req.token = r.token;
    auto resp = c.send(req);
    EXPECT_EQ(resp.status, r.status) << testing::PrintToString(r.headers);
    if (r.status == 403) {
      EXPECT_EQ(resp.body, kForbidden);
      EXPECT_EQ(resp.header("Content-Type"), "application/json");
    }
    if (r.status == 400) {
      EXPECT_EQ(resp.header("Connection"), "close") << testing::PrintToString(r.headers);
    }
  }
}

TEST_F(BridgeTest, RouterOverTheWire) {
  auto& c = start();
  auto put = c.send(Request{.method = "PUT", .target = "/autopackage", .headers = {}, .body = std::string("{}")});
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("Allow"), "POST");
  auto post_caps = c.send(Request{.method = "POST", .target = "/capabilities", .headers = {}, .body = std::nullopt});
  EXPECT_EQ(post_caps.status, 405);
  EXPECT_EQ(post_caps.header("Allow"), "GET,HEAD");
  for (const char* path : {"/user_configs/", "/jobs/x/unknown", "/jobs/", "/nothing"}) {
    auto r = c.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "") << path;
  }
  // HEAD has GET's headers and no body. Compared once the farm versions'
  // warm-up has ended, as it adds them to the body between two requests.
  auto get = c.capabilities();
  while (get.body.find("farm_versions") == std::string::npos) get = c.capabilities();
  auto head = c.head("/capabilities");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length"));
  EXPECT_EQ(head.header("Content-Type"), "application/json");
  // An id that is not UTF-8 is the router's 400.
  auto bad = c.get("/jobs/%FF");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.rfind("Invalid URL: ", 0), 0u);
  EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
  // Every method reaches the user configuration route alike.
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    auto r = c.send(Request{.method = m, .target = "/user_configs", .headers = {}, .body = std::string("junk")});
    EXPECT_EQ(r.status, 200) << m;
    EXPECT_EQ(r.json()["isSignedIn"], false) << m;
  }
}

TEST_F(BridgeTest, BodyRejectionsComeBeforeTheGuardAndTheCapHoldsForEveryFraming) {
  auto& c = start();
  auto post = [&](std::string target, std::string body, std::string type, bool token, bool chunked = false) {
    Request r;
    r.method = "POST";
    r.target = std::move(target);
    r.token = token;
    if (!type.empty()) r.headers.emplace_back("Content-Type", type);
    r.body = std::move(body);
    r.chunked = chunked;
    return c.send(r);
  };
  const struct {
    std::string target, body, type;
    int status;
    std::string text;
  } rows[] = {
      {"/autopackage", R"({"scene_name":"/s.max"})", "text/plain", 415,
       "Expected request with `Content-Type: application/json`"},
      {"/autopackage", R"({"scene_name":"/s.max"})", "", 415, "Expected request with `Content-Type: application/json`"},
      {"/autopackage", "not json", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"/autopackage", "", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"/autopackage", R"({"scene_name":5})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"/jobs/x/actions", "[1,", "application/json", 400, "Failed to parse the request body as JSON: "},
      {"/jobs/x/actions", "1", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"/autopackage", std::string(bridge::kMaxBodyBytes + 1, ' '), "application/json", 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& r : rows) {
    auto resp = post(r.target, r.body, r.type, /*token=*/false);
    EXPECT_EQ(resp.status, r.status) << r.target << " " << r.body.substr(0, 30);
    EXPECT_EQ(resp.body.substr(0, r.text.size()), r.text);
    EXPECT_EQ(resp.header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Exactly 2 MiB passes (then the guard answers), one byte more does not,
  // with Content-Length and chunked alike; a chunked body is never read
  // past the cap.
  std::string exact = "[" + std::string(bridge::kMaxBodyBytes - 2, ' ') + "]";
  std::string over = exact + " ";
  for (bool chunked : {false, true}) {
    EXPECT_EQ(post("/jobs/x/actions", exact, "application/json", false, chunked).status, 403) << chunked;
    EXPECT_EQ(post("/jobs/x/actions", over, "application/json", false, chunked).status, 413) << chunked;
    EXPECT_EQ(post("/jobs/x/actions", std::string(3 * 1024 * 1024, ' '), "application/json", false, chunked).status,
              413)
        << chunked;
  }
  EXPECT_EQ(post("/jobs/x/actions", "[1]", "application/vnd.plugin+json", true).status, 202);
}

TEST_F(BridgeTest, IdRuleGuardsEverySidecarRouteBeforeAnyFile) {
  auto& c = start();
  fs::create_directories(autopack_dir());
  // Files that a bad id could reach if the rule let it through.
  write_file(autopack_dir() / "abc_analyze.json", R"({"a":1})");
  write_file(autopack_dir() / "abc_confirm_request.json", R"({"r":1})");
  write_file(autopack_dir() / "abc_confirm_result.json", R"({"done":true})");
  write_file(home.path / "PloverManticDesktop" / "x_analyze.json", R"({"outside":1})");
  const std::string ids[] = {
      std::string(129, 'a'), "%2F", "a%2Fb", "a%5Cb", "%2E%2E", "..", "a:b", "C%3A", "abc%00x", "abc%0A", "abc%7F"};
  for (const auto& id : ids) {
    for (const char* sub : {"/analyze", "/pending-actions", "/action-result"}) {
      auto r = c.get("/jobs/" + id + sub);
      EXPECT_EQ(r.status, 400) << id << sub;
      EXPECT_EQ(r.body, kInvalidId) << id << sub;
    }
    auto r = c.post_json("/jobs/" + id + "/actions", R"({"x":1})");
    EXPECT_EQ(r.status, 400) << id;
  }
  EXPECT_TRUE(fs::exists(autopack_dir() / "abc_confirm_request.json"));
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(autopack_dir())) ++files;
  EXPECT_EQ(files, 3u);
  // 128 bytes pass; a bad token is refused before the id is looked at.
  EXPECT_EQ(c.get("/jobs/" + std::string(128, 'a') + "/action-result").status, 404);
  Request r;
  r.target = "/jobs/..%2F/analyze";
  r.token = false;
  EXPECT_EQ(c.send(r).status, 403);
  // The status route applies no id rule.
  auto status = c.status("a%2Fb");
  EXPECT_EQ(status.status, 404);
  EXPECT_EQ(status.body, R"({"msg":"job a/b not found","status":"failed"})");
}

TEST_F(BridgeTest, StatusRouteShowsOwnEntriesInFullAndOthersOnlyAsFarAsTheyMay) {
  auto& c = start();
  const std::string me = sign_in();
  auto& jobs = const_cast<bridge::BridgeJobRegistry&>(*bridge->state()->jobs);
  jobs.record_job_status("mine", me, bridge::BridgeJobStatus::submitted("render job 42 submitted"));
  jobs.record_job_status("theirs-done", "sub:999", bridge::BridgeJobStatus::failed("boom"));
  jobs.record_job_status("theirs-queued", "sub:999", bridge::BridgeJobStatus{bridge::JobState::queued, "e", "m", 0.0});
  jobs.record_job_status("two", "sub:998", bridge::BridgeJobStatus::queued());
  jobs.record_job_status("two", "sub:999", bridge::BridgeJobStatus::failed("x"));
  jobs.record_job_status("nobody", std::nullopt, bridge::BridgeJobStatus::failed("e"));
  const std::string unconfirmed = util::OrderedJson{
      {"state", "failed"},
      {"progress", 0.0},
      {"error", bridge::code_words(bridge::kUnconfirmedCode, nullptr, bridge::answer_locale(*bridge->state()))},
      {"code",
       pmf::command::code_string(
           bridge::kUnconfirmedCode)}}.dump();
  const std::pair<const char*, std::string> rows[] = {
      {"mine", R"({"state":"submitted","progress":1.0,"message":"render job 42 submitted"})"},
      {"theirs-done", unconfirmed},
      {"theirs-queued", R"({"state":"queued","progress":0.0})"},
      {"two", unconfirmed},
      {"nobody", unconfirmed},
  };
  for (const auto& [id, body] : rows) {
    auto r = c.status(id);
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_EQ(r.body, body) << id;
  }
  auto unknown = c.status("abc");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"msg":"job abc not found","status":"failed"})");
  Request bad;
  bad.target = "/jobs/abc";
  bad.token = false;
  EXPECT_EQ(c.send(bad).body, kForbidden);
  // Signed out: ownerless entries in full, owned ones unconfirmed.
  sign_out();
  EXPECT_EQ(c.status("nobody").body, R"({"state":"failed","progress":0.0,"error":"e"})");
  EXPECT_EQ(c.status("mine").body, unconfirmed);
}

TEST_F(BridgeTest, AnalyzeAnswersWhateverOfTheTwoFilesIsThere) {
  auto& c = start();
  EXPECT_EQ(c.analyze("s1").status, 404);
  EXPECT_EQ(c.analyze("s1").body, R"({"status":"not-found"})");
  write_file(autopack_dir() / "s1_analyze.json", R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(c.analyze("s1").body, R"({"analyze":{"a":{"b":3,"y":2},"z":1},"scene_info":null})");
  fs::remove(autopack_dir() / "s1_analyze.json");
  write_file(autopack_dir() / "s1_scene_info.json", R"(["x"])");
  EXPECT_EQ(c.analyze("s1").body, R"({"analyze":null,"scene_info":["x"]})");
  write_file(autopack_dir() / "s1_analyze.json", "\xEF\xBB\xBF{}");  // a BOM reads as absent
  EXPECT_EQ(c.analyze("s1").body, R"({"analyze":null,"scene_info":["x"]})");
  write_file(autopack_dir() / "s1_analyze.json", R"({"k":1,"k":2})");
  EXPECT_EQ(c.analyze("s1").body, R"({"analyze":{"k":2},"scene_info":["x"]})");
}

TEST_F(BridgeTest, ConfirmationRequestIsDeliveredOnceAndResultRepeats) {
  auto& c = start();
  EXPECT_EQ(c.pending_actions("job-7").status, 204);
  // The later post replaces the earlier; keys come out sorted, compact.
  EXPECT_EQ(c.post_json("/jobs/job-7/actions", R"({"b":1})").body, R"({"status":"queued"})");
  EXPECT_EQ(c.post_json("/jobs/job-7/actions", R"({"z": [1, 2], "a": "x"})").status, 202);
  EXPECT_TRUE(fs::exists(autopack_dir() / "job-7_confirm_request.json"));
  // HEAD only looks.
  auto head = c.head("/jobs/job-7/pending-actions");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  auto got = c.pending_actions("job-7");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, R"({"a":"x","z":[1,2]})");
  EXPECT_EQ(c.pending_actions("job-7").status, 204);
  EXPECT_EQ(c.head("/jobs/job-7/pending-actions").status, 204);
  // Any JSON value is a request.
  for (const char* doc : {"[1]", "\"text\"", "null", "7"}) {
    c.post_json("/jobs/job-7/actions", doc);
    EXPECT_EQ(c.pending_actions("job-7").body, doc);
  }
  // A zero-byte or torn file is left where it is.
  for (const char* partial : {"", "{\"a\":"}) {
    write_file(autopack_dir() / "job-7_confirm_request.json", partial);
    EXPECT_EQ(c.pending_actions("job-7").status, 204);
    EXPECT_TRUE(fs::exists(autopack_dir() / "job-7_confirm_request.json"));
  }
  std::size_t files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(autopack_dir())) ++files;
  EXPECT_EQ(files, 1u);  // no claimed copy left behind

  EXPECT_EQ(c.action_result("job-7").status, 404);
  EXPECT_EQ(c.action_result("job-7").body, R"({"status":"pending"})");
  const struct {
    std::string text;
    int status;
  } results[] = {{"\xEF\xBB\xBF{\"ok\":true}", 404},
                 {"{\"ok\":true} trailing", 404},
                 {std::string(129, '[') + std::string(129, ']'), 404},
                 {std::string(128, '[') + std::string(128, ']'), 200},
                 {R"({"z":1,"a":true})", 200}};
  for (const auto& r : results) {
    write_file(autopack_dir() / "job-7_confirm_result.json", r.text);
    EXPECT_EQ(c.action_result("job-7").status, r.status) << r.text.substr(0, 12);
  }
  EXPECT_EQ(c.action_result("job-7").body, R"({"a":true,"z":1})");
  EXPECT_EQ(c.action_result("job-7").body, R"({"a":true,"z":1})");
}

TEST_F(BridgeTest, PostedDocumentsKeepTheLaterOfTwoEqualKeys) {
  auto& c = start();
  const struct {
    const char* posted;
    const char* delivered;
  } rows[] = {
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"({"a":1,"b":0,"a":[3]})", R"({"a":[3],"b":0})"},
      {R"({"o":{"k":"x","k":{"k":1,"k":2}}})", R"({"o":{"k":{"k":2}}})"},
      {R"([{"a":1,"a":null}])", R"([{"a":null}])"},
  };
  for (const auto& r : rows) {
    ASSERT_EQ(c.post_json("/jobs/dup/actions", r.posted).status, 202) << r.posted;
    EXPECT_EQ(c.pending_actions("dup").body, r.delivered) << r.posted;
  }
}

namespace {

// Makes a folder refuse renames inside it for as long as it lives:
// immutable where the file system and the user allow it, else without
// write permission (which binds only a user without privileges).
class FrozenFolder {
 public:
  explicit FrozenFolder(const fs::path& dir) : dir_(dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      int frozen = flags | FS_IMMUTABLE_FL;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &frozen) == 0) {
        fd_ = fd;
        flags_ = flags;
        return;
      }
    }
    if (fd >= 0) ::close(fd);
    ::chmod(dir.c_str(), 0555);
    chmodded_ = true;
  }
  ~FrozenFolder() {
    if (fd_ >= 0) {
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
      ::close(fd_);
    }
    if (chmodded_) ::chmod(dir_.c_str(), 0755);
  }
  FrozenFolder(const FrozenFolder&) = delete;
  FrozenFolder& operator=(const FrozenFolder&) = delete;
  // True when a rename inside the folder is refused now.
  bool holds() const {
    const fs::path probe = dir_ / "probe";
    const fs::path moved = dir_ / "probe-moved";
    if (::rename(probe.c_str(), moved.c_str()) == 0) {
      ::rename(moved.c_str(), probe.c_str());
      return false;
    }
    return errno != ENOENT;
  }

 private:
  fs::path dir_;
  int fd_ = -1;
  int flags_ = 0;
  bool chmodded_ = false;
};

}  // namespace

TEST_F(BridgeTest, ARequestInAFolderThatTakesNoRenameIsStillAnswered) {
  auto& c = start();
  write_file(autopack_dir() / "probe", "");
  write_file(autopack_dir() / "ro_confirm_request.json", R"({"ask":1})");
  FrozenFolder frozen(autopack_dir());
  if (!frozen.holds()) GTEST_SKIP() << "this file system and user let every rename through";
  // The request cannot be claimed, nor removed: it is answered where it is,
  // each time it is asked for, rather than never.
  for (int i = 0; i < 2; ++i) {
    auto got = c.pending_actions("ro");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, R"({"ask":1})");
  }
  EXPECT_EQ(c.pending_actions("other").status, 204);
}

TEST_F(BridgeTest, AClaimLeftByAnEarlierRunIsDeliveredOrSweptAtStart) {
  const fs::path dir = autopack_dir();
  write_file(dir / "left_confirm_request.json.claim-4242-0", R"({"left":true})");
  write_file(dir / "torn_confirm_request.json.claim-4242-1", R"({"torn":)");
  // A request written after the claim was taken is the one delivered.
  write_file(dir / "newer_confirm_request.json.claim-4242-2", R"({"v":"old"})");
  write_file(dir / "newer_confirm_request.json", R"({"v":"new"})");
  write_file(dir / "notes.claim-4242-3", "kept: not a claimed request");
  auto& c = start();
  EXPECT_EQ(c.pending_actions("left").body, R"({"left":true})");
  EXPECT_EQ(c.pending_actions("left").status, 204);
  EXPECT_EQ(c.pending_actions("torn").status, 204);
  EXPECT_EQ(c.pending_actions("newer").body, R"({"v":"new"})");
  EXPECT_EQ(c.pending_actions("newer").status, 204);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"notes.claim-4242-3"});
}

TEST_F(BridgeTest, TemporaryFilesOfProcessesGoneAreSweptAtStart) {
  // A crash between a write and its rename: the writer's pid is in the name.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  const std::string dead = std::to_string(gone), self = std::to_string(::getpid());
  struct Case {
    fs::path file;
    bool stays;
  };
  const Case cases[] = {
      {data_dir() / ("bridge.json.tmp-" + dead + "-0"), false},
      {data_dir() / ("bridge.json.tmp-" + self + "-7"), true},  // a writer that runs
      {data_dir() / ("notes.json.tmp-" + dead + "-0"), true},   // not the bridge's
      {autopack_dir() / ("s1_confirm_request.json.tmp-" + dead + "-3"), false},
      {autopack_dir() / ("s1_confirm_request.json.tmp-" + self + "-3"), true},
      {autopack_dir() / ("s1_scene_info.json.tmp-" + dead + "-0"), true},  // the plug-in's own
      {autopack_dir() / ("s1_confirm_request.json.tmp-" + dead), true},    // not a temporary name
  };
  for (const auto& c : cases) write_file(c.file, "{");
  start();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.file), c.stays) << c.file;
}

TEST_F(BridgeTest, SidecarsThatAreNoRegularFilesOrTooLargeAreAbsentAtOnce) {
  auto& c = start();
  fs::create_directories(autopack_dir());
  write_file(autopack_dir() / "s_scene_info.json", R"(["x"])");
  const fs::path analyze = autopack_dir() / "s_analyze.json";
  const fs::path request = autopack_dir() / "s_confirm_request.json";
  const fs::path result = autopack_dir() / "s_confirm_result.json";
  const fs::path big = home.path / "big";
  const struct {
    const char* what;
    std::function<void(const fs::path&)> make;
  } kinds[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"huge",
       [&](const fs::path& p) {
         // One byte over the bound: a document, then white space.
         if (!fs::exists(big)) {
           std::ofstream out(big, std::ios::binary);
           out << R"({"big":1})" << std::string(bridge::kMaxSidecarBytes + 1 - 9, ' ');
         }
         fs::create_hard_link(big, p);
       }},
  };
  for (const auto& k : kinds) {
    for (const fs::path& p : {analyze, request, result}) k.make(p);
    auto asked = std::async(std::launch::async, [&] {
      return std::vector{c.analyze("s").body, std::to_string(c.pending_actions("s").status),
                         std::to_string(c.action_result("s").status)};
    });
    if (asked.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << k.what << ": the bridge waits on the file";
      // Writers let each waiting open through (of a claimed copy, too).
      while (asked.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        for (auto& e : fs::directory_iterator(autopack_dir()))
          if (e.is_fifo()) ::close(::open(e.path().c_str(), O_WRONLY | O_NONBLOCK));
    }
    EXPECT_EQ(asked.get(), (std::vector<std::string>{R"({"analyze":null,"scene_info":["x"]})", "204", "404"}))
        << k.what;
    for (auto& e : fs::directory_iterator(autopack_dir()))
      if (e.path().filename() != "s_scene_info.json") fs::remove_all(e.path());
  }
}

TEST_F(BridgeTest, DeliveriesRacingWritesLoseNoRequestAndHandOutOnlyWholeOnes) {
  auto& c = start();
  constexpr int kRounds = 40, kPerRound = 8;
  const fs::path file = autopack_dir() / "race_confirm_request.json";
  std::atomic<bool> writing{true};
  std::vector<nlohmann::json> delivered;
  std::thread reader([&] {
    BridgeClient r(c.port(), c.token());
    for (;;) {
      bool last_pass = !writing.load();
      auto got = r.pending_actions("race");
      if (got.status == 200) delivered.push_back(got.json());  // throws on a torn document
      if (last_pass && got.status == 204) break;
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    for (int k = 0; k < kPerRound; ++k)
      ASSERT_EQ(c.post_action("race", {{"round", i}, {"k", k}, {"pad", std::string(4096, 'x')}}).status, 202);
    // The round's last request is taken before the next round begins.
    while (fs::exists(file)) std::this_thread::yield();
  }
  writing.store(false);
  reader.join();
  // No round's last request was removed unseen; each went out once, in order.
  auto at = [&](const nlohmann::json& d) { return d["round"].get<int>() * kPerRound + d["k"].get<int>(); };
  std::set<int> seen;
  for (std::size_t i = 0; i < delivered.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(at(delivered[i - 1]), at(delivered[i]));
    }
    seen.insert(at(delivered[i]));
  }
  for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(seen.count(i * kPerRound + kPerRound - 1)) << "round " << i;
}

}  // namespace
}  // namespace pmf::test
