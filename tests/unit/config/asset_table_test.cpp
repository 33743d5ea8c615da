/*
 * Checks how request paths become page files, from decoding the path through the perfect-hash
 * lookup and Brotli decompression to the policy sent with HTML. Tables come from small bundles
 * built in memory or from the fixture page, so expected bytes and hashes can be worked out from
 * the sources. resolve_request normalizes a path and walks a chain of fallback keys, while
 * AssetTable::get takes an exact key and answers nothing when the stream doesn't decode.
 * serve_request adds the MIME type and, for HTML, the completed policy.
 */
#include "config/asset_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bundle.hpp"
#include "log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using pmf::config::AssetBytes;
using pmf::config::AssetTable;
using pmf::config::PhfEntry;
using pmf::config::test::LogLevel;
using pmf::embed::AssetBundle;
using pmf::embed::InputFile;

const fs::path kFixturePage = fs::path(PMF_SOURCE_DIR) / "tests/fixtures/page";

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string text(const std::vector<unsigned char>& bytes) { return {bytes.begin(), bytes.end()}; }

AssetBundle fixture_bundle() { return pmf::embed::bundle_folder(kFixturePage, 5); }

// A page with a route folder of its own and a file name that needs escaping.
AssetBundle routed_bundle() {
  // "/docs/index.html" and "/about.html" exist so that the two middle fallbacks have something to
  // hit; the fixture page reaches only its root index in the cases below.
  return pmf::embed::bundle_files({{"/index.html", "<html>root</html>"},
                                   {"/docs/index.html", "<html>docs</html>"},
                                   {"/about.html", "<html>about</html>"},
                                   {"/assets/a b+\xC3\xA9.txt", "spaced"},
                                   {"/assets/app-12345678.js", "console.log(1)"}},
                                  5);
}

TEST(AssetTable, RequestPathsResolveThroughTheFallbackChain) {
  const AssetBundle page = fixture_bundle();
  const AssetBundle routed = routed_bundle();
  // The order tried is the key itself, the key with ".html", the key with "/index.html", and last
  // the root index. "/docs" misses twice and hits "/docs/index.html", while "/about" hits on its
  // second try. A missing script such as "/assets/x.js" also ends at the root index, and so does a
  // path in the wrong case. A plus sign stays a plus and is not read as a space.
  struct Case {
    const AssetBundle* bundle;
    std::string path;
    std::string key;
  } cases[] = {
      {&page, "/index.html", "/index.html"},
      {&page, "/", "/index.html"},
      {&page, "", "/index.html"},
      {&page, "/index", "/index.html"},
      {&page, "/index.html/", "/index.html"},
      {&page, "/assets/main-5f0c2a9e.js", "/assets/main-5f0c2a9e.js"},
      {&page, "/assets/main%2D5f0c2a9e.js", "/assets/main-5f0c2a9e.js"},
      {&page, "%2Fassets%2Fmain-5f0c2a9e.js", "/assets/main-5f0c2a9e.js"},
      {&page, "/assets//main-5f0c2a9e.js", "/assets/main-5f0c2a9e.js"},
      {&page, "/jobs", "/index.html"},
      {&page, "/jobs/12", "/index.html"},
      {&page, "/settings/", "/index.html"},
      {&page, "/assets/x.js", "/index.html"},
      {&page, "/ASSETS/MAIN-5F0C2A9E.JS", "/index.html"},
      {&page, "/Index.html", "/index.html"},
      {&routed, "/docs", "/docs/index.html"},
      {&routed, "/docs/", "/docs/index.html"},
      {&routed, "/about", "/about.html"},
      {&routed, "/assets/a b+\xC3\xA9.txt", "/assets/a b+\xC3\xA9.txt"},
      {&routed, "/assets/a%20b%2B%C3%A9.txt", "/assets/a b+\xC3\xA9.txt"},
      {&routed, "/assets/a%20b+%c3%a9.txt", "/assets/a b+\xC3\xA9.txt"},
  };
  for (const auto& c : cases) {
    const auto got = pmf::config::resolve_request(c.bundle->table(), c.path);
    // Fatal, since the result is dereferenced on the next line.
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->key, c.key) << c.path;
  }
  // The bytes are the file's own.
  const auto js = pmf::config::resolve_request(page.table(), "/assets/main-5f0c2a9e.js");
  EXPECT_EQ(text(js->bytes), read_file(kFixturePage / "assets/main-5f0c2a9e.js"));
  const auto index = pmf::config::resolve_request(page.table(), "/jobs/12");
  EXPECT_EQ(text(index->bytes), read_file(kFixturePage / "index.html"));
}

