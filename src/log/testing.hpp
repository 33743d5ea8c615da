#pragma once
// Test seams of the logging pipeline. Production code never calls these.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace pmf::log::testing {

using ClockFn = std::chrono::system_clock::time_point (*)();

// The time source of line stamps and of the daily rotation; null restores
// the system clock.
void set_clock(ClockFn fn) noexcept;

// Where the next installed pipeline writes its console output (null: stdout).
void set_console(std::FILE* out) noexcept;

// Returns once every line logged before the call is in the file.
void flush();

// Holds the writer thread (lines stay queued) until called with false.
void set_writer_paused(bool paused);

// Stops the writer and uninstalls the pipeline, so the next setup_logging
// installs a fresh one. Only while no other thread logs.
void reset();

// Lines dropped because the queue was full, since the pipeline was installed.
std::uint64_t dropped_lines() noexcept;

// One event as a capture sees it: field values as written, text fields
// without their quotes and escapes.
struct CapturedEvent {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string* field(std::string_view name) const {
    for (auto& [k, v] : fields)
      if (k == name) return &v;
    return nullptr;
  }
};

// While set, every event of every level and target reaches fn (on the
// logging thread), whether or not a pipeline is installed; the pipeline
// still applies its own filter. An empty function ends the capture.
void set_capture(std::function<void(const CapturedEvent&)> fn);

}  // namespace pmf::log::testing
