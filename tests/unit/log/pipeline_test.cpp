// The installed pipeline end to end: real files in a temporary folder, the
// console captured in a temporary file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <thread>
#include <vector>

#include "log_test_support.hpp"

namespace pmf::log::test {
namespace {

constexpr const char* kTime = "2025-03-07T08:15:42.123456Z";

TEST_F(LogTest, BannerAndFieldsAreWrittenByteForByte) {
  use_fake_clock(utc_us(2025, 3, 7, 8, 15, 42, 123456));
  fs::path got = setup_logging(dir_);
  EXPECT_EQ(got, dir_);
  log::info("pmf_desktop_lib::dcc::cmd", "scan done",
            {log::text("name", "say \"hi\""), log::display("dir", "/home/x/logs"), log::num("files", 3u),
             log::num("delta", -2), log::num("ratio", 1.0), log::flag("ok", true)});
  log::error("other", "gone", {log::text("why", std::string("a\\b"))});
  testing::flush();

  EXPECT_EQ(day_file("2025-03-07"), banner(kTime, dir_) + kTime +
                                        "  INFO pmf_desktop_lib::dcc::cmd: scan done name=\"say \\\"hi\\\"\" "
                                        "dir=/home/x/logs files=3 delta=-2 ratio=1.0 ok=true\n" +
                                        kTime + " ERROR other: gone why=\"a\\\\b\"\n");
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(dir_), {}).size(), 1u);
}

// The real clock: the stamp is UTC with six fractional digits and a Z, and
// the file is named after today's UTC date.
TEST_F(LogTest, RealClockStampAndFileName) {
  setup_logging(dir_);
  testing::flush();
  std::vector<fs::path> files(fs::directory_iterator(dir_), {});
  ASSERT_EQ(files.size(), 1u);
  std::string name = files[0].filename().string();
  ASSERT_EQ(name.size(), std::string("pmf-desktop.log.YYYY-MM-DD").size()) << name;
  EXPECT_EQ(name.substr(0, 16), "pmf-desktop.log.");
  std::string text = read_file(files[0]);
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ";
  ASSERT_GT(text.size(), shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[i]))) << text;
    } else {
      EXPECT_EQ(text[i], shape[i]) << text;
    }
  }
  EXPECT_EQ(text.substr(0, 10), name.substr(16)) << "file date is the line's UTC date";
  EXPECT_EQ(text.substr(shape.size()), banner("", dir_));
}

TEST_F(LogTest, ConsoleIsColouredUnlessNoColorIsSet) {
  struct Case {
    const char* no_color;  // null: unset
    bool coloured;
  } cases[] = {{nullptr, true}, {"", true}, {"1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_color ? c.no_color : "(unset)");
    std::FILE* console = std::tmpfile();
    testing::set_console(console);
    if (c.no_color) ::setenv("NO_COLOR", c.no_color, 1);
    use_fake_clock(utc_us(2025, 3, 7, 8, 15, 42, 123456));
    setup_logging(dir_);
    log::warn("pmf_desktop_lib", "careful");
    testing::flush();
    std::string file = day_file("2025-03-07");
    std::string expected = file;
    if (c.coloured) {
      // Each line's level is wrapped: green INFO, bold yellow WARN.
      expected = std::string(kTime) + " \033[32m INFO\033[m" + banner("", dir_).substr(6) + kTime +
                 " \033[33m\033[1m WARN\033[m pmf_desktop_lib: careful\n";
    }
    EXPECT_EQ(read_stream(console), expected);
    EXPECT_EQ(file.find('\033'), std::string::npos) << "the file is never coloured";
    testing::reset();
    std::fclose(console);
    fs::remove_all(dir_);
    ::unsetenv("NO_COLOR");
  }
}

TEST_F(LogTest, FilterFromEnvironmentAppliesToFileAndConsole) {
  ::setenv("PMF_LOG", "warn", 1);
  use_fake_clock(utc_us(2025, 3, 7, 8, 15, 42, 123456));
  ::setenv("NO_COLOR", "1", 1);
  setup_logging(dir_);
  log::info("pmf_desktop_lib", "hidden info");
  log::debug("pmf_desktop_lib::x", "hidden debug");
  log::warn("pmf_desktop_lib::x", "shown warn");
  log::error("elsewhere", "shown error");
  testing::flush();
  std::string expected =
      std::string(kTime) + "  WARN pmf_desktop_lib::x: shown warn\n" + kTime + " ERROR elsewhere: shown error\n";
  EXPECT_EQ(day_file("2025-03-07"), expected) << "the banner is INFO: filtered out too";
  EXPECT_EQ(read_stream(console_), expected);
}

TEST_F(LogTest, DefaultFilterShowsOwnDebugButNotOthers) {
  ::setenv("PMF_LOG", "debug,sometarget=loud", 1);  // refused as a whole
  use_fake_clock(utc_us(2025, 3, 7, 8, 15, 42, 123456));
  setup_logging(dir_);
  log::debug("pmf_desktop_lib::dcc", "own debug");
  log::debug("sometarget", "foreign debug");
  log::info("sometarget", "foreign info");
  testing::flush();
  EXPECT_EQ(day_file("2025-03-07"), banner(kTime, dir_) + kTime + " DEBUG pmf_desktop_lib::dcc: own debug\n" + kTime +
                                        "  INFO sometarget: foreign info\n");
}

TEST_F(LogTest, LinesAfterUtcMidnightGoToTheNextDaysFile) {
  use_fake_clock(utc_us(2025, 3, 7, 23, 59, 59, 500000));
  setup_logging(dir_);
  log::info("pmf_desktop_lib", "before midnight");
  testing::flush();
  g_fake_us = utc_us(2025, 3, 8, 0, 0, 0, 250000);
  log::info("pmf_desktop_lib", "after midnight");
  testing::flush();
  EXPECT_EQ(day_file("2025-03-07"), banner("2025-03-07T23:59:59.500000Z", dir_) +
                                        "2025-03-07T23:59:59.500000Z  INFO pmf_desktop_lib: before midnight\n");
  EXPECT_EQ(day_file("2025-03-08"), "2025-03-08T00:00:00.250000Z  INFO pmf_desktop_lib: after midnight\n");
}

TEST_F(LogTest, NextDaysFileThatCannotBeCreatedKeepsTheOldFile) {
  use_fake_clock(utc_us(2025, 3, 7, 23, 59, 59, 0));
  setup_logging(dir_);
  testing::flush();  // the banner is written before the clock moves on, not inside the capture
  fs::create_directory(dir_ / "pmf-desktop.log.2025-03-08");  // the name is taken
  g_fake_us = utc_us(2025, 3, 8, 0, 0, 1, 0);
  ::testing::internal::CaptureStderr();
  log::info("pmf_desktop_lib", "after midnight");
  testing::flush();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("pmf-desktop.log.2025-03-08"), std::string::npos) << err;
  EXPECT_NE(day_file("2025-03-07").find("after midnight"), std::string::npos);
}

