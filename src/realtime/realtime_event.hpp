#pragma once
// What travels on the application's realtime broadcast to every subscribed
// page. The realtime work defines the kinds and their fields; until then an
// event is its kind and its JSON form.
#include <string>

#include "util/json.hpp"

namespace pmf::realtime {

struct RealtimeEvent {
  std::string kind;  // "job", "forceLogout", "syncSpace", "syncJobOutput"
  Json payload;
};

}  // namespace pmf::realtime
