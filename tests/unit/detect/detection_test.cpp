// Installation detection over a fixture registry and folder tree.
#include "dcc/detect/detection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "support/dcc_sandbox.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::detect;
using nlohmann::json;
using pmf::test::DccSandbox;
using pmf::test::reg_sz;

namespace {

// Builds one registry key in the JSON form that the sandbox's set_registry takes: a name, its
// values and its subkeys.
json key(const std::string& name, json values = json::array(), json keys = json::array()) {
  return {{"name", name}, {"values", std::move(values)}, {"keys", std::move(keys)}};
}

// The install path sits two levels below the version key; the sandbox takes both levels as one
// name with a backslash.
json maya_key(const std::string& n, const std::string& loc) {
  return key(n, json::array(),
             json::array({key("Setup\\InstallPath", json::array({reg_sz("MAYA_INSTALL_LOCATION", loc)}))}));
}

// An empty argument leaves its value out altogether, so the entry lacks it instead of holding an
// empty string.
json uninstall(const std::string& id, const std::string& name, const std::string& version, const std::string& loc) {
  json v = json::array();
  if (!name.empty()) v.push_back(reg_sz("DisplayName", name));
  if (!version.empty()) v.push_back(reg_sz("DisplayVersion", version));
  if (!loc.empty()) v.push_back(reg_sz("InstallLocation", loc));
  return key(id, v);
}

// (kind, version, tier, install path, executable) of a record.
using Rec = std::tuple<std::string, std::string, std::string, std::string, std::string>;

// Flattens the records into tuples, so that whole lists can be compared and sorted. A record
// without a program gets an empty string in the last place.
std::vector<Rec> records(const std::vector<DetectedInstallation>& list) {
  std::vector<Rec> out;
  for (const auto& d : list)
    out.emplace_back(std::string(kind_token(d.kind)), d.version, std::string(source_tier_token(d.source_tier)),
                     d.install_path.string(), d.executable ? d.executable->string() : "");
  return out;
}

std::vector<Rec> sorted(std::vector<Rec> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Gives the first match or null. The pointer leads into the list passed in, which must outlive it.
const DetectedInstallation* find(const std::vector<DetectedInstallation>& list, DccKind kind, const std::string& v,
                                 SourceTier tier) {
  for (const auto& d : list)
    if (d.kind == kind && d.version == v && d.source_tier == tier) return &d;
  return nullptr;
}

// A machine with an installation for each source: registry keys, uninstall entries, program
// folders and PATH. Some installations can be found by more than one source, and some entries are
// there only to be passed over.
struct Machine : ::testing::Test {
  DccSandbox box;
  std::string pf;

  void SetUp() override {
    pf = box.dir("PF").string();
    box.env["ProgramFiles"] = pf;
    box.file(pf + "/Autodesk/Maya2024/bin/maya.exe");
    box.file(pf + "/Autodesk/3ds Max 2024/3dsmax.exe");
    box.file(pf + "/Blender Foundation/Blender 4.2/blender.exe");
    box.file(pf + "/Side Effects Software/Houdini 20.5.278/bin/houdinifx.exe");
    box.file(pf + "/Maxon Cinema 4D 2024/Cinema 4D.exe");
    // Looks much like the Cinema 4D folder above but must give no record, as the expected
    // filesystem list shows.
    box.dir(pf + "/Maxon Cinema 4D_backup 2024");
    box.file("SideFX/Houdini 20.0.547/bin/houdinifx.exe");
    // Both programs are present. The registry record names houdinifx.exe alone, while a PATH
    // folder gives a record for each program found.
    box.file("SideFX/Houdini 20.0.547/bin/houdini.exe");
    box.file("apps/Maya2026/bin/maya.exe");
    box.file("Tools/blender.exe");
    box.file("Houdini 19.5.805/bin/houdinifx.exe");
    box.file("Houdini 19.5.805/bin/houdini.exe");
    // Besides the three real folders, the list holds an empty entry between the two colons, a
    // folder with a trailing slash and a folder that does not exist.
    box.env["PATH"] = box.path("apps/Maya2026/bin").string() + ":" + box.path("Tools").string() +
                      "::" + box.path("Houdini 19.5.805/bin/").string() + ":" + box.path("nowhere").string();
    const std::string u = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    // The uninstall list of 32-bit programs; it is read in addition to the one above.
    const std::string w = "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    // Trailing backslashes in locations are dropped from the records. The Maya key "2025" has no
    // install path and gives none. 3ds Max keys carry the internal version: 26.0 becomes 2024 and
    // 27 becomes 2025, with Installdir and InstallDir both understood, while "9.0" and "Plugins"
    // give no record. Blender 4.3 has no location and is left out as well.
    box.set_registry(json{
        {"HKLM",
         json::array({
             key("SOFTWARE\\Autodesk\\Maya", json::array(),
                 json::array({maya_key("2024", pf + "/Autodesk/Maya2024\\"), maya_key("Capabilities", "C:\\nope"),
                              maya_key("2022", "C:\\Program Files\\Autodesk\\Maya2022\\"),
                              maya_key("2021", "C:\\Program Files\\Autodesk\\Maya2021"),
                              maya_key("2027", "C:\\Program Files\\Autodesk\\Maya2027"),
                              maya_key("2028", "C:\\Program Files\\Autodesk\\Maya2028"), key("2025")})),
             key("SOFTWARE\\Autodesk\\3dsMax", json::array(),
                 json::array(
                     {key("26.0", json::array({reg_sz("Installdir", pf + "/Autodesk/3ds Max 2024")})),
                      key("27", json::array({reg_sz("InstallDir", "C:\\Program Files\\Autodesk\\3ds Max 2025\\")})),
                      key("9.0", json::array({reg_sz("Installdir", "C:\\old")})),
                      key("Plugins", json::array({reg_sz("Installdir", "C:\\plugins")}))})),
             key("SOFTWARE\\Side Effects Software\\Houdini", json::array(),
                 json::array({key("20.0.547", json::array({reg_sz("InstallLocation",
                                                                  box.path("SideFX/Houdini 20.0.547").string())}))})),
             key(u, json::array(),
                 json::array({uninstall("{B1}", "Blender 4.2", "4.2.1", "C:\\Blender\\4.2\\"),
                              uninstall("{B2}", "Blender 4.3", "4.3.0", ""),
                              uninstall("{M1}", "Autodesk 3ds Max 2024", "26.0", "C:\\Max"),
                              uninstall("{M2}", "Autodesk Maya 2024", "2024.2", "C:\\Maya2024"),
                              uninstall("{V1}", "V-Ray 6 for 3ds Max 2024", "6.20.04", ""),
                              uninstall("{A1}", "MtoA 5.3.1 for Maya 2024", "5.3.1", ""),
                              uninstall("{N1}", "", "1.0", "C:\\x"), uninstall("{N2}", "No Version Tool", "", "")})),
             key(w, json::array(), json::array({uninstall("{R1}", "Redshift for Cinema 4D 2024", "3.5.19", "C:\\RS")})),
         })}});
  }
};

}  // namespace

TEST_F(Machine, EverySourceInOrderWithItsEdgeCases) {
  const auto list = detect_installations(box.host());
  const auto got = records(list);
  // The registry sources and the uninstall entries come first, in enumeration order.
  const std::vector<Rec> head = {
      {"maya", "2024", "registry", pf + "/Autodesk/Maya2024", pf + "/Autodesk/Maya2024/bin/maya.exe"},
      {"maya", "2022", "registry", "C:\\Program Files\\Autodesk\\Maya2022", ""},
      {"maya", "2021", "registry", "C:\\Program Files\\Autodesk\\Maya2021", ""},
      {"maya", "2027", "registry", "C:\\Program Files\\Autodesk\\Maya2027", ""},
      {"maya", "2028", "registry", "C:\\Program Files\\Autodesk\\Maya2028", ""},
      {"3dsmax", "2024", "registry", pf + "/Autodesk/3ds Max 2024", pf + "/Autodesk/3ds Max 2024/3dsmax.exe"},
      {"3dsmax", "2025", "registry", "C:\\Program Files\\Autodesk\\3ds Max 2025", ""},
      {"houdini", "20.0.547", "registry", box.path("SideFX/Houdini 20.0.547").string(),
       box.path("SideFX/Houdini 20.0.547/bin/houdinifx.exe").string()},
      {"blender", "4.2.1", "uninstall", "C:\\Blender\\4.2", ""},
      {"maya", "2024.2", "uninstall", "C:\\Maya2024", ""},
      {"cinema4d", "3.5.19", "uninstall", "C:\\RS", ""},
  };
  // Stops here if records are missing, since the next line would otherwise reach past the end.
  ASSERT_GE(got.size(), head.size());
  // The order counts in this comparison: these eleven records must open the list in exactly this
  // sequence.
  EXPECT_EQ(std::vector<Rec>(got.begin(), got.begin() + static_cast<long>(head.size())), head);
  // Folder listings come in the file system's order.
  const std::vector<Rec> tail = {
      {"maya", "2024", "filesystem", pf + "/Autodesk/Maya2024", pf + "/Autodesk/Maya2024/bin/maya.exe"},
      {"3dsmax", "2024", "filesystem", pf + "/Autodesk/3ds Max 2024", pf + "/Autodesk/3ds Max 2024/3dsmax.exe"},
      {"blender", "4.2", "filesystem", pf + "/Blender Foundation/Blender 4.2",
       pf + "/Blender Foundation/Blender 4.2/blender.exe"},
      {"houdini", "20.5.278", "filesystem", pf + "/Side Effects Software/Houdini 20.5.278",
       pf + "/Side Effects Software/Houdini 20.5.278/bin/houdinifx.exe"},
      {"cinema4d", "2024", "filesystem", pf + "/Maxon Cinema 4D 2024", pf + "/Maxon Cinema 4D 2024/Cinema 4D.exe"},
  };
  std::vector<Rec> fs_part;
  for (const auto& r : got)
    if (std::get<2>(r) == "filesystem") fs_part.push_back(r);
  // Both sides are sorted, because a folder listing comes in no fixed order.
  EXPECT_EQ(sorted(fs_part), sorted(tail));
  std::vector<Rec> path_part;
  for (const auto& r : got)
    if (std::get<2>(r) == "path") path_part.push_back(r);
  // Not sorted: these records must follow the order of PATH. Tools holds no version in its name
  // and gives "unknown", and Houdini 19.5.805 appears twice, once for each program.
  EXPECT_EQ(
      path_part,
      (std::vector<Rec>{
          {"maya", "2026", "path", box.path("apps/Maya2026").string(), box.path("apps/Maya2026/bin/maya.exe").string()},
          {"blender", "unknown", "path", box.path("Tools").string(), box.path("Tools/blender.exe").string()},
          {"houdini", "19.5.805", "path", box.path("Houdini 19.5.805").string(),
           box.path("Houdini 19.5.805/bin/houdinifx.exe").string()},
          {"houdini", "19.5.805", "path", box.path("Houdini 19.5.805").string(),
           box.path("Houdini 19.5.805/bin/houdini.exe").string()},
      }));
  // 11 + 5 + 4 makes 20, so an additional record from any source fails here. Maya 2024 counts once
  // for the registry and once for its folder: the scan does not merge sources.
  EXPECT_EQ(got.size(), head.size() + tail.size() + 4);
  for (const auto& d : list) {
    // Detection leaves the raw and the plain version equal and does not decide on support.
    EXPECT_EQ(d.raw_version, d.version);
    EXPECT_EQ(d.os, "windows");
    EXPECT_FALSE(d.is_supported);
  }

  // "Capabilities" holds no digit: its InstallPath key is never opened.
  for (const auto& p : box.registry->opened()) EXPECT_EQ(p.find("Capabilities"), std::string::npos) << p;

  // Renderers from the uninstall entries.
  auto* max = find(list, DccKind::max3ds, "2024", SourceTier::registry);
  ASSERT_TRUE(max);
  // The version comes from DisplayVersion and not from the 6 in the name. The entry has no
  // location, which a renderer does not need.
  EXPECT_EQ(max->renderers, (std::vector<RendererInstall>{{"vray", "6.20.04"}}));
  // The V-Ray entry names 3ds Max 2024, so the 2025 installation must not receive it.
  EXPECT_TRUE(find(list, DccKind::max3ds, "2025", SourceTier::registry)->renderers.empty());
  auto* maya = find(list, DccKind::maya, "2024", SourceTier::registry);
  // The entry named MtoA is reported as the renderer "arnold".
  EXPECT_EQ(maya->renderers, (std::vector<RendererInstall>{{"arnold", "5.3.1"}}));
  auto* blender = find(list, DccKind::blender, "4.2", SourceTier::filesystem);
  // Both are listed although no uninstall entry mentions them, and so they have no version.
  EXPECT_EQ(blender->renderers, (std::vector<RendererInstall>{{"cycles", std::nullopt}, {"eevee", std::nullopt}}));
}

TEST_F(Machine, AFailingKeyOrIndexSkipsOnlyItself) {
  // Index 0 is the key "2024". Enumeration must go on to the next index instead of ending at the
  // failure.
  box.registry->fail_subkey("SOFTWARE\\Autodesk\\Maya", 0);
  // Fails one level lower: the key is listed but cannot be opened, and its neighbour "27" must
  // still be read.
  box.registry->fail_open("SOFTWARE\\Autodesk\\3dsMax\\26.0");
  // Here the key opens and the read of its value fails, so there is no location and no record.
  box.registry->fail_value("SOFTWARE\\Side Effects Software\\Houdini\\20.0.547", "InstallLocation");
  const auto list = detect_installations(box.host());
  EXPECT_FALSE(find(list, DccKind::maya, "2024", SourceTier::registry));
  EXPECT_TRUE(find(list, DccKind::maya, "2022", SourceTier::registry));
  EXPECT_FALSE(find(list, DccKind::max3ds, "2024", SourceTier::registry));
  EXPECT_TRUE(find(list, DccKind::max3ds, "2025", SourceTier::registry));
  EXPECT_FALSE(find(list, DccKind::houdini, "20.0.547", SourceTier::registry));
  // The uninstall entries are read after the failing keys and must not suffer from them.
  EXPECT_TRUE(find(list, DccKind::blender, "4.2.1", SourceTier::uninstall));
}

TEST_F(Machine, InvalidNamesAndValuesAreSkipped) {
  // The first Maya key's name ends in half of a surrogate pair, which is not valid UTF-16, so only
  // 2023 remains. For Houdini, InstallLocation is a number and not a string, so the path is taken
  // from InstallDir instead.
  box.set_registry(json{
      {"HKLM",
       json::array({
           key("SOFTWARE\\Autodesk\\Maya", json::array(),
               json::array({{{"name_utf16", "0032 0030 0032 0034 d800"}}, maya_key("2023", "C:\\M2023")})),
           key("SOFTWARE\\Side Effects Software\\Houdini", json::array(),
               json::array({key("20.5", json::array({{{"name", "InstallLocation"}, {"type", "REG_DWORD"}, {"data", 1}},
                                                     reg_sz("InstallDir", "C:\\H\\")}))})),
       })}});
  const auto got = records(detect_installations(box.host()));
  EXPECT_EQ(
      std::vector<Rec>(got.begin(), got.begin() + 2),
      (std::vector<Rec>{{"maya", "2023", "registry", "C:\\M2023", ""}, {"houdini", "20.5", "registry", "C:\\H", ""}}));
}

TEST_F(Machine, MayaAppDirDecidesTheArnoldModuleFile) {
  // The folder Maya2025 is never created; a registry record does not depend on it.
  box.set_registry(json{{"HKLM", json::array({key("SOFTWARE\\Autodesk\\Maya", json::array(),
                                                  json::array({maya_key("2025", pf + "/Autodesk/Maya2025")}))})}});
  // With MAYA_APP_DIR unset, the module file is looked for under the user's documents folder. The
  // renderer's version is the one after the module's name, 5.9.9.
  box.file(box.folder(platform::KnownFolderId::documents) / "maya/2025/modules/mtoa.mod",
           "+ mtoa 5.9.9 C:\\Program Files\\Autodesk\\Arnold\\maya2025\n");
  // Scans anew on each call, because the environment changes in between. Without a Maya record it
  // answers with a marker entry, so the check for an empty list cannot pass just because Maya was
  // not found.
  auto arnold = [&] {
    for (const auto& d : detect_installations(box.host()))
      if (d.kind == DccKind::maya && d.source_tier == SourceTier::registry) return d.renderers;
    return std::vector<RendererInstall>{{"no record", std::nullopt}};
  };
  EXPECT_EQ(arnold(), (std::vector<RendererInstall>{{"arnold", "5.9.9"}}));
  // A relative folder is not replaced by the documents folder: the Maya record stays, but without
  // a renderer.
  box.env["MAYA_APP_DIR"] = "relative/maya";  // detection goes on without the folder
  EXPECT_TRUE(arnold().empty());
  box.env["MAYA_APP_DIR"] = "   ";  // blank is unset
  EXPECT_EQ(arnold(), (std::vector<RendererInstall>{{"arnold", "5.9.9"}}));
}

TEST(EmptyMachine, FindsNothing) {
  DccSandbox box;
  EXPECT_TRUE(detect_installations(box.host()).empty());
  box.env["ProgramFiles"] = "\xFF";  // not valid Unicode: the fixed default, which does not exist here
  // The folder exists but holds no program, so listing it in PATH adds nothing.
  box.env["PATH"] = box.root.string();
  EXPECT_TRUE(detect_installations(box.host()).empty());
}

// For a program in a bin folder the installation is the folder above. If the final dot counted as
// a folder, the one above "bin/." would be bin itself, and the name with the version would be
// missed.
TEST(PathFolders, TrailingDotsAndSeparatorsNameTheFolderItself) {
  DccSandbox box;
  box.file("apps/Maya2024/bin/maya.exe");
  box.file("Tools/blender.exe");
  const std::string maya_bin = box.path("apps/Maya2024/bin").string(), tools = box.path("Tools").string();
  const std::string maya_exe = box.path("apps/Maya2024/bin/maya.exe").string();
  // The record that each spelling of the bin folder must lead to, with the plain install path and
  // the version 2024.
  const Rec maya = {"maya", "2024", "path", box.path("apps/Maya2024").string(), maya_exe};
  const struct {
    std::string entry;
    Rec want;
  } cases[] = {
      {maya_bin, maya},
      {maya_bin + "/.", maya},
      {maya_bin + "/./", maya},
      {maya_bin + "/./.", maya},
      {maya_bin + "//.//", maya},
      {tools + "/.", {"blender", "unknown", "path", tools, box.path("Tools/blender.exe").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // Replaces PATH as a whole, so the entry under test is the only source and exactly one record
    // must come out.
    box.env["PATH"] = c.entry;
    auto got = records(detect_installations(box.host()));
    ASSERT_EQ(got.size(), 1u);
    // The executable is the same file whichever spelling the entry used.
    EXPECT_TRUE(std::filesystem::equivalent(std::get<4>(got[0]), std::get<4>(c.want)));
    // The spelling of the program's path may differ, so once the files are known to be the same it
    // is set to the expected text, and the other four fields must match exactly.
    std::get<4>(got[0]) = std::get<4>(c.want);
    EXPECT_EQ(got[0], c.want);
  }
}
