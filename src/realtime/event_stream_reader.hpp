#pragma once
// Server-sent event reading: the byte chunks of one "text/event-stream"
// response, as they arrive, become complete events (name and data text).
// Pure: no input or output, nothing of JSON. The bytes are untrusted input.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pmf::realtime {

struct SseEvent {
  std::string name;  // "message" when the event named none
  std::string data;  // the data lines joined with "\n"
  bool operator==(const SseEvent&) const = default;
};

// One reader per response. A hub that never ends a line, or an event that
// never ends, must not grow memory without bound: past a cap the reader
// takes nothing more and reports over_cap(), and the connection is ended as
// failed.
class EventStreamReader {
 public:
  static constexpr std::size_t kMaxLine = std::size_t(1) << 20;
  static constexpr std::size_t kMaxPending = std::size_t(4) << 20;
  static constexpr std::size_t kMaxEventData = std::size_t(4) << 20;

  // The events this chunk completed, in stream order (often none).
  std::vector<SseEvent> feed(std::string_view chunk);
  bool over_cap() const { return over_cap_; }

 private:
  bool take_start();
  void handle_line(std::string_view raw, std::vector<SseEvent>& out);
  void fail();

  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line end
  bool start_decided_ = false;
  bool after_cr_ = false;  // the last chunk ended with a CR
  std::string name_;
  std::string data_;
  bool over_cap_ = false;
};

}  // namespace pmf::realtime
