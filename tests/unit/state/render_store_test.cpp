/*
 * Runs the render job queue and the in-flight submit table against a real SQLite file in a
 * temporary folder. Most rows are planted with raw SQL through the store's own pool, so a test can
 * start from any state, backend id or attempt count, and are then changed and read back through
 * the store. The last two tests cover the edges of that path: how a result lacking owner columns
 * is decoded, and whether the text an insert writes is the one the pending query looks for.
 */
#include "state/render_store.hpp"

#include <gtest/gtest.h>

#include <set>

#include "db_test_util.hpp"
#include "state/pool.hpp"

using namespace pmf;
using namespace pmf::state;
using pmf::testing::scalar;
using pmf::testing::TempDir;

namespace {

// The folder is declared before the store because members are built in order and destroyed in
// reverse: the file's folder must exist before open() and outlive the connections to it.
struct RenderStoreTest : ::testing::Test {
  TempDir dir;
  RenderJobStore store = RenderJobStore::open(dir.file("resume.sqlite3"));

  // Plants one row with the id doubling as idempotency key. updated_at starts at 55, so a write
  // that sets it to 0 can be told from no write.
  void queue(const std::string& id, const std::string& state, std::optional<std::int64_t> backend,
             std::optional<std::string> package = std::nullopt, std::int64_t attempts = 0) {
    auto c = store.pool().acquire();
    c->execute(
        "INSERT INTO render_submission_jobs (job_id,idempotency_key,dcc,space_prefix,payload_json,package_job_id,"
        "state,backend_job_id,attempts,updated_at) VALUES (?,?,'maya','plovermantic_7_pmfspaces','{}',?,?,?,?,55)",
        id, id, package, state, backend, attempts);
  }
};

}  // namespace

TEST_F(RenderStoreTest, SettlingWritesHonourTheStateGuard) {
  queue("p", "pending", std::nullopt, std::nullopt, 2);
  queue("s", "submitted", 9);

  // The row is submitted, not pending, so this call must leave text, code and attempts alone.
  store.set_render_job_error("s", "late", "api.server-error");
  auto s = store.select_render_job("s");
  EXPECT_EQ(s->last_error, std::nullopt);
  EXPECT_EQ(s->last_error_code, std::nullopt);
  EXPECT_EQ(s->attempts, 0);

  // A pending row takes the failure and one more attempt, 2 + 1 = 3. The repeat below finds it
  // already failed, so the whole row has to compare equal to the copy read in between.
  store.mark_failed_permanent("p", "refused", "render.submit-failed");
  auto p = store.select_render_job("p");
  EXPECT_EQ(p->state, state::RenderJobState::failed_permanent);
  EXPECT_EQ(p->last_error_code, "render.submit-failed");
  EXPECT_EQ(p->attempts, 3);
  store.mark_failed_permanent("p", "again", "api.error");
  EXPECT_EQ(*store.select_render_job("p"), *p);

  // No guard: any row becomes submitted with updated_at 0.
  store.mark_submitted("p", 812);
  p = store.select_render_job("p");
  EXPECT_EQ(p->state, state::RenderJobState::submitted);
  EXPECT_EQ(p->backend_job_id, 812);
  EXPECT_EQ(scalar(*store.pool().acquire(), "SELECT updated_at FROM render_submission_jobs WHERE job_id = 'p'"), 0);
  EXPECT_FALSE(store.select_render_job("none"));
}

TEST_F(RenderStoreTest, SubmittedIdsAndBackendLookup) {
  queue("a", "submitted", 10);
  queue("b", "submitted", 10);
  queue("c", "submitted", 0);
  queue("d", "submitted", std::nullopt);
  queue("e", "pending", 11);
  queue("f", "failed_permanent", std::nullopt);
  // Rows a and b share backend id 10 and fold into one set entry. The submitted rows with id 0 and
  // NULL are left out, as is 11, whose row is still pending.
  EXPECT_EQ(store.select_submitted_backend_ids(), (std::set<std::int64_t>{10}));
  EXPECT_TRUE(store.is_backend_job_submitted(10));
  EXPECT_FALSE(store.is_backend_job_submitted(11));
  // Row c is submitted with exactly this id, so the answer comes from 0 not counting as a backend
  // id, not from a missing row.
  EXPECT_FALSE(store.is_backend_job_submitted(0));
  EXPECT_FALSE(store.is_backend_job_submitted(-3));
}

TEST_F(RenderStoreTest, PackageReadsAreNewestFirst) {
  queue("one", "pending", std::nullopt, "sid-1");
  queue("other", "pending", std::nullopt, "sid-2");
  queue("two", "pending", std::nullopt, "sid-1");
  queue("three", "submitted", 4, "sid-1");
  std::vector<std::string> ids;
  for (auto& r : store.select_render_jobs_by_package("sid-1")) ids.push_back(r.job_id);
  // The submitted row is listed with the pending ones, since the package alone selects; "other"
  // belongs to sid-2 and stays out.
  EXPECT_EQ(ids, (std::vector<std::string>{"three", "two", "one"}));
  EXPECT_EQ(store.select_submission_copies("sid-1"), store.select_render_jobs_by_package("sid-1"));
}

