// The capabilities document and the farm software-version cache, against
// the farm emulator's "/common/software/{dcc}".
#include "bridge/farm_versions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "bridge/capabilities.hpp"
#include "bridge_fixture.hpp"
#include "log/testing.hpp"

namespace pmf::test {
namespace {

using bridge::parse_farm_software;

// The doubled braces matter: nlohmann turns a list of string-keyed pairs into an object, so the
// extra layer around it is what makes "data" and "farm_renderers" one-element arrays.
const nlohmann::json kMax = {
    {"status", true},
    {"data",
     {{{"software_version_value", "max_2025"},
       {"farm_renderers",
        {{{"renderer_key", "vray"}, {"addon_name", "V-Ray"}, {"status", "ok"}, {"version", "6.2"}}}}}}}};
// Differs from kMax on purpose in two ways: there is no top-level "status", and arnold has no
// "version". The first must not matter to the parser, the second must come out as null.
const nlohmann::json kMaya = {
    {"data",
     {{{"software_version_value", "maya_2024"},
       {"farm_renderers", {{{"renderer_key", "arnold"}, {"addon_name", "Arnold"}, {"status", "beta"}}}}}}}};

// The two answers joined and regrouped by application, year and renderer key: "max_2025" with
// "vray" becomes 3dsmax, 2025, vray. Tests compare it as text, so key order and spacing count too.
const char* kGolden =
    R"({"3dsmax":{"2025":{"vray":{"addon_name":"V-Ray","status":"ok","version":"6.2"}}},"maya":{"2024":{"arnold":{"addon_name":"Arnold","status":"beta","version":null}}}})";

util::Json element(const std::string& version, util::Json renderers) {
  return util::Json{{"software_version_value", version}, {"farm_renderers", std::move(renderers)}};
}
// Builds a renderer the parser accepts unless the caller spoils it. A discarded JSON value passed
// as the version leaves the key out altogether, which is a different case from a version of the
// wrong type.
util::Json renderer(const std::string& key, util::Json version = "1") {
  util::Json r{{"renderer_key", key}, {"addon_name", "A"}, {"status", "ok"}};
  if (!version.is_discarded()) r["version"] = std::move(version);
  return r;
}
util::Json answer(util::Json elements) { return util::Json{{"data", std::move(elements)}}; }

// The rows pin which version texts give a year: "_2025" and "x_2025" do, while "3ds_max_2025",
// "max_2025a", "max_25", "2025" and "max_20x5" are dropped without voiding the rest. A renderer
// with a numeric version, an empty key or missing fields is skipped alone; a missing version is
// kept as null.
TEST(FarmSoftware, ParseTable) {
  EXPECT_EQ(parse_farm_software(kMax, kMaya)->dump(), kGolden);
  const util::Json empty_answer = answer(util::Json::array());
  // An empty `out` means the pair of answers yields no document at all, which is not the same as
  // "{}". Empty renderer lists on both sides give "{}", but "farm_renderers" as text in the max
  // answer also discards a good maya answer.
  const struct {
    const char* what;
    util::Json max, maya;
    std::optional<std::string> out;
  } rows[] = {
      {"years from any prefix",
       answer({element("_2025", {renderer("a")}), element("3ds_max_2025", {renderer("b")}),
               element("max_2025a", {renderer("c")}), element("max_25", {renderer("d")}),
               element("2025", {renderer("e")}), element("max_20x5", {renderer("f")})}),
       empty_answer, R"({"3dsmax":{"2025":{"a":{"addon_name":"A","status":"ok","version":"1"}}}})"},
      {"same year merges, first key wins",
       answer({element("max_2025", {renderer("a", "1")}), element("x_2025", {renderer("a", "2"), renderer("b")})}),
       empty_answer,
       R"({"3dsmax":{"2025":{"a":{"addon_name":"A","status":"ok","version":"1"},"b":{"addon_name":"A","status":"ok","version":"1"}}}})"},
      {"bad renderers skipped",
       answer({element("max_2025", {renderer("num", 5), renderer(""), util::Json{{"renderer_key", "k"}}, "text",
                                    renderer("nov", util::Json(nlohmann::json::value_t::discarded))})}),
       empty_answer, R"({"3dsmax":{"2025":{"nov":{"addon_name":"A","status":"ok","version":null}}}})"},
      {"farm_renderers as text voids both", answer({element("max_2025", "text")}), kMaya, std::nullopt},
      {"no data", util::Json{{"status", true}}, kMaya, std::nullopt},
      {"data not an array", util::Json{{"data", util::Json::object()}}, kMaya, std::nullopt},
      {"not an object", util::Json::array(), kMaya, std::nullopt},
      {"maya empty, max without renderers", answer({util::Json{{"software_version_value", "max_2025"}}}), empty_answer,
       std::nullopt},
      {"maya empty, max usable", kMax, empty_answer,
       R"({"3dsmax":{"2025":{"vray":{"addon_name":"V-Ray","status":"ok","version":"6.2"}}}})"},
      {"every renderer list empty", answer({element("max_2025", util::Json::array())}),
       answer({element("m_2024", util::Json::array())}), "{}"},
  };
  for (const auto& r : rows) {
    auto got = parse_farm_software(r.max, r.maya);
    EXPECT_EQ(got.has_value(), r.out.has_value()) << r.what;
    // A mismatch in presence has already been reported above; this guard keeps it from
    // dereferencing an empty optional, so the remaining rows still run.
    if (got && r.out) {
      EXPECT_EQ(got->dump(), *r.out) << r.what;
    }
  }
}

TEST(Capabilities, DocumentIsTheFixed2759Bytes) {
  std::string body = bridge::compact_json(bridge::build_capabilities_doc());
  std::ifstream golden(std::string(PMF_BRIDGE_FIXTURES) + "/capabilities.json", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
  // The size is checked on its own because other tests here use 2759 as the length of a document
  // without "farm_versions". Changing the document means changing the golden file and those
  // numbers together.
  EXPECT_EQ(body.size(), 2759u);
  EXPECT_EQ(body, want);
  // Every call is a copy of its own.
  util::Json a = bridge::build_capabilities_doc();
  // Changes one copy and builds another: if the builder handed out shared state, the edit would
  // show up in the next document.
  a["gpu_model"] = "changed";
  EXPECT_EQ(bridge::build_capabilities_doc()["gpu_model"], "");
}

class FarmVersions : public BridgeTest {
 protected:
  // The base SetUp goes first because it resets the emulator that the software answers are then
  // loaded into.
  void SetUp() override {
    BridgeTest::SetUp();
    bridge_farm().control_ok("PUT", "/fixtures/software", {{"max", kMax}, {"maya", kMaya}});
  }
  // Counts only the max request, which stands for one refresh in these tests; maya requests are
  // not included.
  std::size_t software_requests() { return bridge_farm().requests("/common/software/max", "GET").size(); }
};

TEST_F(FarmVersions, CapabilitiesCarryTheVersionsOnceTheWarmUpHasEnded) {
  // Set before the bridge starts, so that its warm-up request is the one that hangs.
  bridge_farm().add_fault({{"path", "/common/software/max"}, {"hang", true}});
  auto& c = start();
  while (software_requests() == 0) std::this_thread::yield();
  // Before the warm-up ends: no "farm_versions", and no second refresh.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.capabilities().body.size(), 2759u);
  EXPECT_EQ(software_requests(), 1u);
  // The hang ends as a dropped connection: a failed refresh, then a retry
  // only after failure_ttl. Here: a bridge whose failure_ttl is 0.
  bridge.reset();
  bridge_farm().control_ok("DELETE", "/faults");
  auto o = options();
  o.farm_versions.failure_ttl = std::chrono::milliseconds(0);
  // start() replaces the fixture's client in place, so from here on `c` no longer speaks to the
  // first bridge.
  auto& c2 = start(o);
  std::string body;
  // Polls because the document arrives from background work; with a failure_ttl of 0, a failed
  // warm-up cannot hold back the next try.
  do body = c2.capabilities().body;
  while (body.find("farm_versions") == std::string::npos);
  auto j = nlohmann::json::parse(body);
  EXPECT_EQ(j["farm_versions"].dump(), kGolden);
  auto keys = std::vector<std::string>();
  // nlohmann::json iterates an object in sorted key order, so the positions compared below are
  // alphabetical ones, not those in the body's text.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  auto at = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_EQ(at("farm_versions"), at("distributed_blocked_renderers") + 1);
  EXPECT_EQ(at("gpu_billing_note"), at("farm_versions") + 1);
  // The new key adds 17 bytes for the comma, quoted name and colon, plus the value itself; the
  // rest of the document keeps its length.
  EXPECT_EQ(body.size(), 2759u + std::string(R"(,"farm_versions":)").size() + std::string(kGolden).size());
  // A refused request starts no refresh.
  auto before = software_requests();
  EXPECT_EQ(BridgeClient(c2.port(), "bad").capabilities().status, 403);
  EXPECT_EQ(software_requests(), before);
}

TEST_F(FarmVersions, ManyReadsOfAnExpiredEntryStartOneRefreshAndGetTheStaleDocument) {
  bridge::FarmVersionsLimits limits;
  limits.fresh_ttl = std::chrono::milliseconds(0);  // stale at once
  auto cache = std::make_shared<bridge::FarmVersionsCache>(limits, &runtime);
  // Called directly, the refresh has filled the entry by the time it returns, so the readers below
  // start from a known good but already expired document.
  bridge::farm_versions_refresh(*cache, ctx->api);
  ASSERT_TRUE(cache->entry && cache->entry->value);
  // Keeps the coming refresh in flight while all the readers run, so none of them can find it
  // finished and start another.
  bridge_farm().add_fault({{"path", "/common/software/max"}, {"hang", true}});
  const auto before = software_requests();
  std::vector<std::thread> readers;
  std::atomic<int> stale{0};
  for (int i = 0; i < 50; ++i)
    readers.emplace_back([&] {
      auto v = bridge::farm_versions_get(cache, ctx->api);
      if (v && v->dump() == kGolden) ++stale;
    });
  // The fault is still in place here, so the joins can only return if a read hands back the stale
  // document without waiting for the farm.
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 50);
  while (software_requests() == before) std::this_thread::yield();
  EXPECT_TRUE(cache->refreshing.load());
  EXPECT_EQ(software_requests(), before + 1);
  bridge_farm().control_ok("DELETE", "/faults");
  while (cache->refreshing.load()) std::this_thread::yield();
  // Checked again once the refresh has ended, to show that none of the 50 reads had queued another
  // one behind it.
  EXPECT_EQ(software_requests(), before + 1);
}

TEST_F(FarmVersions, FailuresWarnOnceDropTheDocumentAndWaitOutTheFailureTtl) {
  std::mutex mu;
  std::vector<std::pair<log::Level, std::string>> lines;
  // The capture refers to this test's locals and may be called from other threads, hence the lock;
  // it has to be cleared before they go out of scope.
  log::testing::set_capture([&](const log::testing::CapturedEvent& e) {
    if (e.target != "pmf_desktop_lib::local_http::farm_versions") return;
    std::lock_guard l(mu);
    lines.emplace_back(e.level, e.message + " | " + (e.field("error") ? *e.field("error") : ""));
  });
  auto cache = std::make_shared<bridge::FarmVersionsCache>(bridge::FarmVersionsLimits{}, &runtime);
  bridge::farm_versions_refresh(*cache, ctx->api);  // a good document first
  ASSERT_TRUE(cache->entry->value);

  // Keeps the fault's id so that it alone can be removed before the maya fault takes its place,
  // with no successful refresh between the two failures.
  int max_down = bridge_farm().add_fault({{"path", "/common/software/max"}, {"status", 500}});
  bridge::farm_versions_refresh(*cache, ctx->api);
  // An expired document is still served while a refresh runs, but a refresh that fails replaces it
  // with an empty entry, which carries the failure's own waiting time.
  EXPECT_FALSE(cache->entry->value);  // the good document is gone
  EXPECT_EQ(cache->entry->ttl, cache->limits.failure_ttl);
  bridge_farm().control_ok("DELETE", "/faults/" + std::to_string(max_down));
  // The second failure in a row comes from the other request, so the log must name maya and drop
  // to debug level even though the error text has changed.
  bridge_farm().add_fault({{"path", "/common/software/maya"}, {"status", 503}, {"json", {{"message", "down"}}}});
  bridge::farm_versions_refresh(*cache, ctx->api);
  // Within failure_ttl a read answers nothing and asks the farm nothing.
  const auto before = software_requests();
  EXPECT_FALSE(bridge::farm_versions_get(cache, ctx->api));
  EXPECT_FALSE(cache->refreshing.load());
  EXPECT_EQ(software_requests(), before);

  bridge_farm().control_ok("DELETE", "/faults");
  bridge::farm_versions_refresh(*cache, ctx->api);  // success re-arms the warning
  EXPECT_TRUE(cache->entry->value);
  bridge_farm().add_fault({{"path", "/common/software/max"}, {"status", 500}});
  bridge::farm_versions_refresh(*cache, ctx->api);
  bridge_farm().control_ok("DELETE", "/faults");

  // An answer later than the limit: the refresh's own time-out names it.
  bridge::FarmVersionsLimits quick;
  quick.timeout = std::chrono::milliseconds(300);
  // A cache of its own: the first one has just failed and would log at debug level, while this one
  // still has its first warning to give.
  auto slow_cache = std::make_shared<bridge::FarmVersionsCache>(quick, &runtime);
  bridge_farm().add_fault({{"path", "/common/software/max"}, {"delay_ms", 3000}});
  bridge::farm_versions_refresh(*slow_cache, ctx->api);
  EXPECT_FALSE(slow_cache->entry->value);
  log::testing::set_capture({});

  std::lock_guard l(mu);
  // One line for each of the four failed refreshes; the successful ones and the read within
  // failure_ttl log nothing under this target.
  ASSERT_EQ(lines.size(), 4u);
  // The escaped bytes are an em dash in UTF-8. The space after them also ends the last hex escape,
  // which would otherwise take in any hex digits that follow.
  const std::string failed = "farm_versions: refresh failed \xE2\x80\x94 key omitted until api-v2 answers | ";
  EXPECT_EQ(lines[0], std::make_pair(log::Level::warn, failed + "common/software/max: HTTP 500 Internal Server Error"));
  EXPECT_EQ(lines[1], std::make_pair(log::Level::debug,
                                     std::string("farm_versions: refresh still failing \xE2\x80\x94 key omitted | "
                                                 "common/software/maya: HTTP 503 Service Unavailable")));
  EXPECT_EQ(lines[2], std::make_pair(log::Level::warn, failed + "common/software/max: HTTP 500 Internal Server Error"));
  EXPECT_EQ(lines[3], std::make_pair(log::Level::warn, failed + "timed out after 300ms"));
}

// Whole seconds are written in seconds and shorter spans in milliseconds; the time-out message
// above relies on the second form.
TEST(FarmSoftware, DurationText) {
  EXPECT_EQ(bridge::duration_text(std::chrono::seconds(10)), "10s");
  EXPECT_EQ(bridge::duration_text(std::chrono::milliseconds(300)), "300ms");
}

}  // namespace
}  // namespace pmf::test
