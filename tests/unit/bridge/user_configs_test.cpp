// "/user_configs" against the farm emulator's profile variants.
#include "bridge/user_configs.hpp"

#include <gtest/gtest.h>

#include "bridge_fixture.hpp"

namespace pmf::test {
namespace {

// The exact text expected while nobody is signed in, with members in sorted order. Only
// autoPackPath varies.
std::string logged_out(const std::string& autopack) {
  // dump() quotes the path and escapes any backslash or quote in it, so the raw text around it
  // stays valid JSON for whatever directory the fixture picks.
  return R"({"autoPackPath":)" + nlohmann::json(autopack).dump() +
         R"(,"credits":0.0,"display_cloud_type":"awss3","full_name":"","isSignedIn":false,"pmf_cloud_type":"awss3","pmfspaces":"","user_email":"","user_languages":"en","user_name":"","uwf_id":0,"working_folder_path":""})";
}

class UserConfigs : public BridgeTest {
 protected:
  // Changes the one farm account 1001 in place. Nothing here undoes a patch, so later requests in
  // the same test see it too.
  void patch(const nlohmann::json& fields) { bridge_farm().control_ok("PATCH", "/accounts/1001", fields); }
};

// Being signed out and being signed in with an unreadable profile must look the same to the
// caller: status 200 and the same body, byte for byte. The two faults cover an error status and a
// 200 whose body is not JSON.
TEST_F(UserConfigs, SignedOutAndFailingProfilesGiveTheLoggedOutBody) {
  auto& c = start();
  const std::string out = logged_out(autopack_dir().string());
  EXPECT_EQ(c.user_configs().body, out);
  sign_in();
  const nlohmann::json faults[] = {
      {{"path", "/auth/profile"}, {"status", 500}, {"json", {{"message", "boom"}}}},
      {{"path", "/auth/profile"}, {"status", 200}, {"body", "<html>"}},
  };
  for (const auto& f : faults) {
    // Each fault is deleted at the end of its round. Otherwise the first could still answer for
    // the second, and the loop over methods below would not find a working profile.
    int id = bridge_farm().add_fault(f);
    auto r = c.user_configs();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, out) << f.dump();
    bridge_farm().control_ok("DELETE", "/faults/" + std::to_string(id));
  }
  // Every method answers alike.
  for (const char* m : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"})
    EXPECT_EQ(c.user_configs(m).json()["isSignedIn"], true) << m;
  // A client built with "bad" in place of the fixture's own value gets 403, unlike a signed-out
  // user, who gets 200 and the logged-out body.
  EXPECT_EQ(BridgeClient(c.port(), "bad").user_configs().status, 403);
}

TEST_F(UserConfigs, ProfileVariantsTable) {
  auto& c = start();
  sign_in();
  // Each row patches the account, then compares only the members it lists. Working folder: the
  // name "proj/" is used as it is, the name 5 is no text and gives way to the path "wf/", but the
  // name "0" skips "wf/" as well and ends at the space "u1001/". For uwf_id, -3 is kept, while
  // 12.5, the text "12" and a number beyond the signed 64-bit range read as 0.
  const struct {
    const char* what;
    nlohmann::json patch;
    nlohmann::json expect;  // members checked
  } rows[] = {
      {"defaults",
       {{"profile_extra", nlohmann::json::object()}},
       {{"isSignedIn", true},
        {"pmfspaces", "u1001/"},
        {"working_folder_path", "u1001/"},
        {"user_name", "demo"},
        {"uwf_id", 0},
        {"credits", 250.0}}},
      {"working folder \"0\" falls back to the space",
       {{"profile_extra", {{"working_folder_name", "0"}, {"working_folder_path", "wf/"}}}},
       {{"working_folder_path", "u1001/"}}},
      {"working folder name wins",
       {{"profile_extra", {{"working_folder_name", "proj/"}}}},
       {{"working_folder_path", "proj/"}}},
      {"working folder path",
       {{"profile_extra", {{"working_folder_name", 5}, {"working_folder_path", "wf/"}}}},
       {{"working_folder_path", "wf/"}}},
      {"user_name null",
       {{"username_member", "username"}, {"profile_extra", {{"user_name", nullptr}}}},
       {{"user_name", "demo"}}},
      {"user_name wins", {{"profile_extra", {{"user_name", "Dee"}}}}, {{"user_name", "Dee"}}},
      {"user_name member",
       {{"username_member", "user_name"}, {"profile_extra", nlohmann::json::object()}},
       {{"user_name", "demo"}}},
      {"uwf_id fraction", {{"profile_extra", {{"uwf_id", 12.5}}}}, {{"uwf_id", 0}}},
      {"uwf_id text", {{"profile_extra", {{"uwf_id", "12"}}}}, {{"uwf_id", 0}}},
      {"uwf_id negative", {{"profile_extra", {{"uwf_id", -3}}}}, {{"uwf_id", -3}}},
      {"uwf_id too large", {{"profile_extra", {{"uwf_id", 18446744073709551615ULL}}}}, {{"uwf_id", 0}}},
      {"prefix member",
       {{"prefix_member", "folder_name"}, {"profile_extra", nlohmann::json::object()}},
       {{"pmfspaces", "u1001/"}}},
      {"names",
       {{"prefix_member", "space_prefix"},
        {"profile_extra", {{"full_name", "Dee Mo"}, {"email", 7}, {"user_email", "d@x"}}}},
       {{"full_name", "Dee Mo"}, {"user_email", "d@x"}}},
      {"no envelope",
       {{"profile_envelope", false}, {"profile_extra", nlohmann::json::object()}},
       {{"isSignedIn", true}, {"pmfspaces", "u1001/"}}},
      {"credits", {{"profile_envelope", true}, {"credits", 125}}, {{"credits", 125.0}}},
  };
  // The rows run in order against the same account, so a row that depends on a member has to set
  // it itself. The credits row must stay last, because the text check after the loop expects its
  // 125 to be in force.
  for (const auto& r : rows) {
    patch(r.patch);
    auto body = c.user_configs();
    ASSERT_EQ(body.status, 200) << r.what;
    auto j = body.json();
    // JSON numbers compare by value, so 125 would equal 125.0 here. Only the search in the raw
    // text below proves the decimal point.
    for (auto it = r.expect.begin(); it != r.expect.end(); ++it)
      EXPECT_EQ(j[it.key()], it.value()) << r.what << ": " << it.key() << " in " << body.body;
    // Counting all twelve members catches one that is added or dropped, even where the row does
    // not list it.
    EXPECT_EQ(j.size(), 12u) << r.what;
  }
  // Whole-number credits keep their decimal point.
  EXPECT_NE(c.user_configs().body.find(R"("credits":125.0)"), std::string::npos);
  // Credits failing: still signed in, credits 0.0.
  bridge_farm().add_fault({{"path", "/user/credits"}, {"status", 500}});
  auto j = c.user_configs().json();
  EXPECT_EQ(j["isSignedIn"], true);
  EXPECT_EQ(j["credits"], 0.0);
}

// Calls the body builder directly, without the farm. The profile [1] is valid JSON but has no
// members to read, so the text fields are empty and uwf_id is 0, while the credits and the path
// come straight from the arguments.
TEST(UserConfigsBody, ANonObjectProfileIsSignedInWithEmptyFields) {
  auto b = bridge::user_configs_body(util::Json::array({1}), 3.5, "/a");
  EXPECT_EQ(
      b.dump(),
      R"({"autoPackPath":"/a","credits":3.5,"display_cloud_type":"awss3","full_name":"","isSignedIn":true,"pmf_cloud_type":"awss3","pmfspaces":"","user_email":"","user_languages":"en","user_name":"","uwf_id":0,"working_folder_path":""})");
}

}  // namespace
}  // namespace pmf::test
