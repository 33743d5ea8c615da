// The hub's byte stream: the event-stream reader fed in random chunk sizes
// (the first bytes seed the sizes) must emit what it emits for the whole
// input, within its caps; each event's data goes on through the JSON reader,
// the event parser and the page encoding, which must read back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "realtime/event_stream_reader.hpp"
#include "realtime/realtime_event.hpp"
#include "util/json_read.hpp"

namespace {

namespace rt = pmf::realtime;

struct Fed {
  std::vector<rt::SseEvent> events;
  bool over_cap = false;
};

Fed feed(std::string_view bytes, std::uint32_t seed) {
  rt::EventStreamReader reader;
  Fed out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t n = bytes.size() - i;
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + (seed >> 16) % 64);
    }
    for (auto& e : reader.feed(bytes.substr(i, n))) out.events.push_back(std::move(e));
    i += n;
  }
  out.over_cap = reader.over_cap();
  return out;
}

void check_event(const rt::SseEvent& e) {
  PMF_FUZZ_CHECK(!e.name.empty());
  PMF_FUZZ_CHECK(e.data.size() <= rt::EventStreamReader::kMaxEventData);
  auto payload = pmf::util::try_parse_json(e.data);
  if (!payload) return;
  rt::FarmEvent parsed = rt::parse_realtime_event(e.name, *payload);
  std::optional<rt::RealtimeEvent> page;
  if (const auto* job = std::get_if<rt::LiveJobEvent>(&parsed)) {
    page = rt::job_realtime_event(*job, false);
  } else if (const auto* out = std::get_if<rt::farm::SyncJobOutput>(&parsed)) {
    page = rt::RealtimeEvent{rt::RealtimeEvent::SyncJobOutput{out->job_id}};
  } else if (std::holds_alternative<rt::farm::ForceLogout>(parsed)) {
    page = rt::RealtimeEvent{rt::RealtimeEvent::ForceLogout{rt::LogoutReason::server}};
  } else {
    return;
  }
  pmf::util::Json back = pmf::util::parse_json_strict(rt::serialize_realtime_event(*page));
  PMF_FUZZ_CHECK(back["kind"] == std::string(page->kind()));
  if (const auto* job = std::get_if<rt::RealtimeEvent::Job>(&page->value)) {
    PMF_FUZZ_CHECK(back["backendJobId"] == job->event.job_id);
    PMF_FUZZ_CHECK(back["seq"] == job->event.seq);
    PMF_FUZZ_CHECK(back["status"] == job->event.status.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::uint32_t seed = 1;
  for (std::size_t i = 0; i < 4 && i < size; ++i) seed = seed * 31 + data[i];
  Fed whole = feed(bytes, 0);
  Fed pieces = feed(bytes, seed);
  if (!whole.over_cap && !pieces.over_cap) PMF_FUZZ_CHECK(whole.events == pieces.events);
  for (const auto& e : pieces.events) check_event(e);
  return 0;
}
