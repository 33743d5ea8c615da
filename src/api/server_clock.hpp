#pragma once
// The farm's clock offset, learnt from the Date header of its 2xx answers:
// small drift follows every answer, a jump of more than a minute only when a
// second answer confirms it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace pmf::api {

class ServerClock {
 public:
  // `local_now` is injectable for tests; by default the wall clock.
  void observe_date(std::optional<std::string_view> date_header, std::optional<std::int64_t> local_now = {});
  void observe_sample(std::int64_t sample);
  std::int64_t now(std::optional<std::int64_t> local_now = {}) const;
  std::optional<std::int64_t> offset() const;
  std::optional<std::int64_t> pending() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::int64_t> offset_;
  std::optional<std::int64_t> pending_;
};

// RFC 2822 date-time (the HTTP Date form) to Unix seconds; none when it does
// not parse or its zone is 24 h or more from UTC.
std::optional<std::int64_t> parse_rfc2822(std::string_view text);

}  // namespace pmf::api
