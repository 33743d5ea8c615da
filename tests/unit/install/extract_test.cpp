// Unpacking plug-in bundles: one table of archives, each written by the
// crafting writer, unpacked into a staging folder of a private root. After
// a refusal nothing may exist outside the staging folder, and after a name
// or root refusal not even the staging folder.
#include "dcc/install/extract.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "dcc/install/bundle_names.hpp"
#include "install_fixture.hpp"
#include "support/zip_craft.hpp"
#include "util/digest.hpp"
#include "util/error.hpp"

using namespace pmf;
using namespace pmf::util;
using namespace pmf::dcc;
using namespace pmf::dcc::install;
using pmf::test::DccSandbox;
using pmf::test::ZipCraft;
using Tree = std::map<std::string, std::string>;
namespace fs = std::filesystem;

namespace {

using H = ZipCraft::Header;

// The one-byte default gives entries whose names alone matter some content; cases that check what
// was written pass their own data.
H file(std::string name, std::string data = "x") { return H{std::move(name), std::move(data)}; }
// The caller supplies the trailing slash; without it this is an empty file, not a folder.
H folder(std::string name) { return H{std::move(name), ""}; }

// Entries keep the order of the list, and that order is the index in messages: the second element
// is the one reported as "entry 1".
std::string archive_of(std::initializer_list<H> entries) {
  ZipCraft z;
  for (const auto& e : entries) z.entry(e);
  return z.finish();
}

// Every path below `root` that is not the archive or inside `staging`.
std::vector<std::string> outside(const fs::path& root, const fs::path& archive, const fs::path& staging) {
  // An empty result means nothing strayed. Paths are relative to `root`, so a failure shows where
  // the file landed.
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    if (p == archive || p == staging) {
      // Without this the walk would descend into the staging folder and report each file unpacked
      // there as a stray.
      if (p == staging) it.disable_recursion_pending();
      continue;
    }
    // An empty folder has no files to give it away, so it is listed itself. symlink_status does
    // not follow links, so a link to a folder is reported as a stray too.
    if (fs::is_directory(fs::symlink_status(p)) && !fs::is_empty(p)) continue;  // its files are listed
    out.push_back(fs::relative(p, root).string());
  }
  return out;
}

// After a refusal the table asserts just `nothing`, by checking that the staging folder is absent.
// `staging_only` leaves its presence and content open, since a late failure may come after some
// files were written.
enum class Leaves { nothing, staging_only, tree };

// `archive` is a function, so the bytes are built when the case runs. `root` is the folder the
// bundle must be wrapped in; nullopt means the entries are taken as they stand. `error` is matched
// as a substring, so a case can name the distinctive part of a long message.
struct Case {
  const char* what;
  std::function<std::string()> archive;
  std::optional<std::string> root;
  const char* error;  // a text the failure holds; null: success
  Leaves leaves;      // after a refusal: nothing at all, or a staging folder (maybe partial)
  Tree want = {};     // after success
};

// The disk is read after the call whether it threw or not, so a refusal can be checked for its
// traces as well as its message. An empty `error` stands for success.
struct Outcome {
  std::string error;
  Tree tree;
  std::vector<std::string> stray;
  bool staging_exists = false;
};

// Runs one extraction in `box` and turns an exception into text, so callers can inspect both the
// message and the disk. `prepare` runs after the archive is written and before extraction; it gets
// the staging path, which does not exist yet, and can plant files, folders or links there.
Outcome unpack(const DccSandbox& box, const std::string& bytes, const std::optional<std::string>& root,
               const std::function<void(const fs::path&)>& prepare = {}, const ExtractLimits& limits = {}) {
  const fs::path work = box.dir("work");
  const fs::path archive = box.file(work / "bundle.zip", bytes);
  const fs::path staging = work / ".pmf.staging";
  if (prepare) prepare(staging);
  Outcome r;
  try {
    extract_plugin_bundle(archive, staging, root, limits);
  } catch (const std::exception& e) {
    r.error = error_chain_text(e);
  }
  r.staging_exists = fs::exists(staging);
  r.tree = pmf::test::tree_of(staging);
  r.stray = outside(work, archive, staging);
  return r;
}

