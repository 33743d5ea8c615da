#pragma once
// Test seams of the logging pipeline. Production code never calls these.
#include <chrono>
#include <cstdint>
#include <cstdio>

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

}  // namespace pmf::log::testing
