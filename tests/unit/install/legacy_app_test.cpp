// The former desktop application: its uninstaller found on disk or through
// the "reg" stand-in, its plug-in leftovers in the 3ds Max and Maya user
// folders, their clean-up, and the start of its uninstaller.
#include "dcc/install/legacy_app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "command/cmd_error.hpp"
#include "install_fixture.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::dcc;
using namespace pmf::dcc::install;
using Op = platform::FaultyFileSystem::Op;
using nlohmann::json;
using pmf::test::DccSandbox;
using pmf::test::reg_sz;
namespace fs = std::filesystem;

namespace {

// A begin and an end marker line enclose the block that the scan reports in userSetup.mel and the
// clean-up cuts out. The tests vary what stands around them, since a begin marker counts only at
// the very start of a line.
constexpr const char* kBegin = "/***plovermantic_begin***/";
constexpr const char* kEnd = "/***plovermantic_end***/";

// Counts the runs of the stand-in.
class CountingRegTool : public platform::RegTool {
 public:
  // Wraps the sandbox's own tool, so the answers stay those of the registry a test set up and only
  // the counting is added.
  explicit CountingRegTool(std::shared_ptr<platform::RegTool> t) : t_(std::move(t)) {}
  std::optional<std::string> run(const std::vector<std::string>& args) override {
    // The second argument is the registry key asked for. It is noted before the call is passed on,
    // so a query that finds nothing counts as well; at() throws should a call ever come with fewer
    // than two arguments.
    keys.push_back(args.at(1));
    return t_->run(args);
  }
  std::vector<std::string> keys;

