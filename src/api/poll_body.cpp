/*
 * Reads a reconcile answer into a PollBody that starts from defaults, overwriting only what has
 * the expected shape, so a malformed answer yields no events and the caller's own sequence number.
 */
#include "api/poll_body.hpp"

#include <limits>

namespace pmf::api {

PollBody parse_poll_body(util::Json answer, std::int64_t default_seq) {
  PollBody out;
  out.last_seq = default_seq;
  util::Json body;
  if (answer.is_object() && answer.contains("data"))
    body = std::move(answer["data"]);
  else
    body = std::move(answer);
  if (!body.is_object()) return out;
  auto take_list = [&](const char* name) {
    auto it = body.find(name);
    if (it == body.end()) return false;
    if (it->is_array()) out.events = std::move(*it);
    return true;
  };
  // take_list reports presence, not success: an `events` that is no array still keeps `jobs` from
  // being read.
  if (!take_list("events")) take_list("jobs");
  if (auto it = body.find("last_seq"); it != body.end()) {
    // Unsigned values count as integers too, so they are sorted out here and range-checked below
    // before the cast.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      out.last_seq = it->get<std::int64_t>();
    } else if (it->is_number_unsigned() &&
               it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out.last_seq = static_cast<std::int64_t>(it->get<std::uint64_t>());
    }
  }
  return out;
}

}  // namespace pmf::api
