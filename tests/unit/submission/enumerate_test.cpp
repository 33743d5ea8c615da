// The enumerators with the interpreters' stand-in: each program's argument
// vector, banners and render lines skipped, nested references, and every
// misbehaving run refused within the limit with its process group gone;
// the line reader and the Maya ASCII scan in every chunk size; the 3ds Max
// settings reader.
#include "submission/enumerate.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "../state/db_test_util.hpp"
#include "util/json.hpp"

using namespace pmf::submission;
using pmf::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The directory comes from PMF_TEST_BINARY_DIR. Without that variable the path starts at "build"
// relative to the working directory, so the tests must then run from the folder that holds it.
std::string fake_binary() {
  const char* dir = std::getenv("PMF_TEST_BINARY_DIR");
  return std::string(dir ? dir : "build") + "/testing/fake_interpreters/fake-interpreter";
}

// Each test gets a fresh Stand and so its own folder: programs go under bin, scenes under scenes,
// and what a run records goes at the top.
struct Stand : ::testing::Test {
  TempDir tmp;
  std::string program(const std::string& role) {
    const fs::path p = tmp.path() / "bin" / role;
    fs::create_directories(p.parent_path());
    // Every role is a link to the same binary and differs only in the name it is started by. One
    // test asks for "mayapy" several times, and create_symlink throws when the link is already
    // there, hence the check. exists follows the link, so the binary has to be built first.
    if (!fs::exists(p)) fs::create_symlink(fake_binary(), p);
    return p.string();
  }
  std::string scene(const std::string& name, const pmf::util::Json& behaviour) {
    const fs::path p = tmp.path() / "scenes" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "scene";
    std::ofstream(p.string() + ".fake.json") << behaviour.dump();
    return p.string();
  }
  std::string file(const std::string& name) { return (tmp.path() / name).string(); }
};

// Turns a refusal into its text so that a case can compare it. A run that succeeds gives "<no
// failure>", which holds none of the expected texts, so an unexpected success fails the comparison
// and shows up in its message.
std::string failure_of(SceneEnumerator& e, const std::string& scene) {
  try {
    e.list_references(scene);
  } catch (const std::exception& ex) {
    return ex.what();
  }
  return "<no failure>";
}