 private:
  std::shared_ptr<platform::RegTool> t_;
};

class Legacy : public ::testing::Test {
 protected:
  fs::path local() const { return box.folder(platform::KnownFolderId::local_app_data); }
  fs::path docs() const { return box.folder(platform::KnownFolderId::documents); }
  // Each call puts a new counter into reg, so reg->keys holds only the queries made through the
  // latest host. A test must therefore scan first and read the keys afterwards; before the first
  // call reg is null.
  dcc::DccHost host() {
    auto h = box.host();
    reg = std::make_shared<CountingRegTool>(box.reg_tool);
    h.reg_tool = reg;
    return h;
  }
  // Replaces the uninstall entries of both hives at once. An empty string still leaves an entry
  // with a DisplayName but without an UninstallString, so the default for hklm means an entry of
  // the right name that leads nowhere.
  void uninstall_entries(const std::string& hkcu, const std::string& hklm = "") {
    auto key = [](const std::string& data) {
      json values = json::array({reg_sz("DisplayName", "PloverMantic App")});
      if (!data.empty()) values.push_back(reg_sz("UninstallString", data));
      return json::array({{{"name", "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
                           {"keys", json::array({{{"name", "{7F3A}"}, {"values", values}}})}}});
    };
    box.set_registry({{"HKCU", key(hkcu)}, {"HKLM", key(hklm)}});
  }
  std::string scan_json() { return dcc_legacy_scan(host()).dump(); }
  LegacyScan scan() { return find_legacy_app(host()); }

  DccSandbox box;
  std::shared_ptr<CountingRegTool> reg;
};

}  // namespace

TEST_F(Legacy, NothingLeftBehind) {
  EXPECT_EQ(scan_json(), R"({"app_uninstaller":null,"plugin_markers":[]})");
  // The per-user hive is asked before the machine-wide one, and the second only because the first
  // gave no answer.
  EXPECT_EQ(reg->keys, (std::vector<std::string>{"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
                                                 "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"}));
  // With nothing to clean, the command still answers with a full report and an empty result list
  // instead of an error.
  EXPECT_EQ(dcc_legacy_cleanup(host()).dump(),
            R"({"results":[],"report":{"app_uninstaller":null,"plugin_markers":[]}})");
}

// The uninstaller lies in two of the folders that are probed. The one in "PloverMantic App" wins
// although the other was created first, and a hit on disk means that the registry is not asked at
// all.
TEST_F(Legacy, ThePerUserUninstallerComesFirst) {
  box.file(local() / "Programs/plovermantic/Uninstall PloverMantic App.exe");
  const auto first = box.file(local() / "Programs/PloverMantic App/Uninstall PloverMantic App.exe");
  EXPECT_EQ(scan().app_uninstaller, first);
  EXPECT_TRUE(reg->keys.empty());
  // A folder of that name is no uninstaller: the registry is searched.
  fs::remove_all(local() / "Programs");
  box.dir(local() / "Programs/PloverMantic App/Uninstall PloverMantic App.exe");
  EXPECT_EQ(scan().app_uninstaller, std::nullopt);
  // Two and not more, because scan() made a new host and with it a new counter.
  EXPECT_EQ(reg->keys.size(), 2u);
}

TEST_F(Legacy, UninstallStringsFromTheRegistry) {
  struct Case {
    std::string hkcu, hklm;
    std::optional<std::string> want;
    // How many hives are asked: 1 when the per-user entry already gives the path, 2 when the
    // search has to go on to the machine-wide one.
    std::size_t runs;
  };
  // A quoted command gives the text between its quotes; an unquoted one, whose path has blanks
  // itself, is cut after the uninstaller's file name, so "/currentuser" falls away. The file name
  // matches in any letter case. In the last case only the folder carries the application's name,
  // which is not enough, so both hives are asked in vain. None of these paths exists here: the
  // scan reports them without looking at the disk.
  const std::vector<Case> cases = {
      {R"("C:\Users\u\AppData\Local\Programs\PloverMantic App\Uninstall PloverMantic App.exe" /S)", "",
       R"(C:\Users\u\AppData\Local\Programs\PloverMantic App\Uninstall PloverMantic App.exe)", 1},
      {R"(C:\Old\PloverMantic App\Uninstall PloverMantic App.exe /currentuser)", "",
       R"(C:\Old\PloverMantic App\Uninstall PloverMantic App.exe)", 1},
      {R"(D:\GONE\UNINSTALL PLOVERMANTIC APP.EXE)", "", R"(D:\GONE\UNINSTALL PLOVERMANTIC APP.EXE)", 1},
      {R"("C:\x\Uninstall PloverMantic App.exe)", R"(C:\lm\Uninstall PloverMantic App.exe)",
       R"(C:\lm\Uninstall PloverMantic App.exe)", 2},  // no closing quote: skipped
      {R"(C:\PloverMantic App\other.exe)", "", std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hkcu);
    uninstall_entries(c.hkcu, c.hklm);
    const auto s = scan();
    // Both sides become optional strings, so a missing uninstaller compares equal to std::nullopt
    // without a branch of its own.
    EXPECT_EQ(s.app_uninstaller ? std::optional(s.app_uninstaller->string()) : std::nullopt, c.want);
    EXPECT_EQ(reg->keys.size(), c.runs);
  }
}

TEST_F(Legacy, TheParserOfRegsOutput) {
  // Only the last value line may match. The first has the wanted words in its data, the second has
  // a longer name that ends in the wanted one, and the third has the right name but the type
  // REG_EXPAND_SZ. A search for the bare word would stop at one of these.
  const std::string out =
      "\r\nHKEY_CURRENT_USER\\Software\\X\r\n"
      "    DisplayName    REG_SZ    UninstallString PloverMantic App\r\n"
      "    QuietUninstallString    REG_SZ    \"C:\\q\\Uninstall PloverMantic App.exe\" /S\r\n"
      "    UninstallString    REG_EXPAND_SZ    C:\\e\\Uninstall PloverMantic App.exe\r\n"
      "    UninstallString    REG_SZ    \"C:\\a b\\Uninstall PloverMantic App.exe\" /S\r\n"
      "\r\nEnd of search: 3 match(es) found.\r\n";
  EXPECT_EQ(uninstaller_from_reg_output(out), R"(C:\a b\Uninstall PloverMantic App.exe)");
  // A value name with neither type nor data after it gives no path and must not be read past its
  // end.
  EXPECT_EQ(uninstaller_from_reg_output("UninstallString"), std::nullopt);
  EXPECT_EQ(uninstaller_from_reg_output("\xff\xfe UninstallString REG_SZ x"), std::nullopt);
}

