// Store queries and upkeep on a real file; the transfers commands through a
// context signed in to the real farm emulator.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "account/account_commands.hpp"
#include "auth/keychain.hpp"
#include "command/cmd_error.hpp"
#include "context/app_context.hpp"
#include "platform/credential_store.hpp"
#include "support/farm_emulator_process.hpp"
#include "transfer_commands/ledger/commands.hpp"
#include "transfers/handle.hpp"
#include "transfers/store.hpp"
#include "transfers_test_util.hpp"

namespace pmf {
namespace {

using namespace transfers;
using namespace transfer_commands::ledger;
using test::scalar;
using test::wait_for;

// Takes `values` as one or more ready-made SQL tuples and pastes them into the statement as text,
// so each tuple must give all eleven columns in the order below and do its own quoting. Writing
// straight to the table lets a test set states, times and owners that the recorder would otherwise
// decide.
state::Pool& insert_rows(state::Pool& pool, const std::string& values) {
  pool.with([&](state::Connection& c) {
    c.exec_batch(
        "INSERT INTO transfers (id, kind, engine_id, state, started_at, updated_at, finished_at, owner_id, "
        "backend_job_id, job_id, bytes_done) VALUES " +
        values);
  });
  return pool;
}

// The two limits get a database each, so that neither hides the other: first the number of
// finished rows, then their age.
TEST(TransferStore, PruneKeepsTheNewestTwoHundredFinishedAndEveryOpenRowAndCutsAtSevenDays) {
  test::TempDir tmp;
  auto store = state::TransfersStore::open(tmp.db(), false, 0);
  std::string values;
  // Every row finishes at 999000, just 1,000 seconds before the prune, so age spares them all and
  // the count alone decides. Ids and update times rise together, from id 1 at 999001 to id 250 at
  // 999250, so the newest rows are the same by either.
  for (int i = 1; i <= 250; ++i)
    values += (i > 1 ? "," : "") + std::string("(") + std::to_string(i) + ",'upload','e','complete',999000," +
              std::to_string(999000 + i) + ",999000,'7',NULL,NULL,0)";
  insert_rows(store.pool(), values);
  store.prune_transfers(1'000'000);
  EXPECT_EQ(scalar(store.pool(), "SELECT COUNT(*) FROM transfers"), 200);
  // With 200 of 250 rows kept, ids 1 to 50 are gone and 51 is the lowest left.
  EXPECT_EQ(scalar(store.pool(), "SELECT MIN(id) FROM transfers"), 51);

  test::TempDir tmp2;
  auto s2 = state::TransfersStore::open(tmp2.db(), false, 0);
  // Seven days are 604,800 seconds, so a prune at 1,000,000 cuts at 395,200. Row 1 finished one
  // second earlier and goes, row 2 finished exactly on the cut and stays, and row 3 is still open
  // and stays although its last update was at 1.
  insert_rows(s2.pool(),
              "(1,'upload','e','complete',1,1,395199,'7',NULL,NULL,0),"
              "(2,'upload','e','complete',1,1,395200,'7',NULL,NULL,0),"
              "(3,'upload','e','running',1,1,NULL,'8',NULL,NULL,0)");
  s2.prune_transfers(1'000'000);
  EXPECT_EQ(scalar(s2.pool(), "SELECT COUNT(*) FROM transfers WHERE id IN (2, 3)"), 2);
  EXPECT_EQ(scalar(s2.pool(), "SELECT COUNT(*) FROM transfers WHERE id = 1"), 0);
}

TEST(TransferStore, RowReadingAndFindRules) {
  test::TempDir tmp;
  auto store = state::TransfersStore::open(tmp.db(), false, 0);
  // Rows 1 and 2 share kind, engine and owner, so a lookup has to choose between them; row 3 has
  // no owner at all.
  insert_rows(store.pool(),
              "(1,'upload','e','running',1,1,NULL,'7',NULL,42,-5),"
              "(2,'upload','e','complete',1,2,2,'7',9,42,0),"
              "(3,'upload','n','running',1,1,NULL,NULL,NULL,NULL,0)");
  auto r1 = store.get_transfer(1);
  ASSERT_TRUE(r1);
  // With backend_job_id NULL the value is read from job_id; row 2 below has both, and there its
  // own backend_job_id, 9, wins over 42.
  EXPECT_EQ(r1->backend_job_id, 42);
  // The stored -5 cannot be held by an unsigned count and is read as 0 instead of wrapping to a
  // huge number.
  EXPECT_EQ(r1->bytes_done, 0u);
  EXPECT_EQ(store.get_transfer(2)->backend_job_id, 9);
  // The newest row of the engine is complete: an older open one is not looked at.
  EXPECT_FALSE(store.find_transfer(TransferKind::upload, "e", std::string("7"), true));
  // With the last argument false the state does not matter, so the finished row 2 is returned.
  EXPECT_EQ(store.find_transfer(TransferKind::upload, "e", std::string("7"), false)->id, 2);
  // An absent owner is a value to match, not a wildcard: it finds the row whose owner is NULL,
  // while owner "7" on the next line does not.
  EXPECT_EQ(store.find_transfer(TransferKind::upload, "n", std::nullopt, true)->id, 3);
  EXPECT_FALSE(store.find_transfer(TransferKind::upload, "n", std::string("7"), false));
  // The result is an optional inside an optional. The outer one tells whether the row exists, the
  // inner one whether it has an owner, so row 3 gives a filled outer and an empty inner, and the
  // missing row 99 gives an empty outer.
  auto none_owner = store.select_transfer_owner(3);
  ASSERT_TRUE(none_owner);
  EXPECT_FALSE(*none_owner);
  EXPECT_FALSE(store.select_transfer_owner(99));
  EXPECT_EQ(transfer_kind_from_str("keys"), TransferKind::keys);
  // Kind names are matched by exact case.
  EXPECT_FALSE(transfer_kind_from_str("Upload"));
}

// Once finished, only an interrupted row is found again to go on with; a row
// of a text no build wrote is not.
TEST(TransferStore, OnlyAnInterruptedRowIsFoundAgainOnceFinished) {
  test::TempDir tmp;
  auto store = state::TransfersStore::open(tmp.db(), false, 0);
  // The capital C matters: state texts are matched exactly, so this one reads as unknown rather
  // than complete.
  insert_rows(store.pool(), "(1,'plugin','e','Complete',1,7,7,'7',NULL,NULL,0)");
  EXPECT_EQ(store.get_transfer(1)->state, TransferState::unknown);
  EXPECT_FALSE(store.find_transfer(TransferKind::plugin, "e", std::string("7"), true));
  // Only the state changes here. finished_at stays at 7, which shows that the lookup below accepts
  // an interrupted row even though it has a finish time.
  store.pool().with(
      [&](state::Connection& c) { c.execute("UPDATE transfers SET state = 'interrupted' WHERE id = 1"); });
  EXPECT_EQ(store.find_transfer(TransferKind::plugin, "e", std::string("7"), true)->id, 1);
}

// A take-up refused its lock file says so on each interrupted row of an
// upload or a download that has no reason of its own, and takes it off again
// once claimed: never from a row with another reason, never on a row that
// ended or runs, nor on a plug-in submission's row, which it does not take up.
TEST(TransferStore, TheTakeUpsReasonGoesOnAndOffOnlyTheInterruptedRowsItTakesUp) {
  test::TempDir tmp;
  auto store = state::TransfersStore::open(tmp.db(), false, 0);
  struct Row {
    const char* kind;
    const char* state;
    const char* reason;  // before
    // Whether the take-up's reason is expected on this row; the expected id set and the checks
    // below are built from it.
    bool told;
  };
  // The first five rows are the kinds that take-up covers. The other four each break one
  // condition: a plug-in row, a partial end, a running row, and a row that already has a reason.
  const std::vector<Row> rows = {
      {"upload", "interrupted", nullptr, true},
      {"output", "interrupted", nullptr, true},
      {"folder", "interrupted", nullptr, true},
      {"autodl", "interrupted", nullptr, true},
      {"keys", "interrupted", nullptr, true},
      {"plugin", "interrupted", nullptr, false},
      {"upload", "partial", nullptr, false},
      {"upload", "running", nullptr, false},
      {"upload", "interrupted", "net.unreachable", false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i)
    store.pool().with([&](state::Connection& c) {
      // Ids are the table index plus one, so rows 1 to 5 are the ones to be told and row 9 is the
      // one with its own reason. An empty optional is stored as NULL.
      c.execute(
          "INSERT INTO transfers (id, kind, engine_id, state, started_at, reason_code) VALUES (?, ?, 'e', ?, 1, ?)",
          static_cast<std::int64_t>(i + 1), rows[i].kind, rows[i].state,
          rows[i].reason ? std::optional<std::string>(rows[i].reason) : std::nullopt);
    });
  const state::TransferReason unclaimed{"transfers.take-up-unclaimed", R"({"path":"/d/take-up.lock"})"};
  std::set<std::int64_t> told;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].told) told.insert(static_cast<std::int64_t>(i + 1));
  // The second round finds the reason already in place and must still return the same five ids, so
  // repeating the call neither loses rows nor picks up new ones.
  for (int round = 0; round < 2; ++round) {
    auto ids = store.set_interrupted_reason(unclaimed);
    EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()), told) << "round " << round;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto r = *store.get_transfer(static_cast<std::int64_t>(i + 1));
    // A told row carries the new code, a row with a reason of its own keeps it, and the rest stay
    // without one.
    const auto want = rows[i].told     ? unclaimed.code
                      : rows[i].reason ? std::optional<std::string>(rows[i].reason)
                                       : std::nullopt;
    EXPECT_EQ(r.reason_code, want) << rows[i].kind << " " << rows[i].state;
    if (rows[i].told) {
      EXPECT_EQ(r.reason_params, unclaimed.params_json);
    }
  }
  // Clearing goes by the code, which is why row 9 with "net.unreachable" is neither returned nor
  // changed.
  auto cleared = store.clear_interrupted_reason("transfers.take-up-unclaimed");
  EXPECT_EQ(std::set<std::int64_t>(cleared.begin(), cleared.end()), told);
  for (auto id : told) EXPECT_FALSE(store.get_transfer(id)->reason_code) << id;
  EXPECT_EQ(store.get_transfer(static_cast<std::int64_t>(rows.size()))->reason_code, "net.unreachable");
}

