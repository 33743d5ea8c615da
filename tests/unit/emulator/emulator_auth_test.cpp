// The emulator over real HTTPS: sign-in answers, token rotation, profile,
// Date header, fault injection, inspection and process lifecycle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "emulator_test_util.hpp"

namespace pmf::test {
namespace {

// Whole seconds, rounded down. Together with the time a request takes, this is why the checks
// below compare with a tolerance.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The struct starts zeroed because strptime fills only the fields it parses. timegm reads them as
// UTC, where mktime would shift them by the local zone. Text that does not parse gives 0, which is
// decades from the present and so fails the nearness checks.
std::int64_t parse_http_date(const std::string& s) {
  std::tm tm{};
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return 0;
  return timegm(&tm);
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class EmulatorAuth : public EmulatorTest {};

TEST_F(EmulatorAuth, TrustsOnlyItsOwnCa) {
  farm().add_account({{"username", "ann"}, {"password", "pw"}});
  Answer ok = api("POST", "/auth/credentials", json{{"username", "ann"}, {"password", "pw"}});
  EXPECT_EQ(ok.status, 200);

  auto [host, port] = split_host_port(farm().api_host());
  httplib::SSLClient system_roots(host, port);
  // Verification is switched on explicitly: a client that skipped it would get its answer whatever
  // CA signed the certificate.
  system_roots.enable_server_certificate_verification(true);
  system_roots.set_ca_cert_path("/etc/ssl/certs/ca-certificates.crt");
  auto r = system_roots.Post("/api/v2/auth/credentials", R"({"username":"ann","password":"pw"})", "application/json");
  // A false result means no HTTP response arrived. A refusal by the API, such as a 401, would
  // still count as a response and fail this check.
  EXPECT_FALSE(r) << "the throwaway CA must not be trusted by the system roots";
}

TEST_F(EmulatorAuth, TokenShapesCarrySubAndExp) {
  struct Case {
    // The shape is what the account is told to send; the vectors below spell out the same place as
    // keys to follow, so "data.token" becomes data, then token.
    std::string token_shape, refresh_shape;
    std::vector<std::string> access_at, refresh_at;  // path into the body; empty: absent
  };
  std::vector<Case> cases = {
      {"data.token", "data.refresh_token", {"data", "token"}, {"data", "refresh_token"}},
      {"token", "refresh_token", {"token"}, {"refresh_token"}},
      {"data.access_token", "refresh_token", {"data", "access_token"}, {"refresh_token"}},
      {"access_token", "none", {"access_token"}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A user for each case, since the accounts of earlier cases still exist in the same farm.
    std::string user = "shape" + std::to_string(n++);
    json acc = farm().add_account(
        {{"username", user}, {"password", "pw"}, {"token_shape", c.token_shape}, {"refresh_shape", c.refresh_shape}});
    Answer a = api("POST", "/auth/credentials", json{{"username", user}, {"password", "pw"}});
    ASSERT_EQ(a.status, 200) << c.token_shape;
    json at = a.body;
    // Steps down one key at a time. A missing key turns the value into null, on which the next
    // contains() is false, so a wrong shape ends in the is_string check with the body printed and
    // not in an exception. The conditional makes a copy of the child before its parent is
    // overwritten.
    for (const auto& k : c.access_at) at = at.contains(k) ? at[k] : json();
    ASSERT_TRUE(at.is_string()) << c.token_shape << ": " << a.text;
    json claims = jwt_payload(at);
    // The subject claim is the account id as a string; a JSON number would not compare equal.
    EXPECT_EQ(claims["sub"], std::to_string(acc["id"].get<std::int64_t>())) << c.token_shape;
    EXPECT_NEAR(claims["exp"].get<std::int64_t>(), unix_now() + 3600, 30);
    // With no refresh token expected, the raw text is searched, so the member may not turn up at
    // any depth.
    if (c.refresh_at.empty()) {
      EXPECT_FALSE(a.text.find("refresh_token") != std::string::npos) << c.token_shape;
    } else {
      json rt = a.body;
      for (const auto& k : c.refresh_at) rt = rt.contains(k) ? rt[k] : json();
      EXPECT_TRUE(rt.is_string()) << c.token_shape;
    }
  }
  farm().add_account({{"username", "opaque"}, {"password", "pw"}, {"opaque_tokens", true}});
  auto [opaque, _] = sign_in("opaque", "pw");
  // A JWT has dots between its parts, so a token without one cannot be decoded by the client. The
  // farm must still accept it, as the profile call shows.
  EXPECT_EQ(opaque.find('.'), std::string::npos);
  EXPECT_EQ(api("GET", "/auth/profile", nullptr, opaque).status, 200);
}

TEST_F(EmulatorAuth, SignInAnswersChosenPerAccount) {
  // An empty string means something different in each column: an empty retry_after is compared and
  // demands an empty value, an empty content_type skips its check, and an empty body_piece is
  // found at position 0 of whatever text came back.
  struct Case {
    json login_answer;
    int status;
    std::string retry_after, content_type, body_piece;
  };
  // The Retry-After value may be a number or a string, and must arrive as written: "+7" keeps its
  // sign, so a client's parser can be tried with odd values.
  std::vector<Case> cases = {
      {{{"status", 202}, {"json", {{"message", "mfa required"}}}}, 202, "", "application/json", "mfa"},
      {{{"status", 423}, {"json", {{"message", "locked"}}}, {"retry_after", 120}}, 423, "120", "", "locked"},
      {{{"status", 429}, {"json", {{"message", "slow down"}}}, {"retry_after", "+7"}}, 429, "+7", "", "slow"},
      {{{"status", 403}, {"json", {{"error_code", "auth.account_disabled"}, {"message", "disabled"}}}},
       403,
       "",
       "",
       "auth.account_disabled"},
      {{{"status", 403}, {"json", {{"error_code", "auth.account_not_verified"}}}}, 403, "", "", "not_verified"},
      {{{"status", 422}, {"json", {{"message", "The username field is required."}}}}, 422, "", "", "required"},
      {{{"status", 201}, {"json", {{"data", {{"token", "x.y.z"}}}}}}, 201, "", "", "x.y.z"},
      {{{"status", 204}, {"body", ""}}, 204, "", "", ""},
      {{{"status", 502}, {"body", "<html><body>Bad gateway</body></html>"}, {"content_type", "text/html"}},
       502,
       "",
       "text/html",
       "<html>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string user = "answer" + std::to_string(n++);
    farm().add_account({{"username", user}, {"password", "pw"}, {"login_answer", c.login_answer}});
    // The password is right, so the status comes from the chosen answer and not from a failed
    // sign-in.
    Answer a = api("POST", "/auth/credentials", json{{"username", user}, {"password", "pw"}});
    EXPECT_EQ(a.status, c.status) << c.login_answer;
    EXPECT_EQ(a.header("Retry-After"), c.retry_after) << c.login_answer;
    if (!c.content_type.empty()) {
      EXPECT_EQ(a.header("Content-Type"), c.content_type) << c.login_answer;
    }
    EXPECT_NE(a.text.find(c.body_piece), std::string::npos) << a.text;
    EXPECT_FALSE(a.header("Date").empty());
  }
  farm().add_account({{"username", "bob"}, {"password", "right"}});
  // An account with no chosen answer goes through the ordinary password check.
  Answer wrong = api("POST", "/auth/credentials", json{{"username", "bob"}, {"password", "wrong"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body["error_code"], "auth.failed");
}

TEST_F(EmulatorAuth, RefreshRotatesAndDetectsReuse) {
  farm().add_account({{"username", "rot"}, {"password", "pw"}});
  auto [at1, rt1] = sign_in("rot", "pw");
  Answer r2 = api("POST", "/auth/refresh", json{{"refresh_token", rt1}});
  // This has to be an ASSERT: the next line converts members of the body to strings, which throws
  // when they are absent.
  ASSERT_EQ(r2.status, 200);
  std::string at2 = r2.body["data"]["token"], rt2 = r2.body["data"]["refresh_token"];
  EXPECT_NE(rt2, rt1);
  EXPECT_NE(at2, at1);
  EXPECT_EQ(api("GET", "/auth/profile", nullptr, at2).status, 200);

  Answer r3 = api("POST", "/auth/refresh", json{{"refresh_token", rt2}});
  ASSERT_EQ(r3.status, 200);
  std::string at3 = r3.body["data"]["token"], rt3 = r3.body["data"]["refresh_token"];

  // Presenting an already rotated token revokes the whole family.
  Answer reused = api("POST", "/auth/refresh", json{{"refresh_token", rt1}});
  EXPECT_EQ(reused.status, 401);
  EXPECT_NE(reused.body["message"].get<std::string>().find("reuse"), std::string::npos);
  // The newest refresh token had not been used yet. It fails only because replaying the first one
  // ended the whole chain, and the access token issued with it ends too.
  EXPECT_EQ(api("POST", "/auth/refresh", json{{"refresh_token", rt3}}).status, 401);
  EXPECT_EQ(api("GET", "/auth/profile", nullptr, at3).status, 401);

  // Another session of the same account is not touched.
  auto [other, other_rt] = sign_in("rot", "pw");
  EXPECT_EQ(api("GET", "/auth/profile", nullptr, other).status, 200);
  // An unknown token is refused but belongs to no session, so the next line can still refresh the
  // live one.
  EXPECT_EQ(api("POST", "/auth/refresh", json{{"refresh_token", "rt_unknown"}}).status, 401);
  EXPECT_EQ(api("POST", "/auth/refresh", json{{"refresh_token", other_rt}}).status, 200);
}

// Concurrent refreshes with one token: exactly one wins, the others see reuse.
TEST_F(EmulatorAuth, ConcurrentRefreshesRotateOnce) {
  farm().add_account({{"username", "race"}, {"password", "pw"}});
  auto [at, rt] = sign_in("race", "pw");
  // Sized before the threads start, so each writes an element of its own and no lock is needed.
  // The joins below come before the first read.
  std::vector<int> statuses(20);
  std::vector<std::thread> threads;
  // The index is captured by value; by reference, a thread could read the counter after the loop
  // had moved on.
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] { statuses[i] = api("POST", "/auth/refresh", json{{"refresh_token", rt}}).status; });
  for (auto& t : threads) t.join();
  // One success and 19 refusals add up to all 20 calls, which leaves no room for a server error or
  // a lost connection. The recorded count below then shows that no call was sent twice.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 19);
  EXPECT_EQ(farm().requests("/auth/refresh").size(), 20u);
}

TEST_F(EmulatorAuth, ExpiryIsControllable) {
  json acc = farm().add_account({{"username", "exp"}, {"password", "pw"}});
  auto [at, rt] = sign_in("exp", "pw");
  EXPECT_EQ(api("GET", "/user/credits", nullptr, at).status, 200);
  // Only the access token is expired, so the refresh token of the same session must still buy a
  // new pair.
  farm().control_ok("POST", "/tokens/expire", {{"account_id", acc["id"]}, {"kind", "access"}});
  Answer expired = api("GET", "/user/credits", nullptr, at);
  EXPECT_EQ(expired.status, 401);
  Answer fresh = api("POST", "/auth/refresh", json{{"refresh_token", rt}});
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(api("GET", "/user/credits", nullptr, fresh.body["data"]["token"]).status, 200);

  farm().control_ok("POST", "/tokens/expire", {{"kind", "refresh"}});
  // Uses the token from the last rotation, not the spent one, because a spent token would also
  // give 401. The message check below tells expiry from reuse.
  Answer dead = api("POST", "/auth/refresh", json{{"refresh_token", fresh.body["data"]["refresh_token"]}});
  EXPECT_EQ(dead.status, 401);
  EXPECT_NE(dead.body["message"].get<std::string>().find("expired"), std::string::npos);

  // A short lifetime set on the account shows in the token's exp.
  farm().control_ok("PATCH", "/accounts/" + std::to_string(acc["id"].get<int>()), {{"access_ttl_secs", 5}});
  // A new sign-in is needed, since the expiry is written into a token when it is issued and the
  // earlier one cannot change.
  auto [short_at, _] = sign_in("exp", "pw");
  EXPECT_NEAR(jwt_payload(short_at)["exp"].get<std::int64_t>(), unix_now() + 5, 3);

  EXPECT_EQ(api("GET", "/auth/profile").status, 401) << "no token";
  EXPECT_EQ(api("GET", "/auth/profile", nullptr, "garbage").status, 401);
}

TEST_F(EmulatorAuth, LogoutRevokesTheSession) {
  farm().add_account({{"username", "out"}, {"password", "pw"}});
  auto [at, rt] = sign_in("out", "pw");
  // Only the access token is sent, yet the refresh token must stop working as well: logout ends
  // the session, not one token.
  EXPECT_EQ(api("POST", "/auth/logout", json::object(), at).status, 200);
  EXPECT_EQ(api("GET", "/auth/profile", nullptr, at).status, 401);
  EXPECT_EQ(api("POST", "/auth/refresh", json{{"refresh_token", rt}}).status, 401);
}

TEST_F(EmulatorAuth, ProfileMembersAreSelectable) {
  json acc = farm().add_account({{"username", "pro"},
                                 {"password", "pw"},
                                 {"credits", 12.5},
                                 {"features", {{"ui_v2", true}}},
                                 {"space_prefix", "u77/"}});
  // Taken from the account as created. The profile id is switched to 999 further down, but the
  // control path keeps using this one.
  std::string id = std::to_string(acc["id"].get<std::int64_t>());
  auto [at, _] = sign_in("pro", "pw");
  Answer plain = api("GET", "/auth/profile", nullptr, at);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body["data"]["id"], acc["id"]);
  EXPECT_EQ(plain.body["data"]["username"], "pro");
  EXPECT_EQ(plain.body["data"]["space_prefix"], "u77/");
  EXPECT_EQ(plain.body["data"]["credits"], 12.5);
  EXPECT_EQ(plain.body["data"]["features"]["ui_v2"], true);

  struct Case {
    json options;
    std::vector<std::string> present, absent;
  };
  std::vector<Case> cases = {
      {{{"username_member", "user_name"}, {"prefix_member", "spacePrefix"}},
       {"user_name", "spacePrefix"},
       {"username", "space_prefix"}},
      {{{"prefix_member", "folder_name"}}, {"folder_name"}, {"space_prefix"}},
      {{{"profile_id", 999}}, {"id"}, {}},
  };
  // The options pile up on one account, so the order of rows matters. The first row renames the
  // prefix to spacePrefix, the second to folder_name, and that name and the id 999 are still in
  // force after the loop.
  for (const auto& c : cases) {
    farm().control_ok("PATCH", "/accounts/" + id, c.options);
    Answer a = api("GET", "/auth/profile", nullptr, at);
    for (const auto& m : c.present) EXPECT_TRUE(a.body["data"].contains(m)) << m << " in " << a.text;
    for (const auto& m : c.absent) EXPECT_FALSE(a.body["data"].contains(m)) << m << " in " << a.text;
  }
  EXPECT_EQ(api("GET", "/auth/profile", nullptr, at).body["data"]["id"], 999) << "switched id for mismatch tests";
  farm().control_ok("PATCH", "/accounts/" + id, {{"profile_envelope", false}, {"credits", 3}});
  Answer bare = api("GET", "/auth/profile", nullptr, at);
  EXPECT_FALSE(bare.body.contains("data"));
  // Without the envelope the members sit at the top level, still under the name the second row
  // chose.
  EXPECT_EQ(bare.body["folder_name"], "u77/");
  // The credits route keeps its own data envelope; the switch above is for the profile alone. The
  // integer 3 and 3.0 compare equal as JSON numbers.
  EXPECT_EQ(api("GET", "/user/credits", nullptr, at).body["data"]["credits"], 3.0);
}

TEST_F(EmulatorAuth, DateHeaderFollowsTheFarmClock) {
  farm().add_account({{"username", "clk"}, {"password", "pw"}});
  auto [at, _] = sign_in("clk", "pw");
  // Covers a success, an unknown route and a request without a token, because a client may read
  // the clock from an error answer too.
  for (const auto& a :
       {api("GET", "/auth/profile", nullptr, at), api("GET", "/no/such/route"), api("GET", "/auth/profile")}) {
    std::int64_t date = parse_http_date(a.header("Date"));
    EXPECT_NEAR(date, unix_now(), 5) << a.header("Date");
  }
  farm().control_ok("POST", "/clock", {{"api_offset_secs", -7200}});
  // Only the header is checked here, not the status, so the line does not depend on how the skewed
  // farm judges the older token.
  EXPECT_NEAR(parse_http_date(api("GET", "/auth/profile", nullptr, at).header("Date")), unix_now() - 7200, 5);
  // The skewed farm issues tokens on its own clock.
  auto [skewed, rt] = sign_in("clk", "pw");
  // Two hours back plus one hour of life puts the expiry an hour in the past on this machine's
  // clock, though the token is new to the farm.
  EXPECT_NEAR(jwt_payload(skewed)["exp"].get<std::int64_t>(), unix_now() - 7200 + 3600, 30);
  farm().control_ok("POST", "/clock", {{"date_header", "not a date"}});
  EXPECT_EQ(api("GET", "/auth/profile", nullptr, at).header("Date"), "not a date");
  farm().add_fault({{"path", "/user/credits"},
                    {"status", 200},
                    {"json", {{"data", {{"credits", 1}}}}},
                    {"headers", {{"Date", "Mon, 01 Jan 2024 00:00:00 GMT"}}},
                    {"count", 1}});
  Answer canned = api("GET", "/user/credits", nullptr, at);
  // A count of one shows that the fault's Date replaces the farm's own and is not added beside it.
  // It also wins over the fixed text set just before, which is still in force.
  EXPECT_EQ(canned.headers.count("Date"), 1u);
  EXPECT_EQ(canned.header("Date"), "Mon, 01 Jan 2024 00:00:00 GMT");
}

TEST_F(EmulatorAuth, FaultsApplyCountTimes) {
  farm().add_account({{"username", "flt"}, {"password", "pw"}});
  auto [at, _] = sign_in("flt", "pw");
  int id = farm().add_fault(
      {{"path", "/user/credits"}, {"status", 503}, {"json", {{"message", "busy"}}}, {"retry_after", 9}, {"count", 2}});
  // The count is 2, so both calls of this loop meet the fault and the third call, after it,
  // reaches the real route.
  for (int i = 0; i < 2; ++i) {
    Answer a = api("GET", "/user/credits", nullptr, at);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.header("Retry-After"), "9");
    EXPECT_EQ(a.body["message"], "busy");
  }
  EXPECT_EQ(api("GET", "/user/credits", nullptr, at).status, 200);
  // A used-up fault stays in the list with its tally, so a test can ask afterwards whether it was
  // hit.
  json faults = farm().control_ok("GET", "/faults")["faults"];
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0]["id"], id);
  EXPECT_EQ(faults[0]["hits"], 2);
  EXPECT_EQ(faults[0]["remaining"], 0);

