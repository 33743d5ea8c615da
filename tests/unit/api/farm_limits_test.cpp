// Time limits of farm and storage calls, failure texts without secrets, the
// credits and plug-in registry answers, and the paged upload completion,
// against the real farm emulator over HTTPS on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "api/client.hpp"
#include "api/endpoints.hpp"
#include "api/errors.hpp"
#include "api_farm.hpp"
#include "auth/keychain.hpp"
#include "command/cmd_error.hpp"
#include "log/testing.hpp"
#include "platform/credential_store.hpp"
#include "util/http/client.hpp"

namespace pmf {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using test::FarmEmulatorProcess;

// The tests reach the emulator through this one reference, so its faults, accounts, clocks and
// request log are state they share. SetUp therefore calls reset() before anything else.
FarmEmulatorProcess& farm() { return test::api_farm(); }

// Every log event while alive, as one line of text each.
class LogLines {
 public:
  LogLines() {
    // The callback keeps a pointer to this object and locks on each event, because the calls under
    // test may log from other threads. Fields are joined into the line as " key=value", so a text
    // search also covers what was logged as a field.
    log::testing::set_capture([this](const log::testing::CapturedEvent& e) {
      std::lock_guard lk(mu_);
      std::string line = e.target + " " + e.message;
      for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
      lines_.push_back({e.level, std::move(line)});
    });
  }
  // An empty function takes the callback out again. This runs before the members are destroyed, so
  // no later event is written into a dead list.
  ~LogLines() { log::testing::set_capture({}); }
  // The installed callback points at this one object, and the destructor of a copy would end the
  // capture for both.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Hands out copies made under the lock, so a test can look through them while further events
  // arrive.
  std::vector<std::string> at(log::Level level) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [l, text] : lines_)
      if (l == level) out.push_back(text);
    return out;
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.second);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

// A client whose requests give up after 2 s without progress (the built
// clients wait 60 s).
class FarmLimits : public ::testing::Test {
 protected:
  // A new memory store and a new client for each test mean that no token or kept answer reaches
  // the next one.
  void SetUp() override {
    farm().reset();
    store = std::make_shared<auth::KeychainStore>(platform::make_memory_credential_store());
    client = std::make_unique<api::ApiClient>(
        farm().api_base(), util::http::build_http_client("pmf-desktop/0.1.50", 2s), store, platform::system_clock());
  }
  // Hands the pair straight to the client and skips the sign-in command, so these tests need
  // neither an app context nor its database.
  void sign_in() {
    auto pair = api::login(*client, "demo", "demo-password");
    client->start_session(pair.access, pair.refresh);
  }
  // The page's code of a failed call, and how long the call took.
  template <class F>
  std::pair<std::optional<command::Code>, SteadyClock::duration> failure_of(F&& call) {
    // A steady clock, so that a change of the system time cannot bend the measured duration.
    auto start = SteadyClock::now();
    try {
      call();
    } catch (...) {
      // The second argument makes a transport failure come out as net_unreachable, the code the
      // stalled rows expect. Catching everything matters because this also runs on worker threads.
      return {command::into_command_error(std::current_exception(), command::TransportAnswer::unreachable).code,
              SteadyClock::now() - start};
    }
    // The empty code equals no expected code, so the caller's own comparison fails as well.
    ADD_FAILURE() << "the call succeeded";
    return {std::nullopt, SteadyClock::now() - start};
  }

  std::shared_ptr<auth::KeychainStore> store;
  std::unique_ptr<api::ApiClient> client;
};

