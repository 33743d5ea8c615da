/*
 * Passes log lines to one replaceable sink, held atomically so that threads may log during a swap.
 */
#include "config/log_hook.hpp"

#include <atomic>
#include <cstdio>

namespace pmf::config {
namespace {

void default_sink(LogLevel level, std::string_view message) {
  if (level != LogLevel::Warn) return;
  std::fprintf(stderr, "WARN pmf_desktop::config: %.*s\n", static_cast<int>(message.size()),
               message.data());
}

std::atomic<LogSink> g_sink{&default_sink};

}  // namespace

// The stored pointer is never null, so log_line calls it unchecked.
void set_log_sink(LogSink sink) { g_sink.store(sink ? sink : &default_sink); }

void log_line(LogLevel level, std::string_view message) { g_sink.load()(level, message); }

}  // namespace pmf::config
