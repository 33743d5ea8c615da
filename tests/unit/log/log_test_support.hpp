#pragma once
// A fresh log folder, a captured console and a settable clock per test; the
// pipeline is uninstalled afterwards so the next test installs its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log.hpp"
#include "log/setup.hpp"
#include "log/testing.hpp"
#include "support/run_folder.hpp"

namespace pmf::log::test {

namespace fs = std::filesystem;
using std::chrono::system_clock;

inline std::atomic<std::int64_t> g_fake_us{0};

inline system_clock::time_point fake_now() {
  return system_clock::time_point(std::chrono::microseconds(g_fake_us.load()));
}

// Microseconds since the epoch of a UTC civil time.
inline std::int64_t utc_us(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  using namespace std::chrono;
  sys_days day = year_month_day{year{y}, month{mo}, std::chrono::day{d}};
  auto t = day + hours(h) + minutes(mi) + seconds(s) + microseconds(us);
  return duration_cast<microseconds>(t.time_since_epoch()).count();
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string read_stream(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = pmf::test::temp_folder("pmf-log-test");
    dir_ = root_ / "logs";
    console_ = std::tmpfile();
    ASSERT_NE(console_, nullptr);
    pmf::log::testing::set_console(console_);
    ::unsetenv("PMF_LOG");
    ::unsetenv("NO_COLOR");
  }

  void TearDown() override {
    pmf::log::testing::reset();
    pmf::log::testing::set_clock(nullptr);
    pmf::log::testing::set_console(nullptr);
    ::unsetenv("PMF_LOG");
    ::unsetenv("NO_COLOR");
    std::fclose(console_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void use_fake_clock(std::int64_t us) {
    g_fake_us = us;
    pmf::log::testing::set_clock(&fake_now);
  }

  std::string day_file(std::string_view date) const {
    return read_file(dir_ / (std::string("pmf-desktop.log.") + std::string(date)));
  }

  std::string banner(std::string_view time, const fs::path& dir) const {
    return std::string(time) +
           "  INFO pmf_desktop_lib: pmf-desktop starting \u2014 upload/download logs are "
           "written to this folder (pmf-desktop.log) version=\"0.1.50\" log_dir=" +
           dir.string() + "\n";
  }

  fs::path root_;
  fs::path dir_;
  std::FILE* console_ = nullptr;
};

}  // namespace pmf::log::test