TEST_F(FarmLimits, StalledFarmAnswersEndTheCallAndFreeTheRefreshGate) {
  sign_in();
  // A refresh that never answers: the call fails, it does not wait for ever
  // while holding the gate every other 401 needs.
  farm().control_ok("POST", "/tokens/expire", {{"kind", "access"}});
  // This fault has no count, so it holds until the faults are deleted. The profile call gets a 401
  // for its expired token, asks for a refresh and stalls there.
  farm().add_fault({{"path", "/auth/refresh"}, {"hang", true}});
  auto [code, took] = failure_of([&] { api::fetch_profile(*client); });
  EXPECT_EQ(code, command::Code::auth_refresh_failed);
  // Well above the 2 s limit and well below the 60 s of the built clients, so a client that
  // ignored its limit would fail here.
  EXPECT_LT(took, 10s);
  farm().control_ok("DELETE", "/faults");
  // The access token is still expired, so this call must pass the refresh gate too. Had the failed
  // refresh kept the gate, it could not finish.
  EXPECT_EQ(api::fetch_profile(*client).user.id, 1001) << "the gate was given back";

  // Small JSON calls, signed in or not.
  struct Row {
    const char* path;
    std::function<void()> call;
  } rows[] = {
      {"/auth/profile", [&] { api::fetch_profile(*client); }},
      {"/user/credits", [&] { api::fetch_user_credits(*client); }},
      {"/auth/credentials", [&] { api::login(*client, "demo", "demo-password"); }},
      {"/plugin/latest-version/maya", [&] { api::plugin_latest_version(*client, "maya"); }},
      {"/downloads/sign-batch", [&] { api::sign_download_batch(*client, {"u1001/a"}, nullptr); }},
  };
  for (const Row& row : rows) farm().add_fault({{"path", row.path}, {"hang", true}});
  // All at once: each stall takes libcurl's speed window plus the limit.
  std::vector<std::future<std::pair<std::optional<command::Code>, SteadyClock::duration>>> calls;
  // launch::async gives each row its own thread; a deferred call would start only at get() and the
  // stalls would add up. The lambdas refer to elements of rows, which outlives the futures because
  // it is declared first.
  for (const Row& row : rows) calls.push_back(std::async(std::launch::async, [&] { return failure_of(row.call); }));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(rows[i].path);
    auto [c, t] = calls[i].get();
    EXPECT_EQ(c, command::Code::net_unreachable);
    EXPECT_LT(t, 10s);
  }
  farm().control_ok("DELETE", "/faults");
  // A slow answer within the limit is no stall.
  farm().add_fault({{"path", "/user/credits"}, {"delay_ms", 800}, {"count", 1}});
  // 800 ms is below the 2 s limit. Only the sign of the balance is checked, since the point is
  // that the call returns.
  EXPECT_GE(api::fetch_user_credits(*client), 0);
}

// A presigned PUT that stalls, through the upload client with the request's
// own no-progress limit: neither its failure text nor any log line of it
// holds the signature or the credential.
TEST_F(FarmLimits, StalledPresignedPutFailsWithoutItsSignature) {
  sign_in();
  auto urls = api::sign_single_puts(
      api::build_sign_batch_body(*client, "/uploads/sign-batch", {{"u1001/proj/a.bin", "AAAAAA=="}}, true));
  ASSERT_EQ(urls.size(), 1u);
  const std::string& url = urls[0].url;
  // Returns the text between "name=" and the next '&': "X-Amz-Signature=ab12&x=1" gives "ab12".
  // For the last parameter find returns npos, and substr then stops at the end of the URL.
  auto value_of = [&](std::string_view name) {
    auto at = url.find(std::string(name) + "=");
    EXPECT_NE(at, std::string::npos) << url;
    at += name.size() + 1;
    return url.substr(at, url.find('&', at) - at);
  };
  std::string signature = value_of("X-Amz-Signature");
  std::string credential = value_of("X-Amz-Credential");
  // The prefix "/" matches each path on the storage server, while the API server is left alone.
  farm().add_fault({{"server", "s3"}, {"path_prefix", "/"}, {"hang", true}});

  // Capture starts after the URL was signed, so the lines checked below belong to the PUT.
  LogLines logs;
  util::http::Request put;
  put.method = "PUT";
  put.url = url;
  put.headers.push_back({"x-amz-checksum-crc32", "AAAAAA=="});
  put.body = std::string();
  // The client below is built without a limit of its own choosing, so this one on the request has
  // to end the stall.
  put.stall_limit = 1s;
  std::string text;
  auto start = SteadyClock::now();
  try {
    util::http::build_upload_http_client().send(put);
    FAIL() << "the PUT was answered";
  } catch (const util::http::TransportError& e) {
    EXPECT_EQ(e.kind(), util::http::TransportError::Kind::timeout) << e.what();
    text = e.what();
  }
  EXPECT_LT(SteadyClock::now() - start, 8s);
  auto lines = logs.all();
  // Without this check the search below would also pass when nothing had been captured.
  EXPECT_FALSE(lines.empty());
  lines.push_back(text);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(signature), std::string::npos) << line;
    EXPECT_EQ(line.find(credential), std::string::npos) << line;
  }
}

