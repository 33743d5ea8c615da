#pragma once
// STAND-IN for the structured logger: a minimal event sink (target, level,
// message, fields) writing to standard error. Every call site goes through
// log_event so the real logging facility can replace this file alone.
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pmf::logshim {

enum class Level { debug, info, warn, error };

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;
};

void log_event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {});

// Tests capture events; an empty function restores standard error.
void set_sink(std::function<void(const Event&)> sink);

}  // namespace pmf::logshim