// A download's row hears its progress every few seconds, its ledger each
// file: the row an earlier launch left open is closed counting what its
// ledger holds done. Rows without a ledger, and uploads, keep their figures.
TEST(TransferStore, AnInterruptedDownloadRowCountsWhatItsLedgerHoldsDone) {
  test::TempDir tmp;
  {
    // The inner block ends this store before the same file is opened again below, as a new launch
    // would do.
    auto store = state::TransfersStore::open(tmp.db(), false, 0);
    // Row 1 is the only one that should change. Row 2 is an upload with the same engine id as the
    // ledger, row 3 is a download whose job has no ledger, and row 4 has the ledger but had
    // already ended.
    insert_rows(store.pool(),
                "(1,'folder','job-7','running',1,1,NULL,'7',NULL,NULL,95),"
                "(2,'upload','job-7','running',1,1,NULL,'7',NULL,NULL,95),"
                "(3,'folder','job-8','running',1,1,NULL,'7',NULL,NULL,95),"
                "(4,'folder','job-7','complete',1,1,1,'7',NULL,NULL,95)");
    store.pool().with([](state::Connection& c) {
      c.execute("UPDATE transfers SET files_done = 95, files_total = 300, bytes_total = 3000");
      // Files 0 to 150 are done, which makes 151, and each is expected to hold 10 bytes.
      for (int i = 0; i < 300; ++i)
        c.execute(
            "INSERT INTO download_files (job_id, prefix, key, local_path, expected_size, expected_etag, state) "
            "VALUES ('job-7', 'p/', ?, '', 10, 'e', ?)",
            "p/f" + std::to_string(i), i < 151 ? "done" : "pending");
    });
  }
  // Opening with true closes rows left running; the opens with false in this test and the ones
  // above leave such rows alone.
  auto store = state::TransfersStore::open(tmp.db(), true, 50);
  auto row = [&](std::int64_t id) { return *store.get_transfer(id); };
  EXPECT_EQ(row(1).state, TransferState::interrupted);
  EXPECT_EQ(row(1).files_done, 151u);
  // The bytes are summed from the ledger, 151 files of 10 bytes, and replace the stored 95. The
  // totals below are not recounted and stay as the row had them.
  EXPECT_EQ(row(1).bytes_done, 1510u);
  EXPECT_EQ(row(1).files_total, 300u);
  EXPECT_EQ(row(1).bytes_total, 3000u);
  for (std::int64_t id : {2, 3, 4}) {
    EXPECT_EQ(row(id).files_done, 95u) << id;
    EXPECT_EQ(row(id).bytes_done, 95u) << id;
  }
}

