// The client and the sign-in commands against the real farm emulator over
// HTTPS on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "account/account_commands.hpp"
#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "api/s3_list.hpp"
#include "api_farm.hpp"
#include "auth/keychain.hpp"
#include "auth/token_store.hpp"
#include "context/app_context.hpp"
#include "platform/credential_store.hpp"
#include "state/pool.hpp"
#include "state/sqlite.hpp"
#include "support/farm_emulator_process.hpp"
#include "support/run_folder.hpp"
#include "transport/download/api_sign_api.hpp"
#include "util/unix_time.hpp"

namespace pmf {
namespace {

namespace fs = std::filesystem;
using test::FarmEmulatorProcess;

// The same emulator serves each test here, so faults, accounts, clock offsets and the request log
// carry over until SetUp resets them.
FarmEmulatorProcess& farm() { return test::api_farm(); }

// The folder stands for one user's machine. Each open() uses the same credential folder and the
// same database in it, so dropping a context and opening another acts as a restart of the program.
struct Home {
  fs::path dir;
  Home() { dir = pmf::test::temp_folder("pmf-api"); }
  ~Home() {
    // The overload with an error code does not throw on a file system error, so cleaning up cannot
    // throw out of a destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // `refusing`, when given, makes the store refuse writes while it answers true.
  std::shared_ptr<context::AppContext> open(std::function<bool()> refusing = {}) const {
    auto backend = platform::make_file_credential_store((dir / "credentials").string());
    // An empty function counts as false, so a plain open() works on the file store directly. The
    // wrapper still passes allowed writes on to that same store.
    if (refusing)
      backend = platform::make_refusing_credential_store(backend, refusing, "the keyring prompt was dismissed");
    auto store = std::make_shared<auth::KeychainStore>(backend);
    return context::init_app_context(farm().api_base(), (dir / "resume.sqlite3").string(), store,
                                     pmf::platform::system_clock());
  }
};

class FarmSession : public ::testing::Test {
 protected:
  void SetUp() override {
    farm().reset();
    ctx = home.open();
  }
  // Goes through the sign-in command, so the remember choice, the stored pair and the per-account
  // rows are handled as for a page. A refused sign-in throws and ends the test.
  void login(bool remember = true, const std::string& user = "demo", const std::string& pw = "demo-password") {
    account::auth_login(*ctx, user, pw, remember);
  }
  // Catches CmdError only; another exception type leaves the helper and fails the test. If the
  // sign-in succeeds, the failure is recorded and an internal error returned, so the caller's
  // checks can still run.
  command::CmdError login_error(const std::string& user, const std::string& pw) {
    try {
      account::auth_login(*ctx, user, pw, true);
    } catch (const command::CmdError& e) {
      return e;
    }
    ADD_FAILURE() << "sign-in succeeded";
    return command::CmdError(pmf::command::Code::internal, "");
  }
  // Counts from the last reset or the last DELETE of /requests, so a test clears the log first
  // when earlier refreshes must not count.
  std::size_t refresh_count() { return farm().requests("/auth/refresh", "POST").size(); }
  // Declared before ctx, so it is destroyed after it: the context lets go of its files before the
  // folder is removed.
  Home home;
  std::shared_ptr<context::AppContext> ctx;
};

// The status alone decides some rows and the error code others. A 423 is a lockout even when its
// body says auth.failed, while the two 403 rows differ only by their error_code. The wait is
// passed on for 423 and 429, but the 9 seconds sent with the 202 are dropped. A 200 without a
// usable token is an internal failure, not a refusal.
TEST_F(FarmSession, SignInAnswersEveryStatusRow) {
  struct Row {
    nlohmann::json fault;
    std::string code;
    std::string message_prefix;
    std::optional<std::uint64_t> retry;
  } rows[] = {
      {{{"status", 202}, {"json", {{"message", "mfa"}}}, {"retry_after", 9}},
       "auth.mfa-required",
       "login HTTP 202: mfa",
       {}},
      {{{"status", 423}, {"json", {{"error_code", "auth.failed"}}}, {"retry_after", 60}},
       "auth.lockout",
       "login HTTP 423: ",
       60},
      {{{"status", 429}, {"json", nlohmann::json::object()}, {"retry_after", 120}},
       "auth.throttled",
       "login HTTP 429: ",
       120},
      {{{"status", 500}, {"json", {{"error_code", "auth.failed"}}}},
       "auth.invalid-credentials",
       "login HTTP 500: ",
       {}},
      {{{"status", 403}, {"json", {{"error_code", "auth.account_disabled"}}}},
       "auth.account-disabled",
       "login HTTP 403",
       {}},
      {{{"status", 403}, {"json", {{"error_code", "auth.account_not_verified"}}}},
       "auth.account-not-verified",
       "login HTTP 403",
       {}},
      {{{"status", 422}, {"json", {{"message", "bad"}}}}, "auth.invalid-credentials", "login HTTP 422: bad", {}},
      {{{"status", 502}, {"body", "<html>bad gateway</html>"}, {"content_type", "text/html"}},
       "auth.server-error",
       "login HTTP 502: ",
       {}},
      {{{"status", 201}, {"json", {{"token", "a.b.c"}}}}, "auth.server-error", "login HTTP 201", {}},
      {{{"status", 200}, {"json", {{"data", {{"token", 5}}}}}}, "internal", "login 200 but no token in response", {}},
      {{{"status", 200}, {"body", "<html/>"}}, "internal", "login: non-JSON response: ", {}},
  };
  for (const auto& row : rows) {
    auto fault = row.fault;
    fault["method"] = "POST";
    fault["path"] = "/auth/credentials";
    // Spent by one sign-in, so each row meets its own fault and the real wrong-password check
    // after the loop meets none.
    fault["count"] = 1;
    farm().add_fault(fault);
    auto e = login_error("demo", "demo-password");
    EXPECT_EQ(pmf::command::code_text(e.code), row.code) << fault.dump();
    // rfind with position 0 tests only the start of the text: the result is 0 when the message
    // begins with the prefix and npos otherwise.
    EXPECT_EQ(e.message.rfind(row.message_prefix, 0), 0u) << e.message;
    EXPECT_EQ(e.retry_after_secs, row.retry) << fault.dump();
    // No row may leave a token in memory, not even the 201 whose body carries one.
    EXPECT_FALSE(ctx->api->has_cached_access_token());
  }
  // The real farm's refusal of a wrong password.
  EXPECT_EQ(login_error("demo", "wrong").code, pmf::command::Code::auth_invalid_credentials);
  // A cut connection is no answer: internal text on the old page tree, the
  // fixed sentence on the new one.
  farm().add_fault(
      {{"path", "/auth/credentials"}, {"cut", true}, {"status", 200}, {"json", {{"token", "x"}}}, {"count", 2}});
  // The fault's count of 2 covers this sign-in and the one after the setting is changed. Both meet
  // the same cut connection, and only ui_v2_last differs.
  EXPECT_EQ(login_error("demo", "demo-password").code, pmf::command::Code::internal);
  ctx->settings_store.set_app_setting("ui_v2_last", "1");
  auto e = login_error("demo", "demo-password");
  EXPECT_EQ(e.code, pmf::command::Code::net_unreachable);
  EXPECT_EQ(e.message, "Could not reach Plover Mantic Farm. Check the internet connection and try again.");
}

TEST_F(FarmSession, TokenShapesAndTheSignedInView) {
  // The farm names this account's members user_name and folder_name. The view must still show
  // username, so the client has to accept both spellings.
  auto acc = farm().add_account({{"username", "opq"},
                                 {"password", "pw"},
                                 {"opaque_tokens", true},
                                 {"username_member", "user_name"},
                                 {"prefix_member", "folder_name"}});
  auto view = account::auth_login(*ctx, "opq", "pw", false);
  EXPECT_EQ(view["user"]["username"], "opq");
  EXPECT_EQ(view["features"]["ui_v2"], false);
  // An opaque token holds no readable account id, so the key starts with "tok:". With a readable
  // token, further down, it is "sub:" and the id.
  EXPECT_EQ(ctx->api->cached_account_key()->rfind("tok:", 0), 0u);
  EXPECT_EQ(account::auth_session_state(*ctx), "signed_in");
  auto cur = account::auth_current_user(*ctx);
  EXPECT_EQ(cur["user"]["id"], acc["id"]);
  EXPECT_FALSE(cur.contains("credits"));
  // Changes what the farm issues to this account from now on, so a second sign-in is needed before
  // the client's key can change.
  farm().control_ok("PATCH", "/accounts/" + acc["id"].dump(),
                    {{"token_shape", "access_token"}, {"opaque_tokens", false}});
  account::auth_login(*ctx, "opq", "pw", false);
  EXPECT_EQ(*ctx->api->cached_account_key(), "sub:" + acc["id"].dump());
}

TEST_F(FarmSession, RememberChoiceSurvivesARestart) {
  login(true);
  // The word struct is needed here, because a function of the same name hides the type.
  struct stat st {};
  ASSERT_EQ(::stat((home.dir / "credentials").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: 0700 lets only the owner into
  // the folder, and 0600 below lets only the owner read or write the entry.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((home.dir / "credentials" / "session.com.plovermantic.desktop.auth.cred").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Released before open() runs. A plain assignment would build the new context while the old one
  // still had the same database and store open.
  ctx.reset();
  ctx = home.open();  // a new start: nothing in memory, the store read back
  // Opening a context does not load the token into memory; the session check on the next line
  // brings it in from the store.
  EXPECT_FALSE(ctx->api->has_cached_access_token());
  EXPECT_EQ(account::auth_session_state(*ctx), "signed_in");
  EXPECT_EQ(account::auth_current_user(*ctx)["user"]["id"], 1001);

  login(false);  // session only: the store is emptied
  // The first sign-in had stored a pair, so an empty store shows that a sign-in for this run only
  // removes what was there, beyond writing nothing new.
  EXPECT_FALSE(ctx->token_store->read_access_token());
  EXPECT_EQ(account::auth_session_state(*ctx), "signed_in");
  ctx.reset();
  ctx = home.open();
  EXPECT_EQ(account::auth_session_state(*ctx), "signed_out");
  EXPECT_TRUE(account::auth_current_user(*ctx).is_null());
}

// A store that refuses to keep the pair (a keyring whose prompt was dismissed)
// does not fail the sign-in: it lasts for this run, nothing half-written
// stays, the answer says so, and the next start asks again.
TEST_F(FarmSession, ARefusingCredentialStoreSignsInForThisRunOnly) {
  // The pair is written as two entries, access token first. Allowing 0 writes or 1 write puts the
  // refusal at either entry.
  struct Case {
    const char* what;
    int writes_allowed;  // writes that go through before the store refuses
  } cases[] = {{"the access token refused", 0}, {"the refresh token refused after the access token", 1}};
  // Outlive every context the loop opens: the stores ask them.
  int writes = 0, allowed = 0;
  bool refuse = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writes = 0;
    allowed = c.writes_allowed;
    refuse = true;
    ctx.reset();
    // The count rises only while refuse is set. With 0 allowed, the first write gives 1 > 0 and is
    // refused. With 1 allowed, the first gives 1 > 1 and goes through, and the second gives 2 > 1
    // and is refused.
    ctx = home.open([&] { return refuse && ++writes > allowed; });
    auto view = account::auth_login(*ctx, "demo", "demo-password", true);
    EXPECT_EQ(view["user"]["id"], 1001);
    EXPECT_EQ(view["remembered"], false);
    // In the second case the access token had already been written. It must be taken out again, or
    // the next start would find half a pair.
    EXPECT_FALSE(ctx->token_store->read_access_token());
    EXPECT_FALSE(ctx->token_store->read_refresh_token());
    EXPECT_FALSE(ctx->api->tokens().remember.load()) << "a refresh would write the rotated pair";
    EXPECT_EQ(account::auth_session_state(*ctx), "signed_in");
    ctx.reset();
    // Opened without the refusing wrapper, so the plain store shows what was really left on disk.
    ctx = home.open();
    EXPECT_EQ(account::auth_session_state(*ctx), "signed_out");
    // The same store once it stores again: a plain remembered sign-in, told as before.
    refuse = false;
    ctx.reset();
    ctx = home.open([&] { return refuse; });
    // The member appears only when keeping the pair failed, so its absence, not a true value,
    // means that the sign-in was remembered.
    EXPECT_FALSE(account::auth_login(*ctx, "demo", "demo-password", true).contains("remembered"));
    EXPECT_TRUE(ctx->token_store->read_access_token());
    // Empties the store for the next case, whose checks expect to find no token from this one.
    account::auth_logout(*ctx);
  }
  // ctx belongs to the fixture and outlives this function, but its store calls a lambda that
  // refers to locals here. It has to go before they do.
  ctx.reset();
}

TEST_F(FarmSession, RememberedSignInWithoutRefreshTokenDropsTheStoredOne) {
  login(true);
  // Makes sure there is a stored refresh token to drop; otherwise the check after the second
  // sign-in would prove nothing.
  ASSERT_TRUE(ctx->token_store->read_refresh_token());
  farm().add_account({{"username", "norefresh"}, {"password", "pw"}, {"refresh_shape", "none"}});
  account::auth_login(*ctx, "norefresh", "pw", true);
  // The earlier refresh token is another account's: it must not stay.
  EXPECT_FALSE(ctx->token_store->read_refresh_token());
  EXPECT_TRUE(ctx->token_store->read_access_token());
}

TEST_F(FarmSession, TwentyConcurrentExpiredCallsCostOneRefresh) {
  login(true);
  std::string old_refresh = *ctx->token_store->read_refresh_token();
  // Only the access token expires, so the calls are answered 401 while the refresh token still
  // works.
  farm().control_ok("POST", "/tokens/expire", {{"kind", "access"}});
  farm().control_ok("DELETE", "/requests");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      // An exception leaving a thread function would end the whole process, so each thread turns
      // its failure into a test failure instead.
      try {
        if (api::fetch_profile(*ctx->api).user.id == 1001) ++ok;
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  // The call that gets the gate first refreshes, and the others go on with the token it brought.
  EXPECT_EQ(refresh_count(), 1u);
  // A lower bound, because the exact number depends on timing. A call that met the 401 asks twice,
  // one that started after the refresh asks once, so 20 calls make between 20 and 40 requests.
  EXPECT_EQ(farm().requests("/auth/profile", "GET").size() >= 20u, true);
  // The rotated pair is remembered.
  EXPECT_NE(*ctx->token_store->read_refresh_token(), old_refresh);
}

TEST_F(FarmSession, ReuseOfARotatedRefreshTokenWipesTheSession) {
  login(true);
  // Copied now, because the next refresh replaces it in the store.
  std::string first_refresh = *ctx->token_store->read_refresh_token();
  farm().control_ok("POST", "/tokens/expire", {{"kind", "access"}});
  api::fetch_profile(*ctx->api);  // rotates
  {
    // The lock guards the slot against a refresh running at the same time. The block ends before
    // the next call, which needs the slot itself.
    std::unique_lock r(ctx->api->tokens().refresh_mu);
    ctx->api->tokens().refresh_slot = first_refresh;  // the used one
  }
  // Expiring the new access token as well forces another refresh, and that one presents the token
  // already used.
  farm().control_ok("POST", "/tokens/expire", {{"kind", "access"}});
  try {
    api::fetch_profile(*ctx->api);
    FAIL() << "no failure";
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::auth_reuse_detected);
  }
  // Reuse ends the session everywhere: the token in memory and both stored entries are gone, and
  // the state is signed_out instead of offline.
  EXPECT_FALSE(ctx->api->has_cached_access_token());
  EXPECT_FALSE(ctx->token_store->read_access_token());
  EXPECT_FALSE(ctx->token_store->read_refresh_token());
  EXPECT_EQ(account::auth_session_state(*ctx), "signed_out");
}

TEST_F(FarmSession, SignOutDuringARefreshKeepsNothing) {
  login(true);
  farm().control_ok("POST", "/tokens/expire", {{"kind", "access"}});
  // The refresh answer is held back for 1500 ms and the sign-out comes after 400 ms, so it falls
  // while the refresh is under way.
  farm().add_fault({{"path", "/auth/refresh"}, {"delay_ms", 1500}, {"count", 1}});
  std::string code;
  std::thread call([&] {
    try {
      api::fetch_profile(*ctx->api);
      code = "ok";
    } catch (const std::exception& e) {
      code = command::code_string(command::into_command_error(e).code);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(account::auth_logout(*ctx).is_null());
  // The thread writes code, so the string may be read only after the join.
  call.join();
  // Which failure the call reports is left open; it only must not succeed after the sign-out.
  EXPECT_NE(code, "ok");
  // The refresh answer arrives after the wipe. If it were still accepted, the rotated pair would
  // bring the session back.
  EXPECT_FALSE(ctx->api->has_cached_access_token());
  EXPECT_FALSE(ctx->token_store->read_access_token());
  EXPECT_FALSE(ctx->token_store->read_refresh_token());
  // Sign-out leaves the remember flag set, also when a refresh was running.
  EXPECT_TRUE(ctx->api->tokens().remember.load());
  // Signed out: authorised calls are refused locally.
  try {
    api::fetch_profile(*ctx->api);
    FAIL();
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::auth_no_token);
  }
}

// Sign-out against a farm that never answers still ends, and wipes; a
// token the store cannot delete is reported, not answered as success.
TEST_F(FarmSession, SignOutIsBoundedAndReportsATokenLeftBehind) {
  login(true);
  farm().add_fault({{"path", "/auth/logout"}, {"hang", true}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(account::auth_logout(*ctx).is_null());
  // The farm's answer is waited for at most kLogoutLimit; the 5 s on top leave room for the rest
  // of the work on a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, api::kLogoutLimit + std::chrono::seconds(5));
  EXPECT_FALSE(ctx->api->has_cached_access_token());
  EXPECT_FALSE(ctx->token_store->read_access_token());
  EXPECT_FALSE(ctx->token_store->read_refresh_token());
  // The hang has no count, so it would hold up the second sign-out as well and hide what that part
  // checks.
  farm().control_ok("DELETE", "/faults");

  login(true);
  // A directory where the access entry's file was: the delete fails.
  fs::path entry = home.dir / "credentials" / "session.com.plovermantic.desktop.auth.cred";
  // The file has to go first, since create_directory cannot put a folder where a file stands.
  fs::remove(entry);
  fs::create_directory(entry);
  try {
    account::auth_logout(*ctx);
    FAIL() << "sign-out answered success with a token left in the store";
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::internal);
    // Only the start of the text is fixed, because the reason after it comes from the failed
    // delete.
    EXPECT_EQ(e.message.rfind("sign-out could not remove the stored token: ", 0), 0u) << e.message;
  }
  // Every other step ran: nothing in memory, the refresh entry gone.
  EXPECT_FALSE(ctx->api->has_cached_access_token());
  EXPECT_FALSE(ctx->token_store->read_refresh_token());
}

TEST_F(FarmSession, SignInDuringARefreshDiscardsTheRotatedPair) {
  // Signs in for this run only, so this test is about the pair in memory and not about the store.
  login(false);
  auto other = farm().add_account({{"username", "other"}, {"password", "pw"}});
  farm().control_ok("POST", "/tokens/expire", {{"kind", "access"}});
  farm().add_fault({{"path", "/auth/refresh"}, {"delay_ms", 1200}, {"count", 1}});
  std::string code;
  std::thread call([&] {
    try {
      api::fetch_profile(*ctx->api);
      code = "ok";
    } catch (const std::exception& e) {
      code = command::code_string(command::into_command_error(e).code);
    }
  });
  // 300 ms is well inside the 1200 ms delay, so the other account signs in while the first
  // account's refresh is still unanswered.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  account::auth_login(*ctx, "other", "pw", false);
  call.join();
  // The call began as the demo account and must not go on with the other account's token, nor put
  // its own rotated pair over it.
  EXPECT_EQ(code, "auth.account-changed");
  // The late refresh answer has changed nothing: the client still holds the account that signed in
  // last.
  EXPECT_EQ(*ctx->api->cached_account_key(), "sub:" + other["id"].dump());
}

// An opaque key cannot be compared with the refreshed token: a call that
// began under it must not be re-sent after a sign-in to another account.
TEST_F(FarmSession, OpaqueKeyCallIsNotResentUnderTheNextAccount) {
  farm().add_account({{"username", "opq"}, {"password", "pw"}, {"opaque_tokens", true}});
  farm().add_account({{"username", "next"}, {"password", "pw"}});
  account::auth_login(*ctx, "opq", "pw", false);
  farm().control_ok("POST", "/tokens/expire", {{"kind", "access"}});
  // The first call's refresh is held at the farm while the second call
  // waits for the refresh gate; the sign-in comes in between.
  farm().add_fault({{"path", "/auth/refresh"}, {"hold", true}, {"count", 1}});
  // Each thread gets its own string to write, so the two calls share no result. It is read after
  // the joins.
  auto run = [&](std::string& code) {
    try {
      api::fetch_profile(*ctx->api);
      code = "ok";
    } catch (const std::exception& e) {
      code = command::code_string(command::into_command_error(e).code);
    }
  };
  std::string first, second;
  std::thread t1([&] { run(first); });
  // The second call may start only once the first one's refresh has reached the farm. Otherwise
  // either of them could hold the gate.
  farm().wait_for_requests("POST", "/auth/refresh", 1);
  // This call needs the same refresh, so it queues at the gate. The loop below polls until the
  // gate reports a waiter, which fixes the order without relying on a guessed sleep.
  std::thread t2([&] { run(second); });
  while (ctx->api->tokens().gate.waiters() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The session changes while one call waits for its refresh answer and the other for the gate, so
  // both find a new account when they go on.
  account::auth_login(*ctx, "next", "pw", false);
  farm().control_ok("POST", "/release-hangs");
  t1.join();
  t2.join();
  // Both calls started under the opaque account, so both must stop. An "ok" would mean that one
  // was sent again with the next account's token.
  EXPECT_EQ(first, "auth.account-changed");
  EXPECT_EQ(second, "auth.account-changed");
}

TEST_F(FarmSession, AccountSwitchForgetsOtherAccountsRows) {
  // Plants the traces of account 7: its last screen here, its bell and live job rows below. Rows
  // of 1001, the demo account, stand beside them, so the test sees what is removed and what is
  // kept.
  ctx->settings_store.set_app_setting("last_screen_owner", "7");
  ctx->settings_store.set_app_setting("last_screen", "/spaces/old");
  ctx->bell_store.pool().with([](state::Connection& c) {
    c.execute(
        "INSERT INTO bell_items (kind, text_key, at, owner) VALUES ('k','t',1,7),('k','t',1,1001),('k','t',1,NULL)");
  });
  ctx->realtime_store.pool().with([](state::Connection& c) {
    c.execute("INSERT INTO live_jobs (backend_job_id, user_id, status) VALUES (1, 7, 'x'), (2, 1001, 'x')");
  });
  login(true);  // the demo account has the version-2 page tree
  // Returns the first column of the first row, or -1 when the query gives no row, a value none of
  // the expected counts can equal.
  auto count = [&](state::Pool& pool, const char* sql) {
    return pool.with([&](state::Connection& c) {
      auto q = c.query(sql);
      auto row = q.next();
      return row ? row->i64_at(0) : -1;
    });
  };
  // Three rows went in, for 7, for 1001 and without an owner. Only the one for 1001 stays, so a
  // row without an owner is treated as somebody else's.
  EXPECT_EQ(count(ctx->bell_store.pool(), "SELECT COUNT(*) FROM bell_items"), 1);
  EXPECT_EQ(count(ctx->bell_store.pool(), "SELECT COUNT(*) FROM bell_items WHERE owner = 1001"), 1);
  EXPECT_EQ(count(ctx->realtime_store.pool(), "SELECT COUNT(*) FROM live_jobs WHERE user_id = 7"), 0);
  // The remembered screen belonged to account 7, so it is emptied, and the owner beside it is
  // rewritten to 1001.
  EXPECT_EQ(ctx->settings_store.get_app_setting("last_screen"), "");
  EXPECT_EQ(ctx->settings_store.get_app_setting("last_screen_owner"), "1001");
  EXPECT_EQ(ctx->settings_store.get_app_setting("realtime_owner"), "1001");
  EXPECT_EQ(ctx->bell_store.owner(), 1001);
  EXPECT_EQ(ctx->session_user.lock()->value().user_id, 1001);
  EXPECT_EQ(ctx->transfers_recorder.session_owner(), "1001");

  // A profile that names another account than the token is refused.
  farm().control_ok("PATCH", "/accounts/1001", {{"profile_id", 9}});
  EXPECT_EQ(login_error("demo", "demo-password").code, pmf::command::Code::auth_account_changed);
  // The state is offline, not signed_out, and there is no current user to show.
  EXPECT_EQ(account::auth_session_state(*ctx), "offline");
  EXPECT_TRUE(account::auth_current_user(*ctx).is_null());
  EXPECT_EQ(ctx->settings_store.get_app_setting("last_screen_owner"), "1001");
}

TEST_F(FarmSession, SessionStateTable) {
  // A remembered sign-in, so that the table can tell a state that keeps the stored token from one
  // that wipes it. Each fault below has a count of 1 and is used up by a single state check.
  login(true);
  farm().add_fault({{"path", "/auth/profile"}, {"status", 503}, {"json", {{"message", "down"}}}, {"count", 1}});
  // A 503 says nothing about the token, so the session counts as out of reach and not as ended.
  EXPECT_EQ(account::auth_session_state(*ctx), "offline");
  farm().add_fault({{"path", "/auth/profile"}, {"status", 403}, {"json", nlohmann::json::object()}, {"count", 1}});
  EXPECT_EQ(account::auth_session_state(*ctx), "signed_out");
  EXPECT_TRUE(ctx->token_store->read_access_token());  // kept
  farm().add_fault({{"path", "/auth/profile"}, {"status", 200}, {"body", "<html/>"}, {"count", 1}});
  EXPECT_EQ(account::auth_session_state(*ctx), "signed_out");
  // The refresh token expires too, so the refresh itself is refused. That is the one row here
  // after which the stored token is gone.
  farm().control_ok("POST", "/tokens/expire", {{"kind", "all"}});
  EXPECT_EQ(account::auth_session_state(*ctx), "signed_out");
  EXPECT_FALSE(ctx->token_store->read_access_token());  // wiped
}

TEST_F(FarmSession, ServerClockAndDownloadFreshnessFollowTheFarm) {
  // Sets the farm's API clock two hours ahead of this machine.
  farm().control_ok("POST", "/clock", {{"api_offset_secs", 7200}});
  login(false);
  auto off = ctx->api->server_clock().offset();
  // The offset is learned from the farm's own answers, so it has no value until one has come in;
  // here the sign-in has supplied it.
  ASSERT_TRUE(off);
  EXPECT_NEAR(static_cast<double>(*off), 7200, 3);
  farm().control_ok("POST", "/objects", {{"key", "u1001/out/a.png"}, {"body", "png"}});
  namespace dl = transport::download;
  auto signer = dl::new_download_signer(std::make_shared<dl::ApiSignApi>(*ctx->api), ctx->api->http(),
                                        pmf::platform::system_clock());
  // This call signs and fills both address maps. The second one, with false as the last argument,
  // may use what is still fresh, and the cleared request log shows that it did.
  dl::sign_download_batch(*signer, {"u1001/out/a.png"}, true);
  auto found = signer->get_urls.find("u1001/out/a.png");
  ASSERT_NE(found, signer->get_urls.end());
  auto url = &found->second;
  // The farm's expiry (its clock + 3600) lands an hour from now on ours,
  // not three: a fast farm clock does not keep an expired address.
  EXPECT_NEAR(static_cast<double>(url->expires_at - util::unix_now_secs()), 3600, 5);
  // Signing a key stores an address for reading its headers as well as the one for getting it.
  EXPECT_TRUE(signer->head_urls.count("u1001/out/a.png"));
  farm().control_ok("DELETE", "/requests");
  dl::sign_download_batch(*signer, {"u1001/out/a.png"}, false);  // fresh: nothing sent
  EXPECT_EQ(farm().requests("/downloads/sign-batch").size(), 0u);
}

TEST_F(FarmSession, ListingPagesThroughContinuationAndCorrectsSkewOnce) {
  login(false);
  // 1003 files here and one more in the subfolder make 1004 objects. S3 lists at most 1000 keys in
  // an answer, so the listing needs a second page holding 4.
  for (int i = 0; i < 1003; ++i)
    farm().control_ok("POST", "/objects", {{"key", "u1001/p/f" + std::to_string(i)}, {"size", 1}});
  farm().control_ok("POST", "/objects", {{"key", "u1001/p/sub/x y"}, {"size", 3}});
  farm().control_ok("POST", "/clock", {{"s3_offset_secs", 3600}});
  // The storage clock offset is shared by the whole process. It must be 0 here, or an offset
  // learned earlier would change the number of requests counted below.
  api::s3_clock_offset().store(0);
  api::StsSession sts = api::fetch_sts_session(*ctx->api);
  std::size_t total = 0, pages = 0;
  std::optional<std::string> token;
  // The first request has no token and each later one sends the token of the page before. A page
  // without one ends the loop.
  do {
    auto page = api::list_objects_recursive(ctx->api->http(), sts, "u1001/p/", token, util::unix_now_secs());
    total += page.objects.size();
    ++pages;
    token = page.next_continuation_token;
  } while (token);
  EXPECT_EQ(total, 1004u);
  EXPECT_EQ(pages, 2u);
  // The offset was learned from the refused first request and kept, so the second page needed no
  // correction.
  EXPECT_NEAR(static_cast<double>(api::s3_clock_offset().load()), 3600, 5);
  auto s3 = farm().control_ok("GET", "/requests?server=s3").at("requests");
  EXPECT_EQ(s3.size(), 3u);  // one skewed answer, one re-sign, then page 2 signed right away

  auto level = api::list_objects_level(ctx->api->http(), sts, "u1001/p/sub/", std::nullopt, util::unix_now_secs());
  // The level listing gives names relative to the prefix, and the space in the key comes back as a
  // space.
  ASSERT_EQ(level.entries.size(), 1u);
  EXPECT_EQ(level.entries[0].name, "x y");

  // A second skewed answer fails: no third request.
  farm().control_ok("DELETE", "/requests");
  // No count here: the fault also meets the re-signed request, so correcting the clock once cannot
  // help.
  farm().add_fault(
      {{"server", "s3"},
       {"path_prefix", "/"},
       {"status", 403},
       {"body", "<Error><Code>RequestTimeTooSkewed</Code><ServerTime>2030-01-01T00:00:00Z</ServerTime></Error>"}});
  try {
    api::list_objects_recursive(ctx->api->http(), sts, "u1001/p/", std::nullopt, util::unix_now_secs());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("ListObjectsV2 (recursive) 403 Forbidden: ", 0), 0u) << e.what();
  }
  // Two requests are the first attempt and the single re-signed one, so a wrong clock cannot cause
  // an endless loop.
  EXPECT_EQ(farm().control_ok("GET", "/requests?server=s3").at("requests").size(), 2u);
  // Puts the shared offset back, so that tests running later in this process do not sign with the
  // time learned here.
  api::s3_clock_offset().store(0);
}

TEST_F(FarmSession, SignatureMismatchTextHidesTheSecrets) {
  login(false);
  api::StsSession sts = api::fetch_sts_session(*ctx->api);
  api::StsSession wrong = sts;
  // Only the secret is changed; the key id and the session token stay valid, so the farm refuses
  // the signature and nothing else.
  wrong.secret_access_key = "not-the-secret";
  try {
    api::list_objects_level(ctx->api->http(), wrong, sts.prefix, std::nullopt, util::unix_now_secs());
    FAIL();
  } catch (const std::exception& e) {
    std::string text = e.what();
    EXPECT_NE(text.find("SignatureDoesNotMatch"), std::string::npos) << text;
    // S3 answers of this kind repeat parts of the request, the access key id among them. The
    // error's name must stay in the text while these values are taken out.
    EXPECT_EQ(text.find(sts.session_token), std::string::npos);
    EXPECT_EQ(text.find(sts.access_key_id), std::string::npos);
  }
}

TEST_F(FarmSession, UploadSigningEndpointsRoundTrip) {
  login(false);
  // The part size comes before the file size: 5 << 20 is 5242880 and 6 << 20 is 6291456, as the
  // body below shows. The file therefore has two parts, one of 5 MiB and one of 1 MiB.
  auto created = api::mpu_create(*ctx->api, {"u1001/proj/a.bin", "application/octet-stream", 5 << 20, 6 << 20,
                                             std::string("u1001/proj/"), std::nullopt});
  EXPECT_EQ(created.key, "u1001/proj/a.bin");
  ASSERT_TRUE(created.lease_token);
  // back() takes the newest request of that route.
  auto body = farm().requests("/uploads/mpu/create", "POST").back().at("body").get<std::string>();
  // Compact, members sorted, absent optionals left out.
  EXPECT_EQ(body, R"({"contentType":"application/octet-stream","fileSize":6291456,"key":"u1001/proj/a.bin",)"
                  R"("partSize":5242880,"projectPrefix":"u1001/proj/"})");
  auto signed_parts =
      api::mpu_sign_parts(*ctx->api, created.upload_id, created.key,
                          {{1, api::crc32_checksum_text(1)}, {2, api::crc32_checksum_text(2)}}, 5 << 20);
  EXPECT_EQ(signed_parts.size(), 2u);
  auto listed = api::mpu_list_parts(*ctx->api, created.upload_id, created.key);
  // An empty optional would mean that the farm does not know the upload. Here it does, and the
  // list is empty because the parts were signed but never sent.
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  // Abort takes the key first and then the upload id, while signing and listing take the id first.
  // If they are swapped the code still compiles.
  api::mpu_abort(*ctx->api, created.key, created.upload_id);
  EXPECT_FALSE(api::mpu_list_parts(*ctx->api, created.upload_id, created.key));  // 404: the farm forgot it
  // Written as text: each key reaches the farm as it is, whatever it holds.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"u1001/x.txt", "AAAAAA=="},
      {"u1001/say \"hi\" \\ back/\u00fcber \x01\x1f.txt", "AAAAAQ=="},
      {"u1001/tab\there\nline", "AAAAAg=="}};
  auto urls = api::sign_single_puts(api::build_sign_batch_body(*ctx->api, "/uploads/sign-batch", keys, true));
  ASSERT_EQ(urls.size(), keys.size());
  // The addresses come back in the order of the keys asked for, and the keys with quotes, control
  // characters and line breaks return unchanged.
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(urls[i].key, keys[i].first);
  body = farm().requests("/uploads/sign-batch", "POST").back().at("body").get<std::string>();
  // The expected text is made by the JSON library, which sorts members and escapes control
  // characters. The body is written as text on the client side, so both must agree byte for byte.
  EXPECT_EQ(body, nlohmann::json({{"files",
                                   {{{"crc32", keys[0].second}, {"key", keys[0].first}},
                                    {{"crc32", keys[1].second}, {"key", keys[1].first}},
                                    {{"crc32", keys[2].second}, {"key", keys[2].first}}}}})
                      .dump())
      << "compact, members sorted, as every other body";
  // Outside the space: the farm's 403 text becomes the mapped key.
  try {
    api::sign_single_puts(
        api::build_sign_batch_body(*ctx->api, "/uploads/sign-batch", {{"u2/evil", "AAAAAA=="}}, true));
    FAIL();
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::aws_forbidden_prefix);
  }
  // A farm that cannot serve says so by its status, whatever its body (an
  // HTML page, none at all): the farm's trouble, with the wait it asked for.
  const struct {
    int status;
    const char* body;
    std::optional<std::uint64_t> retry_after;
  } cannot_serve[] = {{500, "<html/>", std::nullopt}, {429, "", 2}, {503, "busy", 7}};
  for (const auto& c : cannot_serve) {
    SCOPED_TRACE(c.status);
    nlohmann::json fault = {
        {"path_prefix", "/uploads/mpu/create"}, {"status", c.status}, {"body", c.body}, {"count", 1}};
    // Added only when the row has a wait, so that the 500 row goes out without a Retry-After.
    if (c.retry_after) fault["retry_after"] = *c.retry_after;
    farm().add_fault(fault);
    try {
      api::mpu_create(*ctx->api, {"u1001/b", "t", 1, 1, std::nullopt, std::nullopt});
      FAIL();
    } catch (const api::FarmAnswerError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_TRUE(e.cannot_serve());
      EXPECT_EQ(e.retry_after_secs, c.retry_after);
    }
  }
  // The mapped status for abort too.
  farm().add_fault({{"path_prefix", "/uploads/mpu/"}, {"status", 500}, {"body", "<html/>"}, {"count", 1}});
  try {
    api::mpu_abort(*ctx->api, "u1001/b", "nope");
    FAIL();
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::api_server_error);  // the farm's trouble, whatever its answer said
    // Nothing follows the colon: the HTML body is not quoted in the message.
    EXPECT_EQ(e.message, "HTTP 500: ");
  }
  EXPECT_TRUE(api::release_upload_lease(*ctx->api, "u1001/proj/", *created.lease_token) ||
              !api::release_upload_lease(*ctx->api, "u1001/proj/", "other"));
  EXPECT_GT(api::fetch_user_credits(*ctx->api), 0);
}

TEST_F(FarmSession, StorageCredentialsFormsAndRefusals) {
  login(false);
  // The farm can wrap the credentials in another object or send them flat, here with camel case
  // names. The client has to read the same session out of both.
  for (const char* form : {"nested", "flat"}) {
    farm().control_ok("PATCH", "/accounts/1001", {{"sts_form", form}, {"sts_camel", true}});
    auto sts = api::fetch_sts_session(*ctx->api);
    EXPECT_FALSE(sts.session_token.empty()) << form;
    EXPECT_EQ(sts.prefix, "u1001/");
  }
  // The 403 alone would not tell this case apart; the message in the body selects the code.
  farm().add_fault(
      {{"path", "/aws/sts/session"}, {"status", 403}, {"json", {{"message", "aws.sts-unsupported"}}}, {"count", 1}});
  try {
    api::fetch_sts_session(*ctx->api);
    FAIL();
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::aws_sts_unsupported_provider);
  }
  farm().add_fault({{"path", "/aws/sts/session"}, {"status", 200}, {"json", {{"data", nullptr}}}, {"count", 1}});
  try {
    api::fetch_sts_session(*ctx->api);
    FAIL();
  } catch (const std::exception& e) {
    // A 200 whose data is null is no farm refusal, so it carries no code of its own and maps to
    // internal.
    EXPECT_EQ(command::into_command_error(e).code, pmf::command::Code::internal);
    EXPECT_EQ(std::string(e.what()), "API response shape mismatch");
  }
}

TEST_F(FarmSession, PublicLookupsAndRenderDetails) {
  // No sign-in needed for the registry and the catalogue.
  farm().control_ok("DELETE", "/requests");
  auto maya = api::plugin_latest_version(*ctx->api, "maya");
  auto again = api::plugin_latest_version(*ctx->api, "maya");
  EXPECT_EQ(maya.has_value(), again.has_value());
  // Two lookups made one request: the client keeps the registry's answer and gives the second
  // caller that one.
  EXPECT_EQ(farm().requests("/plugin/latest-version/maya").size(), 1u);
  // The first letter is left out so that the search finds the header name in either case.
  EXPECT_TRUE(farm().requests("/plugin/latest-version/maya")[0].at("headers").dump().find("uthorization") ==
              std::string::npos);
  farm().add_fault(
      {{"path", "/plugin/latest-version/houdini"}, {"status", 503}, {"json", nlohmann::json::object()}, {"count", 1}});
  try {
    // Asks for another plug-in than before, since the kept answer for maya would not reach the
    // farm and so would miss the fault.
    api::plugin_latest_version(*ctx->api, "houdini");
    FAIL();
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::dcc_download_failed);
    EXPECT_EQ(e.message, "plugin registry returned HTTP 503 Service Unavailable for houdini");
  }
  EXPECT_TRUE(api::fetch_common_software(*ctx->api, "maya").is_object());
  try {
    api::fetch_common_software(*ctx->api, "../auth/profile");
  } catch (const std::exception& e) {
    // The name stays one path segment: the profile route is never reached.
    EXPECT_EQ(std::string(e.what()).find("common/software/../auth/profile: HTTP 404"), 0u) << e.what();
  }
  // Counts from the start of this test, as nobody has signed in yet. A request here would mean
  // that the ".." had climbed out of its path segment.
  EXPECT_EQ(farm().requests("/auth/profile").size(), 0u);
  login(false);
  auto rows = api::fetch_render_pages(*ctx->api, 1, false);
  EXPECT_FALSE(rows.empty());
  // rows[0] is read next; an empty list has already been recorded as a failure above.
  if (!rows.empty()) {
    auto one = api::render_api_get(*ctx->api, rows[0].job_id, "");
    EXPECT_TRUE(one.is_object());
  }
  try {
    // The message names the id that was asked for, so a caller that passed on an unset id can be
    // recognised from the text.
    api::render_api_get(*ctx->api, 0, "");
    FAIL();
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::job_not_found);
    EXPECT_EQ(e.message, "job id 0");
  }
  try {
    api::render_api_get(*ctx->api, 999999999, "/board");
    FAIL();
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::job_not_found);
  }
}

