// Version texts: the readers behind the support windows, the version found
// in a name, the managed key, renderer version keys and the one version order.
#include "dcc/versions.hpp"

#include <gtest/gtest.h>

#include "dcc/detect/commands.hpp"
#include "dcc/kind.hpp"
#include "dcc/marker.hpp"
#include "render/driver.hpp"

using namespace pmf::dcc;
using namespace pmf::dcc::detect;
using pmf::dcc::compare_versions;

// The match is on exact bytes: another case, a blank inside or in front, or the farm's own "c4d"
// gives no kind, so a caller must clean or translate a text before it asks.
TEST(DccVersions, TokensAreExactBytes) {
  EXPECT_EQ(dcc_from_token("cinema4d"), DccKind::cinema4d);
  EXPECT_EQ(dcc_from_token("3dsmax"), DccKind::max3ds);
  for (auto* t : {"Cinema4D", "c4d", "cinema 4d", " maya", "Maya", "max", ""}) EXPECT_FALSE(dcc_from_token(t)) << t;
}

// Each peer knows a kind by its own token: the stores and the page, the
// farm's create endpoints and queue rows, the plug-in registry.
TEST(DccKinds, EachTokenOfEachKindAndBack) {
  struct Case {
    DccKind kind;
    const char* kind_token;
    // Differs from the kind token for Blender ("blend") and Cinema 4D ("c4d").
    const char* farm_token;
    // Blender keeps its kind token here while Cinema 4D does not, so neither of the other two
    // columns can stand in for this one.
    const char* registry_key;
    // Blender and Houdini are created under "plugin", the other three under "simple"; the last
    // segment is the farm token.
    const char* route;
  };
  // Rows stand in the order of kAllDccKinds, because the loop pairs both lists by index.
  const Case cases[] = {
      {DccKind::max3ds, "3dsmax", "3dsmax", "3dsmax", "/render/create/simple/3dsmax"},
      {DccKind::maya, "maya", "maya", "maya", "/render/create/simple/maya"},
      {DccKind::blender, "blender", "blend", "blender", "/render/create/plugin/blend"},
      {DccKind::cinema4d, "cinema4d", "c4d", "c4d", "/render/create/simple/c4d"},
      {DccKind::houdini, "houdini", "houdini", "houdini", "/render/create/plugin/houdini"},
  };
  // Stops the test on a size mismatch, since the loop would otherwise read past kAllDccKinds; a
  // new kind fails here until it has a row.
  ASSERT_EQ(std::size(cases), kAllDccKinds.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.kind_token);
    EXPECT_EQ(kAllDccKinds[i], c.kind);
    EXPECT_EQ(kind_token(c.kind), c.kind_token);
    EXPECT_EQ(pmf::state::farm_token(c.kind), c.farm_token);
    EXPECT_EQ(registry_key(c.kind), c.registry_key);
    // Back: the kind token reads as its kind; a queue row's farm token finds
    // its create route; another peer's token is no kind token.
    EXPECT_EQ(dcc_from_token(c.kind_token), c.kind);
    EXPECT_EQ(pmf::render::create_path(c.farm_token), c.route);
    for (std::string_view other : {c.farm_token, c.registry_key}) {
      // A peer token equal to the kind token is skipped: for Blender "blend" is checked and
      // "blender" is not.
      if (other != c.kind_token) {
        EXPECT_FALSE(dcc_from_token(other)) << other;
      }
    }
  }
}

