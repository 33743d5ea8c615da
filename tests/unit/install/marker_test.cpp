// The marker of a plug-in folder: reading it, judging the folder, and
// recording an install with it.
#include "dcc/marker.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "dcc/marker_files.hpp"
#include "install_fixture.hpp"
#include "util/digest.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::dcc;
using pmf::test::InstallTest;

// The table sets two judgements of the same text side by side. parse_plugin_marker is strict and
// yields nothing when a known field has the wrong type or plugin_version appears twice.
// marker_text_health asks less: readable JSON with a non-empty plugin_version string. So
// "installed_at":1.5 gives no marker but a healthy folder, while an empty plugin_version parses
// into a marker and still counts as damaged.
TEST(PluginMarkers, ReaderAndHealthTable) {
  struct Case {
    const char* text;
    // Empty where the reader must refuse the text. A missing dcc, dcc_version, installed_at or
    // checksum is no reason to refuse: it comes back as "" or 0.
    std::optional<PluginMarker> marker;
    FolderHealth health;
  };
  using H = FolderHealth;
  const std::optional<PluginMarker> none;
  // installed_at must be written as a whole number that fits a signed 64-bit integer. Hence -5
  // passes, 1e3 is refused because JSON reads an exponent as floating point, and
  // 9223372036854775808 is refused for being one above the maximum. Unknown keys are skipped at
  // any depth, and blanks around the object are fine, but a byte order mark or trailing text
  // spoils both results.
  const Case cases[] = {
      {R"({"plugin_version":"1.4.2","dcc":"maya","dcc_version":"2025","installed_at":1767225600,"checksum":"ab"})",
       PluginMarker{"1.4.2", "maya", "2025", 1767225600, "ab"}, H::healthy},
      {R"({"plugin_version":"1.0"})", PluginMarker{"1.0", "", "", 0, ""}, H::healthy},
      {"  {\"plugin_version\":\"1.0\",\"extra\":{\"deep\":[1,{\"x\":null}]},\"n\":1.5}\n ",
       PluginMarker{"1.0", "", "", 0, ""}, H::healthy},
      {R"({"plugin_version":""})", PluginMarker{"", "", "", 0, ""}, H::damaged},
      {R"({"plugin_version":1})", none, H::damaged},
      {R"({"dcc":"maya"})", none, H::damaged},
      {R"({"plugin_version":"1.0","installed_at":1.5})", none, H::healthy},
      {R"({"plugin_version":"1.0","installed_at":"17"})", none, H::healthy},
      {R"({"plugin_version":"1.0","installed_at":null})", none, H::healthy},
      {R"({"plugin_version":"1.0","installed_at":1e3})", none, H::healthy},
      {R"({"plugin_version":"1.0","installed_at":9223372036854775808})", none, H::healthy},
      {R"({"plugin_version":"1.0","installed_at":-5})", PluginMarker{"1.0", "", "", -5, ""}, H::healthy},
      {R"({"plugin_version":"1.0","dcc":7})", none, H::healthy},
      {R"({"plugin_version":"1.0","plugin_version":"2.0"})", none, H::healthy},  // the health takes the last
      {R"({"plugin_version":"1.0","plugin_version":""})", none, H::damaged},
      {"\xEF\xBB\xBF{\"plugin_version\":\"1.0\"}", none, H::damaged},
      {R"({"plugin_version":"1.0"} x)", none, H::damaged},
      {R"(["1.0","maya","2025",0,""])", none, H::damaged},
      {"{\"plugin_version\":\"1.0\xFF\"}", none, H::damaged},
      {"", none, H::damaged},
      {"{\"plugin_version\":\"1.", none, H::damaged},  // cut by a crash
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_plugin_marker(c.text), c.marker) << c.text;
    EXPECT_EQ(marker_text_health(c.text), c.health) << c.text;
  }
}