// Whether the farm answers, as the client's exchanges see it: an answer of
// any status says yes, an exchange that got none says no, a cancel says
// nothing; the return is told once per spell without answers.
TEST_F(FarmSession, TheFarmsReturnIsToldOncePerSpellWithoutAnswers) {
  login(false);
  api::FarmReach& reach = ctx->api->reach();
  std::atomic<int> told{0};
  auto listener = std::make_shared<const api::FarmReach::Listener>([&] { ++told; });
  reach.on_return(listener);
  // Ends the outage on each way out of the test, also after an exception, so the shared farm is
  // not left switched off.
  struct FarmBack {
    ~FarmBack() { farm().control_ok("POST", "/outage", {{"on", false}}); }
  } back;
  // Sorts a call into three outcomes: it succeeded, the farm answered with a failure, or no answer
  // came. They are compared as text with STREQ, since comparing the pointers would prove nothing.
  auto profile_fails = [&] {
    try {
      api::fetch_profile(*ctx->api);
    } catch (const std::exception& e) {
      return api::farm_gave_no_answer(e) ? "no answer" : "answered";
    }
    return "ok";
  };
  EXPECT_STREQ(profile_fails(), "ok");
  farm().add_fault({{"path", "/auth/profile"}, {"status", 503}, {"json", nlohmann::json::object()}, {"count", 1}});
  // A 503 is still an answer, so it starts no spell.
  EXPECT_STREQ(profile_fails(), "answered");
  std::stop_source cancelled;
  // The stop is requested before the call, so the call fails through the cancel and not through
  // the farm. It must not mark the farm as out of reach.
  cancelled.request_stop();
  api::ApiRequest req;
  req.path = "/auth/profile";
  req.authorised = true;
  req.stop = cancelled.get_token();
  EXPECT_ANY_THROW(api::api_call(*ctx->api, req));
  EXPECT_TRUE(reach.reachable());

  farm().control_ok("POST", "/outage", {{"on", true}});
  EXPECT_STREQ(profile_fails(), "no answer");
  EXPECT_FALSE(reach.reachable());
  // A second failure belongs to the same spell and must not lead to a second notice later.
  EXPECT_STREQ(profile_fails(), "no answer");
  EXPECT_EQ(told.load(), 0);

  farm().control_ok("POST", "/outage", {{"on", false}});
  // The first success ends the spell and tells the listener. The one after it finds the farm
  // already reachable and tells nobody.
  EXPECT_STREQ(profile_fails(), "ok");
  EXPECT_STREQ(profile_fails(), "ok");
  EXPECT_TRUE(reach.reachable());
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(reach.returns(), 1u);
}

