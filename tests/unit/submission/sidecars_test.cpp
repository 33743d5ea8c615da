// The scene's sidecar files: names, the analysis verdict table, the files
// manifest, the scene info's refusals, and the agreement of one set.
#include "submission/sidecars.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "../state/db_test_util.hpp"
#include "command/cmd_error.hpp"

using namespace pmf::submission;
using pmf::testing::TempDir;
using pmf::util::Json;

namespace {

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// read. Opening truncates, so a second write to the same path replaces the first, and binary mode
// keeps the bytes as given.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Flattens a verdict into one string so that the table below can compare it with a plain literal.
// An unusable verdict is cut at its first colon: "_analyze.json parse error: ..." becomes
// "unusable: _analyze.json parse error", which keeps the parser's own wording out of the tests.
std::string reason_or_kind(const AnalyzeVerdict& v) {
  if (auto* b = std::get_if<AnalyzeBlocking>(&v)) return "blocking: " + b->reason;
  if (std::holds_alternative<AnalyzeClear>(v)) return "clear";
  if (std::holds_alternative<SidecarAbsent>(v)) return "absent";
  const auto& e = std::get<SidecarUnusable>(v).error;
  return "unusable: " + e.substr(0, e.find(':'));
}

}  // namespace

// Only the last extension is cut, so "shot.final.mb" keeps "shot.final". A leading dot starts a
// name rather than an extension, and a path that ends in a slash has an empty stem.
TEST(Sidecars, NamesBesideTheScene) {
  EXPECT_EQ(sidecar_stem("/p/shot.final.mb"), "shot.final");
  EXPECT_EQ(sidecar_stem("/p/.hidden"), ".hidden");
  EXPECT_EQ(sidecar_stem("/p/noext"), "noext");
  EXPECT_EQ(sidecar_stem("/p/"), "");
  EXPECT_EQ(files_sidecar_path("/p/shot.final.mb"), "/p/shot.final_files.json");
  EXPECT_EQ(sibling_path("/p/shot.final.mb", "shot.final_manifest.json"), "/p/shot.final_manifest.json");
}

// The severity is matched by case: "fatal" leaves the scene clear, "FATAL" blocks it. An override
// lifts a finding when it holds the boolean true; the string "true" does not, so that row still
// blocks with "t".
TEST(Sidecars, AnalyzeVerdicts) {
  // Entries under "error" win over findings: {"code":1} has no message, so the generic reason is
  // given even though a later finding carries the detail "later". An empty "error" list blocks
  // nothing, and an entry may be a bare string or an object with a message.
  struct Case {
    const char* doc;
    std::string want;
  } cases[] = {
      {R"({"findings":[{"severity":"fatal","detail":"x"}]})", "clear"},
      {R"({"findings":[{"severity":"FATAL","detail":"bad cam"}]})", "blocking: bad cam"},
      {R"({"findings":[{"severity":"FATAL","override":{"overridden":true}},{"severity":"FATAL","detail":"b"}]})",
       "blocking: b"},
      {R"({"findings":[{"severity":"FATAL","override":{"overridden":"true"},"detail":"t"}]})", "blocking: t"},
      {R"({"findings":[{"severity":"FATAL"}]})", "blocking: scene has a fatal validation error"},
      {R"({"error":[]})", "clear"},
      {R"({"error":[{"code":1}],"findings":[{"severity":"FATAL","detail":"later"}]})",
       "blocking: scene has blocking validation errors"},
      {R"({"error":[{"message":"no camera"}]})", "blocking: no camera"},
      {R"({"error":["first", {"message":"second"}]})", "blocking: first"},
      {R"([1,2])", "clear"},
      {"\xEF\xBB\xBF{}", "clear"},
      {"{", "unusable: _analyze.json parse error"},
  };
  // The document is streamed into the failure text, since one assertion serves the whole table.
  for (const auto& c : cases) EXPECT_EQ(reason_or_kind(analyze_verdict_of(c.doc)), c.want) << c.doc;
  // A generated_at of the wrong type, here the number 5, counts as not given and does not spoil
  // the verdict; the submission_id beside it is still kept.
  EXPECT_EQ(analyze_verdict_of(R"({"submission_id":"a","generated_at":5})"),
            AnalyzeVerdict(AnalyzeClear{"a", std::nullopt}));
}