// --- commands ---

test::FarmEmulatorProcess& farm() {
  // One emulator is started on first use and shared by every test here, since starting a process
  // per test is not needed when SetUp resets it. The two environment variables are set in the same
  // step, so they are in place before any context is built.
  static test::FarmEmulatorProcess* f = [] {
    auto* p = new test::FarmEmulatorProcess(test::FarmEmulatorProcess::Options{.demo = true, .extra_args = {}});
    ::setenv("PMF_EXTRA_CA_FILE", p->ca_file().c_str(), 1);
    ::setenv("PMF_S3_ENDPOINT", p->s3_endpoint().c_str(), 1);
    return p;
  }();
  return *f;
}

class TransfersCommands : public ::testing::Test {
 protected:
  // The order matters: the farm is reset before signing in, and the owner can be read only after
  // the sign-in has set it, because the optional is dereferenced unchecked. Credentials go to a
  // file in the test's own folder, so nothing reaches the machine's real credential store.
  void SetUp() override {
    farm().reset();
    auto store =
        std::make_shared<auth::KeychainStore>(platform::make_file_credential_store((tmp.dir / "credentials").string()));
    ctx = context::init_app_context(farm().api_base(), tmp.db(), store, pmf::platform::system_clock());
    account::auth_login(*ctx, "demo", "demo-password", false);
    ctx->settings_store.ui_v2_cached().store(state::kUiV2On);
    owner = *ctx->transfers_recorder.session_owner();
  }
  state::Pool& pool() { return ctx->transfers_recorder.store()->pool(); }
  // Runs `f` and returns the command error it throws, so a test can check both code and message.
  // Other exceptions pass through. If nothing is thrown the test is marked as failed, and an
  // internal error with an empty message is returned so that the caller can go on.
  command::CmdError error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const command::CmdError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return command::CmdError(pmf::command::Code::internal, "");
  }
  // Declared before the context so that it is destroyed after it: the folder must outlast the
  // fixture's hold on the database inside.
  test::TempDir tmp;
  std::shared_ptr<context::AppContext> ctx;
  std::string owner;
};

