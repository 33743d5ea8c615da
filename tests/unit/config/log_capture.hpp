#pragma once
// Collects this area's log lines for the duration of a test.
#include <string>
#include <utility>
#include <vector>

#include "config/log_hook.hpp"

namespace pmf::config::test {

inline std::vector<std::pair<LogLevel, std::string>>& captured_lines() {
  static std::vector<std::pair<LogLevel, std::string>> lines;
  return lines;
}

class LogCapture {
 public:
  LogCapture() {
    captured_lines().clear();
    set_log_sink([](LogLevel level, std::string_view m) { captured_lines().emplace_back(level, m); });
  }
  ~LogCapture() { set_log_sink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::pair<LogLevel, std::string>>& lines() const { return captured_lines(); }
};

}  // namespace pmf::config::test