TEST(AssetTable, PathDecodingToKeys) {
  // Escapes are decoded before the path is split, so "%2F" acts as a separator. Empty and "."
  // segments and trailing slashes then drop out, and an empty path means the index page.
  // Incomplete or non-hex escapes stay as written, while decoded bytes that aren't valid UTF-8
  // become U+FFFD (EF BF BD).
  const std::pair<std::string, std::string> cases[] = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"//", "/index.html"},
      {"/a%20b", "/a b"},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/%FF", "/\xEF\xBF\xBD"},
      {"/%E2%82", "/\xEF\xBF\xBD"},  // cut three-byte sequence: one replacement
      {"/%E2%82x",
       "/\xEF\xBF\xBD"
       "x"},
      {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong form: each byte replaced
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"/%zz", "/%zz"},
      {"/%4", "/%4"},
      {"/x%2Fy", "/x/y"},
      {"/a/./b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a/b//", "/a/b"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(pmf::config::asset_key_for_path(path), key) << path;
}

TEST(AssetTable, EachFallbackWritesItsDebugLine) {
  const AssetBundle page = fixture_bundle();
  // Has to exist before the request, since it records only from its construction on.
  pmf::config::test::LogCapture log;
  ASSERT_TRUE(pmf::config::resolve_request(page.table(), "/jobs"));
  // Each miss logs the key tried next, so a path that falls through the whole chain leaves three
  // lines. The last one names index.html without a leading slash.
  const std::vector<std::pair<LogLevel, std::string>> want = {
      {LogLevel::debug, "Asset `/jobs` not found; fallback to /jobs.html"},
      {LogLevel::debug, "Asset `/jobs` not found; fallback to /jobs/index.html"},
      {LogLevel::debug, "Asset `/jobs` not found; fallback to index.html"},
  };
  EXPECT_EQ(log.lines(), want);

  // The captured lines are shared and keep growing, so they are emptied before each further
  // request.
  pmf::config::test::captured_lines().clear();
  ASSERT_TRUE(pmf::config::resolve_request(page.table(), "/index"));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].second, "Asset `/index` not found; fallback to /index.html");

  pmf::config::test::captured_lines().clear();
  ASSERT_TRUE(pmf::config::resolve_request(page.table(), "/"));
  // "/" becomes "/index.html" while the path is decoded, so the first lookup hits and no fallback
  // is logged.
  EXPECT_TRUE(log.lines().empty());
}

// get() does no normalizing: a missing slash, another case or a trailing space is a miss. Cleaning
// up the path is the work of resolve_request.
TEST(AssetTable, LookupIsExactAndCaseSensitive) {
  const AssetBundle page = fixture_bundle();
  const AssetTable t = page.table();
  EXPECT_TRUE(t.get("/index.html"));
  EXPECT_FALSE(t.get("/INDEX.HTML"));
  EXPECT_FALSE(t.get("index.html"));
  EXPECT_FALSE(t.get("/index.html "));
  EXPECT_FALSE(t.get("/index.htm"));
  EXPECT_FALSE(t.get(""));
}

// The same layout over altered compressed bytes.
struct Tampered {
  // Holds the altered streams that the entries are built from, so it must stay alive as long as
  // the table is used.
  std::vector<std::vector<unsigned char>> data;
  std::vector<PhfEntry<AssetBytes>> entries;
  AssetTable table;
};