const std::string kMaya = "PloverManticSubmit-maya";

// The numbers are a local header's 30 fixed bytes, the 5 of the name and the 2 of data: 37 bytes
// of b.txt's local record, cut off before the directory that finish() adds. They sit behind "aa"
// in a.txt's data, so b.txt's header starts at a + 37 while a.txt's 41 bytes of data run on past
// it.
std::string crafted_overlap() {
  // The second local header lies inside the first entry's data.
  ZipCraft inner;
  inner.local(file("b.txt", "bb"));
  const std::string b_bytes = inner.finish().substr(0, 30 + 5 + 2);
  ZipCraft z;
  const auto a = z.local(file("a.txt", "aa" + b_bytes + "aa"));
  z.central(file("a.txt", "aa" + b_bytes + "aa"), a);
  z.central(file("b.txt", "bb"), a + 30 + 5 + 2);
  return z.finish();
}

// A reader that follows just the central directory would never notice evil.py, so the refusal
// depends on looking at the local headers as well.
std::string crafted_hidden() {
  ZipCraft z;
  z.entry(file("a.txt", "listed"));
  z.local(file("evil.py", "hidden"));  // no central record names it
  return z.finish();
}

// The names are byte for byte equal, which gives a different message from names that merely land
// on the same path, such as Doc.txt and doc.TXT.
std::string crafted_twice() {
  ZipCraft z;
  z.entry(file("a.txt", "one"));
  z.entry(file("a.txt", "two"));
  return z.finish();
}

// The central record points at the offset of a local header with another name, so the name that is
// checked and the name that is unpacked could differ.
std::string crafted_disagree_name() {
  ZipCraft z;
  const auto at = z.local(file("safe.txt", "x"));
  z.central(file("other.txt", "x"), at);
  return z.finish();
}

// The CRC is overridden in the central copy alone; the local header keeps the one for "x", so the
// two disagree while names and sizes match.
std::string crafted_disagree_crc() {
  ZipCraft z;
  const auto at = z.local(file("a.txt", "x"));
  H central = file("a.txt", "x");
  central.crc = 1234;
  z.central(central, at);
  return z.finish();
}

// Since the same header is written in both places, comparing the two finds nothing; the refusal
// has to come from comparing the data's end with the start of the directory.
std::string crafted_into_directory() {
  // Both headers agree on 4000 bytes, but two are there before the directory.
  H big = file("a.txt", "xy");
  big.compressed_size = big.size = 4000;
  ZipCraft z;
  z.central(big, z.local(big));
  return z.finish();
}

// The plain header name would pass every name check; the extra field carries a second name that
// climbs out of the folder. Carrying the field is enough for a refusal, whichever name a reader
// would prefer.
std::string with_unicode_path() {
  ZipCraft z;
  H h = file("plain.txt", "x");
  h.extra.push_back(ZipCraft::unicode_path("plain.txt", "../escaped.txt"));
  z.entry(h);
  return z.finish();
}

// The mode is the Unix symlink type with permissions 0777, and the entry's data is the link's
// target.
std::string symlink_entry() {
  ZipCraft z;
  z.entry(file("link", "/etc/passwd"), 0120777);
  return z.finish();
}

// One bit of the CRC is flipped before the entry is written, so both headers agree and the header
// checks pass. The mismatch shows when the data is inflated, by which time good.txt may be on
// disk; hence `staging_only` in the table.
std::string bad_crc() {
  ZipCraft z;
  z.entry(file("good.txt", "fine"));
  H h = ZipCraft::deflated_header("broken.txt", std::string(5000, 'q'));
  h.crc = *h.crc ^ 1;
  z.entry(h);
  return z.finish();
}

}  // namespace