TEST_F(Legacy, LeftoversInTheirOrder) {
  const fs::path max = local() / "Autodesk/3dsMax";
  // Created out of order and with two near misses: "2024" lacks the suffix and "2024 - 64Bit" has
  // a capital B. Only the two names ending in " - 64bit" show up below, 2024 before 2025.
  for (const char* v : {"2025 - 64bit", "2024 - 64bit", "2024", "2024 - 64Bit"}) {
    box.dir(max / v / "ENU/scripts/startup/plovermantic");
    box.file(max / v / "ENU/scripts/startup/plover_mantic_bootstrap.ms");
    box.dir(max / v / "ENU/scripts/pmf_3ds_max");
  }
  box.dir(max / "2024 - 64bit/FRA/scripts/startup/plover_mantic_bootstrap.ms");  // a folder where a file belongs
  const fs::path maya = docs() / "maya";
  box.dir(maya / "2024/scripts/plovermantic");
  const std::string block = std::string(kBegin) + "\nsource pm;\n" + kEnd + "\n";
  // Two blocks in one script make a single marker in the report, as a marker stands for the file
  // and not for the block.
  box.file(maya / "2024/scripts/userSetup.mel", "a;\n" + block + "b;\n" + block);
  box.file(maya / "2023/scripts/userSetup.mel", std::string(kBegin) + "\nno end\n");
  // The begin marker follows other text on its line, so this is no block and the script is not
  // listed.
  box.file(maya / "2022/scripts/userSetup.mel", "x; " + std::string(kBegin) + "\n" + kEnd + "\n");
  box.file(maya / "2021/scripts/userSetup.mel", "\xEF\xBB\xBF" + block);  // a byte-order mark
  box.file(maya / "2020/scripts/userSetup.mel", "\xff" + block);          // not UTF-8
  box.file(maya / "scripts/scripts/userSetup.mel", block);                // any subfolder counts
  const auto s = scan();
  std::vector<std::string> got;
  // Paths are taken relative to the sandbox, whose root is no part of the expectation.
  for (const auto& m : s.plugin_markers)
    got.push_back(std::string(legacy_item_kind_text(m.kind)) + " " + fs::relative(m.path, box.root).string());
  // 3ds Max comes before Maya and versions are in sorted order. Within a version the start-up
  // folder precedes the bootstrap file and pmf_3ds_max, which is reported as max_startup_dir too
  // although it lies beside the startup folder. Maya's plug-in folder precedes its script.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "max_startup_dir home/AppData/Local/Autodesk/3dsMax/2024 - 64bit/ENU/scripts/startup/plovermantic",
                     "max_startup_file home/AppData/Local/Autodesk/3dsMax/2024 - "
                     "64bit/ENU/scripts/startup/plover_mantic_bootstrap.ms",
                     "max_startup_dir home/AppData/Local/Autodesk/3dsMax/2024 - 64bit/ENU/scripts/pmf_3ds_max",
                     "max_startup_dir home/AppData/Local/Autodesk/3dsMax/2025 - 64bit/ENU/scripts/startup/plovermantic",
                     "max_startup_file home/AppData/Local/Autodesk/3dsMax/2025 - "
                     "64bit/ENU/scripts/startup/plover_mantic_bootstrap.ms",
                     "max_startup_dir home/AppData/Local/Autodesk/3dsMax/2025 - 64bit/ENU/scripts/pmf_3ds_max",
                     "maya_scripts_dir home/Documents/maya/2024/scripts/plovermantic",
                     "maya_user_setup_block home/Documents/maya/2024/scripts/userSetup.mel",
                     "maya_user_setup_block home/Documents/maya/scripts/scripts/userSetup.mel",
                 }));
}

