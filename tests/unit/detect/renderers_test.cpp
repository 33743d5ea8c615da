// Renderers of an installation: the base list, the uninstall-entry lookups,
// Arnold's module file, and the stored JSON list.
#include "dcc/detect/renderers.hpp"

#include <gtest/gtest.h>

#include "support/dcc_sandbox.hpp"

using namespace pmf;
using namespace pmf::dcc;
using namespace pmf::dcc::detect;
using pmf::test::DccSandbox;

namespace {

const TokenGroups kVrayMax = {{"v-ray", "vray"}, {"3dsmax", "3ds max"}};

std::vector<UninstallEntry> entries(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<UninstallEntry> out;
  for (auto [n, v] : list) out.push_back({n, v});
  return out;
}

using R = std::vector<RendererInstall>;
const std::nullopt_t none = std::nullopt;

}  // namespace

TEST(UninstallLookups, YearMatchedChoice) {
  struct Case {
    std::vector<UninstallEntry> list;
    std::uint32_t year;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {entries({{"V-Ray 6 for 3ds Max 2024", "6.20.04"}}), 2024, "6.20.04"},
      {entries({{"V-Ray 6 for 3ds Max 2024", "6.20.04"}}), 2025, none},
      // A range qualifies but is not exact: an exact entry of a lower version wins.
      {entries({{"V-Ray 5 for 3ds Max 2020 - 2024", "5.99"}}), 2022, "5.99"},
      {entries({{"V-Ray 5 for 3ds Max 2020 - 2024", "5.99"}, {"V-Ray 5 for 3ds Max 2024", "5.10"}}), 2024, "5.10"},
      {entries({{"V-Ray 5 for 3ds Max 2024", "5.10"}, {"V-Ray 5 for 3ds Max 2020 \xE2\x80\x93 2024", "5.99"}}), 2024,
       "5.10"},
      // Two exact entries: the greater version whatever the order; equal keys: the later text.
      {entries({{"V-Ray 6 for 3ds Max 2024", "6.20.04"}, {"V-Ray for 3ds Max 2024", "6.10.02"}}), 2024, "6.20.04"},
      {entries({{"V-Ray for 3ds Max 2024", "6.10.02"}, {"V-Ray 6 for 3ds Max 2024", "6.20.04"}}), 2024, "6.20.04"},
      {entries({{"V-Ray for 3ds Max 2024", "6.1"}, {"vray for 3dsmax 2024", " 6.01 "}}), 2024, "6.01"},
      // A range wider than ten years is not filled.
      {entries({{"V-Ray for 3ds Max 2019 - 2035", "7"}}), 2025, none},
      {entries({{"V-Ray for 3ds Max 2019 - 2035", "7"}}), 2035, "7"},
      {entries({{"V-Ray for 3ds Max ver2024", "7"}}), 2024, "7"},
      {entries({{"V-Ray for 3ds Max 2024a", "7"}, {"V-Ray for 3ds Max 6.2024", "8"}}), 2024, none},
      {entries({{"V-Ray for 3ds Max 2024", ""}, {"V-Ray for 3ds Max 2024", "   "}}), 2024, none},
      {entries({{"V-Ray for Maya 2024", "6.1"}}), 2024, none},      // the wrong program
      {entries({{"V-RAY FOR 3DS MAX 2024", "6.1"}}), 2024, "6.1"},  // names compare lower-cased
  };
  for (const auto& c : cases)
    EXPECT_EQ(year_matched_uninstall_version(c.list, kVrayMax, c.year), c.want) << c.list[0].display_name;
}

TEST(UninstallLookups, BestVersionWithoutAYear) {
  const TokenGroups corona = {{"corona"}, {"3dsmax", "3ds max"}};
  EXPECT_EQ(best_uninstall_version(entries({{"Corona 9 for 3ds Max", "9.2"},
                                            {"Corona 10 for 3ds Max", "10.0"},
                                            {"Corona for Cinema 4D", "11.0"},
                                            {"Corona for 3ds Max", ""}}),
                                   corona),
            "10.0");
  EXPECT_FALSE(best_uninstall_version(entries({{"Corona for Cinema 4D", "11.0"}}), corona));
}

TEST(BaseRenderers, ByKindAndRedshift) {
  DccSandbox box;
  auto maya = box.dir("Maya2024");
  auto host = box.host();
  EXPECT_EQ(detect_renderers(host, DccKind::blender, "/x"), (R{{"cycles", none}, {"eevee", none}}));
  EXPECT_EQ(detect_renderers(host, DccKind::houdini, "/x"), (R{{"karma", none}}));
  EXPECT_EQ(detect_renderers(host, DccKind::cinema4d, "/x"), (R{{"standard", none}, {"physical", none}}));
  EXPECT_EQ(detect_renderers(host, DccKind::max3ds, "/x"), R{});
  EXPECT_EQ(detect_renderers(host, DccKind::maya, maya), R{});
  box.file(maya / "vray/plug-ins/vrayformaya.bundle");
  EXPECT_EQ(detect_renderers(host, DccKind::maya, maya), (R{{"vray", none}}));

  // Redshift by its variable, or by the fixed ProgramData folder.
  box.env["REDSHIFT_COREDATAPATH"] = box.dir("rs").string();
  EXPECT_EQ(detect_renderers(box.host(), DccKind::houdini, "/x"), (R{{"redshift", none}, {"karma", none}}));
  box.env["REDSHIFT_COREDATAPATH"] = box.path("missing").string();
  EXPECT_EQ(detect_renderers(box.host(), DccKind::houdini, "/x"), (R{{"karma", none}}));
  box.env["PMF_WINDOWS_ROOT"] = box.path("win").string();
  box.dir("win/C/ProgramData/Redshift");
  EXPECT_EQ(detect_renderers(box.host(), DccKind::blender, "/x"),
            (R{{"redshift", none}, {"cycles", none}, {"eevee", none}}));
}