// "missing" means that nothing exists at the path. Once something is there, a folder without a
// marker or a plain file in its place, the answer is "damaged".
TEST(PluginMarkers, FolderHealthOnDisk) {
  pmf::test::DccSandbox box;
  auto& fs = *box.fs;
  EXPECT_EQ(read_marker_version(fs, box.path("none")), FolderHealth::missing);
  box.dir("empty");
  EXPECT_EQ(read_marker_version(fs, box.path("empty")), FolderHealth::damaged);
  EXPECT_FALSE(read_plugin_marker(fs, box.path("empty")));
  box.file("plain-file", "{}");  // a file where the folder should be
  EXPECT_EQ(read_marker_version(fs, box.path("plain-file")), FolderHealth::damaged);
  box.file("ok/pmf_plugin_info.json", R"({"plugin_version":"2"})");
  EXPECT_EQ(read_marker_version(fs, box.path("ok")), FolderHealth::healthy);
  EXPECT_EQ(read_plugin_marker(fs, box.path("ok"))->plugin_version, "2");
}

TEST(PluginMarkers, PrettyFormAndEscapes) {
  // Key order, the two-space indent and the absence of a final newline are all part of the
  // expected bytes. An empty checksum is still written out.
  EXPECT_EQ(serialize_plugin_marker({"1.4.2", "maya", "2025", 1767225600, ""}),
            "{\n  \"plugin_version\": \"1.4.2\",\n  \"dcc\": \"maya\",\n  \"dcc_version\": \"2025\",\n"
            "  \"installed_at\": 1767225600,\n  \"checksum\": \"\"\n}");
  // Quote, backslash and newline come out escaped, while the slash and the two UTF-8 bytes pass
  // through unchanged. The expected text is split into three literals because \xC3\xA9 would not
  // be turned into bytes inside a raw string.
  EXPECT_NE(serialize_plugin_marker({"a\"b\\c/\xC3\xA9\n", "", "", 0, ""})
                .find(R"("plugin_version": "a\"b\\c/)"
                      "\xC3\xA9"
                      R"(\n",)"),
            std::string::npos);
  // A lone 0xFF is not valid UTF-8, so the serializer throws instead of producing a text that the
  // reader would refuse.
  EXPECT_ANY_THROW(serialize_plugin_marker({"\xFF", "", "", 0, ""}));
}

