// The render request of a plug-in submission: each member's rule as a
// table, the edits of the description, the body's key order, the output
// name with its Houdini form and check, and the streaming renderer read.
#include "submission/payload.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../state/db_test_util.hpp"
#include "command/cmd_error.hpp"

using namespace pmf::dcc;
using namespace pmf::submission;
using pmf::testing::TempDir;
using pmf::util::Json;

namespace {

// Fixed sidecar keys for all the tests here. They win over what a description brings: its own
// s3_analyze_path is replaced by the second one.
const SidecarKeys kKeys{"n/a_scene_info.json", "n/a_analyze.json", "n/a_files.json", std::nullopt};

// Goes through the request's text and parses it back, so the tests look at what would be sent and
// not at the payload struct.
Json body_of(const std::string& scene, Json info, DccKind kind) {
  return Json::parse(
      pmf::render::build_request_body(build_render_payload(scene, "u7/", "u7/k/scene", info, kKeys, kind)));
}

}  // namespace

TEST(Payload, MemberRules) {
  // Only the integers of known tiers and the exact labels count; everything else falls to 10. So
  // 25, the string "20", the floating 20.0 and a label with one trailing space all give 10.
  struct P {
    Json v;
    std::int64_t want;
  } priorities[] = {{Json(), 10},
                    {20, 20},
                    {25, 10},
                    {"20", 10},
                    {"$0.012/GHz-hrs - 200 nodes", 30},
                    {"$0.012/GHz-hrs - 200 nodes ", 10},
                    {"$0.008/GHz-hrs - 80 nodes", 20},
                    {20.0, 10}};
  for (const auto& p : priorities) EXPECT_EQ(priority_of(p.v), p.want) << p.v;

  // The software is lower-cased, beyond ASCII too, and gets an underscore before its trailing
  // digits unless it has one: "Maya2024" gives "maya_2024", "3dsMax_2025" gives "3dsmax_2025". The
  // renderer is trimmed and lower-cased. A missing or empty software, and a missing, blank or
  // non-string renderer, fall back to the default of the program.
  struct S {
    Json info;
    DccKind kind;
    std::string software, renderer;
  } sw[] = {
      {Json::object(), DccKind::blender, "blend_45", "blend_cycles_cpu"},
      {{{"software", "Maya2024"}, {"renderer", "  Redshift "}}, DccKind::maya, "maya_2024", "redshift"},
      {{{"software", "3dsMax_2025"}}, DccKind::max3ds, "3dsmax_2025", "vray_6"},
      {{{"software", "2024"}, {"renderer", "  "}}, DccKind::houdini, "_2024", "mantra_cpu"},
      {{{"software", "ÉDITION2024"}}, DccKind::cinema4d, "édition_2024", "standard"},
      {{{"software", ""}, {"renderer", 5}}, DccKind::cinema4d, "c4d_2024", "standard"},
  };
  for (const auto& s : sw) {
    EXPECT_EQ(software_of(s.info, s.kind), s.software);
    EXPECT_EQ(renderer_of(s.info, s.kind), s.renderer);
  }
  auto r = build_render_payload("/p/shot.mb", "u7/", "k",
                                {{"frame_per_task", 100}, {"job_gcpu", " GPU "}, {"render_priority", 30}}, kKeys,
                                DccKind::maya);
  // 100 is the highest value taken as it is; 101 is among the bad ones below.
  EXPECT_EQ(r.frame_per_task, 100);
  EXPECT_EQ(r.rendering_processor, "gpu");
  EXPECT_EQ(r.priority, 30);
  // Out of range, zero, negative or a string: each falls back to one frame per task, without being
  // clamped to the nearest limit or refused.
  for (Json bad : {Json(101), Json(0), Json(-5), Json("5")})
    EXPECT_EQ(build_render_payload("/p/s.mb", "u7/", "k", {{"frame_per_task", bad}, {"job_gcpu", "gpu2"}}, kKeys,
                                   DccKind::maya)
                  .frame_per_task,
              1);
}

