#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>

using namespace pmf::app;
using namespace pmf::command;

namespace {

// The pinned command list, read from its one data file (which the page's
// contract test reads too): one object a row.
nlohmann::json pinned_commands() {
  const std::string path = std::string(PMF_SOURCE_DIR) + "/src/command/page_commands.json";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return nlohmann::json::parse(in).at("commands");
}

// The row the pinned list holds for a command of the table.
nlohmann::json pinned_row(const CommandSpec& c) {
  auto args = nlohmann::json::array();
  for (const auto& a : c.args) {
    if (a.kind == ArgKind::managed) continue;
    args.push_back(
        {{"name", std::string(a.name)}, {"kind", std::string(arg_kind_text(a))}, {"optional", is_optional(a.kind)}});
  }
  return {{"name", std::string(c.name)}, {"mainThread", c.synchronous}, {"built", c.body != nullptr}, {"args", args}};
}

}  // namespace

TEST(CommandTable, NamesArgumentsAndKindsInDeclarationOrder) {
  auto table = command_table();
  const auto expected = pinned_commands();
  ASSERT_EQ(table.size(), 106u);
  ASSERT_EQ(expected.size(), 106u);
  for (std::size_t i = 0; i < table.size(); ++i)
    EXPECT_EQ(pinned_row(table[i]), expected[i]) << "entry " << i << ": the table says " << pinned_row(table[i]).dump();
}

// Only these answer on the main thread; every other body (one that may read
// the keyring, the disk or the network) runs on the runtime, so a slow one
// never freezes the window and the tray.
TEST(CommandTable, ExactlyThreeCommandsAreSynchronous) {
  std::set<std::string> sync;
  for (const auto& c : command_table())
    if (c.synchronous) sync.insert(std::string(c.name));
  EXPECT_EQ(sync, (std::set<std::string>{"os_platform", "dcc_farm_support", "dcc_auto_manage_running"}));
}

TEST(CommandTable, ManagedStateComesFirstAndNamesTheRegisteredTypes) {
  auto managed = [](std::string_view name) {
    std::string out;
    for (const auto& a : find_command(name)->args)
      if (a.kind == ArgKind::managed) out += std::string(a.name) + "=" + std::string(a.type_name) + " ";
    return out;
  };
  EXPECT_EQ(managed("ui_zoom_set"), "ctx=AppContext ");
  EXPECT_EQ(managed("lifecycle_quit_confirm"), "state=LifecycleState ");
  EXPECT_EQ(managed("render_resume_all"), "pipeline=AutopackagePipeline ");
  EXPECT_EQ(managed("os_platform"), "");
  EXPECT_EQ(managed("auth_login"), "ctx=AppContext requester=AutoManageRequester ");
  EXPECT_EQ(managed("dcc_browse_for_dcc"), "ctx=AppContext machine=DccHost ");
  EXPECT_EQ(managed("dcc_set_managed"), "ctx=AppContext autoManage=AutoManageApp ");
  for (const auto& c : command_table()) {
    bool page_arg_seen = false;
    for (const auto& a : c.args) {
      if (a.kind != ArgKind::managed)
        page_arg_seen = true;
      else {
        EXPECT_FALSE(page_arg_seen) << c.name;
      }
    }
  }
}

TEST(CommandTable, NamesAndArgumentNamesAreUnique) {
  std::set<std::string_view> names;
  for (const auto& c : command_table()) {
    EXPECT_TRUE(names.insert(c.name).second) << "registered twice: " << c.name;
    std::set<std::string_view> args;
    for (const auto& a : c.args)
      EXPECT_TRUE(args.insert(a.name).second) << c.name << " declares " << a.name << " twice";
  }
}

TEST(CommandTable, LookUpIsExactAndCaseSensitive) {
  EXPECT_NE(find_command("os_platform"), nullptr);
  EXPECT_EQ(find_command("OS_PLATFORM"), nullptr);
  EXPECT_EQ(find_command("os_platform "), nullptr);
  EXPECT_EQ(find_command("os_"), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}
