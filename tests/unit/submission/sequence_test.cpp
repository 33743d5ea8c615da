// Sequence and UDIM placeholders: every documented name, and the compiled
// pattern matching whole names only.
#include "submission/sequence.hpp"

#include <gtest/gtest.h>

#include "util/regex.hpp"

using pmf::submission::compile_sequence_pattern;
using pmf::submission::sequence_pattern;

// Each row compares the full pattern text, and nullopt means no placeholder was found. The pattern
// is anchored at both ends, a placeholder becomes one capture group, and the text around it is
// escaped. A digit count fixes the width, so render.$F4.exr gives (\d{4}), while a missing, zero
// or overflowing count falls back to \d+.
TEST(SequencePattern, Examples) {
  struct Case {
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"tex.<UDIM>.exr", R"(^tex\.(\d{4,})\.exr$)"},
      {"tex.<udim>.exr", R"(^tex\.(\d{4,})\.exr$)"},
      {"shot_<Frame>.png", R"(^shot_(\d+)\.png$)"},
      {"shot_<F>.png", R"(^shot_(\d+)\.png$)"},
      {"render.$F4.exr", R"(^render\.(\d{4})\.exr$)"},
      {"render.$F.exr", R"(^render\.(\d+)\.exr$)"},
      {"render.$F0.exr", R"(^render\.(\d+)\.exr$)"},
      {"render.$F99999999999999999999.exr", R"(^render\.(\d+)\.exr$)"},
      {"render.$f4.exr", std::nullopt},
      {"img.####.jpg", R"(^img\.(\d{4})\.jpg$)"},
      {"img.#.jpg", R"(^img\.(\d{1})\.jpg$)"},
      {"img.%04d.jpg", R"(^img\.(\d{4})\.jpg$)"},
      {"img.%4d.jpg", R"(^img\.(\d{4})\.jpg$)"},
      {"img.%d.jpg", R"(^img\.(\d+)\.jpg$)"},
      {"img.%0d.jpg", R"(^img\.(\d+)\.jpg$)"},
      {"img.%s.jpg", std::nullopt},
      {"img.%04.jpg", std::nullopt},
      {"img.%D.jpg", std::nullopt},
      {"img.%04", std::nullopt},
      {"a<b>c<f>.exr", R"(^a<b>c(\d+)\.exr$)"},
      {"a<f.exr", std::nullopt},
      {"t_<UDIM>_$F2.tif", R"(^t_(\d{4,})_(\d{2})\.tif$)"},
      {"plain.png", std::nullopt},
      {"", std::nullopt},
      {"a+b-c[1].<f>.exr", R"(^a\+b\-c\[1\]\.(\d+)\.exr$)"},
      {"<UDIM>", R"(^(\d{4,})$)"},
      {"x&y~z{1}|(q)^$.<f>", R"(^x\&y\~z\{1\}\|\(q\)\^\$\.(\d+)$)"},
      {"ñame_<f>.exr", "^ñame_(\\d+)\\.exr$"},
  };
  for (const auto& c : cases) EXPECT_EQ(sequence_pattern(c.name), c.want) << c.name;
}

// The pattern text is compiled and run against complete file names. A trailing newline must fail,
// although $ matches before one in some regex dialects, and \d must take ASCII digits only. In
// a#-#.exr the two marks are separate groups of one digit, so a1-2.exr matches.
TEST(SequencePattern, CompiledPatternMatchesWholeNamesOnly) {
  struct Case {
    const char* name;
    const char* subject;
    bool match;
  } cases[] = {
      {"img.####.jpg", "img.0001.jpg", true},
      {"img.####.jpg", "img.0001.jpg\n", false},
      {"img.####.jpg", "img.00001.jpg", false},
      {"img.####.jpg", "IMG.0001.jpg", false},
      {"img.####.jpg", "img.\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4.jpg", false},  // Arabic-Indic digits
      {"tex.<UDIM>.exr", "tex.1001.exr", true},
      {"tex.<UDIM>.exr", "tex.101.exr", false},
      {"x&y~z{1}|(q)^$.<f>", "x&y~z{1}|(q)^$.7", true},
      {"a#-#.exr", "a1-2.exr", true},
  };
  for (const auto& c : cases) {
    auto p = sequence_pattern(c.name);
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(compile_sequence_pattern(*p)->matches(c.subject), c.match) << c.name << " / " << c.subject;
  }
}
