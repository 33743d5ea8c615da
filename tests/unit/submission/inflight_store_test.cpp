// The in-flight statements against a real SQLite file: the begin
// condition clause by clause, the claim, bump, finish and the listing.
#include <gtest/gtest.h>

#include "../state/db_test_util.hpp"
#include "state/pool.hpp"
#include "state/render_store.hpp"

using namespace pmf::state;
using pmf::testing::scalar;
using pmf::testing::TempDir;

namespace {

// The folder is declared before the store, so the store is destroyed first and has let go of its
// database when the folder is removed.
struct InflightStore : ::testing::Test {
  TempDir dir;
  RenderJobStore store = RenderJobStore::open(dir.file("render.sqlite3"));

  // Writes a row directly, without inflight_begin, so a test can choose the owner, prefix and
  // mark. The fixed old values (three attempts, an error and its code) show afterwards whether a
  // statement overwrote the row or left it.
  void row(const std::string& sid, std::optional<std::int64_t> owner, std::optional<std::string> prefix,
           std::int64_t mark) {
    store.pool().acquire()->execute(
        "INSERT INTO plugin_submit_inflight (sid, scene_name, attempts, last_error, last_error_code, owner_user_id,"
        " owner_space_prefix, queue_mark, created_at) VALUES (?, '/old.mb', 3, 'old', 'api.busy', ?, ?, ?, 5)",
        sid, owner, prefix, mark);
  }
  // Adds a job whose package_job_id is the sid, which is what ties it to an in-flight row. Its id
  // also serves as the idempotency key, so ids must differ within a test. Rowids grow with each
  // insert, so the order of calls decides which copy is newer.
  void copy(const std::string& id, const std::string& sid, const std::string& state,
            std::optional<std::int64_t> backend, std::optional<std::int64_t> owner) {
    store.pool().acquire()->execute(
        "INSERT INTO render_submission_jobs (job_id,idempotency_key,dcc,space_prefix,payload_json,package_job_id,"
        "state,backend_job_id,owner_user_id) VALUES (?,?,'maya','',  '{}',?,?,?,?)",
        id, id, sid, state, backend, owner);
  }
  // Returns the number of rows written: 1 for an insert or overwrite, 0 when the stored row was
  // kept.
  std::int64_t begin(const std::string& sid, std::optional<std::int64_t> owner, bool derived = false) {
    return store.inflight_begin(sid, "/new.mb", std::string("maya"), derived, 100, 101, owner);
  }
};

}  // namespace

TEST_F(InflightStore, BeginInsertsWithTheQueueMark) {
  EXPECT_EQ(begin("a", 7), 1);
  auto a = store.inflight_get("a");
  // The first begin counts as attempt 1, and a prefix that was not given reads back as an empty
  // string beside the user id.
  EXPECT_EQ(
      *a, (InflightSubmitRow{"a", "/new.mb", "maya", false, 1, std::nullopt, 100, InflightOwner{7, ""}, std::nullopt}));
  EXPECT_EQ(scalar(*store.pool().acquire(), "SELECT queue_mark FROM plugin_submit_inflight WHERE sid='a'"), 0);

  // Both copies belong to another sid, yet the mark of "b" becomes 2: it is taken over the whole
  // job table, not over the copies of the sid being posted.
  copy("j1", "other", "pending", std::nullopt, 7);
  copy("j2", "other", "pending", std::nullopt, 7);
  EXPECT_EQ(begin("b", std::nullopt), 1);
  // With neither user id nor prefix stored, the row reads back with no owner at all, not with an
  // owner whose fields are empty.
  EXPECT_EQ(store.inflight_get("b")->owner, std::nullopt);
  EXPECT_EQ(scalar(*store.pool().acquire(), "SELECT queue_mark FROM plugin_submit_inflight WHERE sid='b'"), 2);
}

