// The confirmation panel's commands on a real folder: the load with and
// without the plug-in's files, the answer written in place for the user
// alone (never through a link), the result,
// and the id rule refusing before any file is touched.
#include <gtest/gtest.h>

#include <fstream>

#include "../state/db_test_util.hpp"
#include "command/cmd_error.hpp"
#include "panel/panel_commands.hpp"

using namespace pmf::panel;
using pmf::testing::TempDir;
using pmf::util::Json;
namespace fs = std::filesystem;

TEST(Panel, LoadShowsWhatThereIs) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "autopack").string();
  // The folder does not exist yet. That is no error: the two file-backed members are null and the
  // capabilities are still filled in.
  auto empty = plugin_submit_load(dir, "job1");
  EXPECT_TRUE(empty["findings"].is_null());
  EXPECT_TRUE(empty["scene_info"].is_null());
  ASSERT_EQ(empty["capabilities"].size(), 7u);
  EXPECT_FALSE(empty["capabilities"]["render_priority_enum"].is_null());
  // The order of the members is part of the answer, so the keys are collected by iteration instead
  // of being looked up by name.
  std::vector<std::string> keys;
  for (auto it = empty.begin(); it != empty.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"findings", "scene_info", "capabilities"}));

  fs::create_directories(dir);
  // Only an object with a findings member yields findings. An array, an object without that member
  // and cut-off JSON all give null, without an exception.
  struct Case {
    std::string analyze;
    bool findings;
  } cases[] = {{R"({"findings":[{"severity":"FATAL"}]})", true}, {"[1]", false}, {R"({"x":1})", false}, {"{", false}};
  for (const auto& c : cases) {
    std::ofstream(dir + "/job1_analyze.json") << c.analyze;
    std::ofstream(dir + "/job1_scene_info.json") << R"({"software":"Maya2024"})";
    auto got = plugin_submit_load(dir, "job1");
    EXPECT_EQ(!got["findings"].is_null(), c.findings) << c.analyze;
    // A useless analyze file must not take the scene info down with it; the two files are read
    // independently.
    EXPECT_EQ(got["scene_info"]["software"], "Maya2024");
  }

  // The plug-in's documents pass through as written: members in the file's
  // order, at every depth (a repeated key keeps its place, the later value).
  std::ofstream(dir + "/job1_analyze.json") << R"({"findings":[{"severity":"WARN","detail":"d","code":3}]})";
  std::ofstream(dir + "/job1_scene_info.json")
      << R"({"software":"Maya2024","renderer":{"name":"arnold","gpu":false},"cameras":["b","a"],"software":"Maya2025"})";
  auto got = plugin_submit_load(dir, "job1");
  EXPECT_EQ(got["findings"].dump(), R"([{"severity":"WARN","detail":"d","code":3}])");
  // The second "software" replaces the value but stays in the first one's place, ahead of
  // renderer. A sorted JSON type would put cameras first and fail here.
  EXPECT_EQ(got["scene_info"].dump(),
            R"({"software":"Maya2025","renderer":{"name":"arnold","gpu":false},"cameras":["b","a"]})");
}

TEST(Panel, ActionAndResult) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "not" / "yet").string();
  // No result yet, not even a folder, reads as null, so a caller can poll before the plug-in has
  // answered.
  EXPECT_TRUE(plugin_submit_result(dir, "job1").is_null());
  // The first action has to create both missing folder levels. The second goes to the same file,
  // and the text read below must be the cancel request alone, with nothing left of the longer
  // confirm.
  plugin_submit_action(dir, "job1", "confirm", Json{{"priority", 20}});
  plugin_submit_action(dir, "job1", "cancel", nullptr);
  std::ifstream in(dir + "/job1_confirm_request.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"action":"cancel","payload":null})");
  // The mask covers the permission bits for owner, group and others, so the mode must be exactly
  // 0600 whatever the umask is.
  EXPECT_EQ(fs::status(dir + "/job1_confirm_request.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // A link planted at a request's name is refused, never written through.
  const fs::path victim = tmp.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  // The link's target exists and is writable, so a plain open would succeed and overwrite it; only
  // a deliberate check for links can make this call fail.
  fs::create_symlink(victim, dir + "/job2_confirm_request.json");
  try {
    plugin_submit_action(dir, "job2", "confirm", nullptr);
    ADD_FAILURE() << "wrote through a link";
  } catch (const pmf::command::CmdError& e) {
    EXPECT_EQ(e.code, pmf::command::Code::internal);
    // rfind with position 0 is a prefix test: the message must start with the context, and the
    // text after it is left open.
    EXPECT_EQ(e.message.rfind("write request: ", 0), 0u) << e.message;
  }
  std::ifstream kept(victim);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "keep");
  // z stands before a on purpose, so that sorting the members of detail would show.
  std::ofstream(dir + "/job1_confirm_result.json") << R"({"state":"ok","job_id":"j1","detail":{"z":1,"a":2}})";
  EXPECT_EQ(plugin_submit_result(dir, "job1").dump(), R"({"state":"ok","job_id":"j1","detail":{"z":1,"a":2}})");
}

TEST(Panel, IdRuleRefusesBeforeAnyFile) {
  TempDir tmp;
  const std::string dir = (tmp.path() / "autopack").string();
  fs::create_directories(dir);
  std::ofstream(dir + "/x_scene_info.json") << "{}";
  // A file API that takes C strings stops at the NUL, so whatever suffix is added to this id, the
  // path would end at the x_scene_info.json created above.
  const std::string nul_id = std::string("x_scene_info.json") + '\0';
  // The ids cover one character over the length limit, a double dot, both slashes, an embedded
  // NUL, the empty id and a colon.
  for (const std::string& id : {std::string(129, 'a'), std::string("a..b"), std::string("a/b"), std::string("a\\b"),
                                nul_id, std::string(""), std::string("a:b")}) {
    // All three commands must apply the same rule, so each id goes through load, action and result
    // in turn.
    for (int which = 0; which < 3; ++which) {
      try {
        if (which == 0) plugin_submit_load(dir, id);
        if (which == 1) plugin_submit_action(dir, id, "confirm", nullptr);
        if (which == 2) plugin_submit_result(dir, id);
        ADD_FAILURE() << id.size();
      } catch (const pmf::command::CmdError& e) {
        EXPECT_EQ(e.code, pmf::command::Code::panel_invalid_id);
        EXPECT_EQ(e.message, "invalid submission id");
      }
    }
  }
  // Had the action run with the NUL id, its request would have landed in this file; the unchanged
  // "{}" shows that the id was refused first.
  std::ifstream in(dir + "/x_scene_info.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "{}");
  // 128 characters is the longest accepted id, one less than the refused 129. No files exist for
  // it, which load accepts.
  EXPECT_NO_THROW(plugin_submit_load(dir, std::string(128, 'a')));
}