TEST(Extraction, OneTableOfBundles) {
  // A path component may hold 255 UTF-16 units, so these two names sit on either side of the
  // limit.
  const std::string long255(255, 'n'), long256(256, 'n');
  std::string emoji128;  // 128 characters of two UTF-16 units each
  // Each round adds one character of four UTF-8 bytes and two UTF-16 units: 128 characters make
  // 256 units, one too many. A limit that counted characters would let this name through.
  for (int i = 0; i < 128; ++i) emoji128 += "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"contents of the root folder",
       [&] {
         // The root is stripped: `scripts/b.mel` under it lands directly in staging, and the
         // root's own folder entry leaves nothing behind.
         return archive_of({folder(kMaya + "/"), file(kMaya + "/a.py", "A"), file(kMaya + "/scripts/b.mel", "B")});
       },
       kMaya,
       nullptr,
       Leaves::tree,
       {{"a.py", "A"}, {"scripts/b.mel", "B"}}},
      {"a root without its own folder entry",
       [&] { return archive_of({file(kMaya + "/a.py", "A")}); },
       kMaya,
       nullptr,
       Leaves::tree,
       {{"a.py", "A"}}},
      {"a top-level file beside the root",
       [&] {
         return archive_of({file(kMaya + "/a.py"), file("readme.txt")});
       },
       kMaya,
       "expected the bundle to be wrapped in a single PloverManticSubmit-maya directory, but the archive has no single "
       "root",
       Leaves::nothing},
      {"the root in another case", [&] { return archive_of({file("PloverManticSubmit-Maya/a.py")}); }, kMaya,
       "bundle root is PloverManticSubmit-Maya, expected PloverManticSubmit-maya — the archive was rebuilt under a "
       "different name",
       Leaves::nothing},
      {"empty with a root", [] { return ZipCraft().finish(); }, kMaya, "has no single root", Leaves::nothing},
      {"empty without a root", [] { return ZipCraft().finish(); }, std::nullopt, nullptr, Leaves::tree, {}},
      {"only the root's own entry",
       [&] { return archive_of({folder(kMaya + "/")}); },
       kMaya,
       nullptr,
       Leaves::tree,
       {}},
      {"a/./b and dir//file",
       [] {
         // `.` and empty components are dropped rather than refused, unlike `..`.
         return archive_of({file("a/./b", "1"), file("dir//file", "2")});
       },
       std::nullopt,
       nullptr,
       Leaves::tree,
       {{"a/b", "1"}, {"dir/file", "2"}}},
      {"a deflated entry",
       [] {
         ZipCraft z;
         z.entry(ZipCraft::deflated_header("big.txt", std::string(100'000, 'w')));
         return z.finish();
       },
       std::nullopt,
       nullptr,
       Leaves::tree,
       {{"big.txt", std::string(100'000, 'w')}}},
      {"a code page 437 name",
       [] { return archive_of({file("men\x81.txt", "cp")}); },
       std::nullopt,
       nullptr,
       Leaves::tree,
       {{"men\xC3\xBC.txt", "cp"}}},
      {"COM0 and COM10 pass",
       [] {
         // The reserved device names are COM1 to COM9, so a digit 0 or a second digit makes an
         // ordinary name. COM3.txt is refused in the test of unsafe names.
         return archive_of({file("COM0"), file("com10.txt")});
       },
       std::nullopt,
       nullptr,
       Leaves::tree,
       {{"COM0", "x"}, {"com10.txt", "x"}}},
      {"a component of 255 units",
       [&] { return archive_of({file(long255)}); },
       std::nullopt,
       nullptr,
       Leaves::tree,
       {{long255, "x"}}},
      {"a zip64 end record",
       [] {
         ZipCraft z;
         z.entry(file("z.txt", "64"));
         return z.finish(true);
       },
       std::nullopt,
       nullptr,
       Leaves::tree,
       {{"z.txt", "64"}}},
      {"a component of 256 units", [&] { return archive_of({file(long256)}); }, std::nullopt, "unsafe path: entry 0",
       Leaves::nothing},
      {"128 characters beyond the basic plane", [&] { return archive_of({file(emoji128)}); }, std::nullopt,
       "unsafe path", Leaves::nothing},
      {"Doc.txt and doc.TXT",
       [] {
         // Distinct names on a case-sensitive disk, but one file on a case-insensitive one, so the
         // later entry is refused everywhere.
         return archive_of({file("Doc.txt"), file("doc.TXT")});
       },
       std::nullopt, "entry 1 (doc.TXT) lands on the same path as an earlier entry", Leaves::nothing},
      {"a/b and a\\b",
       [] {
         // A backslash separates components just as a slash does, so both names clean to the same
         // path.
         return archive_of({file("a/b"), file("a\\b")});
       },
       std::nullopt, "entry 1 (a\\b) lands on", Leaves::nothing},
      {"a folder x/ beside a file x",
       [] {
         // The trailing slash is not part of the cleaned path, so a folder and a file of one name
         // collide.
         return archive_of({folder("x/"), file("x")});
       },
       std::nullopt, "entry 1 (x) lands on", Leaves::nothing},
      {"a symlink mode", symlink_entry, std::nullopt, "entry 0 (link) is a symlink", Leaves::nothing},
      {"a Unicode Path field", with_unicode_path, std::nullopt, "entry 0 (plain.txt) carries a UnicodePath field",
       Leaves::nothing},
      {"overlapping entries", crafted_overlap, std::nullopt,
       "zip local and central headers disagree: the data of two entries overlaps", Leaves::nothing},
      {"a hidden local header", crafted_hidden, std::nullopt,
       "zip local and central headers disagree: a local header at offset", Leaves::nothing},
      {"a name listed twice", crafted_twice, std::nullopt, "entries 0 and 1 carry the same name", Leaves::nothing},
      {"local and central names differ", crafted_disagree_name, std::nullopt, "the local header names another file",
       Leaves::nothing},
      {"local and central CRCs differ", crafted_disagree_crc, std::nullopt, "local and central sizes or CRC differ",
       Leaves::nothing},
      {"data reaching into the directory", crafted_into_directory, std::nullopt,
       "its data reaches into the central directory", Leaves::nothing},
      {"not an archive", [] { return std::string("just text, no end record"); }, std::nullopt, "read zip archive",
       Leaves::nothing},
      {"a bad CRC", bad_crc, std::nullopt, "CRC", Leaves::staging_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sandbox for each case keeps one case's staging folder from passing for another's.
    DccSandbox box;
    const Outcome r = unpack(box, c.archive(), c.root);
    // The message is evaluated just when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(r.stray.empty()) << r.stray.front();
    if (!c.error) {
      EXPECT_EQ(r.error, "");
      EXPECT_TRUE(r.staging_exists);
      EXPECT_EQ(r.tree, c.want);
      continue;
    }
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    if (c.leaves == Leaves::nothing) {
      EXPECT_FALSE(r.staging_exists);
    }
  }
}

TEST(Extraction, UnsafeNamesAreRefusedBeforeAnythingIsWritten) {
  // Covers parent steps, roots, drives, device names in either case and with extensions, trailing
  // dots and spaces, control characters and reserved punctuation. LPT with a superscript one
  // counts as a device name. The literal with \x07 is split because the escape would otherwise
  // take in the b.
  for (const char* name : {"../x", "/x", "\\x", "C:x", "a/../b", "con.txt", "Aux", "LPT\xC2\xB9", "name.", "name ",
                           "a\x07"
                           "b",
                           "nul.tar.gz", "CONOUT$", "ok/COM3.txt", "a|b", "q?", "st\"ar"}) {
    SCOPED_TRACE(name);
    DccSandbox box;
    const Outcome r = unpack(box, archive_of({file("first.txt"), file(name)}), std::nullopt);
    EXPECT_NE(r.error.find("unsafe path: entry 1"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("has a root, drive or `..`, or this OS cannot hold that name"), std::string::npos);
    EXPECT_FALSE(r.staging_exists);
    EXPECT_TRUE(r.stray.empty());
  }
}

// The link's target lies outside `work`, where the stray check does not look, so the test checks
// that folder itself. The archive's names are harmless; the danger is in what already stands in
// staging.
TEST(Extraction, NothingIsWrittenThroughALinkUnderTheStagingFolder) {
  DccSandbox box;
  const fs::path elsewhere = box.dir("elsewhere");
  fs::path link;
  const Outcome r = unpack(box, archive_of({file("top.txt", "t"), file("sub/file.txt", "evil")}), std::nullopt,
                           [&](const fs::path& staging) {
                             fs::create_directories(staging);
                             // Set here because the path is known once unpack() has made its
                             // folders; the expected message below needs it.
                             link = staging / "sub";
                             fs::create_directory_symlink(elsewhere, link);
                           });
  EXPECT_EQ(r.error, "zip-slip: " + link.string() + " is a symlink under the target");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(DccSandbox::read(link.parent_path() / "top.txt"), "t");  // written before it, and left
}

// An existing staging folder is accepted, and a file in it is overwritten, but a folder is not
// removed to make room for a file.
TEST(Extraction, AFileInPlaceIsReplacedAndAFolderInTheWayFails) {
  DccSandbox box;
  Outcome r = unpack(box, archive_of({file("a.txt", "new")}), std::nullopt, [](const fs::path& staging) {
    fs::create_directories(staging);
    std::ofstream(staging / "a.txt") << "old";
  });
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.tree, (Tree{{"a.txt", "new"}}));
  // The first sandbox already holds a staging folder with a file a.txt, so the second half starts
  // in its own.
  DccSandbox box2;
  r = unpack(box2, archive_of({file("a.txt", "new")}), std::nullopt,
             [](const fs::path& staging) { fs::create_directories(staging / "a.txt"); });
  EXPECT_NE(r.error.find("create " + (box2.path("work") / ".pmf.staging" / "a.txt").string()), std::string::npos)
      << r.error;
}

// Bytes a compressor cannot shrink.
std::string noise(std::size_t n, unsigned seed) {
  // A xorshift generator: the same seed gives the same bytes on each run. Its state must not be
  // zero, or it would stay there and yield nothing but zeros; the small seeds used here start it
  // elsewhere.
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::uint64_t bytes_below(const fs::path& dir) {
  std::uint64_t n = 0;
  // A refusal on the headers leaves no staging folder, and iterating over a missing one would
  // throw.
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

TEST(Extraction, ExpansionBeyondTheLimitsIsRefused) {
  constexpr std::uint64_t MiB = 1 << 20;
  // At most 8 MiB in total and 100 times the packed size, small enough to cross both limits
  // quickly.
  const ExtractLimits small{8 * MiB, 100};
  const auto deflated = [](std::initializer_list<std::pair<const char*, std::size_t>> zeros) {
    ZipCraft z;
    for (const auto& [name, n] : zeros) z.entry(ZipCraft::deflated_header(name, std::string(n, '\0')));
    return z.finish();
  };
  // A header that declares 1000 bytes over data that inflates to 4 MiB.
  const auto lying = [] {
    // Both headers carry the false size, so they agree with each other, and 1000 bytes breaks
    // neither limit. The lie comes out while inflating.
    H h = ZipCraft::deflated_header("small.bin", std::string(4 * MiB, '\0'));
    h.size = 1000;
    ZipCraft z;
    z.entry(file("first.txt", "1"));
    z.entry(h);
    return z.finish();
  };
  const auto honest = [](std::size_t total, std::size_t parts) {
    ZipCraft z;
    // Each part has its own seed so that no two repeat. `total` must divide evenly by `parts`, or
    // the sum falls short: 8 MiB in 4 parts is 2 MiB each, exactly the limit.
    for (std::size_t i = 0; i < parts; ++i) z.entry(file("part" + std::to_string(i), noise(total / parts, i + 1)));
    return z.finish();
  };
  const struct {
    const char* what;
    std::function<std::string()> archive;
    ExtractLimits limits;
    const char* error;  // null: it unpacks
  } cases[] = {
      {"a bomb past the total",
       [&] {
         return deflated({{"zeros.bin", 16 * MiB}});
       },
       small, "the plug-in bundle declares 16777216 bytes, more than the limit of 8388608 bytes — it was refused"},
      {"its parts summed",
       [&] {
         // Each part fits in 8 MiB alone; 5 + 5 MiB is 10485760 bytes, so the limit has to apply
         // to the sum.
         return deflated({{"a", 5 * MiB}, {"b", 5 * MiB}});
       },
       small, "declares 10485760 bytes, more than the limit"},
      {"under the total, past the ratio",
       [&] {
         // Half the total limit, but zeros deflate to far less than a hundredth of their size, so
         // the ratio alone refuses it.
         return deflated({{"zeros.bin", 4 * MiB}});
       },
       small, "more than 100 times its size"},
      {"past the ratio under its floor",
       [&] {
         // Zeros shrink just as well here, yet 1 MiB passes: the ratio is not held against small
         // output.
         return deflated({{"zeros.bin", MiB}});
       },
       small, nullptr},
      {"a lying declared size", lying, small, "holds more bytes than its header says"},
      {"an honest bundle at the total", [&] { return honest(8 * MiB, 4); }, small, nullptr},
      {"one byte past the total",
       [&] {
         // 8388608 + 1 bytes. With the case before it, this pins the total limit as inclusive.
         ZipCraft z;
         z.entry(file("a", noise(8 * MiB, 1)));
         z.entry(file("b", "!"));
         return z.finish();
       },
       small, "declares 8388609 bytes"},
      {"a large honest bundle, default limits", [&] { return honest(48 * MiB, 12); }, ExtractLimits{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DccSandbox box;
    const std::string bytes = c.archive();
    const Outcome r = unpack(box, bytes, std::nullopt, {}, c.limits);
    if (!c.error) {
      EXPECT_EQ(r.error, "");
      continue;
    }
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    // Refused on its headers before a byte, or within one read of the lie.
    EXPECT_LE(bytes_below(box.path("work") / ".pmf.staging"), 1000u + (1u << 16));
    // The lying bundle is found out during writing, after first.txt, so its staging folder may
    // remain. The string_view makes this compare text; two char pointers would compare addresses.
    if (std::string_view(c.what) != "a lying declared size") {
      EXPECT_FALSE(r.staging_exists);
    }
  }
}

TEST(Extraction, EveryFileWrittenIsListedWithItsChecksum) {
  DccSandbox box;
  const fs::path archive =
      box.file("work/bundle.zip",
               archive_of({folder(kMaya + "/"), file(kMaya + "/a.py", "A"), file(kMaya + "/sub/b.mel", "B")}));
  // The keys are paths below the stripped root, with forward slashes, and the folder entry is not
  // listed.
  const BundleFiles files = extract_plugin_bundle(archive, box.path("work/.pmf.staging"), kMaya);
  EXPECT_EQ(files, (BundleFiles{{"a.py", sha256_hex("A")}, {"sub/b.mel", sha256_hex("B")}}));
}

TEST(BundleNames, CleaningAndKeys) {
  // Either separator splits the name, `.` is dropped, and the parts are joined with backslashes
  // whatever the input used. The collision key is that text in lower case, which is how Doc.txt
  // and doc.TXT meet.
  const auto c = clean_entry_name("Dir\\Sub/./File.TXT");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->text, "Dir\\Sub\\File.TXT");
  EXPECT_EQ(collision_key(*c), "dir\\sub\\file.txt");
  // A name that cleans to nothing is valid and has no components; it is not the empty optional
  // that a refused name gives.
  EXPECT_TRUE(clean_entry_name("./")->components.empty());
  // Byte 0x81 is ü in code page 437, shown here as its two UTF-8 bytes.
  EXPECT_EQ(entry_display_name("\x81"), "\xC3\xBC");
  EXPECT_TRUE(is_folder_entry("a\\"));
  EXPECT_FALSE(is_folder_entry("a"));
}
