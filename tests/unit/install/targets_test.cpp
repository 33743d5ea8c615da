// Plug-in target folders and loader texts.
#include "dcc/targets.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "support/dcc_sandbox.hpp"

using namespace pmf;
using namespace pmf::dcc;
using platform::KnownFolderId;
using pmf::test::DccSandbox;
namespace fs = std::filesystem;

namespace {

// Gives the path one time for both access and modification, in whole seconds since the epoch, so
// folder ages in a test come from chosen numbers and not from how fast the folders were made. The
// path must exist already, because utime creates nothing.
void set_mtime(const fs::path& p, long secs) {
  struct utimbuf t {
    secs, secs
  };
  ::utime(p.c_str(), &t);
}

// Turns a throw into text that can be compared. A call that returns normally yields "no failure",
// so a missing exception shows up as a readable mismatch. An exception not derived from
// std::exception passes through to the test runner.
std::string failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no failure";
}

}  // namespace

TEST(PluginTargets, EveryKind) {
  DccSandbox box;
  const auto roaming = box.folder(KnownFolderId::roaming_app_data);
  const auto docs = box.folder(KnownFolderId::documents);
  // The Cinema 4D target is looked up among existing preference folders, so this one must be there
  // before that kind is asked for. The loop over all kinds at the end relies on it too.
  box.dir(roaming / "Maxon" / "Maxon Cinema 4D 2024_0A1B2C3D");
  auto host = box.host();

  auto max = plugin_target_dirs(host, DccKind::max3ds, "2024", "windows", "1.0");
  EXPECT_EQ(max.plugin_dir, roaming / "Autodesk/ApplicationPlugins/PloverManticSubmit.bundle");
  // The work folder lies beside ApplicationPlugins, not inside it.
  EXPECT_EQ(max.work_dir, roaming / "Autodesk/.pmf-install-work");
  EXPECT_EQ(max.bundle_root, "PloverManticSubmit.bundle");
  EXPECT_TRUE(max.shared_install);
  EXPECT_TRUE(max.pointers.empty());
  // Another year and an empty plug-in version still give the same folder, which is what
  // shared_install stands for.
  EXPECT_EQ(plugin_target_dirs(host, DccKind::max3ds, "2026", "windows", "").plugin_dir, max.plugin_dir);

  auto maya = plugin_target_dirs(host, DccKind::maya, "2024", "windows", "1.4.0");
  EXPECT_EQ(maya.plugin_dir, docs / "maya/modules/PloverManticSubmit-maya");
  // Asserted, because the next line indexes the first pointer and must not run on an empty list.
  ASSERT_EQ(maya.pointers.size(), 1u);
  EXPECT_EQ(maya.pointers[0].path, docs / "maya/modules/PloverManticSubmit.mod");
  EXPECT_EQ(maya.bundle_root, "PloverManticSubmit-maya");
  EXPECT_TRUE(maya.shared_install);
  EXPECT_FALSE(maya.work_dir);
  auto maya25 = plugin_target_dirs(host, DccKind::maya, "2025", "windows", "1.4.0");
  EXPECT_EQ(maya25.plugin_dir, maya.plugin_dir);
  // Both Maya versions resolve to one folder and one .mod file, so a change to the target of 2024
  // is also a change to that of 2025.
  EXPECT_EQ(maya25.pointers, maya.pointers);

  // Only major and minor reach the path: 4.2.3 becomes the folder 4.2.
  auto blender = plugin_target_dirs(host, DccKind::blender, "4.2.3", "windows", "");
  EXPECT_EQ(blender.plugin_dir,
            roaming / "Blender Foundation" / "Blender" / "4.2" / "extensions" / "user_default" / "pmf");
  // A per-version target with no extras. The four conditions are joined, so any one of them being
  // set fails the line.
  EXPECT_FALSE(blender.shared_install || blender.bundle_root || blender.work_dir || !blender.pointers.empty());

  // From 2024.2.1 only the year 2024 is matched against the folder name; the suffix comes from the
  // folder found on disk.
  auto c4d = plugin_target_dirs(host, DccKind::cinema4d, "2024.2.1", "windows", "");
  EXPECT_EQ(c4d.plugin_dir, roaming / "Maxon/Maxon Cinema 4D 2024_0A1B2C3D/plugins/PloverManticFarm");

  auto houdini = plugin_target_dirs(host, DccKind::houdini, "20.5.332", "windows", "");
  EXPECT_EQ(houdini.plugin_dir, docs / "houdini20.5/pmf_plugin");
  ASSERT_EQ(houdini.pointers.size(), 1u);
  EXPECT_EQ(houdini.pointers[0].path, docs / "houdini20.5/packages/pmf.json");
  // The build number is dropped here as well: 20.5.332 gives houdini20.5 in the paths and 20.5 as
  // the lower bound in the package text.
  EXPECT_NE(houdini.pointers[0].text.find("\"houdini_version\": \">= 20.5\""), std::string::npos);
  for (DccKind k : kAllDccKinds) EXPECT_FALSE(plugin_target_dirs(host, k, "2024", "windows", "").clear_quarantine);
}