TEST_F(RenderStoreTest, InflightOwnersAndAttempts) {
  {
    auto c = store.pool().acquire();
    c->execute("INSERT INTO plugin_submit_inflight (sid, scene_name) VALUES ('bare', '/a.mb')");
    c->execute("INSERT INTO plugin_submit_inflight (sid, scene_name, owner_user_id) VALUES ('uid', '/b.mb', 7)");
    c->execute(
        "INSERT INTO plugin_submit_inflight (sid, scene_name, client_id, sid_derived, attempts, owner_user_id,"
        " owner_space_prefix, created_at) VALUES ('full', '/c.mb', 'cl', 1, 3, 7, 'plovermantic_7_pmfspaces', 99)");
  }
  // The owner hangs on the user id: without one there is no owner at all, while an id without a
  // space prefix gives an owner whose prefix is empty.
  EXPECT_EQ(store.inflight_get("bare")->owner, std::nullopt);
  EXPECT_EQ(store.inflight_get("uid")->owner, (InflightOwner{7, ""}));
  auto full = store.inflight_get("full");
  EXPECT_EQ(*full, (InflightSubmitRow{"full", "/c.mb", "cl", true, 3, std::nullopt, 99,
                                      InflightOwner{7, "plovermantic_7_pmfspaces"}, std::nullopt}));

  store.inflight_unbump("bare", 500);
  store.inflight_note_error("full", "net down", "net.unreachable", 600);
  auto c = store.pool().acquire();
  // Packs two columns into one number: attempts 1 and updated_at 500 give 1500.
  EXPECT_EQ(scalar(*c, "SELECT attempts * 1000 + updated_at FROM plugin_submit_inflight WHERE sid = 'bare'"),
            1 * 1000 + 500);
  EXPECT_EQ(store.inflight_get("full")->last_error, "net down");
  EXPECT_EQ(store.inflight_get("full")->last_error_code, "net.unreachable");
  // Noting an error stores text and code but does not count an attempt.
  EXPECT_EQ(store.inflight_get("full")->attempts, 3);
  EXPECT_FALSE(store.inflight_get("none"));
}

TEST(RenderRowDecode, UnreadableOwnerMatchesNoAccountAndIsLogged) {
  // A result without the owner columns stands for a file that lacks them.
  TempDir dir;
  auto c = pmf::testing::raw(dir.file("x.sqlite3"));
  pmf::testing::LogCapture logs;
  {
    auto q = c->query(
        "SELECT 'j' AS job_id, 'j' AS idempotency_key, 'maya' AS dcc, 'sp' AS space_prefix, '{}' AS payload_json,"
        " NULL AS package_job_id, 'pending' AS state, NULL AS backend_job_id, 0 AS attempts, NULL AS last_error,"
        " 0 AS created_at");
    auto row = decode_render_job_row(*q.next());
    EXPECT_EQ(row.owner_user_id, kUnreadableOwner);
  }
  {
    // Here the user id is readable and only owner_space_prefix is absent. Half an owner is not
    // used: the 5 is dropped and the whole owner becomes the unreadable one.
    auto q = c->query(
        "SELECT 's' AS sid, '/a' AS scene_name, NULL AS client_id, 1 AS attempts, NULL AS last_error,"
        " 0 AS created_at, 5 AS owner_user_id");
    auto row = decode_inflight_row(*q.next());
    EXPECT_EQ(row.owner, (InflightOwner{kUnreadableOwner, ""}));
    EXPECT_FALSE(row.sid_derived);  // unreadable counts as 0
  }
  EXPECT_TRUE(logs.has("render queue row: owner unreadable — kept, never driven"));
  EXPECT_TRUE(logs.has("in-flight row: owner unreadable — kept, never driven"));
  for (auto& e : logs.events()) {
    // rfind at position 0 is a starts-with test; it skips the render queue event, so the field
    // checks apply to the in-flight one alone.
    if (e.message.rfind("in-flight", 0) != 0) continue;
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_NE(e.fields[0].second, "");  // prefix_err
    EXPECT_EQ(e.fields[1].second, "");  // user_id was read
  }
}

// The pending query names the very text a pending row is stored as: a row of
// any other text, or of a near miss of it, is not sent again.
TEST_F(RenderStoreTest, ThePendingQueryFindsOnlyPendingRows) {
  for (const char* text : {"pending", "submitted", "failed_permanent", "Pending"})
    queue(std::string("old-") + text, text, std::nullopt);
  // The row's state is left at its default and written by the store itself, so finding "new" below
  // ties the text the insert writes to the text the query names.
  store.insert_render_job([] {
    RenderJobRow row;
    row.job_id = row.idempotency_key = "new";
    return row;
  }());
  std::set<std::string> pending;
  for (const auto& row : store.select_pending_render_jobs()) pending.insert(row.job_id);
  EXPECT_EQ(pending, (std::set<std::string>{"old-pending", "new"}));
}