  // Method filter, prefix match, HTML body.
  farm().add_fault({{"method", "POST"},
                    {"path_prefix", "/auth/"},
                    {"status", 500},
                    {"body", "<html>oops</html>"},
                    {"content_type", "text/html"},
                    {"count", 1}});
  // The path fits the prefix but the method does not, so this call passes and must not use up the
  // single hit that the sign-in below needs.
  EXPECT_EQ(api("GET", "/auth/profile", nullptr, at).status, 200);
  Answer html = api("POST", "/auth/credentials", json{{"username", "flt"}, {"password", "pw"}});
  EXPECT_EQ(html.status, 500);
  EXPECT_EQ(html.text, "<html>oops</html>");
  EXPECT_EQ(html.header("Content-Type"), "text/html");
}

TEST_F(EmulatorAuth, DelayHangAndCut) {
  farm().add_account({{"username", "slow"}, {"password", "pw"}});
  auto [at, _] = sign_in("slow", "pw");

  // A fault with a delay and no status holds the request back and then lets the real answer
  // through.
  farm().add_fault({{"path", "/user/credits"}, {"delay_ms", 400}, {"count", 1}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(api("GET", "/user/credits", nullptr, at).status, 200);
  // The bound is 20 ms under the delay, as slack for timer differences between the two processes.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(380));

  // Has no count, so it lasts until the faults are deleted below.
  farm().add_fault({{"path", "/auth/refresh"}, {"hang", true}});
  auto cli = farm().api_client();
  // One second, so the hanging route fails the read quickly.
  cli->set_read_timeout(1);
  t0 = std::chrono::steady_clock::now();
  auto hung = cli->Post("/api/v2/auth/refresh", R"({"refresh_token":"x"})", "application/json");
  EXPECT_FALSE(hung);
  // A read error means the connection was made and the request went out; a farm that was down
  // would fail at connecting.
  EXPECT_EQ(hung.error(), httplib::Error::Read);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  farm().control_ok("DELETE", "/faults");
  // The token is unknown, so a 401 is the route's real answer and shows that it no longer hangs.
  EXPECT_EQ(api("POST", "/auth/refresh", json{{"refresh_token", "x"}}).status, 401) << "answers again once cleared";

  farm().add_fault({{"path", "/auth/profile"}, {"cut", true}, {"count", 1}});
  auto cut = farm().api_client()->Get("/api/v2/auth/profile", {{"Authorization", "Bearer " + at}});
  EXPECT_FALSE(cut) << "the body stops half-way and the connection closes";
  EXPECT_EQ(api("GET", "/auth/profile", nullptr, at).status, 200);
}

TEST_F(EmulatorAuth, RecordsEveryRequest) {
  farm().add_account({{"username", "rec"}, {"password", "pw"}});
  auto [at, rt] = sign_in("rec", "pw");
  api("POST", "/auth/refresh", json{{"refresh_token", rt}}, "", {{"Idempotency-Key", "k-1"}});
  json got = farm().requests("/auth/refresh", "POST");
  ASSERT_EQ(got.size(), 1u) << "exactly once";
  // Compares parsed JSON, so spacing in the recorded body does not matter.
  EXPECT_EQ(json::parse(got[0]["body"].get<std::string>()), json({{"refresh_token", rt}}));
  EXPECT_EQ(got[0]["path"], "/api/v2/auth/refresh");
  bool saw_key = false;
  // Headers are recorded as name and value pairs. The flag gathers over all of them, so the key
  // may stand anywhere in the list.
  for (const auto& h : got[0]["headers"]) saw_key |= h[0] == "Idempotency-Key" && h[1] == "k-1";
  EXPECT_TRUE(saw_key);
  // The filter takes the full path as well as the short form used above, and finds the one request
  // that sign_in made.
  EXPECT_EQ(farm().requests("/api/v2/auth/credentials").size(), 1u);
  farm().control_ok("DELETE", "/requests");
  EXPECT_TRUE(farm().requests().empty());
}

TEST(EmulatorProcess, StopsOnSigtermAndOnStdinEnd) {
  FarmEmulatorProcess one(FarmEmulatorProcess::Options{true, {}});
  EXPECT_EQ(one.ready_line()["demo_username"], "demo");
  EXPECT_EQ(one.ready_line()["demo_password"], "demo-password");
  for (const char* key : {"api_host", "ca_file", "s3_endpoint", "control"})
    EXPECT_TRUE(one.ready_line()[key].is_string()) << key;
  auto t0 = std::chrono::steady_clock::now();
  int status = one.stop();
  // stop() gives a wait status, not an exit code. A process killed by a signal fails the first
  // half, so the emulator has to end by itself with code 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

// While the farm is away its ports refuse, and no other socket of this
// machine takes them meanwhile (it would leave the farm unable to come back).
TEST_F(EmulatorAuth, AnOutageHoldsItsPortsUntilTheFarmIsBack) {
  struct Port {
    const char* name;
    std::string hostport;
  };
  const Port ports[] = {{"api", farm().api_host()}, {"storage", farm().s3_endpoint()}};
  // Tries one connect or bind at the address and returns 0 or the errno, so both kinds of attempt
  // can be compared with the error they should meet. The host must be a numeric IPv4 address,
  // since inet_pton resolves no names.
  const auto socket_at = [](const std::string& hostport, bool connect) {
    auto [host, port] = split_host_port(hostport);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &at.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // With address reuse on, old connections left in TIME_WAIT do not make the bind fail, so a
    // failure points to a socket that holds the port.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const auto* addr = reinterpret_cast<const sockaddr*>(&at);
    const int rc = connect ? ::connect(fd, addr, sizeof at) : ::bind(fd, addr, sizeof at);
    // Saved before the close, which may overwrite errno.
    const int err = rc == 0 ? 0 : errno;
    ::close(fd);
    return err;
  };
  farm().control_ok("POST", "/outage", {{"on", true}});
  for (const Port& p : ports) {
    // The two checks together describe a port that is bound but not listening: a connect is
    // refused, as with a farm that is down, while a bind finds the address taken.
    EXPECT_EQ(socket_at(p.hostport, true), ECONNREFUSED) << p.name;
    EXPECT_EQ(socket_at(p.hostport, false), EADDRINUSE) << p.name << ": another socket could take the port";
  }
  farm().control_ok("POST", "/outage", {{"on", false}});
  // A 401 is enough here: the API is answering again, and this call carries no token.
  EXPECT_EQ(api("GET", "/auth/profile").status, 401);
  auto s3 = farm().s3_client();
  // Any HTTP response makes this true, whatever its status, so it shows only that the storage port
  // is served again.
  EXPECT_TRUE(s3->Get("/"));
}

}  // namespace
}  // namespace pmf::test