TEST(PluginTargets, MissingKnownFolders) {
  DccSandbox box;
  const auto home = box.folder(KnownFolderId::profile);
  box.folders.erase(KnownFolderId::documents);
  box.folders.erase(KnownFolderId::roaming_app_data);
  // Without a documents folder the profile is used with "Documents" appended.
  EXPECT_EQ(plugin_target_dirs(box.host(), DccKind::houdini, "20.5", "windows", "").plugin_dir,
            home / "Documents/houdini20.5/pmf_plugin");
  // The roaming fallback is the bare profile folder, with nothing put between it and the vendor
  // folder.
  EXPECT_EQ(plugin_target_dirs(box.host(), DccKind::blender, "4.2", "windows", "").plugin_dir,
            home / "Blender Foundation/Blender/4.2/extensions/user_default/pmf");
  // With the profile gone too there is nothing left to fall back on, and each kind must throw
  // instead of building a relative path.
  box.folders.erase(KnownFolderId::profile);
  for (DccKind k : kAllDccKinds)
    EXPECT_EQ(failure([&] { plugin_target_dirs(box.host(), k, "2024", "windows", ""); }), "no home dir");
}

TEST(PluginTargets, MayaAppDir) {
  const fs::path docs = "/docs";
  EXPECT_EQ(maya_app_dir(docs, std::nullopt), fs::path("/docs/maya"));
  // A value of only blanks counts as unset.
  EXPECT_EQ(maya_app_dir(docs, std::string(" \t")), fs::path("/docs/maya"));
  EXPECT_EQ(maya_app_dir(docs, std::string("/srv/maya")), fs::path("/srv/maya"));
  EXPECT_EQ(failure([&] { maya_app_dir(docs, std::string("rel/maya")); }),
            "MAYA_APP_DIR is a relative path (rel/maya) — Maya and this app would resolve it differently; set it to an "
            "absolute folder");
  DccSandbox box;
  box.env["MAYA_APP_DIR"] = box.path("mayaapp").string();
  // The variable replaces the whole documents/maya part, so modules comes directly under it.
  EXPECT_EQ(plugin_target_dirs(box.host(), DccKind::maya, "2024", "windows", "").plugin_dir,
            box.path("mayaapp/modules/PloverManticSubmit-maya"));
  box.env["MAYA_APP_DIR"] = "relative";
  EXPECT_NE(failure([&] { plugin_target_dirs(box.host(), DccKind::maya, "2024", "windows", ""); }).find("(relative)"),
            std::string::npos);
  // The bad variable is still set here; it stops Maya only.
  EXPECT_NO_THROW(plugin_target_dirs(box.host(), DccKind::blender, "4.2", "windows", ""));
}