TEST_F(TransfersCommands, ListShowsOnlyThisAccountsRowsWithLiveProgressAndFilters) {
  // Only the first row belongs to the signed-in account; the others, of owner '8' and of no owner,
  // must not be listed.
  pool().with([&](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (kind, engine_id, state, started_at, updated_at, finished_at, owner_id) VALUES "
        "('folder', 'd', 'complete', 10, unixepoch() - 60, unixepoch() - 60, ?),"
        "('upload', 'x', 'complete', 10, unixepoch() - 30, unixepoch() - 30, '8'),"
        "('upload', 'y', 'complete', 10, unixepoch() - 20, unixepoch() - 20, NULL)",
        owner);
  });
  StartRow r;
  r.engine_id = "job-9";
  auto h = begin_transfer(ctx->transfers_recorder, r, owner, std::nullopt);
  set_transfer_totals(h, 1000, 4);
  TransferReport p;
  p.bytes_completed = 300;
  p.total_bytes = 1000;
  p.files_completed = 1;
  p.total_files = 4;
  p.current_file = "scene.blend";
  p.eta_seconds = 42;
  report_transfer_progress(h, p);
  // Progress reaches the live map some time after the report call, so the test polls until 300
  // shows before listing.
  ASSERT_TRUE(wait_for([&] {
    return !ctx->transfers_recorder.live().empty() && ctx->transfers_recorder.live().begin()->second.bytes_done == 300;
  }));
  auto all = transfers_list(*ctx, util::Json::object());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["engineId"], "job-9");  // newest first
  EXPECT_EQ(all[0]["bytesDone"], 300);
  EXPECT_EQ(all[0]["live"]["currentFile"], "scene.blend");
  EXPECT_EQ(all[0]["live"]["etaSeconds"], 42) << "the time left the run itself tells";
  EXPECT_EQ(all[1]["kind"], "folder");
  EXPECT_TRUE(all[1]["live"].is_null());
  EXPECT_EQ(all[0]["state"], "running");
  EXPECT_EQ(all[1]["state"], "complete");
  // The names are compared as a list, so a field added, dropped or moved fails the test.
  std::vector<std::string> keys;
  for (auto& [k, _] : all[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id",         "kind",      "engineId",   "backendJobId", "label",       "prefix", "dest",
                      "bytesTotal", "bytesDone", "filesTotal", "filesDone",    "filesFailed", "state",  "paused",
                      "reasonCode", "startedAt", "updatedAt",  "finishedAt",   "live",        "target", "guideSeen"}));
  // Of the account's two rows, job-9 is running and the folder is complete, so asking for inactive
  // rows leaves one.
  EXPECT_EQ(transfers_list(*ctx, util::Json{{"active", false}}).size(), 1u);
  // The one match is job-9: StartRow was given no kind, and it counts as an upload.
  EXPECT_EQ(transfers_list(*ctx, util::Json{{"kinds", {"upload"}}}).size(), 1u);
  // An empty list of kinds means no filter rather than no match, whereas a limit of 0 below does
  // mean no rows. A limit far above the row count is accepted.
  EXPECT_EQ(transfers_list(*ctx, util::Json{{"kinds", util::Json::array()}}).size(), 2u);
  EXPECT_EQ(transfers_list(*ctx, util::Json{{"limit", 0}}).size(), 0u);
  EXPECT_EQ(transfers_list(*ctx, util::Json{{"limit", 5000}}).size(), 2u);
  // One unknown kind refuses the whole request, even beside a valid one, and the message quotes
  // the text as it was given.
  auto e = error_of([&] { transfers_list(*ctx, util::Json{{"kinds", {"upload", "Upload"}}}); });
  EXPECT_EQ(e.code, pmf::command::Code::transfers_invalid_kind);
  EXPECT_EQ(e.message, "unknown transfer kind \"Upload\"");

  // Sign-out clears the owner before any later list.
  account::auth_logout(*ctx);
  EXPECT_FALSE(ctx->transfers_recorder.session_owner());
  // Signed out, the list is empty without an error, while a command that names a row fails.
  EXPECT_TRUE(transfers_list(*ctx, util::Json::object()).empty());
  EXPECT_EQ(error_of([&] { transfer_keys(*ctx, 1); }).message, "signed out");
}

