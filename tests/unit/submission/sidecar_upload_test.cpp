// Sidecar signing and upload against the farm emulator: keys and nonces,
// the stored bodies with the crc32 announced, the retry without the
// manifest, the refusals, the PUT failures in kind order, and no signed URL
// in any message or log line.
#include "submission/sidecar_upload.hpp"

#include <gtest/gtest.h>

#include "../upload/cmd_fixture.hpp"
#include "log/testing.hpp"
#include "transport/upload/integrity.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::submission;
using nlohmann::json;

namespace {

// The hex form of the eight bytes that fixed_fill writes: seven zero bytes, then 0xab.
constexpr const char* kNonce = "00000000000000ab";
// Stands in for the random source, so that the object keys are known in advance. It writes index 7
// and therefore needs a span of at least eight bytes.
bool fixed_fill(std::span<std::uint8_t> b) {
  std::fill(b.begin(), b.end(), 0);
  b[7] = 0xab;
  return true;
}

// Collects log messages together with their field values, because a URL could leak through either.
// The lock lets events arrive from another thread while the test reads the list.
struct Logs {
  std::mutex mu;
  std::vector<std::string> all;  // message and every field value
  Logs() {
    log::testing::set_capture([this](const log::testing::CapturedEvent& e) {
      std::lock_guard l(mu);
      all.push_back(e.message);
      for (const auto& [k, v] : e.fields) all.push_back(v);
    });
  }
  // The capture holds a pointer to this object, so it has to be removed before the list and the
  // mutex are destroyed.
  ~Logs() { log::testing::set_capture({}); }
  // Matches a complete message or field value; any_contains looks for a part of one.
  bool has(const std::string& text) {
    std::lock_guard l(mu);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  bool any_contains(const std::string& needle) {
    std::lock_guard l(mu);
    for (const auto& s : all)
      if (s.find(needle) != std::string::npos) return true;
    return false;
  }
};

// Provides a scene with two of its sidecars beside it. The analysis report is left out on purpose,
// and the manifest is written only by tests that call manifest(), since it is optional.
class SidecarUpload : public pmf::test::UploadCommands {
 protected:
  std::string scene;
  void SetUp() override {
    UploadCommands::SetUp();
    scene = write_file("shot010/shot010.ma", 10);
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before any upload reads it.
    std::ofstream(dir_ / "shot010/shot010_scene_info.json") << R"({"submission_id":"s1"})";
    std::ofstream(dir_ / "shot010/shot010_files.json") << R"({"project_files":[]})";
  }
  SidecarKeys upload() { return upload_sidecars(*ctx->api, scene, "alice", fixed_fill); }
  // Rebuilds the expected object key from nonce, user, scene stem and ending, for example
  // 00000000000000ab_alice_shot010_files.json.
  std::string key(const char* ending) const { return std::string(kNonce) + "_alice_shot010" + ending; }
  std::string s3_path(const char* ending) const { return "/pmf-emu-bucket/u1001/_plugin_sidecars/" + key(ending); }
  json signs() const { return farm().control_ok("GET", "/sidecars")["sidecars"]; }
  std::size_t sign_requests() const { return farm().requests("/render/plugin/sign-sidecars", "POST").size(); }
  void manifest() const { std::ofstream(dir_ / "shot010/shot010_manifest.json") << R"({"m":1})"; }
};

}  // namespace

// The scene name in a key is the file's stem, and a path without a file name, such as "/p/", falls
// back to "scene". When the random source fails, the nonce still has 16 characters, and two in a
// row still differ.
TEST(SidecarKeyNames, NonceAndKeys) {
  EXPECT_EQ(sidecar_key("0123456789abcdef", "alice", "/p/shot010.ma", "_scene_info.json"),
            "0123456789abcdef_alice_shot010_scene_info.json");
  EXPECT_EQ(sidecar_key("n", "unknown", "/p/", "_files.json"), "n_unknown_scene_files.json");
  auto a = sidecar_nonce(), b = sidecar_nonce();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto failing = [](std::span<std::uint8_t>) { return false; };
  auto c = sidecar_nonce(failing), d = sidecar_nonce(failing);
  EXPECT_EQ(c.size(), 16u);
  EXPECT_NE(c, d);  // the counter moves
}

TEST_F(SidecarUpload, StoresTheBodiesWithTheirChecksumsAndPlainPuts) {
  Logs logs;
  manifest();
  auto keys = upload();
  EXPECT_EQ(keys,
            (SidecarKeys{key("_scene_info.json"), key("_analyze.json"), key("_files.json"), key("_manifest.json")}));
  auto rows = signs();
  ASSERT_EQ(rows.size(), 4u);
  // The emulator compares the announced crc32 with the body it stored, so this covers both the
  // signing request and the upload.
  for (const auto& r : rows) {
    EXPECT_TRUE(r["stored"].get<bool>()) << r;
    EXPECT_TRUE(r["crc32_matches"].get<bool>()) << r;
  }
  // The missing analysis report went up as "{}".
  EXPECT_EQ(rows[1]["crc32"], transport::upload::checksum_text(transport::upload::crc32_update(0, "{}", 2)));
  auto puts = farm().control_ok(
      "GET", "/requests?server=s3&method=PUT&path_prefix=/pmf-emu-bucket/u1001/_plugin_sidecars/")["requests"];
  EXPECT_EQ(puts.size(), 4u);
  for (const auto& put : puts) {
    for (const auto& h : put["headers"]) {
      std::string name = h[0];
      // Header names are case-insensitive, so they are lowered before the comparison.
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      EXPECT_NE(name, "authorization");
      EXPECT_EQ(name.find("checksum"), std::string::npos);
    }
  }
  EXPECT_FALSE(logs.any_contains("X-Amz-Signature"));
}

TEST_F(SidecarUpload, SigningRefusals) {
  Logs logs;
  manifest();
  // The fault fires once: the first request, with four files, gets the 503, and the second, with
  // three, goes through.
  int f = farm().add_fault({{"path", "/render/plugin/sign-sidecars"}, {"status", 503}, {"count", 1}});
  auto keys = upload();
  EXPECT_FALSE(keys.manifest_key);
  ASSERT_EQ(sign_requests(), 2u);
  auto second = json::parse(farm().requests("/render/plugin/sign-sidecars", "POST")[1]["body"].get<std::string>());
  EXPECT_EQ(second["files"].size(), 3u);
  EXPECT_TRUE(
      logs.has("sign-sidecars refused the request carrying the optional manifest; retrying with the three "
               "required sidecars"));
  farm().control("DELETE", "/faults/" + std::to_string(f));

  // The reset clears the recorded requests and faults, so the counts below start from zero.
  farm().reset();
  ctx = open_context();
  // The high count keeps the 401 in force through any retries. An auth refusal has nothing to do
  // with the manifest, so each request seen must still list all four files.
  farm().add_fault({{"path", "/render/plugin/sign-sidecars"},
                    {"status", 401},
                    {"json", {{"message", "token expired"}}},
                    {"count", 1000}});
  auto e = pmf::test::cmd_error_of([&] { upload(); });
  EXPECT_TRUE(pmf::command::in_group(e.code, pmf::command::Group::auth)) << e.code;
  for (const auto& r : farm().requests("/render/plugin/sign-sidecars", "POST"))
    EXPECT_EQ(json::parse(r["body"].get<std::string>())["files"].size(), 4u) << "no retry without the manifest";

  farm().reset();
  ctx = open_context();
  // A missing URL for a required sidecar ends the upload after one signing request. For the
  // manifest, further down, the same gap only leaves its key empty.
  farm().control_ok("PUT", "/sidecars/options", {{"omit_suffixes", {"_analyze.json"}}});
  e = pmf::test::cmd_error_of([&] { upload(); });
  EXPECT_EQ(e.code, pmf::command::Code::uploads_sidecar_sign_failed);
  EXPECT_EQ(e.message, "no presigned URL for analyze sidecar");
  EXPECT_EQ(sign_requests(), 1u);

  farm().control_ok("PUT", "/sidecars/options", {{"omit_suffixes", {"_manifest.json"}}});
  EXPECT_FALSE(upload().manifest_key);
  EXPECT_TRUE(logs.has("sign-sidecars returned no URL for the manifest it was asked to sign; submitting without it"));
}

// Two uploads fail in different ways, and the error must name the scene info, which comes before
// the files list in kind order, whichever fails first.
TEST_F(SidecarUpload, PutFailuresInKindOrder) {
  Logs logs;
  farm().add_fault({{"server", "s3"}, {"method", "PUT"}, {"path", s3_path("_files.json")}, {"status", 403}});
  farm().add_fault({{"server", "s3"}, {"method", "PUT"}, {"path", s3_path("_scene_info.json")}, {"cut", true}});
  auto e = pmf::test::cmd_error_of([&] { upload(); });
  EXPECT_EQ(e.code, pmf::command::Code::uploads_sidecar_put_failed);
  // Tests for a prefix only, as the rest is the transport's own text. That text is then searched
  // for parts of the signed URL.
  EXPECT_EQ(e.message.rfind("sidecar PUT " + key("_scene_info.json") + ": ", 0), 0u) << e.message;
  EXPECT_EQ(e.message.find("X-Amz"), std::string::npos);
  EXPECT_EQ(e.message.find("https://"), std::string::npos);
  // Removes both faults, so that the next upload fails on the files list alone and its message can
  // be compared in full.
  farm().control("DELETE", "/faults");

  farm().add_fault({{"server", "s3"}, {"method", "PUT"}, {"path", s3_path("_files.json")}, {"status", 403}});
  e = pmf::test::cmd_error_of([&] { upload(); });
  EXPECT_EQ(e.message, "sidecar PUT " + key("_files.json") + " failed: 403 Forbidden");
  farm().control("DELETE", "/faults");

  manifest();
  // The three required sidecars are stored and only the optional one fails, so the upload returns
  // its keys without the manifest instead of throwing.
  farm().add_fault({{"server", "s3"}, {"method", "PUT"}, {"path", s3_path("_manifest.json")}, {"status", 500}});
  auto keys = upload();
  EXPECT_FALSE(keys.manifest_key);
  EXPECT_TRUE(logs.has("manifest sidecar PUT failed; submitting without it"));
  EXPECT_FALSE(logs.any_contains("X-Amz-Signature"));
}