// Rows are taken over without a look at their type: the array holds an object and the number 2,
// and both count. The byte order mark in front does not hinder the parse.
TEST(Sidecars, FilesManifestShapes) {
  auto f = files_sidecar_of("\xEF\xBB\xBF{\"project_files\":[{\"a\":1},2],\"submission_id\":\"s\"}");
  ASSERT_TRUE(std::holds_alternative<FilesPresent>(f));
  EXPECT_EQ(std::get<FilesPresent>(f).rows.size(), 2u);
  EXPECT_EQ(std::get<FilesPresent>(f).submission_id, "s");
  // JSON that parses but has the wrong shape, an object in place of the list or a bare number as
  // the document, means a manifest without rows. Text that does not parse at all is unusable
  // instead.
  EXPECT_EQ(files_sidecar_of(R"({"project_files":{}})"), FilesSidecar(FilesPresent{}));
  EXPECT_EQ(files_sidecar_of("7"), FilesSidecar(FilesPresent{}));
  EXPECT_TRUE(std::holds_alternative<SidecarUnusable>(files_sidecar_of("nope")));
}

TEST(Sidecars, ReadFromDisk) {
  TempDir dir;
  const std::string scene = dir.file("shot.final.mb");
  // With no sidecar on disk, the two verdict readers answer absent, while the scene info reader
  // answers an empty object and does not throw.
  EXPECT_EQ(read_files_sidecar(scene), FilesSidecar(SidecarAbsent{}));
  EXPECT_EQ(read_analyze_sidecar(scene), AnalyzeVerdict(SidecarAbsent{}));
  EXPECT_EQ(parse_scene_info_sidecar(scene), Json::object());

  // A directory under the sidecar's name exists but cannot be read as a file, so the answer must
  // be unusable and not absent.
  std::filesystem::create_directory(dir.file("shot.final_files.json"));
  auto f = read_files_sidecar(scene);
  ASSERT_TRUE(std::holds_alternative<SidecarUnusable>(f));
  // rfind with position 0 is a prefix test; what follows the prefix is left open.
  EXPECT_EQ(std::get<SidecarUnusable>(f).error.rfind("_files.json read error: ", 0), 0u);
  // The byte 0xff never occurs in UTF-8. The expected kind is a read error and not a parse error,
  // so bad encoding is told apart from bad JSON.
  write(dir.file("shot.final_analyze.json"), "{\"error\":[\"\xff\"]}");
  EXPECT_EQ(reason_or_kind(read_analyze_sidecar(scene)), "unusable: _analyze.json read error");

  // Scene info is stricter than the other two sidecars: a leading byte order mark, which they
  // accept, makes it invalid here, and a document that is not an object is refused with the type
  // it got.
  struct Case {
    std::string text;
    std::string message_start;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "scene_info sidecar is not valid JSON (" + dir.file("shot.final_scene_info.json") + "): "},
      {"[1]",
       "scene_info sidecar must be a JSON object, got an array (" + dir.file("shot.final_scene_info.json") + ")"},
      {"\"x\"", "scene_info sidecar must be a JSON object, got a string"},
      {"null", "scene_info sidecar must be a JSON object, got null"},
  };
  for (const auto& c : cases) {
    write(dir.file("shot.final_scene_info.json"), c.text);
    try {
      parse_scene_info_sidecar(scene);
      // Reached when the call above did not throw. The failure is not fatal, so the remaining rows
      // still run.
      ADD_FAILURE() << c.text;
    } catch (const pmf::command::CmdError& e) {
      EXPECT_EQ(e.code, pmf::command::Code::render_scene_info_invalid);
      EXPECT_EQ(e.message.rfind(c.message_start, 0), 0u) << e.message;
    }
  }
  write(dir.file("shot.final_scene_info.json"), R"({"submission_id":"s"})");
  EXPECT_EQ(parse_scene_info_sidecar(scene)["submission_id"], "s");
}