TEST_F(Legacy, NoBaseFolderMeansNoProbe) {
  // Kept in a variable because the known folder is erased below, while the last check still needs
  // the path.
  const fs::path local_dir = local();
  box.file(local_dir / "Programs/PloverMantic App/Uninstall PloverMantic App.exe");
  box.dir(docs() / "maya/2024/scripts/plovermantic");
  box.folders.erase(platform::KnownFolderId::local_app_data);
  box.folders.erase(platform::KnownFolderId::documents);
  // Relative to the working folder nothing may be reported (or removed).
  const fs::path cwd = fs::current_path();
  // From here a probe that joined its path to an empty base would hit the files planted next, so
  // an empty report proves that no such probe was made.
  fs::current_path(box.root);
  box.file("Programs/PloverMantic App/Uninstall PloverMantic App.exe");
  box.dir("maya/2024/scripts/plovermantic");
  box.env["LOCALAPPDATA"] = "relative";
  const auto s = scan();
  // The working folder belongs to the whole process, so it is put back before the checks.
  fs::current_path(cwd);
  EXPECT_EQ(s.app_uninstaller, std::nullopt);
  EXPECT_TRUE(s.plugin_markers.empty());
  // LOCALAPPDATA, when set to a folder, comes before the known folder.
  box.env["LOCALAPPDATA"] = local_dir.string();
  // The known folder is still erased, so this path can only have come from the variable.
  EXPECT_EQ(scan().app_uninstaller, local_dir / "Programs/PloverMantic App/Uninstall PloverMantic App.exe");
}

TEST_F(Legacy, CleanUpRemovesLeftoversAndCutsBlocks) {
  const fs::path max_dir = box.dir(local() / "Autodesk/3dsMax/2024 - 64bit/ENU/scripts/pmf_3ds_max");
  box.file(max_dir / "a.ms", "a");
  const fs::path stuck = box.dir(docs() / "maya/2023/scripts/plovermantic");
  box.file(stuck / "open.py");
  // The two blocks end differently. Blanks and the line break after the first end marker go with
  // the block, while the second is cut right at its marker because " tail;" follows, and that text
  // stays with its leading blank.
  const std::string text = std::string("before;\n") + kBegin + "\nsource pm;\n" + kEnd + "   \r\nbetween;\n" + kBegin +
                           "\n" + kEnd + " tail;\nafter;\n";
  const fs::path mel = box.file(docs() / "maya/2024/scripts/userSetup.mel", text);
  ::chmod(mel.c_str(), 0640);
  box.fs->fail(Op::remove_all, stuck, EBUSY);  // a file another program keeps open
  const OrderedJson out = dcc_legacy_cleanup(host());
  // One script, one 3ds Max folder and one Maya folder. The failure of the last does not stop the
  // others, and each result carries its own outcome.
  ASSERT_EQ(out["results"].size(), 3u);
  EXPECT_EQ(out["results"][0]["marker"]["kind"], "maya_user_setup_block");  // first, though found last
  EXPECT_EQ(out["results"][0]["ok"], true);
  EXPECT_EQ(out["results"][0]["error"], "");
  EXPECT_EQ(out["results"][1]["marker"]["path"], max_dir.string());
  EXPECT_EQ(out["results"][1]["ok"], true);
  EXPECT_EQ(out["results"][2]["ok"], false);
  EXPECT_EQ(out["results"][2]["error"], "remove " + stuck.string() + ": Device or resource busy");
  EXPECT_EQ(DccSandbox::read(mel), "before;\nbetween;\n tail;\nafter;\n");
  EXPECT_EQ(DccSandbox::read(mel.string() + ".pmf-legacy-bak"), text);
  struct stat st {};
  ::stat(mel.c_str(), &st);
  // The script is written anew, yet it must keep the permissions it had before.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(fs::exists(max_dir));
  // The report comes from a scan after the clean-up, so it lists just the folder that could not be
  // removed.
  EXPECT_EQ(out["report"]["plugin_markers"].dump(),
            R"([{"kind":"maya_scripts_dir","path":")" + stuck.string() + R"("}])");

  // Cleaned again after a new block: the backup holds the second text.
  const std::string again = "kept;\n" + std::string(kBegin) + "\n" + kEnd + "\n";
  box.file(mel, again);
  // Drops the planned failure, so the second clean-up meets no error.
  box.fs->clear();
  (void)dcc_legacy_cleanup(host());
  EXPECT_EQ(DccSandbox::read(mel), "kept;\n");
  EXPECT_EQ(DccSandbox::read(mel.string() + ".pmf-legacy-bak"), again);
}

