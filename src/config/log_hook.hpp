#pragma once
// Where this area's few log lines go until the application's logging set-up
// takes them over: warnings to stderr, debug lines dropped. The setup (or a
// test) installs a sink; target is always "pmf_desktop::config".
#include <string_view>

namespace pmf::config {

enum class LogLevel { Debug, Warn };

using LogSink = void (*)(LogLevel level, std::string_view message);

// Replaces the sink; null restores the default. Call before any lookup runs.
void set_log_sink(LogSink sink);
void log_line(LogLevel level, std::string_view message);

}  // namespace pmf::config