TEST(Payload, DescriptionEdits) {
  // One description for all three programs, with old and new spellings side by side and members
  // that the builder must set itself.
  Json info = {{"startFrame", 1},
               {"start_frame", 5},
               {"endFrame", 9},
               {"render_cameras", Json::array({"cam1", {{"name", "cam2"}}, {{"camera", "cam3"}}, 7})},
               {"render_takes", Json::array({"", {{"take_name", "Main"}}, "Alt"})},
               {"use_multiple_takes", true},
               {"scene_path", "evil"},
               {"render_output_file", "evil"},
               {"s3_analyze_path", "old"},
               {"job_gcpu", "cpu"},
               {"software", "Maya2024"}};
  Json maya = body_of("/p/shot.mb", info, DccKind::maya);
  // Where both spellings are present start_frame wins over startFrame; endFrame, which stands
  // alone, is carried over to end_frame.
  EXPECT_EQ(maya["start_frame"], 5);
  EXPECT_EQ(maya["end_frame"], 9);
  // Cameras may be plain strings or objects with name or camera; the number 7 is dropped. Maya
  // gets them as one comma-separated string.
  EXPECT_EQ(maya["render_cameras"], "cam1,cam2,cam3");
  EXPECT_TRUE(maya.contains("render_takes"));  // takes are Cinema 4D's
  // The builder's own object key replaces the scene_path of the description.
  EXPECT_EQ(maya["scene_path"], "u7/k/scene");
  // Without output name members the scene's file name without its extension is used.
  EXPECT_EQ(maya["render_output_file"], "shot");
  EXPECT_EQ(maya["s3_analyze_path"], "n/a_analyze.json");
  EXPECT_EQ(maya["submitted_from"], "plugin");
  EXPECT_EQ(maya["render_priority"], 10);
  // The member keeps the sidecar's spelling; the form software_of makes is not written over it.
  EXPECT_EQ(maya["software"], "Maya2024");
  for (auto gone : {"startFrame", "endFrame", "job_gcpu"}) EXPECT_FALSE(maya.contains(gone)) << gone;

  Json max = body_of("/p/shot.max", info, DccKind::max3ds);
  // The same cameras go to 3ds Max as an array under another name, with the first one repeated as
  // camera.
  EXPECT_EQ(max["selected_cameras"], Json::array({"cam1", "cam2", "cam3"}));
  EXPECT_EQ(max["camera"], "cam1");
  EXPECT_FALSE(max.contains("render_cameras"));
  EXPECT_EQ(max["type"], "animation");
  EXPECT_EQ(max["gamma_correction"], false);

  Json c4d = body_of("/p/shot.c4d", info, DccKind::cinema4d);
  // The empty take is passed over and only the first usable one is kept, so "", Main and Alt give
  // just Main, even though use_multiple_takes is true.
  EXPECT_EQ(c4d["selected_takes"], Json::array({"Main"}));
  EXPECT_FALSE(c4d.contains("render_takes"));
  EXPECT_FALSE(c4d.contains("use_multiple_takes"));

  // An empty camera list is removed, not sent as an empty string.
  Json empty = body_of("/p/shot.mb", {{"render_cameras", Json::array()}}, DccKind::maya);
  EXPECT_FALSE(empty.contains("render_cameras"));

  // Members in ascending byte order of their keys.
  const std::string text =
      pmf::render::build_request_body(build_render_payload("/p/shot.mb", "u7/", "k", info, kKeys, DccKind::maya));
  // The names come from the parsed body and are then looked up in the raw text, where each must
  // stand no earlier than the one before. The two builds differ only in the value of the scene
  // key, so their member names agree.
  std::vector<std::string> keys;
  for (auto it = maya.begin(); it != maya.end(); ++it) keys.push_back(it.key());
  std::size_t at = 0;
  for (const auto& k : keys) {
    auto pos = text.find("\"" + k + "\":");
    ASSERT_NE(pos, std::string::npos);
    EXPECT_GE(pos, at) << k;
    at = pos;
  }
}