// A number is accepted under "data" or at the top level. Text such as "12" is not converted: like
// null, a missing member or a "data" that is no object, it reads 0 and logs one warning.
TEST_F(FarmLimits, CreditsOfAnotherShapeReadZeroWithAWarning) {
  sign_in();
  struct Row {
    nlohmann::json body;
    double credits;
    bool warned;
  } rows[] = {
      {{{"data", {{"credits", 12.5}}}}, 12.5, false}, {{{"credits", 3}}, 3, false},
      {{{"data", {{"credits", "12"}}}}, 0, true},     {{{"data", {{"credits", nullptr}}}}, 0, true},
      {{{"data", {{"balance", 4}}}}, 0, true},        {{{"data", 7}}, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body.dump());
    farm().add_fault({{"path", "/user/credits"}, {"status", 200}, {"json", row.body}, {"count", 1}});
    // Made anew in each round, so a warning from one row cannot be counted for the next.
    LogLines logs;
    EXPECT_EQ(api::fetch_user_credits(*client), row.credits);
    auto warnings = logs.at(log::Level::warn);
    // An ASSERT, because warnings[0] is read next.
    ASSERT_EQ(warnings.size(), row.warned ? 1u : 0u);
    if (row.warned) {
      EXPECT_NE(warnings[0].find("credits"), std::string::npos) << warnings[0];
    }
  }
}

TEST_F(FarmLimits, PluginReleaseOnlyOverHttps) {
  // Only the URL differs between offers. The checksum has the 64 digits of a SHA-256 in hex, so a
  // refusal can only come from the address.
  auto offer = [](const char* url) {
    farm().add_fault({{"path", "/plugin/latest-version/maya"},
                      {"status", 200},
                      {"json", {{"latest_version", "1.3.0"}, {"sha256", std::string(64, 'a')}, {"url", url}}}});
  };
  struct Row {
    const char* url;
    bool usable;
  } rows[] = {
      {"https://plovermantic.example/p.zip", true}, {"HTTPS://plovermantic.example/p.zip", true},
      {"http://plovermantic.example/p.zip", false}, {"ftp://plovermantic.example/p.zip", false},
      {"//plovermantic.example/p.zip", false},      {"https://", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    farm().control_ok("DELETE", "/faults");
    offer(row.url);
    api::ApiClient fresh(farm().api_base(), util::http::build_shared_http_client(), store,
                         platform::system_clock());  // an empty cache
    // Clears the log so that the count after the two attempts covers this row alone.
    farm().control_ok("DELETE", "/requests");
    if (row.usable) {
      auto rel = api::plugin_latest_version(fresh, "maya");
      ASSERT_TRUE(rel);
      // The address comes back as offered: the scheme is matched in either case but not rewritten.
      EXPECT_EQ(rel->url, row.url);
      continue;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        api::plugin_latest_version(fresh, "maya");
        ADD_FAILURE() << "a plain release address was offered";
      } catch (const command::CmdError& e) {
        EXPECT_EQ(e.code, pmf::command::Code::dcc_download_failed);
        EXPECT_EQ(e.message, "plugin registry offered a release URL that is not https for maya");
      }
    }
    // Refusals are not kept: each lookup asks again.
    EXPECT_EQ(farm().requests("/plugin/latest-version/maya").size(), 2u);
  }
}