TEST(CompleteRenderers, AdditionsMergeIntoTheBaseList) {
  DccSandbox box;
  auto maya = box.dir("Maya2024");
  box.file(maya / "vray/plug-ins/vrayformaya.mll");
  const auto list = entries({{"V-Ray for Maya 2024", "6.1"}});
  RendererProbePaths none_paths;
  // The uninstall entry fills the base entry's version in its place.
  EXPECT_EQ(installation_renderers(box.host(), DccKind::maya, "2024", maya, list, none_paths), (R{{"vray", "6.1"}}));

  // Arnold from the module file when no entry names it; a word that is no version gives none.
  RendererProbePaths paths;
  paths.common_files = box.dir("CF");
  box.file("CF/Autodesk Shared/Modules/Maya/2024/mtoa.mod",
           "# Arnold\n+ mtoa 5.3.4.1 C:\\Program Files\\Autodesk\\Arnold\\maya2024\nPATH +:= bin\n");
  EXPECT_EQ(installation_renderers(box.host(), DccKind::maya, "2024", maya, {}, paths),
            (R{{"vray", none}, {"arnold", "5.3.4.1"}}));
  box.file("CF/Autodesk Shared/Modules/Maya/2024/mtoa.mod", "+ PLATFORM:win64 mtoa beta C:\\x\n");
  EXPECT_EQ(installation_renderers(box.host(), DccKind::maya, "2024", maya, {}, paths),
            (R{{"vray", none}, {"arnold", none}}));
  // An entry wins over the file.
  EXPECT_EQ(
      installation_renderers(box.host(), DccKind::maya, "2024", maya, entries({{"MtoA for Maya 2024", "5.4"}}), paths),
      (R{{"vray", none}, {"arnold", "5.4"}}));

  // Cinema 4D: its base list first; Corona only with its plug-in folder.
  auto c4d = box.dir("C4D 2024");
  const auto c4d_entries = entries({{"Corona for Cinema 4D", "11.0"}, {"V-Ray 6 for Cinema 4D 2024", "6.2"}});
  EXPECT_EQ(installation_renderers(box.host(), DccKind::cinema4d, "2024.2", c4d, c4d_entries, none_paths),
            (R{{"standard", none}, {"physical", none}, {"vray", "6.2"}}));
  box.dir("C4D 2024/plugins/Corona");
  EXPECT_EQ(installation_renderers(box.host(), DccKind::cinema4d, "2024.2", c4d, c4d_entries, none_paths),
            (R{{"standard", none}, {"physical", none}, {"vray", "6.2"}, {"corona", "11.0"}}));
  // A version that does not begin with a year gets the base list only.
  EXPECT_EQ(installation_renderers(box.host(), DccKind::cinema4d, "R26", c4d, c4d_entries, none_paths),
            (R{{"standard", none}, {"physical", none}}));

  // 3ds Max Corona by its plug-in file, with no entry: no version.
  auto max = box.dir("Max");
  box.file(max / "Plugins/CoronaMax2024.dlr");
  EXPECT_EQ(installation_renderers(box.host(), DccKind::max3ds, "2024", max, {}, none_paths), (R{{"corona", none}}));
  EXPECT_EQ(installation_renderers(box.host(), DccKind::max3ds, "+2024.1", max, {}, none_paths), (R{{"corona", none}}));
  EXPECT_EQ(installation_renderers(box.host(), DccKind::max3ds, "2024 Update", max, {}, none_paths), R{});
}

TEST(RendererList, StoredJsonForm) {
  EXPECT_EQ(serialize_renderer_list({}), "[]");
  const R two{{"redshift", none}, {"vray", "6.20.04"}};
  EXPECT_EQ(serialize_renderer_list(two),
            R"([{"name":"redshift","version":null},{"name":"vray","version":"6.20.04"}])");
  EXPECT_EQ(parse_renderer_list(serialize_renderer_list(two)), two);
  EXPECT_EQ(parse_renderer_list(R"([{"name":"karma"}])"), (R{{"karma", none}}));
  for (auto* bad :
       {"", "null", "{}", "[] x", R"([{"version":"1"}])", R"([{"name":1}])", R"([{"name":"a","version":2}])"})
    EXPECT_TRUE(parse_renderer_list(bad).empty()) << bad;
}

TEST(RendererPatterns, MayaSceneCurrentRenderer) {
  auto m = maya_scene_renderer_regex().first_match(
      "requires maya \"2024\";\nsetAttr \".currentRenderer\" -type \"string\" \"arnold\";\n");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], "arnold");
  EXPECT_FALSE(maya_scene_renderer_regex().first_match("setAttr \".currentRenderer\" -type \"string\" \"\";"));
}
