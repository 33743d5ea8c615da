/*
 * Starts the application context on temporary database files and checks what it restores from
 * them. A restart is played by letting one context go out of scope and opening another on the same
 * path, with settings or damage written in between through a raw connection. The tests follow the
 * bell and history owners, the cached flags, the next job id and the notices left for the page
 * when the database was damaged. A last test covers how byte counts become permits of the transfer
 * budget.
 */
#include "context/app_context.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "auth/token_store.hpp"
#include "state/pool.hpp"
#include "transport/byte_budget.hpp"
#include "unit/state/db_test_util.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::context;
using pmf::testing::TempDir;

namespace {

// Stands in for the operating system's credential store.
class MemoryTokens final : public auth::TokenStore {
 public:
  // Public so that a test can put a token in place without going through the write method.
  std::optional<std::string> access;
  // Makes a read throw, which is a different case from a store that holds no token.
  bool fail_reads = false;
  void write_access_token(std::string_view t) override { access = std::string(t); }
  std::optional<std::string> read_access_token() override {
    if (fail_reads) throw Error("credential read failed");
    return access;
  }
  void delete_access_token() override { access.reset(); }
  void write_refresh_token(std::string_view) override {}
  std::optional<std::string> read_refresh_token() override { return std::nullopt; }
  void delete_refresh_token() override {}
};

// Writes past the context, on a connection of its own, and replaces an existing value. The
// app_settings table must already exist, so the tests open a context once before calling it.
void put_setting(const std::string& db, const std::string& key, const std::string& value) {
  auto c = pmf::testing::raw(db);
  c->execute("INSERT OR REPLACE INTO app_settings (key, value) VALUES (?, ?)", key, value);
}

}  // namespace

TEST(AppContext, FirstStartOnNoFile) {
  TempDir dir;
  auto db = dir.file("PloverManticDesktop/resume.sqlite3");
  auto ctx = open_app_context("https://api.example//", db, pmf::platform::system_clock());
  // The base address is kept as passed, with both trailing slashes.
  EXPECT_EQ(ctx->api_base, "https://api.example//");
  EXPECT_EQ(next_job_id(*ctx), "job-1");
  EXPECT_EQ(ctx->transfers_recorder.mode(), transfers::RecorderMode::off);
  EXPECT_EQ(ctx->bell_store.owner(), std::nullopt);
  EXPECT_EQ(ctx->transfers_recorder.session_owner(), std::nullopt);
  // Nothing is stored yet, and that is a state of its own, apart from a stored "0".
  EXPECT_EQ(ctx->settings_store.ui_v2_cached().load(), state::kUiV2Unknown);
  EXPECT_FALSE(ctx->pause_switch.get());
  // One permit stands for one MiB, so 2048 of them make 2 GiB.
  EXPECT_EQ(ctx->byte_budget.total(), 2048u);
  EXPECT_TRUE(ctx->download_cancels.lock()->empty());
  EXPECT_FALSE(ctx->current_account.lock()->user_id);
  EXPECT_TRUE(std::filesystem::exists(db));
}

TEST(AppContext, BellOwnerIsAPositiveDecimal) {
  // Outer spaces and a plus sign are accepted, zero and negative numbers are not. A trailing
  // letter spoils the whole text instead of ending the number, and twenty nines do not fit into 64
  // bits.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {" 42 ", 42},          {"+7", 7},          {"0", std::nullopt},   {"-5", std::nullopt},
      {"abc", std::nullopt}, {"", std::nullopt}, {"12x", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  { auto first = init_app_context("b", db, nullptr, pmf::platform::system_clock()); }
  for (auto& [text, want] : cases) {
    put_setting(db, "bell_owner", text);
    // The owner is read when a context starts, so each text needs a new context after it has been
    // written.
    auto ctx = init_app_context("b", db, nullptr, pmf::platform::system_clock());
    EXPECT_EQ(ctx->bell_store.owner(), want) << "'" << text << "'";
  }
}

TEST(AppContext, HistoryOwnerIsRestoredOnlyForTheStoredTokensAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> token;
    bool read_fails;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"same subject", "tok-17", false, "17"},
      {"other subject", "tok-23", false, std::nullopt},
      // Signed out (or unknown): the previous account's owner stays away.
      {"no token", std::nullopt, false, std::nullopt},
      {"token without claims", "garbage", false, std::nullopt},
      {"failed read", "tok-23", true, std::nullopt},
  };
  InitOptions opts;
  // Stands in for reading the subject from a token: "tok-17" belongs to "17", and text without the
  // prefix has no subject.
  opts.token_subject = [](const std::string& t) -> std::optional<std::string> {
    if (t.rfind("tok-", 0) == 0) return t.substr(4);
    return std::nullopt;
  };
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  { auto first = init_app_context("b", db, nullptr, pmf::platform::system_clock()); }
  // Written once, so the cases differ in the token alone; "17" comes back only when the token's
  // subject is "17" too.
  put_setting(db, "last_screen_owner", "17");
  for (const auto& k : cases) {
    auto tokens = std::make_shared<MemoryTokens>();
    tokens->access = k.token;
    tokens->fail_reads = k.read_fails;
    auto ctx = init_app_context("b", db, tokens, pmf::platform::system_clock(), opts);
    EXPECT_EQ(ctx->transfers_recorder.session_owner(), k.want) << k.name;
    // A restored owner is announced exactly once, and an owner that was held back is not announced
    // at all.
    EXPECT_EQ(ctx->transfers_recorder.owner_announcements(), k.want ? 1u : 0u) << k.name;
  }
}