TEST(PluginTargets, CinemaPreferenceFolderChoice) {
  DccSandbox box;
  const auto m = box.dir("Maxon");
  // This local hides the namespace alias of the same name, yet fs::remove_all below still
  // compiles, because a name before :: is looked up only among namespaces and types.
  auto& fs = *box.fs;
  auto older = box.dir(m / "Maxon Cinema 4D 2024_1A2B3C4D");
  auto newer = box.dir(m / "Maxon Cinema 4D 2024_9F8E7D6C");
  set_mtime(older, 1000);
  set_mtime(newer, 2000);
  // Made after the times were set, so this folder and the 2025 one carry the current time and are
  // newer than both candidates. Neither may win: a suffixed folder goes before the plain name, and
  // another year does not match.
  box.dir(m / "Maxon Cinema 4D 2024");
  box.dir(m / "Maxon Cinema 4D 2025_AAAAAAAA");
  EXPECT_EQ(find_c4d_prefs_dir(fs, m, "2024"), newer);
  // Swapping the ages shows that time decides. The first check alone would also pass if the later
  // name won.
  set_mtime(older, 3000);
  EXPECT_EQ(find_c4d_prefs_dir(fs, m, "2024"), older);
  fs::remove_all(older);
  fs::remove_all(newer);
  EXPECT_EQ(find_c4d_prefs_dir(fs, m, "2024"), m / "Maxon Cinema 4D 2024");

  // None of these entries is an acceptable preference folder, so the search has to throw and
  // report what it saw.
  const auto m2 = box.dir("Maxon2");
  box.dir(m2 / "Maxon Cinema 4D 2024_1A2B3C4D_x");
  box.dir(m2 / "maxon cinema 4d 2024_Beta");
  box.file(m2 / "Maxon Cinema 4D 2024_file");  // not a folder
  fs::create_directory_symlink(m2 / "maxon cinema 4d 2024_Beta", m2 / "Maxon Cinema 4D 2024_link");
  for (int i = 0; i < 6; ++i) box.dir(m2 / ("Maxon Cinema 4D 2024_z" + std::to_string(i)));
  try {
    find_c4d_prefs_dir(fs, m2, "2024");
    ADD_FAILURE() << "found one";
  } catch (const PrefsMissing& e) {
    EXPECT_EQ(e.year, "2024");
    // The list is sorted and stops at six entries, so z5 is cut. The plain file and the symlink
    // would sort between the first entry and z0, so their absence means they were left out, not
    // cut.
    EXPECT_EQ(e.seen, (std::vector<std::string>{"Maxon Cinema 4D 2024_1A2B3C4D_x", "Maxon Cinema 4D 2024_z0",
                                                "Maxon Cinema 4D 2024_z1", "Maxon Cinema 4D 2024_z2",
                                                "Maxon Cinema 4D 2024_z3", "Maxon Cinema 4D 2024_z4"}));
    // rfind with position 0 tests for a prefix: the result is 0 only if the message starts with
    // this text.
    EXPECT_EQ(
        std::string(e.what()).rfind("Cinema 4D 2024 GUI prefs dir not found — only non-GUI prefs seen (Maxon Cinema 4D "
                                    "2024_1A2B3C4D_x, ",
                                    0),
        0u)
        << e.what();
  }
  // A folder without a match for the year and a folder that was never made must give the same
  // error.
  for (const fs::path& folder : {m, box.path("no-maxon")}) {
    try {
      find_c4d_prefs_dir(fs, folder, "2026");
      ADD_FAILURE() << "found one";
    } catch (const PrefsMissing& e) {
      EXPECT_TRUE(e.seen.empty());
      EXPECT_STREQ(e.what(), "Cinema 4D 2026 prefs not found — launch C4D once first");
    }
  }
}

TEST(LoaderTexts, MayaModuleByteForByte) {
  EXPECT_EQ(maya_module_text("1.4.0"),
            "+ PLATFORM:win64 PloverManticSubmit 1.4.0 PloverManticSubmit-maya\n"
            "PYTHONPATH +:= .\n"
            "MAYA_SCRIPT_PATH +:= scripts\n"
            "+ PLATFORM:mac PloverManticSubmit 1.4.0 PloverManticSubmit-maya\n"
            "PYTHONPATH +:= .\n"
            "MAYA_SCRIPT_PATH +:= scripts\n"
            "+ PLATFORM:linux PloverManticSubmit 1.4.0 PloverManticSubmit-maya\n"
            "PYTHONPATH +:= .\n"
            "MAYA_SCRIPT_PATH +:= scripts\n");
  // An empty version leaves its field blank, hence the two spaces in a row.
  EXPECT_EQ(maya_module_text("").rfind("+ PLATFORM:win64 PloverManticSubmit  PloverManticSubmit-maya\n", 0), 0u);
}

TEST(LoaderTexts, HoudiniPackageByteForByte) {
  EXPECT_EQ(houdini_package_text("C:\\Users\\user\\Documents\\houdini20.5\\pmf_plugin", "20.5"),
            "{\n"
            "  \"env\": [{ \"PMF_PLUGIN\": \"C:/Users/user/Documents/houdini20.5/pmf_plugin\" }],\n"
            "  \"path\": \"C:/Users/user/Documents/houdini20.5/pmf_plugin\",\n"
            "  \"houdini_version\": \">= 20.5\",\n"
            "  \"load_package_once\": true\n"
            "}\n");
  // A Linux folder name holding a quote stays JSON.
  const auto text = houdini_package_text("/home/a\"b/houdini20.5/pmf_plugin", "20.5");
  // Parsed instead of compared as text, since what matters is that the quote survives a round trip
  // through JSON.
  const auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["path"], "/home/a\"b/houdini20.5/pmf_plugin");
  EXPECT_EQ(j["env"][0]["PMF_PLUGIN"], j["path"]);
}