TEST_F(Legacy, AFailedWriteLeavesTheStartUpScriptWhole) {
  const std::string text = "keep;\n" + std::string(kBegin) + "\nx\n" + kEnd + "\n";
  const fs::path mel = box.file(docs() / "maya/2024/scripts/userSetup.mel", text);
  // The failure is bound to the script's own path; the backup has another path and is still
  // written.
  box.fs->fail(Op::write_atomic, mel, ENOSPC);
  const OrderedJson out = dcc_legacy_cleanup(host());
  EXPECT_EQ(out["results"][0]["ok"], false);
  EXPECT_EQ(out["results"][0]["error"], "write " + mel.string() + ": No space left on device");
  EXPECT_EQ(DccSandbox::read(mel), text);
  // The backup is there although the write failed, so it is made before the script is touched.
  EXPECT_EQ(DccSandbox::read(mel.string() + ".pmf-legacy-bak"), text);
  EXPECT_EQ(out["report"]["plugin_markers"].size(), 1u);
}

TEST_F(Legacy, StartingTheOldUninstaller) {
  // Expects the start to fail with this code and this exact message, and without parameters.
  auto expect_error = [&](const std::string& code, const std::string& message) {
    try {
      dcc_legacy_open_uninstaller(host());
      ADD_FAILURE() << "started";
    } catch (const command::CmdError& e) {
      EXPECT_EQ(pmf::command::code_text(e.code), code);
      EXPECT_EQ(e.message, message);
      EXPECT_FALSE(e.params);
    }
  };
  expect_error("dcc.legacy-not-found", "no legacy PloverMantic App uninstaller was found — it may already be gone");
  const fs::path exe = box.file(local() / "Programs/plover-mantic-app/Uninstall PloverMantic App.exe");
  dcc_legacy_open_uninstaller(host());
  EXPECT_EQ(box.spawner->started(), (std::vector<std::vector<std::string>>{{exe.string()}}));  // no arguments
  // While the file exists it would be found on disk first, and the registry entries below would
  // not be reached.
  fs::remove(exe);
  // A relative path from the registry would be searched for: never started.
  uninstall_entries("Uninstall PloverMantic App.exe /S");
  expect_error("dcc.legacy-spawn-failed",
               "could not launch the legacy uninstaller at Uninstall PloverMantic App.exe: not an absolute path");
  // Still the one start from above: the relative path was refused before the spawner was called.
  EXPECT_EQ(box.spawner->started().size(), 1u);
  // A file that is gone: the system's own error.
  const std::string gone = (box.root / "gone/Uninstall PloverMantic App.exe").string();
  // Quoted, as the path has blanks. It is absolute, so it passes the check that stopped the entry
  // before it.
  uninstall_entries("\"" + gone + "\"");
  box.spawner->fail_with(ENOENT);
  expect_error("dcc.legacy-spawn-failed",
               "could not launch the legacy uninstaller at " + gone + ": No such file or directory");
  auto h = host();
  h.spawner = platform::machine_process_spawner();
  try {
    dcc_legacy_open_uninstaller(h);
    ADD_FAILURE();
  } catch (const command::CmdError& e) {
    EXPECT_EQ(e.message, "could not launch the legacy uninstaller at " + gone + ": No such file or directory");
  }
}