// Row stamped with user 7 (queue_mark 1 unless said), posted again: each
// clause of the begin condition alone overwrites it; none keeps it.
TEST_F(InflightStore, BeginConditionClauseByClause) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> stored_owner;
    std::optional<std::int64_t> new_owner;
    bool derived;
    // Copies of the sid: state, backend id, owner; inserted after one filler
    // row, so every copy's rowid is above the mark 1 and below 99999.
    std::vector<std::tuple<std::string, std::optional<std::int64_t>, std::optional<std::int64_t>>> copies;
    // 99999 lies above every rowid here and so rules out the newer-copy clause: the case with job
    // id 42 is overwritten for its job id alone. A mark of 1 leaves that clause open, and then one
    // pending copy is enough to block it.
    std::int64_t mark;
    bool overwritten;
  };
  const std::vector<Case> cases = {
      {"unowned stored row", std::nullopt, 8, false, {}, 1, true},
      {"same owner", 7, 7, false, {}, 1, true},
      {"derived sid", 7, 8, true, {}, 1, true},
      {"owner's copy has a job id", 7, 8, false, {{"submitted", 42, 7}}, 99999, true},
      {"owner's newer copy, none pending", 7, 8, false, {{"failed_permanent", std::nullopt, 7}}, 1, true},
      {"none: no copy", 7, 8, false, {}, 1, false},
      {"none: no new owner", 7, std::nullopt, false, {}, 1, false},
      {"none: owner's copy not newer than the mark",
       7,
       8,
       false,
       {{"failed_permanent", std::nullopt, 7}},
       99999,
       false},
      {"none: owner's newer copy but one is pending",
       7,
       8,
       false,
       {{"failed_permanent", std::nullopt, 7}, {"pending", std::nullopt, 7}},
       1,
       false},
      {"none: job id on another owner's copy", 7, 8, false, {{"submitted", 42, 8}}, 99999, false},
  };
  // Takes rowid 1, so that a mark of 1 lies just below the first copy a case inserts.
  copy("filler", "unrelated", "submitted", 1, 7);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each needs its own sid, fixed before the inner loop moves n
    // on. n also names the copies: the fourth case uses sid3 and copy c3 and leaves n at 5, so the
    // next uses sid5 and c5.
    const std::string sid = "sid" + std::to_string(n);
    for (auto& [state, backend, owner] : c.copies) copy("c" + std::to_string(n++), sid, state, backend, owner);
    ++n;
    row(sid, c.stored_owner, std::nullopt, c.mark);
    EXPECT_EQ(begin(sid, c.new_owner, c.derived), c.overwritten ? 1 : 0);
    auto r = store.inflight_get(sid);
    // An overwrite starts the row again: attempts fall from 3 to 1, both error columns are cleared
    // and the owner is the new one. A refused begin changes none of the checked columns; it does
    // not even count an attempt.
    if (c.overwritten) {
      EXPECT_EQ(r->scene_name, "/new.mb");
      EXPECT_EQ(r->attempts, 1);
      EXPECT_EQ(r->last_error, std::nullopt);
      EXPECT_EQ(r->last_error_code, std::nullopt);
      EXPECT_EQ(r->owner, c.new_owner ? std::optional<InflightOwner>(InflightOwner{*c.new_owner, ""}) : std::nullopt);
    } else {
      EXPECT_EQ(r->scene_name, "/old.mb");
      EXPECT_EQ(r->attempts, 3);
      EXPECT_EQ(r->last_error, "old");
      EXPECT_EQ(r->last_error_code, "api.busy");
    }
  }
}

TEST_F(InflightStore, ClaimStampsOnlyAnOpenRowOfTheSameUser) {
  row("bare", std::nullopt, std::nullopt, 0);
  row("same", 7, std::nullopt, 0);
  row("other", 8, std::nullopt, 0);
  row("prefixed", 7, std::string("plovermantic_7_pmfspaces"), 0);
  // The claim fills only what is empty. "bare" gets user and prefix, "same" only the prefix,
  // "other" stays with user 8, and "prefixed" keeps the prefix it had although the user matches.
  for (auto sid : {"bare", "same", "other", "prefixed"}) store.inflight_claim(7, "plovermantic_7_x", sid);
  EXPECT_EQ(store.inflight_get("bare")->owner, (InflightOwner{7, "plovermantic_7_x"}));
  EXPECT_EQ(store.inflight_get("same")->owner, (InflightOwner{7, "plovermantic_7_x"}));
  EXPECT_EQ(store.inflight_get("other")->owner, (InflightOwner{8, ""}));
  EXPECT_EQ(store.inflight_get("prefixed")->owner, (InflightOwner{7, "plovermantic_7_pmfspaces"}));
  // A profile without id stamps only the prefix of a row without user id.
  row("bare2", std::nullopt, std::nullopt, 0);
  EXPECT_EQ(store.inflight_claim(std::nullopt, "plovermantic_9_x", "bare2"), 1);
  EXPECT_EQ(store.inflight_get("bare2")->owner, (InflightOwner{std::nullopt, "plovermantic_9_x"}));
}

TEST_F(InflightStore, BumpFinishAndPendingOrder) {
  row("b", 7, std::nullopt, 0);
  // row() stores 3 attempts, so the bump answers the new count, 4. For a sid without a row it
  // answers nothing and does not create one.
  EXPECT_EQ(store.inflight_bump("b", 900), 4);
  EXPECT_EQ(store.inflight_bump("gone", 900), std::nullopt);
  // "c" has the earliest created_at, 1, while "a" shares 5 with the "b" that row() wrote. The
  // expected c, a, b is therefore oldest first with ties by sid; insertion order would give b, a,
  // c.
  store.pool().acquire()->execute(
      "INSERT INTO plugin_submit_inflight (sid, scene_name, created_at) VALUES ('a', '/a.mb', 5), ('c', '/c', 1)");
  std::vector<std::string> order;
  for (auto& r : store.inflight_pending()) order.push_back(r.sid);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(store.inflight_finish("b"), 1);
  // Finishing removes the row, so a second finish finds nothing and answers 0 without an error.
  EXPECT_EQ(store.inflight_finish("b"), 0);
  EXPECT_FALSE(store.inflight_get("b"));
}

// The copy inserted last is the answer, whatever its state, and a sid without copies gives an
// empty result.
TEST_F(InflightStore, NewestCopyOfAPackage) {
  EXPECT_FALSE(store.select_render_job_by_package("sid"));
  copy("old", "sid", "failed_permanent", std::nullopt, 7);
  copy("new", "sid", "pending", std::nullopt, 7);
  EXPECT_EQ(store.select_render_job_by_package("sid")->job_id, "new");
}
