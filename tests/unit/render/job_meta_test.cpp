// The farm job list: history and recent merged by id, QC summaries
// attached by canonical id, and what a failing farm gives.
#include "render/cmd.hpp"
#include "render_fixture.hpp"

namespace pmf::test {
namespace {

// The rows sit at data.paginate.data beside a current_page of 1, so the code under test must
// unwrap both levels before it sees a job.
json page_of(const json& rows) { return {{"data", {{"paginate", {{"current_page", 1}, {"data", rows}}}}}}; }

class RenderJobMeta : public RenderTest {
 protected:
  // The base SetUp comes first because it makes the context that sign_in writes to.
  void SetUp() override {
    RenderTest::SetUp();
    sign_in(*ctx);
  }
  // A fault with status 200 serves as a canned answer: it replaces the farm's own job page with
  // the rows given.
  static void list(const char* which, const json& rows) {
    farm().add_fault({{"path", std::string("/render/") + which}, {"status", 200}, {"json", page_of(rows)}});
  }
  static void qc(const json& data) { farm().control_ok("PUT", "/fixtures/qc_reports", data); }
  // The answer as a map from job id to its object.
  std::map<std::int64_t, util::OrderedJson> jobs() {
    // Keyed by id, so two answers with one id would collapse here; the size checks in the tests
    // therefore count distinct ids.
    std::map<std::int64_t, util::OrderedJson> out;
    for (const auto& j : render::render_job_meta(*ctx)) out[j["job_id"].get<std::int64_t>()] = j;
    return out;
  }
  LogLines logs;
};

TEST_F(RenderJobMeta, RecentRowWinsAndSummariesAttachByCanonicalId) {
  list("history", json::array({{{"id", 5}, {"scene_name", "old name"}, {"job_status", "queued"}},
                               {{"id", 7}, {"scene_name", "seven"}},
                               {{"id", 9}, {"scene_name", "nine"}}}));
  list("recent", json::array({{{"id", 5}, {"scene_name", "new name"}}, {{"id", 6}}}));
  // "07" and "+7" would both parse to the number 7, and 8 is in neither job page, so none of these
  // three may reach a job.
  qc({{"07", {{"status", "bad"}}},
      {"+7", {{"status", "bad"}}},
      {"9", {{"status", "passed"}}},
      {"6", nullptr},
      {"8", {{"status", "not listed"}}}});
  auto got = jobs();
  // 5, 7 and 9 come from history and 6 from recent, with the shared 5 counted once. Stopping here
  // on another size also matters because got[7] on an absent id would insert a null value, and the
  // qc check below would then pass by accident.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[5]["scene_name"], "new name");
  EXPECT_TRUE(got[5]["job_status"].is_null()) << "the recent row whole, not merged field by field";
  EXPECT_FALSE(got[7].contains("qc")) << "07 and +7 are not the id 7";
  EXPECT_EQ(got[9]["qc"], util::OrderedJson({{"status", "passed"}}));
  // Presence is asserted before the value because operator[] adds a null member when the name is
  // missing, which would make is_null true for a job without any summary.
  ASSERT_TRUE(got[6].contains("qc"));
  EXPECT_TRUE(got[6]["qc"].is_null()) << "a null summary is \"no report yet\"";
  EXPECT_FALSE(got[5].contains("qc"));
  auto asked = requests_under("/api/v2/render/qc-reports");
  ASSERT_EQ(asked.size(), 1u);
  // The merged ids go out in ascending order in one request, with the commas percent-encoded as
  // %2C.
  EXPECT_EQ(asked[0]["query"], "ids=5%2C6%2C7%2C9");
}

TEST_F(RenderJobMeta, SlowSummariesAreLeftOutWithADebugLine) {
  registries().limits.qc_request = 1s;
  // The 4000 ms delay is well past the 1 s limit set above, so the summary request must time out.
  // The job pages are not faked here, so the jobs are those the emulator itself serves.
  farm().add_fault({{"path", "/render/qc-reports"}, {"delay_ms", 4000}});
  auto got = jobs();
  ASSERT_FALSE(got.empty());
  for (const auto& [_, j] : got) EXPECT_FALSE(j.contains("qc"));
  EXPECT_EQ(logs.with("qc_reports failed for " + std::to_string(got.size()) +
                      " job(s), rendering without QC: qc-reports: timed out after 1s")
                .size(),
            1u);
}

TEST_F(RenderJobMeta, OnePageFailingIsDroppedBothFailingIsTheError) {
  farm().add_fault({{"path", "/render/history"}, {"status", 503}, {"json", {{"message", "farm.maintenance"}}}});
  list("recent", json::array({{{"id", 3}}}));
  auto got = jobs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got.count(3));
  EXPECT_TRUE(logs.with("render metadata").empty());

  // Drops the canned answers of the first half, among them the 200 for recent, so that both pages
  // can fail now.
  farm().control_ok("DELETE", "/faults");
  farm().add_fault({{"path", "/render/history"}, {"status", 503}, {"json", {{"message", "farm.maintenance"}}}});
  farm().add_fault({{"path", "/render/recent"}, {"status", 429}, {"json", {{"message", "slow"}}}});
  auto e = error_of([&] { render::render_job_meta(*ctx); });
  // The two failures differ, 503 against 429, so the code shows which of them was reported.
  EXPECT_EQ(e.code, pmf::command::Code::api_server_error) << "the history request's failure";

  account::auth_logout(*ctx);
  EXPECT_EQ(error_of([&] { render::render_job_meta(*ctx); }).code, pmf::command::Code::auth_no_token)
      << "never \"no jobs\"";
}

TEST_F(RenderJobMeta, NoJobsAsksNoSummaries) {
  list("history", json::array());
  list("recent", json::array());
  EXPECT_EQ(render::render_job_meta(*ctx), util::OrderedJson::array());
  EXPECT_TRUE(requests_under("/api/v2/render/qc-reports").empty());
}

TEST(RenderQcReader, OnlyCanonicalKeysOfADataObject) {
  auto ids = [](const char* text) {
    std::vector<std::int64_t> out;
    for (const auto& [id, _] : render::read_qc_summaries(util::Json::parse(text))) out.push_back(id);
    return out;
  };
  // Only "-3" and "7" are spelled as the number itself would print. "-0" and the keys with a space
  // or an extra zero or plus are not, and 9223372036854775808 is one past the largest int64. A
  // null value does not drop its key.
  EXPECT_EQ(ids(R"({"data":{"7":1,"-3":null,"07":1,"+7":1,"-0":1," 5":1,"5 ":1,"9223372036854775808":1}})"),
            (std::vector<std::int64_t>{-3, 7}));
  // The next three have no usable object under a top-level "data": an array in its place, an array
  // around it, and the ids without it.
  EXPECT_TRUE(ids(R"({"data":[1]})").empty());
  EXPECT_TRUE(ids(R"([{"data":{"1":1}}])").empty());
  EXPECT_TRUE(ids(R"({"7":1})").empty());
}

}  // namespace
}  // namespace pmf::test