TEST_F(FarmLimits, PagedCompletionSendsEveryPageThenCommits) {
  sign_in();
  const std::string project = "u1001/proj/";
  std::vector<std::string> keys;
  // The bound is inclusive: f0 to f20000 are 20001 keys, one more than the first page takes, which
  // forces a second page.
  for (int i = 0; i <= 20000; ++i) keys.push_back(project + "f" + std::to_string(i));
  // Only the first and the last key exist in storage. They travel on different pages, so finding
  // both shows that the farm used both pages.
  farm().control_ok("POST", "/objects", {{"key", keys.front()}, {"size", 1}});
  farm().control_ok("POST", "/objects", {{"key", keys.back()}, {"size", 1}});
  std::vector<api::OmittedEntry> omitted = {{project + "gone.exr", "source-vanished", std::nullopt},
                                            {project + "big.exr", "too-large", "cold"}};
  // Only the lease token of this upload is needed; the commit has to present it.
  auto created = api::mpu_create(*client, {project + "x.bin", "application/octet-stream", 8 << 20, 1, project, {}});
  ASSERT_TRUE(created.lease_token);
  farm().control_ok("DELETE", "/requests");

  auto done = api::complete_upload_paged(created.lease_token, *client, project, "session-1", keys, omitted);
  EXPECT_FALSE(done.synced);
  EXPECT_EQ(done.decision, "missing-keys");
  // 20001 keys listed less the 2 that exist leaves 19999 missing.
  EXPECT_EQ(done.critical_missing.size(), keys.size() - 2);
  EXPECT_EQ(std::count(done.critical_missing.begin(), done.critical_missing.end(), keys.front()), 0);
  EXPECT_EQ(std::count(done.critical_missing.begin(), done.critical_missing.end(), keys.back()), 0);

  auto pages = farm().requests("/uploads/complete/page", "POST");
  ASSERT_EQ(pages.size(), 2u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // The log holds the request body as text inside JSON, so it is parsed a second time.
    auto body = nlohmann::json::parse(pages[i].at("body").get<std::string>());
    EXPECT_EQ(body.at("pageIndex"), i);
    EXPECT_EQ(body.at("projectPrefix"), project);
    EXPECT_EQ(body.at("sessionId"), "session-1");
    EXPECT_EQ(body.at("presentKeys").size(), i == 0 ? 20000u : 1u);
    EXPECT_EQ(body.at("presentKeys").back(), keys[i == 0 ? 19999 : 20000]);
    // The omitted entries travel once, with the first page.
    EXPECT_EQ(body.at("omitted").size(), i == 0 ? 2u : 0u);
  }
  auto commits = farm().requests("/uploads/complete/commit", "POST");
  ASSERT_EQ(commits.size(), 1u);
  auto commit = nlohmann::json::parse(commits[0].at("body").get<std::string>());
  // One token for each page sent, which ties the commit to both of them.
  EXPECT_EQ(commit.at("pageTokens").size(), 2u);
  EXPECT_EQ(commit.at("leaseToken"), *created.lease_token);

  // Nothing to list: one empty page, and the project commits.
  auto empty = api::complete_upload_paged(created.lease_token, *client, project, "session-2", {}, {});
  EXPECT_TRUE(empty.synced);
  EXPECT_EQ(empty.decision, "committed");
  EXPECT_TRUE(empty.critical_missing.empty());

  // Another run's lease holds the project.
  try {
    api::complete_upload_paged(std::string("lease_of_another_run"), *client, project, "session-3", {keys[0]}, {});
    FAIL() << "committed under another lease";
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::uploads_project_locked);
  }
}

}  // namespace
}  // namespace pmf