TEST_F(LogTest, TwoStartsOnOneDayAppendToTheSameFile) {
  use_fake_clock(utc_us(2025, 3, 7, 8, 0, 0, 0));
  setup_logging(dir_);
  log::info("pmf_desktop_lib", "first run");
  testing::flush();
  testing::reset();  // the process ends
  g_fake_us = utc_us(2025, 3, 7, 9, 0, 0, 0);
  setup_logging(dir_);
  log::info("pmf_desktop_lib", "second run");
  testing::flush();
  EXPECT_EQ(day_file("2025-03-07"), banner("2025-03-07T08:00:00.000000Z", dir_) +
                                        "2025-03-07T08:00:00.000000Z  INFO pmf_desktop_lib: first run\n" +
                                        banner("2025-03-07T09:00:00.000000Z", dir_) +
                                        "2025-03-07T09:00:00.000000Z  INFO pmf_desktop_lib: second run\n");
}

TEST_F(LogTest, SecondSetupKeepsTheFirstPipeline) {
  use_fake_clock(utc_us(2025, 3, 7, 8, 0, 0, 0));
  fs::path other = root_ / "other";
  setup_logging(dir_);
  EXPECT_EQ(setup_logging(other), other);
  testing::flush();
  std::string t = "2025-03-07T08:00:00.000000Z";
  EXPECT_EQ(day_file("2025-03-07"), banner(t, dir_) + banner(t, other));
  EXPECT_TRUE(fs::is_directory(other));
  EXPECT_TRUE(fs::is_empty(other));
}

TEST_F(LogTest, NoFolderGivenUsesTheTemporaryFolder) {
  ::setenv("TMPDIR", root_.c_str(), 1);
  use_fake_clock(utc_us(2025, 3, 7, 8, 0, 0, 0));
  fs::path got = setup_logging(std::nullopt);
  ::unsetenv("TMPDIR");
  testing::flush();
  EXPECT_EQ(got, root_ / "pmf-desktop-logs");
  EXPECT_EQ(read_file(got / "pmf-desktop.log.2025-03-07"), banner("2025-03-07T08:00:00.000000Z", got));
}

TEST_F(LogTest, FullQueueDropsNewLinesWithoutWaiting) {
  use_fake_clock(utc_us(2025, 3, 7, 8, 0, 0, 0));
  std::FILE* null_console = std::fopen("/dev/null", "w");
  testing::set_console(null_console);
  setup_logging(dir_);
  testing::flush();
  testing::set_writer_paused(true);
  constexpr int kQueue = 128'000;
  for (int i = 0; i < kQueue + 10; ++i) log::info("pmf_desktop_lib", "line", {log::num("i", i)});
  EXPECT_EQ(testing::dropped_lines(), 10u);
  testing::set_writer_paused(false);
  testing::flush();
  std::string text = day_file("2025-03-07");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + kQueue);
  EXPECT_NE(text.find("i=127999\n"), std::string::npos) << "the oldest lines are kept";
  EXPECT_EQ(text.find("i=128000\n"), std::string::npos);
  testing::reset();
  std::fclose(null_console);
}

TEST_F(LogTest, ManyThreadsLogWholeLines) {
  ::setenv("NO_COLOR", "1", 1);
  setup_logging(dir_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        log::info("pmf_desktop_lib::t", "tick", {log::num("t", t), log::num("i", i)});
      }
    });
  }
  for (auto& th : threads) th.join();
  testing::flush();
  std::vector<fs::path> files(fs::directory_iterator(dir_), {});
  ASSERT_EQ(files.size(), 1u);
  std::istringstream in(read_file(files[0]));
  std::string line;
  int next[8] = {};
  int ticks = 0;
  const std::string head = "  INFO pmf_desktop_lib::t: tick t=";
  while (std::getline(in, line)) {
    if (line.find(" tick ") == std::string::npos) continue;
    ++ticks;
    ASSERT_EQ(line.substr(27, head.size()), head) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + 27 + head.size(), "%d i=%d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < 8) << line;
    EXPECT_EQ(i, next[t]++) << "each thread's lines stay in order";
  }
  EXPECT_EQ(ticks, 8 * 500);
}

}  // namespace
}  // namespace pmf::log::test