Tampered tamper(const AssetBundle& b, const std::string& key,
                const std::function<void(std::vector<unsigned char>&)>& change) {
  Tampered t;
  for (const auto& f : b.files) {
    // The change is made to a copy, so the bundle stays intact. A key that matches no file leaves
    // every stream as it was.
    t.data.push_back(f.compressed);
    if (f.key == key) change(t.data.back());
  }
  for (std::size_t i = 0; i < b.files.size(); ++i) t.entries.push_back({b.files[i].key, t.data[i]});
  // The hash layout is reused and only the entries are swapped, so the entries must keep the order
  // of b.files; otherwise lookups would land on the wrong slot.
  t.table = b.table();
  t.table.assets.entries = t.entries;
  return t;
}

TEST(AssetTable, CutOrMalformedStreamAnswersNothingAndFallsBack) {
  const AssetBundle page = fixture_bundle();
  const std::string key = "/assets/main-5f0c2a9e.js";
  const auto cut = tamper(page, key, [](auto& d) { d.resize(d.size() / 2); });
  EXPECT_FALSE(cut.table.get(key));
  // A stream that doesn't decode is treated like a missing file, so the request goes on down the
  // chain to the index page.
  auto r = pmf::config::resolve_request(cut.table, key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key, "/index.html");

  const auto garbage = tamper(page, key, [](auto& d) { std::fill(d.begin(), d.end(), 0xff); });
  EXPECT_FALSE(garbage.table.get(key));
  EXPECT_EQ(pmf::config::resolve_request(garbage.table, key)->key, "/index.html");

  // Without a readable index page the request fails.
  const auto no_index = tamper(page, "/index.html", [](auto& d) { d.clear(); });
  // The chain for "/jobs" ends at "/index.html", whose stream is now empty, so there is nothing
  // left to answer with.
  EXPECT_FALSE(pmf::config::resolve_request(no_index.table, "/jobs"));
}

TEST(AssetTable, BrotliStreamsOfManyPiecesDecodeWholeAndEveryCutFails) {
  // The fixed seed gives the same text, and so the same cut positions, on every run.
  std::mt19937 rng(3);
  std::string big;
  // Poorly compressible, so the stream spans many 4096-byte pieces.
  for (int i = 0; i < 40000; ++i) big.push_back(static_cast<char>('a' + rng() % 26));
  const AssetBundle b = pmf::embed::bundle_files({{"/big.txt", big}, {"/empty.txt", ""}, {"/index.html", "x"}}, 5);
  const AssetTable t = b.table();
  const auto whole = t.get("/big.txt");
  ASSERT_TRUE(whole);
  EXPECT_EQ(text(*whole), big);
  const auto empty = t.get("/empty.txt");
  // An empty file is found and has zero bytes, which is not the same as an absent one.
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  const auto& stream =
      std::find_if(b.files.begin(), b.files.end(), [](auto& f) { return f.key == "/big.txt"; })->compressed;
  // Guards the test itself: if the text compressed to less than this, the cuts below would no
  // longer cross several piece boundaries.
  ASSERT_GT(stream.size(), 3 * 4096u);
  // Tries each length up to 8192, which covers the first two boundaries byte by byte, then every
  // seventh to save time. The check after the loop adds the cut that lacks just the last byte,
  // which the steps of seven could miss.
  for (std::size_t cut = 0; cut < stream.size(); cut += (cut < 8192 ? 1 : 7)) {
    EXPECT_FALSE(pmf::config::brotli_decompress(AssetBytes(stream.data(), cut))) << cut;
  }
  EXPECT_FALSE(pmf::config::brotli_decompress(AssetBytes(stream.data(), stream.size() - 1)));
}

