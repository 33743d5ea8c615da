/*
 * Hooks the logger's capture for the lifetime of a LogCapture and keeps level and message of
 * events whose target starts with the config prefix.
 */
#pragma once
// Collects this area's log lines for the duration of a test.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/testing.hpp"

namespace pmf::config::test {

using LogLevel = pmf::log::Level;

// One list for the whole program, so two captures alive at once would clear and fill the same
// lines.
inline std::vector<std::pair<LogLevel, std::string>>& captured_lines() {
  static std::vector<std::pair<LogLevel, std::string>> lines;
  return lines;
}

class LogCapture {
 public:
  LogCapture() {
    captured_lines().clear();
    pmf::log::testing::set_capture([](const pmf::log::testing::CapturedEvent& e) {
      if (e.target.rfind("pmf_desktop_lib::config", 0) == 0) captured_lines().emplace_back(e.level, e.message);
    });
  }
  // An empty callback ends the capture.
  ~LogCapture() { pmf::log::testing::set_capture({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::pair<LogLevel, std::string>>& lines() const { return captured_lines(); }
};

}  // namespace pmf::config::test
