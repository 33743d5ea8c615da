// The emulator's render creates and their keys, the resolve route, QC
// summaries and chat paging: the rules the queue tests rely on.
#include "emulator_test_util.hpp"

namespace pmf::test {
namespace {

// Signs in two accounts that differ in their credits: ann's 10 pay for a render, while ben's 0
// make the same create end in a 402. The tests send creates and resolves with their tokens and
// read the farm's key records back through its control routes.
class EmulatorRender : public EmulatorTest {
 protected:
  // The accounts have to exist before sign_in can return a token for them.
  void SetUp() override {
    EmulatorTest::SetUp();
    farm().add_account({{"id", 1001}, {"username", "ann"}, {"password", "pw"}, {"credits", 10}});
    farm().add_account({{"id", 1002}, {"username", "ben"}, {"password", "pw"}, {"credits", 0}});
    ann_ = sign_in("ann", "pw").first;
    ben_ = sign_in("ben", "pw").first;
  }
  // Sends the key as the Idempotency-Key header and leaves the header out for an empty key, which
  // is how the keyless 400 is reached.
  static Answer create(const std::string& token, const std::string& key, const std::string& path = "simple/maya") {
    httplib::Headers h;
    if (!key.empty()) h.emplace("Idempotency-Key", key);
    return api("POST", "/render/create/" + path, json{{"scene_path", "p/scene.mb"}}, token, h);
  }
  // The key goes into the path unescaped, so it must need no URL encoding.
  static Answer resolve(const std::string& token, const std::string& key) {
    return api("POST", "/render/submissions/" + key + "/resolve", json::object(), token);
  }
  std::string ann_, ben_;
};

TEST_F(EmulatorRender, KeysArePerAccountAndMakeOneJobEach) {
  EXPECT_EQ(create(ann_, "").status, 400);
  Answer first = create(ann_, "k1");
  ASSERT_EQ(first.status, 200);
  std::int64_t job = first.body["data"]["id"];
  // The second create takes another route, so the key alone decides which job comes back.
  EXPECT_EQ(create(ann_, "k1", "plugin/blend").body["data"]["id"], job) << "the same key gives the same job";
  Answer others = create(ben_, "k1");
  EXPECT_EQ(others.status, 402) << "ben has no credits";
  EXPECT_NE(others.body["message"].get<std::string>().find("credit"), std::string::npos);
  // Two records: ann's k1 with two creates, and ben's k1, kept without a job after the refusal.
  // The keyless create left none.
  json keys = farm().control_ok("GET", "/render/keys")["keys"];
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0]["creates"], 2);
  EXPECT_EQ(keys[0]["job_id"], job);
  EXPECT_TRUE(keys[1]["job_id"].is_null());

  EXPECT_EQ(api("GET", "/render/" + std::to_string(job), nullptr, ann_).body["data"]["scene_name"], "scene.mb");
  EXPECT_EQ(api("GET", "/render/recent?page=1", nullptr, ann_).body["data"]["paginate"]["data"][0]["id"], job);
  EXPECT_EQ(api("GET", "/render/history?page=1", nullptr, ann_).body["data"]["paginate"]["data"][0]["id"], job);
  // Ann returns under the same id, so a key record that outlived the reset would still have an
  // owner to show up under.
  farm().reset();
  farm().add_account({{"id", 1001}, {"username", "ann"}, {"password", "pw"}});
  EXPECT_TRUE(farm().control_ok("GET", "/render/keys")["keys"].empty());
}

TEST_F(EmulatorRender, ResolveVoidsUnknownKeysAndReadsHeldOnesPending) {
  // Resolving an unseen key voids it, so a create that comes late with that key gets a 409 and
  // makes no job.
  EXPECT_EQ(resolve(ann_, "never-sent").body["data"]["state"], "void");
  Answer refused = create(ann_, "never-sent");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body["error_code"], "render.idempotency-key-void");

  // The held create blocks its caller until the release, hence the thread.
  farm().control_ok("POST", "/render/answers", {{"mode", "hold"}, {"count", 1}});
  std::thread held([&] { EXPECT_EQ(create(ann_, "held").status, 200); });
  // Asked before the create arrives, the key would be voided.
  bool arrived = false;
  // Up to 3000 polls with 10 ms pauses, about 30 seconds.
  for (int i = 0; i < 3000 && !arrived; ++i) {
    json keys = farm().control_ok("GET", "/render/keys")["keys"];
    for (const auto& k : keys) arrived |= k["key"] == "held" && k["held"] == 1;
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(arrived);
  EXPECT_EQ(resolve(ann_, "held").body["data"]["state"], "pending");
  // The release has to come before the join, which waits for the held answer.
  farm().control_ok("POST", "/release-hangs");
  held.join();
  Answer made = resolve(ann_, "held");
  EXPECT_EQ(made.body["data"]["state"], "created");
  EXPECT_TRUE(made.body["data"]["job_id"].is_number_integer());

  farm().control_ok("POST", "/render/answers", {{"shape", "id"}, {"id_value", 42.0}});
  // The raw text is compared because parsed JSON treats 42.0 and 42 as equal. Position 1 is just
  // after the opening brace.
  EXPECT_EQ(create(ann_, "float").text.find("\"id\":42.0"), 1u);
  farm().control_ok("POST", "/render/resolve-route", {{"missing", true}});
  EXPECT_EQ(resolve(ann_, "held").status, 404);
}

TEST_F(EmulatorRender, QcSummariesAndChatPages) {
  farm().control_ok("PUT", "/fixtures/qc_reports", {{"7", 1}, {"07", 2}, {"+7", 3}, {"8", 4}});
  json qc = api("GET", "/render/qc-reports?ids=7,9", nullptr, ann_).body["data"];
  // Id 7 matches three spellings of the number; 8 was not asked for, and 9 has no report and so no
  // entry.
  EXPECT_EQ(qc, (json{{"7", 1}, {"07", 2}, {"+7", 3}})) << "the farm's reader is lenient";
  json first = api("GET", "/chat/dialogues", nullptr, ann_).body["data"];
  EXPECT_EQ(first["data"].size(), 5u);
  EXPECT_EQ(first["last_page"], 2);
  json open = api("GET", "/chat/dialogues?state=open&page=1", nullptr, ann_).body["data"];
  for (const auto& d : open["data"]) EXPECT_EQ(d["state"], "open");
}

}  // namespace
}  // namespace pmf::test