TEST(AppContext, CachedFlagsAndSeedSurviveARestart) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  {
    // Lives in its own block, so this context is gone before the second one opens the file.
    auto ctx = init_app_context("b", db, nullptr, pmf::platform::system_clock());
    ctx->download_store.upsert_download_job("job-41", "p/", "/d");
    ctx->settings_store.set_app_setting("ui_v2_last", "0");
    ctx->settings_store.set_app_setting("auto_download_mode_chosen", "1");
  }
  auto ctx = init_app_context("b", db, nullptr, pmf::platform::system_clock());
  // The counter goes on one above job-41, which was found in the stored downloads.
  EXPECT_EQ(next_job_id(*ctx), "job-42");
  // A stored "0" comes back as off, not as unknown.
  EXPECT_EQ(ctx->settings_store.ui_v2_cached().load(), state::kUiV2Off);
  EXPECT_TRUE(ctx->settings_store.mode_chosen_cached().load());
  EXPECT_EQ(ctx->transfers_recorder.mode(), transfers::RecorderMode::off);
}

// A file that is no database is kept aside and the start goes on with a
// fresh one; the page is told once, with the copy's place and what is gone.
TEST(AppContext, AFileThatIsNotADatabaseIsMovedAsideAndTheStartGoesOn) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  // The temporary stream closes at the end of the statement, so all 4096 bytes are on disk before
  // the start. They lack the header that SQLite looks for.
  std::ofstream(db) << std::string(4096, 'x');
  InitOptions opts;
  // A fixed day makes the name of the copy predictable.
  opts.health.today = "2026-03-04";
  auto ctx = init_app_context("b", db, nullptr, pmf::platform::system_clock(), opts);
  EXPECT_EQ(next_job_id(*ctx), "job-1");
  auto notices = *ctx->start_notices.lock();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].code, pmf::command::Code::shell_database_damaged);
  EXPECT_EQ(notices[0].params["copy"], db + ".damaged-2026-03-04");
  // With the whole file unusable, eight kinds of data are reported as lost; the next test loses a
  // single one.
  EXPECT_EQ(notices[0].params["lost"].size(), 8u);
  // The copy has the full size of the damaged file, so its content was kept.
  EXPECT_EQ(std::filesystem::file_size(db + ".damaged-2026-03-04"), 4096u);
}

// A page of the history overwritten: the start's check finds it, the rest
// comes back, the history starts empty and on.
TEST(AppContext, ADamagedHistoryIsFoundAtStartAndOnlyItIsLost) {
  TempDir dir;
  auto db = dir.file("resume.sqlite3");
  {
    auto ctx = init_app_context("b", db, nullptr, pmf::platform::system_clock());
    ctx->settings_store.set_app_setting("ui_v2_last", "1");
    // Must survive the damage done below, since it lies in another table.
    ctx->download_store.upsert_download_job("job-41", "p/", "/d");
  }
  std::int64_t page = 0, size = 0;
  {
    auto c = pmf::testing::raw(db);
    for (int i = 0; i < 50; ++i)
      c->execute("INSERT INTO transfers (kind, state, started_at, finished_at) VALUES ('upload', 'complete', ?, ?)",
                 10 + i, 20 + i);
    // The root page is the entry to the table's tree, so overwriting it cuts off the rows of this
    // table and leaves other tables alone.
    page = pmf::testing::scalar(*c, "SELECT rootpage FROM sqlite_master WHERE name = 'transfers'");
    size = pmf::testing::scalar(*c, "PRAGMA page_size");
  }
  {
    // Opening for reading as well as writing keeps the content; writing alone would empty the
    // file. The raw connection is closed by now.
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite counts pages from 1: with a page size of 4096, page 5 starts at byte 16384.
    f.seekp((page - 1) * size);
    const std::string junk(static_cast<std::size_t>(size), '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  auto ctx = init_app_context("b", db, nullptr, pmf::platform::system_clock());
  auto notices = *ctx->start_notices.lock();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].params["lost"], util::Json::array({"history"}));
  // ui_v2_last is "1" in this database and the recorder runs, whereas it is off in the tests above
  // where the flag is "0" or was never set.
  EXPECT_EQ(ctx->transfers_recorder.mode(), transfers::RecorderMode::on);
  EXPECT_EQ(next_job_id(*ctx), "job-42") << "the downloads came back";
}

// Sizes round up to whole MiB and cost at least one permit, even for zero bytes. 5 GiB would need
// 5120 permits and is cut to 2048.
TEST(ByteBudget, PermitsPerMiBClampedToTheWholeBudget) {
  using transport::byte_budget_permits;
  EXPECT_EQ(byte_budget_permits(0), 1u);
  EXPECT_EQ(byte_budget_permits(1), 1u);
  EXPECT_EQ(byte_budget_permits(transport::kMiB), 1u);
  EXPECT_EQ(byte_budget_permits(transport::kMiB + 1), 2u);
  EXPECT_EQ(byte_budget_permits(5ull << 30), 2048u);  // above 2 GiB waits for all of it, not for ever
  // A separate budget with all permits free, so the clamped request can be met at once.
  util::sync::Semaphore budget(2048);
  auto permit = transport::acquire_byte_budget(budget, 5ull << 30);
  EXPECT_EQ(permit.count(), 2048u);
}
