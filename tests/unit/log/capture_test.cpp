#include <gtest/gtest.h>

#include "log/log.hpp"
#include "log/testing.hpp"

using namespace pmf;

TEST(LogCapture, SeesEveryLevelWithRawFieldValuesAndStopsWhenCleared) {
  std::vector<log::testing::CapturedEvent> seen;
  log::testing::set_capture([&](const log::testing::CapturedEvent& e) { seen.push_back(e); });
  log::trace("elsewhere::deep", "quiet", {log::text("name", "a \"b\""), log::num("n", 7)});
  log::warn("pmf_desktop_lib::x", "loud");
  log::testing::set_capture({});
  log::error("pmf_desktop_lib::x", "after");

  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, log::Level::trace);
  EXPECT_EQ(seen[0].target, "elsewhere::deep");
  ASSERT_NE(seen[0].field("name"), nullptr);
  EXPECT_EQ(*seen[0].field("name"), "a \"b\"");
  EXPECT_EQ(*seen[0].field("n"), "7");
  EXPECT_EQ(seen[1].message, "loud");
  EXPECT_FALSE(log::enabled(log::Level::trace, "elsewhere::deep")) << "capture left the filter open";
}
