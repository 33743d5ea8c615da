#pragma once
// The answers of the farm's reconcile endpoints ("/jobs/updates" and
// "/jobs/active"), untrusted input.
#include <cstdint>

#include "util/json.hpp"

namespace pmf::api {

struct PollBody {
  util::Json events = util::Json::array();  // the elements, in the farm's order
  std::int64_t last_seq = 0;
};

// Under `data` when the answer is an object having it, else the whole
// answer: the `events` array (empty when present but not an array), else the
// `jobs` array, else nothing; `last_seq` when it is a signed 64-bit integer,
// else `default_seq`. Never fails.
PollBody parse_poll_body(util::Json answer, std::int64_t default_seq);

}  // namespace pmf::api