// The file list travels as one more key of the marker, so the plain reader and the health check
// must give the same answers as for a marker without it. read_marker_files is the one that looks
// at the key and tells absent, valid and invalid apart.
TEST(MarkerFiles, TheRecordRoundTripsAndAnythingOddIsInvalid) {
  const std::string a = sha256_hex("A"), b = sha256_hex("B");
  const std::string text = serialize_plugin_marker({"1.0", "maya", "2025", 5, "cc"}, {{"a.py", a}, {"sub/b.mel", b}});
  EXPECT_EQ(parse_plugin_marker(text), (PluginMarker{"1.0", "maya", "2025", 5, "cc"}));
  EXPECT_EQ(marker_text_health(text), FolderHealth::healthy);
  const auto read = read_marker_files(text);
  EXPECT_EQ(read.kind, MarkerFilesRecord::Kind::valid);
  EXPECT_EQ(read.files, (MarkerFiles{{"a.py", a}, {"sub/b.mel", b}}));
  // Taking everything from "files" to the end also pins the closing brace, and shows the list on
  // one line below the indented fields.
  EXPECT_EQ(text.substr(text.find("\n  \"files\"")),
            "\n  \"files\": {\"a.py\":\"" + a + "\",\"sub/b.mel\":\"" + b + "\"}\n}");
  // Without files the marker keeps its old form.
  EXPECT_EQ(serialize_plugin_marker({"1.0", "maya", "2025", 5, "cc"}, {}),
            serialize_plugin_marker({"1.0", "maya", "2025", 5, "cc"}));

  using K = MarkerFilesRecord::Kind;
  // Wraps a "files" value in an otherwise good marker, so that the value alone decides the kind.
  const auto with = [](const std::string& files) { return R"({"plugin_version":"1.0","files":)" + files + "}"; };
  // Text that is not JSON counts as absent, not invalid, and an empty list is valid. A digest must
  // be 64 lowercase hex digits: a.substr(1) has 63, and 64 times 'A' has the length but the wrong
  // case. Paths must be relative with plain parts between single slashes. In the raw literal
  // "a\\b" keeps both backslashes, which JSON decodes to one.
  const struct {
    std::string text;
    K kind;
  } cases[] = {
      {R"({"plugin_version":"1.0"})", K::absent},
      {"not json", K::absent},
      {with("{}"), K::valid},
      {with(R"({"a.py":")" + a + R"("})"), K::valid},
      {with("[]"), K::invalid},
      {with(R"({"a.py":1})"), K::invalid},
      {with(R"({"a.py":")" + a.substr(1) + R"("})"), K::invalid},
      {with(R"({"a.py":")" + std::string(64, 'A') + R"("})"), K::invalid},
      {with(R"({"../a.py":")" + a + R"("})"), K::invalid},
      {with(R"({"/etc/passwd":")" + a + R"("})"), K::invalid},
      {with(R"({"a/./b":")" + a + R"("})"), K::invalid},
      {with(R"({"a//b":")" + a + R"("})"), K::invalid},
      {with(R"({"a\\b":")" + a + R"("})"), K::invalid},
      {with(R"({"C:a":")" + a + R"("})"), K::invalid},
      {with(R"({"":")" + a + R"("})"), K::invalid},
      // Good entries before a bad one: the record is still invalid, and whole.
      {with(R"({"a.py":")" + a + R"(","b.py":"zz"})"), K::invalid},
  };
  for (const auto& c : cases) {
    const auto got = read_marker_files(c.text);
    EXPECT_EQ(got.kind, c.kind) << c.text;
    if (c.kind != K::valid) {
      EXPECT_TRUE(got.files.empty()) << c.text;
    }
  }
}

// With false as last argument folder_matches_files asks whether the recorded files are there; with
// true it also compares their digests. Overwriting a.py with "Z" therefore gives true and then
// false. Files outside the record do not count against the folder.
TEST(MarkerFiles, AFolderMatchesOnlyWithEveryFileWholeAndInPlace) {
  pmf::test::DccSandbox box;
  const MarkerFiles record = {{"a.py", sha256_hex("A")}, {"sub/b.mel", sha256_hex("B")}};
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> change;
    bool present, whole;
  } cases[] = {
      {"as installed", [](const std::filesystem::path&) {}, true, true},
      {"a file more", [&](const std::filesystem::path& d) { box.file(d / "extra.txt", "x"); }, true, true},
      {"a file gone", [](const std::filesystem::path& d) { std::filesystem::remove(d / "sub/b.mel"); }, false, false},
      {"a file damaged", [&](const std::filesystem::path& d) { box.file(d / "a.py", "Z"); }, true, false},
      {"a folder where a file was",
       [](const std::filesystem::path& d) {
         // The name still exists afterwards, but as a folder, so a bare existence check would
         // wrongly pass. The file has to go first, since create_directory does not replace it.
         std::filesystem::remove(d / "a.py");
         std::filesystem::create_directory(d / "a.py");
       },
       false, false},
      {"a link to the same bytes",
       [&](const std::filesystem::path& d) {
         // The target holds the same "B" as the record, so a digest taken through the link would
         // match. The row expects false even without digests: a link does not stand in for the
         // file.
         box.file(d.parent_path() / "outside.mel", "B");
         std::filesystem::remove(d / "sub/b.mel");
         std::filesystem::create_symlink(d.parent_path() / "outside.mel", d / "sub/b.mel");
       },
       false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A numbered parent per row keeps one row's change, outside.mel included, away from the next.
    const auto dir = box.path("case" + std::to_string(n++) + "/pmf");
    pmf::test::make_tree(box, dir, {{"a.py", "A"}, {"sub/b.mel", "B"}});
    c.change(dir);
    EXPECT_EQ(folder_matches_files(dir, record, false), c.present);
    EXPECT_EQ(folder_matches_files(dir, record, true), c.whole);
  }
}

struct WriteMarker : InstallTest {
  std::int64_t make_row(const std::string& version, const std::filesystem::path& dir) {
    // The row starts as planned with time 10, which differs from the 50 the tests pass later.
    return store.ledger_create("maya", "*", version, platform::path_text(dir), 10);
  }
};

// "1.2" and "1.2.0" count as the same version, so the file is left as it is, with its spacing and
// its unknown key, and the ledger takes a copy of those bytes. The 50 passed in becomes
// updated_at.
TEST_F(WriteMarker, SameVersionKeptByteForByte) {
  const auto dir = box.dir("plugin");
  const std::string old =
      "{\"plugin_version\": \"1.2\", \"installed_at\": 5, \"checksum\": \"ab\", \"extra\": {\"k\": 1}}";
  box.file(dir / "pmf_plugin_info.json", old);
  const auto id = make_row("1.2.0", dir);
  EXPECT_TRUE(write_plugin_marker(box.host(), store, row(id), dir, "deferred swap applied", 50));
  EXPECT_EQ(pmf::test::DccSandbox::read(dir / "pmf_plugin_info.json"), old);
  EXPECT_EQ(row(id).state, state::LedgerState::installed);
  EXPECT_EQ(row(id).marker_json, old);
  EXPECT_EQ(scalar("SELECT updated_at FROM plugin_install_ledger"), 50);
}

TEST_F(WriteMarker, AnotherVersionIsReplaced) {
  const auto dir = box.dir("plugin");
  box.file(dir / "pmf_plugin_info.json", R"({"plugin_version":"1.1","checksum":"ab","extra":1})");
  // The clock differs from the 50 passed in, which shows that installed_at is taken from the
  // clock. The fresh marker is built from the row, so the old checksum and the extra key are gone.
  box.clock->set_unix(777);
  const auto id = make_row("1.2", dir);
  EXPECT_TRUE(write_plugin_marker(box.host(), store, row(id), dir, "note", 50));
  const std::string fresh = serialize_plugin_marker({"1.2", "maya", "*", 777, ""});
  EXPECT_EQ(pmf::test::DccSandbox::read(dir / "pmf_plugin_info.json"), fresh);
  EXPECT_EQ(row(id).marker_json, fresh);
}

// The writer does not create the folder, so the write fails with ENOENT. The row turns failed, and
// the same text goes to last_error and the log.
TEST_F(WriteMarker, AMissingFolderFailsTheRow) {
  pmf::testing::LogCapture log;
  const auto dir = box.path("gone");
  const auto id = make_row("1.2", dir);
  EXPECT_FALSE(write_plugin_marker(box.host(), store, row(id), dir, "note", 50));
  const std::string path = (dir / "pmf_plugin_info.json").string();
  const std::string msg = "plugin files are in place but the marker could not be written: write " + path +
                          ": No such file or directory — click Install or Repair";
  EXPECT_EQ(row(id).state, state::LedgerState::failed);
  EXPECT_EQ(row(id).last_error, msg);
  EXPECT_TRUE(log.has(msg));
}

TEST_F(WriteMarker, ALedgerWriteThatFailsKeepsTheRowsState) {
  pmf::testing::LogCapture log;
  const auto dir = box.dir("plugin");
  const auto id = make_row("1.2", dir);
  // The trigger comes after make_row and blocks updates alone, so row(id) can still be read. ABORT
  // undoes the refused statement, which leaves the row planned although the marker has been
  // written.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON plugin_install_ledger BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_FALSE(write_plugin_marker(box.host(), store, row(id), dir, "deferred swap applied", 50));
  EXPECT_TRUE(std::filesystem::exists(dir / "pmf_plugin_info.json"));  // the marker stays on disk
  EXPECT_EQ(row(id).state, state::LedgerState::planned);
  EXPECT_TRUE(log.has("deferred swap applied on disk but the ledger write failed; will re-record at the next scan"));
}