// A farm that answers but cannot serve (a 5xx, a throttle) is busy, not
// back: its first answer that serves is its return, told once per spell.
TEST_F(FarmSession, TheFarmsFirstServedAnswerAfterABusySpellIsItsReturn) {
  login(false);
  api::FarmReach& reach = ctx->api->reach();
  std::atomic<int> told{0};
  auto listener = std::make_shared<const api::FarmReach::Listener>([&] { ++told; });
  reach.on_return(listener);
  const auto read = [&] {
    try {
      api::fetch_profile(*ctx->api);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  };
  for (int status : {503, 429, 502}) {
    SCOPED_TRACE(status);
    // told keeps growing over the three rounds, so each round compares with its own starting
    // value.
    const int before = told.load();
    // The count of 2 covers exactly the two failing reads, and the third read reaches the real
    // route.
    farm().add_fault({{"path", "/auth/profile"}, {"status", status}, {"json", nlohmann::json::object()}, {"count", 2}});
    EXPECT_FALSE(read());
    EXPECT_FALSE(read());
    // The two flags part here: an answer came, so the farm is reachable, but it could not do the
    // work, so it is not serving.
    EXPECT_TRUE(reach.reachable());
    EXPECT_FALSE(reach.serving());
    EXPECT_EQ(told.load(), before);
    EXPECT_TRUE(read());
    EXPECT_TRUE(read());
    EXPECT_TRUE(reach.serving());
    // Two served reads after two failed ones add a single notice: the first served answer ends the
    // spell.
    EXPECT_EQ(told.load(), before + 1);
  }
}

// A failed answer says whether the farm refused the request (final) or
// cannot serve now (the same request may go again): a 5xx, a throttle with
// its Retry-After, a page that is not the farm's answer. The code stays the
// one the page words.
TEST_F(FarmSession, AFailedAnswerSaysWhetherTheFarmCannotServe) {
  login(false);
  struct Row {
    const char* name;
    nlohmann::json fault;
    bool cannot_serve;
    std::string code;  // empty: no CmdError (the page's words are "internal")
    std::optional<std::uint64_t> retry_after;
  };
  // The same ask as a date, twenty seconds from now.
  char until[64];
  // One moment is shared by both rows that give a date. They may run a second later, when only 19
  // seconds are left, so the comparisons below allow a difference of 1.
  const std::time_t later = std::time(nullptr) + 20;
  std::tm tm{};
  // The header date is in GMT, so the time is broken down as UTC and not as local time.
  gmtime_r(&later, &tm);
  std::strftime(until, sizeof until, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The code and the cannot_serve flag are independent. A throttle and a bad request both give
  // api.error, but only the throttle may be sent again.
  const std::vector<Row> rows = {
      {"maintenance", {{"status", 503}, {"json", {{"message", "maintenance"}}}}, true, "api.server-error", {}},
      {"throttle", {{"status", 429}, {"json", {{"message", "slow down"}}}, {"retry_after", 20}}, true, "api.error", 20},
      {"throttle until",
       {{"status", 429}, {"json", {{"message", "slow down"}}}, {"retry_after", until}},
       true,
       "api.error",
       20},
      {"busy until",
       {{"status", 503}, {"json", {{"message", "busy"}}}, {"retry_after", until}},
       true,
       "api.server-error",
       20},
      // What answered is no farm, but its status says the farm cannot serve now.
      {"gateway page",
       {{"status", 502}, {"body", "<html><h1>502 Bad Gateway</h1></html>"}, {"content_type", "text/html"}},
       true,
       "api.server-error",
       {}},
      {"unknown route",
       {{"status", 404}, {"json", {{"message", "common.requested-resource-not-found"}}}},
       false,
       "common.requested-resource-not-found",
       {}},
      {"bad request", {{"status", 400}, {"json", {{"message", "bad"}}}}, false, "api.error", {}},
  };
  api::FarmReach& reach = ctx->api->reach();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    nlohmann::json fault = r.fault;
    fault["path"] = "/auth/profile";
    fault["count"] = 1;
    farm().add_fault(fault);
    // Taken before the call, because the number is compared with the one after it.
    const auto asked = reach.asked_wait();
    try {
      api::fetch_profile(*ctx->api);
      ADD_FAILURE() << "no failure";
    } catch (const std::exception& e) {
      EXPECT_EQ(api::farm_could_not_serve(e), r.cannot_serve);
      // In each row something answered, even the gateway page, so none of them may count as
      // silence.
      EXPECT_FALSE(api::farm_gave_no_answer(e));
      const auto cmd = command::find_cmd_error(e);
      // When no CmdError is found the text is empty, which a row can ask for with an empty code.
      EXPECT_EQ(cmd ? command::code_string(cmd->code) : "", r.code);
      // A date is read against the second the farm answered in.
      const auto told = cmd ? cmd->retry_after_secs : std::nullopt;
      EXPECT_EQ(told.has_value(), r.retry_after.has_value());
      if (told && r.retry_after) {
        EXPECT_NEAR(double(*told), double(*r.retry_after), 1.0);
      }
    }
    EXPECT_TRUE(reach.reachable());
    // The throttle's Retry-After is the farm's ask to every caller.
    EXPECT_EQ(reach.asked_wait().seq, asked.seq + (r.retry_after ? 1 : 0));
    if (r.retry_after) {
      EXPECT_NEAR(double(reach.asked_wait().wait.count()), double(*r.retry_after), 1.0);
    }
  }
}

}  // namespace
}  // namespace pmf