TEST_F(TransfersCommands, KeysOmittedTargetAndGuide) {
  // Each row holds a different form of entries_json: asked keys, nothing, an empty key list, only
  // omitted files, and text that is not JSON. Row 6 belongs to another account.
  pool().with([&](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (id, kind, engine_id, state, started_at, owner_id, entries_json) VALUES "
        "(1, 'folder', 'a', 'complete', 1, ?, '{\"keys\":[\"users/1/a.png\"]}'),"
        "(2, 'output', 'b', 'complete', 1, ?, NULL),"
        "(3, 'keys', 'c', 'complete', 1, ?, '{\"keys\":[]}'),"
        "(4, 'upload', 'd', 'complete', 1, ?, '{\"omitted\":[{\"key\":\"k\"}]}'),"
        "(5, 'upload', 'e', 'complete', 1, ?, 'not json'),"
        "(6, 'folder', 'f', 'complete', 1, '8', NULL)",
        owner, owner, owner, owner, owner);
  });
  EXPECT_EQ(transfer_keys(*ctx, 1).dump(), R"({"kind":"keys","keys":["users/1/a.png"]})");
  // A download with no stored entries was asked for as a whole, so no keys are named. Row 3 is of
  // kind keys, where an empty list cannot be a valid request and is an error instead.
  EXPECT_EQ(transfer_keys(*ctx, 2).dump(), R"({"kind":"whole"})");
  EXPECT_EQ(error_of([&] { transfer_keys(*ctx, 3); }).message, "a keys row whose asked keys cannot be read");
  EXPECT_EQ(error_of([&] { transfer_keys(*ctx, 4); }).message, "a upload row whose asked keys cannot be read");
  // The row exists, but another account's row is answered like a missing one.
  EXPECT_EQ(error_of([&] { transfer_keys(*ctx, 6); }).message, "no such transfer of this account");
  // An omitted entry without a reason is listed with null. Unreadable entries, or entries without
  // an omitted list, give an empty result instead of an error.
  EXPECT_EQ(transfer_omitted(*ctx, 4).dump(), R"([{"key":"k","reason":null}])");
  EXPECT_TRUE(transfer_omitted(*ctx, 5).empty());
  EXPECT_TRUE(transfer_omitted(*ctx, 1).empty());
  // The refused forms are an empty part, a parent step, a backslash and a leading dot part.
  for (const char* bad : {"a//b", "a/../b", "a\\b", "./x"})
    EXPECT_EQ(error_of([&] { transfer_set_target(*ctx, "d", bad); }).code, pmf::command::Code::transfers_bad_target)
        << bad;
  // Outer spaces and the slashes at both ends are stripped, so "renders/shot1" is what gets
  // stored. The target is set by engine id "d", which is row 4, while the guide mark goes by row
  // id.
  transfer_set_target(*ctx, "d", "  /renders/shot1/ ");
  transfer_guide_seen(*ctx, 4);
  // The wait is on the later of the two writes; the target, requested first, is then read without
  // a wait of its own, so this relies on them being applied in order.
  ASSERT_TRUE(wait_for([&] { return scalar(pool(), "SELECT guide_seen FROM transfers WHERE id = 4") == 1; }));
  EXPECT_EQ(test::text_of(pool(), "SELECT target FROM transfers WHERE id = 4"), "renders/shot1");
}