// A file that is not there reads as no lines, without an error; callers check the count before
// they index.
std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST_F(Stand, EachProgramGetsItsArgumentsAndOurScript) {
  struct Case {
    ScriptKind kind;
    const char* role;
    // The script's path is not known before the run, so the expected vector is a function of it:
    // the test reads the path out of the recorded arguments and then builds the whole vector
    // around it.
    std::function<std::vector<std::string>(const std::string& script, const std::string& scene)> args;
  } cases[] = {
      {ScriptKind::maya, "mayapy",
       [](auto& s, auto& sc) {
         return std::vector<std::string>{s, sc};
       }},
      {ScriptKind::max, "3dsmaxbatch",
       [](auto& s, auto& sc) {
         return std::vector<std::string>{"-sceneFile", sc, s};
       }},
      {ScriptKind::blender, "blender",
       [](auto& s, auto& sc) {
         return std::vector<std::string>{"-b", sc, "-P", s};
       }},
      {ScriptKind::houdini, "hython",
       [](auto& s, auto& sc) {
         return std::vector<std::string>{s, sc};
       }},
      {ScriptKind::c4d, "c4dpy",
       [](auto& s, auto& sc) {
         return std::vector<std::string>{s, "--", sc};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    const std::string args = file(std::string(c.role) + ".args");
    // Seven lines are printed and four references come back. The banner with its stray brace, the
    // _render_engine line and the array "[1,2]" are dropped; the path without a type and the one
    // typed "BITMAP" are kept, both as RefKind::other.
    const std::string sc =
        scene(std::string("shot_") + c.role + ".x",
              {{"args_out", args},
               {"lines",
                {"Maya 2024 banner {not json", R"({"path":"","type":"_render_engine","engine":"arnold"})",
                 R"({"path":"/t/wall.<UDIM>.exr","type":"texture","missing":true})",
                 R"({"path":"/t/sub.ma","type":"reference"})", R"({"path":"/t/x.bin"})",
                 R"({"path":"/t/y.png","type":"BITMAP"})", "[1,2]"}}});
    auto e = make_script_enumerator(c.kind, program(c.role));
    auto refs = e->list_references(sc);
    // The count is asserted first because the lines below index up to refs[3]. The lambda that
    // joins the paths runs only when the assertion fails.
    ASSERT_EQ(refs.size(), 4u) << [&] {
      std::string all;
      for (const auto& r : refs) all += r.path + " ";
      return all;
    }();
    EXPECT_EQ(refs[0], (SceneRef{"/t/wall.<UDIM>.exr", RefKind::image, true}));
    EXPECT_EQ(refs[1], (SceneRef{"/t/sub.ma", RefKind::nested_scene, false}));
    EXPECT_EQ(refs[2].kind, RefKind::other);
    EXPECT_EQ(refs[3].kind, RefKind::other);
    auto got = lines_of(args);
    ASSERT_FALSE(got.empty());
    // Picks the script by its place in each vector: {"-sceneFile", scene, script} has it at 2,
    // {"-b", scene, "-P", script} at 3, the others at 0. The comparison after it then proves the
    // rest of the vector but not the script, which is compared with itself; its file name is
    // checked separately. Changing an argument order means changing the index here too.
    const std::string script = c.kind == ScriptKind::max ? got[2] : c.kind == ScriptKind::blender ? got[3] : got[0];
    EXPECT_EQ(got, c.args(script, sc));
    EXPECT_EQ(fs::path(script).filename().string(), std::string(enum_script_name(c.kind)));
    EXPECT_FALSE(fs::exists(fs::path(script).parent_path())) << "the private folder goes after the run";
  }
  // The asset lister: tab lines, case-blind words, a line without a tab.
  auto bat = make_batch_enumerator(program("bat"));
  auto refs = bat->list_references(
      scene("lib.blend",
            {{"lines", {"/t/a.png\tIMAGE", "/t/b.png\tImage", "/t/lib.blend\tlibrary", "  /t/c.vdb  ", " \t "}}}));
  // Five lines give four references: the last is only blanks around a tab and holds no path. "
  // /t/c.vdb  " loses its blanks and, having no type word, becomes RefKind::other.
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[1].kind, RefKind::image);
  EXPECT_EQ(refs[2].kind, RefKind::nested_scene);
  EXPECT_EQ(refs[3], (SceneRef{"/t/c.vdb", RefKind::other, false}));
}

TEST_F(Stand, MisbehavingRunsAreRefusedWithinTheLimit) {
  EnumeratorLimits limits;
  // 1 << 20 is 1048576, the number the stdout flood's message must name. The stderr flood is
  // expected to end by the time limit instead, so bytes on stderr do not count towards this one.
  limits.max_output = 1 << 20;
  struct Case {
    const char* name;
    pmf::util::Json behaviour;
    // Looked for anywhere in the message, so the message may put other words before it. The cases
    // that print a good reference first show that output from a run that ends badly is not
    // returned.
    std::string failure_start;
  } cases[] = {
      {"hang", {{"lines", {R"({"path":"/t/a.png"})"}}, {"hang", true}}, "did not finish within 1 s"},
      {"signal", {{"lines", {R"({"path":"/t/a.png"})"}}, {"signal", SIGSEGV}}, "was killed by signal 11"},
      {"exit", {{"lines", {R"({"path":"/t/a.png"})"}}, {"exit", 3}}, "exited with status 3"},
      {"flood", {{"flood", "stdout"}}, "printed more than 1048576 bytes"},
      {"flood on stderr", {{"flood", "stderr"}}, "did not finish within"},
      {"exit 2", {{"exit", 2}}, "exited with status 2"},
  };
  // 1000 ms is the "1 s" in the hang's message. The stdout flood has to pass its byte limit within
  // this second, or it would be refused for its time and not for its size.
  limits.time_limit = std::chrono::milliseconds(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pid_file = file(std::string(c.name) + ".pid");
    pmf::util::Json b = c.behaviour;
    // The case is const, so its behaviour is copied before the pid file is added to it. Each case
    // has its own pid file, so a pid left by an earlier case cannot be taken for this one.
    b["pid_out"] = pid_file;
    const std::string sc = scene(std::string(c.name) + ".mb", b);
    auto e = make_script_enumerator(ScriptKind::maya, program("mayapy"), limits);
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = failure_of(*e, sc);
    // The bound is far above the one-second limit, so a slow machine does not fail the test while
    // a run that badly outlives its limit does.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(failure.find(c.failure_start), std::string::npos) << failure;
    auto pid = lines_of(pid_file);
    ASSERT_EQ(pid.size(), 1u);
    // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
    // nobody has waited for still exists to kill, so this also demands that the enumerator reaped
    // it.
    EXPECT_NE(::kill(std::stoi(pid[0]), 0), 0) << "the child is gone";
  }
  // Garbage only, ending well: no references, no failure.
  auto e = make_script_enumerator(ScriptKind::maya, program("mayapy"), limits);
  // A path that is a number is skipped just as broken JSON is. A throw here would fail the test,
  // so an empty list also means that the run counted as a success.
  EXPECT_TRUE(e->list_references(scene("garbage.mb", {{"lines", {"\x01{{", "}", "{\"path\":5}"}}})).empty());
  // A program that cannot be started.
  auto missing = make_script_enumerator(ScriptKind::maya, file("no-such-mayapy"), limits);
  // rfind from position 0 can match only at the start, so a result of 0 means "begins with". The
  // system's reason after the colon is left unchecked.
  EXPECT_EQ(failure_of(*missing, scene("any.mb", pmf::util::Json::object()))
                .rfind("spawn " + file("no-such-mayapy") + ": ", 0),
            0u);
}

TEST(LineSplitter, EveryChunkSizeGivesTheSameLines) {
  // With a limit of 32 the 40 z's are dropped whole, not cut to 32. The JSON line is 24 bytes with
  // its \r, which the splitter leaves on.
  const std::string out = "banner\n{\"path\":\"/t/caf\xC3\xA9.png\"}\r\n" + std::string(40, 'z') + "\nlast";
  std::vector<std::string> whole;
  LineSplitter w(32, [&](std::string_view l) { whole.emplace_back(l); });
  w.feed(out);
  // "last" has no newline after it, so it is handed over only by finish.
  w.finish();
  EXPECT_EQ(whole, (std::vector<std::string>{"banner", "{\"path\":\"/t/caf\xC3\xA9.png\"}\r", "last"}));
  // Size 1 splits the two bytes of the accented letter and the \r\n between calls; the largest
  // size feeds everything at once. substr shortens the final piece when the size does not divide
  // the length.
  for (std::size_t size = 1; size <= out.size(); ++size) {
    std::vector<std::string> got;
    LineSplitter s(32, [&](std::string_view l) { got.emplace_back(l); });
    for (std::size_t at = 0; at < out.size(); at += size) s.feed(std::string_view(out).substr(at, size));
    s.finish();
    EXPECT_EQ(got, whole) << size;
  }
}

TEST(MayaAscii, ReferencesAndAttributes) {
  TempDir tmp;
  // Four of the six statements count. The deferred reference (-rdi) gives nothing, and a reference
  // with two paths gives its last one. ".ftn" gives nothing because no createNode came before it,
  // while the long attribute names count without one.
  const std::string text =
      "//Maya ASCII 2024 scene\n"
      "file -rdi 1 -ns \"a\" -rfn \"aRN\" \"/p/deferred.ma\";\n"
      "file -r -ns \"b\" -dr 1 \"/p/first.ma\" \"/p/nested.mb\";\n"
      "setAttr \".ftn\" -type \"string\" \"/t/short.png\";\n"
      "setAttr \".fileTextureName\" -type \"string\" \"/t/wall.<UDIM>.exr\";\n"
      "setAttr \".cachePath\" -type \"string\" \"/c/sim\";\n"
      "setAttr \".filename\" -type \"string\" \"/o/f.txt\";\n"
      "// caf\xC3\xA9\n";
  const std::vector<SceneRef> want{{"/p/nested.mb", RefKind::nested_scene, false},
                                   {"/t/wall.<UDIM>.exr", RefKind::image, true},
                                   {"/c/sim", RefKind::cache, false},
                                   {"/o/f.txt", RefKind::other, false}};
  EXPECT_EQ(scan_maya_ascii_text(text), want);
  const std::string path = (tmp.path() / "s.ma").string();
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(scan_maya_ascii(path), want);
  // Appending keeps the good text and adds the byte 0xFF, which occurs nowhere in valid UTF-8. The
  // accented comment passed above, so the scan accepts UTF-8 beyond ASCII but refuses the whole
  // file for one bad byte, references already found included.
  std::ofstream(path, std::ios::binary | std::ios::app) << "\xff\n";
  EXPECT_THROW(scan_maya_ascii(path), std::exception);
  EXPECT_THROW(scan_maya_ascii((tmp.path() / "gone.ma").string()), std::exception);
}

// Maya saves attributes by their short names; each counts on the node
// types that carry it, with the long name's kind.
TEST(MayaAscii, ShortNamesOnTheirNodeTypes) {
  struct Case {
    const char* node;
    const char* attr;
    std::optional<RefKind> kind;
  };
  const Case cases[] = {
      {"createNode file -n \"file1\";", "ftn", RefKind::image},
      {"createNode psdFileTex -n \"psd1\";", "ftn", RefKind::image},
      {"createNode imagePlane -n \"imagePlaneShape1\" -p \"imagePlane1\";", "imn", RefKind::image},
      {"createNode cacheFile -n \"cacheFile1\";", "cn", RefKind::cache},
      {"createNode cacheFile -n \"cacheFile1\";", "cp", RefKind::cache},
      {"createNode audio -n \"audio1\";", "f", RefKind::other},
      {"createNode VRayMesh -n \"proxy1\";", "fn", RefKind::image},
      // A camera's image name is the name of its output, not a file.
      {"createNode camera -n \"cameraShape1\" -p \"camera1\";", "imn", std::nullopt},
      {"createNode file -n \"file1\";", "cp", std::nullopt},
      // A select names a node whose type the scene does not say.
      {"select -ne :defaultRenderGlobals;", "ftn", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every text opens with a file node, on which "ftn" would count. The case's own line must
    // therefore replace that type, and the select must clear it: ".ftn" after the select gives
    // nothing. The rename in between must leave the type alone, and the blank in the path must
    // survive.
    const std::string text = std::string("createNode file -n \"before\";\n") + c.node +
                             "\n\trename -uid \"AB\";\n\tsetAttr \"." + c.attr +
                             "\" -type \"string\" \"/p/sourceimages/brick wall.png\";\n";
    std::vector<SceneRef> want;
    if (c.kind) want.push_back({"/p/sourceimages/brick wall.png", *c.kind, false});
    EXPECT_EQ(scan_maya_ascii_text(text), want) << c.node << " ." << c.attr;
  }
  // The node's type carries over from one piece of text to the next, as
  // the file scan hands them over.
  MayaAsciiScan scan;
  // The second call holds no createNode, so its ".ftn" counts only if the scan still remembers the
  // file node from the first.
  scan.text("createNode file -n \"file1\";\n\tsetAttr \".fs\" 1;");
  scan.text("\tsetAttr \".ftn\" -type \"string\" \"/t/a.<UDIM>.png\";");
  EXPECT_EQ(scan.take(), (std::vector<SceneRef>{{"/t/a.<UDIM>.png", RefKind::image, true}}));
}

TEST(MaxSettings, FoldersFromUtf16Lines) {
  // Of four settings two are folders to report: "Maps" is not a folder key and BitmapDir2 is
  // empty. Blanks are trimmed on either side of a value, and the byte order mark and the \r must
  // not end up in the results.
  std::u16string text =
      u"\uFEFF[Directories]\r\nMaps=x\r\nBitmapDir1=C:\\maps  \r\nBitmapDir2=\r\nXrefDir3= D:\\xr\r\n";
  std::string bytes;
  // Writes the low byte first, so the text is UTF-16 little-endian whatever the machine's own
  // order; the mark becomes FF FE.
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  EXPECT_EQ(max_settings_folders(bytes), (std::vector<std::string>{"C:\\maps", "D:\\xr"}));
}

// Our Python scripts' text runs under python3 with small stand-ins of the
// programs' modules, so a script that does not even parse fails here.
TEST(EnumScripts, PythonScriptsRunUnderStandInModules) {
  TempDir tmp;
  const fs::path modules = fs::path(PMF_SOURCE_DIR) / "tests/fixtures/submit_fake_modules";
  ASSERT_TRUE(fs::exists(modules / "hou.py"));
  const std::string tex = (tmp.path() / "tex" / "wall.png").string();
  fs::create_directories(tmp.path() / "tex");
  std::ofstream(tex) << "p";
  ::setenv("PYTHONPATH", modules.c_str(), 1);
  ::setenv("PMF_FAKE_FILES",
           pmf::util::Json::array({pmf::util::Json::array({tex, "fileTextureName"}),
                                   pmf::util::Json::array({"/r/ref.ma", "reference"}),
                                   pmf::util::Json::array({"$HIP/geo/a.bgeo.sc", "file"})})
               .dump()
               .c_str(),
           1);
  // The same three entries must come back differently from each script: only Maya's marks
  // /r/ref.ma as a nested scene, and only Houdini's turns $HIP into /hip. The vectors are compared
  // whole, so the order counts too.
  struct Case {
    ScriptKind kind;
    std::vector<SceneRef> want;
  } cases[] = {
      {ScriptKind::maya,
       {{"$HIP/geo/a.bgeo.sc", RefKind::other, false},
        {tex, RefKind::image, false},
        {"/r/ref.ma", RefKind::nested_scene, false}}},
      {ScriptKind::houdini,
       {{tex, RefKind::image, false},
        {"/r/ref.ma", RefKind::image, false},
        {"/hip/geo/a.bgeo.sc", RefKind::image, false}}},
      {ScriptKind::c4d,
       {{tex, RefKind::image, false},
        {"/r/ref.ma", RefKind::image, false},
        {"$HIP/geo/a.bgeo.sc", RefKind::image, false}}},
  };
  const std::string scene = (tmp.path() / "shot.x").string();
  std::ofstream(scene) << "s";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(enum_script_name(c.kind)));
    const std::string script = (tmp.path() / std::string(enum_script_name(c.kind))).string();
    std::ofstream(script) << enum_script_text(c.kind);
    std::vector<std::string> argv{"/usr/bin/python3"};
    // python3 takes the place of the program, and enum_script_args supplies what follows it.
    // run_enumerator is called directly, so the test writes the script file itself.
    for (auto& a : enum_script_args(c.kind, script, scene)) argv.push_back(a);
    EXPECT_EQ(run_enumerator(argv, OutputForm::json_lines, EnumeratorLimits{}), c.want);
  }
  // A Cinema 4D scene that cannot be loaded exits 2: refused.
  const std::string script = (tmp.path() / "pmf_c4d_enum.py").string();
  // broken.c4d is not created, so there is nothing to load. The script is the file the loop wrote
  // for ScriptKind::c4d, so this part has to stay after the loop.
  const std::string broken = (tmp.path() / "broken.c4d").string();
  EXPECT_THROW(run_enumerator({"/usr/bin/python3", script, "--", broken}, OutputForm::json_lines, EnumeratorLimits{}),
               std::exception);
}
