/*
 * Sends each log event to the installed sink, or as one line to standard error when there is none.
 * One mutex guards both the sink and the writing, so events from several threads come out one at a
 * time.
 */
#include "util/log_shim.hpp"

#include <cstdio>
#include <mutex>

namespace pmf::logshim {

namespace {
std::mutex& sink_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const Event&)>& sink() {
  static std::function<void(const Event&)> s;
  return s;
}
const char* level_name(Level l) {
  switch (l) {
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "?";
}
}  // namespace

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  Event e{level, std::string(target), std::string(message), {}};
  for (auto& [k, v] : fields) e.fields.emplace_back(std::string(k), std::string(v));
  // Held during the sink's call as well: a sink must not call log_event or set_sink itself, as the
  // mutex is not recursive.
  std::lock_guard lock(sink_mu());
  if (sink()) {
    sink()(e);
    return;
  }
  std::string line = std::string(level_name(level)) + " " + e.target + ": " + e.message;
  for (auto& [k, v] : e.fields) line += " " + k + "=" + v;
  std::fprintf(stderr, "%s\n", line.c_str());
}

void set_sink(std::function<void(const Event&)> s) {
  // Waits for a running sink call, so the old sink is no longer in use once this returns.
  std::lock_guard lock(sink_mu());
  sink() = std::move(s);
}

}  // namespace pmf::logshim