TEST(Sidecars, OnlyARegularFileWithinTheBoundIsRead) {
  TempDir dir;
  const std::string scene = dir.file("shot.mb");
  const std::string analyze = dir.file("shot_analyze.json");
  const std::string files = dir.file("shot_files.json");
  const std::string info = dir.file("shot_scene_info.json");
  const std::string big = dir.file("big");
  const struct {
    const char* what;
    // Captureless lambdas convert to this plain function pointer. It returns void, as ASSERT_EQ
    // inside the fifo maker requires; a failure there leaves the lambda, not the test.
    void (*make)(const std::string& path, const std::string& big);
    const char* error;
  } kinds[] = {
      {"fifo", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"huge",
       [](const std::string& p, const std::string& big) {
         // One byte over the bound: a document, then white space.
         if (!std::filesystem::exists(big)) {
           // Two bytes of document and 67108863 spaces make 67108865 bytes, against a bound of
           // 67108864. The content is valid JSON, so size is the one ground for refusing it.
           std::ofstream out(big, std::ios::binary);
           out << "{}" << std::string((std::size_t(64) << 20) - 1, ' ');
         }
         // The three names are links to one file, so the large content is written once, by the
         // first call, and found by the later ones.
         std::filesystem::create_hard_link(big, p);
       },
       "larger than 67108864 bytes"},
  };
  for (const auto& k : kinds) {
    for (const auto* p : {&analyze, &files, &info}) k.make(*p, big);
    // Opening a fifo for reading can block until a writer comes. The reads therefore run on
    // another thread, where the wait below can turn a hang into a failure.
    auto read = std::async(std::launch::async, [&] {
      std::string scene_info;
      try {
        parse_scene_info_sidecar(scene);
        scene_info = "read";
      } catch (const pmf::command::CmdError& e) {
        scene_info = pmf::command::code_string(e.code);
      }
      return std::make_tuple(read_analyze_sidecar(scene), read_files_sidecar(scene), scene_info);
    });
    // The test cannot simply return after a timeout: the future of std::async waits in its
    // destructor for the thread to end, so the blocked reads have to be released first.
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << k.what << ": the read waits on the file";
      // Writers let each waiting open through, one file after another.
      while (read.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
        for (const auto* p : {&analyze, &files, &info}) ::close(::open(p->c_str(), O_WRONLY | O_NONBLOCK));
    }
    auto [a, f, i] = read.get();
    EXPECT_EQ(a, AnalyzeVerdict(SidecarUnusable{std::string("_analyze.json read error: ") + k.error})) << k.what;
    EXPECT_EQ(f, FilesSidecar(SidecarUnusable{std::string("_files.json read error: ") + k.error})) << k.what;
    EXPECT_EQ(i, "render.scene-info-invalid") << k.what;
    // The next kind is made under the same names, and both mkfifo and create_hard_link fail on a
    // path that already exists.
    for (const auto* p : {&analyze, &files, &info}) std::filesystem::remove(*p);
  }
}

// A value that is missing or not a string shows as "?" and cannot disagree. Scene info with the
// number 5 passes beside B and B, while an empty scene info does not hide that B and C differ.
TEST(Sidecars, AgreementOfOneSet) {
  struct Case {
    Json info;
    FilesSidecar files;
    AnalyzeVerdict analyze;
    std::optional<std::string> want;
  } cases[] = {
      {{{"submission_id", "A"}}, SidecarAbsent{}, AnalyzeClear{"A", std::nullopt}, std::nullopt},
      {{{"submission_id", "A"}},
       FilesPresent{{}, "B", std::nullopt},
       SidecarAbsent{},
       "sidecar submission_id mismatch: scene_info=A files=B analyze=?"},
      {{{"submission_id", "A"}, {"generated_at", "t1"}},
       SidecarAbsent{},
       AnalyzeClear{"A", "t2"},
       "sidecar generated_at mismatch (stale set): scene_info=t1 files=? analyze=t2"},
      {{{"submission_id", 5}}, FilesPresent{{}, "B", std::nullopt}, AnalyzeClear{"B", std::nullopt}, std::nullopt},
      // An unusable report takes no part.
      {{{"submission_id", "A"}}, SidecarAbsent{}, SidecarUnusable{"x"}, std::nullopt},
      {Json::object(), FilesPresent{{}, "B", "t"}, AnalyzeClear{"C", "t"},
       "sidecar submission_id mismatch: scene_info=? files=B analyze=C"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_sidecar_agreement(c.info, c.files, c.analyze), c.want);
}