// A row an earlier version stored names its reason by the code's former
// name; the page is told the name of today, which it has words for.
TEST_F(TransfersCommands, ReasonsStoredUnderAFormerCodeListUnderTodaysName) {
  // Row 2 has former codes in two places, its own reason and one inside its omitted entries, since
  // both are translated when read. The start times 1, 2 and 3 make row 3 come first in the list.
  pool().with([&](state::Connection& c) {
    c.execute(
        "INSERT INTO transfers (id, kind, engine_id, state, started_at, owner_id, reason_code, entries_json) VALUES "
        "(1, 'folder', 'a', 'failed', 1, ?, 'downloads.storage-error', NULL),"
        "(2, 'upload', 'b', 'failed', 2, ?, 'downloads.refused', "
        "'{\"omitted\":[{\"key\":\"k\",\"reason\":\"downloads.timed-out\"},{\"key\":\"j\",\"reason\":\"no code\"}]}'),"
        "(3, 'upload', 'c', 'failed', 3, ?, 'the farm said no', NULL)",
        owner, owner, owner);
  });
  auto all = transfers_list(*ctx, util::Json::object());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["reasonCode"], "transfers.storage-error");
  EXPECT_EQ(all[1]["reasonCode"], "transfers.refused");
  EXPECT_EQ(all[0]["reasonCode"], "the farm said no") << "a text that names no code stays as it is";
  // Translation goes entry by entry: the known former code changes and the text "no code" is
  // passed on as it is.
  EXPECT_EQ(transfer_omitted(*ctx, 2).dump(),
            R"([{"key":"k","reason":"transfers.timed-out"},{"key":"j","reason":"no code"}])");
}

}  // namespace
}  // namespace pmf