TEST(Payload, OutputNames) {
  // Spaces around the name and dots before the type are dropped, so exactly one dot joins them.
  EXPECT_EQ(compose_output_name({{"outputNameFile", " beauty "}, {"outputNameType", "..exr"}}), "beauty.exr");
  // A slash in the name yields no output name at all.
  EXPECT_EQ(compose_output_name({{"outputNameFile", "a/b"}, {"outputNameType", "exr"}}), std::nullopt);
  // A frame token after a name loses its dollar sign, and a bare $F counts as F1. Without a token
  // that is understood, F4 is put before the extension: "render.$F10" keeps its text and becomes
  // "render.$F10.F4.exr". "$F4" has no name before it, so it stays unchanged and is refused, as is
  // the long extension openexr.
  struct H {
    std::string file, type, normalized;
    bool accepted;
  } cases[] = {
      {"beauty", "exr", "beauty.F4.exr", true},
      {"render.$F4", "exr", "render.F4.exr", true},
      {"render.$F", "exr", "render.F1.exr", true},
      {"render.$F10", "exr", "render.$F10.F4.exr", true},
      {"$F4", "exr", "$F4.exr", false},
      {"beauty", "tiff2", "beauty.F4.tiff2", true},
      {"beauty", "openexr", "beauty.F4.openexr", false},
      {"beauty.pass", "exr", "beauty.pass.F4.exr", true},
  };
  for (const auto& c : cases) {
    Json info = {{"outputNameFile", c.file}, {"outputNameType", c.type}};
    EXPECT_EQ(normalize_output_file_name(*compose_output_name(info)), c.normalized);
    if (c.accepted) {
      EXPECT_NO_THROW(houdini_output_name(info)) << c.normalized;
    } else {
      try {
        houdini_output_name(info);
        // Reached only if nothing was thrown. It records the failure without throwing, so the
        // handler below is not entered.
        ADD_FAILURE() << c.normalized;
      } catch (const pmf::command::CmdError& e) {
        EXPECT_EQ(e.code, pmf::command::Code::render_scene_info_invalid);
        EXPECT_EQ(e.message, "the Houdini sidecar's output name composes to \"" + c.normalized +
                                 "\", which the farm route refuses (needs name.F<n>.ext) — nothing was uploaded");
      }
    }
  }
  // Houdini needs an output name from the sidecar; unlike Maya above, there is no falling back on
  // the scene's name.
  EXPECT_THROW(houdini_output_name(Json::object()), pmf::command::CmdError);
  EXPECT_EQ(body_of("/p/shot.hip", {{"outputNameFile", "beauty"}, {"outputNameType", "exr"}},
                    DccKind::houdini)["render_output_file"],
            "beauty.F4.exr");
}

TEST(Payload, MayaAsciiRendererInEveryChunkSize) {
  TempDir dir;
  const std::string scene = dir.file("shot.ma");
  // The comment line holds a two-byte and a three-byte character, so small chunks cut through
  // characters as well as through the setting that is searched for.
  const std::string text =
      "//Maya ASCII 2024 scene\n// caf\xC3\xA9 \xE2\x82\xAC\n"
      "setAttr \".currentRenderer\" -type \"string\" \"arnold\";\nsetAttr \".x\" 1;\n";
  std::ofstream(scene, std::ios::binary) << text;
  // From one byte at a time up to the whole text at once, so every possible first cut is tried.
  for (std::size_t chunk = 1; chunk <= text.size(); ++chunk)
    EXPECT_EQ(read_maya_ascii_renderer(scene, chunk, 64), "arnold") << chunk;
  // Text that is not UTF-8 anywhere, even after the match, gives none.
  std::ofstream(scene, std::ios::binary | std::ios::app) << "\xFF\n";
  EXPECT_EQ(read_maya_ascii_renderer(scene), std::nullopt);
  // The builder scans only .ma scenes without "active_renderer".
  std::ofstream(scene, std::ios::binary) << text;
  EXPECT_EQ(body_of(scene, Json::object(), DccKind::maya)["active_renderer"], "arnold");
  // A member that is present but null still counts as present: the scene is not scanned and the
  // null is passed on.
  EXPECT_TRUE(body_of(scene, {{"active_renderer", nullptr}}, DccKind::maya)["active_renderer"].is_null());
  const std::string mb = dir.file("shot.mb");
  // The same ASCII text under the other extension: the file's name decides whether it is scanned,
  // not its content.
  std::ofstream(mb, std::ios::binary) << text;
  EXPECT_FALSE(body_of(mb, Json::object(), DccKind::maya).contains("active_renderer"));
}