TEST(AssetTable, ScriptHashesOfEveryScriptSortedWithRepeats) {
  const AssetBundle page = fixture_bundle();
  const AssetTable t = page.table();
  ASSERT_EQ(t.script_hashes.size(), 3u);  // three .js files, the .css not among them
  const std::string greet = pmf::embed::csp_sha256(read_file(kFixturePage / "assets/greet-0b8e61d2.js"));
  const std::string main = pmf::embed::csp_sha256(read_file(kFixturePage / "assets/main-5f0c2a9e.js"));
  // Two of the three scripts have the same content, so the same hash is expected twice: there is
  // one record per file, not per distinct hash.
  std::vector<std::string> want = {greet, greet, main};
  std::sort(want.begin(), want.end());
  std::vector<std::string> got;
  for (const auto& h : t.script_hashes) {
    EXPECT_EQ(h.kind, pmf::config::CspHashKind::script);
    // Eight characters of 'sha256- with its opening quote, 44 of base64 for the 32-byte digest,
    // and the closing quote make 53.
    EXPECT_EQ(h.text.size(), 53u);
    got.emplace_back(h.text);
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(pmf::embed::csp_sha256(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");

  // The index page has no inline script: its query is the list alone.
  EXPECT_EQ(t.csp_hashes("/index.html").size(), 3u);
  EXPECT_EQ(t.csp_hashes("/assets/main-5f0c2a9e.js").size(), 3u);
}

TEST(AssetTable, InlineScriptsOfAPageJoinItsHashQuery) {
  const std::string html =
      "<html><head><script type=\"module\" src=\"/assets/app-12345678.js\"></script>"
      "<SCRIPT>window.a=1</SCRIPT></head><body><script>\nwindow.b=2\n</script></body></html>";
  // A script with a src attribute isn't inline, and tag names match in either case. The newlines
  // around the body are kept because a browser hashes the exact text between the tags.
  EXPECT_EQ(pmf::embed::inline_scripts(html), (std::vector<std::string>{"window.a=1", "\nwindow.b=2\n"}));
  const AssetBundle b = pmf::embed::bundle_files(
      {{"/index.html", html}, {"/plain.html", "<p>no script</p>"}, {"/assets/app-12345678.js", "1"}}, 5);
  const auto hashes = b.table().csp_hashes("/index.html");
  // One hash for the script file and two for the page's inline scripts.
  ASSERT_EQ(hashes.size(), 3u);
  // The hashes of script files come first, and the page's own follow in sorted order, not in
  // document order.
  EXPECT_EQ(hashes[0].text, pmf::embed::csp_sha256("1"));
  std::vector<std::string> own = {std::string(hashes[1].text), std::string(hashes[2].text)};
  std::vector<std::string> want = {pmf::embed::csp_sha256("window.a=1"), pmf::embed::csp_sha256("\nwindow.b=2\n")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(own, want);
  EXPECT_EQ(b.table().csp_hashes("/plain.html").size(), 1u);
}

TEST(AssetTable, HtmlIsServedWithTheCompletedPolicy) {
  const AssetBundle page = fixture_bundle();
  const std::string policy = "default-src 'self'; script-src 'self'; img-src 'self'";
  const std::vector<std::string> nonces = {"n0nce"};
  // The type comes from the file that was found: "/jobs" has no extension but resolves to the
  // index page and is served as HTML.
  const auto html = pmf::config::serve_request(page.table(), "/jobs", policy, nonces);
  ASSERT_TRUE(html);
  EXPECT_EQ(html->mime_type, "text/html");
  ASSERT_TRUE(html->csp);
  // The additions belong inside script-src, after its existing sources and before the semicolon:
  // hashes in table order, then the nonce.
  std::string want = "default-src 'self'; script-src 'self'";
  for (const auto& h : page.table().script_hashes) want.append(" ").append(h.text);
  want.append(" 'nonce-n0nce'; img-src 'self'");
  EXPECT_EQ(*html->csp, want);

  const auto js = pmf::config::serve_request(page.table(), "/assets/main-5f0c2a9e.js", policy, nonces);
  ASSERT_TRUE(js);
  EXPECT_EQ(js->mime_type, "text/javascript");
  EXPECT_FALSE(js->csp);
}

}  // namespace