// Maya, 3ds Max and Cinema 4D are judged by year, Blender and Houdini by major and minor. Minors
// compare as numbers, so Houdini 21.9 is inside and 21.10 is outside. Blender "4" and "4.x" have
// minor 0 and fall below 4.2. Blanks around the text are accepted for Cinema 4D, while a leading
// blank makes Maya's " 2024" fail.
TEST(DccVersions, SupportWindowsByKind) {
  struct Case {
    DccKind kind;
    const char* text;
    bool inside;
  };
  const Case cases[] = {
      {DccKind::maya, "2022", true},
      {DccKind::maya, "2027.3", true},
      {DccKind::maya, "2021", false},
      {DccKind::maya, "2028", false},
      {DccKind::maya, "202", false},
      {DccKind::maya, "20245", false},
      {DccKind::maya, " 2024", false},
      {DccKind::max3ds, "2023", true},
      {DccKind::max3ds, "2022", false},
      {DccKind::max3ds, "2026 Update 1", true},
      {DccKind::blender, "4.2", true},
      {DccKind::blender, "4.5.3", true},
      {DccKind::blender, "5.0", true},
      {DccKind::blender, "5.2.1", true},
      {DccKind::blender, "4.1", false},
      {DccKind::blender, "4", false},
      {DccKind::blender, "4.x", false},
      {DccKind::blender, "5.3", false},
      {DccKind::blender, "4294967300.2", false},  // major beyond 32 bits: unread
      {DccKind::blender, "4.4294967298", false},  // minor beyond 32 bits counts 0
      {DccKind::houdini, "19.5.805", true},
      {DccKind::houdini, "20", true},
      {DccKind::houdini, "20.99999999999", true},  // any minor of 20, an overflowing one too
      {DccKind::houdini, "21.9", true},
      {DccKind::houdini, "19.0", false},
      {DccKind::houdini, "21.10", false},
      {DccKind::houdini, "22.0", false},
      {DccKind::cinema4d, "2023", true},
      {DccKind::cinema4d, " 2025.1.0 ", true},
      {DccKind::cinema4d, "2027.9.9", true},
      {DccKind::cinema4d, "2024.2.1", true},
      {DccKind::cinema4d, "2022.9.9", false},
      {DccKind::cinema4d, "2028", false},
      {DccKind::cinema4d, "R26.107", false},
      {DccKind::cinema4d, "S24", false},
      {DccKind::cinema4d, "26", false},
      {DccKind::cinema4d, "R99999999999999999999", false},
      {DccKind::cinema4d, "2024.x.1", true},                   // a part that is not all digits counts 0
      {DccKind::cinema4d, "2024.99999999999999999999", true},  // a part beyond 64 bits counts 0
      // 1000 * 1000 + 9223372036854878208 * 10 wraps to 2024000 in 64 bits.
      {DccKind::cinema4d, "1000.9223372036854878208", false},
      {DccKind::cinema4d, "18446744073709551.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dcc_version(c.kind, c.text), c.inside) << c.text;
  // An empty text is outside the window of every kind.
  for (DccKind k : kAllDccKinds) EXPECT_FALSE(parse_dcc_version(k, "")) << kind_token(k);
}

TEST(DccVersions, YearAndMajorMinorReaders) {
  // The year is four leading digits with no fifth behind them; what follows is ignored. "20245"
  // therefore gives nothing instead of 2024.
  EXPECT_EQ(parse_dcc_year("2024.1 Update"), 2024u);
  EXPECT_EQ(parse_dcc_year("2024"), 2024u);
  for (auto* t : {"202", "20245", " 2024", "", "x2024"}) EXPECT_FALSE(parse_dcc_year(t)) << t;
  using P = std::pair<std::uint32_t, std::uint32_t>;
  // A minor that does not start with a digit counts 0 and the pair still stands, whereas an
  // unreadable major gives no pair at all.
  EXPECT_EQ(parse_major_minor("4.x"), P(4, 0));
  EXPECT_EQ(parse_major_minor("20.5.332"), P(20, 5));
  // The largest 32-bit value is still read as a major; one more, as below, gives nothing.
  EXPECT_EQ(parse_major_minor("4294967295.1"), P(4294967295u, 1));
  EXPECT_EQ(parse_major_minor("4.5beta"), P(4, 5));
  EXPECT_FALSE(parse_major_minor("4294967296.1"));
  EXPECT_FALSE(parse_major_minor("x.4"));
  EXPECT_FALSE(parse_major_minor(" 4.2"));
}

TEST(DccVersions, FarmSupportRowsByteForByte) {
  // Compares the whole text, so row order and key order count too: "dcc" stands before "accepts",
  // which a map sorted by key would turn round. The three escaped bytes are an en dash in UTF-8,
  // and the space behind them ends the last hex escape, which would otherwise take in a following
  // digit.
  EXPECT_EQ(dcc_farm_support().dump(),
            "[{\"dcc\":\"3dsmax\",\"accepts\":\"2023 \xE2\x80\x93 2027\",\"floor\":\"2023\",\"ceiling\":\"2027\","
            "\"floor_owner\":\"plugin\"},"
            "{\"dcc\":\"maya\",\"accepts\":\"2022 \xE2\x80\x93 2027\",\"floor\":\"2022\",\"ceiling\":\"2027\","
            "\"floor_owner\":\"plugin\"},"
            "{\"dcc\":\"blender\",\"accepts\":\"4.2 \xE2\x80\x93 5.2\",\"floor\":\"4.2\",\"ceiling\":\"5.2\","
            "\"floor_owner\":\"plugin\"},"
            "{\"dcc\":\"cinema4d\",\"accepts\":\"2023 \xE2\x80\x93 2027\",\"floor\":\"2023\",\"ceiling\":\"2027\","
            "\"floor_owner\":\"farm\"},"
            "{\"dcc\":\"houdini\",\"accepts\":\"19.5 \xE2\x80\x93 21.9\",\"floor\":\"19.5\",\"ceiling\":\"21.9\","
            "\"floor_owner\":\"plugin\"}]");
}

// The longest run of digits and dots wins, so the "4" of "cinema 4d" loses to "25" or "2024"; on
// equal length the later run is taken.
TEST(DccVersions, VersionInAName) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024", "2024"},
      {"maya2024", "2024"},
      {"Maya 2024 Update 1", "2024"},
      {"blender 4.2", "4.2"},
      {"houdini 20.0.547", "20.0.547"},
      {"cinema 4d r25", "25"},
      {"maxon cinema 4d 2024", "2024"},
      {"1.2 and 3.4", "3.4"},
      {"2025.2-", "2025.2"},  // trailing "." and "-" go
      {"v6.20.04-beta", "6.20.04"},
      {"a 12 b 345 c 678", "678"},  // equally long: the later wins
      {"Maya2024\\bin", "2024"},
      {"7", "7"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(extract_version(in), std::optional<std::string>(out)) << in;
  // Without a digit there is no version, rather than an empty one.
  for (auto* t : {"", "Blender", "capabilities", "Maxon Cinema"}) EXPECT_FALSE(extract_version(t)) << t;
}

TEST(DccVersions, ManagedKeys) {
  struct Case {
    DccKind kind;
    const char* raw;
    const char* key;
  };
  // Releases that differ in their later parts share a key: a year for Maya, 3ds Max and newer
  // Cinema 4D, "R26" for the older form, major.minor for Blender and Houdini. A text without a
  // number stays as it is.
  const Case cases[] = {
      {DccKind::maya, " 2025.2 ", "2025"},     {DccKind::max3ds, "2024", "2024"},
      {DccKind::cinema4d, "2024.1.0", "2024"}, {DccKind::cinema4d, "R26.107", "R26"},
      {DccKind::blender, "4.2.3", "4.2"},      {DccKind::blender, "4", "4"},
      {DccKind::houdini, "20.5.278", "20.5"},  {DccKind::houdini, "unknown", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_dcc_version(c.kind, c.raw), c.key) << c.raw;
  EXPECT_EQ(version_major_minor("20.5.332"), "20.5");
  EXPECT_EQ(version_major_minor("2024"), "2024");
}

TEST(DccVersions, RendererVersionKeys) {
  using K = std::vector<std::uint64_t>;
  // Parts split at dots, dashes and blanks, and a word counts 0: "Hotfix" supplies the third 0 and
  // its number the 1.
  EXPECT_EQ(version_key("7.0 Hotfix 1"), (K{7, 0, 0, 1}));
  EXPECT_EQ(version_key(" 6.20.04 "), (K{6, 20, 4}));
  EXPECT_EQ(version_key("5-3"), (K{5, 3}));
  EXPECT_EQ(version_key("99999999999999999999.1"), (K{0, 1}));
  // Here a missing part is not a 0, unlike in compare_versions, which finds "1.2" and "1.2.0"
  // equal.
  EXPECT_LT(version_key("6.1"), version_key("6.1.0"));  // a prefix is smaller
  EXPECT_LT(version_key("6.10.02"), version_key("6.20.04"));
}

TEST(DccVersions, OneVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Missing and empty parts count 0. "V2" counts 0 as well, so "V2.0" sorts below "1.0". In
  // "1.2.3-rc.1" the final 1 is a further part set against a missing 0, which puts it above
  // "1.2.3".
  const Case cases[] = {
      {"1.10", "1.9", 1},
      {"1.2", "1.2.0", 0},
      {" 1.2 ", "1.2", 0},
      {"1.2.3-beta", "1.2.3", 0},
      {"1.2.3-rc.1", "1.2.3", 1},
      {"V2.0", "1.0", -1},
      {"", "0", 0},
      {"", "0.0.0", 0},
      {"1..2", "1.0.2", 0},
      {"18446744073709551616", "0", 0},  // 2^64 counts 0
      {"18446744073709551615", "0", 1},
      {"1.2.10", "1.2.9", 1},
      {"1.2.9", "1.2.10", -1},
  };
  for (const auto& c : cases) {
    const auto o = compare_versions(c.a, c.b);
    // Reduces the result to its sign, the form in which the table states the order.
    const int got = o < 0 ? -1 : o > 0 ? 1 : 0;
    EXPECT_EQ(got, c.order) << c.a << " vs " << c.b;
  }
}
